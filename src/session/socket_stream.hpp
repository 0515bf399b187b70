// A ConnStream straight over a connected TCP socket (rlogin callers, tests
// and benchmarks).
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <memory>

#include "term/connstream.hpp"

namespace kestrove {

std::unique_ptr<ConnStream> make_socket_stream(boost::asio::ip::tcp::socket socket);

}  // namespace kestrove
