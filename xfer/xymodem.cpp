#include "xfer/xymodem.hpp"
#include "xfer/filework.hpp"

#include <algorithm>
#include <array>
#include <limits>

namespace xfer {

using boost::asio::awaitable;

namespace {

constexpr std::array<std::uint16_t, 256> make_crc16_table() {
  std::array<std::uint16_t, 256> t{};
  for (unsigned i = 0; i < 256; ++i) {
    std::uint16_t c = static_cast<std::uint16_t>(i << 8);
    for (int k = 0; k < 8; ++k)
      c = static_cast<std::uint16_t>((c & 0x8000) ? (c << 1) ^ 0x1021 : (c << 1));
    t[i] = c;
  }
  return t;
}
constexpr auto kCrc16 = make_crc16_table();

std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// A byte, or nothing when the deadline passed.
awaitable<std::optional<std::uint8_t>> read_byte_or_timeout(XferLink& link, Instant deadline) {
  try {
    co_return co_await link.read_byte(deadline);
  } catch (const XferError& e) {
    if (e.kind() != XferErrorKind::TimedOut) throw;
  }
  co_return std::nullopt;
}

awaitable<void> write_byte(XferLink& link, std::uint8_t b) {
  co_await link.write_all(std::span(&b, 1));
}

// ACK and 'C' go out in one write.
awaitable<void> write_ack_c(XferLink& link) {
  std::array<std::uint8_t, 2> buf{ACK, CRC_START};
  co_await link.write_all(buf);
}

std::string octal(std::uint64_t v) {
  if (v == 0) return "0";
  std::string s;
  while (v) {
    s.insert(s.begin(), static_cast<char>('0' + (v & 7)));
    v >>= 3;
  }
  return s;
}

}  // namespace

std::uint16_t crc16_xmodem(std::span<const std::uint8_t> data, std::uint16_t crc) {
  for (std::uint8_t b : data)
    crc = static_cast<std::uint16_t>((crc << 8) ^ kCrc16[((crc >> 8) ^ b) & 0xFF]);
  return crc;
}

Bytes make_block(std::uint8_t number, std::span<const std::uint8_t> data, bool crc_mode) {
  Bytes out;
  out.reserve(data.size() + 5);
  out.push_back(data.size() == 1024 ? STX : SOH);
  out.push_back(number);
  out.push_back(static_cast<std::uint8_t>(255 - number));
  out.insert(out.end(), data.begin(), data.end());
  if (crc_mode) {
    std::uint16_t crc = crc16_xmodem(data);
    out.push_back(static_cast<std::uint8_t>(crc >> 8));
    out.push_back(static_cast<std::uint8_t>(crc & 0xFF));
  } else {
    std::uint8_t sum = 0;
    for (std::uint8_t b : data) sum = static_cast<std::uint8_t>(sum + b);
    out.push_back(sum);
  }
  return out;
}

Bytes ymodem_header_data(const std::string& name, std::uint64_t size, std::uint64_t mtime) {
  Bytes out(name.begin(), name.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(name.size(), 900)));
  out.push_back(0);
  std::string rest = std::to_string(size) + " " + octal(mtime) + " 100644";
  out.insert(out.end(), rest.begin(), rest.end());
  out.resize(out.size() < 128 ? 128 : 1024, 0);
  return out;
}

awaitable<bool> confirm_cancel(XferLink& link) {
  Duration wait = std::min<Duration>(link.options().timeout, std::chrono::seconds(1));
  auto b = co_await read_byte_or_timeout(link, link.now() + wait);
  if (!b) co_return false;
  if (*b == CAN) co_return true;
  link.unread_byte();
  co_return false;
}

awaitable<bool> wait_for_start(XferLink& link, Instant deadline) {
  for (;;) {
    std::uint8_t b = co_await link.read_byte(deadline);
    if (b == CRC_START) co_return true;
    if (b == NAK) co_return false;
    if (b == CAN && co_await confirm_cancel(link)) throw XferError::cancelled();
  }
}

awaitable<void> send_block(XferLink& link, std::span<const std::uint8_t> block) {
  const std::uint32_t limit = link.options().max_errors;
  for (std::uint32_t attempts = 0;; ++attempts) {
    if (attempts > limit) throw XferError::too_many_errors();
    co_await link.write_all(block);
    Instant deadline = link.deadline();
    for (;;) {
      auto b = co_await read_byte_or_timeout(link, deadline);
      if (!b || *b == NAK) break;
      if (*b == ACK) co_return;
      if (*b == CAN && co_await confirm_cancel(link)) throw XferError::cancelled();
    }
  }
}

namespace {

// The end of a YMODEM batch: an empty header, written at most three times.
// Silence or a hang-up after it means the receiver has finished.
awaitable<void> send_end_of_batch(XferLink& link, bool crc_mode) {
  std::array<std::uint8_t, 128> empty{};
  Bytes block = make_block(0, empty, crc_mode);
  for (int writes = 0;; ++writes) {
    if (writes == 3) throw XferError::too_many_errors();
    co_await link.write_all(block);
    Instant deadline = link.deadline();
    bool again = false;
    while (!again) {
      std::uint8_t b = co_await link.read_byte(deadline);
      if (b == ACK) co_return;
      if (b == NAK || b == CRC_START) again = true;
      else if (b == CAN && co_await confirm_cancel(link)) throw XferError::cancelled();
    }
  }
}

}  // namespace

awaitable<std::vector<SentFile>> xymodem_send(XferLink& link,
                                              const std::vector<std::filesystem::path>& files,
                                              XferProtocol protocol, ProgressFn& progress) {
  const bool ymodem = protocol == XferProtocol::Ymodem;
  bool crc = co_await wait_for_start(link, link.now() + link.options().start_timeout);

  std::vector<SentFile> results;
  std::array<std::uint8_t, 1024> buf{};
  for (std::size_t index = 0; index < files.size(); ++index) {
    const auto& path = files[index];
    std::shared_ptr<InputFile> file = co_await open_input(link.options().file_work, path);
    const std::uint64_t size = file->size();
    const std::string name = send_name(path);
    if (progress) progress({size, name, index, 0});

    if (ymodem) {
      Bytes header = make_block(0, ymodem_header_data(name, size, file->mtime()), crc);
      co_await send_block(link, header);
      // A receiver that stays quiet after the header keeps the mode it chose.
      std::optional<bool> mode;
      try {
        mode = co_await wait_for_start(link, link.deadline());
      } catch (const XferError& e) {
        if (e.kind() != XferErrorKind::TimedOut) throw;
      }
      if (mode) crc = *mode;
    }

    std::uint8_t number = 1;
    std::uint64_t sent = 0;
    for (;;) {
      std::size_t block_size =
          (crc && protocol != XferProtocol::Xmodem && saturating_sub(size, sent) >= 897) ? 1024 : 128;
      std::size_t n = co_await read_input(link.options().file_work, file, std::span(buf.data(), block_size));
      if (n == 0) break;
      std::fill(buf.begin() + static_cast<std::ptrdiff_t>(n),
                buf.begin() + static_cast<std::ptrdiff_t>(block_size), SUB);
      Bytes block = make_block(number, std::span(buf.data(), block_size), crc);
      co_await send_block(link, block);
      ++number;
      sent += n;
      if (progress) progress({size, name, index, sent});
    }
    const std::uint8_t eot = EOT;
    co_await send_block(link, std::span(&eot, 1));
    results.push_back({path, sent, false});
    if (ymodem) crc = co_await wait_for_start(link, link.deadline());
  }

  if (ymodem) {
    try {
      co_await send_end_of_batch(link, crc);
    } catch (const XferError& e) {
      if (e.kind() != XferErrorKind::TimedOut && e.kind() != XferErrorKind::Closed) throw;
    }
  }
  co_return results;
}

FileInfo parse_file_info(std::span<const std::uint8_t> bytes) {
  FileInfo info;
  auto nul = std::find(bytes.begin(), bytes.end(), 0);
  info.name = utf8_lossy(std::span(bytes.begin(), nul));
  if (nul == bytes.end()) return info;
  auto field_begin = nul + 1;
  auto field_end = std::find(field_begin, bytes.end(), 0);
  std::string field = utf8_lossy(std::span(field_begin, field_end));

  // The first run of characters that are not white space.
  std::size_t i = 0, start = 0, end = 0;
  bool in_run = false;
  while (i < field.size()) {
    std::size_t at = i;
    char32_t c = next_code_point(field, i);
    if (is_unicode_space(c)) {
      if (in_run) break;
    } else {
      if (!in_run) start = at;
      in_run = true;
      end = i;
    }
  }
  if (!in_run) return info;
  std::string_view token = std::string_view(field).substr(start, end - start);
  if (!token.empty() && token.front() == '+') token.remove_prefix(1);
  if (token.empty()) return info;
  std::uint64_t v = 0;
  for (char ch : token) {
    if (ch < '0' || ch > '9') return info;
    std::uint64_t d = static_cast<std::uint64_t>(ch - '0');
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return info;
    v = v * 10 + d;
  }
  info.size = v;
  return info;
}

awaitable<BlockResult> read_block(XferLink& link, Instant first_deadline, bool crc_mode,
                                  Bytes& buffer) {
  std::size_t len = 0;
  while (len == 0) {
    std::uint8_t b = co_await link.read_byte(first_deadline);
    if (b == SOH) len = 128;
    else if (b == STX) len = 1024;
    else if (b == EOT) co_return BlockResult{BlockKind::Eot, 0};
    else if (b == CAN && co_await confirm_cancel(link)) throw XferError::cancelled();
  }

  const Instant deadline = link.now() + link.options().timeout;
  buffer.clear();
  std::array<std::uint8_t, 2> head{}, check{};
  const std::size_t check_len = crc_mode ? 2 : 1;
  const std::size_t total = 2 + len + check_len;
  unsigned cans = 0;
  bool timed_out = false;
  try {
    for (std::size_t k = 0; k < total; ++k) {
      if (!link.has_buffered()) co_await link.fill(deadline);
      std::uint8_t b = link.take();
      cans = b == CAN ? cans + 1 : 0;
      if (k < 2) head[k] = b;
      else if (k < 2 + len) buffer.push_back(b);
      else check[k - 2 - len] = b;
    }
  } catch (const XferError& e) {
    if (e.kind() != XferErrorKind::TimedOut) throw;
    timed_out = true;
  }
  if (timed_out) {
    if (cans >= 5) throw XferError::cancelled();
    throw XferError::timed_out();
  }

  if (crc_mode) {
    std::uint16_t crc = crc16_xmodem(buffer);
    if (crc != ((check[0] << 8) | check[1])) co_return BlockResult{BlockKind::Bad, 0};
  } else {
    std::uint8_t sum = 0;
    for (std::uint8_t b : buffer) sum = static_cast<std::uint8_t>(sum + b);
    if (sum != check[0]) co_return BlockResult{BlockKind::Bad, 0};
  }
  if ((head[0] ^ head[1]) != 0xFF) co_return BlockResult{BlockKind::Bad, 0};
  co_return BlockResult{BlockKind::Data, head[0]};
}

awaitable<void> purge_input(XferLink& link) {
  link.discard_buffered();
  Duration quiet = std::clamp<Duration>(link.options().timeout / 4, std::chrono::milliseconds(50),
                                        std::chrono::seconds(1));
  for (;;) {
    IoResult r = co_await link.read_raw(link.now() + quiet);
    link.discard_buffered();
    if (r.ec) {
      if (r.ec == std::errc::timed_out) co_return;
      throw XferError::io(r.ec);
    }
    if (r.bytes == 0) throw XferError::closed();
  }
}

awaitable<std::vector<ReceivedFile>> xymodem_receive(XferLink& link,
                                                     const std::filesystem::path& folder,
                                                     std::uint64_t size_limit,
                                                     ProgressFn& progress, bool ymodem) {
  const XferOptions& opt = link.options();
  bool crc = ymodem || !opt.xmodem_checksum;
  Bytes block;
  block.reserve(1024);
  std::uint8_t expected = ymodem ? 0 : 1;
  bool in_file = !ymodem;
  bool started = false;
  bool eot_seen = false;
  std::uint32_t errors = 0;
  std::uint32_t start_tries = 0;
  std::uint64_t total = 0;
  std::shared_ptr<OutputFile> current;
  std::optional<std::uint64_t> current_size;
  Bytes held;
  bool has_held = false;
  std::vector<ReceivedFile> results;
  const Instant start_deadline = link.now() + opt.start_timeout;
  const Duration first_wait = std::min<Duration>(opt.timeout, std::chrono::seconds(3));

  auto report = [&](std::optional<std::uint64_t> size, std::uint64_t bytes) {
    if (progress && current) progress({size, current->stored_name(), results.size(), bytes});
  };
  // Counts stored bytes against the limit before they are written.
  auto store = [&](std::span<const std::uint8_t> data) -> boost::asio::awaitable<void> {
    if (data.size() > size_limit - total) throw XferError::too_big();  // total never passes it
    total += data.size();
    co_await write_output(opt.file_work, current, data);
  };
  auto start_char = [&]() -> std::uint8_t { return crc ? CRC_START : NAK; };

  if (!ymodem) current = co_await open_output(opt.file_work, folder, opt.xmodem_name);
  co_await write_byte(link, start_char());

  for (;;) {
    Instant deadline = link.now() + (started ? opt.timeout : first_wait);
    BlockResult r;
    bool timed_out = false;
    try {
      r = co_await read_block(link, deadline, crc, block);
    } catch (const XferError& e) {
      if (e.kind() != XferErrorKind::TimedOut) throw;
      timed_out = true;
    }
    if (timed_out) {
      if (!started) {
        if (link.now() >= start_deadline) throw XferError::timed_out();
        ++start_tries;
        if (!ymodem && crc && start_tries >= 3) crc = false;
        co_await write_byte(link, start_char());
        continue;
      }
      r.kind = BlockKind::Bad;
    }

    if (r.kind == BlockKind::Bad) {
      if (++errors > opt.max_errors) throw XferError::too_many_errors();
      co_await purge_input(link);
      co_await write_byte(link, in_file ? NAK : start_char());
      continue;
    }

    if (r.kind == BlockKind::Eot) {
      if (!in_file) {
        co_await write_ack_c(link);
        continue;
      }
      if (!eot_seen) {
        started = true;
        eot_seen = true;
        co_await write_byte(link, NAK);
        continue;
      }
      eot_seen = false;
      // The file is finished.
      if (has_held) {
        while (!held.empty() && held.back() == SUB) held.pop_back();
        co_await store(held);
        held.clear();
        has_held = false;
      }
      std::string stored = current->stored_name();
      ReceivedFile rf = co_await finish_output(opt.file_work, std::move(current));
      current.reset();
      if (progress) progress({rf.size, stored, results.size(), rf.size});
      results.push_back(std::move(rf));
      if (!ymodem) {
        co_await write_byte(link, ACK);
        co_return results;
      }
      co_await write_ack_c(link);
      expected = 0;
      in_file = false;
      errors = 0;
      continue;
    }

    // A data block.
    started = true;
    eot_seen = false;
    if (ymodem && !in_file) {
      if (r.number != 0) {
        if (results.empty())
          throw XferError::protocol("expected a Ymodem header (sender using Xmodem?)");
        co_await write_byte(link, ACK);
        continue;
      }
      if (block.empty() || block[0] == 0) {
        co_await write_byte(link, ACK);
        co_return results;
      }
      FileInfo info = parse_file_info(block);
      if (info.size && *info.size > saturating_sub(size_limit, total)) throw XferError::too_big();
      if (current) co_await drop_output(opt.file_work, std::move(current));
      current = co_await open_output(opt.file_work, folder, info.name);
      current_size = info.size;
      held.clear();
      has_held = false;
      if (progress) progress({info.size, current->stored_name(), results.size(), 0});
      expected = 1;
      in_file = true;
      errors = 0;
      co_await write_ack_c(link);
      continue;
    }

    if (r.number == expected) {
      ++expected;
      errors = 0;
      if (current_size) {
        std::uint64_t room = saturating_sub(*current_size, current->written());
        if (block.size() > room) block.resize(static_cast<std::size_t>(room));
        co_await store(block);
      } else {
        // With no size announced the last block's padding is only known at
        // EOT, so each block waits for the next one before it is written.
        if (has_held) co_await store(held);
        held.swap(block);
        has_held = true;
      }
      report(current_size, current->written() + (has_held ? held.size() : 0));
      co_await write_byte(link, ACK);
      continue;
    }
    if (ymodem && r.number == 0 && expected == 1) {
      co_await write_ack_c(link);
      continue;
    }
    if (r.number == static_cast<std::uint8_t>(expected - 1)) {
      co_await write_byte(link, ACK);
      continue;
    }
    throw XferError::protocol("block numbers out of sequence");
  }
}

}  // namespace xfer
