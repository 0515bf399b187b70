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
  for (std::string_view dir : kInitFolders) {
    std::error_code ec;
    const fs::path path = folder / std::string(dir);
    const bool made = !fs::exists(path, ec);
    fs::create_directories(path, ec);
    if (ec) throw Error(ec.message());
    // The database and its backups go there: the owner's alone.
    if (made && dir == "data") {
      fs::permissions(path, fs::perms::owner_all, ec);
      if (ec) throw Error(ec.message()).with("data folder");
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
