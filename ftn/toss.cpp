/*
 * Moves mail from the two inbound folders into a NetMsgStore, one run at a time under a lock file.
 * ftn_toss lists each folder, unpacks bundles and gives the packets to toss_packet, which checks
 * the sender and then each message before storing it. A tossed file is removed only after its
 * messages have been dealt with, and a bad one goes to the bad folder. When the store throws, the
 * run ends with the file still in place, and the duplicate keys recognise what was already stored
 * on the next run. A single TossReport collects the counts throughout.
 */
#include "ftn/toss.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "ftn/bundle.hpp"
#include "ftn/clock.hpp"
#include "ftn/error.hpp"
#include "ftn/fileio.hpp"
#include "ftn/links.hpp"
#include "ftn/log.hpp"
#include "ftn/packet.hpp"
#include "ftn/text.hpp"

namespace ftn {

namespace fs = std::filesystem;

namespace {

// The sizes are compared first because std::equal reads as many characters from b as a has.
bool same_tag(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return text::ascii_lower(x) == text::ascii_lower(y);
         });
}

}  // namespace

// The lock is the flock, not the existence of the file, so a file left by an earlier run blocks
// nobody. It does not wait: a lock held elsewhere gives a Busy error at once.
RunLock::RunLock(const fs::path& file, std::string_view what) {
  fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0) throw FtnError::io_errno(errno);
  if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    // Saved because close may overwrite errno.
    const int err = errno;
    ::close(fd_);
    if (err == EWOULDBLOCK) throw FtnError(FtnErrorKind::Busy, fmt::format("another {} is running", what));
    throw FtnError::io_errno(err);
  }
}

// Closing the descriptor releases the lock; the file itself stays.
RunLock::~RunLock() { ::close(fd_); }

namespace {

// Appends the tag and its sender unless some line already has the tag as its first word. A file
// that does not exist yet is created by the append.
void record_bad_area(const FtnConfig& cfg, std::string_view tag, const FtnAddress& orig) {
  if (!cfg.bad_area_file) return;
  const fs::path& file = *cfg.bad_area_file;
  std::ifstream in(file, std::ios::binary);
  if (in) {
    std::string line;
    while (std::getline(in, line)) {
      // With CRLF line ends, a line holding only a tag would otherwise end in a carriage return
      // and never match.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const std::string_view rest = text::trim_start(line);
      const auto end = std::find_if(rest.begin(), rest.end(), [](char c) { return c == ' ' || c == '\t'; });
      if (std::string_view(rest.begin(), end) == tag) return;
    }
  }
  std::ofstream out(file, std::ios::binary | std::ios::app);
  out << tag << ' ' << format_ftn_address(orig) << '\n';
}

// PATH entries are compared by net and node alone, so only our addresses in the zone of the
// message's origin can count. Point addresses are passed over, since a match on net and node would
// really mean their boss node.
bool passed_us(const FtnConfig& cfg, const FtnMessage& m) {
  for (const auto& own : own_addresses(cfg)) {
    if (own.point != 0 || own.zone != m.orig.zone) continue;
    for (const auto& p : m.path)
      if (p.net == own.net && p.node == own.node) return true;
  }
  return false;
}

// Time and name are read once, before sorting, so that the comparison does not go back to the
// disk.
struct Sorted {
  fs::file_time_type time;
  std::string name;
  fs::path path;
};

}  // namespace

// Returns the first MSGID, or else a key hashed from sender, recipient, subject, date and text.
// That key is also added to the message as a MSGID, so the store can remember it and the same
// message gives the same key next time.
std::string toss_duplicate_key(FtnMessage& m) {
  for (const auto& k : m.kludges) {
    if (auto v = kludge_value(k, "MSGID")) return *v;
  }
  std::uint64_t h = 0xcbf29ce484222325ULL;
  auto feed = [&](std::string_view s) {
    for (unsigned char c : s) {
      h ^= c;
      h *= 0x100000001b3ULL;
    }
    // Ends each field as if by a zero byte: the XOR changes nothing, but the extra multiplication
    // makes "ab" then "c" hash differently from "a" then "bc".
    h ^= 0;
    h *= 0x100000001b3ULL;
  };
  feed(m.from);
  feed(m.to);
  feed(m.subject);
  feed(m.date);
  feed(m.text);
  std::string key = fmt::format("NOMSGID {:016x}", h);
  m.kludges.push_back("MSGID: " + key);
  return key;
}

// Moves the file under a free name, so earlier bad files are not overwritten, and notes target and
// reason in the report. Failing to move it throws.
void toss_to_bad(const FtnConfig& cfg, const fs::path& path, std::string_view reason, TossReport& report) {
  const fs::path bad = ftn_bad_dir(cfg);
  std::error_code ec;
  fs::create_directories(bad, ec);
  if (ec) throw FtnError::io(ec);
  std::string name = path.filename().string();
  if (name.empty()) name = "bad";
  const fs::path target = free_file_name(bad, name + ".bad");
  ftn_logger(kLogTosser)->warn("toss: {} -> {} ({})", path.string(), target.string(), reason);
  fs::rename(path, target, ec);
  // A rename cannot cross file systems, so fall back to copying and then removing the source.
  if (ec) {
    fs::copy_file(path, target, ec);
    if (ec) throw FtnError::io(ec);
    fs::remove(path, ec);
    if (ec) throw FtnError::io(ec);
  }
  // Other people's mail: the owner and its group read it, nobody else.
  fs::permissions(target, fs::perms::group_write | fs::perms::others_all, fs::perm_options::remove, ec);
  // Only a warning, because the file has already been moved.
  if (ec) ftn_logger(kLogTosser)->warn("toss: {}: {}", target.string(), ec.message());
  report.bad_files.emplace_back(target, std::string(reason));
}

// Returns false when the packet has been moved to the bad folder, and true when it is done with
// and the caller may delete it. Errors from the store pass through, so the caller does not get to
// the deletion.
bool toss_packet(const FtnConfig& cfg, NetMsgStore& store, const fs::path& path, bool secure,
                 TossReport& report) {
  auto log = ftn_logger(kLogTosser);
  FtnPacket pkt;
  try {
    pkt = ftn_read_packet(path);
  } catch (const FtnError& e) {
    toss_to_bad(cfg, path, e.what(), report);
    return false;
  }
  const PacketHeader& h = pkt.header;
  const LinkConfig* link = nullptr;
  for (const auto& l : cfg.link) {
    if (ftn_address_matches(l.address, h.orig)) {
      link = &l;
      break;
    }
  }
  // An empty password in the configuration counts as none.
  const bool has_packet_password = link && link->packet_password && !link->packet_password->empty();
  if (has_packet_password && !packet_password_matches(h, *link->packet_password)) {
    log->warn("toss: bad packet password from {} in {}", format_ftn_address(h.orig), path.string());
    toss_to_bad(cfg, path, "bad packet password", report);
    return false;
  }
  if (!is_own_address(cfg, h.dest)) {
    log->warn("toss: packet {} is addressed to {}, not us (tossing anyway)", path.string(),
              format_ftn_address(h.dest));
  }
  ++report.packets;
  log->info("toss: {} from {} ({} messages)", path.string(), format_ftn_address(h.orig), pkt.messages.size());
  // Matters only for links with a session password: mail of such a link found in the unsecure
  // inbound did not come through a protected session.
  const bool insecure = !secure && cfg.secure_echomail;
  const bool has_session_password =
      link && link->session_password && !link->session_password->empty() && *link->session_password != "-";
  // New areas only for mail whose sender proved who it is: a packet
  // password that matched, or a password-protected session.
  const bool may_add = link && link->auto_add_areas && (has_packet_password || (secure && has_session_password));
  const std::int64_t now = ftn_now_unix();

  for (FtnMessage& m : pkt.messages) {
    if (!m.area) {
      if (!is_own_address(cfg, m.dest)) {
        log->warn("toss: netmail for {} is not for us (leaf node), dropped", format_ftn_address(m.dest));
        ++report.dropped;
        continue;
      }
      // A packet tossed again after a failed store must not deliver twice.
      const std::string key = toss_duplicate_key(m);
      if (store.is_duplicate_netmail(key)) {
        ++report.dupes;
        continue;
      }
      store.store_netmail(m);
      ++report.netmail;
      continue;
    }
    const std::string tag = *m.area;
    const std::string orig = format_ftn_address(h.orig);
    // The link is the one of the packet header, not of the message's origin. Netmail has been
    // handled above and does not need a known link.
    if (!link || (insecure && has_session_password)) {
      log->warn("toss: refusing echomail in {} from {} (unknown link or insecure)", tag, orig);
      ++report.dropped;
      continue;
    }
    // Checked before the area is looked up, so old mail can neither add an area nor report one as
    // bad.
    if (message_too_old(cfg.max_message_age_days, m, now)) {
      log->info("toss: echomail in {} dated {} is older than {} days, dropped", tag, text::trim(m.date),
                cfg.max_message_age_days);
      ++report.too_old;
      continue;
    }
    auto area = store.area_by_tag(tag);
    if (!area) {
      if (may_add) {
        area = store.add_area(tag, h.orig);
        if (area) {
          log->info("toss: new area {} added for {}", tag, orig);
          report.new_areas.push_back(tag);
        }
      }
      // Reached without auto-add and also when the store declined to add the area. The message is
      // skipped, and the tag is reported and recorded once a run, whatever its case.
      if (!area) {
        log->warn("toss: unknown area {} from {}", tag, orig);
        const bool listed = std::any_of(report.bad_areas.begin(), report.bad_areas.end(),
                                        [&](const std::string& t) { return same_tag(t, tag); });
        if (!listed) {
          report.bad_areas.push_back(tag);
          record_bad_area(cfg, tag, h.orig);
        }
        continue;
      }
    }
    const std::string key = toss_duplicate_key(m);
    // The key counts within its area only, so the same MSGID in another area is no duplicate. Mail
    // that already passed through us is counted with the duplicates.
    if (store.is_duplicate(*area, key) || passed_us(cfg, m)) {
      ++report.dupes;
      continue;
    }
    store.store_echomail(*area, m);
    ++report.echomail;
  }
  // Comes after the last message, and is not reached when a store call throws.
  store.end_packet();
  return true;
}

TossReport ftn_toss(const FtnConfig& cfg, NetMsgStore& store) {
  const fs::path work = cfg.temp / "toss";
  std::error_code ec;
  fs::create_directories(work, ec);
  if (ec) throw FtnError::io(ec);
  // Held until the function returns or throws, and taken before any inbound file is listed.
  RunLock lock(work / "toss.lock", "toss");
  auto log = ftn_logger(kLogTosser);
  TossReport report;
  const fs::path unpack = work / fmt::format("b{}", ::getpid());
  for (const auto& [dir, secure] : {std::pair{cfg.secure_inbound, true}, std::pair{cfg.inbound, false}}) {
    if (!fs::exists(dir, ec) || ec) continue;
    // The whole list is made before anything is tossed, because tossing removes and renames files
    // in the folder being read.
    std::vector<Sorted> files;
    fs::directory_iterator it(dir, ec);
    if (ec) throw FtnError::io(ec);
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) throw FtnError::io(ec);
      std::error_code e2;
      // Symbolic links are skipped as well, since is_regular_file follows them.
      if (!it->is_regular_file(e2) || it->is_symlink(e2)) continue;
      auto t = it->last_write_time(e2);
      if (e2) continue;
      files.push_back({t, it->path().filename().string(), it->path()});
    }
    // Oldest first, so mail is stored in about the order it arrived; the name settles equal times.
    std::sort(files.begin(), files.end(), [](const Sorted& a, const Sorted& b) {
      return a.time != b.time ? a.time < b.time : a.name < b.name;
    });
    for (const auto& f : files) {
      if (is_bundle_name(f.name)) {
        std::error_code e2;
        const auto size = fs::file_size(f.path, e2);
        if (e2 || size == 0) {
          fs::remove(f.path, e2);
          continue;
        }
        if (!is_zip_file(f.path)) {
          toss_to_bad(cfg, f.path, "not a ZIP bundle", report);
          continue;
        }
        // Clears what an earlier bundle or a run with the same pid may have left, so old entries
        // do not mix with the new ones.
        fs::remove_all(unpack, e2);
        std::vector<fs::path> entries;
        try {
          entries = unpack_bundle(f.path, unpack);
        } catch (const FtnError& e) {
          fs::remove_all(unpack, e2);
          toss_to_bad(cfg, f.path, std::string("cannot unpack: ") + e.what(), report);
          continue;
        }
        ++report.bundles;
        bool all_good = true;
        for (const auto& p : entries) {
          if (is_packet_name(p.filename().string())) {
            // The call stands before the && so that the packets after a bad one are still tossed.
            all_good = toss_packet(cfg, store, p, secure, report) && all_good;
          } else {
            log->warn("toss: ignoring {} in bundle {}", p.string(), f.path.string());
          }
        }
        fs::remove_all(unpack, e2);
        if (all_good) {
          fs::remove(f.path, e2);
          if (e2) throw FtnError::io(e2);
        } else {
          // Its good packets are already stored. Should the bundle be put back, their messages are
          // met again as duplicates.
          toss_to_bad(cfg, f.path, "bundle held bad packets", report);
        }
      } else if (is_packet_name(f.name)) {
        if (toss_packet(cfg, store, f.path, secure, report)) {
          std::error_code e2;
          fs::remove(f.path, e2);
        }
      }
    }
  }
  return report;
}

}  // namespace ftn
