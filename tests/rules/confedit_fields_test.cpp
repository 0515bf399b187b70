// The settings field kinds (shown text, write-back, checks), the field
// tables and list descriptions as data, the row texts, the door-section
// tree and the unique-code scopes; then the shared form, list and add
// dialog over a scripted terminal.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <set>

#include "rules/settings/confedit_fields.hpp"
#include "editforms/forms.hpp"
#include "rules/settings/confedit_tables.hpp"
#include "config/records.hpp"
#include "ftn/settings.hpp"
#include "qwk/net.hpp"
#include "tests/support/folder_fixture.hpp"
#include "tests/support/ui_support.hpp"
#include "tomledit/helpers.hpp"

namespace kestrove {
namespace {

namespace te = tomledit;
using boost::asio::awaitable;
using namespace testing::keys;
using testing::UiRig;

// Turns text into scripted key presses, one per byte: typed("90") gives "9" and "0". A character
// of several UTF-8 bytes would be split into several keys, so the scripts type plain ASCII.
std::vector<std::string> typed(std::string_view text) {
  std::vector<std::string> out;
  for (char ch : text) out.emplace_back(1, ch);
  return out;
}

// Strings the parts of a script together in order, so that single keys in braces, typed() and
// times() can be mixed in one list.
std::vector<std::string> join(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::vector<std::string> times(size_t n, const std::string& key) { return std::vector<std::string>(n, key); }

// Six documents from texts; an empty text is a file that isn't there.
ConfigDocs docs_of(const std::filesystem::path& folder, std::array<std::string, 6> texts) {
  // The position in the array decides which file a text stands for, and the tests below index by
  // it: 0 is kestrove.toml, 1 the message areas, 2 the file areas, 3 the doors, 4 the FTN settings
  // and 5 the QWK settings.
  ConfigDocs d;
  d.folder = folder;
  for (size_t i = 0; i < 6; ++i) {
    ConfigDoc doc;
    doc.document = te::Document::parse(texts[i]);
    // The saved text and the parsed tree come from the same string, so a document starts out with
    // no edit pending.
    doc.saved_text = texts[i];
    doc.name = std::string(kConfigDocNames[i]);
    doc.on_disk = !texts[i].empty();
    d.documents.push_back(std::move(doc));
  }
  return d;
}

// Returns a reference into the table itself, so the table must outlive it. An unknown key throws
// rather than returning some default, so a misspelt key stops the test; the check of add_keys
// further down relies on that throw.
const FieldSpec& spec_of(std::span<const FieldSpec> fields, std::string_view key) {
  for (const FieldSpec& f : fields)
    if (f.key == key) return f;
  throw std::runtime_error("no field " + std::string(key));
}

// Finds the section first and the field within it, since a key such as "name" only means something
// inside its section. The two failures throw different texts, "no section" and "no field" with the
// key.
const FieldSpec& section_field(std::string_view section, std::string_view key) {
  for (const SettingsSection& s : settings_sections())
    if (s.key == section) return spec_of(s.fields, key);
  throw std::runtime_error("no section");
}

// The form text of a key's value in `toml` (under table t).
Field shown(const FieldSpec& spec, std::string_view toml, const ConfigCodes& codes = {}) {
  // The [t] header gives the key lines a table to live in, so a case can be written as bare keys.
  // With an empty toml the table exists but the key doesn't, and the form field is then made from
  // a null value.
  te::Document d = te::Document::parse(std::string("[t]\n") + std::string(toml));
  const te::Table* t = d.root().get_table("t");
  // The null third argument means that no default from the settings is supplied, so an absent key
  // shows the default of its own field: "Yes" for a link's poll, "0" for a level.
  return make_form_field(spec, t ? t->get(spec.key) : nullptr, nullptr, codes);
}

// The table t after writing `field` over `toml`.
std::string written(const FieldSpec& spec, std::string_view toml, const Field& field) {
  te::Document d = te::Document::parse(std::string("[t]\n") + std::string(toml));
  te::Table* t = te::toml_table_at_path(d.root(), te::KeyPath().key("t"), true);
  write_field_value(*t, spec, field);
  // The whole document is rendered, not just the value, so a case also pins what happens to
  // comments, spacing and neighbouring keys.
  return d.render();
}

// A bare form field that carries only a value. Its ReadOnly kind doesn't matter for writing back:
// write_field_value goes by the kind in the spec, so the same helper serves text, numbers and
// yes/no fields.
Field with_value(std::string value) {
  Field f = form_field_new("", "", FieldKind::ReadOnly{}, "");
  f.value = std::move(value);
  return f;
}

// As with_value, for the kinds that hold several entries, zone lists and command tables: their
// lines travel in options, and value stays empty.
Field with_lines(std::vector<std::string> lines) {
  Field f = form_field_new("", "", FieldKind::ReadOnly{}, "");
  f.options = std::move(lines);
  return f;
}

// Showing a value must cope with whatever the file holds. Numbers come out without an exponent, so
// 1e15 reads 1000000000000000 and 1e-7 reads 0.0000001, and the control byte 1 is shown as the
// typable "\1". A wrong type is shown as text by a number field but counts as No in a yes/no
// field.
TEST(SettingKinds, ShownText) {
  const FieldSpec& level = spec_of(kValidationList.fields, "level");          // Number
  const FieldSpec& per_byte = section_field("credits", "per_upload_byte");     // Decimal
  const FieldSpec& ask = section_field("bbs", "ask_email");                   // YesNo
  const FieldSpec& prompt = section_field("bbs", "main_prompt");              // Text
  const FieldSpec& parent = spec_of(kDoorSectionList.fields, "parent");       // Reference
  const FieldSpec& poll = spec_of(kLinkList.fields, "poll");                  // YesNo, default true
  struct Case {
    const FieldSpec* spec;
    std::string toml;
    std::string text;
  } cases[] = {
      {&level, "", "0"},
      {&per_byte, "", "0.0"},
      {&per_byte, "per_upload_byte = 3.0\n", "3.0"},
      {&per_byte, "per_upload_byte = 1e15\n", "1000000000000000"},
      {&per_byte, "per_upload_byte = 1e-7\n", "0.0000001"},
      {&level, "level = \"abc\"\n", "abc"},     // a wrong type is shown as it is
      {&level, "[t.level]\nx = 1\n", "0"},      // a table where a value belongs
      {&ask, "ask_email = \"yes\"\n", "No"},    // a string is not a yes
      {&ask, "ask_email = true\n", "Yes"},
      {&poll, "", "Yes"},                        // its own default
      {&prompt, "main_prompt = \"\\u0001hHi\"\n", "\\1hHi"},
      {&parent, "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(shown(*c.spec, c.toml).value, c.text) << c.spec->key << " over " << c.toml;
}

// The choices are an empty entry, then the known codes in order with duplicates kept, then the
// current value if none of them matches. So GONE makes four options, while GAMES, already known,
// leaves three; without the extra entry the form could not show what the file says.
TEST(SettingKinds, ReferenceOffersAValueMissingFromTheList) {
  const FieldSpec& parent = spec_of(kDoorSectionList.fields, "parent");
  ConfigCodes codes;
  codes.sections = {"GAMES", "GAMES"};
  Field f = shown(parent, "parent = \"GONE\"\n", codes);
  const auto* choice = f.kind.get<FieldKind::Choice>();
  // This must be an ASSERT: the next check reads through the pointer, and a null one would crash
  // the whole run.
  ASSERT_NE(choice, nullptr);
  EXPECT_EQ(choice->options, (std::vector<std::string>{"", "GAMES", "GAMES", "GONE"}));
  EXPECT_EQ(shown(parent, "parent = \"GAMES\"\n", codes).kind.get<FieldKind::Choice>()->options.size(), 3u);
}

// Writing back follows the field's kind. Text keeps its leading spaces while a code is trimmed; an
// emptied optional key goes away together with its comments; an emptied reference stays as "" if
// the key was there and isn't added if it wasn't. Input that is no number removes an optional
// number but writes 0.0 for a decimal, and bad lines in a list are dropped one by one.
TEST(SettingKinds, WriteBack) {
  const FieldSpec& name = section_field("bbs", "name");                         // Text
  const FieldSpec& qwk_id = section_field("bbs", "qwk_id");                     // Code
  const FieldSpec& bad_dir = spec_of(ftn_settings_fields(), "bad_dir");         // OptionalText
  const FieldSpec& zone = spec_of(ftn_settings_fields(), "default_zone");       // OptionalNumber
  const FieldSpec& zones = spec_of(kNetworkList.fields, "zones");               // ZoneList
  const FieldSpec& testers = section_field("uploads", "test_commands");         // CommandTable
  const FieldSpec& network = spec_of(kMessageAreaList.fields, "ftn_network");   // Reference
  const FieldSpec& per_byte = section_field("credits", "per_upload_byte");      // Decimal
  const FieldSpec& level = spec_of(kValidationList.fields, "level");            // Number
  const FieldSpec& ask = section_field("bbs", "ask_email");                     // YesNo
  // toml is the table before the edit, field is what the form hands over, and text is the whole
  // document expected afterwards.
  struct Case {
    const FieldSpec* spec;
    std::string toml;
    Field field;
    std::string text;
  } cases[] = {
      {&name, "name = \"Old\"   # the board's name\n", with_value("  New"),
       "[t]\nname = \"  New\"   # the board's name\n"},
      {&name, "", with_value("a\\1b"), "[t]\nname = \"a\\u0001b\"\n"},
      {&qwk_id, "qwk_id = \"X\"\n", with_value("  KEST  "), "[t]\nqwk_id = \"KEST\"\n"},
      {&bad_dir, "a = 1\n# where bad packets go\nbad_dir = \"bad\" # note\n", with_value(""), "[t]\na = 1\n"},
      {&bad_dir, "", with_value("bad"), "[t]\nbad_dir = \"bad\"\n"},
      {&zone, "default_zone = 2\n", with_value("x"), "[t]\n"},
      {&zone, "", with_value(" -3 "), "[t]\ndefault_zone = -3\n"},
      {&zones, "zones = [2, \"x\"]\n", with_lines({"2", "x"}), "[t]\nzones = [2]\n"},
      {&testers, "", with_lines({"arj = arj t %f", "nothing"}), "[t]\ntest_commands = { arj = \"arj t %f\" }\n"},
      {&testers, "[t.test_commands]\nzip = \"unzip -t %f\"\n", with_lines({"arj = arj t %f"}),
       "[t]\n[t.test_commands]\narj = \"arj t %f\"\n"},
      {&network, "ftn_network = \"fido\" # net\n", with_value(""), "[t]\nftn_network = \"\" # net\n"},
      {&network, "", with_value(""), "[t]\n"},
      {&per_byte, "", with_value("x"), "[t]\nper_upload_byte = 0.0\n"},
      {&level, "level = \"abc\"\n", with_value("7"), "[t]\nlevel = 7\n"},
      {&ask, "ask_email = \"yes\"\n", with_value("Yes"), "[t]\nask_email = true\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(written(*c.spec, c.toml, c.field), c.text) << c.spec->key << " over " << c.toml;
}

// A check returns nothing when it accepts the text and the message to show when it refuses. The
// twenty-digit number is made only of digits but is past the largest 64-bit integer,
// 9223372036854775807, so the whole-number check has to refuse overflow as well as stray
// characters.
TEST(SettingKinds, Checks) {
  using Check = std::optional<std::string> (*)(std::string_view);
  struct Case {
    Check check;
    std::string text;
    bool ok;
  } cases[] = {
      {check_time, "23:59", true},       {check_time, "", true},
      {check_time, "24:00", false},      {check_time, "7.30", false},
      {check_whole_number, "-12", true}, {check_whole_number, "+", false},
      {check_whole_number, "-", false},  {check_whole_number, "", false},
      {check_whole_number, "12345678901234567890", false},
      {check_optional_whole_number, "", true},
      {check_optional_whole_number, "x", false},
      {check_command_entry, "arj = arj t %f", true},
      {check_command_entry, " = x", false},
      {check_command_entry, "arj", false},
      {parse_fido_address_input, "21:3/100", true},
      {parse_fido_address_input, "nowhere", false},
      {check_access_input, "", true},
  };
  for (const Case& c : cases) EXPECT_EQ(!c.check(c.text).has_value(), c.ok) << c.text;
  EXPECT_EQ(*check_time("24:00"), "Enter a time as HH:MM (24-hour), or leave it empty.");
  EXPECT_EQ(*check_whole_number("+"), "Enter a whole number.");
  // Only the start of this message is compared; what follows the colon is left open, so the
  // wording of the detail can change without touching the test.
  EXPECT_TRUE(parse_fido_address_input("x")->starts_with("Not a FidoNet address (zone:net/node): "));
}

// Section order is compared as a vector because it is the order of the menu, while the restart
// marks go into a set, where only membership counts. A field that gains or loses its mark has to
// be changed here too.
TEST(FieldTables, MenuOrderAndRestartMarks) {
  std::vector<std::string_view> order;
  std::set<std::string> restart;
  for (const SettingsSection& s : settings_sections()) {
    order.push_back(s.key);
    // The section is put in front of the key, so equal keys in two sections remain two entries, as
    // in "servers.ftp" and "paths.data".
    for (const FieldSpec& f : s.fields)
      if (f.restart) restart.insert(std::string(s.key) + "." + std::string(f.key));
  }
  EXPECT_EQ(order, (std::vector<std::string_view>{"bbs", "servers", "paths", "security", "maintenance", "credits",
                                                  "uploads", "ftp", "bbslink", "oneliners", "dosbox", "gazette"}));
  for (const FieldSpec& f : ftn_settings_fields())
    if (f.restart) restart.insert("ftn." + std::string(f.key));
  EXPECT_EQ(restart, (std::set<std::string>{"bbs.nodes", "servers.telnet", "servers.ssh", "servers.rlogin",
                                            "servers.web", "servers.ftp", "servers.binkp",
                                            "servers.ssh_logins_per_address", "paths.data", "ftn.listen",
                                            "ftn.poll_interval_mins"}));
  EXPECT_EQ(settings_sections()[0].fields.front().label, "BBS name");
  EXPECT_EQ(settings_sections()[0].fields.back().label, "Theme");

  // The restart marks collected above come from the sections and the FTN settings; for these lists
  // the rule is that no field has one.
  const TableListSpec* lists[] = {&kValidationList, &kEventList,   &kQuestionList, &kGroupList,
                                  &kMessageAreaList, &kFileAreaList, &kDoorSectionList, &kDoorList,
                                  &kNetworkList,    &kLinkList,     &kHubList,      &kConferenceList};
  for (const TableListSpec* list : lists) {
    for (const FieldSpec& f : list->fields) EXPECT_FALSE(f.restart) << f.key;
    // Every key asked on adding has its field.
    for (std::string_view k : list->add_keys) EXPECT_NO_THROW(spec_of(list->fields, k)) << k;
  }
  EXPECT_EQ(kGroupList.children.size(), 1u);
  // Children are compared by address: a list must point at the very same description that the
  // other tests and editors use, not at an equal copy.
  EXPECT_EQ(kGroupList.children[0], &kMessageAreaList);
  EXPECT_EQ(kDoorSectionList.children[0], &kDoorList);
  EXPECT_EQ(kHubList.children[0], &kConferenceList);
  EXPECT_EQ(spec_of(kLinkList.fields, "packet_password").kind.a, 8);
}

// The keys a level of the editors offers: its fields, then the keys of the
// forms and lists nested in it.
std::set<std::string> editor_keys(std::span<const FieldSpec> fields,
                                  std::span<const TableListSpec* const> children = {},
                                  std::span<const SettingsSection> sections = {}) {
  std::set<std::string> out;
  // insert reports false in its second part when the key is already in the set. One set takes
  // fields, lists and sections together, because they would all be keys of the same TOML table,
  // where a name can stand only once.
  for (const FieldSpec& f : fields) EXPECT_TRUE(out.insert(std::string(f.key)).second) << "twice: " << f.key;
  for (const TableListSpec* c : children) EXPECT_TRUE(out.insert(std::string(c->key)).second) << "twice: " << c->key;
  for (const SettingsSection& s : sections) EXPECT_TRUE(out.insert(std::string(s.key)).second) << "twice: " << s.key;
  return out;
}

// A nested list counts as one key of its parent, so kGroupList yields its own fields plus the key
// of its area list; the keys inside an area are compared in a case of their own.
std::set<std::string> editor_keys(const TableListSpec& list) { return editor_keys(list.fields, list.children); }

// Unlike section_field, an unknown section gives an empty span instead of throwing. The comparison
// then reports each loaded key as having no field, which names the trouble better than an
// exception would.
std::span<const FieldSpec> section_fields(std::string_view key) {
  for (const SettingsSection& s : settings_sections())
    if (s.key == key) return s.fields;
  return {};
}

// The editors and the settings loader agree key by key, level by level: a
// key the loader reads with no field is a setting the sysop can't reach from
// the editors, and a field the loader never reads is an edit that changes
// nothing. The keys come from the loader's own record descriptors, so a key
// added to either side alone fails here.
TEST(FieldTables, EveryLoadedKeyHasAFieldAndEveryFieldIsLoaded) {
  // These are the lists at the top level of each file. The files for areas, file areas and doors
  // have one list and no fields there, while kestrove.toml has its sections as well.
  const TableListSpec* main_lists[] = {&kValidationList, &kEventList, &kQuestionList};
  const TableListSpec* areas_lists[] = {&kGroupList};
  const TableListSpec* files_lists[] = {&kFileAreaList};
  const TableListSpec* doors_lists[] = {&kDoorSectionList};
  // where serves the failure messages and is also the first half of the names in left_to_the_file,
  // so rewording it for kestrove.toml would break the exception below.
  struct Case {
    std::string_view where;
    std::vector<std::string_view> loaded;
    std::set<std::string> edited;
  } cases[] = {
      {"kestrove.toml", main_record().keys(), editor_keys({}, main_lists, settings_sections())},
      {"[bbs]", bbs_record().keys(), editor_keys(section_fields("bbs"))},
      {"[servers]", servers_record().keys(), editor_keys(section_fields("servers"))},
      {"[paths]", paths_record().keys(), editor_keys(section_fields("paths"))},
      {"[security]", security_record().keys(), editor_keys(section_fields("security"))},
      {"[maintenance]", maintenance_record().keys(), editor_keys(section_fields("maintenance"))},
      {"[credits]", credits_record().keys(), editor_keys(section_fields("credits"))},
      {"[uploads]", uploads_record().keys(), editor_keys(section_fields("uploads"))},
      {"[ftp]", ftp_record().keys(), editor_keys(section_fields("ftp"))},
      {"[bbslink]", bbslink_record().keys(), editor_keys(section_fields("bbslink"))},
      {"[oneliners]", oneliners_record().keys(), editor_keys(section_fields("oneliners"))},
      {"[dosbox]", dosbox_record().keys(), editor_keys(section_fields("dosbox"))},
      {"[gazette]", gazette_record().keys(), editor_keys(section_fields("gazette"))},
      {"[[validation]]", validation_set_record().keys(), editor_keys(kValidationList)},
      {"[[event]]", event_record().keys(), editor_keys(kEventList)},
      {"[[newuser_question]]", question_record().keys(), editor_keys(kQuestionList)},
      {"areas.toml", areas_record().keys(), editor_keys({}, areas_lists)},
      {"areas.toml [[group]]", group_record().keys(), editor_keys(kGroupList)},
      {"areas.toml [[group.area]]", area_record().keys(), editor_keys(kMessageAreaList)},
      {"files.toml", files_record().keys(), editor_keys({}, files_lists)},
      {"files.toml [[area]]", file_area_record().keys(), editor_keys(kFileAreaList)},
      {"doors.toml", doors_record().keys(), editor_keys({}, doors_lists)},
      {"doors.toml [[section]]", door_section_record().keys(), editor_keys(kDoorSectionList)},
      {"doors.toml [[section.door]]", door_record().keys(), editor_keys(kDoorList)},
  };
  // Loaded keys the editors leave to the file itself. [bbslist] holds lists
  // of records (services, networks) inside a section, which no form edits.
  const std::set<std::string> left_to_the_file{"kestrove.toml bbslist"};
  // A copy from which each exception is struck off when its key turns up. What remains at the end
  // is an exception for a key that the loader doesn't read, so the list can't go stale unnoticed.
  std::set<std::string> unused_exceptions = left_to_the_file;
  for (const Case& c : cases) {
    EXPECT_FALSE(c.loaded.empty()) << c.where;
    const std::set<std::string> loaded(c.loaded.begin(), c.loaded.end());
    for (const std::string& k : loaded) {
      const std::string name = std::string(c.where) + " " + k;
      // An excepted key is checked the other way round: it must not have a field. Once an editor
      // offers it, the exception has to go, or a later loss of that field would pass unseen.
      if (left_to_the_file.contains(name)) {
        unused_exceptions.erase(name);
        EXPECT_FALSE(c.edited.contains(k)) << name << " has a field now: drop it from left_to_the_file";
        continue;
      }
      EXPECT_TRUE(c.edited.contains(k)) << name << ": the loader reads it, no editor field offers it";
    }
    // The opposite direction from the loop above; both are needed, since each finds only the keys
    // that are extra on its own side.
    for (const std::string& k : c.edited)
      EXPECT_TRUE(loaded.contains(k)) << c.where << " " << k << ": an editor field the loader never reads";
  }
  // The text after << is evaluated only when the check fails, and then the set has at least one
  // entry, so begin() is never dereferenced on an empty set.
  EXPECT_TRUE(unused_exceptions.empty()) << *unused_exceptions.begin() << " is no key the loader reads";
}

// One table of a settings file as TOML text: its header, then its keys, the
// probed one given a value no reader of any kind takes (in place of the
// key's own value when the table holds it).
std::string table_text(std::string_view header, std::vector<std::pair<std::string, std::string>> keys,
                       std::string_view probed = {}) {
  constexpr std::string_view kNoKindTakes = "{ probe = 1 }";
  bool placed = false;
  // keys was taken by value, so replacing a value changes only this call's copy and the shared
  // base lists stay as they are for the next probe.
  for (auto& [k, v] : keys)
    if (k == probed) v = std::string(kNoKindTakes), placed = true;
  // A key already in the table had its value replaced above; adding it again would make a
  // duplicate key, which TOML forbids, and the load could then be refused without the field being
  // read at all. For a link probed with "poll", the line "poll = { probe = 1 }" is added at the
  // end.
  if (!probed.empty() && !placed) keys.emplace_back(std::string(probed), std::string(kNoKindTakes));
  std::string out = header.empty() ? "" : std::string(header) + "\n";
  for (const auto& [k, v] : keys) out += k + " = " + v + "\n";
  return out;
}

// ftn.toml and qwk.toml are read by their own libraries, whose descriptors
// stay inside them; there every field is sent, over a file that loads, a
// value no reader takes, and the load must refuse it by the key's name. A
// field the loader never reads loads silently and fails here.
TEST(FieldTables, EveryNetworkFileFieldIsLoaded) {
  using Keys = std::vector<std::pair<std::string, std::string>>;
  // These lists hold enough for each file to load without a probe. If the loader comes to require
  // another key, it has to be added here, or the check of the unprobed file fails before any field
  // is tried.
  const Keys ftn_top{{"system_name", "\"Harbour\""}, {"sysop", "\"Keeper\""}, {"inbound", "\"in\""},
                     {"secure_inbound", "\"sec\""},  {"outbound", "\"out\""}, {"temp", "\"tmp\""},
                     {"origin", "\"The quay\""}};
  const Keys network{{"name", "\"fsx\""}, {"address", "\"21:1/100\""}};
  // The link names the network defined just above it, "fsx", so the two values have to change
  // together.
  const Keys link{{"network", "\"fsx\""}, {"address", "\"21:1/1\""}};
  const Keys node{{"qwk_id", "\"HARBOUR\""}, {"bbs_name", "\"Harbour\""}, {"inet_addr", "\"bbs.example\""},
                  {"work_dir", "\"qwk\""}};
  const Keys hub{{"id", "\"VERT\""}, {"host", "\"hub.example\""}, {"password", "\"pw\""}};
  const Keys conference{{"number", "7"}, {"area", "\"GENERAL\""}};
  auto ftn = [&](std::string_view top, std::string_view net, std::string_view lnk) {
    // The top keys have no header and must come first: in TOML, a key written after a [[network]]
    // header would belong to that network.
    return table_text("", ftn_top, top) + table_text("[[network]]", network, net) + table_text("[[link]]", link, lnk);
  };
  // Builds qwk.toml with at most one probe, the other two arguments being left empty. The
  // conference has to follow the hub, because [[hub.conference]] attaches to the last [[hub]]
  // written before it.
  auto qwk = [&](std::string_view nod, std::string_view hb, std::string_view conf) {
    return table_text("[node]", node, nod) + table_text("[[hub]]", hub, hb) +
           table_text("[[hub.conference]]", conference, conf);
  };
  // text makes the file with one key probed, and load runs the library's parser over it; the
  // parsed result is thrown away, since only a refusal matters.
  struct Case {
    std::string_view where;
    std::span<const FieldSpec> fields;
    std::function<std::string(std::string_view)> text;
    std::function<void(std::string_view)> load;
  } cases[] = {
      {"ftn.toml", ftn_settings_fields(), [&](std::string_view k) { return ftn(k, {}, {}); },
       [](std::string_view t) { ftn::ftn_config_parse(t); }},
      {"ftn.toml [[network]]", kNetworkList.fields, [&](std::string_view k) { return ftn({}, k, {}); },
       [](std::string_view t) { ftn::ftn_config_parse(t); }},
      {"ftn.toml [[link]]", kLinkList.fields, [&](std::string_view k) { return ftn({}, {}, k); },
       [](std::string_view t) { ftn::ftn_config_parse(t); }},
      {"qwk.toml [node]", qwk_node_fields(), [&](std::string_view k) { return qwk(k, {}, {}); },
       [](std::string_view t) { qwk::qwk_config_parse(t); }},
      {"qwk.toml [[hub]]", kHubList.fields, [&](std::string_view k) { return qwk({}, k, {}); },
       [](std::string_view t) { qwk::qwk_config_parse(t); }},
      {"qwk.toml [[hub.conference]]", kConferenceList.fields, [&](std::string_view k) { return qwk({}, {}, k); },
       [](std::string_view t) { qwk::qwk_config_parse(t); }},
  };
  for (const Case& c : cases) {
    // The unprobed file must load first. Otherwise a refusal further down might come from the base
    // text and say nothing about the probed field.
    ASSERT_NO_THROW(c.load(c.text({}))) << c.where << ": the file without a probe loads:\n" << c.text({});
    EXPECT_FALSE(c.fields.empty()) << c.where;
    for (const FieldSpec& f : c.fields) {
      std::string refused;
      try {
        c.load(c.text(f.key));
      } catch (const std::exception& e) {
        refused = e.what();
      }
      // If the load succeeded, refused is still empty, the key isn't found in it and the check
      // fails. A refusal for some other reason fails as well, unless its message happens to
      // contain the key.
      EXPECT_NE(refused.find(std::string(f.key)), std::string::npos)
          << c.where << " " << f.key << ": an editor field the loader never reads (refusal: " << refused << ")";
    }
  }
}

// The second argument is the value from the file and the third the value from the default
// settings. With both null the field falls back on the default in its own description, which is
// how the link cases and sysop_aliases get theirs.
TEST(FieldTables, DefaultsShownForAbsentKeys) {
  // A section of kestrove.toml shows the main settings' defaults; a new link
  // shows its own.
  te::Table defaults = defaults_document();
  const te::Table* servers = defaults.get_table("servers");
  ASSERT_NE(servers, nullptr);
  const FieldSpec& auto_door = section_field("servers", "rlogin_auto_door");
  EXPECT_EQ(make_form_field(auto_door, nullptr, servers->get("rlogin_auto_door"), {}).value, "Yes");
  const te::Table* bbs = defaults.get_table("bbs");
  ASSERT_NE(bbs, nullptr);
  EXPECT_FALSE(make_form_field(section_field("bbs", "name"), nullptr, bbs->get("name"), {}).value.empty());
  // The star after the label marks a setting that needs a restart; bbs.nodes is among the restart
  // keys pinned in MenuOrderAndRestartMarks.
  EXPECT_EQ(make_form_field(section_field("bbs", "nodes"), nullptr, nullptr, {}).label, "Nodes *");
  struct Case {
    std::string_view key;
    std::string text;
  } link_cases[] = {{"archive", "none"}, {"flavour", "normal"}, {"poll", "Yes"}, {"route_netmail", "Yes"},
                    {"allow_plain", "Yes"}};
  for (const Case& c : link_cases)
    EXPECT_EQ(make_form_field(spec_of(kLinkList.fields, c.key), nullptr, nullptr, {}).value, c.text) << c.key;
  // A field with several entries shows its default in options, not in value.
  EXPECT_EQ(make_form_field(spec_of(ftn_settings_fields(), "sysop_aliases"), nullptr, nullptr, {}).options,
            (std::vector<std::string>{"Sysop"}));
}

TEST(RowTexts, EveryList) {
  struct Case {
    std::string (*fn)(const te::Table&);
    std::string toml;
    std::string row;
  } cases[] = {
      {validation_row_text, "name = \"Full\"\nlevel = 50\n", "Full                           level 50"},
      {validation_row_text, "name = \"Odd\"\nlevel = true\n", "Odd                            level "},
      {hub_row_text, "id = \"VERT\"\nhost = \"v.example\"\n", "VERT       v.example"},
      {area_row_text, "code = \"GEN\"\nname = \"General\"\nftn_network = \"fido\"\nftn_tag = \"G\"\nqwk_hub = \"V\"\n",
       "GEN              General  [fido G]"},
      {area_row_text, "code = \"GEN\"\nname = \"General\"\nqwk_hub = \"V\"\nqwk_conf = 3\n",
       "GEN              General  [V 3]"},
      {area_row_text, "code = \"GEN\"\nname = \"General\"\n", "GEN              General"},
      {conference_row_text, "number = \"12\"\narea = \"GEN\"\n", "    12  GEN"},
      {door_row_text, "code = \"LORD\"\nname = \"Legend\"\n", "LORD             Legend  (dos)"},
      {link_row_text, "address = \"21:1/100\"\nnetwork = \"fsx\"\nhost = \"h\"\n",
       "21:1/100             fsx        h"},
      {group_row_text, "name = \"Local\"\n", "Local"},
      {event_row_text, "name = \"toss\"\nrun = \"ftn-toss\"\n", "toss                 every  min     ftn-toss"},
      {event_row_text, "name = \"toss\"\ntime = \"\"\nevery_minutes = 5\nrun = \"x\"\n",
       "toss                 every 5 min    x"},
      {event_row_text, "name = \"n\"\ntime = \"03:00\"\nrun = \"x\"\n", "n                    03:00          x"},
      {network_row_text, "name = \"fsxnet\"\naddress = \"21:3/211\"\n", "fsxnet           21:3/211"},
      {question_row_text, "prompt = \"Why?\"\n", "Why?  (text)"},
      {code_name_row_text, "code = \"ABCDEFGHIJKLMNOPQ\"\nname = \"Long\"\n", "ABCDEFGHIJKLMNOPQ Long"},
      {code_name_row_text, "code = \"Ü\"\nname = \"x\"\n", "Ü                x"},
  };
  for (const Case& c : cases) {
    // The row functions take one table, so each case puts the keys of a single entry at the root
    // of a small document.
    te::Document d = te::Document::parse(c.toml);
    EXPECT_EQ(c.fn(d.root()), c.row) << c.toml;
  }
}

TEST(RowTexts, NounsAndFirstPieces) {
  const std::pair<std::string_view, std::string_view> nouns[] = {
      {"QWK hubs", "Hub"},       {"Door sections", "Section"}, {"Doors", "Door"},
      {"Conferences", "Conference"}, {"Links (uplinks and downlinks)", "Link"},
      {"Quick validation sets", "Validation set"}, {"File areas", "File area"}};
  for (const auto& [title, noun] : nouns) EXPECT_EQ(list_item_noun(title), noun);
  // The first piece ends where at least two spaces follow. A code that fills its column has only
  // one space after it, so in the second case the whole row comes back.
  EXPECT_EQ(row_first_piece("GAMES            Games"), "GAMES");
  EXPECT_EQ(row_first_piece("ABCDEFGHIJKLMNOPQ Long name"), "ABCDEFGHIJKLMNOPQ Long name");
}

// Each pair holds a section's index in the file's array and its depth in the display. In the first
// case NEW and OLD both come under GAMES, because the parent " games " is trimmed and compared
// without regard to case, giving indexes 0, 1, 3 and then 2 for MISC.
TEST(DoorSectionTree, Order) {
  // Makes a doors file from pairs of code and parent; an empty parent writes no parent key at all,
  // which is what marks a top section here.
  auto sections = [](std::vector<std::pair<std::string, std::string>> cp) {
    std::string text;
    for (const auto& [code, parent] : cp) {
      text += "[[section]]\ncode = \"" + code + "\"\n";
      if (!parent.empty()) text += "parent = \"" + parent + "\"\n";
    }
    return te::Document::parse(text);
  };
  using Tree = std::vector<std::pair<size_t, unsigned>>;
  struct Case {
    std::vector<std::pair<std::string, std::string>> sections;
    Tree tree;
  } cases[] = {
      // Siblings keep array order, each followed by its sub-tree.
      {{{"GAMES", ""}, {"NEW", " games "}, {"MISC", ""}, {"OLD", "GAMES"}}, {{0, 0}, {1, 1}, {3, 1}, {2, 0}}},
      // A code with a leading space is nobody's parent.
      {{{" A", ""}, {"B", "A"}}, {{0, 0}, {1, 0}}},
      // A loop, a self-parent and an orphan follow the tree, flat.
      {{{"A", "B"}, {"B", "A"}, {"C", "C"}, {"TOP", ""}, {"D", "NONE"}, {"E", "D"}},
       {{3, 0}, {0, 0}, {1, 0}, {2, 0}, {4, 0}, {5, 0}}},
      // Two sections with one code are each listed once.
      {{{"X", ""}, {"X", ""}, {"Y", "X"}}, {{0, 0}, {2, 1}, {1, 0}}},
  };
  for (const Case& c : cases) EXPECT_EQ(door_section_tree(sections(c.sections)), c.tree);
  // A chain 40 deep stops at depth 31; the rest follow at depth 0.
  std::vector<std::pair<std::string, std::string>> chain;
  // S0 has no parent and each later section names the one before, so without a limit section i
  // would stand at depth i, up to 39 for the last.
  for (int i = 0; i < 40; ++i) chain.emplace_back("S" + std::to_string(i), i ? "S" + std::to_string(i - 1) : "");
  const Tree deep = door_section_tree(sections(chain));
  // All forty must be listed even past the depth limit, since a section that drops out of the tree
  // could no longer be reached in the editor. The indexing below also needs the full size.
  ASSERT_EQ(deep.size(), 40u);
  EXPECT_EQ(deep[31], (std::pair<size_t, unsigned>{31, 31}));
  EXPECT_EQ(deep[32], (std::pair<size_t, unsigned>{32, 0}));
  EXPECT_EQ(deep[39], (std::pair<size_t, unsigned>{39, 0}));
  // A plain value where the array of sections belongs gives an empty tree, not an error.
  EXPECT_TRUE(door_section_tree(te::Document::parse("section = 1\n")).empty());
}

// Each test gets a fresh temporary folder for its documents, as gtest builds a new fixture object
// for every test.
class SettingsDocs : public ::testing::Test {
 protected:
  fixture::TempFolder folder;
  // The empty path stands for the root of a document; the list editors are given it for lists that
  // lie at the top level of their file.
  const te::KeyPath top;
};

// Collecting skips entries whose code is absent or empty, turns the number 7 into the text "7",
// and keeps both GAMES entries. How far a code must be unique differs by list: area and door codes
// across their whole file, conference numbers only within one hub.
TEST_F(SettingsDocs, CodesAndTheirUniqueScopes) {
  ConfigDocs docs = docs_of(folder.path(),
                            {"",
                             "[[group]]\nname = \"Local\"\n[[group.area]]\ncode = \"GENERAL\"\n"
                             "[[group]]\nname = \"Net\"\n[[group.area]]\ncode = 7\n[[group.area]]\nname = \"nocode\"\n",
                             "[[area]]\ncode = \"UPLOADS\"\n",
                             "[[section]]\ncode = \"GAMES\"\n[[section.door]]\ncode = \"LORD\"\n"
                             "[[section]]\ncode = \"GAMES\"\n[[section]]\ncode = \"\"\n",
                             "[[network]]\nname = \"fsx\"\n[[network]]\nname = \"\"\n[[network]]\naddress = \"1:1/1\"\n",
                             "[[hub]]\nid = \"VERT\"\n[[hub.conference]]\nnumber = 5\n[[hub]]\nid = \"DOVE\"\n"});
  const ConfigCodes c = collect_config_codes(docs);
  EXPECT_EQ(c.areas, (std::vector<std::string>{"GENERAL", "7"}));
  EXPECT_EQ(c.networks, (std::vector<std::string>{"fsx"}));
  EXPECT_EQ(c.hubs, (std::vector<std::string>{"VERT", "DOVE"}));
  EXPECT_EQ(c.sections, (std::vector<std::string>{"GAMES", "GAMES"}));
  EXPECT_FALSE(c.themes.empty());

  // Indexes count from 0, so this is the area list of the second group. GENERAL lies in the first
  // one, and finding it from here shows that the search covers all groups.
  const te::KeyPath group1 = te::KeyPath().key("group").index(1).key("area");
  const te::KeyPath hub0 = te::KeyPath().key("hub").index(0).key("conference");
  const te::KeyPath hub1 = te::KeyPath().key("hub").index(1).key("conference");
  const te::KeyPath section1 = te::KeyPath().key("section").index(1).key("door");
  struct Case {
    const TableListSpec* spec;
    std::string value;
    te::KeyPath path;
    bool taken;
  } cases[] = {
      {&kMessageAreaList, "general", group1, true},  // any group counts
      {&kMessageAreaList, "GENERALS", group1, false},
      {&kFileAreaList, "general", te::KeyPath().key("area"), false},  // message codes don't count
      {&kFileAreaList, "uploads", te::KeyPath().key("area"), true},
      {&kDoorList, "lord", section1, true},  // any section counts
      {&kConferenceList, "5", hub0, true},
      {&kConferenceList, "5", hub1, false},  // only the same hub
      {&kGroupList, "LOCAL", te::KeyPath().key("group"), true},
      {&kValidationList, "x", te::KeyPath().key("validation"), false},  // no unique key
  };
  // Most values are typed in another case than the stored code, as "lord" for LORD, so this also
  // pins that the comparison ignores case.
  for (const Case& k : cases) EXPECT_EQ(config_code_in_use(*k.spec, k.value, docs, k.path), k.taken) << k.value;
}

// ---- The shared screens over a scripted terminal ----

TEST_F(SettingsDocs, AddingIntoAMissingArrayAndAfterTheBar) {
  // An empty kestrove.toml: Insert makes the array; the level is asked
  // again after 100 with 100 still in the box; then a second set goes
  // after the highlighted first one.
  ConfigDocs docs = docs_of(folder.path(), {"# main\n", "", "", "", "", ""});
  // After "100" is refused, one Enter closes the message and three Backspaces empty the box before
  // 90 is typed. Each completed add opens the new entry's form, which the following Esc leaves.
  // The last Insert is cancelled by its own Esc, so only two sets may be stored, and a final Esc
  // closes the list.
  UiRig rig(join({{insert}, typed("Sysop"), {enter}, typed("100"), {enter}, {enter},
                  {backspace, backspace, backspace}, typed("90"), {enter}, {esc},
                  {home, insert}, typed("Guest"), {enter}, typed("5"), {enter}, {esc},
                  {insert}, {esc}, {esc}}));
  rig.run([&](UiScreen& s) -> awaitable<void> {
    co_await edit_table_list(s, docs, top, kValidationList);
  });
  // These texts have left the screen by the end of the script, so the rig is asked whether they
  // were shown at some time during the run.
  EXPECT_TRUE(rig.ever_showed("Enter a number from 0 to 99."));
  EXPECT_TRUE(rig.ever_showed("Level: 100"));
  EXPECT_TRUE(rig.ever_showed("New validation set"));
  EXPECT_EQ(docs.documents[0].document.render(),
            "# main\n[[validation]]\nname = \"Sysop\"\nlevel = 90\n\n[[validation]]\nname = \"Guest\"\nlevel = 5\n");
}

// The typed "uploads" clashes with UPLOADS whatever its case. Enter closes the message, seven
// Backspaces clear the seven letters still in the box, and "misc" is accepted and stored as MISC;
// the name and the path keep the case they were typed in.
TEST_F(SettingsDocs, UniqueCodeIsAskedAgain) {
  ConfigDocs docs = docs_of(folder.path(), {"", "", "[[area]]\ncode = \"UPLOADS\"\nname = \"Up\"\npath = \"up\"\n",
                                            "", "", ""});
  UiRig rig(join({{insert}, typed("uploads"), {enter}, {enter}, times(7, backspace), typed("misc"), {enter},
                  typed("Misc"), {enter}, typed("misc"), {enter}, {esc}, {esc}}));
  rig.run([&](UiScreen& s) -> awaitable<void> { co_await edit_table_list(s, docs, top, kFileAreaList); });
  EXPECT_TRUE(rig.ever_showed("Code UPLOADS is already used."));
  EXPECT_EQ(docs.documents[2].document.render(),
            "[[area]]\ncode = \"UPLOADS\"\nname = \"Up\"\npath = \"up\"\n\n"
            "[[area]]\ncode = \"MISC\"\nname = \"Misc\"\npath = \"misc\"\n");
}

// A link refers to a network by name, so with none defined Insert gives a message instead of the
// add dialog. The Enter closes that message, the Esc leaves the list, and the file must not count
// as changed.
TEST_F(SettingsDocs, ALinkNeedsANetworkFirst) {
  ConfigDocs docs = docs_of(folder.path(), {"", "", "", "", "inbound = \"in\"\n", ""});
  UiRig rig(join({{insert}, {enter}, {esc}}));
  rig.run([&](UiScreen& s) -> awaitable<void> { co_await edit_table_list(s, docs, top, kLinkList); });
  EXPECT_TRUE(rig.ever_showed("Set up the network first."));
  EXPECT_FALSE(docs.documents[4].changed());
}

// A move swaps two places in the array and leaves everything between them alone. From A, A1, B, A2
// the "-" gives A, A2, B, A1, and the "+" on A then gives B, A2, A, A1. The children need no move
// of their own, since they follow their parent by code.
TEST_F(SettingsDocs, TreeMovesTradeSiblingsOnly) {
  const std::string text =
      "[[section]]\ncode = \"A\"\n[[section]]\ncode = \"A1\"\nparent = \"A\"\n"
      "[[section]]\ncode = \"B\"\n[[section]]\ncode = \"A2\"\nparent = \"A\"\n";
  ConfigDocs docs = docs_of(folder.path(), {"", "", "", text, "", ""});
  // Display: A, A1, A2, B. On A2 "+" finds nothing (B is shallower); "-"
  // trades A2 with A1; then A (first row) "+" trades with B.
  UiRig rig(join({{down, down, "+", "-", home, "+", esc}}));
  rig.run([&](UiScreen& s) -> awaitable<void> { co_await edit_table_list(s, docs, top, kDoorSectionList); });
  std::vector<std::string> codes;
  for (const te::Table& t : *docs.documents[3].document.root().get_array_of_tables("section"))
    codes.push_back(te::toml_value_text(t, "code"));
  EXPECT_EQ(codes, (std::vector<std::string>{"B", "A2", "A", "A1"}));
  // A section at depth 1 is drawn indented and with an arrow, which shows that the list displays
  // the tree and not the bare array.
  EXPECT_TRUE(rig.ever_showed("  \u00bb A1"));
  // The text follows the array's new order.
  const std::string out = docs.documents[3].document.render();
  EXPECT_LT(out.find("code = \"B\""), out.find("code = \"A2\""));
  EXPECT_LT(out.find("code = \"A2\""), out.find("code = \"A\"\n"));
}

TEST_F(SettingsDocs, FormWritesAMissingSectionAndMarksRestarts) {
  ConfigDocs docs = docs_of(folder.path(), {"# top\n[bbs]\nname = \"X\" # ours\n", "", "", "", "", ""});
  // Nodes (row 6) to 7, then 9; then the first Gazette switch (on by default).
  UiRig rig(join({times(5, down), {enter}, times(4, backspace), typed("7"), {enter}, {enter}, times(4, backspace),
                  typed("9"), {enter}, {esc}, {enter}, {esc}}));
  // The numbers are places in the menu order that MenuOrderAndRestartMarks pins: 0 is bbs and 11
  // is gazette. A section added before gazette would shift the second one.
  const SettingsSection& bbs = settings_sections()[0];
  const SettingsSection& gazette = settings_sections()[11];
  rig.run([&](UiScreen& s) -> awaitable<void> {
    // The paths, titles and the empty child list are locals of the coroutine, so they stay alive
    // while a form is suspended waiting for keys.
    const te::KeyPath bbs_path = te::KeyPath().key("bbs"), gazette_path = te::KeyPath().key("gazette");
    std::string bbs_title(bbs.title), gazette_title(gazette.title);
    const std::span<const TableListSpec* const> none;
    co_await edit_table_fields(s, docs, bbs_path, bbs_title, bbs.fields, none, 0);
    co_await edit_table_fields(s, docs, gazette_path, gazette_title, gazette.fields, none, 0);
  });
  // Each edit of a restart field adds its label, so changing Nodes to 7 and then to 9 lists it
  // twice; duplicates are not merged at this point.
  EXPECT_EQ(docs.restart_labels, (std::vector<std::string>{"Nodes", "Nodes"}));
  // The later edit replaced the 7, the comment after the name survived, and [gazette] was created
  // at the end with only the one key that was changed.
  EXPECT_EQ(docs.documents[0].document.render(), "# top\n[bbs]\nname = \"X\" # ours\nnodes = 9\n\n[gazette]\nenabled = false\n");
}

// The first answer is No, so the same row is still there to be removed by the second Del and Yes.
// Had the moves at either end wrapped round, the highlighted row would no longer be A and the
// wrong area would be gone at the end.
TEST_F(SettingsDocs, RemovingAsksWithTheRowClipped) {
  const std::string text =
      "[[area]]\ncode = \"A\"\nname = \"A name long enough to pass forty characters\"\n"
      "[[area]]\ncode = \"B\"\nname = \"Bee\"\n";
  ConfigDocs docs = docs_of(folder.path(), {"", "", text, "", "", ""});
  // "-" on the first row and "+" on the last do nothing; No keeps A; Yes
  // removes it.
  UiRig rig(join({{"-", end, "+", home, del, "N", del, "Y", esc}}));
  rig.run([&](UiScreen& s) -> awaitable<void> { co_await edit_table_list(s, docs, top, kFileAreaList); });
  // The question shows the row cut to forty characters: the padded code takes 17, "A name long
  // enough to " takes 22, and the arrow that marks the cut is the last one.
  EXPECT_TRUE(rig.ever_showed("Remove A                A name long enough to \u00bb?"));
  EXPECT_EQ(docs.documents[2].document.render(), "[[area]]\ncode = \"B\"\nname = \"Bee\"\n");
}

// Ctrl+U empties the box before the new text is typed. The bar stays on the QWK id after it is
// saved, so a single Up reaches Location. The id's comment survives the change, and location,
// absent until then, is added after the existing key.
TEST_F(SettingsDocs, TypedCodesAreCapitalsAndTrimmedTextIsNot) {
  ConfigDocs docs = docs_of(folder.path(), {"[bbs]\nqwk_id = \"OLD\" # id\n", "", "", "", "", ""});
  // QWK id (row 4): "  kest "; Location (row 3): "  Quay".
  UiRig rig(join({{down, down, down, enter, ctrl('U')}, typed("  kest "), {enter},
                  {up, enter, ctrl('U')}, typed("  Quay"), {enter, esc}}));
  const SettingsSection& bbs = settings_sections()[0];
  rig.run([&](UiScreen& s) -> awaitable<void> {
    const te::KeyPath path = te::KeyPath().key("bbs");
    std::string title(bbs.title);
    const std::span<const TableListSpec* const> none;
    co_await edit_table_fields(s, docs, path, title, bbs.fields, none, 0);
  });
  EXPECT_EQ(docs.documents[0].document.render(), "[bbs]\nqwk_id = \"KEST\" # id\nlocation = \"  Quay\"\n");
}

// The four Escs leave, in turn, the new area's form, the area list, the group's form and the group
// list. One fewer would leave the editor waiting for a key the script doesn't have.
TEST_F(SettingsDocs, ChildLineCountsAndOpensTheNestedList) {
  ConfigDocs docs = docs_of(folder.path(), {"", "[[group]]\nname = \"Local\"\n", "", "", "", ""});
  // Open the group, its areas line (after the 4 fields), add GENERAL.
  UiRig rig(join({{enter}, times(4, down), {enter}, {insert}, typed("general"), {enter}, typed("General"), {enter},
                  {esc}, {esc}, {esc}, {esc}}));
  rig.run([&](UiScreen& s) -> awaitable<void> { co_await edit_table_list(s, docs, top, kGroupList); });
  EXPECT_TRUE(rig.ever_showed("Message areas"));
  // The child line has to show 0 before the area is added and 1 after the return from the nested
  // list, so its count must be worked out again and not kept from when the form was opened.
  EXPECT_TRUE(rig.ever_showed("0 \u00bb"));
  EXPECT_TRUE(rig.ever_showed("1 \u00bb"));
  EXPECT_EQ(docs.documents[1].document.render(),
            "[[group]]\nname = \"Local\"\n\n[[group.area]]\ncode = \"GENERAL\"\nname = \"General\"\n");
}

TEST_F(SettingsDocs, AValueWhereATableBelongsIsKept) {
  // [bbs] is a plain value and `group` an inline array of tables: the form
  // shows the defaults and writes nothing; the list is empty and stores
  // nothing; every other key stays.
  const std::string main = "bbs = 1 # odd\nother = 2\n";
  const std::string areas = "group = [{ name = \"x\" }]\n";
  ConfigDocs docs = docs_of(folder.path(), {main, areas, "", "", "", ""});
  // The first half types a Z into the board's name and leaves the form. The second tries to add a
  // group called Local; its second Enter closes the message that nothing was added, and the last
  // Esc leaves the list.
  UiRig rig(join({{enter}, typed("Z"), {enter, esc}, {insert}, typed("Local"), {enter, enter, esc}}));
  const SettingsSection& bbs = settings_sections()[0];
  rig.run([&](UiScreen& s) -> awaitable<void> {
    const te::KeyPath path = te::KeyPath().key("bbs");
    std::string title(bbs.title);
    const std::span<const TableListSpec* const> none;
    co_await edit_table_fields(s, docs, path, title, bbs.fields, none, 0);
    co_await edit_table_list(s, docs, top, kGroupList);
  });
  EXPECT_TRUE(rig.ever_showed("(none: press Insert to add)"));
  EXPECT_TRUE(rig.ever_showed("nothing was added"));
  // Both files are compared with their original text in full, so even a change of spacing or a
  // lost comment would show up.
  EXPECT_EQ(docs.documents[0].document.render(), main);
  EXPECT_EQ(docs.documents[1].document.render(), areas);
}

}  // namespace
}  // namespace kestrove
