// The transfer library's entry points: send files to, or receive files from,
// the other side's XMODEM, YMODEM or ZMODEM program over a borrowed stream.
//
// Both entry points are coroutines on the caller's executor; they throw
// XferError on failure (after telling the other side to stop where it is
// still there to listen).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "xfer/files.hpp"
#include "xfer/link.hpp"

namespace xfer {

enum class XferProtocol : std::uint8_t {
  Xmodem = 0,    // one file, 128-byte blocks
  Xmodem1k = 1,  // one file, 1024-byte blocks where they fit
  Ymodem = 2,    // batch with header blocks
  Zmodem = 3,    // batch
};

// One progress report.
struct XferProgress {
  std::optional<std::uint64_t> size;
  std::string name;
  // Sender: the file's position in the list. Receiver: files stored before it.
  std::uint64_t index = 0;
  std::uint64_t bytes = 0;
  // Receiver: the file was refused unread, its announced size over what the
  // size limit leaves (ZMODEM, which can skip one file of a batch).
  bool skipped = false;
};

using ProgressFn = std::function<void(XferProgress)>;

// One entry of xfer_send's result, in sending order.
struct SentFile {
  std::filesystem::path path;
  std::uint64_t bytes = 0;  // file bytes sent in this call, padding not counted
  bool skipped = false;     // the receiver did not take it (ZMODEM only)
};

boost::asio::awaitable<std::vector<SentFile>> xfer_send(std::vector<std::filesystem::path> files,
                                                        ProgressFn progress,
                                                        XferStream& connection,
                                                        XferOptions options,
                                                        XferProtocol protocol);

// `size_limit` bounds the bytes stored over the whole call.
boost::asio::awaitable<std::vector<ReceivedFile>> xfer_receive(std::filesystem::path folder,
                                                               ProgressFn progress,
                                                               std::uint64_t size_limit,
                                                               XferStream& connection,
                                                               XferOptions options,
                                                               XferProtocol protocol);

}  // namespace xfer
