/*
 * Describes the settings editors' forms and lists as constant data, so that a new setting is
 * usually one more row here. Each field table lists the keys of one TOML table with their kind,
 * label, help and default. kSections ties the main tables to their titles, while the TableListSpec
 * constants describe the arrays of tables, their child lists and the function that draws a row.
 * Those row functions read the entry through val and build one line of text. The spans and string
 * views all point at constants, so the specs own nothing and stay valid for the whole run.
 */
#include "rules/settings/confedit_tables.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <limits>

#include "base/charset.hpp"
#include "base/textfit.hpp"
#include "tomledit/helpers.hpp"

namespace kestrove {

namespace {

// The largest 64-bit signed integer, which is also the largest a TOML integer is required to hold.
// As an upper bound it leaves just the lower bound to matter.
constexpr int64_t kNoTop = std::numeric_limits<int64_t>::max();

// These helpers fill SettingKind by position: tag, sub, a, b, words. What a and b mean depends on
// the tag, so k_text(60) puts the longest length 60 into a and leaves b at 0. A member added in
// the middle of SettingKind would shift the values in each of them.
constexpr SettingKind k_text(int64_t n) { return {SettingTag::Text, 0, n, 0, {}}; }
constexpr SettingKind k_code(int64_t n) { return {SettingTag::Code, 0, n, 0, {}}; }
constexpr SettingKind k_password(int64_t n) { return {SettingTag::Password, 0, n, 0, {}}; }
// Both ends belong to the range: k_number(1, 250) sets a = 1 and b = 250, and accepts 1 and 250
// themselves.
constexpr SettingKind k_number(int64_t lo, int64_t hi) { return {SettingTag::Number, 0, lo, hi, {}}; }
constexpr SettingKind k_decimal() { return {SettingTag::Decimal, 0, 0, 0, {}}; }
constexpr SettingKind k_yesno() { return {SettingTag::YesNo, 0, 0, 0, {}}; }
// b carries the number of words, not the last position: the seven door kinds give b = 7 with
// positions 0 to 6. The span borrows the array, so w must have static storage, as the word lists
// below do.
constexpr SettingKind k_choice(std::span<const std::string_view> w) {
  return {SettingTag::Choice, 0, 0, int64_t(w.size()), w};
}
constexpr SettingKind k_access() { return {SettingTag::AccessString, 0, 0, 0, {}}; }
constexpr SettingKind k_time() { return {SettingTag::Time, 0, 0, 0, {}}; }
constexpr SettingKind k_address() { return {SettingTag::Address, 0, 0, 0, {}}; }
constexpr SettingKind k_textlist() { return {SettingTag::TextList, 0, 0, 0, {}}; }
constexpr SettingKind k_zonelist() { return {SettingTag::ZoneList, 0, 0, 0, {}}; }
constexpr SettingKind k_addresslist() { return {SettingTag::AddressList, 0, 0, 0, {}}; }
constexpr SettingKind k_commands() { return {SettingTag::CommandTable, 0, 0, 0, {}}; }
// Carries the same length limit as k_text, but clearing the field removes the key instead of
// storing an empty string. It suits keys whose absence has a meaning of its own, such as a hub's
// tagline falling back to ours.
constexpr SettingKind k_opttext(int64_t n) { return {SettingTag::OptionalText, 0, n, 0, {}}; }
constexpr SettingKind k_optnumber() { return {SettingTag::OptionalNumber, 0, 0, 0, {}}; }
// sub selects the set of letters: 0 for flag sets, 1 for exemptions, 2 for restrictions. It must
// agree with the key it is given to in kValidation.
constexpr SettingKind k_flags(uint8_t sub) { return {SettingTag::FlagLetters, sub, 0, 0, {}}; }
// Stores the list's number in sub, the same number reference_options takes as `which`:
// RefList::Areas becomes 2, which selects the area codes.
constexpr SettingKind k_ref(RefList which) { return {SettingTag::Reference, uint8_t(which), 0, 0, {}}; }

// The words of the choice fields, in the order they are offered. They are the values as they stand
// in the TOML documents, so changing the spelling of one changes the setting's value and not
// merely its label.
constexpr std::array<std::string_view, 2> kEditors{"full", "line"};
constexpr std::array<std::string_view, 3> kQuestionKinds{"text", "yesno", "choice"};
// door_row_text and the default in kDoor both name "dos" from this list, so a change to that word
// has to be made in all three places.
constexpr std::array<std::string_view, 7> kDoorKinds{"dos", "native", "rlogin", "telnet", "builtin", "bbslink",
                                                     "doorhub"};
constexpr std::array<std::string_view, 2> kDoorIo{"stdio", "socket"};
constexpr std::array<std::string_view, 2> kArchives{"none", "zip"};
constexpr std::array<std::string_view, 5> kFlavours{"normal", "crash", "direct", "hold", "immediate"};

// Shared help for the listeners that take an address and port; those rows also carry the restart
// mark that the text speaks of.
constexpr std::string_view kListen = "Address:port to listen on, empty = off (after a restart)";
constexpr std::string_view kBbsLinkCodes = "From your account at bbslink.net";

// Rows are filled by position: kind, key, label, help, default_text, restart. The key must be
// spelled as in the TOML table, since it is how the value is found. default_text is empty
// throughout this table, so an absent key shows what the built-in defaults give. Only the node
// count is marked as needing a restart. In the prompt help "\\1" is C++ escaping; the sysop reads
// "\1", the form text_to_ctrl_a turns into byte 1.
constexpr FieldSpec kBbs[] = {
    {k_text(60), "name", "BBS name", "The name of the BBS (@BBS@ on screens)", "", false},
    {k_text(40), "sysop", "Sysop", "The sysop's name", "", false},
    {k_text(60), "location", "Location", "", "", false},
    {k_code(8), "qwk_id", "QWK id", "Up to 8 letters: QWK packet name and id on QWK networks", "", false},
    {k_text(80), "hostname", "Host name", "Shown on screens and the web page", "", false},
    {k_number(1, 250), "nodes", "Nodes", "Callers at once (takes effect after a restart)", "", true},
    {k_number(0, 99), "new_user_level", "New user level", "Level new users start at (the unvalidated level)", "",
     false},
    {k_number(0, 99999), "new_user_minutes", "New user minutes", "Minutes a day for new users", "", false},
    {k_number(0, 99999), "max_calls_per_day", "Calls per day", "Most calls a user may make in a day", "", false},
    {k_yesno(), "ask_real_name", "Ask real name", "Ask new users for their real name", "", false},
    {k_yesno(), "ask_location", "Ask location", "Ask new users where they are", "", false},
    {k_yesno(), "ask_email", "Ask e-mail", "Ask new users for an e-mail address", "", false},
    {k_password(40), "new_user_password", "New user password", "A password new users must give (empty = none)", "",
     false},
    {k_number(1, 999), "idle_warn_minutes", "Idle warning", "Minutes without a key before the warning", "", false},
    {k_number(1, 999), "idle_hangup_minutes", "Idle hang-up", "Minutes without a key before hanging up", "", false},
    {k_text(250), "main_prompt", "Main prompt", "Main menu prompt: \\1 = Ctrl-A colour code, @-codes work", "", false},
    {k_text(250), "file_prompt", "File prompt", "File menu prompt: \\1 = Ctrl-A colour code, @-codes work", "", false},
    {k_textlist(), "logon", "Logon sequence", "screen:NAME bulletins oneliners gazette mail newscan door:CODE ...", "",
     false},
    {k_text(10), "timezone_name", "Time zone name", "Shown on screens, e.g. AWST (empty = UTC offset)", "", false},
    {k_yesno(), "builtin_shell", "Built-in main menu", "No: menus/main.rhai must exist", "", false},
    {k_access(), "poll_access", "Who may start polls", "Access string", "", false},
    {k_number(0, 99), "expired_level", "Expired level", "Level an expired account drops to (0 = can't log on)", "",
     false},
    {k_choice(kEditors), "default_editor", "New users' editor", "Message editor new users start with", "", false},
    {k_text(30), "main_menu", "Main menu (menus.toml)",
     "A menu from menus.toml that replaces the main menu; empty = built-in", "", false},
    {k_ref(RefList::Themes), "theme", "Theme",
     "The look of the whole BBS: screens and colours (themes/NAME; empty = built-in)", "", false},
};

// The listener addresses and the log-in cap carry the restart mark; the other rows do not. The
// per-address caps start at 0 because 0 stands for no cap, so their lower bound must not be raised
// to 1. rlogin_auto_door is the one row with a default_text, the TOML source `true`, shown when
// neither the document nor the defaults have the key.
constexpr FieldSpec kServers[] = {
    {k_text(60), "telnet", "Telnet", kListen, "", true},
    {k_text(60), "ssh", "SSH", kListen, "", true},
    {k_text(60), "rlogin", "RLogin", kListen, "", true},
    {k_text(60), "web", "Web", kListen, "", true},
    {k_text(60), "ftp", "FTP", kListen, "", true},
    {k_text(60), "binkp", "Binkp", "Not used: the binkp address is in FidoNet settings", "", true},
    {k_textlist(), "rlogin_allow", "RLogin allowed from", "Addresses rlogin is taken from (empty = anyone)", "", false},
    {k_yesno(), "rlogin_trust", "Trust rlogin", "rlogin users from the allowed addresses need no password", "", false},
    {k_yesno(), "web_terminal", "Web terminal",
     "The terminal in the browser (/term on the web server); each caller takes a node", "", false},
    {k_textlist(), "trusted_proxies", "Trusted proxies",
     "Reverse proxies in front of the web server (their addresses give the web terminal caller's own)", "", false},
    {k_yesno(), "rlogin_auto_door", "RLogin straight to a door",
     "Terminal type xtrn=CODE runs that door, then logs the caller off", "true", false},
    {k_number(0, 9999), "ssh_logins_per_address", "Log-ins per address",
     "Callers one address may have still logging on, over SSH, telnet, rlogin and the web terminal (0 = no cap)",
     "", true},
    {k_number(0, 9999), "nodes_per_address", "Nodes per address",
     "Nodes one address may hold at once, logged on or not; a logged-on sysop is not counted (0 = no cap)", "",
     false},
    {k_number(0, 9999), "web_connections_per_address", "Web connections per address",
     "Web connections one address may hold at once (behind a trusted proxy: the client's own; 0 = no cap)", "",
     false},
    {k_number(0, 9999), "web_sending_per_address", "Web requests coming per address",
     "Of those, how many may still be sending a request at once (0 = no cap)", "", false},
};

// All are plain texts of up to 200 bytes or characters as the field counts them, and this table
// does not ask that a folder exists. Only the data path waits for a restart, because the message
// base and users live there.
constexpr FieldSpec kPaths[] = {
    {k_text(200), "screens", "Your screens", "Your own screens: they replace the built-in ones", "", false},
    {k_text(200), "text", "Built-in screens", "", "", false},
    {k_text(200), "data", "Data", "The message base and users (takes effect after a restart)", "", true},
    {k_text(200), "files", "Files", "File areas' folders are under this", "", false},
    {k_text(200), "nodes", "Nodes", "Node folders (drop files)", "", false},
    {k_text(200), "xtrn", "Doors", "Doors live here (E: for DOS doors)", "", false},
    {k_text(200), "menus", "Menus", "Custom menu scripts", "", false},
    {k_text(200), "logs", "Logs", "", "", false},
    {k_text(200), "temp", "Temp", "", "", false},
};

// The failure window and the block time start at 1, so neither can be typed as zero minutes. Where
// 0 is allowed for connects a minute and short guest calls, it switches that limit off, as the
// help says. The two passwords use the password kind and accept an empty value, which means none
// is asked for.
constexpr FieldSpec kSecurity[] = {
    {k_number(0, 999), "max_login_failures", "Login failures", "Failed logins before an address is blocked", "",
     false},
    {k_number(1, 9999), "failure_window_minutes", "Failure window", "Minutes the failures are counted over", "",
     false},
    {k_number(1, 999999), "block_minutes", "Block for", "Minutes a blocked address stays blocked", "", false},
    {k_yesno(), "block_permanently", "Block for good", "Also add blocked addresses to ip.can", "", false},
    {k_number(0, 9999), "max_connects_per_minute", "Connects a minute",
     "More than this from one address is a flood (0 = no limit)", "", false},
    {k_yesno(), "lookup_hosts", "Look up host names", "Reverse DNS for host.can", "", false},
    {k_text(25), "guest_name", "Guest account", "Name of the guest account (empty = no guests)", "", false},
    {k_yesno(), "guest_check", "Guest key check",
     "Guests press a letter shown on screen first (keeps out login robots)", "", false},
    {k_number(0, 3600), "hide_short_guest_secs", "Hide short guest calls",
     "Guest calls shorter than this many seconds are not listed or counted (0 = keep all)", "", false},
    {k_yesno(), "spy_notice", "Tell callers of spying", "Callers see \"The sysop is watching your screen\" when spied on",
     "", false},
    {k_password(40), "system_password", "System password",
     "Sysops (level 90+) must also give this after logging in (empty = not asked)", "", false},
    {k_number(1, 3600), "logon_grace_secs", "Time to log on (secs)",
     "From connecting to logged on, on every face; keys do not put it off", "", false},
    {k_number(0, 3600), "make_room_after_secs", "Make room after (secs)",
     "When all nodes or sessions are taken, a caller not logged on this long is ended to let a new one in", "",
     false},
};

// min_free_mb brings its own default, the TOML integer 500, for when the defaults table has
// nothing for it. Its upper end is open, since no fixed number suits every disk. For the
// inactive-user and free-space rows 0 means off, whereas backup_keep starts at 1, so at least one
// backup is always asked for.
constexpr FieldSpec kMaintenance[] = {
    {k_yesno(), "backup", "Nightly backup", "Back up the database and settings files each night", "", false},
    {k_text(200), "backup_dir", "Backup folder", "Empty = data/backup; a YYYYmmdd folder each night", "", false},
    {k_number(1, 999), "backup_keep", "Backups kept", "How many nightly backups to keep", "", false},
    {k_number(0, 99999), "purge_inactive_days", "Remove inactive after",
     "Days without a call before a user is marked deleted (0 = never)", "", false},
    {k_number(0, 99999), "purge_min_age_days", "Spare new accounts",
     "Accounts younger than this many days are never removed", "", false},
    {k_number(0, kNoTop), "min_free_mb", "Warn below (MB free)",
     "Mail the sysop when the data folder's disk has less free than this (0 = off)", "500", false},
};

// The two rates per byte are decimals because a credit may be worth many bytes: at 0.001 a file of
// 50,000 bytes comes to 50 credits. k_decimal carries no range, unlike the whole-number rows. The
// ratio may go above 100: 10000 percent asks for uploads of a hundred times the downloads.
constexpr FieldSpec kCredits[] = {
    {k_yesno(), "enabled", "Credits on", "", "", false},
    {k_number(0, kNoTop), "new_user", "New user credits", "", "", false},
    {k_number(0, kNoTop), "per_day", "Credits a day", "Given on the first call of each day", "", false},
    {k_number(0, kNoTop), "per_post", "Credits a post", "", "", false},
    {k_decimal(), "per_upload_byte", "Per byte uploaded", "Credits for each byte uploaded", "", false},
    {k_decimal(), "per_download_byte", "Per byte downloaded", "Credits charged for each byte downloaded", "", false},
    {k_number(0, 10000), "min_ratio_percent", "Upload ratio %", "Uploads must be this share of downloads (0 = none)",
     "", false},
    {k_number(0, kNoTop), "ratio_free_bytes", "Ratio-free bytes", "Bytes downloaded before the ratio applies", "",
     false},
};

// test_commands is a table of its own in TOML, one command per file extension, so it needs the
// command kind and not a text. Its help uses the same example as the message of
// check_command_entry, "arj = arj t %f", where "arj" before the first "=" is the extension.
constexpr FieldSpec kUploads[] = {
    {k_text(250), "scan_command", "Virus scanner", "Run on each upload, %f = the file; exit 0 = clean", "", false},
    {k_yesno(), "test_archives", "Test archives", "", "", false},
    {k_commands(), "test_commands", "Archive testers", "ext = command, e.g. arj = arj t %f", "", false},
    {k_yesno(), "reject_duplicates", "Refuse duplicates", "", "", false},
    {k_text(200), "quarantine", "Quarantine folder", "Rejected files are kept here (empty = deleted)", "", false},
    {k_yesno(), "validate", "Validate uploads", "New uploads are hidden from callers until the sysop passes them", "",
     false},
};

// Port numbers end at 65535, the highest TCP port. The idle time-out starts at 30 seconds, so a
// shorter one cannot be entered. Both connection limits start at 0, which their help explains as
// no limit or no cap of its own.
constexpr FieldSpec kFtp[] = {
    {k_number(0, 65535), "passive_port_min", "Passive ports from", "Open these in the firewall", "", false},
    {k_number(0, 65535), "passive_port_max", "Passive ports to", "", "", false},
    {k_text(100), "passive_address", "Passive address", "Behind NAT: your public address (empty = as called)", "",
     false},
    {k_yesno(), "anonymous", "Anonymous logins", "anonymous logs in as the guest account, read only", "", false},
    {k_number(0, 9999), "max_sessions", "Connections at once", "0 = no limit", "", false},
    {k_number(30, 99999), "idle_timeout_secs", "Idle time-out (secs)", "", "", false},
    {k_number(0, kNoTop), "max_upload_mb", "Largest upload (MB)", "", "", false},
    {k_number(0, 9999), "sessions_per_address", "Connections per address", "0 = no cap of its own", "", false},
};

// The three codes belong to one account and share their help text. The system code is an ordinary
// text, while the other two use the password kind.
constexpr FieldSpec kBbsLink[] = {
    {k_text(100), "host", "Host", "", "", false},
    {k_text(40), "syscode", "System code", kBbsLinkCodes, "", false},
    {k_password(60), "authcode", "Auth code", kBbsLinkCodes, "", false},
    {k_password(60), "schemecode", "Scheme code", kBbsLinkCodes, "", false},
};

// The defaults for port and show are TOML source for integers, hence written without inner quotes.
// A default should lie within its own row's range, as 15 does between 3 and 18.
constexpr FieldSpec kOneliners[] = {
    {k_yesno(), "interbbs", "InterBBS wall", "Yes: the shared wall Synchronet BBSes use; No: this BBS's own", "",
     false},
    {k_text(100), "server", "Server", "The shared wall's server", "", false},
    {k_number(1, 65535), "port", "Port", "", "10088", false},
    {k_number(3, 18), "show", "Lines shown", "", "15", false},
};

// cycles is a text and not a number because it takes the words auto and max as well as a figure.
// extra_conf is a list, one entry for each line that goes into a node's dosbox.conf. The connect
// time-out starts at 1 second, but the hang-up grace may be 0.
constexpr FieldSpec kDosbox[] = {
    {k_text(200), "program", "Program", "dosbox-x, dosbox or dosbox-staging (full path on Windows)", "", false},
    {k_text(20), "cycles", "Cycles", "auto, max or a number", "", false},
    {k_number(1, 256), "memsize", "Memory (MB)", "", "", false},
    {k_text(200), "dos_dir", "Drive C: folder", "Mounted as C: (TFOSSIL.COM lives here)", "", false},
    {k_number(1, 600), "connect_timeout", "Connect time-out", "Seconds to wait for DOSBox to start the door", "",
     false},
    {k_textlist(), "extra_conf", "Extra dosbox.conf lines", "Written as they are into each node's dosbox.conf", "",
     false},
    {k_number(0, 3600), "hangup_grace_secs", "Hang-up grace", "Seconds a door may run on after a hang-up", "", false},
};

// ec_maint_utc is given in UTC, unlike the time of a timed event, which is local. Empty is a
// proper value for it, and check_time accepts an empty text. Notes are kept as a list so that each
// line stays an entry of its own.
constexpr FieldSpec kGazette[] = {
    {k_yesno(), "enabled", "Gazette on", "", "", false},
    {k_text(80), "title", "Title", "", "", false},
    {k_text(80), "subtitle", "Subtitle", "@-codes work", "", false},
    {k_text(200), "lord_news", "LORD news file", "e.g. xtrn/lord4/LOGNOW.TXT", "", false},
    {k_text(40), "lord_news_title", "LORD news title", "", "", false},
    {k_number(0, 50), "lord_news_lines", "LORD news lines", "", "", false},
    {k_time(), "ec_maint_utc", "EC maintenance (UTC)", "HH:MM for the next-turn countdown, or empty", "", false},
    {k_textlist(), "notes", "Notes", "Extra lines under DOOR GAMES (\\1 colour codes)", "", false},
};

// The credits row spans the whole signed range, so a set can also take credits away: -500 is as
// valid as 500. The numbers passed to k_flags follow the keys: 0 for flags1, 1 for exempt, 2 for
// restrict. For minutes 0 leaves the user's value alone, but for expire_days it means the account
// never expires.
constexpr FieldSpec kValidation[] = {
    {k_text(40), "name", "Name", "", "", false},
    {k_number(0, 99), "level", "Level", "The user's new level", "", false},
    {k_flags(0), "flags1", "Flag set 1", "Replaces the user's flag set 1", "", false},
    {k_flags(1), "exempt", "Exemptions", "Replace the user's exemptions", "", false},
    {k_flags(2), "restrict", "Restrictions", "Replace the user's restrictions", "", false},
    {k_number(0, 99999), "minutes", "Minutes per day", "0 = leave as it is", "", false},
    {k_number(std::numeric_limits<int64_t>::min(), kNoTop), "credits", "Credits added", "", "",
     false},
    {k_number(0, 99999), "expire_days", "Expires in (days)", "0 = never expires", "", false},
};

// An event runs either at a time of day or at an interval, and 0 in every_minutes leaves it to the
// time. enabled defaults to `true`, so an event table without that key is shown as on.
constexpr FieldSpec kEvent[] = {
    {k_text(40), "name", "Name", "Also the key its last run is kept under", "", false},
    {k_time(), "time", "Time (HH:MM)", "Once a day at this local time, or empty with Every", "", false},
    {k_number(0, 99999), "every_minutes", "Every (minutes)", "Run every so many minutes (0 = use the time)", "", false},
    {k_text(250), "run", "Run", "ftn-poll, ftn-toss, qwk-exchange, maintenance, or a command", "", false},
    {k_text(200), "dir", "Folder", "Where the command runs", "", false},
    {k_yesno(), "dos", "DOS (in DOSBox)", "Run the command in DOSBox (door maintenance)", "", false},
    {k_yesno(), "exclusive", "Exclusive", "Wait until no one is in a door", "", false},
    {k_yesno(), "enabled", "Enabled", "", "true", false},
};

// default_text is TOML source, so a string needs its own quotes: "\"text\"" in C++ is "text" with
// quotes in TOML, while the bare word would not be a TOML value. The number 60 goes without them.
// Choices apply to the kind choice and max_len to the kind text, yet all rows stand in one table
// whatever the kind.
constexpr FieldSpec kQuestion[] = {
    {k_text(200), "prompt", "Question", "What the new user is asked", "", false},
    {k_choice(kQuestionKinds), "kind", "Kind", "text: typed answer; yesno: Yes or No; choice: one of the choices",
     "\"text\"", false},
    {k_textlist(), "choices", "Choices", "For kind choice: the answers to pick from", "", false},
    {k_yesno(), "required", "Required", "The caller must answer", "", false},
    {k_number(1, 500), "max_len", "Longest answer", "For kind text", "60", false},
};

// Covers the group's own keys; its message areas are edited as a list below it, joined on through
// kGroupChildren.
constexpr FieldSpec kGroup[] = {
    {k_text(40), "name", "Name", "", "", false},
    {k_text(80), "description", "Description", "", "", false},
    {k_number(0, 99), "level", "Level", "Lowest level that sees the group", "", false},
    {k_access(), "access", "Access", "Access string to see the group", "", false},
};

// ftn_network and qwk_hub hold the name of an entry in another document and so offer the lists
// collect_config_codes gathers, with the empty text for a local area. The echo tag and conference
// number beside them say which area is meant on that network. add_tagline and default_scan default
// to `true`, so an area that leaves them out shows Yes. qwk_conf allows 0, whereas the number in a
// hub's conference list starts at 1.
constexpr FieldSpec kMessageArea[] = {
    {k_code(30), "code", "Code", "Short unique code, e.g. GENERAL", "", false},
    {k_text(60), "name", "Name", "", "", false},
    {k_text(30), "short_name", "Short name", "For prompts (@SUB@); empty = the name", "", false},
    {k_text(80), "description", "Description", "", "", false},
    {k_number(0, 99), "read_level", "Read level", "", "", false},
    {k_number(0, 99), "post_level", "Post level", "", "", false},
    {k_access(), "read_access", "Read access", "Access string to read", "", false},
    {k_access(), "post_access", "Post access", "Access string to post", "", false},
    {k_access(), "moderated", "Moderated for", "Posts from callers meeting this wait for approval", "", false},
    {k_ref(RefList::Networks), "ftn_network", "FidoNet network", "Echomail: the network from FidoNet settings", "",
     false},
    {k_code(60), "ftn_tag", "Echo tag", "Echomail area tag, e.g. FSX_GEN", "", false},
    {k_ref(RefList::Hubs), "qwk_hub", "QWK hub", "QWK network hub id, e.g. VERT", "", false},
    {k_number(0, 65535), "qwk_conf", "QWK conference", "Conference number at the hub", "", false},
    {k_yesno(), "add_tagline", "Add tag/origin line", "Add the origin line (echomail) or tagline (QWK) to posts",
     "true", false},
    {k_text(70), "qwk_tagline", "QWK tagline", "For this area (empty = the network's)", "", false},
    {k_text(70), "origin_line", "Echomail origin line", "For this area (empty = the network's)", "", false},
    {k_yesno(), "anonymous", "Anonymous posts", "", "", false},
    {k_yesno(), "default_scan", "In new scan", "In everyone's new-message scan by default", "true", false},
    {k_number(0, 9999999), "max_msgs", "Keep messages", "Keep at most this many (0 = all)", "", false},
};

// An area without upload_level is shown with 90, so leaving the key out does not look like open
// uploads. download_level has no such default. The help for the path gives both forms: relative to
// the files path, or a full path.
constexpr FieldSpec kFileArea[] = {
    {k_code(30), "code", "Code", "Short unique code", "", false},
    {k_text(60), "name", "Name", "", "", false},
    {k_text(80), "description", "Description", "", "", false},
    {k_text(250), "path", "Folder", "Relative to the files path, or a full path", "", false},
    {k_number(0, 99), "download_level", "Download level", "", "", false},
    {k_number(0, 99), "upload_level", "Upload level", "", "90", false},
    {k_access(), "download_access", "Download access", "", "", false},
    {k_access(), "upload_access", "Upload access", "", "", false},
    {k_yesno(), "free", "Free downloads", "Downloads here cost no credits", "", false},
};

// Sections form one flat array, and nesting comes from `parent`, which holds the code of another
// section. The empty first choice of the reference field therefore places a section at the top
// level. Doors are not named here; they are the child list in kSectionChildren.
constexpr FieldSpec kDoorSection[] = {
    {k_code(30), "code", "Code", "", "", false},
    {k_text(60), "name", "Name", "", "", false},
    {k_ref(RefList::Sections), "parent", "Inside section",
     "The section this one is a sub-menu of (none = the top level)", "", false},
    {k_number(0, 99), "level", "Level", "", "", false},
    {k_access(), "access", "Access", "e.g. SYSOP or !GUEST", "", false},
    {k_yesno(), "sysop_only", "Sysop only", "", "", false},
    {k_yesno(), "hidden", "Hidden", "Yes: not listed with the door sections; its doors are used from menus", "",
     false},
};

// One table serves every door kind, so several rows matter only to the kinds their help names,
// such as fossil for DOS or the rlogin names. The long help texts are adjacent string literals
// that C++ joins into one; a comma between the pieces would split them and push the rest of the
// row into the wrong members. The defaults for kind and io are words from kDoorKinds and kDoorIo,
// with their TOML quotes.
constexpr FieldSpec kDoor[] = {
    {k_code(30), "code", "Code", "Unique door code", "", false},
    {k_text(60), "name", "Name", "", "", false},
    {k_choice(kDoorKinds), "kind", "Kind",
     "dos native rlogin telnet builtin bbslink doorhub (Door Hub game: Command = game code, Host = connector, "
     "default 127.0.0.1:9998)",
     "\"dos\"", false},
    {k_text(250), "command", "Command", "%# node %n node folder %f DOOR.SYS %a alias %u user %h socket %p pass", "",
     false},
    {k_text(200), "dir", "Folder", "Relative to the xtrn path (DOS: E:\\DIR)", "", false},
    {k_number(0, 99), "level", "Level", "", "", false},
    {k_access(), "access", "Access", "e.g. !GUEST or ANSI AND COLS 80", "", false},
    {k_number(0, kNoTop), "cost", "Cost (credits)", "Charged to run it (exemption X: free)", "", false},
    {k_yesno(), "sysop_only", "Sysop only", "", "", false},
    {k_yesno(), "ansi_only", "Needs ANSI", "", "", false},
    {k_yesno(), "single_node", "One caller at a time", "", "", false},
    {k_choice(kDoorIo), "io", "Input/output", "stdio (pseudo-terminal) or socket (DOOR32)", "\"stdio\"", false},
    {k_yesno(), "fossil", "Load TFOSSIL", "DOS: load the FOSSIL driver first", "", false},
    {k_yesno(), "line_mode", "Line mode", "Native: programs that read whole lines (scripts) get a normal terminal", "",
     false},
    {k_yesno(), "real_names", "Use real names",
     "Drop files carry the caller's real name, not the alias (Synchronet: Use Full Real Name)", "", false},
    {k_text(20), "cycles", "DOSBox cycles", "For this door only (empty = DOSBox settings)", "", false},
    {k_text(100), "host", "Host:port", "rlogin/telnet: where to send the caller", "", false},
    {k_text(60), "rlogin_user", "RLogin client user", "Default: the caller's alias", "", false},
    {k_text(60), "rlogin_server_user", "RLogin server user", "Often a password or door choice", "", false},
    {k_text(60), "rlogin_term", "RLogin terminal", "e.g. xtrn=A for LORD Server", "", false},
    {k_text(60), "builtin", "Built-in program",
     "bulletins oneliners gazette bbslist who useredit config menuedit fileman bulletinmgr minefield script:NAME "
     "menu:CODE ..",
     "", false},
};

// default_zone is an optional number because empty has a meaning here, the first network's zone,
// which no number in a range could express. bad_dir and bad_area_file are optional texts for the
// same reason. The listening address and the poll interval are the two rows marked for a restart.
// sysop_aliases shows a default of another shape, a TOML array with one string. Where a size, age
// or free-space limit accepts 0, that switches the limit off.
constexpr FieldSpec kFtnSettings[] = {
    {k_text(80), "system_name", "System name", "BBS name sent in binkp sessions", "", false},
    {k_text(40), "sysop", "Sysop", "", "", false},
    {k_text(80), "location", "Location", "", "", false},
    {k_text(60), "nodelist_flags", "Nodelist flags", "e.g. CM,IBN", "\"CM,IBN\"", false},
    {k_text(250), "inbound", "Inbound", "Unsecure inbound folder", "", false},
    {k_text(250), "secure_inbound", "Secure inbound", "Password-protected inbound folder", "", false},
    {k_text(250), "outbound", "Outbound", "BSO outbound for the default zone", "", false},
    {k_text(250), "temp", "Temp", "Work folder", "", false},
    {k_opttext(250), "bad_dir", "Bad folder", "Bad packets go here (empty = temp/bad)", "", false},
    {k_opttext(250), "bad_area_file", "Bad area list", "Unknown area tags are added to this file", "", false},
    {k_text(70), "origin", "Origin line", "Origin text (without the address)", "", false},
    {k_text(60), "listen", "Binkp listen", "Answering address (takes effect after a restart)", "\"0.0.0.0:24554\"",
     true},
    {k_number(1, 99999), "poll_interval_mins", "Poll every (minutes)", "Takes effect after a restart", "60", true},
    {k_number(1, 99999), "packet_size_kb", "Packet size (KB)", "", "250", false},
    {k_number(1, 99999), "bundle_size_kb", "Bundle size (KB)", "", "250", false},
    {k_number(5, 9999), "timeout_secs", "Time-out (secs)", "", "300", false},
    {k_number(0, 99999999), "non_secure_file_limit_kb", "Unlisted file limit (KB)",
     "Largest file a caller without a password may send (0 = no limit)", "10240", false},
    {k_number(0, 99999999), "non_secure_session_limit_kb", "Unlisted session limit (KB)",
     "All a caller without a password may send in one session (0 = no limit)", "51200", false},
    {k_number(0, 99999999), "inbound_free_floor_mb", "Free space kept (MB)",
     "A file that would leave less free space on the inbound waits (0 = no floor)", "100", false},
    {k_yesno(), "allow_plain_auth", "Plain passwords", "Accept plain text passwords from callers", "true", false},
    {k_yesno(), "offer_cram_md5", "Offer CRAM-MD5", "", "true", false},
    {k_yesno(), "secure_echomail", "Secure echomail only", "Refuse echomail from unsecure sessions", "", false},
    {k_optnumber(), "default_zone", "Default zone", "Zone of the plain outbound (empty = first network's)", "", false},
    {k_number(0, 99999), "max_message_age_days", "Oldest echomail (days)",
     "Echomail older than this is dropped when tossed (0 = no limit)", "60", false},
    {k_textlist(), "sysop_aliases", "Sysop's names", "Netmail to any of these names goes to the sysop", "[\"Sysop\"]",
     false},
};

// Zones and further addresses have list kinds of their own, since their entries are zone numbers
// and FidoNet addresses and not free text. With zones empty the network takes the zone of its
// address, so 21:3/211 stands for zone 21.
constexpr FieldSpec kNetwork[] = {
    {k_text(30), "name", "Name", "e.g. fidonet, fsxnet: areas name this", "", false},
    {k_address(), "address", "Our address", "e.g. 21:3/211", "", false},
    {k_addresslist(), "akas", "Other addresses (AKAs)", "", "", false},
    {k_zonelist(), "zones", "Zones", "Zones in this network (empty = the address's zone)", "", false},
    {k_opttext(70), "origin", "Origin line", "For this network (empty = the main one)", "", false},
};

// The network is picked from the names in the network list, which lives in the same document. host
// is optional, and without it the link is never called, even though poll shows Yes by default. The
// archive word "none" is a real value meaning plain packets, not an empty choice. The packet
// password is held to 8 characters, the room a FidoNet packet header has for it.
constexpr FieldSpec kLink[] = {
    {k_ref(RefList::Networks), "network", "Network", "", "", false},
    {k_address(), "address", "Address", "The link's address, e.g. 21:3/100", "", false},
    {k_opttext(100), "host", "Host", "host or host:port to call (empty = never call)", "", false},
    {k_password(40), "session_password", "Session password", "binkp session password", "", false},
    {k_password(8), "packet_password", "Packet password", "Up to 8 characters", "", false},
    {k_choice(kArchives), "archive", "Archive", "none = plain packets", "\"none\"", false},
    {k_choice(kFlavours), "flavour", "Flavour", "", "\"normal\"", false},
    {k_textlist(), "areas", "Area tags", "Tags exchanged with this link (* and ? patterns, e.g. FSX_*)", "", false},
    {k_yesno(), "poll", "Poll", "Call this link on the poll interval", "true", false},
    {k_yesno(), "route_netmail", "Route netmail", "Send this network's netmail through it", "true", false},
    {k_yesno(), "allow_plain", "Allow plain password", "", "true", false},
    {k_yesno(), "auto_add_areas", "Add new areas", "Echomail for a tag you don't have makes the message area", "",
     false},
};

// Describes this system as a hub sees it. The id is of the code kind, so it is typed in capitals
// and stored trimmed, with the same limit of 8 as a hub's id in kHub.
constexpr FieldSpec kQwkNode[] = {
    {k_code(8), "qwk_id", "Our QWK id", "Also the FTP user name at the hub", "", false},
    {k_text(60), "bbs_name", "BBS name", "", "", false},
    {k_text(60), "location", "Location", "", "", false},
    {k_text(40), "sysop", "Sysop", "", "", false},
    {k_text(100), "inet_addr", "Host name", "Used in Message-IDs", "", false},
    {k_text(80), "tagline", "Tagline", "", "", false},
    {k_text(250), "work_dir", "Work folder", "Packets are kept here between steps", "", false},
};

// username and tagline are optional, because leaving them out falls back on our own id and
// tagline. The port defaults to 21, the standard FTP port. enabled, utf8 and headers_dat show Yes
// while absent, but qwke has no default of its own.
constexpr FieldSpec kHub[] = {
    {k_code(8), "id", "Hub id", "e.g. VERT", "", false},
    {k_text(100), "host", "Host", "", "", false},
    {k_number(1, 65535), "port", "Port", "", "21", false},
    {k_opttext(40), "username", "User name", "Empty = our QWK id", "", false},
    {k_password(60), "password", "Password", "From the hub's sysop", "", false},
    {k_yesno(), "enabled", "Enabled", "", "true", false},
    {k_number(0, 99999), "poll_minutes", "Call every (minutes)", "", "30", false},
    {k_number(5, 9999), "timeout_secs", "Time-out (secs)", "", "120", false},
    {k_yesno(), "utf8", "UTF-8", "", "true", false},
    {k_yesno(), "headers_dat", "HEADERS.DAT", "", "true", false},
    {k_yesno(), "qwke", "QWKE", "", "", false},
    {k_opttext(80), "tagline", "Tagline", "For this hub (empty = ours)", "", false},
};

// Pairs a conference number at the hub with one of our areas. The area is chosen from the codes of
// all message groups, so it does not matter which group holds it.
constexpr FieldSpec kConference[] = {
    {k_number(1, 65535), "number", "Conference", "Number at the hub", "", false},
    {k_ref(RefList::Areas), "area", "Area", "Our message area", "", false},
    {k_opttext(80), "tagline", "Tagline", "", "", false},
};

// Title, TOML table name and fields of each section of the main settings. The arrays convert to
// spans, so a row added to a table is picked up with no count to adjust. The FidoNet and QWK node
// fields are not listed here; they have their own functions further down.
constexpr SettingsSection kSections[] = {
    {"BBS settings", "bbs", kBbs},
    {"Servers", "servers", kServers},
    {"Paths", "paths", kPaths},
    {"Security and blocking", "security", kSecurity},
    {"Backups and inactive users", "maintenance", kMaintenance},
    {"Credits and ratios", "credits", kCredits},
    {"Uploads", "uploads", kUploads},
    {"FTP server", "ftp", kFtp},
    {"BBSLink", "bbslink", kBbsLink},
    {"Oneliners", "oneliners", kOneliners},
    {"DOSBox", "dosbox", kDosbox},
    {"Gazette", "gazette", kGazette},
};

// Keys named by the lists below, a short selection for each kind of entry. Each key must also
// exist in the field table of the list that uses it: kAddNameLevel goes with kValidation, which
// has both "name" and "level". Renaming a key in a field table therefore means changing it here
// too.
constexpr std::string_view kAddNameLevel[] = {"name", "level"};
constexpr std::string_view kAddNameRun[] = {"name", "run"};
constexpr std::string_view kAddPromptKind[] = {"prompt", "kind"};
constexpr std::string_view kAddName[] = {"name"};
constexpr std::string_view kAddCodeName[] = {"code", "name"};
constexpr std::string_view kAddCodeNamePath[] = {"code", "name", "path"};
constexpr std::string_view kAddCodeNameKind[] = {"code", "name", "kind"};
constexpr std::string_view kAddNameAddress[] = {"name", "address"};
constexpr std::string_view kAddNetworkAddress[] = {"network", "address"};
constexpr std::string_view kAddIdHost[] = {"id", "host"};
constexpr std::string_view kAddNumberArea[] = {"number", "area"};

// Only addresses are taken here, and the address of a static object is a constant even before its
// definition further down. That lets a parent list point to its child although the child is
// defined later. The arrays hold pointers, so a child spec is shared and not copied.
constexpr const TableListSpec* kGroupChildren[] = {&kMessageAreaList};
constexpr const TableListSpec* kSectionChildren[] = {&kDoorList};
constexpr const TableListSpec* kHubChildren[] = {&kConferenceList};

// A missing key gives an empty text, and the row functions rely on that when they test for empty
// to choose a fallback.
std::string val(const tomledit::Table& t, std::string_view key) { return tomledit::toml_value_text(t, key); }

}  // namespace

// A spec gives, in order, the name of the TOML array, the title, the row function, the fields, the
// child lists, the selected keys, a key name and the document. The title is also what
// list_item_noun looks up, so rewording it may call for a change there. Here the key name is
// empty, as it is for the new-user questions.
constexpr TableListSpec kValidationList{"validation", "Quick validation sets", validation_row_text, kValidation,
                                        {}, kAddNameLevel, "", docidx::main};
// The key name is "name" here, which fits the help in kEvent: an event's last run is kept under
// its name.
constexpr TableListSpec kEventList{"event", "Timed events", event_row_text, kEvent, {}, kAddNameRun, "name",
                                   docidx::main};
constexpr TableListSpec kQuestionList{"newuser_question", "New-user questions", question_row_text, kQuestion, {},
                                      kAddPromptKind, "", docidx::main};
// Its array is called "area", just as for the file areas. The document index and the place under a
// group tell the two apart, so the array name alone does not identify a list.
constexpr TableListSpec kMessageAreaList{"area", "Message areas", area_row_text, kMessageArea, {}, kAddCodeName,
                                         "code", docidx::areas};
// The child list makes the areas part of their group: in TOML they are [[group.area]] tables, the
// same nesting collect_config_codes walks.
constexpr TableListSpec kGroupList{"group", "Message groups", group_row_text, kGroup, kGroupChildren, kAddName,
                                   "name", docidx::areas};
// File areas have no child list and need nothing beyond code and name in a row, so they share the
// row function of the door sections.
constexpr TableListSpec kFileAreaList{"area", "File areas", code_name_row_text, kFileArea, {}, kAddCodeNamePath,
                                      "code", docidx::files};
constexpr TableListSpec kDoorList{"door", "Doors", door_row_text, kDoor, {}, kAddCodeNameKind, "code", docidx::doors};
// Holds the doors as its child list, so a door belongs to the section table it stands in. A
// section inside another is not a child here; it is linked through its parent key.
constexpr TableListSpec kDoorSectionList{"section", "Door sections", code_name_row_text, kDoorSection,
                                         kSectionChildren, kAddCodeName, "code", docidx::doors};
constexpr TableListSpec kNetworkList{"network", "FidoNet networks", network_row_text, kNetwork, {}, kAddNameAddress,
                                     "name", docidx::ftn};
// A link has no name of its own, so its address serves as the key name. The words in brackets in
// the title do no harm to the noun: list_item_noun stops at the first space.
constexpr TableListSpec kLinkList{"link", "Links (uplinks and downlinks)", link_row_text, kLink, {},
                                  kAddNetworkAddress, "address", docidx::ftn};
// Reached through kHubChildren, so each hub has conferences of its own, and the same number may
// stand under two hubs for different areas.
constexpr TableListSpec kConferenceList{"conference", "Conferences", conference_row_text, kConference, {},
                                        kAddNumberArea, "number", docidx::qwk};
constexpr TableListSpec kHubList{"hub", "QWK hubs", hub_row_text, kHub, kHubChildren, kAddIdHost, "id", docidx::qwk};

// The spans refer to constant arrays of static storage, so callers may keep them as long as they
// like and nothing has to be freed.
std::span<const SettingsSection> settings_sections() { return kSections; }
std::span<const FieldSpec> ftn_settings_fields() { return kFtnSettings; }
std::span<const FieldSpec> qwk_node_fields() { return kQwkNode; }

// ---- Row texts ----------------------------------------------------------------

std::string validation_row_text(const tomledit::Table& t) {
  // The name is padded to 30 so that the levels line up below each other.
  return pad_right(val(t, "name"), 30) + " level " + val(t, "level");
}

std::string hub_row_text(const tomledit::Table& t) { return pad_right(val(t, "id"), 10) + " " + val(t, "host"); }

// Used directly for file areas and door sections, and as the start of the rows for message areas
// and doors. Changing the width of 16 therefore moves the columns of four lists.
std::string code_name_row_text(const tomledit::Table& t) { return pad_right(val(t, "code"), 16) + " " + val(t, "name"); }

std::string area_row_text(const tomledit::Table& t) {
  std::string row = code_name_row_text(t);
  // The network is looked at first, so an area with both a network and a hub shows the network
  // alone. An echomail area may end in "[fsxnet FSX_GEN]" and a QWK area in "[VERT 2001]"; a local
  // area gets no bracket.
  if (std::string net = val(t, "ftn_network"); !net.empty())
    row += fmt::format("  [{} {}]", net, val(t, "ftn_tag"));
  else if (std::string hub = val(t, "qwk_hub"); !hub.empty())
    row += fmt::format("  [{} {}]", hub, val(t, "qwk_conf"));
  return row;
}

std::string conference_row_text(const tomledit::Table& t) {
  // Padded on the left so that the digits line up on the right. The highest number, 65535, takes
  // five of the six places.
  return pad_left(val(t, "number"), 6) + "  " + val(t, "area");
}

std::string door_row_text(const tomledit::Table& t) {
  // A door without a kind is shown as "dos", the same default kDoor gives the field, so list and
  // form agree.
  std::string kind = val(t, "kind");
  return code_name_row_text(t) + "  (" + (kind.empty() ? std::string("dos") : kind) + ")";
}

std::string link_row_text(const tomledit::Table& t) {
  // The host comes last because it may be empty for a link that is never called; the columns
  // before it keep their places.
  return pad_right(val(t, "address"), 20) + " " + pad_right(val(t, "network"), 10) + " " + val(t, "host");
}

std::string group_row_text(const tomledit::Table& t) { return val(t, "name"); }

std::string event_row_text(const tomledit::Table& t) {
  // A time of day wins over the interval. With no time and every_minutes at 30 the row shows
  // "every 30 min"; "every 1440 min", once a day, just fills the 14 places of the column.
  std::string when = val(t, "time");
  if (when.empty()) when = "every " + val(t, "every_minutes") + " min";
  return pad_right(val(t, "name"), 20) + " " + pad_right(when, 14) + " " + val(t, "run");
}

std::string network_row_text(const tomledit::Table& t) { return pad_right(val(t, "name"), 16) + " " + val(t, "address"); }

std::string question_row_text(const tomledit::Table& t) {
  // The fallback "text" matches the default in kQuestion. The prompt is not padded, so the kind
  // follows right after it.
  std::string kind = val(t, "kind");
  return val(t, "prompt") + "  (" + (kind.empty() ? std::string("text") : kind) + ")";
}

std::string list_item_noun(std::string_view title) {
  // Titles whose first word is not the thing itself, or needs its second word: cutting "Door
  // sections" at the space would give "Door" and not "Section". The comparison is exact, capitals
  // included, so a title changed in a spec must be changed here as well.
  static constexpr std::pair<std::string_view, std::string_view> kNouns[] = {
      {"QWK hubs", "Hub"},
      {"File areas", "File area"},
      {"Timed events", "Event"},
      {"Message areas", "Area"},
      {"Door sections", "Section"},
      {"Message groups", "Group"},
      {"FidoNet networks", "Network"},
      {"New-user questions", "Question"},
      {"Quick validation sets", "Validation set"},
  };
  for (const auto& [t, noun] : kNouns)
    if (t == title) return std::string(noun);
  // Titles not in the table lose everything from the first space and then their final s: "Links
  // (uplinks and downlinks)" becomes "Link" and "Conferences" becomes "Conference". With no space,
  // find gives npos and the whole title is taken, as for "Doors". Each trailing s is removed, so a
  // noun ending in a double s needs a row in the table above. An empty title gives an empty noun.
  std::string_view word = title.substr(0, title.find(' '));
  while (!word.empty() && word.back() == 's') word.remove_suffix(1);
  return std::string(word);
}

}  // namespace kestrove
