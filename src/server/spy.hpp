// The caller's connection as the session sees it once tapped, the bytes a
// sysop's key becomes in a watched session, and the notice to a watched
// caller. The tap itself is server/spy_tap.hpp.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/channel.hpp"
#include "server/spy_tap.hpp"
#include "term/connstream.hpp"
#include "term/term.hpp"

namespace kestrove {

struct Server;

// Wraps the caller's connection: every accepted write feeds the tap, and
// reads hand out injected keys before the caller's own, also waking a read
// that already waits. Dropping it marks the tap gone and drops the key
// receiver, so later injections vanish.
std::unique_ptr<ConnStream> tapped_stream(std::unique_ptr<ConnStream> inner,
                                          std::shared_ptr<ScreenTap> tap,
                                          Receiver<std::string> keys);

// What a key read from the sysop's terminal becomes in the watched session.
std::string spy_key_bytes(const Key& key, bool target_utf8);

// Tells the node's caller a sysop is watching, when [security] spy_notice
// is on; true when the notice was queued.
bool notify_watched(Server& s, uint16_t node);

}  // namespace kestrove
