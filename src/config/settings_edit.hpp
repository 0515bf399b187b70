// Small in-place edits of kestrove.toml from the command line (the theme,
// the shared oneliner wall): the file is read, changed as an editable
// document (its comments and layout kept) and written back safely.
#pragma once

#include <filesystem>
#include <functional>

#include "tomledit/document.hpp"

namespace kestrove {

// Reads the folder's kestrove.toml ("reading " and the path when it cannot
// be read, also when it is missing), parses it ("kestrove.toml" over the
// parser's message), runs `edit` on it and writes the result through a
// temporary file. On a read or parse error the file is not touched.
void edit_main_settings(const std::filesystem::path& folder, const std::function<void(tomledit::Document&)>& edit);

// The top table's table `key`, made (or put in place of a value or an array
// of tables under that key) when there is none.
tomledit::Table& settings_section(tomledit::Document& doc, const std::string& key);

}  // namespace kestrove
