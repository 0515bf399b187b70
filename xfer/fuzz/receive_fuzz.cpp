// Fuzz target of the receivers of an upload: what the caller's program
// sends after the caller picked a protocol. Byte 0 picks the protocol
// (ZMODEM unless bit 2 is set, then bits 0-1) and the options, byte 1 the
// most one read returns, byte 2 the size limit in KiB; the rest comes in
// over a link whose clock moves only when a read waits, and ends in
// silence (or, bit 3, a closed connection). Checks: the only failure is an
// XferError; every file it reports lies in the upload folder with the size
// it reports, within the limit.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <stdlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "xfer/lib.hpp"

namespace {

namespace fs = std::filesystem;
using namespace xfer;

void check(bool ok) {
  if (!ok) std::abort();
}

class FeedStream final : public XferStream {
 public:
  FeedStream(std::span<const std::uint8_t> in, std::size_t max_read, bool closes)
      : in_(in), max_read_(max_read), closes_(closes) {}
  Instant now() const override { return now_; }
  boost::asio::awaitable<IoResult> read_some(std::span<std::uint8_t> buf, Instant deadline) override {
    if (!heard_ || (pos_ == in_.size() && !closes_)) {
      now_ = std::max(now_, deadline);
      co_return IoResult{0, std::make_error_code(std::errc::timed_out)};
    }
    co_return take(buf);
  }
  IoResult poll(std::span<std::uint8_t> buf) override {
    if (!heard_ || (pos_ == in_.size() && !closes_))
      return {0, std::make_error_code(std::errc::operation_would_block)};
    return take(buf);
  }
  boost::asio::awaitable<IoResult> write(std::span<const std::uint8_t> data, Instant) override {
    heard_ = heard_ || !data.empty();
    co_return IoResult{data.size(), {}};
  }
  boost::asio::awaitable<IoResult> flush(Instant) override { co_return IoResult{}; }

 private:
  IoResult take(std::span<std::uint8_t> buf) {
    const std::size_t n = std::min({buf.size(), in_.size() - pos_, max_read_});
    std::copy_n(in_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buf.begin());
    pos_ += n;
    return {n, {}};
  }
  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
  std::size_t max_read_;
  bool closes_;
  bool heard_ = false;  // the receiver has written
  Instant now_{};
};

const fs::path& folder() {
  static const fs::path dir = [] {
    std::string tmpl = (fs::temp_directory_path() / "receive-fuzz-XXXXXX").string();
    check(::mkdtemp(tmpl.data()) != nullptr);
    return fs::path(tmpl);
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const XferProtocol protocol = data[0] & 4 ? XferProtocol(data[0] & 3) : XferProtocol::Zmodem;
  XferOptions options;
  options.crc32 = !(data[0] & 16);
  options.escape_controls = data[0] & 32;
  options.xmodem_checksum = data[0] & 64;
  const std::uint64_t limit = (std::uint64_t(data[2]) + 1) * 1024;
  FeedStream stream(std::span<const std::uint8_t>(data + 3, size - 3), std::size_t(data[1]) + 1, data[0] & 8);

  boost::asio::io_context io;
  std::optional<std::vector<ReceivedFile>> files;
  std::exception_ptr error;
  boost::asio::co_spawn(io, xfer_receive(folder(), {}, limit, stream, options, protocol),
                        [&](std::exception_ptr e, std::vector<ReceivedFile> got) {
                          error = e;
                          if (!e) files = std::move(got);
                        });
  io.run();
  if (error) {
    try {
      std::rethrow_exception(error);
    } catch (const XferError&) {
      // damaged or cut input: the transfer fails
    }
  }
  if (files) {
    std::uint64_t total = 0;
    for (const ReceivedFile& f : *files) {
      check(f.path.parent_path() == folder());
      std::error_code ec;
      check(fs::file_size(f.path, ec) == f.size && !ec);
      total += f.size;
    }
    check(total <= limit);
  }
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder(), ec)) fs::remove_all(e.path(), ec);
  return 0;
}
