#include "cli/init.hpp"

#include <system_error>

#include "base/assets.hpp"
#include "base/error.hpp"
#include "base/safewrite.hpp"
#include "config/theme.hpp"

namespace kestrove {

namespace fs = std::filesystem;

namespace {

bool write_default(const fs::path& folder, std::string_view path) {
  const AssetFile* f = find_asset(path);
  if (!f) throw Error("the default file " + std::string(path) + " is missing from this build");
  return write_new_file(folder / std::string(path), f->bytes);
}

}  // namespace

std::vector<std::string> init_folder(const fs::path& folder) {
  // The settings hold passwords and the folders other people's mail: the
  // board is its owner's and its group's, never every local user's.
  {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) throw Error(ec.message());
    fs::permissions(folder, fs::perms::group_write | fs::perms::others_all, fs::perm_options::remove, ec);
    if (ec) throw Error(ec.message()).with("board folder");
  }
  for (std::string_view dir : kInitFolders) {
    // Each folder made here, parents included (files of files/main).
    fs::path path = folder;
    for (const fs::path& part : fs::path(dir)) {
      path /= part;
      std::error_code ec;
      if (fs::exists(path, ec)) continue;
      fs::create_directory(path, ec);
      if (ec) throw Error(ec.message());
      // The database and its backups go to data: the owner's alone.
      fs::permissions(path, dir == "data" ? fs::perms::owner_all : fs::perms(0750), ec);
      if (ec) throw Error(ec.message()).with(path.string());
    }
  }
  std::vector<std::string> written;
  for (std::string_view path : kDefaultFiles)
    if (write_default(folder, path)) written.emplace_back(path);
  for (std::string& path : ensure_builtin_theme(folder)) written.push_back(std::move(path));
  for (std::string_view path : kInitExtras)
    if (write_default(folder, path)) written.emplace_back(path);
  return written;
}

}  // namespace kestrove
