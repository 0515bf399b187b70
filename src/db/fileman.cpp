// File records changed column by column.
#include "db/fileman.hpp"

#include <fmt/format.h>

#include <vector>

#include "db/internal.hpp"
#include "db/sql.hpp"

namespace kestrove {

FileRecChanges file_rec_changes(const FileRec& loaded, const FileRec& edited) {
  // Compares with the record as loaded, not as now stored, so a column another node changed is
  // left out unless it was edited here too.
  FileRecChanges c;
  if (edited.description != loaded.description) c.description = edited.description;
  if (edited.uploader != loaded.uploader) c.uploader = edited.uploader;
  if (edited.date != loaded.date) c.date = edited.date;
  if (edited.downloads != loaded.downloads) c.downloads = edited.downloads;
  if (edited.unvalidated != loaded.unvalidated) c.unvalidated = edited.unvalidated;
  return c;
}

bool update_file_fields(const Db& db, int64_t id, const FileRecChanges& changes) {
  // The statement names only the changed columns; each value is bound, never
  // written into the text.
  std::string sql = "UPDATE files SET id=id";
  // ?1 is the id, so columns count from ?2. With uploader and downloads set, the text becomes
  // "UPDATE files SET id=id, uploader=?2, downloads=?3 WHERE id=?1"; id=id keeps it valid when no
  // column follows.
  int n = 1;
  auto col = [&](const char* name) { sql += fmt::format(", {}=?{}", name, ++n); };
  if (changes.description) col("description");
  if (changes.uploader) col("uploader");
  if (changes.date) col("date");
  if (changes.downloads) col("downloads");
  if (changes.unvalidated) col("unvalidated");
  sql += " WHERE id=?1";
  DbGuard g(db);
  Stmt st(g, sql);
  // These tests must keep the order of the col calls above, or values land in the wrong columns.
  int i = 1;
  st.bind(i++, id);
  if (changes.description) st.bind(i++, *changes.description);
  if (changes.uploader) st.bind(i++, *changes.uploader);
  if (changes.date) st.bind(i++, *changes.date);
  if (changes.downloads) st.bind(i++, *changes.downloads);
  if (changes.unvalidated) st.bind(i++, *changes.unvalidated);
  st.run();
  // Counts matched rows, even when the values written equal the old ones.
  return db_changes(g.conn()) > 0;
}

bool set_file_area(const Db& db, int64_t id, std::string_view area) {
  DbGuard g(db);
  Stmt(g, "UPDATE files SET area=?2 WHERE id=?1").binds(id, area).run();
  return db_changes(g.conn()) > 0;
}

}  // namespace kestrove
