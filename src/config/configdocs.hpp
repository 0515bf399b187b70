// The six settings files opened as editable documents, for the settings
// editors (configuration, menus) and the settings check: each keeps its
// comments and layout, and remembers the text it was loaded (or last saved)
// with, so that an editor knows which files it changed.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tomledit/document.hpp"

namespace kestrove {

// One settings file.
struct ConfigDoc {
  tomledit::Document document;  // the content as edited so far
  std::string saved_text;       // the text when loaded or last saved
  std::string name;             // the file name, one of kConfigDocNames
  bool on_disk = false;         // the file existed when loaded, or was saved since

  // The document renders differently from its saved text.
  bool changed() const { return document.render() != saved_text; }
};

// The settings files of one editing run: always six, in this order.
inline constexpr std::array<std::string_view, 6> kConfigDocNames = {
    "kestrove.toml", "areas.toml", "files.toml", "doors.toml", "ftn.toml", "qwk.toml"};

// Each file's place in ConfigDocs::documents (and in kConfigDocNames).
namespace docidx {
inline constexpr size_t main = 0, areas = 1, files = 2, doors = 3, ftn = 4, qwk = 5;
}

struct ConfigDocs {
  std::filesystem::path folder;  // the BBS folder as given
  std::vector<ConfigDoc> documents;  // in the order of kConfigDocNames
  // Labels of edited settings that take effect only after a restart.
  std::vector<std::string> restart_labels;

  // Each file by its name.
  ConfigDoc& main_doc() { return documents.at(docidx::main); }
  ConfigDoc& areas_doc() { return documents.at(docidx::areas); }
  ConfigDoc& files_doc() { return documents.at(docidx::files); }
  ConfigDoc& doors_doc() { return documents.at(docidx::doors); }
  ConfigDoc& ftn_doc() { return documents.at(docidx::ftn); }
  ConfigDoc& qwk_doc() { return documents.at(docidx::qwk); }
  const ConfigDoc& main_doc() const { return documents.at(docidx::main); }
  const ConfigDoc& areas_doc() const { return documents.at(docidx::areas); }
  const ConfigDoc& files_doc() const { return documents.at(docidx::files); }
  const ConfigDoc& doors_doc() const { return documents.at(docidx::doors); }
  const ConfigDoc& ftn_doc() const { return documents.at(docidx::ftn); }
  const ConfigDoc& qwk_doc() const { return documents.at(docidx::qwk); }
};

// Reads the six files of `folder`. A missing file is an empty document (not
// on disk). Errors: "reading " and the file name, or "in " and the file
// name over the parser's located message; the first failure ends the load.
ConfigDocs load_config_documents(const std::filesystem::path& folder);

}  // namespace kestrove
