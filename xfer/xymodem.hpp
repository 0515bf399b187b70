// XMODEM (checksum, CRC, 1K blocks) and YMODEM batch: blocks, sender and
// receiver.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "xfer/files.hpp"
#include "xfer/lib.hpp"
#include "xfer/link.hpp"

namespace xfer {

inline constexpr std::uint8_t SOH = 0x01;
inline constexpr std::uint8_t STX = 0x02;
inline constexpr std::uint8_t EOT = 0x04;
inline constexpr std::uint8_t ACK = 0x06;
inline constexpr std::uint8_t NAK = 0x15;
inline constexpr std::uint8_t CRC_START = 0x43;  // 'C'
inline constexpr std::uint8_t SUB = 0x1A;

// CRC-16/XMODEM, continuing from `crc`.
std::uint16_t crc16_xmodem(std::span<const std::uint8_t> data, std::uint16_t crc = 0);

// A block as laid on the wire: STX for 1024 data bytes, SOH otherwise.
Bytes make_block(std::uint8_t number, std::span<const std::uint8_t> data, bool crc_mode);
// The data field of a YMODEM header block (128 or 1024 bytes).
Bytes ymodem_header_data(const std::string& name, std::uint64_t size, std::uint64_t mtime);

// After a CAN: true when a second CAN follows within min(timeout, 1 s).
boost::asio::awaitable<bool> confirm_cancel(XferLink& link);
// Waits for 'C' (returns true: CRC mode) or NAK (false: checksum mode).
boost::asio::awaitable<bool> wait_for_start(XferLink& link, Instant deadline);
// Writes a block until it is acknowledged, at most max_errors + 1 times.
boost::asio::awaitable<void> send_block(XferLink& link, std::span<const std::uint8_t> block);

boost::asio::awaitable<std::vector<SentFile>> xymodem_send(
    XferLink& link, const std::vector<std::filesystem::path>& files, XferProtocol protocol,
    ProgressFn& progress);

// The name and size a sender announced (YMODEM header, ZMODEM ZFILE).
struct FileInfo {
  std::string name;
  std::optional<std::uint64_t> size;
};
FileInfo parse_file_info(std::span<const std::uint8_t> bytes);

enum class BlockKind { Data, Eot, Bad };
struct BlockResult {
  BlockKind kind = BlockKind::Bad;
  std::uint8_t number = 0;  // for Data; its bytes are in the caller's buffer
};
boost::asio::awaitable<BlockResult> read_block(XferLink& link, Instant first_deadline,
                                               bool crc_mode, Bytes& buffer);
// Discards input until the line has been quiet for a while.
boost::asio::awaitable<void> purge_input(XferLink& link);

boost::asio::awaitable<std::vector<ReceivedFile>> xymodem_receive(
    XferLink& link, const std::filesystem::path& folder, std::uint64_t size_limit,
    ProgressFn& progress, bool ymodem);

}  // namespace xfer
