// Synchronet's INI files, and the maps from its sub-board and file
// directory codes to their bases on disk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrove {

struct IniSection {
  std::string name;
  std::vector<std::pair<std::string, std::string>> entries;
};

std::vector<IniSection> parse_ini(std::string_view text);
// "{path}: {system error}" when the file cannot be read.
std::vector<IniSection> read_ini_file(const std::filesystem::path& file);
std::optional<std::string> ini_value(const std::vector<IniSection>& ini, std::string_view section,
                                     std::string_view key);
// The first entry of the section itself (keys compared without ASCII case).
std::optional<std::string> ini_section_value(const IniSection& s, std::string_view key);
int64_t parse_ini_number(std::string_view text);

struct RodaPaths {
  std::filesystem::path ctrl, data, text;
};

enum class RodaAreaKind { SubBoards, FileDirs };
// Lower-cased code -> base path without extension.
std::map<std::string, std::filesystem::path> roda_area_map(const RodaPaths& p, RodaAreaKind kind);

}  // namespace kestrove
