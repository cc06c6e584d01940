#include "FirstWindow.h"

#include <xcb/xcb.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>

extern char** environ;

namespace orvane::bench {
namespace {

struct XcbDisconnect {
  void operator()(xcb_connection_t* connection) const { xcb_disconnect(connection); }
};
using Connection = std::unique_ptr<xcb_connection_t, XcbDisconnect>;

struct FreeReply {
  void operator()(void* reply) const { std::free(reply); }
};
using Event = std::unique_ptr<xcb_generic_event_t, FreeReply>;

// Without a window manager every top-level window is a child of the root, so
// watching the root's children sees the first window the program maps.
Connection watchTopLevelWindows() {
  int screenNumber = 0;
  Connection connection(xcb_connect(nullptr, &screenNumber));
  if (xcb_connection_has_error(connection.get())) throw std::runtime_error("no X display");
  auto screens = xcb_setup_roots_iterator(xcb_get_setup(connection.get()));
  for (int i = 0; i < screenNumber; ++i) xcb_screen_next(&screens);
  const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
  xcb_change_window_attributes(connection.get(), screens.data->root, XCB_CW_EVENT_MASK, &mask);
  // A round trip, so that the server watches before the program starts.
  std::free(
      xcb_get_input_focus_reply(connection.get(), xcb_get_input_focus(connection.get()), nullptr));
  return connection;
}

// In a process group of its own, so that a program started through a wrapper
// (the emulator) goes down with it. Its output would only interleave with the
// benchmark's table, once a start.
pid_t start(const std::vector<std::string>& command) {
  std::vector<char*> argv;
  for (const auto& word : command) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&quiet, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = 0;
  const int error = posix_spawnp(&pid, argv[0], &quiet, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&quiet);
  posix_spawnattr_destroy(&attributes);
  if (error != 0) throw std::runtime_error("cannot start " + command.front());
  return pid;
}

std::optional<xcb_window_t> waitForMap(xcb_connection_t* connection,
                                       std::chrono::steady_clock::time_point deadline) {
  const int fd = xcb_get_file_descriptor(connection);
  for (;;) {
    while (Event event{xcb_poll_for_event(connection)}) {
      if ((event->response_type & 0x7F) == XCB_MAP_NOTIFY)
        return reinterpret_cast<xcb_map_notify_event_t*>(event.get())->window;
    }
    if (xcb_connection_has_error(connection)) return std::nullopt;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd readable{fd, POLLIN, 0};
    poll(&readable, 1, static_cast<int>(left.count()));
  }
}

// The process that put the window up, from the _NET_WM_PID its toolkit sets;
// not always the one started, when that one is a wrapper.
std::optional<pid_t> ownerOf(xcb_connection_t* connection, xcb_window_t window) {
  static constexpr char Name[] = "_NET_WM_PID";
  std::unique_ptr<xcb_intern_atom_reply_t, FreeReply> atom(xcb_intern_atom_reply(
      connection, xcb_intern_atom(connection, 1, sizeof Name - 1, Name), nullptr));
  if (!atom || atom->atom == XCB_ATOM_NONE) return std::nullopt;
  std::unique_ptr<xcb_get_property_reply_t, FreeReply> property(xcb_get_property_reply(
      connection, xcb_get_property(connection, 0, window, atom->atom, XCB_ATOM_CARDINAL, 0, 1),
      nullptr));
  if (!property || xcb_get_property_value_length(property.get()) != sizeof(std::uint32_t))
    return std::nullopt;
  return static_cast<pid_t>(*static_cast<std::uint32_t*>(xcb_get_property_value(property.get())));
}

// VmHWM: the most the process has had resident so far, in KiB.
long peakResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  throw std::runtime_error("no peak memory figure for process " + std::to_string(pid));
}

void stop(pid_t pid) {
  kill(-pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
}

}  // namespace

FirstWindow measureFirstWindow(const std::vector<std::string>& command,
                               std::chrono::seconds patience) {
  Connection connection = watchTopLevelWindows();
  const auto started = std::chrono::steady_clock::now();
  const pid_t pid = start(command);
  const auto mapped = waitForMap(connection.get(), started + patience);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  if (!mapped) {
    stop(pid);
    throw std::runtime_error(command.front() + " showed no window");
  }
  long peak = 0;
  try {
    peak = peakResidentKiB(ownerOf(connection.get(), *mapped).value_or(pid));
  } catch (...) {
    stop(pid);
    throw;
  }
  stop(pid);
  return {elapsed, peak};
}

}  // namespace orvane::bench
