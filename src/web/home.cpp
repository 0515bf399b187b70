// GET /: how to call in, who is on, the newest public messages.
#include <fmt/format.h>

#include <spdlog/spdlog.h>

#include "base/assets.hpp"
#include "base/error.hpp"
#include "base/version.hpp"
#include "db/call.hpp"
#include "db/msgs.hpp"
#include "web/page.hpp"
#include "web/site.hpp"
#include "web/web.hpp"

namespace kestrove {

namespace asio = boost::asio;

std::string_view listen_port(std::string_view address) {
  size_t colon = address.rfind(':');
  return colon == std::string_view::npos ? address : address.substr(colon + 1);
}

// The first area with a matching code decides, and both its group and the area itself must ask for
// level 0 and no access. `name` may be null; it is filled on a match even when the answer is
// false, and left alone when no area matches. An unknown code counts as not public.
bool msg_area_public(const Config& c, std::string_view code, std::string* name) {
  for (const auto& g : c.groups)
    for (const auto& a : g.area)
      if (codes_equal(a.code, code)) {
        if (name) *name = a.name;
        return g.level == 0 && g.access.empty() && a.read_level == 0 && a.read_access.empty();
      }
  return false;
}

// Builds the page from its arguments alone, without waiting or reading the database, so the caller
// gathers nodes and messages first. Names, subjects and the host go through html_escape before
// they enter the markup.
std::string web_home_body(const Config& c, const NodeList& nodes, const std::vector<Msg>& msgs) {
  const Servers& sv = c.main.servers;
  const std::string host = html_escape(c.main.bbs.hostname);
  std::string b = "<section><h2>Call in</h2>";
  if (!sv.telnet.empty()) b += fmt::format("<p>Telnet: <code>{}:{}</code></p>", host, listen_port(sv.telnet));
  if (!sv.ssh.empty())
    b += fmt::format("<p>SSH: <code>ssh -p {} new@{}</code> (or your BBS name and password)</p>",
                     listen_port(sv.ssh), host);
  if (!sv.ftp.empty()) {
    std::string_view port = listen_port(sv.ftp);
    std::string port_part = port == "21" ? std::string() : ":" + std::string(port);
    b += fmt::format("<p>FTP (file areas): <code>ftp://{}{}/</code> with your BBS name and password</p>", host,
                     port_part);
  }
  if (sv.web_terminal)
    b += "<p>No terminal program? <a href=\"/term\" style=\"color:var(--accent)\">Connect in your browser</a></p>";
  b += "</section><section><h2>Who's online</h2>";
  std::string rows;
  for (const auto& n : nodes) {
    // Skipped before a row is made, so when only quiet nodes are on, the page says nobody is.
    if (n.quiet) continue;
    rows += fmt::format("<tr><td>{}</td><td>{}</td><td>{}</td><td>{}</td></tr>", n.node,
                        n.alias.empty() ? std::string("(logging on)") : html_escape(n.alias), html_escape(n.doing),
                        html_escape(n.via));
  }
  // As on the members' who page: a heading row over nothing reads as broken.
  if (rows.empty())
    b += "<p class=\"muted\">Nobody is on right now.</p>";
  else
    b += "<table><tr><th>Node</th><th>User</th><th>Doing</th><th>Via</th></tr>" + rows + "</table>";
  b += "</section><section><h2>Recent messages</h2><table><tr><th>Area</th><th>From</th><th>To</th>"
       "<th>Subject</th><th>When</th></tr>";
  for (const auto& m : msgs) {
    std::string name;
    // Each message's area is checked against the settings in hand, so a message whose area is
    // closed or gone from them is dropped, and the table can be shorter than `msgs`.
    if (!msg_area_public(c, m.area, &name)) continue;
    b += fmt::format("<tr><td>{}</td><td>{}</td><td>{}</td><td>{}</td><td class=\"muted\">{}</td></tr>",
                     html_escape(name), html_escape(m.from_name), html_escape(m.to_name), html_escape(m.subject),
                     web_fmt_time(m.date));
  }
  b += "</table></section>";
  b += fmt::format("<p class=\"muted\">Kestrove BBS {}</p>", build_info().version);
  return b;
}

// A page kept for these settings is returned at once; otherwise the nodes and messages are
// gathered, rendered and framed, and the result kept for the next visitor.
asio::awaitable<HttpResponse> web_home_page(std::shared_ptr<WebState> st, const HttpRequest&) {
  auto c = st->server->settings.get();
  if (auto kept = st->pages.find("/", c)) co_return std::move(*kept);
  // Taken before the nodes and messages are read: marks taken after the wait could cover a change
  // that the page does not show.
  KeptPages::Marks marks = KeptPages::marks(c);
  const NodeList nodes = online_nodes_list(*st->server);
  std::vector<Msg> msgs;
  bool read = true;
  try {
    msgs = co_await db_call(recent_public_msgs, st->server->db, int64_t(20));
  } catch (const std::exception& e) {
    // The public page stays up: the table keeps only its heading row, and
    // the page is not kept, so the next visitor tries again.
    spdlog::warn("web: the home page's recent messages could not be read: {}", to_error(e).joined());
    msgs.clear();
    read = false;
  }
  std::string body = web_home_body(*c, nodes, msgs);
  HttpResponse page = http_html(web_page_frame(*c, "Welcome", false, body));
  if (read) st->pages.keep("/", std::move(marks), page);
  co_return page;
}

// Throws when the icon is not among the program's assets, so no empty icon is sent with a day's
// caching.
HttpResponse web_favicon() {
  const AssetFile* icon = find_asset("web/favicon.ico");
  if (!icon) throw Error("the program carries no web/favicon.ico");
  HttpResponse r;
  r.headers.add("Content-Type", "image/x-icon");
  // Every page's visit asks for it: a day in the browser's cache spares
  // the asking, and a new icon still shows by the next day.
  r.headers.add("Cache-Control", "public, max-age=86400");
  r.body = std::string(icon->bytes);
  return r;
}

}  // namespace kestrove
