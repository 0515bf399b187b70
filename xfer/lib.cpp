#include "xfer/lib.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "xfer/xymodem.hpp"
#include "xfer/zmodem.hpp"

namespace xfer {

using boost::asio::awaitable;

namespace {

// The other side's program is told to stop unless it stopped first or is gone.
bool needs_cancel(const XferError& e) {
  return e.kind() != XferErrorKind::Cancelled && e.kind() != XferErrorKind::Closed;
}

}  // namespace

awaitable<std::vector<SentFile>> xfer_send(std::vector<std::filesystem::path> files,
                                           ProgressFn progress, XferStream& connection,
                                           XferOptions options, XferProtocol protocol) {
  for (const auto& path : files) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0)
      throw XferError::io(std::error_code(errno, std::generic_category()));
    if (!S_ISREG(st.st_mode)) throw XferError::invalid_request(path.string() + " is not a file");
  }

  XferLink link(connection, options);
  std::vector<SentFile> result;
  std::optional<XferError> failure;
  try {
    if (protocol == XferProtocol::Zmodem) {
      link.set_can_limit(5);
      ZmodemCtx ctx(link);
      result = co_await zmodem_send(ctx, files, progress);
    } else if (files.size() != 1 && protocol != XferProtocol::Ymodem) {
      throw XferError::invalid_request("Xmodem sends exactly one file");
    } else {
      result = co_await xymodem_send(link, files, protocol, progress);
    }
  } catch (const XferError& e) {
    failure = e;
  }
  if (failure) {
    if (needs_cancel(*failure)) co_await link.cancel();
    throw *failure;
  }
  co_return result;
}

awaitable<std::vector<ReceivedFile>> xfer_receive(std::filesystem::path folder,
                                                  ProgressFn progress, std::uint64_t size_limit,
                                                  XferStream& connection, XferOptions options,
                                                  XferProtocol protocol) {
  XferLink link(connection, options);
  std::vector<ReceivedFile> result;
  std::optional<XferError> failure;
  try {
    if (protocol == XferProtocol::Zmodem) {
      link.set_can_limit(5);
      ZmodemCtx ctx(link);
      result = co_await zmodem_receive(ctx, folder, size_limit, progress);
    } else {
      result = co_await xymodem_receive(link, folder, size_limit, progress,
                                        protocol == XferProtocol::Ymodem);
    }
  } catch (const XferError& e) {
    failure = e;
  }
  if (failure) {
    if (needs_cancel(*failure)) co_await link.cancel();
    throw *failure;
  }
  co_return result;
}

}  // namespace xfer
