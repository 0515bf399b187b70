#include "rules/users/names.hpp"

#include "base/unicase.hpp"

namespace kestrove {

std::optional<std::string> name_look_refusal(std::string_view name) {
  switch (name_look(name)) {
    case NameLook::Invisible: return std::string("You can't use that name: it holds an invisible character.");
    case NameLook::MixedScripts:
      return std::string("You can't use that name: it mixes letters of different alphabets.");
    case NameLook::Plain: break;
  }
  return std::nullopt;
}

}  // namespace kestrove
