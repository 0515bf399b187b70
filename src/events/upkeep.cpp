// The nightly upkeep: trimming areas and the activity log, purging inactive
// users, the dated backups and the disk-space warning.
#include <sys/statvfs.h>


#include <algorithm>
#include <ctime>
#include <filesystem>
#include <set>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "db/events.hpp"
#include "db/log.hpp"
#include "db/msgs.hpp"
#include "db/users.hpp"
#include "events/events.hpp"
#include "server/server.hpp"

namespace kestrove {

namespace fs = std::filesystem;

namespace {

// The scheduler's and the upkeep's records, apart from the server's own.
constexpr auto upkeep_log = &module_logger<"kestrove::events">;

// Uses the server's local time zone, so both the backup folder's name and the once-a-day disk
// warning turn over at local midnight. With "%Y%m%d", 5 March 2024 gives "20240305". A result that
// does not fit the 64 bytes comes back as an empty string, since strftime then returns 0.
std::string upkeep_local_text(int64_t t, const char* fmt) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[64];
  return std::string(buf, std::strftime(buf, sizeof buf, fmt, &tm));
}

// Folds ASCII letters only, so ".TOML" equals ".toml" whatever the locale. The sizes are compared
// first because std::equal reads b for the whole length of a.
bool upkeep_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lo = [](char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; };
           return lo(x) == lo(y);
         });
}

// The casts are needed because isspace is undefined for negative char values. Text of nothing but
// white space comes back empty, which backup_base takes as "no folder set".
std::string trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// The backup of the nightly run: its failure is already in both logs.
void backup_reported(Server& s) noexcept {
  // run_backup_job throws again after logging, and that must stop here: an exception leaving a
  // noexcept function ends the process, and run_maintenance calls this while it is still handling
  // a failure of its own.
  try {
    run_backup_job(s);
  } catch (const std::exception&) {
    return;  // reported by the backup job itself, in both logs
  }
}

}  // namespace

// Trimming and log pruning form one block: the first failure in it skips the rest of the block and
// the purge of inactive users, is logged, and is thrown on after the backup. A failure of the
// purge itself is only logged, and the backup follows as usual.
void run_maintenance(Server& s) {
  const Db& db = s.db;
  try {
    auto cfg = current_config(s);
    int64_t removed = 0;
    for (const auto& g : cfg->groups)
      for (const auto& a : g.area)
        if (a.max_msgs != 0) {
          try {
            removed += purge_area_msgs(db, a.code, a.max_msgs);
          } catch (const std::exception& e) {
            throw to_error(e).with("trimming area " + a.code);
          }
        }
    try {
      // 5184000 seconds are 60 days of 86400 seconds, so younger log entries stay.
      prune_log_before(db, now_unix() - 5184000);
    } catch (const std::exception& e) {
      throw to_error(e).with("pruning the activity log");
    }
    db_log(db, 0, "nightly maintenance: " + std::to_string(removed) + " old messages removed");
  } catch (const std::exception& e) {
    // A failed step is still told to the sysop, and the backup is still made.
    const std::string chain = to_error(e).joined();
    db_log(db, 0, "nightly maintenance failed: " + chain);
    upkeep_log()->error("nightly maintenance failed: {}", chain);
    if (current_config(s)->main.maintenance.backup) backup_reported(s);
    // Throws on the failure of the trimming or pruning; one inside backup_reported has been caught
    // and finished there, so it does not take its place.
    throw;
  }
  auto cfg = current_config(s);
  if (cfg->main.maintenance.purge_inactive_days != 0) {
    try {
      purge_inactive_users(s, false, 0);
    } catch (const std::exception& e) {
      const std::string chain = to_error(e).joined();
      db_log(db, 0, "removing inactive users failed: " + chain);
      upkeep_log()->error("removing inactive users failed: {}", chain);
    }
  }
  if (cfg->main.maintenance.backup) backup_reported(s);
}

// On success the summary from make_backup becomes the log line. On failure the caller gets an
// Error as well, so a caller that must go on has to catch it, as backup_reported does.
void run_backup_job(Server& s) {
  try {
    db_log(s.db, 0, make_backup(*current_config(s), s.db));
  } catch (const std::exception& e) {
    const std::string chain = to_error(e).joined();
    db_log(s.db, 0, "backup failed: " + chain);
    upkeep_log()->error("backup failed: {}", chain);
    throw Error(chain).with("backup failed");
  }
}

namespace {

fs::path backup_base(const Config& c) {
  const std::string dir_text = trim(c.main.maintenance.backup_dir);
  return dir_text.empty() ? data_dir(c) / "backup" : resolve_bbs_path(c, dir_text);
}

// A backup holds what the database does (password hashes, private mail):
// the owner's only, as the database is.
void make_owner_only(const fs::path& p, fs::perms keep) {
  std::error_code ec;
  // symlink_status looks at the link itself, so links are left alone; changing the mode through
  // one would change its target, which may lie outside the backups.
  const fs::file_status st = fs::symlink_status(p, ec);
  if (ec || (!fs::is_regular_file(st) && !fs::is_directory(st))) return;
  const fs::perms others = fs::perms::group_all | fs::perms::others_all;
  if ((st.permissions() & others) == fs::perms::none) return;
  // The mask can only take rights away: a file of mode 0644 becomes 0600 and a folder of 0755
  // becomes 0700, which keeps the execute bit its owner needs to enter it.
  fs::permissions(p, st.permissions() & keep, ec);
  if (ec)
    upkeep_log()->warn("{}: readable by others and could not be changed: {}", p.string(), ec.message());
  else
    upkeep_log()->warn("{}: was readable by others; now the owner's only", p.string());
}

}  // namespace

void mend_backup_modes(const Config& c, const Db&) {
  const fs::path base = backup_base(c);
  std::error_code ec;
  if (!fs::is_directory(base, ec)) return;
  for (fs::recursive_directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    const bool folder = fs::is_directory(it->symlink_status(type_ec));
    make_owner_only(it->path(), folder ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
  }
  if (ec) upkeep_log()->warn("{}: looking at the backups: {}", base.string(), ec.message());
}

std::string make_backup(const Config& c, const Db& db) {
  const fs::path base = backup_base(c);
  const fs::path folder = base / upkeep_local_text(now_unix(), "%Y%m%d");
  std::error_code ec;
  // Asked before create_directories, since afterwards new and old folders look alike. Only folders
  // made by this run get their mode set here.
  const bool made_base = !fs::exists(base, ec);
  const bool made = !fs::exists(folder, ec);
  fs::create_directories(folder, ec);
  if (ec) throw Error(ec.message()).with("creating " + folder.string());
  if (made_base) fs::permissions(base, fs::perms::owner_all, ec);
  if (made) fs::permissions(folder, fs::perms::owner_all, ec);
  const fs::path dbfile = folder / "kestrove.db";
  // A second run on the same day uses the same folder, so its database copy replaces the earlier
  // one.
  if (fs::exists(dbfile, ec)) {
    fs::remove(dbfile, ec);
    if (ec) throw Error(ec.message()).with("removing " + dbfile.string());
  }
  db_backup(db, dbfile);
  int copied = 0;
  auto copy_in = [&](const fs::path& from) {
    std::error_code e2;
    const fs::path copy = folder / from.filename();
    fs::copy_file(from, copy, fs::copy_options::overwrite_existing, e2);
    if (e2) throw Error(e2.message()).with("copying " + from.string());
    // The settings may hold link and hub passwords.
    fs::permissions(copy, fs::perms::owner_read | fs::perms::owner_write, e2);
    if (e2) throw Error(e2.message()).with("copying " + from.string());
  };
  auto plain_file = [](const fs::path& p) {
    std::error_code e2;
    const auto st = fs::symlink_status(p, e2);
    return !e2 && fs::is_regular_file(st);
  };
  // menus.toml lies in the menus folder, which need not be the BBS folder;
  // the copy of the one the system reads is the one kept. (The themes'
  // theme.toml files go with their screens: art in folders of its own, like
  // the screens folder, which the backup does not hold.)
  const fs::path menus = menus_dir(c) / "menus.toml";
  std::error_code same_ec, menus_ec;
  // equivalent gives false on an error too, which counts as elsewhere; the check for a regular
  // file then decides. Copies are stored by file name alone, so without the skip below a
  // menus.toml in the BBS folder and the one in use would fall on the same name.
  const bool menus_elsewhere = !fs::equivalent(menus_dir(c), c.home, same_ec);
  const bool menus_there = menus_elsewhere && fs::is_regular_file(menus, menus_ec);
  for (fs::directory_iterator it(c.home, ec), end; !ec && it != end; it.increment(ec)) {
    if (!plain_file(it->path())) continue;
    if (!upkeep_iequals(it->path().extension().string(), ".toml")) continue;
    if (menus_there && it->path().filename() == "menus.toml") continue;
    copy_in(it->path());
    ++copied;
  }
  if (ec) throw Error(ec.message()).with("listing " + c.home.string());
  if (menus_there) {
    copy_in(menus);
    ++copied;
  }
  // The size is only for the summary, so failing to read it shows as 0 and does not fail a
  // finished backup.
  const auto size = fs::file_size(dbfile, ec);
  const int64_t db_size = ec ? 0 : int64_t(size);
  std::vector<fs::path> dated;
  for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    if (!fs::is_directory(it->symlink_status(e2)) || e2) continue;
    const std::string n = it->path().filename().string();
    // Only folders named with exactly eight digits count as backups, so anything else kept in the
    // base folder is never pruned.
    if (n.size() == 8 && std::all_of(n.begin(), n.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
      dated.push_back(it->path());
  }
  std::sort(dated.begin(), dated.end());
  // A setting of 0 counts as 1, so that pruning always leaves the newest dated folder.
  const size_t keep = c.main.maintenance.backup_keep == 0 ? 1 : c.main.maintenance.backup_keep;
  size_t pruned = 0;
  // The names sort by date, so the oldest come first: with 9 folders and 7 to keep, indexes 0 and
  // 1 go. The size test comes first because the unsigned subtraction would wrap round when there
  // are fewer folders than to be kept.
  for (size_t i = 0; dated.size() > keep && i < dated.size() - keep; ++i) {
    fs::remove_all(dated[i], ec);
    if (ec) throw Error(ec.message()).with("removing " + dated[i].string());
    ++pruned;
  }
  std::string summary = "backup made in " + folder.string() + " (database " + format_byte_size(db_size) +
                        ", " + std::to_string(copied) + " settings files)";
  if (pruned > 0) summary += "; " + std::to_string(pruned) + " old backups removed";
  return summary;
}

std::optional<std::string> check_disk_space(const Config& c, Server& s) {
  const uint64_t min_mb = c.main.maintenance.min_free_mb;
  if (min_mb == 0) return std::nullopt;
  struct statvfs vfs {};
  const fs::path data = data_dir(c);
  if (::statvfs(data.c_str(), &vfs) != 0) return std::nullopt;
  // Widened to 64 bits before multiplying, so large disks do not overflow. 262144 free blocks of
  // 4096 bytes give 1024 MB.
  const uint64_t free_mb = uint64_t(vfs.f_bavail) * uint64_t(vfs.f_frsize) / 1048576;
  const std::string today = upkeep_local_text(now_unix(), "%Y-%m-%d");
  std::optional<std::string> warned;
  try {
    warned = kv_get(s.db, "disk-warned");
  } catch (const std::exception& e) {
    // Counted as no warning yet: at worst the sysop is warned twice today.
    upkeep_log()->warn("disk check: reading the last warning date: {}", to_error(e).joined());
    warned.reset();
  }
  if (free_mb >= min_mb || warned == today) return std::nullopt;
  try {
    // Stored before the log line and the mail, so later checks on the same day return early even
    // when the mail could not be posted.
    kv_set(s.db, "disk-warned", today);
  } catch (const std::exception& e) {
    upkeep_log()->warn("disk check: storing the warning date: {}", e.what());
  }
  const std::string line = "low disk space: " + std::to_string(free_mb) + " MB free on the disk holding " +
                           data.string() + " (warning below " + std::to_string(min_mb) + " MB)";
  db_log(s.db, 0, line);
  std::optional<User> sysop;
  try {
    sysop = find_sysop_user(s.db, c.main.bbs.sysop);
  } catch (const std::exception& e) {
    upkeep_log()->warn("the sysop's user record could not be read: {}", e.what());
    sysop.reset();  // the mail then goes to the configured name and user 1
  }
  Msg m;
  m.area = "MAIL";
  m.from_name = "Kestrove";
  m.to_name = sysop ? sysop->alias : c.main.bbs.sysop;
  m.to_user = sysop ? sysop->id : 1;
  m.subject = "Low disk space: " + std::to_string(free_mb) + " MB free";
  m.body = "The disk holding the BBS data folder is nearly full.\r\n\r\nFolder: " + data.string() +
           "\r\nFree: " + std::to_string(free_mb) + " MB\r\nWarning level: " + std::to_string(min_mb) +
           " MB ([maintenance] min_free_mb in kestrove.toml; 0 switches this check off)\r\n\r\n"
           "When a disk fills up, messages, uploads and the nightly backup can fail. Old backups "
           "(data/backup),\r\nlogs and files in the file areas are the usual places to make room.\r\n\r\n"
           "This warning is sent at most once a day while space is short.\r\n";
  m.date = now_unix();
  m.origin = "local";
  m.private_ = true;
  try {
    post_msg(s.db, m);
  } catch (const std::exception& e) {
    upkeep_log()->warn("disk check: mailing the sysop: {}", e.what());
  }
  return line;
}

}  // namespace kestrove
