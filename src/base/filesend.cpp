/*
 * Sends a stretch of a file over a TCP socket with sendfile, in steps handed to run_blocking while
 * the coroutine awaits them. A step ends when its share is sent, the file ends or the call fails.
 * The coroutine adds up the bytes and then goes on, waits until the socket can take more, or
 * stops.
 */
#include "base/filesend.hpp"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "base/blocking.hpp"

namespace asio = boost::asio;

namespace kestrove {

namespace {

// Both descriptors a step uses, owned by the steps and the coroutine alike:
// at shutdown the coroutine may end while a step still runs.
struct Descriptors {
  int socket = -1;
  int file = -1;
  ~Descriptors() {
    if (socket >= 0) ::close(socket);
    if (file >= 0) ::close(file);
  }
};

struct Step {
  uint64_t sent = 0;
  bool file_ended = false;
  int error = 0;  // EAGAIN: the socket is full
};

Step send_step(const Descriptors& d, uint64_t offset, uint64_t want) {
  Step s;
  // sendfile moves `at` along and leaves the file's own offset alone, which the duplicate shares
  // with the caller's descriptor.
  off_t at = off_t(offset);
  while (s.sent < want) {
    const ssize_t n = ::sendfile(d.socket, d.file, &at, size_t(want - s.sent));
    if (n > 0) {
      s.sent += uint64_t(n);
    } else if (n == 0) {
      s.file_ended = true;
      break;
    } else if (errno != EINTR) {
      s.error = errno;
      break;
    }
  }
  return s;
}

boost::system::error_code errno_code(int e) { return {e, boost::system::system_category()}; }

}  // namespace

asio::awaitable<FileSent> send_file_stretch(asio::ip::tcp::socket& socket, int fd, uint64_t offset, uint64_t count,
                                            WaitWritable wait, std::function<void()> progress) {
  FileSent out;
  if (count == 0) co_return out;
  // Without this a full socket would hold the step's thread inside sendfile instead of returning
  // EAGAIN.
  socket.native_non_blocking(true, out.error);
  if (out.error) co_return out;
  auto d = std::make_shared<Descriptors>();
  d->socket = ::fcntl(socket.native_handle(), F_DUPFD_CLOEXEC, 0);
  // Tried only when the first duplicate succeeded, so errno below still belongs to the call that
  // failed.
  if (d->socket >= 0) d->file = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (d->socket < 0 || d->file < 0) {
    out.error = errno_code(errno);
    co_return out;
  }
  while (out.bytes < count) {
    // The steps use a duplicate that stays open after the socket is closed, so a close has to be
    // noticed here.
    if (!socket.is_open()) {
      out.error = asio::error::operation_aborted;
      break;
    }
    auto job = [d, at = offset + out.bytes, want = std::min(count - out.bytes, kFileSendStep)] {
      return send_step(*d, at, want);
    };
    const Step s = co_await run_blocking(std::move(job));
    // Counted before the error is looked at, since a step may send some bytes and then fail; the
    // next offset builds on this sum.
    out.bytes += s.sent;
    if (s.sent > 0 && progress) progress();
    // A file shorter than asked is no error: `bytes` simply stays below `count`.
    if (s.file_ended) break;
    if (s.error == 0) continue;
    if (s.error == EAGAIN || s.error == EWOULDBLOCK) {
      if (!socket.is_open()) {
        out.error = asio::error::operation_aborted;
        break;
      }
      out.error = co_await wait();
      if (out.error) break;
      continue;
    }
    // Reported only while nothing has been sent, when the caller can still send the whole stretch
    // another way. Later the same codes are plain errors.
    if (out.bytes == 0 && (s.error == EINVAL || s.error == ENOSYS || s.error == EOPNOTSUPP)) {
      out.unsupported = true;
      break;
    }
    out.error = errno_code(s.error);
    break;
  }
  co_return out;
}

}  // namespace kestrove
