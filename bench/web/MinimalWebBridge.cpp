// The least a page's server can do to answer a switch, for the web
// benchmark: on each POST it makes one bare exchange for board 7, rewrites a
// small file in place with fdatasync and answers 200, all on the server's
// one thread. No parsing, no login, no queue, no journal. The time orvaned
// takes beyond it is the cost of its design on this machine; the time it
// takes beyond the floor's pieces is what joining them in one process costs.
//
//   orvaned_bench_minimal_web PORT STATE_DIR   (under orvane-emulate)
//
// Prints "ready" once it listens, and serves until its standard input closes.
#include <OrvaneLink.h>
#include <microhttpd.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>

namespace {

int stateFile = -1;

MHD_Result answer(MHD_Connection* connection, unsigned status, const char* body) {
  const std::unique_ptr<MHD_Response, void (*)(MHD_Response*)> response(
      MHD_create_response_from_buffer(std::strlen(body), const_cast<char*>(body),
                                      MHD_RESPMEM_PERSISTENT),
      &MHD_destroy_response);
  MHD_add_response_header(response.get(), "Content-Type", "application/json");
  return MHD_queue_response(connection, status, response.get());
}

// The body of each request gathers here, by connection (one request at a
// time on each), until the switch is made.
std::map<MHD_Connection*, std::string> bodies;

MHD_Result handle(void*, MHD_Connection* connection, const char*, const char* method, const char*,
                  const char* upload, std::size_t* uploadSize, void** context) {
  if (std::strcmp(method, "POST") != 0) return answer(connection, 404, "{}");
  if (*context == nullptr) {
    *context = &bodies[connection];
    return MHD_YES;
  }
  auto& body = *static_cast<std::string*>(*context);
  if (*uploadSize > 0) {
    body.append(upload, *uploadSize);
    *uploadSize = 0;
    return MHD_YES;
  }
  const bool on = body.find("\"ON\"") != std::string::npos;
  if (!Orvane(7, on ? 1 : 0)) return answer(connection, 502, R"({"error":"not acknowledged"})");
  const char* state = on ? R"({"s1":"ON"})" : R"({"s1":"OFF"})";
  if (::pwrite(stateFile, state, std::strlen(state), 0) < 0 || ::fdatasync(stateFile) != 0)
    return answer(connection, 500, R"({"error":"not stored"})");
  return answer(connection, 200, R"({"board":7,"s1":"ON"})");
}

void completed(void*, MHD_Connection* connection, void**, MHD_RequestTerminationCode) {
  bodies.erase(connection);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: orvaned_bench_minimal_web PORT STATE_DIR\n");
    return 2;
  }
  stateFile = ::open((std::string(argv[2]) + "/minimal-web").c_str(),
                     O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (stateFile < 0 || ::pwrite(stateFile, "{}", 2, 0) != 2 || ::fsync(stateFile) != 0 ||
      !OpenUSB()) {
    std::fprintf(stderr, "orvaned_bench_minimal_web: no state file or no transmitter\n");
    return 1;
  }
  const auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));
  const std::unique_ptr<MHD_Daemon, void (*)(MHD_Daemon*)> server(
      MHD_start_daemon(MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL, port, nullptr, nullptr,
                       &handle, nullptr, MHD_OPTION_NOTIFY_COMPLETED, &completed, nullptr,
                       MHD_OPTION_END),
      &MHD_stop_daemon);
  if (!server) {
    std::fprintf(stderr, "orvaned_bench_minimal_web: cannot listen on port %u\n", port);
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  for (int c; (c = std::getchar()) != EOF;) {
  }
  CloseUSB();
  return 0;
}
