#include "server/filter.hpp"

#include <arpa/inet.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>

#include "base/blocking.hpp"
#include "base/charset.hpp"
#include "base/error.hpp"
#include "base/file_cache.hpp"
#include "base/fsutil.hpp"
#include "base/offloop.hpp"
#include "base/text.hpp"

namespace kestrove {

namespace fs = std::filesystem;
using boost::asio::awaitable;

namespace {

// Dotted IPv4, four decimal parts of at most three digits each, no leading
// zeros (so "010.0.0.1" is no address rather than a guess at octal).
std::optional<uint32_t> parse_ipv4(std::string_view s) {
  if (s.size() < 7 || s.size() > 15) return std::nullopt;
  uint32_t out = 0;
  int parts = 0;
  size_t i = 0;
  while (true) {
    size_t j = i;
    uint32_t v = 0;
    while (j < s.size() && s[j] >= '0' && s[j] <= '9' && j - i < 4) v = v * 10 + uint32_t(s[j++] - '0');
    size_t len = j - i;
    if (len == 0 || len > 3 || v > 255 || (len > 1 && s[i] == '0')) return std::nullopt;
    out = (out << 8) | v;
    ++parts;
    if (j == s.size()) break;
    if (s[j] != '.' || parts == 4) return std::nullopt;
    i = j + 1;
  }
  if (parts != 4) return std::nullopt;
  return out;
}

// IPv4, or an IPv4-mapped IPv6 address, as the 32-bit IPv4 address.
std::optional<uint32_t> parse_ipv4_or_mapped(std::string_view s) {
  if (auto v = parse_ipv4(s)) return v;
  if (s.find(':') == std::string_view::npos || s.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  char buf[INET6_ADDRSTRLEN];
  std::memcpy(buf, s.data(), s.size());
  buf[s.size()] = 0;
  in6_addr a6{};
  if (inet_pton(AF_INET6, buf, &a6) != 1 || !IN6_IS_ADDR_V4MAPPED(&a6)) return std::nullopt;
  const uint8_t* b = a6.s6_addr;
  return (uint32_t(b[12]) << 24) | (uint32_t(b[13]) << 16) | (uint32_t(b[14]) << 8) | b[15];
}

std::string ipv4_text(uint32_t v) {
  return std::to_string(v >> 24) + "." + std::to_string((v >> 16) & 255) + "." +
         std::to_string((v >> 8) & 255) + "." + std::to_string(v & 255);
}

// A whole decimal number with an optional "+", fitting in 32 bits.
std::optional<uint32_t> parse_prefix_len(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s.size() > 10) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + uint64_t(c - '0');
  }
  if (v > UINT32_MAX) return std::nullopt;
  return uint32_t(v);
}

// An entry "address/length" against a value (its IPv4 address, when it has
// one); none when the entry is no valid range or the value no IPv4 address,
// so the plain rules apply.
std::optional<bool> range_match(std::string_view entry, std::optional<uint32_t> value_v4) {
  size_t slash = entry.find('/');
  if (slash == std::string_view::npos || !value_v4) return std::nullopt;
  std::string_view addr_part = trim_unicode_space(entry.substr(0, slash));
  if (addr_part.size() > 15) return std::nullopt;
  auto net = parse_ipv4(addr_part);
  if (!net) return std::nullopt;
  auto len = parse_prefix_len(trim_unicode_space(entry.substr(slash + 1)));
  if (!len) return std::nullopt;
  if (*len == 0) return true;
  uint32_t mask = *len >= 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> *len);
  return (*net & mask) == (*value_v4 & mask);
}

// `value` is in lower case; `buf` is scratch space for the entry's.
bool entry_matches(std::string_view entry, std::optional<uint32_t> value_v4, std::string_view value,
                   std::string& buf) {
  if (auto r = range_match(entry, value_v4)) return *r;
  buf.assign(entry);
  bool wild = false;
  for (char& ch : buf) {
    ch = ascii_lower(ch);
    wild = wild || ch == '*' || ch == '?';
  }
  std::string_view e = buf;
  if (!e.empty() && e[0] == '^') return value.starts_with(e.substr(1));
  if (!e.empty() && e[0] == '~') return value.find(e.substr(1)) != std::string_view::npos;
  if (wild) return can_glob_match(e, value);
  return e == value;
}

// Invalid UTF-8 in a list file becomes the replacement character, as the
// file is read as text.
std::string as_utf8_text(std::string bytes) {
  if (std::all_of(bytes.begin(), bytes.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x80; }) ||
      utf8_valid(bytes))
    return bytes;
  std::string out;
  out.reserve(bytes.size() + 16);
  size_t pos = 0;
  while (pos < bytes.size()) utf8_append(out, utf8_next(bytes, pos));
  return out;
}

// A list's text as read for the cache; a file that cannot be read fails
// with the system's text.
std::string read_list_text(const fs::path& p) {
  std::string bytes;
  if (int err = read_file_into(p, bytes)) throw Error(system_error_text(err));
  return as_utf8_text(std::move(bytes));
}

std::atomic<uint64_t> g_list_changes{0};
std::atomic<uint64_t> g_block_changes{0};
std::atomic<uint64_t> g_tables{0};

FileCache<std::string>& list_cache() {
  static FileCache<std::string> cache(read_list_text);
  return cache;
}

std::string local_stamp(int64_t unix_secs) {
  std::time_t t = static_cast<std::time_t>(unix_secs);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
  return buf;
}

constexpr auto kConnectWindow = std::chrono::seconds(60);
// Connection times kept at most per address when the limit is off; the
// count is then only a record, and a flood must not grow it without end.
constexpr size_t kMaxConnectTimes = 65536;

void drop_older(std::deque<Clock::steady_point>& times, Clock::steady_point cutoff) {
  while (!times.empty() && times.front() <= cutoff) times.pop_front();
}

}  // namespace

// ---- Filter lists -----------------------------------------------------------------

std::optional<fs::path> can_list_path(const Config& c, std::string_view list) {
  std::string name = std::string(list) + ".can";
  if (auto p = find_file_nocase(screens_dir(c), name)) return p;
  return find_file_nocase(text_dir(c), name);
}

bool can_glob_match(std::string_view pat, std::string_view text) {
  // Greedy matching that, on a mismatch, moves only the last "*" on by one
  // byte: every earlier "*" can then take no more than it has, so this is
  // at most pattern x text steps however many stars there are.
  size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pat.size() && (pat[p] == '?' || (pat[p] != '*' && ascii_lower(pat[p]) == ascii_lower(text[t])))) {
      ++p;
      ++t;
    } else if (p < pat.size() && pat[p] == '*') {
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pat.size() && pat[p] == '*') ++p;
  return p == pat.size();
}

bool can_text_contains(std::string_view text, std::string_view value_raw) {
  const std::string value = ascii_lower(value_raw);
  const std::optional<uint32_t> value_v4 = parse_ipv4_or_mapped(value_raw);
  std::string buf;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    start = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    line = trim_unicode_space(line);
    if (line.empty() || line[0] == ';') continue;
    std::string_view entry = trim_unicode_space(line.substr(0, line.find('\t')));
    if (entry.empty()) continue;
    bool negated = entry[0] == '!';
    if (negated) entry.remove_prefix(1);
    if (entry_matches(entry, value_v4, value, buf) != negated) return true;
  }
  return false;
}

bool can_list_contains(const Config& c, std::string_view list, std::string_view value) {
  check_off_loop("looking up the " + std::string(list) + " can-list");
  auto path = can_list_path(c, list);
  if (!path) return false;
  std::shared_ptr<const std::string> text;
  try {
    text = list_cache().get(*path);
  } catch (const std::exception& e) {
    // An unreadable list refuses nothing; the sysop sees why in the log.
    spdlog::warn("filter: reading {}: {}", path->string(), to_error(e).joined());
    return false;
  }
  return text && can_text_contains(*text, value);
}

uint64_t can_lists_changes() { return g_list_changes.load(); }

AddrTable::AddrTable() : serial_(g_tables.fetch_add(1) + 1) {}

uint64_t filter_block_changes() { return g_block_changes.load(std::memory_order_acquire); }

awaitable<bool> can_list_has(std::shared_ptr<const Config> c, std::string list, std::string value) {
  auto job = [c = std::move(c), list = std::move(list), value = std::move(value)] {
    return can_list_contains(*c, list, value);
  };
  co_return co_await run_blocking(std::move(job));
}

// ---- Addresses ----------------------------------------------------------------------

std::string filter_addr_text(std::string_view addr) {
  std::string_view s = trim_unicode_space(addr);
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  if (parse_ipv4(s)) return std::string(s);
  if (s.find(':') == std::string_view::npos) return std::string(s);
  std::string_view zone;
  if (size_t pct = s.find('%'); pct != std::string_view::npos) {
    zone = s.substr(pct);
    s = s.substr(0, pct);
  }
  if (s.size() >= INET6_ADDRSTRLEN) return std::string(addr);
  char buf[INET6_ADDRSTRLEN];
  std::memcpy(buf, s.data(), s.size());
  buf[s.size()] = 0;
  in6_addr a6{};
  if (inet_pton(AF_INET6, buf, &a6) != 1) return std::string(trim_unicode_space(addr));
  if (IN6_IS_ADDR_V4MAPPED(&a6)) {
    const uint8_t* b = a6.s6_addr;
    return ipv4_text((uint32_t(b[12]) << 24) | (uint32_t(b[13]) << 16) | (uint32_t(b[14]) << 8) | b[15]);
  }
  char out[INET6_ADDRSTRLEN];
  if (!inet_ntop(AF_INET6, &a6, out, sizeof out)) return std::string(s);
  return std::string(out) + std::string(zone);
}

bool filter_is_loopback(std::string_view addr) {
  if (auto v = parse_ipv4_or_mapped(addr)) return (*v >> 24) == 127;
  return addr == "::1";
}

// ---- Connection filter ----------------------------------------------------------------

// The table's insides, for the operations below.
struct AddrTableAccess {
  static auto& records(AddrTable& t) { return t.records_; }
  // Called with the table's lock held, after a block is set or lifted.
  static void block_changed(AddrTable&) { g_block_changes.fetch_add(1, std::memory_order_release); }

  // Drops the records with nothing left to remember. It runs when the table
  // has doubled since the last sweep, and at most once a minute otherwise, so
  // its cost is spread thin over the operations that fill the table.
  static void maybe_sweep(AddrTable& t, Clock::steady_point now, std::chrono::seconds failure_window) {
    bool due = t.records_.size() >= t.sweep_at_ ||
               (!t.last_sweep_ || now - *t.last_sweep_ >= kConnectWindow);
    if (!due) return;
    auto conn_cutoff = now - kConnectWindow;
    auto fail_cutoff = now - failure_window;
    for (auto it = t.records_.begin(); it != t.records_.end();) {
      const AddrRecord& r = it->second;
      bool blocked = r.blocked_until && now < *r.blocked_until;
      bool recent_conn = !r.connections.empty() && r.connections.back() > conn_cutoff;
      bool recent_fail = !r.failed_logins.empty() && r.failed_logins.back() > fail_cutoff;
      bool checking = r.check_in_flight || !r.waiting_checks.empty();
      if (!blocked && !recent_conn && !recent_fail && !checking) it = t.records_.erase(it);
      else ++it;
    }
    t.sweep_at_ = std::max<size_t>(1024, t.records_.size() * 2);
    t.last_sweep_ = now;
  }
};

size_t AddrTable::size() const {
  std::lock_guard lk(mutex_);
  return records_.size();
}

AddrRecord& addr_table_entry(AddrTable& t, std::string_view addr) {
  auto& recs = AddrTableAccess::records(t);
  auto it = recs.find(std::string(addr));
  if (it == recs.end()) it = recs.emplace(std::string(addr), AddrRecord{}).first;
  return it->second;
}

namespace {

std::chrono::seconds failure_window(const Config& c) {
  return std::chrono::seconds(int64_t(c.main.security.failure_window_minutes) * 60);
}

std::chrono::seconds block_length(const Config& c) {
  return std::chrono::seconds(int64_t(c.main.security.block_minutes) * 60);
}

// Adds the address to the "ip" list in the screens folder for good. When only
// the text folder has the list, it is copied first so its entries stay in
// the copy that now wins. Failures leave the list as it was.
void append_permanent_entry(const Config& c, const std::string& addr) {
  // One block's lines at a time, so two blocks never interleave them.
  static std::mutex writing;
  const std::lock_guard<std::mutex> one_at_a_time(writing);
  std::error_code ec;
  fs::path screens = screens_dir(c);
  fs::path target = find_file_nocase(screens, "ip.can").value_or(screens / "ip.can");
  if (!fs::exists(target, ec)) {
    if (auto elsewhere = can_list_path(c, "ip"); elsewhere && *elsewhere != target) {
      fs::copy_file(*elsewhere, target, fs::copy_options::none, ec);
      if (ec) {
        spdlog::warn("filter: copying {} to {}: {}", elsewhere->string(), target.string(), ec.message());
        return;
      }
    }
  }
  // A last line without its line feed would run into the new entry.
  bool needs_newline = false;
  if (auto size = fs::file_size(target, ec); !ec && size > 0) {
    std::ifstream in(target, std::ios::binary);
    in.seekg(-1, std::ios::end);
    char last = 0;
    if (in.get(last)) needs_newline = last != '\n';
  }
  std::ofstream out(target, std::ios::binary | std::ios::app);
  if (!out) {
    spdlog::warn("filter: writing {}: {}", target.string(), system_error_text(errno));
    return;
  }
  if (needs_newline) out << '\n';
  out << addr << "\t; too many failed logins " << local_stamp(now_unix()) << '\n';
  out.flush();
  g_list_changes.fetch_add(1);
  if (!out) spdlog::warn("filter: writing {}: write failed", target.string());
}

}  // namespace

FilterVerdict filter_check_connection(AddrTable& t, const Config& c, std::string_view addr_in,
                                      std::optional<std::string_view> host) {
  const std::string addr = filter_addr_text(addr_in);
  if (can_list_contains(c, "ip-silent", addr)) return FilterVerdict::drop();
  if (can_list_contains(c, "ip", addr)) return FilterVerdict::refuse("badip");
  if (host && can_list_contains(c, "host", *host)) return FilterVerdict::refuse("badhost");
  if (filter_is_loopback(addr)) return FilterVerdict::allow();

  const Security& sec = c.main.security;
  auto lk = t.lock();
  const auto now = clock().now_steady();
  FilterVerdict verdict = FilterVerdict::allow();
  {
    AddrRecord& r = addr_table_entry(t, addr);
    if (r.blocked_until && now < *r.blocked_until) {
      verdict = FilterVerdict::drop();
    } else {
      drop_older(r.connections, now - kConnectWindow);
      r.connections.push_back(now);
      size_t cap = std::max<size_t>(kMaxConnectTimes, size_t(sec.max_connects_per_minute) + 1);
      while (r.connections.size() > cap) r.connections.pop_front();
      if (sec.max_connects_per_minute != 0 && r.connections.size() > sec.max_connects_per_minute) {
        r.blocked_until = now + block_length(c);
        AddrTableAccess::block_changed(t);
        r.rate_block = true;
        verdict = FilterVerdict::refuse("toomany");
      }
    }
  }
  AddrTableAccess::maybe_sweep(t, now, failure_window(c));
  return verdict;
}

namespace {

// Counts the failure in the table alone; true when it blocked the address.
bool count_failed_login(AddrTable& t, const Config& c, const std::string& addr) {
  const Security& sec = c.main.security;
  if (filter_is_loopback(addr) || sec.max_login_failures == 0) return false;

  auto lk = t.lock();
  const auto now = clock().now_steady();
  bool blocked = false;
  {
    AddrRecord& r = addr_table_entry(t, addr);
    // Log-ons already under way when the block fell still fail afterwards;
    // counting them would block the address again and again.
    if (!(r.blocked_until && now < *r.blocked_until)) {
      drop_older(r.failed_logins, now - failure_window(c));
      r.failed_logins.push_back(now);
      if (r.failed_logins.size() >= sec.max_login_failures) {
        r.blocked_until = now + block_length(c);
        AddrTableAccess::block_changed(t);
        r.rate_block = false;
        r.failed_logins.clear();
        blocked = true;
      }
    }
  }
  AddrTableAccess::maybe_sweep(t, now, failure_window(c));
  return blocked;
}

// Whether a failure counted now may append to the "ip" list.
bool may_write_entry(const Config& c, const std::string& addr) {
  const Security& sec = c.main.security;
  return sec.block_permanently && sec.max_login_failures != 0 && !filter_is_loopback(addr);
}

}  // namespace

bool filter_note_failed_login(AddrTable& t, const Config& c, std::string_view addr_in) {
  const std::string addr = filter_addr_text(addr_in);
  // Refused whether or not this failure blocks: a slip then shows in any
  // test that fails a log-on, not only in one that reaches the block.
  if (may_write_entry(c, addr)) check_off_loop("counting a failed log-on that may add to the ip can-list");
  const bool blocked = count_failed_login(t, c, addr);
  if (blocked && c.main.security.block_permanently) append_permanent_entry(c, addr);
  return blocked;
}

awaitable<bool> filter_note_failed_login_async(AddrTable& t, std::shared_ptr<const Config> c, std::string addr_in) {
  std::string addr = filter_addr_text(addr_in);
  const bool blocked = count_failed_login(t, *c, addr);
  if (blocked && c->main.security.block_permanently) {
    auto write = [c, addr = std::move(addr)] { append_permanent_entry(*c, addr); };
    co_await run_blocking(std::move(write));
  }
  co_return blocked;
}

awaitable<LoginTurn> filter_take_login_turn(AddrTable& t, std::shared_ptr<const Config> c, std::string addr_in) {
  const std::string addr = filter_addr_text(addr_in);
  if (filter_is_loopback(addr) || c->main.security.max_login_failures == 0) co_return LoginTurn::Free;
  while (true) {
    auto wake = std::make_shared<detail::Notifier>();
    {
      auto lk = t.lock();
      AddrRecord& r = addr_table_entry(t, addr);
      if (r.blocked_until && clock().now_steady() < *r.blocked_until) co_return LoginTurn::Blocked;
      if (!r.check_in_flight) {
        r.check_in_flight = true;
        co_return LoginTurn::Taken;
      }
      r.waiting_checks.push_back(wake);
    }
    co_await wake->wait();
  }
}

void filter_end_login_turn(AddrTable& t, std::string_view addr_in) {
  const std::string addr = filter_addr_text(addr_in);
  std::vector<std::shared_ptr<detail::Notifier>> woken;
  {
    auto lk = t.lock();
    auto& recs = AddrTableAccess::records(t);
    auto it = recs.find(addr);
    if (it == recs.end()) return;
    it->second.check_in_flight = false;
    woken.swap(it->second.waiting_checks);
  }
  // Every waiter asks again: one takes the turn, the rest wait once more. A
  // waiter that went away (its caller hung up) so never holds up the others.
  for (auto& w : woken) w->notify();
}

bool filter_blocked_now(AddrTable& t, std::string_view addr_in) {
  const std::string addr = filter_addr_text(addr_in);
  auto lk = t.lock();
  auto& recs = AddrTableAccess::records(t);
  auto it = recs.find(addr);
  return it != recs.end() && it->second.blocked_until && clock().now_steady() < *it->second.blocked_until;
}

BlockRead filter_block_of(AddrTable& t, std::string_view addr_in) {
  const std::string addr = filter_addr_text(addr_in);
  BlockRead out;
  // Read before the record: a block set after this read moves the count
  // past it, so an answer kept with it is asked again.
  out.changes = filter_block_changes();
  auto lk = t.lock();
  auto& recs = AddrTableAccess::records(t);
  auto it = recs.find(addr);
  if (it != recs.end() && it->second.blocked_until && clock().now_steady() < *it->second.blocked_until)
    out.until = it->second.blocked_until;
  return out;
}

std::vector<BlockedAddr> filter_list_blocked(AddrTable& t) {
  std::vector<BlockedAddr> out;
  auto lk = t.lock();
  const auto now = clock().now_steady();
  for (const auto& [addr, r] : AddrTableAccess::records(t)) {
    if (!r.blocked_until || *r.blocked_until <= now) continue;
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(*r.blocked_until - now).count();
    out.push_back({addr, uint64_t(secs) / 60 + 1});
  }
  return out;
}

void filter_unblock(AddrTable& t, std::string_view addr_in) {
  const std::string addr = filter_addr_text(addr_in);
  auto lk = t.lock();
  auto& recs = AddrTableAccess::records(t);
  auto it = recs.find(addr);
  if (it == recs.end()) return;
  AddrRecord& r = it->second;
  r.blocked_until.reset();
  AddrTableAccess::block_changed(t);
  r.failed_logins.clear();
  // A block for too many connections would fall again at the next one if the
  // connections that caused it were kept; a lock-out keeps them.
  if (r.rate_block) r.connections.clear();
  r.rate_block = false;
}

}  // namespace kestrove
