// A daemon's socket that this user may not connect to, as a user outside the
// daemon's group meets it: connect() fails with EACCES. Root connects
// anywhere, so under root the check runs in a child process that became
// `nobody`; otherwise the socket has no permission for anybody.
#pragma once

#include <grp.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

namespace orvane::testing {

class ForbiddenSocket {
 public:
  // Listens on a socket in a new folder (searchable by everybody, as
  // /run/orvaned is) and names it in ORVANE_DAEMON_SOCKET.
  ForbiddenSocket() {
    char pattern[] = "/tmp/forbidden-door-XXXXXX";
    if (!::mkdtemp(pattern)) throw std::runtime_error("no folder");
    folder_ = pattern;
    path_ = folder_ / "orvaned.sock";
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 8) != 0 || ::chmod(folder_.c_str(), 0755) != 0 ||
        ::chmod(path_.c_str(), ::geteuid() == 0 ? 0660 : 0) != 0)
      throw std::runtime_error("cannot listen on " + path_.string());
    ::setenv("ORVANE_DAEMON_SOCKET", path_.c_str(), 1);
  }
  ~ForbiddenSocket() {
    ::unsetenv("ORVANE_DAEMON_SOCKET");
    ::close(listener_);
    std::filesystem::remove_all(folder_);
  }
  ForbiddenSocket(const ForbiddenSocket&) = delete;
  ForbiddenSocket& operator=(const ForbiddenSocket&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Runs `check` where connecting to the socket is denied; whether it held.
  // Under root: in a child process running as nobody (uid and gid 65534).
  bool whereDenied(const std::function<bool()>& check) const {
    if (::geteuid() != 0) return check();
    const pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) {
      constexpr uid_t Nobody = 65534;
      if (::setgroups(0, nullptr) != 0 || ::setgid(Nobody) != 0 || ::setuid(Nobody) != 0)
        ::_exit(2);
      ::_exit(check() ? 0 : 1);
    }
    int status = 0;
    return ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

 private:
  std::filesystem::path folder_;
  std::filesystem::path path_;
  int listener_ = -1;
};

}  // namespace orvane::testing
