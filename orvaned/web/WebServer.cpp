// The page's API: one table of routes, and what each answers, on the board
// control. Who may ask is Login's, the streams' content BoardEvents', the
// HTTP itself HttpServer's.
#include "web/WebServer.h"

#include <csignal>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>
#include <vector>

#include "Log.h"
#include "boards/Payloads.h"
#include "web/ApiJson.h"
#include "web/BoardEvents.h"
#include "web/EventHub.h"
#include "web/ListenAddress.h"
#include "web/Login.h"
#include "web/PageAssets.h"
#include "web/PageFiles.h"
#include "web/PageTls.h"
#include "web/Secrets.h"

namespace orvane::daemon::web {
namespace {

const Logger logger{"web"};

using nlohmann::json;

// Origin is "scheme://host[:port]"; Host is "host[:port]". Behind a proxy
// that ends TLS the schemes differ, the names do not.
bool originMatchesHost(const std::string& origin, const std::string& host) {
  for (std::string_view scheme : {"http://", "https://"})
    if (origin.starts_with(scheme))
      return !host.empty() && std::string_view(origin).substr(scheme.size()) == host;
  // An Origin with any other scheme, including the literal "null", counts as not matching.
  return false;
}

// Origin decides when present. Without it, Sec-Fetch-Site decides: "same-origin" and "none" pass,
// and so does a request with neither header. Any other value, "same-site" included, is cross-site.
bool isCrossSite(const HttpRequest& req) {
  if (req.hasHeader("Origin")) return !originMatchesHost(req.header("Origin"), req.header("Host"));
  const std::string site = req.header("Sec-Fetch-Site");
  return !site.empty() && site != "same-origin" && site != "none";
}

// The comparison is case-sensitive and allows parameters only directly after the type, so
// "application/json; charset=utf-8" passes while "Application/JSON" or "application/json ;x" is
// refused with 415.
bool isJsonContentType(const HttpRequest& req) {
  const std::string type = req.header("Content-Type");
  return type == "application/json" || type.starts_with("application/json;");
}

// "/api/boards/{n}/resend" takes "/api/boards/7/resend": {n} is one or two digits.
std::optional<unsigned> matchPath(std::string_view pattern, std::string_view path) {
  constexpr std::string_view number = "{n}";
  // A pattern without "{n}" must equal the path exactly and yields 0, which handlers taking no
  // board ignore.
  const auto at = pattern.find(number);
  if (at == std::string_view::npos)
    return pattern == path ? std::optional<unsigned>(0) : std::nullopt;
  // The prefix is checked before remove_prefix, so the path is always at least `at` long when it
  // is cut.
  if (!path.starts_with(pattern.substr(0, at))) return std::nullopt;
  path.remove_prefix(at);
  std::size_t digits = 0;
  while (digits < path.size() && digits < 3 && path[digits] >= '0' && path[digits] <= '9') ++digits;
  if (digits < 1 || digits > 2 || path.substr(digits) != pattern.substr(at + number.size()))
    return std::nullopt;
  return static_cast<unsigned>(std::stoul(std::string(path.substr(0, digits))));
}

std::string notServed(unsigned board) { return notServedText(board); }

std::string boardsNumbered() {
  return std::string("boards are numbered ").append(boardRangeText());
}

struct BoardAnswer {
  int status;
  json body;
};

// Ok answers 200 with the acknowledged state. Each named failure has its own status and fallback
// text, and any other outcome stays 502. A non-empty result.error replaces the fallback. The state
// goes along with every failure except NotServed, where the board has none.
BoardAnswer outcomeAnswer(const Result& result, unsigned board) {
  if (result.outcome == Outcome::Ok) return {200, boardJson(result.state)};
  int status = 502;
  std::string fallback = "the transmitter did not acknowledge the command";
  if (result.outcome == Outcome::NotServed) {
    status = 404;
    fallback = notServed(board);
  } else if (result.outcome == Outcome::TransmitterOffline) {
    status = 503;
    fallback = "the transmitter is offline; nothing was sent";
  } else if (result.outcome == Outcome::NothingToResend) {
    status = 409;
    fallback = "the board has no acknowledged state to send again";
  } else if (result.outcome == Outcome::NotStored) {
    status = 500;
    fallback = "the board's state could not be stored";
  }
  json body{{"error", result.error.empty() ? fallback : result.error}};
  if (result.outcome != Outcome::NotServed) body["state"] = boardJson(result.state);
  return {status, std::move(body)};
}

// An answer about a board carries its number and the request's transaction.
HttpResponse aboutBoard(BoardAnswer answer, unsigned board, const std::string& transaction) {
  answer.body["board"] = board;
  if (!transaction.empty()) answer.body["transaction"] = transaction;
  return jsonResponse(answer.status, answer.body);
}

}  // namespace

bool pageServesTls() { return httpServerHasTls(); }

Expected<> checkListening(const WebSettings& settings) {
  const auto parsed = parseListenAddress(settings.listen);
  // A parse failure is passed on as the error text. Only a non-loopback address makes the password
  // file compulsory, and only its being named is checked here.
  if (const auto* problem = std::get_if<std::string>(&parsed)) return Error(*problem);
  if (!std::get<ListenAddress>(parsed).loopback && settings.passwordFile.empty())
    return Error("listen = \"" + settings.listen +
                 "\" opens the page beyond this machine: set password_file and write it with "
                 "orvaned --set-web-password, or listen on 127.0.0.1");
  return {};
}

class WebServer::Impl {
 public:
  // Members are built in declaration order, so settings_ is already moved in when login_ reads it.
  // http_ is given screen for the checks before the body and handle for the answer, both bound to
  // this object.
  Impl(BoardControl& boards, WebSettings settings, WebServerLimits limits)
      : boards_(boards),
        settings_(std::move(settings)),
        limits_(limits),
        login_(settings_, limits.sessionLifetime, [this] { http_.wakeStreams(); }),
        http_(limits.http, {[this](const HttpRequest& req) { return screen(req); },
                            [this](const HttpRequest& req) { return handle(req); }, &errorResponse,
                            commonHeaders()}) {}

  ~Impl() { stop(); }

  Expected<> start();
  void stop();
  int port() const { return http_.port(); }

 private:
  // One route: a path and a method bound to the handler that answers them.
  // The board a path names ({n}) is given to the handler; 0 on a path without one.
  struct Route {
    std::string_view pattern;
    std::string_view method;
    bool needsLogin = false;
    bool takesJson = false;  // its body is read as JSON
    // Called as (this->*handler)(req, board) in handle.
    HttpReply (Impl::*handler)(const HttpRequest& req, unsigned board);
  };
  static const std::vector<Route>& routes();
  struct RouteMatch {
    // A path that some route has but no route for this method, kept so screen can answer 405 with
    // Allow.
    const Route* route = nullptr;  // none: the path is known, not the method
    unsigned board = 0;
    std::string allowed;  // the path's methods, for a 405
  };
  static std::optional<RouteMatch> routeOf(const HttpRequest& req);
  std::optional<HttpResponse> screen(const HttpRequest& req);
  HttpReply handle(const HttpRequest& req);

  HttpReply pageRoute(const HttpRequest& req, unsigned);
  HttpReply loginPage(const HttpRequest&, unsigned);
  HttpReply sessionRoute(const HttpRequest& req, unsigned) { return {login_.session(req)}; }
  HttpReply loginRoute(const HttpRequest& req, unsigned) { return login_.login(req); }
  HttpReply logoutRoute(const HttpRequest& req, unsigned) { return {login_.logout(req)}; }
  HttpReply allBoards(const HttpRequest&, unsigned);
  HttpReply oneBoard(const HttpRequest&, unsigned board) { return {getBoard(board)}; }
  HttpReply setBoard(const HttpRequest& req, unsigned board) {
    return postBoard(req, board, false);
  }
  HttpReply resendBoard(const HttpRequest& req, unsigned board) {
    return postBoard(req, board, true);
  }
  HttpReply eventsRoute(const HttpRequest& req, unsigned) { return openEventStream(req); }

  static std::vector<std::pair<std::string, std::string>> commonHeaders();
  HttpResponse getBoard(unsigned board);
  HttpReply postBoard(const HttpRequest& req, unsigned board, bool resend);
  Clock::duration answerTimeout() const;
  HttpReply openEventStream(const HttpRequest& req);

  BoardControl& boards_;
  WebSettings settings_;
  WebServerLimits limits_;
  // Computed once in start from the number of served boards, because postBoard uses it on every
  // request.
  Clock::duration answerTimeout_{};  // the served boards are set at start-up
  Login login_;
  EventHub hub_;
  HttpServer http_;
  // Whatever boards_.listen returned, kept for as long as the page publishes board changes; stop
  // drops it last.
  std::shared_ptr<void> listening_;
};

std::vector<std::pair<std::string, std::string>> WebServer::Impl::commonHeaders() {
  return {
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
      {"X-Frame-Options", "DENY"},
      {"Cache-Control", "no-store"},
  };
}

Expected<> WebServer::Impl::start() {
  if (!startSodium()) return Error("libsodium could not start");
  // The configuration was checked whole before; this guard keeps the page
  // from opening beyond this machine without a login, whoever starts it.
  if (auto checked = checkListening(settings_); !checked) return std::move(checked).within("[web]");
  // std::get cannot throw here: checkListening has already returned for an address that did not
  // parse.
  const auto address = std::get<ListenAddress>(parseListenAddress(settings_.listen));
  if (auto started = login_.start(); !started) return std::move(started).within("[web]");
  answerTimeout_ = answerTimeout();
  auto tls = readTlsFiles(settings_);
  if (!tls) return Error(tls.error()).within("[web]");
  // tls holds an optional pair of files. A value means a certificate was configured, and the
  // cookies are then marked secure.
  const bool secure = tls->has_value();
  login_.secureCookies(secure);

  // A browser that closes an event stream must not take the daemon with it.
  std::signal(SIGPIPE, SIG_IGN);
  // Errors from binding are prefixed with the configured address, so the log says which listen
  // setting failed.
  if (auto listening = http_.start(address, std::move(*tls)); !listening)
    return std::move(listening).within("[web] " + settings_.listen);

  // The subscription is made only after the server listens. Each change is published to the hub as
  // an event, then the streams are woken so they send it.
  listening_ = boards_.listen({
      [this](const BoardState& state) {
        hub_.publish(sseEvent("board", boardJson(state)));
        http_.wakeStreams();
      },
      [this](bool online) {
        hub_.publish(sseEvent("transmitter", {{"transmitter", availability(online)}}));
        http_.wakeStreams();
      },
  });
  const bool v6 = address.host.find(':') != std::string::npos;
  logger.info("web page on " + std::string(secure ? "https" : "http") + "://" +
              (v6 ? "[" + address.host + "]" : address.host) + ":" + std::to_string(http_.port()) +
              "/" + (login_.required() ? " (login required)" : ""));
  return {};
}

// The hub is stopped first, then the HTTP server and login. The board subscription, whose
// callbacks use hub_ and http_, is dropped last.
void WebServer::Impl::stop() {
  hub_.stop();
  http_.stop();
  login_.stop();
  listening_.reset();
}

// Every route, once: the page's files, then the API.
const std::vector<WebServer::Impl::Route>& WebServer::Impl::routes() {
  // Built once on first use (a function-local static). Asset routes come first, then the API. One
  // path may appear with several methods, e.g. "/api/boards/{n}" with GET and POST.
  static const std::vector<Route> table = [] {
    std::vector<Route> all;
    for (const auto& asset : pageAssets())
      all.push_back({asset.path, "GET", false, false, &Impl::pageRoute});
    all.insert(all.end(),
               {
                   // The login form is part of the page; /login is where people expect it.
                   {"/login", "GET", false, false, &Impl::loginPage},
                   {"/api/session", "GET", false, false, &Impl::sessionRoute},
                   {"/api/login", "POST", false, true, &Impl::loginRoute},
                   {"/api/logout", "POST", false, false, &Impl::logoutRoute},
                   {"/api/boards", "GET", true, false, &Impl::allBoards},
                   {"/api/boards/{n}", "GET", true, false, &Impl::oneBoard},
                   {"/api/boards/{n}", "POST", true, true, &Impl::setBoard},
                   {"/api/boards/{n}/resend", "POST", true, false, &Impl::resendBoard},
                   {"/api/events", "GET", true, false, &Impl::eventsRoute},
               });
    return all;
  }();
  return table;
}

// None when no route has the path; a HEAD is answered as a GET.
std::optional<WebServer::Impl::RouteMatch> WebServer::Impl::routeOf(const HttpRequest& req) {
  // Every route is scanned without stopping early. Each matching path adds its method to
  // `allowed`, and a match on the method sets the route, so PUT /api/boards/3 yields route null
  // and allowed "GET, POST". A path no route has yields none.
  std::string_view method = req.method;
  if (method == "HEAD") method = "GET";
  std::optional<RouteMatch> found;
  for (const auto& route : routes()) {
    const auto board = matchPath(route.pattern, req.path);
    if (!board) continue;
    if (!found) found.emplace();
    found->allowed.append(found->allowed.empty() ? "" : ", ").append(route.method);
    if (route.method == method) {
      found->route = &route;
      found->board = *board;
    }
  }
  return found;
}

// Everything a request must pass before its body is read: the route, the
// method, who may ask, and from which page.
std::optional<HttpResponse> WebServer::Impl::screen(const HttpRequest& req) {
  // The order fixes which refusal wins: unknown path 404, wrong method 405, non-local Host without
  // a password 403, cross-site POST 403, missing login 401, wrong content type 415. An
  // unauthenticated POST with the wrong type therefore gets 401, not 415.
  const auto match = routeOf(req);
  if (!match) return errorResponse(404, "no such page or API route");
  if (!match->route)
    return errorResponse(405, req.method + " is not allowed on " + req.path +
                                  " (allowed: " + match->allowed + ")")
        .with("Allow", match->allowed);
  const Route& route = *match->route;
  // Without a login, only this machine may use the page; a site that points
  // its own name at 127.0.0.1 still sends its own name as Host.
  if (!login_.required() && !isLoopbackHost(req.header("Host")))
    return errorResponse(
        403, "this page answers only to localhost, 127.0.0.1 or [::1] while no password is set");
  // Only POST is checked for origin; GET routes answer cross-site requests, with login still
  // required where the route asks.
  if (route.method == "POST" && isCrossSite(req))
    return errorResponse(403, "cross-site request refused: Origin does not match Host");
  if (route.needsLogin && login_.required() && !login_.isLoggedIn(req))
    return errorResponse(
               401,
               "login required: log in on the page, or send Authorization: Bearer with the token")
        .with("WWW-Authenticate", "Bearer realm=\"orvaned\"");
  if (route.takesJson && !isJsonContentType(req))
    return errorResponse(415, "expected Content-Type: application/json");
  return std::nullopt;
}

// Only requests the screen let through come here.
HttpReply WebServer::Impl::handle(const HttpRequest& req) {
  // Matched again because only the request is passed on. The 404 covers a request that arrives
  // here without a route.
  const auto match = routeOf(req);
  if (!match || !match->route) return {errorResponse(404, "no such page or API route")};
  return (this->*match->route->handler)(req, match->board);
}

HttpReply WebServer::Impl::pageRoute(const HttpRequest& req, unsigned) {
  // The asset route was matched, but pageFile may still find nothing for the path.
  if (auto page = pageFile(req.path)) return {std::move(*page)};
  return {errorResponse(404, "no such page or API route")};
}

HttpReply WebServer::Impl::loginPage(const HttpRequest&, unsigned) {
  // 303 sends the browser to "/", which serves the page that holds the login form.
  return {HttpResponse{303}.with("Location", "/")};
}

HttpReply WebServer::Impl::allBoards(const HttpRequest&, unsigned) {
  return {jsonResponse(200, boardsJson(boards_))};
}

HttpResponse WebServer::Impl::getBoard(unsigned board) {
  // A number outside the board range and a valid but unserved board both get 404, with different
  // texts.
  if (!isBoardNumber(board)) return errorResponse(404, boardsNumbered());
  for (const auto& state : boards_.boards())
    if (state.board == board) return jsonResponse(200, boardJson(state));
  return errorResponse(404, notServed(board));
}

// A request may wait behind one frame per served board.
Clock::duration WebServer::Impl::answerTimeout() const {
  // At least one board is counted, so an empty set still waits one per-board timeout. With the
  // defaults, 3 boards give 7500 ms, and 20 boards give 50000 ms, capped to 30000 ms.
  const auto served = std::max<std::size_t>(boards_.boards().size(), 1);
  return std::min<std::chrono::milliseconds>(limits_.answerTimeoutPerBoard * served,
                                             limits_.longestAnswerTimeout);
}

HttpReply WebServer::Impl::postBoard(const HttpRequest& req, unsigned board, bool resend) {
  if (!isBoardNumber(board)) return {errorResponse(404, boardsNumbered())};
  // The same JSON as MQTT's set and resend topics; a resend's body may be empty.
  const ParsedRequest request = !resend            ? parseSetPayload(req.body)
                                : req.body.empty() ? ParsedRequest{}
                                                   : parseResendPayload(req.body);
  // A malformed body is answered 400 at once, with the board and any transaction the parser found.
  if (!request.error.empty())
    return aboutBoard({400, {{"error", request.error}}}, board, request.transaction);

  // Shared between the returned reply and the Done callback, which may run after this function has
  // returned. It carries the deadline and the 504 answer prepared for it.
  auto later = std::make_shared<LaterAnswer>(
      Clock::now() + answerTimeout_,
      aboutBoard({504, {{"error", "no answer from the transmitter in time"}}}, board,
                 request.transaction));
  BoardControl::Done done = [later, board,
                             transaction = request.transaction](const Result& result) {
    // The outcome is turned into its status and body, with the board number and the request's
    // transaction echoed.
    later->give(aboutBoard(outcomeAnswer(result, board), board, transaction));
  };
  if (resend) {
    boards_.resend(board, std::move(done));
  } else {
    boards_.change(board, request.change, std::move(done));
  }
  return later;
}

HttpReply WebServer::Impl::openEventStream(const HttpRequest& req) {
  // A stream counts against both the total limit and the per-address limit, keyed by
  // remoteLimitKey. A refused stream gets 503 with Retry-After 5.
  if (!hub_.tryOpenStream(req.remoteLimitKey, limits_.maxEventStreams,
                          limits_.maxEventStreamsPerAddress))
    return {errorResponse(503, "too many open event streams; close a page and retry")
                .with("Retry-After", "5")};
  // BoardEvents gets login_.stillAllowed(req) along with the hub, the limit key, the boards and
  // the keep-alive interval.
  HttpStream stream{HttpResponse{200}, std::make_unique<BoardEvents>(
                                           hub_, req.remoteLimitKey, boards_,
                                           limits_.keepAliveComment, login_.stillAllowed(req))};
  stream.head.with("Content-Type", EventStreamType)
      .with("X-Accel-Buffering", "no");  // nginx would hold events
  return stream;
}

WebServer::WebServer(BoardControl& boards, WebSettings settings, WebServerLimits limits)
    : impl_(std::make_unique<Impl>(boards, std::move(settings), limits)) {}

WebServer::~WebServer() = default;

Expected<> WebServer::start() { return impl_->start(); }
void WebServer::stop() { impl_->stop(); }
int WebServer::port() const { return impl_->port(); }

}  // namespace orvane::daemon::web
