// Saving the settings documents that an editor changed: every document is
// checked together first (nothing is written while a problem stands), then
// each changed file gets a dated backup copy and is replaced through a
// temporary file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "config/configdocs.hpp"

namespace kestrove {

// The text of each of the six documents, or none for a file that is not on
// disk and whose document holds no key.
std::vector<std::optional<std::string>> render_config_documents(const ConfigDocs& docs);

// The problems that would keep the system from using these texts (in the
// order of kConfigDocNames): a file that does not read, the checks across
// files, and the menus (`menus` when given, else menus.toml of the menus
// folder the texts name). Empty when they can be used. Never fails.
std::vector<std::string> check_config_documents(const std::filesystem::path& folder,
                                                const std::vector<std::optional<std::string>>& texts,
                                                const std::optional<std::vector<Menu>>& menus = std::nullopt);

struct TomlSaveOutcome {
  std::vector<std::string> written;   // file names written, in document order
  std::vector<std::string> problems;  // empty when the save went through
  bool saved() const { return problems.empty(); }
};

// Checks, then writes each changed document: the old file copied into
// `backup_folder` as NAME.%Y%m%d-%H%M%S (one stamp per save; a copy never
// replaces an earlier one), the new text written to NAME.new and renamed
// over the file. A write failure stops the save with "NAME: could not
// write: " and its causes; files written before it stay written.
TomlSaveOutcome save_toml_with_backup(ConfigDocs& docs, const std::filesystem::path& backup_folder,
                                      const std::optional<std::vector<Menu>>& menus = std::nullopt);

// The local time of now as a backup stamp, "%Y%m%d-%H%M%S".
std::string backup_stamp();

}  // namespace kestrove
