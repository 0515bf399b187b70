// The binkp mailer: answers FidoNet links on ftn.toml's `listen`, calls the
// links that poll, and queues a toss after a session that brought mail.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/channel.hpp"

namespace ftn {
struct FtnConfig;
}

namespace kestrove {

class Registry;
struct Server;

// Runs until aborted. A listen address that cannot be bound ends it at once
// (with an error), without polling.
boost::asio::awaitable<void> run_binkp_mailer(std::shared_ptr<const ftn::FtnConfig> cfg,
                                              Sender<std::string> events);

void register_ftnmail(Registry& r);

}  // namespace kestrove
