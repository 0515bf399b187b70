// Signing up in the browser, through the site's router on fake time: the
// form and its question fields, every refusal in its order with nothing
// stored, the new-user password's wait and lock-out, the account with its
// details, answers, notice, log lines and session, and two sign-ups of one
// name at once.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <fstream>

#include "db/passwords.hpp"
#include "db/stats.hpp"
#include "db/msgs.hpp"
#include "db/users.hpp"
#include "server/server.hpp"
#include "session/newuserq.hpp"
#include "rules/users/notices.hpp"
#include "tests/support/db_fixture.hpp"
#include "tests/support/member_site.hpp"
#include "tests/support/term_support.hpp"
#include "web/member/mailpages.hpp"
#include "web/member/member.hpp"
#include "web/page.hpp"
#include "web/web.hpp"
#include "tests/support/site_request.hpp"

namespace kestrove {
namespace {

using namespace std::chrono_literals;
using testing::query_int;
using testing::raw_exec;
namespace asio = boost::asio;

// Builds a question in code, so a test needs no questions file. The default max_len of 60 is what
// the numbering test later finds as maxlength="60". The choices matter to the choice kind; text
// and yesno questions leave them empty.
Question question(std::string kind, std::string prompt, bool required, uint32_t max_len = 60,
                  std::vector<std::string> choices = {}) {
  Question q;
  q.kind = std::move(kind);
  q.prompt = std::move(prompt);
  q.required = required;
  q.max_len = max_len;
  q.choices = std::move(choices);
  return q;
}

// kCannot holds an apostrophe, so a page is searched for it after html_escape. kTaken has no
// character that needs escaping, which is why two tests below look for it as it stands.
constexpr std::string_view kCannot = "You can't use that name.";
constexpr std::string_view kTaken = "Someone already uses that name.";

// A test calls open() first, because that starts the site with the settings under test. Requests
// then go straight into the router and run on the fixture's fake clock, with no socket involved.
// The database begins with two accounts, Mia and the deleted Bob.
class MemberSignupTest : public testing::MemberSiteTest {
 protected:
  // The settings file's text, the questions and the filter lists of a test.
  void open(const std::string& toml, std::vector<Question> questions = {}) {
    // The temporary stream is closed at the end of this statement, so load_config on the next line
    // reads the whole text.
    std::ofstream(dir / "kestrove.toml") << toml;
    Config c = load_config(dir);
    // The questions are put into the loaded config directly and replace whatever load_config
    // found.
    c.main.newuser_question = std::move(questions);
    std::filesystem::create_directories(text_dir(c));
    // The tests expect ~admin to refuse Sysadmin and ~@spam.example to refuse an address ending in
    // it, so an entry with the ~ mark matches a part of the value. The entry letmein has no mark
    // and is tried with exactly that password.
    std::ofstream(text_dir(c) / "name.can") << "~admin\n";
    std::ofstream(text_dir(c) / "password.can") << "letmein\n";
    std::ofstream(text_dir(c) / "email.can") << "~@spam.example\n";
    // The config is moved away here, so text_dir(c) has to be used before this line.
    start(std::move(c));
    // Bob's account is deleted: his name stays taken.
    raw_exec(db.path(), "UPDATE users SET deleted=1 WHERE id=" + std::to_string(bob.id));
  }
  // Posts a sign-up form and runs the fake clock until the answer is there. The body must already
  // be form-encoded, with + for a blank and %40 for an at sign. The peer address matters to the
  // block list, the lock-out and the log lines, so tests that need a second caller pass their own.
  HttpResponse signup(const std::string& body, const std::string& peer = "203.0.113.5") {
    HttpRequest req;
    req.method = "POST";
    req.path = "/bbs/signup";
    req.headers.add("Content-Type", "application/x-www-form-urlencoded");
    req.body = body;
    req.peer = {peer, 40000};
    return testing::as_sent(testing::run_fake(ft, io, site.router.dispatch(site.state, testing::from_site(req))));
  }
  // Deleted rows are counted too, so 2 means that nobody was added and 3 means one new account.
  int64_t accounts() { return query_int(db, "SELECT COUNT(*) FROM users"); }
  int64_t answer_rows() { return query_int(db, "SELECT COUNT(*) FROM user_answers"); }
  // Gives the name=value part of Set-Cookie, ready to be sent back as a Cookie header. With no
  // such header the text is empty, find gives npos and the result is empty, so the caller's
  // starts_with check fails without a crash.
  static std::string cookie_of(const HttpResponse& r) {
    auto c = r.headers.get("Set-Cookie");
    std::string v = c ? std::string(*c) : "";
    return v.substr(0, v.find(';'));
  }
};

// Calls the form builder directly, with no site running. Kind words are compared exactly: "Choice"
// with a capital falls through to a text box.
TEST(SignupQuestionFields, EachKindWithItsMarksAndEarlierAnswers) {
  struct Case {
    const char* name;
    Question q;
    // Keyed by field name: q1 is the first question, q2 the second.
    std::map<std::string, std::string> answers;
    // A piece that must occur somewhere in the output, so a row may give the whole field or just
    // the attribute it is about.
    std::string html;
  };
  // The first row has < and > in the prompt and a quote in the answer, so both the label and the
  // value attribute must be escaped. The "(pick one)" option has an empty value, so together with
  // required a browser will not send the form until a real choice is made. Yes and No come from
  // the kind itself, since that row gives no choices.
  const Case cases[] = {
      {"required text, earlier answer escaped",
       question("text", "Age <years>?", true, 3),
       {{"q1", "4\"2"}},
       "<p><label>Age &lt;years&gt;?<br><input name=\"q1\" maxlength=\"3\" value=\"4&quot;2\" "
       "required></label></p>"},
      {"optional text, max_len 0 counts as 1",
       question("text", "Initial", false, 0),
       {},
       "<p><label>Initial <span class=\"muted\">(optional)</span><br><input name=\"q1\" maxlength=\"1\" "
       "value=\"\"></label></p>"},
      {"max_len over 500 is 500", question("text", "Story", false, 9000), {}, "maxlength=\"500\""},
      {"an unknown kind is a text box", question("Choice", "Odd", false, 8), {}, "<input name=\"q1\" maxlength=\"8\""},
      {"choice: trimmed, blanks out, earlier answer selected ignoring case",
       question("choice", "Colour", true, 60, {" Red ", "", "Green & Blue"}),
       {{"q1", "red"}},
       "<p><label>Colour<br><select name=\"q1\" required><option value=\"\">(pick one)</option><option "
       "selected>Red</option><option>Green &amp; Blue</option></select></label></p>"},
      {"yesno: Yes and No",
       question("yesno", "Adult?", false),
       {{"q1", "NO"}},
       "<p><label>Adult? <span class=\"muted\">(optional)</span><br><select name=\"q1\"><option "
       "value=\"\">(pick one)</option><option>Yes</option><option selected>No</option></select></label></p>"},
  };
  for (const auto& c : cases) {
    // The question stands alone in its list, so its field is q1 in every row.
    const std::string html = signup_questions_html({c.q}, c.answers, html_escape);
    EXPECT_NE(html.find(c.html), std::string::npos) << c.name << "\n" << html;
  }
  // No questions give no markup, not an empty wrapper.
  EXPECT_EQ(signup_questions_html({}, {}, html_escape), "");
  // Numbered in file order.
  const std::string two =
      signup_questions_html({question("text", "A", false), question("text", "B", false)}, {{"q2", "b"}}, html_escape);
  // The answer given for q2 must land in the second box and nowhere else; the 60 is the helper's
  // default length.
  EXPECT_NE(two.find("name=\"q2\" maxlength=\"60\" value=\"b\""), std::string::npos) << two;
}

// collect_signup_answers gives either the list of prompt and answer pairs, ready to store, or the
// text of the first refusal. The questions are walked in order, so a fault in q1 hides one in q2.
TEST(SignupAnswers, CheckedInOrderFirstRefusalWins) {
  // The position sets the field name, so reordering this list changes what q1 to q4 mean in the
  // rows below. "Red " keeps its trailing blank here to show that the stored choice is the trimmed
  // one.
  const std::vector<Question> qs = {question("yesno", "Adult?", true),
                                    question("choice", "Colour", false, 60, {"Red ", "Green"}),
                                    question("text", "Town", false, 10), question("text", "Note", false)};
  using Pairs = std::vector<SignupAnswer>;
  struct Case {
    const char* name;
    std::map<std::string, std::string> form;
    std::variant<Pairs, std::string> want;
  };
  // Worked cuts for the ten-byte Town: "Springfield Falls" becomes "Springfiel", and "New York
  // City" becomes "New York  " and then, trimmed once more, "New York". Control characters go
  // before the test for an empty answer, so "\x01\x02" counts as missing. The literal "a\x02"
  // "b\x7f" is split because a hex escape would otherwise swallow the b. A question left empty
  // still gets a pair, which keeps the list as long as the questions.
  const Case cases[] = {
      {"all answered, as stored",
       {{"q1", " YES "}, {"q2", "red"}, {"q3", "Springfield Falls"}, {"q4", "a\x02" "b\x7f"}},
       Pairs{{"Adult?", "Yes"}, {"Colour", "Red"}, {"Town", "Springfiel"}, {"Note", "ab"}}},
      {"optional ones left out are empty",
       {{"q1", "n"}},
       Pairs{{"Adult?", "No"}, {"Colour", ""}, {"Town", ""}, {"Note", ""}}},
      {"cut text is trimmed again", {{"q1", "y"}, {"q3", "New York  City"}}, Pairs{{"Adult?", "Yes"}, {"Colour", ""}, {"Town", "New York"}, {"Note", ""}}},
      {"required missing", {{"q2", "Green"}}, std::string("Please answer: Adult?")},
      {"control characters only is missing", {{"q1", "\x01\x02"}}, std::string("Please answer: Adult?")},
      {"not yes or no", {{"q1", "maybe"}, {"q2", "Blue"}}, std::string("Answer yes or no: Adult?")},
      {"not a choice", {{"q1", "yes"}, {"q2", "Blue"}}, std::string("Pick one of the choices: Colour")},
  };
  // Comparing the variants also checks which alternative is held, so a refusal cannot pass for an
  // answer list.
  for (const auto& c : cases) EXPECT_EQ(collect_signup_answers(qs, c.form), c.want) << c.name;
  // With no questions a stray q1 is ignored and the list is empty, which is a success and not a
  // refusal.
  EXPECT_EQ(collect_signup_answers({}, {{"q1", "x"}}), (std::variant<Pairs, std::string>(Pairs{})));
}

TEST_F(MemberSignupTest, TheFormFollowsTheSettings) {
  // ask_real_name is left out on purpose: its box is expected further down, so asking for it is
  // the default.
  open("[bbs]\nnew_user_password = \"Open Sesame\"\nask_email = true\nask_location = false\n",
       {question("yesno", "Adult?", true)});
  HttpResponse r = send("GET", "/bbs/signup", "");
  ASSERT_EQ(r.status, 200u);
  EXPECT_TRUE(has(r.body, "<title>Sign up - "));
  EXPECT_TRUE(has(r.body, "<a href=\"/bbs\">Log in</a>"));  // the visitor's frame
  // One long match fixes the order of the first fields and shows that the new-user password box
  // carries no value. The 25 here is the same limit at which the server cuts a longer name.
  EXPECT_TRUE(has(r.body,
                  "<section><h2>Sign up</h2><form class=\"stack\" method=\"post\" action=\"/bbs/signup\"><p><label>New "
                  "user password (ask the sysop)<br><input name=\"nup\" type=\"password\" "
                  "autocomplete=\"off\"></label></p><p><label>Name to use here<br><input name=\"alias\" "
                  "maxlength=\"25\" value=\"\" autocomplete=\"username\" required></label></p>"));
  EXPECT_TRUE(has(r.body, "<input name=\"real_name\" maxlength=\"40\" value=\"\">"));
  EXPECT_FALSE(has(r.body, "name=\"location\""));
  EXPECT_TRUE(has(r.body, "<input name=\"email\" type=\"email\" maxlength=\"60\" value=\"\">"));
  EXPECT_TRUE(has(r.body, "<select name=\"q1\" required>"));
  EXPECT_TRUE(has(r.body, "<p><button>Sign up</button></p></form><p class=\"muted\">The account works here and "
                          "when you call in by telnet or SSH.</p></section>"));
  // A member logged in sees the same visitor page.
  EXPECT_TRUE(has(send("GET", "/bbs/signup", login("Mia", "pw-mia1")).body, "<a href=\"/bbs\">Log in</a>"));
  EXPECT_TRUE(has(get("/bbs", ""), "<a href=\"/bbs/signup\">Sign up</a>"));
}

TEST_F(MemberSignupTest, BlockedAddressesAreNotAllowed) {
  open("");
  // Written after the site has started, so the address list takes effect without a restart.
  std::ofstream(text_dir(*server->settings.get()) / "ip.can") << "198.51.100.7\n";
  // signup() can just post, so the GET from the blocked address is built by hand.
  HttpRequest req;
  req.method = "GET";
  req.path = "/bbs/signup";
  req.peer = {"198.51.100.7", 40000};
  HttpResponse r = testing::as_sent(testing::run_fake(ft, io, site.router.dispatch(site.state, testing::from_site(req))));
  EXPECT_EQ(r.status, 403u);
  EXPECT_TRUE(has(r.body, "Your address is not allowed to use this BBS."));
  r = signup("alias=Zed&password=zed-pw-1&password2=zed-pw-1", "198.51.100.7");
  EXPECT_EQ(r.status, 403u);
  EXPECT_EQ(accounts(), 2);
  // Both the GET and the POST were refused, yet the whole log is one line. The repeated refusal
  // must not add a second.
  EXPECT_EQ(log_texts(), (std::vector<std::string>{"web: login from 198.51.100.7 refused (blocked)"}));
}

// Rows follow the order of the checks: new-user password, name, password length, easy password,
// password match, e-mail, answers. Several rows have a second fault further down that order, and
// the message proves which check came first. "abcde" with "other1", for example, is refused for
// its length and not for the difference.
TEST_F(MemberSignupTest, RefusalsComeInOrderAndStoreNothing) {
  // Many requests from one address within the minute.
  open("[bbs]\nnew_user_password = \"Open Sesame\"\n[security]\nmax_connects_per_minute = 0\n",
       {question("yesno", "Adult?", true)});
  const std::string nup = "nup=Open+Sesame&";
  // Satisfies every check after the name, so a row that ends in this can be refused for nothing
  // later than its name.
  const std::string pw = "&password=zed-pw-1&password2=zed-pw-1&q1=y";
  // The plus signs decode to blanks and are trimmed, then the 30 characters are cut to 25, which
  // leaves A to y. The last row expects that cut name in the form.
  const std::string thirty = "++Abcdefghijklmnopqrstuvwxyz1234++";  // 30 characters inside the blanks
  struct Case {
    const char* name;
    std::string body;
    std::string_view error;
    // The name as the form shows it again, after decoding and cleaning: M%01ia comes back as Mia,
    // and %2B5 as +5.
    std::string shown_alias;
  };
  // The taken test ignores case and folds full-width letters, so the full-width MIA collides with
  // Mia. A Cyrillic letter among Latin ones is refused by a rule of its own, with a message that
  // says so, and the zero-width space likewise.
  const Case cases[] = {
      // The new-user password comes first, whatever else is wrong.
      {"no new-user password", "alias=A" + pw, "That is not the new user password. Ask the sysop for it.", "A"},
      {"new-user password in other case", "nup=open+sesame&alias=Zed" + pw,
       "That is not the new user password. Ask the sysop for it.", "Zed"},
      {"new-user password with a trailing space", "nup=Open+Sesame+&alias=Zed" + pw,
       "That is not the new user password. Ask the sysop for it.", "Zed"},
      {"one letter", nup + "alias=A" + pw, kCannot, "A"},
      {"sysop", nup + "alias=SySoP" + pw, kCannot, "SySoP"},
      {"all", nup + "alias=All" + pw, kCannot, "All"},
      {"new", nup + "alias=NEW" + pw, kCannot, "NEW"},
      {"an at sign", nup + "alias=zed%40home" + pw, kCannot, "zed@home"},
      {"a number", nup + "alias=123" + pw, kCannot, "123"},
      {"a signed number", nup + "alias=%2B5" + pw, kCannot, "+5"},
      {"a negative number", nup + "alias=-7" + pw, kCannot, "-7"},
      {"a number behind #", nup + "alias=%23%235" + pw, kCannot, "##5"},
      {"the guest name in other case", nup + "alias=gUEST" + pw, kCannot, "gUEST"},
      {"on the name list", nup + "alias=Sysadmin" + pw, kCannot, "Sysadmin"},
      {"taken in other case", nup + "alias=MIA" + pw, kTaken, "MIA"},
      {"held by a deleted account", nup + "alias=bob" + pw, kTaken, "bob"},
      {"control characters go before the check", nup + "alias=M%01ia" + pw, kTaken, "Mia"},
      // Look-alikes of a taken name.
      {"a zero-width space", nup + "alias=Mi%E2%80%8Ba" + pw,
       "You can't use that name: it holds an invisible character.", "Mi\xE2\x80\x8B" "a"},
      {"a Cyrillic a", nup + "alias=Mi%D0%B0" + pw, "You can't use that name: it mixes letters of different alphabets.",
       "Mi\xD0\xB0"},
      {"full-width letters", nup + "alias=%EF%BC%AD%EF%BC%A9%EF%BC%A1" + pw, kTaken,
       "\xEF\xBC\xAD\xEF\xBC\xA9\xEF\xBC\xA1"},
      // The length comes before the comparison.
      {"5-byte password", nup + "alias=Zed&password=abcde&password2=other1&q1=y",
       "The password needs 6 to 40 characters.", "Zed"},
      {"41-byte password", nup + "alias=Zed&password=" + std::string(41, 'x') + "&password2=other1&q1=y",
       "The password needs 6 to 40 characters.", "Zed"},
      {"the name as password", nup + "alias=Zedekiah&password=ZEDEKIAH&password2=ZEDEKIAH&q1=y",
       "That password is too easy to guess. Try another.", "Zedekiah"},
      {"on the password list", nup + "alias=Zed&password=letmein&password2=letmein&q1=y",
       "That password is too easy to guess. Try another.", "Zed"},
      {"passwords differ", nup + "alias=Zed&password=zed-pw-1&password2=zed-pw-2&q1=y",
       "The two passwords were different.", "Zed"},
      {"a passwords' blanks count", nup + "alias=Zed&password=zed-pw-1&password2=zed-pw-1+&q1=y",
       "The two passwords were different.", "Zed"},
      // Checked though the form does not ask for it.
      {"e-mail on the list", nup + "alias=Zed" + pw + "&email=me%40spam.example",
       "That e-mail address can't be used here.", "Zed"},
      {"answer missing", nup + "alias=Zed&password=zed-pw-1&password2=zed-pw-1", "Please answer: Adult?", "Zed"},
      {"answer refused", nup + "alias=Zed&password=zed-pw-1&password2=zed-pw-1&q1=perhaps",
       "Answer yes or no: Adult?", "Zed"},
      {"the name as cut", nup + "alias=" + thirty + "&password=x", "The password needs 6 to 40 characters.",
       "Abcdefghijklmnopqrstuvwxy"},
  };
  for (const auto& c : cases) {
    // This is the fake clock, so the two-second wait costs the test run no real time.
    const auto before = ft.elapsed();
    // All rows share one address, and three of them give a wrong new-user password. The later rows
    // still get the form, so three failures stay below the default lock-out limit.
    HttpResponse r = signup(c.body, "203.0.113.9");
    const auto took = ft.elapsed() - before;
    // A refusal is the form again with status 200 and the message in it, not an error page.
    EXPECT_EQ(r.status, 200u) << c.name;
    EXPECT_TRUE(has(r.body, "<p class=\"bad\">" + html_escape(c.error) + "</p>")) << c.name;
    EXPECT_TRUE(has(r.body, "name=\"alias\" maxlength=\"25\" value=\"" + html_escape(c.shown_alias) + "\""))
        << c.name;
    EXPECT_FALSE(has(r.body, "zed-pw")) << c.name;      // password boxes stay empty
    EXPECT_FALSE(has(r.body, "Open Sesame")) << c.name;  // so does the new-user password's
    // Just the wrong new-user password is slowed down. The other refusals must answer at once, or
    // a simple typing mistake would cost the visitor the same wait.
    if (c.error.starts_with("That is not the new user"))
      EXPECT_GE(took, 2s) << c.name;
    else
      EXPECT_LT(took, 2s) << c.name;
  }
  EXPECT_EQ(accounts(), 2);
  EXPECT_EQ(answer_rows(), 0);
  // The statistics are raised with the account, so refused sign-ups must leave them at zero.
  EXPECT_EQ(stats_total_row(db).first.new_users, 0);
  const auto lines = log_texts();
  // Three rows give a wrong new-user password: it is missing, in another case, or has a trailing
  // blank.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "web: wrong new user password from 203.0.113.9"), 3);
  // The row with the trailing blank typed "Open Sesame ", so a log line that quoted the attempt
  // would be caught here.
  for (const auto& l : lines) EXPECT_EQ(l.find("Sesame"), std::string::npos) << l;
}

TEST_F(MemberSignupTest, WrongNewUserPasswordsLockTheAddressOut) {
  // With the limit at two, the two wrong requests below use it up.
  open("[bbs]\nnew_user_password = \"Open Sesame\"\n[security]\nmax_login_failures = 2\n");
  const std::string ok = "nup=Open+Sesame&alias=Zed&password=zed-pw-1&password2=zed-pw-1";
  signup("nup=x&alias=Zed&password=zed-pw-1&password2=zed-pw-1");
  signup("nup=y&alias=Zed&password=zed-pw-1&password2=zed-pw-1");
  // The log comes newest first, so the block is the last thing written.
  EXPECT_TRUE(has(log_texts().front(), "203.0.113.5 blocked after too many failed logins"));
  // The right password no longer helps: the address is tested before the form is looked at.
  EXPECT_EQ(signup(ok).status, 403u);
  EXPECT_EQ(send("GET", "/bbs/signup", "").status, 403u);
  EXPECT_EQ(accounts(), 2);
  // Another address signs up with the right one.
  EXPECT_EQ(signup(ok, "203.0.113.6").status, 303u);
}

TEST_F(MemberSignupTest, ANewUserPasswordKeptAsAHashIsVerifiedAsOne) {
  // The hash is made afresh with its own salt, so the site has to verify against it and cannot
  // compare text.
  open("[bbs]\nnew_user_password = \"" + hash_password("Open Sesame") + "\"\n");
  const std::string rest = "&alias=Zed&password=zed-pw-1&password2=zed-pw-1";
  struct Case {
    const char* nup;
    bool ok;
  };
  // The hash itself is not the password.
  const Case cases[] = {{"open+sesame", false},
                        {"", false},
                        {"Open+Sesame", true}};
  for (const auto& c : cases) {
    HttpResponse r = signup(std::string("nup=") + c.nup + rest);
    EXPECT_EQ(r.status, c.ok ? 303u : 200u) << c.nup;
    // The form shown after a refusal must not give away the stored hash.
    EXPECT_FALSE(has(r.body, "$argon2")) << c.nup;
  }
  // Read back from the running settings, to show that the value is still the hash and was not
  // replaced after a successful check.
  const std::string hash = server->settings.get()->main.bbs.new_user_password;
  EXPECT_TRUE(hash.starts_with("$argon2id$"));
  // The hash contains characters such as $, = and +, so it must be encoded, or the server would
  // see a different text and the refusal would prove nothing.
  HttpResponse r = signup("nup=" + url_encode_component(hash) + "&alias=Zoe&password=zoe-pw-1&password2=zoe-pw-1");
  EXPECT_TRUE(has(r.body, "That is not the new user password.")) << "the stored hash typed in";
  // Mia, Bob and Zed; Zoe was refused.
  EXPECT_EQ(accounts(), 3);
}

// Follows one successful sign-up through everything it writes: redirect and session cookie,
// account row, answers, statistics, log, and two messages.
TEST_F(MemberSignupTest, ASignUpMakesTheAccountAndLogsIn) {
  open(
      "[bbs]\nnew_user_level = 20\nnew_user_minutes = 90\nask_email = true\nsysop = \"Mia\"\ndefault_editor = "
      "\"line\"\n[credits]\nenabled = true\nnew_user = 75\n",
      {question("yesno", "Adult?", true), question("choice", "Colour", true, 60, {"Red ", "Green"}),
       question("text", "Town", false, 10), question("text", "Anything else?", false)});
  // The first line becomes the subject of the welcome mail, with @USER@ replaced by the name, as
  // the last check shows.
  std::ofstream(text_dir(*server->settings.get()) / "welcome-mail.txt") << "Hello @USER@\nGlad you came.\n";
  // Five more than the form's limit of 40, since a browser's maxlength does not bind the server.
  const std::string real = std::string(45, 'r');
  HttpResponse r = signup(
      "alias=++Zed+Zebra++&password=zed-pw-1&password2=zed-pw-1&real_name=" + real +
      "&location=Springfield&email=zed%40example.org&q1=YES&q2=red&q3=Springfield+Falls&q4=&q9=ignored");
  // Fatal on failure, because every check below needs the account; the body is printed to show
  // which refusal came back.
  ASSERT_EQ(r.status, 303u) << r.body;
  EXPECT_EQ(location(r), "/bbs");
  const std::string cookie = cookie_of(r);
  ASSERT_TRUE(cookie.starts_with("ks_member=")) << cookie;
  // The cookie must really open a session, not merely look like one.
  EXPECT_TRUE(has(get("/bbs", cookie), "Hello, Zed Zebra"));

  // Found in lower case, while the next check wants the spelling that was typed, without the outer
  // blanks.
  auto u = user_by_alias(db, "zed zebra");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->alias, "Zed Zebra");
  EXPECT_EQ(u->level, 20);
  EXPECT_EQ(u->minutes_per_day, 90);
  EXPECT_EQ(u->real_name, std::string(40, 'r'));
  EXPECT_EQ(u->location, "Springfield");
  EXPECT_EQ(u->email, "zed@example.org");
  // No setting in this test gives the charset or the restrictions, so these two are the defaults
  // of a web sign-up.
  EXPECT_EQ(u->charset, "auto");
  EXPECT_EQ(u->editor, "line");
  EXPECT_EQ(u->credits, 75);
  EXPECT_EQ(u->restrict, "");
  EXPECT_TRUE(check_password(db, u->id, "zed-pw-1"));

  const std::vector<SignupAnswer> want = {
      {"Adult?", "Yes"}, {"Colour", "Red"}, {"Town", "Springfiel"}, {"Anything else?", ""}};
  EXPECT_EQ(load_signup_answers(db, u->id), want);
  // Four rows numbered 0 to 3 in question order: the unanswered last question is stored as well.
  // The query can cover the whole table because this is the sole account with answers.
  EXPECT_EQ(query_int(db, "SELECT MIN(seq) FROM user_answers"), 0);
  EXPECT_EQ(query_int(db, "SELECT MAX(seq) FROM user_answers"), 3);
  EXPECT_EQ(stats_total_row(db).first.new_users, 1);

  // Newest first: the log-in line follows the account's.
  const auto lines = log_texts();
  // Fatal, as the next two lines index into the list.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "web: Zed Zebra logged in from 203.0.113.5");
  EXPECT_EQ(lines[1], "new user #" + std::to_string(u->id) + " Zed Zebra (web)");

  // The sysop's notice with the answers, and the welcome mail. Mia, user 1,
  // is no sysop: the notice is kept for the first sysop account.
  std::optional<Msg> notice, welcome;
  for (const auto& m : mail_for_user(db, kHeldForSysop, false))
    if (m.subject == "New user: Zed Zebra") notice = m;
  for (const auto& m : mail_for_user(db, u->id, false)) welcome = m;
  ASSERT_TRUE(notice);
  EXPECT_TRUE(mail_for_user(db, mia.id, false).empty());
  EXPECT_TRUE(notice->private_);
  EXPECT_TRUE(has(notice->body, "Connection: web from 203.0.113.5\r\n"));
  EXPECT_TRUE(has(notice->body, "Email: zed@example.org\r\n"));
  // The answers close the notice, and an empty one is written as "(no answer)", so the sysop can
  // tell it from a line that was lost.
  EXPECT_TRUE(notice->body.ends_with("\r\nSign-up answers:\r\nAdult?\r\n  Yes\r\nColour\r\n  Red\r\nTown\r\n  "
                                     "Springfiel\r\nAnything else?\r\n  (no answer)\r\n"))
      << notice->body;
  ASSERT_TRUE(welcome);
  EXPECT_EQ(welcome->subject, "Hello Zed Zebra");
}

TEST_F(MemberSignupTest, WithoutQuestionsOrAskingTheDetailsAreLeftOut) {
  open("[bbs]\nask_real_name = false\nask_location = false\n");
  // Details sent by a form that does not ask for them are dropped, not stored. nup is ignored
  // because no new-user password is set.
  HttpResponse r = signup("alias=Zed&password=zed-pw-1&password2=zed-pw-1&real_name=Zed+Real&location=Here&email="
                          "zed%40example.org&nup=whatever");
  ASSERT_EQ(r.status, 303u) << r.body;
  auto u = user_by_alias(db, "Zed");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->real_name, "");
  EXPECT_EQ(u->location, "");
  EXPECT_EQ(u->email, "");
  // Level 50, 240 minutes, no credits and the full editor are what an account gets when the
  // settings say nothing.
  EXPECT_EQ(u->level, 50);
  EXPECT_EQ(u->minutes_per_day, 240);
  EXPECT_EQ(u->credits, 0);
  EXPECT_EQ(u->editor, "full");
  EXPECT_EQ(answer_rows(), 0);
  // Without this flag the loop would pass when no notice had been written at all.
  bool seen = false;
  for (const auto& m : mail_for_user(db, kHeldForSysop, false))
    if (m.subject == "New user: Zed") {
      seen = true;
      EXPECT_FALSE(has(m.body, "Sign-up answers")) << m.body;
    }
  EXPECT_TRUE(seen);
}

TEST_F(MemberSignupTest, TwinNamedFieldsAreRefusedBeforeAnything) {
  open("");
  // Field names with the words the refusal uses for them.
  const std::pair<const char*, const char*> fields[] = {
      {"alias", "Name"},       {"password", "Password"}, {"password2", "The password again"},
      {"real_name", "Real name"}, {"location", "Location"}, {"email", "E-mail"},
      {"nup", "New-user password"}};
  // The field is added twice to a complete form, so alias and the passwords even appear three
  // times. The rest of the form is valid, so the repetition is the one reason to refuse it.
  for (const auto& [field, words] : fields) {
    HttpResponse r = signup(std::string("alias=Zed&password=zed-pw-1&password2=zed-pw-1&") + field + "=a&" + field +
                            "=b");
    EXPECT_EQ(r.status, 422u) << field;
    EXPECT_TRUE(has(r.body, std::string("<p class=\"bad\">") + words + " was sent twice.</p>")) << r.body;
    // The member frame, and no typed password sent back.
    EXPECT_TRUE(has(r.body, "<form method=\"post\" action=\"/bbs/signup\">")) << r.body;
    EXPECT_FALSE(has(r.body, "zed-pw-1")) << r.body;
  }
  // The refusal comes before the form is handled, so it leaves no log line either.
  EXPECT_TRUE(log_texts().empty());
  // Twin answers: the last one counts.
  EXPECT_EQ(signup("alias=Zed&password=zed-pw-1&password2=zed-pw-1&q1=a&q1=b").status, 303u);
  EXPECT_EQ(accounts(), 3);
}

// An account the store would not take (a full disk) is no name taken: the
// caller is told to try later; a name taken between the check and the
// insert still reads as taken.
TEST_F(MemberSignupTest, AStoreFailureIsNoTakenName) {
  open("");
  struct Case {
    const char* what;
    std::string trigger;  // in the way of the insert
    std::string_view told;
  };
  // In the second row the trigger stores the same name first, so the real insert breaks the unique
  // rule. SQLite then undoes the whole statement, the trigger's row included, which is why the
  // count stays the same.
  const Case cases[] = {
      {"a full disk", "SELECT RAISE(FAIL, 'database or disk is full');", kSignupNotSaved},
      {"the name taken in the meantime",
       "INSERT INTO users (alias, password, level, created, minutes_per_day) VALUES (NEW.alias, '!', 10, 0, 0);",
       kTaken},
  };
  const int64_t before = accounts();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    // The WHEN clause keeps the trigger from firing on its own insert, which uses '!' as the
    // password.
    raw_exec(db.path(), "CREATE TRIGGER in_the_way BEFORE INSERT ON users WHEN NEW.password != '!' BEGIN " +
                            k.trigger + " END");
    HttpResponse r = signup("alias=Halley&password=comet-76&password2=comet-76");
    EXPECT_EQ(r.status, 200u);
    EXPECT_TRUE(has(r.body, std::string(k.told))) << r.body;
    EXPECT_EQ(accounts(), before);
    // Dropped in each round, since the next one creates a trigger of the same name.
    raw_exec(db.path(), "DROP TRIGGER in_the_way");
  }
  // The same name now goes through, so the failed tries left nothing behind that holds it.
  EXPECT_EQ(signup("alias=Halley&password=comet-76&password2=comet-76").status, 303u);
}

// Two callers may both find the name free before either has stored it. The insert has to settle
// it, and the loser must read an ordinary refusal.
TEST_F(MemberSignupTest, TwoSignUpsOfOneNameAtOnceMakeOneAccount) {
  open("");
  auto request = [&](std::string body, std::string peer) {
    HttpRequest req;
    req.method = "POST";
    req.path = "/bbs/signup";
    req.headers.add("Content-Type", "application/x-www-form-urlencoded");
    req.body = std::move(body);
    req.peer = {std::move(peer), 40000};
    return req;
  };
  std::vector<HttpResponse> answers;
  for (int round = 0; round < 5; ++round) {
    const std::string name = "Twin" + std::to_string(round);
    // Different addresses and passwords, so the two requests have just the name in common.
    std::vector<HttpRequest> reqs = {request("alias=" + name + "&password=one-pw-1&password2=one-pw-1", "203.0.113.7"),
                                     request("alias=" + name + "&password=two-pw-2&password2=two-pw-2", "203.0.113.8")};
    answers.clear();
    // Fresh answers in each round: a dispatch that threw leaves its slot untouched, and an old 303
    // there would be counted as a win.
    answers.resize(2);
    // Both are queued before the clock runs, so they can interleave instead of running one after
    // the other.
    for (size_t i = 0; i < 2; ++i)
      asio::co_spawn(io, site.router.dispatch(site.state, testing::from_site(reqs[i])),
                     [&answers, i](std::exception_ptr e, HttpResponse r) {
                       if (!e) answers[i] = std::move(r);
                     });
    ft.run(io);
    // An io_context that ran out of work counts as stopped and would do nothing in the next round
    // without this.
    io.restart();
    const int won = (answers[0].status == 303) + (answers[1].status == 303);
    EXPECT_EQ(won, 1) << name;
    for (const auto& a : answers)
      if (a.status != 303) {
        EXPECT_TRUE(has(a.body, std::string(kTaken))) << name;
      }
    EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM users WHERE alias='" + name + "'"), 1);
  }
  // One new user per round, not ten: the losing sign-ups are not counted.
  EXPECT_EQ(stats_total_row(db).first.new_users, 5);
}

}  // namespace
}  // namespace kestrove
