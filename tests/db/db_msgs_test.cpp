/*
 * Runs the message store's functions on the fixture's database and compares the results with
 * hand-counted ones, from numbering, import and export to mail, read pointers and seen marks.
 * Tests mostly post or import messages, change their state by holding, deleting or approving, then
 * read them back through the list functions, or through raw SQL where those hide a row. A
 * message's id is its row, while its num counts within one area. A guard taken for raw SQL is
 * released before the next store function is called. The migration tests close the file, wind its
 * user_version back and open it again.
 */
#include <atomic>

#include "db/counts.hpp"
#include "db/msgpost.hpp"
#include "db/msgbatch.hpp"
#include "db/msgs.hpp"
#include "db/readptrs.hpp"
#include "db/sql.hpp"
#include "tests/support/db_fixture.hpp"

using namespace kestrove;
using namespace kestrove::testing;

namespace {

// Keeps the order of the list, so a comparison checks the sorting as well as the selection.
std::vector<int64_t> nums(const std::vector<Msg>& v) {
  std::vector<int64_t> out;
  for (const auto& m : v) out.push_back(m.num);
  return out;
}

}  // namespace

// A new number is one above the highest stored in the area, whatever state that row is in.
// Deleting 1 to 5 leaves their rows behind, so the next post is 6 and not 1.
TEST_F(DbTest, NumberingFollowsTheHighestStoredNumber) {
  for (int i = 1; i <= 5; ++i) {
    auto m = post_msg(db, make_msg("general", "m" + std::to_string(i)));
    EXPECT_EQ(m.num, i);
    EXPECT_GT(m.id, 0);
  }
  for (auto& m : msgs_after(db, "general", 0, 100)) delete_msg(db, m.id);
  EXPECT_EQ(area_counts(db, "GENERAL"), std::make_pair(int64_t{0}, int64_t{0}));
  EXPECT_EQ(post_msg(db, make_msg("General", "six")).num, 6);
  auto held = post_msg(db, make_msg("general", "seven"));
  hold_msg(db, held.id);
  // The pair is the count of live messages and the highest live number. The held 7 enters neither,
  // yet it keeps its number, so the next post gets 8.
  EXPECT_EQ(area_counts(db, "general"), std::make_pair(int64_t{1}, int64_t{6}));
  EXPECT_EQ(post_msg(db, make_msg("general", "eight")).num, 8);
  EXPECT_EQ(post_msg(db, make_msg("other", "first")).num, 1);
}

TEST_F(DbTest, HeldAndDeletedMessagesStayOutOfListsAndCounts) {
  auto a = post_msg(db, make_msg("general", "a"));
  auto b = post_msg(db, make_msg("general", "b"));
  auto c = post_msg(db, make_msg("general", "c"));
  hold_msg(db, b.id);
  delete_msg(db, c.id);
  EXPECT_EQ(nums(msgs_after(db, "general", 0, 10)), (std::vector<int64_t>{1}));
  EXPECT_EQ(count_new_msgs(db, "general", 0), 1);
  EXPECT_FALSE(msg_by_num(db, "general", 2));
  // Lookup by id still finds a held row, which lookup by number hides, so its state can be read
  // here.
  auto by_id = msg_by_id(db, b.id);
  ASSERT_TRUE(by_id);
  EXPECT_TRUE(by_id->deleted);
  EXPECT_EQ(nums(held_msgs(db)), (std::vector<int64_t>{2}));
  approve_msg(db, c.id);  // deleted, not held: stays deleted
  EXPECT_FALSE(msg_by_num(db, "general", 3));
  // Approval brings the message back under its old number, 2, rather than a new one.
  approve_msg(db, b.id);
  EXPECT_EQ(nums(msgs_after(db, "general", 0, 10)), (std::vector<int64_t>{1, 2}));
  // msgs_before lists the newest first, the reverse of msgs_after.
  EXPECT_EQ(nums(msgs_before(db, "general", 3, 10)), (std::vector<int64_t>{2, 1}));
  EXPECT_EQ(a.num, 1);
}

TEST_F(DbTest, PurgeKeepsTheNewestNumbers) {
  struct Case {
    int64_t keep;
    int64_t removed;
    int64_t lowest_left;  // 0: none left
  };
  // With 25 posts and 10 to keep, 16 to 25 stay and 15 rows go. The deleted 20 is one of those
  // ten; were it skipped, 15 would be the lowest left. Keeping more than there are removes
  // nothing, and keeping 0 empties the area.
  const Case cases[] = {{10, 15, 16}, {25, 0, 1}, {40, 0, 1}, {0, 25, 0}};
  for (const auto& c : cases) {
    // Each case has its own area, so its numbers start at 1 again.
    const std::string area = "purge" + std::to_string(c.keep);
    for (int i = 1; i <= 25; ++i) {
      auto m = post_msg(db, make_msg(area, "m"));
      if (i == 20) delete_msg(db, m.id);  // counts against the number kept
    }
    post_msg(db, make_msg("bystander", "stays"));
    EXPECT_EQ(purge_area_msgs(db, area, c.keep), c.removed) << c.keep;
    DbGuard g(db);
    Stmt st(g, "SELECT MIN(num), COUNT(*) FROM msgs WHERE area=upper(?1)");
    st.binds(area);
    st.step();
    // MIN over no rows is NULL, which the table of cases writes as 0. The aggregate query returns
    // one row even for an empty area.
    EXPECT_EQ(st.is_null(0) ? 0 : st.int64(0), c.lowest_left) << c.keep;
    EXPECT_EQ(st.int64(1), 25 - c.removed) << c.keep;
  }
  // One bystander was posted in each of the four rounds, and no purge of another area took it.
  EXPECT_EQ(area_counts(db, "bystander").first, 4);
}

TEST_F(DbTest, ImportCountsDuplicatesAndRenumbering) {
  post_msg(db, make_msg("fido", "existing"));  // takes number 1
  const auto numbered = [](const char* subject, int64_t num, const char* msgid) {
    auto m = make_msg("fido", subject);
    m.num = num;
    m.msgid = msgid;
    return m;
  };
  // Number 1 is taken, so 7 is free and kept. The repeat is dropped, clash finds 7 taken and gets
  // 8, and zero asks for no number and gets 9. The gap up to 20 is allowed, and the last one
  // follows it with 21.
  auto m7 = numbered("seven", 7, "1:2/3 abcd");
  m7.origin = "ftn";
  auto again = m7;  // the same message twice in the batch
  const auto clash = numbered("clash", 7, "1:2/3 ef01");
  const auto zero = numbered("zero", 0, "1:2/3 0000");
  // A number given past the ones the batch took, and a new one after it.
  const auto far = numbered("far", 20, "1:2/3 2020");
  const auto after = numbered("after", 0, "1:2/3 2121");
  auto counts = import_msgs(db, {m7, again, clash, zero, far, after});
  // Five added, one duplicate and one renumbered. Being given a number in place of 0 does not
  // count as renumbering.
  EXPECT_EQ(counts, (ImportCounts{5, 1, 1}));
  EXPECT_EQ(msg_by_num(db, "fido", 7)->subject, "seven");
  EXPECT_EQ(msg_by_num(db, "fido", 8)->subject, "clash");
  EXPECT_EQ(msg_by_num(db, "fido", 9)->subject, "zero");
  EXPECT_EQ(msg_by_num(db, "fido", 20)->subject, "far");
  EXPECT_EQ(msg_by_num(db, "fido", 21)->subject, "after");
  // Imported messages are never exported again, whatever their origin.
  EXPECT_EQ(nums(unexported_msgs(db, "fido", "ftn")), (std::vector<int64_t>{1}));
  // The imported column depends on the origin: the message from "ftn" has it set, while clash,
  // whose origin was left as make_msg gave it, has not. Neither shows up as unexported above.
  EXPECT_EQ(query_int(db, "SELECT imported FROM msgs WHERE num=7 AND area='FIDO'"), 1);
  EXPECT_EQ(query_int(db, "SELECT imported FROM msgs WHERE num=8 AND area='FIDO'"), 0);
  // The statistics count only the post made here.
  EXPECT_EQ(query_int(db, "SELECT posts FROM stats_total"), 1);
}

TEST_F(DbTest, ABatchThatFailsInTheMiddleKeepsNothing) {
  post_msg(db, make_msg("fido", "before"));
  {
    // A fault in the middle of the batch: the store refuses one message.
    DbGuard g(db);
    // The trigger stays in the database for the rest of the test, so "bad" has to leave the batch
    // before the second try.
    db_exec(g.conn(),
            "CREATE TRIGGER refuse BEFORE INSERT ON msgs WHEN NEW.subject='bad' BEGIN "
            "SELECT RAISE(ABORT, 'refused'); END");
  }
  std::vector<Msg> batch;
  for (const char* s : {"one", "two", "bad", "four"}) {
    auto m = make_msg("fido", s);
    m.msgid = s;
    batch.push_back(m);
  }
  // "one" and "two" are inserted before the refusal, so this shows that they are rolled back too,
  // not just that the rest is skipped.
  EXPECT_THROW(import_msgs(db, batch), DbError);
  EXPECT_EQ(area_counts(db, "fido"), std::make_pair(int64_t{1}, int64_t{1}));
  // The lock and the connection are usable, with no transaction left open.
  batch.erase(batch.begin() + 2);
  // No duplicates among the three also shows that the failed try left no msgid behind.
  EXPECT_EQ(import_msgs(db, batch), (ImportCounts{3, 0, 0}));
}

namespace {

// SQLite's own file system as the default one, with the files it opens for
// statement journals counted; connections opened while it lives use it.
class StatementJournalFiles {
 public:
  StatementJournalFiles() {
    // A null name asks for the default file system, so this has to run before the shim is
    // registered as the default.
    real_ = sqlite3_vfs_find(nullptr);
    // The copy keeps the real file size and all the other methods, so only opening a file takes a
    // different path.
    shim_ = *real_;
    shim_.zName = "kestrove-count-journals";
    shim_.xOpen = &StatementJournalFiles::open;
    sqlite3_vfs_register(&shim_, 1);
  }
  ~StatementJournalFiles() {
    // The real one becomes the default again first; unregistering a default would leave the choice
    // of the next one to SQLite.
    sqlite3_vfs_register(real_, 1);
    sqlite3_vfs_unregister(&shim_);
  }
  int opened() const { return opened_; }

 private:
  // SQLite takes a plain function pointer here, hence a static method and static state. The call
  // is passed on with real_, not with the shim it came in on.
  static int open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out) {
    if (flags & SQLITE_OPEN_SUBJOURNAL) ++opened_;
    return real_->xOpen(real_, name, file, flags, out);
  }
  static inline sqlite3_vfs* real_ = nullptr;
  // Shared by every object of the class and not reset, so a test has to compare two readings
  // instead of expecting a count from zero.
  static inline std::atomic<int> opened_{0};
  sqlite3_vfs shim_{};
};

}  // namespace

TEST_F(DbTest, ATossBatchKeepsItsStatementJournalsInMemory) {
  // A batch as a toss stores it, into an area of the size where its inserts
  // split pages of the table and of every index: no insert's journal goes
  // to a temporary file.
  StatementJournalFiles journals;
  // Declared after the shim, so its connections open through it and are gone before it is
  // unregistered.
  Db board = db_open(dir / "board.db");
  const int opened_by_setup = journals.opened();  // the migrations' own, big statements
  // Grows by whole lines of 31 characters, so it ends at 20 lines, 620 bytes.
  std::string body;
  while (body.size() < 600) body += "A line of an echomail message.\r";
  // The later rounds insert into an area that the earlier ones have already filled.
  for (int round = 0; round < 3; ++round) {
    std::vector<Msg> batch;
    for (int i = 0; i < int(kImportBatch); ++i) {
      const int serial = round * int(kImportBatch) + i;
      Msg m = make_msg("fido", "Subject " + std::to_string(serial));
      m.body = body;
      m.to_user = serial % 10 ? 0 : 1;
      m.date = 1'600'000'000 + serial;
      // Scatters the ids, so inserts land all over the index and not just at its end: serial 1
      // gives 7919 and serial 13 gives 2944. As 100003 is prime, no id repeats below that many
      // messages; a repeat would be dropped as a duplicate and spoil the count of added ones.
      m.msgid = "2:3/4 " + std::to_string(serial * 7919 % 100'003);
      m.origin = "ftn";
      batch.push_back(std::move(m));
    }
    EXPECT_EQ(import_msgs(board, batch).added, int64_t(kImportBatch));
  }
  EXPECT_EQ(area_counts(board, "fido").first, 3 * int64_t(kImportBatch));
  EXPECT_EQ(journals.opened(), opened_by_setup);
  // Only for the batches: the writer's other statements keep SQLite's own
  // setting.
  DbGuard g(board);
  Stmt store(g.conn(), "PRAGMA temp_store");
  ASSERT_TRUE(store.step());
  // 0 is SQLite's default for temp_store. The setting belongs to a connection, so it has to be
  // read on the writer's own.
  EXPECT_EQ(store.int64(0), 0);
}

TEST_F(DbTest, SearchIsASubstringMatchOnBoundText) {
  auto m = make_msg("general", "About ABC and more");
  m.body = "straße 100% sure";
  post_msg(db, m);
  post_msg(db, make_msg("general", "nothing here"));
  auto mail = make_msg("MAIL", "private abc");
  mail.to_user = 2;
  post_msg(db, mail);
  struct Case {
    std::string text;
    size_t all;
    size_t area;
  };
  // Case is folded for ASCII letters only: "abc" finds "ABC" and "STRAßE" finds "straße", but the
  // capital "ẞ" does not match "ß", nor does "SS". % and _ act as LIKE wildcards, so "%%__" finds
  // all three messages. A quote in the text stays part of the text. The search over all areas
  // includes the private mail, hence 2 for "abc" against 1 in the area.
  const Case cases[] = {
      {"abc", 2, 1},    {"%%__", 3, 2},       {"STRASSE", 0, 0}, {"STRAẞE", 0, 0}, {"STRAßE", 1, 1},
      {"straße", 1, 1}, {"100%", 1, 1},       {"' OR 1=1 --", 0, 0},
      {"Alice", 3, 2},  {"nothing", 1, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(search_all_msgs(db, c.text, 10).size(), c.all) << c.text;
    EXPECT_EQ(search_area_msgs(db, "GENERAL", c.text, 10).size(), c.area) << c.text;
  }
  EXPECT_EQ(search_all_msgs(db, "", 1).size(), 1u);
}

TEST_F(DbTest, ExportFlagsFollowTheOriginExactly) {
  auto local = post_msg(db, make_msg("echo", "local"));
  auto capital = make_msg("echo", "capital");
  // Origins compare with case, so this message does not count as a local one and is not offered to
  // either network.
  capital.origin = "Local";
  post_msg(db, capital);
  EXPECT_EQ(nums(unexported_msgs(db, "echo", "ftn")), (std::vector<int64_t>{1}));
  EXPECT_EQ(nums(unexported_msgs(db, "echo", "qwk")), (std::vector<int64_t>{1}));
  mark_exported(db, local.id, "ftn");
  EXPECT_TRUE(unexported_msgs(db, "echo", "ftn").empty());
  // The network's name is not run as SQL: the table is still there, and number 1, marked for "ftn"
  // alone, is listed.
  EXPECT_EQ(nums(unexported_msgs(db, "echo", "anything; DROP TABLE msgs")),
            (std::vector<int64_t>{1}));
}

// The FidoNet scan of the mail reads only mail it may send: mail to a
// user here or to a QWK hub is stored as done, when posted and in a file
// from before that rule.
TEST_F(DbTest, TheFidoNetScanOfTheMailReadsOnlyNetmail) {
  struct Case {
    const char* area;
    const char* to_net;
    bool for_ftn;
  };
  const Case cases[] = {{"MAIL", "", false},        {"mail", "TESTHUB", false}, {"MAIL", "1:2/3", true},
                        {"Mail", "2:5/7.1", true}, {"echo", "", true}};
  auto post_all = [&] {
    for (const Case& c : cases) {
      Msg m = make_msg(c.area, std::string(c.area) + " to " + c.to_net);
      m.to_net = c.to_net;
      post_msg(db, m);
    }
  };
  auto unsent = [&] {
    std::vector<std::string> out;
    // MAIL is read before ECHO, so the expected list has the mails in posting order and the echo
    // post last.
    for (const char* area : {"MAIL", "ECHO"})
      for_each_unexported_row(db, area, "ftn", [&](ExportRow&& r) { out.push_back(r.subject); });
    return out;
  };
  const std::vector<std::string> want = {"MAIL to 1:2/3", "Mail to 2:5/7.1", "echo to "};
  post_all();
  EXPECT_EQ(unsent(), want);
  // A file from before: every local message still unexported.
  const auto file = db.path();
  // Lets go of the file before it is changed from outside and opened again.
  db = Db();
  // Clearing every flag would put all the local mail back in the scan, so the expected list can
  // come only from the migration. The version is counted back from the newest one: each migration
  // added later needs this 7 raised by one, or the step under test is no longer run.
  raw_exec(file, "UPDATE msgs SET ftn_exported=0; PRAGMA user_version=" + std::to_string(db_schema_version() - 7));
  db = db_open(file);
  EXPECT_EQ(unsent(), want);
}

TEST_F(DbTest, MoveTakesTheNextNumberAndClearsTheReply) {
  auto a = post_msg(db, make_msg("one", "a"));
  auto m = make_msg("one", "b");
  m.reply_to = a.num;
  auto b = post_msg(db, m);
  // The message keeps its id but is numbered anew: it was 2 in its old area and is the first here.
  // Its reply_to is a number of the old area, which would point at an unrelated message in the new
  // one.
  EXPECT_EQ(move_msg(db, b.id, "two"), 1);
  auto moved = *msg_by_id(db, b.id);
  EXPECT_EQ(moved.area, "TWO");  // the one stored form of the code
  EXPECT_EQ(moved.num, 1);
  EXPECT_EQ(moved.reply_to, 0);
  EXPECT_EQ(move_msg(db, a.id, "TWO"), 2);
}

TEST_F(DbTest, MailListsAndStatistics) {
  auto m1 = make_msg("MAIL", "hi");
  m1.to_user = 2;
  auto s1 = post_msg(db, m1);
  auto m2 = make_msg("mail", "again");
  m2.to_user = 2;
  post_msg(db, m2);
  mark_msg_read(db, s1.id);
  EXPECT_EQ(mail_for_user(db, 2, false).size(), 2u);
  // With true only unread mail is listed, so the one marked as read drops out.
  EXPECT_EQ(mail_for_user(db, 2, true).size(), 1u);
  EXPECT_EQ(mail_from_user(db, 1).size(), 2u);
  // The last argument is the sender. A post from user 0 is listed as public but does not add to
  // the posts in the statistics.
  auto net = make_msg("general", "from afar", 0);
  post_msg(db, net);
  EXPECT_EQ(query_int(db, "SELECT emails FROM stats_total"), 2);
  EXPECT_EQ(query_int(db, "SELECT posts FROM stats_total"), 0);
  EXPECT_EQ(recent_public_msgs(db, 10).size(), 1u);
  edit_msg(db, s1.id, "new subject", "new body");
  EXPECT_EQ(msg_by_id(db, s1.id)->body, "new body");
  // The date has to be strictly below the bound: mail dated in the current second is found with
  // the bound one second later, and not with that second itself.
  EXPECT_EQ(last_num_before(db, "MAIL", now_unix() + 1), 2);
  EXPECT_EQ(last_num_before(db, "MAIL", now_unix()), 0);
  EXPECT_EQ(msgs_to_name_after(db, "mail", 0, "ALL").size(), 2u);
  EXPECT_TRUE(msgid_exists(db, "general", ""));
}

TEST_F(DbTest, MailByAddresseeIsTheSameAfterTheIndexesLeaveOutTheEchoes) {
  const auto post_to = [&](const char* area, const char* subject, int64_t to_user, int64_t from_user = 1) {
    auto m = make_msg(area, subject, from_user);
    m.to_user = to_user;
    return post_msg(db, m);
  };
  const auto read = post_to("MAIL", "read one", 2);
  mark_msg_read(db, read.id);
  post_to("MAIL", "unread one", 2);
  post_to("MAIL", "to three", 3, 2);
  post_to("MAIL", "from afar", 3, 0);
  post_to("MAIL", "held for the sysop", -1);
  post_to("general", "an echo post to two", 2);
  post_to("general", "an echo post to all", 0, 2);
  // A file from before: the indexes by addressee over every row, none by
  // sender.
  const auto file = db.path();
  db = Db();
  // Rebuilds the older form of the indexes by hand, since the fixture's file already has the new
  // one; the lowered version makes the next open run the migration over it.
  raw_exec(file,
           "DROP INDEX msgs_to; CREATE INDEX msgs_to ON msgs(to_user); DROP INDEX msgs_mail; "
           "CREATE INDEX msgs_mail ON msgs(to_user, area, read) WHERE deleted=0; DROP INDEX msgs_mail_from; "
           "PRAGMA user_version=" +
               std::to_string(db_schema_version() - 4));
  db = db_open(file);
  EXPECT_EQ(query_int(db, "PRAGMA user_version"), db_schema_version());
  // Reads the stored text of each index, which must end in a condition on to_user<>0 or
  // from_user<>0. The first _ of the pattern stands for any single character.
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM sqlite_schema WHERE name IN ('msgs_to', 'msgs_mail', "
                          "'msgs_mail_from') AND sql LIKE '%WHERE%_user<>0'"),
            3);
  // The read, the unread and the held one. The echo post by the same sender is not mail.
  EXPECT_EQ(mail_from_user(db, 1).size(), 3u);
  ASSERT_EQ(mail_from_user(db, 2).size(), 1u);
  EXPECT_EQ(mail_from_user(db, 2)[0].subject, "to three");
  EXPECT_EQ(mail_for_user(db, 3, false).size(), 2u);
  EXPECT_EQ(count_mail_to(db, 2, false), 2);
  EXPECT_EQ(count_mail_to(db, 2, true), 1);
  EXPECT_EQ(count_unread_mail(db, 2), 1);
  EXPECT_EQ(mail_for_user(db, 2, false).size(), 2u);
  EXPECT_EQ(mail_for_user(db, 2, true).size(), 1u);
  // Only the one message addressed to -1 changes hands, and it then appears in user 4's list.
  EXPECT_EQ(hand_over_held_mail(db, -1, 4, "Newcomer"), 1);
  ASSERT_EQ(mail_for_user(db, 4, false).size(), 1u);
  EXPECT_EQ(mail_for_user(db, 4, false)[0].subject, "held for the sysop");
}

TEST_F(DbTest, ReadPointersMoveAsTold) {
  EXPECT_EQ(get_lastread(db, 1, "general"), 0);
  set_lastread(db, 1, "general", 9);
  set_lastread(db, 1, "GENERAL", 5);  // set goes back too
  EXPECT_EQ(get_lastread(db, 1, "general"), 5);
  set_lastread(db, 1, "general", 9);
  set_scan(db, 1, "general", false);
  const std::vector<ReadPointer> ptrs = {
      {"GENERAL", 1, 5, true},  // behind the stored 9, and a scan choice exists
      {"other", 1, 3, true},    // new pointer and new scan row
  };
  // The result counts the entries given, not the changes made: the first one alters nothing, as
  // the import moves no pointer back and leaves an existing scan choice alone.
  EXPECT_EQ(import_lastread(db, ptrs), 2);
  EXPECT_EQ(get_lastread(db, 1, "general"), 9);
  EXPECT_FALSE(get_scan(db, 1, "general", true));
  EXPECT_EQ(get_lastread(db, 1, "other"), 3);
  // The last argument is the answer when no row exists. Asking with the opposite of the expected
  // value shows that the row is stored; user 2 has none and gets back whichever value was passed.
  EXPECT_TRUE(get_scan(db, 1, "other", false));
  EXPECT_TRUE(get_scan(db, 2, "other", true));
  EXPECT_FALSE(get_scan(db, 2, "other", false));
  EXPECT_EQ(import_lastread(db, {{"other", 1, 4, false}}), 1);
  EXPECT_EQ(get_lastread(db, 1, "other"), 4);
}

TEST_F(DbTest, OwnPostMovesThePointerOnlyWhenNothingBeforeItIsUnread) {
  struct Case {
    const char* what;
    std::vector<std::string> before;  // subjects of the earlier posts; "held", "gone" mark those rows
    std::optional<int64_t> pointer;   // the poster's pointer before the post; none: no row
    int64_t after;                    // the pointer after the post
  };
  // The post gets the number after the earlier ones. With pointer 1 and a live 2, moving to 3
  // would mark 2 as read, so it stays. With 2 held and 3 removed nothing live lies between, and it
  // goes from 1 to 4. A pointer of 7 is not pulled back to 3.
  const Case cases[] = {
      {"the first post of an area, no pointer yet", {}, std::nullopt, 1},
      {"pointer at the last message", {"a", "b"}, 2, 3},
      {"an older message left unread", {"a", "b"}, 1, 1},
      {"no pointer, older messages unread", {"a"}, std::nullopt, 0},
      {"only held and removed messages after the pointer", {"a", "held", "gone"}, 1, 4},
      {"pointer already past the post", {"a", "b"}, 7, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // With no rows left the numbers start at 1 again for each case. The lock lasts only to the end
    // of this statement, so the store functions below can take it.
    db_exec(db_lock(db).conn(), "DELETE FROM msgs; DELETE FROM lastread");
    for (const std::string& subject : c.before) {
      Msg m = post_msg(db, make_msg("general", subject));
      if (subject == "held") hold_msg(db, m.id);
      if (subject == "gone") delete_msg(db, m.id);
    }
    if (c.pointer) set_lastread(db, 1, "general", *c.pointer);
    const Msg own = post_msg(db, make_msg("GENERAL", "mine"));
    // The result tells whether the pointer moved; having no row counts as standing at 0.
    EXPECT_EQ(advance_lastread_past_own(db, 1, "General", own.num), c.after != c.pointer.value_or(0));
    EXPECT_EQ(get_lastread(db, 1, "general"), c.after);
    EXPECT_EQ(get_lastread(db, 2, "general"), 0);  // nobody else's pointer moves
  }
}

TEST_F(DbTest, SeenMarks) {
  // True only when the stored value differs from the new one, or when there was none.
  EXPECT_TRUE(set_seen_if_changed(db, 1, "bulletin:news", "v1"));
  EXPECT_FALSE(set_seen_if_changed(db, 1, "bulletin:news", "v1"));
  EXPECT_TRUE(set_seen_if_changed(db, 1, "bulletin:news", "v2"));
  set_seen(db, 2, "bulletin:news", "v2");
  EXPECT_EQ(count_seen(db, "bulletin:news", "v2"), 2);
  EXPECT_EQ(get_seen(db, 1, "Bulletin:news"), std::nullopt);  // items compare exactly
  // Clears the item for every user and returns how many marks went, here those of users 1 and 2.
  EXPECT_EQ(clear_seen(db, "bulletin:news"), 2);
  EXPECT_EQ(clear_seen(db, "bulletin:none"), 0);
}

TEST_F(DbTest, RenameSeenSwapsAndRotates) {
  auto setup = [&] {
    DbGuard g(db);
    db_exec(g.conn(), "DELETE FROM seen");
    // Releases the connection before set_seen, which works on the database by itself.
    g.unlock();
    set_seen(db, 1, "A", "a1");
    set_seen(db, 2, "A", "a2");
    set_seen(db, 1, "B", "b1");
    set_seen(db, 3, "C", "c3");
  };
  // Gives the marks of users 1 to 3 as "user=value", in the order of the users.
  auto marks = [&](const std::string& item) {
    std::vector<std::string> out;
    for (int64_t u = 1; u <= 3; ++u)
      if (auto s = get_seen(db, u, item)) out.push_back(std::to_string(u) + "=" + *s);
    return out;
  };
  using V = std::vector<std::string>;

  setup();
  // The renames take effect together. Done one after the other, A's marks would join B's and then
  // all move back to A.
  rename_seen(db, {{"A", "B"}, {"B", "A"}});
  EXPECT_EQ(marks("A"), (V{"1=b1"}));
  EXPECT_EQ(marks("B"), (V{"1=a1", "2=a2"}));

  setup();
  rename_seen(db, {{"A", "B"}, {"B", "C"}});
  EXPECT_EQ(marks("A"), V{});
  EXPECT_EQ(marks("B"), (V{"1=a1", "2=a2"}));
  // C is a target here but is not renamed itself, so its old mark, user 3's "c3", is replaced and
  // not merged with what arrives.
  EXPECT_EQ(marks("C"), (V{"1=b1"}));

  setup();
  // In a full circle every target is also a source, so no mark is lost and "c3" ends up under A.
  rename_seen(db, {{"A", "B"}, {"B", "C"}, {"C", "A"}});
  EXPECT_EQ(marks("A"), (V{"3=c3"}));
  EXPECT_EQ(marks("B"), (V{"1=a1", "2=a2"}));
  EXPECT_EQ(marks("C"), (V{"1=b1"}));

  setup();
  rename_seen(db, {});
  EXPECT_EQ(marks("A").size(), 2u);
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM seen WHERE item LIKE '%moving:%'"), 0);
}

TEST_F(DbTest, APostForApprovalIsInsertedHeldAndApprovedLikeAnyHeldOne) {
  // The row's state as the insert wrote it, before any later statement.
  db_exec(db_lock(db).conn(),
          "CREATE TABLE born (deleted INTEGER);"
          "CREATE TRIGGER born_state AFTER INSERT ON msgs BEGIN INSERT INTO born VALUES (NEW.deleted); END;");
  // Supplies another Message-ID when the given one is taken; here "<x>" becomes "<x>+".
  auto next = [](std::string_view id) { return std::string(id) + "+"; };
  post_msg(db, [] { auto m = make_msg("general", "live"); m.msgid = "<x>"; return m; }(), next);
  Msg m = make_msg("general", "held");
  m.msgid = "<x>";
  const Msg held = post_msg_for_approval(db, m, next);
  EXPECT_TRUE(held.deleted);
  EXPECT_EQ(held.num, 2);
  EXPECT_EQ(held.msgid, "<x>+") << "the Message-ID is kept unique as for a live post";
  // 0 is live and 2 is held. Had the second post been inserted live and held afterwards, the
  // trigger would have recorded "0 0".
  EXPECT_EQ(query_text(db, "SELECT group_concat(deleted, ' ') FROM born"), "0 2");
  EXPECT_EQ(nums(held_msgs(db)), (std::vector<int64_t>{2}));
  EXPECT_FALSE(msg_by_num(db, "general", 2));
  approve_msg(db, held.id);
  EXPECT_TRUE(msg_by_num(db, "general", 2));
}
