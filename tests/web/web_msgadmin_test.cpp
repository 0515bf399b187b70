// The sysop's message pages and bulk mail through the site's router on fake
// time, signed in as a sysop, over a real message base: the overview, area
// pages and their paging, the search, one message's edit (line ends kept),
// move (numbering) and delete, gone messages on every route, and the bulk
// mail's count, checks and send.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <regex>

#include "server/server.hpp"
#include "rules/msgs/msgbase.hpp"
#include "tests/support/db_fixture.hpp"
#include "tests/support/features_support.hpp"
#include "tests/support/member_site.hpp"
#include "web/admin/msgadmin.hpp"
#include "web/page.hpp"
#include "web/web.hpp"
#include "db/msgs.hpp"
#include "db/users.hpp"
#include "textkit/utf8.hpp"

namespace kestrove {
namespace {

using testing::make_msg;
using testing::query_int;
using testing::raw_exec;

// The network and hub fields keep their defaults, so an area made here is plain and local. SetUp
// fills them in afterwards for the two networked areas.
Area make_area(std::string code, std::string name) {
  Area a;
  a.code = std::move(code);
  a.name = std::move(name);
  return a;
}

// Tests write to the message base directly through post, fill and sql, then go through the site
// with page and act, which send the sysop's cookie. What the site wrote is checked by reading the
// database again with stored or query_int, not by trusting the answered page.
class MsgAdminTest : public testing::MemberSiteTest {
 protected:
  // The order matters: the settings file must exist before load_config reads it, the groups must
  // be in the config before start takes it, and the account must exist before the login. A failed
  // ASSERT here keeps the test body from running, so no test goes on without a session.
  void SetUp() override {
    std::ofstream(dir / "kestrove.toml") << "[bbs]\nsysop = \"Opal\"\n";
    Config c = load_config(dir);
    Group local;
    local.name = "Local";
    // EMPTY starts without rows, which lets the move test see the first number given out in an
    // area. Private mail is not configured here at all, yet the pages list it under the code MAIL.
    local.area = {make_area("GENERAL", "General"), make_area("EMPTY", "Empty")};
    Area net = make_area("FIDO", "Fido");
    net.ftn_network = "fidonet";
    // The tag deliberately equals the code of the local GENERAL area, while this area's own code
    // is FIDO. The overview must therefore show the tag beside the network name and not mix up the
    // two areas.
    net.ftn_tag = "GENERAL";
    Area qwk = make_area("HUBBED", "Hubbed");
    qwk.qwk_hub = "HUB";
    qwk.qwk_conf = 12;
    local.area.push_back(net);
    local.area.push_back(qwk);
    c.groups = {local};
    start(std::move(c));
    server->features = testing::full_features();
    // Opal's level of 99 is above that of the other accounts, so the access string LEVEL 99 meets
    // nobody else. The bulk mail tests lean on that to get an empty list of recipients.
    sysop = create_user(db, "Opal", "pw-sysop1", 99, 60);
    HttpResponse r = send("POST", "/admin/login", "", "alias=Opal&password=pw-sysop1");
    ASSERT_EQ(r.status, 303u);
    auto v = r.headers.get("Set-Cookie");
    // Only the name=value pair before the first semicolon belongs in a request's Cookie header;
    // the attributes after it are for the browser.
    cookie = std::string(v->substr(0, v->find(';')));
  }

  // Use the returned message, not the one built here: it carries the id and the number given on
  // posting, which the routes and the log lines need.
  Msg post(std::string area, std::string subject, std::string body = "hello") {
    Msg m = make_msg(std::move(area), std::move(subject));
    m.body = std::move(body);
    return post_msg(db, m);
  }
  // `count` messages numbered from `first` in the area, one second apart.
  void fill(const std::string& area, int first, int count, const std::string& subject = "subject ") {
    // The rows go in by SQL so that the caller picks the numbers. The recursion starts at `first`
    // and adds one while i is below first + count - 1, so 1 and 50 give exactly 1 to 50. Dates
    // rise with the numbers, so newest by date and highest by number agree. Area and subject are
    // pasted into quoted SQL text and must not hold a single quote.
    raw_exec(db.path(),
             fmt::format("WITH RECURSIVE n(i) AS (SELECT {0} UNION ALL SELECT i+1 FROM n WHERE i<{1}) INSERT INTO "
                         "msgs (area, num, from_name, from_user, to_name, to_user, subject, date, tz, body, reply_to, "
                         "msgid, reply_msgid, origin, from_net, to_net, private, read, deleted, extra, imported, "
                         "ftn_exported, qwk_exported) SELECT '{2}', i, 'Writer', 0, 'All', 0, '{3}' || i, "
                         "1700000000 + i, 0, 'body of ' || i, 0, '<' || i || '>', '', 'local', '', '', 0, 0, 0, '', "
                         "0, 0, 0 FROM n",
                         first, first + count - 1, area, subject));
  }
  std::string page(const std::string& target) { return get(target, cookie); }
  // A refused or failed action also answers 200, with a note on the page, so a passing status says
  // nothing about success. Callers must look for the note in the returned body.
  std::string act(const std::string& target, const std::string& body) {
    HttpResponse r = send("POST", target, cookie, body);
    EXPECT_EQ(r.status, 200u) << target << " " << body;
    return r.body;
  }
  // The id must exist, because the result is dereferenced unchecked. Deleted and held rows are
  // found as well, which the tests of gone messages rely on.
  Msg stored(int64_t id) { return *msg_by_id(db, id); }
  void sql(const std::string& text) { raw_exec(db.path(), text); }
  static std::vector<int64_t> row_numbers(const std::string& page) {
    std::vector<int64_t> out;
    // Area pages start a row with the message number, while search results put the area's name
    // before it. The optional first cell covers the second form: a row starting with the cells
    // Empty and 600 yields 600. That cell may not begin with a digit, so a number in first place
    // is never skipped as a name.
    static const std::regex row("<tr>(?:<td>[^<0-9][^<]*</td>)?<td>(\\d+)</td>");
    for (auto it = std::sregex_iterator(page.begin(), page.end(), row); it != std::sregex_iterator(); ++it)
      out.push_back(std::stoll((*it)[1]));
    return out;
  }

  User sysop;
  std::string cookie;
};

// ---- Pieces ---------------------------------------------------------------------------

TEST(MsgAdminPieces, TheSeparatorOfTheStoredTextIsKeptAndTheEndTrimmed) {
  // `stored` only decides the separator, `form` is the text as a browser posts it, and `want` is
  // what should be written back.
  struct Case {
    std::string stored, form, want;
  };
  // A stored text without any line break gives no hint, so CR LF is used. With "one\rtwo" stored
  // the separator is a lone CR, and the posted "a\r\nb" becomes "a\rb".
  const Case cases[] = {
      {"one\r\ntwo", "a\r\nb", "a\r\nb"},
      {"one\rtwo", "a\r\nb", "a\rb"},
      {"one\ntwo", "a\r\nb", "a\nb"},
      {"single line", "a\r\nb", "a\r\nb"},
      {"", "a\nb", "a\r\nb"},
      // CR LF wins over a lone CR elsewhere in the text.
      {"x\ry\r\nz", "a\nb", "a\r\nb"},
      // Trailing blank lines and spaces go; leading white space stays.
      {"one\ntwo", "  a\r\nb  \r\n\r\n   \r\n", "  a\nb"},
      {"one\ntwo", "\r\n\r\n", ""},
      // A CR inside a line is the text's own.
      {"one\ntwo", "a\rb\r\n", "a\rb"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(msg_text_from_form(c.form, msg_line_separator(c.stored)), c.want) << c.stored << " / " << c.form;
}

// Both functions turn CR LF and a lone CR into LF. They differ in the 0x01 byte: the shown text
// spells it as the two characters ^A, while the edit text keeps the byte so that saving can put it
// back.
TEST(MsgAdminPieces, ShownAndEditTexts) {
  EXPECT_EQ(msg_shown_text("\x01hBold\r\nnext\rlast\n"), "^AhBold\nnext\nlast\n");
  EXPECT_EQ(msg_edit_text("\x01hBold\r\nnext\rlast\n"), "\x01hBold\nnext\nlast\n");
}

// ---- Pages ----------------------------------------------------------------------------

TEST_F(MsgAdminTest, EveryRouteWantsASignedInSysop) {
  // A real message is needed, so that a route which skipped the login check would have something
  // to change and the checks at the end would notice.
  const Msg m = post("GENERAL", "Hi");
  const std::pair<std::string, std::string> routes[] = {
      {"GET", "/admin/messages"},
      {"GET", "/admin/messages/area?a=GENERAL"},
      {"GET", fmt::format("/admin/messages/view?id={}", m.id)},
      {"POST", "/admin/messages/save"},
      {"POST", "/admin/messages/delete"},
      {"POST", "/admin/messages/move"},
      {"GET", "/admin/messages/search?q=Hi"},
      {"GET", "/admin/bulkmail"},
      {"POST", "/admin/bulkmail"},
  };
  const std::string mia_cookie = login("Mia", "pw-mia1");
  for (const auto& [method, target] : routes) {
    // One form serves the three message actions: save reads the subject and body, move reads the
    // target, and delete needs the id.
    const std::string body = fmt::format("id={}&subject=x&body=y&to=EMPTY", m.id);
    // An ordinary member's valid session must be turned away just like no session at all.
    for (const std::string& who : {std::string(), mia_cookie}) {
      HttpResponse r = send(method, target, who, body);
      // The pages answer a visitor without rights with the login form and status 200, so only the
      // body tells that the request was refused.
      EXPECT_EQ(r.status, 200u) << target;
      EXPECT_TRUE(has(r.body, "Sysop log in")) << target;
    }
  }
  EXPECT_EQ(stored(m.id).subject, "Hi");
  EXPECT_FALSE(stored(m.id).deleted);
  // The count is fetched by script, which could not use a login page. It gets a 403 with a fixed
  // body instead.
  HttpResponse count = send("GET", "/admin/bulkmail/count?ars=", mia_cookie);
  EXPECT_EQ(count.status, 403u);
  EXPECT_EQ(count.body, std::string(kScriptLoggedOut));
}

TEST_F(MsgAdminTest, RequestsThatDoNotDecodeAreRefusedFirst) {
  const Msg m = post("GENERAL", "Hi");
  // Query strings that do not decode give 400, and posted forms give 422. The cases cover a
  // missing field, a value that is not a number and a field given twice.
  const std::tuple<std::string, std::string, std::string, unsigned> cases[] = {
      {"GET", "/admin/messages/area", "", 400},
      {"GET", "/admin/messages/area?a=GENERAL&before=x", "", 400},
      {"GET", "/admin/messages/view?id=abc", "", 400},
      {"GET", "/admin/messages/view?id=1&id=2", "", 400},
      {"POST", "/admin/messages/save", fmt::format("id={}&subject=x", m.id), 422},
      {"POST", "/admin/messages/move", fmt::format("id={}", m.id), 422},
      {"POST", "/admin/bulkmail", "ars=&subject=x", 422},
  };
  for (const auto& [method, target, body, status] : cases)
    EXPECT_EQ(send(method, target, cookie, body).status, status) << target << " " << body;
  // The refused save did carry a subject, so this shows that an incomplete form is not applied in
  // part.
  EXPECT_EQ(stored(m.id).subject, "Hi");
}

TEST_F(MsgAdminTest, TheOverviewCountsLiveMessagesAndShowsNetworks) {
  post("GENERAL", "one");
  const Msg gone = post("GENERAL", "two");
  const Msg held = post("GENERAL", "three");
  // Three messages were posted; one is deleted and one held here, which leaves the count of 1
  // expected below.
  delete_msg(db, gone.id);
  hold_msg(db, held.id);
  post("MAIL", "private");
  const std::string p = page("/admin/messages");
  EXPECT_TRUE(has(p, "<td>GENERAL</td><td>1</td><td></td>")) << p;
  EXPECT_TRUE(has(p, "<td>FIDO</td><td>0</td><td>fidonet GENERAL</td>"));
  EXPECT_TRUE(has(p, "<td>HUBBED</td><td>0</td><td>QWK HUB #12</td>"));
  EXPECT_TRUE(has(p, "<a href=\"/admin/messages/area?a=MAIL\">Private mail</a></td><td>MAIL</td><td>1</td>"));
  EXPECT_TRUE(has(p, "<a href=\"/admin/bulkmail\">Bulk mail</a>"));
  // Counts that can't be read say so, never 0.
  sql("ALTER TABLE msg_areas RENAME TO msg_areas_gone");
  const std::string unread = page("/admin/messages");
  EXPECT_TRUE(has(unread, "<td>GENERAL</td><td><span class=\"bad\">not read</span></td>")) << unread;
  EXPECT_TRUE(has(unread, "<td>MAIL</td><td><span class=\"bad\">not read</span></td>")) << unread;
  sql("ALTER TABLE msg_areas_gone RENAME TO msg_areas");
}

TEST_F(MsgAdminTest, AreaPagesOfFiftyWithOlder) {
  fill("GENERAL", 1, 50);
  // Absent, zero and negative bounds all show the newest fifty.
  for (const std::string q : {"", "&before=0", "&before=-5"}) {
    // The area code is given in lower case on purpose. The lookup ignores case, and the links on
    // the page use the configured spelling GENERAL.
    const std::string p = page("/admin/messages/area?a=general" + q);
    const std::vector<int64_t> nums = row_numbers(p);
    // This has to be an ASSERT, since front and back on an empty vector are undefined.
    ASSERT_EQ(nums.size(), 50u) << q;
    EXPECT_EQ(nums.front(), 50);
    EXPECT_EQ(nums.back(), 1);
    EXPECT_TRUE(has(p, "<a href=\"/admin/messages/area?a=GENERAL&amp;before=1\">Older</a> &middot; "
                       "<a href=\"/admin/messages\">All areas</a>"))
        << q;
  }
  // The bound is exclusive and the Older link passes on the lowest number shown. A full page
  // offers the link even when nothing lies below it, so an area of exactly fifty leads to this
  // empty page.
  const std::string older = page("/admin/messages/area?a=GENERAL&before=1");
  EXPECT_TRUE(has(older, "No messages."));
  EXPECT_FALSE(has(older, "Older"));
  EXPECT_TRUE(has(older, "<a href=\"/admin/messages\">All areas</a>"));
  // A page of 49 has no Older link; a bound lists below it.
  const std::string part = page("/admin/messages/area?a=GENERAL&before=50");
  EXPECT_EQ(row_numbers(part).size(), 49u);
  EXPECT_FALSE(has(part, "Older"));
}

TEST_F(MsgAdminTest, AreaPagesOfMailUnknownAreasAndEmptySubjects) {
  post("MAIL", "   ");
  // The mixed-case Mail must still be recognised as private mail.
  const std::string mail = page("/admin/messages/area?a=Mail");
  EXPECT_TRUE(has(mail, "<h2>Private mail</h2>"));
  EXPECT_TRUE(has(mail, ">(no subject)</a>"));
  // An unknown area answers with the overview and a note, so the sysop lands on a list to choose
  // from.
  const std::string none = page("/admin/messages/area?a=NOPE");
  EXPECT_TRUE(has(none, "<p class=\"bad\">There is no such message area.</p>"));
  EXPECT_TRUE(has(none, "<h2>Message areas</h2>"));
}

TEST_F(MsgAdminTest, SearchKeepsWildcardsCapsAtFiveHundredAndFindsMail) {
  post("GENERAL", "axxb here");
  post("MAIL", "A_B private");
  // The query decodes to a%b with a space on either side. The spaces are trimmed, but the percent
  // sign stays a wildcard: it matches the xx in axxb and the underscore in A_B, which makes two.
  // Taken literally it would match neither.
  std::string p = page("/admin/messages/search?q=%20a%25b%20");
  EXPECT_TRUE(has(p, "value=\"a%b\""));
  EXPECT_TRUE(has(p, "<p class=\"muted\">2 found.</p>")) << p;
  EXPECT_TRUE(has(p, "<td>Private mail</td>"));
  EXPECT_TRUE(has(p, ">axxb here</a>"));

  fill("EMPTY", 1, 600, "needle ");
  p = page("/admin/messages/search?q=NEEDLE");
  EXPECT_TRUE(has(p, "<p class=\"muted\">500 found (the newest 500).</p>"));
  const std::vector<int64_t> nums = row_numbers(p);
  // With numbers 1 to 600 and a cap of 500, the newest are 600 down to 101. If the cap cut the
  // wrong end, the front and back checks would fail.
  ASSERT_EQ(nums.size(), 500u);
  EXPECT_EQ(nums.front(), 600);  // newest first
  EXPECT_EQ(nums.back(), 101);

  p = page("/admin/messages/search?q=nothing-like-it");
  EXPECT_TRUE(has(p, "<p class=\"muted\">0 found.</p>"));
  EXPECT_FALSE(has(p, "<table>"));
  // A query of spaces counts as no query: the page shows the form alone, without a line saying
  // that 0 were found.
  p = page("/admin/messages/search?q=%20%20");
  EXPECT_FALSE(has(p, "found"));
  EXPECT_TRUE(has(p, "<h2>Search all areas</h2>"));
}

// ---- Text from outside ------------------------------------------------------------------

// Whether a page holds a control character a terminal would act on: C0
// but TAB, LF and a CR LF, DEL, C1 in UTF-8, or a byte that is not UTF-8 at all.
std::string controls_in(std::string_view page) {
  std::string found;
  for (size_t i = 0; i < page.size(); ++i) {
    // A plain char may be signed, which would make bytes from 0x80 up negative and so smaller than
    // 0x20. The cast keeps the range checks below right.
    const auto b = uint8_t(page[i]);
    const bool line_end = b == '\r' && i + 1 < page.size() && page[i + 1] == '\n';
    if ((b < 0x20 && b != '\t' && b != '\n' && !line_end) || b == 0x7F) found += fmt::format("{:02X} at {}; ", b, i);
    // In UTF-8 the C1 controls U+0080 to U+009F are the byte 0xC2 followed by 0x80 to 0x9F. The
    // upper limit matters, because 0xC2 0xA0 is an ordinary no-break space.
    if (b == 0xC2 && i + 1 < page.size() && uint8_t(page[i + 1]) >= 0x80 && uint8_t(page[i + 1]) <= 0x9F)
      found += fmt::format("C1 at {}; ", i);
  }
  // A lone 0x9B slips past the checks in the loop. It is a continuation byte without a lead byte,
  // so the validity check finds it.
  if (!textkit::utf8_valid(page)) found += "not UTF-8";
  return found;
}

TEST_F(MsgAdminTest, ControlCharactersFromOutsideReachNoPage) {
  // A FidoNet message and a netmail whose subject and from-name carry what
  // a terminal acts on, for a page fetched with curl: a clear screen, BEL,
  // OSC 52 (which writes the reader's clipboard), the C1 CSI in UTF-8 and
  // as a lone byte. Each page that shows them shows the text without the
  // control characters; the member pages and the sysop's alike.
  struct Case {
    const char* what;
    std::string hostile;
    // Only the control bytes go. The printable rest of a sequence, such as [2J, stays in the text
    // and is expected on the page.
    std::string shown;
    const char* word;  // searched for
  };
  // Some literals are split in two because a hex escape takes in as many hex digits as follow.
  // Written in one piece, the 31 after \x9B would become part of the escape.
  const Case cases[] = {
      {"ESC and BEL", "Tide\x1b[2J\x07 chart", "Tide[2J chart", "Tide"},
      {"OSC 52", "Buoy\x1b]52;c;cm0gLXJmIH4=\x07 list", "Buoy]52;c;cm0gLXJmIH4= list", "Buoy"},
      {"C1 CSI", "Reef\xC2\x9B" "31m red", "Reef31m red", "Reef"},
      {"lone C1 byte", "Cove\x9B" "1m bold", "Cove1m bold", "Cove"},
  };
  // The member pages need a session of their own, apart from the one for the admin pages. It is
  // Opal's as well, because the mail below is addressed to her and must open for its reader.
  const std::string member = login("Opal", "pw-sysop1");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The prefixes S and F tell the subject from the sender's name. Without them a page that
    // cleaned and showed only one of the two would pass both checks.
    Msg echo = make_msg("FIDO", "S " + c.hostile);
    echo.from_name = "F " + c.hostile;
    echo.from_net = "1:2/3";
    echo = post_msg(db, echo);
    Msg mail = make_msg("MAIL", "S " + c.hostile, 0);
    mail.from_name = "F " + c.hostile;
    mail.from_net = "2:250/1";
    mail.to_user = sysop.id;
    mail = post_msg(db, mail);
    struct Shown {
      std::string target;
      const std::string& cookie;
      bool titled;  // the subject is the page's title
    };
    const Shown pages[] = {
        {"/bbs/area?a=FIDO", member, false},
        {fmt::format("/bbs/read?a=FIDO&n={}", echo.num), member, true},
        {"/bbs/mail", member, false},
        {fmt::format("/bbs/mail/read?id={}", mail.id), member, true},
        {"/admin/messages/area?a=FIDO", cookie, false},
        {"/admin/messages/area?a=MAIL", cookie, false},
        {fmt::format("/admin/messages/view?id={}", echo.id), cookie, false},
        {fmt::format("/admin/messages/view?id={}", mail.id), cookie, false},
        {std::string("/admin/messages/search?q=") + c.word, cookie, false},
    };
    for (const Shown& p : pages) {
      const std::string body = get(p.target, p.cookie);
      EXPECT_EQ(controls_in(body), "") << p.target;
      EXPECT_TRUE(has(body, "S " + c.shown)) << p.target << "\n" << body;
      EXPECT_TRUE(has(body, "F " + c.shown)) << p.target;
      if (p.titled) {
        EXPECT_TRUE(has(body, "<title>S " + c.shown)) << p.target;
      }
    }
    // The lists of areas and the member's start page show no such byte either.
    for (const auto& [target, who] : {std::pair<std::string, std::string>{"/bbs", member},
                                      {"/bbs/msgs", member}, {"/admin/messages", cookie}})
      EXPECT_EQ(controls_in(get(target, who)), "") << target;
  }
}

// ---- One message ------------------------------------------------------------------------

TEST_F(MsgAdminTest, TheMessagePageShowsCodesAsCaretsAndKeepsThemForEditing) {
  Msg m = make_msg("FIDO", "Hello <you>");
  m.body = "\x01hBright\r\nnext";
  m.from_net = "1:2/3";
  m = post_msg(db, m);
  const std::string p = page(fmt::format("/admin/messages/view?id={}", m.id));
  EXPECT_TRUE(has(p, "<h2>Hello &lt;you&gt;</h2>"));
  // The number is 1 because this is the first message in FIDO. A sender from a network has the
  // address in brackets after the name.
  EXPECT_TRUE(has(p, "In <a href=\"/admin/messages/area?a=FIDO\">Fido</a>, message 1 &middot; from Alice (1:2/3) to "
                     "All &middot; "));
  EXPECT_TRUE(has(p, "<pre style=\"white-space:pre-wrap\">^AhBright\nnext</pre>"));
  // An HTML parser drops a newline that directly follows the textarea tag. The page writes one of
  // its own, so that a body starting with an empty line would not lose it.
  EXPECT_TRUE(has(p, "<textarea name=\"body\" rows=\"16\" cols=\"80\">\n\x01hBright\nnext</textarea>"));
  // Every other configured area is offered, never its own or private mail.
  EXPECT_TRUE(has(p, "value=\"GENERAL\""));
  EXPECT_FALSE(has(p, "<option value=\"FIDO\""));
  EXPECT_FALSE(has(p, "value=\"MAIL\""));
  // The script's quotes are escaped because the call sits inside a quoted attribute.
  EXPECT_TRUE(has(p, "onsubmit=\"return confirm(&quot;Delete this message?&quot;)\""));
}

TEST_F(MsgAdminTest, SaveKeepsEachTextsLineEndsAndNamesTheChanges) {
  struct Case {
    std::string stored_body, subject, form_body, note, stored_after, log_words;
  };
  // Texts are compared after the posted one has been given the stored separator and trimmed at the
  // end, so the first case counts as unchanged. In the "keep" case only trailing blank lines
  // differ: the stored body does lose them, but the log names the subject alone.
  const Case cases[] = {
      {"one\r\ntwo", "Topic", "one\r\ntwo\r\n  \r\n", "Nothing changed.", "one\r\ntwo", ""},
      {"one\rtwo", "Topic", "one\r\nTWO", "Saved.", "one\rTWO", "text"},
      {"one\ntwo", "Topic", "one\r\nTWO", "Saved.", "one\nTWO", "text"},
      {"single", "Topic", "a\r\nb", "Saved.", "a\r\nb", "text"},
      {"keep\r\n\r\n", "New topic", "keep", "Saved.", "keep", "subject"},
      {"one", " Other ", "two", "Saved.", "two", "subject and text"},
      // Codes come back from the edit box as they went in.
      {"\x01hcode\r\nline", "Topic", "\x01hcode\r\nline", "Nothing changed.", "\x01hcode\r\nline", ""},
  };
  for (const auto& c : cases) {
    const Msg m = post("GENERAL", "Topic", c.stored_body);
    // The count is taken before the save, so that a save without changes can be shown to add no
    // log line.
    const size_t logs = log_texts().size();
    const std::string p = act("/admin/messages/save",
                              fmt::format("id={}&subject={}&body={}", m.id, url_encode_component(c.subject),
                                          url_encode_component(c.form_body)));
    EXPECT_TRUE(has(p, "<p class=\"ok\">" + c.note + "</p>")) << c.form_body;
    EXPECT_EQ(stored(m.id).body, c.stored_after) << c.form_body;
    if (c.log_words.empty()) {
      EXPECT_EQ(log_texts().size(), logs);
    } else {
      // The log is read newest first, so front is the line this save wrote.
      EXPECT_EQ(log_texts().front(), fmt::format("web: Opal edited the {} of message {} in GENERAL (from Alice)",
                                                 c.log_words, m.num));
    }
  }
}

TEST_F(MsgAdminTest, ASubjectOfSpacesIsStoredEmpty) {
  const Msg m = post("GENERAL", "Topic", "text");
  // The three plus signs decode to three spaces. They are stored as an empty subject, which the
  // list then shows with its placeholder.
  act("/admin/messages/save", fmt::format("id={}&subject=+++&body=text", m.id));
  EXPECT_EQ(stored(m.id).subject, "");
  EXPECT_TRUE(has(page("/admin/messages/area?a=GENERAL"), ">(no subject)</a>"));
}

TEST_F(MsgAdminTest, AGoneMessageIsGoneOnEveryRoute) {
  const std::string routes[] = {"view", "save", "delete", "move"};
  // How a message is gone: deleted, held or never there; and one unreadable.
  const std::string kinds[] = {"deleted", "held", "missing", "error"};
  for (const std::string& kind : kinds) {
    const Msg m = post("GENERAL", "Topic", "text");
    // This copy may be swapped for an id that does not exist, while m.id still names the real row,
    // so the checks after the loop can prove that it was left alone.
    int64_t id = m.id;
    if (kind == "deleted") delete_msg(db, id);
    if (kind == "held") hold_msg(db, id);
    if (kind == "missing") id = 999999;
    // Without the column the query for a message fails, which makes a read error and not an empty
    // result.
    if (kind == "error") sql("ALTER TABLE msgs RENAME COLUMN extra TO extra_gone");
    for (const std::string& route : routes) {
      const std::string form = fmt::format("id={}&subject=New&body=new&to=EMPTY", id);
      const HttpResponse r = route == "view" ? send("GET", fmt::format("/admin/messages/view?id={}", id), cookie)
                                             : send("POST", "/admin/messages/" + route, cookie, form);
      if (kind == "error") {
        // One that can't be read is not gone: the page says it could not be read.
        EXPECT_EQ(r.status, 500u) << route;
        EXPECT_TRUE(has(r.body, "Could not be read")) << route << r.body;
        EXPECT_FALSE(has(r.body, "That message is gone.")) << route;
        continue;
      }
      EXPECT_EQ(r.status, 200u) << kind << " " << route;
      EXPECT_TRUE(has(r.body, "<p class=\"bad\">That message is gone.</p>")) << kind << " " << route;
      EXPECT_TRUE(has(r.body, "<h2>Message areas</h2>")) << kind << " " << route;
    }
    // The column must have its name back before stored reads the row on the next line.
    if (kind == "error") sql("ALTER TABLE msgs RENAME COLUMN extra_gone TO extra");
    const Msg after = stored(m.id);
    EXPECT_EQ(after.subject, "Topic") << kind;
    EXPECT_EQ(after.area, "GENERAL") << kind;
    // The column holds more than a yes or no: 0 is a live message, 1 a deleted one and 2 a held
    // one. A route that acted on a held message would show up as a changed value here.
    EXPECT_EQ(query_int(db, fmt::format("SELECT deleted FROM msgs WHERE id={}", m.id)),
              kind == "deleted" ? 1 : kind == "held" ? 2 : 0)
        << kind;
  }
  for (const auto& t : log_texts())
    for (const char* verb : {" edited ", " moved ", " deleted "}) EXPECT_FALSE(has(t, verb)) << t;
}

TEST_F(MsgAdminTest, MovesNumberAtTheEndOfTheTarget) {
  fill("FIDO", 1, 3);
  // The deleted row keeps its number. A move that looked only at live messages would hand out 3 a
  // second time, where 4 is right.
  sql("UPDATE msgs SET deleted=1 WHERE area='FIDO' AND num=3");
  struct Case {
    std::string to, note;
    std::string area_after;
    int64_t num_after;
  };
  // A num_after of 0 marks a move that must be refused. The target may be typed in any case, as
  // the lower-case "empty" shows.
  const Case cases[] = {
      {"empty", "Moved to EMPTY as message 1.", "EMPTY", 1},   // no rows yet
      {"FIDO", "Moved to FIDO as message 4.", "FIDO", 4},      // above the deleted highest
      {"MAIL", "Pick an area.", "GENERAL", 0},                  // private mail is no target
      {"NOPE", "Pick an area.", "GENERAL", 0},
      {"", "Pick an area.", "GENERAL", 0},
  };
  for (const auto& c : cases) {
    Msg m = make_msg("GENERAL", "Moving");
    // Any value but 0 will do. A move has to clear this link, while the msgid checked below must
    // survive.
    m.reply_to = 7;
    m = post_msg(db, m);
    const std::string p = act("/admin/messages/move", fmt::format("id={}&to={}", m.id, c.to));
    const bool moved = c.num_after != 0;
    EXPECT_TRUE(has(p, fmt::format("<p class=\"{}\">{}</p>", moved ? "ok" : "bad", c.note))) << c.to;
    const Msg after = stored(m.id);
    EXPECT_EQ(after.area, c.area_after) << c.to;
    if (moved) {
      EXPECT_EQ(after.num, c.num_after);
      EXPECT_EQ(after.reply_to, 0);
      EXPECT_EQ(after.msgid, m.msgid);
      // The log gives the number the message had before the move, since that is the one that
      // belongs with GENERAL.
      EXPECT_EQ(log_texts().front(), fmt::format("web: Opal moved message {} from GENERAL to {}", m.num, c.area_after));
      // The page shows it where it is now.
      EXPECT_TRUE(has(p, fmt::format("/admin/messages/area?a={}\"", c.area_after)));
    } else {
      EXPECT_EQ(after.num, m.num);
    }
  }
}

TEST_F(MsgAdminTest, DeleteMarksTheRowAndAnswersTheOverview) {
  const Msg m = post("GENERAL", "Bye");
  const std::string p = act("/admin/messages/delete", fmt::format("id={}", m.id));
  EXPECT_TRUE(has(p, fmt::format("<p class=\"ok\">Message {} in GENERAL deleted.</p>", m.num)));
  // The answer is the overview because the message's own page would now say that it is gone.
  EXPECT_TRUE(has(p, "<h2>Message areas</h2>"));
  EXPECT_EQ(query_int(db, fmt::format("SELECT deleted FROM msgs WHERE id={}", m.id)), 1);
  EXPECT_EQ(log_texts().front(), fmt::format("web: Opal deleted Alice's message {} in GENERAL", m.num));
}

TEST_F(MsgAdminTest, WriteFailuresAreShownAndNotLogged) {
  const Msg m = post("GENERAL", "Topic", "text");
  // Save, delete and move all end in an UPDATE of the message's row, so one trigger makes each of
  // them fail while reading still works.
  sql("CREATE TRIGGER refuse BEFORE UPDATE ON msgs BEGIN SELECT RAISE(ABORT, 'disk is full'); END");
  const size_t logs = log_texts().size();
  const std::pair<std::string, std::string> cases[] = {
      {"save", "Not saved: "}, {"delete", "Not deleted: "}, {"move", "Not moved: "}};
  for (const auto& [route, prefix] : cases) {
    const std::string p = act("/admin/messages/" + route, fmt::format("id={}&subject=New&body=new&to=EMPTY", m.id));
    EXPECT_TRUE(has(p, "<p class=\"bad\">" + prefix)) << route;
    EXPECT_TRUE(has(p, "disk is full")) << route;
    EXPECT_TRUE(has(p, "<h2>Topic</h2>")) << route;  // the stored message again
    // A failed save keeps the edit as typed in its form.
    if (route == "save") {
      EXPECT_TRUE(has(p, "name=\"subject\" value=\"New\"")) << p;
      EXPECT_TRUE(has(p, "cols=\"80\">\nnew</textarea>")) << p;
    }
  }
  // None of the three failed actions may leave a line that claims it happened.
  EXPECT_EQ(log_texts().size(), logs);
}

// ---- Bulk mail -------------------------------------------------------------------------

TEST_F(MsgAdminTest, TheCountLeavesOutTheSysopGuestsAndDeletedUsers) {
  User guest = create_user(db, "Guest", "pw-guest1", 50, 60);
  // The restriction letter G is what makes an account a guest; the name plays no part.
  sql(fmt::format("UPDATE users SET restrict_='G' WHERE id={}", guest.id));
  User gone = create_user(db, "Gone", "pw-gone1", 50, 60);
  sql(fmt::format("UPDATE users SET deleted=1 WHERE id={}", gone.id));
  create_user(db, "Cy", "pw-cy1", 60, 60);
  HttpResponse r = send("GET", "/admin/bulkmail/count?ars=", cookie);
  EXPECT_EQ(r.status, 200u);
  // The three are Cy and two accounts that the base fixture already has. Opal, the guest and the
  // deleted user are left out.
  EXPECT_EQ(r.body, "{\"n\":3,\"ok\":true}");
  EXPECT_EQ(*r.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(*r.headers.get("Cache-Control"), "no-store");
  // LEVEL 60 asks for at least that level. Opal's 99 meets it too, but she is left out, so Cy
  // alone remains.
  EXPECT_EQ(send("GET", "/admin/bulkmail/count?ars=LEVEL%2060", cookie).body, "{\"n\":1,\"ok\":true}");
  // The open bracket makes the access string unreadable. The script then gets an error text with
  // ok set to false instead of a count.
  r = send("GET", "/admin/bulkmail/count?ars=LEVEL%20(", cookie);
  EXPECT_TRUE(r.body.starts_with("{\"error\":\"That access string doesn't work: ")) << r.body;
  EXPECT_TRUE(r.body.ends_with(",\"ok\":false}"));
  EXPECT_EQ(send("GET", "/admin/bulkmail/count?ars=a&ars=b", cookie).status, 400u);

  const std::string p = page("/admin/bulkmail");
  EXPECT_TRUE(has(p, "<span id=\"count\" class=\"ok\">This matches 3 users.</span>"));
}

TEST_F(MsgAdminTest, SendChecksInOrderAndKeepsTheInput) {
  struct Case {
    std::string ars, subject, body, note;
  };
  // Each case fails the first check it breaks, even when later ones fail too.
  const Case cases[] = {
      {"LEVEL (", "", "", "That access string doesn't work: "},
      {"", "   ", "", "Give it a subject."},
      {"LEVEL 99", "Hi", "\r\n  \r\n", "The message is empty."},
      {"LEVEL 99", "Hi", "Hello", "Nobody matches that access string."},  // only the sysop
  };
  for (const auto& c : cases) {
    const std::string p =
        act("/admin/bulkmail", fmt::format("ars={}&subject={}&body={}", url_encode_component(c.ars),
                                           url_encode_component(c.subject), url_encode_component(c.body)));
    EXPECT_TRUE(has(p, "<p class=\"bad\">" + c.note)) << c.note << p;
    // The access string has to come back in the form, so that a mistake can be corrected without
    // typing it again.
    EXPECT_TRUE(has(p, "value=\"" + c.ars + "\"")) << c.note;
  }
  // Nothing may be posted by a send that fails a check.
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM msgs"), 0);
}

TEST_F(MsgAdminTest, SendPostsOneMailEachAndEmptiesTheForm) {
  create_user(db, "Cy", "pw-cy1", 60, 60);
  // The plus signs decode to spaces around both values. They are trimmed, as the stored subject
  // and the log line below show.
  const std::string p = act("/admin/bulkmail", "ars=+LEVEL+50+&subject=+News+&body=Hello%0D%0Aall");
  EXPECT_TRUE(has(p, "<p class=\"ok\">Sent to 3 users.</p>")) << p;
  EXPECT_TRUE(has(p, "id=\"ars\" name=\"ars\" value=\"\""));
  // With the form emptied, the count is that of an empty access string again. It is 3 here as
  // well, because all of the recipients meet LEVEL 50.
  EXPECT_TRUE(has(p, "This matches 3 users."));
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM msgs WHERE area='MAIL' AND subject='News' AND from_name='Opal'"), 3);
  // The sender gets no copy, although her level meets the access string.
  EXPECT_EQ(query_int(db, fmt::format("SELECT COUNT(*) FROM msgs WHERE to_user={}", sysop.id)), 0);
  EXPECT_EQ(log_texts().front(), "Opal sent bulk mail \"News\" to 3 users meeting LEVEL 50");
}

TEST_F(MsgAdminTest, APostingFailureStopsTheSend) {
  create_user(db, "Cy", "pw-cy1", 60, 60);
  // The trigger refuses the mail to Cy alone, so the other two recipients could be written. That
  // makes the final count of 0 meaningful: it holds only if their mails are rolled back too.
  sql("CREATE TRIGGER refuse BEFORE INSERT ON msgs WHEN NEW.to_name = 'Cy' BEGIN SELECT RAISE(ABORT, 'no room'); "
      "END");
  const std::string p = act("/admin/bulkmail", "ars=&subject=News&body=Hello");
  EXPECT_TRUE(has(p, "<p class=\"bad\">Stopped: ")) << p;
  EXPECT_TRUE(has(p, "no room"));
  // After a failure the form keeps its input, unlike after a successful send, so the sysop can try
  // again.
  EXPECT_TRUE(has(p, "value=\"News\""));
  EXPECT_FALSE(has(p, "Sent to"));
  // The mails go in batches, each one transaction: this batch is not half kept.
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM msgs WHERE area='MAIL'"), 0);
}

}  // namespace
}  // namespace kestrove
