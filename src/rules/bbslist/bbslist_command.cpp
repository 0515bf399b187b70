/*
 * Picks the subcommand out of the argument words, runs it on the stored list of systems, and
 * reports to the caller's stream or by throwing Error. Listing and exporting load the list afresh
 * from the database, and both pass services through normalize_service, so one without a usable
 * address is left out of either result. The export is built as one complete string before anything
 * is written, then printed or moved into place through a temporary file. Importing and publishing
 * are done elsewhere; only their outcome is put into words here.
 */
#include "rules/bbslist/bbslist_command.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "base/charset.hpp"
#include "base/fsutil.hpp"
#include "base/text.hpp"
#include "rules/bbslist/bbslist_import.hpp"
#include "rules/bbslist/bbslist_own.hpp"
#include "rules/bbslist/bbslist_publish.hpp"

namespace kestrove {

namespace {

// Padded with spaces or cut to `width` characters.
std::string fit_left(std::string_view s, size_t width) {
  // Counts decoded characters, not bytes, so a multi-byte letter takes one column and is never cut
  // in half. The loop stops with n at most `width`, which keeps the subtraction in the padding
  // from wrapping.
  std::string out;
  size_t pos = 0, n = 0;
  while (pos < s.size() && n < width) {
    utf8_append(out, utf8_next(s, pos));
    ++n;
  }
  out.append(width - n, ' ');
  return out;
}

// Pads on the left, so "ssh" at width 6 becomes three spaces and "ssh". Text that is too long
// keeps its beginning, not its end.
std::string fit_right(std::string_view s, size_t width) {
  std::string cut = fit_left(s, width);
  size_t len = utf8_length(s);
  if (len >= width) return cut;
  return std::string(width - len, ' ') + std::string(s);
}

// Section titles in the export stand between square brackets, so a "]" inside a name would end the
// title early.
std::string brackets_to_parens(std::string s) {
  for (char& c : s) {
    if (c == '[') c = '(';
    else if (c == ']') c = ')';
  }
  return s;
}

bool has_arg(const std::vector<std::string>& args, std::string_view a) {
  return std::find(args.begin(), args.end(), a) != args.end();
}

// Lower ranks sort first; the comparison ignores case, and an unknown protocol gets 3, behind all
// the known ones.
int protocol_rank(std::string_view protocol, bool telnet_only) {
  static const char* const normal[] = {"ssh", "telnet", "rlogin"};
  static const char* const telnet_first[] = {"telnet", "rlogin", "ssh"};
  const char* const* order = telnet_only ? telnet_first : normal;
  for (int i = 0; i < 3; ++i)
    if (ascii_iequals(protocol, order[i])) return i;
  return 3;
}

// Local time with its numeric offset after "GMT", for example "GMT+0100" one hour east.
std::string local_date() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[96];
  std::strftime(buf, sizeof buf, "%a %b %d %Y %H:%M:%S GMT%z", &tm);
  return buf;
}

void list_output(const Db& db, std::ostream& out) {
  auto list = load_bbs_list(db);
  for (const auto& r : list) {
    const Entry& e = r.entry;
    out << fit_left(e.name, 30) << ' ' << fit_left(e.location, 24) << ' ' << fit_left(e.software, 12)
        << ' ' << entry_address(e) << '\n';
  }
  out << list.size() << (list.size() == 1 ? " system" : " systems") << ".\n";
}

// Writes a neighbouring ".tmp" file first and renames it over the target, so a failed write leaves
// the old file as it was. The inner block closes the stream before the rename.
void write_file_replacing(const std::string& file, const std::string& text) {
  const std::string tmp = file + ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    if (f) f.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (f) f.flush();
    if (!f) {
      std::error_code ec(errno, std::generic_category());
      throw Error(ec.message()).with("writing " + tmp);
    }
  }
  std::error_code ec;
  std::filesystem::rename(tmp, file, ec);
  if (ec) throw Error(ec.message()).with("writing " + file);
}

}  // namespace

Error bbslist_usage_error() {
  return Error::usage("kestrove bbslist import | list | publish [--force] | export syncterm [--telnet-only] [-o FILE]");
}

// An address that is callable as it stands is returned unchanged along with the stored port.
// Otherwise the text after the last colon must be a port from 1 to 65535, and it replaces the
// stored one: "host:2323" with port 23 gives "host" and 2323. A leading "+" on the port is
// dropped, and a host that still contains a colon is refused.
std::optional<Service> normalize_service(const Service& s) {
  if (!ascii_iequals(s.protocol, "ssh") && !ascii_iequals(s.protocol, "rlogin") &&
      !ascii_iequals(s.protocol, "telnet"))
    return std::nullopt;
  Service r = s;
  if (is_callable_address(s.address)) return r;
  size_t colon = s.address.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string_view host = std::string_view(s.address).substr(0, colon);
  std::string_view port = std::string_view(s.address).substr(colon + 1);
  if (!port.empty() && port.front() == '+') port.remove_prefix(1);
  auto n = parse_digits(port);
  if (!n || *n < 1 || *n > 65535) return std::nullopt;
  if (host.find(':') != std::string_view::npos || !is_callable_address(host)) return std::nullopt;
  r.address = std::string(host);
  r.port = static_cast<uint16_t>(*n);
  return r;
}

std::string entry_address(const Entry& e) {
  for (const char* proto : {"telnet", "rlogin", "ssh"}) {
    for (const auto& s : e.services) {
      if (!ascii_iequals(s.protocol, proto)) continue;
      auto n = normalize_service(s);
      if (!n) continue;
      std::string text = n->address;
      if (n->port != 0 && n->port != default_port(n->protocol)) text += ":" + std::to_string(n->port);
      if (std::string_view(proto) != "telnet") text = std::string(proto) + "://" + text;
      return text;
    }
  }
  return "";
}

std::string syncterm_export(const std::vector<StoredEntry>& list, const std::string& bbs_name,
                            const std::string& date, bool telnet_only) {
  std::string out = "; Exported from " + clean_text(bbs_name, 60) + " on " + date + "\n\n";
  // Titles taken so far across the whole list, not per system, since two systems may share a name.
  std::vector<std::string> used;
  const auto is_used = [&](const std::string& n) { return std::find(used.begin(), used.end(), n) != used.end(); };
  for (const auto& row : list) {
    const Entry& e = row.entry;
    const std::string base = brackets_to_parens(e.name);
    std::vector<Service> svcs;
    for (const auto& s : e.services)
      if (auto n = normalize_service(s)) svcs.push_back(std::move(*n));
    // The sort is stable, so services of the same protocol keep their stored order, and the first
    // one after sorting gets the plain system name as its title.
    std::stable_sort(svcs.begin(), svcs.end(), [&](const Service& a, const Service& b) {
      return protocol_rank(a.protocol, telnet_only) < protocol_rank(b.protocol, telnet_only);
    });
    for (size_t k = 0; k < svcs.size(); ++k) {
      const Service& s = svcs[k];
      const std::string padded = fit_left(base, 23) + " " + fit_right(s.protocol, 6);
      std::string candidate = k == 0 ? base : padded;
      // A taken title is made distinct by the description or, without one, by the port. A second
      // telnet service on port 2323 thus gets the name in 24 columns, a space and " 2323". All the
      // padded forms come to 30 characters.
      if (is_used(candidate)) {
        if (!s.description.empty())
          candidate = fit_left(base, 20) + fit_right(brackets_to_parens(s.description), 10);
        else if (s.port != 0)
          candidate = fit_left(base, 24) + " " + fmt::format("{:>5}", s.port);
      }
      // Still taken, so the service is left out rather than written under a duplicate title.
      if (is_used(candidate)) continue;
      used.push_back(candidate);
      // The protocol form is reserved even when the plain name was used, so a second service of
      // the same protocol has to take the description or port form.
      used.push_back(padded);
      out += "[" + candidate + "]\n\tConnectionType=" + s.protocol + "\n\tAddress=" + s.address + "\n";
      if (s.port != 0) out += "\tPort=" + std::to_string(s.port) + "\n";
      std::string desc = ascii_upper(s.description);
      if (desc.rfind("PETSCII", 0) == 0 || desc.rfind("COMMODORE", 0) == 0)
        out += std::string("\tScreenMode=") + (desc.find("80") != std::string::npos ? "C128-80col" : "C64") +
               "\n\tNoStatus=true\n";
      if (k == 0 && !e.description.empty()) {
        std::string joined;
        for (size_t i = 0; i < e.description.size(); ++i) {
          if (i) joined += ' ';
          joined += e.description[i];
        }
        out += "\tComment=" + joined + "\n";
      }
      out += "\n";
      // Reached only after a section was written, so a system gets at most one. Telnet merely
      // ranks first here: a system without it still gets its rlogin or ssh service.
      if (telnet_only) break;
    }
  }
  return out;
}

void bbslist_command(const std::vector<std::string>& args, const Config& cfg, const Db& db,
                     std::ostream& out) {
  if (args.size() < 2) throw bbslist_usage_error();
  const std::string& sub = args[1];
  if (sub == "list") {
    list_output(db, out);
  } else if (sub == "import") {
    ImportSummary sum = bbslist_import(cfg, db);
    out << sum.text() << "\n";
  } else if (sub == "publish") {
    const bool force = has_arg(args, "--force");
    if (!force && !cfg.main.bbslist.publish)
      throw Error("publishing is switched off ([bbslist] publish = false); --force posts the entry once anyway");
    auto posted = bbslist_publish(cfg, db, force);
    if (!posted)
      out << "Nothing to post: the entry hasn't changed since it was last posted, or was posted less than a day ago.\n";
    else
      out << *posted << ". It goes out with the next hub call.\n";
  } else if (sub == "export" && args.size() >= 3 && args[2] == "syncterm") {
    const bool telnet_only = has_arg(args, "--telnet-only");
    const std::string date = local_date();
    auto list = load_bbs_list(db);
    std::string text = syncterm_export(list, cfg.main.bbs.name, date, telnet_only);
    std::optional<std::string> file;
    // The first output option wins, and one without a following word is a usage error raised
    // before any file is touched.
    for (size_t i = 0; i < args.size(); ++i) {
      if (args[i] == "--output" || args[i] == "-o") {
        if (i + 1 >= args.size()) throw bbslist_usage_error();
        file = args[i + 1];
        break;
      }
    }
    if (!file) {
      out << text;
      return;
    }
    write_file_replacing(*file, text);
    // Counts the entries from the finished text: a section title starts its line with "[", while
    // the field lines start with a tab and the header with ";".
    size_t sections = 0, start = 0;
    while (start < text.size()) {
      if (text[start] == '[') ++sections;
      size_t lf = text.find('\n', start);
      if (lf == std::string::npos) break;
      start = lf + 1;
    }
    out << sections << " entries written to " << *file << ".\n";
  } else {
    throw bbslist_usage_error();
  }
}

}  // namespace kestrove
