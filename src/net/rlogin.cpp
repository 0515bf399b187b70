// The rlogin handshake (RFC 1282): its fields, the automatic log-on from
// the two user names and the door code a front end may pass.
#include <spdlog/spdlog.h>

#include <array>

#include "base/text.hpp"
#include "db/call.hpp"
#include "db/handle.hpp"
#include "db/records.hpp"
#include "db/users.hpp"
#include "net/net.hpp"

#include "base/charset.hpp"
#include "base/error.hpp"

namespace kestrove {

namespace {

constexpr size_t kFieldMax = 256;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (ascii_lower(s[i]) != prefix[i]) return false;
  }
  return true;
}

std::optional<User> look_up(const Db& db, bool by_alias_only, const std::string& name) {
  try {
    return by_alias_only ? user_by_alias(db, name) : find_user(db, name);
  } catch (const std::exception& e) {
    // A failed look-up counts as no such user; the sysop learns why.
    spdlog::warn("rlogin: looking up {}: {}", outside_text(name), to_error(e).joined());
    return std::nullopt;
  }
}

// The user `u` with `password` from the other field.
boost::asio::awaitable<RloginLogin> as_user(const User& u, const std::string& password,
                                            bool trusted, RloginPasswordCheck& passwords) {
  RloginLogin out;
  if (trusted) {
    out.logged_in = true;
    out.user_id = u.id;
    if (!password.empty()) out.password = password;
    co_return out;
  }
  if (password.empty()) co_return out;
  std::optional<bool> ok = co_await passwords.check(u.id, password);
  if (ok && *ok) {
    out.logged_in = true;
    out.user_id = u.id;
    out.password = password;
  }
  co_return out;
}

}  // namespace

boost::asio::awaitable<std::string> read_rlogin_field(ConnStream& stream) {
  std::string field;
  std::array<uint8_t, 1> b{};
  for (;;) {
    size_t n = co_await stream.read_some(b);
    if (n == 0) throw Error("connection closed during the handshake");
    if (b[0] == 0) co_return lossy_utf8(field);
    if (field.size() >= kFieldMax) throw Error("rlogin field too long");
    field.push_back(char(b[0]));
  }
}

boost::asio::awaitable<RloginLogin> rlogin_auto_login(const Db& db, std::string a, std::string b,
                                                      bool trusted,
                                                      RloginPasswordCheck& passwords) {
  // Both look-ups in one job off the network threads; the second only
  // matters when the first finds nobody.
  auto find = [db = Db(db), a, b] {
    std::optional<User> first = look_up(db, false, a);
    std::optional<User> second;
    if (!first && !b.empty()) second = look_up(db, true, b);
    return std::pair(std::move(first), std::move(second));
  };
  auto [by_a, by_b] = co_await db_call(std::move(find));
  if (auto& u = by_a) {
    if (u->deleted) co_return RloginLogin{};
    co_return co_await as_user(*u, b, trusted, passwords);
  }
  if (!b.empty()) {
    if (auto& u = by_b; u && !u->deleted)
      co_return co_await as_user(*u, a, trusted, passwords);
  }
  RloginLogin out;
  // Shown back to the caller ("There is no user called ..."): no control
  // bytes, no longer than a typed log-in name.
  if (!a.empty()) out.unknown_name = outside_text(a, 25);
  co_return out;
}

std::optional<std::string> rlogin_door_code(std::string_view field) {
  std::string_view f = trim_ascii(field);
  if (!starts_with_nocase(f, "xtrn=")) return std::nullopt;
  f.remove_prefix(5);
  f = trim_ascii(f.substr(0, f.find('/')));
  if (f.empty() || f.size() > 40) return std::nullopt;
  for (char c : f)
    if (uint8_t(c) < 33 || uint8_t(c) > 126) return std::nullopt;
  return std::string(f);
}

}  // namespace kestrove
