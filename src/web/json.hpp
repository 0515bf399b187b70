// JSON request bodies (the screen editor's save). Include it only where a
// JSON body is read: it brings nlohmann/json.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>

#include "web/http.hpp"

namespace kestrove {

struct JsonBody {
  std::optional<nlohmann::json> value;
  HttpResponse refusal;  // when value is none
};

// 415 without an application/json type ("Expected request with
// `Content-Type: application/json`"), 400 for text that is not JSON
// ("Failed to parse the request body as JSON: " and where it fails).
JsonBody parse_json_body(const HttpRequest& req);

}  // namespace kestrove
