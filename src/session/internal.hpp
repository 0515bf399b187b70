// Helpers shared by the session modules only.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "config/config.hpp"
#include "db/handle.hpp"
#include "db/records.hpp"
#include "base/fsutil.hpp"
#include "session/secrets.hpp"

namespace kestrove {

struct Session;
class ScreenCaller;



// The bytes of a screen by name, prepared for term_print_bytes (no
// @-codes); none when there is no such screen or it cannot be read.
// Looks at the disk: for the blocking pool.
std::optional<std::string> session_read_screen(const Config& settings, std::string_view name);
// The session's adapter for the screens.
std::unique_ptr<ScreenCaller> make_session_screens(Session& s);

// The caller's minutes a day: a whole day (24:00) for sysops and exemption
// T, whose time is not limited, else the record's allowance.
int64_t session_minutes_per_day(const Session& s);


// The host name of an IP address by reverse lookup (blocking), or none.
std::optional<std::string> reverse_lookup(const std::string& ip);


}  // namespace kestrove
