/*
 * Decides what a member may open, cleans text in both directions, builds HTML fragments and feeds
 * a download piece by piece. The access functions build a web access context or check restriction
 * letters, then filter the settings or a database record by them. Typed text goes through
 * web_body_to_text on its way to storage; a stored body comes back through message_body_html,
 * which strips codes, tests for quoting and only then escapes. The free functions keep no state
 * between calls, while FileBodyStream owns a descriptor and counts the bytes it has handed out.
 */
#include "web/member/helpers.hpp"
#include <spdlog/spdlog.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>

#include <unistd.h>

#include "base/charset.hpp"
#include "base/error.hpp"
#include "base/text.hpp"
#include "rules/files/fileareas.hpp"
#include "base/bodyfilter.hpp"
#include "term/display.hpp"
#include "web/member/member.hpp"
#include "web/page.hpp"
#include "db/msgs.hpp"

namespace kestrove {

namespace {

// Covers C0, DEL and C1. TAB, CR and LF count as control characters too, so a caller that wants to
// keep or convert them must do so before this test.
bool is_control(char32_t c) { return c < 32 || (c >= 127 && c <= 159); }

// Unicode white space at both ends off.
std::string_view trim_text(std::string_view s) { return trim_unicode_space(s); }

}  // namespace

// ---- Access decisions ----

std::optional<MsgAreaPlace> member_area_get(const Config& c, const User& user, std::string_view code) {
  auto place = find_msg_area(c, code);
  if (!place) return std::nullopt;
  if (!can_read_area(c.groups, web_access_ctx(user), place->group, *place->record)) return std::nullopt;
  return place;
}

std::vector<MemberScanArea> member_scan_areas(const Config& c, const UserAreaMarks& marks, const User& user) {
  std::vector<MemberScanArea> out;
  const AccessCtx ctx = web_access_ctx(user);
  for (size_t g = 0; g < c.groups.size(); ++g) {
    if (!can_see_group(ctx, c.groups[g])) continue;
    // Stores the address of the area inside `c`, so the settings must outlive the returned list.
    for (const Area& a : c.groups[g].area)
      if (can_read_area(c.groups, ctx, g, a) && marks.on_scan(a.code, a.default_scan)) out.push_back({g, &a});
  }
  return out;
}

std::optional<Msg> member_mail_get(const Db& db, const User& user, int64_t id) {
  std::optional<Msg> m;
  try {
    m = msg_by_id(db, id);
  } catch (const std::exception& e) {
    // Passed on: a mail that can't be read is not "no such mail".
    throw to_error(e).with(fmt::format("mail message {} could not be read", id));
  }
  // The area test keeps the id of a message in another area from being opened as mail. Deleted
  // mail gets the same answer as an unknown id.
  if (!m || m->area != "MAIL" || m->deleted) return std::nullopt;
  // The recipient is tested first, so a member who wrote to themselves can still read the mail
  // under restriction K.
  if (m->to_user == user.id) return m;
  if (m->from_user == user.id && !user_is_restricted(user, U'K')) return m;
  return std::nullopt;
}

std::vector<FileArea> member_file_areas(const Config& c, const User& user) {
  std::vector<FileArea> out;
  const AccessCtx ctx = web_access_ctx(user);
  // Copies each area, so unlike the scan list this result does not depend on the lifetime of `c`.
  for (const FileArea& a : c.file_areas)
    if (may_download_area(ctx, a)) out.push_back(a);
  return out;
}

// ---- Text cleaning ----

std::string strip_display_codes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    const char32_t c = utf8_next(text, pos);
    if (c == 1) {
      // The character after Ctrl-A is its argument and goes with it, decoded whole so that a
      // multi-byte one leaves no stray bytes. A Ctrl-A at the very end is simply dropped.
      if (pos < text.size()) utf8_next(text, pos);
      continue;
    }
    if (c == '\t') {
      out += ' ';
      continue;
    }
    if (c == 27) {
      if (pos < text.size() && text[pos] == '[') {
        ++pos;
        // Skips parameters up to and including the first ASCII letter, so ESC "[1;31mHi" leaves
        // "Hi". A sequence that is never finished swallows the rest of the text. ESC without "["
        // loses only itself.
        while (pos < text.size()) {
          const char x = text[pos++];
          if ((x >= 'A' && x <= 'Z') || (x >= 'a' && x <= 'z')) break;
        }
      }
      continue;
    }
    // LF is dropped here as well, which is why callers with several lines split them first and
    // clean each line alone.
    if (is_control(c)) continue;
    utf8_append(out, c);
  }
  return out;
}

std::string truncate_chars(std::string_view text, size_t n) {
  const std::string_view t = trim_text(text);
  std::string out;
  size_t taken = 0;
  size_t pos = 0;
  // Counts decoded characters, not bytes, and skipped control characters use up none of `n`.
  while (pos < t.size() && taken < n) {
    const char32_t c = utf8_next(t, pos);
    if (is_control(c)) continue;
    utf8_append(out, c);
    ++taken;
  }
  // The cut can leave a blank at the end that the first trim could not see: "ab cd" with n = 3
  // gives "ab " and then "ab".
  return std::string(trim_text(out));
}

std::optional<std::string> web_body_to_text(const User& user, std::string_view body) {
  std::string clean;
  clean.reserve(body.size());
  size_t pos = 0;
  while (pos < body.size()) {
    const char32_t c = utf8_next(body, pos);
    if (c == '\r') {
      // Takes the LF of a CR LF pair along with its CR; otherwise every line break from a form
      // would turn into two.
      if (pos < body.size() && body[pos] == '\n') ++pos;
      clean += '\n';
    } else if (c == '\n') {
      clean += '\n';
    } else if (c == '\t') {
      clean += ' ';
    } else if (!is_control(c)) {
      utf8_append(clean, c);
    }
  }
  const std::vector<std::string> lines = wrap_message_lines(clean, 78);
  bool visible = false;
  // Looks at every wrapped line, so a body of nothing but blank lines counts as empty, while blank
  // lines between text are kept.
  for (const auto& l : lines) visible = visible || !trim_text(l).empty();
  if (!visible) return std::nullopt;
  std::string joined;
  // CR LF goes between lines only, so the stored text does not end in a line break.
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) joined += "\r\n";
    joined += lines[i];
  }
  return filter_body_codes(user, joined);
}

std::string reply_quote_text(const User& user, const Msg& answered) {
  if (user_is_restricted(user, U'J')) return {};
  std::string out;
  for (const auto& line : quote_message(answered, 78)) {
    out += line;
    out += '\n';
  }
  return out;
}

bool is_quoted_line(std::string_view line) {
  size_t start = 0;
  while (start < line.size()) {
    // Decodes with a copy of the position, so `start` moves past a character only once it is known
    // to be white space.
    size_t p = start;
    const char32_t c = utf8_next(line, p);
    if (!is_unicode_space(c)) break;
    start = p;
  }
  const std::string_view rest = line.substr(start);
  // A lone ">" is therefore not a quote.
  if (rest.size() < 2) return false;
  size_t pos = 0;
  // Leaves room for initials before the mark: in "Bob> hi" the ">" is the 4th character and
  // counts, in "Robert> hi" it is the 7th and does not.
  for (int i = 0; i < 6 && pos < rest.size(); ++i)
    if (utf8_next(rest, pos) == '>') return true;
  return false;
}

std::string web_size_text(int64_t bytes) {
  if (bytes < 1024) return fmt::format("{}B", bytes);
  // Whole division rounds down: 2047 gives "1K" and 1048575 gives "1023K". Only megabytes carry a
  // decimal.
  if (bytes < 1048576) return fmt::format("{}K", bytes / 1024);
  return fmt::format("{:.1f}M", static_cast<double>(bytes) / 1048576.0);
}

std::string web_zone_text(int32_t offset_minutes) { return format_utc_offset(offset_minutes); }

// ---- HTML pieces ----

std::string message_header_html(const Msg& m) {
  std::string from = m.from_name;
  if (!m.from_net.empty()) from += " (" + m.from_net + ")";
  std::string to = m.to_name;
  if (!m.to_net.empty()) to += " (" + m.to_net + ")";
  return fmt::format(
      "<dl class=\"hdr\"><dt>Subject</dt><dd><b>{}</b></dd><dt>From</dt><dd>{}</dd><dt>To</dt><dd>{}</dd>"
      "<dt>Date</dt><dd>{} {} <span class=\"muted\">({})</span></dd></dl>",
      html_escape(strip_display_codes(m.subject)), html_escape(from), html_escape(to),
      html_escape(format_datetime_long(m.date, m.tz)), web_zone_text(m.tz), html_escape(format_time_ago(m.date)));
}

std::string message_body_html(std::string_view body) {
  std::string out;
  out.reserve(body.size() + body.size() / 8);
  // The unlimited width means lines are split but not wrapped, leaving the layout to the page.
  for (const auto& raw : wrap_message_lines(filter_body_for_caller(body, false), std::numeric_limits<size_t>::max())) {
    // Codes come off before the quote test, since they would use up its six characters: ESC
    // "[1;32m> hi" has its ">" in 8th place until stripped.
    const std::string line = strip_display_codes(raw);
    if (is_quoted_line(line)) {
      out += "<span class=\"q\">";
      out += html_escape(line);
      out += "</span>\n";
    } else {
      out += html_escape(line);
      out += '\n';
    }
  }
  return out;
}

std::string mail_list_table(const std::vector<Msg>& mails, std::string_view caption, bool inbox) {
  if (mails.empty()) return "<p class=\"muted\">None.</p>";
  std::string out = fmt::format("<table><tr><th>Subject</th><th>{}</th><th>When</th></tr>", caption);
  // Walks backwards, so `mails` must come oldest first for the newest to be on top.
  for (auto it = mails.rbegin(); it != mails.rend(); ++it) {
    const Msg& m = *it;
    // Only the inbox marks unread mail; in the other list the read flag belongs to the recipient's
    // side.
    const std::string_view mark = inbox && !m.read ? " class=\"new\"" : "";
    // A subject of blanks alone would make a link with nothing to click, hence the substitute.
    const std::string subject = trim_text(m.subject).empty() ? std::string("(no subject)") : m.subject;
    std::string other = inbox ? m.from_name : m.to_name;
    const std::string& net = inbox ? m.from_net : m.to_net;
    if (!net.empty()) other += " (" + net + ")";
    out += fmt::format(
        "<tr><td><a href=\"/bbs/mail/read?id={}\"{}>{}</a></td><td>{}</td><td class=\"muted\">{}</td></tr>", m.id,
        mark, html_escape(subject), html_escape(other), web_fmt_time(m.date));
  }
  out += "</table>";
  return out;
}

std::string file_table_html(const Config& c, const User& user, std::string_view area_code,
                            const std::vector<FileRec>& files) {
  const bool credits = c.main.credits.enabled;
  std::string out =
      "<table><tr><th>File</th><th class=\"num\">Size</th><th class=\"wide\">Date</th><th class=\"num "
      "wide\">Downloads</th>";
  if (credits) out += "<th class=\"num\">Credits</th>";
  out += "<th>Description</th></tr>";
  const bool no_downloads = user_is_restricted(user, U'D');
  for (const FileRec& f : files) {
    // With restriction D the name is plain text, so the list can still be browsed without links.
    std::string name = no_downloads ? html_escape(f.name)
                                    : fmt::format("<a href=\"/bbs/files/get?a={}&amp;f={}\">{}</a>",
                                                  url_encode(area_code), url_encode(f.name), html_escape(f.name));
    std::string date;
    const std::time_t t = static_cast<std::time_t>(f.date);
    std::tm tm{};
    // The cast back catches a date that does not fit time_t. When that, gmtime_r or the year check
    // fails, the cell stays empty. Dates are shown in UTC.
    if (static_cast<int64_t>(t) == f.date && gmtime_r(&t, &tm)) {
      char buf[32];
      static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
      if (tm.tm_year + 1900 >= 0 && tm.tm_year + 1900 <= 9999) {
        std::snprintf(buf, sizeof buf, "%02d %s %04d", tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900);
        date = buf;
      }
    }
    std::string desc;
    size_t start = 0;
    const std::string_view d = f.description;
    // Splits at LF because strip_display_codes would remove it and run the lines together. An
    // empty description passes through once and adds nothing.
    for (;;) {
      const size_t end = d.find('\n', start);
      if (start > 0) desc += '\n';
      desc += strip_display_codes(d.substr(start, end == std::string_view::npos ? end : end - start));
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
    out += fmt::format("<tr><td>{}</td><td class=\"num\">{}</td><td class=\"wide muted\">{}</td><td class=\"num "
                       "wide\">{}</td>",
                       name, web_size_text(f.size), date, f.downloads);
    // Must follow the same `credits` flag as the heading, or the columns would shift.
    if (credits)
      out += fmt::format("<td class=\"num\">{}</td>", download_credit_cost(c, user, area_code, f.size));
    out += fmt::format("<td class=\"desc\">{}</td></tr>", html_escape(desc));
  }
  out += "</table>";
  return out;
}

std::string download_note_html(const Config& c, const User& user) {
  std::string out;
  if (user_is_restricted(user, U'D')) out += "<p class=\"bad\">Downloads are switched off for your account.</p>";
  const Credits& cr = c.main.credits;
  if (cr.enabled) {
    out += fmt::format("<p class=\"muted\">You have {} credits. Uploading and posting earn credits.", user.credits);
    // A ratio of 0 means no ratio is asked for, so the sentence is left out.
    if (cr.min_ratio_percent != 0)
      out += fmt::format(" Keep your uploads at {}% of your downloads.", cr.min_ratio_percent);
    out += "</p>";
  }
  return out;
}

std::string compose_form_html(std::string_view action,
                              const std::vector<std::pair<std::string, std::string>>& hidden,
                              std::string_view caption, std::string_view to, std::string_view subject,
                              std::string_view body, std::string_view note) {
  std::string out = fmt::format("<form class=\"stack\" method=\"post\" action=\"{}\">", action);
  for (const auto& [name, value] : hidden)
    out += fmt::format("<input type=\"hidden\" name=\"{}\" value=\"{}\">", name, html_escape(value));
  out += fmt::format(
      "<p><label>{}<br><input name=\"to\" maxlength=\"60\" value=\"{}\"></label></p><p><label>Subject<br><input "
      "name=\"subject\" maxlength=\"70\" value=\"{}\" required></label></p><p><textarea name=\"body\" rows=\"18\" "
      "required>{}</textarea></p><p><button>Send</button> <span class=\"muted\">{}</span></p></form>",
      caption, html_escape(to), html_escape(subject), html_escape(body), note);
  return out;
}

// ---- Download body ----

FileBodyStream::FileBodyStream(int fd, uint64_t length) : fd_(fd), length_(length) {}

// Covers a download dropped halfway, when next() never reached its end.
FileBodyStream::~FileBodyStream() { close_file(); }

// May be called repeatedly: setting -1 keeps a later call from closing a descriptor number the
// system has since given to another file.
void FileBodyStream::close_file() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::optional<std::string> FileBodyStream::next() {
  if (fd_ < 0) return std::nullopt;
  // Never past the announced length: a file that grew since would break
  // the response's framing.
  const uint64_t left = length_ > sent_ ? length_ - sent_ : 0;
  if (left == 0) {
    close_file();
    return std::nullopt;
  }
  // A length of 150000 asks for 65536, 65536 and then 18928 bytes, provided each read is filled.
  std::string chunk(static_cast<size_t>(std::min<uint64_t>(kFileChunk, left)), '\0');
  ssize_t got;
  // A signal can interrupt a read before any data arrives; that is no error, so it is tried again.
  do {
    got = ::read(fd_, chunk.data(), chunk.size());
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    // Saved first, because closing the file may overwrite errno.
    const int e = errno;
    close_file();
    throw Error(std::string("reading the file: ") + std::strerror(e));
  }
  if (got == 0) {
    close_file();
    return std::nullopt;
  }
  // A read may return less than asked; without the cut the zero filling would be sent as file
  // content.
  chunk.resize(static_cast<size_t>(got));
  sent_ += static_cast<uint64_t>(got);
  // Closes with the last chunk instead of waiting for another call, which then returns none.
  if (sent_ >= length_) close_file();
  return chunk;
}

std::unique_ptr<FileBodyStream> file_body_stream(int fd, uint64_t length) {
  return std::make_unique<FileBodyStream>(fd, length);
}

}  // namespace kestrove
