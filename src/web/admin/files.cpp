// The sysop's file pages and actions: /admin/files and its /area, /edit,
// /save, /op, /add, /forget and /import. Pages and actions read folders and
// the database, so each request does its work as one blocking job.
#include "web/admin/files.hpp"
#include <spdlog/spdlog.h>
#include "base/error.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <memory>

#include "base/blocking.hpp"
#include "base/charset.hpp"
#include "base/text.hpp"
#include "db/fileman.hpp"
#include "db/files.hpp"
#include "db/log.hpp"
#include "server/server.hpp"
#include "rules/files/fileareas.hpp"
#include "rules/files/fileman_ops.hpp"
#include "web/formcheck.hpp"
#include "web/page.hpp"
#include "web/sysop.hpp"
#include "web/web.hpp"

namespace kestrove {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace fileadmin = web::fileadmin;

namespace {

// Builds the sysop's file pages as HTML and carries out the changes asked for on them. Each route
// wraps its parsed query or form in a job, and file_page checks for the sysop, runs that job on
// the blocking pool with the current settings and frames the result. Page functions compare the
// database records with the files in an area's folder; action functions make a change, log it with
// the sysop's alias and end by drawing a page with a note, so the answer shows the state after the
// change. A record or area that no longer exists leads back to the area list with the reason.
// Reads that fail are mostly left to the router, while failed writes become a note on the page.
constexpr std::string_view kFileGone = "That file isn't listed any more.";
constexpr std::string_view kNoFileArea = "There is no such file area.";
constexpr std::string_view kDateHelp = "Enter the date as YYYY-MM-DD HH:MM.";

// Zeros are muted so that counts needing attention stand out in the table.
std::string muted_count(size_t n) {
  return n == 0 ? std::string("<span class=\"muted\">0</span>") : std::to_string(n);
}

// A read failure passes on to the router: an unread list is never shown
// as no files (with every file in the folder offered as new), nor an
// unread record as one no longer listed.
std::vector<FileRec> area_records(const Db& db, std::string_view code) {
  try {
    return files_in_area(db, code);
  } catch (const std::exception& e) {
    throw to_error(e).with(fmt::format("the file records of area {} could not be read", code));
  }
}

std::optional<FileRec> record_by_id(const Db& db, int64_t id) {
  try {
    return file_by_id(db, id);
  } catch (const std::exception& e) {
    throw to_error(e).with(fmt::format("file record {} could not be read", id));
  }
}

bool is_file_on_disk(const fs::path& p) {
  // The error_code form doesn't throw: a path that can't be examined counts as not there, and so
  // does a folder of that name.
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

}  // namespace

// ---- Pieces ----------------------------------------------------------------------

std::string page_note_html(std::string_view text, bool is_bad) {
  // An empty note gives no markup, so pages can add their note without testing it first.
  if (text.empty()) return "";
  return fmt::format("<section><p class=\"{}\">{}</p></section>", is_bad ? "bad" : "ok", html_escape(text));
}

// Shows the first line, with an ellipsis when there are more: a three-line description gives line
// one and the mark. The escaping is done before the entity is added, otherwise &hellip; would
// appear as plain text.
std::string short_description(std::string_view description) {
  auto lines = description_lines(description);
  std::string out = lines.empty() ? std::string() : html_escape(lines.front());
  if (lines.size() >= 2) out += " &hellip;";
  return out;
}

// Gives an onsubmit attribute, with a leading space so it can follow the last one in a form tag.
// The text is wrapped twice and the order matters: the JSON dump makes a quoted script string,
// then html_escape makes that fit inside the attribute. A double quote in a name becomes \" in the
// script and then an entity in the page. The replace handler swaps invalid UTF-8 for a replacement
// character, where the default would throw.
std::string confirm_attr(std::string_view question) {
  const std::string js = nlohmann::json(std::string(question)).dump(-1, ' ', false,
                                                                    nlohmann::json::error_handler_t::replace);
  return " onsubmit=\"return confirm(" + html_escape(js) + ")\"";
}

// Used for the validation queue, which mixes areas and so shows the area column, and for a single
// area, which leaves it out. Rows keep the order of the records given. The caller works out which
// ids are missing; this function doesn't look at the disk.
std::string file_table_html(const std::vector<FileRec>& records, bool show_area,
                            const std::set<int64_t>& missing_ids) {
  std::string b = "<table><tr>";
  if (show_area) b += "<th>Area</th>";
  b += "<th>Name</th><th>Size</th><th>Date</th><th>Uploader</th><th>DLs</th><th>Description</th><th></th></tr>";
  for (const auto& r : records) {
    b += "<tr>";
    if (show_area) b += "<td>" + html_escape(r.area) + "</td>";
    b += fmt::format("<td><a href=\"/admin/files/edit?id={}\">{}</a>", r.id, html_escape(r.name));
    if (r.unvalidated) b += " <span class=\"bad\">(waiting)</span>";
    if (missing_ids.count(r.id)) b += " <span class=\"bad\">(missing on disk)</span>";
    b += fmt::format("</td><td>{}</td><td class=\"muted\">{}</td><td>{}</td><td>{}</td><td>{}</td><td>",
                     format_byte_size(r.size), fmt_file_date(r.date), html_escape(r.uploader), r.downloads,
                     short_description(r.description));
    // The one-click form appears just on rows still waiting, and posts op=validate with the
    // record's id to file_op_action.
    if (r.unvalidated)
      b += fmt::format(
          "<form class=\"inline\" method=\"post\" action=\"/admin/files/op\"><input type=\"hidden\" name=\"id\" "
          "value=\"{}\"><input type=\"hidden\" name=\"op\" value=\"validate\"><button>Validate</button></form> ",
          r.id);
    b += fmt::format("<a href=\"/admin/files/edit?id={}\">Edit</a></td></tr>", r.id);
  }
  b += "</table>";
  return b;
}

// Applies the same range as the save form, 0 up to the largest int64_t, for callers that want a
// number or nothing. The wording of a problem is collected and thrown away.
std::optional<int64_t> parse_download_count(std::string_view text) {
  FieldProblems unused;
  return whole_number_field(unused, "downloads", "Downloads", text, 0, INT64_MAX);
}

// Cleans a typed description line by line: "one  \r\n two\t\r\n" becomes "one\n two". Blanks at
// line ends go and the indent of inner lines stays, so text laid out in columns keeps its shape.
std::string normalize_file_description(std::string_view text) {
  std::string joined;
  std::string line;
  // Appends the current line without its trailing blanks and empties it for the next one. A line
  // of nothing but blanks adds nothing, leaving just its line break.
  auto flush = [&] {
    size_t end = line.size();
    while (end > 0 && (line[end - 1] == ' ' || line[end - 1] == '\t' || line[end - 1] == '\f' ||
                       line[end - 1] == '\v'))
      --end;
    joined.append(line, 0, end);
    line.clear();
  };
  for (char ch : text) {
    // Dropped wherever it stands, which turns the CR LF pairs that browsers send for a text box
    // into single line feeds.
    if (ch == '\r') continue;
    if (ch == '\n') {
      flush();
      joined += '\n';
    } else {
      line += ch;
    }
  }
  // The last line usually has no line feed after it, so it would be lost without this call.
  flush();
  // Takes off blank lines at either end, and with them any indent of the first line.
  return std::string(trim_unicode_space(joined));
}

// ---- Pages -----------------------------------------------------------------------

FilePage file_areas_page(const Config& c, const Db& db, std::string_view note, bool is_bad) {
  std::string b = page_note_html(note, is_bad);
  b += "<section><h2>File areas</h2><table><tr><th>Code</th><th>Area</th><th>Files</th><th>To validate</th>"
       "<th>New on disk</th><th>Missing</th></tr>";
  // Each area costs a database read and a folder scan, which is why this page must run as a
  // blocking job.
  for (const auto& a : c.file_areas) {
    auto records = area_records(db, a.code);
    size_t waiting = 0;
    // The flag adds 0 or 1, so the sum is the number of waiting records.
    for (const auto& r : records) waiting += r.unvalidated;
    // The scan compares both ways: new_files are names in the folder without a record, orphans are
    // records without a file.
    FolderScan scan = scan_folder_against(file_area_folder(c, a), records);
    b += fmt::format("<tr><td>{}</td><td><a href=\"/admin/files/area?a={}\">{}</a></td><td>{}</td><td>{}</td>"
                     "<td>{}</td><td>{}</td></tr>",
                     html_escape(a.code), url_encode(a.code), html_escape(a.name), records.size(),
                     muted_count(waiting), muted_count(scan.new_files.size()), muted_count(scan.orphans.size()));
  }
  b += "</table></section>";
  // A failed read goes to the router: the page is not shown half empty.
  const std::vector<FileRec> queue = unvalidated_files(db);
  b += fmt::format(
      "<section><h2>Uploads waiting for validation ({})</h2><p class=\"muted\">With <code>[uploads] validate = "
      "true</code> new uploads are hidden from other callers until passed here (validation is {} now).</p>",
      queue.size(), c.main.uploads.validate ? "<span class=\"ok\">on</span>" : "off");
  // With nothing waiting, the table and the Validate all button are left out. The missing set is
  // empty because the queue isn't compared with the folders here, so no row is marked missing.
  if (!queue.empty()) {
    b += file_table_html(queue, true, {});
    b += "<form method=\"post\" action=\"/admin/files/op\"><input type=\"hidden\" name=\"op\" "
         "value=\"validate-all\"><button>Validate all</button></form>";
  }
  b += "</section>";
  return {"Files", std::move(b)};
}

// Shows one area from three sides: what is listed, what lies in the folder unlisted, and what is
// listed but gone. An unknown code falls back to the list of all areas with the reason.
FilePage file_area_page(const Config& c, const Db& db, std::string_view code, std::string_view note,
                        bool is_bad) {
  auto found = find_file_area(c, code);
  if (!found) return file_areas_page(c, db, kNoFileArea, true);
  const FileArea& area = *found;
  const fs::path folder = file_area_folder(c, area);
  auto records = area_records(db, area.code);
  FolderScan scan = scan_folder_against(folder, records);
  // Collected as a set of ids so the table can look up each row as it draws it.
  std::set<int64_t> missing_ids;
  for (const auto& r : scan.orphans) missing_ids.insert(r.id);
  const std::string code_html = html_escape(area.code);

  std::string b = page_note_html(note, is_bad);
  b += fmt::format("<section><h2>{} <span class=\"muted\">({} files)</span></h2><p class=\"muted\">Folder: "
                   "<code>{}</code></p>",
                   html_escape(area.name), records.size(), html_escape(folder.string()));
  b += file_table_html(records, false, missing_ids);
  b += "<p><a href=\"/admin/files\">All file areas</a></p></section>";

  b += fmt::format("<section><h2>New on disk ({})</h2>", scan.new_files.size());
  if (scan.new_files.empty()) {
    b += "<p class=\"muted\">Every file in the folder is listed.</p>";
  } else {
    b += "<p class=\"muted\">In the folder but not listed. The description comes from FILES.BBS or FILE_ID.DIZ "
         "when there is one; change it before adding.</p><table><tr><th>Name</th><th>Size</th><th>Description"
         "</th><th></th></tr>";
    // Filled by position, one text for each name in new_files. It stays empty when the read below
    // fails, which the loop allows for.
    std::vector<std::string> descriptions;
    try {
      descriptions = describe_new_files(c, area, scan.new_files);
    } catch (const std::exception& e) {
      // The files are listed all the same, with empty descriptions to fill in.
      spdlog::warn("web: the descriptions of the new files in {} could not be read: {}", area.code,
                   to_error(e).joined());
    }
    // The index ties a row together: it picks the description and names the form, so row 0 uses
    // add0.
    for (size_t i = 0; i < scan.new_files.size(); ++i) {
      const std::string& name = scan.new_files[i];
      std::error_code ec;
      auto size = fs::file_size(folder / name, ec);
      // A file that went away after the scan, or can't be measured, is still listed, with size 0.
      if (ec) size = 0;
      const std::string description = i < descriptions.size() ? descriptions[i] : std::string();
      // The text box sits in a different cell from its form, so it joins it through the form
      // attribute; without that the description wouldn't be sent. The numbered arguments let the
      // name and index be used more than once.
      b += fmt::format(
          "<tr><td>{0}</td><td>{1}</td><td><textarea name=\"description\" rows=\"3\" cols=\"50\" form=\"add{2}\">"
          "{3}</textarea></td><td><form id=\"add{2}\" method=\"post\" action=\"/admin/files/add\"><input "
          "type=\"hidden\" name=\"a\" value=\"{4}\"><input type=\"hidden\" name=\"name\" value=\"{0}\"><button>Add"
          "</button></form></td></tr>",
          html_escape(name), format_byte_size(int64_t(size)), i, html_escape(description), code_html);
    }
    // Sends all=1 with an empty name. file_add_action looks at `all` first and then scans the
    // folder itself, so texts edited in the boxes above are not part of this request.
    b += fmt::format(
        "</table><form method=\"post\" action=\"/admin/files/add\"><input type=\"hidden\" name=\"a\" "
        "value=\"{}\"><input type=\"hidden\" name=\"all\" value=\"1\"><input type=\"hidden\" name=\"name\" "
        "value=\"\"><button class=\"alt\">Add all with their FILES.BBS / FILE_ID.DIZ descriptions</button></form>",
        code_html);
  }
  b += "</section>";

  // Unlike the new-files section, this one is left out altogether when there is nothing to show.
  if (!scan.orphans.empty()) {
    b += fmt::format("<section><h2>Missing files ({})</h2><p class=\"muted\">Listed, but the file is gone from "
                     "the folder.</p><table>",
                     scan.orphans.size());
    for (const auto& r : scan.orphans) {
      // Apostrophes are taken out of the name for the question alone: it's.zip is asked about as
      // its.zip. The cell keeps the real name, and the form sends the record's id.
      std::string shown = r.name;
      std::erase(shown, '\'');
      b += fmt::format(
          "<tr><td>{}</td><td>{}</td><td><form class=\"inline\" method=\"post\" action=\"/admin/files/forget\"{}>"
          "<input type=\"hidden\" name=\"id\" value=\"{}\"><button>Remove record</button></form></td></tr>",
          html_escape(r.name), short_description(r.description), confirm_attr("Remove the record of " + shown + "?"),
          r.id);
    }
    b += "</table></section>";
  }

  // The box starts with the area's own folder. Another path can be typed over it, and
  // file_import_action resolves what comes back.
  b += fmt::format(
      "<section><h2>Import a FILES.BBS</h2><p class=\"muted\">Lists each file named in the folder's FILES.BBS "
      "(&quot;NAME  description&quot;, continuation lines indented) with its description. From another folder "
      "the files are copied into this area's folder.</p><form method=\"post\" action=\"/admin/files/import\">"
      "<input type=\"hidden\" name=\"a\" value=\"{}\"><input name=\"folder\" size=\"60\" value=\"{}\"> "
      "<button>Import</button></form></section>",
      code_html, html_escape(folder.string()));
  return {area.name, std::move(b)};
}

namespace {

// The record editor; `typed` fills the boxes with what was typed instead of
// the stored values, with the reasons beside them.
FilePage record_page(const Config& c, const Db& db, int64_t id, std::string_view note, bool is_bad,
                     const fileadmin::SaveForm* typed, const FieldProblems& problems) {
  // Read afresh for each drawing, so the heading and area are current even when the boxes hold
  // typed text.
  auto rec = record_by_id(db, id);
  if (!rec) return file_areas_page(c, db, kFileGone, true);
  auto area = find_file_area(c, rec->area);
  // Stays empty in two cases, when the record's area is no longer configured and when the file
  // isn't in its folder. The page shows both as missing on disk.
  std::optional<fs::path> path;
  if (area) {
    fs::path p = file_area_folder(c, *area) / rec->name;
    if (is_file_on_disk(p)) path = p;
  }
  std::string b = page_note_html(note, is_bad);
  b += field_problems_html(problems);
  b += fmt::format("<section><h2>{}</h2><p class=\"muted\">In <a href=\"/admin/files/area?a={}\">{}</a> &middot; "
                   "{} bytes &middot; {}</p>",
                   html_escape(rec->name), url_encode(rec->area), html_escape(rec->area), rec->size,
                   path ? "<code>" + html_escape(path->string()) + "</code>"
                        : std::string("<span class=\"bad\">missing on disk</span>"));
  // All five fields switch together: with a typed form each one comes from it, otherwise each
  // comes from the record. The typed date and count are kept as text, so even "abc" goes back into
  // its box.
  const std::string description = typed ? typed->description : rec->description;
  const std::string uploader = typed ? typed->uploader : rec->uploader;
  const std::string date = typed ? typed->date : fmt_file_date(rec->date);
  const std::string downloads = typed ? typed->downloads : std::to_string(rec->downloads);
  // A browser sends nothing for an unticked box, so an empty value means not validated. The stored
  // flag has the opposite sense, hence the two negations.
  const bool validated = typed ? !typed->validated.empty() : !rec->unvalidated;
  // The arguments are numbered because the template uses them out of order: {6} and {7}, the notes
  // on date and downloads, come before {5}, the checked mark.
  b += fmt::format(
      "<form method=\"post\" action=\"/admin/files/save\"><input type=\"hidden\" name=\"id\" value=\"{0}\">"
      "<p>Description<br><textarea name=\"description\" rows=\"8\" cols=\"64\">{1}</textarea></p><p>Uploader "
      "<input name=\"uploader\" value=\"{2}\"> Date <input name=\"date\" size=\"16\" value=\"{3}\"> Downloads "
      "<input name=\"downloads\" size=\"6\" value=\"{4}\">{6}{7}</p><p><label><input type=\"checkbox\" "
      "name=\"validated\" value=\"1\"{5}> Validated (others see it)</label></p><p><button>Save</button></p></form>"
      "</section>",
      id, html_escape(description), html_escape(uploader), html_escape(date), html_escape(downloads),
      validated ? " checked" : "", field_problem_note(problems, "date"), field_problem_note(problems, "downloads"));
  // Two forms share the same address, and the button pressed supplies op. Remove has its own form
  // so that the question is asked for it and not for a move or copy.
  b += fmt::format(
      "<section><h2>Move, copy or remove</h2><form class=\"inline\" method=\"post\" action=\"/admin/files/op\">"
      "<input type=\"hidden\" name=\"id\" value=\"{0}\"><select name=\"to\">{1}</select> <button name=\"op\" "
      "value=\"move\">Move</button> <button class=\"alt\" name=\"op\" value=\"copy\">Copy</button></form><form "
      "method=\"post\" action=\"/admin/files/op\"{2}><input type=\"hidden\" name=\"id\" value=\"{0}\"><p><button "
      "name=\"op\" value=\"remove\">Remove</button> <span class=\"muted\">The file goes to <code>{3}</code>; "
      "nothing is deleted.</span></p></form></section>",
      id, file_area_options(rec->area, c), confirm_attr("Remove this file? It goes to the quarantine folder."),
      html_escape(removed_files_folder(c).string()));
  // Field problems answer with 422 so the refusal shows in the status as well. A failed write
  // passes no problems, so its page keeps 200 and relies on the note.
  return {rec->name, std::move(b), problems.empty() ? 200u : 422u};
}

}  // namespace

// The plain view of a record: no typed form, so the boxes show stored values, and no field
// problems.
FilePage file_record_page(const Config& c, const Db& db, int64_t id, std::string_view note, bool is_bad) {
  return record_page(c, db, id, note, is_bad, nullptr, {});
}

// ---- Actions ---------------------------------------------------------------------

FilePage file_save_action(const Config& c, const Db& db, std::string_view alias, const fileadmin::SaveForm& f) {
  // Kept unchanged as the base for working out which columns the form altered.
  auto loaded = record_by_id(db, f.id);
  if (!loaded) return file_areas_page(c, db, kFileGone, true);
  // Every box is checked before anything is written; a refusal shows the
  // form again as it was typed.
  FieldProblems problems;
  // Date and downloads are both checked before the refusal, so two mistakes are shown at once.
  auto date = parse_file_date(f.date);
  if (!date) problems.add("date", std::string(kDateHelp));
  auto downloads = whole_number_field(problems, "downloads", "Downloads", f.downloads, 0, INT64_MAX);
  if (!problems.empty()) return record_page(c, db, f.id, "", false, &f, problems);
  FileRec edited = *loaded;
  edited.description = normalize_file_description(f.description);
  edited.uploader = std::string(trim_unicode_space(f.uploader));
  edited.date = *date;
  edited.downloads = *downloads;
  // Clearing the box puts a validated file back among those waiting.
  edited.unvalidated = f.validated.empty();
  // Only the columns the form changed are written: a download counted or a
  // move made since the record was read stays.
  try {
    // False means the record went away after it was read above, so the page says it is gone
    // instead of "Saved."
    if (!update_file_fields(db, f.id, file_rec_changes(*loaded, edited)))
      return file_areas_page(c, db, kFileGone, true);
  } catch (const std::exception& e) {
    // Passes the form back, so nothing typed is lost when the write fails.
    return record_page(c, db, f.id, std::string("Not saved: ") + error_words(e), true, &f, {});
  }
  // Read again because the file may have been moved to another area in the meantime; the log then
  // names where it is now. If the record has gone since, the area read at the start is used.
  auto now = record_by_id(db, f.id);
  db_log(db, 0, fmt::format("web: {} changed {} in {}", alias, loaded->name, now ? now->area : loaded->area));
  return file_record_page(c, db, f.id, "Saved.", false);
}

// A failed database write is reported on the page ("Not done: "), never
// shown as done.
FilePage file_op_action(const Config& c, const Db& db, std::string_view alias, const fileadmin::OpForm& f) {
  // Handled before the record is looked up, since this form sends no id.
  if (f.op == "validate-all") {
    std::vector<FileRec> waiting;
    try {
      waiting = unvalidated_files(db);
    } catch (const std::exception& e) {
      return file_areas_page(c, db, std::string("Not done: ") + error_words(e), true);
    }
    size_t done = 0;
    std::string failure;
    // One failed record doesn't stop the others, and the first reason is the one kept. With five
    // waiting and one failure, the page says 4 were validated and gives that reason.
    for (const auto& r : waiting) {
      try {
        set_file_unvalidated(db, r.id, false);
        ++done;
      } catch (const std::exception& e) {
        if (failure.empty()) failure = error_words(e);
      }
    }
    // Skips the log line when every attempt failed. An empty queue has no failure, so it is logged
    // as 0 uploads.
    if (done > 0 || failure.empty()) db_log(db, 0, fmt::format("web: {} validated {} uploads", alias, done));
    if (!failure.empty())
      return file_areas_page(c, db, fmt::format("Validated {} uploads. Not done: {}", done, failure), true);
    return file_areas_page(c, db, fmt::format("Validated {} uploads.", done), false);
  }
  auto rec = record_by_id(db, f.id);
  if (!rec) return file_areas_page(c, db, kFileGone, true);
  if (f.op == "move" || f.op == "copy") {
    auto target = find_file_area(c, f.to);
    // An unknown target brings the record's page back, where the area list is.
    if (!target) return file_record_page(c, db, rec->id, "Pick an area.", true);
    const bool move = f.op == "move";
    FileRec result;
    try {
      result = move ? file_move_to_area(c, db, *rec, *target) : file_copy_to_area(c, db, *rec, *target);
    } catch (const std::exception& e) {
      return file_record_page(c, db, rec->id, std::string("Not done: ") + error_words(e), true);
    }
    const char* verb = move ? "moved" : "copied";
    db_log(db, 0, fmt::format("web: {} {} {} from {} to {}", alias, verb, rec->name, rec->area, target->code));
    // Opens the record the operation returned, so after a copy the page follows the result and not
    // the id that was sent.
    return file_record_page(c, db, result.id, fmt::format("{} {} to {}.", rec->name, verb, target->code), false);
  }
  if (f.op == "remove") {
    // Where the removed file was put, if the operation reports a place. It is added to both the
    // log line and the note, so the sysop can find the file again.
    std::optional<fs::path> kept;
    try {
      kept = file_remove(c, db, *rec);
    } catch (const std::exception& e) {
      return file_record_page(c, db, rec->id, std::string("Not removed: ") + error_words(e), true);
    }
    const std::string suffix = kept ? " (kept as " + kept->string() + ")" : std::string();
    db_log(db, 0, fmt::format("web: {} removed {} from {}{}", alias, rec->name, rec->area, suffix));
    // Goes to the area page, as the removed file's own page would have nothing to show.
    return file_area_page(c, db, rec->area, fmt::format("{} removed{}.", rec->name, suffix), false);
  }
  if (f.op == "validate") {
    try {
      set_file_unvalidated(db, rec->id, false);
    } catch (const std::exception& e) {
      return file_area_page(c, db, rec->area, std::string("Not done: ") + error_words(e), true);
    }
    db_log(db, 0, fmt::format("web: {} validated {} in {}", alias, rec->name, rec->area));
    return file_area_page(c, db, rec->area, fmt::format("{} is validated.", rec->name), false);
  }
  // Reached when op matches none of the words above; nothing has been changed.
  return file_record_page(c, db, rec->id, "Unknown action.", true);
}

// Works in two ways. With `all` empty it adds the one named file with the description typed;
// otherwise it adds each unlisted file in the folder with the description found for it.
FilePage file_add_action(const Config& c, const Db& db, std::string_view alias, const fileadmin::AddForm& f) {
  auto area = find_file_area(c, f.a);
  if (!area) return file_areas_page(c, db, kNoFileArea, true);
  // Files found on disk are credited to the sysop name in the settings. The alias of whoever
  // pressed the button goes into the log.
  const std::string& uploader = c.main.bbs.sysop;
  if (f.all.empty()) {
    std::string description = f.description;
    // The text box sends CR LF line ends; this leaves plain line feeds.
    std::erase(description, '\r');
    FileRec added;
    try {
      added = file_add_from_disk(c, db, *area, f.name, description, uploader);
    } catch (const std::exception& e) {
      return file_area_page(c, db, area->code, std::string("Not added: ") + error_words(e), true);
    }
    // The row holds the name on disk, which may differ in case from the one asked for.
    db_log(db, 0, fmt::format("web: {} added {} (found on disk) to {}", alias, added.name, area->code));
    return file_area_page(c, db, area->code, fmt::format("Added {}.", added.name), false);
  }
  size_t added = 0;
  try {
    // Scans again instead of relying on the page, so files that came or went since it was drawn
    // are taken into account.
    FolderScan scan = scan_area_folder(c, db, *area);
    std::vector<std::string> descriptions = describe_new_files(c, *area, scan.new_files);
    for (size_t i = 0; i < scan.new_files.size(); ++i) {
      // Caught inside the loop, so one refused file doesn't end the run. With ten files and two
      // refusals the count comes to 8.
      try {
        (void)file_add_from_disk(c, db, *area, scan.new_files[i], i < descriptions.size() ? descriptions[i] : "",
                                 uploader);
        ++added;
      } catch (const std::exception& e) {
        // A file that vanished or was refused is passed over; only additions count.
        spdlog::info("web: {} not added to {}: {}", scan.new_files[i], area->code, to_error(e).joined());
      }
    }
  } catch (const std::exception& e) {
    // Single additions have their own catch, so this one is for the scan or the descriptions,
    // which both come before the first addition.
    return file_area_page(c, db, area->code, "Nothing added: " + to_error(e).joined(), true);
  }
  db_log(db, 0, fmt::format("web: {} added {} files found on disk to {}", alias, added, area->code));
  return file_area_page(c, db, area->code, fmt::format("Added {} files.", added), false);
}

// A failed delete of the record is reported, never shown as done.
FilePage file_forget_action(const Config& c, const Db& db, std::string_view alias, int64_t id) {
  // Drops a record whose file is gone. The disk is looked at again, because the page with the
  // button may be old and the file back in its folder.
  auto rec = record_by_id(db, id);
  if (!rec) return file_areas_page(c, db, kFileGone, true);
  // When the area is no longer configured there is no folder to look in, so the record can be
  // removed without this test.
  if (auto area = find_file_area(c, rec->area)) {
    if (is_file_on_disk(file_area_folder(c, *area) / rec->name))
      return file_area_page(c, db, rec->area,
                            fmt::format("{} is in the folder: use Remove on its page instead.", rec->name), true);
  }
  try {
    // Deletes by area and name, both taken from the record just read, not by the id in the form.
    delete_file(db, rec->area, rec->name);
  } catch (const std::exception& e) {
    return file_area_page(c, db, rec->area, std::string("Not done: ") + error_words(e), true);
  }
  db_log(db, 0, fmt::format("web: {} removed the record of missing file {} in {}", alias, rec->name, rec->area));
  return file_area_page(c, db, rec->area, fmt::format("The record of {} is removed.", rec->name), false);
}

FilePage file_import_action(const Config& c, const Db& db, std::string_view alias, const fileadmin::ImportForm& f) {
  auto area = find_file_area(c, f.a);
  if (!area) return file_areas_page(c, db, kNoFileArea, true);
  // The typed folder is trimmed and then resolved against the settings. The resolved path is the
  // one used for the import and written to the log.
  const fs::path folder = resolve_bbs_path(c, trim_unicode_space(f.folder));
  ImportReport report;
  try {
    report = import_files_bbs(c, db, *area, folder, c.main.bbs.sysop);
  } catch (const std::exception& e) {
    return file_area_page(c, db, area->code, std::string("Not imported: ") + error_words(e), true);
  }
  // Worded once, so the log line and the page report the same result.
  const std::string text = file_import_report(report);
  db_log(db, 0,
         fmt::format("web: {} imported FILES.BBS from {} into {}: {}", alias, folder.string(), area->code, text));
  return file_area_page(c, db, area->code, "FILES.BBS imported: " + text, false);
}

// ---- Routes ----------------------------------------------------------------------

namespace {

using FilePageJob = std::function<FilePage(const Config&, const Db&, std::string_view alias)>;

// The sysop check, then the job on the blocking pool, framed.
asio::awaitable<HttpResponse> file_page(std::shared_ptr<WebState> st, const HttpRequest& req, FilePageJob job) {
  // All routes in this file come through here, so this one check guards them all, and a refusal
  // returns before the job is run.
  SysopCheck check = co_await sysop_page_check(st, req);
  if (!check.user) co_return check.refusal;
  auto config = current_config(*st->server);
  const Db db = st->server->db;
  auto alias = std::make_shared<std::string>(check.user->alias);
  // The work owns all it uses: the settings, a database handle, the alias and the job. The
  // references passed to the job point at those captures and hold as long as the work runs.
  auto work = [config, db, alias, job = std::move(job)]() { return job(*config, db, *alias); };
  // An exception the job didn't turn into a note comes out of this wait and goes on to the router.
  FilePage page = co_await run_blocking(std::move(work));
  co_return http_html(web_page_frame(*config, page.title, true, page.body), page.status);
}

// Not a coroutine itself: it builds the job and hands back file_page's awaitable. The other routes
// below follow the same pattern and differ in the form they carry and the function they call.
asio::awaitable<HttpResponse> overview_route(std::shared_ptr<WebState> st, const HttpRequest& req) {
  FilePageJob job = [](const Config& c, const Db& db, std::string_view) { return file_areas_page(c, db, "", false); };
  return file_page(std::move(st), req, std::move(job));
}
// The query is captured by value, because the job runs on the pool after this function has
// returned.
asio::awaitable<HttpResponse> file_area_route(std::shared_ptr<WebState> st, const HttpRequest& req, fileadmin::AreaQ q) {
  FilePageJob job = [q](const Config& c, const Db& db, std::string_view) { return file_area_page(c, db, q.a, "", false); };
  return file_page(std::move(st), req, std::move(job));
}
asio::awaitable<HttpResponse> edit_route(std::shared_ptr<WebState> st, const HttpRequest& req, fileadmin::IdQ q) {
  FilePageJob job = [q](const Config& c, const Db& db, std::string_view) { return file_record_page(c, db, q.id, "", false); };
  return file_page(std::move(st), req, std::move(job));
}
// The job receives the alias from file_page, which takes it from the checked user and not from the
// form.
asio::awaitable<HttpResponse> file_save_route(std::shared_ptr<WebState> st, const HttpRequest& req, fileadmin::SaveForm f) {
  FilePageJob job = [f](const Config& c, const Db& db, std::string_view alias) { return file_save_action(c, db, alias, f); };
  return file_page(std::move(st), req, std::move(job));
}
asio::awaitable<HttpResponse> op_route(std::shared_ptr<WebState> st, const HttpRequest& req, fileadmin::OpForm f) {
  FilePageJob job = [f](const Config& c, const Db& db, std::string_view alias) { return file_op_action(c, db, alias, f); };
  return file_page(std::move(st), req, std::move(job));
}
asio::awaitable<HttpResponse> add_route(std::shared_ptr<WebState> st, const HttpRequest& req, fileadmin::AddForm f) {
  FilePageJob job = [f](const Config& c, const Db& db, std::string_view alias) { return file_add_action(c, db, alias, f); };
  return file_page(std::move(st), req, std::move(job));
}
// Shares its form type with the edit page, since both need nothing more than a record id.
asio::awaitable<HttpResponse> forget_route(std::shared_ptr<WebState> st, const HttpRequest& req, fileadmin::IdQ q) {
  FilePageJob job = [q](const Config& c, const Db& db, std::string_view alias) {
    return file_forget_action(c, db, alias, q.id);
  };
  return file_page(std::move(st), req, std::move(job));
}
asio::awaitable<HttpResponse> import_route(std::shared_ptr<WebState> st, const HttpRequest& req, fileadmin::ImportForm f) {
  FilePageJob job = [f](const Config& c, const Db& db, std::string_view alias) {
    return file_import_action(c, db, alias, f);
  };
  return file_page(std::move(st), req, std::move(job));
}

}  // namespace

// Links the addresses used in the forms and links above to their handlers, so a path changed here
// must be changed in the HTML too. The GET pages read their values from the query and draw; the
// changes are all behind POST, with values from the form.
void add_file_admin_routes(WebRouter& r) {
  r.add("GET", "/admin/files", overview_route);
  r.add("GET", "/admin/files/area", query_handler<fileadmin::AreaQ>(file_area_route));
  r.add("GET", "/admin/files/edit", query_handler<fileadmin::IdQ>(edit_route));
  r.add("POST", "/admin/files/save", form_handler<fileadmin::SaveForm>(file_save_route));
  r.add("POST", "/admin/files/op", form_handler<fileadmin::OpForm>(op_route));
  r.add("POST", "/admin/files/add", form_handler<fileadmin::AddForm>(add_route));
  r.add("POST", "/admin/files/forget", form_handler<fileadmin::IdQ>(forget_route));
  r.add("POST", "/admin/files/import", form_handler<fileadmin::ImportForm>(import_route));
}

}  // namespace kestrove
