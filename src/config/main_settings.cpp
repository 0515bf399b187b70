// kestrove.toml: the descriptor of every section, the defaults, reading and
// writing the whole file.
#include "config/records.hpp"

#include <arpa/inet.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/text.hpp"

namespace kestrove {

namespace te = tomledit;

// The defaults of a section are the member initialisers of its struct; these functions only return
// a fresh value. They exist as functions because the descriptors below take one as their second
// argument, so to change a default, change the struct.
Bbs default_bbs() { return Bbs{}; }
Servers default_servers() { return Servers{}; }
Paths default_paths() { return Paths{}; }
Dosbox default_dosbox() { return Dosbox{}; }
Gazette default_gazette() { return Gazette{}; }
Oneliners default_oneliners() { return Oneliners{}; }
BbsLink default_bbslink() { return BbsLink{}; }
BbsList default_bbslist() { return BbsList{}; }
Uploads default_uploads() { return Uploads{}; }
Question default_question() { return Question{}; }

// The one default that is more than member initialisers: the validation list starts with two sets,
// at levels 60 and 80. Fields not set here, such as flags1 and credits, keep what ValidationSet
// itself gives them. main_record takes this function as its default, which is how a file without a
// `validation` key comes to have both sets.
Main default_config() {
  Main m;
  ValidationSet validated;
  validated.name = "Validated user";
  validated.level = 60;
  validated.minutes = 240;
  ValidationSet trusted;
  trusted.name = "Trusted user";
  trusted.level = 80;
  trusted.exempt = "D";
  trusted.minutes = 480;
  m.validation = {validated, trusted};
  return m;
}

// Like the other descriptors, this is a local static: it is built on the first call, also when
// several threads make that call at once, and the reference stays good until the program ends.
// Each field ties a TOML key to a member, a reader and, where given, a limit. The warning time
// starts at 1 minute while the hangup time may be 0, and default_editor takes just the words
// "full" and "line".
const te::Record<Bbs>& bbs_record() {
  static const te::Record<Bbs> r = te::Record<Bbs>("Bbs", default_bbs)
                                       .field("name", &Bbs::name, te::text)
                                       .field("sysop", &Bbs::sysop, te::text)
                                       .field("location", &Bbs::location, te::text)
                                       .field("qwk_id", &Bbs::qwk_id, te::text)
                                       .field("hostname", &Bbs::hostname, te::text)
                                       .field("theme", &Bbs::theme, te::text)
                                       .field("nodes", &Bbs::nodes, te::u16)
                                       .field("new_user_level", &Bbs::new_user_level, te::u8, te::within(0, 99))
                                       .field("new_user_minutes", &Bbs::new_user_minutes, te::u32, te::within(0, 99999))
                                       .field("max_calls_per_day", &Bbs::max_calls_per_day, te::u32, te::within(0, 99999))
                                       .field("ask_real_name", &Bbs::ask_real_name, te::boolean)
                                       .field("ask_location", &Bbs::ask_location, te::boolean)
                                       .field("ask_email", &Bbs::ask_email, te::boolean)
                                       .field("new_user_password", &Bbs::new_user_password, te::text)
                                       .field("idle_warn_minutes", &Bbs::idle_warn_minutes, te::u32, te::within(1, 999))
                                       .field("idle_hangup_minutes", &Bbs::idle_hangup_minutes, te::u32, te::within(0, 999))
                                       .field("main_prompt", &Bbs::main_prompt, te::text)
                                       .field("file_prompt", &Bbs::file_prompt, te::text)
                                       .field("logon", &Bbs::logon, te::text_list)
                                       .field("timezone_name", &Bbs::timezone_name, te::text)
                                       .field("builtin_shell", &Bbs::builtin_shell, te::boolean)
                                       .field("main_menu", &Bbs::main_menu, te::text)
                                       .field("poll_access", &Bbs::poll_access, te::text)
                                       .field("expired_level", &Bbs::expired_level, te::u8, te::within(0, 99))
                                       .field("default_editor", &Bbs::default_editor, te::text, te::one_of({"full", "line"}));
  return r;
}

namespace {

// Compares with the ASCII digits directly, so signs, blanks and the locale play no part: "2323"
// passes, "+23" and " 23" do not. The empty string is refused explicitly, because all_of is true
// for an empty range.
bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A host name as DNS allows it: dot-separated labels of letters, digits and
// inner hyphens, 1-63 each, 253 in all.
bool is_host_name(std::string_view s) {
  // The length is tested on the whole name, dots included, before the labels are looked at one by
  // one.
  if (s.empty() || s.size() > 253) return false;
  size_t start = 0;
  for (;;) {
    // For "a.b" the first round finds the dot at 1, takes label "a" and moves start to 2; the
    // second finds no dot and takes the rest, "b".
    size_t dot = s.find('.', start);
    std::string_view label = s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
    // The empty test has to come first, since front() and back() need at least one character. It
    // also catches a leading dot, two dots in a row and a trailing dot.
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'))
        return false;
    if (dot == std::string_view::npos) return true;
    // After a trailing dot, start equals the size of the name. substr allows that position and
    // gives an empty label, so "bbs." is refused in the next round.
    start = dot + 1;
  }
}

// [servers] keys that name a listener address: read strictly, so that a
// typing slip is an error at load and never a listener on some other port.
struct ListenAddressReader {
  // The value is first read as text, then judged by listen_address_problem, whose phrase ends up
  // in the brackets of the message. The string is returned just as it was written, with nothing
  // normalised. An empty string passes, because listen_address_problem has no complaint about it.
  std::string operator()(const te::Value& v) const {
    std::string s = te::text(v);
    if (auto problem = listen_address_problem(s))
      v.fail(fmt::format("invalid value: {}, expected an address and a port 1-65535 such as "
                         "\"0.0.0.0:2323\" or \"[::]:2323\" ({})",
                         te::describe_found(v.node()), *problem));
    return s;
  }
  // The writing half of the reader: it quotes the string for TOML and does not check the address a
  // second time.
  std::string write(const std::string& s) const { return te::toml_string(s); }
};
// The reader has no state, so one constant object serves all the listener keys and is passed to
// field() in the same way as te::text.
constexpr ListenAddressReader listen_address{};

}  // namespace

// Returns nothing when the address is acceptable, otherwise a short phrase that says what is
// wrong. The text is first split into host and port, then the port is checked, then the host by
// the kind it appears to be: IPv6 in brackets, IPv4 or a name. The first problem found is the one
// reported, so an address with a bad port and a bad host gets the message about the port.
std::optional<std::string> listen_address_problem(std::string_view address) {
  // An empty address counts as no problem, so a listener key may be left as "". Past this line
  // front() has a character to look at.
  if (address.empty()) return std::nullopt;
  std::string_view host, port;
  bool bracketed = false;
  if (address.front() == '[') {
    // "[::]:2323" has its closing bracket at 3, so the host is the two characters from 1, "::",
    // and the rest is ":2323", of which the port is "2323".
    size_t close = address.find(']');
    if (close == std::string_view::npos) return "no \"]\" after the IPv6 address";
    host = address.substr(1, close - 1);
    std::string_view rest = address.substr(close + 1);
    // The empty test guards front(): "[::1]" leaves nothing after the bracket, and "[::1]2323"
    // leaves text that does not start with a colon. Both get the same answer.
    if (rest.empty() || rest.front() != ':') return "no \":port\" after the IPv6 address";
    port = rest.substr(1);
    bracketed = true;
  } else {
    // The search runs from the end, so the split is at the last colon. An IPv6 address without
    // brackets then still has a colon in its host: "::1:2323" splits into "::1" and "2323" and
    // gets the hint about brackets, not a puzzling message about the port.
    size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return "no \":port\"";
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
    if (host.find(':') != std::string_view::npos)
      return "an IPv6 address goes in brackets, as in \"[::1]:2323\"";
  }
  // Reached by ":2323" and by "[]:2323" alike. A bare port is not taken to mean every address; the
  // sysop has to write that out, and the message shows how.
  if (host.empty())
    return "no address before the port (\"0.0.0.0:PORT\" listens on every IPv4 address, "
           "\"[::]:PORT\" on every one)";
  // Digits are checked before the number is parsed, so "-1" and "23x" are reported as not a number
  // and not as out of range. The inner test only picks the message, as is_digits refuses an empty
  // port too.
  if (!is_digits(port)) return port.empty() ? "no port" : "the port is not a number";
  auto n = parse_digits(port);
  // A result without a value is reported as out of range, and it must be tested before *n is read.
  // Port 0 is refused: for a listener it would mean a port picked by the system.
  if (!n || *n < 1 || *n > 65535) return "the port is not within 1-65535";
  // inet_pton wants a C string that ends in a zero byte. The view is only a slice of the address,
  // so without this copy the "::" of "[::]:2323" would be read on into "]:2323".
  const std::string h(host);
  // Sixteen bytes hold an IPv6 address, the larger of the two kinds. The bytes are never used;
  // only the return value counts, which is 1 when the text could be parsed.
  unsigned char bytes[16];
  if (bracketed) {
    if (::inet_pton(AF_INET6, h.c_str(), bytes) != 1) return "not an IPv6 address";
    return std::nullopt;
  }
  // Digits and dots alone are an IPv4 address or nothing, never a name.
  if (std::all_of(h.begin(), h.end(), [](char c) { return c == '.' || (c >= '0' && c <= '9'); })) {
    if (::inet_pton(AF_INET, h.c_str(), bytes) != 1) return "not an IPv4 address";
    return std::nullopt;
  }
  // Only the spelling of a name is checked and nothing is looked up, so "localhost:2323" passes
  // here whether or not the name can be resolved.
  if (!is_host_name(host)) return "not an address or a host name";
  return std::nullopt;
}

// The six listener keys go through listen_address, so a bad one is reported when the file is read.
// The two lists, rlogin_allow and trusted_proxies, are taken as plain text, with no check of their
// entries at this point.
const te::Record<Servers>& servers_record() {
  static const te::Record<Servers> r =
      te::Record<Servers>("Servers", default_servers)
          .field("telnet", &Servers::telnet, listen_address)
          .field("ssh", &Servers::ssh, listen_address)
          .field("rlogin", &Servers::rlogin, listen_address)
          .field("web", &Servers::web, listen_address)
          .field("binkp", &Servers::binkp, listen_address)
          .field("ftp", &Servers::ftp, listen_address)
          .field("rlogin_allow", &Servers::rlogin_allow, te::text_list)
          .field("rlogin_trust", &Servers::rlogin_trust, te::boolean)
          .field("web_terminal", &Servers::web_terminal, te::boolean)
          .field("trusted_proxies", &Servers::trusted_proxies, te::text_list)
          .field("rlogin_auto_door", &Servers::rlogin_auto_door, te::boolean)
          // Keys added later go last: the positional form keeps its places.
          .field("ssh_logins_per_address", &Servers::ssh_logins_per_address, te::u32, te::within(0, 9999))
          .field("nodes_per_address", &Servers::nodes_per_address, te::u32, te::within(0, 9999))
          .field("web_connections_per_address", &Servers::web_connections_per_address, te::u32, te::within(0, 9999))
          .field("web_sending_per_address", &Servers::web_sending_per_address, te::u32, te::within(0, 9999));
  return r;
}

// All the folders use te::path, where other sections read some of their locations as plain text,
// such as dir of an event or backup_dir of the maintenance section.
const te::Record<Paths>& paths_record() {
  static const te::Record<Paths> r = te::Record<Paths>("Paths", default_paths)
                                         .field("screens", &Paths::screens, te::path)
                                         .field("text", &Paths::text, te::path)
                                         .field("data", &Paths::data, te::path)
                                         .field("files", &Paths::files, te::path)
                                         .field("nodes", &Paths::nodes, te::path)
                                         .field("xtrn", &Paths::xtrn, te::path)
                                         .field("menus", &Paths::menus, te::path)
                                         .field("logs", &Paths::logs, te::path)
                                         .field("temp", &Paths::temp, te::path);
  return r;
}

// Only dos_dir is read as a path; program is plain text. Both times are in u64 and may be 0, while
// memsize has to be at least 1.
const te::Record<Dosbox>& dosbox_record() {
  static const te::Record<Dosbox> r =
      te::Record<Dosbox>("Dosbox", default_dosbox)
          .field("program", &Dosbox::program, te::text)
          .field("cycles", &Dosbox::cycles, te::text)
          .field("memsize", &Dosbox::memsize, te::u32, te::within(1, 256))
          .field("dos_dir", &Dosbox::dos_dir, te::path)
          .field("connect_timeout", &Dosbox::connect_timeout, te::u64, te::within(0, 600))
          .field("extra_conf", &Dosbox::extra_conf, te::text_list)
          .field("hangup_grace_secs", &Dosbox::hangup_grace_secs, te::u64, te::within(0, 3600));
  return r;
}

// ec_maint_utc is taken as text, so its form is not checked here. lord_news_lines is the only
// number and stops at 50.
const te::Record<Gazette>& gazette_record() {
  static const te::Record<Gazette> r =
      te::Record<Gazette>("Gazette", default_gazette)
          .field("enabled", &Gazette::enabled, te::boolean)
          .field("title", &Gazette::title, te::text)
          .field("subtitle", &Gazette::subtitle, te::text)
          .field("lord_news", &Gazette::lord_news, te::text)
          .field("lord_news_title", &Gazette::lord_news_title, te::text)
          .field("lord_news_lines", &Gazette::lord_news_lines, te::usize, te::within(0, 50))
          .field("ec_maint_utc", &Gazette::ec_maint_utc, te::text)
          .field("notes", &Gazette::notes, te::text_list);
  return r;
}

// Describes one [[event]] table. An event without `name` or `run` is an error, while the other
// keys may be left out. Nothing here asks for `time` or `every_minutes`, so an event with neither
// is still read.
const te::Record<Event>& event_record() {
  static const te::Record<Event> r = te::Record<Event>("Event")
                                         .required("name", &Event::name, te::text)
                                         .field("time", &Event::time, te::text)
                                         .field("every_minutes", &Event::every_minutes, te::u32, te::within(0, 99999))
                                         .required("run", &Event::run, te::text)
                                         .field("dir", &Event::dir, te::text)
                                         .field("dos", &Event::dos, te::boolean)
                                         .field("exclusive", &Event::exclusive, te::boolean)
                                         .field("enabled", &Event::enabled, te::boolean);
  return r;
}

// The window, the block time and the logon grace start at 1, so 0 is an error for them. The limits
// on failures and connects, and the other two times in seconds, accept 0.
const te::Record<Security>& security_record() {
  static const te::Record<Security> r =
      te::Record<Security>("Security")
          .field("max_login_failures", &Security::max_login_failures, te::u32, te::within(0, 999))
          .field("failure_window_minutes", &Security::failure_window_minutes, te::u32, te::within(1, 9999))
          .field("block_minutes", &Security::block_minutes, te::u32, te::within(1, 999999))
          .field("block_permanently", &Security::block_permanently, te::boolean)
          .field("max_connects_per_minute", &Security::max_connects_per_minute, te::u32, te::within(0, 9999))
          .field("lookup_hosts", &Security::lookup_hosts, te::boolean)
          .field("guest_name", &Security::guest_name, te::text)
          .field("guest_check", &Security::guest_check, te::boolean)
          .field("hide_short_guest_secs", &Security::hide_short_guest_secs, te::u32, te::within(0, 3600))
          .field("spy_notice", &Security::spy_notice, te::boolean)
          .field("system_password", &Security::system_password, te::text)
          .field("logon_grace_secs", &Security::logon_grace_secs, te::u32, te::within(1, 3600))
          .field("make_room_after_secs", &Security::make_room_after_secs, te::u32, te::within(0, 3600));
  return r;
}

// min_free_mb has no limit beyond its type, unlike the day counts and backup_keep. backup_dir is
// read as text, not as a path.
const te::Record<Maintenance>& maintenance_record() {
  static const te::Record<Maintenance> r =
      te::Record<Maintenance>("Maintenance")
          .field("purge_inactive_days", &Maintenance::purge_inactive_days, te::u32, te::within(0, 99999))
          .field("purge_min_age_days", &Maintenance::purge_min_age_days, te::u32, te::within(0, 99999))
          .field("backup", &Maintenance::backup, te::boolean)
          .field("backup_dir", &Maintenance::backup_dir, te::text)
          .field("backup_keep", &Maintenance::backup_keep, te::u32, te::within(0, 999))
          .field("min_free_mb", &Maintenance::min_free_mb, te::u64);
  return r;
}

// The ports and max_upload_mb are bounded by their types alone; the session limits and the idle
// time have ranges of their own and may be 0.
const te::Record<Ftp>& ftp_record() {
  static const te::Record<Ftp> r = te::Record<Ftp>("Ftp")
                                       .field("passive_port_min", &Ftp::passive_port_min, te::u16)
                                       .field("passive_port_max", &Ftp::passive_port_max, te::u16)
                                       .field("passive_address", &Ftp::passive_address, te::text)
                                       .field("anonymous", &Ftp::anonymous, te::boolean)
                                       .field("max_sessions", &Ftp::max_sessions, te::u32, te::within(0, 9999))
                                       .field("idle_timeout_secs", &Ftp::idle_timeout_secs, te::u64, te::within(0, 99999))
                                       .field("max_upload_mb", &Ftp::max_upload_mb, te::u64)
                                       .field("sessions_per_address", &Ftp::sessions_per_address, te::u32,
                                              te::within(0, 9999));
  return r;
}

// Describes one [[validation]] table. The level may use the whole u8 range, where new_user_level
// of [bbs] ends at 99. credits is a plain i64 without kNotBelowZero, so a set can hold a negative
// amount.
const te::Record<ValidationSet>& validation_set_record() {
  static const te::Record<ValidationSet> r =
      te::Record<ValidationSet>("ValidationSet")
          .field("name", &ValidationSet::name, te::text)
          .field("level", &ValidationSet::level, te::u8)
          .field("flags1", &ValidationSet::flags1, te::text)
          .field("exempt", &ValidationSet::exempt, te::text)
          .field("restrict", &ValidationSet::restrict, te::text)
          .field("minutes", &ValidationSet::minutes, te::u32, te::within(0, 99999))
          .field("credits", &ValidationSet::credits, te::i64)
          .field("expire_days", &ValidationSet::expire_days, te::u32, te::within(0, 99999));
  return r;
}

// Describes one [[newuser_question]] table. No key is marked required here, and `kind` is any
// text, not a word from a fixed list.
const te::Record<Question>& question_record() {
  static const te::Record<Question> r = te::Record<Question>("Question", default_question)
                                            .field("prompt", &Question::prompt, te::text)
                                            .field("kind", &Question::kind, te::text)
                                            .field("choices", &Question::choices, te::text_list)
                                            .field("required", &Question::required, te::boolean)
                                            .field("max_len", &Question::max_len, te::u32);
  return r;
}

// config_set_interbbs_oneliners edits the `interbbs` key by its name in the file, so a rename here
// has to be made there as well. The range of the port shuts out 0, which u16 alone would let
// through.
const te::Record<Oneliners>& oneliners_record() {
  static const te::Record<Oneliners> r = te::Record<Oneliners>("Oneliners", default_oneliners)
                                             .field("interbbs", &Oneliners::interbbs, te::boolean)
                                             .field("server", &Oneliners::server, te::text)
                                             .field("port", &Oneliners::port, te::u16, te::within(1, 65535))
                                             .field("show", &Oneliners::show, te::usize);
  return r;
}

// Four plain texts without limits; the descriptor does not look at what they hold.
const te::Record<BbsLink>& bbslink_record() {
  static const te::Record<BbsLink> r = te::Record<BbsLink>("BbsLink", default_bbslink)
                                           .field("host", &BbsLink::host, te::text)
                                           .field("syscode", &BbsLink::syscode, te::text)
                                           .field("authcode", &BbsLink::authcode, te::text)
                                           .field("schemecode", &BbsLink::schemecode, te::text);
  return r;
}

// Describes one entry of the `services` list in bbslist_record. The port is limited only by u16,
// so 0 can be read.
const te::Record<BbsListService>& bbslist_service_record() {
  static const te::Record<BbsListService> r =
      te::Record<BbsListService>("BbsListService")
          .field("protocol", &BbsListService::protocol, te::text)
          .field("address", &BbsListService::address, te::text)
          .field("port", &BbsListService::port, te::u16)
          .field("description", &BbsListService::description, te::text);
  return r;
}

// Describes one entry of the `networks` list in bbslist_record.
const te::Record<BbsListNetwork>& bbslist_network_record() {
  static const te::Record<BbsListNetwork> r =
      te::Record<BbsListNetwork>("BbsListNetwork")
          .field("name", &BbsListNetwork::name, te::text)
          .field("address", &BbsListNetwork::address, te::text);
  return r;
}

// Building this descriptor calls the two entry descriptors above, which are then built first if
// nobody has asked for them yet. import_hours, max_age_days and republish_days have no range
// beyond u32.
const te::Record<BbsList>& bbslist_record() {
  static const te::Record<BbsList> r =
      te::Record<BbsList>("BbsList", default_bbslist)
          .field("enabled", &BbsList::enabled, te::boolean)
          .field("area", &BbsList::area, te::text)
          .field("import_hours", &BbsList::import_hours, te::u32)
          .field("max_age_days", &BbsList::max_age_days, te::u32)
          .field("publish", &BbsList::publish, te::boolean)
          .field("republish_days", &BbsList::republish_days, te::u32)
          .field("name", &BbsList::name, te::text)
          .field("posted_by", &BbsList::posted_by, te::text)
          .field("software", &BbsList::software, te::text)
          .field("description", &BbsList::description, te::text_list)
          .field("web_site", &BbsList::web_site, te::text)
          .field("email", &BbsList::email, te::text)
          .field("first_online", &BbsList::first_online, te::text)
          .field("services", &BbsList::services, te::record_list(bbslist_service_record()))
          .field("networks", &BbsList::networks, te::record_list(bbslist_network_record()));
  return r;
}

// test_commands is a table of texts with keys chosen by the sysop, so its keys are not listed here
// as fields.
const te::Record<Uploads>& uploads_record() {
  static const te::Record<Uploads> r =
      te::Record<Uploads>("Uploads", default_uploads)
          .field("scan_command", &Uploads::scan_command, te::text)
          .field("test_archives", &Uploads::test_archives, te::boolean)
          .field("test_commands", &Uploads::test_commands, te::text_table)
          .field("reject_duplicates", &Uploads::reject_duplicates, te::boolean)
          .field("quarantine", &Uploads::quarantine, te::text)
          .field("validate", &Uploads::validate, te::boolean);
  return r;
}

// Amounts in whole credits cannot go below 0. The two rates per byte are floating point, which
// allows fractions of a credit, and have no range. min_ratio_percent ends at 10000, a ratio of 100
// to 1.
const te::Record<Credits>& credits_record() {
  static const te::Record<Credits> r =
      te::Record<Credits>("Credits")
          .field("enabled", &Credits::enabled, te::boolean)
          .field("new_user", &Credits::new_user, te::i64, kNotBelowZero)
          .field("per_day", &Credits::per_day, te::i64, kNotBelowZero)
          .field("per_post", &Credits::per_post, te::i64, kNotBelowZero)
          .field("per_upload_byte", &Credits::per_upload_byte, te::f64)
          .field("per_download_byte", &Credits::per_download_byte, te::f64)
          .field("min_ratio_percent", &Credits::min_ratio_percent, te::u32, te::within(0, 10000))
          .field("ratio_free_bytes", &Credits::ratio_free_bytes, te::i64, kNotBelowZero);
  return r;
}

// The root of kestrove.toml. te::ref joins in a section that occurs once, te::record_list one that
// repeats as [[...]] tables. The descriptors it calls are built on demand, so their order in this
// file does not matter, but none of them may call back to main_record: a static that is entered
// again while it is being built is undefined behaviour. A new section needs a line here and one in
// main_to_toml, under the same key.
const te::Record<Main>& main_record() {
  static const te::Record<Main> r =
      te::Record<Main>("Main", default_config)
          .field("bbs", &Main::bbs, te::ref(bbs_record()))
          .field("gazette", &Main::gazette, te::ref(gazette_record()))
          .field("servers", &Main::servers, te::ref(servers_record()))
          .field("paths", &Main::paths, te::ref(paths_record()))
          .field("dosbox", &Main::dosbox, te::ref(dosbox_record()))
          .field("security", &Main::security, te::ref(security_record()))
          .field("credits", &Main::credits, te::ref(credits_record()))
          .field("uploads", &Main::uploads, te::ref(uploads_record()))
          .field("bbslink", &Main::bbslink, te::ref(bbslink_record()))
          .field("oneliners", &Main::oneliners, te::ref(oneliners_record()))
          .field("bbslist", &Main::bbslist, te::ref(bbslist_record()))
          .field("ftp", &Main::ftp, te::ref(ftp_record()))
          .field("maintenance", &Main::maintenance, te::ref(maintenance_record()))
          .field("event", &Main::event, te::record_list(event_record()))
          .field("validation", &Main::validation, te::record_list(validation_set_record()))
          .field("newuser_question", &Main::newuser_question, te::record_list(question_record()));
  return r;
}

// read_settings_document turns a DocumentError into an Error with the same text, so callers need
// not know the TOML reader's own type.
Main parse_main_toml(std::string_view text) { return read_settings_document(text, main_record()); }

namespace {

// Writes the header, the body and an empty line, so the "bbs" section begins with "[bbs]". Record
// and value share the type T, so a descriptor of some other struct does not compile.
template <class T>
void write_section(std::string& out, std::string_view key, const te::Record<T>& r, const T& value) {
  out += "[" + std::string(key) + "]\n" + r.write_body(value) + "\n";
}

// Writes one [[key]] table for each element, in the order of the vector. An empty list writes
// nothing at all, not even a header, which is why main_to_toml has to treat an empty `validation`
// by itself.
template <class T>
void write_list(std::string& out, std::string_view key, const te::Record<T>& r,
                const std::vector<T>& list) {
  for (const auto& v : list) out += "[[" + std::string(key) + "]]\n" + r.write_body(v) + "\n";
}

}  // namespace

// Builds the whole text anew from the struct, so comments and layout of an existing file cannot
// come through; edit_main_settings is the way to change a key and keep them. A section that
// main_record reads but that has no line here would be lost when the file is written.
std::string main_to_toml(const Main& m) {
  std::string out;
  // An empty `validation` differs from an absent one (which gives the two
  // default sets) and an empty array cannot follow a table header, so it is
  // the one key written first. Empty `event` and `newuser_question` lists
  // read the same as absent ones and are left out.
  if (m.validation.empty()) out += "validation = []\n\n";
  // Each key has to be spelled as in main_record, or the section would not be read back into its
  // member.
  write_section(out, "bbs", bbs_record(), m.bbs);
  write_section(out, "gazette", gazette_record(), m.gazette);
  write_section(out, "servers", servers_record(), m.servers);
  write_section(out, "paths", paths_record(), m.paths);
  write_section(out, "dosbox", dosbox_record(), m.dosbox);
  write_section(out, "security", security_record(), m.security);
  write_section(out, "credits", credits_record(), m.credits);
  write_section(out, "uploads", uploads_record(), m.uploads);
  write_section(out, "bbslink", bbslink_record(), m.bbslink);
  write_section(out, "oneliners", oneliners_record(), m.oneliners);
  write_section(out, "bbslist", bbslist_record(), m.bbslist);
  write_section(out, "ftp", ftp_record(), m.ftp);
  write_section(out, "maintenance", maintenance_record(), m.maintenance);
  // The lists come after the single sections. Each element opens its own [[...]] header, so its
  // keys do not run into the table before it.
  write_list(out, "event", event_record(), m.event);
  write_list(out, "validation", validation_set_record(), m.validation);
  write_list(out, "newuser_question", question_record(), m.newuser_question);
  return out;
}

}  // namespace kestrove
