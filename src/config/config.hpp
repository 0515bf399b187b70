// The loaded settings: the main settings file kestrove.toml (`Main` and its
// sections), the feature files areas.toml, files.toml and doors.toml, and the
// folder accessors every module uses. menus.toml and a theme's theme.toml are
// read by their own readers here, each time their users need them.
//
// Every record is a plain value; a `Config` is built whole by `load_config`
// and never changed afterwards (a reload builds a new one).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tomledit {
struct RefusedValue;
}

namespace kestrove {

// ---- kestrove.toml ---------------------------------------------------------

struct Bbs {
  std::string name = "Kestrove BBS";
  std::string sysop = "Sysop";
  std::string location = "Somewhere";
  std::string qwk_id = "KESTROVE";
  std::string hostname = "localhost";
  std::string theme;
  uint16_t nodes = 8;
  uint8_t new_user_level = 50;
  uint32_t new_user_minutes = 240;
  uint32_t max_calls_per_day = 50;
  bool ask_real_name = true;
  bool ask_location = true;
  bool ask_email = false;
  std::string new_user_password;
  uint32_t idle_warn_minutes = 4;
  uint32_t idle_hangup_minutes = 5;
  // Ctrl-A coded prompts of the built-in menus (\001 is the Ctrl-A byte).
  std::string main_prompt =
      "\001n\001h\001y\xE2\x96\xA0 \001wMain \001y\xE2\x96\xA0 \001n\001c@TLEFT@ \001h[\001n\001c@GN@"
      "\001h] \001n\001c@GRP@ \001h[\001n\001c@SN@\001h] \001n\001c@SUB@\001h: \001n";
  std::string file_prompt =
      "\001n\001h\001y\xE2\x96\xA0 \001wFile \001y\xE2\x96\xA0 \001n\001c@TLEFT@ \001h(\001n\001c@DIRL@"
      "\001h) \001n\001c@DIR@\001h: \001n";
  std::vector<std::string> logon;
  std::string timezone_name;
  bool builtin_shell = true;
  std::string main_menu;
  std::string poll_access = "!GUEST";
  uint8_t expired_level = 10;
  std::string default_editor = "full";
  bool operator==(const Bbs&) const = default;
};

struct Servers {
  std::string telnet = "0.0.0.0:2323";
  std::string ssh = "0.0.0.0:2222";
  std::string rlogin;
  std::string web = "0.0.0.0:8099";
  std::string binkp;  // kept, used by nothing: the mailer listens as ftn.toml says
  std::string ftp;
  std::vector<std::string> rlogin_allow;
  bool rlogin_trust = false;
  bool web_terminal = true;
  std::vector<std::string> trusted_proxies;
  bool rlogin_auto_door = true;
  // Keys of our own come after the eleven above, so that the array form of
  // the table ([servers] as a list of values) keeps its places.
  // Callers still logging in from one address at once; 0: no cap of its
  // own (the listener's overall cap still holds).
  uint32_t ssh_logins_per_address = 4;
  // Nodes one address (an IPv6 /64) may hold at once over telnet, rlogin,
  // SSH and the web terminal, logged on or not; a logged-on sysop's nodes
  // are not counted. 0: no cap. The default leaves room for a household
  // behind one router.
  uint32_t nodes_per_address = 4;
  // Web connections one address (the client behind a listed proxy) holds
  // at once, and of them still sending a request's head or body; the
  // machine's own address and the listed proxies are held to neither. 0:
  // no cap of its own (the site's overall cap still holds).
  uint32_t web_connections_per_address = 32;
  uint32_t web_sending_per_address = 8;
  bool operator==(const Servers&) const = default;
};

// Folder paths as the file gives them; the accessors below resolve them.
struct Paths {
  std::string screens = "screens";
  std::string text = "text";
  std::string data = "data";
  std::string files = "files";
  std::string nodes = "nodes";
  std::string xtrn = "xtrn";
  std::string menus = "menus";
  std::string logs = "logs";
  std::string temp = "temp";
  bool operator==(const Paths&) const = default;
};

struct Dosbox {
  std::string program = "C:\\DOSBox-X\\dosbox-x.exe";
  std::string cycles = "max";
  uint32_t memsize = 16;
  std::string dos_dir = "dos";  // a path, resolved with resolve_bbs_path
  uint64_t connect_timeout = 20;
  std::vector<std::string> extra_conf;
  uint64_t hangup_grace_secs = 120;
  bool operator==(const Dosbox&) const = default;
};

struct Gazette {
  bool enabled = true;
  std::string title = "T H E   B B S   G A Z E T T E";
  std::string subtitle = "All the news from @BBS@";
  std::string lord_news;  // a path, resolved with resolve_bbs_path
  std::string lord_news_title = "LORD";
  uint64_t lord_news_lines = 4;
  std::string ec_maint_utc;
  std::vector<std::string> notes;
  bool operator==(const Gazette&) const = default;
};

// A timed event; `name` and `run` must be given in the file.
struct Event {
  std::string name;
  std::string time;
  uint32_t every_minutes = 0;
  std::string run;
  std::string dir;
  bool dos = false;
  bool exclusive = false;
  bool enabled = true;
  bool operator==(const Event&) const = default;
};

struct Security {
  uint32_t max_login_failures = 5;
  uint32_t failure_window_minutes = 10;
  uint32_t block_minutes = 60;
  bool block_permanently = false;
  uint32_t max_connects_per_minute = 10;
  bool lookup_hosts = true;
  std::string guest_name = "Guest";
  bool guest_check = true;
  uint32_t hide_short_guest_secs = 30;
  bool spy_notice = true;
  std::string system_password;  // a secret: never logged or shown
  // From the connection to logged on (the prompts, SSH's authentication,
  // FTP's USER and PASS); keys do not put it off.
  uint32_t logon_grace_secs = 120;
  // When a face is full, a caller not logged on this long may be ended to
  // let a new one in.
  uint32_t make_room_after_secs = 10;
  bool operator==(const Security&) const = default;
};

struct Maintenance {
  uint32_t purge_inactive_days = 0;
  uint32_t purge_min_age_days = 30;
  bool backup = true;
  std::string backup_dir;  // empty: the "backup" folder of the data folder
  uint32_t backup_keep = 7;
  uint64_t min_free_mb = 500;
  bool operator==(const Maintenance&) const = default;
};

struct Ftp {
  uint16_t passive_port_min = 50000;
  uint16_t passive_port_max = 50099;
  std::string passive_address;
  bool anonymous = true;
  uint32_t max_sessions = 10;
  uint64_t idle_timeout_secs = 300;
  uint64_t max_upload_mb = 512;
  uint32_t sessions_per_address = 3;
  bool operator==(const Ftp&) const = default;
};

struct ValidationSet {
  std::string name;
  uint8_t level = 0;
  std::string flags1;
  std::string exempt;
  std::string restrict;
  uint32_t minutes = 0;
  int64_t credits = 0;
  uint32_t expire_days = 0;
  bool operator==(const ValidationSet&) const = default;
};

struct Question {
  std::string prompt;
  std::string kind = "text";
  std::vector<std::string> choices;
  bool required = false;
  uint32_t max_len = 60;
  bool operator==(const Question&) const = default;
};

struct Oneliners {
  bool interbbs = false;
  std::string server;  // none by default: the sysop names the wall's host
  uint16_t port = 10088;
  uint64_t show = 15;
  bool operator==(const Oneliners&) const = default;
};

struct BbsLink {
  std::string host = "games.bbslink.net";
  std::string syscode;
  std::string authcode;
  std::string schemecode;
  bool operator==(const BbsLink&) const = default;
};

struct BbsListService {
  std::string protocol;
  std::string address;
  uint16_t port = 0;
  std::string description;
  bool operator==(const BbsListService&) const = default;
};

struct BbsListNetwork {
  std::string name;
  std::string address;
  bool operator==(const BbsListNetwork&) const = default;
};

struct BbsList {
  bool enabled = false;
  std::string area;
  uint32_t import_hours = 6;
  uint32_t max_age_days = 180;
  bool publish = false;
  uint32_t republish_days = 30;
  std::string name;
  std::string posted_by;
  std::string software = "Kestrove";
  std::vector<std::string> description;
  std::string web_site;
  std::string email;
  std::string first_online;
  std::vector<BbsListService> services;
  std::vector<BbsListNetwork> networks;
  bool operator==(const BbsList&) const = default;
};

struct Uploads {
  std::string scan_command;
  bool test_archives = true;
  std::map<std::string, std::string> test_commands;  // extension -> command line
  bool reject_duplicates = true;
  std::string quarantine = "data/quarantine";
  bool validate = false;
  bool operator==(const Uploads&) const = default;
};

struct Credits {
  bool enabled = false;
  int64_t new_user = 0;
  int64_t per_day = 0;
  int64_t per_post = 0;
  double per_upload_byte = 1.0;
  double per_download_byte = 1.0;
  uint32_t min_ratio_percent = 0;
  int64_t ratio_free_bytes = 1048576;
  bool operator==(const Credits&) const = default;
};

// The whole of kestrove.toml, its sixteen sections in key order.
struct Main {
  Bbs bbs;
  Gazette gazette;
  Servers servers;
  Paths paths;
  Dosbox dosbox;
  Security security;
  Credits credits;
  Uploads uploads;
  BbsLink bbslink;
  Oneliners oneliners;
  BbsList bbslist;
  Ftp ftp;
  Maintenance maintenance;
  std::vector<Event> event;
  std::vector<ValidationSet> validation;
  std::vector<Question> newuser_question;
  bool operator==(const Main&) const = default;
};

// The default of every section (the values an absent key takes).
Main default_config();
Bbs default_bbs();
Servers default_servers();
Paths default_paths();
Dosbox default_dosbox();
Gazette default_gazette();
Oneliners default_oneliners();
BbsLink default_bbslink();
BbsList default_bbslist();
Uploads default_uploads();
Question default_question();

// Reads the text of a kestrove.toml; a problem is the located message alone.
Main parse_main_toml(std::string_view text);

// What is wrong with a listener address of [servers], or none when it is
// good: an IPv4 address, a bracketed IPv6 address or a host name, then ":"
// and a port 1-65535 ("0.0.0.0:2323", "[::]:2222", "localhost:2323"). An
// empty text turns the listener off. A bare ":port" is refused, so that
// listening on every interface is always written out ("0.0.0.0:port").
std::optional<std::string> listen_address_problem(std::string_view address);
// kestrove.toml text with every section and key, in key order.
std::string main_to_toml(const Main& main);

// ---- areas.toml, files.toml, doors.toml -------------------------------------

struct Area {
  std::string code;
  std::string name;
  std::string short_name;
  std::string description;
  uint8_t read_level = 0;
  uint8_t post_level = 0;
  std::string read_access;
  std::string post_access;
  std::string moderated;
  std::string ftn_network;
  std::string ftn_tag;
  std::string qwk_hub;
  uint32_t qwk_conf = 0;
  bool add_tagline = true;
  std::string qwk_tagline;
  std::string origin_line;
  bool anonymous = false;
  bool default_scan = true;
  uint32_t max_msgs = 0;
  bool operator==(const Area&) const = default;
};

struct Group {
  std::string name;
  std::string description;
  uint8_t level = 0;
  std::string access;
  std::vector<Area> area;  // the group's areas, in file order
  bool operator==(const Group&) const = default;
};

struct Areas {
  std::vector<Group> group;
};

struct FileArea {
  std::string code;
  std::string name;
  std::string description;
  std::string path;  // absolute, or under the files folder
  uint8_t download_level = 0;
  uint8_t upload_level = 90;
  std::string download_access;
  std::string upload_access;
  bool free = false;
  bool operator==(const FileArea&) const = default;
};

struct Files {
  std::vector<FileArea> area;
};

enum class DoorKind { Dos, Native, Rlogin, Telnet, Builtin, Bbslink, Doorhub };
enum class DoorIo { Stdio, Socket };
// The names the file uses ("dos", "stdio", ...).
std::string_view door_kind_name(DoorKind k);
std::string_view door_io_name(DoorIo io);

struct Door {
  std::string code;
  std::string name;
  DoorKind kind = DoorKind::Dos;
  std::string command;
  std::string dir;  // absolute, or under the xtrn folder (see door_dir)
  uint8_t level = 0;
  std::string access;
  int64_t cost = 0;
  bool sysop_only = false;
  bool ansi_only = false;
  bool single_node = false;
  DoorIo io = DoorIo::Stdio;
  bool line_mode = false;
  bool fossil = false;
  bool real_names = false;
  std::string cycles;
  std::string host;
  std::string rlogin_user;
  std::string rlogin_server_user;
  std::string rlogin_term;
  std::string builtin;
  bool operator==(const Door&) const = default;
};

struct DoorSection {
  std::string code;
  std::string name;
  std::string parent;
  uint8_t level = 0;
  std::string access;
  bool sysop_only = false;
  bool hidden = false;
  std::vector<Door> door;  // the section's doors, in file order
  bool operator==(const DoorSection&) const = default;
};

struct Doors {
  std::vector<DoorSection> section;
};

// Each reads the text of its file; a problem is the located message alone.
Areas parse_areas_toml(std::string_view text);
Files parse_files_toml(std::string_view text);
Doors parse_doors_toml(std::string_view text);

// ---- menus.toml and theme.toml ------------------------------------------------

struct MenuItem {
  std::string key;
  std::string description;
  std::string action;
  std::string access;
  bool hidden = false;
  bool operator==(const MenuItem&) const = default;
};

struct Menu {
  std::string code;
  std::string title;
  std::string screen;
  std::string prompt;
  bool hotkeys = true;
  std::string access;
  std::vector<MenuItem> item;
  bool operator==(const Menu&) const = default;
};

struct Menus {
  std::vector<Menu> menu;
};

Menus parse_menus_toml(std::string_view text);

struct ThemeFile {
  std::string title;
  std::string description;
  std::map<std::string, std::string> foreground;  // colour drawn -> colour shown
  std::map<std::string, std::string> background;
  bool recolour_screens = false;
  std::map<std::string, std::string> styles;  // style name -> code letters
  bool operator==(const ThemeFile&) const = default;
};

// Reads a theme.toml; the colour names are tested by whoever loads the theme.
ThemeFile parse_theme_toml(std::string_view text);

// ---- The loaded settings --------------------------------------------------------

struct Config {
  std::filesystem::path home;  // the BBS folder, canonical and absolute
  Main main;
  std::vector<Group> groups;
  std::vector<FileArea> file_areas;
  std::vector<DoorSection> door_sections;
  // The values outside what their keys allow, each left at its default, as
  // refused_value_text words them (file, line, key, what it takes).
  std::vector<std::string> refused;
};

// "FILE:LINE: KEYS is VALUE, but it takes ALLOWED (not used: the default
// DEFAULT holds)".
std::string refused_value_text(std::string_view file, const tomledit::RefusedValue& r);

// Reads kestrove.toml, then areas.toml, files.toml and doors.toml where they
// exist, and checks them across files. Errors carry "BBS folder " and the
// folder, "reading " and the file's path, or "in " and the file's path.
Config load_config(const std::filesystem::path& folder);

// A BBS folder has its settings or its database (a board started without
// settings of its own keeps only the latter).
bool holds_a_bbs(const std::filesystem::path& folder);
// Refuses a folder that is no BBS, so that no command but `init` starts a
// stray board (a new database, theme files) wherever it happens to run: a
// missing folder fails as load_config fails on it, a folder without
// kestrove.toml and data/kestrove.db with "no BBS here".
void require_a_bbs(const std::filesystem::path& folder);

// Reads a settings file whole as UTF-8 text; none when it does not exist.
// A file that exists but cannot be read fails with the system's text (or
// "stream did not contain valid UTF-8", "not a regular file", "larger than
// 16 MiB"), without context.
std::optional<std::string> read_settings_file(const std::filesystem::path& file);

// Reads and parses one settings file where it exists; the errors get the
// contexts "reading " + label and "in " + label.
template <class F>
auto load_settings_file(const std::filesystem::path& file, const std::string& label, F&& parse)
    -> std::optional<decltype(parse(std::string_view()))> {
  auto text = with_context("reading " + label, [&] { return read_settings_file(file); });
  if (!text) return std::nullopt;
  return with_context("in " + label, [&] { return parse(std::string_view(*text)); });
}

// The folders of [paths]: an absolute setting unchanged, any other joined to
// the BBS folder; nothing is created or checked.
std::filesystem::path screens_dir(const Config& c);
std::filesystem::path text_dir(const Config& c);
std::filesystem::path data_dir(const Config& c);
std::filesystem::path files_dir(const Config& c);
std::filesystem::path nodes_dir(const Config& c);
std::filesystem::path xtrn_dir(const Config& c);
std::filesystem::path menus_dir(const Config& c);
std::filesystem::path logs_dir(const Config& c);
std::filesystem::path temp_dir(const Config& c);

// Any path text of the settings, resolved as the accessors do: "/" and "\"
// both separate parts; a text starting with "/" or a drive letter and ":" is
// absolute and kept as written; an empty text gives the BBS folder itself.
std::filesystem::path resolve_bbs_path(const Config& c, std::string_view text);
// The same rule against any base folder.
std::filesystem::path resolve_path_under(const std::filesystem::path& base, std::string_view text);
bool is_absolute_setting_path(std::string_view text);

// A door's working folder: its `dir` when absolute, else under the xtrn folder.
std::filesystem::path door_dir(const Config& c, const Door& door);

// The first message area, in group and then area order, whose code equals
// `code` with ASCII letters compared without case; none when there is none.
const Area* find_area(const Config& c, std::string_view code);
// A message area's code as the settings spell it, for a code read back from
// the message base (which keeps codes upper-case); the code itself when no
// area has it.
std::string configured_area_code(const Config& c, std::string_view code);
// The first door, in section and then door order, whose code equals `code`
// that way; no level or access check.
const Door* find_door(const Config& c, std::string_view code);

// Codes compared with the letters A-Z taken as a-z, every other byte exact.
bool codes_equal(std::string_view a, std::string_view b);

// The checks across the loaded files (codes used twice, door-section parents,
// the new-user questions); fails with the first problem's text.
void validate_config(const Config& c);
// The same, returning the first problem's text (none when all is well).
std::optional<std::string> config_problem(const Config& c);

// Every problem of the new-user questions, in question order, and the first.
std::vector<std::string> check_newuser_questions(const std::vector<Question>& questions);
std::optional<std::string> first_question_problem(const std::vector<Question>& questions);

}  // namespace kestrove
