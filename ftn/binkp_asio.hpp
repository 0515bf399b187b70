// binkp over an Asio stream: the frame reader and the writer loop for any
// AsyncReadStream / AsyncWriteStream. Include it only in sources that use
// Asio anyway (the mailer's session, tests).
#pragma once

#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <functional>
#include <utility>
#include <vector>

#include "ftn/binkp.hpp"
#include "ftn/error.hpp"

namespace ftn {

template <class Stream>
class BinkpStreamReader final : public BinkpByteReader {
 public:
  explicit BinkpStreamReader(Stream& s) : stream_(s) {}
  boost::asio::awaitable<void> read_exact(char* buf, std::size_t n) override {
    co_await boost::asio::async_read(stream_, boost::asio::buffer(buf, n),
                                     boost::asio::use_awaitable);
  }

 private:
  Stream& stream_;
};

// Reads ahead: one read takes whatever the socket holds (up to 64 KiB), and
// every frame in it is taken from there without another read, so a wake-up
// of the session brings a batch of frames, not one header or one body.
// `after_read`, when given, runs after every read from the stream.
template <class Stream>
class BinkpBufferedReader final : public BinkpByteReader {
 public:
  explicit BinkpBufferedReader(Stream& s, std::function<void()> after_read = {})
      : stream_(s), after_read_(std::move(after_read)), buf_(kSize) {}
  boost::asio::awaitable<void> read_exact(char* out, std::size_t n) override {
    while (n > 0) {
      if (begin_ == end_) {
        begin_ = 0;
        end_ = co_await stream_.async_read_some(boost::asio::buffer(buf_), boost::asio::use_awaitable);
        if (after_read_) after_read_();
      }
      const std::size_t take = std::min(n, end_ - begin_);
      std::memcpy(out, buf_.data() + begin_, take);
      begin_ += take;
      out += take;
      n -= take;
    }
  }

 private:
  static constexpr std::size_t kSize = 64 * 1024;
  Stream& stream_;
  std::function<void()> after_read_;
  std::vector<char> buf_;
  std::size_t begin_ = 0, end_ = 0;
};

template <class Stream>
boost::asio::awaitable<BinkpFrame> binkp_read_frame(Stream& stream) {
  BinkpStreamReader<Stream> reader(stream);
  co_return co_await binkp_read_frame(static_cast<BinkpByteReader&>(reader));
}

// Writes the queued frames whole and in order, giving back each frame's
// permit once it is written. Ends when the queue is closed and drained; a
// write failure abandons the queue (later pushes fail with "connection
// closed") and is thrown as an Io error.
template <class Stream>
boost::asio::awaitable<void> binkp_write_frames(Stream& stream, BinkpQueue& queue) {
  while (true) {
    std::optional<BinkpQueueItem> item = co_await queue.pop();
    if (!item) co_return;
    try {
      co_await boost::asio::async_write(stream, boost::asio::buffer(item->frame),
                                        boost::asio::use_awaitable);
    } catch (const boost::system::system_error& e) {
      queue.abandon();
      throw FtnError(FtnErrorKind::Io, e.code().message());
    }
    item->permit.release();
  }
}

}  // namespace ftn
