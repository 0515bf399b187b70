// The sysop's file manager (see fileman.hpp). Every screen rebuilds its list
// from the database and the folders at each pass, so changes made by a
// sub-screen or by another node show at once. Folder and database work runs
// on the blocking pool.
#include "fileman/fileman.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "base/blocking.hpp"
#include "base/error.hpp"
#include "base/fsutil.hpp"
#include "base/text.hpp"
#include "db/call.hpp"
#include "db/fileman.hpp"
#include "db/files.hpp"
#include "session/registry.hpp"
#include "session/services.hpp"
#include "session/session.hpp"
#include "rules/files/fileareas.hpp"
#include "rules/files/fileman_ops.hpp"
#include "term/term.hpp"
#include "term/ui.hpp"

using boost::asio::awaitable;
namespace fs = std::filesystem;

namespace kestrove {

namespace {

constexpr const char* kAreaHelp =
    "File Manager\n\nEnter  open the area under the bar: its files, with keys to edit, move, copy, remove and "
    "validate\nV  every upload waiting for validation ([uploads] validate = true)\nEsc  quit\n\nIn an area, I "
    "lists files in the folder that aren't listed yet (and records whose file has gone), and B imports a "
    "FILES.BBS list.";

constexpr const char* kFilesHelp =
    "Area keys\n\nEnter  edit the file's description, uploader, date, downloads\nM  move it to another area (the "
    "file and its record)\nC  copy it to another area\nDelete or R  remove it (the file goes to the quarantine "
    "folder)\nV  validate an upload (marked *), or put a file back in the queue\nI or Insert  files in the folder "
    "that aren't listed (and listed files that are missing, marked !)\nB  import a FILES.BBS list from this "
    "area's folder or another one\nEsc  back to the areas";

// file_manager sets the pointer before the first list is shown; nothing may draw through fm before
// that.
UiScreen& screen(FileManager& fm) { return *fm.screen; }

// A fresh frame under each list, so a shorter list leaves nothing of a
// longer one behind.
void fresh_frame(FileManager& fm) { canvas_draw_frame(screen(fm).canvas, screen(fm).title); }

ListRow row_of(std::string text) { return ListRow{std::move(text), {}, std::nullopt, false}; }

// Failures of the file work are shown and the screen goes on; a failure of
// the connection goes up.
awaitable<void> problem(FileManager& fm, std::string text) {
  co_await ui_message_box(screen(fm), std::move(text), true);
}

// A description without lines gives an empty string, as front() on an empty vector is undefined.
std::string first_line(std::string_view description) {
  const std::vector<std::string> lines = description_lines(description);
  return lines.empty() ? std::string() : lines.front();
}

awaitable<void> help(FileManager& fm, std::string text) { co_await ui_message_box(screen(fm), std::move(text), false); }

// ---- Area list ------------------------------------------------------------------

struct AreaPass {
  // One row for each configured area, in the order of the configuration; fileman_area_list uses
  // the row's index as the index into file_areas, so no area may be left out or moved.
  std::vector<std::string> rows;
  size_t waiting = 0;
};

// Reads the records of each area and then its folder, so it is slow work for the blocking pool.
// The records are passed to the scan, which sets them against the folder: new_files are on disk
// without a record, orphans are records without a file. An area with none of the three notes gets
// an empty last column.
AreaPass read_areas(const Config& c, const Db& db) {
  AreaPass pass;
  for (const FileArea& area : c.file_areas) {
    const std::vector<FileRec> records = files_in_area(db, area.code);
    const FolderScan scan = scan_folder_against(file_area_folder(c, area), records);
    const size_t waiting = size_t(std::count_if(records.begin(), records.end(), [](const FileRec& r) { return r.unvalidated; }));
    std::vector<std::string> notes;
    if (waiting > 0) notes.push_back(fmt::format("{} to validate", waiting));
    if (!scan.new_files.empty()) notes.push_back(fmt::format("{} new on disk", scan.new_files.size()));
    if (!scan.orphans.empty()) notes.push_back(fmt::format("{} missing", scan.orphans.size()));
    pass.rows.push_back(fmt::format("{:<10} {:<30} {:>5}  {}", clip_chars(area.code, 10), clip_chars(area.name, 30),
                                    records.size(), fmt::join(notes, ", ")));
  }
  // Asked of the whole database and not added up from the rows, so it matches the list that V
  // opens.
  pass.waiting = unvalidated_files(db).size();
  return pass;
}

}  // namespace

awaitable<void> fileman_log(FileManager& fm, std::string text) {
  std::string line = fmt::format("file manager: {} {}", fm.alias, text);
  co_await db_log_async(fm.db, fm.node, std::move(line));
}

awaitable<void> fileman_area_list(FileManager& fm) {
  ListPos pos;
  ListOptions o;
  o.header = "Code       Name                           Files  Notes";
  o.hint = "~Enter~ Open  ~V~ Validation queue  ~?~ Keys  ~Esc~ Quit";
  o.extra_keys = "V?";
  for (;;) {
    // The job carries its own copies of the configuration and database handles, so it does not
    // reach into fm from a thread of the pool.
    auto job = [c = fm.config, db = fm.db] { return read_areas(*c, db); };
    const AreaPass pass = co_await run_blocking(std::move(job));
    std::vector<ListRow> rows;
    for (const std::string& r : pass.rows) rows.push_back(row_of(r));
    const std::string title =
        pass.waiting > 0 ? fmt::format("File areas ({} uploads to validate: press V)", pass.waiting) : "File areas";
    fresh_frame(fm);
    const ListAction a = co_await ui_list_select(screen(fm), title, rows, 0, 1, pos, o);
    using K = ListAction::Kind;
    if (a.kind == K::Back) co_return;
    // The index is checked because the list can be empty, and then there is no area under the bar.
    if (a.kind == K::Select && a.index < fm.config->file_areas.size()) {
      const FileArea area = fm.config->file_areas[a.index];
      co_await fileman_area_files(fm, area);
    } else if (a.kind == K::Key && a.key == U'V') {
      co_await fileman_validation_queue(fm);
    } else if (a.kind == K::Key && a.key == U'?') {
      const std::string said = kAreaHelp;
      co_await help(fm, said);
    }
  }
}

// ---- Validation queue ------------------------------------------------------------

awaitable<void> fileman_validation_queue(FileManager& fm) {
  // Declared outside the loop and handed to each pass, while the rows are built anew; the same
  // holds for the other list screens.
  ListPos pos;
  ListOptions o;
  o.header = fmt::format("Area     {}", kFileRowHeader);
  o.hint = "~V~ Validate  ~A~ Validate all  ~Enter~ Edit  ~R~ Remove  ~Esc~ Back";
  o.extra_keys = "VAR";
  for (;;) {
    const std::vector<FileRec> queue = co_await db_call(unvalidated_files, fm.db);
    std::vector<ListRow> rows;
    for (const FileRec& r : queue)
      rows.push_back(row_of(fmt::format("{:<8} {}", clip_chars(r.area, 8), file_list_row(r, false).text)));
    fresh_frame(fm);
    const std::string title = "Uploads waiting for validation";
    const ListAction a = co_await ui_list_select(screen(fm), title, rows, 0, 1, pos, o);
    using K = ListAction::Kind;
    if (a.kind == K::Back) co_return;
    // False for an empty queue, so the keys that act on a row do nothing then.
    const bool on_row = a.index < queue.size();
    if (a.kind == K::Select && on_row) {
      co_await fileman_edit_record(fm, queue[a.index].id);
    } else if (a.kind == K::Key && a.key == U'V' && on_row) {
      const FileRec r = queue[a.index];
      // The record is only unmarked here; the next pass reads the queue again, and the row drops
      // out of it.
      co_await db_call(set_file_unvalidated, fm.db, r.id, false);
      {
        const std::string said = fmt::format("validated {} in {}", r.name, r.area);
        co_await fileman_log(fm, said);
      }
    } else if (a.kind == K::Key && a.key == U'A' && !queue.empty()) {
      const std::string question = fmt::format("Validate all {} uploads?", queue.size());
      const bool yes = co_await ui_confirm(screen(fm), question);
      if (!yes) continue;
      // Works through the queue as it was listed and counted in the question, so an upload that
      // arrives while the question is open stays waiting.
      for (const FileRec& r : queue) co_await db_call(set_file_unvalidated, fm.db, r.id, false);
      {
        const std::string said = fmt::format("validated {} uploads", queue.size());
        co_await fileman_log(fm, said);
      }
    } else if (a.kind == K::Key && a.key == U'R' && on_row) {
      co_await fileman_remove(fm, queue[a.index]);
    }
  }
}

// ---- Files of an area ------------------------------------------------------------

namespace {

struct FilesPass {
  std::vector<FileRec> records;
  FolderScan scan;
};

// The scan uses the same records that fill the rows, so the ids of its orphans can be matched to
// the rows without a second query.
FilesPass read_files(const Config& c, const Db& db, const FileArea& area) {
  FilesPass p;
  p.records = files_in_area(db, area.code);
  p.scan = scan_folder_against(file_area_folder(c, area), p.records);
  return p;
}

struct NewFilesPass {
  FolderScan scan;
  // Runs parallel to scan.new_files: descriptions[i] belongs to new_files[i], and new_file_scan
  // indexes both with the same number.
  std::vector<std::string> descriptions;  // of the new files
};

NewFilesPass read_new_files(const Config& c, const Db& db, const FileArea& area) {
  NewFilesPass p;
  p.scan = scan_area_folder(c, db, area);
  p.descriptions = describe_new_files(c, area, p.scan.new_files);
  return p;
}

// The whole chain of a failure, or the failure of the connection thrown on.
std::string failure_text(const Error& e) {
  // A failure that ends the call must not be shown in a message box, as the screen it would need
  // is gone. Throwing from here leaves the caller's catch block, and the failure travels up to
  // file_manager.
  if (e.ends_call()) throw e;
  return e.joined();
}

// A file that already has a description opens the line editor, which Esc ends; one without gets a
// single prompt, where Esc gives up. Both ways lead to the same question, and nothing is written
// to the database before its answer.
awaitable<void> add_one_new_file(FileManager& fm, const FileArea& area, std::string name, std::string description) {
  std::vector<std::string> lines = description_lines(description);
  if (!lines.empty()) {
    const std::string title = fmt::format("Description of {} (Esc when done)", name);
    const ListEditResult r = co_await ui_edit_list(screen(fm), title, lines, 60, nullptr);
    if (r.failed && r.error) throw *r.error;
  } else {
    const std::string title = fmt::format("Add {}", name);
    const std::string label = "Description:";
    const std::string empty;
    const std::optional<std::string> none;
    const std::optional<std::string> typed =
        co_await ui_prompt_text(screen(fm), title, label, empty, 60, none, false, false);
    if (!typed) co_return;
    lines.push_back(*typed);
  }
  const std::string question = fmt::format("Add {} to {}?", name, area.code);
  const bool yes = co_await ui_confirm(screen(fm), question);
  if (!yes) co_return;
  std::string joined;
  // The line break goes between lines only, so "one" and "two" become "one\ntwo" with none at the
  // end. The lines of the editor come back as one stored text.
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += lines[i];
  }
  auto job = [c = fm.config, db = fm.db, area, name, joined] {
    return file_add_from_disk(*c, db, area, name, joined, c->main.bbs.sysop);
  };
  // The message is kept here and shown after the try block because co_await is not allowed inside
  // a catch handler. The other jobs in this file that report a failure do the same.
  std::optional<std::string> failed;
  try {
    co_await run_blocking(std::move(job));
  } catch (const Error& e) {
    failed = failure_text(e);
  }
  if (failed) {
    co_await problem(fm, *failed);
    co_return;
  }
  {
    const std::string said = fmt::format("added {} (found on disk) to {}", name, area.code);
    co_await fileman_log(fm, said);
  }
}

// The rows are two lists in one: first the new files, then the records whose file is missing.
// Enter acts by which part the bar is in, and each pass scans the folder again, so a settled entry
// disappears from the list.
awaitable<void> new_file_scan(FileManager& fm, const FileArea& area) {
  ListPos pos;
  ListOptions o;
  o.hint = "~Enter~ Add the new file / remove the record  ~A~ Add all new files  ~Esc~ Back";
  o.extra_keys = "A";
  const std::string title = fmt::format("{}: folder and list", area.code);
  for (;;) {
    auto job = [c = fm.config, db = fm.db, area] { return read_new_files(*c, db, area); };
    const NewFilesPass pass = co_await run_blocking(std::move(job));
    std::vector<ListRow> rows;
    for (size_t i = 0; i < pass.scan.new_files.size(); ++i)
      rows.push_back(row_of(fmt::format("+ {:<24} new on disk   {}", clip_chars(pass.scan.new_files[i], 24),
                                        clip_chars(first_line(pass.descriptions[i]), 34))));
    for (const FileRec& r : pass.scan.orphans)
      rows.push_back(row_of(fmt::format("- {:<24} file missing  {}", clip_chars(r.name, 24),
                                        clip_chars(first_line(r.description), 34))));
    fresh_frame(fm);
    const ListAction a = co_await ui_list_select(screen(fm), title, rows, 0, 1, pos, o);
    using K = ListAction::Kind;
    if (a.kind == K::Back) co_return;
    const size_t n_new = pass.scan.new_files.size();
    if (a.kind == K::Select && a.index < n_new) {
      co_await add_one_new_file(fm, area, pass.scan.new_files[a.index], pass.descriptions[a.index]);
    } else if (a.kind == K::Select && a.index < rows.size()) {
      // The orphans start after the new files: with 3 new files, row 4 is orphans[1]. The test
      // above has kept the index within the rows.
      const FileRec r = pass.scan.orphans[a.index - n_new];
      const std::string question = fmt::format("{} is gone from the folder. Remove its record?", r.name);
      const bool yes = co_await ui_confirm(screen(fm), question);
      if (!yes) continue;
      // Deletes the record alone; there is no file left to move to quarantine, so this does not go
      // through fileman_remove.
      co_await db_call(delete_file, fm.db, r.area, r.name);
      {
        const std::string said = fmt::format("removed the record of missing file {} in {}", r.name, r.area);
        co_await fileman_log(fm, said);
      }
    } else if (a.kind == K::Key && a.key == U'A' && n_new > 0) {
      const std::string question =
          fmt::format("Add all {} new files with their FILES.BBS / FILE_ID.DIZ descriptions?", n_new);
      const bool yes = co_await ui_confirm(screen(fm), question);
      if (!yes) continue;
      // The names are those the sysop saw and agreed to, while the descriptions are read again
      // inside the job. The whole batch is one job, so the screen waits until the last file is
      // done.
      auto add_all = [c = fm.config, db = fm.db, area, names = pass.scan.new_files] {
        const std::vector<std::string> descriptions = describe_new_files(*c, area, names);
        size_t added = 0;
        for (size_t i = 0; i < names.size(); ++i) {
          // The try block is inside the loop, so one refused file does not stop the ones after it.
          // The count goes up only after the add has returned.
          try {
            file_add_from_disk(*c, db, area, names[i], descriptions[i], c->main.bbs.sysop);
            ++added;
          } catch (const Error& e) {
            // Skipped (gone or listed meanwhile, or refused), as the count
            // shows; the reason goes to the log.
            spdlog::info("file manager: {} not added to {}: {}", names[i], area.code, e.joined());
          }
        }
        return added;
      };
      const size_t added = co_await run_blocking(std::move(add_all));
      {
        const std::string said = fmt::format("added {} files found on disk to {}", added, area.code);
        co_await fileman_log(fm, said);
      }
    }
  }
}

// Works in two jobs: the first only looks, so that the question can name the number of entries,
// and the second imports after a yes. The import gets the folder and not the text already read, so
// the numbers of its report, not those of the question, tell what was done.
awaitable<void> import_dialog(FileManager& fm, const FileArea& area) {
  const fs::path own = file_area_folder(*fm.config, area);
  const std::string title = "Import a FILES.BBS", label = "Folder:", start = own.string();
  const std::optional<std::string> none;
  const std::optional<std::string> typed =
      co_await ui_prompt_text(screen(fm), title, label, start, 200, none, false, false);
  if (!typed) co_return;
  const fs::path folder = resolve_bbs_path(*fm.config, *typed);
  struct Look {
    DescriptionList found = DescriptionList::None;
    size_t entries = 0;
    // Changes only the wording of the question; the import is called the same way for either
    // folder.
    bool same = false;
  };
  auto look_job = [folder, own] {
    Look l;
    std::string text;
    l.found = read_description_list_into(folder, text);
    // The text is parsed only when a list was read whole; otherwise entries stays 0 and one of the
    // two messages below ends the dialog.
    if (l.found == DescriptionList::Found) l.entries = parse_files_bbs(text).size();
    l.same = same_folder(folder, own);
    return l;
  };
  const Look look = co_await run_blocking(std::move(look_job));
  if (look.found == DescriptionList::None) {
    {
      const std::string said = fmt::format("There is no FILES.BBS in {}.", folder.string());
      co_await problem(fm, said);
    }
    co_return;
  }
  if (look.found == DescriptionList::TooLarge) {
    // The limit is in bytes, and shifting by 20 divides by 1048576 to give MiB.
    const std::string said =
        fmt::format("The FILES.BBS in {} is larger than {} MiB.", folder.string(), kDescriptionListLimit >> 20);
    co_await problem(fm, said);
    co_return;
  }
  const std::string note = look.same ? "" : " (files are copied into the area's folder)";
  const std::string question = fmt::format("Import {} entries into {}{}?", look.entries, area.code, note);
  const bool yes = co_await ui_confirm(screen(fm), question);
  if (!yes) co_return;
  auto job = [c = fm.config, db = fm.db, area, folder] {
    return import_files_bbs(*c, db, area, folder, c->main.bbs.sysop);
  };
  std::optional<std::string> failed;
  ImportReport report;
  try {
    report = co_await run_blocking(std::move(job));
  } catch (const Error& e) {
    failed = failure_text(e);
  }
  if (failed) {
    co_await problem(fm, *failed);
    co_return;
  }
  const std::string text = file_import_report(report);
  {
    const std::string said = fmt::format("imported FILES.BBS from {} into {}: {}", folder.string(), area.code, text);
    co_await fileman_log(fm, said);
  }
  co_await help(fm, text);
}

}  // namespace

// The area is taken by value because a coroutine can outlive the expression that called it; the
// copy stays in its frame. The helpers above take it by reference, which holds because their
// caller awaits them at once.
awaitable<void> fileman_area_files(FileManager& fm, FileArea area) {
  ListPos pos;
  ListOptions o;
  o.header = std::string(kFileRowHeader);
  o.hint = "~Enter~ Edit ~M~ove ~C~opy ~Del~ Remove ~V~alidate ~I~mport ~B~ FILES.BBS ~?~ Keys ~Esc~ Back";
  o.extra_keys = "MCVIBR?";
  o.editable = true;
  for (;;) {
    auto job = [c = fm.config, db = fm.db, area] { return read_files(*c, db, area); };
    const FilesPass pass = co_await run_blocking(std::move(job));
    std::unordered_set<int64_t> orphan_ids;
    // Collected as a set of ids, so marking each row is one look-up and not a search through the
    // orphans.
    for (const FileRec& r : pass.scan.orphans) orphan_ids.insert(r.id);
    std::vector<ListRow> rows;
    for (const FileRec& r : pass.records) rows.push_back(row_of(file_list_row(r, orphan_ids.count(r.id) > 0).text));
    // With 12 records and 3 new files in an area named Games, the title reads "Games (12 files, 3
    // new on disk: press I)".
    std::string title = fmt::format("{} ({} files", area.name, pass.records.size());
    if (!pass.scan.new_files.empty()) title += fmt::format(", {} new on disk: press I", pass.scan.new_files.size());
    title += ")";
    fresh_frame(fm);
    const ListAction a = co_await ui_list_select(screen(fm), title, rows, 0, 1, pos, o);
    using K = ListAction::Kind;
    if (a.kind == K::Back) co_return;
    const bool on_row = a.index < pass.records.size();
    const auto key = [&](char32_t k) { return a.kind == K::Key && a.key == k; };
    if (a.kind == K::Select && on_row) {
      co_await fileman_edit_record(fm, pass.records[a.index].id);
    } else if (a.kind == K::Insert || key(U'I')) {
      co_await new_file_scan(fm, area);
    } else if ((a.kind == K::Delete || key(U'R')) && on_row) {
      co_await fileman_remove(fm, pass.records[a.index]);
    } else if ((key(U'M') || key(U'C')) && on_row) {
      co_await fileman_copy_or_move(fm, pass.records[a.index], key(U'M'));
    } else if (key(U'V') && on_row) {
      const FileRec r = pass.records[a.index];
      // A toggle, unlike V in the validation queue, which only ever validates: pressed on a
      // validated file, it puts the file back in the queue.
      const bool now_unvalidated = !r.unvalidated;
      co_await db_call(set_file_unvalidated, fm.db, r.id, now_unvalidated);
      {
        const std::string said = fmt::format("{} {} in {}", now_unvalidated ? "unvalidated" : "validated", r.name, r.area);
        co_await fileman_log(fm, said);
      }
    } else if (key(U'B')) {
      co_await import_dialog(fm, area);
    } else if (key(U'?')) {
      const std::string said = kFilesHelp;
      co_await help(fm, said);
    }
  }
}

// ---- Record editor, copy, move, remove --------------------------------------------

namespace {

// The order of the fields is a contract: apply_field reads fields 0 to 4 by number, and
// fileman_edit_record takes 5, 6 and 7 as move, copy and remove. A field put in between shifts
// them all. Validated is shown as the opposite of the stored flag, and apply_field turns it back.
std::vector<Field> record_form(const FileRec& r, const fs::path& path, bool on_disk) {
  std::vector<Field> f;
  Field desc = form_field_new("Description", "", FieldKind::List{60, nullptr}, "One line each; Enter on it edits the lines");
  desc.options = description_lines(r.description);
  f.push_back(std::move(desc));
  f.push_back(form_field_new("Uploader", r.uploader, FieldKind::Text{false, 25, nullptr}, "Who sent it"));
  f.push_back(form_field_new("Date", fmt_file_date(r.date), FieldKind::Text{false, 16, file_date_entry_check},
                             "YYYY-MM-DD HH:MM; New files lists go by this"));
  f.push_back(number_field("Downloads", r.downloads, 0, INT64_MAX, ""));
  f.push_back(yes_no_field("Validated", !r.unvalidated, "No: only sysops and the uploader see it"));
  f.push_back(action_field("Move to another area", "", "Moves the file and its record"));
  f.push_back(action_field("Copy to another area", "", "Copies the file, with a new record"));
  f.push_back(action_field("Remove", "", "The file goes to the quarantine folder"));
  f.push_back(form_field_new("Size", fmt::format("{} bytes", r.size), FieldKind::ReadOnly{}, ""));
  f.push_back(form_field_new("Area", r.area, FieldKind::ReadOnly{}, ""));
  f.push_back(form_field_new("On disk", on_disk ? path.string() : "MISSING", FieldKind::ReadOnly{}, ""));
  return f;
}

// Takes over the one field that was changed and leaves the rest of the record as loaded. This
// matters for the date, whose text has no seconds: reading it back after an edit of another field
// could change it unasked.
void apply_field(FileRec& r, const std::vector<Field>& f, size_t i) {
  switch (i) {
    case 0: {
      std::string joined;
      for (size_t k = 0; k < f[0].options.size(); ++k) {
        if (k > 0) joined += '\n';
        joined += f[0].options[k];
      }
      r.description = std::move(joined);
      break;
    }
    case 1: r.uploader = f[1].value; break;
    case 2:
      // Text that does not parse leaves the date as it was.
      if (auto d = parse_file_date(f[2].value)) r.date = *d;
      break;
    case 3: r.downloads = field_int_value(f[3]); break;
    case 4: r.unvalidated = f[4].value != "Yes"; break;
    default: break;
  }
}

}  // namespace

// Sends only the differences between the two records, so fields changed elsewhere while the form
// was open are not overwritten unless they were edited here too. The callers take false to mean
// that the record is gone; nothing is logged then.
awaitable<bool> fileman_save_record(FileManager& fm, FileRec loaded, FileRec edited) {
  const FileRecChanges changes = file_rec_changes(loaded, edited);
  const bool saved = co_await db_call(update_file_fields, fm.db, edited.id, changes);
  if (saved) {
    const std::string said = fmt::format("changed {} in {}", edited.name, edited.area);
    co_await fileman_log(fm, said);
  }
  co_return saved;
}

// Keeps three states: loaded as read, work with the edits, and the form's fields. Each change goes
// from the form into work, and nothing is written until the sysop saves or chooses one of the
// three actions. An id without a record returns silently.
awaitable<void> fileman_edit_record(FileManager& fm, int64_t id) {
  const std::optional<FileRec> found = co_await db_call(file_by_id, fm.db, id);
  if (!found) co_return;
  const FileRec loaded = *found;
  // The record as text, compared with work after each step. An edit that is typed back to the old
  // value therefore counts as no change, and leaving asks nothing.
  const std::string rendering = debug_text(loaded);
  FileRec work = loaded;
  fs::path path;
  // The path stays empty when the area is not configured or the name fails the plain-name check;
  // the file is then shown as MISSING and the disk is not asked.
  if (auto area = find_file_area(*fm.config, loaded.area); area && is_plain_file_name(loaded.name))
    path = file_area_folder(*fm.config, *area) / loaded.name;
  auto disk_job = [path] {
    std::error_code ec;
    return !path.empty() && fs::is_regular_file(path, ec);
  };
  const bool on_disk = co_await run_blocking(std::move(disk_job));
  std::vector<Field> fields = record_form(work, path, on_disk);
  ListPos pos;
  const std::string hint = "~Enter~ Edit  ~Y~/~N~ Yes/No  ~Esc~ Done";
  auto gone = [&]() -> std::string { return fmt::format("{} was removed meanwhile; nothing was saved.", loaded.name); };
  for (;;) {
    fresh_frame(fm);
    const CellPos at{2, 2};
    const std::string no_keys;
    const FormResult r = co_await ui_edit_fields(screen(fm), loaded.name, fields, no_keys, hint, at, pos);
    using K = FormResult::Kind;
    if (r.kind == K::Failed) {
      // The failure of the connection goes up whole if the form gave one; otherwise a hang-up is
      // thrown in its place, so the loop cannot go round on a dead screen.
      if (r.error) throw *r.error;
      throw Error::hung_up();
    }
    const bool changed = debug_text(work) != rendering;
    if (r.kind == K::Changed) {
      apply_field(work, fields, r.index);
      continue;
    }
    if (r.kind == K::Activated && r.index >= 5 && r.index <= 7) {
      // Pending edits are saved first, without asking, because the action works on the record in
      // work. If the record is gone, the action is not started either.
      if (changed) {
        const bool saved = co_await fileman_save_record(fm, loaded, work);
        if (!saved) {
          const std::string said = gone();
          co_await problem(fm, said);
          co_return;
        }
      }
      if (r.index == 7) co_await fileman_remove(fm, work);
      else co_await fileman_copy_or_move(fm, work, r.index == 5);
      // Leaves the editor even if the action was declined, since the record may now be in another
      // area or removed and the form would show old data.
      co_return;
    }
    if (r.kind == K::Done) {
      if (!changed) co_return;
      const std::string title = fmt::format("{} was changed", loaded.name);
      const std::vector<std::string> choices{"Save changes", "Discard changes", "Keep editing"};
      const std::optional<size_t> pick = co_await ui_pick(screen(fm), title, choices, 0);
      // Choice 0 saves and 1 discards. "Keep editing" and Esc both fall through to the next round
      // of the loop, with the edits still in work.
      if (pick && *pick == 0) {
        const bool saved = co_await fileman_save_record(fm, loaded, work);
        if (!saved) {
          const std::string said = gone();
          co_await problem(fm, said);
        }
        co_return;
      }
      if (pick && *pick == 1) co_return;
    }
  }
}

// Shared by both keys of the area screen and both actions of the editor. The choices are built in
// the order of targets, so the picked index is valid for both; the area the file is in is left
// out, compared without regard to case.
awaitable<void> fileman_copy_or_move(FileManager& fm, FileRec rec, bool move) {
  const std::string verb = move ? "Move" : "Copy";
  std::vector<FileArea> targets;
  for (const FileArea& a : fm.config->file_areas)
    if (!ascii_iequals(a.code, rec.area)) targets.push_back(a);
  if (targets.empty()) {
    const std::string said = "There is no other file area.";
    co_await problem(fm, said);
    co_return;
  }
  std::vector<std::string> choices;
  for (const FileArea& a : targets) choices.push_back(fmt::format("{:<10} {}", a.code, a.name));
  const std::string title = fmt::format("{} {} to", verb, rec.name);
  const std::optional<size_t> pick = co_await ui_pick(screen(fm), title, choices, 0);
  if (!pick || *pick >= targets.size()) co_return;
  const FileArea target = targets[*pick];
  const std::string question = fmt::format("{} {} to {}?", verb, rec.name, target.code);
  const bool yes = co_await ui_confirm(screen(fm), question);
  if (!yes) co_return;
  auto job = [c = fm.config, db = fm.db, rec, target, move] {
    return move ? file_move_to_area(*c, db, rec, target) : file_copy_to_area(*c, db, rec, target);
  };
  std::optional<std::string> failed;
  try {
    co_await run_blocking(std::move(job));
  } catch (const Error& e) {
    failed = failure_text(e);
  }
  if (failed) {
    {
      const std::string said = fmt::format("{} failed: {}", verb, *failed);
      co_await problem(fm, said);
    }
    co_return;
  }
  {
    const std::string said = fmt::format("{} {} from {} to {}", move ? "moved" : "copied", rec.name, rec.area, target.code);
    co_await fileman_log(fm, said);
  }
}

// Asks, then has the file work done on the blocking pool. If file_remove returns a path, the log
// line names it, so the sysop can find the file again; without one, the line has no such note.
awaitable<void> fileman_remove(FileManager& fm, FileRec rec) {
  const std::string question = fmt::format("Remove {} from {}?", rec.name, rec.area);
  const bool yes = co_await ui_confirm(screen(fm), question);
  if (!yes) co_return;
  auto job = [c = fm.config, db = fm.db, rec] { return file_remove(*c, db, rec); };
  std::optional<std::string> failed;
  std::optional<fs::path> kept;
  try {
    kept = co_await run_blocking(std::move(job));
  } catch (const Error& e) {
    failed = failure_text(e);
  }
  if (failed) {
    {
      const std::string said = fmt::format("Removing failed: {}", *failed);
      co_await problem(fm, said);
    }
    co_return;
  }
  const std::string suffix = kept ? fmt::format(" (kept as {})", kept->string()) : "";
  {
    const std::string said = fmt::format("removed {} from {}{}", rec.name, rec.area, suffix);
    co_await fileman_log(fm, said);
  }
}

// ---- Entry ------------------------------------------------------------------------

awaitable<void> file_manager(Session& s) {
  // Checked here and not where the door is registered, so each way in meets the same test. It runs
  // before ui_begin, so the refusal is printed as plain terminal text.
  if (s.user.level < 90) {
    const std::string refusal =
        fmt::format("{}The file manager is for the sysop.{}\r\n",
                    term_style(s.term, Style::Refusal), term_style(s.term, Style::Plain));
    co_await term_print(s.term, refusal);
    co_return;
  }
  session_set_activity(s, "in the file manager");
  FileManager fm;
  fm.alias = s.user.alias;
  fm.db = s.db;
  fm.config = s.settings;
  fm.node = s.node;
  const std::string title = fmt::format("Kestrove File Manager \u2502 {}", s.settings->main.bbs.name);
  std::optional<UiScreen> scr = co_await ui_begin(s.term, title);
  if (!scr) co_return;
  // fm only borrows the screen, which lives in this coroutine's frame, so fm must not be used
  // after this function ends.
  fm.screen = &*scr;
  // Held back so that ui_end runs first and the full-screen mode is closed on a failure as well;
  // only then is the failure passed to the caller. It cannot be awaited in the catch block itself.
  std::optional<Error> failed;
  try {
    co_await fileman_area_list(fm);
  } catch (const Error& e) {
    failed = e;
  }
  co_await ui_end(*scr);
  if (failed) throw *failed;
}

void register_fileman(Registry& r) {
  // The door's text argument has no name because it is not used; the file manager takes all it
  // needs from the session.
  r.add_builtin_door("fileman", [](Session& s, std::string) -> awaitable<void> { co_await file_manager(s); });
}

}  // namespace kestrove
