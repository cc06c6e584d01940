// orvaned: the transmitter on MQTT. One thread owns the transmitter (Boards);
// front ends (MQTT, the page, the local door) ask it to switch boards and hear
// of every acknowledged state.
#include "Config.h"
#include "Log.h"
#include "SecretFile.h"
#include "TransmitterIdentity.h"
#include "boards/Boards.h"
#include "boards/StateDirectoryLock.h"
#include "boards/UsbRadio.h"
#include "local/LocalDoor.h"
#include "mqtt/Discovery.h"
#include "mqtt/MosquittoClient.h"
#include "mqtt/MqttBridge.h"
#include "mqtt/NodeProbe.h"
#include "mqtt/Topics.h"
#include "web/Secrets.h"
#include "web/WebServer.h"

#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace {

using namespace orvane::daemon;

const Logger logger{"orvaned"};

constexpr int ExitFatal = 1;
constexpr int ExitUsage = 64;  // EX_USAGE
// EX_TEMPFAIL: another orvaned holds the state directory or serves the node.
// Not among the unit's RestartPreventExitStatus=: systemd starts the daemon
// again after RestartSec=, so the service takes over once the other one stops.
constexpr int ExitInUse = 75;
constexpr int ExitConfig = 78;  // EX_CONFIG: systemd does not restart on it

constexpr const char* Usage = R"(usage: orvaned [--config FILE] [--state-dir DIR] [--check-config]
       orvaned [--config FILE] --set-web-password
       orvaned --help | --version

Serves the Orvane transmitter's boards on an MQTT broker, on a web page and,
through a local socket, to the programs of this machine.

  --config FILE     configuration (default /etc/orvane/orvaned.toml)
  --state-dir DIR   where the boards' last states are kept (default
                    $STATE_DIRECTORY, else /var/lib/orvane)
  --check-config    check the configuration, say what it sets, and exit:
                    0 when it is good, 1 when it is not
  --set-web-password  write the web page's password hash to the [web]
                    section's password_file (asks on the terminal, or reads
                    one line from standard input), and exit
  --help            this text
  --version         the version

Exit status: 0 after SIGTERM or SIGINT, 1 on a fatal error, 64 for bad
options, 75 when another orvaned uses the state directory or serves the node
on the broker, 78 for a bad configuration.
)";

struct Options {
  std::string configPath = DefaultConfigPath;
  std::optional<std::string> stateDirectory;
  bool checkConfig = false;
  bool setWebPassword = false;
  bool help = false;
  bool version = false;
};

struct UsageError {
  std::string message;
};

Options parseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw UsageError{std::string(arg) + " wants a value"};
      return argv[++i];
    };
    if (arg == "--config")
      options.configPath = value();
    else if (arg == "--state-dir")
      options.stateDirectory = value();
    else if (arg == "--check-config")
      options.checkConfig = true;
    else if (arg == "--set-web-password")
      options.setWebPassword = true;
    else if (arg == "--help" || arg == "-h")
      options.help = true;
    else if (arg == "--version")
      options.version = true;
    else
      throw UsageError{"unknown option " + std::string(arg)};
  }
  return options;
}

std::string hostName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

std::filesystem::path stateDirectory(const Options& options) {
  if (options.stateDirectory) return *options.stateDirectory;
  // systemd's StateDirectory= may list several, separated by ':'.
  if (const char* fromSystemd = std::getenv("STATE_DIRECTORY"); fromSystemd && *fromSystemd) {
    const std::string list = fromSystemd;
    return list.substr(0, list.find(':'));
  }
  return DefaultStateDirectory;
}

// "S1 Ouvrir (switch, pulse 1s), S2 (switch), …": what each output is.
std::string outputList(const ServedBoard& board) {
  std::string list;
  for (unsigned output = 1; output <= orvane::OutputCount; ++output) {
    const ServedOutput& served = board.outputs[output - 1];
    if (!list.empty()) list.append(", ");
    list.append("S").append(std::to_string(output));
    if (!served.name.empty()) list.append(" ").append(served.name);
    list.append(" (").append(kindName(served.kind));
    if (served.pulse) list.append(", pulse ").append(durationText(*served.pulse));
    if (served.maxOn)
      list.append(", off after ").append(durationText(*served.maxOn)).append(" at most");
    list.append(")");
  }
  return list;
}

// Where the page listens and who gets in.
std::string pageSummary(const WebSettings& web) {
  if (!web.enabled) return "off";
  std::string summary = web.listen + (web.tlsCertificate.empty() ? "" : " over HTTPS");
  if (!web.passwordFile.empty())
    summary += ", asks for a login (password hash in " + web.passwordFile + ")";
  else if (!web.tokenFile.empty())
    summary += ", asks for a login but has no password: only the token gets in";
  else
    summary += ", no login (answers only to this machine's names)";
  if (!web.tokenFile.empty()) summary += "; scripts' token in " + web.tokenFile;
  return summary;
}

// How to run the daemon by hand as the service's user, so that what it
// writes stays the service's.
std::string runByHandAdvice(const Options& options) {
  std::string line =
      std::string("runuser -u ") + ServiceUser + " -- orvaned --config " + options.configPath;
  if (options.stateDirectory) line += " --state-dir " + *options.stateDirectory;
  return line;
}

std::string boardList(const Config& config) {
  std::string list;
  for (const auto& board : config.boards) {
    if (!list.empty()) list += ", ";
    list += boardTopicNumber(board.board);
    if (!board.name.empty()) list += " (" + board.name + ")";
  }
  return list;
}

// The one verdict first ("valid" only when the daemon would start with it),
// then either what the configuration sets or every problem with its line.
int checkConfig(const Options& options, const std::filesystem::path& stateDir) {
  const auto loaded = loadConfig(options.configPath, hostName());
  if (!loaded.config) {
    std::cout << options.configPath << ": not valid\n";
    for (const auto& error : loaded.errors) std::cout << "  " << error << "\n";
    return 1;
  }
  const Config& config = *loaded.config;
  std::cout << options.configPath << ": valid\n";
  std::cout << "  broker:      " << config.broker.host << ":" << config.broker.port
            << (config.broker.tls ? " over TLS" : "") << "\n";
  if (!config.broker.user.empty()) {
    std::cout << "  user:        " << config.broker.user;
    if (!config.broker.passwordFile.empty())
      std::cout << ", password from " << config.broker.passwordFile;
    std::cout << "\n";
  }
  std::cout << "  topics:      orvane/" << config.node << "/…\n";
  std::cout << "  boards:      " << boardList(config) << "\n";
  for (const auto& board : config.boards)
    std::cout << "    board " << boardTopicNumber(board.board) << ": " << outputList(board) << "\n";
  std::cout << "  discovery:   "
            << (config.discovery ? "on, under " + config.discoveryPrefix + "/device/" : "off")
            << "\n";
  std::cout << "  transmitter: "
            << (config.transmitterPort.empty() ? "the first one attached"
                                               : "on USB port " + config.transmitterPort)
            << ", start-up policy " << policyName(config.startup) << "\n";
  std::cout << "  state file:  " << (stateDir / StateJournalName).string() << "\n";
  std::cout << "  web page:    " << pageSummary(config.web) << "\n";
  std::cout << "  local door:  "
            << (config.local.enabled ? config.local.socket + " (mode 0660, the daemon's group)"
                                     : std::string("off"))
            << "\n";
  // Not part of the verdict: systemd makes the state directory when it starts the unit.
  const std::string dir = stateDir.string();
  if (access(stateDir.c_str(), W_OK) != 0) {
    if (errno == ENOENT)
      std::cout << "  note: " << dir
                << " does not exist yet; orvaned.service makes it for the user " << ServiceUser
                << ". To run the daemon by hand, make it first\n"
                << "        (install -d -o " << ServiceUser << " -g " << ServiceUser << " -m 750 "
                << dir << ") and run it as " << ServiceUser << ": " << runByHandAdvice(options)
                << "\n";
    else
      std::cout << "  note: " << dir << " cannot be written by this user; the daemon writes there: "
                << "run it as " << ServiceUser << ": " << runByHandAdvice(options) << "\n";
  }
  return 0;
}

sigset_t stopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  return signals;
}

// What cannot start: the message for the log and the exit status.
struct StartFailure {
  std::string message;
  int status = ExitFatal;
};

// A stop the daemon asks for itself, with its exit status: the main thread
// waits in sigwait for the stop signals, so one of them, sent to that thread,
// wakes it. The first reason asked for is the one given.
class StopRequest {
 public:
  struct Reason {
    int status;
    std::string why;
  };
  void ask(int status, std::string why) {
    {
      const std::lock_guard lock(mutex_);
      if (!reason_) reason_ = Reason{status, std::move(why)};
    }
    pthread_kill(mainThread_, SIGTERM);
  }
  std::optional<Reason> asked() const {
    const std::lock_guard lock(mutex_);
    return reason_;
  }

 private:
  const pthread_t mainThread_ = pthread_self();
  mutable std::mutex mutex_;
  std::optional<Reason> reason_;
};

// Runs `start` now and `stop` when it goes, so that a member declared after
// the parts it starts stops them before they are destroyed.
class Running {
 public:
  Running(const std::function<void()>& start, std::function<void()> stop) : stop_(std::move(stop)) {
    start();
  }
  ~Running() { stop_(); }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

 private:
  std::function<void()> stop_;
};

std::string brokerPassword(const BrokerSettings& broker) {
  if (broker.passwordFile.empty()) return {};
  auto content = readSecretFile(broker.passwordFile, "[mqtt] password_file");
  if (!content) throw StartFailure{content.error().message(), ExitConfig};
  std::string password = firstLine(*content);
  wipe(*content);
  return password;
}

BoardsSettings boardsSettings(const Config& config, const std::filesystem::path& stateDir) {
  BoardsSettings settings;
  settings.served = config.boards;
  settings.startup = config.startup;
  settings.stateFile = stateDir / StateJournalName;
  return settings;
}

// Who this daemon is, for another daemon that asks whether the node is served.
std::string holderText() { return "pid " + std::to_string(getpid()) + " on host " + hostName(); }

std::string brokerText(const BrokerSettings& broker) {
  return broker.host + ":" + std::to_string(broker.port);
}

// The daemon as it runs: its parts are members in the order they start, so
// that they stop in the reverse order when it goes: the local door, the page,
// then MQTT (the bridge outlives the client that calls it), then the boards.
// Each MQTT connection under the node's client ids is made only once its
// probe has found no other daemon serving the node.
class Daemon {
 public:
  Daemon(const Config& config, const std::filesystem::path& stateDir, StopRequest& stop)
      : config_(config),
        stop_(stop),
        holder_(holderText()),
        boards_(boardsSettings(config, stateDir),
                std::make_unique<UsbRadio>(config.transmitterPort), systemClock()),
        boardsRunning_([this] { boards_.start(); }, [this] { boards_.stop(); }),
        probe_(config.broker, brokerPassword(config.broker), config.node, holder_,
               [this](const std::string& holder) { servedElsewhere(holder); }),
        transmitterProbe_(config.broker, brokerPassword(config.broker), config.node, holder_,
                          [this](const std::string& holder) { servedElsewhere(holder); }),
        client_(ClientSettings{config.broker, brokerPassword(config.broker),
                               bridgeClientId(config.node), availabilityTopic(config.node), "",
                               [this] { lostTheNode(); }, &probe_}),
        transmitterClient_(ClientSettings{
            config.broker, brokerPassword(config.broker), transmitterClientId(config.node),
            transmitterTopic(config.node), "the transmitter's availability",
            [this] { lostTheNode(); }, &transmitterProbe_}),
        bridge_(BridgeSettings{.node = config.node,
                               .discovery = config.discovery,
                               .discoveryPrefix = config.discoveryPrefix,
                               .version = std::string(orvane::identity::Version),
                               .holder = holder_},
                boards_, client_, transmitterClient_),
        clientRunning_(
            [this] {
              transmitterClient_.start(bridge_.transmitterHandler());
              client_.start(bridge_);
            },
            [this] {
              // The transmitter goes offline first: a client that sees the
              // bridge offline never sees a transmitter still online behind it.
              transmitterClient_.stop();
              client_.stop();
              bridge_.detach();
            }) {
    if (config.web.enabled) startPage(config.web);
    if (config.local.enabled) openDoor(config);
  }

 private:
  // Another daemon serves the node, found before a connection (at start, or
  // after this daemon lost its connection to it): taking the node would
  // knock that one off the broker. A retained "online" nobody answers for is
  // not here: NodeProbe takes the node then.
  void servedElsewhere(const std::string& holder) {
    stop_.ask(ExitInUse, "node " + config_.node + " is served by another orvaned (" + holder +
                             ") on the broker " + brokerText(config_.broker) +
                             "; two daemons with one node would knock each other off the broker");
  }

  // The broker said it gave one of the node's client ids to another
  // connection (MQTT 5 "session taken over"; mosquitto 2.0.11 closes the
  // connection without saying it, and the probe before the next connection
  // finds the node served): a daemon that took this one for dead, or one
  // started without asking. Taking it back would start a war; this daemon
  // gives way.
  void lostTheNode() {
    stop_.ask(ExitInUse, "another client took node " + config_.node + " on the broker " +
                             brokerText(config_.broker) +
                             "; two daemons with one node would knock each other off the broker");
  }

  // Without its door the daemon still serves MQTT and the page: what fails
  // here (another daemon on the same socket, no runtime folder when run by
  // hand) is said, and the rest goes on.
  void openDoor(const Config& config) {
    door_.emplace(boards_, local::DoorSettings{.socketPath = config.local.socket,
                                               .transmitterPort = config.transmitterPort});
    if (const auto opened = door_->start(); !opened) {
      logger.warning("the local door is closed: " + opened.error().message() +
                     "; the programs of this machine cannot reach the transmitter while the "
                     "daemon holds it" +
                     missingFolderAdvice(config.local.socket));
      door_.reset();
    }
  }

  // What systemd's RuntimeDirectory= makes, a daemon run by hand needs made.
  static std::string missingFolderAdvice(const std::filesystem::path& socket) {
    const auto folder = socket.parent_path();
    std::error_code error;
    if (std::filesystem::exists(folder, error) || error) return {};
    return "; " + folder.string() + " does not exist: orvaned.service makes it " +
           "(RuntimeDirectory=); run by hand, make it first, as root: install -d -o " +
           ServiceUser + " -g " + ServiceUser + " -m 750 " + folder.string();
  }

  void startPage(const WebSettings& settings) {
    page_.emplace(boards_, settings);
    // The settings were checked with the configuration: what fails here (the
    // port taken) may pass on the next try, so systemd may restart.
    if (const auto started = page_->start(); !started)
      throw StartFailure{started.error().message(), ExitFatal};
  }

  const Config& config_;
  StopRequest& stop_;
  const std::string holder_;
  const MosquittoLibrary mosquitto_;
  Boards boards_;
  Running boardsRunning_;
  NodeProbe probe_;  // one per connection: each asks before it connects
  NodeProbe transmitterProbe_;
  MosquittoClient client_;
  MosquittoClient transmitterClient_;
  MqttBridge bridge_;
  Running clientRunning_;
  std::optional<web::WebServer> page_;
  std::optional<local::LocalDoor> door_;
};

// `servicesDirectory`: the state directory is the service's (the default, or
// the unit's), not one given by hand with --state-dir.
int serve(const Config& config, const std::filesystem::path& stateDir, bool servicesDirectory) {
  // Said, not refused: a container may well run everything as root. But what
  // the daemon makes in the service's directory would belong to root, and the
  // service's user could not write it afterwards.
  if (geteuid() == 0 && servicesDirectory)
    logger.warning("running as root: the state directory " + stateDir.string() +
                   " and the files made in it belong to root, which the service's user " +
                   ServiceUser + " cannot write later; run the daemon as " + ServiceUser +
                   " (runuser -u " + ServiceUser +
                   " -- orvaned …), or give them back with chown -R " + ServiceUser + ": " +
                   stateDir.string());
  std::error_code error;
  std::filesystem::create_directories(stateDir, error);
  if (access(stateDir.c_str(), W_OK) != 0) {
    logger.error("state directory " + stateDir.string() + " cannot be written");
    return ExitFatal;
  }
  // Before the journal, the broker, the door or the page: a second daemon on
  // this directory touches none of the first one's.
  const auto lock = StateDirectoryLock::take(stateDir);
  if (!lock) {
    logger.error(lock.error().message());
    return lock.error().cause() == std::errc::resource_unavailable_try_again ? ExitInUse
                                                                             : ExitFatal;
  }

  // Every thread started from here on leaves the stop signals to sigwait below.
  const sigset_t signals = stopSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  // A file-size limit reached (LimitFSIZE=) is a write that fails, met like a
  // full disk, rather than the end of the daemon.
  signal(SIGXFSZ, SIG_IGN);

  logger.info(std::string("orvaned ").append(orvane::identity::Version) + ": node " + config.node +
              ", boards " + boardList(config) + ", state file " +
              (stateDir / StateJournalName).string());
  int status = 0;
  try {
    StopRequest stop;  // outlives the parts that ask for it
    const Daemon daemon(config, stateDir, stop);
    int received = 0;
    sigwait(&signals, &received);
    if (const auto asked = stop.asked()) {
      logger.error(asked->why + "; stopping");
      status = asked->status;
    } else {
      logger.info(std::string("stopping on ") + (received == SIGTERM ? "SIGTERM" : "SIGINT"));
    }
  } catch (const StartFailure& failure) {
    logger.error(failure.message);
    return failure.status;
  }
  logger.info("stopped");
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  // For the whole process, so set before any thread starts: glibc gives each
  // thread that allocates an arena of its own, up to eight per core, and the
  // daemon's threads (transmitter, state writer, MQTT, the page's loop and
  // helpers) are mostly asleep. Two arenas serve them all without holding
  // memory for each.
  mallopt(M_ARENA_MAX, 2);
  Options options;
  try {
    options = parseOptions(argc, argv);
  } catch (const UsageError& error) {
    std::cerr << "orvaned: " << error.message << "\n" << Usage;
    return ExitUsage;
  }
  if (options.help) {
    std::cout << Usage;
    return 0;
  }
  if (options.version) {
    std::cout << "orvaned " << orvane::identity::Version << "\n"
              << orvane::identity::LicenceLine << "\n";
    return 0;
  }
  const auto stateDir = stateDirectory(options);
  if (options.checkConfig) return checkConfig(options, stateDir);

  // Writing the password comes before the password file can pass its check.
  const auto loaded = options.setWebPassword ? parseConfigFile(options.configPath, hostName())
                                             : loadConfig(options.configPath, hostName());
  if (!loaded.config) {
    for (const auto& error : loaded.errors) logger.error(options.configPath + ": " + error);
    return ExitConfig;
  }
  setLogLevel(loaded.config->logLevel);
  if (options.setWebPassword) {
    if (loaded.config->web.passwordFile.empty()) {
      std::cerr << "orvaned: " << options.configPath
                << ": set password_file in the [web] section first, e.g. password_file = "
                   "\"/etc/orvane/web-password\"\n";
      return ExitConfig;
    }
    return web::setWebPassword(loaded.config->web.passwordFile);
  }
  try {
    return serve(*loaded.config, stateDir, !options.stateDirectory);
  } catch (const std::exception& error) {
    logger.error(std::string("fatal: ") + error.what());
    return ExitFatal;
  }
}
