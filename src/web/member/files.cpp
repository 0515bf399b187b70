// The file section in the browser: the areas a member may download from,
// one area's files, a search over names and descriptions, and downloads
// under the terminal's credit and ratio rules. A download is streamed from
// the open file and counted once, after its last byte has been written.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/blocking.hpp"
#include "base/charset.hpp"
#include "base/error.hpp"
#include "base/fsutil.hpp"
#include "base/unicase.hpp"
#include "db/call.hpp"
#include "rules/files/downloads.hpp"
#include "rules/files/fileareas.hpp"
#include "web/member/helpers.hpp"
#include "web/member/mailpages.hpp"
#include "web/member/member.hpp"
#include "web/page.hpp"
#include "web/web.hpp"

namespace kestrove {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kNoSuchFileArea = "There is no such file area, or you can't use it.";

// Gives the text to show when the member carries the T restriction, and none when the section is
// open. Each page handler below asks it right after the session check, before any area is looked
// up.
std::optional<std::string> file_gate(const User& u) {
  if (user_is_restricted(u, U'T')) return std::string("The file section is switched off for your account.");
  return std::nullopt;
}

// Searches only the areas member_file_areas gives for this member, so an unknown code and the code
// of an area closed to them both end as none, and the pages answer both with the same text.
std::optional<FileArea> area_for(const Config& c, const User& u, std::string_view code) {
  for (FileArea& a : member_file_areas(c, u))
    if (codes_equal(a.code, code)) return std::move(a);
  return std::nullopt;
}

constexpr std::string_view kFilesReadFailed =
    "The file list could not be read just now, so this page can't be shown. Try again in a moment.";

// An area's files as the member may see them; a failure is logged (warn,
// with the route) and the page shows its error note, never "0 files".
std::optional<std::vector<FileRec>> read_area_files(std::string_view route, const Config& c, const Db& db,
                                                    const FileArea& a, const User& u) {
  try {
    return visible_area_files(c, db, a, u);
  } catch (const std::exception& e) {
    spdlog::warn("web: {}: the files of area {} could not be read: {}", route, a.code, to_error(e).joined());
    return std::nullopt;
  }
}

// The body once the last byte is out: the file's counter, the member's
// counters and credits, the log line (record_finished_download). Only a
// body that reaches the end of the file counts, with the whole file's size
// and cost, as a resumed download does over FTP.
class DownloadBody final : public HttpBodySource {
 public:
  // The row, the member and the database handle are held by value, because complete() runs after
  // the handler that built this body has returned.
  DownloadBody(std::unique_ptr<FileBodyStream> file, uint64_t offset, uint64_t length, bool reaches_end,
               uint64_t size, Db db, FileRec row, User member, int64_t cost)
      : file_(std::move(file)), offset_(offset), length_(length), reaches_end_(reaches_end), size_(size),
        db_(std::move(db)), row_(std::move(row)), member_(std::move(member)), cost_(cost) {}
  uint64_t length() const override { return length_; }
  std::optional<std::string> next() override { return file_->next(); }
  // The offset is given explicitly here, while next() reads from the descriptor's own position;
  // member_file_download moves that position to the same offset, so both ways send the same bytes.
  FileStretch file_stretch() const override { return {file_->fd(), offset_}; }
  void complete() override {
    // The flag is set before the record is written, so a second call, or one after a failed write,
    // does not charge the member twice. A stretch that stops short, such as the first 100 bytes of
    // 1000, records nothing.
    if (recorded_ || !reaches_end_) return;
    recorded_ = true;
    record_finished_download(db_, "web",
                             {row_.id, row_.name, member_.id, static_cast<int64_t>(size_), cost_,
                              "web: " + member_.alias + " downloaded " + row_.name});
  }

 private:
  std::unique_ptr<FileBodyStream> file_;
  uint64_t offset_;
  uint64_t length_;
  bool reaches_end_;
  uint64_t size_;
  Db db_;
  FileRec row_;
  User member_;
  int64_t cost_;
  bool recorded_ = false;
};

// Takes plain digits only: a sign, a space or an empty text gives none. The limit of 19 digits
// rules out overflow, as 9999999999999999999 still fits in 64 bits; longer numbers are refused
// even when their value would fit.
std::optional<uint64_t> decimal(std::string_view t) {
  if (t.empty() || t.size() > 19) return std::nullopt;
  uint64_t v = 0;
  for (char ch : t) {
    if (ch < '0' || ch > '9') return std::nullopt;
    v = v * 10 + uint64_t(ch - '0');
  }
  return v;
}

}  // namespace

// Makes the plain name for the quoted filename parameter. A quote or backslash would end or escape
// the quoted text, so each becomes an underscore, as control characters do; "Übung.zip" in UTF-8
// becomes "_bung.zip".
std::string ascii_download_name(std::string_view name) {
  std::string out;
  size_t i = 0;
  while (i < name.size()) {
    const unsigned char ch = static_cast<unsigned char>(name[i]);
    if (ch < 0x80) {
      if (ch == '\\' || ch == '"') out += '_';
      else if (ch == ' ' || (ch >= 33 && ch <= 126)) out += static_cast<char>(ch);
      else out += '_';
      ++i;
      continue;
    }
    // One underscore for each character beyond ASCII (an invalid byte
    // counts as one).
    size_t len = (ch & 0xE0) == 0xC0 ? 2 : (ch & 0xF0) == 0xE0 ? 3 : (ch & 0xF8) == 0xF0 ? 4 : 1;
    // Counts how many bytes of the character are really there, stopping at the end of the name or
    // at a byte that is not a continuation.
    size_t k = 1;
    while (k < len && i + k < name.size() && (static_cast<unsigned char>(name[i + k]) & 0xC0) == 0x80) ++k;
    // A sequence cut short moves on by one byte only, so the text after it is not swallowed: E2 82
    // followed by "a" gives two underscores and then the "a".
    if (k < len) len = 1;
    out += '_';
    i += len;
  }
  return out;
}

std::string download_disposition(std::string_view name) {
  std::string encoded;
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char ch : name) {
    if ((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' ||
        ch == '.' || ch == '_') {
      encoded += static_cast<char>(ch);
    } else {
      encoded += '%';
      encoded += kHex[ch >> 4];
      encoded += kHex[ch & 15];
    }
  }
  std::string v = "attachment; filename=\"" + ascii_download_name(name) + "\"; filename*=UTF-8''" + encoded;
  for (unsigned char ch : v)
    if ((ch < 32 && ch != '\t') || ch == 127) return {};
  return v;
}

// Works out which bytes to send. A missing, malformed or multiple range falls back to the whole
// file, and only a well-formed range with nothing to give is unsatisfiable. For a file of 1000
// bytes, "bytes=200-299" gives first 200 and length 100, and "bytes=1000-" is unsatisfiable.
DownloadRange download_range(std::optional<std::string_view> header, uint64_t size) {
  DownloadRange whole{DownloadRange::Whole, 0, size};
  if (!header) return whole;
  std::string_view v = trim_unicode_space(*header);
  if (v.size() < 6 || !ascii_iequals(v.substr(0, 6), "bytes=")) return whole;
  v = trim_unicode_space(v.substr(6));
  // One stretch only; a list of them gets the whole file, as it may.
  const size_t dash = v.find('-');
  if (dash == std::string_view::npos || v.find(',') != std::string_view::npos) return whole;
  const std::string_view a = trim_unicode_space(v.substr(0, dash)), b = trim_unicode_space(v.substr(dash + 1));
  // An empty side and a side that is not a number both come out as none, so the checks below also
  // ask whether the text itself was empty.
  const std::optional<uint64_t> first = decimal(a), last = decimal(b);
  DownloadRange r{DownloadRange::Part, 0, 0};
  if (a.empty()) {
    if (!last) return whole;
    if (*last == 0 || size == 0) return {DownloadRange::Unsatisfiable, 0, 0};
    // Without a first number, the last one counts bytes from the end: 300 of 1000 starts at 700.
    // Asking for more than there is, say 5000, starts at 0 and is still a part.
    r.first = size - std::min(*last, size);
    r.length = size - r.first;
    return r;
  }
  if (!first || (!b.empty() && (!last || *last < *first))) return whole;
  // An empty file always ends here, since no first byte is below size 0; that keeps size - 1 below
  // from wrapping round.
  if (*first >= size) return {DownloadRange::Unsatisfiable, 0, 0};
  r.first = *first;
  // Both ends are inclusive, hence the added one, and an end past the file is pulled back:
  // "900-5000" of 1000 bytes ends at 999 and has length 100.
  r.length = (b.empty() ? size - 1 : std::min(*last, size - 1)) - r.first + 1;
  return r;
}

// The needle must come in lower case already, as only the file's texts are lowered here. An empty
// needle is turned away first because find would report it in every name.
bool file_search_hit(std::string_view needle, const FileRec& f) {
  if (needle.empty()) return false;
  if (unicode_lower(f.name).find(needle) != std::string::npos) return true;
  return unicode_lower(f.description).find(needle) != std::string::npos;
}

// ---- GET /bbs/files ----

asio::awaitable<HttpResponse> member_files_page(std::shared_ptr<WebState> st, const HttpRequest& req) {
  MemberCheck check = co_await member_session_user(st, req);
  if (!check.user) co_return std::move(check.refusal);
  const User& u = *check.user;
  if (auto why = file_gate(u)) co_return member_error_page(*st, check.user, *why);
  auto c = current_config(*st->server);
  // The job carries its own copies of the settings pointer, the database handle and the member, so
  // it refers to nothing in this coroutine's frame.
  auto job = [c, db = st->server->db, u]() -> std::optional<std::string> {
    std::string rows;
    for (const FileArea& a : member_file_areas(*c, u)) {
      const auto files = read_area_files("/bbs/files", *c, db, a, u);
      // One unreadable area gives up the whole list, so the page never shows a table with an area
      // silently left out.
      if (!files) return std::nullopt;
      const size_t n = files->size();
      rows += fmt::format(
          "<tr><td><a href=\"/bbs/files/area?a={}\">{}</a>{}<br><span class=\"muted\">{}</span></td><td "
          "class=\"num\">{}</td></tr>",
          url_encode(a.code), html_escape(a.name), a.free ? " <span class=\"muted\">(free)</span>" : "",
          html_escape(a.description), n);
    }
    return rows;
  };
  std::optional<std::string> read = co_await db_call(std::move(job));
  if (!read) co_return member_error_page(*st, check.user, kFilesReadFailed);
  const std::string& rows = *read;
  std::string b =
      "<section><h2>File areas</h2><form class=\"bar\" method=\"get\" action=\"/bbs/files/search\"><input "
      "name=\"q\" placeholder=\"Name or text\" required> <button>Find files</button></form><table><tr><th>Area</th><th "
      "class=\"num\">Files</th></tr>";
  b += rows;
  b += "</table>" + download_note_html(*c, u) + "</section>";
  co_return member_page_frame(*st, "Files", check.user, b);
}

// ---- GET /bbs/files/area ----

asio::awaitable<HttpResponse> member_file_area_page(std::shared_ptr<WebState> st, const HttpRequest& req,
                                                    web::member::CodeForm q) {
  MemberCheck check = co_await member_session_user(st, req);
  if (!check.user) co_return std::move(check.refusal);
  const User& u = *check.user;
  if (auto why = file_gate(u)) co_return member_error_page(*st, check.user, *why);
  auto c = current_config(*st->server);
  // The code comes from the query, so the member's right to the area is worked out anew for each
  // request and does not rest on the link having been shown.
  std::optional<FileArea> area = area_for(*c, u, q.a);
  if (!area) co_return member_error_page(*st, check.user, kNoSuchFileArea);
  // The area is copied into the job, not moved, because its name, description and code are needed
  // for the page afterwards.
  auto job = [c, db = st->server->db, a = *area, u] { return read_area_files("/bbs/files/area", *c, db, a, u); };
  std::optional<std::vector<FileRec>> read = co_await db_call(std::move(job));
  if (!read) co_return member_error_page(*st, check.user, kFilesReadFailed);
  const std::vector<FileRec>& files = *read;
  std::string b = fmt::format("<section><h2>{} <span class=\"muted\">({} files)</span></h2>", html_escape(area->name),
                              files.size());
  if (!area->description.empty()) b += "<p class=\"muted\">" + html_escape(area->description) + "</p>";
  b += download_note_html(*c, u);
  b += files.empty() ? std::string("<p class=\"muted\">No files here yet.</p>")
                     : file_table_html(*c, u, area->code, files);
  b += "<p class=\"bar\"><a href=\"/bbs/files\">All file areas</a></p></section>";
  co_return member_page_frame(*st, area->name, check.user, b);
}

// ---- GET /bbs/files/search ----

asio::awaitable<HttpResponse> member_file_search_page(std::shared_ptr<WebState> st, const HttpRequest& req,
                                                      web::member::SearchQ q) {
  MemberCheck check = co_await member_session_user(st, req);
  if (!check.user) co_return std::move(check.refusal);
  const User& u = *check.user;
  if (auto why = file_gate(u)) co_return member_error_page(*st, check.user, *why);
  auto c = current_config(*st->server);
  const std::string text(trim_unicode_space(q.q));
  // The trimmed text goes back into the form as it was typed, and the lowered copy is the form
  // file_search_hit expects.
  const std::string needle = unicode_lower(text);
  std::string b = fmt::format(
      "<section><h2>Find files</h2><form class=\"bar\" method=\"get\" action=\"/bbs/files/search\"><input "
      "name=\"q\" value=\"{}\" required> <button>Find</button></form>",
      html_escape(text));
  // A blank search shows just the form and reads no area.
  if (!needle.empty()) {
    auto job = [c, db = st->server->db, u, needle]() -> std::optional<std::string> {
      std::string out;
      size_t found = 0;
      for (const FileArea& a : member_file_areas(*c, u)) {
        std::vector<FileRec> hits;
        auto files = read_area_files("/bbs/files/search", *c, db, a, u);
        if (!files) return std::nullopt;
        // Matching records are moved out of the list, which is not used again after this loop.
        for (FileRec& f : *files)
          if (file_search_hit(needle, f)) hits.push_back(std::move(f));
        if (hits.empty()) continue;
        found += hits.size();
        out += "<h3>" + html_escape(a.name) + "</h3>" + file_table_html(*c, u, a.code, hits);
      }
      out += fmt::format("<p class=\"muted\">{} found.</p>", found);
      return out;
    };
    std::optional<std::string> results = co_await db_call(std::move(job));
    if (!results) co_return member_error_page(*st, check.user, kFilesReadFailed);
    b += *results;
  }
  b += "<p class=\"bar\"><a href=\"/bbs/files\">All file areas</a></p></section>";
  co_return member_page_frame(*st, "Find files", check.user, b);
}

// ---- GET /bbs/files/get ----

asio::awaitable<HttpResponse> member_file_download(std::shared_ptr<WebState> st, const HttpRequest& req,
                                                   web::member::GetQ q) {
  MemberCheck check = co_await member_session_user(st, req);
  if (!check.user) co_return std::move(check.refusal);
  const User u = *check.user;
  if (auto why = file_gate(u)) co_return member_error_page(*st, check.user, *why);
  if (auto off = downloads_switched_off(u)) co_return member_error_page(*st, check.user, *off);
  auto c = current_config(*st->server);
  std::optional<FileArea> area = area_for(*c, u, q.a);
  if (!area) co_return member_error_page(*st, check.user, kNoSuchFileArea);

  // Brings the job's result back: either a refusal, or an open descriptor that the coroutine must
  // then close or pass on.
  struct Ready {
    std::optional<std::string> refusal;
    FileRec row;
    uint64_t length = 0;
    int64_t cost = 0;
    int fd = -1;
  };
  auto job = [c, db = st->server->db, a = *area, u, f = q.f]() -> Ready {
    Ready out;
    std::optional<AreaFile> found = find_area_file(*c, db, a, f, u);
    if (!found) {
      out.refusal = "There is no such file here.";
      return out;
    }
    out.row = found->row;
    // The size is measured on the file itself, and the cost, the range and the headers all follow
    // from it. A negative size is raised to 0 first, as the cast would turn it into a huge number.
    out.length = static_cast<uint64_t>(std::max<int64_t>(file_size_or_zero(found->path), 0));
    out.cost = download_credit_cost(*c, u, a.code, static_cast<int64_t>(out.length));
    // The rules are judged on the whole file's size and cost, even for a request that resumes near
    // the end, and before the file is opened, so a refusal leaves no descriptor behind.
    if (auto why = download_refusal(*c, u, static_cast<int64_t>(out.length), out.cost)) {
      out.refusal = std::move(*why);
      return out;
    }
    // O_CLOEXEC keeps the descriptor from passing to a program the process may start during a long
    // download.
    out.fd = ::open(found->path.c_str(), O_RDONLY | O_CLOEXEC);
    if (out.fd < 0) out.refusal = "That file can't be read right now.";
    return out;
  };
  Ready ready;
  try {
    ready = co_await run_blocking(std::move(job));
  } catch (const std::exception& e) {
    spdlog::warn("web: {} {}: the download could not be made ready: {}", req.method, req.path, to_error(e).joined());
    // If the job threw, ready still has its initial values, with fd at -1, so the branch below has
    // nothing to close.
    ready.refusal = "That file can't be read right now.";
  }
  if (ready.refusal) {
    if (ready.fd >= 0) ::close(ready.fd);
    co_return member_error_page(*st, check.user, *ready.refusal);
  }
  // A resumed download asks for the rest of the file. If-Range names a
  // version to compare with, and these answers name none: the whole file.
  const DownloadRange range =
      req.headers.get("If-Range") ? DownloadRange{DownloadRange::Whole, 0, ready.length}
                                  : download_range(req.headers.get("Range"), ready.length);
  HttpResponse r;
  if (range.kind == DownloadRange::Unsatisfiable) {
    ::close(ready.fd);
    r = http_empty(416);
    r.headers.add("Content-Range", fmt::format("bytes */{}", ready.length));
    co_return r;
  }
  // The copy where the kernel can't send reads from the file's position.
  if (range.first > 0 && ::lseek(ready.fd, static_cast<off_t>(range.first), SEEK_SET) < 0) {
    ::close(ready.fd);
    co_return member_error_page(*st, check.user, "That file can't be read right now.");
  }
  r.status = range.kind == DownloadRange::Part ? 206 : 200;
  r.headers.add("Content-Type", "application/octet-stream");
  // This is the length of the stretch sent, not of the file; the body source is built with the
  // same number.
  r.headers.add("Content-Length", std::to_string(range.length));
  if (range.kind == DownloadRange::Part)
    r.headers.add("Content-Range",
                  fmt::format("bytes {}-{}/{}", range.first, range.first + range.length - 1, ready.length));
  const std::string disposition = download_disposition(ready.row.name);
  if (!disposition.empty()) r.headers.add("Content-Disposition", disposition);
  // A copy answered from a cache would bypass the session check and the credit count, so none may
  // be stored.
  r.headers.add("Cache-Control", "no-store");
  r.headers.add("Accept-Ranges", "bytes");
  // Decides whether this transfer can count. For 1000 bytes, a resume at 600 sends 400 and reaches
  // the end, so it counts; bytes 0 to 599 do not. An empty file counts, as 0 reaches 0.
  const bool reaches_end = range.first + range.length >= ready.length;
  // The descriptor is handed to the stream here, so this function no longer closes it; the earlier
  // returns after a successful open do so themselves. The cost is the one worked out in the job,
  // so new settings during the transfer do not change the charge.
  r.source = std::make_shared<DownloadBody>(file_body_stream(ready.fd, range.length), range.first, range.length,
                                            reaches_end, ready.length, st->server->db, ready.row, u, ready.cost);
  co_return r;
}

}  // namespace kestrove
