// Saving the settings documents that an editor changed: every document is
// checked together first (nothing is written while a problem stands), then
// each changed file gets a dated backup copy and is replaced through a
// temporary file.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "config/configdocs.hpp"

namespace kestrove {

// The text of each of the six documents, or none for a file that is not on
// disk and whose document holds no key.
std::vector<std::optional<std::string>> render_config_documents(const ConfigDocs& docs);

// The indices of the documents whose text now differs from the text they
// were loaded or last saved with, in document order.
std::vector<size_t> changed_documents(const ConfigDocs& docs);

// The problems that would keep the system from using these texts (in the
// order of kConfigDocNames): a file that does not read, the checks across
// files, and the menus (`menus` when given, else menus.toml of the menus
// folder the texts name). Empty when they can be used. Never fails.
// `warnings`, when given, takes each key that no reader knows (the load
// skips it) as "FILE:LINE: unknown key KEY (skipped)"; they are no problem.
std::vector<std::string> check_config_documents(const std::filesystem::path& folder,
                                                const std::vector<std::optional<std::string>>& texts,
                                                const std::optional<std::vector<Menu>>& menus = std::nullopt,
                                                std::vector<std::string>* warnings = nullptr);

// The six documents of the BBS folder, checked as above; a folder whose
// files cannot be loaded gives that load error as its one problem.
std::vector<std::string> check_config_folder(const std::filesystem::path& folder,
                                             std::vector<std::string>* warnings = nullptr);

// None when the access string can be used (an empty or blank one admits
// everyone), else "That access string doesn't work: " and the parser's text.
std::optional<std::string> check_access_string(std::string_view text);

// Appends "FILE: LABEL: parser's text" when the access string does not parse.
void check_access_field(std::vector<std::string>& problems, std::string_view file,
                        std::string_view label, std::string_view access);

// Appends a problem for each blank code ("FILE: a KIND has no code") and each
// further use of a code (ASCII letters without case, spaces counted):
// "FILE: KIND code CODE is used twice".
void check_unique_codes(std::vector<std::string>& problems, std::string_view file,
                        std::string_view kind, const std::vector<std::string>& codes);

// Whether the whole text is a 24-hour clock time "H:MM" or "HH:MM".
bool is_clock_time(std::string_view text);

struct TomlSaveOutcome {
  std::vector<std::string> written;   // file names written, in document order
  std::vector<std::string> problems;  // empty when the save went through
  bool saved() const { return problems.empty(); }
};

// Checks, then writes each changed document: the old file copied into
// `backup_folder` as NAME.%Y%m%d-%H%M%S (one stamp per save; a copy never
// replaces an earlier one), the new text written to NAME.new and renamed
// over the file. Takes settings_edit_mutex itself (recursive, so a caller
// may hold it from its read to this save). A file changed on disk since its document was read (another
// editor, the mailer) refuses the whole save, naming the file. Every backup
// and NAME.new is written before the first rename, so a failure there
// ("NAME: could not write: " and its causes) changes no file; a failed
// rename leaves the files renamed before it saved (in `written`). A new
// ftn.toml or qwk.toml (they hold passwords) is made 0600; a replaced file
// keeps its permission bits.
TomlSaveOutcome save_toml_with_backup(ConfigDocs& docs, const std::filesystem::path& backup_folder,
                                      const std::optional<std::vector<Menu>>& menus = std::nullopt);

// The local time of now as a backup stamp, "%Y%m%d-%H%M%S".
std::string backup_stamp();

}  // namespace kestrove
