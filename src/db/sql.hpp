// The statement machinery of the database code: the connection guards, the
// write lock and the read pool, prepared statements and transactions. Only
// src/db/ (and the tests and benchmarks) include it: everything else goes
// through a query function (scripts/check-includes holds to that).
//
// Writes go through the one write connection, serialised by its lock
// (DbGuard / db_lock). Reads go through the read pool (DbReadGuard /
// db_read). A query function holds the connection it needs for its own
// statements only, releasing it before returning; callers must not hold the
// write lock while calling one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "db/handle.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace kestrove {

// Builds the DbError for the last failure on a connection.
DbError db_error(sqlite3* conn, int rc);

// Exclusive use of the write connection while it lives. Also the one to use
// for reads that must see this connection's own uncommitted writes (inside a
// transaction).
class DbGuard {
 public:
  explicit DbGuard(const Db& db);
  ~DbGuard();
  DbGuard(DbGuard&& o) noexcept;
  DbGuard& operator=(DbGuard&& o) noexcept;
  sqlite3* conn() const noexcept { return conn_; }
  // Gives up the lock early; conn() must not be used afterwards.
  void unlock();

 private:
  std::shared_ptr<Db::Shared> keep_;
  sqlite3* conn_ = nullptr;  // set while the lock is held
};

// Use of one read connection while it lives, for read-only statements of
// one's own. It sees what was committed before its first statement began;
// any attempt to write through it fails. Guards on different threads use
// different connections and never wait for each other or for the writer.
// A database that lives in memory only (":memory:") has no separate
// readers: there the guard takes the write connection's lock.
class DbReadGuard {
 public:
  explicit DbReadGuard(const Db& db);
  ~DbReadGuard();
  DbReadGuard(DbReadGuard&& o) noexcept;
  DbReadGuard& operator=(DbReadGuard&&) = delete;
  sqlite3* conn() const noexcept { return conn_; }

 private:
  std::shared_ptr<Db::Shared> keep_;
  bool holds_writer_ = false;  // only without a read pool
  sqlite3* conn_ = nullptr;
};

// The write lock, for callers that run statements of their own.
DbGuard db_lock(const Db& db);
// A read connection, for callers that only read.
DbReadGuard db_read(const Db& db);

// Tables that other subsystems own but that are made when the database opens.
void create_event_runs_table(sqlite3* conn);
void create_user_answers_table(sqlite3* conn);

// ---------------------------------------------------------------------------
// Statements

// One prepared statement. Parameters are numbered from 1; column getters
// insist on the stored type and throw a type error otherwise.
class Stmt {
 public:
  Stmt(sqlite3* conn, std::string_view sql);
  Stmt(const DbGuard& g, std::string_view sql) : Stmt(g.conn(), sql) {}
  Stmt(const DbReadGuard& g, std::string_view sql) : Stmt(g.conn(), sql) {}
  ~Stmt();
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  Stmt(Stmt&& o) noexcept : conn_(o.conn_), stmt_(std::exchange(o.stmt_, nullptr)) {}

  template <class T>
  Stmt& bind(int index, const T& v) {
    if constexpr (std::is_same_v<T, std::nullptr_t> || std::is_same_v<T, std::nullopt_t>) {
      bind_null(index);
    } else if constexpr (std::is_same_v<T, bool>) {
      bind_int(index, v ? 1 : 0);
    } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T> && sizeof(T) >= 8) {
      // Saturates: SQLite integers are signed 64-bit.
      bind_int(index, v > static_cast<T>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(v));
    } else if constexpr (std::is_integral_v<T>) {
      bind_int(index, static_cast<int64_t>(v));
    } else if constexpr (std::is_floating_point_v<T>) {
      bind_double(index, static_cast<double>(v));
    } else if constexpr (requires { v.has_value(); *v; }) {
      if (v) bind(index, *v);
      else bind_null(index);
    } else {
      bind_text(index, std::string_view(v));
    }
    return *this;
  }
  // Binds a pointer that only a function of this program taking the same
  // `type` can read (sqlite3_bind_pointer); it must outlive the run.
  Stmt& bind_pointer(int index, void* p, const char* type);
  // Binds the values to ?1, ?2, ... in order.
  template <class... A>
  Stmt& binds(const A&... a) {
    int i = 1;
    (bind(i++, a), ...);
    return *this;
  }

  // Steps once: true when a row is ready, false when the statement is done.
  bool step();
  // Steps to the end, ignoring any rows.
  void run();
  // Makes the statement ready to run again (bindings are kept).
  void reset();

  int column_count() const;
  bool is_null(int col) const;
  int64_t int64(int col) const;                // requires an integer
  std::optional<int64_t> opt_int64(int col) const;  // NULL gives none
  bool flag(int col) const;                    // integer, true when not 0
  std::string text(int col) const;             // requires text
  // The same without a copy: valid until the next step or reset.
  std::string_view text_view(int col) const;

 private:
  void bind_null(int i);
  void bind_int(int i, int64_t v);
  void bind_double(int i, double v);
  void bind_text(int i, std::string_view v);
  [[noreturn]] void type_error(int col, const char* wanted) const;
  sqlite3* conn_;
  sqlite3_stmt* stmt_ = nullptr;
};

// How many statements SQLite has compiled so far in this process (each Stmt
// not found in its connection's cache): what a page whose rows must not
// cost a statement each is tested by.
uint64_t db_statements_prepared();

// Runs one or more statements without parameters.
void db_exec(sqlite3* conn, const char* sql);
int64_t db_last_rowid(sqlite3* conn);
int64_t db_changes(sqlite3* conn);

// A transaction on a connection the caller holds. Outside a transaction it
// begins one; inside one it makes a savepoint, so helpers nest. Unless
// commit() succeeded, it is rolled back when it goes out of scope, so a
// failure or an exception inside it keeps nothing.
class Transaction {
 public:
  enum class Mode { Deferred, Immediate };
  explicit Transaction(sqlite3* conn, Mode mode = Mode::Deferred);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void commit();

 private:
  void rollback() noexcept;
  sqlite3* conn_;
  std::string savepoint_;  // empty for a top-level transaction
  bool done_ = false;
};

// Runs fn inside a Transaction and commits when it returns normally.
template <class F>
decltype(auto) db_transaction(sqlite3* conn, F&& fn,
                              Transaction::Mode mode = Transaction::Mode::Deferred) {
  Transaction t(conn, mode);
  if constexpr (std::is_void_v<decltype(fn())>) {
    fn();
    t.commit();
  } else {
    auto result = fn();
    t.commit();
    return result;
  }
}

}  // namespace kestrove
