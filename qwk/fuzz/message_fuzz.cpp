// Fuzz target for the message-file and HEADERS.DAT readers. The input is
// split into a HEADERS.DAT part and a message-file part; both readers must
// take anything without crashing, agree with each other, and what they read
// must survive being written and read again.
//
// Input: byte 0 holds flags (bit 0: REP mode, bit 1: pass the HEADERS.DAT
// map), bytes 1-2 the little-endian length of the HEADERS.DAT part, then that
// part, then the message file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "qwk/message.hpp"

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const bool rep = data[0] & 1;
  const bool use_headers = data[0] & 2;
  size_t split = std::min<size_t>(data[1] | (data[2] << 8), size - 3);
  std::string_view headers_part(reinterpret_cast<const char*>(data + 3), split);
  std::string_view file(reinterpret_cast<const char*>(data + 3 + split), size - 3 - split);

  qwk::HeadersDat headers = qwk::qwk_parse_headers_dat(headers_part);
  std::vector<uint64_t> offsets = qwk::qwk_message_offsets(file);
  qwk::HeadersDat wanted = qwk::qwk_parse_headers_dat(headers_part, offsets);
  for (const auto& [offset, pairs] : wanted) check(headers.count(offset) && headers.at(offset) == pairs);

  auto msgs = qwk::qwk_read_message(file, use_headers ? &headers : nullptr, rep);
  check(msgs.size() == offsets.size());
  if (use_headers) check(qwk::qwk_read_message(file, std::move(wanted), rep) == msgs);

  // Whatever was read can be written again, and the writer's blocks read
  // back as the same number of messages.
  qwk::QwkWriteOptions options;
  options.rep = rep;
  options.qwke = options.utf8 = options.headers_dat = options.control_lines = true;
  std::string out(128, ' '), out_headers;
  for (const auto& m : msgs) check(qwk::qwk_write_message(m, options, out, &out_headers) >= 2);
  check(out.size() % 128 == 0);
  qwk::HeadersDat back_headers = qwk::qwk_parse_headers_dat(out_headers);
  auto back = qwk::qwk_read_message(out, &back_headers, rep);
  check(back.size() == msgs.size());
  for (size_t i = 0; i < msgs.size(); ++i) {
    check(back[i].conference == msgs[i].conference);
    check(back[i].is_private == msgs[i].is_private && back[i].read == msgs[i].read);
  }
  return 0;
}
