// The folder tree's listings, and the transfers: LIST, NLST and MLSD, RETR
// and STOR.
#include <boost/asio/ip/tcp.hpp>
#include <fcntl.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>

#include "base/blocking.hpp"
#include "base/charset.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/fsutil.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "db/call.hpp"
#include "db/files.hpp"
#include "db/log.hpp"
#include "ftp/internal.hpp"
#include "server/filter.hpp"
#include "server/server.hpp"
#include "rules/access.hpp"
#include "rules/files/downloads.hpp"
#include "rules/files/fileareas.hpp"
#include "rules/files/uploads.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::tcp;

namespace kestrove {

namespace {

constexpr auto files_log = &module_logger<"kestrove::ftp">;

// The permission fact of a file: "r" lets the client retrieve it. A user with the D restriction
// gets an empty fact, but the file stays in the listing.
std::string file_perm(const User& u) { return user_is_restricted(u, U'D') ? "" : "r"; }

// Size and date are those of the stored record; nothing here looks at the disk. ftp_retrieve
// measures the file itself, so the two sizes can differ.
FtpEntry file_entry(const FileRec& r, const User& u) { return {r.name, file_perm(u), r.size, r.date, false}; }

// Absolute and normalized as text only: symbolic links are not resolved and the path need not
// exist. Nothing comes back when the current directory can't be had.
std::optional<fs::path> absolute_of(const fs::path& p) {
  std::error_code ec;
  fs::path a = fs::absolute(p, ec);
  if (ec) return std::nullopt;
  return a.lexically_normal();
}

}  // namespace

// A folder that can't be looked at, or whose time lies before 1970, counts as changed just now, so
// callers always get a time that isn't negative.
int64_t area_folder_mtime(const Config& c, const FileArea& area) {
  struct stat st {};
  const fs::path folder = file_area_folder(c, area);
  if (::stat(folder.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return now_unix();
  return int64_t(st.st_mtim.tv_sec);
}

// The entry for a folder itself, used for the first line of an MLSD. In the facts, e means it can
// be entered, l listed, and c that files can be created in it; c is given only to a known user who
// may upload there. An area missing from the visible ones still gets an entry, with the current
// time.
FtpEntry ftp_folder_entry(const Config& c, const User* user, const FtpPath& p) {
  if (p.kind == FtpPath::Root) return {"/", "el", 0, now_unix(), true};
  const std::vector<FileArea> visible = ftp_visible_areas(c, user);
  if (const FileArea* a = find_area_nocase(visible, p.code))
    return {p.code, user && ftp_may_upload(*user, *a) ? "elc" : "el", 0, area_folder_mtime(c, *a), true};
  return {p.code, "el", 0, now_unix(), true};
}

// On success path is set, and entries may still be empty; on failure path stays unset and message
// says why. Callers must test path, not entries. It reads the database and the disk, so
// ftp_send_listing runs it on the blocking pool.
FtpListed ftp_list_path(const Config& c, const Db& db, const User* user, const std::optional<std::string>& folder,
                        std::string_view text) {
  FtpListed out;
  const std::vector<FileArea> visible = ftp_visible_areas(c, user);
  FtpResolved r = resolve_ftp_path(visible, folder, text);
  if (!r.path) {
    out.message = r.message;
    return out;
  }
  // Everything below dereferences user. Without one, even a path that resolves gets the same words
  // as a missing file.
  if (!user) {
    out.message = "No such file or folder.";
    return out;
  }
  if (r.path->kind == FtpPath::Root) {
    for (const FileArea& a : visible)
      out.entries.push_back({a.code, ftp_may_upload(*user, a) ? "elc" : "el", 0, area_folder_mtime(c, a), true});
    out.path = r.path;
    return out;
  }
  const FileArea* area = find_area_nocase(visible, r.path->code);
  if (!area) {
    out.message = "No such file or folder.";
    return out;
  }
  if (r.path->kind == FtpPath::AreaFolder) {
    const fs::path dir = file_area_folder(c, *area);
    const std::optional<fs::path> abs_dir = absolute_of(dir);
    std::vector<FileRec> rows;
    try {
      rows = visible_area_files(c, db, *area, *user);
    } catch (const std::exception& e) {
      files_log()->warn("ftp: the files of {} could not be listed for {}: {}", area->code, user->alias,
                        to_error(e).joined());
      out.message = "That area can't be read right now.";
      return out;
    }
    for (const FileRec& row : rows) {
      // A stored name that leads anywhere else is not shown.
      std::optional<fs::path> parent;
      // With the folder /bbs/GAMES, the name a.zip has the parent /bbs/GAMES and stays, while
      // ../x.zip comes to /bbs/x.zip, whose parent is /bbs, and is dropped. A name that is itself
      // an absolute path replaces the folder when joined, so it is dropped too.
      if (abs_dir) parent = (*abs_dir / row.name).lexically_normal().parent_path();
      // The parent comparison would miss both of these. A backslash is an ordinary character in a
      // POSIX path, and an empty name joins to the folder plus a slash, whose parent is the folder
      // itself.
      if (row.name.find('\\') != std::string::npos || row.name.empty()) continue;
      if (parent != abs_dir) continue;
      out.entries.push_back(file_entry(row, *user));
    }
    out.path = r.path;
    return out;
  }
  std::optional<AreaFile> found = find_area_file(c, db, *area, r.path->name, *user);
  if (!found) {
    out.message = "No such file or folder.";
    return out;
  }
  out.entries.push_back(file_entry(found->row, *user));
  out.path = r.path;
  return out;
}

// Returns false only when the control connection went away during the transfer. Refusals, aborts
// and broken data connections have had their reply and return true. The list is built whole before
// the 150, so a bad path is refused without touching the data connection, and a listener opened by
// PASV stays in the session.
asio::awaitable<bool> ftp_send_listing(FtpSession& s, std::string verb, std::string arg) {
  std::string path = verb == "MLSD" ? std::string(trim_unicode_space(arg)) : ftp_strip_options(arg);
  // The job runs on another thread, so it owns copies of all it needs; the user pointer it passes
  // on points into its own copy.
  auto job = [cfg = s.settings(), db = s.db(), user = s.user, folder = s.folder, path] {
    return ftp_list_path(*cfg, db, user ? &*user : nullptr, folder, path);
  };
  FtpListed listed = co_await run_blocking(std::move(job));
  if (!listed.path) {
    co_await ftp_reply(s, 550, listed.message);
    co_return true;
  }
  if (verb == "MLSD" && listed.path->kind == FtpPath::AreaFile) {
    co_await ftp_reply(s, 501, "MLSD lists folders; use MLST for a file.");
    co_return true;
  }
  const int64_t now = now_unix();
  auto text = std::make_shared<std::string>();
  if (verb == "MLSD") {
    std::string facts = ftp_entry_facts(ftp_folder_entry(*s.settings(), s.user ? &*s.user : nullptr, *listed.path));
    // The listed folder itself is marked cdir rather than dir. This counts on the facts beginning
    // with the eight characters type=dir; a change to that order in ftp_entry_facts would garble
    // the line.
    facts.replace(0, 8, "type=cdir");
    *text += facts + " " + ftp_path_text(*listed.path) + "\r\n";
    for (const FtpEntry& e : listed.entries) *text += ftp_entry_facts(e) + " " + e.name + "\r\n";
  } else if (verb == "LIST") {
    *text = ftp_list_text(listed.entries, now);
  } else {
    for (const FtpEntry& e : listed.entries) *text += e.name + "\r\n";
  }
  co_await ftp_reply(s, 150, "Here comes the list.");
  FtpDataConn data = co_await ftp_wait_data_connection(s);
  if (!data.socket) {
    co_await ftp_reply(s, 425, data.message);
    co_return true;
  }
  // Nothing is sent yet: the coroutine starts when ftp_watch_transfer spawns it. It holds its own
  // references to the socket and the text.
  auto op = ftp_send_text(data.socket, text, ftp_stall_secs(s));
  FtpWatched w = co_await ftp_watch_transfer(s, data.socket, std::move(op));
  // How the watch ended is looked at before the outcome. A transfer can finish just as ABOR is
  // read, so an aborted one may still carry Done.
  if (w.end == FtpWatched::Gone) co_return false;
  if (w.end == FtpWatched::Aborted) {
    co_await ftp_abort(s);
    co_return true;
  }
  if (w.outcome.kind == FtpTransferOutcome::Done)
    co_await ftp_reply(s, 226, "List sent.");
  else
    co_await ftp_reply(s, 426, "The data connection broke.");
  co_return true;
}

// ---- RETR ----

asio::awaitable<bool> ftp_retrieve(FtpSession& s, std::string arg, uint64_t offset) {
  // The caller must have a logged-in user here. The copy keeps the checks, the cost and the record
  // on the same user data across all the waits below.
  const User user = *s.user;
  if (auto off = downloads_switched_off(user)) {
    co_await ftp_reply(s, 550, *off);
    co_return true;
  }
  const auto cfg = s.settings();
  const Db db = s.db();
  const std::vector<FileArea> visible = ftp_visible_areas(*cfg, &user);
  const FtpResolved r = resolve_ftp_path(visible, s.folder, arg);
  if (!r.path) {
    co_await ftp_reply(s, 550, r.message);
    co_return true;
  }
  if (r.path->kind != FtpPath::AreaFile) {
    co_await ftp_reply(s, 550, "That is a folder, not a file.");
    co_return true;
  }
  const FileArea* area = find_area_nocase(visible, r.path->code);
  std::optional<AreaFile> found;
  if (area) {
    auto job = [cfg, db, area = *area, name = r.path->name, user] { return find_area_file(*cfg, db, area, name, user); };
    found = co_await run_blocking(std::move(job));
  }
  if (!found) {
    co_await ftp_reply(s, 550, "No such file or folder.");
    co_return true;
  }
  std::error_code ec;
  // A size that can't be read counts as 0, so a restart is then refused and a plain request goes
  // on to the open, which has the last word. For a file of 1000 bytes a restart at 1000 is allowed
  // and sends nothing; 1001 gets the 554.
  const uint64_t size = [&] {
    const auto n = fs::file_size(found->path, ec);
    return ec ? uint64_t(0) : uint64_t(n);
  }();
  if (offset > size) {
    co_await ftp_reply(s, 554, "The restart point is past the end of the file.");
    co_return true;
  }
  // Limits and cost are worked out on signed sizes, hence the clamp. They use the whole file's
  // size even when a restart sends only its tail.
  const int64_t isize = size > uint64_t(INT64_MAX) ? INT64_MAX : int64_t(size);
  const int64_t cost = download_credit_cost(*cfg, user, area->code, isize);
  if (auto refusal = download_refusal(*cfg, user, isize, cost)) {
    co_await ftp_reply(s, 550, *refusal);
    co_return true;
  }
  // O_NOFOLLOW makes the open fail if the file's own name is a symbolic link; links among the
  // folders above it are still followed.
  const int fd = ::open(found->path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    co_await ftp_reply(s, 550, "That file can't be read right now.");
    co_return true;
  }
  // ftp_send_file gets the offset for sendfile, but its fallback loop reads from the descriptor's
  // position. Both must start at the same byte.
  if (offset > 0 && ::lseek(fd, off_t(offset), SEEK_SET) < 0) {
    ::close(fd);
    co_await ftp_reply(s, 554, "Can't restart there.");
    co_return true;
  }
  const std::string sending = fmt::format("Sending {} ({} bytes).", found->row.name, size - offset);
  try {
    co_await ftp_reply(s, 150, sending);
  } catch (...) {
    ::close(fd);
    throw;
  }
  FtpDataConn data = co_await ftp_wait_data_connection(s);
  if (!data.socket) {
    ::close(fd);
    co_await ftp_reply(s, 425, data.message);
    co_return true;
  }
  auto op = ftp_send_file(data.socket, fd, offset, ftp_stall_secs(s));  // the loop closes fd
  FtpWatched w = co_await ftp_watch_transfer(s, data.socket, std::move(op));
  if (w.end == FtpWatched::Gone) co_return false;
  if (w.end == FtpWatched::Aborted) {
    co_await ftp_abort(s);
    co_return true;
  }
  if (w.outcome.kind != FtpTransferOutcome::Done) {
    co_await ftp_reply(s, 426, "The data connection broke; transfer stopped.");
    co_return true;
  }
  // Only the bytes of this connection. With a size of 1000 and a restart at 600, t must reach 400
  // to count. A restart at 1000 sends 0 bytes and does not count, while a file that is really
  // empty counts with t at 0.
  const uint64_t t = w.outcome.total;
  // Counted once: only the transfer that reaches the end of the file.
  if (t >= size - offset && (t > 0 || size == 0)) {
    FinishedDownload done{found->row.id, found->row.name, user.id, isize, cost,
                          fmt::format("ftp: {} downloaded {} from {}", user.alias, found->row.name, area->code)};
    auto job = [db, done = std::move(done)] { record_finished_download(db, "ftp", done); };
    co_await run_blocking(std::move(job));
  }
  co_await ftp_reply(s, 226, "Transfer complete.");
  co_return true;
}

// ---- STOR ----

namespace {

// Taken: listed in the area (all of its records, not only those the user
// sees), present in the folder, or the listing cannot be read.
bool name_taken(const Config& c, const Db& db, const FileArea& area, const fs::path& folder, std::string_view name) {
  // Records are compared without regard to ASCII case, so GAME.ZIP in the listing blocks game.zip.
  // The look into the folder below asks for the exact name only.
  try {
    for (const FileRec& r : load_area_listing(c, db, area))
      if (ascii_iequals(r.name, name)) return true;
  } catch (const std::exception& e) {
    files_log()->warn("ftp: the listing of {} could not be read to check a name: {}", area.code, e.what());
    return true;  // the name counts as taken
  }
  // lstat rather than stat, so a symbolic link that leads nowhere still takes the name. errno is
  // read only after a failed call: ENOENT leaves the name free, while something like EACCES counts
  // as taken.
  struct stat st {};
  const fs::path there = folder / std::string(name);
  // Anything there, or a place that cannot be looked at, is taken.
  return ::lstat(there.c_str(), &st) == 0 || errno != ENOENT;
}

// Errors are dropped and a folder already gone is not one, which suits its use in a destructor.
void remove_folder(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

// How placing an upload ended, which picks the final reply: Stored 226, Refused 550, NotPlaced
// 553, NotRecorded 451. The reason is filled in for Refused only.
struct Placed {
  enum Kind { Stored, Refused, NotPlaced, NotRecorded } kind = NotPlaced;
  std::string reason;
};

}  // namespace

// Receives into a private temporary folder, syncs, checks the content, then moves the file into
// the area and records it, so the area never shows a half-received file. As in the other
// transfers, false means only that the control connection is gone.
asio::awaitable<bool> ftp_store(FtpSession& s, std::string arg, uint64_t offset) {
  const User user = *s.user;
  const auto cfg = s.settings();
  const Db db = s.db();
  const std::vector<FileArea> visible = ftp_visible_areas(*cfg, &user);
  const FtpResolved r = resolve_ftp_path(visible, s.folder, arg);
  if (!r.path) {
    co_await ftp_reply(s, 553, r.message);
    co_return true;
  }
  if (r.path->kind != FtpPath::AreaFile) {
    co_await ftp_reply(s, 553, "Upload into a file area folder, with a file name.");
    co_return true;
  }
  const FileArea* found_area = find_area_nocase(visible, r.path->code);
  if (!found_area) {
    co_await ftp_reply(s, 553, "No such file or folder.");
    co_return true;
  }
  const FileArea area = *found_area;
  if (auto refusal = ftp_upload_refusal(user, area)) {
    co_await ftp_reply(s, 550, *refusal);
    co_return true;
  }
  if (offset != 0) {
    co_await ftp_reply(s, 554, "Resuming uploads isn't supported; send the whole file.");
    co_return true;
  }
  const std::string name = r.path->name;
  // This must come before the name is used as a path component, in the temporary folder as well as
  // in the area.
  if (!ftp_file_name_ok(name) || co_await can_list_has(cfg, "file", name)) {
    co_await ftp_reply(s, 553, "That file name isn't allowed here.");
    co_return true;
  }
  const fs::path folder = file_area_folder(*cfg, area);
  // An early look, so that the client hears of a clash before sending the whole file. It promises
  // nothing: another upload can take the name meanwhile, so the placing step asks again under its
  // lock.
  auto taken_job = [cfg, db, area, folder, name] { return name_taken(*cfg, db, area, folder, name); };
  const bool taken = co_await run_blocking(std::move(taken_job));
  if (taken) {
    const std::string text = fmt::format("There is already a {} here.", name);
    co_await ftp_reply(s, 553, text);
    co_return true;
  }

  // The upload waits in a folder of its own until the checks pass.
  static thread_local std::mt19937_64 gen{std::random_device{}()};
  // A folder for each upload lets the file carry its real name, which check_upload is given too,
  // without two uploads of one name meeting. The number is padded to 16 hex digits: 255 gives
  // ftp-00000000000000ff.
  const fs::path temp = temp_dir(*cfg) / fmt::format("ftp-{:016x}", gen());
  const fs::path upload = temp / name;
  // Made on the blocking pool, as is every file-system step of the upload.
  auto make = [temp, upload]() -> std::pair<int, std::error_code> {
    std::error_code ec;
    fs::create_directories(temp, ec);
    int fd = -1;
    if (!ec) {
      fd = ::open(upload.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
      // errno has to be saved before remove_folder below, whose system calls may change it.
      if (fd < 0) ec = std::error_code(errno, std::generic_category());
    }
    // The Cleanup object doesn't exist yet at this point, so the job must take its own folder away
    // again.
    if (fd < 0) remove_folder(temp);
    return {fd, ec};
  };
  const std::pair<int, std::error_code> made = co_await run_blocking(std::move(make));
  int fd = made.first;
  const std::error_code ec = made.second;
  if (fd < 0) {
    files_log()->warn("ftp: upload temp file {}: {}", upload.string(), ec.message());
    co_await ftp_reply(s, 451, "Can't take uploads right now.");
    co_return true;
  }
  // From here on every way out, exceptions included, closes the descriptor and removes the
  // temporary folder. fd is a reference on purpose: setting the outer variable to -1 is what tells
  // this destructor that the descriptor has been handed over.
  struct Cleanup {
    int& fd;
    fs::path temp;
    ~Cleanup() {
      if (fd >= 0) ::close(fd);
      remove_folder(temp);
    }
  } cleanup{fd, temp};

  const std::string send_text = fmt::format("Send {}.", name);
  co_await ftp_reply(s, 150, send_text);
  FtpDataConn data = co_await ftp_wait_data_connection(s);
  if (!data.socket) {
    co_await ftp_reply(s, 425, data.message);
    co_return true;
  }
  const uint64_t mb = cfg->main.ftp.max_upload_mb;
  // 2^44 MB times 2^20 would be 2^64 and wrap to 0, so from there on the limit is the largest
  // number instead. 100 MB gives 104857600 bytes. Zero is no special case: the first byte received
  // is already too big.
  const uint64_t limit = mb >= (uint64_t(1) << 44) ? UINT64_MAX : mb * 1048576;
  // The receiver writes through a duplicate descriptor and closes that one itself; fd stays this
  // function's to sync and close.
  auto op = ftp_receive_file(data.socket, fd, limit, ftp_stall_secs(s));
  FtpWatched w = co_await ftp_watch_transfer(s, data.socket, std::move(op));
  // A file that cannot be written out whole is no upload.
  bool local_failure = w.outcome.kind == FtpTransferOutcome::Failed && w.outcome.local;
  {
    // Synced once, now that it is whole; on the blocking pool, which owns the
    // descriptor from here.
    auto sync = [fd] {
      // fsync works on the file, so it covers what was written through the duplicate. In the next
      // line close stands before the && so that it runs even when the sync failed.
      const bool synced = ::fsync(fd) == 0;
      return ::close(fd) == 0 && synced;
    };
    // The job has its own copy of the number by now. Left set, Cleanup would close it a second
    // time, by when it might belong to another open file. This block runs before the ending is
    // looked at, so gone and aborted uploads have their descriptor closed here too.
    fd = -1;
    const bool synced = co_await run_blocking(std::move(sync));
    if (!synced && w.outcome.kind == FtpTransferOutcome::Done) local_failure = true;
  }
  if (w.end == FtpWatched::Gone) co_return false;
  if (w.end == FtpWatched::Aborted) {
    co_await ftp_abort(s);
    co_return true;
  }
  if (local_failure) {
    files_log()->warn("ftp: upload {}: writing the file failed: {}", name, w.outcome.error);
    co_await ftp_reply(s, 451, "Can't take uploads right now.");
    co_return true;
  }
  if (w.outcome.kind == FtpTransferOutcome::TooBig) {
    {
      std::string line = fmt::format("ftp: {} upload {} refused: bigger than {} MB", user.alias, name, mb);
      co_await db_log_async(db, 0, std::move(line));
    }
    const std::string text = fmt::format("That file is bigger than the {} MB this BBS takes.", mb);
    co_await ftp_reply(s, 552, text);
    co_return true;
  }
  if (w.outcome.kind == FtpTransferOutcome::Failed) {
    co_await ftp_reply(s, 426, "The data connection broke; upload abandoned.");
    co_return true;
  }
  const uint64_t n = w.outcome.total;
  if (n == 0) {
    co_await ftp_reply(s, 550, "The file was empty.");
    co_return true;
  }

  // The checks run before the lock is taken, so a slow one doesn't hold up other uploads. The name
  // test, the move and the record then happen as one step under it.
  auto place = [cfg, db, area, folder, name, upload, n, user]() -> Placed {
    Placed out;
    std::optional<std::string> reason;
    try {
      reason = check_upload(*cfg, db, upload, name);
    } catch (const std::exception& e) {
      files_log()->warn("ftp: checking {}: {}", name, e.what());
      // A check that throws refuses the upload, just as one that finds something does.
      reason = "the checks failed";
    }
    if (reason) {
      db_log(db, 0, fmt::format("ftp: {} upload {} refused: {}", user.alias, name, *reason));
      discard_upload(*cfg, upload, name);
      return {Placed::Refused, *reason};
    }
    // Held until the job returns, past record_upload, so the next upload's name test sees this one
    // either finished or taken back. The job never suspends, so the lock is released on the thread
    // that took it.
    std::lock_guard placing(upload_placing_lock());
    if (name_taken(*cfg, db, area, folder, name)) return {Placed::NotPlaced, {}};
    const fs::path final_path = folder / name;
    // Never replaces: a racing upload of the same name that got there first
    // keeps its file.
    if (move_without_replacing(upload, final_path).outcome != MoveOutcome::Moved) return {Placed::NotPlaced, {}};
    // Recorded as an upload at the terminal is. A file whose row cannot be
    // written is no upload: it goes again, row and all, so that the client,
    // told so, can send it again. Counts that fail to rise leave the upload
    // stored (record_upload logs them).
    try {
      record_upload(*cfg, db, area, UploadOwner{user.id, user.alias, user.level, 0}, final_path, n, "ftp: ");
    } catch (const std::exception& e) {
      files_log()->error("ftp: recording the upload of {}: {}", name, to_error(e).joined());
      // record_upload may have written the row before it threw, so the row is removed as well. A
      // failure here is only logged, so that the file is still removed after it. If either one
      // stays behind, name_taken finds it and a second try gets the 553.
      try {
        delete_file(db, area.code, name);
      } catch (const std::exception& e2) {
        files_log()->error("ftp: taking back the row of {}: {}", name, to_error(e2).joined());
      }
      std::error_code rec;
      fs::remove(final_path, rec);
      if (rec) files_log()->error("ftp: taking back {}: {}", final_path.string(), rec.message());
      return {Placed::NotRecorded, {}};
    }
    return {Placed::Stored, {}};
  };
  const Placed placed = co_await run_blocking(std::move(place));
  if (placed.kind == Placed::Refused) {
    const std::string text = fmt::format("Upload refused: {}.", placed.reason);
    co_await ftp_reply(s, 550, text);
  } else if (placed.kind == Placed::NotRecorded) {
    co_await ftp_reply(s, 451, "The upload could not be recorded; please send it again later.");
  } else if (placed.kind == Placed::NotPlaced) {
    const std::string text = fmt::format("{} could not be put in place (is there one already?).", name);
    co_await ftp_reply(s, 553, text);
  } else {
    const std::string text = fmt::format("Thanks: {} is in {}.", name, area.code);
    co_await ftp_reply(s, 226, text);
  }
  co_return true;
}

}  // namespace kestrove
