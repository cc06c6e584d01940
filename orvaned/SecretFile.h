// Every secret the daemon reads comes through here, under one rule: the
// broker password, the page's password hash and token, and the TLS keys of
// the page and of the broker client. A secret file is refused when others
// (neither its owner nor its group) may read it, when it is not a regular
// file, or when it is larger than any secret of ours. Its content never
// reaches a log line or a message; only its path does.
#pragma once

#include "Expected.h"

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace orvane::daemon {

enum class SecretOrigin {
  // Written by an administrator or a tool: may be group-readable (a TLS key
  // in Debian's ssl-cert group, mode 640) and reached through symlinks
  // (certbot's live/ folder).
  Administrator,
  // Written by the daemon itself (the page's password hash): owner-only, and
  // never followed through a symlink, which could point it at another file.
  Daemon,
};

inline constexpr std::size_t MaxSecretFileSize = 64 * 1024;

// `what` names the setting, e.g. "[mqtt] password_file". The content comes
// back whole, line ends included: a key is used as it is.
Expected<std::string> readSecretFile(const std::filesystem::path& path, std::string_view what,
                                     SecretOrigin origin = SecretOrigin::Administrator);

// The first line, for secrets that are one line (a password, a token, a hash).
std::string firstLine(std::string_view content);

// Overwrites a secret's bytes before its memory is freed.
void wipe(std::string& secret);

}  // namespace orvane::daemon
