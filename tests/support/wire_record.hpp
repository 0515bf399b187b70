// The record mode of the wire golden test (tests/scripts/wire_golden.py):
// when KESTROVE_WIRE_RECORD names a folder, each in-memory caller connection
// of the unit tests also appends what it is sent to a file there named after
// the running test ("Suite.Name"), so a change that must leave every byte on
// the wire alone can be checked against the bytes of the whole suite.
#pragma once

#include <string>
#include <string_view>

namespace kestrove::testing {

// One connection's share of its test's record; does nothing when record
// mode is off or no test is running. Each write becomes one frame of the
// file, "@<stream> <length>\n" and the bytes, so the script can tell the
// connections of one test apart.
class WireRecord {
 public:
  WireRecord();
  ~WireRecord();
  WireRecord(const WireRecord&) = delete;
  WireRecord& operator=(const WireRecord&) = delete;
  void add(std::string_view bytes);

 private:
  std::string path_;  // empty: not recording
  unsigned stream_ = 0;
  int fd_ = -1;       // opened at the first write, so a silent connection leaves no trace
};

}  // namespace kestrove::testing
