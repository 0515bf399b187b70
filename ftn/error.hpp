// The FidoNet library's one error type. It prints as its kind's text, ": "
// and the payload ("bad packet: short header").
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <system_error>

namespace ftn {

enum class FtnErrorKind : std::uint8_t {
  Io = 0,
  BadAddress = 1,
  BadPacket = 2,
  Zip = 3,
  Binkp = 4,
  Timeout = 5,
  Busy = 6,
  Config = 7,
  Store = 8,
  // A remote gave a wrong session password: a binkp failure the answering
  // side counts against the remote's address.
  BadPassword = 9,
};

// "I/O error", "bad address", ... : what an error of the kind prints before
// its payload.
std::string_view ftn_error_kind_text(FtnErrorKind kind) noexcept;

class FtnError : public std::exception {
 public:
  FtnError(FtnErrorKind kind, std::string payload);
  // One that also keeps the system's code, for callers that tell causes
  // apart (the peer closing from a lost connection).
  FtnError(FtnErrorKind kind, std::string payload, std::error_code code);

  // An I/O error carrying the operating system's message.
  static FtnError io(const std::error_code& ec);
  static FtnError io_errno(int err);

  FtnErrorKind kind() const noexcept { return kind_; }
  // The text after the kind, without the kind's prefix.
  const std::string& payload() const noexcept { return payload_; }
  // The system's code when one was kept, else none (a zero code).
  const std::error_code& code() const noexcept { return code_; }
  // The whole printed form.
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  FtnErrorKind kind_;
  std::string payload_;
  std::string text_;
  std::error_code code_;
};

// The printed form of an error: the kind's text, ": " and the payload.
std::string ftn_error_fmt(const FtnError& e);

}  // namespace ftn
