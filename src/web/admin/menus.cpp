// The sysop's menu pages: /admin/menus and its /op, /edit and /save. Each
// request reads menus.toml afresh, changes its own copy and writes it back
// through the checked save, all under the process's settings-edit lock so
// that two edits never start from the same old text. The work is file and
// database work: it runs as one blocking job per request.
#include "web/admin/menus.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <charconv>
#include <climits>
#include <memory>
#include <mutex>

#include "base/blocking.hpp"
#include "base/charset.hpp"
#include "base/error.hpp"
#include "base/fsutil.hpp"
#include "base/textfit.hpp"
#include "config/editlock.hpp"
#include "config/styles.hpp"
#include "db/log.hpp"
#include "rules/users/userrules.hpp"
#include "server/server.hpp"
#include "session/menubox.hpp"
#include "term/ansi.hpp"
#include "term/display.hpp"
#include "term/screenfile.hpp"
#include "term/term.hpp"
#include "tomledit/helpers.hpp"
#include "web/page.hpp"
#include "web/sysop.hpp"
#include "web/web.hpp"

namespace kestrove {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using web::menus::CodeForm;
using web::menus::OpForm;

namespace {


// The body goes into the frame as ready HTML, so callers escape any text of theirs before handing
// it over.
HttpResponse menus_frame(const Config& c, std::string_view body) {
  return http_html(web_page_frame(c, "Menus", true, body));
}

// The text is plain and gets escaped here, which lets callers pass an exception's message as it
// is.
HttpResponse error_page(const Config& c, std::string_view text) {
  return menus_frame(c, "<section><p class=\"bad\">" + html_escape(text) + "</p></section>");
}

// An onclick attribute asking first: the text JSON-encoded for the script,
// then escaped for the attribute, so no character of a code ends either.
std::string confirm_click(std::string_view question) {
  // The replace handler matters for a code that is not valid UTF-8: with the default one dump()
  // would throw and the whole page would fail over one bad name.
  const std::string js = nlohmann::json(std::string(question)).dump(-1, ' ', false,
                                                                    nlohmann::json::error_handler_t::replace);
  // JSON puts its own double quotes around the text; html_escape then turns those into entities,
  // so they do not close the onclick attribute. Swapping the two steps would break the script.
  return " onclick=\"return confirm(" + html_escape(js) + ")\"";
}


// An empty setting stands for the built-in main menu, so a menu whose code is empty must not match
// it. Codes are compared without regard to ASCII case.
bool is_main(std::string_view main_menu, std::string_view code) {
  return !main_menu.empty() && ascii_iequals(main_menu, code);
}

// A menu without an item array gives a null pointer here, which counts as no items.
size_t item_count(MenusDoc& d, size_t n) {
  tomledit::ArrayOfTables* items = menu_doc_item_array(d, n);
  return items ? items->size() : 0;
}

// The reload after a written change. A failure is logged and handed back
// to be shown: the file is written, but the running settings are the old.
std::string reload_after_save(Server& server, std::string_view what) {
  // An empty answer means the reload worked; callers test for that, so a failure has to return
  // some text.
  try {
    reload_config(server);
    return "";
  } catch (const std::exception& e) {
    const std::string err = to_error(e).joined();
    db_log(server.db, 0, fmt::format("web: {} saved, but the settings did not reload: {}", what, err));
    return fmt::format("{} is saved, but the running settings did not reload, so callers do not have the "
                       "change yet: {}",
                       what, err);
  }
}

}  // namespace

// Shared by both kinds of save on these pages: the one of menus.toml and the one of the main menu
// setting.
fs::path config_backup_dir(const Config& c) { return data_dir(c) / "config-backup"; }

// Turns a read failure into a finished error page. Callers look for the HttpResponse first and
// return it, and only then take the MenusDoc out of the variant.
std::variant<MenusDoc, HttpResponse> menus_doc_for_page(const Config& c) {
  try {
    return read_menus_doc(c);
  } catch (const std::exception& e) {
    return error_page(c, to_error(e).joined());
  }
}

// Writes, logs, then reloads, in that order. Two failures are kept apart: with `problems` the
// function stops before the log line and the reload, while `reload_failure` means the file has
// changed but the running settings have not. Callers that change the document hold the
// settings-edit lock around this call.
MenusSaveOutcome save_menus_and_reload(Server& server, MenusDoc& d, std::string_view log_text) {
  auto config = current_config(server);
  MenusSaveOutcome out;
  out.problems = save_menus_doc(d, *config, config_backup_dir(*config));
  if (!out.problems.empty()) return out;
  db_log(server.db, 0, fmt::format("web: menus.toml saved ({})", log_text));
  out.reload_failure = reload_after_save(server, "menus.toml");
  return out;
}

// ---- The list -------------------------------------------------------------------

std::string menus_list_body(const Config& c, MenusDoc& d, const std::vector<std::string>& problems,
                            std::string_view message, std::string_view warning) {
  // Message and warning are plain text and are escaped here. Both may show at once: a change can
  // be saved and still fail to reload.
  const std::string& main_menu = c.main.bbs.main_menu;
  std::string b = not_saved_html(problems);
  if (!message.empty()) b += "<section><p class=\"ok\">" + html_escape(message) + "</p></section>";
  if (!warning.empty()) b += "<section><p class=\"bad\">" + html_escape(warning) + "</p></section>";
  b += fmt::format(
      "<section><h2>Menus</h2><p>Menus kept in <code>menus.toml</code>. The main menu is now <b>{}</b>. Sub-menus "
      "open with the action <code>menu:CODE</code>; <code>back</code> returns to the menu before.</p><table><tr>"
      "<th>Code</th><th>Title</th><th>Items</th><th></th><th>Copy / rename</th><th></th></tr>",
      main_menu.empty() ? std::string("the built-in one") : html_escape(main_menu));
  const tomledit::ArrayOfTables& menus = menu_doc_menu_array(d);
  const size_t count = menus.size();
  for (size_t n = 0; n < count; ++n) {
    // A position without a table still gets a row, with empty code and title, so the rows stay in
    // step with the count.
    const tomledit::Table* t = menu_doc_menu_table(d, n);
    const std::string code = t ? toml_field_text(*t, "code") : "";
    const std::string title = t ? toml_field_text(*t, "title") : "";
    const bool main = is_main(main_menu, code);
    // The code is needed in two encodings: `q` for the query of a link, `h` for HTML text and
    // attribute values.
    const std::string q = url_encode(code);
    const std::string h = html_escape(code);
    b += fmt::format("<tr><td><a href=\"/admin/menus/edit?code={}\">{}</a>{}</td><td>{}</td><td>{}</td>", q, h,
                     main ? " <span class=\"ok\">(main menu)</span>" : "", html_escape(title), item_count(d, n));
    b += fmt::format(
        "<td><a href=\"/admin/menus/edit?code={0}\"><button class=\"alt\">Edit</button></a> <a "
        "href=\"/admin/menus/preview?code={0}\"><button class=\"alt\">Preview</button></a></td>",
        q);
    // Both buttons submit the same form under the name op, and the one pressed decides between
    // copy and rename. They share the code box beside them.
    b += fmt::format(
        "<td><form class=\"inline\" method=\"post\" action=\"/admin/menus/op\"><input type=\"hidden\" name=\"code\" "
        "value=\"{}\"><input type=\"text\" name=\"new_code\" size=\"10\" placeholder=\"new code\"> <button "
        "class=\"alt\" name=\"op\" value=\"copy\">Copy</button> <button class=\"alt\" name=\"op\" "
        "value=\"rename\">Rename</button></form></td>",
        h);
    // The main button works as a switch. Its label comes from the same comparison that
    // menus_op_answer makes, where pressing it on the current main menu clears the setting. Only
    // the delete button asks first.
    b += fmt::format(
        "<td><form class=\"inline\" method=\"post\" action=\"/admin/menus/op\"><input type=\"hidden\" name=\"code\" "
        "value=\"{}\"><button class=\"alt\" name=\"op\" value=\"main\">{}</button> <button name=\"op\" "
        "value=\"delete\"{}>Remove</button></form></td></tr>",
        h, main ? "Use the built-in main menu" : "Make main menu", confirm_click(fmt::format("Remove menu {}?", code)));
  }
  if (count == 0)
    b += "<tr><td colspan=\"6\" class=\"muted\">No menus yet: add one below (menus.example.toml in the BBS folder "
         "has a full set to copy).</td></tr>";
  b += "</table></section>";
  // One form serves both buttons. For the built-in copy the code may stay empty: menus_op_answer
  // then uses main.
  b += "<section><h2>Add a menu</h2><form method=\"post\" action=\"/admin/menus/op\"><input type=\"text\" "
       "name=\"code\" size=\"16\" placeholder=\"code (e.g. games)\"> <input type=\"text\" name=\"title\" size=\"30\" "
       "placeholder=\"title\"> <button name=\"op\" value=\"add\">Add</button> <button class=\"alt\" name=\"op\" "
       "value=\"builtin\" title=\"A copy of the main menu callers have now, with its screen (menu/main); code = the "
       "code box, or main\">Copy the built-in main menu</button></form><p class=\"muted\">Codes are letters, digits, "
       "- and _. Callers' main menu stays the built-in Synchronet-style one until you press Make main menu. The "
       "same editing is in the Menu Editor (Operator section) on the BBS.</p></section>";
  return b;
}

// Takes no edit lock, since it reads the document and writes nothing.
HttpResponse menus_list_answer(Server& server) {
  auto config = current_config(server);
  auto doc = menus_doc_for_page(*config);
  if (auto* page = std::get_if<HttpResponse>(&doc)) return std::move(*page);
  return menus_frame(*config, menus_list_body(*config, std::get<MenusDoc>(doc), {}, "", ""));
}

// Handles the buttons of the list page. A change is made on the copy in memory and then saved; an
// error leaves its text in `problems`, and most ways through end by drawing the list again. A
// successful add or built-in copy goes to the new menu's edit page instead.
HttpResponse menus_op_answer(Server& server, const OpForm& f) {
  // Taken before the settings and the document are read and held until the answer is built.
  // Locking later would let another edit slip in between the read and the write.
  std::lock_guard edit(settings_edit_mutex());
  auto config = current_config(server);
  auto read = menus_doc_for_page(*config);
  if (auto* page = std::get_if<HttpResponse>(&read)) return std::move(*page);
  // Moved out of the variant so that the changes below work on a document of this request's own.
  MenusDoc doc = std::move(std::get<MenusDoc>(read));
  const std::string code = trimmed(f.code);
  const std::string new_code = trimmed(f.new_code);
  // The position belongs to the document as just read. Each branch uses it for one change at most,
  // so it is not looked up again.
  const std::optional<size_t> pos = menu_doc_has_menu(doc, code);
  // This refers into the settings snapshot held by `config`, so it must not be used after `config`
  // is replaced near the end.
  const std::string& main_menu = config->main.bbs.main_menu;

  std::vector<std::string> problems;
  std::string message;
  std::string warning;
  // A save whose outcome decides the answer; true when it went through.
  auto save = [&](std::string_view log_text) {
    // Sets both `problems` and `warning`. A reload failure still returns true because the file has
    // been written, so branches that redirect check `warning` as well.
    MenusSaveOutcome s = save_menus_and_reload(server, doc, log_text);
    problems = std::move(s.problems);
    warning = std::move(s.reload_failure);
    return problems.empty();
  };
  // The redirect makes the browser fetch the edit page with a GET, so reloading it does not post
  // the change a second time.
  auto to_edit = [](std::string_view c) { return http_see_other("/admin/menus/edit?code=" + url_encode(c)); };

  if (f.op == "add") {
    // After a good save with a failed reload this does not redirect: the list is drawn so that the
    // warning can be seen.
    auto added = menu_doc_add_menu(doc, code, f.title);
    if (!added)
      problems = {added.error};
    else if (save(fmt::format("added {}", code)) && warning.empty())
      return to_edit(code);
  } else if (f.op == "builtin") {
    // An empty code box means the copy is named main.
    const std::string c = code.empty() ? std::string("main") : code;
    auto added = menu_doc_add_builtin_main(doc, c, config->main.bbs.main_prompt);
    if (!added)
      problems = {added.error};
    else if (save(fmt::format("copied the built-in main menu as {}", c)) && warning.empty())
      return to_edit(c);
  } else if (pos && f.op == "copy") {
    auto copied = menu_doc_copy_menu(doc, *pos, new_code);
    if (!copied)
      problems = {copied.error};
    else if (save(fmt::format("copied {} to {}", code, new_code)))
      message = fmt::format("Copied {} to {}.", code, new_code);
  } else if (pos && f.op == "main") {
    // Pressing the button on the menu that is already the main one gives an empty value, which
    // brings the built-in menu back. For main menu games, code GAMES gives the empty value and
    // code files gives files.
    const std::string value = ascii_iequals(main_menu, code) ? std::string() : code;
    // This setting lives in kestrove.toml, not in the menus document, so it has its own write and
    // `doc` is not saved in this branch.
    problems = set_main_menu_setting(config->home, value, config_backup_dir(*config));
    if (problems.empty()) {
      // The setting is on disk by now, so a failed reload becomes a warning beside the message
      // rather than a problem.
      warning = reload_after_save(server, "kestrove.toml");
      db_log(server.db, 0,
             fmt::format("web: main menu set to {}", value.empty() ? std::string("the built-in one") : value));
      message = value.empty() ? std::string("The built-in main menu is back.")
                              : fmt::format("{} is now the main menu.", value);
    }
  } else if (pos && f.op == "rename") {
    // The main menu setting refers to the menu by its code and a rename saves menus.toml alone, so
    // renaming the main menu would leave the setting pointing at a code that is gone.
    if (ascii_iequals(main_menu, code)) {
      problems = {fmt::format("{} is the main menu: make another menu (or the built-in one) the main menu before "
                              "renaming it.",
                              code)};
    } else {
      auto renamed = menu_doc_rename_menu(doc, *pos, new_code);
      if (!renamed)
        problems = {renamed.error};
      else if (save(fmt::format("renamed {} to {}", code, new_code)))
        message = fmt::format("Renamed {} to {}; {} item(s) that opened it changed too.", code, new_code,
                              *renamed.value);
    }
  } else if (pos && f.op == "delete") {
    // Removes from the copy in memory only. When the save is refused, the list read again below
    // still has the menu.
    menu_doc_remove_menu(doc, *pos);
    if (save(fmt::format("removed {}", code))) message = fmt::format("Removed {}.", code);
  } else {
    problems = {fmt::format("There is no menu {}.", code)};
  }
  // The list as it is on disk now, with the settings the reload gave.
  config = current_config(server);
  // Read again rather than reusing `doc`, which may hold a change the save refused. A file that no
  // longer reads gives its error page here, even after a successful action.
  auto again = menus_doc_for_page(*config);
  if (auto* page = std::get_if<HttpResponse>(&again)) return std::move(*page);
  if (!problems.empty()) message.clear();
  return menus_frame(*config, menus_list_body(*config, std::get<MenusDoc>(again), problems, message, warning));
}

// ---- The edit page --------------------------------------------------------------

std::string prompt_to_form(std::string_view prompt) {
  // A Ctrl-A byte cannot be typed or seen in a text box, so it is shown as the two characters \1.
  // The byte 01 followed by h becomes \1h; prompt_from_form turns it back.
  std::string out;
  for (char ch : prompt) {
    if (ch == '\x01')
      out += "\\1";
    else
      out += ch;
  }
  return out;
}

std::string prompt_from_form(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // Only a backslash directly followed by 1 is a code. The length check keeps a lone backslash
    // at the end of the text as it is, as is one before any other character.
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '1') {
      out += '\x01';
      // Steps over the 1 as well; the loop's own step has covered just the backslash.
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Reads the form's hidden row count without ever failing: 12 and +12 give 12, while an empty text,
// a lone +, -1 and 1a give 0. A number too large for the type gives SIZE_MAX, which the caller
// cuts down to the real number of items.
size_t parse_item_count(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return 0;
  for (char ch : text)
    if (ch < '0' || ch > '9') return 0;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec == std::errc::result_out_of_range) return SIZE_MAX;  // more rows than any menu has
  if (ec != std::errc() || p != text.data() + text.size()) return 0;
  // Matters where size_t is narrower than 64 bits: the value is held at the largest size instead
  // of wrapping to a small one.
  return v > SIZE_MAX ? SIZE_MAX : size_t(v);
}

// Builds the choices for the action box as pairs of value and label, in this order: plain actions,
// sub-menus, door sections, doors, scripts. They are suggestions, and the box still takes any
// text.
std::vector<std::pair<std::string, std::string>> menu_action_suggestions(const Config& c, MenusDoc& d) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const MenuActionRow& row : menu_action_table()) {
    // An action that needs no argument is complete as its name. Of those that must have one, the
    // screen action is offered as a prefix to finish by hand; menus, doors and scripts are listed
    // further down with their real codes.
    if (row.arg == ActionArg::None || row.arg == ActionArg::Optional)
      out.emplace_back(std::string(row.name), std::string(row.description));
    else if (row.arg == ActionArg::ScreenName)
      out.emplace_back("screen:menu/", "Show a screen (type its name)");
  }
  const size_t count = menu_doc_menu_array(d).size();
  for (size_t n = 0; n < count; ++n) {
    const tomledit::Table* t = menu_doc_menu_table(d, n);
    out.emplace_back("menu:" + (t ? toml_field_text(*t, "code") : std::string()),
                     "Menu: " + (t ? toml_field_text(*t, "title") : std::string()));
  }
  // The walk holds pointers into c.door_sections, so the settings must stay alive and unchanged
  // until both loops below are done.
  std::vector<std::pair<unsigned, const DoorSection*>> walk;
  door_section_walk(c.door_sections, "", 0, walk);
  for (const auto& [depth, s] : walk)
    out.emplace_back("doorsection:" + s->code, "Door section: " + door_section_trail(c.door_sections, s->code));
  for (const auto& [depth, s] : walk)
    for (const Door& door : s->door) out.emplace_back("door:" + door.code, "Door: " + door.name);
  // The error_code forms keep a missing or unreadable folder from throwing: the loop ends and the
  // page simply offers no scripts, or those found so far.
  std::error_code ec;
  for (fs::directory_iterator it(menus_dir(c), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string raw = it->path().filename().string();
    std::string name;
    // The loop has no step of its own because utf8_next moves `at` forward. The name is rebuilt
    // character by character before it goes into the page.
    for (size_t at = 0; at < raw.size();) utf8_append(name, utf8_next(raw, at));
    // The length must be above 5 so that a file named just .rhai is not offered with an empty
    // name. With games.rhai the last 5 characters go, giving script:games.
    if (name.size() > 5 && name.ends_with(".rhai"))
      out.emplace_back("script:" + name.substr(0, name.size() - 5), "Rhai menu");
  }
  return out;
}

// Draws the form from `d`, not from the disk. That lets menu_save_form pass a document with
// refused changes, so the sysop sees the entries just typed together with the problems.
HttpResponse menu_edit_page(const Config& c, MenusDoc& d, size_t n, const std::vector<std::string>& problems,
                            bool saved, std::string_view warning) {
  menu_doc_menu_array(d);  // menus of an inline array become tables
  const tomledit::Table* t = menu_doc_menu_table(d, n);
  if (!t) return http_empty(404);
  const std::string code = toml_field_text(*t, "code");
  const std::string q = url_encode(code);
  const std::string h = html_escape(code);
  const tomledit::PlainValue* hk = t->get_value("hotkeys");
  // Hot keys count as on when the key is missing or is no boolean; an explicit false is what turns
  // them off.
  const bool hotkeys = !(hk && hk->as_boolean() == std::optional<bool>(false));

  std::string b = not_saved_html(problems);
  if (!warning.empty()) b += "<section><p class=\"bad\">" + html_escape(warning) + "</p></section>";
  if (saved) b += "<section><p class=\"ok\">Saved. Callers get it the next time the menu is drawn.</p></section>";
  b += fmt::format(
      "<section><h2>Menu {0}</h2><p><a href=\"/admin/menus\">All menus</a> &middot; <a "
      "href=\"/admin/menus/preview?code={1}\">Preview</a> &middot; <form class=\"inline\" method=\"post\" "
      "action=\"/admin/menus/screen\"><input type=\"hidden\" name=\"code\" value=\"{0}\"><button class=\"alt\">Edit "
      "screen</button></form></p>",
      h, q);
  // The stamp travels with the form and comes back as the document's shown_stamp in
  // menu_save_form. It ties the save to the text this page was drawn from.
  b += fmt::format("<form method=\"post\" action=\"/admin/menus/save\"><input type=\"hidden\" name=\"code\" "
                   "value=\"{}\"><input type=\"hidden\" name=\"stamp\" value=\"{}\"><table>",
                   h, menus_doc_stamp(d));
  // Only the value is escaped. Label, field name and help go into the page as they are, so they
  // must be fixed texts that are already valid HTML.
  auto text_row = [&](std::string_view label, std::string_view field, std::string_view value, std::string_view help) {
    b += fmt::format(
        "<tr><th><label for=\"{1}\">{0}</label></th><td><input type=\"text\" id=\"{1}\" name=\"{1}\" value=\"{2}\" "
        "size=\"50\"></td><td class=\"muted\">{3}</td></tr>",
        label, field, html_escape(value), help);
  };
  text_row("Title", "title", toml_field_text(*t, "title"), "Shown in the menu box and the standard prompt");
  text_row("Screen", "screen", toml_field_text(*t, "screen"),
           "A screen such as menu/games shown instead of the drawn box; empty = drawn from the items (Edit screen "
           "makes one)");
  // The prompt is the one text that needs converting as well as escaping; menu_save_form makes the
  // reverse change.
  text_row("Prompt", "prompt", prompt_to_form(toml_field_text(*t, "prompt")),
           "\\1 = Ctrl-A colour code (\\1h\\1y bright yellow), @-codes work; empty = a standard prompt");
  b += fmt::format(
      "<tr><th><label for=\"hotkeys\">Hot keys</label></th><td><input type=\"checkbox\" id=\"hotkeys\" "
      "name=\"hotkeys\" value=\"1\"{}><label for=\"hotkeys\"> one key picks an item</label></td><td "
      "class=\"muted\">Off: the caller types a key word (up to 8 letters) and Enter</td></tr>",
      hotkeys ? " checked" : "");
  text_row("Access", "access", toml_field_text(*t, "access"),
           "Who may use this menu, e.g. !GUEST or LEVEL 60; empty = everyone");
  b += "</table><h3>Items</h3><table><tr><th>Key</th><th>Description</th><th>Action</th><th>Access</th>"
       "<th>Hidden</th><th></th></tr>";
  const size_t items = item_count(d, n);
  for (size_t i = 0; i < items; ++i) {
    const tomledit::Table* it = menu_doc_item(d, n, i);
    if (!it) continue;
    const MenuItem item = menu_item_from_table(*it);
    // An action that does not parse is no reason to stop: its error text takes the place of the
    // description under the box, so it can be corrected here.
    MenuActionParse parsed = parse_menu_action(item.action);
    const std::string does = parsed ? describe_menu_action(*parsed.action, c) : parsed.error;
    // The item's position in the document is part of each field name (key_0, desc_0) and of each
    // button value (up:0). menu_save_form finds the item by that number, so the names here and
    // there must change together.
    b += fmt::format(
        "<tr><td><input type=\"text\" name=\"key_{0}\" value=\"{1}\" size=\"6\"></td><td><input type=\"text\" "
        "name=\"desc_{0}\" value=\"{2}\" size=\"28\"></td><td><input type=\"text\" name=\"action_{0}\" value=\"{3}\" "
        "size=\"24\" list=\"actions\"><br><span class=\"muted\">{4}</span></td><td><input type=\"text\" "
        "name=\"access_{0}\" value=\"{5}\" size=\"12\"></td><td><input type=\"checkbox\" name=\"hidden_{0}\" "
        "value=\"1\"{6}></td><td><button class=\"alt\" name=\"op\" value=\"up:{0}\" title=\"Move up\">&uarr;</button> "
        "<button class=\"alt\" name=\"op\" value=\"down:{0}\" title=\"Move down\">&darr;</button> <button "
        "name=\"op\" value=\"del:{0}\" title=\"Remove\">&times;</button></td></tr>",
        i, html_escape(item.key), html_escape(item.description), html_escape(item.action), html_escape(does),
        html_escape(item.access), item.hidden ? " checked" : "");
  }
  // The empty row uses names ending in _new so that it cannot be mistaken for an existing item.
  // The hidden items field tells the save how many numbered rows the form had.
  b += fmt::format(
      "<tr><td><input type=\"text\" name=\"key_new\" size=\"6\" placeholder=\"key\"></td><td><input type=\"text\" "
      "name=\"desc_new\" size=\"28\" placeholder=\"new item\"></td><td><input type=\"text\" name=\"action_new\" "
      "size=\"24\" list=\"actions\" placeholder=\"pick an action\"></td><td><input type=\"text\" name=\"access_new\" "
      "size=\"12\"></td><td></td><td><button class=\"alt\" name=\"op\" value=\"add\">Add item</button></td></tr>"
      "</table><input type=\"hidden\" name=\"items\" value=\"{}\"><p><button name=\"op\" value=\"save\">Save</button>"
      "</p><datalist id=\"actions\">",
      items);
  for (const auto& [value, label] : menu_action_suggestions(c, d))
    b += fmt::format("<option value=\"{}\" label=\"{}\"></option>", html_escape(value), html_escape(label));
  b += "</datalist></form><p class=\"muted\">Actions: <code>menu:CODE</code> a sub-menu, <code>back</code>, "
       "<code>doors</code>, <code>doorsection:CODE</code>, <code>door:CODE</code>, <code>screen:NAME</code>, "
       "<code>logoff</code>, and the BBS commands (newscan, post, email, files, chat, who, polls ...). The action box "
       "offers every one that exists. Each button saves the whole form; nothing is written if something is "
       "wrong.</p></section>";
  return menus_frame(c, b);
}

// Needs no edit lock because it only reads. A save that went through leads back here with saved in
// the query; that it is present is enough, its value is not looked at.
HttpResponse menu_edit_answer(Server& server, const web::CodeQ& q) {
  auto config = current_config(server);
  auto read = menus_doc_for_page(*config);
  if (auto* page = std::get_if<HttpResponse>(&read)) return std::move(*page);
  MenusDoc& doc = std::get<MenusDoc>(read);
  const std::optional<size_t> pos = menu_doc_has_menu(doc, q.code);
  if (!pos) return http_empty(404);
  return menu_edit_page(*config, doc, *pos, {}, q.saved.has_value());
}

namespace {

// A field that was not sent reads as empty. Browsers leave out unticked checkboxes, so for hotkeys
// and hidden_N that means off.
std::string field(const MenuForm& form, std::string_view name) {
  auto it = form.find(name);
  return it == form.end() ? std::string() : it->second;
}

// The key holds this very string.
bool same_text(const tomledit::Table& t, std::string_view key, std::string_view value) {
  // A missing key or a value of another kind, such as a number, is not the same text, so the
  // caller writes it anew.
  const tomledit::PlainValue* v = t.get_value(key);
  const std::string* text = v ? v->as_string() : nullptr;
  return text && *text == value;
}

// An item whose fields are of the kinds a save writes (texts, and hidden
// only as true), so reading it back and comparing tells what would change.
bool item_as_written(const tomledit::Table& t) {
  // These three must be present as strings. Otherwise the item is written again even if it reads
  // back equal to the form.
  for (std::string_view key : {"key", "description", "action"})
    if (const tomledit::PlainValue* v = t.get_value(key); !v || !v->is_string()) return false;
  // Access may be missing, but an empty text or a value of another kind is not how a save leaves
  // it.
  if (const tomledit::PlainValue* v = t.get_value("access"); v && (!v->is_string() || v->as_string()->empty()))
    return false;
  // Hidden may be missing or true. An item with hidden = false therefore fails the test and is
  // rewritten.
  if (const tomledit::PlainValue* v = t.get_value("hidden"); v && v->as_boolean() != std::optional<bool>(true))
    return false;
  return true;
}

// "up:N", "down:N" or "del:N" with N below `count`.
std::optional<std::pair<std::string_view, size_t>> item_button(std::string_view op, size_t count) {
  // With 5 items, down:3 gives down and 3, while up:5 is out of range and del: has no number. The
  // values save and add match no word, so they give nothing and the form is just saved.
  for (std::string_view word : {std::string_view("up"), std::string_view("down"), std::string_view("del")}) {
    if (op.size() > word.size() + 1 && op.substr(0, word.size()) == word && op[word.size()] == ':') {
      std::string_view digits = op.substr(word.size() + 1);
      if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
      if (digits.empty()) return std::nullopt;
      size_t n = 0;
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
      // The whole rest must be a number: from_chars stopping early, as for 3x, or overflowing
      // refuses the button. A minus sign is refused too, because the target type is unsigned.
      if (ec != std::errc() || p != digits.data() + digits.size() || n >= count) return std::nullopt;
      // `word` views a string literal, not `op`. The result therefore stays valid although the
      // caller passes a temporary string.
      return std::pair{word, n};
    }
  }
  return std::nullopt;
}

}  // namespace

// Applies the whole form to one copy in memory and saves once at the end: first the menu's own
// fields, then the numbered rows, then the pressed button, then the new row. The order matters
// because the button's number means a row as the form showed it.
HttpResponse menu_save_form(Server& server, const MenuForm& form) {
  std::lock_guard edit(settings_edit_mutex());
  auto config = current_config(server);
  auto read = menus_doc_for_page(*config);
  if (auto* page = std::get_if<HttpResponse>(&read)) return std::move(*page);
  MenusDoc doc = std::move(std::get<MenusDoc>(read));
  // The save refuses when the file is no longer the one the form showed.
  doc.shown_stamp = field(form, "stamp");
  const std::string code = field(form, "code");
  const std::optional<size_t> found = menu_doc_has_menu(doc, code);
  if (!found) return http_empty(404);
  const size_t m = *found;
  menu_doc_menu_array(doc);
  tomledit::Table* t = menu_doc_menu_table(doc, m);
  if (!t) return http_empty(404);

  // A field whose value stays is left as written (its quoting, escapes and
  // comments), so an edit of one field changes one line of the file.
  const std::string title = trimmed(field(form, "title"));
  // Unlike the fields set through set_field, an empty title is written as an empty text and not
  // treated as an absent key.
  if (!same_text(*t, "title", title)) tomledit::toml_set_keep_decor(*t, "title", tomledit::PlainValue(title));
  // For these optional fields an empty box matches a missing key. If the key is missing already,
  // or holds the same text, nothing is touched.
  auto set_field = [&](std::string_view key, const std::string& value) {
    const tomledit::Table* now = menu_doc_menu_table(doc, m);
    if (now && (value.empty() ? !now->contains(key) : same_text(*now, key, value))) return;
    menu_doc_set_menu_field(doc, m, key, value);
  };
  set_field("screen", trimmed(field(form, "screen")));
  // Not trimmed, unlike its neighbours: a space typed at the end of a prompt belongs to it.
  set_field("prompt", prompt_from_form(field(form, "prompt")));
  // Looked up again because set_field has changed the document since the first lookup, and the old
  // pointer might not hold any more.
  t = menu_doc_menu_table(doc, m);
  const bool hotkeys = field(form, "hotkeys") == "1";
  const tomledit::PlainValue* hk = t->get_value("hotkeys");
  // A missing key does not match either, so the first save writes hotkeys out even when the box is
  // ticked.
  if (!(hk && hk->as_boolean() == std::optional<bool>(hotkeys)))
    tomledit::toml_set_keep_decor(*t, "hotkeys", tomledit::PlainValue(hotkeys));
  set_field("access", trimmed(field(form, "access")));

  const size_t count = item_count(doc, m);
  // The form's count is not relied on beyond the items that exist: 99 rows claimed for a menu of 5
  // gives 5. A smaller count leaves the later items alone.
  const size_t rows = std::min(parse_item_count(field(form, "items")), count);
  for (size_t i = 0; i < rows; ++i) {
    MenuItem item;
    item.key = trimmed(field(form, fmt::format("key_{}", i)));
    // The description keeps its blanks at either end, while key, action and access are trimmed.
    item.description = field(form, fmt::format("desc_{}", i));
    item.action = trimmed(field(form, fmt::format("action_{}", i)));
    item.access = trimmed(field(form, fmt::format("access_{}", i)));
    item.hidden = field(form, fmt::format("hidden_{}", i)) == "1";
    const tomledit::Table* now = menu_doc_item(doc, m, i);
    // An unchanged item keeps its place, quoting and comments in the file. The check of its form
    // comes first because comparing the values alone would miss an item that is written
    // differently but reads the same.
    if (now && item_as_written(*now) && menu_item_from_table(*now) == item) continue;
    menu_doc_set_item(doc, m, i, item);
  }
  // Runs after the rows are stored, so a moved item takes its newly typed text along. Storing rows
  // replaces items one for one, so `count` still holds.
  if (auto button = item_button(field(form, "op"), count)) {
    if (button->first == "up")
      menu_doc_move_item(doc, m, button->second, MoveDirection::Up);
    else if (button->first == "down")
      menu_doc_move_item(doc, m, button->second, MoveDirection::Down);
    else
      menu_doc_remove_item(doc, m, button->second);
  }
  const std::string desc_new = field(form, "desc_new");
  MenuItem added;
  added.key = trimmed(field(form, "key_new"));
  added.action = trimmed(field(form, "action_new"));
  // Any button adds this row when it has a key, an action or a description that is not blank, not
  // just Add item. Access on its own does not make an item.
  if (!added.key.empty() || !added.action.empty() || !trim_unicode_space(desc_new).empty()) {
    added.description = desc_new;
    added.access = trimmed(field(form, "access_new"));
    menu_doc_put_item(doc, m, std::nullopt, added);
  }
  MenusSaveOutcome s = save_menus_and_reload(server, doc, fmt::format("menu {}", code));
  // After a refused save `doc` still holds what was typed, and the form is drawn from it. After a
  // failed reload the file is written already; the warning says so, and the saved note is left
  // out.
  if (!s.problems.empty() || !s.reload_failure.empty())
    return menu_edit_page(*current_config(server), doc, m, s.problems, false, s.reload_failure);
  return http_see_other("/admin/menus/edit?code=" + url_encode(code) + "&saved=1");
}

// ---- Preview and menu screens ---------------------------------------------------

std::vector<MenuItem> visible_menu_items(const Menu& m) { return visible_menu_items(m.item); }

// Gives the box as screen-file text. It is drawn in CP437, laid out on an 80-column grid and
// written back from that grid, the same way menu_preview_answer treats a screen file.
std::string menu_box_ansi(const Menu& m) {
  const std::string box = encode_cp437(render_menu_box(m, visible_menu_items(m), 80));
  const DecodedScreen grid = screen_file_to_grid(box, "msg", 80);
  return grid_to_screen_text(grid, false);
}

namespace {

constexpr int kPreviewIncludes = 256;  // as many as one screen shown to a caller draws

// Returns -1 for anything but a hex digit, so callers test for 0 or more.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Copies the text to `out`, acting on the include and sysop-only codes and leaving other codes as
// they stand. `includes`, `out` and `in_sysonly` are shared by all levels of the recursion: a
// sysop-only part may open in one file and close in another, and the include limit covers the
// whole screen.
void expand_preview(const ScreenCaller& caller, std::string_view text, const std::optional<fs::path>& folder,
                    int depth, int& includes, MenuPreviewText& out, bool& in_sysonly) {
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const char b = text[i];
    // @X colour codes are no @-code pair: step over them as the display does.
    if (b == '@' && i + 3 < n && (text[i + 1] == 'X' || text[i + 1] == 'x') && hex_digit(text[i + 2]) >= 0 &&
        hex_digit(text[i + 3]) >= 0) {
      // The four characters, for example @X1F, are copied in one go, so their @ is never tried as
      // the start of a code.
      out.text.append(text.substr(i, 4));
      if (in_sysonly) out.sysop_only.back().append(text.substr(i, 4));
      i += 4;
      continue;
    }
    if (b == '@') {
      // The closing @ must come within 120 characters. From i = 0 the search stops before position
      // 121, so a code has at most 119 characters between its signs.
      const size_t limit = std::min(n, i + 1 + 120);
      size_t j = i + 1;
      while (j < limit && text[j] != '\r' && text[j] != '\n' && text[j] != '@') ++j;
      // Two @ in a row hold no code: the first is copied as text and the second may still open
      // one.
      if (j < limit && text[j] == '@' && j > i + 1) {
        const std::string code = cp437_to_utf8(text.substr(i + 1, j - i - 1));
        // The length passed on includes both signs: for @TLEFT@ at i = 0 the closing sign is at j
        // = 6, which gives 7.
        const auto action = classify_at_code(caller, code, j - i + 1, folder);
        if (action && action->kind == AtCodeAction::SysopOnly) {
          // One and the same code opens and closes a part. Each opening adds a new entry to
          // sysop_only, so back() is valid wherever in_sysonly is true. The code itself is not
          // copied.
          in_sysonly = !in_sysonly;
          if (in_sysonly) out.sysop_only.emplace_back();
          i = j + 1;
          continue;
        }
        if (action && action->kind == AtCodeAction::Include) {
          // The depth limit ends a screen that includes itself, and the count limits the total.
          // Past either limit the code is dropped without a trace in the text.
          if (depth < kMaxIncludeDepth && includes < kPreviewIncludes) {
            ++includes;
            // An unreadable include shows nothing, as at a call.
            std::string bytes;
            try {
              bytes = read_whole_file(action->path).value_or("");
            } catch (const std::exception& e) {
              spdlog::warn("web: menu preview: {}: {}", action->path.string(), to_error(e).joined());
            }
            // Everything from the first 1A byte on is cut, the DOS end-of-file mark; data stored
            // behind it is not part of the picture. menu_preview_text does the same for the outer
            // file.
            if (size_t eof = bytes.find('\x1a'); eof != std::string::npos) bytes.resize(eof);
            out.included.push_back(action->path);
            // The included file's own folder is passed down for the codes inside it. Its text
            // lands in `out` exactly where the code stood.
            expand_preview(caller, bytes, action->path.parent_path(), depth + 1, includes, out, in_sysonly);
          }
          i = j + 1;
          continue;
        }
      }
    }
    // Codes not handled above arrive here one character at a time, which is why something like
    // @TLEFT@ stays readable in the preview.
    out.text += b;
    if (in_sysonly) out.sysop_only.back() += b;
    ++i;
  }
}

}  // namespace

// Runs the expansion for a made-up caller: a terminal with no connection behind it and the highest
// user level. Nothing is sent to anyone; the result is the expanded text, the sysop-only parts and
// the included paths.
MenuPreviewText menu_preview_text(const Config& c, std::string_view bytes, const fs::path& file) {
  MenuPreviewText out;
  Term term(nullptr);
  ScreenCallerRecord caller(term, c);
  caller.account.level = kMaxUserLevel;
  int includes = 0;
  bool in_sysonly = false;
  std::string_view text = bytes;
  if (size_t eof = text.find('\x1a'); eof != std::string_view::npos) text = text.substr(0, eof);
  expand_preview(caller, text, file.parent_path(), 0, includes, out, in_sysonly);
  return out;
}

// Shows the menu as saved on disk, loaded afresh, with the screen file if one is found and the
// drawn box if not. It writes nothing and takes no edit lock.
HttpResponse menu_preview_answer(Server& server, const web::CodeQ& q) {
  auto config = current_config(server);
  const Config& c = *config;
  std::vector<Menu> menus;
  try {
    menus = load_menus(c);
  } catch (const std::exception& e) {
    return error_page(c, to_error(e).joined());
  }
  const Menu* found = find_menu(menus, q.code);
  if (!found) return http_empty(404);
  const Menu& m = *found;

  AnsiGrid grid = ansi_grid_new(80, 25, true);
  std::string note = "Drawn from the items (the menu has no screen).";
  MenuPreviewText preview;
  const std::string screen = trimmed(m.screen);
  std::optional<fs::path> file;
  if (!screen.empty()) file = find_screen_in_folders(c, screen);
  if (file) {
    std::string bytes;
    try {
      bytes = read_whole_file(*file).value_or("");
    } catch (const std::exception& e) {
      // An unreadable screen is drawn as an empty one, as at a call.
      spdlog::warn("web: menu preview: {}: {}", file->string(), to_error(e).joined());
    }
    // Drawn as a sysop's call draws it: includes in place, the sysop-only
    // text shown (and listed under the screen, as callers below 90 miss it).
    preview = menu_preview_text(c, bytes, *file);
    const DecodedScreen decoded = screen_file_to_grid(preview.text, path_ext_lower(file->string()), 80);
    ansi_render(grid, grid_to_screen_text(decoded, false), false);
    note = fmt::format("Drawn from the screen {}, as a sysop sees it.", m.screen);
    if (!preview.included.empty()) note += fmt::format(" {} included screens drawn in.", preview.included.size());
  } else {
    ansi_render(grid, encode_cp437(render_menu_box(m, visible_menu_items(m), 80)), false);
  }
  // A prompt of nothing but blanks counts as none and is replaced by the menu's title text.
  const std::string prompt = trim_unicode_space(m.prompt).empty() ? menu_title_text(m) : m.prompt;
  // Drawn into the same grid after the screen, so it continues where that ended. The plain style
  // comes first so that the screen's last colour does not run into the prompt.
  ansi_render(grid, encode_cp437(std::string(standard_style(Style::Plain)) + "\r\n" + prompt), false);

  const std::string q_code = url_encode(m.code);
  std::string b = fmt::format(
      "<section><h2>Preview of {}</h2><p><a href=\"/admin/menus/edit?code={}\">Edit menu</a> &middot; <a "
      "href=\"/admin/menus\">All menus</a></p>",
      html_escape(m.code), q_code);
  b += ansi_grid_to_html(grid);
  b += "<p class=\"muted\">" + html_escape(note) +
       " @-codes (like @TLEFT@) show as they are here; callers see them filled in.</p>";
  if (!preview.sysop_only.empty()) {
    b += "<p>Only callers of level 90 and up see these parts (between @SYSONLY@ codes):</p>";
    // The parts are still CP437 bytes from the file: they are converted to UTF-8 first and escaped
    // after that.
    for (const std::string& part : preview.sysop_only)
      b += "<pre class=\"sysonly\">" + html_escape(cp437_to_utf8(part)) + "</pre>";
  }
  b += "<table><tr><th>Key</th><th>Description</th><th>Does</th><th>Shown to</th></tr>";
  // Goes through all items, including hidden ones that the box leaves out, so the table tells more
  // than the picture.
  for (const MenuItem& item : m.item) {
    MenuActionParse parsed = parse_menu_action(item.action);
    const std::string does = parsed ? describe_menu_action(*parsed.action, c) : parsed.error;
    std::string who = item.access.empty() ? std::string("everyone") : item.access;
    if (item.hidden) who += " (hidden: works, not drawn)";
    b += fmt::format("<tr><td>{}</td><td>{}</td><td>{}</td><td>{}</td></tr>", html_escape(item.key),
                     html_escape(item.description), html_escape(does), html_escape(who));
  }
  b += "</table></section>";
  return menus_frame(c, b);
}

// Turns a screen name into a relative file name for the screens folder, or gives nothing when the
// name could lead out of it. menu/games gives menu/games.ans, while ../games gives nothing.
std::optional<std::string> menu_screen_file_name(std::string_view name) {
  std::string file(name);
  file += ".ans";
  size_t lead = 0;
  while (lead < file.size() && file[lead] == '/') ++lead;
  // Leading slashes must go, because joining a folder with an absolute path drops the folder.
  // /menu/games thus becomes menu/games.ans.
  file.erase(0, lead);
  // The checks run on a copy in which backslashes count as separators, so ..\x is refused like
  // ../x. The returned name keeps the backslashes as typed.
  std::string parts = file;
  std::replace(parts.begin(), parts.end(), '\\', '/');
  if (parts.empty() || parts.front() == '/') return std::nullopt;  // a root ("\x")
  size_t start = 0;
  bool first = true;
  while (true) {
    const size_t slash = parts.find('/', start);
    const std::string_view part =
        std::string_view(parts).substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    // Refuses an empty part as well, so a//b fails. The last part already ends in .ans and can be
    // none of the three.
    if (part.empty() || part == "." || part == "..") return std::nullopt;
    if (first && part.size() >= 2 && part[1] == ':') return std::nullopt;  // a drive
    // Read as unsigned so that the bytes of UTF-8 letters, 80 and above, do not turn negative and
    // fail as control characters.
    for (unsigned char ch : part)
      if (ch < 0x20 || ch == 0x7f) return std::nullopt;
    first = false;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return file;
}

// Returns true when this call made the file and false when something was there already, which it
// leaves untouched. Other failures throw, and then no half-written file is left under the name.
bool create_file_exclusively(const fs::path& path, std::string_view bytes) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);  // a failure shows in the open
  // O_EXCL makes the check and the creation one step, so of two callers at the same moment just
  // one gets the file. A symbolic link at that path counts as existing too.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (errno == EEXIST) return false;
    throw Error(std::strerror(errno));
  }
  size_t done = 0;
  int failed = 0;
  while (done < bytes.size()) {
    // write may take fewer bytes than asked, so the loop goes on from `done`. An interrupted call
    // is simply repeated.
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      failed = errno;
      break;
    }
    done += size_t(n);
  }
  // The file is synced before success is reported, since a full disk may show up only here.
  // `failed` keeps the first error, and the close below still runs.
  if (!failed && ::fsync(fd) != 0) failed = errno;
  if (::close(fd) != 0 && !failed) failed = errno;
  if (failed) {
    fs::remove(path, ec);  // only what this call made
    throw Error(std::strerror(failed));
  }
  return true;
}

namespace {

// Whether `file` lies below `folder`; its path relative to it with "/".
std::optional<std::string> relative_inside(const fs::path& file, const fs::path& folder) {
  // Both paths are resolved before comparing, so symbolic links and .. steps cannot give a wrong
  // answer. Any resolving error counts as not inside, and so does the folder itself.
  std::error_code ec;
  const fs::path f = fs::weakly_canonical(file, ec);
  if (ec) return std::nullopt;
  const fs::path d = fs::weakly_canonical(folder, ec);
  if (ec) return std::nullopt;
  const fs::path rel = f.lexically_relative(d);
  if (rel.empty() || rel == "." || *rel.begin() == "..") return std::nullopt;
  std::string text = rel.generic_string();
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

// The folder word goes into the link unencoded, so it must be one of the fixed words; the name is
// encoded.
HttpResponse to_screen_editor(std::string_view dir, std::string name) {
  std::replace(name.begin(), name.end(), '\\', '/');
  return http_see_other(fmt::format("/admin/screens/edit?dir={}&name={}", dir, url_encode(name)));
}

}  // namespace

// Leads to the screen editor for this menu. A screen found in one of the known folders is opened
// where it lies; otherwise a file is drawn from the items in the sysop's screens folder, and a
// menu without a screen then gets that name in menus.toml.
HttpResponse menu_screen_answer(Server& server, const CodeForm& f) {
  std::lock_guard edit(settings_edit_mutex());
  auto config = current_config(server);
  const Config& c = *config;
  auto read = menus_doc_for_page(c);
  if (auto* page = std::get_if<HttpResponse>(&read)) return std::move(*page);
  MenusDoc doc = std::move(std::get<MenusDoc>(read));
  const std::optional<size_t> pos = menu_doc_has_menu(doc, f.code);
  if (!pos) return http_empty(404);
  // A document that does not read goes to the router, which logs why.
  const std::vector<Menu> menus = menus_from_doc(doc);
  const Menu* found = find_menu(menus, f.code);
  if (!found) return http_empty(404);
  const Menu& m = *found;

  const std::string screen = trimmed(m.screen);
  std::string name;
  if (!screen.empty()) {
    if (std::optional<fs::path> file = find_screen_in_folders(c, screen)) {
      // The first folder that contains the file decides which word the editor gets, so the order
      // matters should one folder lie inside another.
      const std::pair<std::string_view, fs::path> kinds[] = {
          {"mine", screens_dir(c)}, {"theme", screen_folder_for("theme", c)}, {"text", text_dir(c)}};
      for (const auto& [kind, folder] : kinds)
        if (auto rel = relative_inside(*file, folder)) return to_screen_editor(kind, *rel);
    }
    // Reached when the named screen was not found, or was found outside the three folders. The new
    // file takes the name the menu already uses.
    name = screen;
  } else {
    name = "menu/" + m.code;
  }
  const std::optional<std::string> file = menu_screen_file_name(name);
  if (!file) return http_empty(400);
  const fs::path target = screens_dir(c) / *file;
  std::error_code ec;
  // The link itself is examined, not its target, so a dangling symbolic link counts as present.
  // Whatever exists is kept and opened as it is.
  if (!fs::exists(fs::symlink_status(target, ec))) {
    bool made = false;
    try {
      made = create_file_exclusively(target, menu_box_ansi(m));
    } catch (const std::exception& e) {
      return error_page(c, fmt::format("Could not write {}: {}", target.string(), to_error(e).joined()));
    }
    // Made by someone else a moment ago: theirs stays, unlogged by us.
    if (made) db_log(server.db, 0, fmt::format("web: screen {} drawn for menu {}", *file, m.code));
  }
  if (screen.empty()) {
    // Done after the file is there, so the menu is not made to name a screen that could not be
    // written. The field gets the name without .ans, such as menu/games.
    menu_doc_set_menu_field(doc, *pos, "screen", name);
    MenusSaveOutcome s = save_menus_and_reload(server, doc, fmt::format("menu {} screen", m.code));
    if (!s.problems.empty() || !s.reload_failure.empty())
      return menu_edit_page(*current_config(server), doc, *pos, s.problems, false, s.reload_failure);
  }
  return to_screen_editor("mine", *file);
}

// ---- Routes ----------------------------------------------------------------------

namespace {

using MenuJob = std::function<HttpResponse(Server&)>;

// The sysop check, then the job on the blocking pool.
asio::awaitable<HttpResponse> menu_route(std::shared_ptr<WebState> st, const HttpRequest& req, MenuJob job) {
  // Nothing of the job runs before this check has found a sysop. The request is held by reference
  // across the wait, so it must outlive this coroutine.
  SysopCheck check = co_await sysop_page_check(st, req);
  if (!check.user) co_return check.refusal;
  auto server = st->server;
  // The job holds its own share of the server, which keeps it alive while the blocking thread
  // works.
  auto work = [server, job = std::move(job)]() { return job(*server); };
  HttpResponse r = co_await run_blocking(std::move(work));
  co_return r;
}

// This and the wrappers below are plain functions, not coroutines: they return menu_route's
// awaitable. What a job needs is captured by value, because it runs after the wrapper has
// returned.
asio::awaitable<HttpResponse> menus_page(std::shared_ptr<WebState> st, const HttpRequest& req) {
  MenuJob job = [](Server& s) { return menus_list_answer(s); };
  return menu_route(std::move(st), req, std::move(job));
}
asio::awaitable<HttpResponse> menus_op(std::shared_ptr<WebState> st, const HttpRequest& req, OpForm f) {
  MenuJob job = [f](Server& s) { return menus_op_answer(s, f); };
  return menu_route(std::move(st), req, std::move(job));
}
asio::awaitable<HttpResponse> menu_edit(std::shared_ptr<WebState> st, const HttpRequest& req, web::CodeQ q) {
  MenuJob job = [q](Server& s) { return menu_edit_answer(s, q); };
  return menu_route(std::move(st), req, std::move(job));
}
// Wraps a finished answer in the awaitable type a handler must return, for replies that need no
// job.
asio::awaitable<HttpResponse> answer_now(HttpResponse r) { co_return r; }

// Takes the form apart itself because its field names depend on the number of items, which a fixed
// form struct cannot hold. The content type is checked first.
asio::awaitable<HttpResponse> menu_save(std::shared_ptr<WebState> st, const HttpRequest& req) {
  if (!is_form_content_type(req)) return answer_now(form_type_refusal());
  MenuForm form;
  // When a name is sent twice, the last value wins.
  for (auto& [name, value] : form_pairs(req.body)) form.insert_or_assign(std::move(name), std::move(value));
  MenuJob job = [form = std::move(form)](Server& s) { return menu_save_form(s, form); };
  return menu_route(std::move(st), req, std::move(job));
}
asio::awaitable<HttpResponse> menu_preview(std::shared_ptr<WebState> st, const HttpRequest& req, web::CodeQ q) {
  MenuJob job = [q](Server& s) { return menu_preview_answer(s, q); };
  return menu_route(std::move(st), req, std::move(job));
}
asio::awaitable<HttpResponse> menu_screen(std::shared_ptr<WebState> st, const HttpRequest& req, CodeForm f) {
  MenuJob job = [f](Server& s) { return menu_screen_answer(s, f); };
  return menu_route(std::move(st), req, std::move(job));
}

}  // namespace

// Changes are reached by POST alone; the GET routes only read. The sysop check is not made here
// but in menu_route, so a new handler has to go through it too.
WebRouter menus_router() {
  WebRouter r;
  r.add("GET", "/admin/menus", menus_page);
  r.add("POST", "/admin/menus/op", form_handler<OpForm>(menus_op));
  r.add("GET", "/admin/menus/edit", query_handler<web::CodeQ>(menu_edit));
  r.add("POST", "/admin/menus/save", menu_save);
  r.add("GET", "/admin/menus/preview", query_handler<web::CodeQ>(menu_preview));
  r.add("POST", "/admin/menus/screen", form_handler<CodeForm>(menu_screen));
  return r;
}

}  // namespace kestrove
