// A ready-made XferStream over file descriptors on an Asio io_context: one
// socket used both ways, or a pipe pair. Waits use real time (the steady clock).
#pragma once

#include <memory>

#include "xfer/link.hpp"

namespace boost::asio {
class io_context;
}

namespace xfer {

// Takes ownership of the descriptors (pass the same one twice for a socket)
// and makes them non-blocking. Writes to a socket never raise SIGPIPE; a
// process writing to pipes should ignore SIGPIPE, as servers do.
std::unique_ptr<XferStream> make_fd_stream(boost::asio::io_context& io, int read_fd,
                                           int write_fd);

}  // namespace xfer
