// The session-free rules of the message base (see msgbase.hpp).
#include "rules/msgs/msgbase.hpp"
#include "rules/users/guest.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <ctime>
#include <filesystem>

#include "base/charset.hpp"
#include "base/clock.hpp"
#include "base/text.hpp"
#include "config/styles.hpp"
#include "db/msgbatch.hpp"
#include "db/msgpost.hpp"
#include "db/log.hpp"
#include "db/msgs.hpp"
#include "db/readptrs.hpp"
#include "db/users.hpp"
#include "server/filter.hpp"
#include "server/server.hpp"
#include "base/bodyfilter.hpp"

namespace kestrove {

// ---- Message areas and read rights ----

std::optional<MsgAreaPlace> find_msg_area(const Config& c, std::string_view code) {
  // Groups and areas are tried in configured order and the first match wins. The pointer handed
  // back points into `c`, so it is good only while that Config lives unchanged.
  for (size_t g = 0; g < c.groups.size(); ++g)
    for (size_t a = 0; a < c.groups[g].area.size(); ++a)
      if (codes_equal(c.groups[g].area[a].code, code))
        return MsgAreaPlace{g, a, &c.groups[g].area[a]};
  return std::nullopt;
}

// Both tests must pass: the group's level and its access string. Without a user the level counts
// as 0, so a group of level 1 or more stays hidden.
bool can_see_group(const AccessCtx& ctx, const Group& g) {
  const uint8_t level = ctx.user ? ctx.user->level : 0;
  return level >= g.level && access_allows(g.access, ctx);
}


// The group gates its areas: a level 50 user can't read an area of read level 10 inside a group of
// level 60. The index is compared with the size first, because `groups[group]` past the end would
// be undefined.
bool can_read_area(const std::vector<Group>& groups, const AccessCtx& ctx, size_t group,
                   const Area& a) {
  if (group >= groups.size() || !can_see_group(ctx, groups[group])) return false;
  const uint8_t level = ctx.user ? ctx.user->level : 0;
  return level >= a.read_level && access_allows(a.read_access, ctx);
}

// ---- Posting rules ----

int32_t local_utc_offset_minutes() {
  // The offset is the one in force now, summer time included, in minutes east of UTC: 3600 seconds
  // give 60, -12600 give -210. When the local time can't be worked out it is 0, plain UTC.
  const std::time_t now = static_cast<std::time_t>(now_unix());
  std::tm tm{};
  if (!localtime_r(&now, &tm)) return 0;
  return static_cast<int32_t>(tm.tm_gmtoff / 60);
}

// Wider than area_signals_export: an area with an ftn_network but no ftn_tag and no hub is
// networked for restriction N, yet a post in it sends no export event.
bool area_is_networked(const Area& a) { return !a.ftn_network.empty() || !a.qwk_hub.empty(); }

bool area_signals_export(const Area& a) {
  return (!a.ftn_network.empty() && !a.ftn_tag.empty()) || !a.qwk_hub.empty();
}

// The first failing test gives the text: level and access string, then restriction P, then N,
// which matters only in networked areas. A missing user is judged as a default User.
std::optional<std::string> post_rights_error(const AccessCtx& ctx, const Area& a) {
  static const User nobody;
  const User& u = ctx.user ? *ctx.user : nobody;
  if (u.level < a.post_level || !access_allows(a.post_access, ctx))
    return std::string("You can't post in this area.");
  if (user_is_restricted(u, U'P')) return std::string("Posting is switched off for your account.");
  if (user_is_restricted(u, U'N') && area_is_networked(a))
    return std::string("You can't post in networked areas.");
  return std::nullopt;
}


// `moderated` is an access string naming those whose posts are held, so a blank one holds nobody;
// it has to be caught here before it reaches access_allows. The poster is judged in a made-up
// "local" context, so the answer doesn't depend on how they are connected.
bool post_needs_approval(const User& poster, const Area& a) {
  if (trim_unicode_space(a.moderated).empty() || poster.level >= kSysopLevel) return false;
  return access_allows(a.moderated, access_ctx_outside(poster, "local"));
}

// Only builds the message; nothing is stored until post_counted_message gets it. `to_user` is set
// when the name matches an alias, and otherwise keeps its default, as with mail to "All".
Msg new_local_message(Server& server, const User& poster, const Area& a, std::string_view to_name,
                      std::string_view subject, std::string_view body, const Msg* answered) {
  Msg m;
  m.tz = local_utc_offset_minutes();
  const Db& db = server.db;
  if (auto to = user_by_alias(db, to_name)) m.to_user = to->id;
  m.date = now_unix();
  // A first try at a free number. Another post may take it before the insert, which is why
  // post_counted_message passes next_msgid along to step it.
  const int64_t number = area_counts(db, a.code).second + 1;
  m.msgid = make_msgid(current_config(server)->main.bbs.qwk_id, a.code, number);
  m.area = a.code;
  m.from_name = poster.alias;
  m.from_user = poster.id;
  m.to_name = std::string(to_name);
  m.subject = std::string(subject);
  m.body = std::string(body);
  m.origin = "local";
  if (answered) {
    m.reply_to = answered->num;
    m.reply_msgid = answered->msgid;
  }
  return m;
}

// For messages that must not touch the author's post count or credits: None leaves the count
// empty.
Msg post_message(Server& server, uint16_t node, const Area& a, const Msg& m) {
  return post_counted_message(server, node, a, m, PostCredits::None).stored;
}

// Decides whether the post is held and what it earns, inserts it, and only then logs and tells
// others, so nobody hears of a post that failed to store. The author is read afresh by id, so
// approval is judged on the account as stored; a `from_user` of 0 is never held.
CountedPost post_counted_message(Server& server, uint16_t node, const Area& a, const Msg& m, PostCredits credit) {
  const Db& db = server.db;
  User author = user_default();
  if (m.from_user > 0)
    if (auto u = user_by_id(db, m.from_user)) author = std::move(*u);
  const bool held = m.from_user > 0 && post_needs_approval(author, a);
  // The Message-ID is checked and advanced under the insert's lock: two
  // posts built in one second (or after the newest were deleted) would
  // otherwise share one, and the networks drop the second as a duplicate.
  // A held post is inserted held: were it held by a second statement, it
  // would be live between the two, and for good if the process stopped
  // there. The author's count goes in the insert's transaction: a post is
  // never kept uncounted, nor counted and lost. A held post earns no
  // credits.
  const auto advance = [](std::string_view id) { return next_msgid(id); };
  // Left empty, no account is counted. With `per_post` at 5, a live post under Earned counts one
  // post and 5 credits, while a held one, or one under CountOnly, counts the post with 0 credits.
  std::optional<PostCount> count;
  if (credit != PostCredits::None && m.from_user > 0) {
    const Credits& credits = current_config(server)->main.credits;
    const bool earns = credit == PostCredits::Earned && !held && credits.enabled;
    count = PostCount{m.from_user, earns ? credits.per_post : 0};
  }
  CountedPost out = post_msg_counted(db, m, advance, held, count);
  const Msg& stored = out.stored;
  // A held post leaves by this branch: online sysops are told, but no export event is sent and the
  // addressee gets no notice.
  if (held) {
    db_log(db, node, fmt::format("{} posted in {} (held for approval)", stored.from_name, a.code));
    for (const NodeSlot& slot : online_nodes(server)) {
      if (slot.user <= 0) continue;
      auto u = user_by_id(db, slot.user);
      if (u && u->level >= kSysopLevel)
        node_send(server, slot.node,
                  fmt::format("\001h\001y{} posted in {}; it waits for your approval (sysop menu V).",
                              stored.from_name, a.name));
    }
    return out;
  }
  db_log(db, node, fmt::format("{} posted in {}", stored.from_name, a.code));
  // Sent after the insert, so whoever acts on the event can already find the post.
  if (area_signals_export(a)) server.events.send("export");
  // Writing to yourself brings no notice.
  if (stored.to_user > 0 && stored.to_user != stored.from_user)
    user_send(server, stored.to_user,
              fmt::format("{}{} left you a message in {}.", standard_style(Style::Notice), stored.from_name, a.name));
  return out;
}

namespace {

// Covers the codes below 32, DEL (127) and the range 128 to 159.
bool is_control_char(char32_t c) { return c < 32 || (c >= 127 && c <= 159); }

// A one-line field as stored: white space at the ends and control
// characters off, at most `n` characters.
std::string fit_field(std::string_view text, size_t n) {
  // The limit counts characters, not bytes, so a cut can't split a UTF-8 sequence. Control
  // characters are dropped without using up the limit.
  const std::string_view t = trim_unicode_space(text);
  std::string out;
  size_t taken = 0;
  size_t pos = 0;
  while (pos < t.size() && taken < n) {
    const char32_t c = utf8_next(t, pos);
    if (is_control_char(c)) continue;
    utf8_append(out, c);
    ++taken;
  }
  // Trimmed again because the cut can end on a space: "Re: Hello" at 4 characters gives "Re: " and
  // is stored as "Re:".
  return std::string(trim_unicode_space(out));
}

// Some line a reader sees is not blank.
bool body_has_text(std::string_view body) {
  // Goes through wrap_message_lines so that kludge and SEEN-BY lines don't count: a body made only
  // of those is empty. The width of 1000 just keeps folding rare.
  for (const std::string& line : wrap_message_lines(body, 1000))
    if (!trim_unicode_space(line).empty()) return true;
  return false;
}

// The checks of a draft after the rights, in order; `what` names it in the
// texts ("message", "mail"). The fitted subject goes to `subject`.
std::optional<std::string> draft_refusal(const Config& c, std::string_view what, const Draft& d,
                                         std::string& subject) {
  // The size the draft was sent with counts when it is known, otherwise that of the body held
  // here. This cheap test comes first, so an oversized body is never split into lines.
  if (d.sent_bytes.value_or(d.body.size()) > kMaxBodyBytes) return fmt::format("That {} is too long.", what);
  subject = fit_field(d.subject, kMaxSubjectChars);
  if (auto why = subject_refusal(c, subject)) return why;
  if (!body_has_text(d.body)) return fmt::format("The {} is empty.", what);
  return std::nullopt;
}

// The packet's own identity of an offline reply, over what was made here.
void take_given(Msg& m, const Draft& d) {
  // Without a given identity the message keeps what was made here. The private flag can only be
  // switched on by the packet, never off.
  if (!d.given) return;
  m.msgid = d.given->msgid;
  m.date = d.given->date;
  m.tz = d.given->tz;
  m.reply_msgid = d.given->reply_msgid;
  m.private_ = m.private_ || d.given->private_;
}

}  // namespace

// Fits the subject itself, so callers may pass it as typed, and the list is asked about the text
// that would be stored. A subject of nothing but blanks or control characters is refused as
// missing.
std::optional<std::string> subject_refusal(const Config& c, std::string_view subject) {
  const std::string fitted = fit_field(subject, kMaxSubjectChars);
  if (fitted.empty()) return std::string("Give the message a subject.");
  if (can_list_contains(c, "subject", fitted)) return std::string("That subject isn't allowed here.");
  return std::nullopt;
}

// Checks rights, then the draft, then builds, stores and moves the read pointer. A refusal leaves
// before anything is stored, with only `refusal` set.
Posted post_local_message(Server& server, uint16_t node, const AccessCtx& ctx, const Area& a,
                          const Draft& d, bool earns_credits) {
  Posted out;
  if (auto why = post_rights_error(ctx, a)) {
    out.refusal = std::move(why);
    return out;
  }
  std::string subject;
  if (auto why = draft_refusal(*current_config(server), "message", d, subject)) {
    out.refusal = std::move(why);
    return out;
  }
  std::string to = fit_field(d.to_name, kMaxToChars);
  if (to.empty()) to = "All";
  static const User nobody = user_default();
  const User& poster = ctx.user ? *ctx.user : nobody;
  // The poster's restrictions are applied to subject and body here, before storing, so readers get
  // text with the barred codes already gone.
  Msg m = new_local_message(server, poster, a, to, filter_body_codes(poster, subject),
                            filter_body_codes(poster, d.body), d.answered ? &*d.answered : nullptr);
  // Has to follow new_local_message, whose fresh Message-ID, date and zone it replaces.
  take_given(m, d);
  CountedPost done =
      post_counted_message(server, node, a, m, earns_credits ? PostCredits::Earned : PostCredits::CountOnly);
  out.stored = std::move(done.stored);
  out.counted = std::move(done.counted);
  // The post is already stored by now, so a pointer that can't be moved is only logged; letting
  // the exception out would make a kept post look failed.
  if (poster.id >= 1) {
    // The poster has read what they wrote: it is not new at their next scan.
    try {
      advance_lastread_past_own(server.db, poster.id, a.code, out.stored.num);
    } catch (const std::exception& e) {
      spdlog::warn("the read pointer of {} in {} could not be moved past their post: {}", poster.alias, a.code,
                   e.what());
    }
  }
  return out;
}

// ---- Text ----

namespace {

// A line the networks carry for programs, not for readers: byte 1, a
// capital letter, and a colon somewhere.
bool is_kludge_line(std::string_view line) {
  // The capital tells it from a colour code in small letters: "\x01MSGID: x" is a kludge,
  // "\x01hNote: x" is text to show.
  return line.size() >= 2 && line[0] == '\x01' && line[1] >= 'A' && line[1] <= 'Z' &&
         line.find(':') != std::string_view::npos;
}

bool is_seen_by_line(std::string_view line) { return line.starts_with("SEEN-BY:"); }

bool is_blank(std::string_view line) { return trim_unicode_space(line).empty(); }

// Folds one line wider than `width` on spaces into `out`.
void fold_line(std::string_view line, size_t width, std::vector<std::string>& out) {
  // Fills each output line with as many words as fit. At width 10, "hello big world" gives "hello
  // big" (9) and "world", since 9 + 5 + 1 is over. Spaces at the start are dropped, runs inside a
  // line are kept as far as they fit, and the space at a break disappears.
  std::string cur;
  size_t cur_width = 0;
  size_t start = 0;
  for (;;) {
    size_t end = line.find(' ', start);
    std::string_view word = line.substr(start, end == std::string_view::npos ? end : end - start);
    const size_t word_width = visible_width(word);
    if (!cur.empty()) {
      // The extra 1 is the space that would join the word to the line.
      if (cur_width + word_width + 1 > width) {
        out.push_back(std::move(cur));
        cur.clear();
        cur_width = 0;
      } else {
        cur += ' ';
        ++cur_width;
      }
    }
    if (!word.empty()) {
      if (word_width <= width) {
        cur += word;
        cur_width += word_width;
      } else {
        // Cut into pieces of `width` characters (Ctrl-A codes counted too)
        // until the rest fits.
        std::string_view rest = word;
        // `cur` is empty here, because a word wider than `width` always fails the fit test above
        // and pushes out what was gathered. At width 4, "abcdefghij" goes out as "abcd" and
        // "efgh", and "ij" stays in `cur` for the next word to join.
        size_t rest_width = word_width;
        while (rest_width > width) {
          size_t pos = 0;
          for (size_t n = 0; n < width && pos < rest.size();) {
            // An escape sequence goes whole and takes no room: cut inside,
            // its tail would reach the terminal as text and its head
            // would swallow what follows.
            if (rest[pos] == '\x1b') {
              pos += escape_sequence_length(rest.substr(pos));
              continue;
            }
            // Steps over a whole UTF-8 character, so a piece never ends inside one.
            utf8_next(rest, pos);
            ++n;
          }
          const std::string_view piece = rest.substr(0, pos);
          out.emplace_back(piece);
          rest.remove_prefix(pos);
          // Kept linear for huge words; a cut between a Ctrl-A and its
          // letter makes the letter count, so measure the rest afresh then.
          bool dangling = false;
          const size_t piece_width = visible_width(piece, &dangling);
          rest_width = dangling ? visible_width(rest) : rest_width - piece_width;
        }
        cur.assign(rest);
        cur_width = rest_width;
      }
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  // Runs even when `cur` is empty, so an overlong line of nothing but spaces still yields one
  // blank line and the paragraphs stay apart.
  out.push_back(std::move(cur));
}

}  // namespace

// Counts characters, not screen columns: a double-width character is 1. Escape sequences and a
// Ctrl-A with the character after it are 0, so "\x01hHi" is 2. `dangling` may be null; it reports
// a text that ends on a bare Ctrl-A, whose letter would then be counted with the next piece.
size_t visible_width(std::string_view text, bool* dangling) {
  size_t n = 0;
  size_t pos = 0;
  if (dangling) *dangling = false;
  while (pos < text.size()) {
    if (text[pos] == '\x1b') {
      pos += escape_sequence_length(text.substr(pos));
      continue;
    }
    char32_t c = utf8_next(text, pos);
    if (c == 1) {
      if (pos < text.size()) utf8_next(text, pos);
      else if (dangling) *dangling = true;
      continue;
    }
    ++n;
  }
  return n;
}

std::vector<std::string> wrap_message_lines(std::string_view body, size_t width) {
  // At width 0 fold_line would cut pieces of no characters and never end.
  width = std::max<size_t>(width, 1);
  std::vector<std::string> out;
  size_t start = 0;
  // The `<=` lets the empty stretch after a final line break through as a line; trailing blank
  // lines are taken off at the end anyway.
  while (start <= body.size()) {
    size_t end = body.find_first_of("\r\n", start);
    std::string_view line = body.substr(start, end == std::string_view::npos ? end : end - start);
    // Lines for programs are left out altogether, not blanked, so they leave no gaps in the text.
    if (!is_kludge_line(line) && !is_seen_by_line(line)) {
      if (visible_width(line) <= width) out.emplace_back(line);
      else fold_line(line, width, out);
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
    // CR LF is one break, while LF CR is two: "a\r\nb" gives two lines, "a\n\rb" three with a
    // blank between.
    if (body[end] == '\r' && start < body.size() && body[start] == '\n') ++start;
  }
  while (!out.empty() && is_blank(out.back())) out.pop_back();
  return out;
}

// Restriction A takes out Ctrl-A codes and escape sequences, B takes out bells; sysops and
// unrestricted writers keep their text unchanged. Comparing single bytes is enough, since bytes 1,
// 7 and 27 never occur inside a multi-byte UTF-8 character.
std::string filter_body_codes(const User& writer, std::string_view body) {
  if (writer.level >= kSysopLevel) return std::string(body);
  const bool a = user_is_restricted(writer, U'A');
  const bool b = user_is_restricted(writer, U'B');
  if (!a && !b) return std::string(body);
  std::string out;
  out.reserve(body.size());
  size_t i = 0;
  while (i < body.size()) {
    const auto c = static_cast<uint8_t>(body[i]);
    if (a && c == 1) {
      ++i;
      if (i < body.size()) utf8_next(body, i);  // the code's letter, whatever character it is
      continue;
    }
    // After ESC [ everything goes up to and including the first ASCII letter, so "\x1b[1;31mHi"
    // becomes "Hi"; if no letter comes, the rest of the body goes too. Before anything but a
    // bracket only the ESC byte is dropped.
    if (a && c == 27) {
      ++i;
      if (i < body.size() && body[i] == '[') {
        ++i;
        while (i < body.size()) {
          const char x = body[i++];
          if ((x >= 'A' && x <= 'Z') || (x >= 'a' && x <= 'z')) break;
        }
      }
      continue;
    }
    if (b && c == 7) {
      ++i;
      continue;
    }
    out += body[i++];
  }
  return out;
}


// A subject that already starts with "re:" in any case is kept as it is, so a long thread doesn't
// pile up prefixes.
std::string reply_subject(std::string_view subject) {
  if (subject.size() >= 3 && (subject[0] == 'r' || subject[0] == 'R') &&
      (subject[1] == 'e' || subject[1] == 'E') && subject[2] == ':')
    return std::string(subject);
  return "Re: " + std::string(subject);
}

// Takes the first character of the first two words of the name: "Ann Lee Brown" is quoted as " AL>
// ", a one-word name with a single letter.
std::vector<std::string> quote_message(const Msg& answered, size_t width) {
  std::string initials;
  int taken = 0;
  bool in_word = false;
  size_t pos = 0;
  const std::string_view name = answered.from_name;
  while (pos < name.size() && taken < 2) {
    const size_t at = pos;
    const char32_t c = utf8_next(name, pos);
    if (is_unicode_space(c)) {
      in_word = false;
    } else if (!in_word) {
      in_word = true;
      initials.append(name.substr(at, pos - at));
      ++taken;
    }
  }
  // Leaves room for the prefix, 5 characters with two initials: width 80 wraps at 74. The test
  // against 6 keeps the unsigned subtraction from wrapping round, and narrow widths still get 10.
  const size_t wrap = std::max<size_t>(width < 6 ? 0 : width - 6, 10);
  std::vector<std::string> out;
  // Blank lines get no prefix, so quoted paragraphs stay visibly apart.
  for (const std::string& line : wrap_message_lines(filter_body_for_caller(answered.body, false), wrap))
    out.push_back(is_blank(line) ? std::string() : fmt::format(" {}> {}", initials, line));
  // An empty line to start the answer on; it is there even when the quoted body had no lines.
  out.emplace_back();
  return out;
}

// Number 42 in area GEN on system MYBBS at 1767225600 gives "<42.gen.1767225600@mybbs>". The
// number comes first because next_msgid steps it there.
std::string make_msgid(std::string_view system, std::string_view area, int64_t number) {
  return fmt::format("<{}.{}.{}@{}>", number, ascii_lower(area), now_unix(), ascii_lower(system));
}

// Steps the leading number and keeps the rest: "<42.gen.1@x>" becomes "<43.gen.1@x>". An identity
// of another shape, such as "<abc@x>", comes back unchanged.
std::string next_msgid(std::string_view msgid) {
  if (msgid.size() < 3 || msgid[0] != '<') return std::string(msgid);
  size_t end = 1;
  while (end < msgid.size() && msgid[end] >= '0' && msgid[end] <= '9') ++end;
  // At most 18 digits, so that both the parse and the added 1 fit in 64 bits.
  if (end == 1 || end - 1 > 18 || end >= msgid.size() || msgid[end] != '.')
    return std::string(msgid);
  const int64_t n = std::stoll(std::string(msgid.substr(1, end - 1)));
  return fmt::format("<{}{}", n + 1, msgid.substr(end));
}

// ---- Private mail ----

namespace {

struct NetmailParts {
  std::string name;
  std::string address;
};

// name@address, split at the last "@", when the address part holds a ":"
// or a "/".
std::optional<NetmailParts> netmail_parts(std::string_view text) {
  // Splitting at the last "@" lets the name hold one: "Sam@home@1:2/3" is "Sam@home" at "1:2/3".
  // Text like "sam@home", with neither ":" nor "/" after the sign, is no netmail, and
  // resolve_mail_recipient looks it up as a local name.
  const size_t at = text.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view address = text.substr(at + 1);
  if (address.find_first_of(":/") == std::string_view::npos) return std::nullopt;
  return NetmailParts{std::string(trim_unicode_space(text.substr(0, at))),
                      std::string(trim_unicode_space(address))};
}

}  // namespace

bool is_netmail_text(std::string_view text) { return netmail_parts(text).has_value(); }

// Guests are turned away before the sysop exemption, so a guest account of sysop level is refused
// too. For netmail either M or E bars the sender. Local mail to user 1 asks for S instead of E, so
// someone barred by E alone can still write to that account.
std::optional<std::string> mail_rights_error(const User& sender, const MailRecipient& to) {
  if (is_guest(sender)) return std::string("Mail is not available to guests.");
  if (sender.level >= kSysopLevel) return std::nullopt;
  if (!to.to_net.empty()) {
    if (user_is_restricted(sender, U'M')) return std::string("You can't send netmail.");
    if (user_is_restricted(sender, U'E')) return std::string("You can't send mail to them.");
    return std::nullopt;
  }
  const char32_t letter = to.to_user == 1 ? U'S' : U'E';
  if (user_is_restricted(sender, letter)) return std::string("You can't send mail to them.");
  return std::nullopt;
}

// A recipient has either a network address or a local user id, and later steps tell the two apart
// by whether `to_net` is empty. For a local user the stored alias replaces the text as typed.
// Deleted accounts get the same answer as unknown names.
std::variant<MailRecipient, std::string> resolve_mail_recipient(const Db& db, const User& sender,
                                                                std::string_view text) {
  MailRecipient to;
  if (auto net = netmail_parts(text)) {
    to = MailRecipient{std::move(net->name), std::move(net->address), 0};
  } else {
    auto user = find_user(db, text);
    if (!user || user->deleted) return std::string("There is no user by that name.");
    to = MailRecipient{user->alias, "", user->id};
  }
  if (auto why = mail_rights_error(sender, to)) return std::move(*why);
  return to;
}

std::optional<std::string> netmail_setup_error(const Config& c) {
  std::error_code ec;
  // The link itself is looked at, not its target, so a link to a missing file counts as there. The
  // error code form doesn't throw, and a failed look-up counts as no network.
  const bool there = std::filesystem::exists(std::filesystem::symlink_status(c.home / "ftn.toml", ec)) && !ec;
  if (there) return std::nullopt;
  return std::string("This BBS has no FidoNet network set up; netmail can't be sent.");
}

// Asks for the rights again, since a recipient need not have come from resolve_mail_recipient.
// Rights, network setup and draft are all settled before the insert, so a refusal stores nothing.
MailSent send_mail(Server& server, const User& sender, const MailRecipient& to, const Draft& d, bool counts_as_post) {
  MailSent out;
  if (auto why = mail_rights_error(sender, to)) {
    out.refusal = std::move(why);
    return out;
  }
  const auto config = current_config(server);
  if (!to.to_net.empty()) {
    if (auto why = netmail_setup_error(*config)) {
      out.refusal = std::move(why);
      return out;
    }
  }
  std::string subject;
  if (auto why = draft_refusal(*config, "mail", d, subject)) {
    out.refusal = std::move(why);
    return out;
  }
  Msg m;
  m.tz = local_utc_offset_minutes();
  m.date = now_unix();
  m.msgid = make_msgid(config->main.bbs.qwk_id, "MAIL", now_unix());
  m.area = "MAIL";
  m.from_name = sender.alias;
  m.from_user = sender.id;
  m.to_name = to.to_name;
  m.to_user = to.to_user;
  m.to_net = to.to_net;
  m.subject = filter_body_codes(sender, subject);
  m.body = filter_body_codes(sender, d.body);
  m.origin = "local";
  m.private_ = true;
  if (d.answered) m.reply_msgid = d.answered->msgid;
  // Comes after the other fields, so a reply identity from the packet replaces the one taken from
  // the answered message.
  take_given(m, d);
  // The time-based number repeats within a second; it is advanced under the
  // insert's lock until it is free.
  std::optional<PostCount> count;
  // Mail may count as a post but earns 0 credits.
  if (counts_as_post && sender.id >= 1) count = PostCount{sender.id, 0};
  CountedPost done =
      post_msg_counted(server.db, m, [](std::string_view id) { return next_msgid(id); }, false, count);
  out.stored = std::move(done.stored);
  out.counted = std::move(done.counted);
  // Netmail is handed on through the export event; local mail brings its reader a notice instead.
  if (!out.stored.to_net.empty())
    server.events.send("export");
  else
    user_send(server, out.stored.to_user,
              fmt::format("{}{} sent you mail.", standard_style(Style::Notice), sender.alias));
  return out;
}

// The bulk path: the checks and code filter of send_mail are not run here, and subject and body
// are stored as given. Each pair is the name and the user id of one recipient.
int64_t send_local_mails(Server& server, const User& sender,
                         const std::vector<std::pair<std::string, int64_t>>& to,
                         std::string_view subject, std::string_view body) {
  const std::string system = current_config(server)->main.bbs.qwk_id;
  // One reading for the whole batch, so the index alone keeps the numbers apart: at 1767225600 the
  // mail with index 3 gets 176722560000003, whose 15 digits next_msgid can still step.
  const int64_t now = now_unix();
  std::vector<Msg> mails;
  mails.reserve(to.size());
  for (size_t i = 0; i < to.size(); ++i) {
    Msg m;
    m.tz = local_utc_offset_minutes();
    m.date = now;
    // Numbers of their own for the batch, apart from the one-a-second
    // numbers of single mails, so the uniqueness check seldom has to step.
    m.msgid = make_msgid(system, "MAIL", now * 100000 + int64_t(i));
    m.area = "MAIL";
    m.from_name = sender.alias;
    m.from_user = sender.id;
    m.to_name = to[i].first;
    m.to_user = to[i].second;
    m.subject = std::string(subject);
    m.body = std::string(body);
    m.origin = "local";
    m.private_ = true;
    mails.push_back(std::move(m));
  }
  // The batch is stored before the first notice goes out, so if storing throws, nobody is told of
  // mail.
  const std::vector<Msg> stored =
      post_msgs(server.db, mails, [](std::string_view id) { return next_msgid(id); });
  const std::string note = fmt::format("{}{} sent you mail.", standard_style(Style::Notice), sender.alias);
  for (const Msg& m : stored) user_send(server, m.to_user, note);
  return int64_t(stored.size());
}

}  // namespace kestrove
