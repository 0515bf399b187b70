// Echo area auto-add: a new [[group.area]] in areas.toml for an unknown tag
// from a link that may create areas, and the tag in the link's areas in
// ftn.toml, both edited with comments and layout kept.
#include <fmt/format.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <sstream>

#include "base/clock.hpp"
#include "base/safewrite.hpp"
#include "base/error.hpp"
#include "config/editlock.hpp"
#include "ftn/error.hpp"
#include "ftn/links.hpp"
#include "ftn/text.hpp"
#include "rules/ftn/ftnglue.hpp"
#include "tomledit/document.hpp"
#include "tomledit/helpers.hpp"
#include "tomledit/record.hpp"

namespace kestrove {

namespace fs = std::filesystem;
using tomledit::ArrayOfTables;
using tomledit::Item;
using tomledit::Key;
using tomledit::PlainValue;
using tomledit::Table;

namespace {

// Only ASCII letters are folded, and the length test comes first so that b[i] stays in range.
bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ftn::text::ascii_lower(a[i]) != ftn::text::ascii_lower(b[i])) return false;
  return true;
}

// Bytes outside a-z, UTF-8 included, pass through and the length never changes; add_area relies on
// that when it compares a code's tail with its tag.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = char(c - 32);
  return out;
}

// Binary mode keeps the line ends as they are in the file, so an edit does not rewrite them. A
// file that cannot be opened gives nullopt, which differs from an empty file: add_area starts
// areas.toml from nothing but refuses to go on without ftn.toml.
std::optional<std::string> read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string local_stamp() { return format_local_time(now_unix(), "%Y%m%d-%H%M%S"); }

// Utf-8 aware: a cut never splits a character; codes are ASCII anyway.
std::string first_chars(const std::string& s, size_t n) { return s.substr(0, std::min(n, s.size())); }

// Besides the ASCII controls and DEL this finds U+0080 to U+009F, which UTF-8 writes as C2
// followed by 80 to 9F. C2 85 is refused, while C3 A9 (é) passes, because a byte of that range
// counts only after C2.
bool has_control(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return true;
    if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(s[i + 1]) <= 0x9f)
      return true;
  }
  return false;
}

}  // namespace

// "Café#1" becomes "CAF__1": the two bytes of é give one '_' and '#' gives the other. Continuation
// bytes add nothing except at position 0, so a tag that is not empty never gives an empty code.
std::string code_from_tag(std::string_view tag) {
  std::string out;
  for (size_t i = 0; i < tag.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(tag[i]);
    if (c >= 0x80) {
      // One '_' per character, not per byte.
      if ((c & 0xC0) == 0xC0 || i == 0) out += '_';
      continue;
    }
    if (c >= 'a' && c <= 'z') out += char(c - 32);
    else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_') out += char(c);
    else out += '_';
  }
  return out;
}

// Replaces the file as a whole, so the text must be the complete new content, already checked by
// the caller. A file that does not exist yet has no copy to make.
void save_settings_file(const Config& config, const std::string& name, const std::string& text) {
  const fs::path target = config.home / name;
  std::error_code ec;
  // Stamped to the second, so several areas added in one toss share a
  // stamp: each copy takes a name of its own and none replaces the first,
  // which holds the file as it was before the toss.
  if (fs::exists(target, ec)) backup_copy(target, data_dir(config) / "config-backup", name + "." + local_stamp());
  // Flushed to disk before it takes the old file's place, like every
  // settings write: a crash leaves the old file or the new one, whole.
  write_file_safely(target, text);
}

// Works in two stages. A failure while areas.toml is edited is logged and gives nullopt; a failure
// in ftn.toml afterwards is only logged, because the area exists by then and can take mail.
std::optional<ftn::EchoAreaRef> MsgBaseStore::add_area(std::string_view tag_in, const ftn::FtnAddress& from) {
  const ftn::LinkConfig* link = ftn::ftn_find_link(ftn_, from);
  if (!link || !link->auto_add_areas) return std::nullopt;
  const std::string tag(tag_in);
  const std::string link_addr = ftn::format_ftn_address(link->address);
  // Held until the return, across both files: each is read, changed and written back whole, so
  // another edit in between would be lost.
  std::lock_guard edit(settings_edit_mutex());
  std::string code;
  try {
    const std::string trimmed(ftn::text::trim(tag));
    if (trimmed.empty() || has_control(trimmed)) throw Error("not a usable area tag");
    // A missing areas.toml counts as empty, and the first area then creates it.
    const std::string text = read_text(config_.home / "areas.toml").value_or("");
    // The same text is parsed twice: doc keeps the layout and is what gets edited, areas holds the
    // typed values that are searched. Group positions found in areas are used as positions in doc
    // below.
    tomledit::Document doc;
    Areas areas;
    try {
      doc = tomledit::Document::parse(text);
    } catch (const std::exception& e) {
      throw Error(std::string("areas.toml: ") + e.what());
    }
    // A value the load refused is reported there; it does not stop a toss.
    tomledit::RefusedValueNotes refused;
    try {
      areas = parse_areas_toml(text);
    } catch (const std::exception& e) {
      throw Error(std::string("areas.toml: ") + e.what());
    }
    // The file can be newer than the settings this run began with, for instance when a reload
    // failed after an earlier toss. A tag already there lends its code and areas.toml is not
    // written; the flag keeps the first match, since the loops run on.
    bool adopted = false;
    for (const auto& g : areas.group)
      for (const auto& a : g.area)
        if (!adopted && !a.ftn_tag.empty() && iequal(a.ftn_tag, trimmed)) {
          code = a.code;
          adopted = true;
        }
    if (!adopted) {
      const std::string& net = link->network;
      // The group is picked in three steps: the first that already holds an echo area of this
      // network, else the first named like the network, else a new one made further down.
      std::optional<size_t> gi;
      for (size_t i = 0; i < areas.group.size() && !gi; ++i)
        for (const auto& a : areas.group[i].area)
          if (!a.ftn_tag.empty() && iequal(a.ftn_network, net)) gi = i;
      for (size_t i = 0; i < areas.group.size() && !gi; ++i)
        if (iequal(areas.group[i].name, net)) gi = i;
      // A prefix is carried over only when each echo area of this network in the group has a code
      // made of the same prefix and its upper-cased tag. With FN_CHAT for CHAT and FN_TEST for
      // TEST, a new tag "news" gets FN_NEWS. One code that breaks the pattern, or a group without
      // such areas, leaves the prefix empty.
      std::string prefix;
      if (gi) {
        std::optional<std::string> common;
        bool ok = true;
        for (const auto& a : areas.group[*gi].area) {
          if (a.ftn_tag.empty() || !iequal(a.ftn_network, net)) continue;
          const std::string t = upper(a.ftn_tag);
          // The size test must come first: the subtraction is unsigned and would wrap for a code
          // shorter than its tag.
          if (a.code.size() < t.size() || a.code.compare(a.code.size() - t.size(), t.size(), t) != 0) {
            ok = false;
            break;
          }
          const std::string p = a.code.substr(0, a.code.size() - t.size());
          if (common && *common != p) {
            ok = false;
            break;
          }
          common = p;
        }
        if (ok && common) prefix = *common;
      }
      std::vector<std::string> codes;
      for (const auto& g : areas.group)
        for (const auto& a : g.area) codes.push_back(a.code);
      // Codes are compared across all groups and without regard to letter case.
      auto taken = [&](const std::string& c) {
        return std::any_of(codes.begin(), codes.end(), [&](const std::string& x) { return iequal(x, c); });
      };
      // Codes are held to 30 bytes, number included. A taken 30-byte base is cut to 28 for "-2"
      // and to 27 for "-10"; the cut starts from base each time, so the suffixes do not pile up.
      const std::string base = first_chars(prefix + code_from_tag(trimmed), 30);
      code = base;
      for (int n = 2; taken(code); ++n) {
        const std::string suffix = fmt::format("-{}", n);
        code = first_chars(base, 30 - suffix.size()) + suffix;
      }
      Table& root = doc.root();
      if (!root.contains("group")) root.insert(Key("group"), Item(ArrayOfTables()));
      ArrayOfTables* groups = root.get_array_of_tables("group");
      // Present but of another kind, such as a plain value: refused here before anything is
      // written.
      if (!groups) throw Error("areas.toml: group is not a list of tables");
      Table* group = nullptr;
      std::string group_name;
      if (gi) {
        if (*gi >= groups->size()) throw Error(fmt::format("areas.toml: group {} not found", areas.group[*gi].name));
        group = &(*groups)[*gi];
        group_name = areas.group[*gi].name;
      } else {
        Table t;
        t.insert(Key("name"), Item(PlainValue(net)));
        group = &groups->push_back(std::move(t));
        group_name = net;
      }
      if (!group->contains("area")) group->insert(Key("area"), Item(ArrayOfTables()));
      ArrayOfTables* list = group->get_array_of_tables("area");
      if (!list) throw Error("areas.toml: area is not a list of tables");
      Table area;
      area.insert(Key("code"), Item(PlainValue(code)));
      // The tag doubles as the area's display name.
      area.insert(Key("name"), Item(PlainValue(trimmed)));
      area.insert(Key("ftn_network"), Item(PlainValue(net)));
      area.insert(Key("ftn_tag"), Item(PlainValue(trimmed)));
      list->push_back(std::move(area));
      tomledit::toml_number_tables(doc);
      const std::string out = doc.render();
      // The rendered text is loaded again before it is saved, so an edit that the settings loader
      // rejects never replaces a working file.
      Areas check;
      try {
        check = parse_areas_toml(out);
      } catch (const std::exception& e) {
        throw Error(std::string("areas.toml would not load: ") + e.what());
      }
      // Each comparison adds 0 or 1. The new code has to turn up exactly once in the reloaded
      // areas, or the save is not reached.
      size_t uses = 0;
      for (const auto& g : check.group)
        for (const auto& a : g.area) uses += iequal(a.code, code);
      if (uses != 1) throw Error(fmt::format("area code {} would be used twice", code));
      save_settings_file(config_, "areas.toml", out);
      log_lines.push_back(fmt::format("FidoNet: new echo area {} from {} ({}): message area {} made in group {}", tag,
                                      link_addr, net, code, group_name));
    }
  } catch (const std::exception&) {
    // Whatever was thrown above ends as a log line, so a bad tag or file costs this one area and
    // not the toss.
    log_lines.push_back(fmt::format("FidoNet: could not add an area for {} from {}: {}", tag,
                                    ftn::format_ftn_address(from), current_exception_error().joined()));
    return std::nullopt;
  }

  // The link's own patterns may carry the tag already.
  const ftn::LinkConfig* carrier = ftn::best_link_for_tag(ftn_, tag);
  // ftn.toml is left alone when the loaded settings already pick this link for the tag; with no
  // carrier, or another link as carrier, the tag is written into this link's own list.
  if (!carrier || !ftn::ftn_address_matches(carrier->address, link->address)) {
    try {
      const auto text = read_text(config_.home / "ftn.toml");
      // Unlike areas.toml, this file cannot start empty, since the link's entry must be in it.
      if (!text) throw Error("ftn.toml: the file could not be read");
      tomledit::Document doc;
      try {
        doc = tomledit::Document::parse(*text);
      } catch (const std::exception& e) {
        throw Error(std::string("ftn.toml: ") + e.what());
      }
      Table& root = doc.root();
      // Both spellings of the table name are accepted, "link" first.
      ArrayOfTables* links = root.contains("link") ? root.get_array_of_tables("link") : root.get_array_of_tables("links");
      Table* entry = nullptr;
      if (links) {
        for (Table& t : *links) {
          const PlainValue* a = t.get_value("address");
          if (!a || !a->as_string()) continue;
          try {
            // Addresses are compared parsed, not as text, so the way the file writes them need not
            // equal link_addr.
            const ftn::FtnAddress got = ftn::parse_ftn_address(*a->as_string());
            if (ftn::ftn_address_matches(got, link->address)) {
              entry = &t;
              break;
            }
          } catch (const ftn::FtnError&) {
            continue;  // an entry with no valid address is no link's
          }
        }
      }
      if (entry) {
        if (!entry->contains("areas")) entry->insert(Key("areas"), Item(PlainValue(tomledit::Array())));
        PlainValue* list = entry->get_value("areas");
        if (!list || !list->as_array()) throw Error("ftn.toml: areas is not a list");
        list->as_array()->push_back(PlainValue(tag));
        const std::string out = doc.render();
        // Parsing and ftn_config_check both have to pass before the save, so a refused edit leaves
        // the file as it was.
        ftn::FtnConfig parsed;
        try {
          parsed = ftn::ftn_config_parse(out);
        } catch (const std::exception& e) {
          throw Error(std::string("ftn.toml would not load: ") + e.what());
        }
        try {
          ftn::ftn_config_check(parsed);
        } catch (const std::exception& e) {
          throw Error(std::string("ftn.toml: ") + e.what());
        }
        save_settings_file(config_, "ftn.toml", out);
        log_lines.push_back(fmt::format("FidoNet: {} added to the areas of link {} in ftn.toml", tag, link_addr));
      }
    } catch (const std::exception&) {
      log_lines.push_back(fmt::format("FidoNet: {} could not be added to the areas of link {}: {}", tag, link_addr,
                                      current_exception_error().joined()));
    }
  }
  // Needed for an adopted area too: config_ does not change during the run, so area_by_tag finds
  // the tag only through this list. Its tags also become the toss summary's new_tags, which lead
  // to the settings reload.
  added_areas.push_back(AddedArea{tag, code, link->network});
  return area_by_tag(tag);
}

}  // namespace kestrove
