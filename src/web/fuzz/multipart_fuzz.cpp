// Fuzz target of the multipart/form-data reader (the uploads). Byte 0, bit
// 0: the body was cut at the size limit; then a line, and the body as the
// rest. The line is the boundary of a multipart/form-data type, or, when it
// could not stand there bare (or bit 1 is set), the whole Content-Type.
// Checks: every part's data lies in the body; the parts of a body read
// whole, written again with the same boundary, read back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "web/multipart.hpp"

namespace {

using namespace kestrove;

void check(bool ok) {
  if (!ok) std::abort();
}

std::string quote_param(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

bool one_line(std::string_view s) { return s.find_first_of("\r\n") == std::string_view::npos; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t nl = in.find('\n');
  const std::string_view line = in.substr(0, nl);
  const bool bare = !(data[0] & 2) && !line.empty() && line.find_first_of(";\"\\ \t\r") == std::string_view::npos;
  HttpRequest req;
  req.method = "POST";
  req.body_over_limit = data[0] & 1;
  req.headers.add("Content-Type", bare ? "multipart/form-data; boundary=" + std::string(line) : std::string(line));
  if (nl != std::string_view::npos) req.body = std::string(in.substr(nl + 1));

  const MultipartBody got = parse_multipart(req);
  for (const MultipartPart& p : got.parts) check(req.body.find(p.data) != std::string::npos);
  if (!bare || !got.error.empty()) return 0;

  // Written again, the names quoted with their quotes and backslashes
  // escaped.
  const std::string delim = "--" + std::string(line);
  std::string body;
  for (const MultipartPart& p : got.parts) {
    if (!one_line(p.content_type)) return 0;
    body += delim + "\r\nContent-Disposition: form-data; name=" + quote_param(p.name);
    if (!p.filename.empty()) body += "; filename=" + quote_param(p.filename);
    body += "\r\n";
    if (!p.content_type.empty()) body += "Content-Type: " + p.content_type + "\r\n";
    body += "\r\n" + p.data + "\r\n";
  }
  body += delim + "--\r\n";
  HttpRequest again;
  again.headers = req.headers;
  again.body = body;
  const MultipartBody back = parse_multipart(again);
  check(back.error.empty());
  check(back.parts.size() == got.parts.size());
  for (size_t i = 0; i < back.parts.size(); ++i) {
    check(back.parts[i].name == got.parts[i].name);
    check(back.parts[i].filename == got.parts[i].filename);
    check(back.parts[i].content_type == got.parts[i].content_type);
    check(back.parts[i].data == got.parts[i].data);
  }
  return 0;
}
