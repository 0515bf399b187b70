// The voting booth: the list of polls, voting, results with bars, starting a
// poll and its author's and the sysops' management.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <optional>

#include "base/charset.hpp"
#include "base/clock.hpp"
#include "base/text.hpp"
#include "db/call.hpp"
#include "db/polls.hpp"
#include "polls/polls.hpp"
#include "server/server.hpp"
#include "session/services.hpp"
#include "session/session.hpp"
#include "term/term.hpp"
#include "term/styled.hpp"

namespace kestrove {

using boost::asio::awaitable;

namespace {

// Every awaited call below gets named arguments: g++ 12 frees temporaries
// inside a co_await expression twice.
awaitable<void> say(Term& t, const std::string& text) { co_await term_print(t, text); }

// A question; what the caller types after it shows in the input style.
std::string ask(const Term& t, std::string_view question) {
  return fmt::format("{}{}{}", term_style(t, Style::Prompt), question, term_style(t, Style::Input));
}

// The limit counts what is typed, before trimming. A line of blanks comes back empty, so it acts
// like a bare Enter for the callers.
awaitable<std::string> read_trimmed(Term& t, size_t max, LineOpts opts = {}) {
  const std::string initial;
  const std::string typed = co_await term_get_line(t, initial, max, opts);
  co_return std::string(trim_unicode_space(typed));
}

// Counts copies of the piece, not bytes: the bar glyphs take several bytes each in UTF-8, so
// filling a string with one char would not do.
std::string repeat(std::string_view piece, int64_t times) {
  std::string out;
  for (int64_t i = 0; i < times; ++i) out += piece;
  return out;
}

bool is_sysop(const Session& s) { return s.user.level >= 90; }

// Nothing is stored until every question is answered: an empty question, fewer than two answers or
// a terminal error ends this before create_poll, so no half-made poll is left. The log line
// follows the store, so a failed store is not logged.
awaitable<void> start_poll(Session& s) {
  Term& t = s.term;
  const std::string ask_question = "\r\n" + ask(t, "Question: ");
  co_await say(t, ask_question);
  const std::string typed_question = co_await read_trimmed(t, 70);
  const std::string question = clean_caller_line(typed_question);
  if (question.empty()) co_return;
  const std::string ask_answers = term_styled_line(t, Style::Prompt, "Answers, one per line, up to 9 (blank line to finish):");
  co_await say(t, ask_answers);
  std::vector<std::string> answers;
  // The prompts run from 1 to 9, and the ninth answer ends the loop without a blank line. A vote
  // for all nine, "1,2,3,4,5,6,7,8,9", is 17 characters and fits the 20 that show_poll reads.
  while (answers.size() < 9) {
    const std::string prompt = fmt::format("\001n\001h\001y{}{}: {}", answers.size() + 1, term_style(t, Style::Plain),
                                           term_style(t, Style::Input));
    co_await say(t, prompt);
    const std::string typed = co_await read_trimmed(t, 50);
    std::string a = clean_caller_line(typed);
    if (a.empty()) break;
    answers.push_back(std::move(a));
  }
  if (answers.size() < 2) {
    const std::string too_few = term_styled_line(t, Style::Refusal, "A poll needs at least two answers.");
    co_await say(t, too_few);
    co_await term_pause(t);
    co_return;
  }
  const std::string ask_multi = "Can people pick more than one answer";
  const bool multi = co_await term_yes_no(t, ask_multi, false);
  const std::string ask_days = ask(t, "Close after how many days (Enter for never): ");
  co_await say(t, ask_days);
  const LineOpts digits{LineOpts::digits};
  const std::string days_text = co_await read_trimmed(t, 3, digits);
  int64_t days = 0;
  // On an empty line from_chars leaves days at the 0 set above, so its result needs no test here;
  // three digits give at most 999.
  std::from_chars(days_text.data(), days_text.data() + days_text.size(), days);
  const int64_t now = now_unix();
  // A stored 0 stands for no closing date, and show_results prints a date only from 1 up. An
  // answer of 7 gives now + 604800 seconds.
  const int64_t closes = days >= 1 ? now + days * 86400 : 0;
  auto store = [db = s.db, author = s.user.id, name = s.user.alias, question, answers, now, closes,
                multi] { create_poll(db, author, name, question, answers, now, closes, multi); };
  co_await db_call(std::move(store));
  const std::string logged = fmt::format("{} started a poll: {}", s.user.alias, question);
  co_await db_log_async(s.db, s.node, logged);
  const std::string up = term_styled_line(t, Style::Success, "Your poll is up.");
  co_await say(t, up);
  co_await term_pause(t);
}

// Relies on show_results to let in only the poll's author or a sysop; the level is looked at here
// just to choose the keys. Its prompt also takes the place of the pause after the results.
awaitable<void> manage_poll(Session& s, const Poll& p) {
  Term& t = s.term;
  const bool sysop = is_sysop(s);
  const std::string prompt = ask(t, sysop ? "C close/reopen, D delete, Enter to go on: " : "C close, Enter to go on: ");
  co_await say(t, prompt);
  // This key set is what keeps deletion from an author who is no sysop, as the D branch below does
  // not test the level again. X matches neither branch, so it changes nothing.
  const std::string keys = sysop ? "CDX" : "CX";
  const char32_t key = co_await term_get_key_from(t, keys, U'X');
  const int64_t id = p.id;
  if (key == U'D') {
    const std::string ask = "Delete this poll and its votes";
    const bool yes = co_await term_yes_no(t, ask, false);
    if (yes) {
      auto job = [db = s.db, id] { delete_poll(db, id); };
      co_await db_call(std::move(job));
    }
  } else if (key == U'C') {
    auto job = [db = s.db, id] { toggle_poll_closed(db, id); };
    co_await db_call(std::move(job));
  }
  const std::string crlf = "\r\n";
  co_await say(t, crlf);
}

// The answers with their counts and the caller's own votes, and the number
// of voters, read together.
struct Results {
  std::vector<PollTally> tallies;
  std::vector<int64_t> mine;
  int64_t voters = 0;
};

awaitable<void> show_results(Session& s, const Poll& p) {
  Term& t = s.term;
  auto read = [db = s.db, id = p.id, user = s.user.id] {
    Results r;
    r.tallies = poll_tallies(db, id);
    r.mine = user_poll_votes(db, id, user);
    r.voters = poll_voter_count(db, id);
    return r;
  };
  const Results r = co_await db_call(std::move(read));
  // Percentages and bars are shares of all votes, not of voters: if one voter picks 1 and 2 and
  // another picks 1, there are three votes and answer 1 shows 66%.
  int64_t total = 0;
  for (const auto& a : r.tallies) total += a.count;
  // The bar takes what the widest answer line leaves of the screen (its
  // number, text, count and percentage), so no line reaches the last column.
  size_t fixed = 0;
  for (const auto& a : r.tallies) {
    const int64_t pct = total == 0 ? 0 : a.count * 100 / total;
    // Mark, number, blank, 30 of text, blank, (bar), blank, count, " (", "%)".
    const size_t shown = 1 + fmt::formatted_size("{}", a.n) + 1 + 30 + 1 + 1 +
                         fmt::formatted_size("{}", a.count) + 2 + fmt::formatted_size("{}", pct) + 2;
    fixed = std::max(fixed, shown);
  }
  // Say the widest line has 3 of 4 votes: fixed is 42, so at 80 columns room is 37, below cols -
  // 40, and the bar gets 37 cells. The casts to signed matter, since room can fall below zero on a
  // narrow screen and would wrap to a huge number in size_t.
  const int64_t room = int64_t(t.cols) - 1 - int64_t(fixed);
  const int64_t width = std::clamp<int64_t>(std::min<int64_t>(int64_t(t.cols) - 40, room), 10, 40);
  const std::string closes =
      p.closes >= 1 ? fmt::format(" - closes {}", format_poll_date(p.closes)) : std::string();
  std::string out = "\r\n" + term_styled_line(t, Style::Heading, p.question);
  out += fmt::format("\001n\001k\001hBy {} on {}{}{}\001n\r\n\r\n", p.author_name,
                     format_poll_date(p.created), p.multi ? " - pick as many as you like" : "",
                     closes);
  for (const auto& a : r.tallies) {
    const bool chose = std::find(r.mine.begin(), r.mine.end(), a.n) != r.mine.end();
    // The zero test avoids a division by zero on a poll without votes. A count is at most the
    // total, so width - filled is not negative: 3 of 4 votes at width 37 give 75%, 27 full cells
    // and 10 light ones.
    const int64_t pct = total == 0 ? 0 : a.count * 100 / total;
    const int64_t filled = total == 0 ? 0 : a.count * width / total;
    // The format {:<30.30} both pads and cuts the text, as start_poll takes answers of up to 50
    // characters. The 30 in the sum for shown must change with it.
    out += fmt::format(
        "{}\001n\001h\001y{}\001n {:<30.30} \001h\001b{}\001n\001b{}\001n \001h{}\001n ({}%)\r\n",
        chose ? "\001h\001g*" : " ", a.n, a.text, repeat("█", filled), repeat("░", width - filled),
        a.count, pct);
  }
  out += fmt::format("\r\n{}{} {}.\r\n", term_style(t, Style::Plain), r.voters, r.voters == 1 ? "voter" : "voters");
  co_await say(t, out);
  if (p.author == s.user.id || is_sysop(s)) {
    co_await manage_poll(s, p);
  } else {
    co_await term_pause(t);
  }
}

// The vote question comes only when the poll is open, the caller has no vote in it and the session
// is not restricted. Every path then goes on to the results, and a caller who skipped is asked
// again on the next visit.
awaitable<void> show_poll(Session& s, const Poll& p) {
  Term& t = s.term;
  term_cls(t);
  auto read_mine = [db = s.db, id = p.id, user = s.user.id] { return user_poll_votes(db, id, user); };
  const std::vector<int64_t> mine = co_await db_call(std::move(read_mine));
  if (poll_is_open(p, now_unix()) && mine.empty() && !session_restricted_g(s)) {
    auto read_answers = [db = s.db, id = p.id] { return poll_tallies(db, id); };
    const std::vector<PollTally> tallies = co_await db_call(std::move(read_answers));
    std::string out = term_styled_line(t, Style::Heading, p.question) + "\r\n";
    for (const auto& a : tallies) out += fmt::format("\001n\001h\001y{}\001n {}\r\n", a.n, a.text);
    out += "\r\n" + ask(t, p.multi ? "Your choices (e.g. 1,3), Enter to skip: " : "Your choice, Enter to skip: ");
    co_await say(t, out);
    const std::string line = co_await read_trimmed(t, 20);
    // Answer numbers are 1..count: the tallies list every answer.
    auto picks = parse_vote_choices(line, tallies.size());
    // The picks come back ascending, so on a single-choice poll "3,1" keeps 1, the lowest number
    // and not the first one typed.
    if (!p.multi && picks.size() > 1) picks.resize(1);
    if (!picks.empty()) {
      auto record = [db = s.db, id = p.id, user = s.user.id, picks] {
        record_poll_votes(db, id, user, picks);
      };
      co_await db_call(std::move(record));
      const std::string thanks = term_styled_line(t, Style::Success, "Thanks for voting.");
      co_await say(t, thanks);
    }
  }
  co_await show_results(s, p);
}

// A list position typed at the prompt: digits with an optional "+".
std::optional<size_t> list_position(std::string_view in, size_t count) {
  if (!in.empty() && in.front() == '+') in.remove_prefix(1);
  // Past this check only digits are left, so from_chars can fail only by overflow. With 5 polls
  // "+2" gives 2, while "0", "6" and "-1" give nothing.
  if (in.empty() || !std::all_of(in.begin(), in.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  size_t v = 0;
  const auto r = std::from_chars(in.data(), in.data() + in.size(), v);
  if (r.ec != std::errc() || v < 1 || v > count) return std::nullopt;
  return v;
}

}  // namespace

// Splits at commas and blanks and drops a bad piece instead of refusing the whole line: with 4
// answers, "3,,x 3 9 +1" yields 3, 3 and 1, which are sorted and merged to 1 and 3. An empty
// result means no vote.
std::vector<int64_t> parse_vote_choices(std::string_view line, size_t answers) {
  std::vector<int64_t> out;
  size_t i = 0;
  while (i <= line.size()) {
    size_t j = line.find_first_of(", ", i);
    if (j == std::string_view::npos) j = line.size();
    std::string_view piece = trim_unicode_space(line.substr(i, j - i));
    if (!piece.empty()) {
      // from_chars accepts no leading plus, so it is taken off here. A lone "+" leaves the piece
      // empty, which is why the condition below tests for that again.
      if (piece.front() == '+') piece.remove_prefix(1);
      int64_t v = 0;
      const auto r = std::from_chars(piece.data(), piece.data() + piece.size(), v);
      // The parse must reach the end of the piece, or "2x" would count as 2. Testing v >= 1 before
      // the unsigned cast keeps a negative number from turning into a large one.
      if (!piece.empty() && r.ec == std::errc() && r.ptr == piece.data() + piece.size() && v >= 1 &&
          static_cast<uint64_t>(v) <= answers)
        out.push_back(v);
    }
    i = j + 1;
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Each turn reads the list again, so a poll just started, answered, closed or deleted shows in its
// new state.
awaitable<void> polls_booth(Session& s) {
  Term& t = s.term;
  for (;;) {
    session_set_activity(s, "looking at the polls");
    // The polls with the caller's votes in each, in one job.
    auto read = [db = s.db, user = s.user.id] {
      std::vector<std::pair<Poll, bool>> out;
      for (Poll& p : list_polls(db)) {
        const bool voted = !user_poll_votes(db, p.id, user).empty();
        out.emplace_back(std::move(p), voted);
      }
      return out;
    };
    const std::vector<std::pair<Poll, bool>> polls = co_await db_call(std::move(read));
    term_cls(t);
    const std::string head = term_styled_line(t, Style::Heading, "Polls") + "\r\n";
    co_await say(t, head);
    if (polls.empty()) {
      const std::string none = fmt::format("{}  There are no polls yet.\r\n", term_style(t, Style::Plain));
      co_await say(t, none);
    }
    const int64_t now = now_unix();
    size_t pos = 0;
    for (const auto& [p, voted] : polls) {
      ++pos;
      const bool open = poll_is_open(p, now);
      const char* state = !open ? "\001k\001h(closed)" : voted ? "\001g(you voted)" : "\001h\001y(new)";
      const std::string entry =
          fmt::format("\001n\001h\001c{:3}\001n {} {}\001n \001k\001h- {}, {}\001n\r\n", pos,
                      p.question, state, p.author_name, format_poll_date(p.created));
      co_await say(t, entry);
      if (t.abort) break;
    }
    // Cleared so that stopping this listing does not also cut the next one short after its first
    // entry.
    t.abort = false;
    const bool can_create = session_allows(s, s.settings->main.bbs.poll_access);
    const std::string_view asking = term_style(t, Style::Prompt);
    const std::string start = can_create ? fmt::format(", \001h\001yN{} to start a poll", asking) : std::string();
    const std::string prompt = fmt::format("\r\n{}Number to vote or see results{}, Enter to quit: {}", asking, start,
                                           term_style(t, Style::Input));
    co_await say(t, prompt);
    const LineOpts upper{LineOpts::upper};
    const std::string in = co_await read_trimmed(t, 4, upper);
    if (in.empty() || in == "Q") co_return;
    if (in == "N") {
      if (can_create) co_await start_poll(s);
      continue;
    }
    // The number is looked up in the list that was printed, so 1 is polls[0] even if polls were
    // added since. After a stopped listing the numbers not shown still work, and a bad number just
    // redraws the list.
    const std::optional<size_t> n = list_position(in, polls.size());
    if (n) {
      // show_poll holds a reference across its waits; this copy lives in the coroutine's frame
      // until it is done.
      const Poll chosen = polls[*n - 1].first;
      co_await show_poll(s, chosen);
    }
  }
}

awaitable<void> polls_logon_step(Session& s) {
  Term& t = s.term;
  const int64_t user = s.user.id;
  const int64_t now = now_unix();
  auto job = [db = s.db, user, now] {
    return count_unvoted_open_polls(db, user, now);
  };
  const uint64_t count = co_await db_call(std::move(job));
  if (count == 0) co_return;
  // A count of 1 reads "There is 1 poll you haven't answered", and 3 reads "There are 3 polls you
  // haven't answered".
  const std::string q = fmt::format("There {} {} poll{} you haven't answered. Look now",
                                    count == 1 ? "is" : "are", count, count == 1 ? "" : "s");
  const bool look = co_await term_yes_no(t, q, true);
  if (look) co_await polls_booth(s);
}

}  // namespace kestrove
