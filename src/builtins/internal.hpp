// Helpers the built-in programs share: column layout counted in characters
// (not bytes), and reading the numbers callers type.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/text.hpp"
#include "base/textfit.hpp"
#include "config/styles.hpp"

namespace kestrove {
struct Session;
struct Term;
}

namespace kestrove::builtins {

// The columns of the lists show what callers wrote (aliases, locations,
// names): it goes through the outside-line rule first (base/text.hpp), so
// one caller's text cannot colour, move or clear another's screen, break a
// column or read as another name.
//
// pad_right() of base/text.hpp on the cleaned text.
std::string pad_shown(std::string_view text, size_t width);
// pad_cut() of base/text.hpp on the cleaned text.
std::string pad_cut_shown(std::string_view text, size_t width);
// centre() of base/text.hpp and lossy_utf8() of base/charset.hpp serve
// the built-in programs too.

// Shows a file the sysop put up (a text file, a bulletin). A file that
// exists but cannot be read shows nothing to the caller, whose call goes on;
// the failure goes to the process log under `what`. Call-ending errors pass.
boost::asio::awaitable<void> show_sysop_file(Session& s, std::filesystem::path file,
                                             std::string_view what);


}  // namespace kestrove::builtins
