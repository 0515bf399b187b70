#include "xfer/zmodem.hpp"

#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>
#include <string>

#include "xfer/filework.hpp"
#include "xfer/xymodem.hpp"

namespace xfer {

using boost::asio::awaitable;

namespace {

constexpr std::array<std::uint32_t, 256> make_crc32_table() {
  std::array<std::uint32_t, 256> t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : (c >> 1);
    t[i] = c;
  }
  return t;
}
constexpr auto kCrc32 = make_crc32_table();

// Bytes that are always escaped, and with ESCCTL also every control byte.
constexpr std::array<std::array<bool, 256>, 2> make_escape_tables() {
  std::array<std::array<bool, 256>, 2> t{};
  for (int b = 0; b < 256; ++b) {
    bool fixed = b == 0x0D || b == 0x10 || b == 0x11 || b == 0x13 || b == 0x18 || b == 0x8D ||
                 b == 0x90 || b == 0x91 || b == 0x93;
    t[0][b] = fixed;
    t[1][b] = fixed || (b & 0x60) == 0;
  }
  return t;
}
constexpr auto kEscape = make_escape_tables();

// Bytes a reader cannot copy straight into a subpacket's data.
constexpr std::array<bool, 256> make_special_table() {
  std::array<bool, 256> t{};
  t[ZDLE] = t[XON] = t[XOFF] = t[0x91] = t[0x93] = true;
  return t;
}
constexpr auto kSpecial = make_special_table();

// How many bytes at the start of `s` are ordinary (kSpecial false): every
// byte of a received file passes here, so sixteen are looked at at once.
std::size_t plain_run(std::span<const std::uint8_t> s) {
  using V = std::uint8_t __attribute__((vector_size(16)));
  const std::uint8_t* p = s.data();
  std::size_t n = 0;
  for (; s.size() - n >= 16; n += 16) {
    V v;
    std::memcpy(&v, p + n, sizeof v);
    const V low = v & std::uint8_t(0x7F);  // XON and XOFF count with either parity
    const auto hit = (v == std::uint8_t(ZDLE)) | (low == std::uint8_t(XON)) | (low == std::uint8_t(XOFF));
    std::uint64_t lanes[2];
    std::memcpy(lanes, &hit, sizeof lanes);
    if (lanes[0]) return n + static_cast<std::size_t>(std::countr_zero(lanes[0]) / 8);
    if (lanes[1]) return n + 8 + static_cast<std::size_t>(std::countr_zero(lanes[1]) / 8);
  }
  while (n < s.size() && !kSpecial[p[n]]) ++n;
  return n;
}

bool is_flow_control(std::uint8_t b) { return b == XON || b == XOFF || b == 0x91 || b == 0x93; }

std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }
std::uint32_t low32(std::uint64_t v) { return static_cast<std::uint32_t>(v & 0xFFFFFFFFu); }

void put_raw(std::array<std::uint8_t, 9>& raw, std::uint8_t frame_type, std::uint32_t value) {
  raw[0] = frame_type;
  raw[1] = static_cast<std::uint8_t>(value);
  raw[2] = static_cast<std::uint8_t>(value >> 8);
  raw[3] = static_cast<std::uint8_t>(value >> 16);
  raw[4] = static_cast<std::uint8_t>(value >> 24);
}

bool has_subpacket(std::uint8_t frame_type) {
  return frame_type == ZSINIT || frame_type == ZFILE || frame_type == ZDATA ||
         frame_type == ZCOMMAND;
}

int hex_value(std::uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<EscapedByte> decode_after_zdle(std::uint8_t b) {
  if (b >= ZCRCE && b <= ZCRCW) return EscapedByte{EscapedByte::End, b};
  if (b == ZRUB0) return EscapedByte{EscapedByte::Data, 0x7F};
  if (b == ZRUB1) return EscapedByte{EscapedByte::Data, 0xFF};
  if ((b & 0x60) == 0x40) return EscapedByte{EscapedByte::Data, static_cast<std::uint8_t>(b ^ 0x40)};
  return EscapedByte{EscapedByte::Bad, b};
}

// A header, or nothing when the deadline passed.
awaitable<std::optional<ZHeader>> read_header_or_timeout(ZmodemCtx& ctx, Instant deadline) {
  try {
    co_return co_await read_header(ctx, deadline);
  } catch (const XferError& e) {
    if (e.kind() != XferErrorKind::TimedOut) throw;
  }
  co_return std::nullopt;
}

}  // namespace

std::uint32_t crc32_update(std::uint32_t crc, std::span<const std::uint8_t> data) {
  // zlib's table-driven CRC-32 is the same CRC and several times faster than
  // a byte loop; short inputs (headers) use the table here.
  if (data.size() >= 64) {
    return static_cast<std::uint32_t>(
        ::crc32(crc, data.data(), static_cast<uInt>(data.size())));
  }
  std::uint32_t c = ~crc;
  for (std::uint8_t b : data) c = kCrc32[(c ^ b) & 0xFF] ^ (c >> 8);
  return ~c;
}

void zdle_escape(Bytes& out, std::span<const std::uint8_t> bytes, bool escape_controls) {
  const auto& table = kEscape[escape_controls ? 1 : 0];
  const std::size_t old = out.size();
  out.resize(old + 2 * bytes.size());
  std::uint8_t* p = out.data() + old;
  for (std::uint8_t b : bytes) {
    if (table[b]) {
      *p++ = ZDLE;
      *p++ = static_cast<std::uint8_t>(b ^ 0x40);
    } else {
      *p++ = b;
    }
  }
  out.resize(static_cast<std::size_t>(p - out.data()));
}

Bytes build_hex_header(std::uint8_t frame_type, std::uint32_t value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::array<std::uint8_t, 9> raw{};
  put_raw(raw, frame_type, value);
  std::uint16_t crc = crc16_xmodem(std::span(raw.data(), 5));
  raw[5] = static_cast<std::uint8_t>(crc >> 8);
  raw[6] = static_cast<std::uint8_t>(crc);
  Bytes out = {ZPAD, ZPAD, ZDLE, ZHEX};
  for (int i = 0; i < 7; ++i) {
    out.push_back(static_cast<std::uint8_t>(kDigits[raw[i] >> 4]));
    out.push_back(static_cast<std::uint8_t>(kDigits[raw[i] & 0xF]));
  }
  out.push_back(0x0D);
  out.push_back(0x8A);
  if (frame_type != ZACK && frame_type != ZFIN) out.push_back(XON);
  return out;
}

Bytes build_binary_header(std::uint8_t frame_type, std::uint32_t value, bool use_crc32,
                          bool escape_controls) {
  std::array<std::uint8_t, 9> raw{};
  put_raw(raw, frame_type, value);
  std::size_t n;
  if (use_crc32) {
    std::uint32_t crc = crc32_of(std::span(raw.data(), 5));
    for (int i = 0; i < 4; ++i) raw[5 + i] = static_cast<std::uint8_t>(crc >> (8 * i));
    n = 9;
  } else {
    std::uint16_t crc = crc16_xmodem(std::span(raw.data(), 5));
    raw[5] = static_cast<std::uint8_t>(crc >> 8);
    raw[6] = static_cast<std::uint8_t>(crc);
    n = 7;
  }
  Bytes out = {ZPAD, ZDLE, use_crc32 ? ZBIN32 : ZBIN};
  zdle_escape(out, std::span(raw.data(), n), escape_controls);
  return out;
}

void build_subpacket(Bytes& out, std::span<const std::uint8_t> data, std::uint8_t end,
                     bool use_crc32, bool escape_controls) {
  zdle_escape(out, data, escape_controls);
  out.push_back(ZDLE);
  out.push_back(end);
  std::array<std::uint8_t, 4> check{};
  std::size_t n;
  if (use_crc32) {
    std::uint32_t crc = crc32_update(crc32_update(0, data), std::span(&end, 1));
    for (int i = 0; i < 4; ++i) check[i] = static_cast<std::uint8_t>(crc >> (8 * i));
    n = 4;
  } else {
    std::uint16_t crc = crc16_xmodem(std::span(&end, 1), crc16_xmodem(data));
    check[0] = static_cast<std::uint8_t>(crc >> 8);
    check[1] = static_cast<std::uint8_t>(crc);
    n = 2;
  }
  zdle_escape(out, std::span(check.data(), n), escape_controls);
  if (end == ZCRCW) out.push_back(XON);
}

awaitable<void> send_hex_header(ZmodemCtx& ctx, std::uint8_t frame_type, std::uint32_t value) {
  Bytes h = build_hex_header(frame_type, value);
  co_await ctx.link.write_all(h);
}

awaitable<void> send_binary_header(ZmodemCtx& ctx, std::uint8_t frame_type,
                                   std::uint32_t value) {
  Bytes h = build_binary_header(frame_type, value, ctx.use_crc32, ctx.escape_controls);
  co_await ctx.link.write_all(h);
}

awaitable<EscapedByte> read_escaped_byte(ZmodemCtx& ctx, Instant deadline) {
  XferLink& link = ctx.link;
  for (;;) {
    if (!link.has_buffered()) co_await link.fill(deadline);
    std::uint8_t b = link.take();
    if (is_flow_control(b)) continue;
    if (b != ZDLE) co_return EscapedByte{EscapedByte::Data, b};
    break;
  }
  for (;;) {
    if (!link.has_buffered()) co_await link.fill(deadline);
    std::uint8_t b = link.take();
    if (is_flow_control(b)) continue;
    co_return *decode_after_zdle(b);
  }
}

awaitable<ZHeader> read_header(ZmodemCtx& ctx, Instant deadline) {
  XferLink& link = ctx.link;
  const ZHeader bad{};
  for (;;) {
    // Search for ZPAD, then ZDLE after any number of ZPADs.
    if (!link.has_buffered()) co_await link.fill(deadline);
    std::uint8_t b = link.take();
    if (b != ZPAD) continue;
    do {
      if (!link.has_buffered()) co_await link.fill(deadline);
      b = link.take();
    } while (b == ZPAD);
    if (b != ZDLE) continue;
    if (!link.has_buffered()) co_await link.fill(deadline);
    std::uint8_t kind = link.take();
    if (kind != ZBIN && kind != ZBIN32 && kind != ZHEX) continue;

    std::array<std::uint8_t, 9> raw{};
    ZHeader h;
    if (kind == ZBIN || kind == ZBIN32) {
      const std::size_t n = kind == ZBIN32 ? 9 : 7;
      for (std::size_t i = 0; i < n; ++i) {
        EscapedByte e = co_await read_escaped_byte(ctx, deadline);
        if (e.kind != EscapedByte::Data) co_return bad;
        raw[i] = e.byte;
      }
      if (kind == ZBIN32) {
        std::uint32_t crc = crc32_of(std::span(raw.data(), 5));
        std::uint32_t got = raw[5] | (raw[6] << 8) | (raw[7] << 16) |
                            (static_cast<std::uint32_t>(raw[8]) << 24);
        if (crc != got) co_return bad;
        h.kind = HeaderKind::Crc32;
      } else {
        std::uint16_t crc = crc16_xmodem(std::span(raw.data(), 5));
        if (crc != ((raw[5] << 8) | raw[6])) co_return bad;
        h.kind = HeaderKind::Crc16;
      }
      h.frame_type = raw[0];
      std::copy(raw.begin() + 1, raw.begin() + 5, h.data.begin());
      co_return h;
    }

    // Hex header: 14 digits straight from the link.
    for (int i = 0; i < 7; ++i) {
      int v[2];
      for (int k = 0; k < 2; ++k) {
        if (!link.has_buffered()) co_await link.fill(deadline);
        v[k] = hex_value(link.take());
        if (v[k] < 0) co_return bad;
      }
      raw[i] = static_cast<std::uint8_t>((v[0] << 4) | v[1]);
    }
    std::uint16_t crc = crc16_xmodem(std::span(raw.data(), 5));
    if (crc != ((raw[5] << 8) | raw[6])) co_return bad;
    h.kind = HeaderKind::Crc16;
    h.frame_type = raw[0];
    std::copy(raw.begin() + 1, raw.begin() + 5, h.data.begin());

    // The line end: waited for briefly where a subpacket follows (so its
    // bytes are not taken for data), only looked at otherwise.
    static constexpr std::uint8_t kLineEnd[2] = {0x0D, 0x0A};
    if (has_subpacket(h.frame_type)) {
      for (std::uint8_t want : kLineEnd) {
        Instant dl = std::min(deadline, link.now() + std::chrono::milliseconds(500));
        std::optional<std::uint8_t> got;
        try {
          got = co_await link.read_byte(dl);
        } catch (const XferError& e) {
          if (e.kind() != XferErrorKind::TimedOut) throw;
        }
        if (!got) break;
        if ((*got & 0x7F) != want) {
          link.unread_byte();
          break;
        }
      }
    } else {
      for (std::uint8_t want : kLineEnd) {
        std::optional<std::uint8_t> next = link.peek_now();
        if (!next || (*next & 0x7F) != want) break;
        link.take();
      }
    }
    co_return h;
  }
}

namespace {

enum class Scan { More, End, Bad };

// Decodes the subpacket bytes `link` holds into `buf` (at most `max`), up
// to its end code or until the buffer is empty, without waiting. A plain
// function rather than part of the coroutine: this is the loop every byte
// of a received file goes through.
Scan scan_subpacket(XferLink& link, Bytes& buf, std::size_t max, bool& after_zdle, std::uint8_t& end) {
  while (link.has_buffered()) {
    if (!after_zdle) {
      // Runs of ordinary bytes are copied in one go.
      auto span = link.buffered();
      const std::size_t k = std::min(plain_run(span), max - buf.size());
      if (k > 0) {
        buf.insert(buf.end(), span.begin(), span.begin() + static_cast<std::ptrdiff_t>(k));
        link.skip_plain(k);
        continue;
      }
    }
    std::uint8_t b = link.take();
    if (is_flow_control(b)) continue;
    if (!after_zdle) {
      if (b != ZDLE) {
        // An ordinary byte reaches here only when the buffer is full.
        if (buf.size() >= max) return Scan::Bad;
        buf.push_back(b);
        continue;
      }
      after_zdle = true;
      continue;
    }
    after_zdle = false;
    EscapedByte e = *decode_after_zdle(b);
    if (e.kind == EscapedByte::Bad) return Scan::Bad;
    if (e.kind == EscapedByte::End) {
      end = e.byte;
      return Scan::End;
    }
    if (buf.size() >= max) return Scan::Bad;
    buf.push_back(e.byte);
  }
  return Scan::More;
}

// The next escaped byte when `link` already holds all of it (a ZDLE with
// its byte, flow control skipped); none, with nothing taken that matters,
// when it must wait.
std::optional<EscapedByte> buffered_escaped_byte(XferLink& link) {
  for (;;) {
    auto span = link.buffered();
    if (span.empty()) return std::nullopt;
    if (is_flow_control(span[0])) {
      link.take();
      continue;
    }
    if (span[0] != ZDLE) return EscapedByte{EscapedByte::Data, link.take()};
    if (span.size() < 2 || is_flow_control(span[1])) return std::nullopt;
    link.take();
    return *decode_after_zdle(link.take());
  }
}

}  // namespace

awaitable<SubpacketEnd> read_subpacket(ZmodemCtx& ctx, Instant deadline, bool use_crc32) {
  constexpr std::size_t kMax = 16384;
  XferLink& link = ctx.link;
  Bytes& buf = ctx.buffer;
  buf.clear();
  const SubpacketEnd bad{};
  bool after_zdle = false;
  std::uint8_t end = 0;
  for (;;) {
    if (!link.has_buffered()) co_await link.fill(deadline);
    const Scan r = scan_subpacket(link, buf, kMax, after_zdle, end);
    if (r == Scan::Bad) co_return bad;
    if (r == Scan::End) break;
  }

  std::array<std::uint8_t, 4> check{};
  const std::size_t n = use_crc32 ? 4 : 2;
  for (std::size_t i = 0; i < n; ++i) {
    std::optional<EscapedByte> got = buffered_escaped_byte(link);
    if (!got) got = co_await read_escaped_byte(ctx, deadline);
    if (got->kind != EscapedByte::Data) co_return bad;
    check[i] = got->byte;
  }
  bool ok;
  if (use_crc32) {
    std::uint32_t crc = crc32_update(crc32_update(0, buf), std::span(&end, 1));
    std::uint32_t got = check[0] | (check[1] << 8) | (check[2] << 16) |
                        (static_cast<std::uint32_t>(check[3]) << 24);
    ok = crc == got;
  } else {
    std::uint16_t crc = crc16_xmodem(std::span(&end, 1), crc16_xmodem(buf));
    ok = crc == ((check[0] << 8) | check[1]);
  }
  co_return SubpacketEnd{!ok, end};
}

// ---- Sender ----

std::uint64_t widen_position(std::uint32_t p, std::uint64_t reference) {
  constexpr std::uint64_t kWindow = 1ull << 32;
  const std::uint64_t base = (reference & ~(kWindow - 1)) | p;
  std::uint64_t best = base;
  std::uint64_t best_dist = base > reference ? base - reference : reference - base;
  auto consider = [&](std::uint64_t cand) {
    std::uint64_t dist = cand > reference ? cand - reference : reference - cand;
    if (dist < best_dist || (dist == best_dist && cand < best)) {
      best = cand;
      best_dist = dist;
    }
  };
  if (base >= kWindow) consider(base - kWindow);
  if (base <= UINT64_MAX - kWindow) consider(base + kWindow);
  return best;
}

void note_ack(SendCursor& c, std::uint32_t p) {
  std::uint64_t d = widen_position(p, c.sent);
  d = std::min(std::max(d, c.acked), c.sent);
  c.acked = d;
  if (d > c.furthest) {
    c.furthest = d;
    c.errors = 0;
  }
}

bool note_reposition(SendCursor& c, std::uint32_t p) {
  std::uint64_t d = std::min(widen_position(p, c.sent), std::max(c.sent, c.sent_most));
  if (d == c.start && c.sent == c.start) return false;
  if (d > c.furthest) {
    c.furthest = d;
    c.errors = 1;
  } else {
    ++c.errors;
  }
  if (c.errors > c.max_errors) throw XferError::too_many_errors();
  c.start = d;
  c.block = c.block / 2 >= 257 ? c.block / 2 : 256;
  c.good_blocks = 0;
  return true;
}

std::uint32_t file_crc32(InputFile& file, std::uint32_t n) {
  file.seek(0);
  std::vector<std::uint8_t> chunk(65536);
  std::uint32_t crc = 0;
  std::uint64_t left = n == 0 ? UINT64_MAX : n;
  while (left > 0) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
    std::size_t got = file.read_up_to(std::span(chunk.data(), want));
    crc = crc32_update(crc, std::span(chunk.data(), got));
    left -= got;
    if (got < want) break;
  }
  return crc;
}

namespace {

std::string octal_text(std::uint64_t v) {
  if (v == 0) return "0";
  std::string s;
  while (v) {
    s.insert(s.begin(), static_cast<char>('0' + (v & 7)));
    v >>= 3;
  }
  return s;
}

Bytes file_information(const std::string& name, std::uint64_t size, std::uint64_t mtime,
                       std::uint64_t files_left, std::uint64_t bytes_left) {
  Bytes out(name.begin(), name.end());
  out.push_back(0);
  std::string rest = std::to_string(size) + " " + octal_text(mtime) + " 100644 0 " +
                     std::to_string(files_left) + " " + std::to_string(bytes_left);
  out.insert(out.end(), rest.begin(), rest.end());
  out.push_back(0);
  return out;
}

std::uint64_t size_by_path(const std::filesystem::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0 || st.st_size < 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

// What the receiver's ZRINIT allows: the bytes it takes before it must
// answer (0: a full stream), and how often to ask for an acknowledgement.
struct SendWindow {
  std::uint64_t window = 0;
  std::uint64_t ack_interval = 0;
};

// One file of a batch as the sender holds it.
struct OutgoingFile {
  const std::filesystem::path& path;
  std::shared_ptr<InputFile> file;
  std::uint64_t size = 0;
  std::string name;
  std::size_t index = 0;
};

// Session start: ZRQINIT until the receiver answers ZRINIT, whose flags set
// the checksum, the escaping and the window.
awaitable<SendWindow> send_session_start(ZmodemCtx& ctx) {
  XferLink& link = ctx.link;
  const XferOptions& opt = link.options();

  // Handshake.
  {
    Bytes first = {'r', 'z', '\r'};
    Bytes rq = build_hex_header(ZRQINIT, 0);
    first.insert(first.end(), rq.begin(), rq.end());
    co_await link.write_all(first);
  }
  const Instant start_deadline = link.now() + opt.start_timeout;
  ZHeader rinit;
  for (;;) {
    auto h = co_await read_header_or_timeout(ctx, std::min(start_deadline, link.deadline()));
    if (!h || h->kind == HeaderKind::Bad) {
      if (link.now() >= start_deadline) throw XferError::timed_out();
      co_await send_hex_header(ctx, ZRQINIT, 0);
      continue;
    }
    if (h->frame_type == ZRINIT) {
      rinit = *h;
      break;
    }
    if (h->frame_type == ZRQINIT)
      throw XferError::protocol("the other side is sending, not receiving");
    if (h->frame_type == ZABORT || h->frame_type == ZCAN) throw XferError::cancelled();
    if (h->frame_type == ZCHALLENGE) {
      co_await send_hex_header(ctx, ZACK, h->value());
      continue;
    }
    co_await send_hex_header(ctx, ZRQINIT, 0);
  }
  const std::uint64_t bufsize = rinit.data[0] + 256u * rinit.data[1];
  const std::uint8_t zf0 = rinit.data[3];
  ctx.use_crc32 = (zf0 & CANFC32) != 0;
  ctx.escape_controls = (zf0 & ESCCTL) != 0;
  std::uint64_t window;
  if ((zf0 & CANFDX) && (zf0 & CANOVIO))
    window = bufsize;
  else
    window = bufsize ? bufsize : 1024;
  // A receiver that takes a full stream (window 0) is sent ZCRCG throughout,
  // unless a window of our own is set; acknowledgements are asked only after
  // a reposition, and at the end of each frame.
  const std::uint64_t ack_interval = window == 0 ? opt.zmodem_window : 0;
  co_return SendWindow{window, ack_interval};
}

// File header: ZFILE with the file's information, repeated until the
// receiver names the offset to start from. Nothing when it declines the file.
awaitable<std::optional<std::uint64_t>> send_file_header(ZmodemCtx& ctx, const OutgoingFile& f,
                                                         const Bytes& info,
                                                         ProgressFn& progress) {
  XferLink& link = ctx.link;
  const XferOptions& opt = link.options();
  Bytes offer = build_binary_header(ZFILE, 0x01000000u, ctx.use_crc32, ctx.escape_controls);
  build_subpacket(offer, info, ZCRCW, ctx.use_crc32, ctx.escape_controls);
  co_await link.write_all(offer);
  if (progress) progress({f.size, f.name, f.index, 0});

  // The offer's answer.
  std::optional<std::uint64_t> first;
  bool skipped = false;
  std::uint32_t offer_errors = 0;
  while (!first && !skipped) {
    auto h = co_await read_header_or_timeout(ctx, link.deadline());
    std::uint8_t t = h && h->kind != HeaderKind::Bad ? h->frame_type : 0xFF;
    if (t == ZRPOS) {
      first = std::min<std::uint64_t>(h->value(), f.size);
    } else if (t == ZSKIP || t == ZFERR) {
      skipped = true;
    } else if (t == ZRINIT || t == ZACK) {
    } else if (t == ZCRC) {
      // The whole file (or its start) is read for it: a job of its own.
      auto crc = std::make_shared<std::uint32_t>(0);
      auto job = [file = f.file, crc, n = h->value()] { *crc = file_crc32(*file, n); };
      co_await run_file_work(opt.file_work, std::move(job));
      co_await send_hex_header(ctx, ZCRC, *crc);
    } else if (t == ZABORT || t == ZCAN) {
      throw XferError::cancelled();
    } else {
      if (++offer_errors > opt.max_errors) throw XferError::too_many_errors();
      co_await link.write_all(offer);
    }
  }
  co_return first;
}

// Data phase and end of file: the file from offset `first` in frames, going
// back where the receiver asks, until it takes the ZEOF with a ZRINIT or
// skips the file.
awaitable<SentFile> send_file_data(ZmodemCtx& ctx, const OutgoingFile& f, std::uint64_t first,
                                   const SendWindow& w, ProgressFn& progress) {
  XferLink& link = ctx.link;
  const XferOptions& opt = link.options();
  const std::uint64_t window = w.window;
  const std::uint64_t ack_interval = w.ack_interval;
  const std::uint64_t size = f.size;
  const std::shared_ptr<InputFile>& file = f.file;
  const std::string& name = f.name;
  const std::size_t index = f.index;
  std::array<std::uint8_t, 1024> data{};
  Bytes out;
  out.reserve(2064);

  SendCursor c;
  c.start = c.sent = c.acked = c.furthest = c.sent_most = first;
  c.max_errors = opt.max_errors;
  bool frame_open = false;
  std::uint8_t last_end = 0;
  std::uint64_t frame_bytes = 0;
  std::uint32_t frame_subs = 0;
  std::optional<std::uint32_t> pending;
  bool ask_after_restart = false;  // the first subpacket after a reposition asks for a ZACK
  bool restarted = false;
  enum class Step { Restart, Stream, AckWait, EndOfFile, Skipped, Done } step = Step::Restart;
  std::uint32_t eof_errors = 0;
  bool send_eof = true;
  bool skipped = false;

  while (step != Step::Done) {
    switch (step) {
      case Step::Restart: {
        // Another offset: what is still held to go out the receiver would only skip.
        if (c.start != c.sent) link.connection().discard_unsent();
        if (frame_open) {
          out.clear();
          build_subpacket(out, {}, ZCRCE, ctx.use_crc32, ctx.escape_controls);
          co_await link.write_all(out);
          frame_open = false;
        }
        file->seek(c.start);
        // The receiver confirms it is in step again; a frame that ends
        // at a window's ZCRCW is not a reposition.
        ask_after_restart = restarted && last_end != ZCRCW;
        restarted = true;
        c.sent = c.acked = c.start;
        co_await send_binary_header(ctx, ZDATA, low32(c.start));
        frame_bytes = 0;
        frame_subs = 0;
        pending.reset();
        step = Step::Stream;
        break;
      }
      case Step::Stream: {
        // Take in what the receiver has said, without waiting.
        while (step == Step::Stream) {
          std::optional<std::uint8_t> b = link.peek_now();
          if (!b) break;
          if (*b != ZPAD) {
            link.take();
            continue;
          }
          ZHeader h = co_await read_header(ctx, link.deadline());
          if (h.kind == HeaderKind::Bad) continue;
          if (h.frame_type == ZACK) note_ack(c, h.value());
          else if (h.frame_type == ZRPOS) pending = h.value();
          else if (h.frame_type == ZSKIP) step = Step::Skipped;
          else if (h.frame_type == ZABORT || h.frame_type == ZCAN) throw XferError::cancelled();
        }
        if (step != Step::Stream) break;
        if (pending) {
          std::uint32_t p = *pending;
          pending.reset();
          if (note_reposition(c, p)) {
            step = Step::Restart;
            break;
          }
        }
        const std::size_t want = static_cast<std::size_t>(c.block);
        std::size_t n = co_await read_input(opt.file_work, file, std::span(data.data(), want));
        const bool eof = n < want || c.sent + n >= size;
        c.sent += n;
        c.sent_most = std::max(c.sent_most, c.sent);
        frame_bytes += n;
        ++frame_subs;
        std::uint8_t end;
        if (eof) end = ZCRCE;
        else if (window != 0 && frame_bytes + c.block > window) end = ZCRCW;
        else if (ack_interval != 0 && frame_subs % 8 == 0) end = ZCRCQ;
        else if (ask_after_restart) end = ZCRCQ;
        else end = ZCRCG;
        ask_after_restart = false;
        out.clear();
        build_subpacket(out, std::span(data.data(), n), end, ctx.use_crc32,
                        ctx.escape_controls);
        co_await link.write_all(out);
        frame_open = end == ZCRCG || end == ZCRCQ;
        last_end = end;
        if (progress) progress({size, name, index, c.sent});
        if (++c.good_blocks == 32 && c.block < 1024) {
          c.block *= 2;
          c.good_blocks = 0;
        }
        if (eof) {
          step = Step::EndOfFile;
          eof_errors = 0;
          send_eof = true;
        } else if (end == ZCRCW || (ack_interval != 0 && c.sent - c.acked >= ack_interval)) {
          step = Step::AckWait;
        }
        break;
      }
      case Step::AckWait: {
        auto h = co_await read_header_or_timeout(ctx, link.deadline());
        if (!h) {
          if (++c.errors > c.max_errors) throw XferError::too_many_errors();
          c.start = c.acked;
          step = Step::Restart;
          break;
        }
        if (h->kind == HeaderKind::Bad) break;
        switch (h->frame_type) {
          case ZACK:
            note_ack(c, h->value());
            if (last_end == ZCRCW) {
              c.start = c.sent;
              step = Step::Restart;
            } else if (c.sent - c.acked < ack_interval) {
              step = Step::Stream;
            }
            break;
          case ZRPOS:
            if (note_reposition(c, h->value())) step = Step::Restart;
            break;
          case ZSKIP:
            step = Step::Skipped;
            break;
          case ZABORT:
          case ZCAN:
            throw XferError::cancelled();
          default:
            break;
        }
        break;
      }
      case Step::EndOfFile: {
        if (send_eof) {
          co_await send_binary_header(ctx, ZEOF, low32(c.sent));
          send_eof = false;
        }
        auto h = co_await read_header_or_timeout(ctx, link.deadline());
        std::uint8_t t = h && h->kind != HeaderKind::Bad ? h->frame_type : 0xFF;
        bool counted = false;
        if (t == ZRINIT) {
          step = Step::Done;
        } else if (t == ZACK) {
          note_ack(c, h->value());
        } else if (t == ZRPOS) {
          if (note_reposition(c, h->value())) step = Step::Restart;
          else counted = true;
        } else if (t == ZSKIP) {
          step = Step::Skipped;
        } else if (t == ZABORT || t == ZCAN) {
          throw XferError::cancelled();
        } else {
          counted = true;
        }
        if (counted) {
          if (++eof_errors > opt.max_errors) throw XferError::too_many_errors();
          send_eof = true;
        }
        break;
      }
      case Step::Skipped:
        skipped = true;
        step = Step::Done;
        break;
      case Step::Done:
        break;
    }
  }
  co_return SentFile{f.path, size - first, skipped};
}

// Session end: ZFIN until the receiver answers with its own, then "OO".
// A ZRINIT, ZACK or ZRPOS read meanwhile is a late answer from the file's
// end (a receiver answers every ZEOF it got): it is read past, not answered
// with another ZFIN, which a receiver already waiting for "OO" would take as
// noise and answer with a ZFIN of its own, perhaps after we have gone.
awaitable<void> send_session_end(ZmodemCtx& ctx) {
  XferLink& link = ctx.link;
  const XferOptions& opt = link.options();
  const std::uint32_t attempts = std::max<std::uint32_t>(opt.max_errors, 1);
  for (std::uint32_t i = 0; i < attempts; ++i) {
    co_await send_hex_header(ctx, ZFIN, 0);
    const Instant deadline = link.deadline();
    while (true) {
      std::optional<ZHeader> h;
      try {
        h = co_await read_header_or_timeout(ctx, deadline);
      } catch (const XferError& e) {
        if (e.kind() != XferErrorKind::Cancelled && e.kind() != XferErrorKind::Closed) throw;
        co_return;
      }
      if (!h || h->kind == HeaderKind::Bad) break;
      const std::uint8_t t = h->frame_type;
      if (t == ZFIN) {
        static constexpr std::uint8_t kOO[2] = {'O', 'O'};
        co_await link.write_all(kOO);
        co_return;
      }
      if (t == ZABORT || t == ZCAN) co_return;
      if (t != ZRINIT && t != ZACK && t != ZRPOS) break;
    }
  }
}

}  // namespace

awaitable<std::vector<SentFile>> zmodem_send(ZmodemCtx& ctx,
                                             const std::vector<std::filesystem::path>& files,
                                             ProgressFn& progress) {
  XferLink& link = ctx.link;
  const XferOptions& opt = link.options();
  const SendWindow window = co_await send_session_start(ctx);

  std::uint64_t bytes_left = 0;
  for (const auto& p : files) bytes_left += size_by_path(p);

  std::vector<SentFile> results;
  for (std::size_t index = 0; index < files.size(); ++index) {
    const auto& path = files[index];
    std::shared_ptr<InputFile> file = co_await open_input(opt.file_work, path);
    OutgoingFile f{path, file, file->size(), send_name(path), index};
    Bytes info = file_information(f.name, f.size, file->mtime(), files.size() - index, bytes_left);
    bytes_left = sat_sub(bytes_left, f.size);

    std::optional<std::uint64_t> first = co_await send_file_header(ctx, f, info, progress);
    if (!first) {
      results.push_back({path, 0, true});
      continue;
    }
    results.push_back(co_await send_file_data(ctx, f, *first, window, progress));
  }

  // End of the batch.
  co_await send_session_end(ctx);
  co_return results;
}

// ---- Receiver ----

namespace {

// One receiving session: what it has taken so far and the header it repeats.
struct ZmodemReceiver {
  ZmodemCtx& ctx;
  XferLink& link;
  const XferOptions& opt;
  const std::filesystem::path& folder;
  std::uint64_t size_limit;
  ProgressFn& progress;
  std::uint32_t zrinit_value;

  Bytes last_header{};
  bool started = false;
  std::uint32_t errors = 0;
  bool skipping = false;
  std::shared_ptr<OutputFile> current{};
  std::optional<std::uint64_t> current_size{};
  std::uint64_t total = 0;
  std::vector<ReceivedFile> results{};

  // Headers that the receiver repeats when the sender says nothing.
  awaitable<void> send_remembered(std::uint8_t type, std::uint32_t value) {
    last_header = build_hex_header(type, value);
    co_await link.write_all(last_header);
  }
  std::uint32_t position() const { return low32(current ? current->written() : 0); }
  void count_error() {
    if (++errors > opt.max_errors) throw XferError::too_many_errors();
  }

  awaitable<void> file_header(const ZHeader& h);
  awaitable<void> data_frame(const ZHeader& h);
  awaitable<void> end_of_file(const ZHeader& h);
  awaitable<void> session_end();
};

// File header: ZFILE names a file; it is opened, or skipped when over the
// limit. A repeated offer of the open file gets its position again.
awaitable<void> ZmodemReceiver::file_header(const ZHeader& h) {
  SubpacketEnd sp = co_await read_subpacket(ctx, link.deadline(), h.kind == HeaderKind::Crc32);
  if (sp.bad) {
    count_error();
    co_await send_remembered(ZNAK, 0);
    co_return;
  }
  FileInfo info = parse_file_info(ctx.buffer);
  if (current) {
    if (current->requested_name() == info.name) {
      co_await send_remembered(ZRPOS, position());
      co_return;
    }
    co_await drop_output(opt.file_work, std::move(current));
  }
  if (info.size && *info.size > sat_sub(size_limit, total)) {
    if (progress) progress({info.size, info.name, results.size(), 0, true});
    skipping = true;
    co_await send_remembered(ZSKIP, 0);
    co_return;
  }
  skipping = false;
  current = co_await open_output(opt.file_work, folder, info.name);
  current_size = info.size;
  if (progress) progress({info.size, current->stored_name(), results.size(), 0});
  co_await send_remembered(ZRPOS, 0);
}

// Data phase: the subpackets of one ZDATA frame, written at the file's
// position; a damaged one asks for the position again.
awaitable<void> ZmodemReceiver::data_frame(const ZHeader& h) {
  if (!current) {
    if (skipping) co_await send_remembered(ZSKIP, 0);
    else co_await send_remembered(ZRINIT, zrinit_value);
    co_return;
  }
  if (h.value() != position()) {
    count_error();
    co_await send_remembered(ZRPOS, position());
    co_return;
  }
  const bool crc32 = h.kind == HeaderKind::Crc32;
  for (bool in_frame = true; in_frame;) {
    std::optional<SubpacketEnd> sp;
    try {
      sp = co_await read_subpacket(ctx, link.deadline(), crc32);
    } catch (const XferError& e) {
      if (e.kind() != XferErrorKind::TimedOut) throw;
    }
    if (!sp || sp->bad) {
      count_error();
      co_await send_remembered(ZRPOS, position());
      break;
    }
    errors = 0;
    if (ctx.buffer.size() > size_limit - total) throw XferError::too_big();  // total never passes it
    total += ctx.buffer.size();
    co_await write_output(opt.file_work, current, ctx.buffer);
    if (progress)
      progress({current_size, current->stored_name(), results.size(), current->written()});
    switch (sp->end) {
      case ZCRCQ:
        co_await send_hex_header(ctx, ZACK, position());
        break;
      case ZCRCW:
        co_await send_hex_header(ctx, ZACK, position());
        in_frame = false;
        break;
      case ZCRCE:
        in_frame = false;
        break;
      default:
        break;
    }
  }
}

// End of file: a ZEOF at the file's position closes it and asks for the next.
awaitable<void> ZmodemReceiver::end_of_file(const ZHeader& h) {
  if (!current) {
    co_await send_remembered(ZRINIT, zrinit_value);
    co_return;
  }
  if (h.value() != position()) co_return;
  results.push_back(co_await finish_output(opt.file_work, std::move(current)));
  current.reset();
  co_await send_remembered(ZRINIT, zrinit_value);
}

// Session end: the sender's ZFIN is answered, and its "OO" awaited briefly.
awaitable<void> ZmodemReceiver::session_end() {
  co_await send_hex_header(ctx, ZFIN, 0);
  Instant dl = link.now() + std::min<Duration>(opt.timeout, std::chrono::seconds(1));
  try {
    for (int i = 0; i < 2; ++i) co_await link.read_byte(dl);
  } catch (const XferError&) {
    // The sender's closing "OO" is a courtesy; it may hang up instead.
  }
}

}  // namespace

awaitable<std::vector<ReceivedFile>> zmodem_receive(ZmodemCtx& ctx,
                                                    const std::filesystem::path& folder,
                                                    std::uint64_t size_limit,
                                                    ProgressFn& progress) {
  XferLink& link = ctx.link;
  const XferOptions& opt = link.options();
  const std::uint8_t flags = static_cast<std::uint8_t>(
      CANFDX | CANOVIO | (opt.crc32 ? CANFC32 : 0) | (opt.escape_controls ? ESCCTL : 0));
  const std::uint32_t zrinit_value = static_cast<std::uint32_t>(flags) << 24;
  ZmodemReceiver r{ctx, link, opt, folder, size_limit, progress, zrinit_value};

  // Session start: ZRINIT, repeated until the sender says something.
  co_await r.send_remembered(ZRINIT, zrinit_value);
  const Instant start_deadline = link.now() + opt.start_timeout;

  for (;;) {
    auto got = co_await read_header_or_timeout(ctx, link.deadline());
    if (!got || got->kind == HeaderKind::Bad) {
      if (r.started) r.count_error();
      else if (link.now() >= start_deadline) throw XferError::timed_out();
      if (r.current) co_await r.send_remembered(ZRPOS, r.position());
      else co_await link.write_all(r.last_header);
      continue;
    }
    const ZHeader h = *got;
    r.started = true;
    switch (h.frame_type) {
      case ZRQINIT:
        if (!r.current) co_await r.send_remembered(ZRINIT, zrinit_value);
        break;
      case ZSINIT: {
        SubpacketEnd sp = co_await read_subpacket(ctx, link.deadline(), h.kind == HeaderKind::Crc32);
        co_await send_hex_header(ctx, sp.bad ? ZNAK : ZACK, 0);
        break;
      }
      case ZFILE:
        co_await r.file_header(h);
        break;
      case ZNAK:
        co_await link.write_all(r.last_header);
        break;
      case ZABORT:
      case ZCAN:
        throw XferError::cancelled();
      case ZFIN:
        co_await r.session_end();
        co_return std::move(r.results);
      case ZDATA:
        co_await r.data_frame(h);
        break;
      case ZEOF:
        co_await r.end_of_file(h);
        break;
      case ZFERR:
        throw XferError::protocol("the sender reported a file error");
      case ZCHALLENGE:
        co_await send_hex_header(ctx, ZACK, h.value());
        break;
      case ZFREECNT:
        co_await send_hex_header(
            ctx, ZACK,
            static_cast<std::uint32_t>(std::min<std::uint64_t>(sat_sub(r.size_limit, r.total),
                                                               0xFFFFFFFFu)));
        break;
      case ZCOMMAND:
        throw XferError::protocol("ZCOMMAND refused");
      default:
        break;
    }
  }
}

}  // namespace xfer
