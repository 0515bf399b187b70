// The one SQLite database (kestrove.db): the shared handle `Db`, opening
// it, and its backups. The query functions on each table are in their own
// headers (db/users.hpp, db/msgs.hpp, ...); the records they pass in
// db/records.hpp; the statement machinery the database code itself uses in
// db/sql.hpp, which nothing outside src/db/ includes.
//
// Writes go through the one write connection, serialised by its lock.
// Reads go through a small pool of WAL read connections: each sees the
// last committed state and never waits for a write in progress, so a long
// import, a toss or a backup does not stall log-ons and menus. Every query
// function takes the Db first and the connection it needs for its own
// statements only, releasing it before returning. Everything here blocks:
// coroutines await it with db_call (db/call.hpp). Outside text is only ever
// bound as a parameter; table and column names come from fixed lists.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

#include "base/error.hpp"

namespace kestrove {

// ---------------------------------------------------------------------------
// Connection

// A failure reported by SQLite. The result codes let a caller tell a taken
// name (a unique constraint) or a busy file from other failures.
class DbError : public Error {
 public:
  DbError(std::string text, int code, int extended_code);
  int code() const noexcept { return code_; }
  int extended_code() const noexcept { return extended_; }
  bool is_unique_violation() const noexcept;
  bool is_busy() const noexcept;

 private:
  int code_;
  int extended_;
};

class DbGuard;
class DbReadGuard;

// A shared handle to the database: the write connection and the pool of read
// connections. Copies share them; they are closed when the last copy goes.
// An empty Db (default-made) has none.
class Db {
 public:
  Db() = default;
  explicit operator bool() const noexcept { return static_cast<bool>(shared_); }
  const std::filesystem::path& path() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  friend class DbGuard;
  friend class DbReadGuard;
  friend size_t db_open_readers(const Db&);
  friend void db_let_writers_in(const Db&);
  friend void db_vacuum_into(const Db&, const std::filesystem::path&);
  friend Db db_open(const std::filesystem::path&, std::chrono::milliseconds);
};

// Opens (creating and migrating when needed) the database file. Failures
// carry the context "database " and the path. A file made by a newer
// version of the program (a higher schema version) is refused untouched.
Db db_open(const std::filesystem::path& path,
           std::chrono::milliseconds busy_timeout = std::chrono::milliseconds(10000));
// For a long writer between two of its transactions, called without the
// lock: returns once the writers waiting for the lock now have had it, so
// a batch import or a toss lets a log-on's write through between batches.
void db_let_writers_in(const Db& db);

// The schema version (PRAGMA user_version) this program makes and
// understands: the number of migrations it knows.
int db_schema_version();
// Read connections open now, idle or in use (for tests and the benchmarks).
size_t db_open_readers(const Db& db);
// The read connections kept open at most: one per core (at least 4, at most
// 16), so a burst of reads waits its turn for a connection instead of
// opening (and parsing the schema for) one of its own, and a crowd of web
// clients cannot take every descriptor; and kDbReservedReaders more, which a
// face that bounds its jobs to one per core (the web pages) never reaches,
// so that however busy it is a terminal caller's read finds a connection at
// once.
inline constexpr size_t kDbReservedReaders = 2;
size_t db_reader_cap();

// ---------------------------------------------------------------------------
// Backups

// The pacing of db_backup's retries while the destination is busy.
struct BackupPacing {
  int attempts = 200;
  std::chrono::milliseconds pause{50};
};
// Copies the database with SQLite's online backup, read through a read
// connection in one step, so the copy is one consistent state while reads
// and writes go on. It blocks (and sleeps between busy retries), so callers
// on the network threads run it on the blocking pool.
void db_backup(const Db& db, const std::filesystem::path& dest, const BackupPacing& pacing = {});
// Writes a compacted copy with "VACUUM INTO" (through a read connection, so
// writes go on meanwhile); an existing non-empty destination is refused.
void db_vacuum_into(const Db& db, const std::filesystem::path& dest);

}  // namespace kestrove
