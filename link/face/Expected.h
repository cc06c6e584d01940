// How a step fails: a value, or an error whose one line says what was being
// done. One shape for the C++ face of the library and for the daemon above it.
//
// Each layer that passes an error on says what it was doing in its turn, so
// the log reads from the outside in:
// "board 7: sending the frame: writing the command to 1-4.2: LIBUSB_ERROR_NO_DEVICE".
// A layer whose callers must act on more than a line gives its own error type
// (the library's LinkError carries the kind of failure and the port); Error is
// the plain one. In the daemon, exceptions are for start-up only; once it
// serves, failures travel as Expected.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

namespace orvane {

class Error {
 public:
  explicit Error(std::string message, std::optional<std::errc> cause = std::nullopt)
      : message_(std::move(message)), cause_(cause) {}
  const std::string& message() const { return message_; }
  // What a caller may act on besides the message, when the failing step knew
  // it (e.g. device_or_resource_busy: another program holds the device). It
  // stays with the error through every `within`.
  std::optional<std::errc> cause() const { return cause_; }
  // "context: message"
  Error within(std::string_view context) const {
    return Error(std::string(context).append(": ").append(message_), cause_);
  }

 private:
  std::string message_;
  std::optional<std::errc> cause_;
};

// `E` needs a `within(context)` only where Expected::within is called.
template <class T = void, class E = Error>
class [[nodiscard]] Expected {
 public:
  Expected(T value) : content_(std::in_place_index<0>, std::move(value)) {}
  Expected(E error) : content_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return content_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(content_); }
  const T& value() const& { return std::get<0>(content_); }
  T&& value() && { return std::get<0>(std::move(content_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const E& error() const { return std::get<1>(content_); }

  // The same outcome, its error (if any) said within `context`.
  Expected within(std::string_view context) && {
    if (ok()) return std::move(*this);
    return error().within(context);
  }

 private:
  std::variant<T, E> content_;
};

template <class E>
class [[nodiscard]] Expected<void, E> {
 public:
  Expected() = default;
  Expected(E error) : error_(std::move(error)) {}

  bool ok() const { return !error_; }
  explicit operator bool() const { return ok(); }
  const E& error() const { return *error_; }

  Expected within(std::string_view context) && {
    if (ok()) return {};
    return error().within(context);
  }

 private:
  std::optional<E> error_;
};

}  // namespace orvane
