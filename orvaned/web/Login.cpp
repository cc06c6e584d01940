/*
 * Decides who may use the page: a bearer token compared with the token file's digest, or a session
 * cookie opened by a password login. A login is throttled per client, then queued onto one worker
 * thread that checks the hash file and answers later through a LaterAnswer. Each session is
 * checked against the generation of the current hash, which a rewritten password file changes.
 * login() needs the worker that start() creates and stop() destroys.
 */
#include "web/Login.h"

#include <sodium.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "Log.h"
#include "SecretFile.h"
#include "web/ApiJson.h"

namespace orvane::daemon::web {
namespace {

const Logger logger{"web"};

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* SessionCookie = "orvane_session";
// Password checks waiting for the one that runs; past this a login gets 503.
constexpr std::size_t QueuedPasswordChecks = 8;

// Returns the value of the first pair, across all Cookie headers, whose name matches exactly: in
// "a=1; orvane_session=xyz" it finds "xyz", while "orvane_session2=xyz" fails the '=' check.
// Leading spaces are dropped, trailing ones kept, and "orvane_session=" gives an empty string.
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
  // The token starts after any run of spaces, so "Bearer   abc" gives "abc"; "Bearer" alone, or
  // followed only by spaces, gives none.
  const std::string header = req.header("Authorization");
  const auto space = header.find(' ');
  if (space == std::string::npos || !equalsIgnoringCase(header.substr(0, space), "Bearer"))
    return std::nullopt;
  const auto token = header.find_first_not_of(' ', space);
  if (token == std::string::npos) return std::nullopt;
  return header.substr(token);
}

}  // namespace

// Password checks run here, one at a time and off the server's loop: each
// takes tens of milliseconds and the hash's memory.
class PasswordWorker {
 public:
  // thread_ is declared last, so the mutex, condition variable and queue exist before the thread
  // enters run().
  PasswordWorker() : thread_([this] { run(); }) {}
  // run() returns only once the queue is empty, so checks already queued still run before join
  // returns.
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

  // The running job has already left the queue, so up to nine checks can be in hand: eight waiting
  // and one running.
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
      // The lock is released while a job runs so submit() can queue more meanwhile.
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

Login::Login(const WebSettings& settings, std::chrono::minutes sessionLifetime,
             std::function<void()> sessionEnded)
    : passwordFile_(settings.passwordFile),
      tokenFile_(settings.tokenFile),
      sessionEnded_(std::move(sessionEnded)),
      sessions_(sessionLifetime),
      passwords_(settings.passwordFile) {}

// passwordWorker_ is the last member, so it is destroyed first: its thread is joined after the
// queued checks, while the sessions_, throttle_ and passwords_ they use still exist.
Login::~Login() = default;

Expected<> Login::start() {
  // A token file that cannot be read fails start before the worker exists.
  if (auto read = readToken(); !read) return read;
  passwordWorker_ = std::make_unique<PasswordWorker>();
  return {};
}

void Login::stop() { passwordWorker_.reset(); }

std::function<bool()> Login::stillAllowed(const HttpRequest& req) {
  if (!required() || hasToken(req)) return nullptr;
  auto session = cookieValue(req, SessionCookie);
  if (!session) return nullptr;
  // The closure holds this Login and the cookie's id and rechecks the session at each call, so it
  // must not outlive the Login.
  return [this, id = std::move(*session)] { return hasSession(id); };
}

Expected<> Login::readToken() {
  if (tokenFile_.empty()) return {};
  auto token = readTokenFile(tokenFile_);
  if (!token) return token.error();
  token_.emplace(*token);
  wipe(*token);
  return {};
}

bool Login::isLoggedIn(const HttpRequest& req) {
  if (hasToken(req)) return true;
  const auto session = cookieValue(req, SessionCookie);
  return session && hasSession(*session);
}

bool Login::hasToken(const HttpRequest& req) const {
  const auto presented = bearerToken(req);
  return token_ && presented && token_->matches(*presented);
}

// A session holds only while the password it was opened with does.
bool Login::hasSession(const std::string& id) {
  // generation() rereads the password file, so an unreadable file, or one without a hash, fails
  // every session.
  if (passwordFile_.empty()) return false;
  const auto generation = passwords_.generation();
  return generation && sessions_.isValid(id, *generation);
}

HttpResponse Login::session(const HttpRequest& req) {
  const char* login = !passwordFile_.empty() ? "password" : token_ ? "token" : "none";
  return jsonResponse(200, {{"login", login}, {"authenticated", !required() || isLoggedIn(req)}});
}

// cookie("abc", 3600s, true) gives "orvane_session=abc; Path=/; Max-Age=3600; HttpOnly;
// SameSite=Strict; Secure"; logout's empty value with Max-Age=0 deletes it.
std::string Login::cookie(const std::string& value, std::chrono::seconds maxAge, bool secure) {
  return std::string(SessionCookie) + "=" + value +
         "; Path=/; Max-Age=" + std::to_string(maxAge.count()) + "; HttpOnly; SameSite=Strict" +
         (secure ? "; Secure" : "");
}

HttpReply Login::login(const HttpRequest& req) {
  if (passwordFile_.empty()) return {errorResponse(404, "no password is set for this page")};
  // Parsing without exceptions makes bad JSON a discarded value, which is no object and gets the
  // 400; "password" must be the only member.
  json body = json::parse(req.body, nullptr, false);
  if (!body.is_object() || body.size() != 1 || !body.contains("password") ||
      !body["password"].is_string())
    return {errorResponse(400, "expected {\"password\":\"…\"}")};

  // Failures are counted per client: an IPv6 client holds its whole /64.
  const std::string& client = req.remoteLimitKey;
  // A wait means this client must hold off; it is rounded up to whole seconds, at least 1, so 1.2
  // s gives 2 and 300 ms gives 1. Each attempt past here ends in exactly one of failed, succeeded
  // or abandoned.
  if (const auto wait = throttle_.tryBegin(client)) {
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
  // The job copies the client, address and secure flag instead of keeping the request, as it runs
  // after login() has returned.
  const bool queued =
      passwordWorker_->submit([this, later, client, address = req.remoteAddress, password, secure] {
        later->give(checkPassword(client, address, *password, secure));
      });
  if (!queued) {
    // A check that never ran is not counted as a failure.
    throttle_.abandoned(client);
    return {errorResponse(503, "too many logins at once; try again in a moment")
                .with("Retry-After", "1")};
  }
  return later;
}

HttpResponse Login::checkPassword(const std::string& client, const std::string& address,
                                  std::string& password, bool secure) {
  PasswordGeneration generation{};
  const auto verdict = passwords_.check(password, &generation);
  sodium_memzero(password.data(), password.size());
  switch (verdict) {
    case PasswordVerdict::Unreadable:
      // An unreadable hash file is not the client's doing, so the attempt is abandoned; the reason
      // reaches only the log, through a second read of the file.
      throttle_.abandoned(client);
      if (const auto checked = checkPasswordHashFile(passwordFile_); !checked)
        logger.error(checked.error().message());
      return errorResponse(503, "the password file cannot be read; see the daemon's log");
    case PasswordVerdict::Mismatch:
      throttle_.failed(client);
      logger.warning("failed login from " + address);
      return errorResponse(401, "wrong password");
    case PasswordVerdict::Match: break;
  }
  throttle_.succeeded(client);
  logger.info("login from " + address);
  // Minutes become seconds for Max-Age: a 30-minute lifetime gives 1800.
  const auto lifetime = std::chrono::duration_cast<std::chrono::seconds>(sessions_.lifetime());
  return jsonResponse(200, {{"authenticated", true}})
      .with("Set-Cookie", cookie(sessions_.open(generation), lifetime, secure));
}

HttpResponse Login::logout(const HttpRequest& req) {
  if (const auto session = cookieValue(req, SessionCookie)) {
    // Only a request bearing the cookie closes a session and ends streams; the cookie is cleared
    // either way.
    sessions_.close(*session);
    sessionEnded_();  // its streams end now, not at their next keep-alive
  }
  return jsonResponse(200, {{"authenticated", false}})
      .with("Set-Cookie", cookie("", 0s, secureCookies(req)));
}

}  // namespace orvane::daemon::web
