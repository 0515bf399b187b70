// File-name lookups for files the sysop provides (screens, text files,
// bulletins, scripts, themes, door folders...). Sysops coming from Windows
// expect names to ignore letter case, so every such lookup tries the exact
// name first and then an ASCII case-insensitive match in the same folder.
// These are the only helpers for that in the program.
#pragma once

#include <cstddef>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrove {

// ASCII letters compared without case, every other byte exactly (one
// definition, in fsutil.cpp, for every module).
bool ascii_iequals(std::string_view a, std::string_view b);
bool ascii_iends_with(std::string_view text, std::string_view tail);

// The regular files of one folder (links to regular files count), read once
// so that many candidate names can be tried against one listing.
class FolderFiles {
 public:
  // Lists the folder; a folder that is missing or cannot be read gives an
  // empty listing.
  static FolderFiles read(const std::filesystem::path& folder);

  // The entry called `name`: the exact name when there is one, else an
  // entry whose name matches ignoring ASCII case (the smallest such name by
  // bytes, so the answer does not depend on the folder's order).
  std::optional<std::string> match(std::string_view name) const;
  // The same as a full path in the folder.
  std::optional<std::filesystem::path> find(std::string_view name) const;

  const std::filesystem::path& folder() const { return folder_; }
  // The entry names, sorted by bytes.
  const std::vector<std::string>& names() const { return names_; }

 private:
  std::filesystem::path folder_;
  std::vector<std::string> names_;
};

// The regular file `name` in `folder`: the exact name first, then a
// case-insensitive match there. `name` is one file name, not a path.
std::optional<std::filesystem::path> find_file_nocase(const std::filesystem::path& folder,
                                                      std::string_view name);

// The sub-folder `name` of `folder` (links to folders count): the exact
// name first, then the smallest case-insensitive match by bytes. The exact
// path when there is neither, so a caller's later listing simply finds
// nothing there.
std::filesystem::path find_folder_nocase(const std::filesystem::path& folder, std::string_view name);

// True when `path`, taken lexically (no links followed), lies inside
// `folder` or is the folder itself. Both should be absolute.
bool path_is_within(const std::filesystem::path& path, const std::filesystem::path& folder);

// Reads a whole file through one descriptor, closed on every path (also
// when growing the text throws, which goes on to the caller). 0 when the file was read whole into `out`,
// else the errno of the failure: ENOENT or ENOTDIR when it is not there,
// EISDIR for a folder, EFBIG when it holds more than `limit` bytes. On a
// failure `out` keeps what was read before it (a caller holding secrets
// wipes it).
int read_file_into(const std::filesystem::path& file, std::string& out,
                   size_t limit = std::numeric_limits<size_t>::max());

// The whole file; none on any failure.
std::optional<std::string> read_whole_file(const std::filesystem::path& file);

}  // namespace kestrove
