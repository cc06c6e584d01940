#include "web/WebServer.h"

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <sodium.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <ctime>
#include <future>
#include <optional>
#include <vector>

#include "Log.h"
#include "boards/Payloads.h"
#include "web/EventHub.h"
#include "web/ListenAddress.h"
#include "web/PageAssets.h"
#include "SecretFile.h"
#include "web/Secrets.h"
#include "web/Sessions.h"

namespace orvane::daemon::web {
namespace {

const Logger logger{"web"};

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kJson = "application/json; charset=utf-8";
// No charset here: httplib compresses every text/ type but exactly
// "text/event-stream", and a compressed stream would hold events back.
constexpr const char* kEventStream = "text/event-stream";
constexpr const char* kSessionCookie = "orvane_session";

constexpr const char* kPagePolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self' data:; "
    "form-action 'self'; base-uri 'none'; frame-ancestors 'none'";

json boardJson(const BoardState& state) {
  json board = outputsJson(state.outputs);
  board["board"] = state.board;
  board["name"] = state.name;
  board["acknowledged_at"] = state.acknowledgedAt ? json(isoTime(*state.acknowledgedAt)) : json(nullptr);
  return board;
}

const char* availability(bool online) { return online ? "online" : "offline"; }

json boardsJson(const BoardControl& boards) {
  json list = json::array();
  for (const auto& state : boards.boards()) list.push_back(boardJson(state));
  return {{"transmitter", availability(boards.transmitterOnline())}, {"boards", list}};
}

std::string sseEvent(std::string_view name, const json& data) {
  return "event: " + std::string(name) + "\ndata: " + data.dump() + "\n\n";
}

void sendJson(httplib::Response& res, int status, const json& body) {
  res.status = status;
  // Reasons may carry text from the request: never let it break the JSON.
  res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace), kJson);
}

void sendError(httplib::Response& res, int status, std::string_view reason) {
  sendJson(res, status, {{"error", reason}});
}

std::string defaultReason(int status) {
  switch (status) {
    case 400: return "bad request";
    case 401: return "login required";
    case 403: return "forbidden";
    case 404: return "no such page or API route";
    case 405: return "method not allowed here";
    case 413: return "request body too large";
    case 414: return "request line too long";
    case 415: return "expected Content-Type: application/json";
    case 429: return "too many attempts; wait and try again";
    case 500: return "internal error; see the daemon's log";
    case 503: return "service unavailable";
    default: return "HTTP status " + std::to_string(status);
  }
}

std::optional<std::string> cookieValue(const httplib::Request& req, std::string_view name) {
  for (std::size_t n = 0; n < req.get_header_value_count("Cookie"); ++n) {
    const std::string header = req.get_header_value("Cookie", n);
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

std::optional<std::string> bearerToken(const httplib::Request& req) {
  const std::string header = req.get_header_value("Authorization");
  constexpr std::string_view scheme = "Bearer ";
  if (header.size() <= scheme.size() || header.compare(0, scheme.size(), scheme) != 0) return std::nullopt;
  return header.substr(scheme.size());
}

// Origin is "scheme://host[:port]"; Host is "host[:port]". Behind a proxy
// that ends TLS the schemes differ, the names do not.
bool originMatchesHost(const std::string& origin, const std::string& host) {
  for (std::string_view scheme : {"http://", "https://"})
    if (origin.starts_with(scheme)) return !host.empty() && std::string_view(origin).substr(scheme.size()) == host;
  return false;
}

bool isJsonContentType(const httplib::Request& req) {
  const std::string type = req.get_header_value("Content-Type");
  return type == "application/json" || type.starts_with("application/json;");
}

// "/api/boards/{n}/resend" takes "/api/boards/7/resend": {n} is one or two
// digits, as in the routes given to httplib.
bool pathMatches(std::string_view pattern, std::string_view path) {
  constexpr std::string_view number = "{n}";
  const auto at = pattern.find(number);
  if (at == std::string_view::npos) return pattern == path;
  if (!path.starts_with(pattern.substr(0, at))) return false;
  path.remove_prefix(at);
  std::size_t digits = 0;
  while (digits < path.size() && digits < 3 && path[digits] >= '0' && path[digits] <= '9') ++digits;
  if (digits < 1 || digits > 2) return false;
  return pathMatches(pattern.substr(at + number.size()), path.substr(digits));
}

struct Route {
  std::string pattern;
  std::vector<std::string> methods;
  bool needsLogin = false;
  bool takesJson = false;  // POST bodies read as JSON
};

}  // namespace

std::string webSettingsProblem(const WebSettings& settings) {
  if (!settings.enabled) return {};
  const auto parsed = parseListenAddress(settings.listen);
  if (const auto* problem = std::get_if<std::string>(&parsed)) return "[web] " + *problem;
  const auto& address = std::get<ListenAddress>(parsed);

  if (!settings.passwordFile.empty()) {
    if (auto checked = checkPasswordHashFile(settings.passwordFile); !checked) return checked.error().message();
  } else if (!address.loopback) {
    return "[web] listen = \"" + settings.listen +
           "\" opens the page beyond this machine: set password_file and write it with orvaned "
           "--set-web-password, or listen on 127.0.0.1";
  }
  if (!settings.tokenFile.empty())
    if (auto token = readTokenFile(settings.tokenFile); !token) return token.error().message();

  if (settings.tlsCertificate.empty() != settings.tlsKey.empty())
    return "[web] tls_certificate and tls_key go together: set both or neither";
  if (!settings.tlsCertificate.empty()) {
#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
    struct stat key {};
    if (::stat(settings.tlsKey.c_str(), &key) != 0) return "[web] tls_key " + settings.tlsKey + ": cannot read it";
    if ((key.st_mode & S_IROTH) != 0)
      return "[web] tls_key " + settings.tlsKey + ": others can read it; chmod o-r it";
#else
    return "[web] tls_certificate: this build of cpp-httplib has no TLS; put the page behind a reverse proxy "
           "(see the README)";
#endif
  }
  return {};
}

class WebServer::Impl {
 public:
  Impl(BoardControl& boards, WebSettings settings, WebServerLimits limits)
      : boards_(boards),
        settings_(std::move(settings)),
        limits_(limits),
        sessions_(limits.sessionLifetime),
        passwords_(settings_.passwordFile) {}

  ~Impl() { stop(); }

  bool start();
  void stop();

  std::string problem_;
  int port_ = 0;

 private:
  bool createServer();
  void configure();
  void addRoutes();
  httplib::Server::HandlerResponse screen(const httplib::Request& req, httplib::Response& res);
  bool isLoggedIn(const httplib::Request& req);
  bool loginRequired() const { return !settings_.passwordFile.empty() || token_.has_value(); }
  bool secureCookies(const httplib::Request& req) const {
    return tls_ || req.get_header_value("X-Forwarded-Proto") == "https";
  }

  void getBoard(const httplib::Request& req, httplib::Response& res);
  void postBoard(const httplib::Request& req, httplib::Response& res, bool resend);
  void openEventStream(const httplib::Request& req, httplib::Response& res);
  void login(const httplib::Request& req, httplib::Response& res);
  void logout(const httplib::Request& req, httplib::Response& res);
  std::optional<Result> waitForAnswer(std::future<Result>& answer);

  BoardControl& boards_;
  WebSettings settings_;
  WebServerLimits limits_;
  SessionTable sessions_;
  LoginThrottle throttle_;
  PasswordChecker passwords_;
  std::optional<BearerToken> token_;
  bool tls_ = false;

  std::unique_ptr<httplib::Server> server_;
  std::vector<Route> routes_;
  EventHub hub_;
  std::shared_ptr<void> listening_;
  std::thread serving_;
  std::atomic<bool> stopping_{false};
};

bool WebServer::Impl::start() {
  if (!startSodium()) {
    problem_ = "libsodium could not start";
    return false;
  }
  if (problem_ = webSettingsProblem(settings_); !problem_.empty()) return false;
  const auto address = std::get<ListenAddress>(parseListenAddress(settings_.listen));
  if (!settings_.tokenFile.empty()) {
    auto token = readTokenFile(settings_.tokenFile);
    if (!token) {
      problem_ = token.error().message();
      return false;
    }
    token_.emplace(*token);
    wipe(*token);
  }
  if (!createServer()) return false;
  configure();
  addRoutes();

  // A browser that closes an event stream must not take the daemon with it.
  std::signal(SIGPIPE, SIG_IGN);
  if (address.port == 0) {
    port_ = server_->bind_to_any_port(address.host);
  } else if (server_->bind_to_port(address.host, address.port)) {
    port_ = address.port;
  }
  if (port_ <= 0) {
    problem_ = "[web] cannot listen on " + settings_.listen + ": " + std::strerror(errno);
    return false;
  }

  listening_ = boards_.listen({
      [this](const BoardState& state) { hub_.publish(sseEvent("board", boardJson(state))); },
      [this](bool online) { hub_.publish(sseEvent("transmitter", {{"transmitter", availability(online)}})); },
  });
  serving_ = std::thread([this] { server_->listen_after_bind(); });
  logger.info("web page on " + std::string(tls_ ? "https" : "http") + "://" +
          (address.host.find(':') != std::string::npos ? "[" + address.host + "]" : address.host) + ":" +
          std::to_string(port_) + "/" + (loginRequired() ? " (login required)" : ""));
  return true;
}

void WebServer::Impl::stop() {
  stopping_ = true;
  hub_.stop();
  if (server_) server_->stop();
  if (serving_.joinable()) serving_.join();
  listening_.reset();
}

bool WebServer::Impl::createServer() {
  if (settings_.tlsCertificate.empty()) {
    server_ = std::make_unique<httplib::Server>();
    return true;
  }
#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
  auto server = std::make_unique<httplib::SSLServer>(settings_.tlsCertificate.c_str(), settings_.tlsKey.c_str());
  if (!server->is_valid()) {
    problem_ = "[web] cannot load tls_certificate " + settings_.tlsCertificate + " with tls_key " + settings_.tlsKey;
    return false;
  }
  tls_ = true;
  server_ = std::move(server);
  return true;
#else
  problem_ = "[web] this build has no TLS";
  return false;
#endif
}

void WebServer::Impl::configure() {
  const std::size_t threads = limits_.requestThreads + limits_.maxEventStreams;
  // httplib owns the queue it is handed.
  server_->new_task_queue = [threads] { return std::make_unique<httplib::ThreadPool>(threads).release(); };
  server_->set_payload_max_length(limits_.maxBodyBytes);
  server_->set_read_timeout(5, 0);
  server_->set_write_timeout(5, 0);
  server_->set_keep_alive_timeout(3);
  server_->set_tcp_nodelay(true);
  server_->set_default_headers({
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
      {"X-Frame-Options", "DENY"},
      {"Cache-Control", "no-store"},
  });
  server_->set_pre_routing_handler([this](const auto& req, auto& res) { return screen(req, res); });
  // httplib calls this for every status from 400 up, also those a handler
  // answered itself: only fill in the ones it left empty.
  server_->set_error_handler(httplib::Server::HandlerWithResponse(
      [](const httplib::Request&, httplib::Response& res) {
        if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        sendError(res, res.status, defaultReason(res.status));
        return httplib::Server::HandlerResponse::Handled;
      }));
  server_->set_exception_handler([](const httplib::Request& req, httplib::Response& res, std::exception_ptr error) {
    std::string what = "unknown error";
    try {
      if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    logger.error(req.method + " " + req.path + ": " + what);
    sendError(res, 500, defaultReason(500));
  });
  server_->set_logger([](const httplib::Request& req, const httplib::Response& res) {
    logger.debug(req.remote_addr + " " + req.method + " " + req.path + " " + std::to_string(res.status));
  });
}

void WebServer::Impl::addRoutes() {
  const auto route = [this](const std::string& pattern, std::vector<std::string> methods, bool needsLogin,
                            bool takesJson = false) {
    routes_.push_back({pattern, std::move(methods), needsLogin, takesJson});
  };
  for (const auto& asset : pageAssets()) {
    const std::string path(asset.path);
    route(path, {"GET"}, false);
    server_->Get(path, [&asset](const httplib::Request&, httplib::Response& res) {
      res.set_header("Cache-Control", "no-cache");
      res.set_header("Content-Security-Policy", kPagePolicy);
      res.set_content(asset.body.data(), asset.body.size(), std::string(asset.contentType).c_str());
    });
  }
  // The login form is part of the page; /login is where people expect it.
  route("/login", {"GET"}, false);
  server_->Get("/login", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/", 303); });

  route("/api/session", {"GET"}, false);
  server_->Get("/api/session", [this](const httplib::Request& req, httplib::Response& res) {
    const char* login = !settings_.passwordFile.empty() ? "password" : token_ ? "token" : "none";
    sendJson(res, 200, {{"login", login}, {"authenticated", !loginRequired() || isLoggedIn(req)}});
  });
  route("/api/login", {"POST"}, false, true);
  server_->Post("/api/login", [this](const auto& req, auto& res) { login(req, res); });
  route("/api/logout", {"POST"}, false);
  server_->Post("/api/logout", [this](const auto& req, auto& res) { logout(req, res); });

  route("/api/boards", {"GET"}, true);
  server_->Get("/api/boards", [this](const auto&, auto& res) { sendJson(res, 200, boardsJson(boards_)); });
  const char* board = R"(/api/boards/(\d{1,2}))";
  route("/api/boards/{n}", {"GET", "POST"}, true, true);
  server_->Get(board, [this](const auto& req, auto& res) { getBoard(req, res); });
  server_->Post(board, [this](const auto& req, auto& res) { postBoard(req, res, false); });
  const char* resend = R"(/api/boards/(\d{1,2})/resend)";
  route("/api/boards/{n}/resend", {"POST"}, true);
  server_->Post(resend, [this](const auto& req, auto& res) { postBoard(req, res, true); });
  route("/api/events", {"GET"}, true);
  server_->Get("/api/events", [this](const auto& req, auto& res) { openEventStream(req, res); });
}

// Everything a request must pass before its handler runs, and before its body
// is read: the method, who may ask, and from which page.
httplib::Server::HandlerResponse WebServer::Impl::screen(const httplib::Request& req, httplib::Response& res) {
  using httplib::Server;
  const Route* route = nullptr;
  for (const auto& candidate : routes_)
    if (pathMatches(candidate.pattern, req.path)) route = &candidate;
  if (!route) return Server::HandlerResponse::Unhandled;  // 404 from the router

  const std::string method = req.method == "HEAD" ? "GET" : req.method;
  if (std::find(route->methods.begin(), route->methods.end(), method) == route->methods.end()) {
    std::string allowed;
    for (const auto& m : route->methods) allowed += (allowed.empty() ? "" : ", ") + m;
    res.set_header("Allow", allowed);
    sendError(res, 405, req.method + " is not allowed on " + req.path + " (allowed: " + allowed + ")");
    return Server::HandlerResponse::Handled;
  }
  // Without a login, only this machine may use the page; a site that points
  // its own name at 127.0.0.1 still sends its own name as Host.
  if (!loginRequired() && !isLoopbackHost(req.get_header_value("Host"))) {
    sendError(res, 403, "this page answers only to localhost, 127.0.0.1 or [::1] while no password is set");
    return Server::HandlerResponse::Handled;
  }
  if (method == "POST") {
    const std::string origin = req.get_header_value("Origin");
    const std::string site = req.get_header_value("Sec-Fetch-Site");
    const bool crossSite = req.has_header("Origin") ? !originMatchesHost(origin, req.get_header_value("Host"))
                                                    : (!site.empty() && site != "same-origin" && site != "none");
    if (crossSite) {
      sendError(res, 403, "cross-site request refused: Origin does not match Host");
      return Server::HandlerResponse::Handled;
    }
  }
  if (route->needsLogin && loginRequired() && !isLoggedIn(req)) {
    res.set_header("WWW-Authenticate", "Bearer realm=\"orvaned\"");
    sendError(res, 401, "login required: log in on the page, or send Authorization: Bearer with the token");
    return Server::HandlerResponse::Handled;
  }
  if (method == "POST" && route->takesJson && !isJsonContentType(req)) {
    sendError(res, 415, defaultReason(415));
    return Server::HandlerResponse::Handled;
  }
  return Server::HandlerResponse::Unhandled;
}

bool WebServer::Impl::isLoggedIn(const httplib::Request& req) {
  if (token_) {
    if (const auto presented = bearerToken(req); presented && token_->matches(*presented)) return true;
  }
  const auto session = cookieValue(req, kSessionCookie);
  return session && sessions_.isValid(*session);
}

namespace {

std::optional<unsigned> boardNumber(const httplib::Request& req) {
  const unsigned number = static_cast<unsigned>(std::stoul(req.matches[1].str()));
  if (!isBoardNumber(number)) return std::nullopt;
  return number;
}

std::string notServed(unsigned board) { return "board " + std::to_string(board) + " is not served by this daemon"; }

}  // namespace

void WebServer::Impl::getBoard(const httplib::Request& req, httplib::Response& res) {
  const auto number = boardNumber(req);
  if (!number) return sendError(res, 404, std::string("boards are numbered ").append(boardRangeText()));
  for (const auto& state : boards_.boards())
    if (state.board == *number) return sendJson(res, 200, boardJson(state));
  sendError(res, 404, notServed(*number));
}

std::optional<Result> WebServer::Impl::waitForAnswer(std::future<Result>& answer) {
  const auto served = std::max<std::size_t>(boards_.boards().size(), 1);
  const auto timeout = std::min<std::chrono::milliseconds>(limits_.answerTimeoutPerBoard * served,
                                                           limits_.longestAnswerTimeout);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!stopping_) {
    if (answer.wait_until(std::min(deadline, std::chrono::steady_clock::now() + 100ms)) == std::future_status::ready)
      return answer.get();
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
  }
  return std::nullopt;
}

void WebServer::Impl::postBoard(const httplib::Request& req, httplib::Response& res, bool resend) {
  const auto number = boardNumber(req);
  if (!number) return sendError(res, 404, std::string("boards are numbered ").append(boardRangeText()));

  // The same JSON as MQTT's set and resend topics; a resend's body may be empty.
  const ParsedRequest request = !resend              ? parseSetPayload(req.body)
                                : req.body.empty() ? ParsedRequest{}
                                                   : parseResendPayload(req.body);
  if (!request.error.empty()) {
    json body{{"error", request.error}, {"board", *number}};
    if (!request.transaction.empty()) body["transaction"] = request.transaction;
    return sendJson(res, 400, body);
  }

  auto promise = std::make_shared<std::promise<Result>>();
  auto answer = promise->get_future();
  BoardControl::Done done = [promise](const Result& result) { promise->set_value(result); };
  if (resend) {
    boards_.resend(*number, std::move(done));
  } else {
    boards_.change(*number, request.change, std::move(done));
  }
  const auto result = waitForAnswer(answer);

  json body;
  int status = 200;
  if (!result) {
    status = stopping_ ? 503 : 504;
    body = {{"error", stopping_ ? "the daemon is stopping" : "no answer from the transmitter in time"}};
  } else if (result->outcome == Outcome::Ok) {
    body = boardJson(result->state);
  } else {
    std::string fallback;
    switch (result->outcome) {
      case Outcome::NotServed:
        status = 404;
        fallback = notServed(*number);
        break;
      case Outcome::TransmitterOffline:
        status = 503;
        fallback = "the transmitter is offline; nothing was sent";
        break;
      case Outcome::NotAcknowledged:
        status = 502;
        fallback = "the transmitter did not acknowledge the command";
        break;
      case Outcome::NothingToResend:
        status = 409;
        fallback = "the board has no acknowledged state to send again";
        break;
      case Outcome::NotStored:
        status = 500;
        fallback = "the board's state could not be stored";
        break;
      case Outcome::Ok: break;
    }
    body = {{"error", result->error.empty() ? fallback : result->error}};
    if (result->outcome != Outcome::NotServed) body["state"] = boardJson(result->state);
  }
  body["board"] = *number;
  if (!request.transaction.empty()) body["transaction"] = request.transaction;
  sendJson(res, status, body);
}

void WebServer::Impl::openEventStream(const httplib::Request&, httplib::Response& res) {
  if (!hub_.tryOpenStream(limits_.maxEventStreams)) {
    res.set_header("Retry-After", "5");
    return sendError(res, 503, "too many open event streams; close a page and retry");
  }
  struct StreamState {
    std::uint64_t cursor = 0;
    bool greeted = false;
  };
  auto stream = std::make_shared<StreamState>();
  res.set_header("X-Accel-Buffering", "no");  // nginx would otherwise hold events back
  res.set_chunked_content_provider(
      kEventStream,
      [this, stream](std::size_t, httplib::DataSink& sink) {
        std::string out;
        if (!stream->greeted) {
          // The cursor is read before the snapshot: a change in between is sent twice, never lost.
          stream->cursor = hub_.latest();
          out = "retry: 2000\n\n" + sseEvent("boards", boardsJson(boards_));
          stream->greeted = true;
        } else {
          auto batch = hub_.waitAfter(stream->cursor, std::chrono::steady_clock::now() + limits_.keepAliveComment);
          if (batch.stopped) {
            sink.done();
            return true;
          }
          if (batch.missed) {
            out = sseEvent("boards", boardsJson(boards_));
          } else {
            for (const auto& event : batch.events) out += event;
          }
          if (out.empty()) out = ": keep-alive\n\n";
        }
        return sink.write(out.data(), out.size());
      },
      [this](bool) { hub_.closeStream(); });
}

void WebServer::Impl::login(const httplib::Request& req, httplib::Response& res) {
  if (settings_.passwordFile.empty()) return sendError(res, 404, "no password is set for this page");
  if (const auto wait = throttle_.waitFor(req.remote_addr)) {
    const auto seconds = std::chrono::ceil<std::chrono::seconds>(*wait).count();
    res.set_header("Retry-After", std::to_string(seconds));
    return sendJson(res, 429, {{"error", "too many failed logins; try again later"}, {"retry_after", seconds}});
  }
  const json body = json::parse(req.body, nullptr, false);
  if (!body.is_object() || body.size() != 1 || !body.contains("password") || !body["password"].is_string())
    return sendError(res, 400, "expected {\"password\":\"…\"}");

  switch (passwords_.check(body["password"].get_ref<const std::string&>())) {
    case PasswordVerdict::Unreadable:
      logger.error(checkPasswordHashFile(settings_.passwordFile).error().message());
      return sendError(res, 503, "the password file cannot be read; see the daemon's log");
    case PasswordVerdict::Mismatch:
      throttle_.failed(req.remote_addr);
      logger.warning("failed login from " + req.remote_addr);
      return sendError(res, 401, "wrong password");
    case PasswordVerdict::Match: break;
  }
  throttle_.succeeded(req.remote_addr);
  const std::string id = sessions_.open();
  const auto lifetime = std::chrono::duration_cast<std::chrono::seconds>(sessions_.lifetime()).count();
  res.set_header("Set-Cookie", std::string(kSessionCookie) + "=" + id + "; Path=/; Max-Age=" +
                                   std::to_string(lifetime) + "; HttpOnly; SameSite=Strict" +
                                   (secureCookies(req) ? "; Secure" : ""));
  logger.info("login from " + req.remote_addr);
  sendJson(res, 200, {{"authenticated", true}});
}

void WebServer::Impl::logout(const httplib::Request& req, httplib::Response& res) {
  if (const auto session = cookieValue(req, kSessionCookie)) sessions_.close(*session);
  res.set_header("Set-Cookie", std::string(kSessionCookie) + "=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict" +
                                   (secureCookies(req) ? "; Secure" : ""));
  sendJson(res, 200, {{"authenticated", false}});
}

WebServer::WebServer(BoardControl& boards, WebSettings settings, WebServerLimits limits)
    : impl_(std::make_unique<Impl>(boards, std::move(settings), limits)) {}

WebServer::~WebServer() = default;

bool WebServer::start() { return impl_->start(); }
void WebServer::stop() { impl_->stop(); }
const std::string& WebServer::problem() const { return impl_->problem_; }
int WebServer::port() const { return impl_->port_; }

}  // namespace orvane::daemon::web
