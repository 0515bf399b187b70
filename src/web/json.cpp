/*
 * Reads a request's body as JSON when its content type allows it; otherwise the value stays empty
 * and the refusal is ready to send.
 */
#include "web/json.hpp"

#include "base/fsutil.hpp"

namespace kestrove {

JsonBody parse_json_body(const HttpRequest& req) {
  JsonBody out;
  auto ct = req.headers.get("content-type");
  std::string_view type = ct ? ct->substr(0, ct->find(';')) : std::string_view();
  while (!type.empty() && type.back() == ' ') type.remove_suffix(1);
  // Parameters after a semicolon are already cut, so "application/problem+json; charset=utf-8"
  // passes on its first twelve and last five characters.
  const bool json = ascii_iequals(type, "application/json") ||
                    (type.size() > 5 && ascii_iequals(type.substr(type.size() - 5), "+json") &&
                     ascii_iequals(type.substr(0, 12), "application/"));
  if (!json) {
    out.refusal = http_text(415, "Expected request with `Content-Type: application/json`");
    return out;
  }
  try {
    out.value = nlohmann::json::parse(req.body);
  } catch (const nlohmann::json::parse_error& e) {
    out.refusal = http_text(400, std::string("Failed to parse the request body as JSON: ") + e.what());
  }
  return out;
}

}  // namespace kestrove
