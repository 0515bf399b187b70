// The row counts of the screens and the BBS-list entry, the reader's thread
// keys, and the file rows found by exact name: which rows each one takes,
// and that none of them turns a database it cannot read into a 0.
#include <functional>

#include "tests/support/db_fixture.hpp"
#include "db/counts.hpp"
#include "db/filerows.hpp"
#include "db/msgpages.hpp"
#include "db/files.hpp"
#include "db/msgs.hpp"
#include "db/users.hpp"

using namespace kestrove;
using namespace kestrove::testing;

namespace {

// The edge the since counts are tried against. It is the default date of every added message, so
// most rows sit exactly on it and a count that left out its own start time would show at once.
constexpr int64_t kMidnight = 1'700'000'000;

class Counts : public DbTest {
 protected:
  // A message in the given state; `to` is the recipient of mail.
  enum class State { Live, Read, Deleted, Held };
  // Posts the message live first and only then moves it to the wanted state, because marking,
  // deleting and holding go by the id that the stored copy brings back.
  void add(std::string area, int64_t to, State state, int64_t date = kMidnight) {
    Msg m = make_msg(std::move(area), "s");
    m.to_user = to;
    m.date = date;
    Msg stored = post_msg(db, m);
    if (state == State::Read) mark_msg_read(db, stored.id);
    if (state == State::Deleted) delete_msg(db, stored.id);
    if (state == State::Held) hold_msg(db, stored.id);
  }
};

// Size and date are mere filler here. Description, uploader and the unvalidated flag keep their
// defaults, so a test sets just the ones it is about.
FileRec file_row(std::string area, std::string name) {
  FileRec f;
  f.area = std::move(area);
  f.name = std::move(name);
  f.size = 10;
  f.date = now_unix();
  return f;
}

}  // namespace

// The rows are mixed so that a count with a missing condition comes out too high: deleted and held
// messages lie beside live ones, and mail to user 5 beside mail to user 2.
TEST_F(Counts, EachCountTakesItsRows) {
  add("general", 0, State::Live);
  add("news", 0, State::Live);
  add("news", 0, State::Deleted);
  add("news", 0, State::Held);
  add("MAIL", 2, State::Live);
  add("MAIL", 2, State::Read);
  add("MAIL", 2, State::Deleted);
  add("MAIL", 2, State::Held);
  add("MAIL", 5, State::Live);
  add("general", 2, State::Live);  // public, though addressed to user 2
  add("MAIL", 1, State::Read, kMidnight);      // to the sysop, at midnight
  add("MAIL", 1, State::Live, kMidnight - 1);  // the second before
  // Late enough for the since-midnight count but deleted, so that count stays at 1, the read
  // message at midnight itself.
  add("MAIL", 1, State::Deleted, kMidnight + 60);
  insert_file(db, file_row("up", "a.zip"));
  FileRec waiting = file_row("up", "b.zip");
  waiting.unvalidated = true;
  insert_file(db, waiting);
  create_user(db, "Ann", "pw", 20, 60);
  User gone = create_user(db, "Ben", "pw", 20, 60);
  gone.deleted = true;
  // The flag is set on a local copy, and the count sees it only once the user is saved.
  save_user(db, gone);

  struct Case {
    const char* what;
    std::function<int64_t()> count;
    int64_t want;
  };
  // The figures check each other: 3 public and 5 mail make the 8 live ones. The 5 are two to user
  // 2, one to user 5 and two to user 1.
  const Case cases[] = {
      {"public: live messages outside mail", [&] { return count_public_msgs(db); }, 3},
      {"live: every area, mail too", [&] { return count_live_msgs(db); }, 8},
      {"all live mail", [&] { return count_all_mail(db); }, 5},
      {"mail to user 2", [&] { return count_mail_to(db, 2, false); }, 2},
      {"unread mail to user 2", [&] { return count_mail_to(db, 2, true); }, 1},
      {"unread mail to user 1", [&] { return count_mail_to(db, 1, true); }, 1},
      {"mail to nobody", [&] { return count_mail_to(db, 9, false); }, 0},
      {"to the sysop since midnight, read too", [&] { return count_mail_to_since(db, 1, kMidnight); }, 1},
      {"to the sysop since a second before", [&] { return count_mail_to_since(db, 1, kMidnight - 1); }, 2},
      {"to the sysop since after midnight", [&] { return count_mail_to_since(db, 1, kMidnight + 1); }, 0},
      {"to user 2 since midnight", [&] { return count_mail_to_since(db, 2, kMidnight); }, 2},
      {"file records, waiting ones too", [&] { return count_file_records(db); }, 2},
      {"users not deleted", [&] { return count_users(db); }, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(c.count(), c.want) << c.what;
}

TEST_F(Counts, ADatabaseThatCannotBeReadFailsRatherThanCountingZero) {
  Db closed;
  // The handle of the fixture stays open while its table goes away, which gives a failing query on
  // an open database beside the failures on one never opened.
  raw_exec(dir / "data" / "kestrove.db", "DROP TABLE files");
  const std::pair<const char*, std::function<int64_t()>> cases[] = {
      {"public", [&] { return count_public_msgs(closed); }},
      {"live", [&] { return count_live_msgs(closed); }},
      {"all mail", [&] { return count_all_mail(closed); }},
      {"mail to", [&] { return count_mail_to(closed, 2, true); }},
      {"mail since", [&] { return count_mail_to_since(closed, 1, 0); }},
      {"files, closed", [&] { return count_file_records(closed); }},
      {"files, table gone", [&] { return count_file_records(db); }},
  };
  // A returned 0 fails here, and so does an exception of another type.
  for (const auto& [what, count] : cases) EXPECT_THROW(count(), Error) << what;
}

// Five messages go to the one area in two spellings; the deleted and the held one must drop out,
// which leaves first, second and fourth.
TEST_F(Counts, ThreadKeysAreTheLiveNumberedMessagesInOrder) {
  Msg first = post_msg(db, make_msg("general", "first"));
  Msg m = make_msg("general", "second");
  m.reply_to = first.num;
  m.msgid = "1:2/3 0002";
  m.reply_msgid = "1:2/3 0001";
  Msg second = post_msg(db, m);
  Msg gone = post_msg(db, make_msg("general", "gone"));
  delete_msg(db, gone.id);
  Msg held = post_msg(db, make_msg("general", "held"));
  hold_msg(db, held.id);
  Msg fourth = post_msg(db, make_msg("GENERAL", "area codes ignore case"));
  post_msg(db, make_msg("news", "elsewhere"));

  // Comparing whole id lists checks the order along with the choice of rows.
  auto ids = [](const std::vector<ThreadKey>& keys) {
    std::vector<int64_t> out;
    for (const auto& k : keys) out.push_back(k.id);
    return out;
  };
  // A limit of 2 keeps the earliest two, and 0 gives an empty window, not an unlimited one.
  const struct {
    int64_t limit;
    std::vector<int64_t> want;
  } cases[] = {
      {10, {first.id, second.id, fourth.id}},
      {2, {first.id, second.id}},
      {0, {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ids(area_thread_window(db, "general", 1, 0, c.limit).keys), c.want) << c.limit;

  const auto keys = area_thread_window(db, "general", 1, 0, 10).keys;
  // Stops the test here if the window is short, since the lines below index into it.
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys[1].num, second.num);
  // The reply link holds the number of the parent within its area, not its row id.
  EXPECT_EQ(keys[1].reply_to, first.num);
  EXPECT_EQ(keys[1].msgid, "1:2/3 0002");
  EXPECT_EQ(keys[1].reply_msgid, "1:2/3 0001");
}

// The two spellings are stored in different areas because within one area they would count as the
// same file, as the next test shows.
TEST_F(Counts, FileFoundByExactNameOnly) {
  const int64_t lower = insert_file(db, file_row("up", "game.zip"));
  const int64_t upper = insert_file(db, file_row("other", "GAME.ZIP"));
  const struct {
    const char* area;
    const char* name;
    std::optional<int64_t> want;
  } cases[] = {
      {"up", "game.zip", lower},
      {"UP", "game.zip", lower},        // area codes ignore case
      {"up", "GAME.ZIP", std::nullopt}, // names do not
      {"other", "GAME.ZIP", upper},
      {"other", "game.zip", std::nullopt},
      {"up", "game", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(file_id_by_exact_name(db, c.area, c.name), c.want) << c.area << " " << c.name;
}

// A file met again in the folder brings its size and date up to date, while the description,
// uploader and waiting state survive.
TEST_F(Counts, FoundFilesUpdateTheirRowsAndKeepWhatTheFolderDoesNotKnow) {
  FileRec uploaded = file_row("up", "Game.zip");
  uploaded.description = "from the uploader";
  uploaded.uploader = "Bob";
  uploaded.unvalidated = true;
  const int64_t id = insert_file(db, uploaded);

  FileRec again = file_row("up", "GAME.ZIP");  // the same row, ASCII case aside
  again.size = 99;
  again.date = 1234;
  // Differs from the stored "Bob" on purpose, to show that the uploader of a known row is not
  // replaced.
  again.uploader = "Sysop";
  FileRec fresh = file_row("up", "new.txt");
  fresh.description = "found";
  record_found_files(db, {again, fresh});

  auto rows = files_in_area(db, "up");
  ASSERT_EQ(rows.size(), 2u);
  // Looked up by the id from the first insert, so this also shows the row was updated in place and
  // not replaced by a new one.
  const FileRec kept = *file_by_id(db, id);
  EXPECT_EQ(kept.size, 99);
  EXPECT_EQ(kept.date, 1234);
  EXPECT_EQ(kept.description, "from the uploader");  // no new description: the old stays
  EXPECT_EQ(kept.uploader, "Bob");
  EXPECT_TRUE(kept.unvalidated);

  // A description that is not empty does replace the old one.
  again.description = "listed";
  record_found_files(db, {again});
  EXPECT_EQ(file_by_id(db, id)->description, "listed");

  // The area and the name are both given in another case than stored, and a name without a row is
  // passed over without an error.
  delete_file_rows(db, "UP", {"game.zip", "missing.txt"});
  rows = files_in_area(db, "up");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].name, "new.txt");
}
