/*
 * Saves the changed settings documents and tells the sysop how it went. The writing runs on the
 * blocking pool with a copy of the documents, which then replaces the caller's; files that were
 * written are logged and a running server reloads its settings. The message is pieced together
 * along the way and shown once at the end. The caller must leave the documents alone while the
 * save runs, or edits made meanwhile are lost to the returned copy.
 */
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <exception>

#include "base/blocking.hpp"
#include "base/error.hpp"
#include "confedit/screens.hpp"
#include "db/call.hpp"
#include "server/server.hpp"
#include "rules/settings/configsave.hpp"

namespace kestrove {

using boost::asio::awaitable;

namespace {

std::string joined(const std::vector<std::string>& names) { return fmt::format("{}", fmt::join(names, ", ")); }

// With 15 problems, 12 are listed and the last line reads "... and 3 more".
std::string problems_text(const std::vector<std::string>& problems) {
  std::string text = "Not saved. Fix these first:\n";
  for (size_t i = 0; i < problems.size() && i < 12; ++i) text += "\n- " + problems[i];
  if (problems.size() > 12) text += fmt::format("\n... and {} more", problems.size() - 12);
  return text;
}

}  // namespace

awaitable<bool> confedit_save(UiScreen& s, ConfigDocs& docs, ConfeditCtx& ctx) {
  // Counts as success, so a caller that leaves after a good save can leave here too.
  if (changed_documents(docs).empty()) {
    std::string text = "Nothing has changed.";
    co_await ui_message_box(s, text, false);
    co_return true;
  }
  // Without a running server the default data path under the documents' own folder is used.
  std::shared_ptr<const Config> snapshot = ctx.server ? current_config(*ctx.server) : nullptr;
  Config fallback;
  fallback.home = docs.folder;
  const std::filesystem::path backups = data_dir(snapshot ? *snapshot : fallback) / "config-backup";
  // Files are read, checked and written: on the blocking pool, on a copy
  // of the documents that comes back with what the save stored.
  struct Saved {
    TomlSaveOutcome out;
    ConfigDocs docs;
  };
  auto save = [d = docs, backups]() mutable {
    TomlSaveOutcome o = save_toml_with_backup(d, backups);
    return Saved{std::move(o), std::move(d)};
  };
  Saved saved = co_await run_blocking(std::move(save));
  // Taken back also when there were problems, since some files may have been stored before a later
  // one failed.
  docs = std::move(saved.docs);
  TomlSaveOutcome out = std::move(saved.out);

  std::string text;
  if (!out.problems.empty()) text = problems_text(out.problems);
  if (!out.written.empty()) {
    // Files that were replaced are always logged and taken up, also when a
    // later file of the same save failed.
    const std::string names = joined(out.written);
    if (!text.empty()) text += "\n\n";
    text += fmt::format("Saved {} (old copies in data/config-backup).", names);
    std::string line = "Configuration: saved " + names;
    co_await db_log_async(ctx.db, ctx.node, std::move(line));
    std::optional<std::string> reload_failure;
    if (ctx.server) {
      // Holds its own share of the server while on the pool, and gives a failure as text, since
      // the files are already saved by then.
      auto reload = [server = ctx.server]() -> std::optional<std::string> {
        try {
          reload_config(*server);
        } catch (const std::exception& e) {
          return to_error(e).joined();
        }
        return std::nullopt;
      };
      reload_failure = co_await run_blocking(std::move(reload));
    }
    if (reload_failure) text += "\nThe running BBS could not load them: " + *reload_failure;
    else {
      text += "\nThe BBS is using the new settings now; callers get them at their next main menu.";
      if (ctx.reloaded) ctx.reloaded();
    }
    // After a save with problems the labels are kept, so a later full save still names them.
    if (out.problems.empty() && !docs.restart_labels.empty()) {
      std::vector<std::string> labels = docs.restart_labels;
      // std::unique drops only neighbouring duplicates, so the labels are sorted first.
      std::sort(labels.begin(), labels.end());
      labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
      text += fmt::format("\n\nThese take effect after a restart: {}.", joined(labels));
      docs.restart_labels.clear();
    }
  }
  co_await ui_message_box(s, text, !out.problems.empty());
  co_return out.problems.empty();
}

}  // namespace kestrove
