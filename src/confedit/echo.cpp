#include <fmt/format.h>

#include "base/charset.hpp"
#include "base/textfit.hpp"
#include "confedit/screens.hpp"
#include "editforms/forms.hpp"
#include "tomledit/helpers.hpp"

namespace kestrove {

namespace te = tomledit;
using boost::asio::awaitable;

namespace {

constexpr std::span<const TableListSpec* const> kNoChildren;

constexpr std::string_view kEchoHint =
    "~Enter~ Edit area  ~Ins~ Add (new or existing area)  ~Del~ Take off the network  ~Esc~ Back";

te::KeyPath area_path(size_t group, size_t area) { return te::KeyPath().key("group").index(group).key("area").index(area); }

te::Table* area_table(ConfigDocs& docs, size_t group, size_t area) {
  return te::toml_table_at_path(docs.documents.at(docidx::areas).document.root(), area_path(group, area), false);
}

}  // namespace

std::vector<EchoAreaRow> echo_area_rows(const ConfigDocs& docs) {
  std::vector<EchoAreaRow> rows;
  const te::ArrayOfTables* groups = docs.documents.at(docidx::areas).document.root().get_array_of_tables("group");
  if (!groups) return rows;
  for (size_t g = 0; g < groups->size(); ++g) {
    const te::ArrayOfTables* areas = (*groups)[g].get_array_of_tables("area");
    if (!areas) continue;
    for (size_t a = 0; a < areas->size(); ++a) {
      const te::Table& t = (*areas)[a];
      rows.push_back(EchoAreaRow{te::toml_value_text(t, "code"), te::toml_value_text(t, "ftn_network"), g, a,
                                 te::toml_value_text(t, "ftn_tag")});
    }
  }
  return rows;
}

awaitable<void> edit_echo_areas(UiScreen& s, ConfigDocs& docs) {
  const std::vector<CanvasCell> grid = canvas_snapshot(s.canvas);
  const CellPos at = s.next_box;
  ListPos pos;
  ListOptions o;
  o.hint = std::string(kEchoHint);
  o.header = "Tag                      Network    Area";
  o.editable = true;
  for (;;) {
    canvas_restore(s.canvas, grid);
    std::vector<EchoAreaRow> shown_rows;
    for (EchoAreaRow& r : echo_area_rows(docs))
      if (!r.ftn_network.empty()) shown_rows.push_back(std::move(r));
    std::vector<ListRow> rows;
    for (const EchoAreaRow& r : shown_rows)
      rows.push_back(ListRow{pad_right(r.ftn_tag, 24) + " " + pad_right(r.ftn_network, 10) + " " + r.code, "", std::nullopt, false});
    const std::string list_title = "Echo areas";
    const ListAction a = co_await ui_list_select(s, list_title, rows, at.col, at.row, pos, o);
    switch (a.kind) {
      case ListAction::Kind::Back: canvas_restore(s.canvas, grid); co_return;
      case ListAction::Kind::Select: {
        if (a.index >= shown_rows.size()) break;
        const EchoAreaRow& r = shown_rows[a.index];
        const te::KeyPath path = area_path(r.group_index, r.area_index);
        std::string title = "Area " + r.code;
        co_await edit_table_fields(s, docs, path, title, kMessageAreaList.fields, kNoChildren, docidx::areas);
        break;
      }
      case ListAction::Kind::Delete: {
        if (a.index >= shown_rows.size()) break;
        const EchoAreaRow r = shown_rows[a.index];
        std::string question = fmt::format("Take {} off {}?", r.code, r.ftn_network);
        const bool yes = co_await ui_confirm(s, question);
        if (!yes) break;
        if (te::Table* t = area_table(docs, r.group_index, r.area_index)) {
          t->remove("ftn_network");
          t->remove("ftn_tag");
        }
        break;
      }
      case ListAction::Kind::Insert: {
        const ConfigCodes codes = collect_config_codes(docs);
        if (codes.networks.empty()) {
          std::string text = "Add a network first (Networks and our addresses).";
          co_await ui_message_box(s, text, false);
          break;
        }
        std::string network = codes.networks[0];
        if (codes.networks.size() > 1) {
          std::string pick_title = "Network";
          std::optional<size_t> picked = co_await ui_pick(s, pick_title, codes.networks, 0);
          if (!picked) break;
          network = codes.networks[*picked];
        }
        std::string prompt_title = "New echo area", prompt_label = "Echo tag:", prompt_start;
        std::optional<std::string> no_limit;
        std::optional<std::string> typed =
            co_await ui_prompt_text(s, prompt_title, prompt_label, prompt_start, 60, no_limit, false, false);
        if (!typed) break;
        const std::string tag(trim_unicode_space(*typed));
        if (tag.empty()) break;
        const std::vector<EchoAreaRow> all = echo_area_rows(docs);
        bool taken = false;
        for (const EchoAreaRow& r : all) taken = taken || (same_code(r.ftn_network, network) && same_code(r.ftn_tag, tag));
        if (taken) {
          std::string text = fmt::format("{} is already an echo area on {}.", tag, network);
          co_await ui_message_box(s, text, false);
          break;
        }
        std::string how_title = fmt::format("{} on {}", tag, network);
        std::vector<std::string> ways{"Make a new message area", "Use an existing message area"};
        std::optional<size_t> how = co_await ui_pick(s, how_title, ways, 0);
        if (!how) break;
        std::optional<std::pair<size_t, size_t>> used;
        if (*how == 1) {
          std::vector<EchoAreaRow> free;
          for (const EchoAreaRow& r : all)
            if (r.ftn_network.empty()) free.push_back(r);
          if (free.empty()) {
            std::string text = "Every message area is already on a network.";
            co_await ui_message_box(s, text, false);
            break;
          }
          std::vector<std::string> names;
          for (const EchoAreaRow& r : free) names.push_back(r.code);
          std::string pick_title = "Which area";
          std::optional<size_t> which = co_await ui_pick(s, pick_title, names, 0);
          if (!which) break;
          used = std::pair{free[*which].group_index, free[*which].area_index};
        } else {
          te::Table& root = docs.documents.at(docidx::areas).document.root();
          te::ArrayOfTables* groups = root.get_array_of_tables("group");
          if (root.get("group") && !groups) break;  // something else under `group`: nothing is stored
          size_t group = 0;
          if (groups && !groups->empty()) {
            std::vector<std::string> names;
            for (const te::Table& g : *groups) names.push_back(te::toml_value_text(g, "name"));
            std::string pick_title = "In which group";
            std::optional<size_t> which = co_await ui_pick(s, pick_title, names, 0);
            if (!which) break;
            group = *which;
          }
          // The dialogs above may not change the documents, but look again.
          groups = te::toml_array_at_path(root, te::KeyPath().key("group"), true);
          if (!groups) break;
          if (groups->empty()) {
            te::Table g;
            g.insert(te::Key("name"), te::Item(te::PlainValue(network)));
            groups->push_back(std::move(g));
            group = 0;
          }
          std::string code = tag;
          for (int n = 2;; ++n) {
            bool clash = false;
            for (const EchoAreaRow& r : echo_area_rows(docs)) clash = clash || same_code(r.code, code);
            if (!clash) break;
            code = fmt::format("{}-{}", tag, n);
          }
          te::ArrayOfTables* areas = te::toml_array_at_path((*groups)[group], te::KeyPath().key("area"), true);
          if (!areas) break;
          te::Table t;
          t.insert(te::Key("code"), te::Item(te::PlainValue(code)));
          t.insert(te::Key("name"), te::Item(te::PlainValue(tag)));
          areas->push_back(std::move(t));
          used = std::pair{group, areas->size() - 1};
        }
        te::Table* t = area_table(docs, used->first, used->second);
        if (!t) break;
        te::toml_set_keep_decor(*t, "ftn_network", te::PlainValue(network));
        te::toml_set_keep_decor(*t, "ftn_tag", te::PlainValue(tag));
        const te::KeyPath path = area_path(used->first, used->second);
        std::string title = "Echo area " + tag;
        co_await edit_table_fields(s, docs, path, title, kMessageAreaList.fields, kNoChildren, docidx::areas);
        break;
      }
      default: break;
    }
  }
}

}  // namespace kestrove
