// A fresh database in a temporary folder for each test, and a manual clock.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "tests/support/fake_time.hpp"
#include "db/handle.hpp"
#include "db/records.hpp"
#include "db/sql.hpp"

namespace kestrove::testing {

// The folders make_temp_dir made, removed as the test program ends unless a
// test failed (they are what there is to look at then). Most callers hold
// the path only, and every run left their folders in the temporary folder.
// Only by the process that made them: a forked child that ends normally
// must not take its parent's folders.
class TempDirs {
 public:
  static TempDirs& get() {
    static TempDirs dirs;
    return dirs;
  }
  void add(const std::filesystem::path& dir) {
    std::lock_guard lk(mutex_);
    dirs_.push_back(dir);
  }
  ~TempDirs() {
    if (::getpid() != owner_ || ::testing::UnitTest::GetInstance()->Failed()) return;
    std::error_code ec;
    for (const auto& d : dirs_) std::filesystem::remove_all(d, ec);
  }

 private:
  TempDirs() = default;
  const pid_t owner_ = ::getpid();
  std::mutex mutex_;
  std::vector<std::filesystem::path> dirs_;
};

inline std::filesystem::path make_temp_dir() {
  std::random_device rd;
  auto dir = std::filesystem::temp_directory_path() /
             ("kestrove-test-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
  std::filesystem::create_directories(dir);
  TempDirs::get().add(dir);
  return dir;
}

// Runs SQL on a connection of its own (as another process would).
inline void raw_exec(const std::filesystem::path& file, const std::string& sql) {
  sqlite3* c = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &c), SQLITE_OK);
  char* err = nullptr;
  int rc = sqlite3_exec(c, sql.c_str(), nullptr, nullptr, &err);
  std::string msg = err ? err : "";
  sqlite3_free(err);
  sqlite3_close(c);
  ASSERT_EQ(rc, SQLITE_OK) << msg;
}

// One text from SQL on a connection of its own (a file not to be opened,
// and so migrated, by db_open).
inline std::string raw_text(const std::filesystem::path& file, const std::string& sql) {
  sqlite3* c = nullptr;
  EXPECT_EQ(sqlite3_open(file.c_str(), &c), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  std::string out;
  if (sqlite3_prepare_v2(c, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW &&
      sqlite3_column_text(st, 0))
    out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  else
    ADD_FAILURE() << sql << ": " << sqlite3_errmsg(c);
  sqlite3_finalize(st);
  sqlite3_close(c);
  return out;
}

// Gives a file's empty msgs table the case-folding area column of the files
// made before the codes were stored upper-case, as a file of an older
// version has it (its indexes hold no rows, so none are out of order).
inline void msgs_areas_as_before(const std::filesystem::path& file) {
  ASSERT_EQ(raw_text(file, "SELECT COUNT(*) FROM msgs"), "0");
  raw_exec(file,
           "PRAGMA writable_schema=ON; UPDATE sqlite_schema SET sql=replace(sql, "
           "'area TEXT NOT NULL CHECK(area = upper(area))', 'area TEXT NOT NULL COLLATE NOCASE') WHERE "
           "name='msgs'; PRAGMA writable_schema=OFF;");
  ASSERT_NE(raw_text(file, "SELECT sql FROM sqlite_schema WHERE name='msgs'").find("COLLATE NOCASE"),
            std::string::npos);
}

inline int64_t query_int(const Db& db, const std::string& sql) {
  DbGuard g(db);
  Stmt st(g, sql);
  EXPECT_TRUE(st.step()) << sql;
  return st.is_null(0) ? 0 : st.int64(0);
}

inline std::string query_text(const Db& db, const std::string& sql) {
  DbGuard g(db);
  Stmt st(g, sql);
  EXPECT_TRUE(st.step()) << sql;
  return st.text(0);
}

class DbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = make_temp_dir();
    clock = std::make_shared<ManualClock>(1'700'000'000);
    set_clock(clock);
    db = db_open(dir / "data" / "kestrove.db");
  }
  void TearDown() override {
    db = Db();
    set_clock(nullptr);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::filesystem::path dir;
  std::shared_ptr<ManualClock> clock;
  Db db;
};

// Sets the local time zone for one test and puts the old one back.
class FixedZone {
 public:
  explicit FixedZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~FixedZone() {
    if (old_) setenv("TZ", old_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

// A message with the fields most tests care about.
inline Msg make_msg(std::string area, std::string subject, int64_t from_user = 1) {
  Msg m;
  m.area = std::move(area);
  m.from_name = "Alice";
  m.from_user = from_user;
  m.to_name = "All";
  m.subject = std::move(subject);
  m.date = now_unix();
  m.body = "body of " + m.subject;
  m.origin = "local";
  return m;
}

}  // namespace kestrove::testing
