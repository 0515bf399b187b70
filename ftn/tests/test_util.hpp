// Helpers shared by the library's tests: readable printing of messages and
// a scratch folder that removes itself.
#pragma once

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <ostream>
#include <string>

#include "ftn/message.hpp"

namespace ftn {

inline void PrintTo(const FtnMessage& m, std::ostream* os) {
  *os << "FtnMessage{from=" << m.from << " to=" << m.to << " subject=" << m.subject
      << " date=" << m.date << " area=" << (m.area ? *m.area : "-")
      << " orig=" << ftn_address_debug(m.orig) << " dest=" << ftn_address_debug(m.dest)
      << " attr=" << m.attr << " cost=" << m.cost << " charset=" << int(m.charset) << " kludges=[";
  for (const auto& k : m.kludges) *os << k << "|";
  *os << "] text=[" << m.text << "] seen_by=" << m.seen_by.size() << " path=" << m.path.size()
      << " via=" << m.via.size() << "}";
}

}  // namespace ftn

namespace ftn_test {

class TempDir {
 public:
  TempDir() {
    static std::atomic<int> counter{0};
    path_ = std::filesystem::temp_directory_path() /
            ("ftn-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace ftn_test
