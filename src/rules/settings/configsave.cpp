#include "rules/settings/configsave.hpp"

#include <fmt/format.h>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <set>
#include <system_error>

#include "base/text.hpp"
#include "config/theme.hpp"
#include "ftn/links.hpp"
#include "ftn/settings.hpp"
#include "qwk/net.hpp"
#include "rules/access.hpp"

#include "base/charset.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "rules/settings/menus.hpp"
#include "rules/users/userrules.hpp"
#include "base/safewrite.hpp"
#include "config/editlock.hpp"
#include "tomledit/document.hpp"
#include "tomledit/record.hpp"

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

std::vector<size_t> changed_documents(const ConfigDocs& docs) {
  std::vector<size_t> out;
  for (size_t i = 0; i < docs.documents.size(); ++i)
    if (docs.documents[i].changed()) out.push_back(i);
  return out;
}

namespace {

// Runs one file's read and keeps the keys it skipped as warnings naming the
// file and line. A read that fails leaves none: its problem says enough.
template <class F>
auto noting_skipped_keys(std::vector<std::string>* warnings, std::string_view file, F&& read) {
  tomledit::SkippedKeyNotes notes;
  auto result = read();
  if (warnings)
    for (const tomledit::SkippedKey& k : notes.keys())
      warnings->push_back(fmt::format("{}:{}: unknown key {} (skipped)", file, k.line, k.keys));
  return result;
}

// Reads one document into its record; a failure is a problem naming the file.
template <class F>
auto read_doc(const std::optional<std::string>& text, std::string_view name, F&& parse,
              std::vector<std::string>& problems, bool& unreadable, std::vector<std::string>* warnings)
    -> std::optional<decltype(parse(std::string_view()))> {
  if (!text) return std::nullopt;
  try {
    // A value outside what its key allows is a problem, though the file
    // reads: the load leaves the default in its place.
    tomledit::RefusedValueNotes refusals;
    auto read = noting_skipped_keys(warnings, name, [&] { return parse(std::string_view(*text)); });
    for (const tomledit::RefusedValue& r : refusals.values()) problems.push_back(refused_value_text(name, r));
    return read;
  } catch (const std::exception& e) {
    problems.push_back(fmt::format("{}: {}", name, trim_unicode_space(to_error(e).joined())));
    unreadable = true;
    return std::nullopt;
  }
}

}  // namespace

std::optional<std::string> check_access_string(std::string_view text) {
  if (trim_unicode_space(text).empty()) return std::nullopt;
  AccessParseResult parsed = access_parse(text);
  if (!parsed) return fmt::format("That access string doesn't work: {}", parsed.error);
  return std::nullopt;
}

void check_access_field(std::vector<std::string>& problems, std::string_view file,
                        std::string_view label, std::string_view access) {
  auto message = check_access_string(access);
  if (!message) return;
  std::string_view rest = *message;
  constexpr std::string_view lead = "That access string doesn't work: ";
  while (rest.starts_with(lead)) rest.remove_prefix(lead.size());
  problems.push_back(fmt::format("{}: {}: {}", file, label, rest));
}

void check_unique_codes(std::vector<std::string>& problems, std::string_view file,
                        std::string_view kind, const std::vector<std::string>& codes) {
  std::set<std::string> seen;
  for (const std::string& code : codes) {
    if (trim_unicode_space(code).empty()) {
      problems.push_back(fmt::format("{}: a {} has no code", file, kind));
    } else if (!seen.insert(ascii_upper(code)).second) {
      problems.push_back(fmt::format("{}: {} code {} is used twice", file, kind, code));
    }
  }
}

bool is_clock_time(std::string_view t) {
  auto digits = [&](size_t& pos, int max, int& value) {
    size_t n = 0;
    value = 0;
    while (pos < t.size() && n < 2 && t[pos] >= '0' && t[pos] <= '9') {
      value = value * 10 + (t[pos] - '0');
      ++pos;
      ++n;
    }
    return n > 0 && value <= max;
  };
  size_t pos = 0;
  int hour = 0, minute = 0;
  if (!digits(pos, 23, hour)) return false;
  if (pos >= t.size() || t[pos] != ':') return false;
  ++pos;
  if (!digits(pos, 59, minute)) return false;
  return pos == t.size();
}

namespace {

// Network names and hub ids are compared by the Unicode case rules, as the
// mailers compare them.
std::string unicode_case(std::string_view text, bool upper) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), int32_t(text.size())));
  if (upper) u.toUpper(icu::Locale::getRoot());
  else u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

struct QwkConferenceRef {
  std::string hub;
  uint16_t number = 0;
  std::string area;
};

// What each door kind must have filled in, and how the problem names it.
std::optional<std::pair<const std::string*, std::string_view>> door_needs(const Door& d) {
  switch (d.kind) {
    case DoorKind::Dos:
    case DoorKind::Native:
    case DoorKind::Bbslink: return std::pair{&d.command, std::string_view("a command")};
    case DoorKind::Rlogin:
    case DoorKind::Telnet: return std::pair{&d.host, std::string_view("a host")};
    case DoorKind::Builtin: return std::pair{&d.builtin, std::string_view("a built-in program name")};
    case DoorKind::Doorhub: return std::nullopt;
  }
  return std::nullopt;
}

void check_events(const std::vector<Event>& events, std::vector<std::string>& problems) {
  for (const Event& e : events) {
    if (trim_unicode_space(e.name).empty() || trim_unicode_space(e.run).empty()) {
      problems.push_back("kestrove.toml: every timed event needs a name and something to run");
    } else if (e.time.empty()) {
      if (e.every_minutes == 0)
        problems.push_back(fmt::format("kestrove.toml: event {} needs a time or every_minutes", e.name));
    } else if (!is_clock_time(e.time)) {
      problems.push_back(fmt::format("kestrove.toml: event {}: {}", e.name,
                                     "Enter a time as HH:MM (24-hour), or leave it empty."));
    }
  }
  // The scheduler keeps each event's last run under its name: a second
  // event of the same name would never run.
  std::set<std::string> names;
  for (const Event& e : events) {
    if (trim_unicode_space(e.name).empty()) continue;
    if (!names.insert(ascii_upper(e.name)).second)
      problems.push_back(fmt::format("kestrove.toml: event name {} is used twice", e.name));
  }
}

}  // namespace

std::vector<std::string> check_config_documents(const fs::path& folder,
                                                const std::vector<std::optional<std::string>>& texts,
                                                const std::optional<std::vector<Menu>>& menus,
                                                std::vector<std::string>* warnings) {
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
  // 1: the four main documents.
  if (auto m = read_doc(text(0), "kestrove.toml", parse_main_toml, problems, unreadable, warnings)) c.main = std::move(*m);
  else c.main = default_config();
  if (auto a = read_doc(text(1), "areas.toml", parse_areas_toml, problems, unreadable, warnings)) c.groups = std::move(a->group);
  if (auto f = read_doc(text(2), "files.toml", parse_files_toml, problems, unreadable, warnings))
    c.file_areas = std::move(f->area);
  if (auto d = read_doc(text(3), "doors.toml", parse_doors_toml, problems, unreadable, warnings))
    c.door_sections = std::move(d->section);

  // 2: ftn.toml, read and checked by the mailer's own rules.
  std::vector<std::string> networks;
  if (text(4)) {
    try {
      ftn::FtnConfig ftn = noting_skipped_keys(warnings, "ftn.toml", [&] { return ftn::ftn_config_parse(*text(4)); });
      ftn::ftn_config_check(ftn);
      for (const auto& n : ftn.network) networks.push_back(unicode_case(n.name, false));
    } catch (const std::exception& e) {
      problems.push_back(fmt::format("ftn.toml: {}", trim_unicode_space(e.what())));
    }
  }

  // 3: qwk.toml; its error text is kept as the library writes it.
  std::vector<std::string> hubs;
  std::vector<QwkConferenceRef> conferences;
  if (text(5)) {
    try {
      qwk::QwkConfig qwk = noting_skipped_keys(warnings, "qwk.toml", [&] { return qwk::qwk_config_parse(*text(5)); });
      for (const auto& h : qwk.hub) {
        hubs.push_back(unicode_case(h.id, true));
        for (const auto& conf : h.conference) conferences.push_back({h.id, conf.number, conf.area});
      }
    } catch (const qwk::QwkError& e) {
      problems.push_back("qwk.toml: " + qwk::qwk_error_fmt(e));
    } catch (const std::exception& e) {
      problems.push_back(fmt::format("qwk.toml: {}", e.what()));
    }
  }

  // 4: the rules across files need all four main documents.
  if (unreadable) return problems;

  // 5
  if (auto p = config_problem(c)) problems.push_back(*p);

  // 6: access strings.
  check_access_field(problems, "kestrove.toml", "[bbs] poll_access", c.main.bbs.poll_access);
  for (const Group& g : c.groups) {
    check_access_field(problems, "areas.toml", fmt::format("group {} access", g.name), g.access);
    for (const Area& a : g.area) {
      check_access_field(problems, "areas.toml", fmt::format("area {} read access", a.code), a.read_access);
      check_access_field(problems, "areas.toml", fmt::format("area {} post access", a.code), a.post_access);
      check_access_field(problems, "areas.toml", fmt::format("area {} moderated", a.code), a.moderated);
    }
  }
  for (const FileArea& f : c.file_areas) {
    check_access_field(problems, "files.toml", fmt::format("area {} download access", f.code), f.download_access);
    check_access_field(problems, "files.toml", fmt::format("area {} upload access", f.code), f.upload_access);
  }
  for (const DoorSection& s : c.door_sections) {
    check_access_field(problems, "doors.toml", fmt::format("section {} access", s.code), s.access);
    for (const Door& d : s.door)
      check_access_field(problems, "doors.toml", fmt::format("door {} access", d.code), d.access);
  }

  // 7: codes.
  std::vector<std::string> codes;
  for (const FileArea& f : c.file_areas) codes.push_back(f.code);
  check_unique_codes(problems, "files.toml", "file area", codes);
  codes.clear();
  for (const DoorSection& s : c.door_sections) codes.push_back(s.code);
  check_unique_codes(problems, "doors.toml", "door section", codes);
  codes.clear();
  for (const Group& g : c.groups)
    for (const Area& a : g.area) codes.push_back(a.code);
  check_unique_codes(problems, "areas.toml", "message area", codes);

  // 8: message areas against the networks.
  for (const Group& g : c.groups) {
    for (const Area& a : g.area) {
      if (!a.ftn_network.empty()) {
        const std::string name = unicode_case(a.ftn_network, false);
        if (std::find(networks.begin(), networks.end(), name) == networks.end())
          problems.push_back(fmt::format("areas.toml: area {} names FidoNet network {}, which isn't in ftn.toml",
                                         a.code, a.ftn_network));
        if (trim_unicode_space(a.ftn_tag).empty())
          problems.push_back(fmt::format("areas.toml: area {} is on {} but has no echo tag", a.code, a.ftn_network));
      }
      if (!a.qwk_hub.empty()) {
        const std::string id = unicode_case(a.qwk_hub, true);
        if (std::find(hubs.begin(), hubs.end(), id) == hubs.end())
          problems.push_back(
              fmt::format("areas.toml: area {} names QWK hub {}, which isn't in qwk.toml", a.code, a.qwk_hub));
      }
    }
  }

  // 9: QWK conferences against the message areas, switched-off hubs too.
  for (const QwkConferenceRef& r : conferences) {
    if (!find_area(c, r.area))
      problems.push_back(fmt::format("qwk.toml: hub {} conference {} names area {}, which isn't in areas.toml", r.hub,
                                     r.number, r.area));
  }

  // 10: what each door kind needs.
  for (const DoorSection& s : c.door_sections)
    for (const Door& d : s.door)
      if (auto need = door_needs(d); need && trim_unicode_space(*need->first).empty())
        problems.push_back(fmt::format("doors.toml: door {} needs {}", d.code, need->second));

  // 11: timed events; 12: new-user questions.
  check_events(c.main.event, problems);
  for (std::string& p : check_newuser_questions(c.main.newuser_question)) problems.push_back(std::move(p));

  // 13: the theme is loaded only to see that it can be.
  try {
    (void)noting_skipped_keys(warnings, fmt::format("themes/{}/theme.toml", trim_unicode_space(c.main.bbs.theme)),
                              [&] { return load_theme(c); });
  } catch (const std::exception& e) {
    problems.push_back("kestrove.toml: " + to_error(e).joined());
  }

  // 14
  if (std::any_of(c.main.validation.begin(), c.main.validation.end(),
                  [](const ValidationSet& v) { return v.level > kMaxUserLevel; }))
    problems.push_back("kestrove.toml: validation set levels go up to 99");

  // 15: the menus; a menus.toml that cannot be read ends the check.
  std::vector<Menu> checked;
  if (menus) {
    checked = *menus;
  } else {
    try {
      checked = noting_skipped_keys(warnings, "menus.toml", [&] { return load_menus(c); });
    } catch (const std::exception& e) {
      problems.push_back(to_error(e).joined());
      return problems;
    }
  }
  for (std::string& p : validate_menus(checked, c)) problems.push_back(std::move(p));

  // 16: doors that open a menu.
  constexpr std::string_view menu_lead = "menu:";
  for (const DoorSection& s : c.door_sections) {
    for (const Door& d : s.door) {
      std::string_view builtin = trim_unicode_space(d.builtin);
      if (!builtin.starts_with(menu_lead)) continue;
      std::string_view rest = builtin.substr(menu_lead.size());
      if (!find_menu(checked, rest))
        problems.push_back(fmt::format("doors.toml: door {} opens menu {}, which isn't in {}", d.code, rest,
                                       "menus.toml"));
    }
  }
  return problems;
}

std::vector<std::string> check_config_folder(const fs::path& folder, std::vector<std::string>* warnings) {
  ConfigDocs docs;
  try {
    docs = load_config_documents(folder);
  } catch (const std::exception& e) {
    return {to_error(e).joined()};
  }
  return check_config_documents(folder, render_config_documents(docs), std::nullopt, warnings);
}

namespace {

// Whether the file still holds what the document was read from (or, for a
// document of a file that wasn't there, is still missing). A file that does
// not read now throws: the editor is told why, not that it was changed.
bool unchanged_on_disk(const fs::path& file, const ConfigDoc& d) {
  const std::optional<std::string> now = read_settings_file(file);
  if (!d.on_disk) return !now.has_value();
  if (!now) return false;
  if (*now == d.saved_text) return true;
  try {
    return tomledit::Document::parse(*now).render() == d.saved_text;
  } catch (const std::exception&) {
    return false;  // a file that no longer parses is not what was read
  }
}

// Files holding passwords are made readable by the owner alone.
bool holds_secrets(std::string_view name) { return name == "ftn.toml" || name == "qwk.toml"; }

}  // namespace

TomlSaveOutcome save_toml_with_backup(ConfigDocs& docs, const fs::path& backup_folder,
                                      const std::optional<std::vector<Menu>>& menus) {
  TomlSaveOutcome out;
  out.problems = check_config_documents(docs.folder, render_config_documents(docs), menus);
  if (!out.problems.empty()) return out;
  // Every writer of the settings files takes this lock, so the look at the
  // files and their replacement are one step against the others.
  std::lock_guard edit(settings_edit_mutex());
  struct Pending {
    ConfigDoc* doc;
    fs::path file;
    fs::path temp;
    std::string text;
  };
  std::vector<Pending> pending;
  for (ConfigDoc& d : docs.documents) {
    if (!d.changed()) continue;
    const fs::path file = docs.folder / d.name;
    bool unchanged = false;
    try {
      unchanged = unchanged_on_disk(file, d);
    } catch (const std::exception& e) {
      out.problems.push_back(fmt::format("{}: could not be read to compare before saving: {}; nothing was saved",
                                         d.name, trim_unicode_space(to_error(e).joined())));
      return out;
    }
    if (!unchanged) {
      out.problems.push_back(fmt::format(
          "{}: changed on disk since it was read (by another editor or the mailer); nothing was saved", d.name));
      return out;
    }
    pending.push_back(Pending{&d, file, fs::path(file.string() + ".new"), d.document.render()});
  }
  // Every backup copy and every new text is on disk before the first file is
  // replaced: a failure here changes no settings file.
  const std::string stamp = backup_stamp();
  size_t temps = 0;
  auto drop_temps = [&] {
    std::error_code ec;
    for (size_t i = 0; i < temps; ++i) fs::remove(pending[i].temp, ec);
  };
  for (Pending& p : pending) {
    try {
      std::error_code ec;
      fs::perms mode = holds_secrets(p.doc->name) ? fs::perms(0600) : fs::perms(0640);
      const fs::file_status st = fs::status(p.file, ec);
      if (!ec && fs::exists(st)) {
        // Kept as it was, less any bits for other users: every settings
        // file may hold a password (kestrove.toml holds several).
        mode = st.permissions() & fs::perms::mask & ~fs::perms::others_all;
        backup_copy(p.file, backup_folder, p.doc->name + "." + stamp);
      }
      write_temp_file(p.temp, p.text, mode);
      ++temps;
    } catch (const std::exception& e) {
      drop_temps();
      out.problems.push_back(fmt::format("{}: could not write: {}", p.doc->name, to_error(e).joined()));
      return out;
    }
  }
  for (size_t i = 0; i < pending.size(); ++i) {
    Pending& p = pending[i];
    try {
      rename_into_place(p.temp, p.file);
    } catch (const std::exception& e) {
      std::error_code ec;
      for (size_t j = i; j < pending.size(); ++j) fs::remove(pending[j].temp, ec);
      out.problems.push_back(fmt::format("{}: could not write: {}", p.doc->name, to_error(e).joined()));
      return out;
    }
    p.doc->saved_text = std::move(p.text);
    p.doc->on_disk = true;
    out.written.push_back(p.doc->name);
  }
  return out;
}

}  // namespace kestrove
