// The pump that carries an SSH caller's session output to the caller's
// channel.
#include "net/ssh.hpp"

namespace kestrove {

// ---- The channel pump ----

SshChannelPump::SshChannelPump(std::shared_ptr<SessionPipe> r)
    : reader(std::move(r)), buffer(kChunk, 0) {}

bool ssh_channel_pump(SshChannelPump& p, SshChannelSink& channel) {
  if (p.ended) return true;
  auto finish = [&] {
    // Once, whatever led here; their results do not matter any more.
    channel.send_eof();
    channel.close();
    p.ended = true;
    p.piece.clear();
    p.reader.reset();
    return true;
  };
  for (;;) {
    if (p.sent < p.piece.size()) {
      std::optional<size_t> n = channel.send_data(std::span(p.piece).subspan(p.sent));
      if (!n) return finish();
      p.sent += *n;
      // The caller's window is full: the rest goes when it opens.
      if (p.sent < p.piece.size()) return false;
      continue;
    }
    std::optional<size_t> n = p.reader->read_far(p.buffer);
    if (!n) return false;
    if (*n == 0) return finish();
    p.piece.assign(p.buffer.begin(), p.buffer.begin() + std::ptrdiff_t(*n));
    p.sent = 0;
  }
}

}  // namespace kestrove
