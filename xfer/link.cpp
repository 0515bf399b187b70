#include "xfer/link.hpp"

#include <algorithm>
#include <array>

namespace xfer {

namespace {

std::string display_of(XferErrorKind kind, const std::string& text) {
  switch (kind) {
    case XferErrorKind::Io:
      return "I/O error: " + text;
    case XferErrorKind::TimedOut:
      return "timed out";
    case XferErrorKind::Cancelled:
      return "cancelled by the other side";
    case XferErrorKind::Closed:
      return "connection closed";
    case XferErrorKind::TooManyErrors:
      return "too many errors";
    case XferErrorKind::TooBig:
      return "upload size limit exceeded";
    case XferErrorKind::Protocol:
      return "protocol error: " + text;
    case XferErrorKind::InvalidRequest:
      return "invalid request: " + text;
  }
  return text;
}

bool is_timeout(const std::error_code& ec) {
  return ec == std::errc::timed_out;
}

}  // namespace

XferError::XferError(XferErrorKind kind, std::string text)
    : kind_(kind), text_(std::move(text)), display_(display_of(kind_, text_)) {}

XferLink::XferLink(XferStream& connection, const XferOptions& options)
    : options_(options), conn_(connection), buf_(kLinkBufferSize, 0) {}

boost::asio::awaitable<void> XferLink::fill(Instant deadline) {
  pos_ = filled_ = 0;
  IoResult r = co_await conn_.read_some(std::span(buf_), deadline);
  if (r.ec) {
    if (is_timeout(r.ec)) throw XferError::timed_out();
    throw XferError::io(r.ec);
  }
  if (r.bytes == 0) throw XferError::closed();
  filled_ = std::min(r.bytes, buf_.size());
}

boost::asio::awaitable<IoResult> XferLink::read_raw(Instant deadline) {
  pos_ = filled_ = 0;
  co_return co_await conn_.read_some(std::span(buf_), deadline);
}

std::optional<std::uint8_t> XferLink::peek_now() {
  if (pos_ < filled_) return buf_[pos_];
  pos_ = filled_ = 0;
  IoResult r = conn_.poll(std::span(buf_));
  if (r.ec) {
    if (r.ec == std::errc::operation_would_block || r.ec == std::errc::resource_unavailable_try_again)
      return std::nullopt;
    throw XferError::io(r.ec);
  }
  if (r.bytes == 0) throw XferError::closed();
  filled_ = std::min(r.bytes, buf_.size());
  return buf_[0];
}

void XferLink::unread_byte() noexcept {
  if (pos_ == 0) return;
  --pos_;
  if (buf_[pos_] == CAN && can_count_ > 0) --can_count_;
}

boost::asio::awaitable<void> XferLink::write_all(std::span<const std::uint8_t> bytes) {
  Duration base = std::max<Duration>(options_.timeout, std::chrono::seconds(1));
  Instant deadline = now() + 6 * base;
  IoResult r = co_await conn_.write(bytes, deadline);
  if (!r.ec) r = co_await conn_.flush(deadline);
  if (r.ec) {
    if (is_timeout(r.ec)) throw XferError::timed_out();
    throw XferError::io(r.ec);
  }
}

boost::asio::awaitable<void> XferLink::cancel() {
  static constexpr std::array<std::uint8_t, 16> kSeq = {CAN,  CAN,  CAN,  CAN,  CAN,  CAN,
                                                        CAN,  CAN,  0x08, 0x08, 0x08, 0x08,
                                                        0x08, 0x08, 0x08, 0x08};
  Instant deadline = now() + std::chrono::seconds(2);
  try {
    IoResult r = co_await conn_.write(kSeq, deadline);
    if (!r.ec) co_await conn_.flush(deadline);
  } catch (const std::exception&) {
    // The other side is told if it can be; nothing more is owed to it.
  }
}

}  // namespace xfer
