#include "rules/settings/start_notes.hpp"

#include <fmt/format.h>

#include <string_view>

#include "base/assets.hpp"
#include "rules/settings/configsave.hpp"

namespace kestrove {

namespace {

// The [bbs] section of the kestrove.toml that `kestrove init` writes.
const Bbs& starter_bbs() {
  static const Bbs bbs = [] {
    const AssetFile* file = find_asset("kestrove.toml");
    return file ? parse_main_toml(file->bytes).bbs : Bbs{};
  }();
  return bbs;
}

}  // namespace

std::optional<std::string> starter_values_note(const Bbs& bbs) {
  const Bbs& starter = starter_bbs();
  // The starter sysop is also the built-in default and a fair name: it is
  // named only beside a name or hostname still as init wrote it.
  if (bbs.name != starter.name && bbs.hostname != starter.hostname) return std::nullopt;
  std::vector<std::string_view> keys;
  if (bbs.name == starter.name) keys.push_back("name");
  if (bbs.sysop == starter.sysop) keys.push_back("sysop");
  if (bbs.hostname == starter.hostname) keys.push_back("hostname");
  if (keys.empty()) return std::nullopt;
  std::string named(keys[0]);
  for (size_t i = 1; i < keys.size(); ++i) named += fmt::format("{}{}", i + 1 == keys.size() ? " and " : ", ", keys[i]);
  const bool one = keys.size() == 1;
  return fmt::format("Set [bbs] {} in kestrove.toml: {} the starter {} that kestrove init wrote.", named,
                     one ? "it still holds" : "they still hold", one ? "value" : "values");
}

std::vector<std::string> settings_start_notes(const Config& config) {
  std::vector<std::string> notes;
  // The values the load refused come first: the board runs, but not as the
  // file says.
  for (const std::string& refused : config.refused) notes.push_back("Problem: " + refused);
  // The other problems are left out: the load that came before passed its
  // checks, and `check` reports the rest.
  check_config_folder(config.home, &notes);
  if (auto note = starter_values_note(config.main.bbs)) notes.push_back(std::move(*note));
  return notes;
}

}  // namespace kestrove
