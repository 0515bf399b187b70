/*
 * Sets a boolean key in kestrove.toml by handing edit_main_settings a callback that changes the
 * parsed document before it is saved.
 */
#include "config/ibol_config.hpp"

#include "config/settings_edit.hpp"
#include "tomledit/helpers.hpp"

namespace kestrove {

void config_set_interbbs_oneliners(const std::filesystem::path& folder, bool on) {
  edit_main_settings(folder, [&](tomledit::Document& doc) {
    tomledit::toml_set_keep_decor(settings_section(doc, "oneliners"), "interbbs", tomledit::PlainValue(on));
  });
}

}  // namespace kestrove
