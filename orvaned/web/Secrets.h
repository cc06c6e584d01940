// The page's secrets, each in a file of its own: the password's Argon2id hash
// and the bearer token for scripts. They never reach a log line or an error
// message; only the files' paths do.
#pragma once

#include "Expected.h"

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::daemon::web {

// Calls sodium_init() once; false when libsodium cannot start (no entropy).
bool startSodium();

inline constexpr const char* PasswordFileSetting = "[web] password_file";
inline constexpr const char* TokenFileSetting = "[web] token_file";

// The password hash's file, as --set-web-password writes it: owner-only and
// holding an Argon2id hash. A hash that others can read can be attacked
// offline.
Expected<> checkPasswordHashFile(const std::string& path);
// The bearer token, long enough to be worth its name. A token is the key itself.
Expected<std::string> readTokenFile(const std::string& path);

inline constexpr std::size_t MinPasswordLength = 8;
inline constexpr std::size_t MinTokenLength = 20;

// Argon2id in libsodium's string format, parameters included.
std::string hashPassword(std::string_view password);

enum class PasswordVerdict { Match, Mismatch, Unreadable };

// Which password hash is in force: a digest of it. Each --set-web-password
// writes a new hash (a new salt, even for the same password), so a session
// stamped with an older one was made before the password last changed.
using PasswordGeneration = std::array<unsigned char, 32>;

// Reads the hash from its file at every check, so that --set-web-password
// takes effect without a restart. One check at a time: each one takes the
// hash's memory cost, and a burst of logins must not multiply it.
class PasswordChecker {
 public:
  explicit PasswordChecker(std::string path) : path_(std::move(path)) {}
  // `checkedAgainst`, when given, receives the generation of the hash the
  // password was compared with.
  PasswordVerdict check(std::string_view password, PasswordGeneration* checkedAgainst = nullptr);
  // The generation of the hash in the file now; none when it cannot be read.
  // Never waits for a password check.
  std::optional<PasswordGeneration> generation() const;

 private:
  std::string path_;
  std::mutex oneAtATime_;
};

// Compares in constant time, whatever the length of what was presented.
class BearerToken {
 public:
  explicit BearerToken(std::string_view token);
  bool matches(std::string_view presented) const;

 private:
  std::array<unsigned char, 32> digest_{};
};

// Writes `hash` to `path` with mode 0600 through a temporary file renamed into
// place, so that a crash leaves the old password or the new one, never half.
// Keeps the owner of an existing file.
Expected<> writePasswordFile(const std::string& path, const std::string& hash);

// `orvaned --set-web-password`: asks twice on a terminal (no echo), or reads
// one line from standard input when it is not a terminal. Returns the exit status.
int setWebPassword(const std::string& passwordFile);

}  // namespace orvane::daemon::web
