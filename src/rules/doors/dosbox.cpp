/*
 * Settles which DOSBox program to start, builds its arguments, and turns host folders into DOS
 * paths. The arguments depend on the program's name, because the two variants are given different
 * switches.
 */
#include "rules/doors/dosbox.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

namespace kestrove {

namespace fs = std::filesystem;

namespace {

// The first executable file of that name in a folder of the PATH.
std::optional<std::string> find_on_path(const char* name) {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::string_view rest(path);
  while (true) {
    const auto colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    // An empty part of the PATH stands for the current folder: "/a::/b" tries /a, then ".", then
    // /b.
    const fs::path candidate = fs::path(dir.empty() ? "." : std::string(dir)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

}  // namespace

std::vector<std::string> dosbox_args(std::string_view program, const std::string& conf_file) {
  std::vector<std::string> args = {"-conf", conf_file};
  if (is_dosbox_x(program)) args.insert(args.end(), {"-nolog", "-nomenu", "-fastlaunch", "-exit"});
  else args.insert(args.end(), {"-noconsole", "-exit"});
  return args;
}

bool is_dosbox_x(std::string_view program) {
  std::string lower(program);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = char(c + 32);
  return lower.find("dosbox-x") != std::string::npos;
}

std::string dosbox_program(const Dosbox& d) {
  std::error_code ec;
  if (d.program == "dosbox-x") {
    if (find_on_path("dosbox-x")) return d.program;
    if (auto found = find_on_path("dosbox")) return *found;
    // With neither program found the setting is returned unchanged, so the caller always gets a
    // name.
    return d.program;
  }
  // A setting other than the built-in default is taken as it is, whether or not it exists.
  if (d.program != Dosbox{}.program || fs::exists(d.program, ec)) return d.program;
  for (const char* name : {"dosbox-x", "dosbox"})
    if (auto found = find_on_path(name)) return *found;
  return d.program;
}

std::string dos_drive_path(const fs::path& drive_root, const fs::path& folder) {
  // Worked out from the path text alone, without following links: /dos and /dos/games/lord give
  // games/lord, then \games\lord. The root itself gives ".", and a folder outside it starts with
  // "..".
  const fs::path rel = folder.lexically_normal().lexically_relative(drive_root.lexically_normal());
  std::string out = "\\";
  if (rel.empty() || rel == "." || *rel.begin() == "..") return out;
  std::string below = rel.generic_string();
  while (!below.empty() && below.back() == '/') below.pop_back();
  for (char& ch : below)
    if (ch == '/') ch = '\\';
  return out + below;
}

}  // namespace kestrove
