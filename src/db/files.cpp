// The files table: the catalogue of every file area.
#include "db/files.hpp"

#include <spdlog/spdlog.h>

#include "db/handle.hpp"
#include "db/records.hpp"
#include "db/sql.hpp"
#include "db/filerows.hpp"
#include "db/internal.hpp"
#include "db/stats.hpp"

namespace kestrove {

namespace {

// read_file takes these columns by position, so a change of order here needs the same change
// there. The trailing space lets list_files append its FROM clause directly.
constexpr const char* kFileColumns =
    "SELECT id, area, name, size, description, uploader, date, downloads, unvalidated ";

// Expects a row selected with kFileColumns and standing on a successful step.
FileRec read_file(const Stmt& st) {
  FileRec f;
  f.id = st.int64(0);
  f.area = st.text(1);
  f.name = st.text(2);
  f.size = st.int64(3);
  f.description = st.text(4);
  f.uploader = st.text(5);
  f.date = st.int64(6);
  f.downloads = st.int64(7);
  f.unvalidated = st.flag(8);
  return f;
}

// Joins the fixed column list to `rest` and binds `args` in order as ?1, ?2 and so on. `rest`
// becomes part of the SQL itself, so it must be fixed text, and outside values belong in `args`.
// The read connection is held until the last row has been copied out.
template <class... A>
std::vector<FileRec> list_files(const Db& db, const char* rest, const A&... args) {
  DbReadGuard g(db);
  Stmt st(g, std::string(kFileColumns) + rest);
  st.binds(args...);
  std::vector<FileRec> out;
  while (st.step()) out.push_back(read_file(st));
  return out;
}

}  // namespace

std::string debug_text(const FileRec& f) {
  DebugFields d("FileRec");
  d.num("id", f.id).str("area", f.area).str("name", f.name).num("size", f.size);
  d.str("description", f.description).str("uploader", f.uploader).num("date", f.date);
  d.num("downloads", f.downloads).flag("unvalidated", f.unvalidated);
  return d.done();
}

// Goes through list_files to share its column list; an id with no row gives an empty list and so
// nullopt.
std::optional<FileRec> file_by_id(const Db& db, int64_t id) {
  auto v = list_files(db, "FROM files WHERE id=?1", id);
  if (v.empty()) return std::nullopt;
  return std::move(v.front());
}

// NOCASE folds ASCII letters for the sort, so "b.zip" comes between "A.zip" and "C.zip"; a plain
// byte order would put both capitals first.
std::vector<FileRec> files_in_area(const Db& db, std::string_view area) {
  return list_files(db, "FROM files WHERE area=?1 ORDER BY name COLLATE NOCASE", area);
}

// Covers all areas, the lowest date first, so the files that have waited longest by their date
// head the list.
std::vector<FileRec> unvalidated_files(const Db& db) {
  return list_files(db, "FROM files WHERE unvalidated<>0 ORDER BY date");
}

// Either match is enough: a renamed copy is found by its size, and a changed file by its name. The
// rows come in no set order, and a row that matches both ways is listed once.
std::vector<DupeFile> find_dupe_files(const Db& db, std::string_view name, int64_t size) {
  DbReadGuard g(db);
  Stmt st(g, "SELECT area, name, size FROM files WHERE name=?1 COLLATE NOCASE OR size=?2");
  st.binds(name, size);
  std::vector<DupeFile> out;
  while (st.step()) out.push_back({st.text(0), st.text(1), st.int64(2)});
  return out;
}

// f.id is not stored; the database assigns the id. There is no conflict clause, so an area and
// name already listed make the insert fail instead of updating the row.
int64_t insert_file(const Db& db, const FileRec& f) {
  DbGuard g(db);
  Stmt(g,
       "INSERT INTO files (area, name, size, description, uploader, date, downloads, "
       "unvalidated) VALUES (?1,?2,?3,?4,?5,?6,?7,?8)")
      .binds(f.area, f.name, f.size, f.description, f.uploader, f.date, f.downloads,
             f.unvalidated)
      .run();
  // Read while the guard is still held, since another insert on the write connection would replace
  // the value.
  return db_last_rowid(g.conn());
}

// Replaces every column but the id, the download count included, so `f` should start from the row
// as it is now. An id with no row changes nothing.
void update_file(const Db& db, const FileRec& f) {
  DbGuard g(db);
  Stmt(g,
       "UPDATE files SET area=?2, name=?3, size=?4, description=?5, uploader=?6, date=?7, "
       "downloads=?8, unvalidated=?9 WHERE id=?1")
      .binds(f.id, f.area, f.name, f.size, f.description, f.uploader, f.date, f.downloads,
             f.unvalidated)
      .run();
}

void delete_file(const Db& db, std::string_view area, std::string_view name) {
  DbGuard g(db);
  Stmt(g, "DELETE FROM files WHERE area=?1 AND name=?2").binds(area, name).run();
}

// The ON CONFLICT target is the key of area and name, so a repeated name in `files` updates the
// row made earlier in the same batch. New rows start with no downloads and as validated. An empty
// list returns before the write lock is taken.
void record_found_files(const Db& db, const std::vector<FileRec>& files) {
  if (files.empty()) return;
  DbGuard g(db);
  db_transaction(g.conn(), [&] {
    Stmt st(g,
            "INSERT INTO files (area, name, size, description, uploader, date, downloads, "
            "unvalidated) VALUES (?1,?2,?3,?4,?5,?6,0,0) "
            "ON CONFLICT(area, name) DO UPDATE SET size=excluded.size, date=excluded.date, "
            "description=CASE WHEN excluded.description<>'' THEN excluded.description "
            "ELSE files.description END");
    for (const FileRec& f : files) {
      // One prepared statement serves the whole batch; SQLite refuses new bindings on a statement
      // that has been stepped until it is reset.
      st.reset();
      st.binds(f.area, f.name, f.size, f.description, f.uploader, f.date);
      st.run();
    }
  });
}

// Names without a row are passed over. The transaction makes the removal one change, so a failure
// part way does not leave half the names deleted.
void delete_file_rows(const Db& db, std::string_view area, const std::vector<std::string>& names) {
  if (names.empty()) return;
  DbGuard g(db);
  db_transaction(g.conn(), [&] {
    Stmt st(g, "DELETE FROM files WHERE area=?1 AND name=?2");
    for (const std::string& n : names) {
      st.reset();
      st.binds(area, n);
      st.run();
    }
  });
}

std::optional<int64_t> file_id_by_exact_name(const Db& db, std::string_view area,
                                             std::string_view name) {
  DbReadGuard g(db);
  // COLLATE BINARY overrides the column's own collation for this comparison, so "Readme.txt" does
  // not match "README.TXT". The order by id makes the choice definite should several rows match.
  Stmt st(g, "SELECT id FROM files WHERE area=?1 AND name=?2 COLLATE BINARY ORDER BY id LIMIT 1");
  st.binds(area, name);
  if (st.step()) return st.int64(0);
  return std::nullopt;
}

void store_uploaded_file(const Db& db, const FileRec& f) {
  // A file already listed keeps its uploader (the first one). It never goes
  // from waiting for validation to validated here: new contents the sysop
  // has not seen wait as a new upload would, so the stricter flag stands.
  DbGuard g(db);
  // The flags combine as an OR: a stored 1 with an uploaded 0 stays 1, a stored 0 with an uploaded
  // 1 becomes 1, and two zeros stay 0. A new row starts at 0 downloads, and an existing row keeps
  // its count.
  Stmt(g,
       "INSERT INTO files (area, name, size, description, uploader, date, downloads, "
       "unvalidated) VALUES (?1,?2,?3,?4,?5,?6,0,?7)\n"
       "             ON CONFLICT(area, name) DO UPDATE SET size=excluded.size, "
       "date=excluded.date,\n"
       "               description=CASE WHEN excluded.description<>'' THEN "
       "excluded.description ELSE files.description END,\n"
       "               unvalidated=CASE WHEN files.unvalidated<>0 OR excluded.unvalidated<>0 "
       "THEN 1 ELSE 0 END")
      .binds(f.area, f.name, f.size, f.description, f.uploader, f.date, f.unvalidated)
      .run();
}

// Merges an outside record without overwriting what is known: an existing row keeps its size, date
// and uploader, and takes the description only when its own is empty. The look and the write share
// one hold of the write lock, so the result tells truly whether this call added the row.
bool import_file(const Db& db, const FileRec& f) {
  DbGuard g(db);
  Stmt st(g, "SELECT EXISTS(SELECT 1 FROM files WHERE area=?1 AND name=?2)");
  st.binds(f.area, f.name);
  // SELECT EXISTS gives exactly one row, holding 0 or 1, so there is no empty case to test.
  st.step();
  const bool existed = st.int64(0) != 0;
  // The larger count wins instead of the sum, so importing twice does not inflate it: 12 stored
  // and 7 imported stays 12. The flag for validation is not in the column list, so a new row gets
  // the table's default.
  Stmt(g,
       "INSERT INTO files (area, name, size, description, uploader, date, downloads) VALUES "
       "(?1,?2,?3,?4,?5,?6,?7)\n"
       "             ON CONFLICT(area, name) DO UPDATE SET\n"
       "               description=CASE WHEN files.description='' THEN excluded.description "
       "ELSE files.description END,\n"
       "               downloads=MAX(files.downloads, excluded.downloads)")
      .binds(f.area, f.name, f.size, f.description, f.uploader, f.date, f.downloads)
      .run();
  return !existed;
}

void count_download(const Db& db, int64_t file_id) {
  {
    // This scope ends the write lock before the size is read and the statistics are added, and a
    // failure in the read cannot undo the count.
    DbGuard g(db);
    Stmt(g, "UPDATE files SET downloads=downloads+1 WHERE id=?1").binds(file_id).run();
  }
  // Stays 0 when the row is missing; the download is still passed to the statistics.
  int64_t size = 0;
  try {
    DbReadGuard g(db);
    Stmt st(g, "SELECT size FROM files WHERE id=?1");
    st.binds(file_id);
    if (st.step()) size = st.int64(0);
  } catch (const Error& e) {
    spdlog::warn("statistics: the size of file {} could not be read: {}", file_id, e.joined());
    size = 0;  // the count stands; only the byte total is unknown
  }
  stats_add(db, {StatKind::Download, size});
}

// Touches this one column, so a download counted meanwhile is not overwritten, as it could be
// through update_file.
void set_file_unvalidated(const Db& db, int64_t file_id, bool flag) {
  DbGuard g(db);
  Stmt(g, "UPDATE files SET unvalidated=?2 WHERE id=?1").binds(file_id, flag).run();
}

}  // namespace kestrove
