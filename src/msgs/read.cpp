// Reading: the header and body display, the message list, the reader of one
// area, the new-message scan over the caller's new-scan set, and moving a
// message to another area.
#include <fmt/format.h>

#include <limits>
#include <memory>

#include "session/avatars.hpp"
#include "base/saturate.hpp"
#include "base/charset.hpp"
#include "term/display.hpp"
#include "base/bodyfilter.hpp"
#include "db/call.hpp"
#include "db/log.hpp"
#include "db/msgs.hpp"
#include "db/readptrs.hpp"
#include "msgs/msgs.hpp"
#include "msgs/internal.hpp"
#include "session/services.hpp"
#include "session/session.hpp"
#include "term/line_input.hpp"
#include "term/styled.hpp"
#include "term/term.hpp"
#include "base/text.hpp"
#include "base/textfit.hpp"
#include "rules/msgs/msgdelete.hpp"

using boost::asio::awaitable;

namespace kestrove {

namespace {

constexpr std::string_view kBar = "\xE2\x94\x82";  // │

std::string box_line(std::string_view label, std::string_view value, bool white_edge) {
  std::string line = fmt::format("\001h\001c{} \001b{}\001n\001b: \001h\001c{}", kBar, label, value);
  if (white_edge) {
    const std::string from = "\001h\001c" + std::string(kBar);
    const std::string to = "\001h\001w" + std::string(kBar);
    for (size_t at = line.find(from); at != std::string::npos; at = line.find(from, at + to.size()))
      line.replace(at, from.size(), to);
  }
  return line;
}

std::string name_with_net(std::string_view name, std::string_view net) {
  if (net.empty()) return one_line_field(name);
  return fmt::format("{} ({})", one_line_field(name), one_line_field(net));
}

// A quote: after the leading white space, at least two bytes with a ">"
// among the first six characters.
bool is_quote_line(std::string_view line) {
  size_t pos = 0;
  while (pos < line.size()) {
    size_t next = pos;
    if (!is_unicode_space(utf8_next(line, next))) break;
    pos = next;
  }
  std::string_view rest = line.substr(pos);
  if (rest.size() < 2) return false;
  size_t at = 0;
  for (int i = 0; i < 6 && at < rest.size(); ++i)
    if (utf8_next(rest, at) == '>') return true;
  return false;
}


}  // namespace

awaitable<void> show_message_header(Session& s, const Msg& m) {
  Term& t = s.term;
  msg_state(s).current = m;
  co_await term_print(t, "\r\n");
  const bool screen = co_await show_screen(s, "menu/msghdr");
  if (!screen) {
    co_await term_print_line(
        t, "\001h\001c\xE2\x94\x8C\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80"
           "\001n\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80"
           "\001h\001k\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80"
           "\001n\001c\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80"
           "\xC2\xB7\xC2\xB7\xC2\xB7\xC2\xB7");
    co_await term_print_line(t, box_line("Subj", one_line_field(m.subject), false));
    co_await term_print_line(t, box_line("To  ", name_with_net(m.to_name, m.to_net), false));
    co_await term_print_line(t, box_line("From", name_with_net(m.from_name, m.from_net), true));
    const std::string date = fmt::format("{} {} ({})", format_datetime_long(m.date, m.tz),
                                         format_utc_offset(m.tz), format_time_ago(m.date));
    co_await term_print_line(t, box_line("Date", date, true));
    co_await term_print_line(
        t, "\001h\001w\xE2\x94\x94\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80"
           "\001c\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80"
           "\001n\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80"
           "\001h\001k\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80"
           "\001n\001c\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80"
           "\001b\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80"
           "\xC2\xB7\xC2\xB7\xC2\xB7\xC2\xB7\xC2\xB7\xC2\xB7\001n");
    // The sender's avatar stands at the right-hand end of the box's six
    // lines (when the terminal can show it).
    if (m.from_user > 0) {
      const std::optional<Avatar> avatar = co_await db_call(avatar_load, s.db, m.from_user);
      if (avatar) co_await avatar_draw_beside(t, *avatar);
    }
  }
  const size_t width = t.cols > 21 ? size_t(t.cols) - 1 : 20;
  for (const std::string& line : wrap_message_lines(filter_body_for_caller(m.body, t.ansi), width)) {
    if (is_quote_line(line)) co_await term_print(t, "\001n\001g");
    co_await term_print(t, line);
    co_await term_print(t, "\001n\r\n");
    if (t.abort) break;
  }
  t.abort = false;
}

awaitable<void> list_messages(Session& s, std::string code, int64_t first) {
  Term& t = s.term;
  const auto msgs = co_await db_call(msgs_after, s.db, code, sat_sub(first, 1), int64_t(1000));
  co_await term_print(t, "\r\n\001n\001g\001h      From                   To                     A Subject\001n\r\n");
  for (const Msg& m : msgs) {
    const bool networked = !m.from_net.empty() || m.origin != "local";
    co_await term_print(t, fmt::format("\001n\001g\001h{:5}\001n\001g {} {} \001h{}\001n\001g {}\001n\r\n", m.num,
                                       pad_cut(one_line_field(m.from_name), 22),
                                       pad_cut(one_line_field(m.to_name), 22), networked ? "*" : " ",
                                       cut_chars(one_line_field(m.subject), 25)));
    if (t.abort) break;
  }
  t.abort = false;
}

// ---- The reader ------------------------------------------------------------------------

namespace {

constexpr std::string_view kReaderHelp =
    "\r\n\001n\001h\001wReading messages\001n\r\n\001h\001yEnter \001n Next message      \001h\001y-\001n  Previous        "
    "\001h\001y#\001n  Go to number\r\n\001h\001yR\001n      Reply here        \001h\001yE\001n  Reply by mail   "
    "\001h\001yP\001n  Post a new message\r\n\001h\001yL\001n      List titles       \001h\001yN\001n  Next area       "
    "\001h\001yQ\001n  Quit\r\n\001h\001yT\001n      This thread       \001h\001y>\001n  Next in thread  "
    "\001h\001y<\001n  Previous in thread\r\n\001h\001yD\001n      Delete (your own) \001h\001yM\001n  Move "
    "(sysop)\r\n";

// How many messages the reader holds on each side of where it stands.
constexpr int64_t kReaderReach = 1000;

// A stretch of the area's messages as the reader holds it: their numbers
// and reply links, loaded around where the caller reads and again when the
// caller goes past either end, so entering or moving in an area of a
// million messages costs what it does in a small one. A message's row is
// fetched by its id the first time it is needed and kept (a thread's rows
// in one trip to the pool), and a message deleted or moved meanwhile stays
// readable while the stretch is held (its row and id stay).
struct ReaderList {
  std::vector<ThreadKey> keys;
  int64_t first = 0;  // the place of keys[0] among the area's messages
  int64_t total = 0;  // the area's messages when the stretch was loaded
  std::vector<std::unique_ptr<Msg>> rows;
  std::vector<bool> gone;  // its row was no longer there

  void take(ThreadWindow&& w) {
    keys = std::move(w.keys);
    first = w.first;
    total = w.total;
    rows.clear();
    rows.resize(keys.size());
    gone.assign(keys.size(), false);
  }
  bool more_before() const { return first > 0; }
  bool more_after() const { return first + int64_t(keys.size()) < total; }
  size_t size() const { return keys.size(); }
  std::optional<size_t> find(int64_t id) const {
    for (size_t i = 0; i < keys.size(); ++i)
      if (keys[i].id == id) return i;
    return std::nullopt;
  }
  // The message's row once fetched, or none when it has been removed from
  // the base (or is not fetched yet).
  const Msg* row(size_t i) const { return rows[i].get(); }
};

// Fetches the rows not yet held of the given messages, in one job.
awaitable<void> fetch_rows(Session& s, ReaderList& list, const std::vector<size_t>& which) {
  std::vector<size_t> wanted;
  std::vector<int64_t> ids;
  for (size_t i : which)
    if (i < list.size() && !list.rows[i] && !list.gone[i]) {
      wanted.push_back(i);
      ids.push_back(list.keys[i].id);
    }
  if (ids.empty()) co_return;
  auto job = [db = s.db, ids] {
    std::vector<std::optional<Msg>> out;
    out.reserve(ids.size());
    for (int64_t id : ids) out.push_back(msg_by_id(db, id));
    return out;
  };
  std::vector<std::optional<Msg>> got = co_await db_call(std::move(job));
  for (size_t k = 0; k < wanted.size(); ++k) {
    if (got[k]) list.rows[wanted[k]] = std::make_unique<Msg>(std::move(*got[k]));
    else list.gone[wanted[k]] = true;
  }
}

// The stretch around number `num`.
awaitable<void> load_stretch(Session& s, ReaderList& list, std::string code, int64_t num) {
  ThreadWindow w = co_await db_call(area_thread_window, s.db, code, num, kReaderReach, kReaderReach);
  list.take(std::move(w));
}

// The row at pos, fetched on first need.
awaitable<const Msg*> row_at(Session& s, ReaderList& list, size_t pos) {
  const std::vector<size_t> which{pos};
  co_await fetch_rows(s, list, which);
  co_return list.row(pos);
}

constexpr std::string_view kRemoved = "This message has been removed from the message base.";

std::string key_echo(char32_t c) {
  if (c >= 'a' && c <= 'z') c -= 32;
  std::string out;
  utf8_append(out, c);
  return out + "\r\n";
}

// The thread view: the current message's thread as followed across the
// whole area, with the rows it shows, in one trip to the pool.
awaitable<void> thread_view(Session& s, const ReaderList& list, const std::string& code, size_t pos) {
  Term& t = s.term;
  struct Shown {
    AreaThread thread;
    std::vector<std::optional<Msg>> rows;
  };
  auto job = [db = s.db, code, at = list.keys[pos]] {
    Shown out;
    out.thread = area_thread(db, code, at);
    out.rows.reserve(out.thread.keys.size());
    for (const ThreadKey& k : out.thread.keys) out.rows.push_back(msg_by_id(db, k.id));
    return out;
  };
  const Shown shown = co_await db_call(std::move(job));
  const std::vector<ThreadKey>& order = shown.thread.keys;
  if (order.empty()) co_return;
  // Every text is made before the co_await: g++ 12 mishandles a
  // conditional's temporaries inside one.
  const std::optional<Msg>& root = shown.rows.front();
  const std::string heading =
      fmt::format("\r\n\001n\001h\001wThread: \001y{}\001n ({} messages)\r\n",
                  root ? one_line_field(root->subject) : std::string(), order.size());
  co_await term_print(t, heading);
  for (size_t i = 0; i < order.size(); ++i) {
    const std::optional<Msg>& m = shown.rows[i];
    std::string indent;
    for (int d = std::min(shown.thread.depth[i], 12); d > 0; --d) indent += "  ";
    const std::string line = fmt::format(
        "{}\001n\001h\001c{:5}\001n {}\001h\001w{}\001n\001c to {} \001k\001h{}\001n\r\n",
        order[i].id == list.keys[pos].id ? "\001h\001y>" : " ", order[i].num, indent,
        m ? one_line_field(m->from_name) : std::string(), m ? one_line_field(m->to_name) : std::string(),
        m ? format_datetime_long(m->date, m->tz) : std::string());
    co_await term_print(t, line);
    if (t.abort) break;
  }
  t.abort = false;
}

// Moves along the thread, followed across the whole area; false (and the
// end text shown) at its end. A message outside the stretch held brings
// the stretch around it.
awaitable<bool> thread_step(Session& s, ReaderList& list, const std::string& code, size_t& pos, int dir) {
  auto job = [db = s.db, code, at = list.keys[pos]] { return area_thread(db, code, at).keys; };
  const std::vector<ThreadKey> order = co_await db_call(std::move(job));
  std::optional<ThreadKey> to;
  for (size_t k = 0; k < order.size(); ++k) {
    if (order[k].id != list.keys[pos].id) continue;
    if (dir < 0 && k > 0) to = order[k - 1];
    if (dir > 0 && k + 1 < order.size()) to = order[k + 1];
    break;
  }
  if (to) {
    if (const auto i = list.find(to->id)) {
      pos = *i;
      co_return true;
    }
    ReaderList around;
    co_await load_stretch(s, around, code, to->num);
    if (const auto i = around.find(to->id)) {
      list = std::move(around);
      pos = *i;
      co_return true;
    }
  }
  co_await term_print(s.term, term_styled_line(s.term, Style::Notice,
                                               dir < 0 ? "That's the first message in this thread."
                                                       : "That's the last message in this thread."));
  co_return false;
}

}  // namespace

awaitable<bool> read_messages(Session& s, std::string code, int64_t start, bool scan) {
  Term& t = s.term;
  const auto settings = s.settings;
  const auto place = find_msg_area(*settings, code);
  if (!place) {
    co_await term_print(t, term_styled_line(t, Style::Refusal, "No message areas here yet."));
    co_return false;
  }
  const Area& area = *place->record;
  if (!can_read_area(s, place->group, area)) co_return false;
  msg_state(s).group = place->group;
  msg_state(s).area = place->area;
  session_set_activity(s, "reading messages in " + area.name);

  // The stretch from the first message after `start` on, with the ones
  // before it: when nothing follows `start`, the area's last ones.
  ReaderList list;
  co_await load_stretch(s, list, area.code, sat_add(start, int64_t(1)));
  if (list.size() == 0) {
    if (!scan) co_await term_print(t, term_styled_line(t, Style::Notice, "No messages in this area."));
    co_return false;
  }
  size_t pos = list.size();
  for (size_t i = 0; i < list.size(); ++i)
    if (list.keys[i].num > start) {
      pos = i;
      break;
    }
  if (pos == list.size()) {
    if (scan) co_return false;
    pos = list.size() - 1;
  }
  const std::string& group_name = settings->groups[place->group].name;

  bool show = true;
  for (;;) {
    session_check_put_off(s);
    if (show) {
      const Msg* m = co_await row_at(s, list, pos);
      if (m) co_await show_message_header(s, *m);
      else co_await term_print(t, term_styled_line(t, Style::Notice, kRemoved));
      co_await db_call(advance_lastread, s.db, s.user.id, area.code, list.keys[pos].num);
    }
    show = true;
    co_await term_print(
        t, fmt::format("\r\n\001n\001c\xE2\x96\xA0 \001h\001bReading \001n\001c\xE2\x96\xA0 {} \001h{} \001n\001c(\001h?\001n"
                       "\001c=Menu) (\001h{}\001n\001c of \001h{}\001n\001c): \001w",
                       group_name, area.name, list.first + int64_t(pos) + 1, list.total));
    co_await term_flush(t);
    const Key k = co_await term_get_key(t);

    if (k.kind == KeyKind::Enter || k.kind == KeyKind::Right ||
        (k.kind == KeyKind::Char && (k.ch == ' ' || k.ch == '+'))) {
      co_await term_print(t, "\r\n");
      if (pos + 1 >= list.size()) {
        if (!list.more_after()) co_return false;
        // Past the stretch's end: the next one on.
        const int64_t after = list.keys[pos].num;
        co_await load_stretch(s, list, area.code, sat_add(after, int64_t(1)));
        pos = list.size();
        for (size_t i = 0; i < list.size(); ++i)
          if (list.keys[i].num > after) {
            pos = i;
            break;
          }
        if (pos == list.size()) co_return false;
        continue;
      }
      ++pos;
      continue;
    }
    if (k.kind == KeyKind::Left || (k.kind == KeyKind::Char && k.ch == '-')) {
      co_await term_print(t, "-\r\n");
      if (pos > 0) {
        --pos;
      } else if (list.more_before()) {
        // Before the stretch's start: the one before it, if still there.
        const int64_t before = list.keys[0].num;
        co_await load_stretch(s, list, area.code, before);
        if (list.size() == 0) co_return false;
        pos = 0;
        for (size_t i = 0; i < list.size() && list.keys[i].num < before; ++i) pos = i;
      }
      continue;
    }
    if (k == Key::ctrl('C')) co_return scan;
    if (k.kind != KeyKind::Char) {
      show = false;
      continue;
    }
    const char32_t c = k.ch >= 'a' && k.ch <= 'z' ? k.ch - 32 : k.ch;
    co_await term_print(t, key_echo(c));
    if (c >= '0' && c <= '9') {
      std::string initial;
      utf8_append(initial, c);
      const std::string line = co_await term_continue_line(t, initial, 6, LineOpts::digits);
      const std::optional<uint64_t> n = parse_digits(line);
      if (!n || *n < 1 || *n > uint64_t(list.total)) continue;
      const int64_t place = int64_t(*n - 1);
      if (place >= list.first && place < list.first + int64_t(list.size())) {
        pos = size_t(place - list.first);
        continue;
      }
      // Outside the stretch: the stretch around that place's message.
      const int64_t num = co_await db_call(live_num_at, s.db, area.code, place);
      if (num <= 0) continue;
      co_await load_stretch(s, list, area.code, num);
      if (list.size() == 0) co_return false;
      pos = list.size() - 1;
      for (size_t i = 0; i < list.size(); ++i)
        if (list.keys[i].num >= num) {
          pos = i;
          break;
        }
      continue;
    }
    // The keys that act on the message itself need its row; one removed
    // from the base meanwhile just gets the prompt again.
    const Msg* cur = co_await row_at(s, list, pos);
    switch (c) {
      case 'A': break;
      case '<':
      case '[': {
        bool moved = co_await thread_step(s, list, area.code, pos, -1);
        show = moved;
        break;
      }
      case '>':
      case ']': {
        bool moved = co_await thread_step(s, list, area.code, pos, +1);
        show = moved;
        break;
      }
      case 'T':
        co_await thread_view(s, list, area.code, pos);
        show = false;
        break;
      case 'R':
        if (cur) {
          Msg answered = *cur;
          co_await post_in_area(s, std::move(answered));
        }
        show = false;
        break;
      case 'P':
        co_await post_in_area(s, std::nullopt);
        show = false;
        break;
      case 'E':
        if (cur) {
          Msg answered = *cur;
          auto target = mail_reply_target(answered);
          if (target.index() == 1) {
            co_await term_print(t, term_styled_line(t, Style::Refusal, std::get<1>(target)));
          } else {
            std::string to = std::get<0>(target);
            co_await send_email(s, std::move(to), std::move(answered));
          }
        }
        show = false;
        break;
      case 'L':
        co_await list_messages(s, area.code, list.keys[pos].num);
        show = false;
        break;
      case 'D':
        if (cur && may_delete_msg(s.user, *cur)) {
          const bool yes = co_await term_yes_no(t, "Delete this message", false);
          if (yes) {
            Msg m = *cur;
            m.area = area.code;  // as the settings spell it, for the log
            auto job = [db = s.db, by = s.user, m, node = s.node] {
              return delete_message(db, by, m, "terminal", node);
            };
            const bool deleted = co_await db_call(std::move(job));
            if (deleted) co_await term_print(t, term_styled_line(t, Style::Notice, "Deleted."));
          }
        }
        show = false;
        break;
      case 'M':
        if (cur && s.user.level >= kSysopLevel) {
          Msg copy = *cur;
          co_await move_message(s, std::move(copy));
        }
        show = false;
        break;
      case '?':
        co_await term_print(t, kReaderHelp);
        show = false;
        break;
      case 'N':
      case 'S': co_return false;
      case 'Q': co_return scan;
      default: show = false; break;
    }
  }
}

// ---- The new-message scan and moving ---------------------------------------------

awaitable<void> new_message_scan(Session& s, bool all_groups) {
  const auto settings = s.settings;
  bool found = false;
  const std::vector<NewscanArea> areas = co_await load_newscan_areas(s);
  for (const NewscanArea& na : areas) {
    if (!all_groups && na.group != msg_state(s).group) continue;
    struct Counts {
      int64_t last = 0, fresh = 0, total = 0;
    };
    auto count_job = [db = s.db, user = s.user.id, code = na.area.code] {
      Counts c;
      c.last = get_lastread(db, user, code);
      c.fresh = count_new_msgs(db, code, c.last);
      if (c.fresh > 0) c.total = area_counts(db, code).first;
      return c;
    };
    const Counts counts = co_await db_call(std::move(count_job));
    const int64_t last = counts.last, fresh = counts.fresh, total = counts.total;
    if (fresh == 0) continue;
    found = true;
    co_await term_print(s.term, fmt::format("\r\n\001n\001c{:<16}\001h\001y{:<45}\001n\001cNew:\001h{:5} \001n\001cof\001h {}\001n\r\n",
                                            settings->groups[na.group].name, na.area.name, fresh, total));
    const bool quit = co_await read_messages(s, na.area.code, last, true);
    if (quit) co_return;
  }
  if (!found) co_await term_print(s.term, "\r\n" + term_styled_line(s.term, Style::Notice, "No new messages."));
}

awaitable<void> move_message(Session& s, Msg m) {
  Term& t = s.term;
  co_await term_print(t, term_prompt(t, "Move to which area (code, e.g. GENERAL): "));
  const std::string line = co_await term_get_line(t, "", 30, LineOpts::upper);
  if (line.empty()) co_return;
  const auto settings = s.settings;
  const auto place = find_msg_area(*settings, line);
  if (!place) {
    co_await term_print(t, term_styled_line(t, Style::Refusal, "No area with that code."));
    co_return;
  }
  const std::string target = place->record->code;
  // A message purged meanwhile must not be reported as moved.
  auto move_job = [db = s.db, node = int64_t(s.node), id = m.id, target,
                   text = fmt::format("{} moved message {} from {} to {}", s.user.alias, m.num,
                                      configured_area_code(*settings, m.area),
                                      target)]() -> std::optional<int64_t> {
    if (!msg_by_id(db, id)) return std::nullopt;
    const int64_t num = move_msg(db, id, target);
    db_log(db, node, text);
    return num;
  };
  const std::optional<int64_t> num = co_await db_call(std::move(move_job));
  if (!num) {
    co_await term_print(t, term_styled_line(t, Style::Refusal, "That message is no longer in the message base."));
    co_return;
  }
  co_await term_print(t, term_styled_line(t, Style::Success, fmt::format("Moved to {} as message {}.", target, *num)));
}

}  // namespace kestrove
