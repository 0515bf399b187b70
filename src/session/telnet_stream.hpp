// The telnet protocol layer over a connected socket: server mode for
// callers, client mode for the connections the system opens to other
// telnet services (telnet doors).
#pragma once

#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <memory>
#include <string_view>

#include "term/connstream.hpp"

namespace kestrove {

struct WindowSlot;
class TermTypeSlot;

using GenericSocket = boost::asio::generic::stream_protocol::socket;

// Telnet codes.
namespace telnet {
inline constexpr uint8_t IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250,
                         SE = 240;
inline constexpr uint8_t BINARY = 0, ECHO = 1, SGA = 3, TTYPE = 24, NAWS = 31;
inline constexpr uint8_t IS = 0, SEND = 1;
}  // namespace telnet

// The 21 bytes a caller's connection starts with.
extern const std::string_view kTelnetOffers;

// A caller's connection (server mode), the option offers already queued;
// they leave with the first write, flush or read that writes. The client's
// terminal type and window size go into the slots.
std::unique_ptr<ConnStream> telnet_new(GenericSocket socket, std::shared_ptr<WindowSlot> window,
                                       std::shared_ptr<TermTypeSlot> term_type);
std::unique_ptr<ConnStream> telnet_new(boost::asio::ip::tcp::socket socket,
                                       std::shared_ptr<WindowSlot> window,
                                       std::shared_ptr<TermTypeSlot> term_type);
// A connection the system opened to a telnet service (client mode): no
// offers; it plays an 80 x 24 terminal named "ANSI" and answers each
// (command, option) pair at most once.
std::unique_ptr<ConnStream> telnet_new_client(GenericSocket socket,
                                              std::shared_ptr<WindowSlot> window,
                                              std::shared_ptr<TermTypeSlot> term_type);

}  // namespace kestrove
