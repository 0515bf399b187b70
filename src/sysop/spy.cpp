// S: the spy screen; C: node control; I: quiet mode.
#include <fmt/format.h>

#include "base/timer.hpp"
#include "term/styled.hpp"
#include "db/call.hpp"
#include "server/server.hpp"
#include "server/spy.hpp"
#include "session/session.hpp"
#include "shell/shell.hpp"
#include "sysop/internal.hpp"
#include "sysop/sysop.hpp"
#include "term/term.hpp"
#include "term/textfold.hpp"

using boost::asio::awaitable;
using namespace std::chrono_literals;

namespace kestrove {

namespace {

// Lets a sysop watch another node's screen and take over its keyboard, lock a node or take it
// down, and switch quiet mode for themselves. Spying subscribes to the node's output, draws a
// snapshot and then alternates between draining the feed and waiting for a key, with the feed able
// to break the wait. All bytes drawn pass through one converter between the two terminals'
// character sets. Node control and quiet mode each read a state, change it through the server and
// log the result. Typed node numbers come from a shared prompt, where an empty line means the
// sysop changed their mind.
awaitable<std::optional<uint32_t>> ask_number(Session& s, std::string_view prompt) {
  co_await term_print(s.term, prompt);
  const std::string line = co_await term_get_line(s.term, "", 3, LineOpts{LineOpts::digits});
  if (line.empty()) co_return std::nullopt;
  uint32_t n = 0;
  for (char c : line)
    if (c >= '0' && c <= '9') n = n * 10 + uint32_t(c - '0');
  co_return n;
}

// Fills the terminal's buffer and sends nothing itself, so a flush has to follow. A chunk may
// convert to nothing, in which case the buffer is left alone.
void append_converted(Term& t, RelayConverter& rc, std::string_view bytes) {
  const std::string out = spy_relay_convert(rc, bytes);
  if (!out.empty()) term_buffer_append(t, out);
}

}  // namespace

awaitable<void> spy_screen(Session& s) {
  Term& t = s.term;
  co_await shell_run_action(s, "who");
  const std::string prompt = term_prompt(t, "Spy on which node: ");
  const auto typed = co_await ask_number(s, prompt);
  if (!typed) co_return;
  // Watching one's own node would feed the spy screen's output back into itself.
  if (*typed == s.node) {
    const std::string own = term_styled_line(t, Style::Refusal, "That is your own node.");
    co_await term_print(t, own);
    co_await term_pause(t);
    co_return;
  }
  // The range test stands before the narrowing cast, which would turn 65537 into 1 if a longer
  // number were ever let in. Three digits stop at 999 today. A null tap means there is no one to
  // watch.
  std::shared_ptr<ScreenTap> tap =
      *typed > 0xFFFF ? nullptr : node_spy_screen(*s.server, uint16_t(*typed));
  if (!tap) {
    const std::string nobody = term_styled_line(t, Style::Refusal, "No one is on that node.");
    co_await term_print(t, nobody);
    co_await term_pause(t);
    co_return;
  }
  const uint16_t node = uint16_t(*typed);
  SpyReceiver live = spy_subscribe(tap);
  // What the caller is sent, and the caller's going, wake the key wait.
  live.on_feed(co_await term_waker(t));
  notify_watched(*s.server, node);
  std::string spying = fmt::format("{} is spying on node {}", s.user.alias, node);
  co_await db_log_async(s.db, s.node, std::move(spying));
  term_cls(t);
  const std::string title = fmt::format(
      "{}Spying on node {} \001n\001y\xE2\x80\x94 Ctrl-Z to stop, Ctrl-T to take over/give back{}\r\n",
      term_style(t, Style::Notice), node, term_style(t, Style::Plain));
  co_await term_print(t, title);
  // The caller's screen is drawn over the heading: it waits for a key, so
  // the sysop has read which keys stop and take over.
  co_await term_pause(t);
  term_cls(t);

  // One converter serves the snapshot and the chunks after it, so it must outlive the loop and not
  // be made anew for each piece.
  RelayConverter rc{{}, spy_is_utf8(*tap), t.utf8};
  append_converted(t, rc, spy_snapshot(*tap));
  co_await term_flush(t);
  bool taken_over = false;
  for (;;) {
    // Empties the whole feed before the test for a departed caller, so the last output already
    // queued is drawn ahead of the notice.
    for (;;) {
      SpyReceiver::Taken got = live.try_take();
      // Falling behind is not an end: the loop carries on with whatever the feed still holds.
      if (got.kind == SpyReceiver::Taken::Lagged) continue;
      if (got.kind == SpyReceiver::Taken::Empty) break;
      append_converted(t, rc, *got.chunk);
    }
    if (spy_is_gone(*tap)) {
      const std::string gone =
          fmt::format("\r\n{}[The caller on node {} has gone.]{}\r\n", term_style(t, Style::Notice), node,
                      term_style(t, Style::Plain));
      co_await term_print(t, gone);
      co_await term_pause(t);
      break;
    }
    // Comes back without a key when the feed has something or the caller has gone. The next pass
    // then deals with it, as the same two conditions are looked at there.
    const std::optional<Key> key =
        co_await term_get_key_or(t, std::nullopt, [&] { return live.ready() || spy_is_gone(*tap); });
    if (key) {
      // Ctrl-T and Ctrl-Z are tested ahead of the take-over branch, so neither is passed on to the
      // watched caller.
      if (*key == Key::ctrl('T')) {
        taken_over = !taken_over;
        term_buffer_append(t, "\a");
        std::string line = fmt::format("{} {} node {}'s keyboard", s.user.alias,
                                             taken_over ? "took over" : "gave back", node);
        co_await db_log_async(s.db, s.node, std::move(line));
      } else if (*key == Key::ctrl('Z')) {
        break;
      } else if (taken_over) {
        // Encoded for the watched terminal's character set, not the sysop's. Before a take-over
        // other keys match no branch and are dropped.
        spy_inject_keys(*tap, spy_key_bytes(*key, spy_is_utf8(*tap)));
      }
    }
    co_await term_flush(t);
  }
  term_buffer_append(t, "\x1b[0m");
  // The spied bytes changed colours without the terminal object knowing. Its record of the last
  // colour sent is forgotten, so that the next call does not leave out a colour it believes is
  // already set.
  t.sent_attr = CellAttr::unknown();
  term_emit_colour(t);
  const std::string plain = fmt::format("{}\r\n", term_style(t, Style::Plain));
  co_await term_print(t, plain);
}

awaitable<void> node_control(Session& s) {
  Term& t = s.term;
  co_await shell_run_action(s, "who");
  const std::string prompt = term_prompt(t, "Which node: ");
  const auto typed = co_await ask_number(s, prompt);
  if (!typed) co_return;
  // Unlike the spy prompt, this accepts a node with no one on it, as long as its number lies
  // between 1 and the configured count.
  if (*typed == 0 || *typed > s.settings->main.bbs.nodes) {
    const std::string none = term_styled_line(t, Style::Refusal, "There is no such node.");
    co_await term_print(t, none);
    co_await term_pause(t);
    co_return;
  }
  const uint16_t node = uint16_t(*typed);
  // Read once before the question. Labels and action both use this reading, so the key does what
  // its label said even if the node changes meanwhile.
  const NodeFlags flags = node_flags(*s.server, node);
  std::string state = node_state_text(*s.server, node);
  if (state.empty()) state = "normal";
  // A node still waiting for its caller to leave counts as down, so D then calls the order off
  // instead of giving it twice.
  const bool down = flags.down || flags.down_after_call;
  const std::string_view lock_label = flags.locked ? "Unlock" : "Lock (only sysops and exemption N)";
  const std::string_view down_label = down ? "Bring up" : "Take down (after the caller leaves)";
  // The three choices on one line when they fit the screen; otherwise Q
  // goes to a line of its own rather than the terminal wrapping a word.
  const size_t one_line = 2 + lock_label.size() + 4 + down_label.size() + 4 + std::string_view("Never mind: ").size();
  const char* before_q = one_line < size_t(t.cols) ? "  " : "\r\n";
  const std::string ask = fmt::format(
      "\001n\001hNode {}\001n: {}\r\n\001h\001yL\001n {}  \001h\001yD\001n {}{}\001h\001yQ\001n Never mind: {}",
      node, state, lock_label, down_label, before_q, term_style(t, Style::Input));
  co_await term_print(t, ask);
  const char32_t key = co_await term_get_key_from(t, "LDQ", U'Q');
  std::string echo(1, char(key));
  echo += "\r\n";
  co_await term_print(t, echo);
  std::string word;
  if (key == U'L') {
    node_set_locked(*s.server, node, !flags.locked);
    word = flags.locked ? "unlocked" : "locked";
  } else if (key == U'D') {
    // The wording comes from the server, since the order may take effect now or after the call;
    // the log and the reply repeat it as it is.
    word = node_set_down(*s.server, node, !down);
  } else {
    // Q leaves before the log entry, so an unchanged node leaves no trace there.
    co_return;
  }
  std::string logged = fmt::format("{} set node {}: {}", s.user.alias, node, word);
  co_await db_log_async(s.db, s.node, std::move(logged));
  const std::string done = term_styled_line(t, Style::Success, fmt::format("Node {}: {}.", node, word));
  co_await term_print(t, done);
  co_await term_pause(t);
}

awaitable<void> quiet_mode_toggle(Session& s) {
  Term& t = s.term;
  // Kept by the server under the user's id and not the node, so the new state is the opposite of
  // what it holds for this user.
  const bool on = !user_is_quiet(*s.server, s.user.id);
  user_set_quiet(*s.server, s.user.id, on);
  std::string logged = fmt::format("{} turned quiet mode {}", s.user.alias, on ? "on" : "off");
  co_await db_log_async(s.db, s.node, std::move(logged));
  // The longer text is folded to the terminal's width; the short one goes out as it is.
  const std::string said =
      on ? fold_words(fmt::format("{}Quiet mode is on:{} callers don't see you online and get "
                                  "no logon/logoff alerts for you (until a restart).\r\n",
                                  term_style(t, Style::Success), term_style(t, Style::Plain)),
                      t.cols)
         : term_styled_line(t, Style::Success, "Quiet mode is off.");
  co_await term_print(t, said);
  co_await term_pause(t);
}

}  // namespace kestrove
