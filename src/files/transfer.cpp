// Downloads and the batch, uploads, and changing one's own uploads.
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <exception>
#include <map>
#include <memory>

#include "base/blocking.hpp"
#include "base/charset.hpp"
#include "base/clock.hpp"
#include "files/files.hpp"
#include "files/internal.hpp"
#include "base/fsutil.hpp"
#include "db/call.hpp"
#include "db/filerows.hpp"
#include "db/files.hpp"
#include "db/users.hpp"
#include "server/server.hpp"
#include "session/session.hpp"
#include "session/services.hpp"
#include "term/term.hpp"
#include "base/text.hpp"
#include "rules/files/downloads.hpp"
#include "rules/files/uploads.hpp"
#include "xfer/lib.hpp"
#include "files/xfer_session.hpp"
#include "term/styled.hpp"

namespace kestrove {

namespace fs = std::filesystem;
using boost::asio::awaitable;
using xfer::XferProtocol;

namespace {

constexpr uint64_t kUploadLimit = 536870912;  // 512 MiB for all files of one upload

std::string_view protocol_name(XferProtocol p) {
  switch (p) {
    case XferProtocol::Xmodem:
    case XferProtocol::Xmodem1k: return "Xmodem";
    case XferProtocol::Ymodem: return "Ymodem";
    case XferProtocol::Zmodem: return "Zmodem";
  }
  return "Zmodem";
}

// The id of the record that stands for a sent file: the first area, in
// configuration order, holding a row of exactly that name whose path is the
// sent one.
std::optional<int64_t> record_of_sent_file(const Config& c, const Db& db, const fs::path& sent) {
  const std::string name = sent.filename().native();
  for (const FileArea& area : c.file_areas) {
    if (!same_path(file_area_folder(c, area) / name, sent)) continue;
    if (auto id = file_id_by_exact_name(db, area.code, name)) return id;
  }
  return std::nullopt;
}

void remove_folder_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

// Removes a node's upload folder however the upload ends: stored, refused,
// stopped half-way, or left by a hang-up or an error.
struct FolderRemover {
  fs::path path;
  bool keep = false;
  ~FolderRemover() {
    if (!keep) remove_folder_quietly(path);
  }
};

// The screen of an upload after the transfer. A caller who hangs up once
// the transfer is over (the usual way to end a call after an upload) must
// not lose the files just received: from then on nothing is shown or
// asked, the files are still checked and stored, and the hang-up ends the
// upload afterwards.
struct UploadScreen {
  Term& t;
  std::exception_ptr gone;

  awaitable<void> say(std::string text, bool flush = false) {
    if (gone) co_return;
    try {
      co_await term_print(t, text);
      if (flush) co_await term_flush(t);
    } catch (const Error& e) {
      if (!e.ends_call()) throw;
      gone = std::current_exception();
    }
  }
  // The answer, or the empty text once the caller has gone.
  awaitable<std::string> ask(std::string prompt, size_t max_chars) {
    std::string answer;
    if (gone) co_return answer;
    try {
      co_await term_print(t, prompt);
      answer = co_await term_get_line(t, "", max_chars, {});
    } catch (const Error& e) {
      if (!e.ends_call()) throw;
      gone = std::current_exception();
    }
    co_return answer;
  }
};

}  // namespace

// ---- Downloads -------------------------------------------------------------------

awaitable<void> download_files(Session& s) {
  Term& t = s.term;
  const Config& c = *s.settings;
  if (auto off = downloads_switched_off(s.user)) {
    co_await term_print(t, term_styled_line(t, Style::Refusal, *off));
    co_return;
  }
  if (file_state(s).batch.empty()) {
    co_await term_print(t, term_styled_line(t, Style::Notice, "Your download batch is empty."));
    co_return;
  }
  int64_t total = 0;
  for (const BatchEntry& e : file_state(s).batch) total = sat_add(total, file_size_or_zero(e.path));
  const size_t queued = file_state(s).batch.size();
  co_await term_print(t, fmt::format("\x01n\x01yBatch: \x01h{}\x01n\x01y files, \x01h{}\x01n\x01y.\r\n", queued,
                                     format_byte_size(total)));
  const int64_t cost = batch_credit_cost(s);
  if (auto refusal = download_refusal(c, s.user, total, cost)) {
    co_await term_print(t, term_styled_line(t, Style::Refusal, *refusal));
    co_return;
  }
  if (cost > 0)
    co_await term_print(t, fmt::format("\x01n\x01yThis costs \x01h{}\x01n\x01y credits; you have \x01h{}\x01n\x01y.\r\n",
                                       cost, s.user.credits));
  XferProtocol protocol = XferProtocol::Zmodem;
  if (s.user.protocol == "X") protocol = file_state(s).batch.size() == 1 ? XferProtocol::Xmodem1k : XferProtocol::Ymodem;
  else if (s.user.protocol == "Y") protocol = XferProtocol::Ymodem;

  co_await term_print(t, fmt::format("\x01n\x01h\x01wStart your {} download now. \x01n\x01k\x01h(Ctrl-X several times to stop)\x01n\r\n",
                                     protocol_name(protocol)));
  co_await term_flush(t);
  session_set_activity(s, "downloading files");

  std::vector<fs::path> paths;
  for (const BatchEntry& e : file_state(s).batch) paths.push_back(e.path);
  TermXferStream link(t);
  std::vector<xfer::SentFile> sent;
  std::optional<xfer::XferError> failure;
  // Named, not temporaries in the co_await: g++ 12 destroys those twice.
  xfer::ProgressFn ignore_progress;
  xfer::XferOptions options;
  options.file_work = blocking_runner();  // the files' reads and writes off the loop
  try {
    sent = co_await xfer::xfer_send(std::move(paths), ignore_progress, link, options, protocol);
  } catch (const xfer::XferError& e) {
    failure = e;
  }
  co_await link.finish();
  co_await settle_after_transfer(t);
  if (failure) {
    co_await term_print(t, "\r\n" + term_styled_line(t, Style::Refusal, fmt::format("The download stopped: {}.", failure->what())));
    co_return;
  }

  int64_t n = 0;
  std::vector<fs::path> sent_paths;
  for (const xfer::SentFile& f : sent) {
    if (f.skipped) continue;
    ++n;
    sent_paths.push_back(f.path);
  }
  // Each file sent is recorded as a web or FTP download is: the file's
  // count, the user's counts and charge on the stored row (a sysop's edit
  // of this user during the download, or another node's, stays) and its
  // own log line.
  std::vector<BatchEntry> done;
  for (const BatchEntry& e : file_state(s).batch)
    for (const fs::path& p : sent_paths)
      if (same_path(p, e.path)) {
        done.push_back(e);
        break;
      }
  auto record = [settings = s.settings, db = s.db, user = s.user, node = s.node, done] {
    std::optional<User> last;
    for (const BatchEntry& e : done) {
      FinishedDownload d;
      d.file_name = e.path.filename().native();
      d.user_id = user.id;
      d.bytes = file_size_or_zero(e.path);
      d.cost = download_credit_cost(*settings, user, e.area, d.bytes);
      d.log_line = fmt::format("{} downloaded {} from {}", user.alias, d.file_name, e.area);
      d.node = node;
      try {
        d.file_id = record_of_sent_file(*settings, db, e.path).value_or(0);
      } catch (const std::exception& x) {
        spdlog::warn("terminal: finding the row of {}: {}", d.file_name, to_error(x).joined());
      }
      if (auto stored = record_finished_download(db, "terminal", d)) last = std::move(stored);
    }
    return last;
  };
  if (std::optional<User> stored = co_await db_call(std::move(record))) take_user_counts(s.user, *stored);
  file_state(s).batch.clear();
  co_await term_print(t, "\r\n" + term_styled_line(t, Style::Success, fmt::format("Downloaded {} file(s).", n)));
}

awaitable<void> download_by_name(Session& s, const FileArea& area) {
  if (auto off = downloads_switched_off(s.user)) {
    co_await term_print(s.term, term_styled_line(s.term, Style::Refusal, *off));
    co_return;
  }
  co_await term_print(s.term, term_prompt(s.term, "File name to download (wildcards * and ? work): "));
  const std::string typed = co_await term_get_line(s.term, "", 64, {});
  if (typed.empty()) co_return;
  const std::vector<FileRec> rows = co_await visible_files_of(s, area);
  const std::u32string pattern = wildcard_pattern(typed);
  for (const FileRec& r : rows)
    if (file_name_matches(pattern, r)) co_await add_to_batch(s, area, r);
  if (file_state(s).batch.empty()) {
    co_await term_print(s.term, term_styled_line(s.term, Style::Refusal, "No files match."));
    co_return;
  }
  co_await download_files(s);
}

// ---- Uploads -----------------------------------------------------------------------

namespace {

// After a refused upload: the areas of the caller's list that do take their
// uploads, by number and name, so "another one" names a place to go.
std::string upload_areas_line(const Session& s) {
  std::string names;
  const AccessCtx ctx = session_access_ctx(s);
  for (const auto& [index, a] : usable_file_areas(s)) {
    if (upload_refusal(ctx, a)) continue;
    if (!names.empty()) names += "\x01n\x01y, \x01h\x01w";
    names += fmt::format("{} {}", index + 1, a.name);
  }
  if (names.empty()) return "\x01n\x01yNo file area takes uploads from you.\x01n\r\n";
  return fmt::format("\x01n\x01yUploads go to: \x01h\x01w{}\x01n\r\n", names);
}

}  // namespace

awaitable<void> upload_files(Session& s, const FileArea& area) {
  Term& t = s.term;
  const Config& c = *s.settings;
  if (std::optional<UploadRefusal> refused = upload_refusal(session_access_ctx(s), area)) {
    // At the terminal the caller picks another area from the same screen,
    // told which of them take their uploads.
    const bool area_refused = refused->why == UploadRefusal::Why::Area;
    const std::string refusal = term_styled_line(t, Style::Refusal, refused->text + (area_refused ? " Try another one." : ""));
    co_await term_print(t, refusal);
    if (area_refused) co_await term_print(t, upload_areas_line(s));
    co_return;
  }
  const fs::path folder = temp_dir(c) / fmt::format("upload-node{}", s.node);
  FolderRemover remover{folder};
  {
    // The node's upload folder is made afresh on the blocking pool.
    auto make = [folder, area, user = s.user.id, alias = s.user.alias] {
      remove_folder_quietly(folder);
      std::error_code ec;
      fs::create_directories(folder, ec);
      if (ec) throw Error(ec.message()).with("creating " + folder.string());
      note_upload_owner(folder, area, user, alias);
    };
    co_await run_blocking(std::move(make));
  }
  xfer::XferOptions options;
  options.file_work = blocking_runner();  // the files' reads and writes off the loop
  XferProtocol protocol = XferProtocol::Zmodem;
  if (s.user.protocol == "X") protocol = XferProtocol::Xmodem1k;
  else if (s.user.protocol == "Y") protocol = XferProtocol::Ymodem;
  if (protocol == XferProtocol::Xmodem1k) {
    co_await term_print(t, term_prompt(t, "Xmodem sends no file name. Name for the file: "));
    const std::string name = co_await term_get_line(t, "", 40, {});
    if (name.empty()) co_return;
    options.xmodem_name = name;
    protocol = XferProtocol::Xmodem;
  }
  co_await term_print(t, "\x01n\x01h\x01wStart your upload now. \x01n\x01k\x01h(Ctrl-X several times to stop)\x01n\r\n");
  co_await term_flush(t);
  session_set_activity(s, "uploading files");

  TermXferStream link(t);
  std::vector<xfer::ReceivedFile> received;
  std::optional<xfer::XferError> failure;
  // Each file's size is noted as soon as the receiver knows it (announced,
  // or found at the file's end), once per change: the sweep after a crash
  // tells a finished file by it.
  auto noted = std::make_shared<std::map<std::string, uint64_t>>();
  xfer::ProgressFn note_sizes = [noted, folder](xfer::XferProgress p) {
    if (!p.size || p.skipped) return;
    auto [it, fresh] = noted->try_emplace(p.name, *p.size);
    if (!fresh && it->second == *p.size) return;
    it->second = *p.size;
    try {
      note_announced_size(folder / p.name, *p.size);
    } catch (const Error& e) {
      spdlog::warn("upload: {}", e.joined());
    }
  };
  try {
    received = co_await xfer::xfer_receive(folder, note_sizes, kUploadLimit, link, options, protocol);
  } catch (const xfer::XferError& e) {
    failure = e;
  }
  co_await link.finish();
  co_await settle_after_transfer(t);
  if (failure) {
    co_await term_print(t, "\r\n" + term_styled_line(t, Style::Refusal, fmt::format("The upload stopped: {}.", failure->what())));
    co_return;
  }

  const fs::path area_folder = file_area_folder(c, area);
  {
    auto make = [area_folder] {
      std::error_code ec;
      fs::create_directories(area_folder, ec);
      if (ec) throw Error(ec.message()).with("creating " + area_folder.string());
    };
    co_await run_blocking(std::move(make));
  }
  UploadOwner owner{s.user.id, s.user.alias, s.user.level, s.node};
  UploadScreen screen{t, nullptr};
  // A file that cannot be stored ends the upload with the error: those
  // stored before it stay, and it and the rest stay in the upload folder
  // (with its owner note, so that the sweep at the next start stores them).
  remover.keep = true;
  for (const xfer::ReceivedFile& rf : received) {
    const std::string name = rf.path.filename().native();
    co_await screen.say(fmt::format("\r\n\x01n\x01yChecking \x01h{}\x01n\x01y...\x01n", name), true);
    // Stored (and counted) at once, so a listing that runs while the caller
    // types the description finds the upload as the caller's, and a hang-up
    // at the question keeps it and what it earned.
    auto store = [settings = s.settings, db = s.db, area, owner, path = rf.path, size = rf.size] {
      return store_received_upload(*settings, db, area, owner, path, size);
    };
    StoredUpload r = co_await run_blocking(store);
    if (r.refused) {
      co_await screen.say(fmt::format(" \x01h\x01rrefused: {}.\x01n\r\n", *r.refused));
      continue;
    }
    co_await screen.say(" \x01h\x01gOK\x01n\r\n");
    if (r.counted) take_user_counts(s.user, *r.counted);

    const std::string stored = r.rec.name;
    if (r.rec.description.empty()) {
      const std::string description = co_await screen.ask(
          fmt::format("\r\n{0}Description for \x01h{1}{0}: {2}", term_style(t, Style::Prompt), stored,
                      term_style(t, Style::Input)),
          60);
      if (!description.empty()) {
        r.rec.description = description;
        auto describe = [db = s.db, rec = r.rec] { store_uploaded_file(db, rec); };
        co_await run_blocking(describe);
      }
    }

    co_await screen.say(term_styled_line(t, Style::Success, "Thanks for " + stored + "."));
    if (r.validation) co_await screen.say("\x01n\x01yOther callers will see it once the sysop has checked it.\x01n\r\n");
  }
  remover.keep = false;
  if (screen.gone) std::rethrow_exception(screen.gone);
}

awaitable<void> edit_own_upload(Session& s, const FileArea& area) {
  Term& t = s.term;
  const Config& c = *s.settings;
  const std::string question = term_prompt(t, "File name: ");
  std::optional<FileRec> f = co_await ask_for_visible_file(s, area, question);
  if (!f) co_return;
  const bool own = ascii_iequals(f->uploader, s.user.alias) && !session_is_restricted(s, U'R');
  if (!own && s.user.level < kSysopLevel && !session_has_exemption(s, U'R')) {
    co_await term_print(t, term_styled_line(t, Style::Refusal, "You can only change files you uploaded."));
    co_return;
  }
  co_await term_print(t, fmt::format("\x01n\x01h\x01w{n}\x01n: \x01h\x01yE{p}dit description, \x01h\x01yR"
                                     "{p}emove the file, \x01h\x01yQ{p}uit: {i}",
                                     fmt::arg("n", f->name), fmt::arg("p", term_style(t, Style::Prompt)),
                                     fmt::arg("i", term_style(t, Style::Input))));
  const char32_t k = co_await term_get_key_from(t, "ERQ", U'Q');
  co_await term_print(t, std::string(1, char(k)) + "\r\n");
  if (k == U'E') {
    std::string first = f->description.substr(0, f->description.find('\n'));
    if (!first.empty() && first.back() == '\r') first.pop_back();
    co_await term_print(t, term_prompt(t, "New description: "));
    const std::string typed(trim_unicode_space(co_await term_get_line(t, first, 60, {})));
    if (typed.empty()) co_return;
    FileRec rec = *f;
    rec.description = typed;
    // Only the description changes: an empty uploader keeps the recorded one.
    rec.uploader.clear();
    co_await db_call(store_uploaded_file, s.db, rec);
    co_await db_log_async(s.db, s.node, fmt::format("{} changed the description of {} in {}", s.user.alias, f->name, area.code));
  } else if (k == U'R') {
    const bool yes = co_await term_yes_no(t, fmt::format("Remove {} from {}", f->name, area.name), false);
    if (!yes) co_return;
    const fs::path path = file_area_folder(c, area) / f->name;
    const fs::path quarantine = resolve_bbs_path(c, c.main.uploads.quarantine);
    auto job = [path, quarantine, name = f->name] {
      std::error_code ec;
      fs::create_directories(quarantine, ec);
      if (!move_into_folder(path, quarantine, std::to_string(now_unix()) + "-removed", name))
        fs::remove(path, ec);
    };
    co_await run_blocking(job);
    co_await db_call(delete_file, s.db, area.code, f->name);
    co_await db_log_async(s.db, s.node, fmt::format("{} removed {} from {}", s.user.alias, f->name, area.code));
    co_await term_print(t, term_styled_line(t, Style::Success, "Removed."));
  }
}

}  // namespace kestrove
