// The sysop's file pages through the site's router on fake time, signed in
// as a sysop: the overview and area pages, the record editor and its save,
// and the actions (validate, move, copy, remove, add, forget, import).
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include "db/fileman.hpp"
#include "db/files.hpp"
#include "db/log.hpp"
#include "db/users.hpp"
#include "db/sql.hpp"
#include "server/server.hpp"
#include "rules/files/fileareas.hpp"
#include "rules/files/fileman_ops.hpp"
#include "tests/support/db_fixture.hpp"
#include "tests/support/term_support.hpp"
#include "web/admin/files.hpp"
#include "web/member/member.hpp"
#include "web/page.hpp"
#include "web/web.hpp"
#include "tests/support/site_request.hpp"

namespace kestrove {
namespace {

using testing::make_temp_dir;
using testing::run_fake;
namespace asio = boost::asio;
namespace fs = std::filesystem;

using testing::has;
// The stream is a temporary, closed at the end of the statement, so the bytes are on disk before
// the next request looks for them.
void put_bytes(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// Each test gets a fresh fixture with its own temporary folder. A test calls start() first,
// because the site, the configuration and the cookie are empty until then; after that it sets up
// records and files directly and acts through get() and post().
class WebFilesTest : public ::testing::Test {
 protected:
  // The order matters: the site goes first because its server was given the database, then the
  // fixture's own handle, and last the folder that holds the database file. The sessions live
  // outside the fixture, so they are cleared or they would carry over into the next test. The
  // error_code overload keeps a failed removal from throwing.
  void TearDown() override {
    site = {};
    member_sessions().with([](auto& t) { t.clear(); });
    db = Db();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // Two areas, MAIN and GAMES, and a signed-in sysop.
  void start(const std::string& toml = "[bbs]\nsysop = \"The Boss\"\n") {
    // Both settings files must be written before load_config reads the folder.
    std::ofstream(dir / "kestrove.toml") << toml;
    std::ofstream(dir / "files.toml") << "[[area]]\ncode = \"MAIN\"\nname = \"Main files\"\npath = \"main\"\n"
                                         "[[area]]\ncode = \"GAMES\"\nname = \"Games\"\npath = \"games\"\n";
    Config c = load_config(dir);
    // The fixture keeps a copy because c is moved into the server below; folder() and the path
    // checks need the same settings.
    config = c;
    db = db_open(data_dir(c) / "kestrove.db");
    auto [tx, rx] = make_channel<std::string>();
    // The receiving end is kept in the fixture, as it would otherwise be destroyed when start()
    // returns while the server still holds the sender.
    events = std::move(rx);
    site = web_router(server_new(std::move(c), db, std::move(tx)));
    sysop = create_user(db, "Opal", "pw-sysop1", 99, 60);
    // The login goes out without a cookie, as there is none yet, and runs through the real route,
    // so the session is made the way a browser's would be.
    HttpResponse r = send("POST", "/admin/login", "alias=Opal&password=pw-sysop1", false);
    ASSERT_EQ(r.status, 303u);
    auto v = r.headers.get("Set-Cookie");
    // Only the name=value pair before the first semicolon is kept; the attributes after it are for
    // the browser and don't belong in a Cookie header.
    cookie = std::string(v->substr(0, v->find(';')));
  }
  // Builds a request by hand and runs the router's coroutine to its end on the fake clock, so no
  // socket is involved. The target is split as a server would: "/admin/files/area?a=MAIN" gives
  // that path and the query "a=MAIN". Values in target and body must already be URL-encoded.
  HttpResponse send(std::string method, std::string target, std::string body = "", bool signed_in = true) {
    HttpRequest req;
    req.method = std::move(method);
    size_t q = target.find('?');
    req.path = target.substr(0, q);
    // Without the check, npos + 1 would wrap to 0 and the whole path would become the query.
    if (q != std::string::npos) req.query = target.substr(q + 1);
    if (req.method == "POST") req.headers.add("Content-Type", "application/x-www-form-urlencoded");
    if (signed_in) req.headers.add("Cookie", cookie);
    req.body = std::move(body);
    // The peer's address ends up in the login's log line, which later tests compare word for word.
    req.peer = {"203.0.113.5", 40000};
    return testing::as_sent(run_fake(ft, io, site.router.dispatch(site.state, testing::from_site(req))));
  }
  std::string get(std::string target) { return send("GET", std::move(target)).body; }
  std::string post(std::string target, std::string body) { return send("POST", std::move(target), std::move(body)).body; }
  // Reads at most 500 entries, far more than a test here writes, so comparing sizes before and
  // after shows whether something was logged.
  std::vector<std::string> log_texts() {
    std::vector<std::string> out;
    for (const auto& e : recent_log(db, 500)) out.push_back(e.text);
    return out;
  }
  // Counts exact matches, each comparison adding 0 or 1. Tests expect 1 rather than "at least
  // one", so an action logged twice fails too.
  size_t logged(std::string_view text) {
    size_t n = 0;
    for (const auto& t : log_texts()) n += t == text;
    return n;
  }
  // The index follows the order of the areas in files.toml: 0 is MAIN and 1 is GAMES.
  fs::path folder(size_t i) const { return file_area_folder(config, config.file_areas[i]); }
  // Inserts a row straight into the database and creates no file, so a record counts as missing on
  // disk until put_bytes adds its file. The size of 3 fits the "abc" most tests write. The area's
  // code isn't checked here, which lets a test make a record for an area the settings lack.
  FileRec record(std::string area, std::string name, std::string description = "", bool waiting = false) {
    FileRec f;
    f.area = std::move(area);
    f.name = std::move(name);
    f.size = 3;
    f.description = std::move(description);
    f.uploader = "Alice";
    f.date = 1'600'000'000;
    f.unvalidated = waiting;
    f.id = insert_file(db, f);
    return f;
  }
  // Runs raw SQL on the site's own connection under its guard; the tests use it to install
  // triggers that make chosen writes fail.
  void sql(const std::string& text) {
    DbGuard g(db);
    db_exec(g.conn(), text.c_str());
  }

  FakeTime ft;
  asio::io_context io;
  fs::path dir = make_temp_dir();
  Config config;
  Db db;
  WebSite site;
  Receiver<std::string> events;
  User sysop;
  std::string cookie;
};

// ---- Pieces ------------------------------------------------------------------------

TEST(FileAdminPieces, ShortDescriptionsDownloadCountsAndDescriptions) {
  // A final line break starts no second line, so "one\n" gets no ellipsis, while "\nsecond" has an
  // empty first line and still gets one. Escaping applies to the text, not to the ellipsis entity
  // added after it.
  const std::pair<std::string, std::string> shorts[] = {
      {"", ""}, {"one", "one"}, {"one\n", "one"}, {"first\nsecond", "first &hellip;"},
      {"\nsecond", " &hellip;"}, {"a<b\r\nc", "a&lt;b &hellip;"}};
  for (const auto& [in, want] : shorts) EXPECT_EQ(short_description(in), want) << in;

  // A sign and surrounding blanks are accepted, and "-0" is simply 0, but negative values,
  // fractions and exponents are not. The last two entries sit on either side of the 64-bit limit:
  // the largest value passes and one more is refused instead of wrapping.
  const std::pair<std::string, std::optional<int64_t>> counts[] = {
      {"-3", std::nullopt}, {"-0", 0}, {"+12", 12}, {" 7 ", 7}, {"7.0", std::nullopt}, {"", std::nullopt}, {"1e3", std::nullopt},
      {"9223372036854775807", INT64_MAX}, {"9223372036854775808", std::nullopt}};
  for (const auto& [in, want] : counts) EXPECT_EQ(parse_download_count(in), want) << in;

  // Blank lines at both ends go, the one in the middle stays. The first line loses its indent, but
  // "  second" keeps its own; blanks and tabs at line ends are cut and CRLF becomes LF.
  EXPECT_EQ(normalize_file_description("\r\n  \r\n  First line  \r\n\r\n  second\t \r\n\r\n  "),
            "First line\n\n  second");
}

// A name with an apostrophe, a quote, a backslash or a line break can end
// neither the attribute nor the script's string.
TEST(FileAdminPieces, ConfirmationTextsSurviveAnyName) {
  const std::string names[] = {"it's.zip", "a\"b.zip", "back\\slash.zip", "two\nlines.zip", "</script>.zip"};
  for (const auto& name : names) {
    const std::string attr = confirm_attr("Remove the record of " + name + "?");
    ASSERT_TRUE(attr.starts_with(" onsubmit=\"return confirm(")) << attr;
    ASSERT_TRUE(attr.ends_with(")\"")) << attr;
    // The opening text is 26 characters long and the closing bracket and quote are 2 more, hence
    // 28. The two ASSERTs above make these offsets valid.
    std::string inner = attr.substr(26, attr.size() - 28);
    EXPECT_EQ(inner.find('"'), std::string::npos) << attr;
    EXPECT_EQ(inner.find('\n'), std::string::npos) << attr;
    // What the browser hands the script: the attribute's text unescaped.
    std::string script;
    // Decodes in a single pass, so "&amp;quot;" gives the text "&quot;" and not a quote. Each
    // branch skips one character less than the entity's length because the loop adds the last one.
    for (size_t i = 0; i < inner.size(); ++i) {
      if (inner.compare(i, 6, "&quot;") == 0) script += '"', i += 5;
      else if (inner.compare(i, 5, "&amp;") == 0) script += '&', i += 4;
      else if (inner.compare(i, 4, "&lt;") == 0) script += '<', i += 3;
      else if (inner.compare(i, 4, "&gt;") == 0) script += '>', i += 3;
      else script += inner[i];
    }
    // The argument is read as a JSON string literal, which must be complete and correctly escaped:
    // parse throws on a raw line break or on text after the closing quote.
    EXPECT_EQ(nlohmann::json::parse(script).get<std::string>(), "Remove the record of " + name + "?");
  }
}

// ---- Pages ---------------------------------------------------------------------------

TEST_F(WebFilesTest, EveryRouteWantsTheSysop) {
  start();
  FileRec r = record("MAIN", "a.zip", "", true);
  const std::pair<std::string, std::string> routes[] = {
      {"GET", "/admin/files"},           {"GET", "/admin/files/area?a=MAIN"},
      {"GET", fmt::format("/admin/files/edit?id={}", r.id)},
      {"POST", "/admin/files/save"},     {"POST", "/admin/files/op"},
      {"POST", "/admin/files/add"},      {"POST", "/admin/files/forget"},
      {"POST", "/admin/files/import"}};
  // Taken after the login, whose own line is thus already counted.
  const size_t lines = log_texts().size();
  for (const auto& [method, target] : routes) {
    // One body carries the fields of all the POST routes, so that a route can't appear guarded
    // merely because a field was absent.
    std::string body = fmt::format("id={}&op=validate&a=MAIN&name=&all=1&folder=x&description=d&uploader=u&"
                                   "date=2024-01-01&downloads=1",
                                   r.id);
    HttpResponse res = send(method, target, body, false);
    // The login form comes with status 200, so the status alone proves nothing; the heading below
    // tells the form from the page asked for.
    EXPECT_EQ(res.status, 200u) << target;
    EXPECT_TRUE(has(res.body, "<h2>Sysop log in</h2>")) << target;
  }
  // An unchanged log and a record that still waits show that no action ran behind the login form.
  EXPECT_EQ(log_texts().size(), lines);
  EXPECT_TRUE(file_by_id(db, r.id)->unvalidated);
}

TEST_F(WebFilesTest, TheOverviewComparesRecordsWithFolders) {
  start();
  // This record and the file readme.txt differ only in case and must pair up, or the area would
  // show an extra missing and an extra new file.
  record("MAIN", "README.TXT");
  record("MAIN", "gone.zip", "", true);
  put_bytes(folder(0) / "readme.txt", "abc");
  put_bytes(folder(0) / "new.zip", "abcd");
  // FILES.BBS, the dot file and the subfolder must not count as new files; new.zip is the only one
  // that does.
  put_bytes(folder(0) / "FILES.BBS", "new.zip A tool\n");
  put_bytes(folder(0) / ".hidden", "x");
  fs::create_directories(folder(0) / "sub");
  // Its upload still has to appear in the waiting list, which makes the total 2 although MAIN's
  // row shows only one.
  record("OLD", "orphan.zip", "", true);  // an area gone from the settings
  const std::string page = get("/admin/files");
  // MAIN has 2 records. The three ones after it come from gone.zip, which is both waiting and
  // missing, and from new.zip, which has no record.
  EXPECT_TRUE(has(page, "<tr><td>MAIN</td><td><a href=\"/admin/files/area?a=MAIN\">Main files</a></td><td>2</td>"
                        "<td>1</td><td>1</td><td>1</td></tr>"))
      << page;
  EXPECT_TRUE(has(page, "<tr><td>GAMES</td><td><a href=\"/admin/files/area?a=GAMES\">Games</a></td><td>0</td>"
                        "<td><span class=\"muted\">0</span></td><td><span class=\"muted\">0</span></td><td><span "
                        "class=\"muted\">0</span></td></tr>"))
      << page;
  EXPECT_TRUE(has(page, "<h2>Uploads waiting for validation (2)</h2>"));
  // The settings written by start() don't turn validation on, yet uploads already waiting are
  // still listed and can be validated.
  EXPECT_TRUE(has(page, "(validation is off now)"));
  EXPECT_TRUE(has(page, "<td>OLD</td>"));
  EXPECT_TRUE(has(page, "value=\"validate-all\"><button>Validate all</button>"));
}

// Records that can't be read are said to be so: never an area of no files
// whose folder's files are all offered as new, nor a record "not listed".
TEST_F(WebFilesTest, UnreadRecordsAreNotShownAsNone) {
  start();
  FileRec kept = record("MAIN", "kept.zip");
  put_bytes(folder(0) / "kept.zip", "abc");
  // Renaming the table after the login makes queries on files fail while sessions and users still
  // work, so the request reaches the page and fails there.
  testing::raw_exec(db.path(), "ALTER TABLE files RENAME TO files_gone");
  const std::pair<std::string, std::string> routes[] = {
      {"GET", "/admin/files/area?a=MAIN"},
      {"GET", fmt::format("/admin/files/edit?id={}", kept.id)},
      {"POST", "/admin/files/forget"}};
  for (const auto& [method, target] : routes) {
    const HttpResponse r = send(method, target, fmt::format("id={}", kept.id));
    EXPECT_EQ(r.status, 500u) << target << r.body;
    EXPECT_TRUE(has(r.body, "Could not be read")) << target << r.body;
    // These are the phrases an empty result would produce; seeing one would mean the failed read
    // was taken for "no rows".
    EXPECT_FALSE(has(r.body, "(0 files)") || has(r.body, "New on disk") || has(r.body, "isn't listed any more"))
        << target << r.body;
  }
}

TEST_F(WebFilesTest, TheAreaPageListsRecordsNewFilesAndMissingOnes) {
  start();
  FileRec kept = record("MAIN", "kept.zip", "first\nsecond");
  // Waiting and without a file, so its row must carry both marks; the apostrophe also tests the
  // confirmation text.
  FileRec gone = record("MAIN", "it's gone.zip", "old", true);
  put_bytes(folder(0) / "kept.zip", "abc");
  // 2048 bytes is shown as 2K, whereas the 3 bytes of kept.zip stay 3B.
  put_bytes(folder(0) / "new.zip", std::string(2048, 'x'));
  put_bytes(folder(0) / "files.bbs", "new.zip A <fine> tool\n");
  const std::string page = get("/admin/files/area?a=main");  // the code as the settings spell it
  EXPECT_TRUE(has(page, "<h2>Main files <span class=\"muted\">(2 files)</span></h2>")) << page;
  EXPECT_TRUE(has(page, fmt::format("<a href=\"/admin/files/edit?id={}\">kept.zip</a></td><td>3B</td>", kept.id)));
  EXPECT_TRUE(has(page, "first &hellip;"));
  EXPECT_TRUE(has(page, "it's gone.zip</a> <span class=\"bad\">(waiting)</span> <span class=\"bad\">(missing on "
                        "disk)</span>"));
  EXPECT_TRUE(has(page, "<h2>New on disk (1)</h2>"));
  // The description is filled in from the folder's files.bbs and escaped. The form attribute ties
  // this box to the form with the id add0, which need not enclose it.
  EXPECT_TRUE(has(page, "<td>new.zip</td><td>2K</td><td><textarea name=\"description\" rows=\"3\" cols=\"50\" "
                        "form=\"add0\">A &lt;fine&gt; tool</textarea>"));
  EXPECT_TRUE(has(page, "<input type=\"hidden\" name=\"a\" value=\"MAIN\">"));
  EXPECT_TRUE(has(page, "<h2>Missing files (1)</h2>"));
  // The apostrophe of "it's gone.zip" is left out of the question, while the list above shows the
  // name unchanged.
  EXPECT_TRUE(has(page, "return confirm(&quot;Remove the record of its gone.zip?&quot;)")) << page;
  EXPECT_TRUE(has(page, fmt::format("name=\"id\" value=\"{}\"><button>Remove record</button>", gone.id)));
  EXPECT_TRUE(has(page, "<h2>Import a FILES.BBS</h2>"));
  // The word stays "files" for one, as on the caller's pages.
  (void)record("GAMES", "one.zip");
  EXPECT_TRUE(has(get("/admin/files/area?a=GAMES"), "<h2>Games <span class=\"muted\">(1 files)</span></h2>"));

  // An unknown code leads back to the overview with a message instead of an empty area page.
  const std::string none = get("/admin/files/area?a=NOPE");
  EXPECT_TRUE(has(none, "<p class=\"bad\">There is no such file area.</p>"));
  EXPECT_TRUE(has(none, "<h2>File areas</h2>"));
}

// ---- Record editor and save --------------------------------------------------------

TEST_F(WebFilesTest, TheEditorShowsTheRecordAndTheOtherAreas) {
  start();
  FileRec r = record("MAIN", "tool.zip", "A <tool>");
  put_bytes(folder(0) / "tool.zip", "abc");
  const std::string page = get(fmt::format("/admin/files/edit?id={}", r.id));
  EXPECT_TRUE(has(page, "<h2>tool.zip</h2>"));
  EXPECT_TRUE(has(page, "3 bytes &middot; <code>" + html_escape((folder(0) / "tool.zip").string()) + "</code>"));
  EXPECT_TRUE(has(page, "A &lt;tool&gt;</textarea>"));
  EXPECT_TRUE(has(page, "value=\"" + fmt_file_date(r.date) + "\""));
  // The list must match exactly: the record's own area, MAIN, is not offered as a target.
  EXPECT_TRUE(has(page, "<select name=\"to\"><option value=\"GAMES\">Games (GAMES)</option></select>")) << page;
  EXPECT_TRUE(has(page, " checked> Validated (others see it)"));
  // The same record is drawn again without its file, so the note comes from looking at the disk
  // and not from the row.
  fs::remove(folder(0) / "tool.zip");
  EXPECT_TRUE(has(get(fmt::format("/admin/files/edit?id={}", r.id)), "<span class=\"bad\">missing on disk</span>"));
  EXPECT_TRUE(has(get("/admin/files/edit?id=999"), "That file isn't listed any more."));
}

TEST_F(WebFilesTest, TheSaveChecksDatesAndCountsAndWritesOnlyItsColumns) {
  start();
  FileRec r = record("MAIN", "tool.zip", "old");
  // The description decodes to "  New  \r\n\r\ntext " with its blanks and CRLFs, and the uploader
  // to " Bob ". The default extra ticks the validated box; an empty one leaves the field out, as a
  // browser does for an unticked box.
  const auto save = [&](std::string date, std::string downloads, std::string extra = "&validated=1") {
    return post("/admin/files/save", fmt::format("id={}&description=%20%20New%20%20%0D%0A%0D%0Atext%20&"
                                                 "uploader=%20Bob%20&date={}&downloads={}{}",
                                                 r.id, date, downloads, extra));
  };
  // A refused save comes back as typed, each box with its reason.
  struct Refused {
    std::string date, downloads;
    std::vector<std::string> shown;
  };
  // A time with seconds is refused, and -3 is told apart from text that isn't a whole number. In
  // the last case both boxes are wrong and both reasons must appear at once.
  const Refused refused[] = {
      {"2024-03-05%2014:07:01", "1", {"Enter the date as YYYY-MM-DD HH:MM.", "value=\"2024-03-05 14:07:01\""}},
      {"2024-03-05", "7.0", {"Downloads must be a whole number.", "name=\"downloads\" size=\"6\" value=\"7.0\""}},
      {"2024-03-05", "1o", {"Downloads must be a whole number.", "value=\"1o\""}},
      {"2024-03-05", "-3", {"Downloads must be a whole number of 0 or more.", "value=\"-3\""}},
      {"someday", "x", {"Enter the date as YYYY-MM-DD HH:MM.", "Downloads must be a whole number."}},
  };
  for (const auto& c : refused) {
    const std::string page = save(c.date, c.downloads);
    SCOPED_TRACE(c.date + " " + c.downloads);
    EXPECT_TRUE(has(page, "<h2>Not saved</h2>")) << page;
    for (const auto& part : c.shown) EXPECT_TRUE(has(page, part)) << part;
    // The text comes back untrimmed: normalizing happens only for a save that goes through.
    EXPECT_TRUE(has(page, "  New  \r\n\r\ntext </textarea>")) << page;
    EXPECT_TRUE(has(page, "name=\"uploader\" value=\" Bob \""));
  }
  EXPECT_EQ(file_by_id(db, r.id)->description, "old");
  EXPECT_EQ(logged("web: Opal changed tool.zip in MAIN"), 0u);

  // Another node moves the file and counts a download after the editor
  // was drawn; the save keeps both.
  ASSERT_TRUE(set_file_area(db, r.id, "GAMES"));
  count_download(db, r.id);
  const std::string page = save("2024-03-05%2014:07", "3", "");
  EXPECT_TRUE(has(page, "<p class=\"ok\">Saved.</p>")) << page;
  FileRec now = *file_by_id(db, r.id);
  // The form was made for a record in MAIN, so writing the whole old row back would have undone
  // the move. The log line below names the current area too.
  EXPECT_EQ(now.area, "GAMES");
  EXPECT_EQ(now.description, "New\n\ntext");
  EXPECT_EQ(now.uploader, "Bob");
  EXPECT_EQ(now.date, *parse_file_date("2024-03-05 14:07"));
  EXPECT_EQ(now.downloads, 3);
  EXPECT_TRUE(now.unvalidated);  // the box was not ticked
  EXPECT_EQ(logged("web: Opal changed tool.zip in GAMES"), 1u);
  // Leaving the box unticked puts the file back among the waiting uploads, so the overview now
  // counts one.
  EXPECT_TRUE(has(get("/admin/files"), "<h2>Uploads waiting for validation (1)</h2>"));

  EXPECT_TRUE(has(post("/admin/files/save", "id=999&description=&uploader=&date=2024-01-01&downloads=0"),
                  "That file isn't listed any more."));
}

// ---- Actions -----------------------------------------------------------------------

TEST_F(WebFilesTest, OpNotesAndTheirLogLines) {
  start();
  FileRec r = record("MAIN", "tool.zip", "", true);
  put_bytes(folder(0) / "tool.zip", "abc");
  struct Case {
    std::string body;
    std::string note;
  };
  // Actions are matched by exact case, so "Validate" is unknown, but area codes are not: "main" is
  // recognized as MAIN. The record is looked up before the action is judged, which is why id=0
  // with a nonsense action reports the file and not the action.
  const Case cases[] = {
      {fmt::format("id={}&op=Validate", r.id), "<p class=\"bad\">Unknown action.</p>"},
      {"op=validate", "<p class=\"bad\">That file isn't listed any more.</p>"},
      {"id=0&op=nonsense", "<p class=\"bad\">That file isn't listed any more.</p>"},
      {fmt::format("id={}&op=move", r.id), "<p class=\"bad\">Pick an area.</p>"},
      {fmt::format("id={}&op=copy&to=NOPE", r.id), "<p class=\"bad\">Pick an area.</p>"},
      {fmt::format("id={}&op=move&to=main", r.id), "<p class=\"bad\">Not done: tool.zip is already in MAIN</p>"},
  };
  for (const auto& c : cases) EXPECT_TRUE(has(post("/admin/files/op", c.body), c.note)) << c.body;
  EXPECT_TRUE(file_by_id(db, r.id)->unvalidated);
  // Lines that don't start with the sysop's name may be there; among those that do, only the login
  // is allowed, so no refused action was logged.
  for (const auto& t : log_texts()) EXPECT_TRUE(t == "web: Opal logged in from 203.0.113.5" || !t.starts_with("web: Opal")) << t;

  EXPECT_TRUE(has(post("/admin/files/op", fmt::format("id={}&op=validate", r.id)), "tool.zip is validated."));
  EXPECT_FALSE(file_by_id(db, r.id)->unvalidated);
  EXPECT_EQ(logged("web: Opal validated tool.zip in MAIN"), 1u);
  // The single validation just before left nothing waiting. A run over zero uploads still counts
  // as done and gets its log line.
  EXPECT_TRUE(has(post("/admin/files/op", "op=validate-all"), "Validated 0 uploads."));
  EXPECT_EQ(logged("web: Opal validated 0 uploads"), 1u);

  const std::string copied = post("/admin/files/op", fmt::format("id={}&op=copy&to=games", r.id));
  EXPECT_TRUE(has(copied, "tool.zip copied to GAMES.")) << copied;
  // A copy makes a second record as well as a second file, so both are checked.
  EXPECT_EQ(files_in_area(db, "GAMES").size(), 1u);
  EXPECT_TRUE(fs::exists(folder(1) / "tool.zip"));
  EXPECT_EQ(logged("web: Opal copied tool.zip from MAIN to GAMES"), 1u);

  // Removing deletes the record but only moves the file: it leaves the area's folder and turns up
  // in the folder for removed files.
  const std::string removed = post("/admin/files/op", fmt::format("id={}&op=remove", r.id));
  EXPECT_FALSE(fs::exists(folder(0) / "tool.zip"));
  EXPECT_FALSE(file_by_id(db, r.id));
  bool kept = false;
  // The kept file gets a prefix before its name, so the end of the name is compared.
  for (const auto& e : fs::directory_iterator(removed_files_folder(config)))
    kept = kept || e.path().filename().string().ends_with("tool.zip");
  EXPECT_TRUE(kept);
  EXPECT_TRUE(has(removed, "tool.zip removed (kept as " + html_escape(removed_files_folder(config).string())))
      << removed;
}

// Database failures of validate, validate all and forget are shown and not
// logged as done.
TEST_F(WebFilesTest, FailedValidationsAndForgetsSayNotDone) {
  start();
  FileRec r = record("MAIN", "tool.zip", "", true);
  // RAISE(ABORT) makes SQLite fail the statement with this text and undo its changes, which lets
  // the test look for "disk is full" on the page.
  sql("CREATE TRIGGER refuse BEFORE UPDATE ON files BEGIN SELECT RAISE(ABORT, 'disk is full'); END");
  sql("CREATE TRIGGER keep BEFORE DELETE ON files BEGIN SELECT RAISE(ABORT, 'disk is full'); END");
  EXPECT_TRUE(has(post("/admin/files/op", fmt::format("id={}&op=validate", r.id)), "Not done: "));
  const std::string all = post("/admin/files/op", "op=validate-all");
  EXPECT_TRUE(has(all, "Not done: ")) << all;
  EXPECT_TRUE(has(all, "disk is full")) << all;
  // No file was ever put on disk for this record, so forget gets past its check for a present file
  // and fails at the delete itself.
  EXPECT_TRUE(has(post("/admin/files/forget", fmt::format("id={}", r.id)), "Not done: "));
  EXPECT_TRUE(file_by_id(db, r.id)->unvalidated);
  for (const auto& t : log_texts()) EXPECT_TRUE(t == "web: Opal logged in from 203.0.113.5" || !t.starts_with("web: Opal")) << t;
}

TEST_F(WebFilesTest, AddFindsFilesOnDiskAndForgetWaitsForTheFileToGo) {
  start();
  put_bytes(folder(0) / "one.zip", "abc");
  const std::string one =
      post("/admin/files/add", "a=main&name=one.zip&description=Line%201%0D%0ALine%202%0D%0A");
  EXPECT_TRUE(has(one, "<p class=\"ok\">Added one.zip.</p>")) << one;
  auto listed = files_in_area(db, "MAIN");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].description, "Line 1\nLine 2");  // no CR, no final line break
  // The uploader is the sysop named in the settings, not Opal, the account that is signed in; the
  // log line names Opal.
  EXPECT_EQ(listed[0].uploader, "The Boss");
  EXPECT_EQ(logged("web: Opal added one.zip (found on disk) to MAIN"), 1u);

  // The first four names could lead out of the area's folder, through either slash or a drive
  // prefix; the last is a plain name without a file.
  const std::string refused[] = {"../x.zip", "a/b.zip", "a\\b.zip", "C:b.zip", "missing.zip"};
  for (const auto& name : refused)
    EXPECT_TRUE(has(post("/admin/files/add", "a=MAIN&name=" + url_encode(name)), "Not added: ")) << name;
  EXPECT_TRUE(has(post("/admin/files/add", "a=NOPE&name=x"), "There is no such file area."));
  // The duplicate check ignores case, so ONE.ZIP meets the record of one.zip.
  EXPECT_TRUE(has(post("/admin/files/add", "a=MAIN&name=ONE.ZIP"), "Not added: ONE.ZIP is already listed in MAIN"));

  put_bytes(folder(0) / "a.zip", "1");
  put_bytes(folder(0) / "b.zip", "2");
  // The trigger refuses only b.zip. Of the three files in the folder, one.zip is already listed
  // and b.zip fails, so adding all reports 1, and one failure doesn't stop the others from being
  // added.
  sql("CREATE TRIGGER refuse BEFORE INSERT ON files WHEN NEW.name = 'b.zip' BEGIN SELECT RAISE(ABORT, 'no'); END");
  EXPECT_TRUE(has(post("/admin/files/add", "a=MAIN&name=&all=1"), "<p class=\"ok\">Added 1 files.</p>"));
  EXPECT_EQ(logged("web: Opal added 1 files found on disk to MAIN"), 1u);

  const int64_t id = listed[0].id;
  // Forget is meant for missing files only: while the file is there, the record stays and the page
  // points to Remove.
  EXPECT_TRUE(has(post("/admin/files/forget", fmt::format("id={}", id)),
                  "one.zip is in the folder: use Remove on its page instead."));
  EXPECT_TRUE(file_by_id(db, id));
  fs::remove(folder(0) / "one.zip");
  EXPECT_TRUE(has(post("/admin/files/forget", fmt::format("id={}", id)), "The record of one.zip is removed."));
  EXPECT_FALSE(file_by_id(db, id));
  EXPECT_EQ(logged("web: Opal removed the record of missing file one.zip in MAIN"), 1u);
  // A second forget finds no record and says so, rather than reporting success again.
  EXPECT_TRUE(has(post("/admin/files/forget", fmt::format("id={}", id)), "That file isn't listed any more."));
}

// A row whose file differs from it in letter case: removing, copying and
// moving find the file as every other lookup of an area's file does, and
// adding a file by a name of another case reports the name the row holds.
TEST_F(WebFilesTest, RowsWhoseFilesDifferInCase) {
  start();
  struct Case {
    std::string op, to, note;
  };
  const Case cases[] = {
      {"remove", "", "MIXED.TXT removed (kept as "},
      {"copy", "games", "MIXED.TXT copied to GAMES."},
      {"move", "games", "MIXED.TXT moved to GAMES."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    // Clears what the previous round left in GAMES, so that the count of one file below belongs to
    // this round.
    fs::remove_all(folder(1));
    put_bytes(folder(0) / "mixed.txt", "abc");
    const FileRec r = record("MAIN", "MIXED.TXT");
    const std::string page = post("/admin/files/op", fmt::format("id={}&op={}&to={}", r.id, c.op, c.to));
    // The notes use the name as the row spells it, not as the folder does.
    EXPECT_TRUE(has(page, c.note)) << page;
    // Gone from the area's folder unless copied, and present where it went.
    EXPECT_EQ(fs::exists(folder(0) / "mixed.txt"), c.op == "copy");
    if (c.op != "remove") {
      // Counts the files instead of asking for a name, so the check doesn't depend on which
      // spelling the copy has.
      EXPECT_EQ(list_dir_sorted(folder(1)).size(), 1u);
    } else {
      bool kept = false;
      for (const auto& e : fs::directory_iterator(removed_files_folder(config)))
        kept = kept || e.path().filename().string().ends_with("-removed-MIXED.TXT");
      EXPECT_TRUE(kept);
    }
    // The folder and the records agree afterwards: no file is new.
    EXPECT_TRUE(scan_area_folder(config, db, config.file_areas[0]).new_files.empty());
    // Deletes the rows of both areas, then the file a copy leaves in MAIN, so each round begins
    // with one file and one record.
    for (const char* area : {"MAIN", "GAMES"})
      for (const auto& f : files_in_area(db, area)) delete_file(db, area, f.name);
    fs::remove(folder(0) / "mixed.txt");
  }
  put_bytes(folder(0) / "mixed2.txt", "abc");
  EXPECT_TRUE(has(post("/admin/files/add", "a=MAIN&name=MIXED2.TXT"), "<p class=\"ok\">Added mixed2.txt.</p>"));
  EXPECT_EQ(logged("web: Opal added mixed2.txt (found on disk) to MAIN"), 1u);
}

TEST_F(WebFilesTest, ImportCopiesListedFilesFromAnotherFolder) {
  start();
  // One line names a file that is there, one climbs out of the folder and one names a file that
  // doesn't exist; only the first may be imported.
  put_bytes(dir / "incoming" / "FILES.BBS", "x.zip A tool\n../evil.zip Outside\nnothere.zip Gone\n");
  put_bytes(dir / "incoming" / "x.zip", "abc");
  // This is where "../evil.zip" leads from the incoming folder. It exists, so its absence from the
  // result comes from the name being refused and not from a file that can't be found.
  put_bytes(dir / "evil.zip", "abc");
  // The folder is sent with a blank on either side, which must be trimmed, and as a relative path,
  // which is resolved against the board's own folder.
  const std::string page = post("/admin/files/import", "a=GAMES&folder=%20incoming%20");
  EXPECT_TRUE(has(page, "<p class=\"ok\">FILES.BBS imported: ")) << page;
  EXPECT_TRUE(fs::exists(folder(1) / "x.zip"));
  // Checks the place the file would land in if its listed name were joined to the area's folder
  // unchanged.
  EXPECT_FALSE(fs::exists(folder(1).parent_path() / "evil.zip"));
  auto listed = files_in_area(db, "GAMES");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].description, "A tool");
  bool logged_import = false;
  // Only the beginning of the line is compared, up to the colon, so the summary that follows can
  // be worded freely.
  for (const auto& t : log_texts())
    logged_import = logged_import || t.starts_with("web: Opal imported FILES.BBS from " + resolve_bbs_path(config, "incoming").string() +
                                                   " into GAMES: ");
  EXPECT_TRUE(logged_import);
  EXPECT_TRUE(has(post("/admin/files/import", "a=GAMES&folder=nowhere"), "Not imported: there is no FILES.BBS in"));
}

}  // namespace
}  // namespace kestrove
