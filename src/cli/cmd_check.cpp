// "check": reports on the settings files. Reaching it means the settings
// loaded and passed their own checks.
#include <fmt/format.h>

#include <iostream>
#include <optional>
#include <string_view>

#include "cli/commands.hpp"
#include "db/users.hpp"
#include "rules/files/fileareas.hpp"
#include "rules/users/guest.hpp"
#include "base/charset.hpp"
#include "base/error.hpp"
#include "ftn/settings.hpp"
#include "ftp/ftp.hpp"
#include "rules/settings/configsave.hpp"
#include "rules/qwk/qwkhub.hpp"
#include "rules/settings/start_notes.hpp"
#include "qwk/net.hpp"
#include "config/theme.hpp"

namespace kestrove {

namespace {

void report_theme(const Config& config, std::ostream& out) {
  if (config.main.bbs.theme.empty()) {
    out << "Theme: none (the built-in look).\n";
    return;
  }
  try {
    const Theme theme = load_theme(config);
    out << fmt::format("Theme: {} ({}){}.\n", theme.title.empty() ? theme.name : theme.title,
                       theme.name, theme_folder(config) ? ", with its own screens" : "");
  } catch (const std::exception&) {
    out << "Theme: " << current_exception_error().joined() << "\n";
  }
}

void report_ftn(const Config& config, std::ostream& out) {
  try {
    auto ftn = ftn::check_ftn_config(config.home);
    if (!ftn) {
      out << "No ftn.toml (FidoNet off).\n";
      return;
    }
    out << fmt::format("ftn.toml OK: {} networks, {} links.\n", ftn->network.size(),
                       ftn->link.size());
  } catch (const std::exception& e) {
    // Problems of the file's own text already start with its name.
    const std::string_view text = e.what();
    out << (text.starts_with("ftn.toml: ") ? "" : "ftn.toml: ") << text << "\n";
  }
}

void report_qwk(const Config& config, std::ostream& out) {
  try {
    const std::optional<qwk::QwkConfig> qwk = check_qwk_config(config);
    if (!qwk) {
      out << "No qwk.toml (QWK networking off).\n";
      return;
    }
    out << fmt::format("qwk.toml OK: {} hubs.\n", qwk->hub.size());
  } catch (const std::exception& e) {
    // As for ftn.toml: a problem of the file's own text already names it.
    const std::string text = to_error(e).joined();
    out << (std::string_view(text).starts_with("qwk.toml: ") ? "" : "qwk.toml: ") << text << "\n";
  }
}

// Levels of 90 and up are the sysop's: given to every newcomer, or by a
// validation set, they hand strangers the board.
void report_sysop_levels(const Config& config, std::ostream& out) {
  constexpr unsigned kSysop = 90;
  if (config.main.bbs.new_user_level >= kSysop)
    out << fmt::format("Warning: [bbs] new_user_level is {}: every new user would be a sysop (90 and up).\n",
                       unsigned(config.main.bbs.new_user_level));
  for (const ValidationSet& v : config.main.validation)
    if (v.level >= kSysop)
      out << fmt::format("Warning: validation set {} gives level {}: a sysop's level (90 and up).\n", v.name,
                         unsigned(v.level));
}

// Anonymous FTP log-ins are the guest account's: with the FTP server on and
// none to be had, every one is refused; with one, the areas it will see.
void report_anonymous_ftp(const DataCommand& c, std::ostream& out) {
  const Main& m = c.config.main;
  if (m.servers.ftp.empty() || !m.ftp.anonymous) return;
  const std::string& name = m.security.guest_name;
  std::optional<User> guest;
  if (!name.empty()) guest = user_by_alias(c.db, name);
  if (guest && !guest->deleted && is_guest(*guest)) {
    // What the guest account may download is what anonymous FTP lists.
    std::string codes;
    const std::vector<FileArea> seen = ftp_visible_areas(c.config, &*guest);
    for (const FileArea& a : seen) codes += (codes.empty() ? "" : ", ") + a.code;
    out << fmt::format("Anonymous FTP logs in as {}, read only, and sees {}.\n", guest->alias,
                       seen.empty() ? std::string("no file area")
                                    : fmt::format("{} file area{} ({}: those {} may download)", seen.size(),
                                                  seen.size() == 1 ? "" : "s", codes, guest->alias));
    return;
  }
  const std::string why = name.empty() ? std::string("[security] guest_name is empty")
                          : guest && !guest->deleted
                              ? fmt::format("the account {} ([security] guest_name) has no restriction G", guest->alias)
                              : fmt::format("there is no account {} ([security] guest_name)", name);
  out << fmt::format(
      "Warning: [ftp] anonymous is on without a guest account ({}): anonymous FTP log-ins are refused. Make one with "
      "kestrove user add {} --guest, or set anonymous = false.\n",
      why, name.empty() ? std::string("Guest") : name);
}

// The upload checks run their programs without a shell: a pipeline or a
// redirection there fails every upload.
void report_upload_commands(const Config& config, std::ostream& out) {
  const Uploads& up = config.main.uploads;
  auto report = [&](const std::string& key, const std::string& command) {
    if (auto piece = upload_command_shell_syntax(command))
      out << fmt::format(
          "Warning: [uploads] {} holds shell syntax ({}), but it runs without a shell: the check fails and every "
          "upload is refused. Put the command in a script and name the script (docs/check.md).\n",
          key, *piece);
  };
  if (!up.scan_command.empty()) report("scan_command", up.scan_command);
  if (up.test_archives)
    for (const auto& [ext, command] : up.test_commands) report("test_commands." + ext, command);
}

// The shared wall is reached at [oneliners] server: with none, callers
// only ever see this BBS's own wall.
void report_oneliners(const Config& config, std::ostream& out) {
  const Oneliners& o = config.main.oneliners;
  if (o.interbbs && trim_unicode_space(o.server).empty())
    out << "Warning: [oneliners] interbbs is on, but the shared wall needs a server: set [oneliners] server to its "
           "host name (until then callers see this BBS's own wall).\n";
}

// The reports of the subsystems that read files of their own, in this
// order: the theme, ftn.toml, qwk.toml, then the problems of the cross-file
// check: the keys no reader knows ("Warning: " lines, each skipped by the
// load), then the problems ("Problem: " lines).
void check_reports(const Config& config, std::ostream& out) {
  report_theme(config, out);
  report_ftn(config, out);
  report_qwk(config, out);
  // Every settings file checked together, as the editors check before a save.
  std::vector<std::string> warnings;
  const std::vector<std::string> problems = check_config_folder(config.home, &warnings);
  for (const auto& warning : warnings) out << "Warning: " << warning << "\n";
  for (const auto& problem : problems) out << "Problem: " << problem << "\n";
}

}  // namespace

int cmd_check(DataCommand& c) {
  size_t areas = 0, doors = 0;
  for (const auto& g : c.config.groups) areas += g.area.size();
  for (const auto& s : c.config.door_sections) doors += s.door.size();
  std::cout << fmt::format("Settings OK: {} message areas, {} file areas, {} doors.\n", areas,
                           c.config.file_areas.size(), doors);
  report_sysop_levels(c.config, std::cout);
  report_anonymous_ftp(c, std::cout);
  report_upload_commands(c.config, std::cout);
  report_oneliners(c.config, std::cout);
  if (auto note = starter_values_note(c.config.main.bbs)) std::cout << *note << "\n";
  check_reports(c.config, std::cout);
  // A value the load refused is not what the file says: the board would run
  // on its default, so the check fails as a file that does not read does.
  return c.config.refused.empty() ? 0 : 1;
}

}  // namespace kestrove
