// The member's private mail through the site's router on fake time: the
// inbox and its notes, the sent list, reading (marking read), deleting, and
// writing mail and netmail with every refusal in its order, under the
// restriction letters at member and sysop levels.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <fstream>

#include "server/server.hpp"
#include "rules/msgs/msgbase.hpp"
#include "tests/support/db_fixture.hpp"
#include "tests/support/member_site.hpp"
#include "tests/support/term_support.hpp"
#include "web/member/helpers.hpp"
#include "web/member/mailpages.hpp"
#include "web/member/member.hpp"
#include "web/web.hpp"
#include "db/msgs.hpp"
#include "db/users.hpp"

namespace kestrove {
namespace {

using testing::make_msg;
using testing::make_temp_dir;
using testing::query_int;
using testing::raw_exec;
using testing::run_fake;
namespace asio = boost::asio;

// Drives the mail pages as a browser would: log in, send requests with the session, then check
// both the page that comes back and the row in the msgs table. The fixture starts a site with a
// few areas, and the tests share its database, event queue and the accounts mia and bob. Mail that
// must exist beforehand is stored directly, without the checks of the web form. Account rows are
// changed while a session is open, so these tests rely on level and restriction letters being
// looked up at request time.
Area mail_area(std::string code, std::string name) {
  Area a;
  a.code = std::move(code);
  a.name = std::move(name);
  return a;
}

// Adds to the site fixture a fixed set of areas and two helpers that write to the database
// directly. Mia is user 1 here, which the feedback and recipient checks depend on.
class MemberMailTest : public testing::MemberSiteTest {
 protected:
  // The order matters: the settings file is written and closed before load_config reads it, and
  // the groups are complete before the config is moved into start(). Nothing may use c after that.
  void SetUp() override {
    std::ofstream(dir / "kestrove.toml") << "[credits]\nenabled = true\nper_post = 5\n";
    Config c = load_config(dir);
    Group local;
    local.name = "Local <one>";
    local.description = "Ours";
    local.area = {mail_area("GENERAL", "General"), mail_area("EMPTY", "Empty")};
    Area mod = mail_area("MOD", "Moderated");
    mod.moderated = "LEVEL 10";
    local.area.push_back(mod);
    Area net = mail_area("FIDO", "Fido");
    net.ftn_network = "fidonet";
    net.ftn_tag = "FIDO_TEST";
    local.area.push_back(net);
    Group staff;
    staff.name = "Staff";
    staff.level = 90;
    staff.area = {mail_area("SYSOPS", "Sysops only")};
    c.groups = {local, staff};
    start(std::move(c));
  }

  // Writes to the account row behind the site's back, so a session opened earlier meets the new
  // letters and level at its next request. That saves a fresh login for each row of a table.
  void set_user(const User& u, const std::string& restrict, int level) {
    raw_exec(db.path(), "UPDATE users SET restrict_='" + restrict + "', level=" + std::to_string(level) +
                            " WHERE id=" + std::to_string(u.id));
  }
  // Stores a private mail and returns its id. A sender of 0 stands for no local account, as with
  // netmail from outside or a notice from the system. Nothing is checked here, so it can create
  // mail that the form would refuse to the sender.
  int64_t mail(int64_t from, int64_t to, std::string subject = "m", std::string from_net = "") {
    Msg m = make_msg("MAIL", std::move(subject), from);
    m.to_user = to;
    m.from_net = std::move(from_net);
    return post_msg(db, m).id;
  }
};

TEST_F(MemberMailTest, InboxNotesReadingAndDeleting) {
  const std::string me = login("Mia", "pw-mia1");
  std::string inbox = get("/bbs/mail", me);
  EXPECT_TRUE(has(inbox, "<div class=\"bar\"><a href=\"/bbs/mail/send\"><button>Write mail</button></a><a "
                         "href=\"/bbs/mail/sent\">Mail you sent</a></div><p class=\"muted\">None.</p>"));
  // A null shown means that the page must carry no note at all.
  struct Note {
    const char* note;
    const char* shown;
  };
  // The note in the address is matched exactly against known words, so "Deleted" with a capital
  // shows nothing, and text from the address does not reach the page.
  const Note notes[] = {{"sent", "<p class=\"note\">Mail sent.</p>"},
                        {"queued", "<p class=\"note\">Netmail queued; it goes out with the next mail run.</p>"},
                        {"deleted", "<p class=\"note\">Deleted.</p>"},
                        {"Deleted", nullptr},
                        {"other", nullptr}};
  for (const Note& n : notes) {
    const std::string page = get(std::string("/bbs/mail?note=") + n.note, me);
    if (n.shown) EXPECT_TRUE(has(page, n.shown)) << n.note;
    else EXPECT_FALSE(has(page, "class=\"note\"")) << n.note;
  }

  const int64_t from_bob = mail(bob.id, mia.id, "hello");
  const int64_t netmail = mail(0, mia.id, "from afar");
  // mail() has no parameter for the sender's name, so name and address are set on the stored row.
  // The address is what sets this mail apart from the system notice below, which also has sender
  // 0.
  raw_exec(db.path(), "UPDATE msgs SET from_name='Joe', from_net='2:250/1' WHERE id=" + std::to_string(netmail));
  const int64_t system = mail(0, mia.id, "notice");
  EXPECT_TRUE(has(get("/bbs/mail", me), "class=\"new\""));

  // Reading marks read once; the Reply targets differ; a system message has
  // no Reply.
  std::string page = get("/bbs/mail/read?id=" + std::to_string(from_bob), me);
  EXPECT_TRUE(has(page, "<title>hello - "));
  EXPECT_TRUE(has(page, "&amp;reply=" + std::to_string(from_bob) + "\"><button>Reply</button></a>"));
  EXPECT_TRUE(has(page, "action=\"/bbs/mail/delete\"><input type=\"hidden\" name=\"id\" value=\"" +
                            std::to_string(from_bob) + "\">"));
  // Opening the page is itself what marks the mail read; no further request is needed.
  EXPECT_EQ(query_int(db, "SELECT read FROM msgs WHERE id=" + std::to_string(from_bob)), 1);
  page = get("/bbs/mail/read?id=" + std::to_string(netmail), me);
  // A reply to netmail is addressed as name@address. In the link the @ and : are encoded, while
  // the slash stays as it is.
  EXPECT_TRUE(has(page, "/bbs/mail/send?to=Joe%402%3A250/1&amp;reply=")) << page;
  page = get("/bbs/mail/read?id=" + std::to_string(system), me);
  // Without a local sender or a network address there is nobody to answer, yet the mail can still
  // be deleted.
  EXPECT_FALSE(has(page, "<button>Reply</button>"));
  EXPECT_TRUE(has(page, "<button class=\"alt\">Delete</button>"));

  // The sender sees the mail sent without Reply or Delete, never marks it
  // read, and cannot delete it.
  const int64_t to_bob = mail(mia.id, bob.id, "for bob");
  page = get("/bbs/mail/read?id=" + std::to_string(to_bob), me);
  EXPECT_TRUE(has(page, "<div class=\"bar\"><a href=\"/bbs/mail\">Your mail</a></div>"));
  // The flag belongs to the recipient: had the sender's visit set it, Bob would not see the mail
  // as new.
  EXPECT_EQ(query_int(db, "SELECT read FROM msgs WHERE id=" + std::to_string(to_bob)), 0);
  EXPECT_TRUE(has(get("/bbs/mail/sent", me), "for bob"));
  HttpResponse r = send("POST", "/bbs/mail/delete", me, "id=" + std::to_string(to_bob));
  EXPECT_EQ(r.status, 200u);
  // The refusal uses the same words as for an id that doesn't exist, and comes as a normal page
  // with status 200 and not as an error.
  EXPECT_TRUE(has(r.body, "There is no such mail."));
  EXPECT_EQ(query_int(db, "SELECT deleted FROM msgs WHERE id=" + std::to_string(to_bob)), 0);

  // The recipient deletes: the row stays, flagged, and is gone from both lists.
  const std::string bs = login("Bob", "pw-bob1");
  r = send("POST", "/bbs/mail/delete", bs, "id=" + std::to_string(to_bob));
  EXPECT_EQ(r.status, 303u);
  // Success answers with a redirect that carries the note, so reloading the inbox does not send
  // the deletion again.
  EXPECT_EQ(location(r), "/bbs/mail?note=deleted");
  EXPECT_EQ(query_int(db, "SELECT deleted FROM msgs WHERE id=" + std::to_string(to_bob)), 1);
  EXPECT_FALSE(has(get("/bbs/mail/sent", me), "for bob"));
  // Deleting twice is refused: once flagged, the mail counts as missing for its recipient as well.
  r = send("POST", "/bbs/mail/delete", bs, "id=" + std::to_string(to_bob));
  EXPECT_TRUE(has(r.body, "There is no such mail."));
  EXPECT_TRUE(has(get("/bbs/mail/read?id=" + std::to_string(to_bob), bs), "There is no such mail."));
  // Bob wrote this one, and Mia has not deleted it, so he may still open it as its sender.
  EXPECT_TRUE(has(get("/bbs/mail/read?id=" + std::to_string(from_bob), bs), "<h2>Mail</h2>"));
  // An id that is no number is a malformed request and gets 400, unlike a number that matches no
  // mail.
  EXPECT_EQ(send("GET", "/bbs/mail/read?id=x", me).status, 400u);
  EXPECT_EQ(send("GET", "/bbs/mail/delete?id=1", me).status == 200u, false);
}

// Mail that can't be read is said to be so on every page, never shown as an
// empty mailbox, "no such mail" or a mail that answers nothing.
TEST_F(MemberMailTest, MailThatCannotBeReadIsNotShownAsNone) {
  const std::string me = login("Mia", "pw-mia1");
  const std::string id = std::to_string(mail(bob.id, mia.id, "hello"));
  (void)mail(mia.id, bob.id, "sent one");
  // Renaming the table makes each later query on msgs fail while the accounts and the session keep
  // working. The login and both mails have to come first, since they could not be stored
  // afterwards.
  raw_exec(db.path(), "ALTER TABLE msgs RENAME TO msgs_gone");
  struct Case {
    const char* method;
    std::string target;
    std::string body;
  };
  const Case cases[] = {
      {"GET", "/bbs/mail", ""},
      {"GET", "/bbs/mail/sent", ""},
      {"GET", "/bbs/mail/read?id=" + id, ""},
      {"GET", "/bbs/mail/send?to=Bob&reply=" + id, ""},
      {"POST", "/bbs/mail/delete", "id=" + id},
  };
  for (const Case& c : cases) {
    const HttpResponse r = send(c.method, c.target, me, c.body);
    EXPECT_EQ(r.status, 500u) << c.target << r.body;
    EXPECT_TRUE(has(r.body, "Could not be read")) << c.target << r.body;
    // The three texts are those of an empty list, a missing mail and the compose form. Showing one
    // of them here would pass a failed read off as an ordinary answer.
    EXPECT_FALSE(has(r.body, "None.") || has(r.body, "There is no such mail.") || has(r.body, "Write mail"))
        << c.target << r.body;
  }
  const HttpResponse r = send("POST", "/bbs/mail/send", me, "to=Bob&subject=Re&reply=" + id + "&body=kept+words");
  EXPECT_EQ(r.status, 503u) << r.body;  // the store failed, not the form
  // Sending a reply has to look up the mail being answered before anything is stored, so the
  // failure names that mail. The typed text comes back in the form so the member doesn't lose it.
  EXPECT_TRUE(has(r.body, "The mail could not be saved: mail message " + id + " could not be read")) << r.body;
  EXPECT_TRUE(has(r.body, "kept words</textarea>")) << r.body;
}

TEST_F(MemberMailTest, RestrictionLettersOverTheMailPages) {
  // One mail in each direction, because the K letter shuts off sent mail and leaves received mail
  // readable.
  const int64_t to_mia = mail(bob.id, mia.id, "in");
  const int64_t from_mia = mail(mia.id, bob.id, "out");
  const std::string me = login("Mia", "pw-mia1");
  struct Case {
    const char* restrict;
    int level;
    bool guest;      // every mail page refused
    bool sent_list;  // the sent list and its link
  };
  // G holds at level 95 too, whereas K is waived there, and both work in lower case. The last row
  // sets letters that bear on other things, to show that they don't close the pages for reading
  // mail.
  const Case cases[] = {
      {"", 50, false, true},   {"G", 50, true, false}, {"g", 95, true, false}, {"K", 50, false, false},
      {"k", 95, false, true},  {"MESJDT", 50, false, true},
  };
  for (const Case& c : cases) {
    set_user(mia, c.restrict, c.level);
    const std::string what = std::string(c.restrict) + "@" + std::to_string(c.level);
    const std::string inbox = get("/bbs/mail", me);
    const std::string sent = get("/bbs/mail/sent", me);
    const std::string read_in = get("/bbs/mail/read?id=" + std::to_string(to_mia), me);
    const std::string read_out = get("/bbs/mail/read?id=" + std::to_string(from_mia), me);
    const std::string compose = get("/bbs/mail/send", me);
    const HttpResponse post = send("POST", "/bbs/mail/send", me, "to=Bob&subject=s&body=b");
    if (c.guest) {
      for (const std::string* p : {&inbox, &sent, &read_in, &read_out, &compose, &post.body})
        EXPECT_TRUE(has(*p, "Mail is not available to guests.")) << what;
      // A guest gets the same refusal everywhere, so the finer checks below have nothing to look
      // at.
      continue;
    }
    EXPECT_EQ(has(inbox, "Mail you sent</a>"), c.sent_list) << what;
    EXPECT_EQ(has(sent, "Reading sent mail is switched off for your account."), !c.sent_list) << what;
    // With K the sent mail can't be reached by its id either; hiding the list alone would leave
    // that way open.
    EXPECT_EQ(has(read_out, "There is no such mail."), !c.sent_list) << what;
    EXPECT_TRUE(has(read_in, "<h2>Mail</h2>")) << what;
    EXPECT_TRUE(has(compose, "<h2>Write mail</h2>")) << what;
  }
}

TEST_F(MemberMailTest, RecipientsAndRefusalsInOrder) {
  // Level 99 makes Sam staff without making him user 1, which the E and S rows need to tell the
  // two apart.
  User sys = create_user(db, "Sysop Sam", "pw-sam1", 99, 60);  // not user 1: Mia is
  User gone = create_user(db, "Gone", "pw-gone1", 50, 60);
  raw_exec(db.path(), "UPDATE users SET deleted=1 WHERE id=" + std::to_string(gone.id));
  const std::string me = login("Bob", "pw-bob1");
  const std::string one = std::to_string(mia.id);
  // A row gives the sender's letters and level, the form as sent, and then either the refusal or
  // the name and address expected on the stored mail. An empty to_net means local mail.
  struct Case {
    const char* restrict;
    int level;
    std::string form;
    const char* refusal;  // nullptr: stored
    const char* to_name;
    const char* to_net;
  };
  std::ofstream(dir / "ftn.toml") << "";  // a FidoNet network is set up
  // One byte over the limit of 65536; big.substr(1) further down is exactly at the limit and is
  // accepted.
  const std::string big = std::string(65537, 'x');
  // In the forms %40 is @, %23 is #, and + is a space. A recipient counts as netmail when a valid
  // address follows the @; "joe@example" is looked up as a local name and not found. A number,
  // with or without #, is a user id. M bars netmail. S bars mail to user 1, who is Mia, and E bars
  // mail to others, including Sam at level 99 and netmail. At level 95 the rows with M and with E
  // and S together go through.
  const std::vector<Case> cases = {
      {"", 50, "to=Joe+Smith%402%3A250%2F1&subject=s&body=b", nullptr, "Joe Smith", "2:250/1"},
      {"", 50, "to=joe%40example&subject=s&body=b", "There is no user by that name.", nullptr, nullptr},
      {"", 50, "to=" + one + "&subject=s&body=b", nullptr, "Mia", ""},
      {"", 50, "to=%23" + one + "&subject=s&body=b", nullptr, "Mia", ""},
      {"", 50, "to=mia&subject=s&body=b", nullptr, "Mia", ""},
      {"", 50, "to=Gone&subject=s&body=b", "There is no user by that name.", nullptr, nullptr},
      {"", 50, "to=%40&subject=s&body=b", "There is no user by that name.", nullptr, nullptr},
      {"", 50, "to=a%40&subject=s&body=b", "There is no user by that name.", nullptr, nullptr},
      {"", 50, "to=%23&subject=s&body=b", "There is no user by that name.", nullptr, nullptr},
      {"", 50, "to=+++&subject=s&body=b", "Who is it to?", nullptr, nullptr},
      // The recipient and the rights come first, as for a post.
      {"", 50, "to=+++&subject=s&body=" + big, "Who is it to?", nullptr, nullptr},
      {"", 50, "to=Mia&subject=s&body=" + big, "That mail is too long.", nullptr, nullptr},
      // The limit is on the body as sent, not as its long line is folded.
      {"", 50, "to=Mia&subject=s&body=" + big.substr(1), nullptr, "Mia", ""},
      {"", 50, "to=Mia&subject=+&body=", "Give the message a subject.", nullptr, nullptr},
      {"", 50, "to=Mia&subject=s&body=%0D%0A+%0D%0A", "The mail is empty.", nullptr, nullptr},
      {"m", 50, "to=Joe%402%3A250%2F1&subject=s&body=b", "You can't send netmail.", nullptr, nullptr},
      {"M", 95, "to=Joe%402%3A250%2F1&subject=s&body=b", nullptr, "Joe", "2:250/1"},
      {"E", 50, "to=Joe%402%3A250%2F1&subject=s&body=b", "You can't send mail to them.", nullptr, nullptr},
      {"E", 50, "to=Sysop+Sam&subject=s&body=b", "You can't send mail to them.", nullptr, nullptr},
      {"E", 50, "to=Mia&subject=s&body=b", nullptr, "Mia", ""},
      {"S", 50, "to=Mia&subject=s&body=b", "You can't send mail to them.", nullptr, nullptr},
      {"s", 50, "to=Sysop+Sam&subject=s&body=b", nullptr, "Sysop Sam", ""},
      {"ES", 95, "to=Mia&subject=s&body=b", nullptr, "Mia", ""},
      {"JDTK", 50, "to=Mia&subject=s&body=b", nullptr, "Mia", ""},
  };
  for (const Case& c : cases) {
    set_user(bob, c.restrict, c.level);
    const std::string what = std::string(c.restrict) + " " + c.form.substr(0, 60);
    const int64_t before = query_int(db, "SELECT COUNT(*) FROM msgs");
    // Empties the queue, so the event checked after the request can't be one left over from an
    // earlier row.
    while (events.try_receive()) {
    }
    HttpResponse r = send("POST", "/bbs/mail/send", me, c.form);
    if (c.refusal) {
      EXPECT_EQ(r.status, 200u) << what;
      EXPECT_TRUE(has(r.body, c.refusal)) << what << "\n" << r.body.substr(0, 2000);
      // A refusal must leave no row behind, not even a partly filled one; the count before the
      // request is the measure.
      EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM msgs"), before) << what;
      continue;
    }
    ASSERT_EQ(r.status, 303u) << what << r.body;
    const bool net = std::string(c.to_net) != "";
    // The redirect's note depends on the kind of mail: netmail is merely queued at this point,
    // local mail has arrived.
    EXPECT_EQ(location(r), net ? "/bbs/mail?note=queued" : "/bbs/mail?note=sent") << what;
    // The new mail is the last in the sender's list, so back() picks the one this row stored.
    auto stored = mail_from_user(db, bob.id);
    ASSERT_FALSE(stored.empty());
    EXPECT_EQ(stored.back().to_name, c.to_name) << what;
    EXPECT_EQ(stored.back().to_net, c.to_net) << what;
    EXPECT_TRUE(stored.back().private_);
    // Netmail asks for an export so that it gets sent on; local mail is already in place and must
    // not set one off.
    EXPECT_EQ(events.try_receive(), net ? std::optional<std::string>("export") : std::nullopt) << what;
    const auto log = log_texts();
    EXPECT_NE(std::find(log.begin(), log.end(), std::string("web: Bob sent mail to ") + c.to_name), log.end());
  }
  (void)sys;

  // With no FidoNet network, netmail could never leave: refused with the form
  // as typed, nothing stored and no export asked for.
  std::filesystem::remove(dir / "ftn.toml");
  // The letters left from the last row are cleared, so the refusal below can come from the missing
  // network alone. The site was not restarted after the file was removed, so its presence is
  // checked while running.
  set_user(bob, "", 50);
  while (events.try_receive()) {
  }
  const int64_t before = query_int(db, "SELECT COUNT(*) FROM msgs");
  // The reply field is sent empty, which passes as no reply and is not turned away as malformed.
  HttpResponse r = send("POST", "/bbs/mail/send", me, "to=Joe%402%3A250%2F1&subject=Far+%3Caway%3E&body=typed+text&reply=");
  EXPECT_EQ(r.status, 200u);
  EXPECT_TRUE(has(r.body, "<p class=\"bad\">This BBS has no FidoNet network set up; netmail can't be sent.</p>"))
      << r.body;
  EXPECT_TRUE(has(r.body, "value=\"Joe@2:250/1\""));
  // What was typed is put back escaped, so the angle brackets return as text in the field.
  EXPECT_TRUE(has(r.body, "value=\"Far &lt;away&gt;\""));
  EXPECT_TRUE(has(r.body, ">typed text</textarea>"));
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM msgs"), before);
  EXPECT_EQ(events.try_receive(), std::nullopt);
}

TEST_F(MemberMailTest, ComposeAndReply) {
  const std::string me = login("Bob", "pw-bob1");
  std::string page = get("/bbs/mail/send?to=Mia&subject=Hi+%3Cthere%3E", me);
  EXPECT_TRUE(has(page, "Feedback for the sysop goes to Mia."));
  EXPECT_TRUE(has(page, "Hi &lt;there&gt;"));
  // 0 stands for a mail that answers nothing, so the hidden field is there in both cases.
  EXPECT_TRUE(has(page, "<input type=\"hidden\" name=\"reply\" value=\"0\">"));
  EXPECT_FALSE(has(page, "The mail you are replying to"));

  Msg answered = make_msg("MAIL", "Question", mia.id);
  answered.to_user = bob.id;
  answered.body = "Are you there?\r\n";
  // Stored mail refers to what it answers by this message id and not by the row number, so the
  // answered mail needs one for the check further down.
  answered.msgid = "<q1@here>";
  const int64_t q = post_msg(db, answered).id;
  page = get("/bbs/mail/send?to=Mia&reply=" + std::to_string(q), me);
  EXPECT_TRUE(has(page, "<details><summary>The mail you are replying to</summary>"));
  // The form derives the subject from the answered mail, as the link itself carries none.
  EXPECT_TRUE(has(page, "Re: Question"));
  EXPECT_TRUE(has(page, "Are you there?"));
  HttpResponse r = send("POST", "/bbs/mail/send", me,
                        "to=Mia&subject=Re%3A+Question&reply=" + std::to_string(q) + "&body=Yes");
  ASSERT_EQ(r.status, 303u);
  auto sent = mail_from_user(db, bob.id);
  ASSERT_EQ(sent.size(), 1u);
  // The form sent the row number q, and the site looked up that mail and stored its message id in
  // the reply.
  EXPECT_EQ(sent[0].reply_msgid, "<q1@here>");
  EXPECT_EQ(sent[0].to_user, mia.id);

  // A mail the member sent is no mail to answer on the form.
  page = get("/bbs/mail/send?subject=keep&reply=" + std::to_string(sent[0].id), me);
  // Bob may read this mail as its sender, but only mail addressed to him is shown as the one being
  // answered.
  EXPECT_FALSE(has(page, "The mail you are replying to"));
  EXPECT_TRUE(has(page, "keep"));
  // The number stays in the hidden field even though no mail is shown, and the subject from the
  // link is kept too.
  EXPECT_TRUE(has(page, "value=\"" + std::to_string(sent[0].id) + "\""));
  // As with reading, a reply that is no number is a malformed request and gets 400, not an empty
  // form.
  EXPECT_EQ(send("GET", "/bbs/mail/send?reply=x", me).status, 400u);
}

}  // namespace
}  // namespace kestrove
