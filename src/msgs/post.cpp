// The posting rules: who may post, moderation, building a new local message
// with its Message-ID and reply links, and storing it with the notices and
// the export signal that follow.
#include <fmt/format.h>

#include <ctime>

#include "base/charset.hpp"
#include "base/clock.hpp"
#include "msgs/msgs.hpp"
#include "msgs/internal.hpp"
#include "server/server.hpp"
#include "session/services.hpp"
#include "session/session.hpp"

namespace kestrove {

std::optional<std::string> post_rights_error(const Session& s, const Area& a) {
  return post_rights_error(session_access_ctx(s), a);
}

}  // namespace kestrove
