// GET /term: the self-contained terminal page, and the query numbers the
// page and its socket share.
#include <nlohmann/json.hpp>

#include "base/assets.hpp"
#include "base/error.hpp"
#include "server/server.hpp"
#include "term/vga_font.hpp"
#include "web/form.hpp"
#include "web/page.hpp"
#include "web/term/webterm.hpp"
#include "web/web.hpp"

namespace kestrove {

namespace asio = boost::asio;

namespace {

std::string_view asset_text(std::string_view path) {
  const AssetFile* f = find_asset(path);
  // Throwing stops the page from going out with a part missing.
  if (!f) throw Error("the web terminal's " + std::string(path) + " is missing from this build");
  return f->bytes;
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that contains `from` is not
  // replaced again. `from` must not be empty, or the loop would not end.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

}  // namespace

QueryMap query_map(std::string_view query) {
  QueryMap m;
  for (auto& [k, v] : form_pairs(query)) m.emplace(std::move(k), std::move(v));
  return m;
}

// A number out of range is not clamped but replaced by the fallback: for columns, "200" gives 80,
// while " +100 " gives 100.
uint16_t query_number_or(const QueryMap& q, std::string_view name, uint16_t lo, uint16_t hi, uint16_t fallback) {
  auto it = q.find(name);
  if (it == q.end()) return fallback;
  std::string_view v = it->second;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!v.empty() && space(v.front())) v.remove_prefix(1);
  while (!v.empty() && space(v.back())) v.remove_suffix(1);
  // One plus only: in "++80" the second one fails the digit test below.
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return fallback;
  uint32_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return fallback;
    n = n * 10 + uint32_t(c - '0');
    // Tested after each digit, so `n` is at most 65535 before the next multiplication and cannot
    // overflow 32 bits, however long the text.
    if (n > 65535) return fallback;
  }
  if (n < lo || n > hi) return fallback;
  return uint16_t(n);
}

TermSize webterm_size(const QueryMap& q) {
  // Each side falls back alone: cols=100 with rows=5 gives 100 by 24.
  return TermSize{query_number_or(q, "cols", 40, 132, 80), query_number_or(q, "rows", 10, 60, 24)};
}

std::string webterm_page_html(const Config& c, TermSize size) {
  const std::string name = html_escape(c.main.bbs.name);
  nlohmann::json data = {{"cols", size.cols}, {"rows", size.rows}, {"font", vga_font_hex()},
                         {"high", cp437_high_text()}};
  // In JSON "</" can occur only inside a string, where "<\/" reads back as the same two
  // characters, so the page's data is unchanged.
  std::string json = data.dump();
  // The data may never end its script element.
  replace_all(json, "</", "<\\/");
  std::string body(asset_text("web/term/page.html"));
  // The name is already escaped here, and the title below uses the same escaped text.
  replace_all(body, "{{NAME}}", name);
  std::string out;
  out.reserve(json.size() + body.size() + 40000);
  out += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
  out += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  out += "<title>Terminal - " + name + "</title>\n<style>\n";
  out += asset_text("web/term/term.css");
  out += "</style>\n</head>\n<body>\n";
  out += body;
  // The data goes in a script element of its own ahead of the code, so `window.KS` is set before
  // the two scripts run.
  out += "<script>window.KS = " + json + ";</script>\n<script>\n";
  out += asset_text("web/term/screen.js");
  out += asset_text("web/term/term.js");
  out += "</script>\n</body>\n</html>\n";
  return out;
}

asio::awaitable<HttpResponse> webterm_page(std::shared_ptr<WebState> st, const HttpRequest& req) {
  // A query that does not decode is a bad link, not a default size.
  if (!form_escapes_ok(req.query)) co_return http_empty(400);
  QueryMap q = query_map(req.query);
  auto cfg = current_config(*st->server);
  // Tested before the kept page is looked up, so a page kept earlier is not served while the
  // terminal is off.
  if (!cfg->main.servers.web_terminal) co_return http_text(404, std::string(kWebTermOff));
  const TermSize size = webterm_size(q);
  // The page at the size everyone is sent to is kept; other sizes are rare.
  const bool usual = size.cols == TermSize{}.cols && size.rows == TermSize{}.rows;
  // The key "/term" does not name a size, so only the default size may be looked up or kept under
  // it.
  if (usual)
    if (auto kept = st->pages.find("/term", cfg)) co_return std::move(*kept);
  // The marks come from the same `cfg` the page is built from, so they describe the settings it
  // really shows.
  KeptPages::Marks marks = KeptPages::marks(cfg);
  HttpResponse page = http_html(webterm_page_html(*cfg, size));
  if (usual) st->pages.keep("/term", std::move(marks), page);
  co_return page;
}

WebRouter webterm_router() {
  WebRouter r;
  r.add("GET", "/term", webterm_page);
  r.add("GET", "/term/ws", webterm_ws);
  return r;
}

}  // namespace kestrove
