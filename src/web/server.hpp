// One served connection, for the listener and the tests that drive the
// server over a real socket.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <memory>

#include "session/session.hpp"

namespace kestrove {

struct WebSite;

// The bounds of one connection (timeouts on the process's timer source).
inline constexpr uint32_t kWebHeaderLimit = 16384;           // request line and headers
inline constexpr std::chrono::seconds kWebHeaderTime{30};    // to send them, also idle between requests
inline constexpr std::chrono::seconds kWebBodyTime{120};     // to send the body
inline constexpr std::chrono::seconds kWebWriteTime{120};    // per piece of the answer
inline constexpr size_t kWebMaxConnections = 1024;           // served at once
inline constexpr size_t kWebMaxPerHost = 64;                 // from one client host (not loopback or a listed proxy)

// Serves requests on the socket until the peer closes, a bound is hit or
// an answer ends the connection; `live` is decremented at the end.
boost::asio::awaitable<void> web_connection(boost::asio::ip::tcp::socket socket, SocketAddr peer,
                                            std::shared_ptr<const WebSite> site,
                                            std::shared_ptr<std::atomic<size_t>> live);

}  // namespace kestrove
