#include "ftn/settings.hpp"

#include <array>

namespace ftn {
namespace {

constexpr std::array<std::string_view, 5> kFlavourNames = {"normal", "crash", "direct", "hold",
                                                           "immediate"};
constexpr std::array<std::string_view, 2> kArchiveNames = {"none", "zip"};

}  // namespace

std::optional<Flavour> flavour_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kFlavourNames.size(); ++i) {
    if (name == kFlavourNames[i]) return static_cast<Flavour>(i);
  }
  return std::nullopt;
}

std::string_view flavour_name(Flavour f) noexcept {
  return kFlavourNames[static_cast<std::size_t>(f) % kFlavourNames.size()];
}

std::optional<Archive> archive_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kArchiveNames.size(); ++i) {
    if (name == kArchiveNames[i]) return static_cast<Archive>(i);
  }
  return std::nullopt;
}

std::string_view archive_name(Archive a) noexcept {
  return kArchiveNames[static_cast<std::size_t>(a) % kArchiveNames.size()];
}

}  // namespace ftn
