// Caller connections: the telnet, rlogin and SSH listeners and their
// connection tasks, and the rlogin handshake. The telnet protocol layer
// itself is session/telnet_stream.hpp.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "term/connstream.hpp"
#include "server/run.hpp"
#include "session/accept.hpp"
#include "session/session.hpp"
#include "session/telnet_stream.hpp"

namespace kestrove {

class Db;
class Registry;
struct Server;
struct WindowSlot;

// ---- Listeners ----

// The telnet, rlogin and SSH listeners, in that start order.
void register_net(Registry& r);

// Bind the address ("host:port"), log "telnet listening on ...", and give
// every accepted caller a task of its own (accept_loop). Ends only with an
// error ("telnet: bind ..." when the address cannot be bound).
boost::asio::awaitable<void> telnet_listener(std::string address, std::shared_ptr<Server> server);
boost::asio::awaitable<void> rlogin_listener(std::string address, std::shared_ptr<Server> server);

// The task of one accepted telnet or rlogin caller, with the connection
// filter's verdict on it (none: asked here).
boost::asio::awaitable<void> telnet_connection(boost::asio::ip::tcp::socket socket, SocketAddr peer,
                                               std::shared_ptr<Server> server,
                                               std::optional<FilterVerdict> verdict = std::nullopt);
boost::asio::awaitable<void> rlogin_connection(boost::asio::ip::tcp::socket socket, SocketAddr peer,
                                               std::shared_ptr<Server> server,
                                               std::optional<FilterVerdict> verdict = std::nullopt);

// ---- Rlogin ----

// The outcome of the automatic log-on from the handshake's user names.
struct RloginLogin {
  bool logged_in = false;
  int64_t user_id = 0;
  std::optional<std::string> unknown_name;
  std::optional<std::string> password;
  bool operator==(const RloginLogin&) const = default;
};

// One NUL-ended handshake field of at most 256 bytes ("rlogin field too
// long"), as UTF-8 with invalid sequences replaced.
boost::asio::awaitable<std::string> read_rlogin_field(ConnStream& stream);

// How the automatic log-on tests a password: the answer, or none when the
// test may not be made (the caller's address is blocked).
struct RloginPasswordCheck {
  virtual ~RloginPasswordCheck() = default;
  virtual boost::asio::awaitable<std::optional<bool>> check(int64_t user_id,
                                                           std::string password) = 0;
};

// Tries both orders of the two names (each once as the user, the other as
// the password). Never fails: database errors count as no such user or a
// wrong password.
boost::asio::awaitable<RloginLogin> rlogin_auto_login(const Db& db, std::string client_user,
                                                      std::string server_user, bool trusted,
                                                      RloginPasswordCheck& passwords);

// The door code of an "xtrn=CODE/speed" terminal field, or none.
std::optional<std::string> rlogin_door_code(std::string_view terminal_field);

}  // namespace kestrove
