// ZMODEM: frames and headers on the wire, the sender and the receiver.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "xfer/files.hpp"
#include "xfer/lib.hpp"
#include "xfer/link.hpp"

namespace xfer {

inline constexpr std::uint8_t ZPAD = 0x2A;
inline constexpr std::uint8_t ZDLE = 0x18;
inline constexpr std::uint8_t ZBIN = 0x41;
inline constexpr std::uint8_t ZHEX = 0x42;
inline constexpr std::uint8_t ZBIN32 = 0x43;
inline constexpr std::uint8_t ZCRCE = 0x68;
inline constexpr std::uint8_t ZCRCG = 0x69;
inline constexpr std::uint8_t ZCRCQ = 0x6A;
inline constexpr std::uint8_t ZCRCW = 0x6B;
inline constexpr std::uint8_t ZRUB0 = 0x6C;
inline constexpr std::uint8_t ZRUB1 = 0x6D;
inline constexpr std::uint8_t XON = 0x11;
inline constexpr std::uint8_t XOFF = 0x13;

enum ZFrame : std::uint8_t {
  ZRQINIT = 0,
  ZRINIT = 1,
  ZSINIT = 2,
  ZACK = 3,
  ZFILE = 4,
  ZSKIP = 5,
  ZNAK = 6,
  ZABORT = 7,
  ZFIN = 8,
  ZRPOS = 9,
  ZDATA = 10,
  ZEOF = 11,
  ZFERR = 12,
  ZCRC = 13,
  ZCHALLENGE = 14,
  ZCOMPL = 15,
  ZCAN = 16,
  ZFREECNT = 17,
  ZCOMMAND = 18,
  ZSTDERR = 19,
};

// Receiver capability flags (ZF0 of ZRINIT).
inline constexpr std::uint8_t CANFDX = 0x01;
inline constexpr std::uint8_t CANOVIO = 0x02;
inline constexpr std::uint8_t CANFC32 = 0x20;
inline constexpr std::uint8_t ESCCTL = 0x40;

// CRC-32/ISO-HDLC, continuing from a previous result.
std::uint32_t crc32_update(std::uint32_t crc, std::span<const std::uint8_t> data);
inline std::uint32_t crc32_of(std::span<const std::uint8_t> data) { return crc32_update(0, data); }

// The state of one ZMODEM transfer.
struct ZmodemCtx {
  explicit ZmodemCtx(XferLink& l) : link(l) { buffer.reserve(2048); }
  Bytes buffer;  // data of the last subpacket read
  XferLink& link;
  bool use_crc32 = false;
  bool escape_controls = false;
};

enum class HeaderKind { Crc16, Crc32, Bad };
struct ZHeader {
  HeaderKind kind = HeaderKind::Bad;
  std::uint8_t frame_type = 0;
  std::array<std::uint8_t, 4> data{};  // P0 first
  std::uint32_t value() const {
    return data[0] | (data[1] << 8) | (data[2] << 16) | (static_cast<std::uint32_t>(data[3]) << 24);
  }
};

struct EscapedByte {
  enum Kind { Data, End, Bad } kind = Bad;
  std::uint8_t byte = 0;  // the data byte, or the end letter
};

struct SubpacketEnd {
  bool bad = true;
  std::uint8_t end = 0;
};

// Writers.
void zdle_escape(Bytes& out, std::span<const std::uint8_t> bytes, bool escape_controls);
Bytes build_hex_header(std::uint8_t frame_type, std::uint32_t value);
Bytes build_binary_header(std::uint8_t frame_type, std::uint32_t value, bool use_crc32,
                          bool escape_controls);
void build_subpacket(Bytes& out, std::span<const std::uint8_t> data, std::uint8_t end,
                     bool use_crc32, bool escape_controls);
boost::asio::awaitable<void> send_hex_header(ZmodemCtx& ctx, std::uint8_t frame_type,
                                             std::uint32_t value);
boost::asio::awaitable<void> send_binary_header(ZmodemCtx& ctx, std::uint8_t frame_type,
                                                std::uint32_t value);

// Readers; link errors pass through, damaged input comes back as Bad.
boost::asio::awaitable<EscapedByte> read_escaped_byte(ZmodemCtx& ctx, Instant deadline);
boost::asio::awaitable<ZHeader> read_header(ZmodemCtx& ctx, Instant deadline);
boost::asio::awaitable<SubpacketEnd> read_subpacket(ZmodemCtx& ctx, Instant deadline,
                                                    bool use_crc32);

// The sender's view of one file's data stream.
struct SendCursor {
  std::uint64_t start = 0;
  std::uint64_t sent = 0;
  std::uint64_t acked = 0;
  std::uint64_t furthest = 0;
  // The furthest offset sent in any frame: after going back, the receiver
  // may still hold (and ask to go on from) bytes up to here.
  std::uint64_t sent_most = 0;
  std::uint64_t block = 1024;
  std::uint32_t errors = 0;
  std::uint32_t good_blocks = 0;
  std::uint32_t max_errors = 10;
};

// The 64-bit offset with low 32 bits `p` nearest to `reference`.
std::uint64_t widen_position(std::uint32_t p, std::uint64_t reference);
void note_ack(SendCursor& cursor, std::uint32_t p);
// Whether data must be re-sent from the new `start`; throws TooManyErrors.
bool note_reposition(SendCursor& cursor, std::uint32_t p);
// CRC-32 of the first n bytes of the file (the whole file when n is 0).
std::uint32_t file_crc32(InputFile& file, std::uint32_t n);

boost::asio::awaitable<std::vector<SentFile>> zmodem_send(
    ZmodemCtx& ctx, const std::vector<std::filesystem::path>& files, ProgressFn& progress);
boost::asio::awaitable<std::vector<ReceivedFile>> zmodem_receive(
    ZmodemCtx& ctx, const std::filesystem::path& folder, std::uint64_t size_limit,
    ProgressFn& progress);

}  // namespace xfer
