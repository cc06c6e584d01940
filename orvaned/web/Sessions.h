// Who is logged in to the page, and who has been guessing the password.
// Both tables live in memory only and are bounded: a client that opens
// sessions or fails logins without end cannot make the daemon grow.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "web/Secrets.h"

namespace orvane::daemon::web {

using Clock = std::chrono::steady_clock;

class SessionTable {
 public:
  explicit SessionTable(Clock::duration lifetime = std::chrono::hours(12),
                        std::size_t capacity = 256)
      : lifetime_(lifetime), capacity_(capacity) {}

  // A new session id: 256 random bits, hex-encoded, for the cookie. The
  // session holds while the password is the one of `generation`.
  std::string open(const PasswordGeneration& generation, Clock::time_point now = Clock::now());
  // Whether `id` is a session that has not expired, made with the password
  // of generation `current`. A session of another generation is dropped.
  bool isValid(std::string_view id, const PasswordGeneration& current,
               Clock::time_point now = Clock::now());
  void close(std::string_view id);
  Clock::duration lifetime() const { return lifetime_; }

 private:
  // Sessions are looked up by a hash of their id, so that the time a lookup
  // takes says nothing about the ids themselves.
  using Key = std::array<unsigned char, 32>;
  static Key keyOf(std::string_view id);
  struct Session {
    Clock::time_point expiry;
    PasswordGeneration generation;
  };
  void dropStale(const PasswordGeneration& current, Clock::time_point now);

  Clock::duration lifetime_;
  std::size_t capacity_;
  std::mutex mutex_;
  std::map<Key, Session> sessions_;
};

// Each failed login from an address doubles the wait before that address may
// try again (1 s, 2 s, 4 s… up to `longest`); a success clears it. An address
// has one password check at a time: the wait is decided before the check and
// recorded after it, and a burst in between must not slip through.
//
// The table of addresses is bounded and fails closed: a full table never
// forgets an address it is slowing down to make room; addresses that find it
// full share one record, slowed down as one address. And whatever the number
// of addresses, the checks of all of them together stay under a rate
// (`checksPerSecond`, after a burst of `burst`).
class LoginThrottle {
 public:
  explicit LoginThrottle(Clock::duration longest = std::chrono::minutes(5),
                         std::size_t capacity = 1024, double checksPerSecond = 1.0,
                         double burst = 5.0)
      : longest_(longest),
        capacity_(capacity),
        checksPerSecond_(checksPerSecond),
        burst_(burst),
        checksInHand_(burst) {}

  // How long `address` must still wait; none when it may try now.
  std::optional<Clock::duration> waitFor(const std::string& address,
                                         Clock::time_point now = Clock::now());
  // Starts a check for `address` when it may try now, has none under way and
  // the rate across all addresses allows one; else how long to wait (a second
  // while another check is under way). A started check ends with failed(),
  // succeeded() or abandoned().
  std::optional<Clock::duration> tryBegin(const std::string& address,
                                          Clock::time_point now = Clock::now());
  void failed(const std::string& address, Clock::time_point now = Clock::now());
  void succeeded(const std::string& address);
  void abandoned(const std::string& address);

 private:
  struct Record {
    unsigned failures = 0;
    bool checking = false;
    Clock::time_point nextTry;
    Clock::time_point lastFailure;
  };
  // The record that answers for `address`: its own, or the shared one when
  // the table is full; none when it has no record yet and `create` is false.
  Record* recordOf(const std::string& address, Clock::time_point now, bool create);
  std::optional<Clock::duration> waitLocked(const std::string& address, Clock::time_point now);
  std::optional<Clock::duration> takeCheck(Clock::time_point now);
  void forgetOld(Clock::time_point now);
  void endCheck(Record& record);

  Clock::duration longest_;
  std::size_t capacity_;
  double checksPerSecond_;
  double burst_;
  std::mutex mutex_;
  std::map<std::string, Record> records_;
  Record crowd_;                             // every address the full table had no room for
  std::optional<std::string> crowdChecker_;  // whose check the crowd's record is under way for
  double checksInHand_;
  std::optional<Clock::time_point> refilled_;
};

}  // namespace orvane::daemon::web
