// Writing at the terminal: posting in the current area, the choice of body
// editor, the frame the full-screen editor runs in, and the line editor.
#include <fmt/format.h>

#include <algorithm>
#include <exception>

#include "base/saturate.hpp"
#include "base/scope_exit.hpp"
#include "base/charset.hpp"
#include "db/call.hpp"
#include "msgs/fse.hpp"
#include "msgs/msgs.hpp"
#include "msgs/internal.hpp"
#include "session/services.hpp"
#include "session/session.hpp"
#include "term/styled.hpp"
#include "term/term.hpp"
#include "term/textfold.hpp"

using boost::asio::awaitable;

namespace kestrove {

awaitable<void> post_in_area(Session& s, std::optional<Msg> answered) {
  Term& t = s.term;
  const Area* current = session_current_area(s);
  if (!current) {
    co_await term_print(t, term_styled_line(t, Style::Refusal, "There are no message areas."));
    co_return;
  }
  // A copy: a settings reload while the caller writes must not change the
  // area the message goes to.
  const Area area = *current;
  if (auto refusal = post_rights_error(s, area)) {
    co_await term_print(t, term_styled_line(t, Style::Refusal, *refusal));
    co_return;
  }
  session_set_activity(s, "posting in " + area.name);
  co_await term_print(t, fmt::format("\001n\001yPosting in \001h\001w{}\001n\r\n", area.name));

  co_await term_print(t, term_prompt(t, "To: "));
  // Named first: g++ 12 mishandles a conditional's temporary in a co_await.
  const std::string default_to = answered ? answered->from_name : std::string("All");
  std::string to = co_await term_get_line(t, default_to, 36, 0);
  if (to.empty()) to = "All";
  co_await term_print(t, term_prompt(t, "Subject: "));
  const std::string default_subject = answered ? reply_subject(answered->subject) : std::string();
  const std::string subject = co_await term_get_line(t, default_subject, 70, 0);
  if (subject.empty()) co_return;
  // Asked before the text is written; the post asks again.
  auto subject_check = [c = s.settings, subject] { return subject_refusal(*c, subject); };
  if (auto refusal = co_await run_blocking(std::move(subject_check))) {
    co_await term_print(t, term_styled_line(t, Style::Refusal, *refusal));
    co_return;
  }
  FseHeader header;
  header.to = to;
  header.subject = subject;
  header.area = area.name;
  auto body = co_await edit_message_body(std::move(header), s, answered);
  if (!body) {
    co_await term_print(t, term_styled_line(t, Style::Notice, "Message aborted."));
    co_return;
  }
  // Built, stored and counted in one job: the number in its Message-ID and
  // the recipient's id are looked up in the base, and a hang-up or a crash
  // after the store keeps the count.
  Draft draft{to, subject, *body, answered, std::nullopt, std::nullopt};
  auto post_job = [server = s.server, poster = s.user, ctx = session_access_ctx(s), node = s.node, area,
                   draft = std::move(draft)] {
    AccessCtx as_poster = ctx;
    as_poster.user = &poster;
    return post_local_message(*server, node, as_poster, area, draft);
  };
  const Posted posted = co_await db_call(std::move(post_job));
  if (posted.refusal) {
    co_await term_print(t, term_styled_line(t, Style::Refusal, *posted.refusal));
    co_return;
  }
  const Msg& stored = posted.stored;
  if (posted.counted) take_user_counts(s.user, *posted.counted);
  const bool held = stored.deleted;
  if (held) {
    co_await term_print(t, term_styled_line(t, Style::Notice,
                                            "Thanks. Posts here are checked by the sysop first; yours will "
                                            "appear once approved."));
  } else {
    co_await term_print(
        t, term_styled_line(t, Style::Success, fmt::format("Posted in {} as message {}.", area.name, stored.num)));
  }
}

// ---- Body entry ------------------------------------------------------------------------

bool wants_full_screen_editor(const Session& s) {
  return s.user.editor == "full" && s.term.ansi && s.term.rows > 15 && s.term.cols > 39;
}

awaitable<std::optional<std::string>> run_full_screen_editor(Session& s, FullScreenEditor editor) {
  Term& t = s.term;
  const bool paging = t.paging;
  t.paging = false;
  // Lines from other nodes wait in the channel instead of landing on the
  // editor's screen; they show at the next key wait afterwards.
  std::optional<Receiver<std::string>> held = std::move(t.messages);
  t.messages.reset();
  std::optional<std::string> body;
  {
    const ScopeExit put_back([&] {
      t.paging = paging;
      t.messages = std::move(held);
    });
    body = co_await editor();
  }
  co_await term_print(t, term_style(t, Style::Plain));
  term_cls(t);
  // The editor's last key ended a line of its own, as Enter on "/S" does in
  // the line editor: what the caller is told next ("Posted in ...") is then
  // waited on before a menu clears the screen (term_pause_before_clear).
  t.lines = 1;
  co_return body;
}

awaitable<std::optional<std::string>> edit_message_body(FseHeader header, Session& s,
                                                        std::optional<Msg> answered) {
  if (wants_full_screen_editor(s)) {
    // Named first: a temporary inside an awaited call is freed twice by g++ 12.
    FullScreenEditor editor = [&]() { return full_screen_edit(s, header, answered); };
    auto body = co_await run_full_screen_editor(s, std::move(editor));
    co_return body;
  }
  auto body = co_await line_editor(s, std::move(answered));
  co_return body;
}

namespace {

constexpr std::string_view kLineHelp =
    "\001n/S save, /A abort, /L list the lines, /D# delete line #, /C clear all\r\n";

size_t line_width_for(uint16_t cols) {
  const int w = int(cols) - 2;
  return size_t(std::clamp(w, 20, 78));
}

std::string command_form(std::string_view line) {
  std::string out(trim_unicode_space(line));
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = char(c - 32);
  return out;
}

// The number of a "/D" command: one or two digits, or "+" and one digit.
std::optional<size_t> delete_number(std::string_view rest) {
  if (rest.size() == 2 && rest[0] == '+') rest.remove_prefix(1);
  if (rest.empty() || rest.size() > 2) return std::nullopt;
  size_t n = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + size_t(c - '0');
  }
  return n;
}

std::string to_utf8(const std::u32string& chars) {
  std::string out;
  for (char32_t c : chars) utf8_append(out, c);
  return out;
}

std::optional<std::string> saved_body(std::vector<std::string>& lines) {
  while (!lines.empty() && trim_unicode_space(lines.back()).empty()) lines.pop_back();
  if (lines.empty()) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += "\r\n";
    out += lines[i];
  }
  return out;
}

}  // namespace

awaitable<std::optional<std::string>> line_editor(Session& s, std::optional<Msg> answered) {
  Term& t = s.term;
  const size_t width = line_width_for(t.cols);
  std::vector<std::string> lines;
  if (answered && !session_is_restricted(s, U'J')) {
    const bool quote = co_await term_yes_no(t, "Quote the message you are replying to", false);
    if (quote) lines = quote_message(*answered, width);
  }
  std::string rule;
  for (size_t i = 0; i < width; ++i) rule += "\xE2\x94\x80";
  co_await term_print(t, fmt::format("\r\n\001n\001h\001wEnter your message. \001n\001y/S\001n save  \001y/A\001n abort  "
                                     "\001y/L\001n list  \001y/D#\001n delete line  \001y/?\001n help\r\n\001n\001b{}\001n\r\n",
                                     rule));
  for (const std::string& l : lines) co_await term_print(t, fmt::format("\001n\001g{}\001n\r\n", l));

  std::u32string carry;
  for (;;) {
    std::u32string typed = carry;
    carry.clear();
    co_await term_print(t, "\001n\001w" + to_utf8(typed));
    bool wrapped = false;
    for (bool done = false; !done;) {
      co_await term_flush(t);
      const Key k = co_await term_get_key(t);
      switch (k.kind) {
        case KeyKind::Char: {
          typed.push_back(k.ch);
          std::string echo;
          utf8_append(echo, k.ch);
          co_await term_print(t, echo);
          if (typed.size() >= width) {
            const size_t space = typed.rfind(U' ');
            if (space == std::u32string::npos) {
              co_await term_print(t, "\r\n");
            } else {
              carry = typed.substr(space + 1);
              typed.resize(space);
              std::string erase;
              for (size_t i = 0; i < carry.size(); ++i) erase += "\b \b";
              co_await term_print(t, erase + "\r\n");
              wrapped = !carry.empty();
            }
            done = true;
          }
          break;
        }
        case KeyKind::Enter:
          co_await term_print(t, "\r\n");
          done = true;
          break;
        case KeyKind::Backspace:
        case KeyKind::Delete:
        case KeyKind::Left:
          if (!typed.empty()) {
            typed.pop_back();
            co_await term_print(t, "\b \b");
          }
          break;
        case KeyKind::Tab:
          typed.push_back(U' ');
          co_await term_print(t, " ");
          break;
        case KeyKind::Ctrl:
          if (k.ch == 'C') {
            co_await term_print(t, "\r\n");
            typed = U"/A";
            done = true;
          }
          break;
        default: break;
      }
    }

    const std::string line = to_utf8(typed);
    const std::string cmd = command_form(line);
    if (!wrapped && cmd.size() >= 2 && cmd.size() <= 4 && cmd[0] == '/') {
      const std::string_view word = std::string_view(cmd).substr(1);
      if (word == "S") co_return saved_body(lines);
      if (word == "A") {
        const bool abort = co_await term_yes_no(t, "Abort this message", false);
        if (abort) co_return std::nullopt;
        continue;
      }
      if (word == "L") {
        std::string listing;
        for (size_t i = 0; i < lines.size(); ++i)
          // A line of the full width with its number before it would pass
          // the screen's edge: the rest goes under the text, not the number.
          listing += fold_words(fmt::format("\001n\001h\001y{:3}: \001n{}\r\n", i + 1, lines[i]), t.cols, 5);
        co_await term_print(t, listing);
        continue;
      }
      if (word == "?") {
        co_await term_print(t, kLineHelp);
        continue;
      }
      if (word == "C") {
        lines.clear();
        co_await term_print(t, term_styled_line(t, Style::Notice, "Cleared."));
        continue;
      }
      if (word.starts_with('D')) {
        if (auto n = delete_number(word.substr(1)); n && *n >= 1 && *n <= lines.size()) {
          lines.erase(lines.begin() + std::ptrdiff_t(*n - 1));
          co_await term_print(t, term_styled_line(t, Style::Notice, fmt::format("Line {} deleted.", *n)));
        }
        continue;
      }
    }
    lines.push_back(line);
    if (lines.size() > 1000) co_return saved_body(lines);
  }
}

}  // namespace kestrove
