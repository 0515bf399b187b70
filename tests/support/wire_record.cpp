/*
 * Records the bytes of each test stream in one file per test, inside the folder
 * KESTROVE_WIRE_RECORD names. The constructor fixes the path and stream number, and add() opens
 * the file only once there are bytes to append; without the variable or a running test, add() does
 * nothing.
 */
#include "tests/support/wire_record.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <stdexcept>

namespace kestrove::testing {
namespace {

// Also held while a frame is written, so frames of different streams don't interleave.
std::mutex g_mutex;
std::string g_test;     // the test the numbers below count for
unsigned g_streams = 0;

// "Suite.Name" with the characters a file name cannot hold replaced
// (parameterised tests have '/' in both halves).
std::string file_name(const ::testing::TestInfo& info) {
  std::string name = std::string(info.test_suite_name()) + "." + info.name();
  for (char& c : name)
    if (c == '/' || c == '\\') c = '_';
  return name;
}

}  // namespace

WireRecord::WireRecord() {
  const char* dir = std::getenv("KESTROVE_WIRE_RECORD");
  if (!dir || !*dir) return;
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  if (!info) return;
  std::string name = file_name(*info);
  std::lock_guard lock(g_mutex);
  if (name != g_test) {
    g_test = name;
    g_streams = 0;
  }
  stream_ = g_streams++;
  path_ = std::string(dir) + "/" + name;
}

WireRecord::~WireRecord() {
  if (fd_ >= 0) ::close(fd_);
}

void WireRecord::add(std::string_view bytes) {
  if (path_.empty() || bytes.empty()) return;
  std::lock_guard lock(g_mutex);
  if (fd_ < 0) {
    // Streams of one test share the file through separate descriptors, so each must append and
    // none may truncate.
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd_ < 0) throw std::runtime_error("cannot open the wire record " + path_);
  }
  // Stream 1 sending "hi" gives "@1 2", a newline, then "hi"; the length lets the bytes themselves
  // hold newlines or '@'.
  std::string frame = "@" + std::to_string(stream_) + " " + std::to_string(bytes.size()) + "\n";
  frame += bytes;
  for (size_t done = 0; done < frame.size();) {
    ssize_t n = ::write(fd_, frame.data() + done, frame.size() - done);
    if (n < 0) throw std::runtime_error("cannot write the wire record " + path_);
    done += size_t(n);
  }
}

}  // namespace kestrove::testing
