// The screens pages: GET /admin/screens (the three lists), GET /admin/screen
// (one screen as a terminal shows it), POST /admin/screens/upload and POST
// /admin/screens/delete.
#include <fmt/format.h>
#include <unicode/ucnv.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <set>

#include "base/blocking.hpp"
#include "base/charset.hpp"
#include "base/clock.hpp"
#include "base/fsutil.hpp"
#include "base/safewrite.hpp"
#include "base/text.hpp"
#include "config/theme.hpp"
#include "db/call.hpp"
#include "term/ansi.hpp"
#include "term/display.hpp"
#include "web/admin/admin.hpp"
#include "web/admin/files.hpp"
#include "web/editor/editor.hpp"
#include "web/admin/pages.hpp"
#include "web/multipart.hpp"
#include "web/page.hpp"
#include "web/sysop.hpp"
#include "web/web.hpp"

namespace kestrove {

namespace asio = boost::asio;
namespace fs = std::filesystem;

std::optional<std::string> screen_upload_name(std::string_view name) {
  static constexpr std::string_view kEndings[] = {".ans", ".asc", ".msg", ".pcb", ".pip", ".txt", ".cfg"};
  bool ending = false;
  for (auto e : kEndings) ending = ending || ascii_iends_with(name, e);
  if (!ending) return std::nullopt;
  return screen_name_plain(name);
}

std::string multipart_text(std::string_view bytes, std::string_view content_type) {
  std::string charset;
  {
    // The "charset" parameter, quoted or not.
    std::string lower = ascii_lower(content_type);
    size_t at = lower.find("charset=");
    if (at != std::string::npos) {
      std::string_view v = std::string_view(content_type).substr(at + 8);
      v = v.substr(0, v.find(';'));
      while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      charset = std::string(v);
    }
  }
  auto starts = [&](std::string_view bom) { return bytes.substr(0, bom.size()) == bom; };
  if (starts("\xEF\xBB\xBF")) return lossy_utf8(bytes.substr(3));
  if (starts("\xFF\xFE")) {
    charset = "UTF-16LE";
    bytes.remove_prefix(2);
  } else if (starts("\xFE\xFF")) {
    charset = "UTF-16BE";
    bytes.remove_prefix(2);
  }
  if (charset.empty() || ascii_iequals(charset, "utf-8") || ascii_iequals(charset, "utf8"))
    return lossy_utf8(bytes);
  UErrorCode err = U_ZERO_ERROR;
  UConverter* conv = ucnv_open(charset.c_str(), &err);
  if (U_FAILURE(err) || !conv) {
    if (conv) ucnv_close(conv);
    return lossy_utf8(bytes);  // an unknown character set reads as UTF-8
  }
  err = U_ZERO_ERROR;
  icu::UnicodeString u(bytes.data(), int32_t(std::min<size_t>(bytes.size(), INT32_MAX)), conv, err);
  ucnv_close(conv);
  if (U_FAILURE(err)) return lossy_utf8(bytes);
  std::string out;
  u.toUTF8String(out);
  return lossy_utf8(out);
}

namespace {

// The same-screen key: the name up to the last "." of its file name, letter
// case aside (screens are looked up that way); a name without a "." is its
// own key.
std::string screen_key(std::string_view name) {
  size_t slash = name.rfind('/');
  size_t dot = name.rfind('.');
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) name = name.substr(0, dot);
  return ascii_lower(name);
}

std::vector<std::string> sorted_screens(const std::optional<fs::path>& folder) {
  std::vector<std::string> out;
  if (!folder) return out;
  if (screen_files_under(*folder, *folder, out)) out.clear();
  std::sort(out.begin(), out.end());
  return out;
}

std::string screens_body(const Config& c) {
  const auto theme = theme_folder(c);
  const auto mine = sorted_screens(screens_dir(c));
  const auto themed = sorted_screens(theme);
  const auto text = sorted_screens(text_dir(c));
  std::set<std::string> mine_keys, theme_keys;
  for (const auto& n : mine) mine_keys.insert(screen_key(n));
  for (const auto& n : themed) theme_keys.insert(screen_key(n));

  std::string b =
      "<section><h2>Add or replace a screen</h2><p>Upload an <code>.ans</code>, <code>.asc</code>, <code>.msg</code> "
      "(Synchronet Ctrl-A codes), <code>.pcb</code> (PCBoard @X codes) or <code>.pip</code> (pipe codes) file. Give "
      "it the name of the screen it replaces, for example <code>menu/main.ans</code>, <code>answer.ans</code>, "
      "<code>newuser.msg</code> or <code>menu/logoff.ans</code>. It goes into your screens folder and is used "
      "straight away: no restart.</p><form method=\"post\" action=\"/admin/screens/upload\" "
      "enctype=\"multipart/form-data\"><input type=\"file\" name=\"file\"> as <input name=\"name\" "
      "placeholder=\"menu/main.ans\" size=\"30\"> <button>Upload</button></form><p>Or draw one in the browser: <a "
      "href=\"/admin/screens/edit\"><button class=\"alt\">New screen</button></a> (or Edit on any screen below). "
      "Saving puts it in your screens folder; the old version is kept in <code>screens/.backup</code>.</p></section>";
  b += "<section><h2>Your screens</h2><table><tr><th>File</th><th></th></tr>";
  for (const auto& n : mine) {
    const std::string esc = html_escape(n);
    b += fmt::format(
        "<tr><td><a href=\"/admin/screen?dir=mine&amp;name={}\">{}</a></td><td>{}<form class=\"inline\" "
        "method=\"post\" action=\"/admin/screens/delete\"{}><input type=\"hidden\" name=\"name\" value=\"{}\">"
        "<button class=\"alt\">Remove</button></form></td></tr>",
        url_encode(n), esc, screen_edit_button("mine", n),
        confirm_attr(fmt::format("Remove {}? It is renamed {}.removed.", n, n)), esc);
  }
  if (mine.empty()) b += "<tr><td class=\"muted\">None yet: the built-in screens are used.</td></tr>";
  b += "</table></section>";
  if (theme) {
    b += fmt::format(
        "<section><h2>Screens of the theme {}</h2><p class=\"muted\">Editing one saves your own copy in your screens "
        "folder; the theme's file stays as it was.</p><table>",
        html_escape(c.main.bbs.theme));
    for (const auto& n : themed)
      b += fmt::format("<tr><td><a href=\"/admin/screen?dir=theme&amp;name={}\">{}</a> {}</td><td>{}</td></tr>",
                       url_encode(n), html_escape(n),
                       mine_keys.count(screen_key(n)) ? "<span class=\"muted\">(replaced by yours)</span>" : "",
                       screen_edit_button("theme", n));
    b += "</table></section>";
  }
  b += "<section><h2>Built-in screens</h2><table>";
  for (const auto& n : text) {
    const std::string key = screen_key(n);
    b += fmt::format("<tr><td><a href=\"/admin/screen?dir=text&amp;name={}\">{}</a> {}</td><td>{}</td></tr>",
                     url_encode(n), html_escape(n),
                     mine_keys.count(key) || theme_keys.count(key)
                         ? "<span class=\"muted\">(replaced by yours or the theme's)</span>"
                         : "",
                     screen_edit_button("text", n));
  }
  b += "</table></section>";
  return b;
}

// A free name for a file put aside: the name, else name-2, name-3, ...
fs::path free_name(const fs::path& wanted) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(wanted, ec))) return wanted;
  for (unsigned i = 2;; ++i) {
    fs::path p = wanted;
    p += "-" + std::to_string(i);
    if (!fs::exists(fs::symlink_status(p, ec))) return p;
  }
}

// Renames to a free name with the suffix added; false when it failed.
bool put_aside(const fs::path& file, std::string_view suffix) {
  fs::path to = file;
  to += std::string(suffix);
  std::error_code ec;
  fs::rename(file, free_name(to), ec);
  return !ec;
}

// Every other file of the target's folder that is the same screen (same
// stem, letter case aside) goes aside as NAME.old.
void push_aside(const fs::path& target) {
  const std::string stem = screen_key(target.filename().string());
  std::error_code ec;
  std::vector<fs::path> others;
  for (fs::directory_iterator it(target.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code fec;
    if (!it->is_regular_file(fec)) continue;
    const std::string fname = it->path().filename().string();
    if (fname == target.filename().string() || fname.front() == '.') continue;
    if (screen_key(fname) == stem) others.push_back(it->path());
  }
  for (const auto& o : others) (void)put_aside(o, ".old");
}

std::atomic<uint64_t> upload_serial{0};

struct Stored {
  std::string failure;  // the error's text, or empty
  std::string kept;     // the replaced file's copy below the screens folder, or empty
};

// Stores the upload: written whole under a dot name first; a file it
// replaces is copied into `.backup` as the screen editor's saves keep theirs
// (a screen whose copy fails is not replaced); then the other versions are
// put aside and the new file renamed in.
Stored store_screen(const fs::path& screens, const std::string& name, const std::string& bytes, int64_t unix_now) {
  Stored out;
  const fs::path target = screens / name;
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  const fs::path temp = target.parent_path() / fmt::format(".upload-{}-{}.tmp", ::getpid(), ++upload_serial);
  try {
    write_file_safely(temp, bytes, temp.string() + ".new");
  } catch (const std::exception& e) {
    out.failure = to_error(e).joined();
    return out;
  }
  if (fs::is_regular_file(fs::symlink_status(target, ec))) {
    const fs::path wanted = screens / ".backup" / (name + "." + screen_backup_stamp(unix_now));
    try {
      const fs::path copy = backup_copy(target, wanted.parent_path(), wanted.filename().string());
      out.kept = copy.lexically_relative(screens).generic_string();
      prune_screen_backups(wanted.parent_path(), target.filename().string());
    } catch (const std::exception& e) {
      fs::remove(temp, ec);
      out.failure = "keeping the old file: " + to_error(e).joined();
      return out;
    }
  }
  push_aside(target);
  fs::rename(temp, target, ec);
  if (ec) {
    fs::remove(temp, ec);
    out.failure = "writing " + target.string() + ": " + ec.message();
  }
  return out;
}

constexpr std::string_view kNameRefused =
    "<section><p class=\"bad\">Use a name like menu/main.ans (ending .ans, .asc, .msg, .pcb, .pip or .txt).</p>"
    "<p><a href=\"/admin/screens\">Back</a></p></section>";

bool has_boundary(const HttpRequest& req) {
  auto ct = req.headers.get("content-type");
  if (!ct) return false;
  std::string_view v = *ct;
  std::string_view type = v.substr(0, v.find(';'));
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  if (!ascii_iequals(type, "multipart/form-data")) return false;
  // parse_multipart says whether the boundary is there and not empty.
  HttpRequest probe;
  probe.headers.add("Content-Type", std::string(v));
  return parse_multipart(probe).error != "not a multipart body";
}

}  // namespace

asio::awaitable<HttpResponse> screens_page(std::shared_ptr<WebState> st, const HttpRequest& req) {
  SysopCheck check = co_await sysop_page_check(st, req);
  if (!check.user) co_return check.refusal;
  auto config = current_config(*st->server);
  auto job = [config] { return screens_body(*config); };
  std::string body = co_await run_blocking(std::move(job));
  co_return http_html(web_page_frame(*config, "Screens", true, body));
}

asio::awaitable<HttpResponse> screen_view(std::shared_ptr<WebState> st, const HttpRequest& req, web::ScreenQ q) {
  SysopCheck check = co_await sysop_page_check(st, req);
  if (!check.user) co_return check.refusal;
  auto config = current_config(*st->server);
  auto rest = screen_name_plain(q.name);
  if (!rest) co_return http_empty(400);
  auto job = [config, dir = q.dir, rest = *rest]() -> std::optional<std::string> {
    const fs::path file = screen_folder_for(dir, *config) / rest;
    std::string bytes;
    // A screen larger than this is no screen a terminal shows.
    if (read_file_into(file, bytes, size_t(64) << 20) != 0) return std::nullopt;
    AnsiGrid grid = ansi_grid_new(80, 25, false);
    ansi_render(grid, decode_screen_bytes(bytes), false);
    return ansi_grid_to_html(grid);
  };
  std::optional<std::string> html = co_await run_blocking(std::move(job));
  if (!html) co_return http_empty(404);
  std::string body = fmt::format(
      "<section><h2>{}</h2>{}<p class=\"muted\">@-codes (like @ALIAS@) show as they are here; callers see them "
      "filled in.</p></section>",
      html_escape(q.name), *html);
  co_return http_html(web_page_frame(*config, "Screen", true, body));
}

asio::awaitable<HttpResponse> screen_upload(std::shared_ptr<WebState> st, const HttpRequest& req) {
  if (!has_boundary(req)) co_return http_text(400, "Invalid `boundary` for `multipart/form-data` request");
  SysopCheck check = co_await sysop_page_check(st, req);
  if (!check.user) co_return check.refusal;
  auto config = current_config(*st->server);
  MultipartBody mp = parse_multipart(req);
  std::optional<std::string> file_name, file_bytes;
  std::string name_text;
  for (auto& p : mp.parts) {
    if (p.name == "file") {
      file_name = p.filename.empty() ? std::string("screen.ans") : p.filename;
      file_bytes = std::move(p.data);
    } else if (p.name == "name") {
      name_text = multipart_text(p.data, p.content_type);
    }
  }
  if (!file_bytes) co_return http_see_other("/admin/screens");
  std::string chosen = std::string(trim_unicode_space(name_text));
  if (chosen.empty()) chosen = *file_name;
  auto name = screen_upload_name(chosen);
  if (!name) co_return http_html(web_page_frame(*config, "Screens", true, kNameRefused));
  auto job = [screens = screens_dir(*config), name = *name, bytes = std::move(*file_bytes)] {
    return store_screen(screens, name, bytes, now_unix());
  };
  Stored stored = co_await run_blocking(std::move(job));
  if (!stored.failure.empty()) {
    // A screen that was not stored is said so on a page of its own: the
    // redirect to the list would pass a failed upload off as done.
    auto line = "web: screen " + *name + " not uploaded: " + stored.failure;
    co_await db_log_async(st->server->db, 0, line);
    std::string body = fmt::format(
        "<section><p class=\"bad\">The screen {} was not stored: {}</p><p><a href=\"/admin/screens\">Back</a></p>"
        "</section>",
        html_escape(*name), html_escape(stored.failure));
    co_return http_html(web_page_frame(*config, "Screens", true, body));
  }
  auto line = stored.kept.empty() ? "web: screen " + *name + " uploaded"
                                  : "web: screen " + *name + " uploaded; the old one is kept as " + stored.kept;
  co_await db_log_async(st->server->db, 0, line);
  // Back to the list, where the new screen is; a reload does not upload
  // again. Where a replaced file went is in the log.
  co_return http_see_other("/admin/screens");
}

asio::awaitable<HttpResponse> screen_delete(std::shared_ptr<WebState> st, const HttpRequest& req,
                                            web::NameForm form) {
  SysopCheck check = co_await sysop_page_check(st, req);
  if (!check.user) co_return check.refusal;
  auto config = current_config(*st->server);
  auto rest = screen_name_plain(form.name);
  if (!rest) co_return http_see_other("/admin/screens");
  const fs::path target = screens_dir(*config) / *rest;
  auto job = [target] {
    std::error_code ec;
    // Only a file of the folder goes aside; a missing one is passed over.
    if (fs::is_regular_file(fs::status(target, ec))) (void)put_aside(target, ".removed");
  };
  co_await run_blocking(std::move(job));
  auto line = "web: screen " + *rest + " removed";
  co_await db_log_async(st->server->db, 0, line);
  co_return http_see_other("/admin/screens");
}

}  // namespace kestrove
