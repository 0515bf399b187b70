#include "cli/cli.hpp"

#include <algorithm>
#include <cstdlib>
#include <iostream>

#include "cli/commands.hpp"
#include "config/config.hpp"
#include "base/charset.hpp"
#include "base/error.hpp"
#include "base/safewrite.hpp"
#include "roda/import.hpp"

namespace kestrove {

namespace {

constexpr std::string_view kUsage = R"USAGE(Kestrove BBS

kestrove run [-d FOLDER]          start the BBS (FOLDER: the BBS folder, default: here)
kestrove init FOLDER [--theme NAME] [--interbbs-oneliners] [--ask]
                                  make a new BBS folder with starter settings and screens
                                  (--ask: asks for the theme and oneliners wall)
kestrove theme list | use NAME [-d FOLDER]   the looks there are / switch to one
kestrove user add NAME [LEVEL] [--guest]  add a user (asks for the password); LEVEL 99 = sysop; --guest makes the guest account
kestrove user passwd NAME         set a user's password
kestrove user ensure NAME [LEVEL] make the user if needed and set the password from standard input
                                  (for programs such as Door Hub; prints OK NUMBER NAME)
kestrove user list                list the users
                                  (each user command also takes -d FOLDER)
kestrove check [-d FOLDER]        check the settings files
kestrove ftn toss|scan|poll       FidoNet: file incoming mail / pack outgoing / call the links
kestrove qwk HUB                  call a QWK hub now (DOVE-Net: VERT)
kestrove bbslist import | list | publish [--force]
                                  the BBS list: take in new entries / show it / post this BBS's entry
kestrove bbslist export syncterm [--telnet-only] [-o FILE]
                                  write the list as a SyncTERM dialling directory (syncterm.lst)
kestrove import-roda RODA_DIR [--users] [--messages] [--mail] [--files] [--bulletins-seen] [--dry-run]
                                  copy a Synchronet BBS's users, messages, mail and file lists
                                  (--bulletins-seen: mark every logon bulletin as seen for them)
kestrove render FILE              show a screen file in this terminal (for checking)
kestrove service install|remove [-d FOLDER]   systemd: run as the KestroveBBS service
kestrove service-run [-d FOLDER]  what the service runs (by hand: kestrove run)
kestrove --version

The folder can also be given with the KESTROVE_HOME environment variable.)USAGE";

// The environment is bytes; a folder name must be UTF-8 text.
bool valid_unicode(const char* s) { return utf8_valid(s); }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

void print_usage() { std::cout << kUsage << '\n'; }

// What each command takes beyond its words: the options followed by a
// value, the options alone, whether "-d"/"--dir" names its BBS folder, and
// the usage line a command line it does not take is answered with.
struct CommandForm {
  std::string_view name;
  std::string_view usage;
  std::vector<std::string_view> valued;
  std::vector<std::string_view> flags;
  bool folder = true;
};

const std::vector<CommandForm>& command_forms() {
  static const std::vector<CommandForm> forms = {
      {"run", "kestrove run [-d FOLDER]", {}, {}},
      // The folder is the first word: no -d.
      {"init", "kestrove init FOLDER", {"--theme"}, {"--interbbs-oneliners", "--ask"}, false},
      {"theme", "kestrove theme list | use NAME [-d FOLDER]", {}, {}},
      {"render", "kestrove render FILE", {}, {"--utf8", "--term", "--html"}, false},
      {"service", "kestrove service install|remove [-d FOLDER]", {}, {}},
      {"service-run", "kestrove service-run [-d FOLDER]", {}, {}},
      {"check", "kestrove check [-d FOLDER]", {}, {}},
      {"user", "kestrove user add|passwd|ensure|list", {}, {"--guest"}},
      {"import-roda", kRodaUsage, {"--roda-data"},
       {"--users", "--messages", "--mail", "--files", "--bulletins-seen", "--dry-run", "-n"}},
      {"ftn", "kestrove ftn toss|scan|poll", {}, {}},
      {"qwk", "kestrove qwk HUB", {}, {}},
      {"bbslist", "kestrove bbslist import | list | publish [--force] | export syncterm [--telnet-only] [-o FILE]",
       {"-o", "--output"}, {"--force", "--telnet-only"}},
  };
  return forms;
}

const CommandForm* command_form(std::string_view name) {
  for (const CommandForm& f : command_forms())
    if (f.name == name) return &f;
  return nullptr;
}

bool is_help(std::string_view a) { return a == "--help" || a == "-h"; }

// The lines of the usage text that are the command's: its own lines and
// the indented lines under them.
std::string command_usage(std::string_view name) {
  const std::string own = "kestrove " + std::string(name);
  std::string out;
  bool in = false;
  size_t start = 0;
  while (start < kUsage.size()) {
    size_t end = kUsage.find('\n', start);
    if (end == std::string_view::npos) end = kUsage.size();
    const std::string_view line = kUsage.substr(start, end - start);
    if (line.starts_with("kestrove ")) in = line == own || line.starts_with(own + " ");
    else if (!line.starts_with(" ")) in = false;
    if (in) out += std::string(line) + "\n";
    start = end + 1;
  }
  return out;
}

// Before anything is read or made: an option the command does not take is
// a usage error, never a word it works on.
void check_options(const CommandForm& form, const std::vector<std::string>& args) {
  auto in = [](const std::vector<std::string_view>& list, std::string_view a) {
    return std::find(list.begin(), list.end(), a) != list.end();
  };
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.empty() || a[0] != '-') continue;
    if ((form.folder && (a == "-d" || a == "--dir")) || in(form.valued, a)) {
      ++i;  // its value, whatever it holds
      continue;
    }
    if (in(form.flags, a)) continue;
    throw Error::usage(std::string(form.usage));
  }
}

}  // namespace


std::string version_line() { return "kestrove " KESTROVE_VERSION "\n"; }

std::filesystem::path bbs_folder(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-d" || args[i] == "--dir") {
      if (i + 1 < args.size()) return args[i + 1];
      break;
    }
  }
  if (const char* home = std::getenv("KESTROVE_HOME"); home && valid_unicode(home)) return home;
  return ".";
}

bool has_arg(const std::vector<std::string>& args, const std::string& word) {
  for (const auto& a : args)
    if (a == word) return true;
  return false;
}

std::string prompt_line(std::string_view prompt) {
  std::cout << prompt;
  std::cout.flush();
  std::cout.clear();
  std::string line;
  std::getline(std::cin, line);
  std::cin.clear();
  size_t b = 0, e = line.size();
  while (b < e && is_space(line[b])) ++b;
  while (e > b && is_space(line[e - 1])) --e;
  return line.substr(b, e - b);
}

int run_command(const std::vector<std::string>& args) {
  const std::string cmd = args.empty() ? "help" : args[0];
  if (cmd == "version" || cmd == "-V" || cmd == "--version") {
    std::cout << version_line();
    return 0;
  }
  if (cmd == "help" || cmd == "-h" || cmd == "--help") {
    print_usage();
    return 0;
  }
  const CommandForm* form = command_form(cmd);
  if (!form) {
    // A word that is no command: the settings of a board are still read
    // (a broken file is reported), but nothing is opened or made.
    if (holds_a_bbs(bbs_folder(args))) load_config(bbs_folder(args));
    std::cerr << kUsage << '\n';
    return 2;
  }
  if (std::any_of(args.begin() + 1, args.end(), [](const std::string& a) { return is_help(a); })) {
    std::cout << command_usage(cmd);
    return 0;
  }
  check_options(*form, args);
  if (cmd == "init") return cmd_init(args);
  if (cmd == "render") return cmd_render(args);
  // Only init makes a board: every command that works on one refuses a
  // folder that is none, before anything there is made or opened.
  std::filesystem::path folder = bbs_folder(args);
  // (service-run checks in the service main, after it knows the service
  // manager started it; of the service actions only install needs a board:
  // a service is taken away when its folder may be gone already.)
  if (cmd == "service-run") return cmd_service_run(args);
  const bool service_install = cmd == "service" && args.size() >= 2 && args[1] == "install";
  // (theme checks after its own usage line.)
  if (cmd != "theme" && (cmd != "service" || service_install)) require_a_bbs(folder);
  if (cmd == "theme") return cmd_theme(args);
  if (cmd == "service") return cmd_service(args);
  // The common road: settings and database first.
  Config config = load_config(folder);
  DataCommand c{args, folder, config, {}};
  open_command_data(c);
  if (cmd == "run") return cmd_run(c);
  if (cmd == "check") return cmd_check(c);
  if (cmd == "user") return cmd_user(c);
  if (cmd == "import-roda") return cmd_import_roda(c);
  if (cmd == "ftn") return cmd_ftn(c);
  if (cmd == "qwk") return cmd_qwk(c);
  if (cmd == "bbslist") return cmd_bbslist(c);
  print_usage();
  return 0;
}

int cli_main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  fail_writes_past_the_size_limit();
  int status;
  try {
    const int r = run_command(args);
    status = r == 0 || r == 2 ? r : 1;
  } catch (...) {
    std::cout.flush();
    const Error e = current_exception_error();
    std::cerr << error_report(e);
    status = e.kind() == ErrorKind::Usage ? 2 : 1;
  }
  std::cout.flush();
  return status;
}

}  // namespace kestrove
