/*
 * Keeps the web page's secrets: reads and verifies the Argon2id hash in the password file, derives
 * from that hash the generation sessions are held against, stores the bearer token only as a
 * BLAKE2b digest, and writes a new hash set from a terminal or standard input. The password file
 * is read again at every check, so a new hash takes effect without a restart.
 */
#include "web/Secrets.h"

#include "SecretFile.h"
#include "boards/AtomicFile.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <utility>
#include <vector>

namespace orvane::daemon::web {
namespace {

// Argon2id at 2 passes over 19 MiB: slow enough for guessing to be costly,
// light enough for the small machines the transmitter is plugged into.
constexpr unsigned long long OpsLimit = 2;
// In bytes: 19 × 1024 × 1024 = 19 922 944.
constexpr std::size_t MemLimit = 19u * 1024u * 1024u;

// Zeroes what it held when it goes, so a password does not linger in freed memory.
struct WipedString {
  std::string text;
  ~WipedString() { wipe(text); }
};

// Only Argon2id strings pass, and only when shorter than crypto_pwhash_STRBYTES, leaving room for
// the terminating NUL within the fixed size that crypto_pwhash_str_verify reads.
bool isPasswordHash(const std::string& text) {
  return text.starts_with("$argon2id$") && text.size() < crypto_pwhash_STRBYTES;
}

// The digest covers the whole hash string, salt included; hashPassword draws a fresh salt each
// time, so setting even the same password again gives a new generation.
PasswordGeneration generationOf(const std::string& hash) {
  PasswordGeneration generation{};
  crypto_generichash(generation.data(), generation.size(),
                     reinterpret_cast<const unsigned char*>(hash.data()), hash.size(), nullptr, 0);
  return generation;
}

// Drops any run of CR and LF at the end: "pw\r\n" becomes "pw".
void dropLineEnd(std::string& text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
}

}  // namespace

// sodium_init gives 0 on first success and 1 when already started, both accepted; only -1 is
// failure.
bool startSodium() { return sodium_init() >= 0; }

Expected<> checkPasswordHashFile(const std::string& path) {
  auto content = readSecretFile(path, PasswordFileSetting, SecretOrigin::Daemon);
  if (!content) return content.error();
  WipedString hash{firstLine(*content)};
  wipe(*content);
  if (!isPasswordHash(hash.text))
    return Error(std::string(PasswordFileSetting) + " " + path +
                 ": not a password hash; write it with orvaned --set-web-password");
  return {};
}

Expected<std::string> readTokenFile(const std::string& path) {
  auto content = readSecretFile(path, TokenFileSetting);
  if (!content) return content.error();
  std::string token = firstLine(*content);
  wipe(*content);
  // A short token is wiped before the error, which names only the required length.
  if (token.size() < MinTokenLength) {
    wipe(token);
    return Error(std::string(TokenFileSetting) + " " + path + ": the token is shorter than " +
                 std::to_string(MinTokenLength) + " characters");
  }
  return token;
}

std::string hashPassword(std::string_view password) {
  char hash[crypto_pwhash_STRBYTES];
  // Failure is reported only as an empty string, which setWebPassword reads as a lack of memory;
  // on success the buffer holds a NUL-terminated string that is copied into the result.
  if (crypto_pwhash_str_alg(hash, password.data(), password.size(), OpsLimit, MemLimit,
                            crypto_pwhash_ALG_ARGON2ID13) != 0)
    return {};
  return hash;
}

PasswordVerdict PasswordChecker::check(std::string_view password,
                                       PasswordGeneration* checkedAgainst) {
  // One verification at a time per checker, each taking the memory its hash's parameters name; the
  // file is read inside the lock, so the generation and the verify come from the same hash.
  const std::lock_guard lock(oneAtATime_);
  auto content = readSecretFile(path_, PasswordFileSetting, SecretOrigin::Daemon);
  if (!content) return PasswordVerdict::Unreadable;
  WipedString hash{firstLine(*content)};
  wipe(*content);
  if (!isPasswordHash(hash.text)) return PasswordVerdict::Unreadable;
  // The generation is set before verifying, so it is written on a mismatch too.
  if (checkedAgainst) *checkedAgainst = generationOf(hash.text);
  return crypto_pwhash_str_verify(hash.text.c_str(), password.data(), password.size()) == 0
             ? PasswordVerdict::Match
             : PasswordVerdict::Mismatch;
}

// Takes no lock and reads the file afresh at each call: none when it cannot be read or holds no
// hash.
std::optional<PasswordGeneration> PasswordChecker::generation() const {
  auto content = readSecretFile(path_, PasswordFileSetting, SecretOrigin::Daemon);
  if (!content) return std::nullopt;
  WipedString hash{firstLine(*content)};
  wipe(*content);
  if (!isPasswordHash(hash.text)) return std::nullopt;
  return generationOf(hash.text);
}

BearerToken::BearerToken(std::string_view token) {
  crypto_generichash(digest_.data(), digest_.size(),
                     reinterpret_cast<const unsigned char*>(token.data()), token.size(), nullptr,
                     0);
}

bool BearerToken::matches(std::string_view presented) const {
  std::array<unsigned char, 32> digest{};
  crypto_generichash(digest.data(), digest.size(),
                     reinterpret_cast<const unsigned char*>(presented.data()), presented.size(),
                     nullptr, 0);
  // The two fixed-length digests are compared with sodium_memcmp, whose time does not depend on
  // where they differ.
  return sodium_memcmp(digest.data(), digest_.data(), digest.size()) == 0;
}

Expected<> writePasswordFile(const std::string& path, const std::string& hash) {
  return writeFileWhole(path, hash + "\n", S_IRUSR | S_IWUSR, FileOwner::KeepExisting);
}

namespace {

// Echo off for as long as it lives; the terminal gets its settings back even
// when reading fails.
class NoEcho {
 public:
  explicit NoEcho(int fd) : fd_(fd) {
    // Where stdin is not a terminal, tcgetattr fails, nothing changes and the destructor restores
    // nothing. ECHONL still echoes the newline so the cursor moves on after Enter; TCSAFLUSH
    // discards input typed before the change.
    if (::tcgetattr(fd_, &saved_) != 0) return;
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    active_ = ::tcsetattr(fd_, TCSAFLUSH, &quiet) == 0;
  }
  ~NoEcho() {
    if (active_) ::tcsetattr(fd_, TCSAFLUSH, &saved_);
  }
  NoEcho(const NoEcho&) = delete;
  NoEcho& operator=(const NoEcho&) = delete;

 private:
  int fd_;
  termios saved_{};
  bool active_ = false;
};

bool readLine(WipedString& line) {
  line.text.clear();
  for (;;) {
    char c = 0;
    // One byte per read, so nothing after the newline is taken from standard input.
    const auto got = ::read(STDIN_FILENO, &c, 1);
    if (got < 0 && errno == EINTR) continue;
    // At end of input or on an error, a last line without a newline is kept, but an empty one
    // fails.
    if (got <= 0) return !line.text.empty();
    if (c == '\n') return true;
    // Up to 1025 bytes are kept; a 1026th byte before the newline fails the read.
    if (line.text.size() > 1024) return false;
    line.text += c;
  }
}

bool askOnTerminal(const char* prompt, WipedString& answer) {
  std::cerr << prompt << std::flush;
  const NoEcho quiet(STDIN_FILENO);
  const bool read = readLine(answer);
  // readLine stops before the LF; this drops a CR left by a CRLF line end.
  dropLineEnd(answer.text);
  return read;
}

}  // namespace

// Returns the process exit status: 0 once the hash is written, 1 on any failure, with the reason
// on stderr.
int setWebPassword(const std::string& passwordFile) {
  if (!startSodium()) {
    std::cerr << "orvaned: libsodium could not start\n";
    return 1;
  }
  WipedString password;
  if (::isatty(STDIN_FILENO)) {
    WipedString again;
    if (!askOnTerminal("New password for the web page: ", password) ||
        !askOnTerminal("Once more: ", again)) {
      std::cerr << "orvaned: no password read\n";
      return 1;
    }
    if (password.text != again.text) {
      std::cerr << "orvaned: the two passwords differ; nothing written\n";
      return 1;
    }
  } else {
    // From a pipe one line is read, with no second prompt to confirm it.
    readLine(password);
    dropLineEnd(password.text);
  }
  // size() counts bytes, so a multibyte UTF-8 character such as "é" counts as two.
  if (password.text.size() < MinPasswordLength) {
    std::cerr << "orvaned: the password must have at least " << MinPasswordLength
              << " characters; nothing written\n";
    return 1;
  }
  const std::string hash = hashPassword(password.text);
  if (hash.empty()) {
    std::cerr << "orvaned: not enough memory to hash the password\n";
    return 1;
  }
  if (const auto written = writePasswordFile(passwordFile, hash); !written) {
    std::cerr << "orvaned: " << written.error().message() << "\n";
    return 1;
  }
  std::cerr << "orvaned: password hash written to " << passwordFile
            << "; the daemon must be able to read it (owner orvane, mode 600)\n";
  return 0;
}

}  // namespace orvane::daemon::web
