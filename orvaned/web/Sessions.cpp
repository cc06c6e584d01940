#include "web/Sessions.h"

#include <sodium.h>

#include <algorithm>

namespace orvane::daemon::web {

SessionTable::Key SessionTable::keyOf(std::string_view id) {
  Key key{};
  crypto_generichash(key.data(), key.size(), reinterpret_cast<const unsigned char*>(id.data()),
                     id.size(), nullptr, 0);
  return key;
}

void SessionTable::dropStale(const PasswordGeneration& current, Clock::time_point now) {
  std::erase_if(sessions_, [&](const auto& entry) {
    return entry.second.expiry <= now || entry.second.generation != current;
  });
}

std::string SessionTable::open(const PasswordGeneration& generation, Clock::time_point now) {
  std::array<unsigned char, 32> random{};
  randombytes_buf(random.data(), random.size());
  std::string id(random.size() * 2 + 1, '\0');
  sodium_bin2hex(id.data(), id.size(), random.data(), random.size());
  id.pop_back();
  sodium_memzero(random.data(), random.size());

  const std::lock_guard lock(mutex_);
  dropStale(generation, now);
  if (sessions_.size() >= capacity_) {
    const auto oldest = std::min_element(
        sessions_.begin(), sessions_.end(),
        [](const auto& a, const auto& b) { return a.second.expiry < b.second.expiry; });
    sessions_.erase(oldest);
  }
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
  if (found->second.expiry <= now || found->second.generation != current) {
    sessions_.erase(found);
    return false;
  }
  return true;
}

void SessionTable::close(std::string_view id) {
  const auto key = keyOf(id);
  const std::lock_guard lock(mutex_);
  sessions_.erase(key);
}

std::optional<Clock::duration> LoginThrottle::waitLocked(const std::string& address,
                                                         Clock::time_point now) {
  const auto found = records_.find(address);
  if (found == records_.end()) return std::nullopt;
  if (found->second.checking) return std::chrono::seconds(1);
  if (found->second.nextTry <= now) return std::nullopt;
  return found->second.nextTry - now;
}

std::optional<Clock::duration> LoginThrottle::waitFor(const std::string& address,
                                                      Clock::time_point now) {
  const std::lock_guard lock(mutex_);
  return waitLocked(address, now);
}

std::optional<Clock::duration> LoginThrottle::tryBegin(const std::string& address,
                                                       Clock::time_point now) {
  const std::lock_guard lock(mutex_);
  if (auto wait = waitLocked(address, now)) return wait;
  if (!records_.contains(address)) makeRoom(now);
  auto& record = records_[address];
  record.checking = true;
  if (record.failures == 0) record.lastFailure = now;  // a record in use is not the oldest
  return std::nullopt;
}

void LoginThrottle::makeRoom(Clock::time_point now) {
  // An address forgets its failures once it has waited its longest delay again.
  std::erase_if(records_, [&](const auto& entry) {
    return !entry.second.checking && entry.second.lastFailure + 2 * longest_ <= now;
  });
  if (records_.size() < capacity_) return;
  const auto oldest = std::min_element(
      records_.begin(), records_.end(),
      [](const auto& a, const auto& b) { return a.second.lastFailure < b.second.lastFailure; });
  records_.erase(oldest);
}

void LoginThrottle::failed(const std::string& address, Clock::time_point now) {
  const std::lock_guard lock(mutex_);
  if (!records_.contains(address)) makeRoom(now);
  auto& record = records_[address];
  record.checking = false;
  record.failures = std::min(record.failures + 1, 30u);
  const Clock::duration wait =
      std::chrono::seconds(1) * (1LL << std::min(record.failures - 1, 20u));
  record.nextTry = now + std::min(wait, longest_);
  record.lastFailure = now;
}

void LoginThrottle::succeeded(const std::string& address) {
  const std::lock_guard lock(mutex_);
  records_.erase(address);
}

void LoginThrottle::abandoned(const std::string& address) {
  const std::lock_guard lock(mutex_);
  const auto found = records_.find(address);
  if (found == records_.end()) return;
  if (found->second.failures == 0) {
    records_.erase(found);
  } else {
    found->second.checking = false;
  }
}

}  // namespace orvane::daemon::web
