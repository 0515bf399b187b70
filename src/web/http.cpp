/*
 * Looks up headers and cookies in a request and builds the common kinds of answer. Lookups scan
 * the header list in order and compare names without case, and the cookie reader builds on them.
 * The builders fill a fresh response and take over the text passed in.
 */
#include "web/http.hpp"

#include "base/fsutil.hpp"

namespace kestrove {

namespace {

std::string_view http_trim_ws(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

}  // namespace

// The view points into the stored header, so it holds only while the list is unchanged. A header
// with an empty value gives an empty view, not none.
std::optional<std::string_view> HttpHeaders::get(std::string_view name) const {
  for (const auto& h : list)
    if (ascii_iequals(h.name, name)) return std::string_view(h.value);
  return std::nullopt;
}

std::vector<std::string_view> HttpHeaders::all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& h : list)
    if (ascii_iequals(h.name, name)) out.emplace_back(h.value);
  return out;
}

HttpResponse http_empty(unsigned status) {
  HttpResponse r;
  r.status = status;
  return r;
}

HttpResponse http_text(unsigned status, std::string text) {
  HttpResponse r;
  r.status = status;
  r.headers.add("Content-Type", "text/plain; charset=utf-8");
  r.body = std::move(text);
  return r;
}

HttpResponse http_html(std::string body, unsigned status) {
  HttpResponse r;
  r.status = status;
  r.headers.add("Content-Type", "text/html; charset=utf-8");
  r.body = std::move(body);
  return r;
}

HttpResponse http_see_other(std::string location, std::string set_cookie) {
  HttpResponse r;
  r.status = 303;
  r.headers.list.reserve(2);
  r.headers.add("Location", std::move(location));
  if (!set_cookie.empty()) r.headers.add("Set-Cookie", std::move(set_cookie));
  return r;
}

bool http_plain_ascii(std::string_view v) {
  for (unsigned char c : v)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  return true;
}

// The name must match exactly, case included. For "sid", the header "sid2=x; sid=ab" gives "ab":
// the first piece has "2" where "=" must stand. "sid=" gives an empty string, not none.
std::optional<std::string> cookie_value(const HttpHeaders& h, std::string_view name) {
  auto header = h.get("cookie");
  if (!header || !http_plain_ascii(*header)) return std::nullopt;
  std::string_view rest = *header;
  for (;;) {
    size_t semi = rest.find(';');
    // Without a semicolon `semi` is npos, and substr then takes all that is left, so the last
    // piece is tested before the loop gives up.
    std::string_view piece = http_trim_ws(rest.substr(0, semi));
    if (piece.size() > name.size() && piece.substr(0, name.size()) == name && piece[name.size()] == '=')
      return std::string(piece.substr(name.size() + 1));
    if (semi == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(semi + 1);
  }
}

}  // namespace kestrove
