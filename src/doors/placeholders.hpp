// Door command templates and what program doors are given: the node's own
// folder, the %-placeholders, the per-user passwords of remote door services
// and the environment of native doors.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrove {
struct Session;
namespace doors {

// The values a template's placeholders take.
struct PlaceholderValues {
  int64_t node = 0;
  std::string alias;
  int64_t cols = 80;
  int64_t rows = 24;
  int64_t minutes_left = 0;
  int64_t user = 0;
  std::string password;  // typed at logon this call
  std::string node_text;
  std::string drop_text;
  int64_t handle = -1;
  // The caller's password for a door service (lower-cased name, never empty).
  std::function<std::string(std::string_view)> service_password;
};

// The values that come from the caller and the node: the node, alias,
// screen size, minutes left, user number and the password typed at logon.
// The folder, drop file, handle and service passwords are the door's to add.
PlaceholderValues caller_placeholder_values(const Session& s);

// %# %% %a %c %r %t %u %p %n %f %h %k %{NAME}, letters in either case; any
// other "%x" stays as written. Never fails.
std::string expand_door_command(std::string_view tmpl, const PlaceholderValues& v);
// The command of a program door: the template split into words once, with
// shell-like quoting, then each word expanded on its own, so a value (an
// alias, a password) stays one argument whatever characters it holds and no
// shell ever reads it. None when a quote is not closed.
std::optional<std::vector<std::string>> expand_door_words(std::string_view tmpl,
                                                          const PlaceholderValues& v);
// The door services whose passwords the template asks for (%k is
// doorparty), lower-cased, each once.
std::vector<std::string> door_command_services(std::string_view tmpl);

// nodes folder / "node" N.
std::filesystem::path node_folder(const Session& s);

// The key-value key of a user's password for a door service ("" is
// doorparty).
std::string door_password_key(std::string_view service, int64_t user);
// A new password: doorparty 8 different characters from "!" to "Z"; any
// other service 16 from an alphabet without look-alikes.
std::string make_door_password(std::string_view service);
// The stored password, made and stored on first use; store errors are
// passed over (the caller always gets one).
boost::asio::awaitable<std::string> door_password(Session& s, std::string service);

// Gives `v` the caller's passwords of the door services the template asks
// for (made and stored on first use).
boost::asio::awaitable<void> fill_service_passwords(Session& s, std::string tmpl, PlaceholderValues& v);

// SBBSNODE, SBBSNNUM, PCBNODE, KESTROVE_NODE, KESTROVE_ALIAS, TERM, COLUMNS,
// LINES.
std::vector<std::pair<std::string, std::string>> door_environment(const Session& s,
                                                                  const std::filesystem::path& folder);

}  // namespace doors
}  // namespace kestrove
