#include "cli/init.hpp"

#include <system_error>

#include "base/assets.hpp"
#include "base/error.hpp"
#include "base/safewrite.hpp"
#include "config/theme.hpp"

namespace kestrove {

namespace fs = std::filesystem;

namespace {

void write_default(const fs::path& folder, std::string_view path) {
  const AssetFile* f = find_asset(path);
  if (!f) throw Error("the default file " + std::string(path) + " is missing from this build");
  write_new_file(folder / std::string(path), f->bytes);
}

}  // namespace

void init_folder(const fs::path& folder) {
  for (std::string_view dir : kInitFolders) {
    std::error_code ec;
    fs::create_directories(folder / std::string(dir), ec);
    if (ec) throw Error(ec.message());
  }
  for (std::string_view path : kDefaultFiles) write_default(folder, path);
  ensure_builtin_theme(folder);
  for (std::string_view path : kInitExtras) write_default(folder, path);
}

}  // namespace kestrove
