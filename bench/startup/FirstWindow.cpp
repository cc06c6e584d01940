#include "FirstWindow.h"

#include <xcb/xcb.h>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>

extern char** environ;

namespace orvane::bench {
namespace {

struct XcbDisconnect {
  void operator()(xcb_connection_t* connection) const { xcb_disconnect(connection); }
};
using Connection = std::unique_ptr<xcb_connection_t, XcbDisconnect>;

struct FreeEvent {
  void operator()(xcb_generic_event_t* event) const { std::free(event); }
};
using Event = std::unique_ptr<xcb_generic_event_t, FreeEvent>;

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
  std::free(xcb_get_input_focus_reply(connection.get(), xcb_get_input_focus(connection.get()),
                                      nullptr));
  return connection;
}

pid_t start(const std::vector<std::string>& command) {
  std::vector<char*> argv;
  for (const auto& word : command) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
    throw std::runtime_error("cannot start " + command.front());
  return pid;
}

bool waitForMap(xcb_connection_t* connection, std::chrono::steady_clock::time_point deadline) {
  const int fd = xcb_get_file_descriptor(connection);
  for (;;) {
    while (Event event{xcb_poll_for_event(connection)}) {
      if ((event->response_type & 0x7F) == XCB_MAP_NOTIFY) return true;
    }
    if (xcb_connection_has_error(connection)) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd readable{fd, POLLIN, 0};
    poll(&readable, 1, static_cast<int>(left.count()));
  }
}

long stopAndReadPeakResident(pid_t pid) {
  kill(pid, SIGKILL);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  return usage.ru_maxrss;
}

}  // namespace

FirstWindow measureFirstWindow(const std::vector<std::string>& command,
                               std::chrono::seconds patience) {
  Connection connection = watchTopLevelWindows();
  const auto started = std::chrono::steady_clock::now();
  const pid_t pid = start(command);
  const bool mapped = waitForMap(connection.get(), started + patience);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  const long peak = stopAndReadPeakResident(pid);
  if (!mapped) throw std::runtime_error(command.front() + " showed no window");
  return {elapsed, peak};
}

}  // namespace orvane::bench
