// Folder listings kept in memory, so a burst of callers looking up their
// screens lists each screen and theme folder once instead of once each.
// A listing is read again when the folder's modification time (or the
// folder itself) changed, and also while the change is too recent for the
// time to tell (a second change in the same tick of the file system's clock
// would leave it as it was). Safe from any thread; at most a bounded number
// of folders and names are kept.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/fsutil.hpp"

namespace kestrove {

struct FolderListing {
  FolderFiles files;                 // regular files (links to files count)
  std::vector<std::string> folders;  // sub-folders (links to folders count), sorted by bytes
};

// The listing of `folder` as it stands; a folder that is missing or cannot
// be read gives an empty listing (and is looked at again next time).
std::shared_ptr<const FolderListing> folder_listing(const std::filesystem::path& folder);

// How many folders are kept now (for the tests).
size_t folder_listings_kept();

}  // namespace kestrove
