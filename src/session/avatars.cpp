/*
 * Turns a 120-byte picture into stored text and back, reads collections of such pictures from
 * disk, and runs the screens on which callers see and change their own. avatar_menu reads the
 * caller's two stored keys, shows the result, and passes a choice to avatar_gallery, which loads
 * the library and hands one collection to avatar_browser; a number typed there ends in
 * avatar_save. Drawing goes through avatar_draw_row, one row of cells at a time. Store and disk
 * work runs as jobs passed to db_call or run_blocking, each with its own copies of what it needs.
 */
#include "session/avatars.hpp"
#include <spdlog/spdlog.h>
#include "base/error.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "base/blocking.hpp"
#include "base/charset.hpp"
#include "config/config.hpp"
#include "db/call.hpp"
#include "db/handle.hpp"
#include "db/log.hpp"
#include "base/fsutil.hpp"
#include "base/text.hpp"
#include "session/session.hpp"
#include "term/styled.hpp"
#include "term/term.hpp"

using boost::asio::awaitable;
namespace fs = std::filesystem;

namespace kestrove {

namespace {

// A character's position here is its six-bit value. The encoder indexes the table and the decoder
// searches it, so the order must not change.
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// ANSI colour numbers of the PC colours 0-7.
constexpr std::array<uint8_t, 8> kPcToAnsi = {0, 4, 2, 6, 1, 5, 3, 7};

std::string avatar_key(int64_t user) { return fmt::format("avatar:{}", user); }
// A key of its own, apart from the picture's, so switching off keeps the picture and removing the
// picture keeps the switch. The key's presence alone means off.
std::string avatar_off_key(int64_t user) { return fmt::format("avatar_off:{}", user); }

// Exactly 120 decoded bytes make an avatar, which also guards the copy into the fixed array. The
// empty text that avatar_save stores for none decodes to 0 bytes and so reads back as no avatar.
std::optional<Avatar> decode_avatar(const std::optional<std::string>& stored) {
  if (!stored) return std::nullopt;
  auto bytes = base64_decode(*stored);
  if (!bytes || bytes->size() != 120) return std::nullopt;
  Avatar a;
  std::copy(bytes->begin(), bytes->end(), a.begin());
  return a;
}

}  // namespace

// ---- Storage -------------------------------------------------------------------

std::string base64_encode(std::string_view bytes) {
  std::string out;
  // Every started group of three bytes gives four characters, so an avatar's 120 bytes become 160.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The cast to uint8_t comes before the widening: where char is signed, a byte above 127 would
    // otherwise spread its sign over the bits of its neighbours.
    const uint32_t v = uint32_t(uint8_t(bytes[i])) << 16 | uint32_t(uint8_t(bytes[i + 1])) << 8 |
                       uint32_t(uint8_t(bytes[i + 2]));
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const size_t rest = bytes.size() - i;
  // One or two bytes are left over, and "=" fills the group up to four characters. The single byte
  // "A" (65) gives the six-bit values 16 and 16, hence "QQ==".
  if (rest > 0) {
    uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
    if (rest == 2) v |= uint32_t(uint8_t(bytes[i + 1])) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Collects six bits per character and puts out a byte as soon as eight are there. "QQ==" brings in
// 16 and 16, together 1040 in 12 bits; shifted right by 4 that is 65, "A", and the four bits left
// at the end are dropped.
std::optional<std::string> base64_decode(std::string_view text) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    if (c == '\r' || c == '\n' || c == ' ' || c == '=') continue;
    const size_t v = kAlphabet.find(c);
    if (v == std::string_view::npos) return std::nullopt;
    // Old bits run off the top of the unsigned accumulator without harm, as no more than the
    // lowest 12 are still needed at this point.
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += char((acc >> bits) & 0xFF);
    }
  }
  return out;
}

std::optional<Avatar> avatar_load(const Db& db, int64_t user) {
  if (user < 1) return std::nullopt;
  try {
    // The switch is asked first, and any stored value counts as off, not just the "1" that
    // avatar_menu writes.
    if (kv_get(db, avatar_off_key(user))) return std::nullopt;
  } catch (const std::exception& e) {
    spdlog::warn("avatars: the switch of user {} could not be read: {}", user, to_error(e).joined());
    // Looked up as if the switch were not set.
  }
  try {
    return decode_avatar(kv_get(db, avatar_key(user)));
  } catch (const std::exception& e) {
    spdlog::warn("avatars: the avatar of user {} could not be read: {}", user, to_error(e).joined());
    return std::nullopt;
  }
}

void avatar_save(const Db& db, int64_t user, const std::optional<Avatar>& avatar) {
  std::string text;
  if (avatar) text = base64_encode(std::string_view(reinterpret_cast<const char*>(avatar->data()), avatar->size()));
  kv_set(db, avatar_key(user), text);
}

// ---- The library -----------------------------------------------------------------

std::vector<Avatar> avatars_from_file_bytes(std::string_view b) {
  const size_t n = b.size();
  size_t end = n;
  // The trailer is peeled off from the back: record, comment block, Ctrl-Z. With two avatars, a
  // Ctrl-Z and one comment line, the file has 240 + 1 + 69 + 128 = 438 bytes; end goes from 310 to
  // 241 to 240, which leaves both avatars.
  if (n >= 128 && b.substr(n - 128, 7) == "SAUCE00") {
    end = n - 128;
    const size_t comments = uint8_t(b[n - 128 + 104]);
    const size_t block = comments * 64 + 5;
    // The comment block is cut only if it fits into the file and carries its mark, so a wrong
    // count in the record costs no picture data and cannot make end wrap below zero.
    if (comments != 0 && end >= block && b.substr(end - block, 5) == "COMNT") end -= block;
    if (end > 0 && b[end - 1] == 26) --end;
  } else if (n > 0 && b[n - 1] == 26) {
    end = n - 1;
  }
  std::vector<Avatar> out;
  // A last piece shorter than 120 bytes is left out.
  for (size_t at = 0; at + 120 <= end; at += 120) {
    Avatar a;
    std::copy(b.begin() + int64_t(at), b.begin() + int64_t(at + 120), a.begin());
    out.push_back(a);
  }
  return out;
}

std::vector<AvatarCollection> avatar_library_load(const Config& c) {
  std::vector<AvatarCollection> list;
  for (const fs::path& base : {screens_dir(c), text_dir(c)}) {
    const fs::path folder = find_folder_nocase(base, "avatars");
    std::vector<fs::path> files;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    // A missing or unreadable folder only ends this base; the other one is still looked at.
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      // ".bin" alone is a name with no extension.
      if (ascii_iequals(it->path().extension().string(), ".bin")) files.push_back(it->path());
    }
    // Directory order is unspecified. Sorting keeps the numbers in the gallery's list steady and
    // settles which of two files with the same stem wins.
    std::sort(files.begin(), files.end());
    for (const fs::path& file : files) {
      const auto bytes = read_whole_file(file);
      if (!bytes) continue;
      std::vector<Avatar> avatars = avatars_from_file_bytes(*bytes);
      // Collections without a picture are left out here, so avatar_browser can count on at least
      // one avatar.
      if (avatars.empty()) continue;
      std::string name = lossy_utf8(file.stem().string());
      // Names are compared after the conversion to UTF-8, as the caller sees them, and within one
      // folder as well as across the two.
      const bool taken =
          std::any_of(list.begin(), list.end(), [&](const AvatarCollection& x) { return x.name == name; });
      if (taken) continue;
      list.push_back(AvatarCollection{std::move(name), std::move(avatars)});
    }
  }
  return list;
}

// ---- Drawing ---------------------------------------------------------------------

awaitable<void> avatar_draw_row(Term& t, const Avatar& a, int row) {
  for (int c = 0; c < 10; ++c) {
    // The row must be 0 to 5, as nothing checks it: row 5, column 9 starts at byte 118 and its
    // attribute is byte 119, the last one.
    const size_t at = size_t(row * 10 + c) * 2;
    uint8_t ch = a[at];
    const uint8_t attr = a[at + 1];
    // The attribute byte is split into its fields. 0x1E has the bright bit set, foreground 6,
    // which becomes ANSI 3, and background 1, which becomes ANSI 4.
    t.attr.bright = (attr >> 3) & 1;
    t.attr.blink = 0;
    t.attr.fg = kPcToAnsi[attr & 7];
    t.attr.bg = kPcToAnsi[(attr >> 4) & 7];
    // Control bytes would ring, move the cursor or start a colour code.
    if (ch < 32 || ch == 255) ch = ' ';
    co_await term_print_bytes(t, std::string(1, char(ch)));
  }
  co_await term_print(t, "\001n");
}

awaitable<void> avatar_draw(Term& t, const std::vector<Avatar>& avatars, size_t first) {
  // The terminal is written line by line, so the outer loop runs over picture rows and each pass
  // prints that row of every avatar. An avatar takes 2 + 10 columns and, with its number, 7 lines;
  // gallery_layout divides by these same 12 and 7.
  for (int r = 0; r < 6; ++r) {
    for (const Avatar& a : avatars) {
      co_await term_print(t, "  ");
      co_await avatar_draw_row(t, a, r);
    }
    co_await term_print(t, "\r\n");
  }
  std::string numbers;
  for (size_t i = 0; i < avatars.size(); ++i)
    numbers += "  \001n\001h\001y" + centre(std::to_string(first + i + 1), 10);
  co_await term_print(t, numbers + "\001n\r\n");
}

awaitable<void> avatar_draw_beside(Term& t, const Avatar& a) {
  if (!t.ansi || t.cols <= 59) co_return;
  // The column is counted from 1, so at 80 columns the cells fill 70 to 79 and the last column
  // stays free, which keeps the line from wrapping.
  const int col = int(t.cols) - 10;
  // Goes up over the six lines already printed. The six line ends below bring the cursor back down
  // to the line it started from.
  term_buffer_append(t, "\x1b[6A");
  for (int r = 0; r < 6; ++r) {
    term_buffer_append(t, fmt::format("\x1b[{}G", col));
    co_await avatar_draw_row(t, a, r);
    term_buffer_append(t, "\r\n");
  }
}

// ---- The caller's avatar screen --------------------------------------------------

namespace {

// Avatars per row and rows of avatars that fit the terminal now.
std::pair<size_t, size_t> gallery_layout(const Term& t) {
  // The small sizes are caught before the subtraction, which would wrap around in size_t. At 80 x
  // 24 the result is 78 / 12 = 6 across and 20 / 7 = 2 down; the lower bound of 1 keeps a tiny
  // terminal from getting an empty page.
  const size_t cols = t.cols < 2 ? 0 : size_t(t.cols) - 2;
  const size_t rows = t.rows < 4 ? 0 : size_t(t.rows) - 4;
  return {std::clamp<size_t>(cols / 12, 1, 6), std::clamp<size_t>(rows / 7, 1, 3)};
}

awaitable<void> avatar_browser(Session& s, const AvatarCollection& coll) {
  Term& t = s.term;
  // Measured once, so the page size stays the same while the caller leafs through and start
  // remains a multiple of it.
  const std::pair<size_t, size_t> layout = gallery_layout(t);
  const size_t per_row = layout.first;
  const size_t page = layout.first * layout.second;
  const size_t size = coll.avatars.size();
  size_t start = 0;
  for (;;) {
    term_cls(t);
    const size_t end = std::min(start + page, size);
    for (size_t at = start; at < end; at += per_row) {
      const std::vector<Avatar> row(coll.avatars.begin() + int64_t(at),
                                    coll.avatars.begin() + int64_t(std::min(at + per_row, end)));
      co_await avatar_draw(t, row, at);
    }
    // The keys stand out of the question's words.
    co_await term_print(t, fmt::format("{0}Number to choose, \001h\001y+{0}/\001h\001y-{0} for more "
                                       "({1}-{2} of {3}), Enter to quit: {4}",
                                       term_style(t, Style::Prompt), start + 1, end, size,
                                       term_style(t, Style::Input)));
    const std::string typed = co_await term_get_line(t, "", 4, LineOpts{});
    const std::string_view line = trim_unicode_space(typed);
    if (line.empty()) co_return;
    if (line == "+") {
      // With 20 avatars and pages of 12, "+" goes from 0 to 12 and then stays there, since 24 is
      // past the end.
      if (start + page < size) start += page;
      continue;
    }
    if (line == "-") {
      start = start > page ? start - page : 0;
      continue;
    }
    const std::optional<uint64_t> k = parse_unsigned(line);
    // Any number in the collection is accepted, not just those on the page shown. Other input
    // falls through and the page is drawn again.
    if (k && *k >= 1 && *k <= size) {
      auto save = [db = s.db, id = s.user.id, chosen = coll.avatars[*k - 1]] {
        avatar_save(db, id, chosen);
      };
      co_await db_call(std::move(save));
      co_await term_print(t, term_styled_line(t, Style::Success, "That's your avatar now."));
      co_return;
    }
  }
}

awaitable<void> avatar_gallery(Session& s) {
  Term& t = s.term;
  // The folders are read anew on each visit, as a blocking job because it reads whole files.
  auto load = [settings = s.settings] { return avatar_library_load(*settings); };
  const std::vector<AvatarCollection> library = co_await run_blocking(std::move(load));
  if (library.empty()) {
    co_await term_print(t, term_styled_line(t, Style::Notice, "There are no avatar collections on this BBS."));
    co_await term_pause(t);
    co_return;
  }
  term_cls(t);
  std::string list;
  for (size_t i = 0; i < library.size(); ++i)
    list += fmt::format("\001n\001h\001y{:3}\001n {} \001k\001h({} avatars)\001n\r\n", i + 1, library[i].name,
                        library[i].avatars.size());
  co_await term_print(t, list);
  co_await term_print(t, "\r\n" + term_prompt(t, "Which collection: "));
  const std::optional<uint64_t> n = co_await term_get_number(t, library.size(), std::nullopt);
  if (!n) co_return;
  co_await avatar_browser(s, library[*n - 1]);
}

}  // namespace

awaitable<void> avatar_menu(Session& s) {
  Term& t = s.term;
  if (!t.ansi) {
    co_await term_print(t, term_styled_line(t, Style::Notice, "Avatars need an ANSI terminal."));
    co_return;
  }
  const int64_t id = s.user.id;
  // Each round reads the store again, so the screen shows what the last key changed.
  for (;;) {
    term_cls(t);
    co_await term_print(t, term_styled_line(t, Style::Heading, "Your avatar") + "\r\n");
    // The caller sees their own avatar even while others are not shown it.
    auto read = [db = s.db, id] {
      return std::pair(decode_avatar(kv_get(db, avatar_key(id))), kv_get(db, avatar_off_key(id)).has_value());
    };
    const auto [own, off] = co_await db_call(std::move(read));
    if (own) {
      const std::vector<Avatar> one{*own};
      co_await avatar_draw(t, one, 0);
    } else {
      co_await term_print(t, "\001n  (none yet)\r\n");
    }
    if (off) co_await term_print(t, "\001n\001yIt is switched off, so others don't see it.\001n\r\n");
    co_await term_print(t, fmt::format("\r\n\001h\001yC\001n Choose one   \001h\001yR\001n Remove   \001h\001yT\001n Turn "
                                       "{}   \001h\001yQ\001n Quit: ",
                                       off ? "on" : "off"));
    const char32_t key = co_await term_get_key_from(t, "CRTQ", U'Q');
    co_await term_print(t, fmt::format("{}\r\n", char(key)));
    switch (key) {
      case 'C': co_await avatar_gallery(s); break;
      case 'R': {
        auto remove = [db = s.db, id] { avatar_save(db, id, std::nullopt); };
        co_await db_call(std::move(remove));
        break;
      }
      case 'T': {
        auto turn = [db = s.db, id, off] {
          // Switching on has to delete the key: avatar_load looks only at whether it exists, so
          // storing another value would leave the avatar off.
          if (off) kv_delete(db, avatar_off_key(id));
          else kv_set(db, avatar_off_key(id), "1");
        };
        co_await db_call(std::move(turn));
        break;
      }
      default: co_return;
    }
  }
}

awaitable<void> avatar_settings(Session& s) { co_await avatar_menu(s); }

}  // namespace kestrove
