#include "base/folder_cache.hpp"

#include "base/offloop.hpp"

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <utility>

namespace fs = std::filesystem;

namespace kestrove {

namespace {

// Enough for every screen, theme and area folder of a big system; the
// names bound the memory of a few huge file-area folders.
constexpr size_t kMaxFolders = 256;
constexpr size_t kMaxNames = 200000;
// A listing read this soon after the folder's last change is not trusted:
// some file systems keep whole seconds (or two) in their times.
constexpr int64_t kRacyNs = 2'000'000'000;

struct Stamp {
  dev_t dev = 0;
  ino_t ino = 0;
  int64_t mtime_ns = 0;
  bool operator==(const Stamp&) const = default;
};

struct Kept {
  Stamp stamp;
  bool trusted = false;  // read well after the change it shows
  int64_t read_ns = 0;
  std::shared_ptr<const FolderListing> listing;
};

int64_t ns_of(const timespec& t) { return int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

int64_t now_ns() {
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return ns_of(t);
}

size_t names_of(const FolderListing& l) { return l.files.names().size() + l.folders.size(); }

class Cache {
 public:
  std::shared_ptr<const FolderListing> get(const fs::path& folder) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return empty(folder);
    const Stamp stamp{st.st_dev, st.st_ino, ns_of(st.st_mtim)};
    {
      std::shared_lock lk(mutex_);
      auto it = kept_.find(folder.native());
      if (it != kept_.end() && it->second.trusted && it->second.stamp == stamp) return it->second.listing;
    }
    // The time is taken before the listing, so a change during it counts
    // as recent.
    const int64_t read_ns = now_ns();
    auto listing = std::make_shared<FolderListing>(read(folder));
    keep(folder, stamp, read_ns, listing);
    return listing;
  }

  size_t size() const {
    std::shared_lock lk(mutex_);
    return kept_.size();
  }

 private:
  static std::shared_ptr<const FolderListing> empty(const fs::path& folder) {
    auto l = std::make_shared<FolderListing>();
    l->files = FolderFiles::read(folder);  // empty, with the folder's path
    return l;
  }

  static FolderListing read(const fs::path& folder) {
    FolderListing l;
    l.files = FolderFiles::read(folder);
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return l;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::error_code type_ec;
      if (it->is_directory(type_ec) && !type_ec) l.folders.push_back(it->path().filename().string());
    }
    std::sort(l.folders.begin(), l.folders.end());
    return l;
  }

  void keep(const fs::path& folder, const Stamp& stamp, int64_t read_ns, std::shared_ptr<const FolderListing> l) {
    const size_t names = names_of(*l);
    if (names > kMaxNames) return;
    std::unique_lock lk(mutex_);
    auto it = kept_.find(folder.native());
    if (it != kept_.end()) {
      // Another thread may have kept a newer reading meanwhile.
      if (it->second.read_ns > read_ns) return;
      names_ -= names_of(*it->second.listing);
      kept_.erase(it);
    }
    while (!kept_.empty() && (kept_.size() >= kMaxFolders || names_ + names > kMaxNames)) {
      auto oldest = std::min_element(kept_.begin(), kept_.end(), [](const auto& a, const auto& b) {
        return a.second.read_ns < b.second.read_ns;
      });
      names_ -= names_of(*oldest->second.listing);
      kept_.erase(oldest);
    }
    names_ += names;
    kept_.emplace(folder.native(), Kept{stamp, read_ns - stamp.mtime_ns >= kRacyNs, read_ns, std::move(l)});
  }

  mutable std::shared_mutex mutex_;
  std::map<std::string, Kept, std::less<>> kept_;
  size_t names_ = 0;
};

Cache& cache() {
  static Cache c;
  return c;
}

}  // namespace

std::shared_ptr<const FolderListing> folder_listing(const fs::path& folder) {
  check_off_loop("listing " + folder.string());
  return cache().get(folder);
}

size_t folder_listings_kept() { return cache().size(); }

}  // namespace kestrove
