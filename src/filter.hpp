// Placeholder until the filter lists and the connection filter land.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "config.hpp"

namespace kestrove {

struct AddrTable {};

struct FilterVerdict {
  enum Kind { Allow, Refuse, Drop };
  Kind kind = Allow;
  std::string reason;
};

inline std::optional<std::filesystem::path> can_list_path(const Config&, std::string_view) {
  return std::nullopt;
}
inline bool can_list_contains(const Config&, std::string_view, std::string_view) { return false; }
inline FilterVerdict filter_check_connection(AddrTable&, const Config&, std::string_view,
                                             std::optional<std::string_view>) {
  return {};
}
inline bool filter_note_failed_login(AddrTable&, const Config&, std::string_view) { return false; }

}  // namespace kestrove
