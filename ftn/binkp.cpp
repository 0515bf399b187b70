#include "ftn/binkp.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <deque>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "ftn/clock.hpp"
#include "ftn/error.hpp"
#include "ftn/log.hpp"
#include "ftn/text.hpp"
#include "textkit/line.hpp"

#ifndef FTN_PROGRAM_VERSION
#define FTN_PROGRAM_VERSION "0.0.0"
#endif

namespace ftn {

namespace asio = boost::asio;

// ===========================================================================
// Frames

BinkpFrame BinkpFrame::make_command(std::uint8_t cmd, std::string args) {
  BinkpFrame f;
  f.kind = Kind::Command;
  f.command = cmd;
  f.args = std::move(args);
  return f;
}

BinkpFrame BinkpFrame::make_data(std::string bytes) {
  BinkpFrame f;
  f.kind = Kind::Data;
  f.data = std::move(bytes);
  return f;
}

std::string binkp_encode_frame(bool is_command, std::string_view payload) {
  const std::size_t n = std::min(payload.size(), kBinkpMaxFrameBody);
  std::string out;
  out.reserve(n + 2);
  const unsigned header = static_cast<unsigned>(n) | (is_command ? 0x8000u : 0u);
  out.push_back(static_cast<char>(header >> 8));
  out.push_back(static_cast<char>(header & 0xFF));
  out.append(payload.substr(0, n));
  return out;
}

std::string_view binkp_frame_name(std::uint8_t command) noexcept {
  static constexpr std::array<std::string_view, 11> kNames = {
      "M_NUL", "M_ADR", "M_PWD", "M_FILE", "M_OK", "M_EOB",
      "M_GOT", "M_ERR", "M_BSY", "M_GET",  "M_SKIP"};
  return command < kNames.size() ? kNames[command] : "M_???";
}

std::string binkp_command_log_text(std::uint8_t command, std::string_view args) {
  return fmt::format("binkp > {} {}", binkp_frame_name(command),
                     command == M_PWD ? std::string_view("********") : args);
}

BinkpFrame binkp_decode_command_body(std::string_view body) {
  const auto cmd = static_cast<std::uint8_t>(body.empty() ? 0 : body[0]);
  std::string_view rest = body.size() > 1 ? body.substr(1) : std::string_view();
  while (!rest.empty() && rest.back() == '\0') rest.remove_suffix(1);
  return BinkpFrame::make_command(cmd, text::utf8_lossy(rest));
}

void BinkpFrameDecoder::feed(std::string_view bytes) {
  if (pos_ > 0 && pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  }
  buf_.append(bytes);
}

std::optional<BinkpFrame> BinkpFrameDecoder::next() {
  while (buf_.size() - pos_ >= 2) {
    const unsigned header = (static_cast<unsigned char>(buf_[pos_]) << 8) |
                            static_cast<unsigned char>(buf_[pos_ + 1]);
    const std::size_t len = header & 0x7FFF;
    if (buf_.size() - pos_ - 2 < len) return std::nullopt;
    std::string_view body = std::string_view(buf_).substr(pos_ + 2, len);
    pos_ += 2 + len;
    std::optional<BinkpFrame> out;
    if (!(header & 0x8000)) {
      out = BinkpFrame::make_data(std::string(body));
    } else if (len > 0) {
      out = binkp_decode_command_body(body);
    }
    // Drop what has been handed out once it is a good part of the buffer.
    if (pos_ > 65536 && pos_ * 2 > buf_.size()) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    if (out) return out;
  }
  return std::nullopt;
}

// ===========================================================================
// Arguments, names and versions

namespace {

bool escape_keeps(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  static constexpr std::string_view kKept = ".-_~!$&()+,;=@[]{}'^";
  return kKept.find(static_cast<char>(c)) != std::string_view::npos;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string binkp_escape_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    if (escape_keeps(c)) {
      out.push_back(ch);
    } else {
      out += fmt::format("\\x{:02x}", c);
    }
  }
  return out;
}

std::string binkp_unescape_name(std::string_view t) {
  std::string bytes;
  bytes.reserve(t.size());
  for (std::size_t i = 0; i < t.size();) {
    if (t[i] == '\\' && i + 4 <= t.size() && (t[i + 1] == 'x' || t[i + 1] == 'X') &&
        hex_value(t[i + 2]) >= 0 && hex_value(t[i + 3]) >= 0) {
      bytes.push_back(static_cast<char>(hex_value(t[i + 2]) * 16 + hex_value(t[i + 3])));
      i += 4;
    } else {
      bytes.push_back(t[i]);
      ++i;
    }
  }
  return text::utf8_lossy(bytes);
}

std::optional<BinkpFileArgs> binkp_parse_file_args(std::string_view args) {
  const auto tokens = text::split_ws(args);
  if (tokens.size() < 3) return std::nullopt;
  BinkpFileArgs a;
  a.name = binkp_unescape_name(tokens[0]);
  auto size = text::parse_decimal<std::uint64_t>(tokens[1]);
  auto time = text::parse_decimal<std::int64_t>(tokens[2]);
  if (!size || !time) return std::nullopt;
  a.size = *size;
  a.time = *time;
  if (tokens.size() >= 4) {
    auto off = text::parse_decimal<std::int64_t>(tokens[3]);
    a.offset = off ? *off : 0;
  }
  return a;
}

std::string binkp_file_args_text(const BinkpFileArgs& a, bool with_offset) {
  std::string s = fmt::format("{} {} {}", binkp_escape_name(a.name), a.size, a.time);
  if (with_offset) s += fmt::format(" {}", a.offset);
  return s;
}

std::string binkp_clean_received_name(std::string_view name) {
  if (auto cut = name.find_last_of("/\\"); cut != std::string_view::npos) {
    name = name.substr(cut + 1);
  }
  std::string out;
  out.reserve(name.size());
  std::size_t i = 0;
  while (i < name.size()) {
    const std::size_t start = i;
    const char32_t c = textkit::utf8_next(name, i);
    const bool broken = c == textkit::kReplacement && name.substr(start, i - start) != "\xEF\xBF\xBD";
    const bool control = c <= 0x1F || (c >= 0x7F && c <= 0x9F);
    const bool reserved = c == ':' || c == '*' || c == '?' || c == '"' || c == '<' || c == '>' ||
                          c == '|';
    if (control || reserved) {
      out.push_back('_');
    } else if (broken) {
      textkit::utf8_append(out, textkit::kReplacement);
    } else {
      out.append(name.substr(start, i - start));
    }
  }
  std::size_t b = 0, e = out.size();
  while (b < e && (out[b] == ' ' || out[b] == '.')) ++b;
  while (e > b && (out[e - 1] == ' ' || out[e - 1] == '.')) --e;
  out = out.substr(b, e - b);
  if (out.empty()) return "unnamed";
  return out;
}

std::pair<std::uint32_t, std::uint32_t> binkp_remote_version(std::string_view version) {
  for (std::string_view tok : text::split_ws(version)) {
    const std::string t = text::ascii_lower(tok);
    if (!t.starts_with("binkp/")) continue;
    const std::string_view rest = std::string_view(t).substr(6);
    const auto dot = rest.find('.');
    auto major = text::parse_decimal<std::uint32_t>(rest.substr(0, dot));
    std::uint32_t minor = 0;
    if (dot != std::string_view::npos) {
      std::string_view m = rest.substr(dot + 1);
      m = m.substr(0, m.find('.'));
      while (!m.empty() && !text::is_digit(m.back())) m.remove_suffix(1);
      auto v = text::parse_decimal<std::uint32_t>(m);
      minor = v ? *v : 0;
    }
    return {major ? *major : 1, minor};
  }
  return {1, 0};
}

bool binkp_speaks_1_1(std::pair<std::uint32_t, std::uint32_t> v) noexcept {
  return v.first >= 2 || (v.first == 1 && v.second != 0);
}

std::int64_t binkp_file_time(std::filesystem::file_time_type t) {
  const auto sys = std::chrono::file_clock::to_sys(t);
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(sys.time_since_epoch()).count();
  return std::max<std::int64_t>(secs, 0);
}

std::string binkp_time_text(std::int64_t unix_secs) {
  static constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed",
                                                            "Thu", "Fri", "Sat"};
  static constexpr std::array<std::string_view, 12> kMon = {"Jan", "Feb", "Mar", "Apr",
                                                            "May", "Jun", "Jul", "Aug",
                                                            "Sep", "Oct", "Nov", "Dec"};
  std::time_t t = static_cast<std::time_t>(unix_secs);
  std::tm tm{};
  localtime_r(&t, &tm);
  const long off = tm.tm_gmtoff;
  const long a = off < 0 ? -off : off;
  return fmt::format("{}, {} {} {} {:02}:{:02}:{:02} {}{:02}{:02}", kDays[tm.tm_wday % 7],
                     tm.tm_mday, kMon[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                     std::min(tm.tm_sec, 59), off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
}

std::vector<std::string> binkp_option_lines(const FtnConfig& cfg,
                                            const std::optional<std::string>& cram_challenge) {
  std::vector<std::string> lines;
  lines.push_back("SYS " + cfg.system_name);
  lines.push_back("ZYZ " + cfg.sysop);
  lines.push_back("LOC " + (cfg.location.empty() ? std::string("Unknown") : cfg.location));
  lines.push_back("NDL " + cfg.nodelist_flags);
  lines.push_back("TIME " + binkp_time_text(ftn_now_unix()));
  lines.push_back(fmt::format("VER Kestrove/{} binkp/1.1", FTN_PROGRAM_VERSION));
  if (cram_challenge) lines.push_back("OPT CRAM-MD5-" + *cram_challenge);
  return lines;
}

void binkp_read_option_line(std::string_view line, BinkpRemoteOptions& into) {
  if (line.size() < 4) return;
  if (line.starts_with("SYS ")) {
    into.system_name = textkit::clean_line(line.substr(4), textkit::kLineChars);
  } else if (line.starts_with("VER ")) {
    into.version = std::string(line.substr(4));
  } else if (line.starts_with("OPT ")) {
    for (std::string_view tok : text::split_ws(line.substr(4))) {
      if (tok.size() >= 9 && tok.starts_with("CRAM-MD5-")) into.cram_challenge = std::string(tok.substr(9));
    }
  }
}

// ===========================================================================
// CRAM-MD5

namespace {

using Md5 = std::array<unsigned char, 16>;

Md5 md5(std::string_view a, std::string_view b = {}) {
  Md5 out{};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) == 1 &&
            EVP_DigestUpdate(ctx, a.data(), a.size()) == 1 &&
            EVP_DigestUpdate(ctx, b.data(), b.size()) == 1 &&
            EVP_DigestFinal_ex(ctx, out.data(), nullptr) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) throw FtnError(FtnErrorKind::Binkp, "MD5 is not available");
  return out;
}

std::string hex(const unsigned char* p, std::size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    s.push_back(kHex[p[i] >> 4]);
    s.push_back(kHex[p[i] & 15]);
  }
  return s;
}

}  // namespace

std::string cram_md5_challenge() {
  unsigned char buf[16];
  if (RAND_bytes(buf, sizeof buf) != 1) {
    throw FtnError(FtnErrorKind::Binkp, "no random bytes for a CRAM challenge");
  }
  return hex(buf, sizeof buf);
}

std::optional<std::string> cram_md5_digest(std::string_view key, std::string_view challenge) {
  if (challenge.size() % 2 != 0) return std::nullopt;
  std::string data;
  data.reserve(challenge.size() / 2);
  for (std::size_t i = 0; i < challenge.size(); i += 2) {
    const int hi = hex_value(challenge[i]);
    const int lo = hex_value(challenge[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    data.push_back(static_cast<char>(hi * 16 + lo));
  }
  std::array<unsigned char, 64> block{};
  if (key.size() > block.size()) {
    const Md5 k = md5(key);
    std::copy(k.begin(), k.end(), block.begin());
  } else {
    std::copy(key.begin(), key.end(), block.begin());
  }
  std::string ipad(64, '\0'), opad(64, '\0');
  for (std::size_t i = 0; i < 64; ++i) {
    ipad[i] = static_cast<char>(block[i] ^ 0x36);
    opad[i] = static_cast<char>(block[i] ^ 0x5C);
  }
  const Md5 inner = md5(ipad, data);
  const Md5 outer =
      md5(opad, std::string_view(reinterpret_cast<const char*>(inner.data()), inner.size()));
  OPENSSL_cleanse(block.data(), block.size());
  OPENSSL_cleanse(ipad.data(), ipad.size());
  OPENSSL_cleanse(opad.data(), opad.size());
  return hex(outer.data(), outer.size());
}

std::string cram_md5_response(const std::optional<std::string>& digest) {
  if (!digest) throw FtnError(FtnErrorKind::Binkp, "bad CRAM challenge");
  return *digest;
}

bool cram_md5_verify(const std::optional<std::string>& expected, std::string_view received) {
  // Hex digits in either case: some mailers send the digest in upper case.
  if (!expected) return false;
  auto lower = [](std::string_view v) {
    std::string out(v);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = char(c + ('a' - 'A'));
    return out;
  };
  return cram_md5_equal(lower(*expected), lower(received));
}

bool cram_md5_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// ===========================================================================
// The connection's queue

namespace detail {

using Doorbell = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

struct SemaphoreState {
  SemaphoreState(const asio::any_io_executor& ex, std::size_t n) : tokens(ex, n) {
    for (std::size_t i = 0; i < n; ++i) (void)tokens.try_send(boost::system::error_code());
  }
  Doorbell tokens;
  std::mutex mutex;
  bool closed = false;
};

struct QueueState {
  explicit QueueState(const asio::any_io_executor& ex) : doorbell(ex, 1) {}
  Doorbell doorbell;
  std::mutex mutex;
  std::deque<BinkpQueueItem> items;
  bool closed = false;

  void ring() { (void)doorbell.try_send(boost::system::error_code()); }
};

}  // namespace detail

BinkpPermit& BinkpPermit::operator=(BinkpPermit&& o) noexcept {
  if (this != &o) {
    release();
    state_ = std::move(o.state_);
  }
  return *this;
}

BinkpPermit::~BinkpPermit() { release(); }

void BinkpPermit::release() {
  if (!state_) return;
  auto s = std::move(state_);
  state_.reset();
  (void)s->tokens.try_send(boost::system::error_code());
}

BinkpSemaphore::BinkpSemaphore(const asio::any_io_executor& ex, std::size_t permits)
    : state_(std::make_shared<detail::SemaphoreState>(ex, permits)) {}

asio::awaitable<BinkpPermit> BinkpSemaphore::acquire() {
  // The state, not this handle, is what the wait needs to outlive.
  std::shared_ptr<detail::SemaphoreState> st = state_;
  auto closed = [&] {
    std::lock_guard lock(st->mutex);
    return st->closed;
  };
  if (closed()) throw FtnError(FtnErrorKind::Binkp, "semaphore closed");
  auto [ec] = co_await st->tokens.async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec || closed()) {
    if (!ec) (void)st->tokens.try_send(boost::system::error_code());
    throw FtnError(FtnErrorKind::Binkp, "semaphore closed");
  }
  co_return BinkpPermit(st);
}

void BinkpSemaphore::close() {
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
  }
  state_->tokens.close();
}

std::size_t BinkpSemaphore::available() const {
  // The channel has no size query; count by taking and giving back.
  std::size_t n = 0;
  while (state_->tokens.try_receive([](boost::system::error_code) {})) ++n;
  for (std::size_t i = 0; i < n; ++i) (void)state_->tokens.try_send(boost::system::error_code());
  return n;
}

BinkpQueue::BinkpQueue(const asio::any_io_executor& ex)
    : state_(std::make_shared<detail::QueueState>(ex)) {}

void BinkpQueue::push(std::string frame, BinkpPermit permit) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) {
      permit.release();
      throw FtnError(FtnErrorKind::Binkp, "connection closed");
    }
    state_->items.push_back(BinkpQueueItem{std::move(frame), std::move(permit)});
  }
  state_->ring();
}

asio::awaitable<std::optional<BinkpQueueItem>> BinkpQueue::pop() {
  std::shared_ptr<detail::QueueState> st = state_;
  while (true) {
    {
      std::lock_guard lock(st->mutex);
      if (!st->items.empty()) {
        BinkpQueueItem item = std::move(st->items.front());
        st->items.pop_front();
        co_return item;
      }
      if (st->closed) co_return std::nullopt;
    }
    auto [ec] = co_await st->doorbell.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      // The doorbell only fails when it is torn down; drain what is left.
      std::lock_guard lock(st->mutex);
      if (st->items.empty()) co_return std::nullopt;
    }
  }
}

void BinkpQueue::close() {
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
  }
  state_->ring();
}

void BinkpQueue::abandon() {
  std::deque<BinkpQueueItem> dropped;
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    dropped.swap(state_->items);
  }
  state_->ring();
  // The permits go back as `dropped` goes out of scope.
}

bool BinkpQueue::closed() const {
  std::lock_guard lock(state_->mutex);
  return state_->closed;
}

void binkp_queue_frame(BinkpQueue& queue, std::string frame, BinkpPermit permit) {
  queue.push(std::move(frame), std::move(permit));
}

void binkp_send_command(BinkpQueue& queue, std::uint8_t command, std::string_view args) {
  auto log = ftn_logger(kLogBinkp);
  if (log->should_log(spdlog::level::trace)) {
    log->trace("{}", binkp_command_log_text(command, args));
  }
  std::string body;
  body.reserve(args.size() + 1);
  body.push_back(static_cast<char>(command));
  body.append(args);
  binkp_queue_frame(queue, binkp_encode_frame(true, body));
}

asio::awaitable<BinkpFrame> binkp_read_frame(BinkpByteReader& reader) {
  while (true) {
    std::string body;
    unsigned header = 0;
    bool begun = false;
    try {
      char h[2];
      co_await reader.read_exact(h, 1);
      begun = true;
      co_await reader.read_exact(h + 1, 1);
      header = (static_cast<unsigned char>(h[0]) << 8) | static_cast<unsigned char>(h[1]);
      body.assign(header & 0x7FFF, '\0');
      if (!body.empty()) co_await reader.read_exact(body.data(), body.size());
    } catch (const boost::system::system_error& e) {
      // The peer closing between frames is an orderly end; inside a frame it
      // cut the frame short, and the session must not take it for the end.
      if (begun && e.code() == boost::asio::error::eof)
        throw FtnError(FtnErrorKind::Io, "the connection closed inside a frame");
      throw FtnError(FtnErrorKind::Io, e.code().message(), std::error_code(e.code()));
    }
    if (!(header & 0x8000)) co_return BinkpFrame::make_data(std::move(body));
    if (body.empty()) continue;
    co_return binkp_decode_command_body(body);
  }
}

}  // namespace ftn
