// The FTP server's pieces without a network: lines, replies, addresses,
// paths, listings, names and the login rules.
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <cstring>
#include <ctime>

#include "base/charset.hpp"
#include "base/fsutil.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/textfit.hpp"
#include "ftp/ftp.hpp"
#include "rules/access.hpp"
#include "rules/files/uploads.hpp"
#include "rules/users/guest.hpp"

namespace kestrove {

namespace {

constexpr auto text_log = &module_logger<"kestrove::ftp">;

// Takes decoded code points, not bytes: 128 to 159 are the C1 controls, but as raw bytes they also
// occur inside ordinary UTF-8 characters.
bool is_control(char32_t c) { return c < 32 || (c >= 127 && c <= 159); }

std::optional<uint8_t> parse_byte(std::string_view part) {
  auto n = parse_unsigned(trim_ascii_space(part));
  if (!n || *n > 255) return std::nullopt;
  return uint8_t(*n);
}

// An IP text in its canonical form and its family; none when unreadable.
struct Ip {
  bool v6 = false;
  unsigned char bytes[16]{};
};
std::optional<Ip> parse_ip(std::string_view text, int family) {
  std::string s(text);
  Ip ip;
  if (family == AF_INET) {
    if (s.size() > 15 || inet_pton(AF_INET, s.c_str(), ip.bytes) != 1) return std::nullopt;
    return ip;
  }
  if (inet_pton(AF_INET6, s.c_str(), ip.bytes) != 1) return std::nullopt;
  ip.v6 = true;
  static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(ip.bytes, mapped, 12) == 0) {
    // The address moves to the front, where ip_text and in_v4 read it. The later bytes keep their
    // old contents, so compare two addresses by their text, not by the whole array.
    std::memmove(ip.bytes, ip.bytes + 12, 4);
    ip.v6 = false;
  }
  return ip;
}

std::string ip_text(const Ip& ip) {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(ip.v6 ? AF_INET6 : AF_INET, ip.bytes, buf, sizeof buf);
  return buf;
}

bool in_v4(const unsigned char* b, uint32_t net, int bits) {
  const uint32_t a = (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
  // Zero bits needs its own case, because shifting a 32-bit value by 32 is undefined.
  const uint32_t mask = bits == 0 ? 0 : ~uint32_t(0) << (32 - bits);
  return (a & mask) == (net & mask);
}

}  // namespace

// ---- Lines and replies ----

std::string ftp_clean_line(std::string_view raw) {
  // Telnet sequences must go before the UTF-8 conversion, since their 0xFF marker is never valid
  // in UTF-8.
  std::string bytes;
  bytes.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    const auto b = uint8_t(raw[i]);
    if (b != 0xFF) {
      bytes.push_back(raw[i]);
      continue;
    }
    if (i + 1 >= raw.size()) break;  // a lone IAC at the end
    const auto next = uint8_t(raw[i + 1]);
    if (next == 0xFF) {
      // A doubled 0xFF is Telnet's escape for one literal 0xFF byte.
      bytes.push_back(char(0xFF));
      ++i;
    } else if (next >= 251 && next <= 254) {
      // WILL, WONT, DO and DONT take three bytes: two are skipped here and the loop's own step
      // takes the third. If the option byte is absent, the index merely passes the end and the
      // loop stops.
      i += 2;  // the option byte goes too
    } else {
      ++i;
    }
  }
  // Line ends are trimmed last, so a CR that stood before a Telnet sequence at the tail is found
  // too.
  std::string text = lossy_utf8(bytes);
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
  return text;
}

// Only the first space separates, and the argument keeps its other spaces, since they may belong
// to a file name: "stor  a " gives "STOR" and " a ".
std::pair<std::string, std::string> ftp_split_command(std::string_view line) {
  // Leading Unicode white space goes.
  std::string_view rest = line;
  while (!rest.empty()) {
    size_t i = 0;
    const char32_t c = utf8_next(rest, i);
    if (!is_unicode_space(c)) break;
    rest.remove_prefix(i);
  }
  std::string verb, arg;
  if (auto sp = rest.find(' '); sp != std::string_view::npos) {
    verb = std::string(rest.substr(0, sp));
    arg = std::string(rest.substr(sp + 1));
  } else {
    // Without a space there is no argument, and trailing white space must not become part of the
    // verb.
    const std::string_view t = trim_unicode_space(rest);
    verb = std::string(rest.substr(0, size_t(t.data() + t.size() - rest.data())));
  }
  return {ascii_upper(verb), std::move(arg)};
}

// Two or more lines become "214-first", " middle", "214 last". The space before middle lines keeps
// text that starts with digits from looking like the closing line.
std::string ftp_format_reply(uint16_t code, std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  // A final newline adds no empty line, because the loop ends once start reaches the size.
  while (start < text.size()) {
    size_t lf = text.find('\n', start);
    std::string_view line = text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  std::string out;
  if (lines.empty()) return fmt::format("{} \r\n", code);
  if (lines.size() == 1) return fmt::format("{} {}\r\n", code, lines[0]);
  out = fmt::format("{}-{}\r\n", code, lines[0]);
  for (size_t i = 1; i + 1 < lines.size(); ++i) out += fmt::format(" {}\r\n", lines[i]);
  out += fmt::format("{} {}\r\n", code, lines.back());
  return out;
}

// Drops leading words that begin with a dash, as in "-a -l /GAMES", which leaves "/GAMES". Options
// alone leave an empty string, and a path that itself starts with a dash is taken for an option.
std::string ftp_strip_options(std::string_view arg) {
  std::string s = trimmed(arg);
  while (!s.empty() && s[0] == '-') {
    const size_t sp = s.find(' ');
    if (sp == std::string::npos) return {};
    s = std::string(trim_unicode_space(std::string_view(s).substr(sp + 1)));
  }
  return s;
}

std::optional<uint64_t> ftp_parse_rest(std::string_view arg) { return parse_unsigned(trimmed(arg)); }

// ---- Addresses ----

std::optional<FtpAddress> ftp_parse_port(std::string_view arg) {
  const std::string s = trimmed(arg);
  std::vector<uint8_t> n;
  size_t start = 0;
  for (;;) {
    const size_t comma = s.find(',', start);
    auto b = parse_byte(std::string_view(s).substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (!b) return std::nullopt;
    n.push_back(*b);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (n.size() != 6) return std::nullopt;
  return FtpAddress{fmt::format("{}.{}.{}.{}", n[0], n[1], n[2], n[3]), uint16_t(n[4] * 256 + n[5])};
}

std::optional<FtpAddress> ftp_parse_eprt(std::string_view arg) {
  const std::string s = trimmed(arg);
  if (s.empty()) return std::nullopt;
  // The delimiter is the first character, whatever its length in bytes.
  size_t dlen = 0;
  // The text isn't empty here, so the delimiter has at least one byte and the split below moves
  // forward.
  utf8_next(s, dlen);
  const std::string delim = s.substr(0, dlen);
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t at = s.find(delim, start);
    parts.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) break;
    start = at + delim.size();
  }
  if (parts.size() != 5 || !parts[0].empty() || !parts[4].empty()) return std::nullopt;
  std::optional<Ip> ip;
  if (parts[1] == "1") ip = parse_ip(parts[2], AF_INET);
  else if (parts[1] == "2") ip = parse_ip(parts[2], AF_INET6);
  // Also reached with no address when the protocol number is neither 1 nor 2.
  if (!ip) return std::nullopt;
  auto port = parse_unsigned(parts[3]);
  if (!port || *port > 65535) return std::nullopt;
  return FtpAddress{ip_text(*ip), uint16_t(*port)};
}

// A colon selects IPv6. Unreadable text gives an empty string, not an error.
std::string ftp_canonical_ip(std::string_view ip) {
  auto p = parse_ip(ip, ip.find(':') == std::string_view::npos ? AF_INET : AF_INET6);
  return p ? ip_text(*p) : std::string();
}

// An empty result means the active connection may go ahead. EPSV ALL is tested first, so it
// decides even when the address was unreadable.
std::optional<std::pair<uint16_t, std::string>> ftp_active_refusal(const std::optional<FtpAddress>& parsed,
                                                                  std::string_view peer_ip, bool epsv_all) {
  if (epsv_all) return std::pair<uint16_t, std::string>{503, "Only EPSV after EPSV ALL."};
  if (!parsed) return std::pair<uint16_t, std::string>{501, "Can't read that address."};
  if (ftp_canonical_ip(parsed->ip) != ftp_canonical_ip(peer_ip) || parsed->ip.empty())
    return std::pair<uint16_t, std::string>{504, "Active mode only connects back to your own address."};
  if (parsed->port < 1024)
    return std::pair<uint16_t, std::string>{504, "Active mode doesn't connect to ports below 1024."};
  return std::nullopt;
}

// Unreadable text counts as not local.
bool ftp_is_local_network(std::string_view text) {
  auto ip = parse_ip(text, text.find(':') == std::string_view::npos ? AF_INET : AF_INET6);
  if (!ip) return false;
  const unsigned char* b = ip->bytes;
  if (!ip->v6)
    return in_v4(b, 0x0A000000, 8) || in_v4(b, 0x7F000000, 8) || in_v4(b, 0xAC100000, 12) ||
           in_v4(b, 0xC0A80000, 16) || in_v4(b, 0xA9FE0000, 16) || in_v4(b, 0x64400000, 10);
  static const unsigned char loop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (std::memcmp(b, loop, 16) == 0) return true;
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return true;  // fe80::/10
  return (b[0] & 0xFE) == 0xFC;                            // fc00::/7
}

// Peers on a local network get the local address even when passive_address is set. A host name is
// looked up on each call, and the caller waits for it; a failed lookup also falls back to the
// local address.
std::string ftp_pasv_announce(const Config& c, std::string_view local_ip, std::string_view peer_ip) {
  const std::string& configured = c.main.ftp.passive_address;
  if (configured.empty() || ftp_is_local_network(peer_ip)) return std::string(local_ip);
  if (auto ip = parse_ip(configured, AF_INET)) return ip_text(*ip);
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const int rc = ::getaddrinfo(configured.c_str(), "0", &hints, &res);
  if (rc != 0) {
    text_log()->warn("ftp: passive_address {}: {}", configured, gai_strerror(rc));
    return std::string(local_ip);
  }
  std::string out(local_ip);
  // The first IPv4 result wins, and its text is copied out before the list is freed.
  for (addrinfo* a = res; a; a = a->ai_next)
    if (a->ai_family == AF_INET) {
      char buf[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, buf, sizeof buf);
      out = buf;
      break;
    }
  ::freeaddrinfo(res);
  return out;
}

std::string ftp_pasv_text(std::string_view ipv4, uint16_t port) {
  std::string commas(ipv4);
  for (char& ch : commas)
    if (ch == '.') ch = ',';
  // The reverse of the split in ftp_parse_port: port 50000 is sent as 195,80, since 195 * 256 + 80
  // = 50000.
  return fmt::format("Entering Passive Mode ({},{},{}).", commas, port / 256, port % 256);
}

// ---- Listings ----

std::string ftp_list_line(const FtpEntry& e, int64_t now) {
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t t = std::time_t(e.modified);
  std::tm tm{};
  std::string date;
  if (localtime_r(&t, &tm)) {
    const int64_t diff = e.modified > now ? e.modified - now : now - e.modified;
    // The limit is one second short of 180 days, in either direction. Nearer dates show the time,
    // others the year; both forms are twelve characters wide for ordinary four-digit years, so the
    // names stay aligned.
    if (diff <= 15551999)
      date = fmt::format("{} {:>2} {:02}:{:02}", kMonths[tm.tm_mon], tm.tm_mday, tm.tm_hour, tm.tm_min);
    else
      date = fmt::format("{} {:>2}  {}", kMonths[tm.tm_mon], tm.tm_mday, tm.tm_year + 1900);
  } else {
    date = "Jan  1  1970";
  }
  return fmt::format("{} 1 bbs bbs {:>12} {} {}\r\n", e.is_dir ? "drwxr-xr-x" : "-rw-r--r--", e.size, date,
                     e.name);
}

// All entries are measured against the same moment, so equal dates get the same form.
std::string ftp_list_text(const std::vector<FtpEntry>& entries, int64_t now) {
  std::string out;
  for (const FtpEntry& e : entries) out += ftp_list_line(e, now);
  return out;
}

std::string ftp_utc_stamp(int64_t unix_secs) {
  const std::time_t t = std::time_t(unix_secs);
  std::tm tm{};
  // The stamp has room for four year digits only; a time that can't be converted or whose year
  // doesn't fit becomes 19700101000000.
  if (!gmtime_r(&t, &tm) || tm.tm_year + 1900 > 9999 || tm.tm_year + 1900 < 0) {
    const std::time_t zero = 0;
    gmtime_r(&zero, &tm);
  }
  return fmt::format("{:04}{:02}{:02}{:02}{:02}{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

// Directories carry no size. The text stops at the last semicolon, without the entry's name.
std::string ftp_entry_facts(const FtpEntry& e) {
  if (e.is_dir) return fmt::format("type=dir;modify={};perm={};", ftp_utc_stamp(e.modified), e.perm);
  return fmt::format("type=file;size={};modify={};perm={};", e.size, ftp_utc_stamp(e.modified), e.perm);
}

// ---- The tree ----

std::vector<FileArea> ftp_visible_areas(const Config& c, const User* user) {
  // The result holds copies, so pointers that find_area_nocase returns from it last only as long
  // as this list.
  std::vector<FileArea> out;
  if (!user) return out;
  if (user_is_restricted(*user, U'T')) return out;
  const AccessCtx ctx = access_ctx_outside(*user, "ftp");
  for (const FileArea& a : c.file_areas) {
    // resolve_ftp_path reads these codes as path steps, so such a folder could be listed but never
    // entered.
    if (a.code.empty() || a.code == "." || a.code == "..") continue;
    bool bad = false;
    for (size_t i = 0; i < a.code.size() && !bad;) {
      const char32_t ch = utf8_next(a.code, i);
      // The same holds for characters that resolve_ftp_path splits on or refuses.
      bad = ch == 0 || ch == '/' || ch == '\\' || is_control(ch);
    }
    if (bad) continue;
    if (user->level < a.download_level) continue;
    if (!access_allows(a.download_access, ctx)) continue;
    // Clients may write codes in either case, so the first of two codes that differ only in case
    // wins. Testing this after the access checks keeps an area the user can't see from hiding a
    // later one.
    if (find_area_nocase(out, a.code)) continue;
    out.push_back(a);
  }
  return out;
}

// Folds ASCII letters only. The pointer is into the given vector, and null means no match.
const FileArea* find_area_nocase(const std::vector<FileArea>& areas, std::string_view code) {
  for (const FileArea& a : areas)
    if (ascii_iequals(a.code, code)) return &a;
  return nullptr;
}

FtpResolved resolve_ftp_path(const std::vector<FileArea>& visible, const std::optional<std::string>& folder,
                             std::string_view text) {
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
  // The whole text is checked before any step is taken, so a forbidden character is refused even
  // in a part that ".." would drop.
  for (size_t i = 0; i < text.size();) {
    const char32_t ch = utf8_next(text, i);
    if (ch == '\\' || ch == 0 || is_control(ch)) return {std::nullopt, "That path isn't allowed."};
  }
  std::vector<std::string> stack;
  // A path that starts with a slash ignores the current folder. With folder "GAMES",
  // "../UTILS/a.zip" drops GAMES and ends as area UTILS, file a.zip.
  if (!text.starts_with('/') && folder) stack.push_back(*folder);
  size_t start = 0;
  while (start <= text.size()) {
    size_t slash = text.find('/', start);
    std::string_view part = text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part == "..") {
      // At the root ".." stays at the root, so a path can't climb out of the tree.
      if (!stack.empty()) stack.pop_back();
    } else if (!part.empty() && part != ".") {
      stack.emplace_back(part);
      // Three levels are tolerated during the walk, as a later ".." may still shorten the path;
      // this also keeps the stack small on long input. The final depth is checked below.
      if (stack.size() > 3) return {std::nullopt, "No such file or folder."};
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (stack.empty()) return {FtpPath{FtpPath::Root, {}, {}}, {}};
  if (stack.size() > 2) return {std::nullopt, "No such file or folder."};
  const FileArea* area = find_area_nocase(visible, stack[0]);
  if (!area) return {std::nullopt, "No such file or folder."};
  // The code comes from the area, so the configured spelling replaces the client's.
  if (stack.size() == 1) return {FtpPath{FtpPath::AreaFolder, area->code, {}}, {}};
  // The file name is returned as typed; whether such a file exists isn't checked here.
  return {FtpPath{FtpPath::AreaFile, area->code, stack[1]}, {}};
}

std::string ftp_path_text(const FtpPath& p) {
  switch (p.kind) {
    case FtpPath::Root: return "/";
    case FtpPath::AreaFolder: return "/" + p.code;
    case FtpPath::AreaFile: return "/" + p.code + "/" + p.name;
  }
  return "/";
}

// ---- Rights and names ----

std::optional<std::string> ftp_upload_refusal(const User& user, const FileArea& area) {
  // An empty result means the upload is allowed; otherwise the text gives the reason.
  std::optional<UploadRefusal> refused = upload_refusal(access_ctx_outside(user, "ftp"), area);
  if (!refused) return std::nullopt;
  return std::move(refused->text);
}

bool ftp_may_upload(const User& user, const FileArea& area) { return !ftp_upload_refusal(user, area); }

bool ftp_file_name_ok(std::string_view name) {
  // Validity comes first because the loop below decodes the name character by character.
  if (name.empty() || !utf8_valid(name)) return false;
  std::u32string chars;
  for (size_t i = 0; i < name.size();) chars.push_back(utf8_next(name, i));
  // The limit counts characters, not bytes: 128 two-byte letters take 256 bytes and still pass.
  if (chars.size() > 128) return false;
  if (chars.front() == '.' || chars.front() == ' ' || chars.back() == ' ' || chars.back() == '.') return false;
  for (char32_t ch : chars)
    if (is_control(ch) || std::u32string_view(U"/\\:*?\"<>|").find(ch) != std::u32string_view::npos) return false;
  const std::string lower = ascii_lower(name);
  if (lower == "files.bbs" || lower == "descript.ion") return false;
  // Windows device names are reserved whatever the extension, so only the part before the first
  // dot counts: "con.tar.gz" is refused, "console.txt" passes.
  const std::string stem = lower.substr(0, lower.find('.'));
  if (stem == "con" || stem == "prn" || stem == "aux" || stem == "nul") return false;
  // Exactly one digit must follow: "com1.txt" is refused, "com10.txt" passes.
  if (stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt")) && stem[3] >= '0' && stem[3] <= '9')
    return false;
  return true;
}

// ---- Login ----

bool ftp_is_guest_name(const Config& c, std::string_view name) {
  // With anonymous login off, these two are ordinary account names.
  return c.main.ftp.anonymous && (ascii_iequals(name, "ftp") || ascii_iequals(name, "anonymous"));
}

bool ftp_is_the_guest(const Config& c, const User& account) {
  const std::string& guest_name = c.main.security.guest_name;
  // The name alone isn't enough: the account must also be marked as a guest and not deleted. An
  // empty guest_name matches no account.
  return !guest_name.empty() && ascii_iequals(account.alias, guest_name) && is_guest(account) && !account.deleted;
}

FtpPasswordRule ftp_password_rule(const Config& c, bool guest_login, const User& account) {
  // Only the BBS's own guest account, marked as one, goes without a
  // password, as at the terminal; any other account marked G still needs
  // its password.
  const bool the_guest = ftp_is_the_guest(c, account);
  // Tested before guest_login, so the guest account gets the same answer when it logs in under its
  // own alias.
  if (the_guest) return c.main.ftp.anonymous ? FtpPasswordRule::Accept : FtpPasswordRule::Refuse;
  // A guest login that led to some other account is refused outright, never offered a password
  // check.
  if (guest_login) return FtpPasswordRule::Refuse;
  return FtpPasswordRule::Check;
}

FtpAdmission ftp_admission(const Config& c, const User& u, int64_t now) {
  // An expire of 0 means no expiry. Exemption E or P, or a level of 90 or more, also skips this
  // test.
  if (u.expire > 0 && u.expire < now && !user_has_exemption(u, U'E') && !user_has_exemption(u, U'P') &&
      u.level <= 89)
    return c.main.bbs.expired_level == 0 ? FtpAdmission::Expired : FtpAdmission::Downgrade;
  // Expiry is answered first, so an expired account with restriction T gets the expiry result.
  // Nothing on the account is changed here.
  if (user_is_restricted(u, U'T')) return FtpAdmission::FileSectionOff;
  return FtpAdmission::Ok;
}

}  // namespace kestrove
