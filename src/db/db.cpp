// The connection, the statement helper, transactions, the schema and its
// migrations, and the backups.
#include "db/handle.hpp"
#include "db/sql.hpp"
#include "db/internal.hpp"
#include "db/msgs.hpp"
#include "db/msglive.hpp"
#include "db/qwk.hpp"
#include "db/polls.hpp"
#include "db/games.hpp"
#include "base/blocking_pool.hpp"
#include "base/unicase.hpp"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "base/changes.hpp"
#include "base/offloop.hpp"
#include "base/runtime.hpp"
#include "base/urgent.hpp"
#include "base/waits.hpp"
#include "db/bbslist.hpp"
#include "db/stats.hpp"

namespace kestrove {

// ---------------------------------------------------------------------------
// Errors

DbError::DbError(std::string text, int code, int extended_code)
    : Error(std::move(text)), code_(code), extended_(extended_code) {}

bool DbError::is_unique_violation() const noexcept {
  return extended_ == SQLITE_CONSTRAINT_UNIQUE || extended_ == SQLITE_CONSTRAINT_PRIMARYKEY;
}

bool DbError::is_busy() const noexcept { return code_ == SQLITE_BUSY || code_ == SQLITE_LOCKED; }

DbError db_error(sqlite3* conn, int rc) {
  int ext = conn ? sqlite3_extended_errcode(conn) : rc;
  // The connection's message belongs to its last failing call; fall back to
  // the generic text of the code when they disagree.
  std::string text = conn && (sqlite3_errcode(conn) & 0xff) == (rc & 0xff) ? sqlite3_errmsg(conn)
                                                                            : sqlite3_errstr(rc);
  return DbError(std::move(text), rc & 0xff, conn ? ext : rc);
}

// ---------------------------------------------------------------------------
// Connection

// The write connection's lock. Not handed over in turn (a first come, first
// served lock cost half the throughput of small statements from eight
// threads): a free lock goes to whoever asks first, also the thread that
// just let it go. But work marked urgent (a log-on's writes,
// base/urgent.hpp) goes ahead of the rest: while urgent work waits, the
// others do not take the free lock, and a let-go wakes an urgent waiter
// first. A long writer that gives it up between its steps (a batch import)
// calls let_waiters_in, so the writers already waiting go before it takes
// the lock again.
class WriteLock {
 public:
  void lock() {
    static WaitStat& depth = wait_stat("db.write.depth");
    static WaitStat& waited = wait_stat("db.write.wait");
    static WaitStat& waited_urgent = wait_stat("db.write.wait.urgent");
    const auto asked = std::chrono::steady_clock::now();
    const bool urgent = urgent_work();
    {
      std::unique_lock lk(mutex_);
      // Counted under the mutex with the waiter's kind, so a waiter counted
      // is one the next let-go sees.
      depth.record(waiting_.fetch_add(1));
      if (urgent) {
        ++urgent_waiting_;
        urgent_free_.wait(lk, [&] { return !held_; });
        --urgent_waiting_;
      } else {
        free_.wait(lk, [&] { return !held_ && urgent_waiting_ == 0; });
      }
      held_ = true;
      waiting_.fetch_sub(1);
    }
    taken_.fetch_add(1);
    if (yielding_.load() > 0) taken_.notify_all();
    held_since_ = std::chrono::steady_clock::now();
    (urgent ? waited_urgent : waited).record_since(asked);
  }
  // Takes the lock only when it is free and nobody waits for it.
  bool try_lock() {
    {
      std::lock_guard lk(mutex_);
      if (held_ || waiting_.load() > 0) return false;
      held_ = true;
    }
    taken_.fetch_add(1);
    held_since_ = std::chrono::steady_clock::now();
    return true;
  }
  void unlock() {
    static WaitStat& held = wait_stat("db.write.hold");
    held.record_since(held_since_);
    bool urgent_next = false;
    {
      std::lock_guard lk(mutex_);
      held_ = false;
      urgent_next = urgent_waiting_ > 0;
    }
    if (urgent_next) urgent_free_.notify_one();
    else free_.notify_one();
  }

  // Called without the lock: returns once as many takings as there were
  // waiters have happened, or nobody waits any more. Every waiter takes
  // the lock (it is free) and wakes this on doing so.
  void let_waiters_in() {
    const uint64_t waiters = waiting_.load();
    if (waiters == 0) return;
    yielding_.fetch_add(1);
    const uint64_t target = taken_.load() + waiters;
    for (;;) {
      const uint64_t now = taken_.load();
      if (now >= target || waiting_.load() == 0) break;
      taken_.wait(now);
    }
    yielding_.fetch_sub(1);
  }

 private:
  std::mutex mutex_;
  std::condition_variable free_;
  std::condition_variable urgent_free_;
  bool held_ = false;            // under mutex_
  size_t urgent_waiting_ = 0;    // under mutex_
  std::atomic<uint64_t> waiting_{0};
  std::atomic<uint64_t> taken_{0};
  std::atomic<int> yielding_{0};
  std::chrono::steady_clock::time_point held_since_;  // by the holder
};

namespace {

// The prepared statements of one connection, kept for the next Stmt of the
// same text: a hot path parses its SQL once per connection, not once per
// call. Only the thread that holds the connection touches it.
struct StmtCache {
  // Text to an idle (reset) statement; a null one is lent out or not yet made.
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view v) const noexcept { return std::hash<std::string_view>{}(v); }
  };
  std::unordered_map<std::string, sqlite3_stmt*, TextHash, std::equal_to<>> idle;
  // The statements out in Stmts now, and their entry (the nodes of `idle`
  // stay put, so the pointers hold).
  std::vector<std::pair<sqlite3_stmt*, sqlite3_stmt**>> lent;
  // Texts built at run time (a day in the SQL) would grow it without end:
  // past this many idle ones are dropped and it starts again.
  static constexpr size_t kMaxTexts = 256;

  ~StmtCache() { drop_idle(); }
  // Finalizes the idle statements; the entries a lent one will come back
  // to stay.
  void drop_idle() {
    for (auto it = idle.begin(); it != idle.end();) {
      if (it->second) sqlite3_finalize(std::exchange(it->second, nullptr));
      const bool awaited = std::any_of(lent.begin(), lent.end(),
                                       [&](const auto& e) { return e.second == &it->second; });
      if (awaited) ++it;
      else it = idle.erase(it);
    }
  }
};

// A connection with its statements.
struct Conn {
  sqlite3* db = nullptr;
  StmtCache cache;
  explicit Conn(sqlite3* d) : db(d) {}
  ~Conn() {
    cache.drop_idle();
    if (db) sqlite3_close_v2(db);  // a statement still out closes it when finalized
  }
};

// The connections this thread holds now (a guard each), newest last: how a
// Stmt made of a bare sqlite3* finds its connection's cache. A statement
// made of a connection the thread does not hold through a guard is prepared
// and finalized as it always was.
struct Held {
  sqlite3* db;
  Conn* conn;
  const void* owner;  // the Db::Shared
};
thread_local std::vector<Held> t_held;

std::atomic<uint64_t> g_prepared{0};

void hold(sqlite3* db, Conn* conn, const void* owner) { t_held.push_back({db, conn, owner}); }

void release(sqlite3* db) {
  for (auto it = t_held.rbegin(); it != t_held.rend(); ++it) {
    if (it->db == db) {
      t_held.erase(std::next(it).base());
      return;
    }
  }
}

StmtCache* cache_of(sqlite3* db) {
  for (auto it = t_held.rbegin(); it != t_held.rend(); ++it)
    if (it->db == db) return &it->conn->cache;
  return nullptr;
}

bool holds_any(const void* owner) {
  for (const Held& h : t_held)
    if (h.owner == owner) return true;
  return false;
}

// SQLite's memory statistics take one process-wide mutex around every
// allocation of every connection: off, before the first connection opens.
void configure_sqlite_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Refused (SQLITE_MISUSE) when SQLite was set up already, by a
    // connection opened elsewhere first: then SQLite's own settings stay.
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  });
}

// Also as the program starts, so that a connection of SQLite's opened before
// the first db_open (a tool's own, a test's) cannot leave them unset.
[[maybe_unused]] const bool sqlite_configured_at_start = (configure_sqlite_once(), true);

}  // namespace

// What the write connection changed since the last commit was told about
// (base/changes.hpp); under the write lock.
struct RowChanges {
  bool msgs = false;
  bool members = false;
};

struct Db::Shared {
  WriteLock writer;
  sqlite3* conn = nullptr;
  RowChanges changed;
  std::unique_ptr<Conn> writer_conn;  // owns conn
  std::filesystem::path path;
  std::chrono::milliseconds busy_timeout{0};
  // False for a database in memory only: each connection to ":memory:" is a
  // database of its own, so reads share the writer.
  bool pooled = true;

  // The read connections, idle or in use. At most db_reader_cap() are open;
  // past that a read waits for one to come free, except on a thread that
  // holds a connection of this database already (it might be what the
  // others wait for): that one gets another at once.
  std::mutex readers_mutex;
  std::condition_variable reader_free;
  std::vector<Conn*> idle_readers;
  std::unordered_map<sqlite3*, std::unique_ptr<Conn>> readers;
  size_t open_readers = 0;  // readers.size() plus the ones being opened
  size_t urgent_readers = 0;  // urgent work waiting for a reader
  size_t waiting_readers = 0;  // all work waiting for one

  // The blocking pool's quiet hook that drops the mapped pages (pooled
  // files only); gone first, so a run cannot meet a closing connection.
  std::shared_ptr<void> quiet;

  ~Shared() {
    quiet.reset();
    readers.clear();
    writer_conn.reset();
  }
};

namespace {

using ConnPtr = std::unique_ptr<sqlite3, int (*)(sqlite3*)>;

// Opens a connection to the file with the settings every connection shares.
ConnPtr open_connection(const std::filesystem::path& path, std::chrono::milliseconds busy_timeout) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(
      path.c_str(), &raw,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
      nullptr);
  ConnPtr c(raw, sqlite3_close_v2);  // a failed open still needs closing
  if (rc != SQLITE_OK) throw db_error(raw, rc);
  sqlite3_extended_result_codes(raw, 1);
  rc = sqlite3_busy_timeout(raw, static_cast<int>(busy_timeout.count()));
  if (rc != SQLITE_OK) throw db_error(raw, rc);
  add_listed_user_function(raw);
  return c;
}

// How much of the file every connection maps.
constexpr const char* kMapFile = "PRAGMA mmap_size=4294967296;";

// A connection of the file for reading: it can never write (query_only), so
// a write routed here by mistake fails instead of slipping past the write
// lock.
ConnPtr open_reader(const std::filesystem::path& path, std::chrono::milliseconds busy_timeout) {
  ConnPtr c = open_connection(path, busy_timeout);
  // Sized for a board of millions of messages: the file is mapped (the
  // kernel's page cache is shared by every reader, not copied into each),
  // and each reader keeps 16 MB of pages the map does not hold.
  db_exec(c.get(),
          "PRAGMA query_only=1; PRAGMA foreign_keys=ON; PRAGMA cache_size=-16384;");
  db_exec(c.get(), kMapFile);
  return c;
}

// Maps the file afresh, on its next read: its pages leave this process's
// resident memory. Only for a connection with no statement stepping.
// A failure only leaves the pages mapped: logged, and the connection
// serves on.
void unmap(sqlite3* conn) {
  try {
    db_exec(conn, "PRAGMA mmap_size=0;");
    db_exec(conn, kMapFile);
  } catch (const std::exception& e) {
    spdlog::warn("database: could not let go of its mapped pages: {}", e.what());
  }
}

bool in_memory(const std::filesystem::path& path) {
  const std::string p = path.string();
  return p.empty() || p == ":memory:" ||
         (p.rfind("file:", 0) == 0 && (p.find("mode=memory") != std::string::npos ||
                                       p.rfind("file::memory:", 0) == 0));
}

// The database and its copies hold password hashes, private mail and real
// names: only the owner may read them. A plain file path only (not a URI).
bool is_plain_file(const std::filesystem::path& path) {
  return !in_memory(path) && path.string().rfind("file:", 0) != 0;
}

// Makes the file, empty and owner-only, when there is none: SQLite then
// keeps its mode and gives it to the -wal, -shm and journal files it makes.
void create_private(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) {
    ::close(fd);
    return;
  }
  if (errno != EEXIST) throw Error(std::strerror(errno)).with("creating " + path.string());
}

// Takes away what others than the owner may do with the file and its
// companions, saying so when it had to.
void mend_private(const std::filesystem::path& path) {
  for (const std::string suffix : {"", "-wal", "-shm", "-journal"}) {
    const std::string p = path.string() + suffix;
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 077) == 0) continue;
    if (::chmod(p.c_str(), st.st_mode & 0700) != 0)
      spdlog::warn("{}: readable by others and could not be changed: {}", p, std::strerror(errno));
    else
      spdlog::warn("{}: was readable by others (mode {:o}); now the owner's only", p, st.st_mode & 0777);
  }
}

// The update hook of the write connection: notes which kept pages its
// writes touch (a rolled-back change is noted too, which only makes a page
// again).
void note_row_change(void* changes, int, const char*, const char* table, sqlite3_int64) {
  auto* c = static_cast<RowChanges*>(changes);
  if (std::strcmp(table, "msgs") == 0)
    c->msgs = true;
  else if (std::strcmp(table, "users") == 0 || std::strcmp(table, "lastread") == 0 ||
           std::strcmp(table, "scan") == 0 || std::strcmp(table, "callers") == 0)
    c->members = true;
}

}  // namespace

const std::filesystem::path& Db::path() const {
  if (!shared_) throw Error("the database is not open");
  return shared_->path;
}

DbGuard::DbGuard(const Db& db) : keep_(db.shared_) {
  check_off_loop("taking the database's write lock");
  if (!keep_) throw Error("the database is not open");
  keep_->writer.lock();
  conn_ = keep_->conn;
  hold(conn_, keep_->writer_conn.get(), keep_.get());
}

DbGuard::~DbGuard() { unlock(); }

DbGuard::DbGuard(DbGuard&& o) noexcept
    : keep_(std::move(o.keep_)), conn_(std::exchange(o.conn_, nullptr)) {}

DbGuard& DbGuard::operator=(DbGuard&& o) noexcept {
  if (this != &o) {
    unlock();
    keep_ = std::move(o.keep_);
    conn_ = std::exchange(o.conn_, nullptr);
  }
  return *this;
}

void DbGuard::unlock() {
  if (conn_ && keep_) {
    // Told once the rows are committed, so a page kept from before can be
    // made again and a page made after sees them.
    RowChanges& changed = keep_->changed;
    if ((changed.msgs || changed.members) && sqlite3_get_autocommit(conn_)) {
      if (std::exchange(changed.msgs, false)) note_change(Shown::messages);
      if (std::exchange(changed.members, false)) note_change(Shown::members);
    }
    release(conn_);
    keep_->writer.unlock();
  }
  conn_ = nullptr;
}

DbGuard db_lock(const Db& db) { return DbGuard(db); }

void db_let_writers_in(const Db& db) {
  if (db.shared_) db.shared_->writer.let_waiters_in();
}

DbReadGuard::DbReadGuard(const Db& db) : keep_(db.shared_) {
  check_off_loop("taking a database read connection");
  if (!keep_) throw Error("the database is not open");
  Db::Shared& sh = *keep_;
  if (!sh.pooled) {
    sh.writer.lock();
    holds_writer_ = true;
    conn_ = sh.conn;
    hold(conn_, sh.writer_conn.get(), &sh);
    return;
  }
  const bool nested = holds_any(&sh);
  {
    static WaitStat& waited = wait_stat("db.read.wait");
    static WaitStat& waited_urgent = wait_stat("db.read.wait.urgent");
    const bool urgent = urgent_work();
    WaitTimer timing(urgent ? waited_urgent : waited);
    std::unique_lock lk(sh.readers_mutex);
    const auto free = [&] { return !sh.idle_readers.empty() || sh.open_readers < db_reader_cap(); };
    static WaitStat& depth = wait_stat("db.read.depth");
    // Counted when it must wait, under the lock with its kind.
    if (!nested && !(free() && (urgent || sh.urgent_readers == 0))) depth.record(sh.waiting_readers);
    if (nested) {
    } else if (urgent) {
      ++sh.urgent_readers;
      ++sh.waiting_readers;
      sh.reader_free.wait(lk, free);
      --sh.waiting_readers;
      // The others passed over while this waited look again.
      if (--sh.urgent_readers == 0) sh.reader_free.notify_all();
    } else {
      // Urgent work waiting for a connection takes the next one first.
      ++sh.waiting_readers;
      sh.reader_free.wait(lk, [&] { return sh.urgent_readers == 0 && free(); });
      --sh.waiting_readers;
    }
    if (!sh.idle_readers.empty()) {
      Conn* c = sh.idle_readers.back();
      sh.idle_readers.pop_back();
      conn_ = c->db;
      hold(conn_, c, &sh);
      return;
    }
    ++sh.open_readers;
  }
  try {
    auto c = std::make_unique<Conn>(open_reader(sh.path, sh.busy_timeout).release());
    Conn* raw = c.get();
    {
      std::lock_guard lk(sh.readers_mutex);
      sh.readers.emplace(raw->db, std::move(c));
    }
    conn_ = raw->db;
    hold(conn_, raw, &sh);
  } catch (...) {
    std::lock_guard lk(sh.readers_mutex);
    --sh.open_readers;
    sh.reader_free.notify_all();
    throw;
  }
}

DbReadGuard::DbReadGuard(DbReadGuard&& o) noexcept
    : keep_(std::move(o.keep_)),
      holds_writer_(std::exchange(o.holds_writer_, false)),
      conn_(std::exchange(o.conn_, nullptr)) {}

DbReadGuard::~DbReadGuard() {
  if (!conn_ || !keep_) return;
  Db::Shared& sh = *keep_;
  release(conn_);
  if (holds_writer_) {
    sh.writer.unlock();
    return;
  }
  // A read transaction left open (by a statement still stepping) would pin
  // an old snapshot and keep checkpoints from finishing, and a statement
  // still out in a Stmt would be used by whoever takes the connection next:
  // such a connection is closed rather than pooled.
  // (Every statement made on it while it was held is in its cache's lent
  // list until its Stmt goes.)
  bool reusable = sqlite3_get_autocommit(conn_) != 0;
  bool wake_all = false;
  std::unique_ptr<Conn> closing;
  {
    std::lock_guard lk(sh.readers_mutex);
    auto it = sh.readers.find(conn_);
    if (it == sh.readers.end()) return;  // not one of ours (cannot happen)
    if (reusable && !it->second->cache.lent.empty()) reusable = false;
    if (reusable && sh.open_readers <= db_reader_cap()) {
      sh.idle_readers.push_back(it->second.get());
    } else {
      closing = std::move(it->second);
      sh.readers.erase(it);
      --sh.open_readers;
    }
    // With urgent work waiting, the one woken must be able to take it: all
    // wake and the urgent one goes.
    wake_all = sh.urgent_readers > 0;
  }
  if (wake_all) sh.reader_free.notify_all();
  else sh.reader_free.notify_one();
  // closing goes here, outside the lock.
}

DbReadGuard db_read(const Db& db) { return DbReadGuard(db); }

size_t db_reader_cap() {
  static const size_t cap = std::clamp<size_t>(usable_cores(), 4, 16) + kDbReservedReaders;
  return cap;
}

size_t db_open_readers(const Db& db) {
  if (!db.shared_) return 0;
  std::lock_guard lk(db.shared_->readers_mutex);
  return db.shared_->open_readers;
}

// ---------------------------------------------------------------------------
// Statements

Stmt::Stmt(sqlite3* conn, std::string_view sql) : conn_(conn) {
  StmtCache* cache = cache_of(conn);
  if (!cache) {
    g_prepared.fetch_add(1, std::memory_order_relaxed);
    int rc = sqlite3_prepare_v2(conn, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
    if (rc != SQLITE_OK) {
      auto err = db_error(conn, rc);
      sqlite3_finalize(stmt_);
      stmt_ = nullptr;
      throw err;
    }
    return;
  }
  auto it = cache->idle.find(sql);
  if (it != cache->idle.end() && it->second) {
    stmt_ = std::exchange(it->second, nullptr);
    cache->lent.emplace_back(stmt_, &it->second);
    return;
  }
  g_prepared.fetch_add(1, std::memory_order_relaxed);
  int rc = sqlite3_prepare_v3(conn, sql.data(), static_cast<int>(sql.size()),
                              SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr);
  if (rc != SQLITE_OK) {
    auto err = db_error(conn, rc);
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
    throw err;
  }
  if (!stmt_) return;  // only blanks or a comment: nothing to keep
  if (it == cache->idle.end()) {
    if (cache->idle.size() >= StmtCache::kMaxTexts) cache->drop_idle();
    it = cache->idle.emplace(std::string(sql), nullptr).first;
  }
  cache->lent.emplace_back(stmt_, &it->second);
}

Stmt::~Stmt() {
  if (!stmt_) return;
  if (StmtCache* cache = cache_of(conn_)) {
    auto& lent = cache->lent;
    auto it = std::find_if(lent.rbegin(), lent.rend(), [&](const auto& e) { return e.first == stmt_; });
    if (it != lent.rend()) {
      sqlite3_stmt** slot = it->second;
      lent.erase(std::next(it).base());
      // Made ready as a fresh one: nothing bound, not running.
      sqlite3_reset(stmt_);
      sqlite3_clear_bindings(stmt_);
      if (!*slot) {
        *slot = stmt_;
        return;
      }
    }
  }
  sqlite3_finalize(stmt_);
}

void Stmt::bind_null(int i) {
  int rc = sqlite3_bind_null(stmt_, i);
  if (rc != SQLITE_OK) throw db_error(conn_, rc);
}

void Stmt::bind_int(int i, int64_t v) {
  int rc = sqlite3_bind_int64(stmt_, i, v);
  if (rc != SQLITE_OK) throw db_error(conn_, rc);
}

void Stmt::bind_double(int i, double v) {
  int rc = sqlite3_bind_double(stmt_, i, v);
  if (rc != SQLITE_OK) throw db_error(conn_, rc);
}

void Stmt::bind_text(int i, std::string_view v) {
  int rc = sqlite3_bind_text64(stmt_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) throw db_error(conn_, rc);
}

bool Stmt::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  throw db_error(conn_, rc);
}

void Stmt::run() {
  while (step()) {
  }
}

void Stmt::reset() { sqlite3_reset(stmt_); }

Stmt& Stmt::bind_pointer(int index, void* p, const char* type) {
  int rc = sqlite3_bind_pointer(stmt_, index, p, type, nullptr);
  if (rc != SQLITE_OK) throw db_error(conn_, rc);
  return *this;
}

int Stmt::column_count() const { return sqlite3_column_count(stmt_); }

bool Stmt::is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

void cell_type_error(std::string_view column, const char* wanted, int found) {
  static const char* const kinds[] = {"", "integer", "real", "text", "blob", "null"};
  throw Error("column " + std::string(column) + ": expected " + wanted + ", found " +
              (found >= 1 && found <= 5 ? kinds[found] : "?"));
}

std::string_view cell_text(sqlite3_value* v) {
  auto p = reinterpret_cast<const char*>(sqlite3_value_text(v));
  return p ? std::string_view(p, static_cast<size_t>(sqlite3_value_bytes(v))) : std::string_view();
}

void Stmt::type_error(int col, const char* wanted) const {
  const char* name = sqlite3_column_name(stmt_, col);
  cell_type_error(name ? std::string(name) : std::to_string(col), wanted, sqlite3_column_type(stmt_, col));
}

// The column's cell is taken once and read through the value calls: each
// column call of its own (type, then text, then length) takes the
// connection's bookkeeping again, and in a list of a thousand rows those
// calls were much of the reading. The statement's connection is this
// thread's alone while it is held, so the cell is safe to read so.
int64_t Stmt::int64(int col) const {
  sqlite3_value* v = sqlite3_column_value(stmt_, col);
  if (sqlite3_value_type(v) != SQLITE_INTEGER) type_error(col, "integer");
  return sqlite3_value_int64(v);
}

std::optional<int64_t> Stmt::opt_int64(int col) const {
  if (is_null(col)) return std::nullopt;
  return int64(col);
}

bool Stmt::flag(int col) const { return int64(col) != 0; }

std::string Stmt::text(int col) const { return std::string(text_view(col)); }

std::string_view Stmt::text_view(int col) const {
  sqlite3_value* v = sqlite3_column_value(stmt_, col);
  if (sqlite3_value_type(v) != SQLITE_TEXT) type_error(col, "text");
  return cell_text(v);
}

uint64_t db_statements_prepared() { return g_prepared.load(std::memory_order_relaxed); }

void db_exec(sqlite3* conn, const char* sql) {
  char* msg = nullptr;
  int rc = sqlite3_exec(conn, sql, nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    std::string text = msg ? msg : sqlite3_errstr(rc);
    sqlite3_free(msg);
    throw DbError(std::move(text), rc & 0xff, sqlite3_extended_errcode(conn));
  }
}

int64_t db_last_rowid(sqlite3* conn) { return sqlite3_last_insert_rowid(conn); }
int64_t db_changes(sqlite3* conn) { return sqlite3_changes64(conn); }

// ---------------------------------------------------------------------------
// Transactions

Transaction::Transaction(sqlite3* conn, Mode mode) : conn_(conn) {
  if (sqlite3_get_autocommit(conn)) {
    db_exec(conn, mode == Mode::Immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED");
  } else {
    static std::atomic<uint64_t> counter{0};
    savepoint_ = "sp" + std::to_string(++counter);
    db_exec(conn, ("SAVEPOINT " + savepoint_).c_str());
  }
}

Transaction::~Transaction() {
  if (!done_) rollback();
}

void Transaction::commit() {
  try {
    db_exec(conn_, savepoint_.empty() ? "COMMIT" : ("RELEASE " + savepoint_).c_str());
  } catch (...) {
    rollback();
    throw;
  }
  done_ = true;
}

void Transaction::rollback() noexcept {
  done_ = true;
  if (savepoint_.empty()) {
    // Only while a transaction is still open: SQLite may have ended it
    // itself after some failures.
    if (!sqlite3_get_autocommit(conn_)) sqlite3_exec(conn_, "ROLLBACK", nullptr, nullptr, nullptr);
  } else if (!sqlite3_get_autocommit(conn_)) {
    std::string sql = "ROLLBACK TO " + savepoint_ + "; RELEASE " + savepoint_;
    sqlite3_exec(conn_, sql.c_str(), nullptr, nullptr, nullptr);
  }
}

// ---------------------------------------------------------------------------
// Schema

namespace {

const char* const kSchema = R"SQL(
CREATE TABLE IF NOT EXISTS users (
  id INTEGER PRIMARY KEY,
  alias TEXT NOT NULL UNIQUE COLLATE NOCASE,
  real_name TEXT NOT NULL DEFAULT '',
  location TEXT NOT NULL DEFAULT '',
  email TEXT NOT NULL DEFAULT '',
  password TEXT NOT NULL,
  level INTEGER NOT NULL DEFAULT 50,
  created INTEGER NOT NULL,
  last_on INTEGER NOT NULL DEFAULT 0,
  first_on INTEGER NOT NULL DEFAULT 0,
  calls INTEGER NOT NULL DEFAULT 0,
  calls_today INTEGER NOT NULL DEFAULT 0,
  minutes_today INTEGER NOT NULL DEFAULT 0,
  minutes_per_day INTEGER NOT NULL DEFAULT 240,
  posts INTEGER NOT NULL DEFAULT 0,
  uploads INTEGER NOT NULL DEFAULT 0,
  downloads INTEGER NOT NULL DEFAULT 0,
  today INTEGER NOT NULL DEFAULT 0,
  deleted INTEGER NOT NULL DEFAULT 0,
  charset TEXT NOT NULL DEFAULT 'auto',
  hotkeys INTEGER NOT NULL DEFAULT 1,
  pause INTEGER NOT NULL DEFAULT 1,
  expert INTEGER NOT NULL DEFAULT 0,
  cur_area TEXT NOT NULL DEFAULT '',
  cur_door_section TEXT NOT NULL DEFAULT '',
  cur_file_area TEXT NOT NULL DEFAULT '',
  protocol TEXT NOT NULL DEFAULT 'Z',
  editor TEXT NOT NULL DEFAULT 'line'
);
CREATE TABLE IF NOT EXISTS msgs (
  id INTEGER PRIMARY KEY,
  area TEXT NOT NULL COLLATE NOCASE,
  num INTEGER NOT NULL,
  from_name TEXT NOT NULL,
  from_user INTEGER NOT NULL DEFAULT 0,
  to_name TEXT NOT NULL,
  to_user INTEGER NOT NULL DEFAULT 0,
  subject TEXT NOT NULL,
  date INTEGER NOT NULL,
  tz INTEGER NOT NULL DEFAULT 0,
  body TEXT NOT NULL,
  reply_to INTEGER NOT NULL DEFAULT 0,
  msgid TEXT NOT NULL DEFAULT '',
  reply_msgid TEXT NOT NULL DEFAULT '',
  origin TEXT NOT NULL DEFAULT 'local',
  from_net TEXT NOT NULL DEFAULT '',
  to_net TEXT NOT NULL DEFAULT '',
  private INTEGER NOT NULL DEFAULT 0,
  read INTEGER NOT NULL DEFAULT 0,
  deleted INTEGER NOT NULL DEFAULT 0,
  extra TEXT NOT NULL DEFAULT '',
  imported INTEGER NOT NULL DEFAULT 0,
  ftn_exported INTEGER NOT NULL DEFAULT 0,
  qwk_exported INTEGER NOT NULL DEFAULT 0,
  UNIQUE(area, num)
);
CREATE INDEX IF NOT EXISTS msgs_msgid ON msgs(area, msgid);
CREATE INDEX IF NOT EXISTS msgs_to ON msgs(to_user);
-- The live rows of an area by number: the counts and lists skip deleted
-- and held rows without reading them (area_counts over 100,000 messages:
-- 53 ms without, 7 ms with).
CREATE INDEX IF NOT EXISTS msgs_live ON msgs(area, deleted, num);
-- The newest public messages by date (recent_public_msgs: 116 ms to 0.04 ms).
CREATE INDEX IF NOT EXISTS msgs_date ON msgs(date);
CREATE TABLE IF NOT EXISTS lastread (
  user INTEGER NOT NULL,
  area TEXT NOT NULL COLLATE NOCASE,
  num INTEGER NOT NULL,
  PRIMARY KEY(user, area)
);
CREATE TABLE IF NOT EXISTS scan (
  user INTEGER NOT NULL,
  area TEXT NOT NULL COLLATE NOCASE,
  on_scan INTEGER NOT NULL,
  PRIMARY KEY(user, area)
);
CREATE TABLE IF NOT EXISTS files (
  id INTEGER PRIMARY KEY,
  area TEXT NOT NULL COLLATE NOCASE,
  name TEXT NOT NULL COLLATE NOCASE,
  size INTEGER NOT NULL,
  description TEXT NOT NULL DEFAULT '',
  uploader TEXT NOT NULL DEFAULT '',
  date INTEGER NOT NULL,
  downloads INTEGER NOT NULL DEFAULT 0,
  UNIQUE(area, name)
);
CREATE TABLE IF NOT EXISTS callers (
  id INTEGER PRIMARY KEY,
  user INTEGER NOT NULL,
  alias TEXT NOT NULL,
  location TEXT NOT NULL,
  node INTEGER NOT NULL,
  conn TEXT NOT NULL,
  time INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS oneliners (
  id INTEGER PRIMARY KEY,
  alias TEXT NOT NULL,
  text TEXT NOT NULL,
  time INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS automsg (
  id INTEGER PRIMARY KEY,
  alias TEXT NOT NULL,
  text TEXT NOT NULL,
  time INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS seen (
  user INTEGER NOT NULL,
  item TEXT NOT NULL,
  stamp TEXT NOT NULL,
  PRIMARY KEY(user, item)
);
CREATE TABLE IF NOT EXISTS kv (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS log (
  id INTEGER PRIMARY KEY,
  time INTEGER NOT NULL,
  node INTEGER NOT NULL,
  text TEXT NOT NULL
);
)SQL";

struct AddedColumn {
  const char* table;
  const char* column;
  const char* decl;
};

// Columns added after the first release, in the order they were added.
const AddedColumn kAddedColumns[] = {
    {"users", "flags1", "TEXT NOT NULL DEFAULT ''"},
    {"users", "flags2", "TEXT NOT NULL DEFAULT ''"},
    {"users", "flags3", "TEXT NOT NULL DEFAULT ''"},
    {"users", "flags4", "TEXT NOT NULL DEFAULT ''"},
    {"users", "exempt", "TEXT NOT NULL DEFAULT ''"},
    {"users", "restrict_", "TEXT NOT NULL DEFAULT ''"},
    {"users", "credits", "INTEGER NOT NULL DEFAULT 0"},
    {"users", "upload_bytes", "INTEGER NOT NULL DEFAULT 0"},
    {"users", "download_bytes", "INTEGER NOT NULL DEFAULT 0"},
    {"users", "birth", "TEXT NOT NULL DEFAULT ''"},
    {"users", "gender", "TEXT NOT NULL DEFAULT ''"},
    {"users", "expire", "INTEGER NOT NULL DEFAULT 0"},
    {"users", "note", "TEXT NOT NULL DEFAULT ''"},
    {"callers", "peer", "TEXT NOT NULL DEFAULT ''"},
    {"callers", "logoff", "INTEGER NOT NULL DEFAULT 0"},
    {"files", "unvalidated", "INTEGER NOT NULL DEFAULT 0"},
};

bool has_column(sqlite3* conn, const char* table, const char* column) {
  Stmt st(conn, std::string("PRAGMA table_info(") + table + ")");
  while (st.step()) {
    if (st.is_null(1)) continue;
    std::string name;
    try {
      name = st.text(1);
    } catch (const Error&) {
      continue;  // a name that cannot be read is no match
    }
    if (name == column) return true;
  }
  return false;
}

// Brings a file of any release from before the schema had a version up to
// date, whatever it already has: the first release's tables, each later
// column only when it is missing (so every earlier state is met), and the
// event-run and questionnaire tables. A new file starts here too.
void migrate_to_1(sqlite3* conn) {
  db_exec(conn, kSchema);
  for (const auto& m : kAddedColumns) {
    if (!has_column(conn, m.table, m.column)) {
      std::string sql = std::string("ALTER TABLE ") + m.table + " ADD COLUMN " + m.column + " " +
                        m.decl;
      db_exec(conn, sql.c_str());
    }
  }
  create_event_runs_table(conn);
  create_user_answers_table(conn);
}

void migrate_bbslist(sqlite3* conn) { db_exec(conn, kBbsListTableSql); }

// The duplicate test of an import for messages without a Message-ID.
void create_no_msgid_index(sqlite3* conn) {
  db_exec(conn,
          "CREATE INDEX IF NOT EXISTS msgs_no_msgid ON msgs(area, date, from_name, subject) "
          "WHERE msgid=''");
}

// The kept live counts of the areas in their older tree (db/msglive.hpp), made from a full
// count once; the partial indexes that let the export scans, the held list
// and the mail counts read only the rows they list. No partial index names
// the area in its WHERE: SQLite would then plan every statement that binds
// an area anew at each run, to see whether the index fits the value.
void create_msg_live_tables(sqlite3* conn) {
  db_exec(conn, R"SQL(
CREATE TABLE IF NOT EXISTS msg_areas (
  area TEXT PRIMARY KEY,
  live INTEGER NOT NULL,
  tree_size INTEGER NOT NULL
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS msg_tree (
  area TEXT NOT NULL,
  node INTEGER NOT NULL,
  live INTEGER NOT NULL,
  PRIMARY KEY(area, node)
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS msgs_ftn_out ON msgs(area, num) WHERE ftn_exported=0 AND deleted=0;
CREATE INDEX IF NOT EXISTS msgs_qwk_out ON msgs(area, num) WHERE qwk_exported=0 AND deleted=0;
CREATE INDEX IF NOT EXISTS msgs_held ON msgs(id) WHERE deleted=2;
CREATE INDEX IF NOT EXISTS msgs_mail ON msgs(to_user, area, read) WHERE deleted=0;
)SQL");
  tree_rebuild(conn);
  create_tree_triggers(conn);
}

// Every account's look-alike key, for the rows that have none (a file
// from before the column, a row another program inserted).
void fill_name_keys(sqlite3* conn) {
  std::vector<std::pair<int64_t, std::string>> rows;
  {
    Stmt st(conn, "SELECT id, alias FROM users WHERE name_key=''");
    while (st.step()) rows.emplace_back(st.int64(0), st.text(1));
  }
  Stmt up(conn, "UPDATE users SET name_key=?2 WHERE id=?1");
  for (const auto& [id, alias] : rows) {
    up.binds(id, name_lookalike_key(alias)).run();
    up.reset();
  }
}

// The users' look-alike keys, so "already used" finds a look-alike name by
// its index instead of reading every account.
void add_name_keys(sqlite3* conn) {
  if (!has_column(conn, "users", "name_key"))
    db_exec(conn, "ALTER TABLE users ADD COLUMN name_key TEXT NOT NULL DEFAULT ''");
  db_exec(conn, "CREATE INDEX IF NOT EXISTS users_name_key ON users(name_key)");
  fill_name_keys(conn);
}

// Each user's live mail by date, so the mail since a time is counted from
// that time on and not over all of the user's mail; and the dates in the
// index of the areas' numbers, so the walk down from an area's newest
// number to the last one dated before a time reads only that index.
void add_date_indexes(sqlite3* conn) {
  db_exec(conn, R"SQL(
CREATE INDEX IF NOT EXISTS msgs_mail_date ON msgs(to_user, area, date) WHERE deleted=0;
DROP INDEX IF EXISTS msgs_live;
CREATE INDEX msgs_live ON msgs(area, deleted, num, date);
)SQL");
}

// The live mail each user has, kept by its date: a row per second that
// holds mail (level 0) and one per quarter hour (level 1), so the mail
// since a time is summed from the quarter hours after it and the seconds
// of the one it falls in, never counted over the mail itself. The
// triggers keep them with every change of the mail, in the statement's
// own transaction (so also for a sysop's own SQL).
namespace {

const std::string kLiveOldMail = "upper(OLD.area)='MAIL' AND OLD.deleted=0";
const std::string kLiveNewMail = "upper(NEW.area)='MAIL' AND NEW.deleted=0";

// The quarter hour a date falls in, rounded down also before 1970.
std::string tally_quarter(const std::string& row) {
  return "(" + row + ".date / 900 - (" + row + ".date % 900 < 0))";
}

// A trigger's statements that add one mail row (`row` NEW or OLD) to the
// tally by date with `sign`.
std::string tally_change(const std::string& row, const std::string& sign) {
  const std::string upsert = " ON CONFLICT(to_user, level, slot) DO UPDATE SET live=live+excluded.live;";
  return "INSERT INTO mail_tally (to_user, level, slot, live) VALUES (" + row + ".to_user, 0, " + row + ".date, " +
         sign + ")" + upsert + "INSERT INTO mail_tally (to_user, level, slot, live) VALUES (" + row +
         ".to_user, 1, " + tally_quarter(row) + ", " + sign + ")" + upsert;
}

// The same for the addressee's kept live and unread counts.
std::string mail_count_change(const std::string& row, const std::string& sign) {
  return "INSERT INTO mail_counts (to_user, live, unread) VALUES (" + row + ".to_user, " + sign + ", " + sign +
         " * (" + row + ".read=0)) ON CONFLICT(to_user) DO UPDATE SET live=live+excluded.live, "
         "unread=unread+excluded.unread;";
}

}  // namespace

void create_mail_tally(sqlite3* conn) {
  const std::string columns = "AFTER UPDATE OF area, to_user, date, deleted ON msgs WHEN ";
  // Made afresh from a full count, whatever an earlier try left: this
  // migration is the one place the mail is counted through; from then on
  // the triggers keep the rows.
  const std::string sql =
      "DROP TRIGGER IF EXISTS mail_tally_insert; DROP TRIGGER IF EXISTS mail_tally_delete;"
      "DROP TRIGGER IF EXISTS mail_tally_leave; DROP TRIGGER IF EXISTS mail_tally_enter;"
      "DROP TABLE IF EXISTS mail_tally;"
      "CREATE TABLE mail_tally (to_user INTEGER NOT NULL, level INTEGER NOT NULL, slot INTEGER NOT NULL, "
      "live INTEGER NOT NULL, PRIMARY KEY(to_user, level, slot)) WITHOUT ROWID;"
      "INSERT INTO mail_tally (to_user, level, slot, live) SELECT to_user, 0, date, COUNT(*) FROM msgs "
      "WHERE upper(area)='MAIL' AND deleted=0 GROUP BY to_user, date;"
      "INSERT INTO mail_tally (to_user, level, slot, live) SELECT to_user, 1, " + tally_quarter("msgs") +
      ", COUNT(*) FROM msgs WHERE upper(area)='MAIL' AND deleted=0 GROUP BY 1, 3;"
      "CREATE TRIGGER mail_tally_insert AFTER INSERT ON msgs WHEN " + kLiveNewMail + " BEGIN " +
      tally_change("NEW", "+1") + " END;"
      "CREATE TRIGGER mail_tally_delete AFTER DELETE ON msgs WHEN " + kLiveOldMail + " BEGIN " +
      tally_change("OLD", "-1") + " END;"
      "CREATE TRIGGER mail_tally_leave " + columns + kLiveOldMail + " BEGIN " + tally_change("OLD", "-1") + " END;"
      "CREATE TRIGGER mail_tally_enter " + columns + kLiveNewMail + " BEGIN " + tally_change("NEW", "+1") + " END;"
      "DROP INDEX IF EXISTS msgs_mail_date;";
  db_exec(conn, sql.c_str());
}

// The local mail that has nothing to go out by FidoNet (no address with a
// zone), marked done as new mail of that kind is stored: the FidoNet scan
// of the mail then reads only what it may send.
void mark_local_mail_not_for_ftn(sqlite3* conn) {
  db_exec(conn, "UPDATE msgs SET ftn_exported=1 WHERE area='MAIL' AND ftn_exported=0 AND instr(to_net, ':')=0");
}

// The rows of the tables that refer to a message by its id and find none.
int64_t dangling_msg_refs(sqlite3* conn) {
  Stmt st(conn, "PRAGMA foreign_key_check");
  int64_t n = 0;
  while (st.step()) ++n;
  return n;
}

// A step that reads the whole messages table says so first on a big file,
// so a sysop does not take the wait for a hang.
void tell_of_a_long_step(sqlite3* conn) {
  Stmt st(conn, "SELECT COALESCE(MAX(id), 0) FROM msgs");
  st.step();
  const int64_t rows = st.int64(0);
  if (rows >= 100000)
    spdlog::info("bringing the message base up to date (about {} messages); on a big file this takes a while",
                 rows);
}

// The messages' area codes in one stored form, area_key's (ASCII letters
// upper-cased, which SQLite's upper() also does, and what NOCASE and
// codes_equal fold), compared byte for byte: every step of an index walk
// in a big area folded case under NOCASE. The table is made anew, since
// SQLite cannot change a column's collation: its indexes and triggers are
// taken from the file as they stand and made again on the new one, the
// rows copied with the code made canonical (two codes differing only in
// case already shared the unique (area, num) under NOCASE, so none
// collide). The setup runs with foreign keys off: dropping the old table
// would otherwise take the QWK hubs' sent marks with it.
void make_msg_areas_binary(sqlite3* conn) {
  tell_of_a_long_step(conn);
  std::vector<std::string> remake;
  {
    Stmt st(conn,
            "SELECT sql FROM sqlite_schema WHERE tbl_name='msgs' AND type IN ('index', 'trigger') AND sql IS NOT "
            "NULL ORDER BY type='trigger', rowid");
    while (st.step()) remake.push_back(st.text(0));
  }
  const int64_t dangling = dangling_msg_refs(conn);
  db_exec(conn, R"SQL(
CREATE TABLE msgs_rebuilt (
  id INTEGER PRIMARY KEY,
  area TEXT NOT NULL CHECK(area = upper(area)),
  num INTEGER NOT NULL,
  from_name TEXT NOT NULL,
  from_user INTEGER NOT NULL DEFAULT 0,
  to_name TEXT NOT NULL,
  to_user INTEGER NOT NULL DEFAULT 0,
  subject TEXT NOT NULL,
  date INTEGER NOT NULL,
  tz INTEGER NOT NULL DEFAULT 0,
  body TEXT NOT NULL,
  reply_to INTEGER NOT NULL DEFAULT 0,
  msgid TEXT NOT NULL DEFAULT '',
  reply_msgid TEXT NOT NULL DEFAULT '',
  origin TEXT NOT NULL DEFAULT 'local',
  from_net TEXT NOT NULL DEFAULT '',
  to_net TEXT NOT NULL DEFAULT '',
  private INTEGER NOT NULL DEFAULT 0,
  read INTEGER NOT NULL DEFAULT 0,
  deleted INTEGER NOT NULL DEFAULT 0,
  extra TEXT NOT NULL DEFAULT '',
  imported INTEGER NOT NULL DEFAULT 0,
  ftn_exported INTEGER NOT NULL DEFAULT 0,
  qwk_exported INTEGER NOT NULL DEFAULT 0,
  UNIQUE(area, num)
);
INSERT INTO msgs_rebuilt (id, area, num, from_name, from_user, to_name, to_user, subject, date, tz, body,
  reply_to, msgid, reply_msgid, origin, from_net, to_net, private, read, deleted, extra, imported,
  ftn_exported, qwk_exported)
SELECT id, upper(area), num, from_name, from_user, to_name, to_user, subject, date, tz, body, reply_to,
  msgid, reply_msgid, origin, from_net, to_net, private, read, deleted, extra, imported, ftn_exported,
  qwk_exported FROM msgs ORDER BY id;
DROP TABLE msgs;
ALTER TABLE msgs_rebuilt RENAME TO msgs;
)SQL");
  for (const std::string& sql : remake) db_exec(conn, sql.c_str());
  if (dangling_msg_refs(conn) > dangling)
    throw Error("rows that refer to a message lost it in the rebuild of the messages table");
}

// Every lookup by addressee is for an account's mail (its list, its
// counts, the mail handed over to a new account), so the two indexes by
// addressee leave out the rows addressed to nobody: an echo's, nearly all
// of a big board's, which no longer go into them at every tossed message,
// two B-tree inserts each as deep as the whole file. Not by area='MAIL':
// a partial index that names the area makes SQLite plan every statement
// that binds an area anew at each run. The statements say to_user<>0 as
// written here, which is what lets SQLite use the indexes. The mail an
// account sent gets the same kind of index by sender: its list walked the
// whole mail area.
void narrow_addressee_indexes(sqlite3* conn) {
  tell_of_a_long_step(conn);
  db_exec(conn, R"SQL(
DROP INDEX IF EXISTS msgs_to;
CREATE INDEX msgs_to ON msgs(to_user) WHERE to_user<>0;
DROP INDEX IF EXISTS msgs_mail;
CREATE INDEX msgs_mail ON msgs(to_user, area, read) WHERE deleted=0 AND to_user<>0;
CREATE INDEX IF NOT EXISTS msgs_mail_from ON msgs(from_user, area) WHERE deleted=0 AND from_user<>0;
)SQL");
}

// Each account's live and unread mail, kept by the triggers in the
// statement's own transaction, so the counts at log-on and in the menus
// read one row instead of counting the account's mail. The insert and
// delete go into the tally's own triggers: every message stored runs them
// already (their condition is checked inside), so an echo's message runs
// no trigger more. The counts change with the read mark too, which the
// tally does not follow. Seeded once, here, without walking the mail: the
// live counts are the tally's own (its quarter hours summed, the same live
// mail), and only the unread mail is counted, each account's through the
// addressee index, since nothing kept it before.
void create_mail_counts(sqlite3* conn) {
  const std::string counted = "AFTER UPDATE OF area, to_user, deleted, read ON msgs WHEN ";
  const std::string sql =
      "DROP TRIGGER IF EXISTS mail_tally_insert; DROP TRIGGER IF EXISTS mail_tally_delete;"
      "DROP TRIGGER IF EXISTS mail_counts_leave; DROP TRIGGER IF EXISTS mail_counts_enter;"
      "DROP TABLE IF EXISTS mail_counts;"
      "CREATE TABLE mail_counts (to_user INTEGER PRIMARY KEY, live INTEGER NOT NULL, unread INTEGER NOT NULL);"
      "INSERT INTO mail_counts (to_user, live, unread) SELECT kept.to_user, kept.live, (SELECT COUNT(*) FROM "
      "msgs WHERE msgs.to_user=kept.to_user AND msgs.to_user<>0 AND msgs.area='MAIL' AND msgs.read=0 AND "
      "msgs.deleted=0) FROM (SELECT to_user, SUM(live) AS live FROM mail_tally WHERE level=1 GROUP BY to_user "
      "HAVING SUM(live)<>0) AS kept;"
      "CREATE TRIGGER mail_tally_insert AFTER INSERT ON msgs WHEN " + kLiveNewMail + " BEGIN " +
      tally_change("NEW", "+1") + mail_count_change("NEW", "+1") + " END;"
      "CREATE TRIGGER mail_tally_delete AFTER DELETE ON msgs WHEN " + kLiveOldMail + " BEGIN " +
      tally_change("OLD", "-1") + mail_count_change("OLD", "-1") + " END;"
      "CREATE TRIGGER mail_counts_leave " + counted + kLiveOldMail + " BEGIN " + mail_count_change("OLD", "-1") +
      " END;"
      "CREATE TRIGGER mail_counts_enter " + counted + kLiveNewMail + " BEGIN " + mail_count_change("NEW", "+1") +
      " END;";
  db_exec(conn, sql.c_str());
}

// The mark of an account's credentials, raised by the statement that sets
// its password: a session made before the change holds an older mark and
// is ended where it is next checked, in this process or another one.
void add_cred_stamps(sqlite3* conn) {
  if (!has_column(conn, "users", "cred_stamp"))
    db_exec(conn, "ALTER TABLE users ADD COLUMN cred_stamp INTEGER NOT NULL DEFAULT 0");
}

// The replies to a message, by number and by Message-ID, so that a thread
// is followed across a whole area by look-ups instead of within the
// messages loaded around the one read. Only the rows that answer
// something go in; the number in each keeps the replies in order.
void create_reply_indexes(sqlite3* conn) {
  tell_of_a_long_step(conn);
  db_exec(conn, R"SQL(
CREATE INDEX IF NOT EXISTS msgs_reply_to ON msgs(area, reply_to, num) WHERE reply_to<>0;
CREATE INDEX IF NOT EXISTS msgs_reply_msgid ON msgs(area, reply_msgid, num) WHERE reply_msgid<>'';
)SQL");
}

struct Migration {
  const char* what;
  void (*apply)(sqlite3*);
};

// The schema's history: entry i brings a file from version i to i + 1
// (PRAGMA user_version). A schema change is one more entry at the end; a
// released entry is never edited, since files out there are past it.
const Migration kMigrations[] = {
    {"the tables and columns from before schema versions", migrate_to_1},
    {"the poll tables", create_poll_tables},
    {"the minefield's fastest times and daily tries", create_mines_tables},
    {"the artillery game's matches, shots and results", create_ridge_tables},
    {"the BBS list", migrate_bbslist},
    {"the QWK hubs' sent marks", create_qwk_sent_table},
    {"the artillery lobby's index of open invitations", create_ridge_indexes},
    {"the index of imported messages without a Message-ID", create_no_msgid_index},
    {"the areas' kept live counts and the export, held and mail indexes", create_msg_live_tables},
    {"the users' look-alike name keys", add_name_keys},
    {"the mail by date and the dates in the live numbers' index", add_date_indexes},
    {"the kept counts' triggers, doing less at each stored message", replace_tree_triggers},
    {"the users' live mail kept by date", create_mail_tally},
    {"the messages' area codes stored upper-case and compared byte for byte", make_msg_areas_binary},
    {"the QWK hubs' marks per area and late lists", create_qwk_marks},
    {"the local mail with no FidoNet address marked as not to be sent there", mark_local_mail_not_for_ftn},
    {"the areas' live counts by number range, the same few rows at any size", create_msg_counts},
    {"the counts of a toss batch's messages kept once at the batch's end", create_deferred_counts},
    {"the indexes by addressee without the echoes' rows, and the mail by sender", narrow_addressee_indexes},
    {"each account's live and unread mail kept", create_mail_counts},
    {"the users' credentials stamps, raised at each password change", add_cred_stamps},
    {"the indexes of the replies to a message", create_reply_indexes},
};

int64_t user_version(sqlite3* conn) {
  Stmt st(conn, "PRAGMA user_version");
  st.step();
  return st.int64(0);
}

// A file from a newer program may hold tables and meanings this one would
// damage: it is left alone.
void refuse_newer(int64_t version) {
  if (version > db_schema_version())
    throw Error("the file was made by a newer version of Kestrove (schema version " +
                std::to_string(version) + "; this version knows up to " +
                std::to_string(db_schema_version()) + "): run the newer version");
}

// Runs the migrations the file has not had yet, in order, inside the
// caller's transaction, so a failure part-way keeps none of them.
void migrate(sqlite3* conn) {
  const int64_t version = user_version(conn);
  refuse_newer(version);
  if (version == db_schema_version()) return;
  for (int64_t v = version; v < db_schema_version(); ++v) {
    const Migration& m = kMigrations[v];
    with_context("migrating to schema version " + std::to_string(v + 1) + " (" + m.what + ")",
                 [&] { m.apply(conn); });
  }
  db_exec(conn, ("PRAGMA user_version=" + std::to_string(db_schema_version())).c_str());
}

}  // namespace

int db_schema_version() { return static_cast<int>(std::size(kMigrations)); }

void create_event_runs_table(sqlite3* conn) {
  db_exec(conn, R"SQL(
CREATE TABLE IF NOT EXISTS event_runs (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL,
  start INTEGER NOT NULL,
  end INTEGER NOT NULL DEFAULT 0,
  status TEXT NOT NULL DEFAULT 'running',
  code INTEGER,
  result TEXT NOT NULL DEFAULT '',
  output TEXT NOT NULL DEFAULT '',
  who TEXT NOT NULL DEFAULT 'timed'
);
CREATE INDEX IF NOT EXISTS event_runs_name ON event_runs(name, id);
)SQL");
}

void create_user_answers_table(sqlite3* conn) {
  db_exec(conn, R"SQL(
CREATE TABLE IF NOT EXISTS user_answers (
  user INTEGER NOT NULL,
  seq INTEGER NOT NULL,
  question TEXT NOT NULL,
  answer TEXT NOT NULL,
  time INTEGER NOT NULL,
  PRIMARY KEY(user, seq)
);
)SQL");
}

Db db_open(const std::filesystem::path& path, std::chrono::milliseconds busy_timeout) {
  return with_context("database " + path.string(), [&] {
    if (path.has_parent_path()) {
      std::error_code ec;
      const bool made = !std::filesystem::exists(path.parent_path(), ec);
      std::filesystem::create_directories(path.parent_path(), ec);
      if (ec) throw Error(ec.message()).with("creating " + path.parent_path().string());
      // A folder of the system's own making is the owner's alone.
      if (made && is_plain_file(path)) std::filesystem::permissions(path.parent_path(), std::filesystem::perms::owner_all, ec);
    }
    if (is_plain_file(path)) {
      create_private(path);
      mend_private(path);
    }
    auto shared = std::make_shared<Db::Shared>();
    shared->path = path;
    shared->busy_timeout = busy_timeout;
    shared->pooled = !in_memory(path);
    configure_sqlite_once();
    shared->writer_conn = std::make_unique<Conn>(open_connection(path, busy_timeout).release());
    shared->conn = shared->writer_conn->db;
    sqlite3* c = shared->conn;
    // Before anything is written (even the journal mode).
    refuse_newer(user_version(c));
    // In WAL mode NORMAL syncs at checkpoints, not at every commit: a power
    // cut may lose the last commits but never damages the file, and small
    // writes (a log line, a key) run about five times faster. WAL is also
    // what lets the read connections read while a write is in progress.
    // Foreign keys are on only after the setup: a migration that makes a
    // table anew drops the old one, which would take the rows that refer
    // to it along (it checks them itself).
    db_exec(c, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;");
    // The writer's inserts touch every index of a big area: its pages kept
    // (64 MB) and the file mapped, as the readers have it.
    db_exec(c, "PRAGMA cache_size=-65536;");
    db_exec(c, kMapFile);
    // One transaction around the set-up, so a failure part-way (a full disk,
    // a locked file) leaves no half-made schema behind. Taking the write lock
    // at once lets two processes opening together wait for each other
    // instead of failing on a stale read (and the version is read again
    // under it).
    db_transaction(
        c,
        [&] {
          migrate(c);
          stats_backfill(c);
          fill_name_keys(c);
        },
        Transaction::Mode::Immediate);
    db_exec(c, "PRAGMA foreign_keys=ON;");
    sqlite3_update_hook(c, note_row_change, &shared->changed);
    // After a busy spell the read connections opened for it (each with
    // the schema parsed, its statements, its pages and its map of the
    // file) and the writer's pages stayed in the process's resident memory
    // for good. Once the pool is quiet the idle readers close (the next
    // read opens one) and the writer lets go of its unused pages and its
    // map, when nobody has it or waits for it.
    if (shared->pooled) {
      Db::Shared* sh = shared.get();
      auto give_back = [sh] {
        std::vector<std::unique_ptr<Conn>> closing;
        {
          std::lock_guard lk(sh->readers_mutex);
          for (Conn* r : sh->idle_readers) {
            auto it = sh->readers.find(r->db);
            closing.push_back(std::move(it->second));
            sh->readers.erase(it);
            --sh->open_readers;
          }
          sh->idle_readers.clear();
        }
        // A read that waited for the cap may open one now.
        if (!closing.empty()) sh->reader_free.notify_all();
        closing.clear();
        if (sh->writer.try_lock()) {
          unmap(sh->conn);
          sqlite3_db_release_memory(sh->conn);
          sh->writer.unlock();
        }
      };
      shared->quiet = on_pool_quiet(give_back);
    }
    Db db;
    db.shared_ = std::move(shared);
    return db;
  });
}

// ---------------------------------------------------------------------------
// Backups

void db_backup(const Db& db, const std::filesystem::path& dest, const BackupPacing& pacing) {
  with_context("backing up to " + dest.string(), [&] {
    create_private(dest);
    mend_private(dest);
    DbReadGuard g(db);
    sqlite3* to = nullptr;
    int rc = sqlite3_open_v2(dest.c_str(), &to, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                             nullptr);
    std::unique_ptr<sqlite3, int (*)(sqlite3*)> close_to(to, sqlite3_close_v2);
    if (rc != SQLITE_OK) throw db_error(to, rc);
    // Each busy step returns at once; the paced retries below bound the wait.
    // A busy handler here would wait at every one of them. Each step copies
    // everything under one read transaction of the source, so the copy is
    // one committed state however the writers go on meanwhile.
    sqlite3_busy_timeout(to, 0);
    sqlite3_backup* b = sqlite3_backup_init(to, "main", g.conn(), "main");
    if (!b) throw db_error(to, sqlite3_errcode(to));
    int result = SQLITE_BUSY;
    for (int attempt = 0; attempt < pacing.attempts; ++attempt) {
      result = sqlite3_backup_step(b, -1);
      if (result == SQLITE_DONE) break;
      if (result == SQLITE_BUSY || result == SQLITE_LOCKED) {
        if (pacing.pause.count() > 0) std::this_thread::sleep_for(pacing.pause);
        continue;
      }
      if (result == SQLITE_OK) continue;
      break;
    }
    int fin = sqlite3_backup_finish(b);
    if (result == SQLITE_DONE) {
      if (fin != SQLITE_OK) throw db_error(to, fin);
      return;
    }
    if (result == SQLITE_BUSY || result == SQLITE_LOCKED || result == SQLITE_OK)
      throw Error("the database stayed busy");
    throw DbError(sqlite3_errstr(result), result & 0xff, result);
  });
}

void db_vacuum_into(const Db& db, const std::filesystem::path& dest) {
  with_context("writing " + dest.string(), [&] {
    if (!db.shared_) throw Error("the database is not open");
    // VACUUM INTO takes an empty file, and keeps its mode.
    create_private(dest);
    if (!db.shared_->pooled) {
      DbGuard g(db);
      Stmt(g, "VACUUM INTO ?1").binds(dest.string()).run();
      return;
    }
    // VACUUM INTO reads the database in one read transaction; it writes
    // only the new file, but a query_only reader refuses it, so it gets a
    // connection of its own rather than the writer's lock.
    ConnPtr c = open_connection(db.shared_->path, db.shared_->busy_timeout);
    Stmt(c.get(), "VACUUM INTO ?1").binds(dest.string()).run();
  });
}

}  // namespace kestrove
