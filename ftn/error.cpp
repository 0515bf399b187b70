#include "ftn/error.hpp"

#include <cstring>

namespace ftn {

std::string_view ftn_error_kind_text(FtnErrorKind kind) noexcept {
  switch (kind) {
    case FtnErrorKind::Io: return "I/O error";
    case FtnErrorKind::BadAddress: return "bad address";
    case FtnErrorKind::BadPacket: return "bad packet";
    case FtnErrorKind::Zip: return "zip error";
    case FtnErrorKind::Binkp:
    case FtnErrorKind::BadPassword: return "binkp";
    case FtnErrorKind::Timeout: return "timeout";
    case FtnErrorKind::Busy: return "busy";
    case FtnErrorKind::Config: return "config";
    case FtnErrorKind::Store: return "store";
  }
  return "error";
}

FtnError::FtnError(FtnErrorKind kind, std::string payload)
    : kind_(kind), payload_(std::move(payload)) {
  text_ = std::string(ftn_error_kind_text(kind_)) + ": " + payload_;
}

FtnError::FtnError(FtnErrorKind kind, std::string payload, std::error_code code)
    : FtnError(kind, std::move(payload)) {
  code_ = code;
}

FtnError FtnError::io(const std::error_code& ec) {
  return FtnError(FtnErrorKind::Io, ec.message(), ec);
}

FtnError FtnError::io_errno(int err) {
  return FtnError(FtnErrorKind::Io, std::generic_category().message(err));
}

std::string ftn_error_fmt(const FtnError& e) { return e.what(); }

}  // namespace ftn
