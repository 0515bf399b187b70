// The editor's five routes: the page, a screen as a grid, an upload as a
// grid, the save into the screens folder, and the download.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <limits>

#include <fmt/format.h>

#include "base/blocking.hpp"
#include "base/error.hpp"
#include "base/fsutil.hpp"
#include "base/log.hpp"
#include "base/safewrite.hpp"
#include "db/call.hpp"
#include "server/server.hpp"
#include "web/editor/editor.hpp"
#include "web/guard.hpp"
#include "web/page.hpp"
#include "web/sysop.hpp"
#include "web/web.hpp"

namespace kestrove {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr auto plog = &module_logger<"kestrove::web">;

// A screen file larger than this is not one: it is refused like an
// unreadable file instead of being read whole into memory.
constexpr size_t kScreenReadLimit = 16 * 1024 * 1024;

constexpr std::string_view kScreenExts[] = {"ans", "asc", "msg", "pcb", "pip", "txt"};

HttpResponse forbidden() { return http_text(403, std::string(kScriptLoggedOut)); }

HttpResponse json_reply(std::string body) {
  HttpResponse r;
  r.status = 200;
  r.headers.add("Content-Type", "application/json");
  r.headers.add("Cache-Control", "no-store");
  r.body = std::move(body);
  return r;
}

std::string dir_word(std::string_view dir) {
  if (dir == "mine") return "mine";
  if (dir == "theme") return "theme";
  return "text";
}

std::vector<std::string> split_parts(std::string_view name) {
  std::vector<std::string> parts;
  size_t pos = 0;
  while (pos <= name.size()) {
    size_t end = name.find('/', pos);
    if (end == std::string_view::npos) end = name.size();
    if (end > pos) parts.emplace_back(name.substr(pos, end - pos));
    pos = end + 1;
  }
  return parts;
}

// The file of a cleaned name below the folder: each part by its exact name
// first, then ignoring ASCII case, as every lookup of a sysop's file does.
std::optional<fs::path> find_below(const fs::path& folder, std::string_view clean) {
  const auto parts = split_parts(clean);
  if (parts.empty()) return std::nullopt;
  fs::path p = folder;
  for (size_t i = 0; i + 1 < parts.size(); ++i) p = find_folder_nocase(p, parts[i]);
  return find_file_nocase(p, parts.back());
}

// The name's part before its extension (as path_ext_lower sees it).
std::string_view stem_of(std::string_view part) {
  const std::string ext = path_ext_lower(part);
  if (!ext.empty()) return part.substr(0, part.size() - ext.size() - 1);
  if (!part.empty() && part.back() == '.' && part != "..") return part.substr(0, part.size() - 1);
  return part;
}

// Writes the bytes to a new file and flushes them: 0 or the errno.
int write_fresh(const fs::path& file, std::string_view bytes) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  size_t done = 0;
  int err = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    done += size_t(n);
  }
  if (!err && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && !err) err = errno;
  if (err) ::unlink(file.c_str());
  return err;
}

// Moves a file to `target`, or to target-2, target-3, ... when taken: an
// earlier backup is never replaced.
int move_unique(const fs::path& from, const fs::path& target) {
  for (int n = 1; n < 10000; ++n) {
    fs::path to = n == 1 ? target : fs::path(target.string() + "-" + std::to_string(n));
    if (::link(from.c_str(), to.c_str()) == 0) {
      ::unlink(from.c_str());
      return 0;
    }
    if (errno == EEXIST) continue;
    // A file system without hard links: check, then rename.
    if (errno == EPERM || errno == ENOTSUP || errno == EOPNOTSUPP) {
      struct stat st;
      if (::lstat(to.c_str(), &st) == 0) continue;
      return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
    }
    return errno;
  }
  return EEXIST;
}

std::string relative_name(const fs::path& file, const fs::path& base) {
  std::string n = file.lexically_relative(base).generic_string();
  for (char& c : n)
    if (c == '\\') c = '/';
  return n;
}

}  // namespace

asio::awaitable<bool> sysop_request_ok(std::shared_ptr<WebState> st, const HttpRequest& req) {
  // The router checks the session and the origin of these routes; a call
  // from elsewhere (a test of the handler alone) makes the same checks.
  if (req.sysop) co_return true;
  std::optional<User> u = co_await sysop_session_user(st, req.headers);
  if (!u) co_return false;
  co_return origin_verdict(st->server->settings.get()->main.servers.trusted_proxies, req).ok;
}

std::string download_file_name(std::string_view name, std::string_view kind) {
  const size_t slash = name.find_last_of("/\\");
  std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  std::string stem(stem_of(last));
  if (stem.empty()) stem = "screen";
  return safe_file_name(stem) + "." + std::string(kind);
}

std::string screen_backup_stamp(int64_t unix_now) {
  time_t t = time_t(std::clamp<int64_t>(unix_now, 0, int64_t(std::numeric_limits<time_t>::max())));
  struct tm tm {};
  if (!localtime_r(&t, &tm)) return "00000000-000000";
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

void prune_screen_backups(const fs::path& folder, const std::string& screen, std::size_t keep) {
  // (stamp, time written) of each copy; the stamps sort as the times they
  // say. Within one second the time written decides: a pruned copy's name
  // is taken again by the next, so the number after the stamp does not.
  struct Copy {
    std::string stamp;
    fs::file_time_type written;
    fs::path path;
  };
  std::vector<Copy> copies;
  const std::string prefix = screen + ".";
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string n = it->path().filename().string();
    if (!n.starts_with(prefix)) continue;
    const std::string_view rest = std::string_view(n).substr(prefix.size());
    if (rest.size() < 15 || rest[8] != '-') continue;
    auto digits = [](std::string_view t) {
      return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (!digits(rest.substr(0, 8)) || !digits(rest.substr(9, 6))) continue;
    if (rest.size() > 15 && (rest[15] != '-' || !digits(rest.substr(16)))) continue;
    std::error_code tec;
    const auto written = it->last_write_time(tec);
    if (tec) continue;
    copies.push_back(Copy{std::string(rest.substr(0, 15)), written, it->path()});
  }
  if (ec) {
    spdlog::warn("screen backups: looking at {}: {}", folder.string(), ec.message());
    return;
  }
  if (copies.size() <= keep) return;
  std::sort(copies.begin(), copies.end(), [](const Copy& a, const Copy& b) {
    return a.stamp != b.stamp ? a.stamp > b.stamp : a.written > b.written;
  });
  for (std::size_t i = keep; i < copies.size(); ++i) {
    std::error_code rec;
    fs::remove(copies[i].path, rec);
    if (rec) spdlog::warn("screen backups: removing {}: {}", copies[i].path.string(), rec.message());
  }
}

SaveReply save_screen_file(const fs::path& screens, std::string_view name, const ExportedScreen& file,
                           int64_t unix_now) {
  SaveReply reply;
  reply.name = std::string(name);
  // Parts beginning with "." are refused too: that keeps ".backup" out of
  // reach.
  std::optional<std::string> clean = screen_name_plain(name);
  if (!clean) {
    reply.msg = std::string(kSaveBadName);
    return reply;
  }
  std::vector<std::string> parts = split_parts(*clean);
  {
    std::string_view stem = stem_of(parts.back());
    parts.back() = std::string(stem) + "." + file.kind;
  }
  // Existing folders are found whatever their case, as a caller's lookup
  // would find them; missing ones are made as typed.
  fs::path folder = screens;
  for (size_t i = 0; i + 1 < parts.size(); ++i) folder = find_folder_nocase(folder, parts[i]);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec || !fs::is_directory(folder)) {
    reply.msg = std::string(kSaveNoFolder);
    return reply;
  }
  const fs::path target = folder / parts.back();
  const std::string rel = relative_name(target, screens);
  const std::string stamp = screen_backup_stamp(unix_now);
  const fs::path backups = screens / ".backup";

  // 1. The new bytes under a temporary name beside the target.
  static std::atomic<uint64_t> serial{0};
  const fs::path temp = folder / ("." + parts.back() + ".saving-" + std::to_string(::getpid()) + "-" +
                                  std::to_string(++serial));
  if (int err = write_fresh(temp, file.bytes)) {
    reply.msg = std::string(kSaveFailed) + system_error_text(err);
    return reply;
  }
  // 2. The old file is kept first; a screen whose copy fails is not replaced.
  struct stat st;
  if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    ::chmod(temp.c_str(), st.st_mode & 07777);  // the new file keeps the old one's permissions
    const fs::path copy = backups / (rel + "." + stamp);
    try {
      backup_copy(target, copy.parent_path(), copy.filename().string());
    } catch (const Error& e) {
      ::unlink(temp.c_str());
      reply.msg = std::string(kSaveFailed) + "keeping the old file: " + e.chain().back();
      return reply;
    }
    prune_screen_backups(copy.parent_path(), target.filename().string());
  }
  // 3. The new file takes the target's place in one step.
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    reply.msg = std::string(kSaveFailed) + system_error_text(err);
    return reply;
  }
  // 4. Only now do the other files of the same screen go: a ".msg" beside a
  // new ".ans" would otherwise still be found before it.
  const std::string stem(stem_of(parts.back()));
  if (!stem.empty()) {
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code fec;
      if (!it->is_regular_file(fec)) continue;
      const std::string fname = it->path().filename().string();
      if (fname == parts.back()) continue;
      const std::string ext = path_ext_lower(fname);
      bool screen_ext = false;
      for (auto e : kScreenExts) screen_ext = screen_ext || ext == e;
      if (!screen_ext || !ascii_iequals(stem_of(fname), stem)) continue;
      const fs::path to = backups / (relative_name(it->path(), screens) + "." + stamp);
      std::error_code mec;
      fs::create_directories(to.parent_path(), mec);
      if (int err = move_unique(it->path(), to))
        plog()->warn("screen editor: could not move {} to {}: {}", it->path().string(), to.string(),
                     system_error_text(err));
    }
  }
  reply.ok = true;
  reply.name = rel;
  reply.msg = "Saved as screens/" + rel;
  return reply;
}

namespace {

asio::awaitable<HttpResponse> edit_page(std::shared_ptr<WebState> st, const HttpRequest& req, EditQ q) {
  SysopCheck check = co_await sysop_page_check(st, req);
  if (!check.user) co_return check.refusal;
  auto server = st->server;
  auto user = check.user;
  auto job = [server, user, q] { return screen_editor_page(*server, user, q.dir, q.name); };
  std::string page = co_await run_blocking(std::move(job));
  co_return http_html(std::move(page));
}

asio::awaitable<HttpResponse> grid_route(std::shared_ptr<WebState> st, const HttpRequest& req, EditQ q) {
  const bool ok = co_await sysop_request_ok(st, req);
  if (!ok) co_return forbidden();
  auto cfg = current_config(*st->server);
  std::optional<std::string> clean = screen_name_plain(q.name);
  if (!clean) co_return http_empty(400);
  std::optional<size_t> width;
  if (q.cols && *q.cols >= kScreenMinCols && *q.cols <= kScreenMaxCols) width = size_t(*q.cols);
  const std::string accepted = *clean;
  const std::string dir = dir_word(q.dir);
  auto job = [cfg, which = q.dir, accepted, width, dir]() -> std::optional<std::string> {
    std::optional<fs::path> file = find_below(screen_folder_for(which, *cfg), accepted);
    if (!file) return std::nullopt;
    std::string bytes;
    if (read_file_into(*file, bytes, kScreenReadLimit) != 0) return std::nullopt;
    GridJson g = grid_json_from_screen(screen_file_to_grid(bytes, path_ext_lower(accepted), width));
    g.name = accepted;
    g.dir = dir;
    g.format = path_ext_lower(accepted);
    return grid_json_text(g);
  };
  std::optional<std::string> text = co_await run_blocking(std::move(job));
  if (!text) co_return http_empty(404);
  co_return json_reply(std::move(*text));
}

asio::awaitable<HttpResponse> import_route(std::shared_ptr<WebState> st, const HttpRequest& req, ImportQ q) {
  const bool ok = co_await sysop_request_ok(st, req);
  if (!ok) co_return forbidden();
  const std::string kind = path_ext_lower(q.name);
  auto body = std::make_shared<std::string>(req.body);
  auto job = [body, kind] {
    GridJson g = grid_json_from_screen(screen_file_to_grid(*body, kind, std::nullopt));
    g.format = kind;
    return grid_json_text(g);
  };
  std::string text = co_await run_blocking(std::move(job));
  co_return json_reply(std::move(text));
}

// The body read on the blocking pool: a grid of 132 x 2000 cells is a few
// megabytes of JSON, too long a parse for a network thread.
asio::awaitable<JsonRead<SaveReq>> read_save_req_off_thread(const HttpRequest& req) {
  auto shared = std::make_shared<HttpRequest>();
  shared->headers = req.headers;
  shared->body = req.body;
  auto job = [shared] { return read_save_req(*shared); };
  JsonRead<SaveReq> rd = co_await run_blocking(std::move(job));
  co_return rd;
}

asio::awaitable<HttpResponse> save_route(std::shared_ptr<WebState> st, const HttpRequest& req) {
  JsonRead<SaveReq> rd = co_await read_save_req_off_thread(req);
  if (!rd.value) co_return rd.refusal;
  const bool ok = co_await sysop_request_ok(st, req);
  if (!ok) co_return forbidden();
  auto cfg = current_config(*st->server);
  const fs::path screens = screens_dir(*cfg);
  auto sreq = std::make_shared<SaveReq>(std::move(*rd.value));
  const int64_t now = now_unix();
  auto job = [sreq, screens, now] {
    std::optional<ExportedScreen> file = export_screen_file(submitted_grid(*sreq), now);
    if (!file) return SaveReply{false, std::string(kSaveIncomplete), sreq->name};
    return save_screen_file(screens, sreq->name, *file, now);
  };
  SaveReply reply = co_await run_blocking(std::move(job));
  if (reply.ok) {
    auto line = fmt::format("web: screen {} saved in the editor", reply.name);
    co_await db_log_async(st->server->db, 0, line);
  }
  co_return json_reply(save_reply_text(reply));
}

asio::awaitable<HttpResponse> encode_route(std::shared_ptr<WebState> st, const HttpRequest& req) {
  JsonRead<SaveReq> rd = co_await read_save_req_off_thread(req);
  if (!rd.value) co_return rd.refusal;
  const bool ok = co_await sysop_request_ok(st, req);
  if (!ok) co_return forbidden();
  auto sreq = std::make_shared<SaveReq>(std::move(*rd.value));
  const int64_t now = now_unix();
  auto job = [sreq, now] { return export_screen_file(submitted_grid(*sreq), now); };
  std::optional<ExportedScreen> file = co_await run_blocking(std::move(job));
  if (!file) co_return http_empty(400);
  HttpResponse r;
  r.status = 200;
  r.headers.add("Content-Type", "application/octet-stream");
  r.headers.add("Content-Disposition",
                "attachment; filename=\"" + download_file_name(sreq->name, file->kind) + "\"");
  r.body = std::move(file->bytes);
  co_return r;
}

}  // namespace

bool is_screen_save_leftover(std::string_view name) {
  // "." NAME ".saving-" PID "-" N
  if (name.size() < 2 || name[0] != '.') return false;
  const size_t at = name.rfind(".saving-");
  if (at == std::string_view::npos || at < 2) return false;
  const std::string_view tail = name.substr(at + 8);
  const size_t dash = tail.find('-');
  if (dash == std::string_view::npos || dash == 0 || dash + 1 == tail.size()) return false;
  auto digits = [](std::string_view t) {
    return std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  return digits(tail.substr(0, dash)) && digits(tail.substr(dash + 1));
}

void sweep_screen_saves(const Config& c, const Db&) {
  const fs::path screens = screens_dir(c);
  std::error_code ec;
  std::vector<fs::path> found;
  for (fs::recursive_directory_iterator it(screens, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (it->is_symlink(type_ec) || !it->is_regular_file(type_ec)) continue;
    if (is_screen_save_leftover(it->path().filename().native())) found.push_back(it->path());
  }
  std::sort(found.begin(), found.end());
  for (const fs::path& p : found) {
    std::error_code rm;
    fs::remove(p, rm);
    if (rm)
      spdlog::warn("{}: left by an interrupted screen save, not removed: {}", p.string(), rm.message());
    else
      spdlog::warn("removed {}: left by an interrupted screen save", p.string());
  }
}

WebRouter editor_router() {
  WebRouter r;
  r.add("GET", "/admin/screens/edit", query_handler<EditQ>(edit_page));
  r.add("GET", "/admin/screens/grid", query_handler<EditQ>(grid_route));
  r.add("POST", "/admin/screens/import", query_handler<ImportQ>(import_route));
  r.add("POST", "/admin/screens/save", save_route);
  r.add("POST", "/admin/screens/encode", encode_route);
  return r;
}

}  // namespace kestrove
