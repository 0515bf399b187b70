// The binkp wire layer (FTS-1026 and its 1.1 amendments): frames and their
// codec, command numbers and names, option lines, file arguments and file-name
// escaping, the connection's outgoing frame queue with its flow-control
// permits, and CRAM-MD5 (FTS-1027, HMAC-MD5 of RFC 2104).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ftn/settings.hpp"

namespace ftn {

// ---------------------------------------------------------------------------
// Frames and commands

enum BinkpCommand : std::uint8_t {
  M_NUL = 0,
  M_ADR = 1,
  M_PWD = 2,
  M_FILE = 3,
  M_OK = 4,
  M_EOB = 5,
  M_GOT = 6,
  M_ERR = 7,
  M_BSY = 8,
  M_GET = 9,
  M_SKIP = 10,
};

inline constexpr std::size_t kBinkpMaxFrameBody = 32767;
// The largest data frame the file sender queues.
inline constexpr std::size_t kBinkpDataChunk = 16384;
inline constexpr std::size_t kBinkpWindowPermits = 8;

struct BinkpFrame {
  enum class Kind : std::uint8_t { Command, Data };
  Kind kind = Kind::Data;
  std::uint8_t command = 0;  // any value as received
  std::string args;          // command argument text, UTF-8
  std::string data;          // data frame bytes

  static BinkpFrame make_command(std::uint8_t cmd, std::string args);
  static BinkpFrame make_data(std::string bytes);
  bool is_command() const noexcept { return kind == Kind::Command; }
  bool operator==(const BinkpFrame&) const = default;
};

// The frame ready for the wire; the payload is cut to 32,767 bytes.
std::string binkp_encode_frame(bool is_command, std::string_view payload);
// "M_NUL" ... "M_SKIP", "M_???" for other numbers.
std::string_view binkp_frame_name(std::uint8_t command) noexcept;
// How a sent command is logged: M_PWD's text never shows.
std::string binkp_command_log_text(std::uint8_t command, std::string_view args);

// Takes bytes as they arrive and hands out whole frames; zero-length command
// frames are dropped and trailing NULs of argument texts removed.
class BinkpFrameDecoder {
 public:
  void feed(std::string_view bytes);
  std::optional<BinkpFrame> next();
  // Bytes held that do not yet make a whole frame.
  std::size_t pending() const noexcept { return buf_.size() - pos_; }

 private:
  std::string buf_;
  std::size_t pos_ = 0;
};

// Decodes a command frame's body (command byte, then the argument text).
BinkpFrame binkp_decode_command_body(std::string_view body);

// ---------------------------------------------------------------------------
// Arguments, names and versions

struct BinkpFileArgs {
  std::string name;  // unescaped
  std::uint64_t size = 0;
  std::int64_t time = 0;
  std::int64_t offset = 0;

  bool operator==(const BinkpFileArgs&) const = default;
};

std::string binkp_escape_name(std::string_view name);
std::string binkp_unescape_name(std::string_view text);
std::optional<BinkpFileArgs> binkp_parse_file_args(std::string_view args);
// "name size time" and "name size time offset" as sent.
std::string binkp_file_args_text(const BinkpFileArgs& a, bool with_offset);
// A received name made safe to name a local file: no folders, no control or
// reserved characters, never empty.
std::string binkp_clean_received_name(std::string_view name);
// (major, minor) of the "binkp/" word of a VER text; (1, 0) without one.
std::pair<std::uint32_t, std::uint32_t> binkp_remote_version(std::string_view version);
bool binkp_speaks_1_1(std::pair<std::uint32_t, std::uint32_t> version) noexcept;
// Whole seconds since 1970 UTC, 0 before 1970.
std::int64_t binkp_file_time(std::filesystem::file_time_type t);

// The local time in RFC 2822 form, "Sun, 5 Jan 2025 14:03:09 +1000".
std::string binkp_time_text(std::int64_t unix_secs);
// The M_NUL option lines a session starts with, in order; the CRAM challenge
// line is added when one is given (answering side with CRAM offered).
std::vector<std::string> binkp_option_lines(const FtnConfig& cfg,
                                            const std::optional<std::string>& cram_challenge);

// What the remote's option lines said.
struct BinkpRemoteOptions {
  std::optional<std::string> system_name;
  std::optional<std::string> version;
  std::optional<std::string> cram_challenge;
};
void binkp_read_option_line(std::string_view line, BinkpRemoteOptions& into);

// ---------------------------------------------------------------------------
// CRAM-MD5

// 16 random bytes as 32 lower-case hex digits.
std::string cram_md5_challenge();
// HMAC-MD5 of the hex-decoded challenge under the key, as 32 hex digits;
// none when the challenge is not hex text of even length.
std::optional<std::string> cram_md5_digest(std::string_view key, std::string_view challenge);
// The digest, or a Binkp error "bad CRAM challenge" when there is none.
std::string cram_md5_response(const std::optional<std::string>& digest);
// Same length and the same bytes, compared in constant time.
bool cram_md5_verify(const std::optional<std::string>& expected, std::string_view received);
bool cram_md5_equal(std::string_view a, std::string_view b);

// ---------------------------------------------------------------------------
// The connection's queue

namespace detail {
struct SemaphoreState;
struct QueueState;
}  // namespace detail

// One flow-control permit; it goes back to its semaphore when dropped.
class BinkpPermit {
 public:
  BinkpPermit() = default;
  BinkpPermit(BinkpPermit&&) noexcept = default;
  BinkpPermit& operator=(BinkpPermit&& o) noexcept;
  BinkpPermit(const BinkpPermit&) = delete;
  BinkpPermit& operator=(const BinkpPermit&) = delete;
  ~BinkpPermit();
  void release();
  explicit operator bool() const noexcept { return static_cast<bool>(state_); }

 private:
  friend class BinkpSemaphore;
  explicit BinkpPermit(std::shared_ptr<detail::SemaphoreState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::SemaphoreState> state_;
};

// The counting semaphore of a connection (8 permits for data frames).
class BinkpSemaphore {
 public:
  explicit BinkpSemaphore(const boost::asio::any_io_executor& ex,
                          std::size_t permits = kBinkpWindowPermits);
  // Waits for a permit; a closed semaphore fails with "semaphore closed".
  boost::asio::awaitable<BinkpPermit> acquire();
  void close();
  std::size_t available() const;

 private:
  std::shared_ptr<detail::SemaphoreState> state_;
};

struct BinkpQueueItem {
  std::string frame;
  BinkpPermit permit;
};

// The unbounded queue of encoded frames from the session to the writer.
class BinkpQueue {
 public:
  explicit BinkpQueue(const boost::asio::any_io_executor& ex);
  // Fails with "connection closed" once the queue is closed; the permit
  // then goes back at once.
  void push(std::string frame, BinkpPermit permit = {});
  // The next frame in queue order; none once the queue is closed and empty.
  boost::asio::awaitable<std::optional<BinkpQueueItem>> pop();
  // No more frames; the writer drains what is queued and ends.
  void close();
  // The writer has gone: queued frames are dropped and their permits freed.
  void abandon();
  bool closed() const;

 private:
  std::shared_ptr<detail::QueueState> state_;
};

void binkp_queue_frame(BinkpQueue& queue, std::string frame, BinkpPermit permit = {});
// Logs the command at trace level and queues it without a permit.
void binkp_send_command(BinkpQueue& queue, std::uint8_t command, std::string_view args);

// The read half of a connection as the frame reader needs it: fills the
// buffer completely or throws.
class BinkpByteReader {
 public:
  virtual ~BinkpByteReader() = default;
  virtual boost::asio::awaitable<void> read_exact(char* buf, std::size_t n) = 0;
};

// Reads exactly one frame, skipping zero-length command frames. A read
// failure, the peer closing included, is an Io error.
boost::asio::awaitable<BinkpFrame> binkp_read_frame(BinkpByteReader& reader);

}  // namespace ftn
