// New-user sign-up: the name and password checks, the questions, the first
// account, the sysop's notice and the welcome mail.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "base/assets.hpp"
#include "session/newuserq.hpp"
#include "rules/users/notices.hpp"
#include "db/passwords.hpp"
#include "db/msgs.hpp"
#include "db/users.hpp"
#include "db/sql.hpp"
#include "tests/support/session_support.hpp"

using namespace kestrove;
using namespace kestrove::testing;
using Step = DialogStream::Step;

namespace {

// The folder is made first, since ofstream creates no directories. Binary mode keeps "\n", "\r"
// and bytes above 127 exactly as given, and the temporary stream closes the file at the end of the
// statement, so the next call reads it whole. An existing file is overwritten.
void write_text(Board& b, const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Builds a question with the fields most rows leave alone: optional, at most 60 characters, no
// choices. The kind is passed on unchecked, which is how a row can try an unknown one.
Question q(std::string kind, std::string prompt, bool required = false, uint32_t max_len = 60,
           std::vector<std::string> choices = {}) {
  Question x;
  x.kind = std::move(kind);
  x.prompt = std::move(prompt);
  x.required = required;
  x.max_len = max_len;
  x.choices = std::move(choices);
  return x;
}

}  // namespace

// Runs the name check alone, without a call. No value means that the name is accepted; otherwise
// the value is the very sentence the newcomer reads, so a row also fixes which of several reasons
// is given.
TEST(NewUserName, Checks) {
  Board b;
  User gone = b.add_user("Oldtimer", "secret1");
  gone.deleted = true;
  // The account is marked deleted and saved before the table runs. "oldtimer" must still be
  // refused as taken: a deleted account keeps its name.
  save_user(b.db, gone);
  // The entry "~admin" catches "SysAdmin" in the table, so it matches inside a name and in any
  // case, not just the whole name.
  write_text(b, text_dir(b.config) / "name.can", "~admin\n");
  const std::string cannot = "You can't use that name.";
  const std::string turns = "You can't use that name: it holds a hidden character that turns the text around.";
  const std::string invisible = "You can't use that name: it holds an invisible character.";
  // Alphabets are compared within a word, not across the name. One Cyrillic letter in "Oldtimer"
  // is refused, while "Ivan" followed by a Cyrillic surname passes, as does a word of Han and
  // Hiragana together.
  const std::string mixed = "You can't use that name: it mixes letters of different alphabets.";
  const std::string taken = "Someone already uses that name.";
  // The number rows turn on the signed 64-bit range. 9223372036854775807 is the largest such value
  // and reads as a user number, so it is refused; one more no longer fits, counts as plain text
  // and is allowed. At the lower end, -9223372036854775808 still fits and is refused.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"Al", std::nullopt},
      {"A", cannot},
      {"", cannot},
      {"SyStEm", std::nullopt},
      {"sYsOp", cannot},
      {"ALL", cannot},
      {"nEw", cannot},
      {"1234", cannot},
      {"-42", cannot},
      {"+7", cannot},
      {"12ab", std::nullopt},
      {"#5", cannot},  // looked up as user 5
      {"##12", cannot},
      {"#x5", std::nullopt},
      {"1234567890123456789012345", std::nullopt},  // too large for 64 bits
      {"9223372036854775807", cannot},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775808", cannot},
      {"me@home", cannot},
      {"Tab\tbed", cannot},
      {"Ab\xE2\x80\xAE" "cd", turns},  // reads as "Abdc"
      {"\xE2\x81\xA6" "Al\xE2\x81\xA9", turns},
      {"Al\xEF\xBF\xBD", cannot},  // what a byte that did not decode became
      {"Caf\xC3\xA9", std::nullopt},
      {"SysAdmin", cannot},  // on the name list
      {"gUEST", cannot},
      {"oldtimer", std::string("Someone already uses that name.")},
      // Names that read as another: the look-alikes of "Sysop" a stranger
      // signed up with, and the same tricks on a name that is taken.
      {"Sy\xE2\x80\x8Bsop", invisible},         // a zero-width space
      {"Sysop\xE2\x80\x8F", invisible},         // a right-to-left mark
      {"Sys\xC2\xADop", invisible},              // a soft hyphen
      {"Old\xE2\x81\xA0timer", invisible},      // a word joiner
      {"\xEF\xBB\xBFOldtimer", invisible},      // a byte-order mark
      {"Syso\xD1\x80", mixed},                   // a Cyrillic er
      {"Oldtim\xD0\xB5r", mixed},                // a Cyrillic ie
      {"\xEF\xBC\xB3\xEF\xBC\xB9\xEF\xBC\xB3\xEF\xBC\xAF\xEF\xBC\xB0", cannot},  // full-width SYSOP
      {"\xEF\xBC\xAFldtimer", taken},           // a full-width O
      {"OLDTIMER", taken},
      {"Old\xEF\xAC\x81mer", std::nullopt},     // "fi" as one ligature is no "ti"
      // What people's names are made of stays open.
      {"J\xC3\xBCrgen M\xC3\xBCller", std::nullopt},
      {"\xD0\x9E\xD0\xBB\xD1\x8C\xD0\xB3\xD0\xB0", std::nullopt},   // Ольга
      {"Ivan \xD0\x9F\xD0\xB5\xD1\x82\xD1\x80\xD0\xBE\xD0\xB2", std::nullopt},  // two words, two alphabets
      {"\xE5\xB1\xB1\xE7\x94\xB0\xE3\x81\x9F\xE3\x82\x8D\xE3\x81\x86", std::nullopt},  // Han and Hiragana
      {"R2-D2 o'Neil", std::nullopt},
  };
  for (const auto& [name, want] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(check_new_user_name(b.config, b.db, name), want);
  }
  // The refusal of "gUEST" in the table comes from this setting and not from a fixed word: once it
  // is changed, "Guest" is open to a newcomer. It has to stay after the loop, which needs the
  // setting as it was.
  b.config.main.security.guest_name = "";
  EXPECT_EQ(check_new_user_name(b.config, b.db, "Guest"), std::nullopt);
}

// True means that the password is refused. It is too easy when it is on the list or equals the
// name, both in any case. A password that only contains the name, such as "Bob's password" for
// Bob, is accepted.
TEST(NewUserPassword, TooEasy) {
  Board b;
  write_text(b, screens_dir(b.config) / "password.can", "letmein\n");
  EXPECT_TRUE(check_new_user_password(b.config, "Bob", "LetMeIn"));
  EXPECT_TRUE(check_new_user_password(b.config, "Bobby1", "bOBBY1"));
  EXPECT_FALSE(check_new_user_password(b.config, "Bob", "Bob's password"));
}

// Checks one typed answer without a terminal. The text in the result has two uses: with true it is
// the answer to store, and with false it is the message for the caller, which repeats the prompt.
TEST(SignupQuestions, CheckedAnswers) {
  struct Case {
    Question question;
    std::string typed;
    CheckedAnswer want;
  };
  // Lengths count characters after cleaning, and spaces are trimmed again after the cut: "abcd
  // efgh" cut to 5 is "abcd " and ends as "abcd". A limit of 3 keeps five bytes of the accented
  // word, as two of its characters take two bytes each. A limit of 0 still lets one character
  // through, and an unknown kind is handled as text.
  const Case cases[] = {
      {q("text", "Why?", true), "   ", {false, "Please answer: Why?"}},
      {q("text", "Why?"), "   ", {true, ""}},
      {q("text", "Why?", false, 5), "abcd efgh", {true, "abcd"}},
      // A Ctrl-A colour code goes whole, a direction override and a C1
      // control go, then the answer is cut.
      {q("text", "Why?", false, 5), "ab\x01" "cdefg", {true, "abdef"}},
      {q("text", "Why?", false, 60), "a\xE2\x80\xAE" "b\xC2\x9B" "c\r\nd", {true, "abcd"}},
      {q("yesno", "Adult?"), "\x07 yes", {true, "Yes"}},
      {q("text", "Why?", false, 0), "xyz", {true, "x"}},
      {q("text", "Name", false, 3), "\xC3\xA9t\xC3\xA9s", {true, "\xC3\xA9t\xC3\xA9"}},
      {q("yesno", "Adult?"), "YES", {true, "Yes"}},
      {q("yesno", "Adult?"), "y", {true, "Yes"}},
      {q("yesno", "Adult?"), "N", {true, "No"}},
      {q("yesno", "Adult?"), "maybe", {false, "Answer yes or no: Adult?"}},
      {q("choice", "OS?", false, 60, {" Linux ", "", "Amiga"}), "amiga", {true, "Amiga"}},
      {q("choice", "OS?", false, 60, {" Linux ", "", "Amiga"}), "linux", {true, "Linux"}},
      {q("choice", "OS?", false, 60, {"Linux"}), "BeOS", {false, "Pick one of the choices: OS?"}},
      {q("weird", "Free?", false, 3), "abcdef", {true, "abc"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    EXPECT_EQ(check_question_answer(c.question, c.typed), c.want);
  }
}

TEST(SignupQuestions, AskedAtTheTerminal) {
  FakeTime ft;
  boost::asio::io_context io;
  // The required question is answered with a bare Enter first, so it must complain and come back.
  // A step with nothing to send only waits for its text. The yes-or-no question takes the single
  // key "y" without Enter.
  auto stream = std::make_unique<DialogStream>(std::vector<Step>{
      {"Which (Enter to skip): ", "\r"},
      {"Adult? ", "y"},
      {"Nickname ", "\r"},
      {"Please answer: Nickname", ""},
      {"Nickname ", "Zed\r"},
  });
  // The log has to be taken before the stream moves into the Term, since the pointer here is empty
  // afterwards.
  auto log = stream->log();
  Term t(std::move(stream));
  t.ansi = false;
  // The blank choice between Red and Blue must take up no number, and the three question marks
  // must be shown as one.
  std::vector<Question> questions{q("choice", "Favourite?", false, 60, {"Red", "  ", "Blue"}),
                                  q("yesno", "Adult???"), q("text", "Nickname", true, 10)};
  auto answers = run_fake(ft, io, ask_signup_questions(t, questions));
  // A skipped question still gets an entry, with an empty answer. The question is kept as the
  // sysop wrote it, with all its question marks, although the screen shows just one.
  std::vector<SignupAnswer> want{{"Favourite?", ""}, {"Adult???", "Yes"}, {"Nickname", "Zed"}};
  EXPECT_EQ(answers, want);
  // Text still waiting in the Term has not reached the stream's log, so both parts are joined
  // before searching. Without the second part the last output could seem to be missing.
  std::string seen = log->written + t.output;
  EXPECT_NE(seen.find("A few questions from the sysop"), std::string::npos);
  // The blank choice is not listed: Blue is number 2.
  EXPECT_NE(seen.find("  2: Blue\r\n"), std::string::npos);
  // With three choices configured and one blank, a third number would mean that the blank one was
  // counted.
  EXPECT_EQ(seen.find("  3: "), std::string::npos);
  EXPECT_NE(seen.find("Adult? "), std::string::npos);
  EXPECT_EQ(seen.find("Adult??"), std::string::npos);
}

TEST_F(DbTest, SignupAnswersAreReplacedWhole) {
  // Answers are numbered from 0 in the order given, so three of them end at 2. The empty answer to
  // "b" takes a row as well; dropping it would make the highest number 1.
  save_signup_answers(db, 7, {{"a", "1"}, {"b", ""}, {"c", "3"}});
  EXPECT_EQ(query_int(db, "SELECT MAX(seq) FROM user_answers WHERE user=7"), 2);
  // The second save holds one answer where the first held three. If rows were only overwritten by
  // number, "b" and "c" would remain and the load below would return them too.
  save_signup_answers(db, 7, {{"z", "9"}});
  std::vector<SignupAnswer> want{{"z", "9"}};
  EXPECT_EQ(load_signup_answers(db, 7), want);
  EXPECT_EQ(signup_answers_text({{"Q1", "A1"}, {"Q2", ""}}),
            "\r\nSign-up answers:\r\nQ1\r\n  A1\r\nQ2\r\n  (no answer)\r\n");
  // Without answers there is no heading either, so the text can be added to a notice as it is.
  EXPECT_EQ(signup_answers_text({}), "");
}

// The first account is the sysop only when the table has no rows at all,
// decided in the same transaction as the insert.
TEST_F(DbTest, FirstAccountIsDecidedWithTheInsert) {
  const std::string hash = hash_password("secret1");
  // The vector has its full size before the threads start. Each thread writes only its own
  // element, so no lock is needed; growing the vector meanwhile would move elements under the
  // threads.
  std::vector<NewAccount> made(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      // The index is captured by value because the loop changes it while the threads run. Eight
      // different names make sure that no insert fails as a duplicate, so only the choice of the
      // first account is contested. 50 is the level of a new user and 99 that of the first.
      made[i] = create_signup_account(db, "User" + std::to_string(i), hash, 50, 99, 240);
    });
  // The results may be read only after each thread has ended.
  for (auto& t : threads) t.join();
  int firsts = 0;
  for (const auto& m : made) {
    firsts += m.first;
    EXPECT_EQ(m.user.level, m.first ? 99 : 50);
  }
  // Were the empty table checked before the insert in a step of its own, several threads could
  // find it empty and this count would exceed 1.
  EXPECT_EQ(firsts, 1);

  // Deleted accounts count: a table with only a deleted row has no first.
  db_exec(db_lock(db).conn(), "UPDATE users SET deleted=1");
  // The eight rows are all marked deleted by now, yet the table doesn't count as empty. Otherwise
  // deleting the accounts would let the next newcomer become sysop.
  EXPECT_FALSE(users_table_empty(db));
  EXPECT_FALSE(create_signup_account(db, "Late", hash, 50, 99, 240).first);
}

// The first account is the sysop's only when it is made at the machine
// itself; a first caller from elsewhere (or through the web terminal, where a
// proxy may stand on the machine) is a new user like any other.
TEST(SignUp, FirstUserBecomesTheSysopOnlyAtTheMachine) {
  struct Case {
    const char* name;
    const char* ip;
    const char* via;
    bool sysop;
  };
  const Case cases[] = {
      {"telnet at the machine", "127.0.0.1", "Telnet", true},
      {"SSH at the machine over IPv6", "::1", "SSH", true},
      {"rlogin from another loopback address", "127.0.0.2", "RLogin", true},
      {"telnet from elsewhere", "10.0.0.5", "Telnet", false},
      {"an IPv4-mapped address from elsewhere", "::ffff:10.0.0.5", "Telnet", false},
      {"the web terminal, its proxy on the machine", "127.0.0.1", "Web", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Board b;
    // The question is required, so an ordinary newcomer can't get past it, while the sysop of a
    // new board is not asked at all. The rows differ in their script for that reason.
    b.config.main.newuser_question = {q("text", "Why?", true)};
    write_text(b, text_dir(b.config) / "welcome-mail.txt", "Hello\nthere\n");
    std::vector<Step> steps = {answers_probe(),
                               {"Login: ", "new\r"},
                               {"What name would you like to use here? ", "captain kirk\r"},
                               {"(at least 6 characters): ", "enterprise\r"},
                               {"Type it again: ", "enterprise\r"},
                               {"only the sysop sees it): ", "james kirk\r"},
                               {"(town, state or country)? ", "iowa\r"}};
    // The steps are played in order, so the answer is added only where the question appears, and
    // before the closing steps that follow.
    if (!c.sysop) steps.push_back({"Why?", "curious\r"});
    for (const Step& step : {Step{"[Hit a key]", " "}, kNoOneliner, kNoScan}) steps.push_back(step);
    Call call = run_call(b, steps, DialogStream::AtEnd::Close, [&](SessionStart& st) {
      st.peer.ip = c.ip;
      st.via = c.via;
    });
    // The board starts without accounts, so the newcomer must be number 1, even in the rows where
    // they don't become sysop.
    User u = *user_by_id(b.db, 1);
    EXPECT_EQ(u.alias, "Captain Kirk");
    EXPECT_EQ(u.level, c.sysop ? 99 : 50);
    EXPECT_EQ(u.real_name, "James Kirk");
    EXPECT_EQ(u.location, "Iowa");
    EXPECT_EQ(u.charset, "auto");
    EXPECT_EQ(u.editor, "full");
    EXPECT_TRUE(check_password(b.db, 1, "enterprise"));
    EXPECT_NE(call.seen().find("Welcome aboard, "), std::string::npos);
    // Comparing with c.sysop tests both directions at once: the sentence must be there for the
    // sysop and must be missing for anyone else. The next check works the same way, turned round,
    // for the question.
    EXPECT_EQ(call.seen().find("As the first user, you are the sysop (level 99).") != std::string::npos, c.sysop);
    EXPECT_EQ(call.seen().find("Why?") == std::string::npos, c.sysop);
    if (c.sysop) {
      // The welcome text is in place for every row, yet the first sysop gets neither that mail nor
      // a notice about their own account.
      EXPECT_EQ(query_int(b.db, "SELECT COUNT(*) FROM msgs"), 0);
    }
    EXPECT_TRUE(b.logged("new user #1 Captain Kirk"));
    EXPECT_TRUE(b.logged(fmt::format("Captain Kirk logged on ({})", c.via)));
  }
}

TEST(SignUp, LaterUserAnswersQuestionsAndGetsTheNoticeAndWelcomeMail) {
  Board b;
  // Boss is made first and so has number 1, which the notice is looked up under below. The level
  // of 99 and the matching name in the settings make this account the one that gets it.
  User sysop = b.add_user("Boss", "secret1", 99);
  b.config.main.bbs.sysop = "Boss";
  b.config.main.bbs.ask_real_name = false;
  b.config.main.bbs.ask_location = false;
  b.config.main.bbs.ask_email = true;
  b.config.main.bbs.default_editor = "Line";
  b.config.main.credits.enabled = true;
  b.config.main.credits.new_user = 25;
  b.config.main.newuser_question = {q("yesno", "Adult?")};
  write_text(b, screens_dir(b.config) / "email.can", "*@spam.example\n");
  // The first line becomes the subject, the blank lines around the body go, and line ends become
  // CR LF. Codes count in capitals only: "@@BBS@" gives "@Harbour Light", since the first sign
  // stands alone, while "@bbs@" stays as typed.
  write_text(b, text_dir(b.config) / "welcome-mail.txt",
             "Hello @ALIAS@ (@UN@) of @BBS@\n\nWelcome, @FIRST@.\r\nSee @@BBS@ and @bbs@.\n\n");
  // Each check is failed once before it is passed. "vulc" has 4 characters of the 6 needed, and
  // "SPOCKY" is the name itself in capitals. A repeat that differs leads back to the first
  // password prompt, not just to the second.
  Call call = run_call(b, {answers_probe(), {"Login: ", "new\r"},
                           {"What name would you like to use here? ", "sysop\r"},
                           {"You can't use that name.", ""},
                           {"What name would you like to use here? ", "spocky\r"},
                           {"(at least 6 characters): ", "vulc\r"},
                           {"Too short.", ""},
                           {"(at least 6 characters): ", "SPOCKY\r"},
                           {"too easy to guess", ""},
                           {"(at least 6 characters): ", "logic1\r"},
                           {"Type it again: ", "logic2\r"},
                           {"Those were different.", ""},
                           {"(at least 6 characters): ", "logic1\r"},
                           {"Type it again: ", "logic1\r"},
                           {"Email address (optional): ", "me@spam.example\r"},
                           {"That address can't be used here.", "spock@vulcan\r"},
                           {"Adult? ", "n"},
                           {"[Hit a key]", " "},
                           kNoOneliner, kNoScan});
  auto found = user_by_alias(b.db, "Spocky");
  // This has to stop the test, because the record is read through the optional on the next line.
  ASSERT_TRUE(found) << call.seen();
  User u = *found;
  EXPECT_EQ(u.level, 50);
  EXPECT_EQ(u.email, "spock@vulcan");
  EXPECT_EQ(u.editor, "full");
  EXPECT_EQ(u.credits, 25);
  EXPECT_EQ(call.seen().find("As the first user"), std::string::npos);
  std::vector<SignupAnswer> want{{"Adult?", "No"}};
  EXPECT_EQ(load_signup_answers(b.db, u.id), want);
  auto notices = mail_for_user(b.db, 1, false);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].from_name, "Kestrove");
  EXPECT_EQ(notices[0].to_name, "Boss");
  EXPECT_EQ(notices[0].subject, "New user: Spocky");
  // Details that were not asked for keep their line with nothing after it, and the sign-up answers
  // follow the connection line. The newcomer is number 2, after Boss.
  EXPECT_EQ(notices[0].body,
            "New user #2 Spocky\r\nReal name: \r\nLocation: \r\nEmail: spock@vulcan\r\n"
            "Connection: Telnet from 10.0.0.5\r\n\r\nSign-up answers:\r\nAdult?\r\n  No\r\n");
  auto welcome = mail_for_user(b.db, u.id, false);
  ASSERT_EQ(welcome.size(), 1u);
  EXPECT_EQ(welcome[0].subject, "Hello Spocky (2) of Harbour Light");
  EXPECT_EQ(welcome[0].body, "Welcome, Spocky.\r\nSee @Harbour Light and @bbs@.\r\n");
  EXPECT_EQ(welcome[0].from_name, "Boss");
  EXPECT_EQ(welcome[0].from_user, sysop.id);
  // Only the sign-up is counted as a new user. Boss, made directly by add_user, adds nothing.
  EXPECT_EQ(query_int(b.db, "SELECT SUM(new_users) FROM stats_daily"), 1);
}

// The newcomer's details (real name, location, e-mail, address, answers)
// are for the sysop's account alone: on a board without one yet, whoever
// signed up first must not get them.
TEST(NewUserNotice, GoesToTheSysopsAccountOrWaitsForIt) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, uint8_t>> before;  // accounts made first, in order
    std::optional<std::string> to;                         // none: kept for the first sysop
  };
  // In the last row Kim is named in the settings but has level 50, so the name alone gives no
  // right to the details. Deputy at 95 gets them before Second at 99, because the lower number
  // decides and not the higher level.
  const Case cases[] = {
      {"no account yet", {}, std::nullopt},
      {"a stranger signed up first", {{"Stranger", 50}}, std::nullopt},
      {"the [bbs] sysop account at 99, another sysop numbered lower", {{"Early", 95}, {"Kim", 99}}, "Kim"},
      {"the named account below 90: the lowest-numbered at 90 or more",
       {{"Stranger", 50}, {"Kim", 50}, {"Deputy", 95}, {"Second", 99}}, "Deputy"},
  };
  const std::string subject = "New user: Newcomer";
  // Only mail with this subject is counted, so other mail to the account can't upset the result.
  auto notices_of = [&](const Board& b, int64_t user) {
    int n = 0;
    for (const Msg& m : mail_for_user(b.db, user, false)) n += m.subject == subject;
    return n;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Board b;
    b.config.main.bbs.sysop = "Kim";
    // The accounts are made in the order of the row, which gives them rising numbers. The order in
    // the table is therefore part of the case.
    for (const auto& [name, level] : c.before) b.add_user(name, "secret1", level);
    const User newcomer = b.add_user("Newcomer", "secret1", 50);
    record_new_account(b.config, b.db, newcomer, "Telnet", "203.0.113.9", {{"Phone?", "555-0100"}});
    for (const User& u : list_users(b.db)) {
      SCOPED_TRACE(u.alias);
      // Every account is checked, the newcomer included, so a notice that reaches the wrong person
      // fails here by name. Where nobody is due to get it, each count must be 0.
      EXPECT_EQ(notices_of(b, u.id), c.to && u.alias == *c.to ? 1 : 0);
    }
    // Exactly one message must be stored in every row. Where no sysop account exists yet, this
    // shows that the notice is kept and not lost.
    EXPECT_EQ(query_int(b.db, "SELECT COUNT(*) FROM msgs WHERE area='MAIL' AND subject='New user: Newcomer'"), 1);
    if (c.to) continue;
    // The first sysop account made, here by `kestrove user add`'s road,
    // gets what was kept; nobody else ever had it.
    const User kim = create_user(b.db, "Kim", "secret1", 99, 60);
    // The result is the number of notices handed over. Making the account did not deliver anything
    // by itself; this call does.
    EXPECT_EQ(deliver_held_new_user_notices(b.db, b.config), 1);
    for (const User& u : list_users(b.db)) EXPECT_EQ(notices_of(b, u.id), u.id == kim.id ? 1 : 0) << u.alias;
    const Msg got = mail_for_user(b.db, kim.id, false).back();
    EXPECT_EQ(got.to_name, "Kim");
    EXPECT_NE(got.body.find("555-0100"), std::string::npos);
    // A second run finds nothing left to hand over, so repeating the call can't give the sysop the
    // same notice twice.
    EXPECT_EQ(deliver_held_new_user_notices(b.db, b.config), 0);
  }
}

// An account the store would not take (a full disk) is told as such, not as
// a taken name; a name taken between the check and the insert still is.
TEST(SignUp, AStoreFailureIsNoTakenName) {
  struct Case {
    const char* what;
    std::string trigger;
    std::string_view told;
  };
  // Both rows make the insert fail after the name check has passed. The first raises an error with
  // the words of a full disk. The second puts a row with the same name in just ahead of the
  // newcomer's, so the insert itself meets a duplicate.
  const Case cases[] = {
      {"a full disk", "SELECT RAISE(FAIL, 'database or disk is full');", kSignupNotSaved},
      {"the name taken in the meantime",
       "INSERT INTO users (alias, password, level, created, minutes_per_day) VALUES (NEW.alias, '!', 10, 0, 0);",
       kSignupNameTaken},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    Board b;
    // Boss has to be added before the trigger exists, as the trigger would stop this insert too.
    // With Boss there, the newcomer is also not the first account.
    b.add_user("Boss", "secret1", 99);
    b.config.main.bbs.ask_real_name = false;
    b.config.main.bbs.ask_location = false;
    b.config.main.bbs.ask_email = false;
    {
      // The guard lives in a block of its own, so the database is released before the call below
      // needs it.
      DbGuard g(b.db);
      // The condition on the password keeps the trigger from firing for the row it inserts itself,
      // which has '!' as its password.
      const std::string sql =
          "CREATE TRIGGER in_the_way BEFORE INSERT ON users WHEN NEW.password != '!' BEGIN " + k.trigger + " END;";
      db_exec(g.conn(), sql.c_str());
    }
    Call call = run_call(b, {answers_probe(), {"Login: ", "new\r"},
                             {"What name would you like to use here? ", "Halley\r"},
                             {"(at least 6 characters): ", "comet-76\r"},
                             {"Type it again: ", "comet-76\r"},
                             {std::string(k.told), ""}});
    EXPECT_NE(call.seen().find(k.told), std::string::npos) << call.seen();
    // No account may be left over in either row. In the second one, the row the trigger put in has
    // to be undone together with the failed insert.
    EXPECT_FALSE(user_by_alias(b.db, "Halley"));
  }
}

// "sesame" against "Sesame" differs in one capital and is refused, unlike the system password at
// log-on, where case is ignored. The script holds no second try, and the refusal ends the sign-up.
TEST(SignUp, BoardPasswordHasOneTryAndCaseCounts) {
  Board b;
  b.config.main.bbs.new_user_password = "Sesame";
  Call call = run_call(b, {answers_probe(), {"Login: ", "new\r"},
                           {"New user password: ", "sesame\r"}});
  EXPECT_NE(call.seen().find("That is not it. Ask the sysop for the new user password."),
            std::string::npos);
  EXPECT_EQ(count_users(b.db), 0);
  // The password stands before everything else: without it the caller doesn't even reach the
  // question for a name.
  EXPECT_EQ(call.seen().find("What name"), std::string::npos);
}

TEST(SignUp, BoardPasswordMayBeKeptAsAHash) {
  Board b;
  // The setting holds the hash while the caller types the plain word, so a plain text comparison
  // would fail here. Getting to the name prompt proves the match, and the empty name there leaves
  // the sign-up without an account.
  b.config.main.bbs.new_user_password = hash_password("Sesame");
  Call call = run_call(b, {answers_probe(), {"Login: ", "new\r"},
                           {"New user password: ", "Sesame\r"},
                           {"What name would you like to use here? ", "\r"}});
  EXPECT_NE(call.seen().find("What name"), std::string::npos);
  EXPECT_EQ(count_users(b.db), 0);
}

TEST(SignUp, RloginNameOfferedForSignUp) {
  Board b;
  b.add_user("Other", "secret1");
  // A name the connection offered that is refused leads to the name prompt.
  Call call = run_call(
      b,
      {answers_probe(), {"Sign up as a new user", "y"}, {"You can't use that name.", ""},
       {"What name would you like to use here? ", "\r"}},
      DialogStream::AtEnd::Close, [](SessionStart& st) { st.unknown_name = "sysop"; });
  EXPECT_NE(call.seen().find("There is no user called "), std::string::npos);
  // Only Other is there. Neither the refused name nor the empty one that followed made an account.
  EXPECT_EQ(count_users(b.db), 1);
}

// The name typed first has 28 characters. Cut to 25 it would be "Tomas Quillfeather-Aberna", a
// name nobody chose, so the newcomer is asked for a shorter one.
TEST(SignUp, NameLongerThanTheLimitIsRefusedWithTheLimitNotCut) {
  const std::string limit = "A name can have at most 25 characters. Type a shorter one.";
  {
    Board b;
    b.config.main.bbs.ask_real_name = false;
    b.config.main.bbs.ask_location = false;
    Call call = run_call(b, {answers_probe(), {"Login: ", "new\r"},
                             {"What name would you like to use here? ", "tomas quillfeather-abernathy\r"},
                             {limit, ""},
                             {"What name would you like to use here? ", "tomas quill\r"},
                             {"(at least 6 characters): ", "feathers\r"},
                             {"Type it again: ", "feathers\r"},
                             {"[Hit a key]", " "},
                             kNoOneliner, kNoScan});
    // This stops the test if no account was made, as the next line reads user 1 through the
    // optional unchecked.
    ASSERT_EQ(count_users(b.db), 1) << call.seen();
    EXPECT_EQ(user_by_id(b.db, 1)->alias, "Tomas Quill");
    EXPECT_FALSE(user_by_alias(b.db, "Tomas Quillfeather-Aberna"));
  }
  {
    // Exactly 25 fits; a name the connection offered that is longer is
    // refused the same way.
    Board b;
    // The offered name runs from a to z and has 26 characters, one too many. The typed one ends at
    // y and has exactly 25. Ctrl-C at the password prompt ends the script there, so no account is
    // needed.
    Call call = run_call(
        b,
        {answers_probe(), {"Sign up as a new user", "y"}, {limit, ""},
         {"What name would you like to use here? ", "abcdefghijklmnopqrstuvwxy\r"},
         {"(at least 6 characters): ", "\x03"}},
        DialogStream::AtEnd::Close,
        [](SessionStart& st) { st.unknown_name = "Abcdefghijklmnopqrstuvwxyz"; });
    const std::string seen = call.seen();
    ASSERT_NE(seen.find(limit), std::string::npos) << seen;
    // The message must appear just once, for the 26 characters. A second one would mean that 25
    // was refused too.
    EXPECT_EQ(seen.find(limit, seen.find(limit) + 1), std::string::npos) << seen;
    EXPECT_NE(seen.find("Choose a password"), std::string::npos) << seen;
  }
}

TEST(WelcomeMail, SubjectAndBodyRules) {
  struct Case {
    const char* name;
    std::string file;
    // No value means that no mail is sent at all.
    std::optional<std::pair<std::string, std::string>> want;  // subject, body
  };
  // A lone CR ends a line as well, so "Hi\r\rB" is a subject, a blank line and the body "B". A
  // file with only a subject still gives a body of one line end. Bytes that are not valid UTF-8
  // are read as CP437, which turns C9 CD BB into box-drawing characters. A file of nothing but
  // blanks sends no mail.
  const Case cases[] = {
      {"empty first line", "\nBody here\n", std::pair{"Welcome to Harbour Light", "Body here\r\n"}},
      {"one line", "Only a subject", std::pair{"Only a subject", "\r\n"}},
      {"long subject cut to 70", std::string(100, 's') + "\nb",
       std::pair{std::string(70, 's'), "b\r\n"}},
      {"nothing at all", " \n \n", std::nullopt},
      {"byte-order mark dropped", "\xEF\xBB\xBFHi\r\rB", std::pair{"Hi", "B\r\n"}},
      {"cp437 box drawing", "\xC9\xCD\xBB\nx", std::pair{"\xE2\x95\x94\xE2\x95\x90\xE2\x95\x97", "x\r\n"}},
      {"code without its closing sign", "@BBS and @SYSOP@\nx", std::pair{"@BBS and Sysop", "x\r\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Board b;
    User u = b.add_user("Newbie", "secret1");
    // The text is put in the screens folder here, where other tests use the text folder; either
    // place is read.
    write_text(b, screens_dir(b.config) / "welcome-mail.txt", c.file);
    send_welcome_mail(b.config, b.db, u);
    auto mail = mail_for_user(b.db, u.id, false);
    if (!c.want) {
      EXPECT_TRUE(mail.empty());
      continue;
    }
    ASSERT_EQ(mail.size(), 1u);
    EXPECT_EQ(mail[0].subject, c.want->first);
    EXPECT_EQ(mail[0].body, c.want->second);
    // No sysop account: the mail comes from the configured name.
    EXPECT_EQ(mail[0].from_name, "Sysop");
    // With no sysop account to name as sender, the number is 0, which belongs to no user.
    EXPECT_EQ(mail[0].from_user, 0);
  }
}

TEST(WelcomeMail, FileNameInAnyCaseAndAnUnreadableCopyFallsBack) {
  Board b;
  User u = b.add_user("Newbie", "secret1");
  // The sysop's copy under a name in capitals is still the sysop's copy.
  write_text(b, screens_dir(b.config) / "WELCOME-MAIL.TXT", "From the screens\nx");
  // Both folders now hold a copy, so the first mail shows which one goes first: the one among the
  // screens.
  write_text(b, text_dir(b.config) / "Welcome-Mail.txt", "From the text folder\ny");
  send_welcome_mail(b.config, b.db, u);
  // A copy that is there but cannot be read: the other one goes out, and
  // the activity log says why.
  std::filesystem::remove(screens_dir(b.config) / "WELCOME-MAIL.TXT");
  // A folder under the file's name is found like a file but can't be read. The copy in capitals is
  // removed first, or it could be picked instead and the fallback would not be tried.
  std::filesystem::create_directories(screens_dir(b.config) / "welcome-mail.txt");
  send_welcome_mail(b.config, b.db, u);
  auto mail = mail_for_user(b.db, u.id, false);
  ASSERT_EQ(mail.size(), 2u);
  EXPECT_EQ(mail[0].subject, "From the screens");
  EXPECT_EQ(mail[1].subject, "From the text folder");
  // The whole log is compared, so the fallback must leave exactly one line and the first,
  // successful mail none.
  EXPECT_EQ(b.log_lines(), std::vector<std::string>{"welcome mail: reading " +
                                                    (screens_dir(b.config) / "welcome-mail.txt").string() +
                                                    ": Is a directory"});
}

TEST(WelcomeMail, TheDefaultTextGreetsTheNewUserByName) {
  Board b;
  // Firsty takes number 1, so the number 2 in the mail can only come from Newbie's own record and
  // not from a fixed text.
  b.add_user("Firsty", "secret1");
  User u = b.add_user("Newbie", "secret1");
  // The text built into the program is written out as a board would have it. A change to that text
  // has to keep to the phrases checked below.
  write_text(b, text_dir(b.config) / "welcome-mail.txt", std::string(find_asset("text/welcome-mail.txt")->bytes));
  send_welcome_mail(b.config, b.db, u);
  auto mail = mail_for_user(b.db, u.id, false);
  ASSERT_EQ(mail.size(), 1u);
  EXPECT_EQ(mail[0].subject, "Welcome to Harbour Light");
  EXPECT_EQ(mail[0].body.rfind("Hello Newbie, and thanks for joining us.", 0), 0u) << mail[0].body;
  EXPECT_NE(mail[0].body.find("Your user number is 2."), std::string::npos);
  // No "@" may be left, which shows that each code in the default text was known and closed. An
  // address added to that text would fail here too.
  EXPECT_EQ(mail[0].body.find('@'), std::string::npos);
}

TEST(GuestLetter, NeverIOrO) {
  std::set<char> seen;
  // 2000 draws from 24 equally likely letters leave one out with a chance so small that it can be
  // ignored, so the exact count below holds steadily.
  for (int i = 0; i < 2000; ++i) seen.insert(random_guest_letter());
  EXPECT_EQ(seen.size(), 24u);
  EXPECT_FALSE(seen.count('I'));
  EXPECT_FALSE(seen.count('O'));
}
