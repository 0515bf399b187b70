// What a user name may be, wherever one is chosen (the terminal's and the
// web's sign-up, `kestrove user add` and `ensure`, the user editors'
// renames): the rules that keep one name from reading as another.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrove {

// None when nothing in the name makes it read as another, else the
// refusal: "You can't use that name: it holds an invisible character." (a
// format character such as a soft hyphen, a zero-width space or a direction
// mark, or another that shows as nothing) or "You can't use that name: it
// mixes letters of different alphabets." (one word of two scripts, as
// Latin "Syso" with a Cyrillic "р").
std::optional<std::string> name_look_refusal(std::string_view name);

}  // namespace kestrove
