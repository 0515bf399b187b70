/*
 * Splits a multipart/form-data request body into its parts in one forward pass. The boundary comes
 * from the Content-Type header through header_param, which also reads each part's name and
 * filename. The loop then keeps `pos` just behind a delimiter: "--" there ends the body, a line
 * end starts another part. A part joins the result only once the delimiter after it is found, so
 * an error leaves just the parts completed before it.
 */
#include "web/multipart.hpp"

#include <optional>
#include <vector>

#include "base/fsutil.hpp"

namespace kestrove {

namespace {

std::string_view part_trim_ws(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

// A parameter of a header value ("name" of `form-data; name="x"`), quoted
// or not; backslash escapes inside quotes; ";" inside quotes is kept.
std::optional<std::string> header_param(std::string_view value, std::string_view key) {
  // Piece 0 is the text before the first ";", such as "form-data"; the parameter search below
  // therefore starts at 1.
  std::vector<std::string> pieces(1);
  bool quoted = false;
  for (size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    // The backslash and the character after it are copied as a pair, so an escaped quote does not
    // end the quoted stretch. The escapes are undone only when the value is returned.
    if (quoted && c == '\\' && i + 1 < value.size()) {
      pieces.back() += c;
      pieces.back() += value[++i];
    } else if (c == '"') {
      quoted = !quoted;
      pieces.back() += c;
    } else if (c == ';' && !quoted) {
      pieces.emplace_back();
    } else {
      pieces.back() += c;
    }
  }
  for (size_t i = 1; i < pieces.size(); ++i) {
    std::string_view p = part_trim_ws(pieces[i]);
    size_t eq = p.find('=');
    if (eq == std::string_view::npos || !ascii_iequals(part_trim_ws(p.substr(0, eq)), key)) continue;
    std::string_view v = part_trim_ws(p.substr(eq + 1));
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
      std::string out;
      for (size_t j = 1; j + 1 < v.size(); ++j) {
        // The bound keeps the closing quote from being taken as the escaped character. The quoted
        // text a\"b comes out as a"b.
        if (v[j] == '\\' && j + 2 < v.size()) ++j;
        out += v[j];
      }
      return out;
    }
    return std::string(v);
  }
  return std::nullopt;
}

}  // namespace

MultipartBody parse_multipart(const HttpRequest& req) {
  MultipartBody out;
  auto ct = req.headers.get("content-type");
  std::optional<std::string> boundary;
  if (ct) {
    std::string_view type = part_trim_ws(ct->substr(0, ct->find(';')));
    if (ascii_iequals(type, "multipart/form-data")) boundary = header_param(*ct, "boundary");
  }
  if (!boundary || boundary->empty()) {
    out.error = "not a multipart body";
    return out;
  }
  const std::string delim = "--" + *boundary;
  const std::string_view body = req.body;
  // A body cut at the size limit looks just like one that broke off, so the request's flag decides
  // the wording.
  const std::string fault = req.body_over_limit ? "length limit exceeded" : "incomplete multipart body";
  size_t pos = body.find(delim);
  if (pos == std::string_view::npos) {
    out.error = fault;
    return out;
  }
  pos += delim.size();
  for (;;) {
    if (body.substr(pos, 2) == "--") return out;  // the closing delimiter
    if (body.substr(pos, 2) != "\r\n") {
      out.error = fault;
      return out;
    }
    pos += 2;
    size_t head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string_view::npos) {
      out.error = fault;
      return out;
    }
    MultipartPart part;
    bool disposition = false;
    std::string_view heads = body.substr(pos, head_end - pos);
    while (!heads.empty()) {
      size_t eol = heads.find("\r\n");
      std::string_view line = heads.substr(0, eol);
      heads = eol == std::string_view::npos ? std::string_view() : heads.substr(eol + 2);
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) {
        out.error = "malformed part headers";
        return out;
      }
      std::string_view name = part_trim_ws(line.substr(0, colon));
      std::string_view value = part_trim_ws(line.substr(colon + 1));
      if (ascii_iequals(name, "content-disposition")) {
        disposition = true;
        part.name = header_param(value, "name").value_or("");
        part.filename = header_param(value, "filename").value_or("");
      } else if (ascii_iequals(name, "content-type")) {
        part.content_type = std::string(value);
      }
    }
    if (!disposition) {
      out.error = "malformed part headers";
      return out;
    }
    pos = head_end + 4;
    // The line end before a delimiter belongs to the delimiter, not to the data. A file that
    // itself ends in CR LF keeps its own.
    size_t end = body.find("\r\n" + delim, pos);
    if (end == std::string_view::npos) {
      out.error = fault;
      return out;
    }
    part.data = std::string(body.substr(pos, end - pos));
    out.parts.push_back(std::move(part));
    // Skips that line end (2 bytes) and the delimiter, which puts `pos` where the top of the loop
    // expects it.
    pos = end + 2 + delim.size();
  }
}

}  // namespace kestrove
