// A stretch of an open file handed to the kernel for a TCP socket
// (sendfile), so a download's bytes never pass through user space.
//
// Each step runs on the blocking pool (a file not in the page cache makes
// sendfile wait on the disk) over a duplicate of the socket's descriptor:
// the socket may be closed meanwhile (an abort, a deadline) without its
// number being reused under the step. Between steps, a full socket is
// waited on with the caller's wait (its own limits) on the caller's loop.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <functional>

namespace kestrove {

// The most one step of send_file_stretch hands to the kernel before the
// caller's coroutine looks again (an abort is seen within this much).
inline constexpr uint64_t kFileSendStep = uint64_t(4) << 20;

struct FileSent {
  uint64_t bytes = 0;                // sent to the socket
  boost::system::error_code error;   // set: the socket failed or was closed
  // The kernel cannot send this file to this socket: nothing was sent, and
  // the caller copies the bytes itself.
  bool unsupported = false;
};

// Waits until the socket can take more: an error (a stall, a closed
// socket) ends the send with that error.
using WaitWritable = std::function<boost::asio::awaitable<boost::system::error_code>()>;

// Sends `count` bytes of `fd` from `offset` to `socket` (its file position
// is left alone). Fewer bytes with no error: the file ended first.
// `progress`, when given, is told after each step that sent something.
boost::asio::awaitable<FileSent> send_file_stretch(boost::asio::ip::tcp::socket& socket, int fd, uint64_t offset,
                                                   uint64_t count, WaitWritable wait,
                                                   std::function<void()> progress = {});

}  // namespace kestrove
