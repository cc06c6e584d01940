// What `orvane` asks of the transmitter. The program runs on
// orvane::Transmitter; its tests run on a recording stand-in.
#pragma once

#include "Transmitter.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvane::cli {

class TransmitterAccess {
 public:
  virtual ~TransmitterAccess() = default;

  // The attached transmitters, or why the bus cannot be read.
  virtual Expected<std::vector<AttachedTransmitter>, LinkError> list() = 0;
  // `portPath` empty: the first transmitter found. Nothing stays open on failure.
  virtual Expected<void, LinkError> open(const std::string& portPath) = 0;
  virtual std::string portPath() const = 0;
  virtual Expected<void, LinkError> send(std::uint8_t board, std::uint8_t mask) = 0;
  // The daemon's socket while the open transmitter is reached through it;
  // empty when it was opened directly.
  virtual std::string daemonSocket() const { return {}; }
  // The daemon that holds a transmitter, when one answers on its socket; why
  // not when one is there but will not answer this program.
  virtual Expected<std::optional<SharingDaemon>, LinkError> sharingDaemon() {
    return std::optional<SharingDaemon>();
  }
  // What the daemon knows of its boards, or why it cannot be asked.
  virtual Expected<DaemonStatus, LinkError> daemonStatus() {
    return LinkError{LinkErrorKind::NotFound, "no daemon"};
  }
  // A setting of the user's (the environment) that no request on the
  // transmitter can work with, said in one line; nullopt when there is none.
  virtual std::optional<std::string> settingError() const { return std::nullopt; }
};

// The real transmitter, through the C++ face of the link library.
class DeviceAccess final : public TransmitterAccess {
 public:
  Expected<std::vector<AttachedTransmitter>, LinkError> list() override;
  Expected<void, LinkError> open(const std::string& portPath) override;
  std::string portPath() const override;
  Expected<void, LinkError> send(std::uint8_t board, std::uint8_t mask) override;
  std::string daemonSocket() const override;
  Expected<std::optional<SharingDaemon>, LinkError> sharingDaemon() override;
  Expected<DaemonStatus, LinkError> daemonStatus() override;
  std::optional<std::string> settingError() const override;

 private:
  Transmitter transmitter_;
};

}  // namespace orvane::cli
