// The in-memory duplex byte pipe between a connection that is not a socket
// (an SSH channel on its connection's thread, a web terminal's WebSocket)
// and its caller session. The near end is the session's ConnStream; the far
// end belongs to the connection and never waits: it is told, through one
// callback, whenever the session wrote, read, shut its end or let it go.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "term/connstream.hpp"

namespace kestrove {

class SessionPipe {
 public:
  // Each direction holds at most `capacity` bytes.
  static std::shared_ptr<SessionPipe> make(size_t capacity);
  ~SessionPipe();
  SessionPipe(const SessionPipe&) = delete;
  SessionPipe& operator=(const SessionPipe&) = delete;

  size_t capacity() const;
  // The session's end, once.
  std::unique_ptr<ConnStream> take_near_end();
  // Called, outside the pipe's lock and on the session's thread, whenever
  // the session's end wrote, read, shut down or went away.
  void on_near_activity(std::function<void()> wake);

  // The caller's bytes towards the session: how many fitted (the rest is
  // for later); none when the session's end is gone.
  std::optional<size_t> write_far(std::span<const uint8_t> bytes);
  size_t far_space() const;
  // The caller's end of data: the session reads what waits, then end of
  // stream.
  void shut_far_write();
  // The session's output: none when nothing waits, 0 at end of data (the
  // session shut its end down or let it go, and everything was read).
  std::optional<size_t> read_far(std::span<uint8_t> buf);
  // The connection has ended: the session reads end of stream at once and
  // its writes fail.
  void close_far();

 private:
  explicit SessionPipe(size_t capacity);
  struct State;
  class NearEnd;
  std::shared_ptr<State> state_;
};

}  // namespace kestrove
