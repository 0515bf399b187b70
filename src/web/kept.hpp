// Pages that are the same for every visitor, made once and answered from
// memory until what they show changes (a message, the node table, the
// settings) or kKeptPageAge passes (what another process writes to the
// database is seen by then).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "config/config.hpp"
#include "web/http.hpp"

namespace kestrove {

inline constexpr std::chrono::seconds kKeptPageAge{3};

class KeptPages {
 public:
  // What a page was made from: take it before reading what the page shows.
  struct Marks {
    uint64_t messages = 0;
    uint64_t nodes = 0;
    std::shared_ptr<const Config> settings;
    Clock::steady_point made;
  };
  static Marks marks(std::shared_ptr<const Config> settings);

  // A copy of the page kept under `key`, when it was made from these
  // settings, nothing it shows has changed since and it is younger than
  // kKeptPageAge.
  std::optional<HttpResponse> find(std::string_view key, const std::shared_ptr<const Config>& settings) const;
  // Keeps the page under `key` (one per key: the site names a fixed few).
  void keep(std::string key, Marks marks, const HttpResponse& page);

 private:
  struct Kept {
    Marks marks;
    HttpResponse page;
  };
  mutable std::shared_mutex mutex_;
  std::map<std::string, Kept, std::less<>> pages_;
};

}  // namespace kestrove
