// The sysop's menu pages through the site's router on fake time, signed in
// as a sysop, over a menus.toml with comments: the list and its operations
// (with "Not saved" and dated copies), the edit page and its save (fields,
// items and buttons, "\1" codes, the suggestions), the preview, and the
// "Edit screen" step. Saves that are refused leave the file byte for byte.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>

#include <fmt/format.h>

#include <fstream>
#include <map>
#include <regex>

#include "base/charset.hpp"
#include "base/fsutil.hpp"
#include "server/server.hpp"
#include "shell/menus.hpp"
#include "term/display.hpp"
#include "rules/settings/menusdoc.hpp"
#include "tests/support/db_fixture.hpp"
#include "tests/support/member_site.hpp"
#include "web/admin/menus.hpp"
#include "web/page.hpp"
#include "web/web.hpp"
#include "tests/support/site_request.hpp"
#include "db/users.hpp"

namespace kestrove {
namespace {

namespace fs = std::filesystem;

// Every comment and layout choice here must survive an edit elsewhere.
constexpr std::string_view kGolden = R"(# Our menus, kept by hand and by the web page.

[[menu]]
code = 'main'   # single quotes stay single
title = "Main"
prompt = "\u0001h\u0001yCommand: "

  # Games first.
  [[menu.item]]
  key = "G"
  description = "Games"
  action = "menu:games"

  [[menu.item]]
  key = "W"
  description = "Who is on"
  action = "who"

  [[menu.item]]
  key = "Q"
  description = "Quit"
  action = "logoff"

[[menu]]
code = "games"
title = "Games corner"  # fun
hotkeys = false

  [[menu.item]]
  key = "B"
  description = "Back"
  action = "back"
  access = "LEVEL 20"
  hidden = true
)";

// When read_whole_file has no value the result is an empty string, so a missing file and an empty
// one look the same to a test.
std::string read(const fs::path& p) { return read_whole_file(p).value_or(""); }
// Replaces the whole file and creates its folders first, so a test can name a path such as
// menu/head.asc without preparing anything. Binary mode keeps "\r\n" and "\n" as given, which the
// byte-for-byte comparisons need. The stream is a temporary, so the file is closed before the
// function returns.
void write(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

std::string html_unescape(std::string s) {
  // The ampersand comes last: "&amp;lt;" must end as the text "&lt;", and undoing "&amp;" first
  // would turn it into "<".
  const std::pair<std::string, std::string> ents[] = {{"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&amp;", "&"}};
  // The search goes on after the text just put in, so a new "&" is not read again: "&amp;amp;"
  // becomes "&amp;" and stays so.
  for (const auto& [from, to] : ents)
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
      s.replace(at, from.size(), to);
  return s;
}

// What a browser sends for the edit form as the page drew it: hidden and
// text fields with their values, ticked boxes; the button goes in `op`.
std::map<std::string, std::string> form_of(const std::string& page) {
  std::map<std::string, std::string> out;
  // The page must hold the save form. Without it `from` is npos and substr throws
  // std::out_of_range, which fails the test at once.
  const size_t from = page.find("action=\"/admin/menus/save\"");
  const size_t to = page.find("</form>", from);
  // Only this form's text is searched, so fields of other forms on the page do not get in.
  const std::string form = page.substr(from, to - from);
  // This ties the tests to the page's markup: `type` must be the first attribute, and a ">" inside
  // a value must be escaped, since the match ends at the first one. Buttons are not matched, which
  // is why callers set `op` themselves.
  static const std::regex input("<input type=\"(text|hidden|checkbox)\"([^>]*)>");
  static const std::regex name("name=\"([^\"]*)\"");
  static const std::regex value("value=\"([^\"]*)\"");
  for (auto it = std::sregex_iterator(form.begin(), form.end(), input); it != std::sregex_iterator(); ++it) {
    const std::string attrs = (*it)[2];
    std::smatch n, v;
    if (!std::regex_search(attrs, n, name)) continue;
    const bool has_value = std::regex_search(attrs, v, value);
    // A browser leaves an unticked box out of what it sends, and the save reads a missing
    // `hotkeys` as false, so the name must be absent here and not empty.
    if ((*it)[1] == "checkbox" && attrs.find(" checked") == std::string::npos) continue;
    // Names and values are unescaped as a browser would do, so a prompt or action goes back as the
    // text it stands for. A field without a value attribute is sent empty.
    out[html_unescape(n[1])] = has_value ? html_unescape(v[1]) : "";
  }
  return out;
}

// Fields go out in the map's order, sorted by name, not in the page's order. Both halves are
// encoded so that "&", "=" or "+" in a value cannot split or change the form.
std::string encode(const std::map<std::string, std::string>& form) {
  std::string body;
  for (const auto& [k, v] : form) body += (body.empty() ? "" : "&") + url_encode_component(k) + "=" + url_encode_component(v);
  return body;
}

// The characters of the preview's picture, tags left out.
std::string picture_text(const std::string& page) {
  const size_t from = page.find("<pre class=\"ansi\">");
  const size_t to = page.find("</pre>", from);
  // Both marks are checked before substr, which would throw if `from` were npos; a page without a
  // picture gives an empty text.
  if (from == std::string::npos || to == std::string::npos) return "";
  const std::string pre = page.substr(from, to - from);
  // Tags go before entities are undone. The other way round, a drawn "&lt;line&gt;" would become
  // "<line>" and be removed as if it were a tag.
  return html_unescape(std::regex_replace(pre, std::regex("<[^>]*>"), ""));
}

// Each test starts with kGolden as menus.toml, no main menu set, and a sysop already signed in.
// Requests made as the sysop pass `cookie`; an empty cookie stands for a visitor.
class MenusPageTest : public testing::MemberSiteTest {
 protected:
  void SetUp() override { begin("[bbs]\nsysop = \"Opal\"\n"); }
  // The order matters: the settings file is written before it is loaded, the paths are taken from
  // the Config before it is moved into start(), and menus.toml is in place before the site runs.
  void begin(const std::string& toml) {
    write(dir / "kestrove.toml", toml);
    Config c = load_config(dir);
    menus_file = menus_toml_path(c);
    backups = config_backup_dir(c);
    screens = screens_dir(c);
    write(menus_file, kGolden);
    start(std::move(c));
    create_user(db, "Opal", "pw-sysop1", 99, 60);
    HttpResponse r = send("POST", "/admin/login", "", "alias=Opal&password=pw-sysop1");
    // A failed log in is fatal within SetUp, so the test body does not run with an empty cookie
    // and report misleading failures.
    ASSERT_EQ(r.status, 303u);
    auto v = r.headers.get("Set-Cookie");
    // Only the part before the first ";" is kept, the name and value a browser sends back; the
    // attributes after it are for the browser alone.
    cookie = std::string(v->substr(0, v->find(';')));
  }
  HttpResponse op(const std::string& body) { return send("POST", "/admin/menus/op", cookie, body); }
  // For operations answered with a page and not a redirect. A refusal is also a 200 here, so the
  // caller must look in the body to tell "Not saved" from success.
  std::string op_page(const std::string& body) {
    HttpResponse r = op(body);
    EXPECT_EQ(r.status, 200u) << body;
    return r.body;
  }
  HttpResponse save(const std::map<std::string, std::string>& form) {
    return send("POST", "/admin/menus/save", cookie, encode(form));
  }
  std::map<std::string, std::string> edit_form(const std::string& code) {
    return form_of(get("/admin/menus/edit?code=" + code, cookie));
  }
  // Counts the entries of the backup folder. If the folder cannot be opened, as before the first
  // copy is made, the error code ends the loop at once and the count is 0.
  size_t backup_count() {
    std::error_code ec;
    size_t n = 0;
    for (fs::directory_iterator it(backups, ec), end; !ec && it != end; it.increment(ec)) n += 1;
    return n;
  }
  std::vector<Menu> menus() { return load_menus(*current_config(*server)); }
  const Menu& menu(const std::vector<Menu>& all, std::string_view code) {
    // A missing code fails the test but hands back an empty Menu, so the checks that follow report
    // differences and do not read through a null pointer.
    const Menu* m = find_menu(all, code);
    EXPECT_TRUE(m) << code;
    static Menu none;
    return m ? *m : none;
  }
  // The lines of the new text that the old one does not have at that place.
  static std::vector<std::string> changed_lines(const std::string& before, const std::string& after) {
    auto split = [](const std::string& t) {
      std::vector<std::string> v;
      size_t s = 0;
      // Text after the last newline is added as a line of its own below, while a closing newline
      // adds no empty one: "a\nb\n" and "a\nb" both give two lines.
      for (size_t at = t.find('\n'); at != std::string::npos; s = at + 1, at = t.find('\n', s)) v.push_back(t.substr(s, at - s));
      if (s < t.size()) v.push_back(t.substr(s));
      return v;
    };
    const auto a = split(before), b = split(after);
    std::vector<std::string> out;
    // Lines are compared by position, so one inserted line would make all those after it look
    // changed. A different count is therefore reported alone, as "line count 3 -> 4".
    if (a.size() != b.size()) return {"line count " + std::to_string(a.size()) + " -> " + std::to_string(b.size())};
    for (size_t i = 0; i < a.size(); ++i)
      if (a[i] != b[i]) out.push_back(b[i]);
    return out;
  }

  fs::path menus_file, backups, screens;
  std::string cookie;
};

// ---- The list and its operations --------------------------------------------------------

TEST_F(MenusPageTest, EveryRouteWantsASignedInSysopAndReadsNothingFirst) {
  const std::pair<std::string, std::string> routes[] = {
      {"GET", "/admin/menus"},         {"POST", "/admin/menus/op"},        {"GET", "/admin/menus/edit?code=main"},
      {"POST", "/admin/menus/save"},   {"GET", "/admin/menus/preview?code=main"}, {"POST", "/admin/menus/screen"}};
  for (const auto& [method, target] : routes) {
    // One body serves all six routes. It carries a delete of a real menu, so a route that acted
    // before checking the log in would have something to do.
    HttpResponse r = send(method, target, "", "op=delete&code=main&title=X&items=3");
    // A visitor gets the log-in page itself with status 200, not a redirect or an error status, so
    // the body has to be checked too.
    EXPECT_EQ(r.status, 200u) << target;
    EXPECT_TRUE(has(r.body, "Sysop log in")) << target;
  }
  // Forms that do not decode are refused before the file is read.
  write(menus_file, "this is = = not toml");
  // The file is not valid TOML at this point. Had it been read first, the answer would be the 200
  // error page; a 422 shows that the form was decoded before that.
  for (const std::string body : {"code=main", "op=delete", ""})
    EXPECT_EQ(op(body).status, 422u) << body;
  // What does not decode is a 400 in a query and a 422 in a form body.
  EXPECT_EQ(send("GET", "/admin/menus/edit", cookie).status, 400u);
  EXPECT_EQ(send("GET", "/admin/menus/edit?code=main&saved=300", cookie).status, 400u);
  EXPECT_EQ(send("POST", "/admin/menus/screen", cookie, "").status, 422u);
  EXPECT_EQ(read(menus_file), "this is = = not toml");
}

TEST_F(MenusPageTest, TheListShowsEveryMenuAndItsForms) {
  const std::string p = get("/admin/menus", cookie);
  // The fixture sets no main_menu, so the page names the built-in one and, as checked below, marks
  // no row as the main menu.
  EXPECT_TRUE(has(p, "The main menu is now <b>the built-in one</b>."));
  EXPECT_TRUE(has(p, "<tr><td><a href=\"/admin/menus/edit?code=main\">main</a></td><td>Main</td><td>3</td>"));
  EXPECT_TRUE(has(p, "<td><a href=\"/admin/menus/edit?code=games\">games</a></td><td>Games corner</td><td>1</td>"));
  EXPECT_TRUE(has(p, "<a href=\"/admin/menus/preview?code=games\"><button class=\"alt\">Preview</button></a>"));
  // The code sits in a JavaScript string inside an HTML attribute, so the string's own quotes
  // appear as &quot;.
  EXPECT_TRUE(has(p, "onclick=\"return confirm(&quot;Remove menu games?&quot;)\""));
  EXPECT_FALSE(has(p, "(main menu)"));
  EXPECT_TRUE(has(p, ">Make main menu</button>"));
}

TEST_F(MenusPageTest, ConfirmationsCannotBeBrokenOutOf) {
  // Once TOML has read its escapes, the code is x"y'z</b>: a quote that could end the script's
  // string, a single quote, and a tag.
  write(menus_file, "[[menu]]\ncode = \"x\\\"y'z</b>\"\n[[menu]]\ntitle = \"no code\"\n");
  const std::string p = get("/admin/menus", cookie);
  // Two escapes are applied in turn: the double quote gets a backslash for JavaScript, then
  // becomes &quot; for HTML. The single quote can stay, since both the string and the attribute
  // use double quotes.
  EXPECT_TRUE(has(p, "onclick=\"return confirm(&quot;Remove menu x\\&quot;y'z&lt;/b&gt;?&quot;)\"")) << p;
  // An entry without a code is listed with empty links.
  EXPECT_TRUE(has(p, "<tr><td><a href=\"/admin/menus/edit?code=\"></a></td><td>no code</td><td>0</td>"));
  write(menus_file, "# nothing yet\n");
  EXPECT_TRUE(has(get("/admin/menus", cookie), "<td colspan=\"6\" class=\"muted\">No menus yet: add one below"));
}

TEST_F(MenusPageTest, AddCopyRenameAndRemoveKeepDatedCopies) {
  // "+" is a space in a form, so the code arrives as " extra " and must be trimmed. Adding leads
  // on to the new menu's edit page, while copy, rename and delete answer with the list.
  HttpResponse added = op("op=add&code=+extra+&title=Extra+things");
  EXPECT_EQ(added.status, 303u);
  EXPECT_EQ(location(added), "/admin/menus/edit?code=extra");
  EXPECT_EQ(menu(menus(), "extra").title, "Extra things");
  EXPECT_EQ(backup_count(), 1u);

  std::string p = op_page("op=copy&code=games&new_code=fun");
  EXPECT_TRUE(has(p, "<p class=\"ok\">Copied games to fun.</p>")) << p;
  EXPECT_EQ(menu(menus(), "fun").item.size(), 1u);

  // Three items open "fun" once it is renamed from "games"'s copy.
  write(menus_file, read(menus_file) +
                        "\n[[menu]]\ncode = \"hub\"\ntitle = \"Hub\"\n[[menu.item]]\nkey = \"1\"\ndescription = \"a\"\n"
                        "action = \"menu:fun\"\n[[menu.item]]\nkey = \"2\"\ndescription = \"b\"\naction = "
                        "\"MENU:FUN\"\n[[menu.item]]\nkey = \"3\"\ndescription = \"c\"\naction = \"menu:fun\"\n");
  p = op_page("op=rename&code=fun&new_code=play");
  // All three items count, the one written "MENU:FUN" too: targets are matched without regard to
  // case and rewritten in the lower-case form.
  EXPECT_TRUE(has(p, "Renamed fun to play; 3 item(s) that opened it changed too.")) << p;
  const std::vector<Menu> all = menus();
  for (const MenuItem& i : menu(all, "hub").item) EXPECT_EQ(i.action, "menu:play");

  p = op_page("op=delete&code=extra");
  EXPECT_TRUE(has(p, "<p class=\"ok\">Removed extra.</p>"));
  EXPECT_EQ(find_menu(menus(), "extra"), nullptr);
  // One copy for each of the four saves: add, copy, rename and delete. The test's own write in
  // between goes past the site and makes none.
  EXPECT_EQ(backup_count(), 4u);
  const std::vector<std::string> logs = log_texts();
  for (const std::string line : {"web: menus.toml saved (added extra)", "web: menus.toml saved (copied games to fun)",
                                 "web: menus.toml saved (renamed fun to play)", "web: menus.toml saved (removed extra)"})
    EXPECT_NE(std::find(logs.begin(), logs.end(), line), logs.end()) << line;
  // Comments of what was not touched stay.
  EXPECT_TRUE(has(read(menus_file), "code = 'main'   # single quotes stay single"));
}

TEST_F(MenusPageTest, RefusedOperationsListTheProblemsAndLeaveTheFileAlone) {
  // An empty `problem` means the case must be refused, but the wording of the message is not
  // pinned.
  struct Case {
    std::string body, problem;
  };
  // "op=save" gets the same answer as a missing menu although main is there. The spaces around
  // "nope" are trimmed before it is named in the message.
  const Case cases[] = {
      {"op=save&code=main", "There is no menu main."},
      {"op=copy&code=nope&new_code=x", "There is no menu nope."},
      {"op=delete&code=+nope+", "There is no menu nope."},
      {"op=add&code=games&title=Again", "There is already a menu games."},
      {"op=add&code=bad+code&title=x", ""},
      {"op=copy&code=games&new_code=main", "There is already a menu main."},
      // "games" is opened by an item of "main": its removal breaks the check.
      {"op=delete&code=games", ""},
  };
  // Read once for all the cases, since none of them may change the file; each case then starts
  // from the same menus.
  const std::string before = read(menus_file);
  for (const auto& c : cases) {
    const std::string p = op_page(c.body);
    EXPECT_TRUE(has(p, "<h2>Not saved</h2>")) << c.body;
    if (!c.problem.empty()) {
      EXPECT_TRUE(has(p, "<li class=\"bad\">" + html_escape(c.problem) + "</li>")) << c.body << p;
    }
    EXPECT_FALSE(has(p, "<p class=\"ok\">")) << c.body;
    EXPECT_EQ(read(menus_file), before) << c.body;
  }
  EXPECT_EQ(backup_count(), 0u);
}

TEST_F(MenusPageTest, EditsAtTheSameMomentAreAllKept) {
  // Each request reads the file, changes its copy and writes it back on a
  // pool thread of its own; none may start from a text another is replacing.
  constexpr int kEdits = 8;
  // The requests are all built before any is started, and the vector is not resized afterwards, so
  // the references into it stay valid.
  std::vector<HttpRequest> reqs(kEdits);
  int done = 0;
  for (int i = 0; i < kEdits; ++i) {
    HttpRequest& req = reqs[i];
    req.method = "POST";
    req.path = "/admin/menus/op";
    req.headers.add("Content-Type", "application/x-www-form-urlencoded");
    req.headers.add("Cookie", cookie);
    req.body = fmt::format("op=add&code=m{}&title=Menu+{}", i, i);
    req.peer = {"203.0.113.5", 40000};
  }
  // Spawning only queues the work; nothing is awaited here, so all eight requests are under way
  // together once the io context runs. The handlers hold references to locals, which live until
  // ft.run returns.
  for (HttpRequest& req : reqs)
    boost::asio::co_spawn(io, site.router.dispatch(site.state, testing::from_site(req)), [&](std::exception_ptr e, HttpResponse r) {
      EXPECT_FALSE(e);
      EXPECT_EQ(r.status, 303u);
      ++done;
    });
  ft.run(io);
  ASSERT_EQ(done, kEdits);
  const std::vector<Menu> all = menus();
  for (int i = 0; i < kEdits; ++i) EXPECT_NE(find_menu(all, fmt::format("m{}", i)), nullptr) << i;
  // Each save makes its own dated copy, so copies made at the same moment must not take one
  // another's name.
  EXPECT_EQ(backup_count(), size_t(kEdits));
}

TEST_F(MenusPageTest, TheBuiltInMainMenuIsCopiedOnce) {
  // kGolden already has a menu called main, so the file is emptied down to a comment to give the
  // first copy a free code.
  write(menus_file, "# mine\n");
  HttpResponse r = op("op=builtin&code=");
  EXPECT_EQ(r.status, 303u);
  EXPECT_EQ(location(r), "/admin/menus/edit?code=main");
  const Menu& m = menu(menus(), "main");
  EXPECT_EQ(m.screen, "menu/main");
  EXPECT_EQ(m.item.size(), 27u);
  const std::string before = read(menus_file);
  // The copy takes the code main, so a second one meets the usual refusal of a code in use and
  // does not replace what the sysop may have edited.
  const std::string p = op_page("op=builtin&code=");
  EXPECT_TRUE(has(p, "<li class=\"bad\">There is already a menu main.</li>"));
  EXPECT_EQ(read(menus_file), before);
}

TEST_F(MenusPageTest, TheMainMenuTogglesAndGuardsItsMenu) {
  // The same operation works both ways: on another menu it sets main_menu, and on the menu that is
  // already the main one, as at the end of this test, it clears the setting.
  std::string p = op_page("op=main&code=games");
  EXPECT_TRUE(has(p, "<p class=\"ok\">games is now the main menu.</p>")) << p;
  // The change must reach both the running settings and kestrove.toml; either alone would be lost
  // or not be seen until a reload.
  EXPECT_EQ(current_config(*server)->main.bbs.main_menu, "games");
  EXPECT_TRUE(has(read(dir / "kestrove.toml"), "main_menu = \"games\""));
  EXPECT_EQ(log_texts().front(), "web: main menu set to games");

  // The setting in another case still marks the row.
  write(dir / "kestrove.toml", "[bbs]\nsysop = \"Opal\"\nmain_menu = \"GAMES\"\n");
  // The test wrote kestrove.toml itself, so the running site keeps the old setting until it is
  // told to reload.
  reload_config(*server);
  p = get("/admin/menus", cookie);
  EXPECT_TRUE(has(p, ">games</a> <span class=\"ok\">(main menu)</span>"));
  EXPECT_TRUE(has(p, ">Use the built-in main menu</button>"));

  const std::string before = read(menus_file);
  p = op_page("op=rename&code=games&new_code=play");
  EXPECT_TRUE(has(p, "games is the main menu: make another menu (or the built-in one) the main menu before renaming "
                     "it."));
  // Removing it is refused by the save's check, since the setting names it.
  write(menus_file, before + "\n[[menu]]\ncode = \"spare\"\ntitle = \"Spare\"\n");
  const std::string with_spare = read(menus_file);
  p = op_page("op=delete&code=Games");
  EXPECT_TRUE(has(p, "<h2>Not saved</h2>"));
  EXPECT_EQ(read(menus_file), with_spare);

  p = op_page("op=main&code=games");
  EXPECT_TRUE(has(p, "<p class=\"ok\">The built-in main menu is back.</p>"));
  // An empty main_menu is how the settings say "built-in".
  EXPECT_EQ(current_config(*server)->main.bbs.main_menu, "");
  EXPECT_EQ(log_texts().front(), "web: main menu set to the built-in one");
}

TEST_F(MenusPageTest, ABrokenMenusFileGivesTheErrorPageAndStaysAsItIs) {
  // The same key twice in one table is an error in TOML, so the file cannot be loaded at all.
  write(menus_file, "[[menu]]\ncode = \"a\"\ncode = \"b\"\n");
  for (const std::string target : {"/admin/menus", "/admin/menus/edit?code=a", "/admin/menus/preview?code=a"}) {
    HttpResponse r = send("GET", target, cookie);
    EXPECT_EQ(r.status, 200u) << target;
    EXPECT_TRUE(has(r.body, "<section><p class=\"bad\">")) << target;
    EXPECT_TRUE(has(r.body, "menus.toml")) << target;
  }
  EXPECT_TRUE(has(op_page("op=delete&code=a"), "<section><p class=\"bad\">"));
  EXPECT_EQ(read(menus_file), "[[menu]]\ncode = \"a\"\ncode = \"b\"\n");
}

// ---- The edit page and its save -----------------------------------------------------------

TEST_F(MenusPageTest, TheEditPageShowsFieldsCodesAndSuggestions) {
  // A script in the menus folder is offered by its file name without the extension, here as
  // "script:tour".
  write(dir / "menus" / "tour.rhai", "// a script menu\n");
  // The code is asked for in capitals and still finds main; the page then shows it as the file
  // spells it.
  const std::string p = get("/admin/menus/edit?code=MAIN", cookie);
  EXPECT_TRUE(has(p, "<h2>Menu main</h2>"));
  // The file holds the control byte 0x01, which a text field cannot show; the form writes it as a
  // backslash and a 1.
  EXPECT_TRUE(has(p, "name=\"prompt\" value=\"\\1h\\1yCommand: \""));
  EXPECT_TRUE(has(p, "name=\"hotkeys\" value=\"1\" checked>"));  // no key: ticked
  // The save reads as many rows as this count says, so it must match the rows drawn: 3 stands for
  // the fields ending in _0, _1 and _2.
  EXPECT_TRUE(has(p, "<input type=\"hidden\" name=\"items\" value=\"3\">"));
  EXPECT_TRUE(has(p, "<option value=\"menu:games\" label=\"Menu: Games corner\"></option>"));
  EXPECT_TRUE(has(p, "<option value=\"screen:menu/\" label=\"Show a screen (type its name)\"></option>"));
  EXPECT_TRUE(has(p, "<option value=\"script:tour\" label=\"Rhai menu\"></option>"));
  EXPECT_TRUE(has(p, "<option value=\"logoff\""));
  // An action that needs a target is not offered bare, only with one, such as "menu:games".
  EXPECT_FALSE(has(p, "<option value=\"menu\""));
  EXPECT_TRUE(has(p, "value=\"del:2\" title=\"Remove\">&times;</button>"));
  EXPECT_FALSE(has(p, "Saved. Callers"));
  // The note depends on `saved` being in the query, not on its value: 0 shows it as well.
  EXPECT_TRUE(has(get("/admin/menus/edit?code=main&saved=0", cookie), "Saved. Callers get it the next time"));
  EXPECT_FALSE(has(get("/admin/menus/edit?code=games", cookie), "name=\"hotkeys\" value=\"1\" checked"));
  EXPECT_EQ(send("GET", "/admin/menus/edit?code=nope", cookie).status, 404u);
  EXPECT_EQ(send("POST", "/admin/menus/save", cookie, "code=nope&title=x").status, 404u);

  // An action that does not parse shows why under its field.
  write(menus_file, "[[menu]]\ncode = \"m\"\n[[menu.item]]\nkey = \"A\"\ndescription = \"a\"\naction = \"frobnicate\"\n");
  // The pattern wants the muted text right after the field and not empty, whatever the parser's
  // wording is.
  EXPECT_TRUE(std::regex_search(get("/admin/menus/edit?code=m", cookie),
                                std::regex("name=\"action_0\" value=\"frobnicate\"[^>]*><br><span class=\"muted\">[^<]+</span>")));
}

TEST_F(MenusPageTest, SavingTheFormUnchangedKeepsEveryByteButTheMissingHotkeys) {
  const std::string before = read(menus_file);
  // The form is fetched and given its button inside a lambda called on the spot, so the page is
  // read before the save is sent.
  HttpResponse r = save([&] {
    auto f = edit_form("main");
    f["op"] = "save";
    return f;
  }());
  ASSERT_EQ(r.status, 303u) << r.body;
  EXPECT_EQ(location(r), "/admin/menus/edit?code=main&saved=1");
  // The menu had no hotkeys key: the ticked box writes it; nothing else moves.
  const std::string after = read(menus_file);
  std::string without = after;
  // "hotkeys = true\n" is 15 characters long. Taking out exactly that line must give back the old
  // text, and if the line were not there erase would throw.
  without.erase(without.find("hotkeys = true\n"), 15);
  EXPECT_EQ(without, before);
  EXPECT_TRUE(has(after, "prompt = \"\\u0001h\\u0001yCommand: \"\nhotkeys = true\n")) << after;
  EXPECT_EQ(menu(menus(), "main").prompt, "\x01h\x01yCommand: ");
  EXPECT_EQ(backup_count(), 1u);
  EXPECT_EQ(log_texts().front(), "web: menus.toml saved (menu main)");

  // Now one title edit is one line.
  const std::string second = read(menus_file);
  auto f = edit_form("games");
  f["title"] = "Games room";
  f["op"] = "save";
  ASSERT_EQ(save(f).status, 303u);
  // games already has a hotkeys key, so nothing else needs writing; the comment behind the title
  // stays on its line.
  EXPECT_EQ(changed_lines(second, read(menus_file)), std::vector<std::string>{"title = \"Games room\"  # fun"});
  EXPECT_EQ(backup_count(), 2u);
}

TEST_F(MenusPageTest, FieldsAreWrittenAsTheFormSays) {
  auto f = edit_form("games");
  // A title of blanks is trimmed to an empty one and its key stays in the file as title = "",
  // while an emptied screen, prompt or access loses its key, as the second half shows.
  f["title"] = "  ";
  f["screen"] = " menu/games ";
  f["prompt"] = "\\1h\\1rPick: ";
  f["hotkeys"] = "1";
  f["access"] = " LEVEL 10 ";
  f["op"] = "save";
  ASSERT_EQ(save(f).status, 303u);
  Menu m = menu(menus(), "games");
  EXPECT_EQ(m.title, "");
  EXPECT_EQ(m.screen, "menu/games");
  EXPECT_EQ(m.prompt, "\x01h\x01rPick: ");
  EXPECT_TRUE(m.hotkeys);
  EXPECT_EQ(m.access, "LEVEL 10");
  EXPECT_TRUE(has(read(menus_file), "title = \"\""));

  f = edit_form("games");
  // Leaving the name out is how a form says that the box was unticked.
  f.erase("hotkeys");
  f["screen"] = "";
  f["prompt"] = "";
  f["access"] = "";
  f["op"] = "save";
  ASSERT_EQ(save(f).status, 303u);
  m = menu(menus(), "games");
  EXPECT_FALSE(m.hotkeys);
  const std::string text = read(menus_file);
  // The search starts at this menu, since main comes earlier in the file and has a prompt of its
  // own that would be found.
  const std::string games = text.substr(text.find("code = \"games\""));
  for (const std::string key : {"screen =", "prompt =", "\naccess = \"LEVEL 10\""}) EXPECT_FALSE(has(games, key)) << key;
}

TEST_F(MenusPageTest, ItemButtonsAndTheNewRow) {
  // `changes` are laid over the form of main as drawn, with keys G, W and Q, and `keys_after` is
  // the order of keys expected in the saved file.
  struct Case {
    std::string name;
    std::map<std::string, std::string> changes;
    std::vector<std::string> keys_after;
  };
  // Row numbers count from 0, so with three rows "del:3" names none. A button that cannot be
  // carried out is ignored and the rest is still saved. An item count of "x" reads as 0, so the
  // edit of row 1 is not looked at and the file's rows stay. An access alone does not make a new
  // row.
  const Case cases[] = {
      {"up of the first", {{"op", "up:0"}}, {"G", "W", "Q"}},
      {"down of the last", {{"op", "down:2"}}, {"G", "W", "Q"}},
      {"down of the first", {{"op", "down:+0"}}, {"W", "G", "Q"}},
      {"up of the last", {{"op", "up:2"}}, {"G", "Q", "W"}},
      {"out of range", {{"op", "del:3"}}, {"G", "W", "Q"}},
      {"malformed", {{"op", "del:x"}}, {"G", "W", "Q"}},
      {"remove an edited row", {{"op", "del:1"}, {"key_1", "Z"}}, {"G", "Q"}},
      {"a row edit", {{"key_1", " V "}}, {"G", "V", "Q"}},
      {"rows beyond the count", {{"items", "x"}, {"key_1", "V"}}, {"G", "W", "Q"}},
      {"new row: blanks only", {{"desc_new", "   "}, {"access_new", "LEVEL 5"}}, {"G", "W", "Q"}},
      {"new row on any button", {{"op", "up:2"}, {"key_new", " N "}, {"action_new", "who"}}, {"G", "Q", "W", "N"}},
  };
  const std::string golden(kGolden);
  for (const auto& c : cases) {
    write(menus_file, golden);
    auto f = edit_form("main");
    f["op"] = "save";
    // Assigning replaces the default "save" when the case has its own `op`.
    for (const auto& [k, v] : c.changes) f[k] = v;
    HttpResponse r = save(f);
    ASSERT_EQ(r.status, 303u) << c.name << r.body;
    std::vector<std::string> keys;
    const std::vector<Menu> all = menus();
    for (const MenuItem& i : menu(all, "main").item) keys.push_back(i.key);
    EXPECT_EQ(keys, c.keys_after) << c.name;
  }
  // A new item with only a key is added; the save's check then decides.
  write(menus_file, golden);
  auto f = edit_form("main");
  f["op"] = "add";
  f["key_new"] = "K";
  HttpResponse r = save(f);
  EXPECT_EQ(r.status, 200u);
  EXPECT_TRUE(has(r.body, "<h2>Not saved</h2>"));
  // The refused new item is drawn as the fourth row, number 3, so the sysop can complete it
  // without typing the key again.
  EXPECT_TRUE(has(r.body, "name=\"key_3\" value=\"K\""));  // the form as it was left
  EXPECT_EQ(read(menus_file), golden);
}

TEST_F(MenusPageTest, ARefusedSaveShowsTheEditsAndWritesNothing) {
  const std::string before = read(menus_file);
  auto f = edit_form("main");
  f["title"] = "Changed title";
  // Two mistakes at once, a menu that does not exist and a key too long for hot keys, next to a
  // title that would be fine alone: one bad field holds back the whole save.
  f["action_0"] = "menu:nowhere";
  f["key_2"] = "QQ";  // two letters in a hot-key menu
  f["op"] = "save";
  HttpResponse r = save(f);
  EXPECT_EQ(r.status, 200u);
  EXPECT_TRUE(has(r.body, "<h2>Not saved</h2>"));
  EXPECT_TRUE(has(r.body, "value=\"Changed title\""));
  EXPECT_TRUE(has(r.body, "value=\"menu:nowhere\""));
  EXPECT_FALSE(has(r.body, "Saved. Callers"));
  EXPECT_EQ(read(menus_file), before);
  EXPECT_EQ(backup_count(), 0u);
}

TEST_F(MenusPageTest, AFormShownBeforeTheFileChangedSavesNothing) {
  // Another editor (here a hand edit) changes menus.toml while the form is
  // open; the form's save would write its older fields over that change.
  auto f = edit_form("main");
  // Only a comment is added, so the menus themselves are the same as before. The save must notice
  // a change of the file, not just of what it means.
  const std::string changed = read(menus_file) + "\n# added by hand\n";
  write(menus_file, changed);
  f["title"] = "Changed title";
  f["op"] = "save";
  HttpResponse r = save(f);
  EXPECT_EQ(r.status, 200u);
  EXPECT_TRUE(has(r.body, "menus.toml: changed on disk since it was read (by another editor); nothing was saved"))
      << r.body;
  EXPECT_TRUE(has(r.body, "value=\"Changed title\""));
  EXPECT_EQ(read(menus_file), changed);
  EXPECT_EQ(backup_count(), 0u);
  // The form drawn again stands on the file as it now is: sent again, it saves.
  r = save(form_of(r.body));
  // The second form carries no `op`, as form_of does not collect buttons, and it is saved all the
  // same.
  EXPECT_EQ(r.status, 303u) << r.body;
  EXPECT_EQ(menu(menus(), "main").title, "Changed title");
  EXPECT_TRUE(has(read(menus_file), "# added by hand"));
}

TEST_F(MenusPageTest, AReloadThatFailsAfterASaveIsShownAndLogged) {
  // The site is already running on good settings; the broken file matters only when the save of
  // menus.toml is followed by a reload.
  write(dir / "kestrove.toml", "[bbs\nbroken");
  auto f = edit_form("games");
  f["title"] = "Games room";
  f["op"] = "save";
  HttpResponse r = save(f);
  EXPECT_EQ(r.status, 200u);  // no "Saved." redirect
  EXPECT_TRUE(has(r.body, "<p class=\"bad\">menus.toml is saved, but the running settings did not reload"));
  EXPECT_FALSE(has(r.body, "Saved. Callers get it"));
  // The edit stays on disk although the reload failed, and the site goes on with its earlier
  // settings. That is why the page must say both things and not just "Saved."
  EXPECT_EQ(menu(menus(), "games").title, "Games room");
  EXPECT_TRUE(log_texts().front().starts_with("web: menus.toml saved, but the settings did not reload: "));

  // The main-menu change writes kestrove.toml through its own check, which
  // refuses a file that does not load: nothing is claimed there either.
  const std::string p = op_page("op=main&code=games");
  EXPECT_FALSE(has(p, "is now the main menu"));
  EXPECT_TRUE(has(p, "<h2>Not saved</h2>"));
  EXPECT_EQ(current_config(*server)->main.bbs.main_menu, "");
}

// ---- Preview and menu screens ------------------------------------------------------------

TEST_F(MenusPageTest, ThePreviewDrawsTheBoxAndListsEveryItem) {
  // This menu covers two fallbacks at once: a prompt of spaces only, and a screen that is named
  // but has no file.
  write(menus_file, std::string(kGolden) + "\n[[menu]]\ncode = \"plain\"\ntitle = \"Plain\"\nprompt = \"   \"\n"
                                          "screen = \"menu/none-such\"\n[[menu.item]]\nkey = \"X\"\n"
                                          "description = \"Exit\"\naction = \"logoff\"\n");
  std::string p = get("/admin/menus/preview?code=games", cookie);
  EXPECT_TRUE(has(p, "<h2>Preview of games</h2>"));
  EXPECT_TRUE(has(p, "<pre class=\"ansi\">"));
  EXPECT_TRUE(has(p, "Drawn from the items (the menu has no screen). @-codes (like @TLEFT@)"));
  EXPECT_TRUE(has(p, "<tr><td>B</td><td>Back</td><td>"));
  EXPECT_TRUE(has(p, "<td>LEVEL 20 (hidden: works, not drawn)</td></tr>"));
  // The table below the picture does list the hidden item, so only the part of the page before it
  // is searched.
  EXPECT_FALSE(has(p.substr(0, p.find("<table>")), "Back"));  // the hidden item is not drawn

  p = get("/admin/menus/preview?code=plain", cookie);
  EXPECT_TRUE(has(p, "Drawn from the items (the menu has no screen)."));  // named but missing
  EXPECT_TRUE(has(p, "<td>everyone</td>"));
  // A prompt of spaces is the standard one, codes left out of the picture.
  Menu plain;
  plain.code = "plain";
  plain.title = "Plain";
  std::string standard = menu_title_text(plain);
  // Each code is the byte 0x01 and the one character after it, so two are removed: "\x01hMain"
  // becomes "Main".
  for (size_t at = standard.find('\x01'); at != std::string::npos; at = standard.find('\x01')) standard.erase(at, 2);
  // An empty text is found in every string, so without this check the next one would prove
  // nothing.
  ASSERT_FALSE(trim_unicode_space(standard).empty());
  EXPECT_TRUE(has(picture_text(p), std::string(trim_unicode_space(standard)))) << picture_text(p);

  write(screens / "menu" / "games.asc", "\x01h\x01yHello games\r\n");
  write(menus_file, std::string(kGolden) + "\n[[menu]]\ncode = \"shown\"\nscreen = \"menu/games\"\n");
  p = get("/admin/menus/preview?code=shown", cookie);
  EXPECT_TRUE(has(p, "Hello games"));
  EXPECT_TRUE(has(p, "Drawn from the screen menu/games, as a sysop sees it."));
  EXPECT_EQ(send("GET", "/admin/menus/preview?code=nope", cookie).status, 404u);
}

// The preview draws what a sysop's call draws: includes in place (also
// nested, never past the depth limit for a screen that includes itself)
// and the sysop-only text shown, then listed as such.
TEST_F(MenusPageTest, ThePreviewDrawsIncludesAndSysopOnlyText) {
  write(screens / "menu" / "head.asc", "Top banner@INCLUDE:menu/inner@\r\n");
  write(screens / "menu" / "inner.asc", " inner part");
  // Each level prints one "L" before it includes itself again, so the length of the run of L's is
  // the depth that was drawn.
  write(screens / "menu" / "loop.asc", "L@INCLUDE:menu/loop@");
  write(screens / "menu" / "games.asc",
        "@INCLUDE:menu/head@Visible line\r\n@SYSONLY@Secret <line>\r\n@SYSONLY@After@TLEFT@\r\n@INCLUDE:menu/loop@");
  write(menus_file, std::string(kGolden) + "\n[[menu]]\ncode = \"shown\"\nscreen = \"menu/games\"\n");
  const std::string p = get("/admin/menus/preview?code=shown", cookie);
  const std::string pic = picture_text(p);
  // "Top banner inner part" comes from two files: the include is replaced where it stands, and its
  // text begins with the space between the words. @TLEFT@ stays as written, since the preview has
  // no call to take its value from.
  for (std::string_view part : {"Top banner inner part", "Visible line", "Secret <line>", "After@TLEFT@"})
    EXPECT_TRUE(has(pic, std::string(part))) << part << "\n" << pic;
  // Codes that the preview carries out must not be left in the picture as text.
  for (std::string_view raw : {"@INCLUDE", "@SYSONLY@"}) EXPECT_FALSE(has(pic, std::string(raw))) << raw;
  // The self-include stops at the depth a call stops at.
  EXPECT_TRUE(has(pic, std::string(kMaxIncludeDepth, 'L'))) << pic;
  EXPECT_FALSE(has(pic, std::string(kMaxIncludeDepth + 1, 'L'))) << pic;
  // The first @SYSONLY@ opens the part and the second closes it, so just this line is listed, with
  // its line end, and escaped for HTML.
  EXPECT_TRUE(has(p, "<pre class=\"sysonly\">Secret &lt;line&gt;\r\n</pre>")) << p;
  EXPECT_TRUE(has(p, "Only callers of level 90 and up see these parts"));
}

TEST_F(MenusPageTest, EditScreenDrawsANewScreenOnceAndFindsExistingOnes) {
  HttpResponse r = send("POST", "/admin/menus/screen", cookie, "code=games");
  ASSERT_EQ(r.status, 303u) << r.body;
  EXPECT_EQ(location(r), "/admin/screens/edit?dir=mine&name=menu/games.ans");
  const std::string drawn = read(screens / "menu" / "games.ans");
  // The drawing opens with the terminal's reset sequence, so colours left from before do not run
  // into it.
  EXPECT_TRUE(drawn.starts_with("\x1b[0m")) << drawn;
  // The menu gets the name without its extension, while the file and the edit link have ".ans".
  EXPECT_EQ(menu(menus(), "games").screen, "menu/games");
  std::vector<std::string> logs = log_texts();
  EXPECT_NE(std::find(logs.begin(), logs.end(), "web: screen menu/games.ans drawn for menu games"), logs.end());
  // The newest log line comes first, so the screen was drawn before menus.toml was saved with its
  // name.
  EXPECT_EQ(logs.front(), "web: menus.toml saved (menu games screen)");

  // Again: the screen is found, nothing is written.
  write(screens / "menu" / "games.ans", "mine now");
  // The count is taken before the second request so that a repeated drawing or save would show up
  // as a new line.
  const size_t log_lines = log_texts().size();
  r = send("POST", "/admin/menus/screen", cookie, "code=GAMES");
  EXPECT_EQ(location(r), "/admin/screens/edit?dir=mine&name=menu/games.ans");
  EXPECT_EQ(read(screens / "menu" / "games.ans"), "mine now");
  EXPECT_EQ(log_texts().size(), log_lines);
}

TEST_F(MenusPageTest, EditScreenNamedButMissingOrUnsafe) {
  // Three names without a file: an ordinary one, one that climbs out of the screens folder, and
  // one with a drive letter. Only the first may lead to a file.
  write(menus_file, std::string(kGolden) + "\n[[menu]]\ncode = \"named\"\nscreen = \"extra/named\"\n"
                                          "[[menu]]\ncode = \"climb\"\nscreen = \"../outside\"\n"
                                          "[[menu]]\ncode = \"drive\"\nscreen = \"C:/x\"\n");
  const std::string before = read(menus_file);
  HttpResponse r = send("POST", "/admin/menus/screen", cookie, "code=named");
  EXPECT_EQ(location(r), "/admin/screens/edit?dir=mine&name=extra/named.ans");
  EXPECT_TRUE(fs::exists(screens / "extra" / "named.ans"));
  EXPECT_EQ(read(menus_file), before);  // a named screen keeps its name
  for (const std::string code : {"climb", "drive"}) {
    r = send("POST", "/admin/menus/screen", cookie, "code=" + code);
    EXPECT_EQ(r.status, 400u) << code;
  }
  // This is where "../outside" would have landed, next to the screens folder.
  EXPECT_FALSE(fs::exists(screens.parent_path() / "outside.ans"));
  EXPECT_EQ(send("POST", "/admin/menus/screen", cookie, "code=nope").status, 404u);
  EXPECT_EQ(read(menus_file), before);
}

TEST_F(MenusPageTest, EditScreenOfAThemeScreenOpensItThere) {
  fs::create_directories(dir / "themes" / "mine" / "screens");
  write(dir / "kestrove.toml", "[bbs]\nsysop = \"Opal\"\ntheme = \"mine\"\n");
  reload_config(*server);
  const fs::path theme = dir / "themes" / "mine" / "screens";
  // The file has another extension than the one new screens get, so the link must be built from
  // the file that was found.
  write(theme / "menu" / "games.msg", "\x01hThemed\r\n");
  write(menus_file, std::string(kGolden) + "\n[[menu]]\ncode = \"themed\"\nscreen = \"menu/games\"\n");
  HttpResponse r = send("POST", "/admin/menus/screen", cookie, "code=themed");
  EXPECT_EQ(location(r), "/admin/screens/edit?dir=theme&name=menu/games.msg");
  // Opening the theme's screen must not also draw one of the same name in the sysop's own folder.
  EXPECT_FALSE(fs::exists(screens / "menu" / "games.ans"));
}

TEST(MenuScreenPieces, FileNamesAndExclusiveCreation) {
  // No value means the name is refused: a part that is "..", "." or empty, a colon, a control
  // byte, or a leading backslash. One leading "/" is dropped, and a backslash inside a name is
  // kept.
  const std::pair<std::string, std::optional<std::string>> names[] = {
      {"menu/games", "menu/games.ans"}, {"/menu/games", "menu/games.ans"}, {"a\\b", "a\\b.ans"},
      {"../x", std::nullopt},           {"menu/../x", std::nullopt},       {"C:/x", std::nullopt},
      {"c:x", std::nullopt},            {"\\root", std::nullopt},          {"a//b", std::nullopt},
      {"./a", std::nullopt},            {"a/\x01", std::nullopt},
  };
  for (const auto& [name, want] : names) EXPECT_EQ(menu_screen_file_name(name), want) << name;

  const fs::path d = testing::make_temp_dir();
  EXPECT_TRUE(create_file_exclusively(d / "a" / "b.ans", "first"));
  EXPECT_FALSE(create_file_exclusively(d / "a" / "b.ans", "second"));
  EXPECT_EQ(read(d / "a" / "b.ans"), "first");
  // The link points to a file that does not exist. A check that follows links would call the name
  // free, and an ordinary open for writing would then create the file at the other end.
  fs::create_symlink(d / "elsewhere", d / "link.ans");
  EXPECT_FALSE(create_file_exclusively(d / "link.ans", "x"));  // never through a link
  EXPECT_FALSE(fs::exists(d / "elsewhere"));
  std::error_code ec;
  // With an error code, a clean-up that fails does not throw and spoil a test that has passed.
  fs::remove_all(d, ec);
}

TEST(MenuFormPieces, PromptsAndCounts) {
  EXPECT_EQ(prompt_to_form("\x01h\x01yGo"), "\\1h\\1yGo");
  // Only a backslash followed by 1 becomes the control byte; "\2" and a backslash at the very end
  // stay as typed.
  EXPECT_EQ(prompt_from_form("\\1h\\1yGo \\2 \\"), "\x01h\x01yGo \\2 \\");
  // The whole text must be digits, with one "+" allowed in front; anything else, even a leading
  // space, counts as 0. A number too large gives SIZE_MAX and not 0, so it can still be told from
  // text that is no number.
  const std::pair<std::string, size_t> counts[] = {{"3", 3}, {"+3", 3}, {"", 0}, {"-1", 0}, {"3a", 0}, {" 3", 0},
                                                   {"+", 0}, {"99999999999999999999999", SIZE_MAX}};
  for (const auto& [text, want] : counts) EXPECT_EQ(parse_item_count(text), want) << text;
}

}  // namespace
}  // namespace kestrove
