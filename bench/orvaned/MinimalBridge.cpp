// The least a bridge can do to confirm a `set`, for the daemon benchmark: on
// each message on a board's set topic it makes one bare exchange for board 7,
// rewrites a small file in place with fdatasync, and publishes a retained
// state and then the response, from the one thread that reads the broker. No
// parsing, no queue, no journal. The time orvaned takes beyond it is the cost
// of its design on this machine; the time it takes beyond the floor's pieces
// is what joining them in one process costs.
//
//   orvaned_bench_minimal --config FILE --state-dir DIR   (under orvane-emulate)
//
// It reads `port` and `node` from the daemon's configuration file.
#include <OrvaneLink.h>
#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace {

struct Bridge {
  std::string node;
  int fd = -1;
  unsigned sent = 0;
};

std::string topic(const Bridge& bridge, const char* rest) {
  return "orvane/" + bridge.node + "/" + rest;
}

void onConnect(mosquitto* mosq, void* self, int rc) {
  auto& bridge = *static_cast<Bridge*>(self);
  if (rc != 0) return;
  mosquitto_subscribe(mosq, nullptr, topic(bridge, "board/+/set").c_str(), 1);
  static constexpr char Online[] = "online";
  mosquitto_publish(mosq, nullptr, topic(bridge, "bridge/transmitter").c_str(), sizeof Online - 1,
                    Online, 1, true);
}

void onMessage(mosquitto* mosq, void* self, const mosquitto_message* message) {
  auto& bridge = *static_cast<Bridge*>(self);
  const std::string payload(static_cast<const char*>(message->payload),
                            static_cast<std::size_t>(message->payloadlen));
  const bool on = payload.find("\"ON\"") != std::string::npos;
  if (!Orvane(7, on ? 1 : 0)) return;
  const std::string state = on ? R"({"s1":"ON"})" : R"({"s1":"OFF"})";
  if (::pwrite(bridge.fd, state.data(), state.size(), 0) < 0 || ::fdatasync(bridge.fd) != 0) return;
  mosquitto_publish(mosq, nullptr, topic(bridge, "board/07/state").c_str(),
                    static_cast<int>(state.size()), state.data(), 1, true);
  static constexpr char Ok[] = R"({"board":7,"status":"ok"})";
  mosquitto_publish(mosq, nullptr, topic(bridge, "bridge/response").c_str(), sizeof Ok - 1, Ok, 1,
                    false);
  ++bridge.sent;
}

// The values of `port = N` and `node = "x"` in the daemon's configuration.
bool readConfig(const char* path, int& port, std::string& node) {
  std::ifstream file(path);
  for (std::string line; std::getline(file, line);) {
    if (line.starts_with("port = ")) port = std::stoi(line.substr(7));
    if (line.starts_with("node = \"")) node = line.substr(8, line.size() - 9);
  }
  return port > 0 && !node.empty();
}

}  // namespace

int main(int argc, char** argv) {
  const char* config = nullptr;
  const char* stateDir = nullptr;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--config") == 0) config = argv[i + 1];
    if (std::strcmp(argv[i], "--state-dir") == 0) stateDir = argv[i + 1];
  }
  Bridge bridge;
  int port = 0;
  if (!config || !stateDir || !readConfig(config, port, bridge.node)) {
    std::fprintf(stderr, "usage: orvaned_bench_minimal --config FILE --state-dir DIR\n");
    return 2;
  }
  bridge.fd = ::open((std::string(stateDir) + "/minimal").c_str(),
                     O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (bridge.fd < 0 || ::pwrite(bridge.fd, "{}", 2, 0) != 2 || ::fsync(bridge.fd) != 0 ||
      !OpenUSB()) {
    std::fprintf(stderr, "orvaned_bench_minimal: no state file or no transmitter\n");
    return 1;
  }
  mosquitto_lib_init();
  mosquitto* mosq = mosquitto_new(("minimal-" + bridge.node).c_str(), true, &bridge);
  mosquitto_int_option(mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);  // as orvaned speaks
  mosquitto_int_option(mosq, MOSQ_OPT_TCP_NODELAY, 1);
  mosquitto_connect_callback_set(mosq, &onConnect);
  mosquitto_message_callback_set(mosq, &onMessage);
  if (mosquitto_connect(mosq, "127.0.0.1", port, 60) != MOSQ_ERR_SUCCESS) {
    std::fprintf(stderr, "orvaned_bench_minimal: cannot reach the broker on port %d\n", port);
    return 1;
  }
  mosquitto_loop_forever(mosq, -1, 1);  // until the benchmark ends it
  mosquitto_destroy(mosq);
  mosquitto_lib_cleanup();
  CloseUSB();
  return 0;
}
