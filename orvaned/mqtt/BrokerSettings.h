// Where the daemon's MQTT client connects, and as whom.
#pragma once

#include <string>

namespace orvane::daemon {

struct BrokerSettings {
  std::string host = "localhost";
  unsigned port = 1883;
  std::string user;          // empty: no login
  std::string passwordFile;  // the password alone, in a file only its owner reads
  bool tls = false;
  std::string caFile;       // empty with tls: the system's certificate authorities
  std::string certificate;  // client certificate and key: both or neither
  std::string key;
  unsigned keepaliveSeconds = 30;
};

}  // namespace orvane::daemon
