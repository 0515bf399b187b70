// GET /admin/doors: how the door sections and their doors are arranged.
#include <fmt/format.h>

#include "rules/settings/menus.hpp"
#include "web/admin/admin.hpp"
#include "web/admin/pages.hpp"
#include "web/page.hpp"
#include "web/sysop.hpp"
#include "web/web.hpp"

namespace kestrove {

namespace asio = boost::asio;

namespace {

// Draws the configured door sections twice from one walk of the section tree: first as an indented
// list of links, then as one table of doors per section. doors_body does the drawing from the
// settings alone and needs no database, while doors_page checks for the sysop and frames the
// result. The two helpers turn a door's kind into its label and into the field worth showing for
// it. The links work because the list and the tables build their anchors from the same section
// code.
std::string_view kind_shown(DoorKind k) {
  switch (k) {
    case DoorKind::Dos: return "Dos";
    case DoorKind::Native: return "Native";
    case DoorKind::Rlogin: return "Rlogin";
    case DoorKind::Telnet: return "Telnet";
    case DoorKind::Builtin: return "Builtin";
    case DoorKind::Bbslink: return "Bbslink";
    case DoorKind::Doorhub: return "Doorhub";
  }
  // Reached just for a value outside the enumerators. Leaving out a default lets the compiler warn
  // when a new kind has no label.
  return "";
}

// Returns a reference into the door, so the door must outlive its use. A Telnet door shows its
// host, a Builtin one its builtin name, and a Dos door falls to the default and shows its command.
const std::string& command_or_host(const Door& d) {
  switch (d.kind) {
    case DoorKind::Rlogin:
    case DoorKind::Telnet: return d.host;
    case DoorKind::Builtin: return d.builtin;
    default: return d.command;
  }
}

}  // namespace

std::string doors_body(const std::vector<DoorSection>& sections) {
  // Each entry pairs a nesting depth with a pointer into `sections`, so the vector must not change
  // while the walk is in use.
  std::vector<std::pair<unsigned, const DoorSection*>> walk;
  door_section_walk(sections, "", 0, walk);
  std::string b = "<section><h2>Sections</h2><ul>";
  // Each level indents by 2em, so a section at depth 2 gets a 4em margin.
  for (const auto& [depth, s] : walk)
    b += fmt::format(
        "<li style=\"margin-left:{}em\"><a href=\"#sec-{}\">{}</a> <span class=\"muted\">{} &middot; {} "
        "doors{}{}</span></li>",
        depth * 2, html_escape(s->code), html_escape(s->name), html_escape(s->code), s->door.size(),
        s->access.empty() ? std::string() : " &middot; access " + html_escape(s->access),
        s->sysop_only ? " &middot; sysop only" : "");
  b += "</ul></section>";
  // Going over the same walk again keeps the tables in the order and at the indent of the list
  // above.
  for (const auto& [depth, s] : walk) {
    b += fmt::format(
        "<section id=\"sec-{}\" style=\"margin-left:{}em\"><h2>{}</h2><table><tr><th>Code</th><th>Name</th>"
        "<th>Kind</th><th>Command / host</th><th>Folder</th><th>Level</th></tr>",
        html_escape(s->code), depth * 2, html_escape(door_section_trail(sections, s->code)));
    for (const auto& d : s->door)
      b += fmt::format("<tr><td>{}</td><td>{}</td><td>{}</td><td><code>{}</code></td><td>{}</td><td>{}{}</td></tr>",
                       html_escape(d.code), html_escape(d.name), kind_shown(d.kind),
                       html_escape(command_or_host(d)), html_escape(d.dir), d.level, d.sysop_only ? " (sysop)" : "");
    b += "</table></section>";
  }
  b += "<p class=\"muted\">Doors are set in doors.toml (or Configuration in the Operator section). A section with "
       "a parent is a sub-menu of that section. Press Reload settings on the Nodes page after editing the file by "
       "hand.</p>";
  return b;
}

asio::awaitable<HttpResponse> doors_page(std::shared_ptr<WebState> st, const HttpRequest& req) {
  SysopCheck check = co_await sysop_page_check(st, req);
  if (!check.user) co_return check.refusal;
  auto config = current_config(*st->server);
  // The local config keeps the sections alive while doors_body points into them.
  co_return http_html(web_page_frame(*config, "Doors", true, doors_body(config->door_sections)));
}

}  // namespace kestrove
