// The feature files: areas.toml, files.toml, doors.toml, menus.toml and a
// theme's theme.toml.
#include "config/records.hpp"

namespace kestrove {

namespace te = tomledit;

namespace {

// The words that the `kind` key takes. door_record reads with this table and door_kind_name looks
// names up in it, so reading and naming agree: "rlogin" gives DoorKind::Rlogin, and that is named
// "rlogin" again. A kind added to the enum needs a row here before a file can use it.
const te::Enumeration<DoorKind>& door_kinds() {
  static const te::Enumeration<DoorKind> e{
      {"dos", DoorKind::Dos},         {"native", DoorKind::Native},   {"rlogin", DoorKind::Rlogin},
      {"telnet", DoorKind::Telnet},   {"builtin", DoorKind::Builtin}, {"bbslink", DoorKind::Bbslink},
      {"doorhub", DoorKind::Doorhub}};
  return e;
}

// Shared by door_record and door_io_name in the same way. A door that leaves `io` out keeps
// DoorIo::Stdio from its struct.
const te::Enumeration<DoorIo>& door_ios() {
  static const te::Enumeration<DoorIo> e{{"stdio", DoorIo::Stdio}, {"socket", DoorIo::Socket}};
  return e;
}

}  // namespace

std::string_view door_kind_name(DoorKind k) { return door_kinds().name_of(k); }
std::string_view door_io_name(DoorIo io) { return door_ios().name_of(io); }

// Ties each key of an area's table to the member it fills. A key left out keeps the struct's
// default, but `code` and `name` must be given. The static is built on the first call, with other
// threads waiting for it, and lasts until the program ends, so records can use one another
// whatever order the source files are initialised in. Keys stand in the struct's member order;
// where a table may be written as a bare list of values, as config.hpp tells of [servers], a key
// put in the middle would shift the places after it.
const te::Record<Area>& area_record() {
  // The ranges are narrower than the members' types: a read_level of 120 fits uint8_t but lies
  // outside 0-99, and a qwk_conf of 70000 fits uint32_t but lies outside 0-65535. Such a value is
  // refused and the default holds.
  static const te::Record<Area> r = te::Record<Area>("Area")
                                        .required("code", &Area::code, te::text)
                                        .required("name", &Area::name, te::text)
                                        .field("short_name", &Area::short_name, te::text)
                                        .field("description", &Area::description, te::text)
                                        .field("read_level", &Area::read_level, te::u8, te::within(0, 99))
                                        .field("post_level", &Area::post_level, te::u8, te::within(0, 99))
                                        .field("read_access", &Area::read_access, te::text)
                                        .field("post_access", &Area::post_access, te::text)
                                        .field("moderated", &Area::moderated, te::text)
                                        .field("ftn_network", &Area::ftn_network, te::text)
                                        .field("ftn_tag", &Area::ftn_tag, te::text)
                                        .field("qwk_hub", &Area::qwk_hub, te::text)
                                        .field("qwk_conf", &Area::qwk_conf, te::u32, te::within(0, 65535))
                                        .field("add_tagline", &Area::add_tagline, te::boolean)
                                        .field("qwk_tagline", &Area::qwk_tagline, te::text)
                                        .field("origin_line", &Area::origin_line, te::text)
                                        .field("anonymous", &Area::anonymous, te::boolean)
                                        .field("default_scan", &Area::default_scan, te::boolean)
                                        .field("max_msgs", &Area::max_msgs, te::u32, te::within(0, 9999999));
  return r;
}

// Building this record calls area_record first, so the inner record is complete before the outer
// one uses it. Nesting must stay free of circles: a record that reached itself here would enter
// its own static while that is still being built.
const te::Record<Group>& group_record() {
  static const te::Record<Group> r = te::Record<Group>("Group")
                                         .required("name", &Group::name, te::text)
                                         .field("description", &Group::description, te::text)
                                         .field("level", &Group::level, te::u8, te::within(0, 99))
                                         .field("access", &Group::access, te::text)
                                         .field("area", &Group::area, te::record_list(area_record()));
  return r;
}

// The top of areas.toml. The key is singular because the file repeats it: a [[group]] with a
// [[group.area]] below it becomes group[0].area[0]. The key is not required, so a file without
// groups gives an empty list.
const te::Record<Areas>& areas_record() {
  static const te::Record<Areas> r =
      te::Record<Areas>("Areas").field("group", &Areas::group, te::record_list(group_record()));
  return r;
}

// `path` is required along with `code` and `name`, as no default folder would suit an area. An
// upload_level left out stays at 90, while download_level stays at 0.
const te::Record<FileArea>& file_area_record() {
  static const te::Record<FileArea> r =
      te::Record<FileArea>("FileArea")
          .required("code", &FileArea::code, te::text)
          .required("name", &FileArea::name, te::text)
          .field("description", &FileArea::description, te::text)
          .required("path", &FileArea::path, te::path)
          .field("download_level", &FileArea::download_level, te::u8, te::within(0, 99))
          .field("upload_level", &FileArea::upload_level, te::u8, te::within(0, 99))
          .field("download_access", &FileArea::download_access, te::text)
          .field("upload_access", &FileArea::upload_access, te::text)
          .field("free", &FileArea::free, te::boolean);
  return r;
}

const te::Record<Files>& files_record() {
  static const te::Record<Files> r =
      te::Record<Files>("Files").field("area", &Files::area, te::record_list(file_area_record()));
  return r;
}

// Only `code` and `name` are required, so a table with just these two reads as a Dos door on Stdio
// with an empty command. What a kind needs besides is not tested here: an rlogin door without
// `host` still passes this record.
const te::Record<Door>& door_record() {
  static const te::Record<Door> r = te::Record<Door>("Door")
                                        .required("code", &Door::code, te::text)
                                        .required("name", &Door::name, te::text)
                                        .field("kind", &Door::kind, door_kinds())
                                        .field("command", &Door::command, te::text)
                                        .field("dir", &Door::dir, te::text)
                                        .field("level", &Door::level, te::u8, te::within(0, 99))
                                        .field("access", &Door::access, te::text)
                                        .field("cost", &Door::cost, te::i64)
                                        .field("sysop_only", &Door::sysop_only, te::boolean)
                                        .field("ansi_only", &Door::ansi_only, te::boolean)
                                        .field("single_node", &Door::single_node, te::boolean)
                                        .field("io", &Door::io, door_ios())
                                        .field("line_mode", &Door::line_mode, te::boolean)
                                        .field("fossil", &Door::fossil, te::boolean)
                                        .field("real_names", &Door::real_names, te::boolean)
                                        .field("cycles", &Door::cycles, te::text)
                                        .field("host", &Door::host, te::text)
                                        .field("rlogin_user", &Door::rlogin_user, te::text)
                                        .field("rlogin_server_user", &Door::rlogin_server_user, te::text)
                                        .field("rlogin_term", &Door::rlogin_term, te::text)
                                        .field("builtin", &Door::builtin, te::text);
  return r;
}

// Sections do not nest in the file: `parent` is plain text here, and whether it fits the other
// sections is left to validate_config, which sees them all. The doors do nest, as [[section.door]]
// tables, and keep their file order.
const te::Record<DoorSection>& door_section_record() {
  static const te::Record<DoorSection> r =
      te::Record<DoorSection>("DoorSection")
          .required("code", &DoorSection::code, te::text)
          .required("name", &DoorSection::name, te::text)
          .field("parent", &DoorSection::parent, te::text)
          .field("level", &DoorSection::level, te::u8, te::within(0, 99))
          .field("access", &DoorSection::access, te::text)
          .field("sysop_only", &DoorSection::sysop_only, te::boolean)
          .field("hidden", &DoorSection::hidden, te::boolean)
          .field("door", &DoorSection::door, te::record_list(door_record()));
  return r;
}

const te::Record<Doors>& doors_record() {
  static const te::Record<Doors> r = te::Record<Doors>("Doors").field(
      "section", &Doors::section, te::record_list(door_section_record()));
  return r;
}

// An item needs a key and an action; its description may stay empty. `action` is taken as plain
// text, so a misspelt one is not noticed while reading.
const te::Record<MenuItem>& menu_item_record() {
  static const te::Record<MenuItem> r = te::Record<MenuItem>("MenuItem")
                                            .required("key", &MenuItem::key, te::text)
                                            .field("description", &MenuItem::description, te::text)
                                            .required("action", &MenuItem::action, te::text)
                                            .field("access", &MenuItem::access, te::text)
                                            .field("hidden", &MenuItem::hidden, te::boolean);
  return r;
}

// Only `code` is required. A menu without [[menu.item]] tables reads as one with no items, and
// `hotkeys` is on unless the file turns it off.
const te::Record<Menu>& menu_record() {
  static const te::Record<Menu> r = te::Record<Menu>("Menu")
                                        .required("code", &Menu::code, te::text)
                                        .field("title", &Menu::title, te::text)
                                        .field("screen", &Menu::screen, te::text)
                                        .field("prompt", &Menu::prompt, te::text)
                                        .field("hotkeys", &Menu::hotkeys, te::boolean)
                                        .field("access", &Menu::access, te::text)
                                        .field("item", &Menu::item, te::record_list(menu_item_record()));
  return r;
}

// These two read a single table that is already parsed, without going through
// read_settings_document. They use the same records as parse_menus_toml, so a key added to a
// record counts for both ways of reading.
Menu menu_deserialize(const toml::node& table) { return menu_record().read(te::Value::of(table)); }
MenuItem menu_item_deserialize(const toml::node& table) { return menu_item_record().read(te::Value::of(table)); }

const te::Record<Menus>& menus_record() {
  static const te::Record<Menus> r =
      te::Record<Menus>("Menus").field("menu", &Menus::menu, te::record_list(menu_record()));
  return r;
}

// No key is required, so an empty theme.toml reads as a ThemeFile of defaults. The three text
// tables have keys of the file's own choosing: `red = "blue"` under [foreground] becomes the map
// entry "red" with the value "blue", and no name is tested here.
const te::Record<ThemeFile>& theme_file_record() {
  static const te::Record<ThemeFile> r =
      te::Record<ThemeFile>("ThemeFile")
          .field("title", &ThemeFile::title, te::text)
          .field("description", &ThemeFile::description, te::text)
          .field("foreground", &ThemeFile::foreground, te::text_table)
          .field("background", &ThemeFile::background, te::text_table)
          .field("recolour_screens", &ThemeFile::recolour_screens, te::boolean)
          .field("styles", &ThemeFile::styles, te::text_table);
  return r;
}

// Each parser differs only in the record it hands over; reading the text and wording its problems
// are shared in read_settings_document. The text carries no file name, so the caller adds it, as
// load_settings_file does with its label. Checks between tables, such as a code used twice, are
// not made here.
Areas parse_areas_toml(std::string_view text) { return read_settings_document(text, areas_record()); }
Files parse_files_toml(std::string_view text) { return read_settings_document(text, files_record()); }
Doors parse_doors_toml(std::string_view text) { return read_settings_document(text, doors_record()); }
Menus parse_menus_toml(std::string_view text) { return read_settings_document(text, menus_record()); }
ThemeFile parse_theme_toml(std::string_view text) {
  return read_settings_document(text, theme_file_record());
}

}  // namespace kestrove
