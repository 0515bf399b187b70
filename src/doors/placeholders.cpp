/*
 * Fills door command templates with a caller's values and keeps the passwords used for door
 * services. Expansion is plain synchronous code, while passwords come from the database in a
 * coroutine, so they must be fetched first: caller_placeholder_values, then
 * fill_service_passwords, then expand_door_words or expand_door_command. door_command_services
 * finds the passwords to fetch by scanning the template with the same rules as the expansion, so a
 * change to the placeholder syntax has to be made in both.
 */
#include "doors/placeholders.hpp"

#include <openssl/rand.h>
#include <spdlog/spdlog.h>

#include <algorithm>

#include "base/command_line.hpp"
#include "base/error.hpp"
#include "base/text.hpp"
#include "config/config.hpp"
#include "db/call.hpp"
#include "db/log.hpp"
#include "session/services.hpp"
#include "session/session.hpp"

namespace kestrove::doors {

namespace {

// Uniform in [0, n) from the secure random source.
uint32_t random_below(uint32_t n) {
  // The limit is a multiple of n, and draws at or above it are thrown away; a bare remainder would
  // favour small results. For n = 10 the limit is 4294967290, so the top six values are drawn
  // again. n must not be 0.
  const uint32_t limit = UINT32_MAX - UINT32_MAX % n;
  for (;;) {
    uint32_t r = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r) != 1)
      throw Error("the secure random source failed");
    if (r < limit) return r % n;
  }
}

// The one place where names are normalised, so that templates, lookups and database keys agree on
// "doorparty" for an empty name and on lower case.
std::string service_name(std::string_view service) {
  return service.empty() ? std::string("doorparty") : ascii_lower(service);
}

}  // namespace

// A single pass over the template: inserted values are not scanned again, so an alias holding "%p"
// stays those two characters. A "%" at the very end is kept as text.
std::string expand_door_command(std::string_view t, const PlaceholderValues& v) {
  std::string out;
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] != '%' || i + 1 >= t.size()) {
      out += t[i];
      continue;
    }
    const char c = ascii_lower(t[i + 1]);
    ++i;
    switch (c) {
      case '#': out += std::to_string(v.node); break;
      case '%': out += '%'; break;
      case 'a': out += v.alias; break;
      case 'c': out += std::to_string(v.cols); break;
      case 'r': out += std::to_string(v.rows); break;
      case 't': out += std::to_string(v.minutes_left); break;
      case 'u': out += std::to_string(v.user); break;
      case 'p': out += v.password; break;
      case 'n': out += v.node_text; break;
      case 'f': out += v.drop_text; break;
      case 'h': out += std::to_string(v.handle); break;
      case 'k': out += v.service_password ? v.service_password("doorparty") : ""; break;
      case '{': {
        const size_t close = t.find('}', i + 1);
        std::string_view name = t.substr(i + 1, close == std::string_view::npos ? std::string_view::npos : close - i - 1);
        // Without a closing brace the rest of the template is the name, and the loop ends here.
        i = close == std::string_view::npos ? t.size() : close;
        if (v.service_password) out += v.service_password(service_name(name));
        break;
      }
      default:
        // t[i] rather than c, so an unknown letter keeps its case.
        out += '%';
        out += t[i];
    }
  }
  return out;
}

std::optional<std::vector<std::string>> expand_door_words(std::string_view tmpl,
                                                          const PlaceholderValues& v) {
  std::optional<std::vector<std::string>> words = split_command_words(tmpl);
  if (!words) return std::nullopt;
  // Splitting comes before filling: with alias "Joe Smith" on node 3, "prog %a -n%#" becomes the
  // three words "prog", "Joe Smith" and "-n3".
  for (std::string& w : *words) w = expand_door_command(w, v);
  return words;
}

std::vector<std::string> door_command_services(std::string_view t) {
  std::vector<std::string> out;
  auto add = [&](std::string name) {
    if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(std::move(name));
  };
  for (size_t i = 0; i + 1 < t.size(); ++i) {
    if (t[i] != '%') continue;
    const char c = ascii_lower(t[i + 1]);
    // Steps over the second character as the expansion does, so "%%k" is a literal "%" and a "k",
    // not a request for a password.
    ++i;
    if (c == 'k') add("doorparty");
    if (c != '{') continue;
    const size_t close = t.find('}', i + 1);
    add(service_name(t.substr(i + 1, close == std::string_view::npos ? std::string_view::npos : close - i - 1)));
    i = close == std::string_view::npos ? t.size() : close;
  }
  return out;
}

PlaceholderValues caller_placeholder_values(const Session& s) {
  PlaceholderValues v;
  v.node = s.node;
  v.alias = s.user.alias;
  v.cols = s.term.cols;
  v.rows = s.term.rows;
  // Rounds down with no floor, so 59 seconds gives 0 here although the drop files then say 1
  // minute.
  v.minutes_left = session_seconds_left(s) / 60;
  v.user = s.user.id;
  v.password = s.password;
  return v;
}

std::filesystem::path node_folder(const Session& s) {
  return nodes_dir(*s.settings) / ("node" + std::to_string(s.node));
}

// For an empty service and user 7 the key is "doorparty_password:7". Stored passwords are found
// only by this text, so changing its form would make door_password create new ones.
std::string door_password_key(std::string_view service, int64_t user) {
  return service_name(service) + "_password:" + std::to_string(user);
}

std::string make_door_password(std::string_view service) {
  std::string out;
  if (service_name(service) == "doorparty") {
    std::string pool;
    for (char c = '!'; c <= 'Z'; ++c) pool += c;
    for (int i = 0; i < 8; ++i) {
      const uint32_t j = random_below(uint32_t(pool.size()));
      out += pool[j];
      // Taking the drawn character out of the pool is what makes all eight differ; the pool
      // shrinks from 58 to 51 by the last draw.
      pool.erase(j, 1);
    }
    return out;
  }
  static const std::string alphabet = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  for (int i = 0; i < 16; ++i) out += alphabet[random_below(uint32_t(alphabet.size()))];
  return out;
}

boost::asio::awaitable<std::string> door_password(Session& s, std::string service) {
  const std::string key = door_password_key(service, s.user.id);
  std::optional<std::string> stored;
  try {
    stored = co_await db_call(kv_get, s.db, key);
  } catch (const std::exception& e) {
    spdlog::warn("node {}: reading a door-service password: {}", s.node, e.what());
  }
  // An empty stored value counts as none and is replaced.
  if (stored && !stored->empty()) co_return *stored;
  std::string made = make_door_password(service);
  try {
    co_await db_call(kv_set, s.db, key, made);
  } catch (const std::exception& e) {
    spdlog::warn("node {}: storing a door-service password: {}", s.node, e.what());
  }
  co_return made;
}

boost::asio::awaitable<void> fill_service_passwords(Session& s, std::string tmpl, PlaceholderValues& v) {
  std::vector<std::pair<std::string, std::string>> passwords;
  for (const std::string& service : door_command_services(tmpl)) {
    std::string pw = co_await door_password(s, service);
    passwords.emplace_back(service, std::move(pw));
  }
  // The function owns a copy of the list, so it stays usable after this coroutine has ended. Names
  // are compared exactly, which works because both sides went through service_name; an unlisted
  // one gives an empty string.
  v.service_password = [passwords](std::string_view service) {
    for (const auto& [name, pw] : passwords)
      if (name == service) return pw;
    return std::string();
  };
}

// spawn_door_process lays these over the server's own environment, so a variable of the same name
// there is replaced.
std::vector<std::pair<std::string, std::string>> door_environment(const Session& s,
                                                                  const std::filesystem::path& folder) {
  const std::string node = std::to_string(s.node);
  // The folder with its separator after it, as doors expect the variable;
  // on this system the separator is "/".
  return {{"SBBSNODE", folder.string() + "/"},
          {"SBBSNNUM", node},
          {"PCBNODE", node},
          {"KESTROVE_NODE", node},
          {"KESTROVE_ALIAS", s.user.alias},
          {"TERM", s.term.ansi ? "ansi" : "dumb"},
          {"COLUMNS", std::to_string(s.term.cols)},
          {"LINES", std::to_string(s.term.rows)}};
}

}  // namespace kestrove::doors
