// multipart/form-data bodies (the uploads): the parts in order. A body that
// breaks off, is malformed or was cut at the size limit still gives every
// part that came whole before the fault, with the fault's text.
#pragma once

#include <string>
#include <vector>

#include "web/http.hpp"

namespace kestrove {

struct MultipartPart {
  std::string name;          // of Content-Disposition
  std::string filename;      // empty when none was given
  std::string content_type;  // empty when none was given
  std::string data;
};

struct MultipartBody {
  std::vector<MultipartPart> parts;  // the complete ones
  std::string error;                 // empty when the whole body was read
};

// "length limit exceeded" for a body cut at the limit; "not a multipart
// body" without a multipart/form-data type and boundary; "incomplete
// multipart body" or "malformed part headers" otherwise.
MultipartBody parse_multipart(const HttpRequest& req);

}  // namespace kestrove
