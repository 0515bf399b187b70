/*
 * Each settings file is read, parsed for editing and appended in the order of kConfigDocNames,
 * because ConfigDocs finds its files by place alone.
 */
#include "config/configdocs.hpp"

#include "config/config.hpp"
#include "base/error.hpp"

namespace kestrove {

ConfigDocs load_config_documents(const std::filesystem::path& folder) {
  ConfigDocs docs;
  docs.folder = folder;
  for (std::string_view name : kConfigDocNames) {
    const std::string file(name);
    auto text = with_context("reading " + file, [&] { return read_settings_file(folder / file); });
    ConfigDoc d;
    d.name = file;
    d.on_disk = text.has_value();
    d.document = with_context("in " + file, [&] { return tomledit::Document::parse(text.value_or("")); });
    // The rendered text is kept, not the raw one, so changed() starts out false.
    d.saved_text = d.document.render();
    docs.documents.push_back(std::move(d));
  }
  return docs;
}

}  // namespace kestrove
