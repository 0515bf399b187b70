// The callers' BBS-list viewer. The list is read once at the start and only
// shown; every command but Quit ends by drawing the list page again.
#include "bbslist/viewer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <limits>
#include <optional>
#include <utility>

#include "base/charset.hpp"
#include "base/text.hpp"
#include "base/textfit.hpp"
#include "base/unicase.hpp"
#include "rules/bbslist/bbslist_command.hpp"
#include "db/call.hpp"
#include "session/services.hpp"
#include "session/session.hpp"
#include "term/term.hpp"

using boost::asio::awaitable;

namespace kestrove {

namespace {

constexpr size_t kSearchChars = 30;
// The order in which the O command steps through the sort keys; sort_bbs_list compares against
// these same words.
constexpr std::string_view kKeys[] = {"name", "location", "software", "newest"};

// A stored field as screen text: no control code (a Ctrl-A above all) can
// reach the terminal from another system's entry.
std::string shown(std::string_view s) { return clean_text(s, std::numeric_limits<size_t>::max()); }

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// The row number typed: decimal digits with an optional leading "+".
std::optional<uint64_t> row_number(std::string_view answer) {
  if (!answer.empty() && answer.front() == '+') answer.remove_prefix(1);
  return parse_digits(answer);
}

struct Layout {
  size_t width = 0;  // W
  size_t page = 0;   // P
};

Layout layout_of(const Term& t) {
  Layout l;
  // One column less than the terminal has, so a full line does not touch the last column: 80
  // columns give 79. The clamp also keeps the width at 39 or more, which the subtractions in
  // list_page and detail_page rely on.
  l.width = size_t(std::clamp<int>(t.cols, 40, 132)) - 1;
  // Six rows are set aside for what surrounds the entries, so 25 rows leave 19. The test comes
  // first because the unsigned subtraction would wrap on a terminal with fewer than six.
  const size_t rows = t.rows >= 6 ? size_t(t.rows) - 6 : 0;
  l.page = std::clamp<size_t>(rows, 5, 60);
  return l;
}

// Builds the whole page as one string, colour codes included. `rows` is the filtered and sorted
// list, `loaded` the unfiltered one, needed only to tell an empty list from a search without a
// match. `start` has to lie inside `rows`, or be 0 when there are none.
std::string list_page(const Term& t, const std::vector<StoredEntry>& loaded, const std::vector<StoredEntry>& rows,
                      const std::string& search, std::string_view key, size_t start, const Layout& l,
                      bool more) {
  const std::string_view plain = term_style(t, Style::Plain);
  const std::string_view prompt = term_style(t, Style::Prompt);
  // The literal is split before the "c" because a hex escape takes every hex digit that follows:
  // "\x01c" would be the single character 0x1c.
  std::string out = fmt::format("{}BBS List\x01n\x01" "c  {} {}{}, by {}{}\r\n", term_style(t, Style::Heading),
                                rows.size(), rows.size() == 1 ? "system" : "systems",
                                search.empty() ? std::string() : " with \"" + search + "\"", key, plain);
  const size_t w = l.width;
  const bool wide = w >= 70;
  size_t name_w = 24;
  size_t addr_w = 0;
  if (wide) {
    // The other columns and their spaces take 58: 3 + 1 + 24 + 1 + 17 + 1 + 10 + 1. The wide form
    // starts at 70, so the address gets at least 12.
    addr_w = w - 58;
    out += "\x01n\x01h\x01" "b  # " + pad_right("Name", 24) + " " + pad_right("Location", 17) + " " +
           pad_right("Software", 10) + " Address\x01n\r\n";
  } else {
    // Number and spaces take 5, and name and address share the rest: a width of 39 gives 17 each,
    // and an odd column left over goes to the address.
    name_w = w >= 5 ? (w - 5) / 2 : 0;
    addr_w = w - name_w - 5;
    out += "\x01n\x01h\x01" "b  # " + pad_right("Name", name_w) + " Address\x01n\r\n";
  }
  if (loaded.empty()) {
    out += fmt::format("\r\n{}  The list is empty: no entries have come in yet.\r\n", plain);
  } else if (rows.empty()) {
    out += fmt::format("\r\n{}  Nothing matches.\r\n", plain);
  } else {
    const size_t end = std::min(start + l.page, rows.size());
    for (size_t i = start; i < end; ++i) {
      const Entry& e = rows[i].entry;
      // Cleaned before it is cut, so that the width is counted on the text that reaches the
      // screen.
      const std::string address = cut_chars(shown(entry_address(e)), addr_w);
      if (wide)
        out += fmt::format("\x01n\x01h\x01y{:>3} \x01w{} \x01n\x01y{} \x01n\x01g{} \x01n\x01" "c{}\x01n\r\n", i + 1,
                           pad_cut(shown(e.name), name_w), pad_cut(shown(e.location), 17),
                           pad_cut(shown(e.software), 10), address);
      else
        out += fmt::format("\x01n\x01h\x01y{:>3} \x01w{} \x01n\x01" "c{}\x01n\r\n", i + 1,
                           pad_cut(shown(e.name), name_w), address);
    }
  }
  // Each command's key letter stands out of the prompt's words.
  out += fmt::format("\r\n{}Number to see one, ", prompt);
  // The prompt names only the commands that have an effect at this point; show_bbs_list still
  // accepts the others, and they merely redraw the page.
  if (more) out += fmt::format("\x01h\x01yN{}ext, ", prompt);
  if (start != 0) out += fmt::format("\x01h\x01yP{}revious, ", prompt);
  out += fmt::format("\x01h\x01yS{}earch, ", prompt);
  if (!search.empty()) out += fmt::format("\x01h\x01yA{}ll, ", prompt);
  out += fmt::format("s\x01h\x01yO{0}rt, \x01h\x01yQ{0}uit: {1}", prompt, term_style(t, Style::Input));
  return out;
}

std::string detail_page(const Term& t, const StoredEntry& row, const Layout& l) {
  const Entry& e = row.entry;
  const std::string_view plain = term_style(t, Style::Plain);
  std::string out = fmt::format("{}{}{}\r\n\r\n", term_style(t, Style::Heading), shown(e.name), plain);

  std::vector<std::string> sysops;
  for (const Sysop& s : e.sysops) sysops.push_back(shown(s.name));
  std::string since;
  // Only a date that starts with four digits gives a year: "1994-05" shows as 1994. Anything else
  // leaves `since` empty, and the loop over the fields then drops the line.
  if (e.first_online.size() >= 4 &&
      std::all_of(e.first_online.begin(), e.first_online.begin() + 4, [](char c) { return c >= '0' && c <= '9'; }))
    since = e.first_online.substr(0, 4);
  std::vector<std::string> terminals;
  for (const std::string& t : e.terminal_types) terminals.push_back(shown(t));
  std::vector<std::string> networks;
  for (const Network& n : e.networks)
    networks.push_back(n.address.empty() ? shown(n.name) : shown(n.name) + " (" + shown(n.address) + ")");
  // An empty value means that the field is not shown at all, which is why a node count of 0
  // becomes an empty string instead of "0".
  const std::pair<std::string_view, std::string> fields[] = {
      {"Sysop", join(sysops, ", ")},
      {"Location", shown(e.location)},
      {"Software", shown(e.software)},
      {"Web site", shown(e.web_site)},
      {"Online since", since},
      {"Nodes", e.nodes != 0 ? std::to_string(e.nodes) : std::string()},
      {"Terminals", join(terminals, ", ")},
      {"Networks", join(networks, ", ")},
  };
  for (const auto& [label, value] : fields) {
    if (value.empty()) continue;
    // The label column takes 14, so at a width of 79 the value wraps at 65; its further lines are
    // indented by the same 14 to stay under the first.
    const std::vector<std::string> lines = wrap_words(value, l.width - 14);
    for (size_t i = 0; i < lines.size(); ++i)
      out += "\x01n\x01" "c" + (i == 0 ? pad_right(std::string(label) + ":", 14) : std::string(14, ' ')) +
             "\x01h\x01w" + lines[i] + "\x01n\r\n";
  }

  out += "\r\n\x01n\x01h\x01" "b" "Addresses\x01n\r\n";
  for (const Service& s : e.services) {
    out += "\x01n\x01g" + pad_right(ascii_lower(shown(s.protocol)), 14) + "\x01h\x01w" + shown(s.address) +
           "\x01n\x01" "c";
    if (s.port != 0) out += " port " + std::to_string(s.port);
    if (!s.description.empty()) out += "  \x01n\x01k\x01h" + shown(s.description);
    out += "\x01n\r\n";
  }

  // Each stored line is wrapped on its own, which keeps the entry's line breaks. wrap_words gives
  // one empty piece for an empty text, so blank lines between paragraphs stay too.
  if (!e.description.empty()) {
    out += "\r\n";
    for (const std::string& line : e.description)
      for (const std::string& piece : wrap_words(shown(line), l.width)) out += fmt::format("{}{}\r\n", plain, piece);
  }

  std::string listed;
  if (row.local)
    listed = "This BBS's own entry";
  else
    listed = "Listed by " + shown(row.created_by) +
             (row.created_at.empty() ? std::string() : "@" + shown(row.created_at));
  const std::string updated = format_list_date(row.updated_on);
  // The first date is added only when it reads differently from the update's. The formatted days
  // are compared, not the seconds, so an entry made and updated on one day shows a single date.
  std::string first;
  if (row.created_on > 0) {
    const std::string created = format_list_date(row.created_on);
    if (created != updated) first = ", first seen here " + created;
  }
  out += "\r\n\x01n\x01k\x01h" + listed + ". Last updated " + updated + first + ".\x01n\r\n";
  return out;
}

}  // namespace

// Keeps the order of `rows` and copies each match once: the loops over sysops, services, networks
// and description stop at the first hit. Every field and description line is searched separately,
// so a phrase that runs over two description lines is not found.
std::vector<StoredEntry> filter_bbs_list(const std::vector<StoredEntry>& rows, std::string_view search) {
  if (search.empty()) return rows;
  const std::string needle = unicode_lower(search);
  auto has = [&](std::string_view field) { return unicode_lower(field).find(needle) != std::string::npos; };
  std::vector<StoredEntry> out;
  for (const StoredEntry& r : rows) {
    const Entry& e = r.entry;
    bool hit = has(e.name) || has(e.location) || has(e.software) || has(e.web_site);
    for (size_t i = 0; !hit && i < e.sysops.size(); ++i) hit = has(e.sysops[i].name);
    for (size_t i = 0; !hit && i < e.services.size(); ++i)
      hit = has(e.services[i].address) || has(e.services[i].protocol);
    for (size_t i = 0; !hit && i < e.networks.size(); ++i)
      hit = has(e.networks[i].name) || has(e.networks[i].address);
    for (size_t i = 0; !hit && i < e.description.size(); ++i) hit = has(e.description[i]);
    if (hit) out.push_back(r);
  }
  return out;
}

void sort_bbs_list(std::vector<StoredEntry>& rows, std::string_view key) {
  // The lower-cased keys once per row, not once per comparison.
  struct Keyed {
    // Filled only for "location" and "software". For the other keys it is empty in every row, so
    // the comparison falls through to the name.
    std::string first;
    std::string name;
    int64_t updated = 0;
    size_t index = 0;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    const Entry& e = rows[i].entry;
    Keyed k;
    k.name = unicode_lower(e.name);
    if (key == "location") k.first = unicode_lower(e.location);
    else if (key == "software") k.first = unicode_lower(e.software);
    k.updated = rows[i].updated_on;
    k.index = i;
    keyed.push_back(std::move(k));
  }
  const bool newest = key == "newest";
  // "newest" puts the latest update first, and rows with equal times go by name. Rows equal in
  // everything compared keep the order they came in.
  std::stable_sort(keyed.begin(), keyed.end(), [newest](const Keyed& a, const Keyed& b) {
    if (newest && a.updated != b.updated) return a.updated > b.updated;
    if (a.first != b.first) return a.first < b.first;
    return a.name < b.name;
  });
  std::vector<StoredEntry> out;
  out.reserve(rows.size());
  // Each index occurs once in `keyed`, so no row is moved from twice; `rows` holds moved-out
  // entries until it is replaced below.
  for (const Keyed& k : keyed) out.push_back(std::move(rows[k.index]));
  rows = std::move(out);
}

std::string format_list_date(int64_t unix_seconds) {
  // Where time_t is narrower than 64 bits the cast would turn a time out of range into some other
  // date.
  if (unix_seconds < int64_t(std::numeric_limits<time_t>::min()) ||
      unix_seconds > int64_t(std::numeric_limits<time_t>::max()))
    return "";
  const time_t t = time_t(unix_seconds);
  std::tm tm{};
  if (!localtime_r(&t, &tm)) return "";
  char buf[64];
  const size_t n = std::strftime(buf, sizeof buf, "%d %b %Y", &tm);
  return std::string(buf, n);
}

// Fills each line with as many words as fit: "the quick brown" at width 9 gives "the quick" (3 + 1
// + 5 = 9) and "brown". Widths count UTF-8 characters, not bytes. Empty words between repeated
// spaces are skipped, so a run of spaces shrinks to one. The result has at least one line, even
// for empty text.
std::vector<std::string> wrap_words(std::string_view text, size_t width) {
  std::vector<std::string> lines(1);
  size_t line_len = 0;
  size_t at = 0;
  while (at <= text.size()) {
    size_t end = text.find(' ', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view word = text.substr(at, end - at);
    at = end + 1;
    while (!word.empty()) {
      const size_t len = utf8_length(word);
      const size_t need = line_len + (line_len ? 1 : 0) + len;
      if (need <= width) {
        if (line_len) lines.back() += ' ';
        lines.back() += word;
        line_len = need;
        break;
      }
      // The word does not fit behind what is already there: open a new line and try the same word
      // again.
      if (line_len) {
        lines.emplace_back();
        line_len = 0;
        continue;
      }
      // The word alone is too long: its first `width` characters fill a line.
      const std::string head = cut_chars(word, width);
      lines.back() = head;
      // `head` is measured in bytes here, so the cut falls between whole characters. "abcdefgh" at
      // width 3 becomes "abc", "def" and "gh", the last through the fitting branch above.
      word.remove_prefix(head.size());
      lines.emplace_back();
      line_len = 0;
      if (head.empty()) break;  // width 0: nothing would ever fit
    }
  }
  if (lines.size() > 1 && lines.back().empty()) lines.pop_back();
  return lines;
}

// Search, sort key and first row live across the turns of the loop, while the rows and the layout
// are worked out afresh on each turn. Clearing a search therefore needs no new read, and a changed
// screen size counts from the next page.
awaitable<void> show_bbs_list(Session& s) {
  Term& t = s.term;
  session_set_activity(s, "looking at the BBS list");
  const std::vector<StoredEntry> loaded = co_await db_call(load_bbs_list, s.db);
  std::string search;
  size_t key = 0;
  size_t start = 0;
  for (;;) {
    std::vector<StoredEntry> rows = filter_bbs_list(loaded, search);
    sort_bbs_list(rows, kKeys[key]);
    const Layout l = layout_of(t);
    // Fewer rows than before, or none, can leave `start` past the end; the list then begins again
    // at the top.
    if (start >= rows.size()) start = 0;
    term_cls(t);
    const size_t end = std::min(start + l.page, rows.size());
    const bool more = end < rows.size();
    const std::string page = list_page(t, loaded, rows, search, kKeys[key], start, l, more);
    co_await term_print(t, page);
    const std::string typed = co_await term_get_line(t, "", 5, LineOpts::upper);
    const std::string answer(trim_unicode_space(typed));

    // Enter alone pages through the list and leaves after the last page: 45 rows at 19 a page
    // start at 0, 19 and 38, and the next Enter ends the viewer.
    if (answer.empty()) {
      if (!more) co_return;
      start = end;
    } else if (answer == "N") {
      if (more) start = end;
    } else if (answer == "P") {
      // Stops at 0 instead of wrapping below it, as `start` need not be a multiple of the page
      // size once the screen size has changed.
      start = start > l.page ? start - l.page : 0;
    } else if (answer == "A") {
      search.clear();
      start = 0;
    } else if (answer == "S") {
      co_await term_print(t, fmt::format("{}Text to look for (Enter = everything): {}", term_style(t, Style::Prompt),
                                         term_style(t, Style::Input)));
      const std::string text = co_await term_get_line(t, "", kSearchChars, LineOpts());
      search = clean_text(text, kSearchChars);
      // A new search or sort order makes the old position meaningless, so the list starts from its
      // first row.
      start = 0;
    } else if (answer == "O") {
      key = (key + 1) % std::size(kKeys);
      start = 0;
    } else if (answer == "Q") {
      co_return;
    } else if (const std::optional<uint64_t> n = row_number(answer); n && *n >= 1 && *n <= rows.size()) {
      // The number counts through all the filtered rows, so a system on another page can be opened
      // directly. An answer that matches no branch just draws the list again.
      term_cls(t);
      const std::string detail = detail_page(t, rows[*n - 1], l);
      co_await term_print(t, detail);
      // Cleared before the pause and again after it, so that an abort during the detail page does
      // not carry over into the pause, nor one from the pause into the list.
      t.abort = false;
      co_await term_pause(t);
      t.abort = false;
    }
  }
}

}  // namespace kestrove
