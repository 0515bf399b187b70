// Files, callers, the activity log, the key-value store, oneliners and the
// automessage.
#include <cstdlib>
#include <ctime>

#include "tests/support/db_fixture.hpp"
#include "db/stats.hpp"
#include "db/callers.hpp"
#include "db/files.hpp"
#include "db/log.hpp"
#include "db/users.hpp"
#include "db/sql.hpp"

using namespace kestrove;
using namespace kestrove::testing;

namespace {

// Runs the file, call, log, key-value and message functions against the database and settable
// clock of DbTest, then checks the outcome through the same functions and through direct SQL on
// the statistics tables. Tests depend on the order of their steps, since rows and clock changes
// carry on to the end of a test. This helper builds the file records for them and dates each from
// now_unix(), so a record built after the clock is advanced carries the later time. Description
// and download count stay at their defaults unless a test sets them.
FileRec file(std::string area, std::string name, int64_t size, std::string uploader = "",
             bool unvalidated = false) {
  FileRec f;
  f.area = std::move(area);
  f.name = std::move(name);
  f.size = size;
  f.uploader = std::move(uploader);
  f.date = now_unix();
  f.unvalidated = unvalidated;
  return f;
}

}  // namespace

TEST_F(DbTest, UploadOverAListedRowKeepsTheStricterFlagAndTheFirstUploader) {
  // Listed first as Alice's, validated.
  const int64_t id = insert_file(db, file("uploads", "game.zip", 100, "Alice", false));
  // Reads the whole row and changes two fields of it, so the update hands the other fields back as
  // they were stored.
  update_file(db, [&] {
    auto f = *file_by_id(db, id);
    f.description = "listed";
    f.downloads = 4;
    return f;
  }());
  // Moves the clock before the next record is built, so the date check below can tell the upload's
  // date from the listing's.
  clock->advance(std::chrono::seconds(60));
  // Area and name differ from the stored row only in case, so this must land on the same row,
  // which keeps its own spelling of the name.
  store_uploaded_file(db, file("UPLOADS", "GAME.ZIP", 250, "Bob", true));
  auto f = *file_by_id(db, id);
  EXPECT_TRUE(f.unvalidated);  // the new contents wait for the sysop
  EXPECT_EQ(f.uploader, "Alice");
  EXPECT_EQ(f.size, 250);
  EXPECT_EQ(f.date, now_unix());
  EXPECT_EQ(f.description, "listed");  // an empty description keeps the old one
  EXPECT_EQ(f.downloads, 4);
  EXPECT_EQ(f.name, "game.zip");

  // A validated re-upload does not validate a waiting file either; an
  // upload without an uploader keeps the one stored.
  auto again = file("uploads", "game.zip", 300, "", false);
  again.description = "new text";
  store_uploaded_file(db, again);
  f = *file_by_id(db, id);
  EXPECT_TRUE(f.unvalidated);
  EXPECT_EQ(f.uploader, "Alice");
  EXPECT_EQ(f.description, "new text");
  // One entry after three stores under the name shows that no second row was made.
  EXPECT_EQ(unvalidated_files(db).size(), 1u);
  set_file_unvalidated(db, id, false);
  EXPECT_TRUE(unvalidated_files(db).empty());

  // A new name is a new entry with 0 downloads.
  auto fresh = file("uploads", "new.txt", 5, "Carol", true);
  // A count carried in by the record must not be stored for a new entry; the check below expects
  // 0.
  fresh.downloads = 99;
  store_uploaded_file(db, fresh);
  auto list = files_in_area(db, "Uploads");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].name, "new.txt");
  EXPECT_EQ(list[1].downloads, 0);
  EXPECT_TRUE(list[1].unvalidated);
}

// The return value tells a new row (true) from one already there (false). For an existing row the
// larger download count wins: 7 stays against 3, then gives way to 12. The stored size stays.
TEST_F(DbTest, ImportFileFillsGapsOnly) {
  auto f = file("dos", "pkz204g.exe", 200000, "Sysop");
  f.downloads = 7;
  EXPECT_TRUE(import_file(db, f));
  auto lower = f;
  lower.downloads = 3;
  lower.size = 1;
  lower.description = "archiver";
  EXPECT_FALSE(import_file(db, lower));
  auto row = files_in_area(db, "dos").at(0);
  EXPECT_EQ(row.downloads, 7);
  EXPECT_EQ(row.size, 200000);
  EXPECT_EQ(row.description, "archiver");  // only an empty one is filled in
  lower.downloads = 12;
  lower.description = "other";
  EXPECT_FALSE(import_file(db, lower));
  row = files_in_area(db, "dos").at(0);
  EXPECT_EQ(row.downloads, 12);
  EXPECT_EQ(row.description, "archiver");
  EXPECT_FALSE(row.unvalidated);
}

TEST_F(DbTest, FileListsDuplicatesAndDownloads) {
  insert_file(db, file("a", "Zeta.txt", 0));
  insert_file(db, file("a", "alpha.txt", 10));
  insert_file(db, file("b", "ALPHA.TXT", 20));
  insert_file(db, file("b", "empty", 0));
  // Area and name together are unique without regard to case. ALPHA.TXT above was accepted because
  // it lies in another area.
  EXPECT_THROW(insert_file(db, file("A", "zeta.TXT", 1)), DbError);
  auto names = files_in_area(db, "A");
  ASSERT_EQ(names.size(), 2u);
  // The order ignores case: by byte value the capital Z would come before the small a.
  EXPECT_EQ(names[0].name, "alpha.txt");
  EXPECT_EQ(names[1].name, "Zeta.txt");
  // No file has size 999, so both hits come from the name, in two areas and two spellings.
  EXPECT_EQ(find_dupe_files(db, "Alpha.txt", 999).size(), 2u);
  EXPECT_EQ(find_dupe_files(db, "none", 0).size(), 2u);  // every size-0 entry

  const int64_t id = names[0].id;
  count_download(db, id);
  count_download(db, 424242);  // no such file: still counted, 0 bytes
  EXPECT_EQ(file_by_id(db, id)->downloads, 1);
  EXPECT_EQ(query_int(db, "SELECT downloads FROM stats_total"), 2);
  // The known file adds its 10 bytes and the unknown id adds none, while both raise the download
  // count.
  EXPECT_EQ(query_int(db, "SELECT download_bytes FROM stats_total"), 10);
  // The name matches without case, and deleting a missing one on the next line must not throw.
  delete_file(db, "A", "ALPHA.txt");
  delete_file(db, "A", "missing");
  EXPECT_FALSE(file_by_id(db, id));
  EXPECT_NE(debug_text(names[1]).find("name: \"Zeta.txt\""), std::string::npos);
}

TEST_F(DbTest, CallsAreRecordedEndedAndCounted) {
  auto u = create_user(db, "Bob", "secret12", 50, 240);
  u.location = "Springfield";
  const int64_t a = record_call(db, u, 3, "Telnet", "192.0.2.7");
  // One second short of two minutes: the minutes are rounded down, so the history shows 1.
  clock->advance(std::chrono::seconds(119));
  end_call(db, a);
  const int64_t b = record_call(db, u, 3, "SSH", "2001:db8::1");
  EXPECT_GT(b, a);
  auto recent = recent_callers(db, 10);
  ASSERT_EQ(recent.size(), 2u);
  EXPECT_EQ(recent[0].conn, "SSH");
  EXPECT_EQ(recent[1].location, "Springfield");
  // The newest call comes first, so a limit of 1 gives the SSH call, which was never ended.
  auto hist = user_call_history(db, u.id, 1);
  ASSERT_EQ(hist.size(), 1u);
  EXPECT_EQ(call_minutes_text(hist[0]), "-");  // still on
  hist = user_call_history(db, u.id, 10);
  EXPECT_EQ(call_minutes_text(hist[1]), "1");
  EXPECT_EQ(hist[1].peer, "192.0.2.7");
  EXPECT_EQ(call_minutes_text({0, 3600, 1, "", ""}), "60");
  EXPECT_EQ(call_minutes_text({0, 59, 1, "", ""}), "0");
  EXPECT_TRUE(user_call_history(db, 999, 10).empty());
  const int64_t day = today_yyyymmdd();
  EXPECT_EQ(query_int(db, "SELECT calls FROM stats_node WHERE node=3 AND day=" +
                              std::to_string(day)),
            2);
  EXPECT_EQ(query_int(db, "SELECT calls FROM stats_total"), 2);
}

TEST_F(DbTest, ForgetCallTakesTheCallBackFromTheDayItBegan) {
  // In a POSIX zone string the sign is reversed: -3 means three hours east of UTC.
  FixedZone zone("XYZ-3");  // local time is UTC+3 all year
  // 23:58 local time on 2024-03-09 is 20:58 UTC.
  clock->set_unix(1710017880);
  ASSERT_EQ(today_yyyymmdd(), 20240309);
  auto u = create_user(db, "Guest", "secret12", 10, 30);
  const int64_t early = record_call(db, u, 1, "Telnet", "192.0.2.9");
  const int64_t late = record_call(db, u, 2, "Telnet", "192.0.2.9");
  // 23:58 plus five minutes is 00:03, so the third call counts for the next day.
  clock->advance(std::chrono::minutes(5));  // past local midnight
  ASSERT_EQ(today_yyyymmdd(), 20240310);
  record_call(db, u, 2, "Telnet", "192.0.2.9");

  // The call is forgotten after the day has changed, yet must be taken off the 9th, where it was
  // counted. The third call, also on node 2, keeps its count on the 10th.
  EXPECT_TRUE(forget_call(db, late, 2));
  EXPECT_FALSE(forget_call(db, late, 2));  // gone already: statistics left alone
  EXPECT_EQ(query_int(db, "SELECT calls FROM stats_daily WHERE day=20240309"), 1);
  EXPECT_EQ(query_int(db, "SELECT calls FROM stats_daily WHERE day=20240310"), 1);
  EXPECT_EQ(query_int(db, "SELECT calls FROM stats_node WHERE day=20240309 AND node=2"), 0);
  EXPECT_EQ(query_int(db, "SELECT calls FROM stats_node WHERE day=20240310 AND node=2"), 1);
  // Three calls were recorded and one taken back; the repeated forget must not lower this to 1.
  EXPECT_EQ(query_int(db, "SELECT calls FROM stats_total"), 2);
  EXPECT_TRUE(forget_call(db, early, 1));
  EXPECT_EQ(query_int(db, "SELECT calls FROM stats_daily WHERE day=20240309"), 0);
  EXPECT_EQ(recent_callers(db, 10).size(), 1u);
}

TEST_F(DbTest, ActivityLogNeverFailsItsCaller) {
  db_log(db, 0, "starting");
  clock->advance(std::chrono::seconds(1));
  db_log(db, 4, "logged off");
  // Newest entry first, each stamped from the test clock.
  EXPECT_EQ(recent_log(db, 10),
            (std::vector<LogEntry>{{1'700'000'001, 4, "logged off"}, {1'700'000'000, 0, "starting"}}));
  EXPECT_TRUE(recent_log(db, 0).empty());
  EXPECT_EQ(recent_log(db, 1).size(), 1u);
  {
    // The inner scope gives the guard back before the log calls below use the database.
    DbGuard g(db);
    db_exec(g.conn(), "DROP TABLE log");
  }
  db_log(db, 1, "lost");  // returns normally
  db_log(Db(), 1, "no database at all");
  // Only writing swallows the failure; reading the log without its table reports it.
  EXPECT_THROW(recent_log(db, 5), DbError);
}

TEST_F(DbTest, KeyValueStore) {
  EXPECT_FALSE(kv_get(db, "chat_nopage:5"));
  kv_set(db, "chat_nopage:5", "1");
  // Setting a key again replaces its value, so the table holds a single row.
  kv_set(db, "chat_nopage:5", "0");
  EXPECT_EQ(kv_get(db, "chat_nopage:5"), "0");
  // Keys compare as plain text: 05 is not the same key as 5.
  EXPECT_FALSE(kv_get(db, "chat_nopage:05"));
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM kv"), 1);
  kv_delete(db, "chat_nopage:5");
  kv_delete(db, "never-set");
  EXPECT_FALSE(kv_get(db, "chat_nopage:5"));
}

TEST_F(DbTest, OnelinersAndAutomessage) {
  EXPECT_TRUE(recent_oneliners(db, 3).empty());
  for (int i = 1; i <= 5; ++i) add_oneliner(db, "u" + std::to_string(i), "line " + std::to_string(i));
  using P = std::pair<std::string, std::string>;
  // The limit picks the newest three, but they come back oldest first, ready to be shown in
  // reading order.
  EXPECT_EQ(recent_oneliners(db, 3),
            (std::vector<P>{{"u3", "line 3"}, {"u4", "line 4"}, {"u5", "line 5"}}));
  EXPECT_FALSE(latest_automsg(db));
  add_automsg(db, "a", "first");
  add_automsg(db, "b", "second");  // same second: the later id wins
  EXPECT_EQ(latest_automsg(db), (AutoMsg{"b", "second", 1'700'000'000}));
}
