// The FTP client the hub exchange talks to its hub with: one control
// connection, binary type, passive data connections only (EPSV, then PASV),
// and one time-out that bounds every single network step (a line, a read, a
// piece written), never a whole transfer. It sends USER, PASS, TYPE I, EPSV,
// PASV, RETR, STOR and QUIT and nothing else, logs nothing, and fails with
// QwkError: the I/O kind for the connection itself, the FTP kind for
// time-outs ("timed out") and replies it does not accept.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qwk {

struct FtpReply {
  uint16_t code = 0;
  // The reply's lines as received, line ends between them kept, trailing
  // white space removed; it begins with the code.
  std::string text;
};

class FtpClient {
 public:
  // Connects (name resolution included, the first address that accepts)
  // and reads the greeting, which must be 220. 0 seconds counts as 1.
  static boost::asio::awaitable<FtpClient> connect(std::string host, uint16_t port,
                                                   uint64_t timeout_secs);

  FtpClient(FtpClient&&) noexcept = default;
  FtpClient& operator=(FtpClient&&) noexcept = default;

  // USER, PASS when asked (331), then TYPE I.
  boost::asio::awaitable<void> login(std::string user, std::string password);
  // The file's bytes; none when the hub answers RETR with 450 or 550 (no
  // such file). Other refusals fail ("RETR: " and the reply).
  boost::asio::awaitable<std::optional<std::string>> retrieve(std::string name);
  boost::asio::awaitable<void> store(std::string name, std::string bytes);
  // QUIT, whatever comes of it, then the connection is closed. Never fails.
  boost::asio::awaitable<void> quit();

  boost::asio::awaitable<FtpReply> command(std::string line);
  boost::asio::awaitable<FtpReply> read_reply();
  // A data connection to the control connection's peer, at the port EPSV
  // (or, when EPSV is refused, PASV) names.
  boost::asio::awaitable<boost::asio::ip::tcp::socket> passive();

  const boost::asio::ip::tcp::endpoint& peer() const { return peer_; }
  std::chrono::seconds timeout() const { return timeout_; }

 private:
  FtpClient(boost::asio::ip::tcp::socket sock, std::chrono::seconds timeout,
            boost::asio::ip::tcp::endpoint peer);
  boost::asio::awaitable<std::optional<std::string>> read_line();

  boost::asio::ip::tcp::socket sock_;
  std::chrono::seconds timeout_;
  boost::asio::ip::tcp::endpoint peer_;
  std::string buf_;  // received and not yet taken as lines
};

// The port of a 229 reply's "(|||port|)"; none when it has none.
std::optional<uint16_t> epsv_port(std::string_view reply_text);
// The decimal numbers of a text (non-digits separate them; values over
// 65535 are skipped).
std::vector<uint32_t> pasv_numbers(std::string_view text);
// The port of a 227 reply's text: the last two numbers after the code.
std::optional<uint16_t> pasv_port(std::string_view reply_text);

}  // namespace qwk
