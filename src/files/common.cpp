// Credits and the ratio, and the small helpers the file screens share.
#include <ctime>

#include <fmt/format.h>

#include <cmath>

#include "base/blocking.hpp"
#include "base/charset.hpp"
#include "files/files.hpp"
#include "files/internal.hpp"
#include "base/fsutil.hpp"
#include "server/server.hpp"
#include "session/session.hpp"
#include "session/services.hpp"
#include "term/term.hpp"
#include "base/text.hpp"
#include "term/styled.hpp"

namespace kestrove {

namespace fs = std::filesystem;
using boost::asio::awaitable;

// ---- Credits -------------------------------------------------------------------

int64_t batch_credit_cost(const Session& s) {
  int64_t sum = 0;
  // Saturating: a sum that wrapped could turn negative and make a batch free.
  for (const BatchEntry& e : file_state(s).batch)
    sum = sat_add(sum, download_credit_cost(*s.settings, s.user, e.area, file_size_or_zero(e.path)));
  return sum;
}


// ---- Texts ------------------------------------------------------------------------

static std::optional<std::tm> utc_tm(int64_t unix_secs) {
  if (unix_secs < -62135596800 || unix_secs > 253402300799) return std::nullopt;  // years 1-9999
  const std::time_t t = std::time_t(unix_secs);
  std::tm tm{};
  if (!gmtime_r(&t, &tm)) return std::nullopt;
  return tm;
}

// tm counts months from 0 and years from 1900: March 2024 is held as 2 and 124, and comes out as
// 03 and 24.
std::string utc_date_short(int64_t unix_secs) {
  auto tm = utc_tm(unix_secs);
  if (!tm) return "";
  return fmt::format("{:02}/{:02}/{:02}", tm->tm_mday, tm->tm_mon + 1, (tm->tm_year + 1900) % 100);
}

std::string utc_date_long(int64_t unix_secs) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  auto tm = utc_tm(unix_secs);
  if (!tm) return "";
  return fmt::format("{:02} {} {:04}", tm->tm_mday, kMonths[tm->tm_mon], tm->tm_year + 1900);
}

// Splits at either slash and drops empty parts, so "/a//b\" gives "a" and "b" with rooted true.
// The parts are views into `s`, which must outlive them.
static std::vector<std::string_view> path_parts(const std::string& s, bool& rooted) {
  std::vector<std::string_view> parts;
  rooted = !s.empty() && (s[0] == '/' || s[0] == '\\');
  std::string_view v(s);
  size_t start = 0;
  // `<=` lets a start just past a trailing slash run once more; it finds an empty part and no
  // slash, and ends the loop.
  while (start <= v.size()) {
    size_t end = v.find_first_of("/\\", start);
    std::string_view part = v.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!part.empty()) parts.push_back(part);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return parts;
}

// Compares the text alone: the disk is not asked, and "..", links and letter case count as
// written.
bool same_path(const fs::path& a, const fs::path& b) {
  bool ra = false, rb = false;
  // Named copies, because the parts compared below point into them.
  const std::string sa = a.native(), sb = b.native();
  return path_parts(sa, ra) == path_parts(sb, rb) && ra == rb;
}

std::string printable_text(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    char32_t c = utf8_next(utf8, i);
    // Covers the C0 controls, DEL and the C1 range 0x80-0x9F. A line feed becomes "?" as well, so
    // callers split or replace line breaks first.
    if (c < 32 || c == 127 || (c >= 0x80 && c < 0xA0)) c = U'?';
    utf8_append(out, c);
  }
  return out;
}

// ---- Session helpers ----------------------------------------------------------------

const FileArea* current_file_area(const Session& s) {
  // The pointer goes into the settings' own list; a caller that suspends while using the area
  // takes a copy first.
  const auto& areas = s.settings->file_areas;
  return file_state(s).area < areas.size() ? &areas[file_state(s).area] : nullptr;
}

awaitable<std::vector<FileRec>> visible_files_of(Session& s, const FileArea& area) {
  // The job carries its own copies of the area and the user, so the blocking work does not read
  // the session while it runs.
  auto job = [settings = s.settings, db = s.db, area, user = s.user] {
    return visible_area_files(*settings, db, area, user);
  };
  std::vector<FileRec> rows = co_await run_blocking(job);
  co_return rows;
}

awaitable<std::optional<FileRec>> ask_for_visible_file(Session& s, const FileArea& area,
                                                       std::string_view prompt) {
  co_await term_print(s.term, prompt);
  const std::string answer = co_await term_get_line(s.term, "", 64, {});
  std::optional<FileRec> found;
  // An empty answer skips the database read but still ends in the refusal line below.
  if (!answer.empty()) {
    std::vector<FileRec> rows = co_await visible_files_of(s, area);
    for (FileRec& r : rows)
      if (ascii_iequals(r.name, answer)) {
        // The first match wins; moving out of the row is fine because the loop ends here.
        found = std::move(r);
        break;
      }
  }
  if (!found) {
    const std::string none = term_styled_line(s.term, Style::Refusal, "No such file here.");
    co_await term_print(s.term, none);
  }
  co_return found;
}

}  // namespace kestrove
