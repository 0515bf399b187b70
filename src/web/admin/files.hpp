// The sysop's file pages: the overview of the file areas with the uploads
// waiting for validation, one area's page (records, files new on disk,
// records whose file is gone, the FILES.BBS import), the record editor and
// its save, and the actions (validate, move, copy, remove, add found files,
// forget a record, import). Every answer is a whole page headed by a note;
// nothing redirects.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "db/handle.hpp"
#include "db/records.hpp"
#include "web/records.hpp"

namespace kestrove {

class WebRouter;

// The file pages' routes, added to the sysop router.
void add_file_admin_routes(WebRouter& r);

// ---- Pieces of the pages, for the tests ----------------------------------------

// A section with one paragraph of class ok or bad; nothing for no text.
std::string page_note_html(std::string_view text, bool is_bad);
// The first line, escaped, and " &hellip;" when more lines follow.
std::string short_description(std::string_view description);
// The record table (with the "Area" column when asked).
std::string file_table_html(const std::vector<FileRec>& records, bool show_area,
                            const std::set<int64_t>& missing_ids);
// An onsubmit attribute asking the question first: the text is JSON-encoded
// for the script, then HTML-escaped for the attribute, so no character of a
// name can end the string or the attribute.
std::string confirm_attr(std::string_view question);
// The editor's download count: a whole decimal number (optional sign,
// blanks around) of 0 or more; none otherwise (a negative one too).
std::optional<int64_t> parse_download_count(std::string_view text);
// The editor's description: LF line ends, no trailing blanks on a line, the
// whole trimmed.
std::string normalize_file_description(std::string_view text);

// A page's title and body, before the frame.
struct FilePage {
  std::string title;
  std::string body;
  unsigned status = 200;  // 422 for a save refused as typed
};
// The page builders read the disk and the database: run them as blocking
// work. A missing area or record falls back to the overview with its note.
FilePage file_areas_page(const Config& c, const Db& db, std::string_view note, bool is_bad);
FilePage file_area_page(const Config& c, const Db& db, std::string_view code, std::string_view note,
                        bool is_bad);
FilePage file_record_page(const Config& c, const Db& db, int64_t id, std::string_view note, bool is_bad);

// The actions, each as the page it answers with (blocking work); `alias`
// is the signed-in sysop, named in the activity-log lines.
FilePage file_save_action(const Config& c, const Db& db, std::string_view alias, const web::fileadmin::SaveForm& f);
FilePage file_op_action(const Config& c, const Db& db, std::string_view alias, const web::fileadmin::OpForm& f);
FilePage file_add_action(const Config& c, const Db& db, std::string_view alias, const web::fileadmin::AddForm& f);
FilePage file_forget_action(const Config& c, const Db& db, std::string_view alias, int64_t id);
FilePage file_import_action(const Config& c, const Db& db, std::string_view alias,
                            const web::fileadmin::ImportForm& f);

}  // namespace kestrove
