// A handler's protocol switch (the web terminal's WebSocket): the server
// hands it the connection's socket, what it had read past the request, and
// the request's header, and lets it run; no HTTP answer is written for it.
// Beast-heavy: include it only where an upgrade is made.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>

#include <functional>

#include "web/http.hpp"

namespace kestrove {

struct HttpUpgrade {
  std::function<boost::asio::awaitable<void>(boost::asio::ip::tcp::socket, boost::beast::flat_buffer,
                                             boost::beast::http::request<boost::beast::http::empty_body>)>
      run;
};

}  // namespace kestrove
