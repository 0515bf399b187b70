// Saving the menu editor's work and the main-menu key. The checks and the
// writes run on the blocking pool (each settings write under the settings
// lock), on copies of the documents (the job owns what it uses); the stored
// texts of what was written are taken back into the editor afterwards.
#include <fmt/format.h>

#include <algorithm>

#include "base/blocking.hpp"
#include "base/error.hpp"
#include "db/log.hpp"
#include "menuedit/menuedit.hpp"
#include "menuedit/screens.hpp"
#include "server/server.hpp"
#include "rules/settings/configsave.hpp"

using boost::asio::awaitable;
namespace fs = std::filesystem;

namespace kestrove {

using namespace menuedit_detail;

namespace {

// The messages in save_menu_editor name this folder as data/config-backup in fixed text, so a new
// folder name here has to be matched there.
fs::path backup_folder(const Config& c) { return data_dir(c) / "config-backup"; }

// Gives nothing on success and the joined error text on failure. A failed reload is not thrown on,
// because the files are already written by then: the callers report the save as done and add the
// reload text to it.
std::optional<std::string> reload_running(Server& server) {
  try {
    reload_config(server);
    return std::nullopt;
  } catch (const std::exception& e) {
    return to_error(e).joined();
  }
}

// What the pool job hands back to the editor. An empty problems list means success. With problems
// present, written can still hold names, because a save can stop after some files have been
// replaced.
struct SaveRun {
  std::vector<std::string> problems;
  std::vector<std::string> written;
  // Per settings document: its stored text and whether it is on disk now.
  std::vector<std::pair<std::string, bool>> stored;
  std::optional<std::string> menus_stored;
  std::optional<std::string> reload_failure;
};

// Runs in a fixed order: check everything, look at menus.toml on disk, write the settings
// documents, write menus.toml, log, reload. Each failing step returns at once, with r holding what
// was done up to then.
SaveRun run_save(ConfigDocs configs, MenusDoc menus, std::vector<Menu> menu_list, std::shared_ptr<const Config> cfg,
                 std::shared_ptr<Server> server, uint16_t node) {
  SaveRun r;
  const fs::path backups = backup_folder(*cfg);
  // The checks see the edited documents as rendered text together with the edited menus, so a
  // problem found here returns before a single file is touched.
  r.problems = check_config_documents(configs.folder, render_config_documents(configs), menu_list);
  if (!r.problems.empty()) return r;
  const bool menus_changed = menu_doc_changed(menus);
  // Asked before the settings are written too, so a menus.toml changed
  // meanwhile leaves everything unsaved; the write asks again.
  if (menus_changed && !menus_unchanged_on_disk(*cfg, menus)) {
    r.problems.emplace_back(kMenusChangedOnDisk);
    return r;
  }
  const bool any_config = std::any_of(configs.documents.begin(), configs.documents.end(),
                                      [](const ConfigDoc& d) { return d.changed(); });
  if (any_config) {
    TomlSaveOutcome out = save_toml_with_backup(configs, backups, menu_list);
    r.written = out.written;
    // Collected before the outcome is looked at, so documents written ahead of a failure are
    // reported too. One entry goes in for each document in document order, since save_menu_editor
    // matches them by index.
    for (const ConfigDoc& d : configs.documents) r.stored.emplace_back(d.saved_text, d.on_disk);
    if (!out.saved()) {
      r.problems = std::move(out.problems);
      return r;
    }
  }
  // Comes after the settings, so a failure here can leave the settings files written. Their names
  // stay in r.written and the user is told about them along with the problem.
  if (menus_changed) {
    // The write holds the settings edit lock from its look at the file to
    // the replacement.
    std::vector<std::string> failed = write_menus_toml(menus, *cfg, backups);
    if (!failed.empty()) {
      r.problems = std::move(failed);
      return r;
    }
    r.written.push_back("menus.toml");
    r.menus_stored = menus.saved_text;
  }
  db_log(server->db, node, fmt::format("Menu Editor: saved {}", fmt::join(r.written, ", ")));
  r.reload_failure = reload_running(*server);
  return r;
}

struct MainMenuRun {
  std::vector<std::string> problems;
  std::optional<std::string> main_text;  // kestrove.toml as it now is on disk
  std::optional<std::string> reload_failure;
};

MainMenuRun run_main_menu(std::shared_ptr<const Config> cfg, std::shared_ptr<Server> server, uint16_t node,
                          std::string value) {
  MainMenuRun r;
  r.problems = set_main_menu_setting(cfg->home, value, backup_folder(*cfg));
  if (!r.problems.empty()) return r;
  try {
    // Read back after the write, so the editor can take over the text that is really on disk. An
    // absent file gives an empty text.
    r.main_text = read_settings_file(cfg->home / "kestrove.toml").value_or("");
  } catch (const std::exception& e) {
    r.problems.push_back("kestrove.toml: " + to_error(e).joined());
    return r;
  }
  db_log(server->db, node,
         fmt::format("Menu Editor: main menu is now {}", value.empty() ? std::string("the built-in one") : value));
  r.reload_failure = reload_running(*server);
  return r;
}

}  // namespace

awaitable<void> show_not_saved(MenuEditor& ed, std::vector<std::string> problems) {
  // Held in a named local because problem() takes a view, which must stay valid until that call
  // has made its own copy.
  const std::string text = not_saved_text(problems);
  co_await problem(ed, text);
}

// Gives true when nothing had changed or everything was written, and false after showing problems.
// leave() and main_menu_key() go on only after true.
awaitable<bool> save_menu_editor(MenuEditor& ed) {
  if (!menu_editor_changed(ed)) {
    co_await notice(ed, "Nothing has changed.");
    co_return true;
  }
  std::vector<Menu> menu_list;
  // The message is carried out of the handler in a variable because C++ allows no co_await inside
  // a catch block. The same pattern returns in main_menu_key and menu_editor.
  std::optional<std::string> broken;
  try {
    menu_list = menus_from_doc(ed.menus);
  } catch (const std::exception& e) {
    broken = to_error(e).joined();
  }
  if (broken) {
    std::vector<std::string> problems{*broken};
    co_await show_not_saved(ed, std::move(problems));
    co_return false;
  }
  // The lambda is mutable so it can move its captured copies into run_save, which makes it good
  // for one run only. The settings pointer is fetched here, before the job goes to the pool.
  auto job = [configs = ed.configs, menus = ed.menus, menu_list = std::move(menu_list), cfg = running(ed),
              server = ed.server, node = ed.node]() mutable {
    return run_save(std::move(configs), std::move(menus), std::move(menu_list), cfg, server, node);
  };
  SaveRun r = co_await run_blocking(std::move(job));
  // What was written is stored, whatever failed after it.
  for (size_t i = 0; i < r.stored.size() && i < ed.configs.documents.size(); ++i) {
    ed.configs.documents[i].saved_text = r.stored[i].first;
    ed.configs.documents[i].on_disk = r.stored[i].second;
  }
  if (r.menus_stored) ed.menus.saved_text = *r.menus_stored;
  if (!r.problems.empty()) {
    std::vector<std::string> problems = std::move(r.problems);
    // If doors.toml was written and menus.toml then failed, the box lists the menus.toml problem
    // and adds that doors.toml is already written.
    if (!r.written.empty())
      problems.push_back(fmt::format("Already written: {} (old copies in data/config-backup).", fmt::join(r.written, ", ")));
    co_await show_not_saved(ed, std::move(problems));
    co_return false;
  }
  std::string report = fmt::format("Saved {} (old copies in data/config-backup).", fmt::join(r.written, ", "));
  report += reload_failure_text(r.reload_failure);
  report += "\nCallers get the new menus the next time a menu is drawn.";
  // Asks for the running settings afresh, after the job's reload, so reachability is judged from
  // the main menu in force now.
  report += unreachable_notice(unreachable_menus(ed, running(ed)->main.bbs.main_menu));
  co_await notice(ed, report);
  co_return true;
}

// Works as a toggle: on the menu that is the main menu already, it goes back to the built-in one
// by writing an empty value; on another menu it writes that menu's code.
awaitable<void> main_menu_key(MenuEditor& ed, size_t n) {
  const std::vector<std::string> codes = menu_doc_menus(ed.menus);
  if (n >= codes.size()) co_return;
  const std::string code = codes[n];
  const std::string main_menu = running(ed)->main.bbs.main_menu;
  const bool back_to_builtin = codes_equal(main_menu, code);
  const std::string question = back_to_builtin
                                   ? fmt::format("Use the built-in main menu again instead of {}?", code)
                                   : fmt::format("Make {} the main menu?", code);
  const std::string value = back_to_builtin ? std::string() : code;
  const bool yes = co_await confirm(ed, question);
  if (!yes) co_return;
  // Unsaved work is saved before the setting is written, so main_menu is not pointed at a menu
  // that exists only in the editor. A failed save ends the whole action with the setting
  // untouched.
  if (menu_editor_changed(ed)) {
    const bool saved = co_await save_menu_editor(ed);
    if (!saved) co_return;
  }
  if (!menu_doc_has_menu(ed.menus, code)) co_return;
  auto job = [cfg = running(ed), server = ed.server, node = ed.node, value] {
    return run_main_menu(cfg, server, node, value);
  };
  MainMenuRun r = co_await run_blocking(std::move(job));
  if (!r.problems.empty()) {
    std::vector<std::string> problems = std::move(r.problems);
    co_await show_not_saved(ed, std::move(problems));
    co_return;
  }
  // The editor's copy of kestrove.toml is the file as now written, so later
  // checks judge the new main menu and not the old one.
  if (r.main_text && ed.configs.documents.size() > kMainDoc) {
    ConfigDoc& main_doc = ed.configs.documents[kMainDoc];
    std::optional<std::string> unreadable;
    try {
      // Parsing comes first, so text that can't be parsed throws before the saved text or the
      // on-disk mark changes. The saved text is then the rendering of that same document, so the
      // two start out equal.
      main_doc.document = tomledit::Document::parse(*r.main_text);
      main_doc.saved_text = main_doc.document.render();
      main_doc.on_disk = true;
    } catch (const std::exception& e) {
      unreadable = "kestrove.toml: " + to_error(e).joined();
    }
    if (unreadable) co_await problem(ed, *unreadable);
  }
  const std::string done = value.empty()
                               ? std::string("The built-in main menu is back (kestrove.toml [bbs] main_menu is empty).")
                               : fmt::format("{} is now the main menu (kestrove.toml [bbs] main_menu).", code);
  const std::string said =
      fmt::format("{}{}\nCallers get it from their next logon.", done, reload_failure_text(r.reload_failure));
  co_await notice(ed, said);
}

}  // namespace kestrove
