// The bridge task of one web-terminal call, over the socket the web server
// handed over. Beast-heavy: for the handler and the tests only.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>

#include <memory>

#include "web/term/webterm.hpp"

namespace kestrove {

struct Server;

// Accepts the WebSocket on the socket (the request is the handshake), then
// runs the session through the pipe until either side ends the call, and
// waits for the session to end.
boost::asio::awaitable<void> webterm_bridge(boost::asio::ip::tcp::socket socket,
                                            boost::beast::http::request<boost::beast::http::empty_body> request,
                                            std::shared_ptr<Server> server, SocketAddr client, TermSize size,
                                            WebTermSessionRunner run_session);

}  // namespace kestrove
