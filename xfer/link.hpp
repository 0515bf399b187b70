// The byte link every transfer protocol runs over: a borrowed byte stream,
// a 16 KiB read buffer, reads against absolute deadlines, bounded writes,
// counting of the other side's CAN bytes and the cancel sequence.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

namespace xfer {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;
using Duration = Clock::duration;
using Bytes = std::vector<std::uint8_t>;

// Outcome of one stream operation. `ec` is empty on success; a read with no
// error and 0 bytes is the end of the stream.
struct IoResult {
  std::size_t bytes = 0;
  std::error_code ec;
};

// The stream a transfer borrows: the caller's connection adapted to these
// few operations. Deadlines are instants of now()'s clock, so a stream that
// runs on simulated time keeps the protocols' timing testable without waiting.
//
// Contract for adapters:
// - read_some: waits until at least one byte is available or `deadline`
//   passes; data already available is returned even when the deadline has
//   passed. Returns the bytes read (0 = end of stream), ec = std::errc::timed_out
//   when the deadline passes, any other ec for a failure.
// - poll: one read without waiting; ec = std::errc::operation_would_block
//   when nothing is available.
// - write: writes all of `data` or fails (timed_out at the deadline).
// - flush: pushes buffered output on (a no-op for unbuffered streams).
class XferStream {
 public:
  virtual ~XferStream() = default;
  virtual Instant now() const { return Clock::now(); }
  virtual boost::asio::awaitable<IoResult> read_some(std::span<std::uint8_t> buf,
                                                     Instant deadline) = 0;
  virtual IoResult poll(std::span<std::uint8_t> buf) = 0;
  virtual boost::asio::awaitable<IoResult> write(std::span<const std::uint8_t> data,
                                                 Instant deadline) = 0;
  virtual boost::asio::awaitable<IoResult> flush(Instant deadline) = 0;
  // Drops output that was written but has not gone out yet (a stream that
  // gathers writes); a sender going back to an earlier offset calls it, as
  // the other side would throw those bytes away.
  virtual void discard_unsent() {}
};

// The settings of one transfer; every caller uses the defaults.
// Runs a file's work (opening, reading, writing, closing) away from the
// thread of the transfer's loop and resumes when it is done, rethrowing what
// the job threw. The job owns what it uses: the transfer may end while it
// runs. Empty: the work runs in the transfer's own coroutine.
using FileWork = std::function<boost::asio::awaitable<void>(std::function<void()>)>;

struct XferOptions {
  FileWork file_work;
  std::string xmodem_name = "upload.bin";
  Duration timeout = std::chrono::seconds(10);
  Duration start_timeout = std::chrono::seconds(60);
  std::uint32_t max_errors = 10;
  // The ZMODEM sender's own window (bytes unacknowledged before it waits)
  // where the receiver takes a full stream; 0 streams freely. Off by
  // default on purpose: a receiver that says it takes a full stream over a
  // TCP connection is paced by TCP already, while a 64 KiB window makes a
  // download wait for a ZACK every 64 KiB, which caps it at 64 KiB per
  // round trip on a distant link. Errors still stop the stream at once: a
  // ZRPOS drops what is unsent.
  std::uint32_t zmodem_window = 0;
  bool crc32 = true;
  bool escape_controls = false;
  bool xmodem_checksum = false;
};

enum class XferErrorKind {
  Io,
  TimedOut,
  Cancelled,
  Closed,
  TooManyErrors,
  TooBig,
  Protocol,
  InvalidRequest,
};

// The library's one error type. It prints as its kind, and for the kinds
// that carry one, a colon and the text ("I/O error: No such file or directory").
class XferError : public std::exception {
 public:
  XferError(XferErrorKind kind, std::string text = {});

  XferErrorKind kind() const noexcept { return kind_; }
  // The variant's own text (system error text, protocol complaint); empty for
  // the kinds without one.
  const std::string& text() const noexcept { return text_; }
  const std::string& display() const noexcept { return display_; }
  const char* what() const noexcept override { return display_.c_str(); }

  static XferError io(const std::string& text) { return {XferErrorKind::Io, text}; }
  static XferError io(std::error_code ec) { return {XferErrorKind::Io, ec.message()}; }
  static XferError timed_out() { return {XferErrorKind::TimedOut}; }
  static XferError cancelled() { return {XferErrorKind::Cancelled}; }
  static XferError closed() { return {XferErrorKind::Closed}; }
  static XferError too_many_errors() { return {XferErrorKind::TooManyErrors}; }
  static XferError too_big() { return {XferErrorKind::TooBig}; }
  static XferError protocol(const std::string& text) { return {XferErrorKind::Protocol, text}; }
  static XferError invalid_request(const std::string& text) {
    return {XferErrorKind::InvalidRequest, text};
  }

 private:
  XferErrorKind kind_;
  std::string text_;
  std::string display_;
};

inline constexpr std::uint8_t CAN = 0x18;
inline constexpr std::size_t kLinkBufferSize = 16384;

class XferLink {
 public:
  XferLink(XferStream& connection, const XferOptions& options);
  XferLink(const XferLink&) = delete;
  XferLink& operator=(const XferLink&) = delete;

  const XferOptions& options() const noexcept { return options_; }
  XferStream& connection() noexcept { return conn_; }
  Instant now() const { return conn_.now(); }
  // Now plus the per-reply time-out.
  Instant deadline() const { return now() + options_.timeout; }

  std::uint8_t can_count() const noexcept { return can_count_; }
  std::uint8_t can_limit() const noexcept { return can_limit_; }
  void set_can_limit(std::uint8_t limit) noexcept { can_limit_ = limit; }

  // The next byte from the other side; throws XferError (TimedOut, Io,
  // Closed, Cancelled when the CAN limit is reached).
  boost::asio::awaitable<std::uint8_t> read_byte(Instant deadline) {
    if (pos_ == filled_) co_await fill(deadline);
    co_return take();
  }

  // The fast path the frame readers use: bytes already buffered are taken
  // without a coroutine call; fill() runs only when the buffer is empty.
  bool has_buffered() const noexcept { return pos_ < filled_; }
  std::uint8_t take() {
    std::uint8_t b = buf_[pos_++];
    if (can_limit_ != 0) {
      if (b == CAN) {
        if (++can_count_ >= can_limit_) throw XferError::cancelled();
      } else {
        can_count_ = 0;
      }
    }
    return b;
  }
  // The unread bytes, for bulk scanning; skip_plain consumes `n` of them that
  // are known to hold no CAN.
  std::span<const std::uint8_t> buffered() const noexcept {
    return {buf_.data() + pos_, filled_ - pos_};
  }
  void skip_plain(std::size_t n) noexcept {
    pos_ += n;
    if (n) can_count_ = 0;
  }
  // Refills the empty buffer from the connection, waiting until `deadline`.
  boost::asio::awaitable<void> fill(Instant deadline);

  // The next unread byte without consuming it and without waiting (one poll
  // of the connection when the buffer is empty); nothing when none has arrived.
  std::optional<std::uint8_t> peek_now();
  // Steps back over the byte just taken from the buffer.
  void unread_byte() noexcept;
  // Drops whatever the buffer holds unread.
  void discard_buffered() noexcept { pos_ = filled_ = 0; }

  // Writes all bytes and flushes, within six times the larger of the
  // time-out and one second.
  boost::asio::awaitable<void> write_all(std::span<const std::uint8_t> bytes);
  // Eight CAN and eight backspaces, within 2 seconds; never fails.
  boost::asio::awaitable<void> cancel();

  // Raw access for input purging: reads into the buffer, discarding what was
  // there. Returns the IoResult unchanged.
  boost::asio::awaitable<IoResult> read_raw(Instant deadline);

 private:
  XferOptions options_;
  XferStream& conn_;
  std::vector<std::uint8_t> buf_;
  std::size_t pos_ = 0;
  std::size_t filled_ = 0;
  std::uint8_t can_count_ = 0;
  std::uint8_t can_limit_ = 0;
};

}  // namespace xfer
