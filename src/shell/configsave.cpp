#include "shell/configsave.hpp"

#include <fmt/format.h>

#include <system_error>

#include "base/charset.hpp"
#include "base/clock.hpp"
#include "term/display.hpp"
#include "base/error.hpp"
#include "shell/menus.hpp"
#include "base/safewrite.hpp"

namespace fs = std::filesystem;

namespace kestrove {

std::string backup_stamp() { return format_local_time(now_unix(), "%Y%m%d-%H%M%S"); }

std::vector<std::optional<std::string>> render_config_documents(const ConfigDocs& docs) {
  std::vector<std::optional<std::string>> texts;
  for (const ConfigDoc& d : docs.documents) {
    if (!d.on_disk && d.document.root().empty()) texts.emplace_back(std::nullopt);
    else texts.emplace_back(d.document.render());
  }
  return texts;
}

namespace {

// Reads one document into its record; a failure is a problem naming the file.
template <class F>
auto read_doc(const std::optional<std::string>& text, std::string_view name, F&& parse,
              std::vector<std::string>& problems, bool& unreadable)
    -> std::optional<decltype(parse(std::string_view()))> {
  if (!text) return std::nullopt;
  try {
    return parse(std::string_view(*text));
  } catch (const std::exception& e) {
    problems.push_back(fmt::format("{}: {}", name, trim_unicode_space(to_error(e).joined())));
    unreadable = true;
    return std::nullopt;
  }
}

}  // namespace

std::vector<std::string> check_config_documents(const fs::path& folder,
                                                const std::vector<std::optional<std::string>>& texts,
                                                const std::optional<std::vector<Menu>>& menus) {
  std::vector<std::string> problems;
  auto text = [&](size_t i) -> const std::optional<std::string>& {
    static const std::optional<std::string> none;
    return i < texts.size() ? texts[i] : none;
  };
  bool unreadable = false;
  Config c;
  std::error_code ec;
  c.home = fs::absolute(folder, ec);
  if (ec) c.home = folder;
  if (auto m = read_doc(text(0), "kestrove.toml", parse_main_toml, problems, unreadable)) c.main = std::move(*m);
  else c.main = default_config();
  if (auto a = read_doc(text(1), "areas.toml", parse_areas_toml, problems, unreadable)) c.groups = std::move(a->group);
  if (auto f = read_doc(text(2), "files.toml", parse_files_toml, problems, unreadable))
    c.file_areas = std::move(f->area);
  if (auto d = read_doc(text(3), "doors.toml", parse_doors_toml, problems, unreadable))
    c.door_sections = std::move(d->section);
  if (unreadable) return problems;
  if (auto p = config_problem(c)) problems.push_back(*p);
  std::vector<Menu> checked;
  if (menus) {
    checked = *menus;
  } else {
    try {
      checked = load_menus(c);
    } catch (const std::exception& e) {
      problems.push_back(to_error(e).joined());
      return problems;
    }
  }
  for (std::string& p : validate_menus(checked, c)) problems.push_back(std::move(p));
  return problems;
}

TomlSaveOutcome save_toml_with_backup(ConfigDocs& docs, const fs::path& backup_folder,
                                      const std::optional<std::vector<Menu>>& menus) {
  TomlSaveOutcome out;
  out.problems = check_config_documents(docs.folder, render_config_documents(docs), menus);
  if (!out.problems.empty()) return out;
  const std::string stamp = backup_stamp();
  for (ConfigDoc& d : docs.documents) {
    if (!d.changed()) continue;
    const fs::path file = docs.folder / d.name;
    const std::string text = d.document.render();
    try {
      std::error_code ec;
      if (fs::exists(fs::symlink_status(file, ec))) backup_copy(file, backup_folder, d.name + "." + stamp);
      write_file_safely(file, text);
    } catch (const std::exception& e) {
      out.problems.push_back(fmt::format("{}: could not write: {}", d.name, to_error(e).joined()));
      return out;
    }
    d.saved_text = text;
    d.on_disk = true;
    out.written.push_back(d.name);
  }
  return out;
}

}  // namespace kestrove
