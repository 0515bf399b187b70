// Storing received uploads, the notes an upload keeps beside its files while
// it runs, and the start-up sweep of the upload folders a killed run left.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <charconv>
#include <unordered_set>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/fsutil.hpp"
#include "files/files.hpp"
#include "files/internal.hpp"
#include "rules/access.hpp"
#include "rules/files/uploads.hpp"
#include "db/log.hpp"
#include "db/users.hpp"

namespace kestrove {

namespace fs = std::filesystem;

namespace {

// The notes start with a dot: a received file never does (the receiver
// strips leading dots from the names it is sent).
constexpr std::string_view kOwnerNote = ".upload";

fs::path size_note_of(const fs::path& received) {
  return received.parent_path() / ("." + received.filename().native() + ".part");
}

// Small notes need no flush: they are there for a process that was killed,
// and the page cache outlives the process.
void write_note(const fs::path& file, std::string_view text) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) throw Error(system_error_text(errno)).with("writing " + file.string());
  const ssize_t n = ::write(fd, text.data(), text.size());
  const int err = n < 0 ? errno : 0;
  ::close(fd);
  if (err || size_t(n) != text.size())
    throw Error(err ? system_error_text(err) : "short write").with("writing " + file.string());
}

std::optional<uint64_t> parse_u64(std::string_view text) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

// The announced size a note holds; none when there is no readable note.
std::optional<uint64_t> read_size_note(const fs::path& received) {
  std::string text;
  if (read_file_into(size_note_of(received), text, 64) != 0) return std::nullopt;
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return parse_u64(text);
}

struct OwnerNote {
  std::string area;
  int64_t user = 0;
  std::string alias;
};

std::optional<OwnerNote> read_owner_note(const fs::path& folder) {
  std::string text;
  if (read_file_into(folder / std::string(kOwnerNote), text, 4096) != 0) return std::nullopt;
  OwnerNote n;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + at, end - at);
    at = end + 1;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "area") n.area = value;
    else if (key == "alias") n.alias = value;
    else if (key == "user") n.user = int64_t(parse_u64(value).value_or(0));
  }
  if (n.area.empty() || n.alias.empty()) return std::nullopt;
  return n;
}

// A free name in the area folder: the name itself, else "1-" name,
// "2-" name, ...; names that differ only in ASCII case count as taken, as
// they share a row of the files table.
std::string free_name_candidate(const std::unordered_set<std::string>& taken_lower, std::string_view name,
                                uint64_t& counter) {
  for (;;) {
    std::string candidate = counter == 0 ? std::string(name) : fmt::format("{}-{}", counter, name);
    ++counter;
    if (!taken_lower.count(lower_ascii(candidate))) return candidate;
  }
}

std::unordered_set<std::string> folder_names_lower(const fs::path& folder) {
  std::unordered_set<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    out.insert(lower_ascii(it->path().filename().native()));
  return out;
}

// Moves the received file into the area under a free name; never replaces
// a file, also one another node placed there meanwhile.
fs::path store_in_area(const fs::path& received, const fs::path& folder, std::string_view name) {
  std::unordered_set<std::string> taken = folder_names_lower(folder);
  uint64_t counter = 0;
  for (int attempt = 0; attempt < 100000; ++attempt) {
    const std::string candidate = free_name_candidate(taken, name, counter);
    const fs::path dest = folder / candidate;
    MoveResult r = move_without_replacing(received, dest);
    if (r.outcome == MoveOutcome::Moved) return dest;
    if (r.outcome == MoveOutcome::Failed) throw Error(r.error.message()).with("storing " + dest.string());
    taken.insert(lower_ascii(candidate));
  }
  throw Error("no free file name").with("storing " + (folder / std::string(name)).string());
}

// Empties and removes a node's upload folder, each file that was not stored
// logged; a finished file that could not be stored keeps the folder.
void sweep_one_folder(const Config& c, const Db& db, const fs::path& folder, uint16_t node) {
  const std::optional<OwnerNote> owner = read_owner_note(folder);
  const FileArea* area = nullptr;
  if (owner)
    for (const FileArea& a : c.file_areas)
      if (a.code == owner->area) area = &a;

  std::vector<fs::path> entries;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    if (!it->path().filename().native().starts_with(".")) entries.push_back(it->path());
  std::sort(entries.begin(), entries.end());
  bool kept = false;

  for (const fs::path& p : entries) {
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) continue;
    const std::optional<uint64_t> announced = S_ISREG(st.st_mode) ? read_size_note(p) : std::nullopt;
    const uint64_t size = uint64_t(std::max<off_t>(st.st_size, 0));
    std::string why;
    if (!S_ISREG(st.st_mode)) {
      why = "not a file an upload makes";
    } else if (!announced || size < *announced) {
      why = announced ? fmt::format("a partial upload ({} of {} bytes)", size, *announced)
                      : fmt::format("a partial upload ({} bytes, its size never announced)", size);
    } else if (!area) {
      why = owner ? fmt::format("a finished upload to {}, an area there is no more", owner->area)
                  : "a finished upload with no record of its uploader";
    }
    if (why.empty()) {
      UploadOwner who;
      who.user_id = owner->user;
      who.alias = owner->alias;
      who.node = node;
      try {
        // The uploader's level now decides the validation; one who is gone
        // since counts as a caller.
        if (auto u = user_by_id(db, owner->user)) who.level = u->level;
        const fs::path area_folder = file_area_folder(c, *area);
        fs::create_directories(area_folder, ec);
        if (ec) throw Error(ec.message()).with("creating " + area_folder.string());
        StoredUpload r = store_received_upload(c, db, *area, who, p, size);
        if (r.refused)
          spdlog::warn("{}: a finished upload, refused: {}", p.string(), *r.refused);
        else
          spdlog::info("{}: a finished upload, stored as {} in {} for {}", p.string(), r.rec.name, area->code,
                       who.alias);
        continue;
      } catch (const std::exception& e) {
        // Kept with its notes: the next start tries again (the node's next
        // upload would still empty the folder).
        spdlog::error("{}: a finished upload that could not be stored, kept: {}", p.string(),
                      to_error(e).joined());
        kept = true;
        continue;
      }
    }
    fs::remove_all(p, ec);
    if (ec)
      spdlog::warn("{}: {}; not removed: {}", p.string(), why, ec.message());
    else
      spdlog::warn("removed {}: {}", p.string(), why);
  }
  if (kept) return;
  fs::remove_all(folder, ec);
  if (ec) spdlog::warn("{}: not removed: {}", folder.string(), ec.message());
}

}  // namespace

void note_upload_owner(const fs::path& folder, const FileArea& area, int64_t user_id, std::string_view alias) {
  write_note(folder / std::string(kOwnerNote),
             fmt::format("area={}\nuser={}\nalias={}\n", area.code, user_id, alias));
}

void note_announced_size(const fs::path& received, uint64_t size) {
  write_note(size_note_of(received), fmt::format("{}\n", size));
}

StoredUpload store_received_upload(const Config& c, const Db& db, const FileArea& area, const UploadOwner& owner,
                                   const fs::path& received, uint64_t size) {
  StoredUpload out;
  const std::string name = received.filename().native();
  out.refused = check_upload(c, db, received, name);
  if (out.refused) {
    db_log(db, owner.node, fmt::format("{} upload {} refused: {}", owner.alias, name, *out.refused));
    discard_upload(c, received, name);
    return out;
  }
  std::lock_guard placing(upload_placing_lock());
  const fs::path dest = store_in_area(received, file_area_folder(c, area), name);
  RecordedUpload recorded;
  try {
    recorded = record_upload(c, db, area, owner, dest, size);
  } catch (const std::exception&) {
    // Without its row the file is no upload yet: it goes back beside its
    // size note, where the sweep at the next start stores it as this
    // caller's (a listing would take it for one the sysop copied in).
    const MoveResult back = move_without_replacing(dest, received);
    if (back.outcome != MoveOutcome::Moved)
      spdlog::error("{}: not stored, and left in the area: {}", dest.string(), back.error.message());
    throw;
  }
  std::error_code ec;
  fs::remove(size_note_of(received), ec);
  out.rec = std::move(recorded.rec);
  out.counted = std::move(recorded.counted);
  out.validation = recorded.validation;
  return out;
}

void sweep_upload_folders(const Config& c, const Db& db) {
  const fs::path temp = temp_dir(c);
  std::error_code ec;
  std::vector<std::pair<fs::path, uint16_t>> folders;
  for (fs::directory_iterator it(temp, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().native();
    if (!name.starts_with("upload-node")) continue;
    const auto node = parse_u64(std::string_view(name).substr(11));
    std::error_code type_ec;
    if (!node || *node > 65535 || !it->is_directory(type_ec) || it->is_symlink(type_ec)) continue;
    folders.emplace_back(it->path(), uint16_t(*node));
  }
  std::sort(folders.begin(), folders.end());
  for (const auto& [folder, node] : folders) sweep_one_folder(c, db, folder, node);
}

}  // namespace kestrove
