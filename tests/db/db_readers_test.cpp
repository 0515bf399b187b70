// The read connections beside the one write connection: reads go on while
// a write transaction is open, see only what was committed, can never
// write, and the import gives the write lock up between its batches.
#include <cctype>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/db_fixture.hpp"
#include "db/log.hpp"
#include "db/msgs.hpp"
#include "db/users.hpp"
#include "db/sql.hpp"
#include "base/blocking_pool.hpp"
#include "base/urgent.hpp"
#include "base/waits.hpp"

using namespace kestrove;
using namespace kestrove::testing;

namespace {

// Runs `reads` on another thread while this one holds a write transaction
// that is never committed before the reads have returned. Were the reads
// to wait for the writer, they could not finish: the wait below then
// gives up, lets the writer go and fails the test instead of hanging.
template <class F>
void while_write_is_held(const Db& db, F reads) {
  std::optional<DbGuard> g(std::in_place, db);
  std::optional<Transaction> t(std::in_place, g->conn(), Transaction::Mode::Immediate);
  Stmt(g->conn(), "INSERT INTO kv (key, value) VALUES ('uncommitted', 'x')").run();
  auto done = std::async(std::launch::async, reads);
  const bool finished = done.wait_for(std::chrono::minutes(2)) == std::future_status::ready;
  t.reset();  // rolled back
  g.reset();
  done.get();
  EXPECT_TRUE(finished) << "the reads waited for the write transaction";
}

// How much of `file` this process has resident through its maps, in kB.
int64_t mapped_resident_kb(const std::filesystem::path& file) {
  std::ifstream smaps("/proc/self/smaps");
  const std::string name = std::filesystem::canonical(file).string();
  std::string line;
  bool ours = false;
  int64_t kb = 0;
  while (std::getline(smaps, line)) {
    if (line.empty()) continue;
    const size_t dash = line.find('-'), space = line.find(' ');
    if (std::isxdigit(static_cast<unsigned char>(line[0])) && dash < space) {
      // A mapping's first line: its address range, ..., its file.
      ours = line.size() >= name.size() && line.compare(line.size() - name.size(), name.size(), name) == 0;
    } else if (ours && line.rfind("Rss:", 0) == 0) {
      kb += std::stoll(line.substr(4));
    }
  }
  return kb;
}

}  // namespace

// After a busy spell the read connections it opened and the pages they and
// the writer mapped or kept stayed in the process's memory for good; once
// the pool is quiet the idle readers close and the writer lets go of its
// spare pages, while a read in progress goes on untouched and the next read
// opens a reader again.
TEST_F(DbTest, AQuietPoolClosesIdleReadersAndTheWriterLetsGoOfItsPages) {
  {
    DbGuard g(db);
    Transaction t(g.conn(), Transaction::Mode::Immediate);
    Stmt(g.conn(), "CREATE TABLE big (b BLOB)").run();
    Stmt ins(g.conn(), "INSERT INTO big (b) VALUES (zeroblob(4000))");
    for (int i = 0; i < 4000; ++i) {
      ins.run();
      ins.reset();
    }
    t.commit();
  }
  const auto total = [&](sqlite3* c) {
    Stmt st(c, "SELECT sum(length(b)) FROM big");
    return st.step() ? st.int64(0) : -1;
  };
  const auto writer_cache_kb = [&] {
    DbGuard g(db);
    int used = 0, high = 0;
    sqlite3_db_status(g.conn(), SQLITE_DBSTATUS_CACHE_USED, &used, &high, 0);
    return used / 1024;
  };
  // The writer reads the table through its map and keeps what it wrote.
  {
    DbGuard g(db);
    EXPECT_EQ(total(g.conn()), 16'000'000);
  }
  const int64_t writer_before = writer_cache_kb();

  // A read part-way through its rows while the others go.
  DbReadGuard busy(db);
  Stmt rows(busy.conn(), "SELECT length(b) FROM big");
  ASSERT_TRUE(rows.step());
  {
    DbReadGuard r(db);
    ASSERT_NE(r.conn(), busy.conn());
    EXPECT_EQ(total(r.conn()), 16'000'000);
  }
  ASSERT_EQ(db_open_readers(db), 2u);
  const int64_t before = mapped_resident_kb(db.path());
  ASSERT_GT(before, 8'000) << "the reads did not go through the map";
  ASSERT_GT(writer_before, 4'000) << "the writer kept none of its pages";

  run_pool_quiet_hooks();
  EXPECT_EQ(db_open_readers(db), 1u);  // the busy one only
  EXPECT_LT(mapped_resident_kb(db.path()), before / 4) << "before " << before << " kB";
  EXPECT_LT(writer_cache_kb(), writer_before / 4) << "before " << writer_before << " kB";
  int64_t seen = 4000;
  while (rows.step()) seen += rows.int64(0);
  EXPECT_EQ(seen, 16'000'000);

  DbReadGuard again(db);
  EXPECT_EQ(total(again.conn()), 16'000'000);
  EXPECT_EQ(db_open_readers(db), 2u);
  EXPECT_EQ(kv_get(db, "none"), std::nullopt);  // the writer serves on
  kv_set(db, "after", "quiet");
  EXPECT_EQ(kv_get(db, "after"), "quiet");
}

TEST_F(DbTest, ReadsGoOnWhileAWriteTransactionIsOpenAndSeeOnlyCommits) {
  auto bob = create_user(db, "Bob", "secret12", 50, 240);
  for (int i = 0; i < 5; ++i) post_msg(db, make_msg("general", "m" + std::to_string(i)));
  kv_set(db, "motd", "hello");

  while_write_is_held(db, [&] {
    EXPECT_EQ(user_by_alias(db, "bob")->id, bob.id);
    EXPECT_TRUE(check_password(db, bob.id, "secret12"));
    EXPECT_EQ(msgs_after(db, "general", 0, 100).size(), 5u);
    EXPECT_EQ(area_counts(db, "general"), std::make_pair(int64_t{5}, int64_t{5}));
    EXPECT_EQ(kv_get(db, "motd"), "hello");
    EXPECT_FALSE(kv_get(db, "uncommitted"));  // the open transaction's row is not seen
    DbReadGuard r(db);
    Stmt st(r, "SELECT COUNT(*) FROM msgs");
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.int64(0), 5);
  });
  // Committed writes are seen by the next read at once.
  kv_set(db, "motd", "changed");
  EXPECT_EQ(kv_get(db, "motd"), "changed");
}

TEST_F(DbTest, BackupAndVacuumCopyTheCommittedStateWhileAWriteIsOpen) {
  post_msg(db, make_msg("general", "kept"));
  auto backup = dir / "backup.db";
  auto vacuum = dir / "vacuum.db";
  while_write_is_held(db, [&] {
    db_backup(db, backup);
    db_vacuum_into(db, vacuum);
  });
  for (const auto& copy : {backup, vacuum}) {
    Db c = db_open(copy);
    EXPECT_EQ(query_int(c, "SELECT COUNT(*) FROM msgs"), 1) << copy;
    EXPECT_EQ(query_int(c, "SELECT COUNT(*) FROM kv WHERE key='uncommitted'"), 0) << copy;
  }
}

TEST_F(DbTest, ReadConnectionsRefuseWritesAndAreReused) {
  {
    DbReadGuard r(db);
    try {
      Stmt(r, "INSERT INTO kv (key, value) VALUES ('a', 'b')").run();
      FAIL() << "a read connection wrote";
    } catch (const DbError& e) {
      EXPECT_NE(e.joined().find("readonly"), std::string::npos) << e.joined();
    }
  }
  EXPECT_FALSE(kv_get(db, "a"));
  for (int i = 0; i < 20; ++i) kv_get(db, "x");
  EXPECT_EQ(db_open_readers(db), 1u);  // one after another: the same connection
  {
    // A thread that holds a reader and asks for more gets more, at once.
    DbReadGuard a(db), b(db), c(db);
    EXPECT_NE(a.conn(), b.conn());
    EXPECT_EQ(db_open_readers(db), 3u);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        kv_set(db, "k" + std::to_string(t), std::to_string(i));
        EXPECT_EQ(kv_get(db, "k" + std::to_string(t)), std::to_string(i));  // read-your-write
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_LE(db_open_readers(db), 9u);  // the idle ones kept, no more
}

TEST_F(DbTest, AStatementKeptForTheNextUseStartsAsAFreshOne) {
  kv_set(db, "a", "1");
  kv_set(db, "b", "2");
  const char* sql = "SELECT count(*) FROM kv WHERE ?1 IS NULL OR key=?1";
  // Two of the same text at once are two statements; the next use of
  // either has nothing bound and starts at its first row, and one left
  // part-way does not keep the connection's old snapshot.
  auto counts = [&](sqlite3* c, bool bind) {
    Stmt x(c, sql);
    Stmt y(c, sql);
    if (bind) {
      x.binds("a");
      y.binds("b");
    }
    EXPECT_TRUE(x.step());
    EXPECT_TRUE(y.step());
    return std::make_pair(x.int64(0), y.int64(0));  // y is left unfinished
  };
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const int64_t keys = 2 + round;
    {
      DbReadGuard r(db);
      const int64_t want = round == 0 ? 1 : keys;
      EXPECT_EQ(counts(r.conn(), round == 0), std::make_pair(want, want));
    }
    {
      DbGuard g(db);
      const int64_t want = round == 0 ? 1 : keys;
      EXPECT_EQ(counts(g.conn(), round == 0), std::make_pair(want, want));
    }
    kv_set(db, "k" + std::to_string(round), "x");
  }
}

TEST(DbMemory, AnInMemoryDatabaseReadsThroughItsOneConnection) {
  auto clock = std::make_shared<ManualClock>(1'700'000'000);
  set_clock(clock);
  for (const char* name : {":memory:", "file:kestrove-mem?mode=memory&cache=shared"}) {
    Db db = db_open(name);
    auto u = create_user(db, "Bob", "secret12", 50, 240);
    post_msg(db, make_msg("general", "hello", u.id));
    EXPECT_EQ(user_by_alias(db, "bob")->id, u.id) << name;
    EXPECT_EQ(msgs_after(db, "general", 0, 10).size(), 1u) << name;
    EXPECT_EQ(query_int(db, "PRAGMA user_version"), db_schema_version()) << name;
    EXPECT_EQ(db_open_readers(db), 0u) << name;
  }
  set_clock(nullptr);
}

TEST_F(DbTest, AnImportGivesTheWriteLockUpBetweenItsBatches) {
  std::vector<Msg> batch;
  for (size_t i = 0; i < 3 * kImportBatch + 5; ++i) {
    auto m = make_msg("fido", "m" + std::to_string(i));
    m.msgid = "1:2/3 " + std::to_string(i);
    m.origin = "ftn";
    batch.push_back(m);
  }
  std::vector<size_t> pauses;
  std::vector<int64_t> seen;
  auto counts = import_msgs(db, batch, [&](size_t done) {
    pauses.push_back(done);
    // Without the lock: another writer gets in at once, and readers see
    // the batches committed so far.
    kv_set(db, "during", std::to_string(done));
    seen.push_back(area_counts(db, "fido").first);
  });
  EXPECT_EQ(counts, (ImportCounts{int64_t(batch.size()), 0, 0}));
  EXPECT_EQ(pauses, (std::vector<size_t>{kImportBatch, 2 * kImportBatch, 3 * kImportBatch}));
  EXPECT_EQ(seen, (std::vector<int64_t>{int64_t(kImportBatch), int64_t(2 * kImportBatch),
                                        int64_t(3 * kImportBatch)}));
  EXPECT_EQ(kv_get(db, "during"), std::to_string(3 * kImportBatch));
  // Again: every message is a duplicate now.
  EXPECT_EQ(import_msgs(db, batch).duplicates, int64_t(batch.size()));
}

TEST_F(DbTest, AnImportThatFailsInALaterBatchTakesBackTheEarlierOnes) {
  post_msg(db, make_msg("fido", "before"));
  {
    DbGuard g(db);
    db_exec(g.conn(),
            "CREATE TRIGGER refuse BEFORE INSERT ON msgs WHEN NEW.subject='bad' BEGIN "
            "SELECT RAISE(ABORT, 'refused'); END");
  }
  std::vector<Msg> batch;
  for (size_t i = 0; i < 2 * kImportBatch + 10; ++i) {
    auto m = make_msg("fido", i == 2 * kImportBatch + 3 ? "bad" : "m" + std::to_string(i));
    m.msgid = std::to_string(i);
    batch.push_back(m);
  }
  int pauses = 0;
  int64_t other = 0;
  EXPECT_THROW(import_msgs(db, batch,
                           [&](size_t done) {
                             ++pauses;
                             if (done == kImportBatch)
                               other = post_msg(db, make_msg("fido", "meanwhile")).id;
                           }),
               DbError);
  EXPECT_EQ(pauses, 2);  // two batches were committed before the fault
  // Only the message from before and the one posted meanwhile stay.
  EXPECT_EQ(area_counts(db, "fido").first, 2);
  EXPECT_EQ(msg_by_id(db, other)->subject, "meanwhile");
  batch[2 * kImportBatch + 3].subject = "fine now";
  EXPECT_EQ(import_msgs(db, batch).added, int64_t(batch.size()));
}

// Work marked urgent (a log-on's) goes ahead of work that waited longer:
// for the write lock and for a read connection when every one is taken.
// The wait figures count a waiter once it is in line, which is what these
// wait on before letting go.
namespace {

void wait_counted(const WaitStat& stat, uint64_t n) {
  while (stat.count.load() < n) std::this_thread::yield();
}

}  // namespace

TEST_F(DbTest, UrgentWorkTakesTheWriteLockBeforeWorkThatWaitedLonger) {
  const WaitStat& depth = wait_stat("db.write.depth");
  std::mutex m;
  std::vector<std::string> order;
  // The order is taken under the write lock: after it is let go, the next
  // writer may finish before this thread is back to note its turn.
  auto write_as = [&](std::string who, bool urgent) {
    std::optional<UrgentScope> mark;
    if (urgent) mark.emplace();
    DbGuard g(db);
    Stmt(g.conn(), "INSERT INTO kv (key, value) VALUES (?1, 'x')").bind(1, who).run();
    std::lock_guard lk(m);
    order.push_back(who);
  };
  std::vector<std::thread> threads;
  {
    DbGuard held(db);
    const uint64_t before = depth.count.load();
    for (int i = 0; i < 3; ++i) threads.emplace_back(write_as, "bulk" + std::to_string(i), false);
    wait_counted(depth, before + 3);
    threads.emplace_back(write_as, "urgent", true);
    wait_counted(depth, before + 4);
  }
  for (auto& t : threads) t.join();
  ASSERT_EQ(order.size(), 4u);
  EXPECT_EQ(order.front(), "urgent");
  for (const std::string& who : order) EXPECT_EQ(kv_get(db, who), "x") << who;
}

TEST_F(DbTest, UrgentWorkTakesTheNextFreeReadConnectionFirst) {
  const WaitStat& depth = wait_stat("db.read.depth");
  // More than the most read connections ever kept open: some wait.
  const int kHolders = int(db_reader_cap()) + 1;
  std::mutex m;
  std::condition_variable cv;
  int holding = 0;   // holders that got a connection, each its number in turn
  int let_go = 0;    // the holders numbered below this give theirs back
  bool urgent_got = false;
  const uint64_t before = depth.count.load();
  std::vector<std::thread> threads;
  for (int i = 0; i < kHolders; ++i)
    threads.emplace_back([&] {
      DbReadGuard r(db);
      std::unique_lock lk(m);
      const int me = holding++;
      cv.notify_all();
      cv.wait(lk, [&] { return me < let_go; });
    });
  int first_holders = 0;
  // Every holder holds a connection or is in line for one.
  for (;;) {
    {
      std::lock_guard lk(m);
      if (holding + int(depth.count.load() - before) == kHolders) {
        first_holders = holding;
        break;
      }
    }
    std::this_thread::yield();
  }
  ASSERT_LT(first_holders, kHolders);
  threads.emplace_back([&] {
    UrgentScope mark;
    DbReadGuard r(db);
    std::unique_lock lk(m);
    urgent_got = true;
    cv.notify_all();
    cv.wait(lk, [&] { return let_go > kHolders; });
  });
  wait_counted(depth, before + uint64_t(kHolders - first_holders) + 1);
  {
    // One connection comes free: it goes to the urgent work, not to a
    // holder in line before it.
    std::unique_lock lk(m);
    let_go = 1;
    cv.notify_all();
    cv.wait(lk, [&] { return urgent_got || holding > first_holders; });
    EXPECT_TRUE(urgent_got);
    EXPECT_EQ(holding, first_holders);
    let_go = kHolders + 1;
    cv.notify_all();
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(holding, kHolders);
}
