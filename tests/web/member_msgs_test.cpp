// The member pages over a real message base, through the site's router on
// fake time: home and who's on, the area list, one area page by page, the
// reader and its pointers, the jump to new messages, "Mark all read", and
// posting with its moderation, export, credits, reply links and hostile
// text.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <fstream>
#include <regex>

#include "base/blocking_pool.hpp"
#include "server/server.hpp"
#include "rules/msgs/msgbase.hpp"
#include "tests/support/db_fixture.hpp"
#include "tests/support/member_site.hpp"
#include "tests/support/term_support.hpp"
#include "web/member/helpers.hpp"
#include "web/member/member.hpp"
#include "web/member/pages.hpp"
#include "web/web.hpp"
#include "db/callers.hpp"
#include "db/msgs.hpp"
#include "db/readptrs.hpp"
#include "db/users.hpp"

namespace kestrove {
namespace {

using testing::make_msg;
using testing::make_temp_dir;
using testing::query_int;
using testing::raw_exec;
using testing::run_fake;
namespace asio = boost::asio;

// Sets code and name alone; the other fields keep the defaults of Area, so callers add moderation
// or network fields afterwards.
Area make_area(std::string code, std::string name) {
  Area a;
  a.code = std::move(code);
  a.name = std::move(name);
  return a;
}

// Each test starts on a site with two groups: "Local" with GENERAL, EMPTY, MOD and FIDO, which Mia
// can read, and "Staff" with SYSOPS, which she can't. The tests lean on those codes and on the
// five credits a post earns, so a change here reaches many expectations.
class MemberMsgsTest : public testing::MemberSiteTest {
 protected:
  // The toml file has to be written before load_config reads the directory. It sets the credits
  // only; the groups are built in code and put into the loaded config before start takes it over.
  void SetUp() override {
    std::ofstream(dir / "kestrove.toml") << "[credits]\nenabled = true\nper_post = 5\n";
    Config c = load_config(dir);
    Group local;
    // The angle brackets are there to be escaped: the pages must show this name as "Local
    // &lt;one&gt;".
    local.name = "Local <one>";
    local.description = "Ours";
    local.area = {make_area("GENERAL", "General"), make_area("EMPTY", "Empty")};
    Area mod = make_area("MOD", "Moderated");
    // With this rule a post by Mia is held for approval, while one by Sys at level 99 goes
    // straight in.
    mod.moderated = "LEVEL 10";
    local.area.push_back(mod);
    Area net = make_area("FIDO", "Fido");
    // The network fields are what the tests see again as "(networked)" in the area list, as the
    // note on the post form and as the "export" event after a post.
    net.ftn_network = "fidonet";
    net.ftn_tag = "FIDO_TEST";
    local.area.push_back(net);
    Group staff;
    staff.name = "Staff";
    // Level 90 keeps the group out of Mia's list and its area out of her reach, while Sys at 99
    // sees it.
    staff.level = 90;
    staff.area = {make_area("SYSOPS", "Sysops only")};
    c.groups = {local, staff};
    start(std::move(c));
  }

  // `count` messages numbered from `first` in the area.
  void fill(const std::string& area, int first, int count, int64_t from_user = 0) {
    // One statement writes the whole range, which keeps even 100001 rows practical. The recursive
    // part counts from `first` while i is below first + count - 1, so (1, 3) gives 1, 2 and 3.
    // `count` must be at least 1, because the starting row is inserted in any case. The rows don't
    // go through post_msg, and the area is spliced in as it stands, so it must be a plain code in
    // the spelling of the config.
    raw_exec(db.path(),
             "WITH RECURSIVE n(i) AS (SELECT " + std::to_string(first) + " UNION ALL SELECT i+1 FROM n WHERE i<" +
                 std::to_string(first + count - 1) +
                 ") INSERT INTO msgs (area, num, from_name, from_user, to_name, to_user, subject, date, tz, body, "
                 "reply_to, msgid, reply_msgid, origin, from_net, to_net, private, read, deleted, extra, imported, "
                 "ftn_exported, qwk_exported) SELECT '" +
                 area + "', i, 'Writer', " + std::to_string(from_user) +
                 ", 'All', 0, 'subject ' || i, 1700000000 + i, 0, 'body of ' || i, 0, '<' || i || '>', '', 'local', "
                 "'', '', 0, 0, 0, '', 0, 0, 0 FROM n");
  }
  // The numbers of the rows of an area page, in order.
  static std::vector<int> row_numbers(const std::string& page) {
    std::vector<int> out;
    // Matches a number cell only where it opens a table row, so other cells of class "num" are not
    // picked up. Being static, the pattern is compiled once and outlives the iterators, which
    // refer to it.
    static const std::regex row("<tr><td class=\"num\">(\\d+)</td>");
    for (auto it = std::sregex_iterator(page.begin(), page.end(), row); it != std::sregex_iterator(); ++it)
      out.push_back(std::stoi((*it)[1]));
    return out;
  }
};

// The empty third argument of send stands for a browser without a session. Such a visitor gets the
// log-in page with status 200 in place of the page asked for, not an error.
TEST_F(MemberMsgsTest, VisitorsGetTheLogInPage) {
  for (const char* target : {"/bbs", "/bbs/who", "/bbs/msgs", "/bbs/new", "/bbs/area?a=GENERAL",
                             "/bbs/read?a=GENERAL&n=1", "/bbs/post?a=GENERAL"}) {
    HttpResponse r = send("GET", target, "");
    EXPECT_EQ(r.status, 200u) << target;
    EXPECT_TRUE(has(r.body, "<title>Log in - ")) << target;
  }
  EXPECT_TRUE(has(send("POST", "/bbs/post", "", "a=GENERAL&subject=s&body=b").body, "<title>Log in - "));
  // The refused post must leave no row behind: the session is checked before anything is stored.
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM msgs"), 0);
}

// A page holds 40 rows, so 41 messages make the smallest area with a second page. The steps build
// on each other: reading message 41 moves the pointer, and the later views depend on where it
// stands.
TEST_F(MemberMsgsTest, PagingAnAreaAndItsPointer) {
  const std::string me = login("Mia", "pw-mia1");
  fill("GENERAL", 1, 41);
  // Nothing read: page 1, every row new, the pager with Next and Last.
  std::string p = get("/bbs/area?a=general", me);
  // No page is asked for, so the read pointer decides which one opens: with nothing read it is the
  // first. The lower-case code in the request is accepted, and the links come back with the code
  // as configured.
  EXPECT_EQ(row_numbers(p).size(), 40u);
  EXPECT_EQ(row_numbers(p).front(), 1);
  EXPECT_TRUE(has(p, "<a href=\"/bbs/read?a=GENERAL&amp;n=1\" class=\"new\">subject 1</a>"));
  EXPECT_TRUE(has(p, "<span class=\"muted\">Page 1 of 2</span> <a href=\"/bbs/area?a=GENERAL&amp;page=2\">Next</a>"));
  EXPECT_FALSE(has(p, ">First<"));
  EXPECT_TRUE(has(p, "<a href=\"/bbs/read?a=GENERAL&amp;n=1\">Read the new ones</a>"));
  EXPECT_TRUE(has(p, "<a href=\"/bbs/post?a=GENERAL\"><button>Post a message</button></a>"));
  EXPECT_TRUE(has(p, "<h2>General <span class=\"muted\">/ Local &lt;one&gt;</span></h2>"));

  // The 41st message: the last of the area, on page 2.
  p = get("/bbs/read?a=GENERAL&n=41", me);
  // Opening 41 directly sets the pointer to 41 although 1 to 40 were never opened. The pointer is
  // a high-water mark, not a record of single messages. With no later message here, the link
  // onward leads to the next area instead.
  EXPECT_TRUE(has(p, "message 41 of 41"));
  EXPECT_TRUE(has(p, "<a href=\"/bbs/read?a=GENERAL&amp;n=40\">&larr; Previous</a>"));
  EXPECT_TRUE(has(p, "<a href=\"/bbs/new\">Next area with new messages &rarr;</a>"));
  EXPECT_TRUE(has(p, "<a href=\"/bbs/area?a=GENERAL&amp;page=2\">List</a>"));
  EXPECT_EQ(get_lastread(db, mia.id, "GENERAL"), 41);
  // Reading an older one never lowers the pointer.
  p = get("/bbs/read?a=GENERAL&n=3", me);
  EXPECT_TRUE(has(p, "message 3 of 41"));
  EXPECT_EQ(get_lastread(db, mia.id, "GENERAL"), 41);
  p = get("/bbs/read?a=GENERAL&n=1", me);
  // The first message has no neighbour before it, so the link is left out altogether.
  EXPECT_FALSE(has(p, "Previous"));
  EXPECT_TRUE(has(p, "<a href=\"/bbs/read?a=GENERAL&amp;n=2\">Next &rarr;</a>"));
  EXPECT_TRUE(has(p, "<a href=\"/bbs/area?a=GENERAL&amp;page=1\">List</a>"));

  // Everything read: the last page, nothing new, no "Read the new ones".
  p = get("/bbs/area?a=GENERAL", me);
  // The same address as at the start now opens page 2, which holds the one message left over after
  // 40.
  EXPECT_EQ(row_numbers(p), std::vector<int>{41});
  EXPECT_FALSE(has(p, "class=\"new\""));
  EXPECT_FALSE(has(p, "Read the new ones"));
  EXPECT_TRUE(has(p, "<a href=\"/bbs/area?a=GENERAL&amp;page=1\">First</a>"));

  // `first_last` holds the numbers of the first and last row expected, which pins the page without
  // listing all its rows.
  struct Case {
    const char* query;
    std::vector<int> first_last;
  };
  // Page numbers out of range are pulled to the nearest page: 0 gives page 1, and 9 gives page 2.
  // 18446744073709551615 is the largest unsigned 64-bit number, so it still parses and also ends
  // on the last page.
  const Case pages[] = {{"page=0", {1, 40}}, {"page=9", {41, 41}}, {"page=18446744073709551615", {41, 41}}};
  for (const Case& c : pages) {
    auto rows = row_numbers(get(std::string("/bbs/area?a=GENERAL&") + c.query, me));
    // The check ends the test here if no rows came, since front and back below need at least one.
    ASSERT_FALSE(rows.empty()) << c.query;
    EXPECT_EQ((std::vector<int>{rows.front(), rows.back()}), c.first_last) << c.query;
  }
  // One more than the largest unsigned 64-bit number no longer parses, so it is a bad request and
  // is not pulled to the last page.
  EXPECT_EQ(send("GET", "/bbs/area?a=GENERAL&page=18446744073709551616", me).status, 400u);
  // On the area page `n` serves the note after a post: the redirect from posting carries the new
  // number in it. Zero counts as no number and gives no note.
  EXPECT_TRUE(has(get("/bbs/area?a=GENERAL&n=7", me), "<p class=\"note\">Posted as message 7.</p>"));
  EXPECT_FALSE(has(get("/bbs/area?a=GENERAL&n=0", me), "class=\"note\""));

  // Not there, not readable, not a number in the area.
  for (const char* target : {"/bbs/read?a=GENERAL&n=-1", "/bbs/read?a=GENERAL&n=0", "/bbs/read?a=GENERAL&n=42",
                             "/bbs/read?a=GENERAL&n=9223372036854775807"})
    EXPECT_TRUE(has(get(target, me), "There is no such message.")) << target;
  // An area that doesn't exist and one the member may not read get the same words, so the answer
  // doesn't give away that SYSOPS exists. The last target decodes to a script tag and must be
  // handled as just another unknown code.
  for (const char* target : {"/bbs/area?a=NOPE", "/bbs/area?a=SYSOPS", "/bbs/read?a=SYSOPS&n=1",
                             "/bbs/post?a=SYSOPS", "/bbs/area?a=%3Cscript%3E"})
    EXPECT_TRUE(has(get(target, me), "There is no such message area, or you can't read it.")) << target;
  // None of the failed reads moved the pointer, not even the one for the largest signed 64-bit
  // number.
  EXPECT_EQ(get_lastread(db, mia.id, "GENERAL"), 41);
}

TEST_F(MemberMsgsTest, AnEmptyAreaAndDeletedMessages) {
  const std::string me = login("Mia", "pw-mia1");
  std::string p = get("/bbs/area?a=EMPTY", me);
  // The closing section tag right after the sentence shows that neither a table nor a pager
  // follows it.
  EXPECT_TRUE(has(p, "<p class=\"muted\">No messages in this area yet.</p></section>"));
  EXPECT_TRUE(has(p, "Post a message"));
  EXPECT_FALSE(has(p, "<table>"));
  EXPECT_FALSE(has(p, "Read the new ones"));
  // Marking an empty area is no error. It redirects to the area list like any other, and the
  // pointer stays at 0 because there is no number to move it to.
  HttpResponse r = send("POST", "/bbs/markread", me, "a=EMPTY");
  EXPECT_EQ(r.status, 303u);
  EXPECT_EQ(location(r), "/bbs/msgs");
  EXPECT_EQ(get_lastread(db, mia.id, "EMPTY"), 0);

  // A pointer above every live number (the newest were deleted since).
  fill("GENERAL", 1, 5);
  // In the `deleted` column 1 means deleted and 2 held for approval. After these two updates just
  // 1 and 3 of the five messages are live.
  raw_exec(db.path(), "UPDATE msgs SET deleted=1 WHERE area='GENERAL' AND num>3");
  raw_exec(db.path(), "UPDATE msgs SET deleted=2 WHERE area='GENERAL' AND num=2");  // held
  // The pointer at 5 lies above 3, the highest live number. The area must then show nothing new,
  // rather than trip over a pointer to a message that is gone.
  set_lastread(db, mia.id, "GENERAL", 5);
  p = get("/bbs/area?a=GENERAL", me);
  EXPECT_EQ(row_numbers(p), (std::vector<int>{1, 3}));
  EXPECT_FALSE(has(p, "class=\"new\""));
  EXPECT_FALSE(has(p, "Read the new ones"));
  EXPECT_TRUE(has(get("/bbs/read?a=GENERAL&n=2", me), "There is no such message."));
  EXPECT_TRUE(has(get("/bbs/read?a=GENERAL&n=4", me), "There is no such message."));
  // Held and deleted messages are no neighbours.
  p = get("/bbs/read?a=GENERAL&n=3", me);
  // Position and total count live messages, not message numbers: number 3 is the second of two.
  // Previous therefore skips the held 2 and leads to 1.
  EXPECT_TRUE(has(p, "message 2 of 2"));
  EXPECT_TRUE(has(p, "<a href=\"/bbs/read?a=GENERAL&amp;n=1\">&larr; Previous</a>"));
  // Reading message 3 leaves the pointer at 5, as it never moves down by reading.
  EXPECT_EQ(get_lastread(db, mia.id, "GENERAL"), 5);

  // Starting from 0, marking the area read goes to the highest live number, 3, and not to the
  // deleted 5.
  set_lastread(db, mia.id, "GENERAL", 0);
  EXPECT_EQ(location(send("POST", "/bbs/markread", me, "a=general")), "/bbs/msgs");
  EXPECT_EQ(get_lastread(db, mia.id, "GENERAL"), 3);
  // Marking asks for read access too, so the staff area is refused in the same words as on its
  // page.
  EXPECT_TRUE(has(send("POST", "/bbs/markread", me, "a=SYSOPS").body, "There is no such message area"));
}

// The three fills give totals that can be told apart: 3 in GENERAL, 2 in FIDO and 9 in SYSOPS. The
// 9 must never show up in anything Mia sees.
TEST_F(MemberMsgsTest, TheAreaListAndTheNewMessages) {
  const std::string me = login("Mia", "pw-mia1");
  fill("GENERAL", 1, 3);
  fill("FIDO", 1, 2);
  fill("SYSOPS", 1, 9);
  set_lastread(db, mia.id, "general", 1);  // the pointer tables ignore the case of a code
  std::string p = get("/bbs/msgs", me);
  EXPECT_TRUE(has(p, "<section><h2>Local &lt;one&gt;</h2><p class=\"muted\">Ours</p><table><tr><th>Area</th>"));
  // Three messages with the pointer at 1 leave two new ones.
  EXPECT_TRUE(has(p, "<tr><td><a href=\"/bbs/area?a=GENERAL\">General</a><br><span class=\"muted\"></span></td><td "
                     "class=\"num\">3</td><td class=\"num\"><span class=\"new\">2</span></td></tr>"));
  EXPECT_TRUE(has(p, "<a href=\"/bbs/area?a=FIDO\">Fido</a> <span class=\"muted\">(networked)</span>"));
  EXPECT_TRUE(has(p, "<a href=\"/bbs/area?a=EMPTY\">Empty</a><br><span class=\"muted\"></span></td><td "
                     "class=\"num\">0</td><td class=\"num\">0</td>"));
  EXPECT_FALSE(has(p, "Staff"));  // the group of level 90

  std::string home = get("/bbs", me);
  // Four is the 2 new in GENERAL plus the 2 in FIDO. The 9 in SYSOPS are not counted for a member
  // who can't read them.
  EXPECT_TRUE(has(home, "<span class=\"new\">4 new</span> &middot; <a href=\"/bbs/new\">read the new ones</a>"));

  // The jump goes to the first new one, area by area, and reading moves on.
  set_scan(db, mia.id, "fido", false);
  // With FIDO taken out of the new scan, GENERAL is the area with something new. Its pointer is at
  // 1, so the jump leads to message 2.
  HttpResponse r = send("GET", "/bbs/new", me);
  EXPECT_EQ(r.status, 303u);
  EXPECT_EQ(location(r), "/bbs/read?a=GENERAL&n=2");
  get("/bbs/read?a=GENERAL&n=3", me);
  // Reading 3 passed over 2 and still leaves nothing new in GENERAL. The two messages in FIDO are
  // unread, but the area is out of the scan, so they don't count here or on the start page.
  EXPECT_TRUE(has(get("/bbs/new", me), "No new messages in your new-scan areas."));
  EXPECT_TRUE(has(get("/bbs", me), "nothing new in your new-scan areas"));
  // The area was switched off as "fido" and comes back as "FIDO": the scan settings ignore the
  // case of a code, like the pointers.
  set_scan(db, mia.id, "FIDO", true);
  EXPECT_EQ(location(send("GET", "/bbs/new", me)), "/bbs/read?a=FIDO&n=1");

  // A sysop sees the staff group; a member who can read nothing is told so.
  User sys = create_user(db, "Sys", "pw-sys1", 99, 60);
  EXPECT_TRUE(has(get("/bbs/msgs", login("Sys", "pw-sys1")), "<section><h2>Staff</h2>"));
  User low = create_user(db, "Low", "pw-low1", 0, 60);
  // The settings are changed by copying the current ones, editing the copy and swapping it in, so
  // the config in use is not altered in place. With each group at level 10, an account of level 0
  // has no area left to read.
  auto cfg = std::make_shared<Config>(*server->settings.get());
  for (auto& g : cfg->groups) g.level = 10;
  server->settings.set(cfg);
  EXPECT_TRUE(has(get("/bbs/msgs", login("Low", "pw-low1")), "There are no message areas you can read."));
  (void)sys;
  (void)low;
}

// 100001 messages at 40 a page fill 2500 pages and leave one message for page 2501. The newest
// message must stay within reach by the jump, the reader and the area page, however many lie
// before it.
TEST_F(MemberMsgsTest, AnAreaOfAnySizeShowsItsNewestMessages) {
  const std::string me = login("Mia", "pw-mia1");
  fill("GENERAL", 1, 100001);
  set_lastread(db, mia.id, "GENERAL", 100000);
  HttpResponse r = send("GET", "/bbs/new", me);
  EXPECT_EQ(location(r), "/bbs/read?a=GENERAL&n=100001");
  std::string p = get("/bbs/read?a=GENERAL&n=100001", me);
  EXPECT_TRUE(has(p, "message 100001 of 100001"));
  EXPECT_TRUE(has(p, "<a href=\"/bbs/area?a=GENERAL&amp;page=2501\">List</a>"));
  EXPECT_TRUE(has(p, "&amp;n=100000\">&larr; Previous</a>"));
  EXPECT_EQ(get_lastread(db, mia.id, "GENERAL"), 100001);
  p = get("/bbs/area?a=GENERAL", me);
  EXPECT_EQ(row_numbers(p), std::vector<int>{100001});
  EXPECT_TRUE(has(p, "Page 2501 of 2501"));
  auto rows = row_numbers(get("/bbs/area?a=GENERAL&page=2500", me));
  ASSERT_EQ(rows.size(), 40u);
  // Page 2500 starts after 2499 full pages, so its first row is 2499 * 40 + 1 = 99961.
  EXPECT_EQ(rows.front(), 99961);
  EXPECT_TRUE(has(get("/bbs/read?a=GENERAL&n=50000", me), "message 50000 of 100001"));
}

TEST_F(MemberMsgsTest, ReplyByMailAndReplyLinks) {
  const std::string me = login("Mia", "pw-mia1");
  // The three posts below get the numbers 1, 2 and 3 in this order, and the reads further down
  // rely on it. The colon and the ampersand in the subject are there to be encoded in the mail
  // link.
  Msg from_bob = make_msg("GENERAL", "re: old & new", bob.id);
  from_bob.from_name = "Bob";
  post_msg(db, from_bob);
  Msg from_net = make_msg("GENERAL", "net", 0);
  post_msg(db, from_net);
  Msg mine = make_msg("GENERAL", "mine", mia.id);
  post_msg(db, mine);
  std::string p = get("/bbs/read?a=GENERAL&n=1", me);
  EXPECT_TRUE(has(p, "<a href=\"/bbs/post?a=GENERAL&amp;reply=1\"><button>Reply</button></a>"));
  // Two kinds of escaping meet in this link: the ampersand between the parameters is written for
  // HTML, while the one inside the subject becomes %26, so that it can't end the parameter early.
  EXPECT_TRUE(has(p, "<a href=\"/bbs/mail/send?to=Bob&amp;subject=re%3A%20old%20%26%20new\"><button "
                     "class=\"alt\">Reply by mail</button></a>"));
  // The second message has 0 as its sender's id, so there is no local account to mail.
  EXPECT_FALSE(has(get("/bbs/read?a=GENERAL&n=2", me), "Reply by mail"));
  // The third message is Mia's own, and mailing oneself is not offered.
  EXPECT_FALSE(has(get("/bbs/read?a=GENERAL&n=3", me), "Reply by mail"));
  User guest = create_user(db, "Guest", "pw-guest1", 99, 60);
  User g2 = guest;
  // The restriction letter g makes this a guest account. The level of 99 doesn't lift it: the mail
  // links stay away all the same.
  g2.restrict = "g";
  save_user_changes(db, guest, g2);
  const std::string gs = login("Guest", "pw-guest1");
  p = get("/bbs/read?a=GENERAL&n=1", gs);
  EXPECT_FALSE(has(p, "Reply by mail"));
  EXPECT_FALSE(has(p, "href=\"/bbs/mail\""));
  EXPECT_TRUE(has(get("/bbs", gs), "You are using the guest account."));
}

TEST_F(MemberMsgsTest, PostingAndReplying) {
  const std::string me = login("Mia", "pw-mia1");
  // A new message to a user on a node: stored at node 0, counted, told.
  auto [tx, rx] = make_channel<std::string>();
  // Bob is put on a node so that the post to him can be announced. The sending end moves into the
  // node, and the test keeps `rx` to read what the node is told.
  auto node = alloc_node(*server, "Telnet", "10.0.0.9", std::move(tx), std::make_shared<std::atomic<bool>>(false),
                         std::make_shared<ScreenTap>());
  ASSERT_TRUE(node);
  node_logon(*server, *node, "Bob", "", bob.id, false);
  // The area and the addressee are typed in lower case, the subject carries markup and an escape
  // sequence, and the body has a blank line inside and a line end after its last line.
  HttpResponse r = send("POST", "/bbs/post", me,
                        "a=general&reply=0&to=bob&subject=%3Cb%3EHi%1B%5B2J%3C%2Fb%3E&body=line+one%0D%0A%0D%0Aline+"
                        "three%0D%0A");
  ASSERT_EQ(r.status, 303u) << r.body;
  EXPECT_EQ(location(r), "/bbs/area?a=GENERAL&n=1");
  auto m = msg_by_num(db, "GENERAL", 1);
  ASSERT_TRUE(m);
  // The escape character is dropped from the subject, which leaves "[2J" as harmless text. The
  // tags are stored as typed, since escaping is the job of the pages.
  EXPECT_EQ(m->subject, "<b>Hi[2J</b>");
  // The line end after the last line is cut off; the blank line in the middle stays.
  EXPECT_EQ(m->body, "line one\r\n\r\nline three");
  EXPECT_EQ(m->from_user, mia.id);
  EXPECT_EQ(m->to_user, bob.id);
  // The name is kept as typed, while the id beside it was found without regard to case.
  EXPECT_EQ(m->to_name, "bob");
  EXPECT_EQ(get_lastread(db, mia.id, "GENERAL"), 1);  // nothing older was unread: not new to its author
  // try_receive doesn't wait, so the notice must already be in the channel when the answer to the
  // post arrives.
  auto told = rx.try_receive();
  ASSERT_TRUE(told);
  EXPECT_NE(told->find("Mia left you a message in General."), std::string::npos);
  auto after = user_by_id(db, mia.id);
  EXPECT_EQ(after->posts, mia.posts + 1);
  // The 5 is per_post from the config written in SetUp.
  EXPECT_EQ(after->credits, mia.credits + 5);
  const auto log = log_texts();
  EXPECT_NE(std::find(log.begin(), log.end(), "Mia posted in GENERAL"), log.end());
  // GENERAL belongs to no network, so the post must not ask for an export.
  EXPECT_FALSE(events.try_receive());
  // The stored markup stays text on every page.
  std::string p = get("/bbs/area?a=GENERAL&n=1", me);
  EXPECT_TRUE(has(p, "&lt;b&gt;Hi[2J&lt;/b&gt;"));
  EXPECT_FALSE(has(p, "<b>Hi"));
  EXPECT_TRUE(has(p, "<p class=\"note\">Posted as message 1.</p>"));

  // The reply form quotes the message; the reply links to it.
  p = get("/bbs/post?a=GENERAL&reply=1", me);
  EXPECT_TRUE(has(p, "<h2>Reply in General</h2>"));
  EXPECT_TRUE(has(p, "<details><summary>The message you are replying to</summary>"));
  EXPECT_TRUE(has(p, "name=\"to\" maxlength=\"60\" value=\"Mia\""));
  EXPECT_TRUE(has(p, "value=\"Re: &lt;b&gt;Hi[2J&lt;/b&gt;\" required"));
  // Each quoted line starts with the writer's initial, here " M> ". The blank line between them
  // gets no prefix, and an empty line follows the quote for the answer.
  EXPECT_TRUE(has(p, "required> M&gt; line one\n\n M&gt; line three\n\n</textarea>"));
  EXPECT_TRUE(has(p, "<input type=\"hidden\" name=\"reply\" value=\"1\">"));
  // No number, 0, a number with no message and a negative one all give the plain form for a new
  // message, addressed to All and without a quote.
  for (const char* q : {"", "&reply=0", "&reply=77", "&reply=-3"}) {
    p = get(std::string("/bbs/post?a=GENERAL") + q, me);
    EXPECT_TRUE(has(p, "<h2>New message in General</h2>")) << q;
    EXPECT_TRUE(has(p, "value=\"All\"")) << q;
    EXPECT_FALSE(has(p, "<details>")) << q;
  }
  // The hidden field hands back the number as it came, even though the form treats it as no reply.
  EXPECT_TRUE(has(get("/bbs/post?a=GENERAL&reply=-3", me), "name=\"reply\" value=\"-3\""));
  r = send("POST", "/bbs/post", me, "a=GENERAL&reply=1&to=Mia&subject=Re%3A+hi&body=answer");
  ASSERT_EQ(r.status, 303u);
  EXPECT_EQ(location(r), "/bbs/area?a=GENERAL&n=2");
  auto reply = msg_by_num(db, "GENERAL", 2);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->reply_to, 1);
  EXPECT_EQ(reply->reply_msgid, m->msgid);
  // Without this check the comparison above would also hold for two empty ids, and so prove
  // nothing.
  EXPECT_FALSE(m->msgid.empty());
  // A well-formed number with no message behind it is no error: the text is posted as message 3
  // with `reply_to` 0. That differs from a number that can't be parsed, which is refused below.
  r = send("POST", "/bbs/post", me, "a=GENERAL&reply=99&subject=lost&body=answer");
  EXPECT_EQ(msg_by_num(db, "GENERAL", 3)->reply_to, 0);
  // A hand-edited number: the form again as typed, nothing posted.
  r = send("POST", "/bbs/post", me, "a=GENERAL&reply=3x&to=Ann&subject=Kept+%3Cs%3E&body=my+long+text");
  EXPECT_EQ(r.status, 422u);
  EXPECT_TRUE(has(r.body, "<p class=\"bad\">The number of the message answered must be a whole number.</p>")) << r.body;
  EXPECT_TRUE(has(r.body, "<input type=\"hidden\" name=\"reply\" value=\"3x\">"));
  EXPECT_TRUE(has(r.body, "name=\"to\" maxlength=\"60\" value=\"Ann\""));
  EXPECT_TRUE(has(r.body, "value=\"Kept &lt;s&gt;\" required"));
  EXPECT_TRUE(has(r.body, "required>my long text</textarea>"));
  // Message 4 would have been the next one, so its absence shows that the refused form stored
  // nothing.
  EXPECT_FALSE(msg_by_num(db, "GENERAL", 4));
  // A check's refusal keeps the text too.
  r = send("POST", "/bbs/post", me, "a=GENERAL&reply=0&subject=+&body=still+here");
  // The plus sign decodes to a space, and a subject of blanks counts as none.
  EXPECT_TRUE(has(r.body, "Give the message a subject.")) << r.body;
  EXPECT_TRUE(has(r.body, "required>still here</textarea>"));
  EXPECT_FALSE(msg_by_num(db, "GENERAL", 4));

  // Restriction J: an empty body box, the message still shown above.
  User j = bob;
  // save_user_changes takes the record before and after, so the change is made on a copy and `bob`
  // stays as the old state.
  j.restrict = "j";
  save_user_changes(db, bob, j);
  p = get("/bbs/post?a=GENERAL&reply=1", login("Bob", "pw-bob1"));
  EXPECT_TRUE(has(p, "required></textarea>"));
  EXPECT_TRUE(has(p, "<details>"));
}

// A reply whose answered message can't be read is never made a new message
// that quotes and answers nothing: the form is not offered, and a sent reply
// comes back with what was typed and why.
TEST_F(MemberMsgsTest, AReplyToAMessageThatCannotBeReadIsNotPostedAsNew) {
  fill("GENERAL", 1, 1);
  const std::string me = login("Mia", "pw-mia1");
  // Renaming the table makes reads of messages fail while accounts and sessions still work. Mia
  // has to be logged in before this step for the request to get as far as the message.
  raw_exec(db.path(), "ALTER TABLE msgs RENAME TO msgs_gone");
  HttpResponse r = send("GET", "/bbs/post?a=GENERAL&reply=1", me);
  EXPECT_EQ(r.status, 500u) << r.body;
  EXPECT_FALSE(has(r.body, "<h2>New message in General</h2>")) << r.body;
  r = send("POST", "/bbs/post", me, "a=GENERAL&reply=1&to=Writer&subject=Re&body=kept+words");
  EXPECT_EQ(r.status, 503u) << r.body;  // the store failed, not the form
  EXPECT_TRUE(has(r.body, "The message could not be saved: message 1 of GENERAL could not be read")) << r.body;
  EXPECT_TRUE(has(r.body, "kept words</textarea>")) << r.body;
  // The table gets its name back so that the rows can be counted. The one left is the message from
  // fill, so the failed reply was not stored.
  raw_exec(db.path(), "ALTER TABLE msgs_gone RENAME TO msgs");
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM msgs"), 1);
}

TEST_F(MemberMsgsTest, ModeratedNetworkedAndRefusedPosts) {
  const std::string me = login("Mia", "pw-mia1");
  User sys = create_user(db, "Sys", "pw-sys1", 99, 60);
  // Sys is put on a node with a channel, as Bob is in PostingAndReplying, to catch the notice
  // about a held post.
  auto [tx, rx] = make_channel<std::string>();
  auto node = alloc_node(*server, "Telnet", "10.0.0.9", std::move(tx), std::make_shared<std::atomic<bool>>(false),
                         std::make_shared<ScreenTap>());
  ASSERT_TRUE(node);
  node_logon(*server, *node, "Sys", "", sys.id, false);
  HttpResponse r = send("POST", "/bbs/post", me, "a=MOD&subject=held&body=wait");
  // A held post is answered with a page, not with the redirect to the area, where the message
  // doesn't appear yet.
  EXPECT_EQ(r.status, 200u);
  EXPECT_TRUE(has(r.body, "Thanks. Posts here are checked by the sysop first; yours will appear once approved."));
  EXPECT_EQ(query_int(db, "SELECT deleted FROM msgs WHERE area='MOD'"), 2);
  auto counted = user_by_id(db, mia.id);
  // The post count goes up at once, even for a held post; the credits wait.
  EXPECT_EQ(counted->posts, mia.posts + 1);
  EXPECT_EQ(counted->credits, mia.credits);  // no credits before approval
  EXPECT_TRUE(has(get("/bbs/area?a=MOD", me), "No messages in this area yet."));
  auto told = rx.try_receive();
  ASSERT_TRUE(told);
  EXPECT_NE(told->find("Mia posted in Moderated; it waits for your approval"), std::string::npos) << *told;
  const auto log = log_texts();
  EXPECT_NE(std::find(log.begin(), log.end(), "Mia posted in MOD (held for approval)"), log.end());
  // The sysop's own post in the same area is not held and gets the ordinary redirect.
  r = send("POST", "/bbs/post", login("Sys", "pw-sys1"), "a=MOD&subject=mine&body=now");
  EXPECT_EQ(r.status, 303u);

  // A networked area: the note on the form, and the export asked for.
  EXPECT_TRUE(has(get("/bbs/post?a=FIDO", me), "This area is networked: other BBSes will see your message too."));
  EXPECT_FALSE(has(get("/bbs/post?a=GENERAL", me), "This area is networked"));
  r = send("POST", "/bbs/post", me, "a=FIDO&subject=out&body=there");
  EXPECT_EQ(r.status, 303u);
  EXPECT_EQ(events.try_receive(), std::optional<std::string>("export"));

  // Refusals store nothing.
  const int64_t before = query_int(db, "SELECT COUNT(*) FROM msgs");
  struct Case {
    std::string body;
    const char* text;
  };
  // The blank body is line ends around a single space, which must count as empty. The long one is
  // 65537 bytes, one over the limit; the post of 65536 after the loop shows that the limit itself
  // is still accepted.
  const std::vector<Case> cases = {
      {"a=GENERAL&subject=+&body=fine", "Give the message a subject."},
      {"a=GENERAL&subject=s&body=%0D%0A+%0D%0A", "The message is empty."},
      {"a=GENERAL&subject=s&body=" + std::string(65537, 'x'), "That message is too long."},
      {"a=NOPE&subject=s&body=b", "There is no such message area"},
      {"a=SYSOPS&subject=s&body=b", "There is no such message area"},
  };
  for (const Case& c : cases) {
    r = send("POST", "/bbs/post", me, c.body);
    // These refusals come back as an ordinary page with status 200, unlike the malformed reply
    // number, which gives 422.
    EXPECT_EQ(r.status, 200u) << c.text;
    EXPECT_TRUE(has(r.body, c.text)) << c.text;
  }
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM msgs"), before);
  r = send("POST", "/bbs/post", me, "a=GENERAL&subject=s&body=" + std::string(65536, 'x'));
  // On failure the message shows the answer from its main part on, leaving out the head of the
  // page.
  EXPECT_EQ(r.status, 303u) << r.body.substr(r.body.find("<main>"));

  // Posting switched off for the account: refused before anything else.
  User p = bob;
  // The restriction is a capital here and a small letter in the other tests, and both take effect.
  p.restrict = "P";
  save_user_changes(db, bob, p);
  const std::string bs = login("Bob", "pw-bob1");
  // Subject and body are empty too, so either could be the complaint. Getting the one about the
  // account shows that it is checked first.
  r = send("POST", "/bbs/post", bs, "a=GENERAL&subject=&body=");
  EXPECT_TRUE(has(r.body, "Posting is switched off for your account."));
  EXPECT_TRUE(has(get("/bbs/post?a=GENERAL", bs), "Posting is switched off for your account."));
  EXPECT_FALSE(has(get("/bbs/area?a=GENERAL", bs), "Post a message"));
}

TEST_F(MemberMsgsTest, HomeAndWhosOn) {
  const std::string me = login("Mia", "pw-mia1");
  // Three mails addressed to Mia by her id give the "3 unread" on the start page.
  for (int i = 0; i < 3; ++i) {
    Msg mail = make_msg("MAIL", "hello", bob.id);
    mail.to_user = mia.id;
    post_msg(db, mail);
  }
  auto [tx, rx] = make_channel<std::string>();
  // The node is allocated but nobody logs on to it, which is the state shown as "(logging on)".
  auto node = alloc_node(*server, "SSH", "10.0.0.9", std::move(tx), std::make_shared<std::atomic<bool>>(false),
                         std::make_shared<ScreenTap>());
  ASSERT_TRUE(node);
  std::string home = get("/bbs", me);
  EXPECT_TRUE(has(home, "<section><h2>Hello, Mia</h2><ul><li><a href=\"/bbs/mail\">Mail</a>: <span class=\"new\">3 "
                        "unread</span></li>"));
  EXPECT_TRUE(has(home, "<p class=\"muted\">Credits: "));
  EXPECT_TRUE(has(home, "<td>(logging on)</td>"));
  // The config has no file areas at this point, so the menu leaves the Files item out.
  EXPECT_FALSE(has(home, "<a href=\"/bbs/files\">Files</a>"));
  EXPECT_FALSE(has(home, "Sign up"));
  EXPECT_TRUE(has(home, "<h2>Last callers</h2>"));
  const std::string who = get("/bbs/who", me);
  EXPECT_TRUE(has(who, "<title>Who's on - "));
  EXPECT_TRUE(has(who, "<td class=\"wide\">SSH</td>"));
  node_release(*server, *node);
  EXPECT_TRUE(has(get("/bbs/who", me), "<p class=\"muted\">Nobody is on right now.</p>"));

  // A file area and the web terminal bring their items; restriction T keeps
  // the Files item away below level 90; credits off drop the credits line.
  auto cfg = std::make_shared<Config>(*server->settings.get());
  FileArea fa;
  fa.code = "UP";
  fa.name = "Uploads";
  cfg->file_areas.push_back(fa);
  cfg->main.servers.web_terminal = true;
  server->settings.set(cfg);
  home = get("/bbs", me);
  EXPECT_TRUE(has(home, "<li><a href=\"/bbs/files\">Files</a></li><li><a href=\"/term\">Connect in your "
                        "browser</a>: the whole BBS, with the doors, in a terminal on this page</li></ul>"));
  // 1572864 is 1.5 * 1024 * 1024 and 2048 is 2 * 1024, shown as 1.5M and 2K. The write goes
  // straight to the database, so nothing tells the server that the kept page is out of date.
  raw_exec(db.path(), "UPDATE users SET restrict_='t', upload_bytes=1572864, download_bytes=2048 WHERE id=" +
                          std::to_string(mia.id));
  ft.clock().advance(kKeptPageAge);  // another connection's write shows once the kept page is old
  home = get("/bbs", me);
  EXPECT_FALSE(has(home, "<li><a href=\"/bbs/files\">Files</a></li>"));
  EXPECT_TRUE(has(home, " &middot; uploaded 1.5M &middot; downloaded 2K</p>"));
  raw_exec(db.path(), "UPDATE users SET level=90 WHERE id=" + std::to_string(mia.id));
  ft.clock().advance(kKeptPageAge);
  EXPECT_TRUE(has(get("/bbs", me), "<li><a href=\"/bbs/files\">Files</a></li>"));
  // Swapping in new settings shows on the very next view. The clock doesn't have to move first, as
  // it does after the raw writes above.
  auto off = std::make_shared<Config>(*cfg);
  off->main.credits.enabled = false;
  server->settings.set(off);
  EXPECT_FALSE(has(get("/bbs", me), "Credits: "));
}

// The start page is kept for its member between views, and made again as
// soon as anything it shows changes; a log-out is refused at once.
// Counts and callers that can't be read say so, never "nothing new" or an
// empty list of callers, and such a page is not kept.
TEST_F(MemberMsgsTest, TheStartPageSaysWhatCouldNotBeRead) {
  // The log-in comes before the tables are renamed, so what fails afterwards is the reading of the
  // counts and callers, not the session.
  const std::string me = login("Mia", "pw-mia1");
  raw_exec(db.path(),
           "ALTER TABLE msgs RENAME TO msgs_gone; ALTER TABLE lastread RENAME TO lastread_gone; "
           "ALTER TABLE callers RENAME TO callers_gone; ALTER TABLE mail_counts RENAME TO mail_counts_gone");
  const std::string home = get("/bbs", me);
  // The phrase is looked for twice, the second time past the first find, because mail and messages
  // must each report their own failure.
  const size_t first = home.find("could not be counted just now");
  ASSERT_NE(first, std::string::npos) << home;
  EXPECT_NE(home.find("could not be counted just now", first + 1), std::string::npos) << home;  // mail and messages
  EXPECT_FALSE(has(home, "nothing new")) << home;
  EXPECT_TRUE(has(home, "The last callers could not be read just now.")) << home;
  EXPECT_TRUE(has(get("/bbs/who", me), "The last callers could not be read just now."));
  raw_exec(db.path(),
           "ALTER TABLE msgs_gone RENAME TO msgs; ALTER TABLE lastread_gone RENAME TO lastread; "
           "ALTER TABLE callers_gone RENAME TO callers; ALTER TABLE mail_counts_gone RENAME TO mail_counts");
  // The clock has not moved since the failed view. Had that page been kept, it would be answered
  // again here, so the good page proves that it was not.
  const std::string again = get("/bbs", me);
  EXPECT_TRUE(has(again, "nothing new in your new-scan areas")) << again;
  EXPECT_FALSE(has(again, "could not be")) << again;
}

// The cases run in order on one board, and several undo or build on the one before: the post is
// read, and the caller who came on goes off. They can't be reordered freely.
TEST_F(MemberMsgsTest, TheKeptStartPageChangesWithWhatItShows) {
  const std::string me = login("Mia", "pw-mia1");
  // Pages are kept by member, not by session, so both browsers must see the same page before and
  // after each change.
  const std::string again = login("Mia", "pw-mia1");  // a second browser
  // Declared outside the table because two cases share it: one allocates the node, the next
  // releases it. `posted` passes the message number on in the same way.
  std::optional<uint16_t> node;
  int64_t posted = 0;
  struct Case {
    const char* what;
    std::function<void()> change;
    std::string shows;
    bool gone;  // `shows` is what the change takes away
  };
  const Case cases[] = {
      {"a post in a scanned area", [&] { posted = post_msg(db, make_msg("GENERAL", "news", bob.id)).num; },
       "<span class=\"new\">1 new</span>", false},
      {"the member reads it", [&] { set_lastread(db, mia.id, "GENERAL", posted); }, "<span class=\"new\">1 new</span>",
       true},
      {"a mail to the member",
       [&] {
         Msg mail = make_msg("MAIL", "hello", bob.id);
         mail.to_user = mia.id;
         post_msg(db, mail);
       },
       "<span class=\"new\">1 unread</span>", false},
      {"a caller on",
       [&] {
         node = alloc_node(*server, "Telnet", "203.0.113.9", {}, {}, {});
         ASSERT_TRUE(node);
         node_logon(*server, *node, "Zed", "Town", 7, false);
       },
       "<td>Zed</td><td>at the main menu</td>", false},
      {"the caller off", [&] { node_release(*server, *node); }, "<td>Zed</td>", true},
      {"a call in the callers log", [&] { record_call(db, bob, 1, "Telnet", "203.0.113.9"); },
       "<tr><td>Bob</td>", false},
      {"the member's own record",
       [&] {
         // Starts from the record as stored now, not from the copy in `mia`, which may be behind
         // after the cases before.
         User now = *user_by_id(db, mia.id);
         User after = now;
         after.upload_bytes = 1572864;
         save_user_changes(db, now, after);
       },
       "uploaded 1.5M", false},
      {"a settings reload",
       [&] {
         auto cfg = std::make_shared<Config>(*server->settings.get());
         cfg->main.bbs.name = "Renamed Board";
         server->settings.set(cfg);
       },
       "<h1>Renamed Board</h1>", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // This view also fills the store, so the one after the change would get the old page if the
    // change went unnoticed.
    const std::string before = get("/bbs", me);
    EXPECT_EQ(get("/bbs", again), before);
    // For something that appears, `shows` must be absent before the change; for something taken
    // away, it must be there. This keeps a case from passing without its change doing anything.
    EXPECT_EQ(has(before, c.shows), c.gone);
    c.change();
    EXPECT_EQ(has(get("/bbs", me), c.shows), !c.gone);
    EXPECT_EQ(has(get("/bbs", again), c.shows), !c.gone);
  }

  // Kept, not read again: a write past this server (another process)
  // shows once the page is old.
  const std::string kept = get("/bbs", me);
  raw_exec(db.path(), "UPDATE users SET download_bytes=2048 WHERE id=" + std::to_string(mia.id));
  // The page is the same to the byte although the record has changed: it came from the store, not
  // from a new read.
  EXPECT_EQ(get("/bbs", me), kept);
  ft.clock().advance(kKeptPageAge);
  EXPECT_TRUE(has(get("/bbs", me), "downloaded 2K"));

  // The session logged out is refused at once; the member's other one is
  // not, and its page is made afresh.
  EXPECT_EQ(send("POST", "/bbs/logout", me).status, 303u);
  // Looks straight into the store: the log-out has already dropped the page, before another view
  // could replace it.
  EXPECT_FALSE(site.state->member_pages.find(mia.id, "/bbs#0", server->settings.get()));
  EXPECT_TRUE(has(get("/bbs", me), "<title>Log in - "));
  EXPECT_TRUE(has(get("/bbs", again), "<h2>Hello, Mia</h2>"));

  // A deleted account gets the log-in page at once.
  User now = *user_by_id(db, mia.id);
  User after = now;
  // The second session was never logged out. Marking the account deleted must be enough to refuse
  // it, with no wait for the kept page to age.
  after.deleted = true;
  save_user_changes(db, now, after);
  EXPECT_TRUE(has(get("/bbs", again), "<title>Log in - "));
}

// The kept pages are bounded: the member whose page was used longest ago
// loses it first.
TEST(KeptMemberPages, TheOneUsedLongestAgoGoesFirst) {
  // The clock is not moved in this test, so no page goes for its age and the cap alone decides.
  FakeTime ft;
  KeptMemberPages kept;
  auto cfg = std::make_shared<const Config>();
  auto page = [](int64_t user) { return http_html("page of " + std::to_string(user)); };
  // Fills the store exactly to its cap, one page for each member, with member 1 the oldest.
  for (int64_t u = 1; u <= int64_t(KeptMemberPages::kCap); ++u) kept.keep(u, "/bbs", KeptPages::marks(cfg), page(u));
  ASSERT_TRUE(kept.find(1, "/bbs", cfg));  // 1 is now the one used last, 2 the one used longest ago
  // One page over the cap pushes out one other. Member 2 goes, not 1, because the find above
  // counted as a use.
  kept.keep(0, "/bbs", KeptPages::marks(cfg), page(0));
  EXPECT_EQ(kept.size(), KeptMemberPages::kCap);
  EXPECT_FALSE(kept.find(2, "/bbs", cfg));
  // The new page, the one refreshed by find, the next oldest and the last one filled in must all
  // still be there with their own bodies.
  for (int64_t u : {int64_t(0), int64_t(1), int64_t(3), int64_t(KeptMemberPages::kCap)}) {
    auto got = kept.find(u, "/bbs", cfg);
    ASSERT_TRUE(got && got->shared_body) << u;
    EXPECT_EQ(*got->shared_body, "page of " + std::to_string(u));
  }
  // The path is part of the key, so another path for the same member finds nothing.
  EXPECT_FALSE(kept.find(3, "/bbs/who", cfg));
  // Dropping goes by member and leaves the page of the next member alone.
  kept.drop(3);
  EXPECT_FALSE(kept.find(3, "/bbs", cfg));
  EXPECT_TRUE(kept.find(4, "/bbs", cfg));
}

// Big pages are bounded by their bytes too, and pages past their age go as
// soon as another is kept, so a crowd's pages are not held after it left.
TEST(KeptMemberPages, BigAndOldPagesAreNotHeld) {
  FakeTime ft;
  KeptMemberPages kept;
  auto cfg = std::make_shared<const Config>();
  const std::string big(100 * 1024, 'x');  // a page listing a thousand callers
  // 400 pages of 100 KiB come to about 39 MiB, more than the store will hold. The oldest go to
  // make room, so the last is found and the first is not.
  for (int64_t u = 1; u <= 400; ++u) kept.keep(u, "/bbs", KeptPages::marks(cfg), http_html(big));
  EXPECT_LE(kept.bytes(), KeptMemberPages::kCapBytes);
  EXPECT_TRUE(kept.find(400, "/bbs", cfg));
  EXPECT_FALSE(kept.find(1, "/bbs", cfg));

  // At exactly this age a page no longer counts, so keeping the small one clears out all the
  // others.
  ft.clock().advance(kKeptPageAge);
  kept.keep(0, "/bbs", KeptPages::marks(cfg), http_html("small"));
  EXPECT_EQ(kept.size(), 1u);
  // The byte count includes the path as well as the body: 4 + 5 = 9 here. It must fall back to 0
  // with the last page, or the bound would drift over time.
  EXPECT_EQ(kept.bytes(), std::string("/bbs").size() + std::string("small").size());
  kept.drop(0);
  EXPECT_EQ(kept.bytes(), 0u);
}

// What a crowd left behind goes once the board is quiet, though nobody keeps
// another page (which is what dropped them before): the pages past their
// age go, a page still answerable stays; the pages the same for every
// visitor the same way.
TEST(KeptMemberPages, AQuietSpellDropsWhatCanNoLongerBeAnswered) {
  FakeTime ft;
  KeptMemberPages kept;
  KeptPages pages;
  auto cfg = std::make_shared<const Config>();
  const std::string big(64 * 1024, 'x');
  for (int64_t u = 1; u <= 100; ++u) kept.keep(u, "/bbs", KeptPages::marks(cfg), http_html(big));
  pages.keep("/", KeptPages::marks(cfg), http_html("home"));
  // Stopping one second short lets the next page be kept while the first hundred are still valid.
  // The second added afterwards takes those to the full age and leaves the new page one second
  // old.
  ft.clock().advance(kKeptPageAge - std::chrono::seconds(1));
  kept.keep(7, "/bbs/who", KeptPages::marks(cfg), http_html("who"));
  ft.clock().advance(std::chrono::seconds(1));
  // Time passing removes nothing by itself: the hundred old pages are still held beside the new
  // one. Member 7 has two pages, one for each path.
  ASSERT_EQ(kept.size(), 101u);
  ASSERT_EQ(pages.size(), 1u);

  // The call names neither store, yet both must be cleaned by it.
  run_pool_quiet_hooks();
  EXPECT_EQ(kept.size(), 1u);
  // What remains is the path and body of the one young page, 8 + 3 = 11 bytes.
  EXPECT_EQ(kept.bytes(), std::string("/bbs/who").size() + std::string("who").size());
  EXPECT_TRUE(kept.find(7, "/bbs/who", cfg));
  EXPECT_EQ(pages.size(), 0u);
}

TEST_F(MemberMsgsTest, WhoseMailIsWhose) {
  User cy = create_user(db, "Cy", "pw-cy1", 50, 60);
  // Sends one mail, deletes it again if asked, and returns the id of the stored row, which is what
  // member_mail_get looks up. The id is read from the message post_msg returns, not from the one
  // passed in.
  auto mail = [&](int64_t from, int64_t to, bool deleted) {
    Msg m = make_msg("MAIL", "m", from);
    m.to_user = to;
    Msg stored = post_msg(db, m);
    if (deleted) delete_msg(db, stored.id);
    return stored.id;
  };
  const int64_t to_mia = mail(bob.id, mia.id, false);
  const int64_t from_mia = mail(mia.id, bob.id, false);
  const int64_t others = mail(bob.id, cy.id, false);
  const int64_t gone = mail(bob.id, mia.id, true);
  // Mia wrote this one herself, so the sender can't be the reason it is refused below: what rules
  // it out is that it isn't mail.
  const int64_t in_area = post_msg(db, make_msg("GENERAL", "public", mia.id)).id;
  // The restricted users are copies in memory and are never saved; the functions under test judge
  // by the record they are given.
  User k = mia;
  k.restrict = "k";
  User k_sysop = k;
  k_sysop.level = 90;
  struct Case {
    const char* what;
    const User* who;
    int64_t id;
    bool found;
  };
  // Restriction K takes away mail the member sent but not mail sent to the member, and level 90
  // lifts it. Mail between others, deleted mail and posts in an area look the same as an id that
  // doesn't exist.
  const Case cases[] = {
      {"to the member", &mia, to_mia, true},
      {"sent by the member", &mia, from_mia, true},
      {"sent, restriction K", &k, from_mia, false},
      {"to the member, restriction K", &k, to_mia, true},
      {"sent, restriction K at level 90", &k_sysop, from_mia, true},
      {"between two others", &mia, others, false},
      {"deleted", &mia, gone, false},
      {"not mail", &mia, in_area, false},
      {"no such id", &mia, 99999, false},
  };
  for (const Case& c : cases) EXPECT_EQ(member_mail_get(db, *c.who, c.id).has_value(), c.found) << c.what;

  Config fc;
  FileArea open, high, locked;
  open.code = "OPEN";
  high.code = "HIGH";
  high.download_level = 60;
  locked.code = "LOCKED";
  // An unfinished access expression must shut the area for Mia, not open it. At level 90 the area
  // is listed all the same.
  locked.download_access = "((";
  fc.file_areas = {open, high, locked};
  std::vector<std::string> codes;
  for (const auto& a : member_file_areas(fc, mia)) codes.push_back(a.code);
  // Mia's level is below the 60 that HIGH asks for, and the broken rule closes LOCKED, which
  // leaves one area.
  EXPECT_EQ(codes, (std::vector<std::string>{"OPEN"}));
  codes.clear();
  for (const auto& a : member_file_areas(fc, k_sysop)) codes.push_back(a.code);
  EXPECT_EQ(codes, (std::vector<std::string>{"OPEN", "HIGH", "LOCKED"}));
}

TEST(MemberWho, TheTables) {
  NodeSlot on;
  on.node = 2;
  on.alias = "<Bo>";
  on.doing = "reading";
  on.via = "Telnet";
  // Copied from `on`, so the two slots differ in number, name and the quiet flag; being left out
  // can then be put down to the flag.
  NodeSlot quiet = on;
  quiet.node = 3;
  quiet.alias = "Shh";
  quiet.quiet = true;
  RecentCall call;
  call.alias = "Cy";
  call.location = "Here & there";
  call.conn = "Web";
  call.time = 1'700'000'000;
  const std::string b = who_tables_body({on, quiet}, {call});
  // The node table must end right after the one visible caller, so the exact start of the page
  // also proves that the quiet node has no row.
  EXPECT_TRUE(b.starts_with("<section><h2>Who's online</h2><table><tr><th>Node</th><th>User</th><th>Doing</th><th "
                            "class=\"wide\">Via</th></tr><tr><td>2</td><td>&lt;Bo&gt;</td><td>reading</td><td "
                            "class=\"wide\">Telnet</td></tr></table>"));
  EXPECT_FALSE(b.find("Shh") != std::string::npos);
  EXPECT_TRUE(b.find("<tr><td>Cy</td><td class=\"wide\">Here &amp; there</td><td>Web</td><td class=\"muted\">") !=
              std::string::npos);
  // A board with nobody but a quiet caller says the same as an empty one: quiet nodes are taken
  // out before the table is found empty.
  EXPECT_TRUE(who_tables_body({quiet}, {}).find("Nobody is on right now.") != std::string::npos);
  // Without recent calls the table keeps its heading row and has nothing below it.
  EXPECT_TRUE(who_tables_body({}, {}).ends_with("<th>When</th></tr></table></section>"));
}

}  // namespace
}  // namespace kestrove
