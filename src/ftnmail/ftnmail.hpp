// The binkp mailer: answers FidoNet links on ftn.toml's `listen`, calls the
// links that poll, and queues a toss after a session that brought mail. The
// event scheduler starts it; `[servers] binkp` plays no part.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/channel.hpp"
#include "db/handle.hpp"

namespace ftn {
struct FtnConfig;
}

namespace kestrove {

struct Server;

// Runs until aborted. A listen address that cannot be bound ends it at once
// (with the error "binkp: bind ADDRESS: reason"), without polling. Callers
// pass the server's connection filter. A session that brought files queues
// "ftn-toss" on the server's events; a polled link that left its mail
// behind gets an activity line.
boost::asio::awaitable<void> run_binkp_mailer(std::shared_ptr<const ftn::FtnConfig> cfg,
                                              std::shared_ptr<Server> server);

// The mailer of a running server, as the scheduler starts it once at its own
// start when ftn.toml asks for one (a `listen` address or a link that polls).
boost::asio::awaitable<void> start_binkp_mailer(std::shared_ptr<const ftn::FtnConfig> cfg,
                                                std::shared_ptr<Server> server);

// One call of a link by `ftn poll`: its address and the line printed for it
// ("{address}: received N, sent M" or "{address}: {error}").
struct PollOutcome {
  std::string line;
  bool ok = false;
  std::size_t received = 0;
};

// Calls the links once each, one after the other, in the order of ftn.toml:
// those named (addresses, any `poll` setting) or, with no names, every link
// with `poll` set. Blocks until the last session ended. A name that is no
// link fails (ftn::FtnError, Config) before any call.
std::vector<PollOutcome> ftn_poll_block_on(const ftn::FtnConfig& cfg,
                                           const std::vector<std::string>& named);

// Points the FidoNet library's clock at the system's clock and makes its log
// targets take the process log as it is now (they copy the sinks at first
// use).
void tie_ftn_library();

}  // namespace kestrove
