// The `[web]` section of the daemon's configuration.
#pragma once

#include <string>

namespace orvane::daemon {

struct WebSettings {
  bool enabled = true;
  std::string listen = "127.0.0.1:8370";  // ADDRESS:PORT; [::1]:PORT for IPv6
  std::string passwordFile;    // Argon2id hash written by --set-web-password; empty: no login
  std::string tokenFile;       // bearer token for scripts; empty: none
  std::string tlsCertificate;  // PEM files; both or neither
  std::string tlsKey;
};

}  // namespace orvane::daemon
