#include "boards/UsbRadio.h"

#include "CommandFrame.h"
#include "Log.h"
#include "TransmitterIdentity.h"

#include <libusb.h>
#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <thread>

namespace orvane::daemon {
namespace {

const Logger logger{TransmitterLogComponent};

// A transmitter that answers "no", or misses one answer, is still there: the
// frame failed, not the transmitter. Reopening it would replay the start-up policy
// to every board at each missed answer. Any other failure means it must be
// found and brought up again before the next frame.
SendFailure::Kind failureKindOf(LinkErrorKind kind) {
  switch (kind) {
    case LinkErrorKind::NotAcknowledged:
    case LinkErrorKind::TimedOut: return SendFailure::Refused;
    default: return SendFailure::Lost;
  }
}

std::string hex(const Frame& frame) {
  std::string text;
  for (const std::uint8_t byte : frame) {
    char digits[4];
    std::snprintf(digits, sizeof digits, text.empty() ? "%02X" : " %02X", byte);
    text += digits;
  }
  return text;
}

// A libusb context of its own whose one thread sleeps until the transmitter
// arrives or leaves: the idle daemon has nothing to poll.
class AttachmentWatch {
 public:
  explicit AttachmentWatch(std::function<void()> changed) : changed_(std::move(changed)) {}
  ~AttachmentWatch() {
    if (thread_.joinable()) {
      running_ = false;
      libusb_interrupt_event_handler(context_);
      thread_.join();
    }
    if (registered_) libusb_hotplug_deregister_callback(context_, handle_);
    if (context_) libusb_exit(context_);
  }
  AttachmentWatch(const AttachmentWatch&) = delete;
  AttachmentWatch& operator=(const AttachmentWatch&) = delete;

  // Why not, when the system cannot tell of arrivals and departures.
  std::optional<std::string> start() {
    if (!libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG)) return "no hotplug events on this system";
    if (const int rc = libusb_init(&context_); rc != LIBUSB_SUCCESS) {
      context_ = nullptr;
      return std::string("libusb_init: ") + libusb_error_name(rc);
    }
    const int rc = libusb_hotplug_register_callback(
        context_,
        static_cast<libusb_hotplug_event>(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED |
                                          LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT),
        static_cast<libusb_hotplug_flag>(0), identity::VendorId, identity::ProductId,
        LIBUSB_HOTPLUG_MATCH_ANY, &AttachmentWatch::event, this, &handle_);
    if (rc != LIBUSB_SUCCESS)
      return std::string("libusb_hotplug_register_callback: ") + libusb_error_name(rc);
    registered_ = true;
    thread_ = std::thread([this] { handleEvents(); });
    return std::nullopt;
  }

 private:
  static int LIBUSB_CALL event(libusb_context*, libusb_device*, libusb_hotplug_event, void* self) {
    static_cast<AttachmentWatch*>(self)->changed_();
    return 0;  // stay registered
  }

  void handleEvents() {
    pthread_setname_np(pthread_self(), "boards-watch");
    // An hour: the wait ends on an event or on the interruption that stops it.
    timeval longWait{3600, 0};
    while (running_) libusb_handle_events_timeout_completed(context_, &longWait, nullptr);
  }

  std::function<void()> changed_;
  libusb_context* context_ = nullptr;
  libusb_hotplug_callback_handle handle_{};
  bool registered_ = false;
  std::atomic<bool> running_{true};
  std::thread thread_;
};

}  // namespace

std::shared_ptr<void> UsbRadio::watchAttachments(std::function<void()> changed) {
  auto watch = std::make_shared<AttachmentWatch>(std::move(changed));
  if (const auto why = watch->start()) {
    logger.warning("the transmitter's arrivals and departures cannot be watched (" + *why +
                   "): looking for them at intervals instead");
    return nullptr;
  }
  return watch;
}

Expected<> UsbRadio::open() {
  const auto opened = transmitter_.open(portPath_);
  if (opened) return {};
  const LinkError& error = opened.error();
  // Another program holding it is worth a word of advice, and a slower retry.
  if (error.kind == LinkErrorKind::InUse)
    return Error(error.message, std::errc::device_or_resource_busy);
  return Error(error.message);
}

Expected<void, SendFailure> UsbRadio::send(unsigned board, Mask outputs) {
  const bool tracing = logs(LogLevel::Debug);
  // The command is what the buffer holds once the board and outputs are
  // written into it: bytes 3 to 7 go out as the last reply left them.
  Frame command = transmitter_.buffer();
  buildCommand(command, static_cast<std::uint8_t>(board), outputs);
  if (tracing) logger.debug("command " + hex(command));
  const auto sent = transmitter_.send(static_cast<std::uint8_t>(board), outputs);
  if (tracing && (sent || sent.error().kind == LinkErrorKind::NotAcknowledged))
    logger.debug("reply   " + hex(transmitter_.buffer()));
  if (sent) return {};
  return SendFailure{failureKindOf(sent.error().kind), sent.error().message};
}

}  // namespace orvane::daemon
