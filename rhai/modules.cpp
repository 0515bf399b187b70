// Finds the files of `import`ed modules in one folder.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "rhai/engine.hpp"

namespace rhai {

namespace {

bool iequal_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The entry of `dir` named `name`: the exact name first, then one that
// differs only in case (sysops write file names as on Windows).
std::optional<std::filesystem::path> find_entry(const std::filesystem::path& dir,
                                                const std::string& name) {
  std::error_code ec;
  std::filesystem::path exact = dir / name;
  if (std::filesystem::exists(exact, ec)) return exact;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  for (const auto& entry : it) {
    std::string n = entry.path().filename().string();
    if (iequal_ascii(n, name)) return entry.path();
  }
  return std::nullopt;
}

}  // namespace

ModuleResolver file_module_resolver(std::filesystem::path folder) {
  return [folder = std::move(folder)](const std::string& path) -> std::optional<ModuleSource> {
    // Module paths are relative to the folder and may not leave it.
    if (path.empty() || path[0] == '/' || path[0] == '\\' ||
        (path.size() >= 2 && path[1] == ':'))
      throw Error(ErrorKind::ModuleNotFound,
                  "Module not found: " + path + " (module paths are relative to the folder)");
    std::vector<std::string> parts;
    std::string cur;
    for (char c : path) {
      if (c == '/' || c == '\\') {
        if (!cur.empty()) parts.push_back(cur);
        cur.clear();
      } else {
        cur += c;
      }
    }
    if (!cur.empty()) parts.push_back(cur);
    for (const auto& p : parts)
      if (p == "..")
        throw Error(ErrorKind::ModuleNotFound,
                    "Module not found: " + path + " (module paths may not leave the folder)");
    if (parts.empty()) return std::nullopt;
    parts.back() += ".rhai";
    std::filesystem::path at = folder;
    for (const auto& p : parts) {
      if (p == ".") continue;
      auto next = find_entry(at, p);
      if (!next) return std::nullopt;
      at = *next;
    }
    std::error_code ec;
    if (!std::filesystem::is_regular_file(at, ec)) return std::nullopt;
    std::FILE* f = std::fopen(at.c_str(), "rb");
    if (!f)
      throw Error(ErrorKind::Module, "reading " + at.string() + ": " + std::strerror(errno));
    std::string text;
    char buf[8192];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    bool bad = std::ferror(f) != 0;
    int err = errno;
    std::fclose(f);
    if (bad) throw Error(ErrorKind::Module, "reading " + at.string() + ": " + std::strerror(err));
    std::filesystem::path id = std::filesystem::weakly_canonical(at, ec);
    return ModuleSource{ec ? at.string() : id.string(), std::move(text)};
  };
}

}  // namespace rhai
