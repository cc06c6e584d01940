#include "web/WebServer.h"

#include <sodium.h>
#include <sys/stat.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "Log.h"
#include "SecretFile.h"
#include "boards/Payloads.h"
#include "web/EventHub.h"
#include "web/ListenAddress.h"
#include "web/PageAssets.h"
#include "web/Secrets.h"
#include "web/Sessions.h"

namespace orvane::daemon::web {
namespace {

const Logger logger{"web"};

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* JsonType = "application/json; charset=utf-8";
constexpr const char* EventStreamType = "text/event-stream";
constexpr const char* SessionCookie = "orvane_session";
// Password checks waiting for the one that runs; past this a login gets 503.
constexpr std::size_t QueuedPasswordChecks = 8;

constexpr const char* PagePolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self' "
    "data:; "
    "form-action 'self'; base-uri 'none'; frame-ancestors 'none'";

json boardJson(const BoardState& state) { return boardStateJson(state, PageStateFields); }

const char* availability(bool online) { return online ? "online" : "offline"; }

json boardsJson(const BoardControl& boards) {
  json list = json::array();
  for (const auto& state : boards.boards()) list.push_back(boardJson(state));
  return {{"transmitter", availability(boards.transmitterOnline())}, {"boards", list}};
}

std::string sseEvent(std::string_view name, const json& data) {
  return "event: " + std::string(name) + "\ndata: " + data.dump() + "\n\n";
}

HttpResponse jsonResponse(int status, const json& body) {
  // Reasons may carry text from the request: never let it break the JSON.
  return HttpResponse(status, JsonType, body.dump(-1, ' ', false, json::error_handler_t::replace));
}

HttpResponse errorResponse(int status, std::string_view reason) {
  return jsonResponse(status, {{"error", reason}});
}

std::optional<std::string> cookieValue(const HttpRequest& req, std::string_view name) {
  for (const auto& header : req.headerValues("Cookie")) {
    std::size_t start = 0;
    while (start < header.size()) {
      auto end = header.find(';', start);
      if (end == std::string::npos) end = header.size();
      std::string_view pair(header.data() + start, end - start);
      while (pair.starts_with(' ')) pair.remove_prefix(1);
      if (pair.size() > name.size() && pair.starts_with(name) && pair[name.size()] == '=')
        return std::string(pair.substr(name.size() + 1));
      start = end + 1;
    }
  }
  return std::nullopt;
}

// "Bearer TOKEN": the scheme's case is the client's choice ("bearer" is as good).
std::optional<std::string> bearerToken(const HttpRequest& req) {
  const std::string header = req.header("Authorization");
  const auto space = header.find(' ');
  if (space == std::string::npos || !equalsIgnoringCase(header.substr(0, space), "Bearer"))
    return std::nullopt;
  const auto token = header.find_first_not_of(' ', space);
  if (token == std::string::npos) return std::nullopt;
  return header.substr(token);
}

// Origin is "scheme://host[:port]"; Host is "host[:port]". Behind a proxy
// that ends TLS the schemes differ, the names do not.
bool originMatchesHost(const std::string& origin, const std::string& host) {
  for (std::string_view scheme : {"http://", "https://"})
    if (origin.starts_with(scheme))
      return !host.empty() && std::string_view(origin).substr(scheme.size()) == host;
  return false;
}

bool isCrossSite(const HttpRequest& req) {
  if (req.hasHeader("Origin")) return !originMatchesHost(req.header("Origin"), req.header("Host"));
  const std::string site = req.header("Sec-Fetch-Site");
  return !site.empty() && site != "same-origin" && site != "none";
}

bool isJsonContentType(const HttpRequest& req) {
  const std::string type = req.header("Content-Type");
  return type == "application/json" || type.starts_with("application/json;");
}

// "/api/boards/{n}/resend" takes "/api/boards/7/resend": {n} is one or two digits.
std::optional<unsigned> matchPath(std::string_view pattern, std::string_view path) {
  constexpr std::string_view number = "{n}";
  const auto at = pattern.find(number);
  if (at == std::string_view::npos)
    return pattern == path ? std::optional<unsigned>(0) : std::nullopt;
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

// One event stream: every board first, then what changes, and a comment when
// nothing did for a while so that proxies and browsers keep it open.
class BoardEvents final : public StreamSource {
 public:
  // Holds one of `hub`'s stream slots, taken for `address`. The stream ends
  // once `stillAllowed`, when given, says no: a session that ended (logout,
  // expiry, a new password) takes its stream with it.
  BoardEvents(EventHub& hub, std::string address, const BoardControl& boards,
              Clock::duration keepAlive, std::function<bool()> stillAllowed)
      : hub_(hub),
        address_(std::move(address)),
        boards_(boards),
        keepAlive_(keepAlive),
        stillAllowed_(std::move(stillAllowed)) {}
  ~BoardEvents() override { hub_.closeStream(address_); }
  BoardEvents(const BoardEvents&) = delete;
  BoardEvents& operator=(const BoardEvents&) = delete;

  std::optional<std::string> take(Clock::time_point now) override {
    if (stillAllowed_ && !stillAllowed_()) return std::nullopt;
    if (!greeted_) {
      greeted_ = true;
      // The cursor is read before the snapshot: a change in between is sent twice, never lost.
      cursor_ = hub_.latest();
      nextCall_ = now + keepAlive_;
      return "retry: 2000\n\n" + sseEvent("boards", boardsJson(boards_));
    }
    const auto batch = hub_.after(cursor_);
    if (batch.stopped) return std::nullopt;
    std::string out;
    if (batch.missed) {
      out = sseEvent("boards", boardsJson(boards_));
    } else {
      for (const auto& event : batch.events) out += event;
    }
    if (out.empty() && now >= nextCall_) out = ": keep-alive\n\n";
    if (!out.empty()) nextCall_ = now + keepAlive_;
    return out;
  }
  Clock::time_point nextCall() const override { return nextCall_; }

 private:
  EventHub& hub_;
  std::string address_;
  const BoardControl& boards_;
  Clock::duration keepAlive_;
  std::function<bool()> stillAllowed_;
  std::uint64_t cursor_ = 0;
  bool greeted_ = false;
  Clock::time_point nextCall_;
};

// Password checks run here, one at a time and off the server's loop: each
// takes tens of milliseconds and the hash's memory.
class PasswordWorker {
 public:
  PasswordWorker() : thread_([this] { run(); }) {}
  ~PasswordWorker() {
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    ready_.notify_all();
    thread_.join();
  }
  PasswordWorker(const PasswordWorker&) = delete;
  PasswordWorker& operator=(const PasswordWorker&) = delete;

  bool submit(std::function<void()> job) {
    {
      const std::lock_guard lock(mutex_);
      if (stopping_ || jobs_.size() >= QueuedPasswordChecks) return false;
      jobs_.push_back(std::move(job));
    }
    ready_.notify_all();
    return true;
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    while (true) {
      ready_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::thread thread_;
};

Expected<std::string> readPemFile(const std::string& path, std::string_view what) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream content;
  content << file.rdbuf();
  if (!file || content.str().empty())
    return Error(std::string(what) + " " + path + ": cannot read it");
  return content.str();
}

}  // namespace

bool pageServesTls() { return httpServerHasTls(); }

Expected<> checkListening(const WebSettings& settings) {
  const auto parsed = parseListenAddress(settings.listen);
  if (const auto* problem = std::get_if<std::string>(&parsed)) return Error(*problem);
  if (!std::get<ListenAddress>(parsed).loopback && settings.passwordFile.empty())
    return Error("listen = \"" + settings.listen +
                 "\" opens the page beyond this machine: set password_file and write it with "
                 "orvaned --set-web-password, or listen on 127.0.0.1");
  return {};
}

class WebServer::Impl {
 public:
  Impl(BoardControl& boards, WebSettings settings, WebServerLimits limits)
      : boards_(boards),
        settings_(std::move(settings)),
        limits_(limits),
        sessions_(limits.sessionLifetime),
        passwords_(settings_.passwordFile),
        http_(limits.http, {[this](const HttpRequest& req) { return screen(req); },
                            [this](const HttpRequest& req) { return handle(req); }, &errorResponse,
                            commonHeaders()}) {}

  ~Impl() { stop(); }

  Expected<> start();
  void stop();
  int port() const { return http_.port(); }

 private:
  static std::vector<std::pair<std::string, std::string>> commonHeaders();
  Expected<> readToken();
  Expected<std::optional<TlsFiles>> readTlsFiles();
  // One route: a path and a method bound to the handler that answers them.
  // The board a path names ({n}) is given to the handler; 0 on a path without one.
  struct Route {
    std::string_view pattern;
    std::string_view method;
    bool needsLogin = false;
    bool takesJson = false;  // its body is read as JSON
    HttpReply (Impl::*handler)(const HttpRequest& req, unsigned board);
  };
  static const std::vector<Route>& routes();
  struct RouteMatch {
    const Route* route = nullptr;  // none: the path is known, not the method
    unsigned board = 0;
    std::string allowed;  // the path's methods, for a 405
  };
  static std::optional<RouteMatch> routeOf(const HttpRequest& req);

  HttpReply pageFile(const HttpRequest& req, unsigned);
  HttpReply loginPage(const HttpRequest&, unsigned);
  HttpReply sessionRoute(const HttpRequest& req, unsigned) { return {session(req)}; }
  HttpReply loginRoute(const HttpRequest& req, unsigned) { return login(req); }
  HttpReply logoutRoute(const HttpRequest& req, unsigned) { return {logout(req)}; }
  HttpReply allBoards(const HttpRequest&, unsigned);
  HttpReply oneBoard(const HttpRequest&, unsigned board) { return {getBoard(board)}; }
  HttpReply setBoard(const HttpRequest& req, unsigned board) {
    return postBoard(req, board, false);
  }
  HttpReply resendBoard(const HttpRequest& req, unsigned board) {
    return postBoard(req, board, true);
  }
  HttpReply eventsRoute(const HttpRequest& req, unsigned) { return openEventStream(req); }
  std::optional<HttpResponse> screen(const HttpRequest& req);
  HttpReply handle(const HttpRequest& req);
  bool isLoggedIn(const HttpRequest& req);
  bool hasToken(const HttpRequest& req) const;
  bool hasSession(const std::string& id);
  bool loginRequired() const { return !settings_.passwordFile.empty() || token_.has_value(); }
  bool secureCookies(const HttpRequest& req) const {
    return tls_ || req.header("X-Forwarded-Proto") == "https";
  }
  static std::string cookie(const std::string& value, std::chrono::seconds maxAge, bool secure);

  HttpResponse session(const HttpRequest& req);
  HttpResponse getBoard(unsigned board);
  HttpReply postBoard(const HttpRequest& req, unsigned board, bool resend);
  Clock::duration answerTimeout() const;
  Clock::duration answerTimeout_{};  // the served boards are set at start-up
  HttpReply openEventStream(const HttpRequest& req);
  HttpReply login(const HttpRequest& req);
  HttpResponse checkPassword(const std::string& address, std::string& password, bool secure);
  HttpResponse logout(const HttpRequest& req);

  BoardControl& boards_;
  WebSettings settings_;
  WebServerLimits limits_;
  SessionTable sessions_;
  LoginThrottle throttle_;
  PasswordChecker passwords_;
  std::optional<BearerToken> token_;
  bool tls_ = false;

  EventHub hub_;
  std::unique_ptr<PasswordWorker> passwordWorker_;
  HttpServer http_;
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

Expected<> WebServer::Impl::readToken() {
  if (settings_.tokenFile.empty()) return {};
  auto token = readTokenFile(settings_.tokenFile);
  if (!token) return token.error();
  token_.emplace(*token);
  wipe(*token);
  return {};
}

Expected<std::optional<TlsFiles>> WebServer::Impl::readTlsFiles() {
  if (settings_.tlsCertificate.empty()) return std::optional<TlsFiles>();
  auto certificate = readPemFile(settings_.tlsCertificate, "tls_certificate");
  if (!certificate) return certificate.error();
  auto key = readSecretFile(settings_.tlsKey, "[web] tls_key");
  if (!key) return key.error();
  tls_ = true;
  return std::optional<TlsFiles>(TlsFiles{std::move(*certificate), std::move(*key)});
}

Expected<> WebServer::Impl::start() {
  if (!startSodium()) return Error("libsodium could not start");
  // The configuration was checked whole before; this guard keeps the page
  // from opening beyond this machine without a login, whoever starts it.
  if (auto checked = checkListening(settings_); !checked) return std::move(checked).within("[web]");
  const auto address = std::get<ListenAddress>(parseListenAddress(settings_.listen));
  if (auto read = readToken(); !read) return std::move(read).within("[web]");
  answerTimeout_ = answerTimeout();
  auto tls = readTlsFiles();
  if (!tls) return Error(tls.error()).within("[web]");

  // A browser that closes an event stream must not take the daemon with it.
  std::signal(SIGPIPE, SIG_IGN);
  passwordWorker_ = std::make_unique<PasswordWorker>();
  if (auto listening = http_.start(address, std::move(*tls)); !listening)
    return std::move(listening).within("[web] " + settings_.listen);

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
  logger.info("web page on " + std::string(tls_ ? "https" : "http") + "://" +
              (v6 ? "[" + address.host + "]" : address.host) + ":" + std::to_string(http_.port()) +
              "/" + (loginRequired() ? " (login required)" : ""));
  return {};
}

void WebServer::Impl::stop() {
  hub_.stop();
  http_.stop();
  passwordWorker_.reset();
  listening_.reset();
}

// Every route, once: the page's files, then the API.
const std::vector<WebServer::Impl::Route>& WebServer::Impl::routes() {
  static const std::vector<Route> table = [] {
    std::vector<Route> all;
    for (const auto& asset : pageAssets())
      all.push_back({asset.path, "GET", false, false, &Impl::pageFile});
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
  const auto match = routeOf(req);
  if (!match) return errorResponse(404, "no such page or API route");
  if (!match->route)
    return errorResponse(405, req.method + " is not allowed on " + req.path +
                                  " (allowed: " + match->allowed + ")")
        .with("Allow", match->allowed);
  const Route& route = *match->route;
  // Without a login, only this machine may use the page; a site that points
  // its own name at 127.0.0.1 still sends its own name as Host.
  if (!loginRequired() && !isLoopbackHost(req.header("Host")))
    return errorResponse(
        403, "this page answers only to localhost, 127.0.0.1 or [::1] while no password is set");
  if (route.method == "POST" && isCrossSite(req))
    return errorResponse(403, "cross-site request refused: Origin does not match Host");
  if (route.needsLogin && loginRequired() && !isLoggedIn(req))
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
  const auto match = routeOf(req);
  if (!match || !match->route) return {errorResponse(404, "no such page or API route")};
  return (this->*match->route->handler)(req, match->board);
}

HttpReply WebServer::Impl::pageFile(const HttpRequest& req, unsigned) {
  for (const auto& asset : pageAssets()) {
    if (req.path != asset.path) continue;
    HttpResponse page{200, std::string(asset.contentType)};
    page.staticBody = asset.body;
    return {page.with("Cache-Control", "no-cache").with("Content-Security-Policy", PagePolicy)};
  }
  return {errorResponse(404, "no such page or API route")};
}

HttpReply WebServer::Impl::loginPage(const HttpRequest&, unsigned) {
  return {HttpResponse{303}.with("Location", "/")};
}

HttpReply WebServer::Impl::allBoards(const HttpRequest&, unsigned) {
  return {jsonResponse(200, boardsJson(boards_))};
}

bool WebServer::Impl::isLoggedIn(const HttpRequest& req) {
  if (hasToken(req)) return true;
  const auto session = cookieValue(req, SessionCookie);
  return session && hasSession(*session);
}

bool WebServer::Impl::hasToken(const HttpRequest& req) const {
  const auto presented = bearerToken(req);
  return token_ && presented && token_->matches(*presented);
}

// A session holds only while the password it was opened with does.
bool WebServer::Impl::hasSession(const std::string& id) {
  if (settings_.passwordFile.empty()) return false;
  const auto generation = passwords_.generation();
  return generation && sessions_.isValid(id, *generation);
}

HttpResponse WebServer::Impl::session(const HttpRequest& req) {
  const char* login = !settings_.passwordFile.empty() ? "password" : token_ ? "token" : "none";
  return jsonResponse(200,
                      {{"login", login}, {"authenticated", !loginRequired() || isLoggedIn(req)}});
}

HttpResponse WebServer::Impl::getBoard(unsigned board) {
  if (!isBoardNumber(board)) return errorResponse(404, boardsNumbered());
  for (const auto& state : boards_.boards())
    if (state.board == board) return jsonResponse(200, boardJson(state));
  return errorResponse(404, notServed(board));
}

// A request may wait behind one frame per served board.
Clock::duration WebServer::Impl::answerTimeout() const {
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
  if (!request.error.empty())
    return aboutBoard({400, {{"error", request.error}}}, board, request.transaction);

  auto later = std::make_shared<LaterAnswer>(
      Clock::now() + answerTimeout_,
      aboutBoard({504, {{"error", "no answer from the transmitter in time"}}}, board,
                 request.transaction));
  BoardControl::Done done = [later, board,
                             transaction = request.transaction](const Result& result) {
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
  if (!hub_.tryOpenStream(req.remoteAddress, limits_.maxEventStreams,
                          limits_.maxEventStreamsPerAddress))
    return {errorResponse(503, "too many open event streams; close a page and retry")
                .with("Retry-After", "5")};
  std::function<bool()> stillAllowed;
  if (loginRequired() && !hasToken(req))
    if (auto session = cookieValue(req, SessionCookie))
      stillAllowed = [this, id = std::move(*session)] { return hasSession(id); };
  HttpStream stream{HttpResponse{200}, std::make_unique<BoardEvents>(
                                           hub_, req.remoteAddress, boards_,
                                           limits_.keepAliveComment, std::move(stillAllowed))};
  stream.head.with("Content-Type", EventStreamType)
      .with("X-Accel-Buffering", "no");  // nginx would hold events
  return stream;
}

std::string WebServer::Impl::cookie(const std::string& value, std::chrono::seconds maxAge,
                                    bool secure) {
  return std::string(SessionCookie) + "=" + value +
         "; Path=/; Max-Age=" + std::to_string(maxAge.count()) + "; HttpOnly; SameSite=Strict" +
         (secure ? "; Secure" : "");
}

HttpReply WebServer::Impl::login(const HttpRequest& req) {
  if (settings_.passwordFile.empty())
    return {errorResponse(404, "no password is set for this page")};
  json body = json::parse(req.body, nullptr, false);
  if (!body.is_object() || body.size() != 1 || !body.contains("password") ||
      !body["password"].is_string())
    return {errorResponse(400, "expected {\"password\":\"…\"}")};

  const std::string& address = req.remoteAddress;
  if (const auto wait = throttle_.tryBegin(address)) {
    const auto seconds =
        std::max<long long>(std::chrono::ceil<std::chrono::seconds>(*wait).count(), 1);
    return {jsonResponse(429, {{"error", "too many failed logins; try again later"},
                               {"retry_after", seconds}})
                .with("Retry-After", std::to_string(seconds))};
  }
  auto later = std::make_shared<LaterAnswer>(Clock::time_point::max(),
                                             errorResponse(503, "service unavailable"));
  auto password =
      std::make_shared<std::string>(std::move(body["password"].get_ref<std::string&>()));
  const bool secure = secureCookies(req);
  const bool queued = passwordWorker_->submit([this, later, address, password, secure] {
    later->give(checkPassword(address, *password, secure));
  });
  if (!queued) {
    throttle_.abandoned(address);
    return {errorResponse(503, "too many logins at once; try again in a moment")
                .with("Retry-After", "1")};
  }
  return later;
}

HttpResponse WebServer::Impl::checkPassword(const std::string& address, std::string& password,
                                            bool secure) {
  PasswordGeneration generation{};
  const auto verdict = passwords_.check(password, &generation);
  sodium_memzero(password.data(), password.size());
  switch (verdict) {
    case PasswordVerdict::Unreadable:
      throttle_.abandoned(address);
      if (const auto checked = checkPasswordHashFile(settings_.passwordFile); !checked)
        logger.error(checked.error().message());
      return errorResponse(503, "the password file cannot be read; see the daemon's log");
    case PasswordVerdict::Mismatch:
      throttle_.failed(address);
      logger.warning("failed login from " + address);
      return errorResponse(401, "wrong password");
    case PasswordVerdict::Match: break;
  }
  throttle_.succeeded(address);
  logger.info("login from " + address);
  const auto lifetime = std::chrono::duration_cast<std::chrono::seconds>(sessions_.lifetime());
  return jsonResponse(200, {{"authenticated", true}})
      .with("Set-Cookie", cookie(sessions_.open(generation), lifetime, secure));
}

HttpResponse WebServer::Impl::logout(const HttpRequest& req) {
  if (const auto session = cookieValue(req, SessionCookie)) {
    sessions_.close(*session);
    http_.wakeStreams();  // its streams end now, not at their next keep-alive
  }
  return jsonResponse(200, {{"authenticated", false}})
      .with("Set-Cookie", cookie("", 0s, secureCookies(req)));
}

WebServer::WebServer(BoardControl& boards, WebSettings settings, WebServerLimits limits)
    : impl_(std::make_unique<Impl>(boards, std::move(settings), limits)) {}

WebServer::~WebServer() = default;

Expected<> WebServer::start() { return impl_->start(); }
void WebServer::stop() { impl_->stop(); }
int WebServer::port() const { return impl_->port(); }

}  // namespace orvane::daemon::web
