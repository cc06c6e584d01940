/*
 * Keeps logged-in sessions, found by a hash of their random id and tied to the password generation
 * they were opened under, and slows password guessing with a doubling wait per address plus one
 * rate shared by all addresses. Each public method takes its object's mutex, so dropStale,
 * recordOf, waitLocked, takeCheck, forgetOld and endCheck run with it already held. A login calls
 * tryBegin before checking a password and then failed, succeeded or abandoned, each of which
 * clears the record's checking flag. Addresses that found the table full share crowd_, and
 * crowdChecker_ names the one whose check that record holds.
 */
#include "web/Sessions.h"

#include <sodium.h>

#include <algorithm>

namespace orvane::daemon::web {

// The unkeyed generic hash fills all 32 bytes, and the same id always gives the same key, so open,
// isValid and close reach the same entry while the table never holds an id itself.
SessionTable::Key SessionTable::keyOf(std::string_view id) {
  Key key{};
  crypto_generichash(key.data(), key.size(), reinterpret_cast<const unsigned char*>(id.data()),
                     id.size(), nullptr, 0);
  return key;
}

// Runs under mutex_. After a password change, the first open clears every session of the old
// generation before the capacity check counts them.
void SessionTable::dropStale(const PasswordGeneration& current, Clock::time_point now) {
  std::erase_if(sessions_, [&](const auto& entry) {
    return entry.second.expiry <= now || entry.second.generation != current;
  });
}

std::string SessionTable::open(const PasswordGeneration& generation, Clock::time_point now) {
  std::array<unsigned char, 32> random{};
  randombytes_buf(random.data(), random.size());
  // One byte more than the 64 hex digits, since sodium_bin2hex writes a terminating NUL; pop_back
  // then removes it.
  std::string id(random.size() * 2 + 1, '\0');
  sodium_bin2hex(id.data(), id.size(), random.data(), random.size());
  id.pop_back();
  sodium_memzero(random.data(), random.size());

  // The id is made before the lock, so other callers do not wait on the random source.
  const std::lock_guard lock(mutex_);
  dropStale(generation, now);
  // Every session gets the same lifetime_, so the soonest expiry is also the oldest session, and
  // that one gives way.
  if (sessions_.size() >= capacity_) {
    const auto oldest = std::min_element(
        sessions_.begin(), sessions_.end(),
        [](const auto& a, const auto& b) { return a.second.expiry < b.second.expiry; });
    sessions_.erase(oldest);
  }
  // Only the hash is stored; the id itself goes back to the caller alone.
  sessions_[keyOf(id)] = {now + lifetime_, generation};
  return id;
}

bool SessionTable::isValid(std::string_view id, const PasswordGeneration& current,
                           Clock::time_point now) {
  if (id.empty()) return false;
  const auto key = keyOf(id);
  const std::lock_guard lock(mutex_);
  const auto found = sessions_.find(key);
  if (found == sessions_.end()) return false;
  // A stale entry is erased as it is found, so it cannot count against capacity until the next
  // open.
  if (found->second.expiry <= now || found->second.generation != current) {
    sessions_.erase(found);
    return false;
  }
  return true;
}

// Closing an id that is unknown or already gone changes nothing.
void SessionTable::close(std::string_view id) {
  const auto key = keyOf(id);
  const std::lock_guard lock(mutex_);
  sessions_.erase(key);
}

void LoginThrottle::forgetOld(Clock::time_point now) {
  // An address forgets its failures once it has waited its longest delay again.
  std::erase_if(records_, [&](const auto& entry) {
    // A record under a check is kept whatever its age. With longest_ at 5 min, a record goes 10
    // min after its last failure.
    return !entry.second.checking && entry.second.lastFailure + 2 * longest_ <= now;
  });
}

LoginThrottle::Record* LoginThrottle::recordOf(const std::string& address, Clock::time_point now,
                                               bool create) {
  // The address holding the crowd's check is answered by crowd_ until that check ends, even if a
  // slot has since freed.
  if (crowdChecker_ == address) return &crowd_;
  if (const auto found = records_.find(address); found != records_.end()) return &found->second;
  if (records_.size() >= capacity_) forgetOld(now);
  // With the table still full, even a lookup with create false gets crowd_, so such an address
  // waits as the crowd does.
  if (records_.size() >= capacity_) return &crowd_;
  if (!create) return nullptr;
  auto& record = records_[address];
  record.lastFailure = now;  // a record in use is not an old one
  return &record;
}

std::optional<Clock::duration> LoginThrottle::waitLocked(const std::string& address,
                                                         Clock::time_point now) {
  const Record* record = recordOf(address, now, false);
  if (!record) return std::nullopt;
  // One check per record at a time: the second request is told to come back in a second.
  if (record->checking) return std::chrono::seconds(1);
  if (record->nextTry <= now) return std::nullopt;
  return record->nextTry - now;
}

// A bucket of checks, refilled at the steady rate up to the burst.
std::optional<Clock::duration> LoginThrottle::takeCheck(Clock::time_point now) {
  if (refilled_ && now > *refilled_) {
    const double elapsed = std::chrono::duration<double>(now - *refilled_).count();
    checksInHand_ = std::min(burst_, checksInHand_ + elapsed * checksPerSecond_);
  }
  // refilled_ only moves forward, so a `now` earlier than the last one neither refills nor rewinds
  // the bucket.
  if (!refilled_ || now > *refilled_) refilled_ = now;
  if (checksInHand_ >= 1.0) {
    checksInHand_ -= 1.0;
    return std::nullopt;
  }
  // With a rate of 1 and 0.4 checks in hand, the wait is 0.6 s, rounded up to the clock's tick.
  return std::chrono::ceil<Clock::duration>(
      std::chrono::duration<double>((1.0 - checksInHand_) / checksPerSecond_));
}

std::optional<Clock::duration> LoginThrottle::waitFor(const std::string& address,
                                                      Clock::time_point now) {
  const std::lock_guard lock(mutex_);
  return waitLocked(address, now);
}

std::optional<Clock::duration> LoginThrottle::tryBegin(const std::string& address,
                                                       Clock::time_point now) {
  const std::lock_guard lock(mutex_);
  // The address's own wait comes first, so an address that must wait spends none of the shared
  // checks.
  if (auto wait = waitLocked(address, now)) return wait;
  if (auto wait = takeCheck(now)) return wait;
  Record* record = recordOf(address, now, true);
  record->checking = true;
  if (record == &crowd_) crowdChecker_ = address;
  return std::nullopt;
}

void LoginThrottle::endCheck(Record& record) {
  record.checking = false;
  if (&record == &crowd_) crowdChecker_.reset();
}

void LoginThrottle::failed(const std::string& address, Clock::time_point now) {
  const std::lock_guard lock(mutex_);
  Record& record = *recordOf(address, now, true);
  endCheck(record);
  // Failures older than twice longest_ no longer count: the count starts again at one.
  if (record.lastFailure + 2 * longest_ <= now) record.failures = 0;
  record.failures = std::min(record.failures + 1, 30u);
  const Clock::duration wait =
      std::chrono::seconds(1) * (1LL << std::min(record.failures - 1, 20u));
  record.nextTry = now + std::min(wait, longest_);
  record.lastFailure = now;
}

// The shared record keeps its failures: one address's success must not clear
// the slow-down of the others.
void LoginThrottle::succeeded(const std::string& address) {
  const std::lock_guard lock(mutex_);
  if (crowdChecker_ == address) {
    endCheck(crowd_);
    return;
  }
  records_.erase(address);
}

void LoginThrottle::abandoned(const std::string& address) {
  const std::lock_guard lock(mutex_);
  if (crowdChecker_ == address) {
    endCheck(crowd_);
    return;
  }
  const auto found = records_.find(address);
  if (found == records_.end()) return;
  // A record without failures exists only for this check, so it goes; one with failures keeps them
  // and just ends its check.
  if (found->second.failures == 0) {
    records_.erase(found);
  } else {
    endCheck(found->second);
  }
}

}  // namespace orvane::daemon::web
