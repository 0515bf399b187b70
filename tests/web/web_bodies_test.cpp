// Multipart bodies keep their complete parts when the body breaks off or was
// cut at the limit; JSON bodies refuse the wrong type and bad text.
#include <gtest/gtest.h>

#include "web/json.hpp"
#include "web/multipart.hpp"

namespace kestrove {
namespace {

// The boundary in the default type contains a semicolon, so it has to be quoted: unquoted, the
// header parameter would end at XyZ and no delimiter line would match.
HttpRequest multipart(std::string body, bool over = false,
                      std::string type = "multipart/form-data; boundary=\"XyZ;1\"") {
  HttpRequest r;
  r.method = "POST";
  r.headers.add("Content-Type", std::move(type));
  r.body = std::move(body);
  r.body_over_limit = over;
  return r;
}

// The second part's data holds a line --XyZ, a mere prefix of the delimiter --XyZ;1, which must
// stay data. Of the two line breaks after it, the last belongs to the closing delimiter and is
// dropped from the part.
const std::string kTwoParts =
    "preamble\r\n--XyZ;1\r\nContent-Disposition: form-data; name=\"dir\"\r\n\r\nmine\r\n"
    "--XyZ;1\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a \\\"b\\\".ans\"\r\n"
    "Content-Type: application/octet-stream\r\n\r\n\x1b[1mART\r\n--XyZ\r\n\r\n--XyZ;1--\r\n";

TEST(WebBodies, MultipartParts) {
  MultipartBody b = parse_multipart(multipart(kTwoParts));
  EXPECT_EQ(b.error, "");
  ASSERT_EQ(b.parts.size(), 2u);
  EXPECT_EQ(b.parts[0].name, "dir");
  EXPECT_EQ(b.parts[0].data, "mine");
  EXPECT_EQ(b.parts[1].name, "file");
  EXPECT_EQ(b.parts[1].filename, "a \"b\".ans");
  EXPECT_EQ(b.parts[1].content_type, "application/octet-stream");
  EXPECT_EQ(b.parts[1].data, "\x1b[1mART\r\n--XyZ\r\n");
}

TEST(WebBodies, MultipartFaultsKeepCompleteParts) {
  struct Case {
    std::string body;
    bool over;
    size_t parts;
    std::string error;
  };
  // Adding 2 to the position of ART ends the body after AR, inside the second part's data, so just
  // the first part is complete.
  const std::string cut = kTwoParts.substr(0, kTwoParts.find("ART") + 2);
  // The same cut body gives a different error depending on the over-limit flag. A closing
  // delimiter alone counts as a complete body without parts, hence no error.
  const Case cases[] = {
      {cut, true, 1, "length limit exceeded"},
      {cut, false, 1, "incomplete multipart body"},
      {"--XyZ;1\r\nno colon here\r\n\r\nx\r\n--XyZ;1--", false, 0, "malformed part headers"},
      {"nothing", false, 0, "incomplete multipart body"},
      {"--XyZ;1--\r\n", false, 0, ""},
  };
  for (const auto& c : cases) {
    MultipartBody b = parse_multipart(multipart(c.body, c.over));
    EXPECT_EQ(b.parts.size(), c.parts) << c.body;
    EXPECT_EQ(b.error, c.error) << c.body;
  }
  EXPECT_EQ(parse_multipart(multipart(kTwoParts, false, "text/plain")).error, "not a multipart body");
  // The right type without a boundary is refused like a wrong type, since there is nothing to
  // split the body by.
  EXPECT_EQ(parse_multipart(multipart(kTwoParts, false, "multipart/form-data")).error, "not a multipart body");
}

TEST(WebBodies, Json) {
  HttpRequest r;
  r.body = "{\"a\": [1, 2]}";
  // The body is valid JSON here, so the 415 comes from the absent Content-Type alone.
  EXPECT_EQ(parse_json_body(r).refusal.status, 415u);
  EXPECT_EQ(parse_json_body(r).refusal.body, "Expected request with `Content-Type: application/json`");
  r.headers.add("Content-Type", "application/json; charset=utf-8");
  JsonBody ok = parse_json_body(r);
  ASSERT_TRUE(ok.value);
  EXPECT_EQ((*ok.value)["a"][1], 2);
  r.body = "{\"a\": ";
  JsonBody bad = parse_json_body(r);
  EXPECT_FALSE(bad.value);
  EXPECT_EQ(bad.refusal.status, 400u);
  // rfind with position 0 can match only at the start, so this tests the prefix and leaves the
  // parser's own wording open.
  EXPECT_EQ(bad.refusal.body.rfind("Failed to parse the request body as JSON: ", 0), 0u);
}

}  // namespace
}  // namespace kestrove
