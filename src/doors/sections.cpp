// The sections menu, a section's numbered door list, and finding doors and
// sections by code under the visibility and entry rules.
#include <fmt/format.h>

#include "base/charset.hpp"
#include "doors/doors.hpp"
#include "session/services.hpp"
#include "session/session.hpp"
#include "shell/menus.hpp"
#include "term/term.hpp"
#include "term/styled.hpp"

using boost::asio::awaitable;

namespace kestrove::doors {

namespace {

bool passes(const Session& s, uint8_t level, const std::string& access, bool sysop_only) {
  return level <= s.user.level && session_allows(s, access) &&
         (!sysop_only || s.user.level >= kSysopLevel);
}

std::optional<size_t> section_pos(const std::vector<DoorSection>& all, std::string_view code) {
  for (size_t i = 0; i < all.size(); ++i)
    if (codes_equal(all[i].code, code)) return i;
  return std::nullopt;
}

// Cut to at most `n` characters (not bytes), padded with blanks to `n`.
std::string cut_pad(std::string_view text, size_t n) {
  std::string out;
  size_t chars = 0;
  for (size_t i = 0; i < text.size() && chars < n;) {
    size_t len = 1;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0xF0) len = 4;
    else if (c >= 0xE0) len = 3;
    else if (c >= 0xC0) len = 2;
    out.append(text.substr(i, len));
    i += len;
    ++chars;
  }
  out.append(n - chars, ' ');
  return out;
}

bool chain_enterable(const Session& s, const std::vector<const DoorSection*>& chain) {
  for (const DoorSection* sec : chain)
    if (!section_enterable(s, *sec)) return false;
  return true;
}

// Whether the number just read ended at its digit (no larger one fitted
// under `most`) rather than at an Enter: a caller who types the Enter as
// well sends it to whatever comes next. (An Enter that ended a number set
// after_cr, unless it was a bare LF.)
bool whole_at_its_digit(const Term& t, uint64_t n, uint64_t most) { return !t.after_cr && n > most / 10; }

// The list's number, when the list was opened by a number whole at its
// digit: an Enter as the first key is the one typed after that number, so
// it is passed over (the list would be left at once); any other first key
// is handed back for the number to read.
awaitable<std::optional<uint64_t>> number_after_a_number(Term& t, uint64_t most) {
  co_await term_flush(t);
  const Key k = co_await term_get_key(t);
  // Only these keys mean something to an empty number; the rest are dropped.
  if (k.kind == KeyKind::Char && k.ch < 0x80) t.input.push_front(uint8_t(k.ch));
  else if (k == Key::ctrl('C')) t.input.push_front(3);
  else if (k.kind == KeyKind::Esc) t.input.push_front(27);
  std::optional<uint64_t> n = co_await term_get_number(t, most, std::nullopt);
  co_return n;
}

// An Enter already typed after a number whole at its digit, taken out so
// that a pause does not take it.
void drop_typed_enter(Term& t) {
  if (t.input.empty() || (t.input.front() != 13 && t.input.front() != 10)) return;
  t.after_cr = t.input.front() == 13;
  t.input.pop_front();
}

}  // namespace

bool door_visible(const Session& s, const Door& d) { return passes(s, d.level, d.access, d.sysop_only); }
bool section_visible(const Session& s, const DoorSection& sec) {
  return !sec.hidden && passes(s, sec.level, sec.access, sec.sysop_only);
}
bool section_enterable(const Session& s, const DoorSection& sec) {
  return passes(s, sec.level, sec.access, sec.sysop_only);
}

std::vector<const DoorSection*> door_section_path(const std::vector<DoorSection>& sections,
                                                  std::string_view code) {
  std::vector<const DoorSection*> chain;
  auto at = section_pos(sections, code);
  while (at) {
    const DoorSection* sec = &sections[*at];
    bool seen = false;
    for (const DoorSection* c : chain) seen = seen || codes_equal(c->code, sec->code);
    if (seen) break;
    chain.push_back(sec);
    if (trim_unicode_space(sec->parent).empty()) break;
    at = section_pos(sections, sec->parent);
  }
  return {chain.rbegin(), chain.rend()};
}

std::vector<DoorListEntry> section_entries(const Session& s, const DoorSection& sec) {
  const auto& all = s.settings->door_sections;
  const auto p = section_pos(all, sec.code);
  std::vector<DoorListEntry> first, last;
  for (size_t i = 0; i < all.size(); ++i) {
    const DoorSection& sub = all[i];
    if (!codes_equal(trim_unicode_space(sub.parent), sec.code) || codes_equal(sub.code, sec.code)) continue;
    if (!section_visible(s, sub)) continue;
    (p && i < *p ? first : last).emplace_back(sub);
  }
  std::vector<DoorListEntry> out = std::move(first);
  for (const Door& d : sec.door)
    if (door_visible(s, d)) out.emplace_back(d);
  for (auto& e : last) out.push_back(std::move(e));
  return out;
}

std::string entry_label(const DoorListEntry& e) {
  if (const auto* sec = std::get_if<DoorSection>(&e)) return sec->name + " \xC2\xBB";
  const Door& d = std::get<Door>(e);
  const std::string_view b = trim_unicode_space(d.builtin);
  if (d.kind == DoorKind::Builtin && b.size() >= 5 && b.substr(0, 5) == "menu:") return d.name + " \xC2\xBB";
  return d.name;
}

namespace {

// The door list; `enter_may_follow` when a number whole at its digit
// opened it.
awaitable<void> door_list_opened(Session& s, DoorSection sec, bool enter_may_follow) {
  const std::vector<DoorListEntry> entries = section_entries(s, sec);
  std::vector<std::string> labels;
  for (const auto& e : entries) labels.push_back(entry_label(e));
  const std::string trail = door_section_trail(s.settings->door_sections, sec.code);
  for (;;) {
    session_check_put_off(s);
    session_set_activity(s, "choosing a door");
    s.state<DoorMenuState>().text = trail;
    term_cls(s.term);
    co_await show_screen(s, "menu/xtrn_head");
    co_await term_print(s.term, "\x01n\x01r\xE2\x96\xA0\x01h\xE2\x96\xA0 \x01w" + trail +
                                    " \x01n\x01yExternal Programs:\r\n\r\n");
    if (entries.empty()) {
      co_await term_print(s.term, term_styled_line(s.term, Style::Notice, "Nothing in this section yet."));
      if (enter_may_follow) drop_typed_enter(s.term);
      co_await term_pause(s.term);
      co_return;
    }
    const bool two = entries.size() >= 11 && s.term.cols >= 80;
    const std::string head = "\x01n\x01yNum \x01n\x01r\xE2\x94\x82\x01n\x01y Name";
    std::string rule = "\x01n\x01r\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\xBC";
    for (int i = 0; i < 33; ++i) rule += "\xE2\x94\x80";
    std::string text = head + std::string(29, ' ') + (two ? head : "") + "\r\n";
    text += rule + (two ? " " + rule : "") + "\r\n";
    auto item = [&](size_t n) {
      return fmt::format("\x01h\x01y{:>3} \x01n\x01r\xE2\x94\x82 \x01n\x01w", n);
    };
    if (!two) {
      for (size_t i = 0; i < entries.size(); ++i) text += item(i + 1) + labels[i] + "\r\n";
    } else {
      const size_t rows = entries.size() - entries.size() / 2;
      for (size_t i = 1; i <= rows; ++i) {
        text += item(i) + cut_pad(labels[i - 1], 32) + "\x01h ";
        if (rows + i <= entries.size()) text += item(rows + i) + labels[rows + i - 1];
        text += "\r\n";
      }
    }
    text += fmt::format("\r\n{p}Which or \x01h\x01yQ{p}uit: {i}", fmt::arg("p", term_style(s.term, Style::Prompt)),
                        fmt::arg("i", term_style(s.term, Style::Input)));
    co_await term_print(s.term, text);
    std::optional<uint64_t> n;
    if (std::exchange(enter_may_follow, false))
      n = co_await number_after_a_number(s.term, entries.size());
    else
      n = co_await term_get_number(s.term, entries.size(), std::nullopt);
    if (!n) co_return;
    const DoorListEntry& e = entries[*n - 1];
    if (const auto* d = std::get_if<Door>(&e)) {
      // A door starts with no key of the choice left: an Enter typed
      // after a number whole at its digit, come already or coming before
      // the door first waits for a key, is not the door's.
      if (whole_at_its_digit(s.term, *n, entries.size())) {
        co_await term_wait_input(s.term, std::chrono::milliseconds(0));
        if (s.term.input.empty()) s.term.enter_after_choice = true;
        else drop_typed_enter(s.term);
      }
      co_await doors::run_door(s, *d);
      s.term.enter_after_choice = false;
    } else {
      co_await door_list_opened(s, std::get<DoorSection>(e), whole_at_its_digit(s.term, *n, entries.size()));
    }
  }
}

}  // namespace

awaitable<void> door_list(Session& s, DoorSection sec) { co_await door_list_opened(s, std::move(sec), false); }

awaitable<bool> open_door_section(Session& s, std::string code) {
  const auto path = door_section_path(s.settings->door_sections, code);
  if (path.empty() || !chain_enterable(s, path)) co_return false;
  DoorSection sec = *path.back();
  co_await door_list(s, std::move(sec));
  s.state<DoorMenuState>().text.clear();
  co_return true;
}

awaitable<void> door_sections_menu(Session& s) {
  const auto& all = s.settings->door_sections;
  std::vector<DoorSection> offered;
  for (const auto& sec : all)
    if (trim_unicode_space(sec.parent).empty() && section_visible(s, sec)) offered.push_back(sec);
  if (offered.empty()) {
    co_await term_print(s.term, term_styled_line(s.term, Style::Notice, "There are no doors yet."));
    co_return;
  }
  for (;;) {
    session_check_put_off(s);
    session_set_activity(s, "choosing a door");
    s.state<DoorMenuState>().text.clear();
    size_t chosen = 0;
    bool enter_may_follow = false;
    if (offered.size() > 1) {
      term_cls(s.term);
      if (!co_await show_screen(s, "menu/xtrn_sec_head"))
        co_await term_print(s.term,
                            "\x01n\x01r\xE2\x96\xA0\x01h\xE2\x96\xA0 \x01wSelect \x01n\x01yExternal Program "
                            "Section\x01h\x01w:\r\n\r\n");
      std::string text;
      for (size_t i = 0; i < offered.size(); ++i)
        text += fmt::format("\x01h\x01y{:>3}\x01n\x01r: \x01n\x01w{}\r\n", i + 1, offered[i].name);
      uint64_t dflt = 1;
      if (s.section_index < all.size()) {
        const auto path = door_section_path(all, all[s.section_index].code);
        if (!path.empty())
          for (size_t i = 0; i < offered.size(); ++i)
            if (codes_equal(offered[i].code, path.front()->code)) {
              dflt = i + 1;
              break;
            }
      }
      text += fmt::format("\r\n{p}Which, \x01h\x01yQ{p}uit or [\x01h\x01y{d}{p}]: {i}",
                          fmt::arg("p", term_style(s.term, Style::Prompt)), fmt::arg("i", term_style(s.term, Style::Input)),
                          fmt::arg("d", dflt));
      co_await term_print(s.term, text);
      std::optional<uint64_t> n = co_await term_get_number(s.term, offered.size(), dflt);
      if (!n) co_return;
      chosen = *n - 1;
      // "2" and "2" Enter both open the second section's list and stay
      // there, as the message area list takes them.
      enter_may_follow = whole_at_its_digit(s.term, *n, offered.size());
    }
    s.section_index = section_pos(all, offered[chosen].code).value_or(0);
    co_await door_list_opened(s, offered[chosen], enter_may_follow);
    s.state<DoorMenuState>().text.clear();
    if (offered.size() == 1) co_return;
  }
}

std::optional<Door> find_door_by_code(const Session& s, std::string_view code) {
  const std::string_view want = trim_unicode_space(code);
  const auto& all = s.settings->door_sections;
  for (const auto& sec : all)
    for (const auto& d : sec.door) {
      if (!codes_equal(d.code, want)) continue;
      if (!door_visible(s, d) || !chain_enterable(s, door_section_path(all, sec.code))) return std::nullopt;
      return d;
    }
  return std::nullopt;
}

void section_tree_walk(const std::vector<std::pair<std::string, std::string>>& records,
                       std::string_view parent, unsigned depth,
                       std::vector<std::pair<size_t, unsigned>>& out) {
  if (records.empty() || depth >= 32) return;
  for (size_t i = 0; i < records.size(); ++i) {
    if (records[i].second != parent || records[i].first.empty()) continue;
    bool placed = false;
    for (const auto& o : out) placed = placed || o.first == i;
    if (placed) continue;
    out.emplace_back(i, depth);
    section_tree_walk(records, records[i].first, depth + 1, out);
  }
}

}  // namespace kestrove::doors
