// Who may use the page: a password, whose logins open sessions held in a
// cookie, and a bearer token for scripts; failed logins slowed down per address.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Expected.h"
#include "web/HttpServer.h"
#include "web/Secrets.h"
#include "web/Sessions.h"
#include "web/WebSettings.h"

namespace orvane::daemon::web {

class PasswordWorker;

class Login {
 public:
  // `sessionEnded` runs when a logout ends a session, for its streams to end too.
  Login(const WebSettings& settings, std::chrono::minutes sessionLifetime,
        std::function<void()> sessionEnded);
  ~Login();
  Login(const Login&) = delete;
  Login& operator=(const Login&) = delete;

  // Reads the token file and starts the password checks' thread.
  Expected<> start();
  void stop();
  // Cookies marked Secure: the page speaks TLS itself.
  void secureCookies(bool tls) { tls_ = tls; }

  bool required() const { return !passwordFile_.empty() || token_.has_value(); }
  bool isLoggedIn(const HttpRequest& req);
  // Whether what `req` opens may go on: none when it needs no session (a
  // token, or no login at all), else whether its session still holds.
  std::function<bool()> stillAllowed(const HttpRequest& req);

  HttpResponse session(const HttpRequest& req);
  HttpReply login(const HttpRequest& req);
  HttpResponse logout(const HttpRequest& req);

 private:
  Expected<> readToken();
  bool hasToken(const HttpRequest& req) const;
  bool hasSession(const std::string& id);
  bool secureCookies(const HttpRequest& req) const {
    return tls_ || req.header("X-Forwarded-Proto") == "https";
  }
  static std::string cookie(const std::string& value, std::chrono::seconds maxAge, bool secure);
  // `client`: what the throttle counts (HttpRequest::remoteLimitKey); `address`: for the log.
  HttpResponse checkPassword(const std::string& client, const std::string& address,
                             std::string& password, bool secure);

  const std::string passwordFile_;
  const std::string tokenFile_;
  const std::function<void()> sessionEnded_;
  SessionTable sessions_;
  LoginThrottle throttle_;
  PasswordChecker passwords_;
  std::optional<BearerToken> token_;
  bool tls_ = false;
  std::unique_ptr<PasswordWorker> passwordWorker_;
};

}  // namespace orvane::daemon::web
