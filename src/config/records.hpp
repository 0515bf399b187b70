// The record descriptors of every settings file, for the modules that read
// single records or whole documents themselves (the configuration editor's
// check, the web menus page, the FidoNet glue that rewrites areas.toml).
#pragma once

#include <cstdint>
#include <limits>

#include "config/config.hpp"
#include "tomledit/record.hpp"

namespace kestrove {

// The limit of counts and credits that go from 0 up.
inline constexpr tomledit::Within kNotBelowZero{0, std::numeric_limits<int64_t>::max()};

// kestrove.toml
const tomledit::Record<Main>& main_record();
const tomledit::Record<Bbs>& bbs_record();
const tomledit::Record<Servers>& servers_record();
const tomledit::Record<Paths>& paths_record();
const tomledit::Record<Dosbox>& dosbox_record();
const tomledit::Record<Gazette>& gazette_record();
const tomledit::Record<Event>& event_record();
const tomledit::Record<Security>& security_record();
const tomledit::Record<Maintenance>& maintenance_record();
const tomledit::Record<Ftp>& ftp_record();
const tomledit::Record<ValidationSet>& validation_set_record();
const tomledit::Record<Question>& question_record();
const tomledit::Record<Oneliners>& oneliners_record();
const tomledit::Record<BbsLink>& bbslink_record();
const tomledit::Record<BbsList>& bbslist_record();
const tomledit::Record<BbsListService>& bbslist_service_record();
const tomledit::Record<BbsListNetwork>& bbslist_network_record();
const tomledit::Record<Uploads>& uploads_record();
const tomledit::Record<Credits>& credits_record();

// The feature files
const tomledit::Record<Areas>& areas_record();
const tomledit::Record<Group>& group_record();
const tomledit::Record<Area>& area_record();
const tomledit::Record<Files>& files_record();
const tomledit::Record<FileArea>& file_area_record();
const tomledit::Record<Doors>& doors_record();
const tomledit::Record<DoorSection>& door_section_record();
const tomledit::Record<Door>& door_record();
const tomledit::Record<Menus>& menus_record();
const tomledit::Record<Menu>& menu_record();
const tomledit::Record<MenuItem>& menu_item_record();
const tomledit::Record<ThemeFile>& theme_file_record();

// One [[menu]] table of menus.toml (or its positional form), and one item of
// a menu, read by the same rules as the whole file; the first problem is a
// tomledit::RecordError. For the pages that read single tables they edit.
Menu menu_deserialize(const toml::node& table);
MenuItem menu_item_deserialize(const toml::node& table);

// Reads a document with a record, turning every problem into an Error whose
// text is the located message.
template <class T>
T read_settings_document(std::string_view text, const tomledit::Record<T>& root) {
  try {
    return tomledit::read_document(text, root);
  } catch (const tomledit::DocumentError& e) {
    throw Error(e.what());
  }
}

}  // namespace kestrove
