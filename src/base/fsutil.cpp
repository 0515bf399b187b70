#include "base/fsutil.hpp"

#include <algorithm>
#include <system_error>

namespace fs = std::filesystem;

namespace kestrove {

namespace {

bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

}  // namespace

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

bool ascii_iends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && ascii_iequals(text.substr(text.size() - tail.size()), tail);
}

FolderFiles FolderFiles::read(const fs::path& folder) {
  FolderFiles f;
  f.folder_ = folder;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return f;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code type_ec;
    // is_regular_file follows links, so a link to a file counts as a file.
    if (!it->is_regular_file(type_ec) || type_ec) continue;
    f.names_.push_back(it->path().filename().string());
  }
  std::sort(f.names_.begin(), f.names_.end());
  return f;
}

std::optional<std::string> FolderFiles::match(std::string_view name) const {
  if (std::binary_search(names_.begin(), names_.end(), name, std::less<>())) return std::string(name);
  for (const auto& n : names_)
    if (ascii_iequals(n, name)) return n;
  return std::nullopt;
}

std::optional<fs::path> FolderFiles::find(std::string_view name) const {
  if (auto m = match(name)) return folder_ / *m;
  return std::nullopt;
}

std::optional<fs::path> find_file_nocase(const fs::path& folder, std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  fs::path exact = folder / std::string(name);
  if (is_regular(exact)) return exact;
  return FolderFiles::read(folder).find(name);
}

fs::path find_folder_nocase(const fs::path& folder, std::string_view name) {
  fs::path exact = folder / std::string(name);
  std::error_code ec;
  if (fs::is_directory(exact, ec) || name.empty() || name.find('/') != std::string_view::npos) return exact;
  std::optional<std::string> best;
  fs::directory_iterator it(folder, ec);
  if (ec) return exact;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string n = it->path().filename().string();
    std::error_code type_ec;
    if (!ascii_iequals(n, name) || !it->is_directory(type_ec) || type_ec) continue;
    if (!best || n < *best) best = n;
  }
  return best ? folder / *best : exact;
}

bool path_is_within(const fs::path& path, const fs::path& folder) {
  fs::path p = path.lexically_normal();
  fs::path f = folder.lexically_normal();
  // "a/b/" and "a/b" are the same folder.
  if (!f.has_filename()) f = f.parent_path();
  auto pi = p.begin();
  for (auto fi = f.begin(); fi != f.end(); ++fi, ++pi) {
    if (pi == p.end() || *pi != *fi) return false;
  }
  return true;
}

}  // namespace kestrove
