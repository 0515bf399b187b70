// One served connection, for the listener and the tests that drive the
// server over a real socket.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "session/session.hpp"
#include "web/load.hpp"

namespace kestrove {

struct WebSite;
struct HttpResponse;

// The bounds of one connection (timeouts on the process's timer source).
inline constexpr uint32_t kWebHeaderLimit = 16384;           // request line and headers
inline constexpr std::chrono::seconds kWebHeaderTime = WebLoad::kHeaderTime;  // to send them, also idle between
                                                                                // requests (less when the site is full)
inline constexpr std::chrono::seconds kWebBodyTime = WebLoad::kBodyTime;  // to send the body (less when full)
inline constexpr std::chrono::seconds kWebWriteTime{120};    // per piece of the answer
inline constexpr size_t kWebMaxConnections = 1024;           // served at once, at most

// The connections served at once under the process's descriptor limit:
// half of it (at most kWebMaxConnections), so that however many web clients
// come the other half stays for callers, FTP sessions and the database.
size_t web_connection_cap(size_t descriptor_limit);

// How many jobs of the pages (database reads and writes, files, rendering)
// run at once, all connections together; the rest wait their turn.
size_t web_job_slots();

// The head of an answer whose body (`length` bytes) is in memory, byte for
// byte as Beast's serializer writes it (status line, the answer's headers in
// order, Connection as keep-alive needs, Content-Length); none for an answer
// Beast must write itself (a status without a body, a header of its own
// framing or a value with blanks at an edge, which Beast would trim). With `guards`, the page guards (web/guard.hpp;
// over https when true) follow the answer's own headers, as they would
// after add_page_guards.
std::optional<std::string> web_answer_head(const HttpResponse& r, unsigned version, bool keep_alive, size_t length,
                                           std::optional<bool> guards = std::nullopt);

// How a request's body is framed by its Transfer-Encoding values (each
// line's, in order) when it names any: the status that refuses it, or none
// when it is chunked alone. Chunked must be the last coding and come once
// (else 400); this server decodes no other coding (501); a Content-Length
// beside it frames the body twice, and HTTP/1.0 has no codings (400). The
// body of a refused request can't be found, so its connection closes.
std::optional<unsigned> web_transfer_coding_refusal(const std::vector<std::string_view>& values,
                                                    bool content_length, unsigned version);

// Serves requests on the socket until the peer closes, a bound is hit, an
// answer ends the connection or `load` sheds it; `place` (its place in
// `load`) is left at the end.
boost::asio::awaitable<void> web_connection(boost::asio::ip::tcp::socket socket, SocketAddr peer,
                                            std::shared_ptr<const WebSite> site, std::shared_ptr<WebLoad> load,
                                            WebLoad::Ticket place);

}  // namespace kestrove
