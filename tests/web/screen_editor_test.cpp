// The screen editor's server side through the site's router on fake time:
// the JSON readers and writers, the page and its data, the session and
// origin test, the grid, import, save and download routes, and the save's
// safety (temporary file, backups kept before the old file goes, siblings
// moved only after the new file is in place, backups never replaced).
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include <fstream>

#include "base/charset.hpp"
#include "base/version.hpp"
#include "server/server.hpp"
#include "term/screenfile.hpp"
#include "tests/support/db_fixture.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/site_request.hpp"
#include "tests/support/term_support.hpp"
#include "web/editor/editor.hpp"
#include "web/guard.hpp"
#include "web/member/member.hpp"
#include "web/web.hpp"
#include "db/log.hpp"
#include "db/users.hpp"

namespace kestrove {
namespace {

using namespace std::string_literals;
using testing::make_temp_dir;
using testing::run_fake;
namespace fs = std::filesystem;
namespace asio = boost::asio;
using nlohmann::json;

using testing::has;
void write_bytes(const fs::path& p, std::string_view bytes) {
  // The folders are made first, so a test can name a nested file without any preparation. Binary
  // mode keeps the \r\n and control bytes as given.
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}
// A file that is missing reads as empty, so the comparison in the test fails with a plain
// difference instead of an exception.
std::string read_bytes(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}
// Every file below a folder, relative, sorted.
std::vector<std::string> files_below(const fs::path& dir) {
  std::vector<std::string> out;
  // With an error code the walk does not throw: a folder that does not exist gives an empty list,
  // which several tests use to show that nothing was written.
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file()) out.push_back(it->path().lexically_relative(dir).generic_string());
  // A directory walk has no fixed order, so the list is sorted before tests compare it whole.
  std::sort(out.begin(), out.end());
  return out;
}

HttpRequest json_request(std::string body, std::string type = "application/json") {
  HttpRequest r;
  r.method = "POST";
  r.path = "/admin/screens/save";
  // An empty type leaves the header out altogether, which is not the same as sending an empty one.
  if (!type.empty()) r.headers.add("Content-Type", type);
  r.body = std::move(body);
  return r;
}

// A grid of blank cells with text in row 0, as the page sends it.
json page_grid(size_t cols, size_t rows, std::string_view text = "", uint8_t attr = 7) {
  // Blank cells are 32 in colour 7. Text longer than the grid is cut, and text longer than one row
  // would run on into the next. Sizes are not checked, so a test can ask for 39 columns to get a
  // grid that the server refuses.
  std::vector<int> ch(cols * rows, 32), at(cols * rows, 7);
  for (size_t i = 0; i < text.size() && i < ch.size(); ++i) {
    // Through uint8_t, because a plain char above 127 may be negative and would be written as a
    // negative number.
    ch[i] = uint8_t(text[i]);
    at[i] = attr;
  }
  return json{{"cols", cols}, {"rows", rows}, {"ch", ch}, {"at", at}, {"cls", false}, {"ice", false},
              {"end", nullptr}, {"title", ""},  {"author", ""}, {"group", ""}};
}

// ---- Records -----------------------------------------------------------------

TEST(ScreenEditorData, GridJsonReaderDefaultsAndRefusals) {
  {
    // Just the four required keys are sent; the rest must take their defaults. The reader checks
    // form and value range and leaves the cell count to the later steps.
    JsonRead<GridJson> r = read_grid_json(json_request(R"({"cols":80,"rows":1,"ch":[65],"at":[7]})"));
    ASSERT_TRUE(r.value);
    EXPECT_FALSE(r.value->cls);
    EXPECT_FALSE(r.value->ice);
    EXPECT_EQ(r.value->end, std::nullopt);
    // The joined text is empty exactly when all six fields are.
    EXPECT_EQ(r.value->title + r.value->author + r.value->group + r.value->name + r.value->dir + r.value->format, "");
    EXPECT_EQ(r.value->ch, std::vector<uint8_t>{65});  // shorter than cols x rows: read, refused later
  }
  {
    // Zero rows with empty arrays are still well-formed for the reader, and end arrives as column
    // 5, row 2.
    JsonRead<GridJson> r = read_grid_json(json_request(R"({"cols":80,"rows":0,"ch":[],"at":[],"end":[5,2]})"));
    ASSERT_TRUE(r.value);
    EXPECT_EQ(r.value->rows, 0u);
    EXPECT_EQ(r.value->end, std::make_pair(uint64_t(5), uint64_t(2)));
  }
  {
    // Unknown keys are passed over whatever they hold; a repeated key's
    // last value counts.
    JsonRead<GridJson> r = read_grid_json(json_request(
        R"({"x":{"y":[1,{"z":[2]}],"ch":[300]},"cols":80,"rows":1,"ch":[1,2],"ch":[65],"at":[7],"end":null})"));
    ASSERT_TRUE(r.value) << r.refusal.body;
    // The first ch held two values and the second holds one, so the arrays were replaced and not
    // joined. The 300 inside the unknown key is not judged as a cell.
    EXPECT_EQ(r.value->ch, std::vector<uint8_t>{65});
    EXPECT_EQ(r.value->end, std::nullopt);
  }
  // Text that is not JSON gives 400, and JSON of the wrong shape or range gives 422. The row with
  // ch 300 and a stray x after the object has both faults and must give 400, so values are not
  // judged until the whole text has been parsed. Cells are bytes, so 300, 256, -1 and 32.5 are
  // refused instead of being wrapped or rounded.
  const std::pair<std::string, unsigned> refused[] = {
      {R"({"cols":80,"rows":1,"ch":{},"at":[7]})", 422},
      {R"({"cols":80,"rows":1,"ch":[[32]],"at":[7]})", 422},
      {R"({"cols":80,"rows":1,"ch":[32],"at":[7],"end":[1,{}]})", 422},
      {R"({"cols":80,"rows":1,"ch":[32],"at":[7],"end":[1,2,3]})", 422},
      {R"({"cols":80,"rows":1,"ch":[32],"at":[7],"end":5})", 422},
      {R"({"cols":{},"rows":1,"ch":[32],"at":[7]})", 422},
      {R"({"cols":80,"rows":1,"ch":[300],"at":[7]} x)", 400},
      {R"(5)", 422},
      {R"({"cols":80,"rows":1,"ch":[300],"at":[7]})", 422},
      {R"({"cols":80,"rows":1,"ch":[32],"at":[256]})", 422},
      {R"({"cols":80,"rows":1,"ch":[-1],"at":[7]})", 422},
      {R"({"cols":80,"rows":1,"ch":[32.5],"at":[7]})", 422},
      {R"({"cols":-80,"rows":1,"ch":[32],"at":[7]})", 422},
      {R"({"cols":"80","rows":1,"ch":[32],"at":[7]})", 422},
      {R"({"cols":80,"ch":[32],"at":[7]})", 422},
      {R"({"cols":80,"rows":1,"ch":"AB","at":[7]})", 422},
      {R"({"cols":80,"rows":1,"ch":[32],"at":[7],"cls":1})", 422},
      {R"({"cols":80,"rows":1,"ch":[32],"at":[7],"ice":null})", 422},
      {R"({"cols":80,"rows":1,"ch":[32],"at":[7],"end":[1]})", 422},
      {R"({"cols":80,"rows":1,"ch":[32],"at":[7],"end":[1,-2]})", 422},
      {R"({"cols":80,"rows":1,"ch":[32],"at":[7],"title":5})", 422},
      {R"([1,2])", 422},
      {R"({"cols":80,)", 400},
      {"not json", 400},
  };
  for (const auto& [body, status] : refused) {
    JsonRead<GridJson> r = read_grid_json(json_request(body));
    EXPECT_FALSE(r.value) << body;
    EXPECT_EQ(r.refusal.status, status) << body;
    EXPECT_FALSE(r.refusal.body.empty()) << body;  // plain text naming the problem
  }
  // The body lacks keys too, but the content type is tested first and gives 415.
  JsonRead<GridJson> plain = read_grid_json(json_request(R"({"cols":80})", "text/plain"));
  EXPECT_EQ(plain.refusal.status, 415u);
}

TEST(ScreenEditorData, SaveReqReaderAndReplyText) {
  json grid = page_grid(80, 1);
  // sauce is left out here and must read as false.
  JsonRead<SaveReq> ok = read_save_req(json_request(json{{"name", "a.ans"}, {"format", "ans"}, {"grid", grid}}.dump()));
  ASSERT_TRUE(ok.value);
  EXPECT_FALSE(ok.value->sauce);
  EXPECT_EQ(ok.value->grid.cols, 80u);
  // Leaving sauce out is allowed, but null is not a boolean and is refused. That differs from the
  // grid's end key, where null means that there is none.
  const std::pair<json, unsigned> refused[] = {
      {json{{"name", "a.ans"}, {"grid", grid}}, 422},
      {json{{"format", "ans"}, {"grid", grid}}, 422},
      {json{{"name", "a.ans"}, {"format", "ans"}}, 422},
      {json{{"name", "a.ans"}, {"format", "ans"}, {"sauce", "yes"}, {"grid", grid}}, 422},
      {json{{"name", "a.ans"}, {"format", "ans"}, {"sauce", nullptr}, {"grid", grid}}, 422},
      {json{{"name", "a.ans"}, {"format", "ans"}, {"grid", 5}}, 422},
      {json{{"name", "a.ans"}, {"format", "ans"}, {"grid", nullptr}}, 422},
      {json{{"name", 5}, {"format", "ans"}, {"grid", grid}}, 422},
      {json::array({1, 2}), 422},
  };
  for (const auto& [body, status] : refused)
    EXPECT_EQ(read_save_req(json_request(body.dump())).refusal.status, status) << body.dump();

  // Compared as text, which fixes the order of the keys as well.
  EXPECT_EQ(save_reply_text(SaveReply{true, "Saved as screens/x.ans", "x.ans"}),
            R"({"ok":true,"msg":"Saved as screens/x.ans","name":"x.ans"})");
}

TEST(ScreenEditorData, GridJsonFromScreenAndItsText) {
  // An empty file still opens as a full screen to draw on: 80 by 25, which makes the 2000 blank
  // cells, with the end of the text at the top left.
  GridJson g = grid_json_from_screen(screen_file_to_grid("", "ans", std::nullopt));
  EXPECT_EQ(g.cols, 80u);
  EXPECT_EQ(g.rows, 25u);
  EXPECT_EQ(g.ch, std::vector<uint8_t>(2000, 32));
  EXPECT_EQ(g.at, std::vector<uint8_t>(2000, 7));
  EXPECT_EQ(g.end, std::make_pair(uint64_t(0), uint64_t(0)));
  EXPECT_FALSE(g.cls);
  EXPECT_FALSE(g.ice);

  // Two cells for a 40 by 1 grid: the writer does not check the count, and neither does the
  // reader, so the round trip below works.
  GridJson small;
  small.cols = 40;
  small.rows = 1;
  small.ch = {72, 255};
  small.at = {7, 0x4f};
  small.end = std::pair<uint64_t, uint64_t>(40, 0);
  // Takes in a letter beyond ASCII, quotes and a closing script tag. The writer escapes the quotes
  // and leaves the tag as it is, so whoever puts such text into a page has to deal with the tag
  // there.
  small.title = "Caf\xc3\xa9 \"x\" </script>";
  small.format = "ans";
  EXPECT_EQ(grid_json_text(small),
            R"({"cols":40,"rows":1,"ch":[72,255],"at":[7,79],"cls":false,"ice":false,"end":[40,0],)"
            R"("title":"Café \"x\" </script>","author":"","group":"","name":"","dir":"","format":"ans"})");
  // What is written reads back the same.
  JsonRead<GridJson> back = read_grid_json(json_request(grid_json_text(small)));
  ASSERT_TRUE(back.value);
  // Field by field through the type's own comparison, so a field forgotten by the reader or the
  // writer shows up here if it was filled.
  EXPECT_EQ(*back.value, small);
}

// The name ends up inside a quoted header value. The folders go, whichever slash is used, the
// extension becomes the one for the chosen format, and other characters turn into underscores. The
// two bytes of the u with dots make one underscore, not two. When nothing is left, the name is
// "screen".
TEST(ScreenEditorData, DownloadNames) {
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"menu/Main Men\xc3\xbc.ans", "ans", "Main_Men_.ans"},
      {"", "ans", "screen.ans"},
      {"menu/", "msg", "screen.msg"},
      {"a\\b\\logo.txt", "ans", "logo.ans"},
      {"x\"; evil=.ans", "ans", "x___evil_.ans"},
      {"noext", "asc", "noext.asc"},
  };
  for (const auto& [name, kind, want] : cases) EXPECT_EQ(download_file_name(name, kind), want) << name;
}

// The data routes use the site's origin check: what a browser sends from
// the editor page passes, anything else is refused.
TEST(ScreenEditorData, OriginTest) {
  struct Case {
    // An empty optional leaves the header out of the request.
    std::optional<std::string> origin, host;
    bool ok;
  };
  // Scheme, host and port all have to agree with the Host header, with letter case ignored in the
  // host. An https origin is refused here because the request itself came over plain http. A
  // request with neither header is refused as well, so leaving the origin out is no way round the
  // check.
  const Case cases[] = {
      {std::nullopt, std::nullopt, false},
      {std::nullopt, "bbs.example:8080", false},
      {"http://bbs.example:8080", "bbs.example:8080", true},
      {"https://bbs.example:8080", "bbs.example:8080", false},
      {"http://BBS.example:8080", "bbs.example:8080", true},
      {"http://evil.example", "bbs.example:8080", false},
      {"null", "bbs.example:8080", false},
      {"http://bbs.example:8080", std::nullopt, false},
      {"a://bbs.example://c", "bbs.example", false},
      {"http://b\xc3\xa9.example", "bbs.example", false},
      {"http://bbs.example", "b\x01", false},
  };
  for (const auto& c : cases) {
    HttpRequest req;
    req.method = "POST";
    req.peer = {"203.0.113.5", 40000};
    if (c.origin) req.headers.add("Origin", *c.origin);
    if (c.host) req.headers.add("Host", *c.host);
    EXPECT_EQ(origin_verdict({}, req).ok, c.ok) << c.origin.value_or("-") << " / " << c.host.value_or("-");
  }
}

// ---- The page ------------------------------------------------------------------

json page_data(const std::string& page) {
  // Cuts the data object out of the page: from behind the assignment up to the first closing
  // script tag, then parses it.
  const std::string start = "<script>window.KS = ";
  size_t a = page.find(start);
  // Not an ASSERT, as those need a function that returns nothing.
  EXPECT_NE(a, std::string::npos);
  a += start.size();
  size_t b = page.find(";</script>", a);
  std::string text = page.substr(a, b - a);
  // A browser ends the script at the first closing tag, even inside a string. The data must
  // therefore hold no "</" at all, and a name with </script> in it has to be written in another
  // way.
  EXPECT_FALSE(has(text, "</"));
  return json::parse(text);
}

TEST(ScreenEditorPage, DataSamplesAndEscaping) {
  fs::path dir = make_temp_dir();
  // The board's name carries a closing script tag, so it must come through both the title and the
  // data unharmed.
  std::ofstream(dir / "kestrove.toml") << "[bbs]\nname = \"Bits & </script> Bytes\"\nnodes = 5\nlocation = \"Leeds\"\n";
  Config c = load_config(dir);
  User owl;
  owl.alias = "Night Owl";
  // "Theme" with a capital is not one of the folder words, and the data below falls back to
  // "text".
  const std::string page = editor_page_html(c, owl, "Theme", "menu/</script>x.ans", 1740916800, "3 days");
  EXPECT_EQ(page.rfind("<!DOCTYPE html>", 0), 0u);
  // The title is HTML and gets entities, while the script data uses JSON escapes; the same name is
  // written in two ways on one page.
  EXPECT_TRUE(has(page, "<title>menu/&lt;/script&gt;x.ans - screen editor - Bits &amp; &lt;/script&gt; Bytes</title>"));
  json d = page_data(page);
  EXPECT_EQ(d["dir"], "text");
  // Once parsed, the name is the plain one again, so the escaping is undone by the script's own
  // reading.
  EXPECT_EQ(d["name"], "menu/</script>x.ans");
  EXPECT_EQ(d["samples"]["FIRST"], "Night");
  // The record has no real name or location, so the alias and the board's own location stand in
  // for them.
  EXPECT_EQ(d["samples"]["REALNAME"], "Night Owl");
  EXPECT_EQ(d["samples"]["MSG_FROM"], "Night Owl");
  EXPECT_EQ(d["samples"]["LOCATION"], "Leeds");
  EXPECT_EQ(d["samples"]["TNODE"], "5");
  EXPECT_EQ(d["samples"]["TNODES"], "5");
  EXPECT_EQ(d["samples"]["UPTIME"], "3 days");
  EXPECT_EQ(d["samples"]["VER"], "Kestrove " + std::string(build_info().version));
  EXPECT_EQ(d["samples"]["BOARDNAME"], "Bits & </script> Bytes");
  // With a record that holds just an alias, these four dates show the current date.
  for (const char* k : {"LASTON", "SINCE", "FIRSTON", "MEMBERSINCE"}) EXPECT_EQ(d["samples"][k], d["samples"]["DATE"]);
  // Just the length is compared, because the hour shown depends on the time zone of the machine.
  EXPECT_EQ(d["samples"]["DATETIME"].get<std::string>().size(), std::string("Sun Mar 02 2025 12:00:00").size());
  // One character for each of the 256 byte values; counted as characters, since many of them take
  // several bytes in UTF-8.
  EXPECT_EQ(utf8_length(d["cp437"].get<std::string>()), 256u);
  EXPECT_EQ(d["font"].get<std::string>().size(), 8192u);
  // The cp437 text: byte 0 a space, 1 the smiling face, 127 the house.
  std::u32string chars;
  std::string cp = d["cp437"];
  // utf8_next moves pos forward itself, so the loop has no step of its own.
  for (size_t pos = 0; pos < cp.size();) chars.push_back(utf8_next(cp, pos));
  EXPECT_EQ(chars[0], U' ');
  EXPECT_EQ(chars[1], U'\u263A');
  EXPECT_EQ(chars[65], U'A');
  EXPECT_EQ(chars[127], U'\u2302');
  EXPECT_EQ(chars[255], U'\u00A0');

  // No record: the fallbacks.
  json n = page_data(editor_page_html(c, std::nullopt, "mine", "", 1740916800, ""));
  EXPECT_EQ(n["dir"], "mine");
  EXPECT_EQ(n["samples"]["ALIAS"], "Sysop");
  EXPECT_EQ(n["samples"]["LOCATION"], "Leeds");
  EXPECT_EQ(n["samples"]["FIRST"], "Sysop");
  EXPECT_TRUE(has(editor_page_html(c, std::nullopt, "theme", "", 0, ""), "<title>New screen - screen editor"));
  EXPECT_EQ(page_data(editor_page_html(c, std::nullopt, "theme", "", 0, ""))["dir"], "theme");
  // An empty folder word also means "text", while "mine" and "theme" are kept as given.
  EXPECT_EQ(page_data(editor_page_html(c, std::nullopt, "", "", 0, ""))["dir"], "text");
  // Every control the script looks for is in the body.
  for (const char* id : {"name", "format", "save", "download", "import", "reload", "msg", "toolbtns", "linestyle",
                         "undo", "redo", "copy", "cut", "paste", "move", "fill", "recolour", "erase", "insrow",
                         "delrow", "inscol", "delcol", "wrap", "cv", "caller", "side", "cur", "sample", "curtext",
                         "pal", "blink", "ice", "fkeys", "setprev", "setnext", "setname", "picker", "pickinfo",
                         "width", "zoom", "cls", "endtext", "endhere", "endauto", "atprev", "callerview", "sauce",
                         "s_title", "s_author", "s_group", "status"})
    EXPECT_TRUE(has(page, "id=\""s + id + "\"")) << id;
  // The error code form does not throw, so trouble while tidying up cannot end the test run.
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// ---- The routes --------------------------------------------------------------

class ScreenEditorRoutes : public ::testing::Test {
 protected:
  // Builds a site on an empty settings file, then logs in through the real route, so the cookie
  // the tests use is one the server gave out itself. The account must exist before the log-in.
  void SetUp() override {
    std::ofstream(dir / "kestrove.toml") << "";
    config = load_config(dir);
    db = db_open(data_dir(config) / "kestrove.db");
    auto [tx, rx] = make_channel<std::string>();
    // The receiver is kept in the fixture, so the channel's other end lives as long as the server
    // that holds the sender.
    events = std::move(rx);
    site = web_router(server_new(config, db, std::move(tx)));
    sysop = create_user(db, "Sysop", "pw-sysop1", 99, 60);
    HttpRequest login;
    login.method = "POST";
    login.path = "/admin/login";
    login.headers.add("Content-Type", "application/x-www-form-urlencoded");
    // Host and Origin agree, as they would from the log-in page.
    login.headers.add("Host", "bbs.example");
    login.headers.add("Origin", "http://bbs.example");
    login.body = "alias=Sysop&password=pw-sysop1";
    HttpResponse r = dispatch(login);
    // Stops here if the log-in fails, since the cookie header is read right after.
    ASSERT_EQ(r.status, 303u);
    auto v = r.headers.get("Set-Cookie");
    cookie = std::string(v->substr(0, v->find(';')));
    screens = screens_dir(config);
    text = text_dir(config);
    // Noon UTC on 2 March 2025. Backup names and the SAUCE date are taken from this clock, so
    // tests can compute both in advance.
    ft.clock().set_unix(1740916800);
  }
  void TearDown() override {
    site = {};
    // The session table is reached without a site object, so it outlives this one and would carry
    // log-ins over into the next test.
    member_sessions().with([](auto& t) { t.clear(); });
    // The database is closed before its folder is removed.
    db = Db();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  HttpResponse dispatch(HttpRequest req) {
    // The address is set here for every request, so a peer given by a test would be overwritten.
    req.peer = {"203.0.113.5", 40000};
    return kestrove::testing::as_sent(run_fake(ft, io, site.router.dispatch(site.state, req)));
  }
  // Splits the target at the question mark, adds the cookie unless told otherwise, and sends.
  // Passing no extra headers gives a correct Host and Referer, so a test about missing headers has
  // to pass at least one of its own.
  HttpResponse request(std::string method, std::string target, std::string body = "",
                       std::string type = "application/json", bool signed_in = true,
                       std::vector<HttpHeader> extra = {}) {
    HttpRequest req;
    req.method = std::move(method);
    size_t q = target.find('?');
    req.path = target.substr(0, q);
    if (q != std::string::npos) req.query = target.substr(q + 1);
    if (!type.empty()) req.headers.add("Content-Type", type);
    if (signed_in) req.headers.add("Cookie", cookie);
    // Without headers of the test's own, as the editor page's requests come.
    if (extra.empty()) extra = {{"Host", "bbs.example"}, {"Referer", "http://bbs.example/admin/screens/edit"}};
    for (auto& h : extra) req.headers.add(h.name, h.value);
    req.body = std::move(body);
    return dispatch(std::move(req));
  }
  HttpResponse get(std::string target) { return request("GET", std::move(target), "", ""); }
  json get_grid(std::string query, unsigned want = 200) {
    HttpResponse r = get("/admin/screens/grid?" + query);
    EXPECT_EQ(r.status, want) << query;
    // Gives a JSON null when the request failed; the status check has already recorded why.
    if (r.status != 200) return nullptr;
    EXPECT_EQ(r.headers.get("Content-Type").value_or(""), "application/json");
    return json::parse(r.body);
  }
  // Expects status 200 even for a save that is refused: the outcome is in the reply's ok and msg,
  // and a test reads it there.
  json save(const std::string& name, const std::string& format, const json& grid, bool sauce = false) {
    HttpResponse r = request("POST", "/admin/screens/save",
                             json{{"name", name}, {"format", format}, {"sauce", sauce}, {"grid", grid}}.dump());
    EXPECT_EQ(r.status, 200u);
    return json::parse(r.body);
  }
  std::vector<std::string> log_texts() {
    std::vector<std::string> out;
    for (const auto& e : recent_log(db, 100)) out.push_back(e.text);
    return out;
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
  fs::path screens, text;
};

TEST_F(ScreenEditorRoutes, SessionAndOriginGuardEveryRoute) {
  // The file has to exist, so that the grid route can answer 200 once the guards let a request
  // through.
  write_bytes(text / "menu" / "main.ans", "Hello");
  const std::string body = json{{"name", "x.ans"}, {"format", "ans"}, {"grid", page_grid(80, 1)}}.dump();
  struct Route {
    std::string method, target, body, type;
  };
  const Route data_routes[] = {
      {"GET", "/admin/screens/grid?name=menu/main.ans", "", ""},
      {"POST", "/admin/screens/import?name=x.ans", "hi", "application/octet-stream"},
      {"POST", "/admin/screens/save", body, "application/json"},
      {"POST", "/admin/screens/encode", body, "application/json"},
  };
  for (const auto& r : data_routes) {
    SCOPED_TRACE(r.target);
    // No session but a correct Referer, so the missing log-in is the one reason for the 403.
    HttpResponse out = request(r.method, r.target, r.body, r.type, false);
    EXPECT_EQ(out.status, 403u);
    EXPECT_EQ(out.body, "Log in again (sysops only).");
    EXPECT_EQ(out.headers.get("Content-Type").value_or(""), "text/plain; charset=utf-8");
    // Referer is used when there is no Origin, and its path and query do not matter. The port
    // does: 8080 against a bare host is refused. A request with Host alone fails, on the GET route
    // too.
    const std::pair<std::vector<HttpHeader>, unsigned> origins[] = {
        {{{"Origin", "null"}, {"Host", "bbs.example"}}, 403},
        {{{"Origin", "http://bbs.example:8080"}, {"Host", "bbs.example"}}, 403},
        {{{"Origin", "http://BBS.example"}, {"Host", "bbs.example"}}, 200},
        {{{"Origin", "http://bbs.example"}}, 403},
        {{{"Host", "bbs.example"}}, 403},
        {{{"Referer", "http://bbs.example/admin/screens/edit?name=x"}, {"Host", "bbs.example"}}, 200},
        {{{"Origin", "http://bbs.example"}, {"Host", "bbs.example"}}, 200},
    };
    for (const auto& [headers, status] : origins)
      EXPECT_EQ(request(r.method, r.target, r.body, r.type, true, headers).status, status);
  }
  // The page only needs the session; without it, the log-in page.
  HttpResponse page = request("GET", "/admin/screens/edit?dir=mine&name=a.ans", "", "", false);
  EXPECT_EQ(page.status, 200u);
  EXPECT_TRUE(has(page.body, "<h2>Sysop log in</h2>"));
  // The page opens even with a null origin, which the data routes refuse. It just shows the editor
  // and changes nothing.
  HttpResponse editor = request("GET", "/admin/screens/edit?dir=mine&name=a.ans", "", "", true,
                                {{"Origin", "null"}, {"Host", "bbs.example"}});
  EXPECT_EQ(editor.status, 200u);
  EXPECT_TRUE(has(editor.body, "<title>a.ans - screen editor - "));
  // The caller is checked first: a stranger's bad query gets the log-in
  // page; the sysop's is refused as a query that does not decode.
  HttpResponse stranger = request("GET", "/admin/screens/edit?cols=abc", "", "", false);
  EXPECT_EQ(stranger.status, 200u);
  EXPECT_TRUE(has(stranger.body, "<h2>Sysop log in</h2>"));
  // A width that is no number is refused outright, and so is -5 below; a number outside the
  // accepted widths is quietly ignored, as the grid test shows.
  EXPECT_EQ(request("GET", "/admin/screens/edit?cols=abc", "", "", true).status, 400u);
  EXPECT_EQ(get("/admin/screens/grid?name=a.ans&cols=abc").status, 400u);
  EXPECT_EQ(get("/admin/screens/grid?name=a.ans&cols=-5").status, 400u);
}

TEST_F(ScreenEditorRoutes, GridNamesFoldersAndWidths) {
  // The same name in both folders with different first letters: T or M in the first cell tells
  // which folder was read.
  write_bytes(text / "menu" / "main.ans", "\x1b[1;31mText folder");
  write_bytes(screens / "menu" / "main.ans", "Mine");
  write_bytes(text / "Art" / "Logo.ANS", "Case");
  // A SAUCE record of 128 bytes: 7 for the mark and version, 87 blanks, 2 type bytes, the width 80
  // as two bytes with the low one first, and 30 zeros. The s suffix is needed on "\x50\x00", as a
  // plain literal would stop at the zero byte.
  std::string sauced = "wide\x1a"s + "SAUCE00" + std::string(87, ' ') + "\x01\x01" + "\x50\x00"s + std::string(30, '\0');
  write_bytes(text / "sauce.ans", sauced);

  // The leading slash is dropped from the name.
  json g = get_grid("dir=text&name=/menu/main.ans");
  EXPECT_EQ(g["name"], "menu/main.ans");
  EXPECT_EQ(g["dir"], "text");
  EXPECT_EQ(g["format"], "ans");
  EXPECT_EQ(g["ch"][0], 'T');
  // Attributes number the colours in ANSI order: red is 1 and bold adds 8, so ESC[1;31m gives
  // 0x09.
  EXPECT_EQ(g["at"][0], 0x09);
  // "Text folder" is 11 characters, so the text ends at column 11 of row 0.
  EXPECT_EQ(g["end"], json::array({11, 0}));
  EXPECT_EQ(get_grid("dir=mine&name=menu/main.ans")["ch"][0], 'M');
  // "theme" without a theme screens folder reads the text folder; the
  // comparison of the folder word is exact.
  json t = get_grid("dir=theme&name=menu/main.ans");
  EXPECT_EQ(t["dir"], "theme");
  EXPECT_EQ(t["ch"][0], 'T');
  json m = get_grid("dir=Mine&name=menu/main.ans");
  EXPECT_EQ(m["dir"], "text");
  EXPECT_EQ(m["ch"][0], 'T');
  // Names the sysop typed in another case still find the file.
  json c = get_grid("name=art/logo.ans");
  EXPECT_EQ(c["ch"][0], 'C');
  // The name comes back as typed, not as it is spelled on disk.
  EXPECT_EQ(c["name"], "art/logo.ans");

  // These are refused as names before the disk is looked at. Parts such as "." and ".." are not
  // resolved, so menu/./main.ans is refused although the file exists. Backslashes, drive letters
  // and folders with a leading dot go the same way.
  for (const char* bad : {"../kestrove.toml", "C:/x.ans", "menu/../x.ans", "", "menu/./main.ans", "\\menu\\main.ans",
                          ".backup/x.ans"}) {
    HttpResponse r = get("/admin/screens/grid?name=" + std::string(bad));
    EXPECT_EQ(r.status, 400u) << bad;
    EXPECT_TRUE(has(r.body, "<h2>That link isn't right</h2>")) << bad;
  }
  // Well-formed names with no file behind them: nothing there, a folder, and a path that runs
  // through a file. All three are plain 404s.
  for (const char* missing : {"nothing.ans", "menu", "menu/main.ans/x"}) {
    HttpResponse r = get("/admin/screens/grid?name=" + std::string(missing));
    EXPECT_EQ(r.status, 404u) << missing;
    EXPECT_TRUE(has(r.body, "<h2>Not found</h2>")) << missing;
  }
  // A file far larger than any screen is not read whole.
  write_bytes(text / "huge.ans", std::string(17 * 1024 * 1024, 'x'));
  EXPECT_EQ(get("/admin/screens/grid?name=huge.ans").status, 404u);
  // Without cols the width is 80. A request for 132 wins over the record, while 200 and 39 lie
  // outside what is accepted and are ignored.
  EXPECT_EQ(get_grid("name=sauce.ans")["cols"], 80);
  EXPECT_EQ(get_grid("name=sauce.ans&cols=132")["cols"], 132);
  EXPECT_EQ(get_grid("name=sauce.ans&cols=200")["cols"], 80);
  EXPECT_EQ(get_grid("name=sauce.ans&cols=39")["cols"], 80);
}

TEST_F(ScreenEditorRoutes, ImportTakesTheRawBody) {
  // The format comes from the extension of the name, in any case.
  HttpResponse r = request("POST", "/admin/screens/import?name=logo.PCB", "@X1FHi|07", "application/octet-stream");
  ASSERT_EQ(r.status, 200u);
  json g = json::parse(r.body);
  EXPECT_EQ(g["format"], "pcb");
  // What was imported belongs to no stored file yet, so there is no name or folder for a later
  // save to overwrite by mistake.
  EXPECT_EQ(g["name"], "");
  EXPECT_EQ(g["dir"], "");
  EXPECT_EQ(g["ch"][0], 'H');
  // @X1F means background 1 and foreground F in PC numbering, where blue is 1. In ANSI order blue
  // is 4, so the cell holds 0x4F.
  EXPECT_EQ(g["at"][0], 0x4F);
  EXPECT_EQ(g["ch"][2], '|');  // pipe codes only in .pip files
  // Pipe colour 12 is bright red in PC numbering and becomes 9 in ANSI order. The empty content
  // type is accepted as well, as the route takes the raw body.
  json p = json::parse(request("POST", "/admin/screens/import?name=x.pip", "|12Hi", "").body);
  EXPECT_EQ(p["at"][0], 0x09);
  // An import just converts; nothing is written to the screens folder.
  EXPECT_EQ(files_below(screens), std::vector<std::string>{});
}

TEST_F(ScreenEditorRoutes, SaveNamesFormatsAndFolders) {
  // Saving refuses these names instead of repairing them. "///" has nothing left once the slashes
  // are gone. The literal "a\x01" "b.ans" is split so that the hex escape ends before the b.
  for (const char* bad : {"menu/.hidden.ans", ".backup/x.ans", "", "../x.ans", "C:/x.ans", "menu/../../x.ans",
                          "\\x.ans", "menu\\..\\x.ans", "c:x.ans", "menu/.backup/x.ans", "a\x01" "b.ans", "///"}) {
    json r = save(bad, "ans", page_grid(80, 1, "x"));
    EXPECT_EQ(r["ok"], false) << bad;
    EXPECT_EQ(r["msg"], "Use a name like menu/main.ans.") << bad;
    // The name comes back unchanged, so the page can keep what was typed.
    EXPECT_EQ(r["name"], bad);
  }
  json incomplete = save("x.ans", "ans", page_grid(39, 1, "x"));
  EXPECT_EQ(incomplete["msg"], "The screen data was not complete.");
  json short_grid = page_grid(80, 2);
  // One attribute short, 159 for 160 cells: the two arrays must both match columns times rows.
  short_grid["at"].erase(0);
  EXPECT_EQ(save("x.ans", "ans", short_grid)["msg"], "The screen data was not complete.");
  EXPECT_EQ(files_below(screens), std::vector<std::string>{});

  // The chosen format decides the extension, so main.txt saved as msg becomes main.msg. The reply
  // carries the final name, which the page needs for the next save.
  json msg = save("menu/main.txt", "msg", page_grid(80, 1, "Hi", 0x09));
  EXPECT_EQ(msg, (json{{"ok", true}, {"msg", "Saved as screens/menu/main.msg"}, {"name", "menu/main.msg"}}));
  // Colour 0x09 is bright red and is written as three codes: n for normal, h for high, r for red.
  // The row's trailing blanks are cut and the colour is reset at the end.
  EXPECT_EQ(read_bytes(screens / "menu" / "main.msg"), "\x01n\x01h\x01rHi\r\n\x01n");
  EXPECT_EQ(save("menu/other", "ans", page_grid(80, 1, "x"))["name"], "menu/other.ans");
  EXPECT_EQ(save("/art/new/logo.ans", "asc", page_grid(80, 1, "x"))["name"], "art/new/logo.asc");
  EXPECT_TRUE(fs::is_directory(screens / "art" / "new"));
  // The format word is compared exactly, so "MSG" is not taken as msg and the file ends as ans,
  // with its extension in lower case.
  EXPECT_EQ(save("shout.ANS", "MSG", page_grid(80, 1, "x"))["name"], "shout.ans");
  auto logs = log_texts();
  EXPECT_NE(std::find(logs.begin(), logs.end(), "web: screen menu/main.msg saved in the editor"), logs.end());
  EXPECT_NE(std::find(logs.begin(), logs.end(), "web: screen art/new/logo.asc saved in the editor"), logs.end());

  // The file saved equals the export of the grid sent, SAUCE included.
  json g = page_grid(80, 2, "Box", 0x1E);
  g["title"] = "My title";
  save("sauce.ans", "ans", g, true);
  // Repeats the route's work by hand: the same grid through the same reader, then the export with
  // the fixture's clock. The time has to be given, as the SAUCE record holds a date.
  SaveReq req;
  req.name = "sauce.ans";
  req.format = "ans";
  req.sauce = true;
  req.grid = *read_grid_json(json_request(g.dump())).value;
  EXPECT_EQ(read_bytes(screens / "sauce.ans"), export_screen_file(submitted_grid(req), 1740916800)->bytes);
  // An existing folder is found whatever the case it is typed in.
  fs::create_directories(screens / "Pics");
  EXPECT_EQ(save("pics/old.ans", "ans", page_grid(80, 1, "x"))["name"], "Pics/old.ans");
  EXPECT_TRUE(fs::exists(screens / "Pics" / "old.ans"));
  // This check needs a file system that tells Pics from pics.
  EXPECT_FALSE(fs::exists(screens / "pics"));
  // A replaced file's permissions stay.
  fs::permissions(screens / "Pics" / "old.ans", fs::perms(0640));
  save("Pics/old.ans", "ans", page_grid(80, 1, "y"));
  EXPECT_EQ(fs::status(screens / "Pics" / "old.ans").permissions(), fs::perms(0640));
  // A folder that cannot be made.
  write_bytes(screens / "blocked", "a file where a folder should be");
  EXPECT_EQ(save("blocked/x.ans", "ans", page_grid(80, 1, "x"))["msg"], "Could not make the folder.");
}

TEST_F(ScreenEditorRoutes, SaveKeepsWhatItReplaces) {
  write_bytes(screens / "menu" / "main.ans", "old ans");
  // The same screen in another format and another case, so it counts as a sibling and has to move
  // aside. main.bak is not a screen format, and mainly.ans just starts with the same letters; both
  // must stay.
  write_bytes(screens / "menu" / "MAIN.msg", "old msg");
  write_bytes(screens / "menu" / "main.bak", "bak");
  write_bytes(screens / "menu" / "mainly.ans", "other screen");
  // Backup names use local time, so the stamp is worked out from the fixture's clock with
  // localtime_r and matches in any time zone.
  const std::string stamp = [] {
    time_t t = 1740916800;
    struct tm tm {};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
    return std::string(buf);
  }();
  json r = save("menu/main.ans", "ans", page_grid(80, 1, "new"));
  EXPECT_EQ(r["ok"], true);
  // The export starts and ends with a reset, and the blanks that fill the row to 80 are cut.
  EXPECT_EQ(read_bytes(screens / "menu" / "main.ans"), "\x1b[0mnew\r\n\x1b[0m");
  EXPECT_EQ(read_bytes(screens / ".backup" / "menu" / ("main.ans." + stamp)), "old ans");
  EXPECT_EQ(read_bytes(screens / ".backup" / "menu" / ("MAIN.msg." + stamp)), "old msg");
  EXPECT_FALSE(fs::exists(screens / "menu" / "MAIN.msg"));
  EXPECT_EQ(read_bytes(screens / "menu" / "main.bak"), "bak");
  EXPECT_EQ(read_bytes(screens / "menu" / "mainly.ans"), "other screen");

  // A second save in the same second keeps both old versions.
  save("menu/main.ans", "ans", page_grid(80, 1, "newer"));
  save("menu/main.ans", "ans", page_grid(80, 1, "newest"));
  EXPECT_EQ(read_bytes(screens / ".backup" / "menu" / ("main.ans." + stamp)), "old ans");
  EXPECT_EQ(read_bytes(screens / ".backup" / "menu" / ("main.ans." + stamp + "-2")), "\x1b[0mnew\r\n\x1b[0m");
  EXPECT_EQ(read_bytes(screens / ".backup" / "menu" / ("main.ans." + stamp + "-3")), "\x1b[0mnewer\r\n\x1b[0m");
  // A moved sibling of the same name never replaces an earlier backup.
  write_bytes(screens / "menu" / "MAIN.msg", "second msg");
  // Saving main.ans moves the sibling again within the same second, so its copy must take the next
  // free number too.
  save("menu/main.ans", "ans", page_grid(80, 1, "x"));
  EXPECT_EQ(read_bytes(screens / ".backup" / "menu" / ("MAIN.msg." + stamp)), "old msg");
  EXPECT_EQ(read_bytes(screens / ".backup" / "menu" / ("MAIN.msg." + stamp + "-2")), "second msg");
  // No temporary file is left behind.
  for (const auto& f : files_below(screens / "menu")) EXPECT_EQ(f.find(".saving"), std::string::npos) << f;
}

TEST_F(ScreenEditorRoutes, SavesKeepTheNewestBackupsOfEachScreen) {
  // Copies from an earlier day, another screen's, and a file that is no
  // copy of this screen.
  const fs::path b = screens / ".backup" / "menu";
  // Two copies from 2020, one with a number suffix, must count towards this screen's limit. The
  // other two files must not: one belongs to other.ans, and "notes" is no time stamp.
  write_bytes(b / "main.ans.20200101-000000", "day one");
  write_bytes(b / "main.ans.20200102-000000-2", "day two");
  write_bytes(b / "other.ans.20200101-000000", "other screen");
  write_bytes(b / "main.ans.notes", "not a copy");
  write_bytes(screens / "menu" / "main.ans", "v0");
  // Each save backs up the version before it, so the eight saves make copies of v0 to v7. Together
  // with the two old ones that is ten, of which five may stay.
  for (int i = 1; i <= 8; ++i) save("menu/main.ans", "ans", page_grid(80, 1, "v" + std::to_string(i)));
  std::vector<std::string> kept;
  for (const auto& f : files_below(b)) kept.push_back(f);
  std::sort(kept.begin(), kept.end());
  // Eight copies in one second and two older: the newest five stay (the
  // versions each save replaced, v3 to v7), and nothing else goes.
  std::vector<std::string> others, versions;
  for (const auto& f : kept) {
    // Copies made by this test go by their contents and everything else by its name. A 2020 copy
    // that survived would land among the others and break the exact list below.
    if (f.starts_with("main.ans.2025") || f.starts_with("main.ans.2026")) versions.push_back(read_bytes(b / f));
    else others.push_back(f);
  }
  // Sorted by contents, because the number suffixes in the names are not what is being tested.
  std::sort(versions.begin(), versions.end());
  std::vector<std::string> want_versions;
  for (int i = 3; i <= 7; ++i) want_versions.push_back("\x1b[0mv" + std::to_string(i) + "\r\n\x1b[0m");
  EXPECT_EQ(versions, want_versions);
  EXPECT_EQ(others, (std::vector<std::string>{"main.ans.notes", "other.ans.20200101-000000"}));
}

TEST_F(ScreenEditorRoutes, AFailedSaveLeavesTheScreenAndItsSiblings) {
  // The target's place is taken by a folder: the rename fails. The .msg of
  // the same screen must still be where callers find it.
  fs::create_directories(screens / "menu" / "main.ans");
  write_bytes(screens / "menu" / "main.msg", "old msg");
  json r = save("menu/main.ans", "ans", page_grid(80, 1, "new"));
  EXPECT_EQ(r["ok"], false);
  // Just the beginning is compared, since the reason that follows may differ between systems.
  EXPECT_EQ(r["msg"].get<std::string>().rfind("Could not save: ", 0), 0u) << r["msg"];
  EXPECT_EQ(r["name"], "menu/main.ans");
  EXPECT_EQ(read_bytes(screens / "menu" / "main.msg"), "old msg");
  // The whole folder is listed: the temporary file is gone and the sibling was not moved to the
  // backups. This holds because siblings move after the new file is in place.
  EXPECT_EQ(files_below(screens), std::vector<std::string>{"menu/main.msg"});

  // The old file cannot be kept (the backup folder is a file): the old
  // file is not replaced, and its siblings stay.
  write_bytes(screens / "logo.ans", "old logo");
  write_bytes(screens / "logo.asc", "old asc");
  // A file stands where the backup folder should be made, so the old version cannot be kept, and
  // then the save must not go on.
  write_bytes(screens / ".backup", "not a folder");
  json b = save("logo.ans", "ans", page_grid(80, 1, "new"));
  EXPECT_EQ(b["ok"], false);
  EXPECT_EQ(b["msg"].get<std::string>().rfind("Could not save: ", 0), 0u) << b["msg"];
  EXPECT_EQ(read_bytes(screens / "logo.ans"), "old logo");
  EXPECT_EQ(read_bytes(screens / "logo.asc"), "old asc");
  auto logs = log_texts();
  // Neither failed save may leave a log line that claims success.
  EXPECT_EQ(std::count_if(logs.begin(), logs.end(), [](const std::string& t) { return has(t, "saved in the editor"); }), 0);
}

TEST_F(ScreenEditorRoutes, DownloadGivesTheFile) {
  auto download = [&](const std::string& name, const std::string& format, const json& grid, bool sauce) {
    return request("POST", "/admin/screens/encode",
                   json{{"name", name}, {"format", format}, {"sauce", sauce}, {"grid", grid}}.dump());
  };
  HttpResponse a = download("menu/Main Men\xc3\xbc.ans", "ans", page_grid(80, 1, "Hi"), true);
  EXPECT_EQ(a.status, 200u);
  EXPECT_EQ(a.headers.get("Content-Type").value_or(""), "application/octet-stream");
  EXPECT_EQ(a.headers.get("Content-Disposition").value_or(""), "attachment; filename=\"Main_Men_.ans\"");
  // Thirteen bytes: a four-byte reset, "Hi", the line end, another reset, and the end-of-file mark
  // 0x1a that comes before the SAUCE record.
  EXPECT_EQ(a.body.substr(0, 13), "\x1b[0mHi\r\n\x1b[0m\x1a");
  // The record adds its fixed 128 bytes; with no comment in it there is nothing more.
  EXPECT_EQ(a.body.size(), 13u + 128u);
  HttpResponse e = download("", "ans", page_grid(80, 1, "Hi"), false);
  EXPECT_EQ(e.headers.get("Content-Disposition").value_or(""), "attachment; filename=\"screen.ans\"");
  HttpResponse m = download("x.ans", "msg", page_grid(80, 1, "Hi"), true);
  EXPECT_EQ(m.headers.get("Content-Disposition").value_or(""), "attachment; filename=\"x.msg\"");
  // sauce was asked for, but the msg format carries no record, so the bytes end with the colour
  // reset.
  EXPECT_EQ(m.body, "\x01nHi\r\n\x01n");
  HttpResponse bad = download("x.ans", "ans", page_grid(39, 1), false);
  // An incomplete grid gives a 400 page here, while the save route reports it in its JSON reply.
  EXPECT_EQ(bad.status, 400u);
  EXPECT_TRUE(has(bad.body, "<h2>That link isn't right</h2>"));
  // Bodies that do not decode.
  EXPECT_EQ(request("POST", "/admin/screens/encode", "{", "application/json").status, 400u);
  // Valid JSON, but without the keys a save needs: 422, where the broken text above gives 400.
  EXPECT_EQ(request("POST", "/admin/screens/encode", "{}", "application/json").status, 422u);
  EXPECT_EQ(request("POST", "/admin/screens/encode", "{}", "text/plain").status, 415u);
  // Encoding a download must not store anything.
  EXPECT_EQ(files_below(screens), std::vector<std::string>{});
}

// What a save killed half-way leaves (".NAME.saving-PID-N") goes at the next
// start, each with a log line; everything else in the screens folder stays.
TEST_F(ScreenEditorRoutes, TheStartSweepRemovesHalfDoneSaves) {
  // A leftover has a leading dot, then the name, ".saving-" and two numbers joined by a dash. The
  // other rows each miss one part: no numbers, one number, an empty second one, a letter in the
  // first, or no leading dot. A loose test here would delete a sysop's own file.
  const struct {
    std::string path;
    bool leftover;
  } files[] = {
      {".main.ans.saving-4242-1", true},
      {"menu/.logon.msg.saving-17-203", true},
      {"main.ans", false},
      {".main.ans.saving-", false},
      {".main.ans.saving-12", false},
      {".main.ans.saving-12-", false},
      {".main.ans.saving-x1-2", false},
      {"main.ans.saving-12-3", false},
      {".backup/main.ans.20261214-101500", false},
  };
  for (const auto& f : files) {
    // The test takes the bare file name, so the folder part is removed first.
    EXPECT_EQ(is_screen_save_leftover(fs::path(f.path).filename().string()), f.leftover) << f.path;
    write_bytes(screens / f.path, "x");
  }
  // Started before the sweep, so that it catches the lines the sweep writes.
  testing::LogCapture log;
  // Called directly, because the fixture's site was already running before these files were
  // written. The leftover in menu shows that the folders below are searched too.
  sweep_screen_saves(config, db);
  for (const auto& f : files) {
    EXPECT_EQ(fs::exists(screens / f.path), !f.leftover) << f.path;
    if (f.leftover) {
      // The full path has to appear exactly once, so the log tells which files went.
      EXPECT_EQ(log.count("removed " + (screens / f.path).string() + ": left by an interrupted screen save"), 1u)
          << f.path;
    }
  }
}

}  // namespace
}  // namespace kestrove
