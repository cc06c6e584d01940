/*
 * Runs the pieces of an integration test as real processes and collects what they produce. Each
 * Process is spawned in its own process group, with stdout and stderr appended to one file, and is
 * reaped by a polling wait. Broker builds a mosquitto.conf in its folder, which requireLogin and
 * addTlsListener extend, and start() then launches mosquitto and polls until its port accepts.
 * Daemon runs orvaned below orvane-emulate, finds orvaned's pid in /proc, parses the emulator's
 * frame log and writes lines to its control path. TestClient receives on libmosquitto's network
 * thread into a mutex-guarded list that the waits check through a condition variable.
 */
#include "Harness.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

// Passed to posix_spawn so that every child inherits the test's environment.
extern char** environ;

namespace orvane::daemon::integration {

// `ready` is checked before the deadline, so even a zero timeout polls once. It is then retried
// every 20 ms.
bool eventually(const std::function<bool()>& ready, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

Process::Process(std::vector<std::string> argv, const std::filesystem::path& output) {
  std::vector<char*> args;
  // The pointers refer into the by-value `argv`, which stays alive until posix_spawn has been
  // called.
  for (auto& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Descriptor 1 is opened on `output` in append mode, and descriptor 2 is then made a copy of it,
  // so both streams land in one file in order.
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // A group of its own, so that whatever it starts goes with it.
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  // posix_spawn, unlike posix_spawnp, does not search PATH, so argv[0] must be a full path.
  const int rc = posix_spawn(&pid_, args[0], &actions, &attributes, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
}

Process::~Process() {
  // If the leader has not been reaped yet, the whole group (negative pid) is killed and reaped.
  // The second kill reaches group members still alive after the leader exited.
  if (!status_) {
    ::kill(-pid_, SIGKILL);
    wait(5s);
  }
  ::kill(-pid_, SIGKILL);  // what the group left behind
}

// Only the leader gets the signal, not its group.
void Process::signal(int signal) const { ::kill(pid_, signal); }

std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
  eventually(
      [this] {
        if (status_) return true;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_)
          status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return status_.has_value();
      },
      timeout);
  return status_;
}

// With 0 ms, wait() makes one non-blocking waitpid.
bool Process::running() { return !wait(0ms); }

std::string textOf(const std::filesystem::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// getline drops each newline, and a final newline adds no empty line, so "a\nb\n" gives {"a",
// "b"}.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The port is left at 0, so bind lets the kernel pick a free one, which getsockname then reads
// back.
unsigned freeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

namespace {

// A successful connect means something is listening on the loopback port.
bool accepts(unsigned port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

// A missing file reads as an empty string.
std::string readFile(const std::filesystem::path& path) {
  std::ifstream file(path);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace

// The port is chosen once here, so every start() reuses it.
Broker::Broker(std::filesystem::path directory)
    : directory_(std::move(directory)), port_(freeLoopbackPort()) {
  // Run as root, mosquitto would switch to a user "mosquitto" unless told to stay.
  const passwd* me = ::getpwuid(::geteuid());
  // The listener is bound to loopback only, and anonymous access is allowed until requireLogin
  // changes it.
  std::ofstream(directory_ / "mosquitto.conf") << "listener " << port_ << " 127.0.0.1\n"
                                               << "allow_anonymous true\n"
                                               << "persistence false\n"
                                               << "user " << (me ? me->pw_name : "root") << "\n";
}

void Broker::requireLogin(const std::string& user, const std::string& password) {
  const auto passwords = directory_ / "passwords";
  // With -c the password file is created anew, so only the last user passed remains.
  Process hash({"/usr/bin/mosquitto_passwd", "-b", "-c", passwords.string(), user, password},
               directory_ / "mosquitto_passwd.log");
  if (hash.wait() != 0) throw std::runtime_error("mosquitto_passwd failed");
  std::string conf = readFile(directory_ / "mosquitto.conf");
  // 20 is the length of "allow_anonymous true".
  conf.replace(conf.find("allow_anonymous true"), 20, "allow_anonymous false");
  std::ofstream(directory_ / "mosquitto.conf")
      << conf << "password_file " << passwords.string() << "\n";
}

unsigned Broker::addTlsListener() {
  const auto script = directory_ / "make-certificates.sh";
  std::ofstream(script) << R"(set -e
cd "$1"
key="-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
openssl req -x509 $key -keyout ca.key -out ca.pem -days 2 -subj /CN=orvane-test-ca
openssl req $key -keyout server.key -out server.csr -subj /CN=127.0.0.1
printf 'subjectAltName=IP:127.0.0.1\n' >san.ext
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 -extfile san.ext
)";
  // The script gets the broker's folder as $1, so ca.pem, server.pem and server.key are written
  // there.
  Process make({"/bin/sh", script.string(), directory_.string()}, directory_ / "openssl.log");
  if (make.wait() != 0)
    throw std::runtime_error("openssl failed: " + readFile(directory_ / "openssl.log"));
  const unsigned port = freeLoopbackPort();
  // The second listener is appended, so the cafile, certfile and keyfile lines that follow it
  // apply to that listener.
  std::ofstream(directory_ / "mosquitto.conf", std::ios::app)
      << "listener " << port << " 127.0.0.1\n"
      << "cafile " << (directory_ / "ca.pem").string() << "\n"
      << "certfile " << (directory_ / "server.pem").string() << "\n"
      << "keyfile " << (directory_ / "server.key").string() << "\n";
  return port;
}

void Broker::start() {
  process_ = std::make_unique<Process>(
      std::vector<std::string>{MOSQUITTO_BROKER, "-c", (directory_ / "mosquitto.conf").string()},
      directory_ / "mosquitto.log");
  // Polling ends when the port accepts or mosquitto exits. The second check tells those apart, and
  // also catches a timeout.
  if (!eventually([this] { return accepts(port_) || !process_->running(); }, 10s) ||
      !process_->running())
    throw std::runtime_error("mosquitto did not start: " + readFile(directory_ / "mosquitto.log"));
}

void Broker::kill() {
  process_->signal(SIGKILL);
  // Reaps the killed broker before reset() runs the group cleanup.
  process_->wait();
  process_.reset();
}

Daemon::Daemon(std::filesystem::path directory, std::string config)
    : directory_(std::move(directory)) {
  std::ofstream(directory_ / "orvaned.toml") << config;
  std::filesystem::create_directories(stateDirectory());
}

void Daemon::start(const std::vector<std::string>& emulatorOptions) {
  // Builds, for example, "orvane-emulate --log frames.log [options] -- [wrapper] orvaned --config
  // orvaned.toml --state-dir state".
  std::vector<std::string> argv{ORVANE_EMULATE, "--log", (directory_ / "frames.log").string()};
  argv.insert(argv.end(), emulatorOptions.begin(), emulatorOptions.end());
  argv.push_back("--");
  argv.insert(argv.end(), wrapper_.begin(), wrapper_.end());
  argv.insert(argv.end(), {ORVANED, "--config", (directory_ / "orvaned.toml").string(),
                           "--state-dir", stateDirectory().string()});
  ++run_;
  // The new emulator is spawned before the old Process is destroyed, and that destruction kills
  // and reaps its group.
  process_ = std::make_unique<Process>(argv, directory_ / "orvaned.log");
}

pid_t Daemon::daemonPid() const {
  pid_t found = -1;
  eventually(
      [&] {
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
          const std::string stat = readFile(entry.path() / "stat");
          // /proc/<pid>/stat reads "pid (comm) state ppid …". Searching for the last ')' copes
          // with a name that contains ')', and +2 skips ") ". Entries that are not processes read
          // as empty and are skipped.
          const auto close = stat.rfind(')');
          if (close == std::string::npos) continue;
          std::istringstream fields(stat.substr(close + 2));
          char state;
          pid_t parent;
          fields >> state >> parent;
          // Matches a child of the emulator whose name is orvaned. If none shows up within 10 s,
          // -1 is returned.
          if (parent == process_->pid() && stat.find("(orvaned)") != std::string::npos) {
            found = std::stoi(entry.path().filename().string());
            return true;
          }
        }
        return false;
      },
      10s);
  return found;
}

void Daemon::signalDaemon(int signal) const { ::kill(daemonPid(), signal); }

std::optional<int> Daemon::wait(std::chrono::milliseconds timeout) {
  return process_->wait(timeout);
}

std::vector<Frame> Daemon::frames() const {
  static const std::regex line(
      R"(board (\d+): S1 (on|off), S2 (on|off), S3 (on|off), S4 (on|off))");
  std::vector<Frame> frames;
  std::istringstream text(readFile(directory_ / "frames.log"));
  for (std::string entry; std::getline(text, entry);) {
    std::smatch match;
    if (!std::regex_search(entry, match, line)) continue;
    unsigned outputs = 0;
    for (unsigned output = 0; output < 4; ++output)
      if (match[2 + output] == "on") outputs |= 1u << output;
    frames.push_back({static_cast<unsigned>(std::stoul(match[1])), outputs});
  }
  return frames;
}

std::vector<std::string> Daemon::controlOptions() const {
  return {"--control", (directory_ / "control").string()};
}

void Daemon::control(const std::string& line) {
  const std::string confirmation = "orvane-emulate: control: " + line + ": done";
  // If this confirmation is already in the log from an earlier call, only text written from now on
  // counts. Otherwise the search starts at 0.
  const auto before = log().find(confirmation) == std::string::npos ? 0 : log().size();
  {
    // The inner scope closes the stream before waiting, so the emulator sees the whole line and
    // the writer go away.
    std::ofstream fifo(directory_ / "control");
    fifo << line << std::endl;
  }
  if (!eventually([&] { return log().find(confirmation, before) != std::string::npos; }))
    throw std::runtime_error("the emulator did not confirm '" + line + "':\n" + log());
}

std::string Daemon::frameLog() const { return readFile(directory_ / "frames.log"); }

std::string Daemon::log() const { return readFile(directory_ / "orvaned.log"); }

namespace {

void onMessage(mosquitto*, void* self, const mosquitto_message* message,
               const mosquitto_property*) {
  // With payloadlen 0 the payload stays empty and the payload pointer is not read.
  Message copy{message->topic, {}, message->retain};
  if (message->payloadlen > 0)
    copy.payload.assign(static_cast<const char*>(message->payload),
                        static_cast<std::size_t>(message->payloadlen));
  static_cast<TestClient*>(self)->add(std::move(copy));
}

mosquitto* newClient(const std::string& id, void* self) {
  static std::once_flag initialised;
  // call_once runs library initialisation a single time across every client and thread.
  std::call_once(initialised, [] { mosquitto_lib_init(); });
  return mosquitto_new(id.c_str(), true, self);
}

}  // namespace

TestClient::TestClient(unsigned port, std::string id)
    : handle_(newClient(id, this), &mosquitto_destroy) {
  auto* mosq = handle_.get();
  mosquitto_int_option(mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
  mosquitto_message_v5_callback_set(mosq, &onMessage);
  // 30 is the keepalive in seconds.
  if (mosquitto_connect(mosq, "127.0.0.1", static_cast<int>(port), 30) != MOSQ_ERR_SUCCESS)
    throw std::runtime_error("test client cannot connect");
  // From here on, add() runs on libmosquitto's own thread.
  mosquitto_loop_start(mosq);
}

TestClient::~TestClient() {
  mosquitto_disconnect(handle_.get());
  // With force false, loop_stop waits for the network thread to end after the disconnect.
  mosquitto_loop_stop(handle_.get(), false);
}

void TestClient::add(Message message) {
  const std::lock_guard lock(mutex_);
  messages_.push_back(std::move(message));
  // Notifying while the lock is held wakes waitFor and waitForLast, which recheck the list.
  changed_.notify_all();
}

void TestClient::subscribe(const std::string& pattern) {
  // Subscriptions are acknowledged before anything published after them is
  // routed; a round trip through a probe topic makes sure of it.
  mosquitto_subscribe_v5(handle_.get(), nullptr, pattern.c_str(), 1,
                         MQTT_SUB_OPT_RETAIN_AS_PUBLISHED, nullptr);
  // The object's address makes the probe topic differ between clients on one broker.
  const std::string probe = "test/probe/" + std::to_string(reinterpret_cast<std::uintptr_t>(this));
  mosquitto_subscribe_v5(handle_.get(), nullptr, probe.c_str(), 1, 0, nullptr);
  // Counting earlier probes lets repeated subscribe() calls wait for the new echo only.
  const auto before = on(probe).size();
  publish(probe, "x");
  waitFor(probe, before + 1, 10s);
}

void TestClient::publish(const std::string& topic, const std::string& payload, bool retain) {
  mosquitto_publish_v5(handle_.get(), nullptr, topic.c_str(), static_cast<int>(payload.size()),
                       payload.data(), 1, retain, nullptr);
}

// Returns a copy, so callers may read it while messages keep arriving.
std::vector<Message> TestClient::messages() const {
  const std::lock_guard lock(mutex_);
  return messages_;
}

std::vector<Message> TestClient::on(const std::string& topic) const {
  std::vector<Message> found;
  for (auto& message : messages())
    if (message.topic == topic) found.push_back(message);
  return found;
}

bool TestClient::waitFor(const std::string& topic, std::size_t count,
                         std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The predicate recounts the whole list after each wake and is also checked once before waiting.
  return changed_.wait_for(lock, timeout, [&] {
    std::size_t seen = 0;
    for (const auto& message : messages_) seen += message.topic == topic;
    return seen >= count;
  });
}

bool TestClient::waitForLast(const std::string& topic, const std::string& payload,
                             std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    // Scans from the newest message, and the latest one on the topic alone decides the result.
    for (auto message = messages_.rbegin(); message != messages_.rend(); ++message)
      if (message->topic == topic) return message->payload == payload;
    return false;
  });
}

void TestClient::clear() {
  const std::lock_guard lock(mutex_);
  messages_.clear();
}

}  // namespace orvane::daemon::integration
