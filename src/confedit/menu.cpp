/*
 * Runs the settings editor's top menu and its two network sub-menus as coroutines over one shared
 * ConfigDocs. Each turn of a menu restores the screen, lists its rows, waits for a choice and
 * hands the documents to the editor for that row. Edits gather in memory until confedit_save
 * writes them, and the count of changed documents decides what leaving and undoing ask. Rows are
 * matched to actions by position alone, so a row list and its switch must change together.
 */
#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "base/error.hpp"
#include "confedit/screens.hpp"
#include "editforms/forms.hpp"
#include "rules/settings/configsave.hpp"

namespace kestrove {

namespace te = tomledit;
using boost::asio::awaitable;

namespace {

constexpr std::span<const TableListSpec* const> kNoSubTables;

constexpr std::string_view kTopHint = "~Enter~ Select  ~Esc~ Quit  ~Ctrl-L~ Redraw  *: after a restart";

// Worked out afresh on each call, so the menu label and the questions on leaving and undoing
// follow the latest edits.
size_t changed_count(const ConfigDocs& docs) { return changed_documents(docs).size(); }

// Keeps the order of the texts, one row for each, so the index of a chosen row is also the index
// of its text.
std::vector<ListRow> plain_rows(const std::vector<std::string>& texts) {
  std::vector<ListRow> rows;
  for (const std::string& t : texts) rows.push_back(ListRow{t, "", std::nullopt, false});
  return rows;
}

// A network file's sub-menu, after offering to start the file when it is
// neither on disk nor begun.
struct SubMenu {
  // Either docidx::ftn or docidx::qwk; network_menu takes a value other than ftn as QWK.
  size_t document;
  std::string_view question;
  std::string_view title;
  // In the order of the case numbers in network_menu: for QWK, row 1, "Hubs and conferences",
  // opens kHubList.
  std::vector<std::string> rows;
};

awaitable<void> network_menu(UiScreen& s, ConfigDocs& docs, const SubMenu& m) {
  ConfigDoc& doc = m.document == docidx::ftn ? docs.ftn_doc() : docs.qwk_doc();
  // A file begun earlier but not saved has a filled root, so the question isn't asked again and
  // the begun settings aren't written over.
  if (!doc.on_disk && doc.document.root().empty()) {
    std::string question(m.question);
    const bool yes = co_await ui_confirm(s, question);
    if (!yes) co_return;
    // Carries the reason out of the handler, since co_await is not allowed inside a catch block.
    std::optional<std::string> unread;
    try {
      // Read before the new document is touched: when this throws, the network document stays
      // empty and the next visit asks again.
      const Main main = main_from_document(docs);
      if (m.document == docidx::ftn) new_ftn_document(docs, main);
      else new_qwk_document(docs, main);
    } catch (const Error& e) {
      unread = fmt::format("{} is not started: {}", kConfigDocNames[m.document], e.joined());
    }
    if (unread) {
      co_await ui_message_box(s, *unread, true);
      co_return;
    }
  }
  const std::vector<CanvasCell> grid = canvas_snapshot(s.canvas);
  const te::KeyPath top;
  ListPos pos;
  ListOptions o;
  o.letter_jump = true;
  for (;;) {
    canvas_restore(s.canvas, grid);
    const std::string title(m.title);
    const std::vector<ListRow> rows = plain_rows(m.rows);
    const ListAction a = co_await ui_list_select(s, title, rows, 4, 3, pos, o);
    if (a.kind == ListAction::Kind::Back) {
      canvas_restore(s.canvas, grid);
      co_return;
    }
    if (a.kind != ListAction::Kind::Select) continue;
    if (m.document == docidx::ftn) {
      switch (a.index) {
        case 0: {
          std::string title = "FidoNet settings";
          co_await edit_table_fields(s, docs, top, title, ftn_settings_fields(), kNoSubTables, docidx::ftn);
          break;
        }
        case 1: co_await edit_table_list(s, docs, top, kNetworkList); break;
        case 2: co_await edit_table_list(s, docs, top, kLinkList); break;
        case 3: co_await edit_echo_areas(s, docs); break;
        default: break;
      }
    } else {
      switch (a.index) {
        case 0: {
          // The QWK settings sit in the node table that new_qwk_document makes, while the FidoNet
          // ones are edited at the root of their file.
          const te::KeyPath node = te::KeyPath().key("node");
          std::string title = "This BBS on QWK networks";
          co_await edit_table_fields(s, docs, node, title, qwk_node_fields(), kNoSubTables, docidx::qwk);
          break;
        }
        case 1: co_await edit_table_list(s, docs, top, kHubList); break;
        default: break;
      }
    }
  }
}

}  // namespace

awaitable<void> confedit_menu(UiScreen& s, ConfigDocs& docs, ConfeditCtx& ctx) {
  const std::vector<CanvasCell> grid = canvas_snapshot(s.canvas);
  ListPos pos;
  ListOptions o;
  o.hint = std::string(kTopHint);
  o.letter_jump = true;
  const auto sections = settings_sections();
  const te::KeyPath top;
  for (;;) {
    canvas_restore(s.canvas, grid);
    // Built anew on each turn, because the set-up notes and the count of changed files can differ
    // after a choice.
    std::vector<std::string> texts;
    for (const SettingsSection& sec : sections) texts.emplace_back(sec.title);
    texts.insert(texts.end(), {"Quick validation sets", "Timed events", "New-user questions", "Message areas",
                               "File areas", "Doors"});
    // Goes by the disk, so a file that was begun but not saved still shows as not set up.
    texts.push_back(docs.ftn_doc().on_disk ? "FidoNet / echomail" : "FidoNet / echomail (not set up)");
    texts.push_back(docs.qwk_doc().on_disk ? "QWK networking" : "QWK networking (not set up)");
    const size_t changed = changed_count(docs);
    texts.push_back(changed == 0 ? std::string("Save changes") : fmt::format("Save changes ({} files changed)", changed));
    texts.push_back("Undo all changes");
    const std::string menu_title = "Configuration";
    const std::vector<ListRow> rows = plain_rows(texts);
    const ListAction a = co_await ui_list_select(s, menu_title, rows, 2, 1, pos, o);
    if (a.kind == ListAction::Kind::Back) {
      if (changed_count(docs) == 0) co_return;
      std::vector<std::string> choices{"Save changes", "Quit without saving", "Keep editing"};
      std::string chooser = "Settings were changed";
      std::optional<size_t> pick = co_await ui_pick(s, chooser, choices, 0);
      // No choice counts as Keep editing, and testing for it first keeps an empty optional from
      // being read.
      if (!pick || *pick == 2) continue;
      if (*pick == 1) co_return;
      // A save with problems leads back to the menu, where the sysop can put them right and try
      // again.
      const bool saved = co_await confedit_save(s, docs, ctx);
      if (saved) co_return;
      continue;
    }
    if (a.kind != ListAction::Kind::Select) continue;
    const size_t i = a.index;
    if (i < sections.size()) {
      const SettingsSection& sec = sections[i];
      const te::KeyPath path = te::KeyPath().key(std::string(sec.key));
      std::string title(sec.title);
      co_await edit_table_fields(s, docs, path, title, sec.fields, kNoSubTables, docidx::main);
      continue;
    }
    // The fixed rows follow the sections, so with 5 sections row 5 is case 0 (Quick validation
    // sets) and row 13 is case 8 (Save changes).
    switch (i - sections.size()) {
      case 0: co_await edit_table_list(s, docs, top, kValidationList); break;
      case 1: co_await edit_table_list(s, docs, top, kEventList); break;
      case 2: co_await edit_table_list(s, docs, top, kQuestionList); break;
      case 3: co_await edit_table_list(s, docs, top, kGroupList); break;
      case 4: co_await edit_table_list(s, docs, top, kFileAreaList); break;
      case 5: co_await edit_table_list(s, docs, top, kDoorSectionList); break;
      case 6: {
        const SubMenu m{docidx::ftn, "FidoNet isn't set up. Start a new ftn.toml?", "FidoNet / echomail",
                        {"General settings", "Networks and our addresses", "Links (uplinks), passwords, polling",
                         "Echo areas"}};
        co_await network_menu(s, docs, m);
        break;
      }
      case 7: {
        const SubMenu m{docidx::qwk, "QWK networking isn't set up. Start a new qwk.toml?", "QWK networking",
                        {"This BBS", "Hubs and conferences"}};
        co_await network_menu(s, docs, m);
        break;
      }
      case 8: co_await confedit_save(s, docs, ctx); break;
      case 9: {
        if (changed_count(docs) == 0) break;
        std::string question = "Forget all changes since the last save?";
        const bool yes = co_await ui_confirm(s, question);
        if (!yes) break;
        // A file that no longer reads leaves the changes as they are.
        const std::optional<std::string> unreadable = co_await confedit_load(docs, docs.folder);
        if (unreadable) {
          const std::string text = "Can't read the settings again, so the changes stay: " + *unreadable;
          co_await ui_message_box(s, text, true);
        }
        break;
      }
      default: break;
    }
  }
}

}  // namespace kestrove
