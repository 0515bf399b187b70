#include "channel.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;

namespace kestrove::detail {

namespace {

// A waiting coroutine's completion handler, type-erased, with the executor
// it resumes on.
class Handler {
 public:
  Handler() = default;
  template <class H>
  explicit Handler(H&& h)
      : ex_(asio::get_associated_executor(h)),
        impl_(std::make_unique<Impl<std::decay_t<H>>>(std::forward<H>(h))) {}
  explicit operator bool() const { return impl_ != nullptr; }
  // Resumes the waiter later on its own executor.
  void complete_later(boost::system::error_code ec) && {
    asio::post(ex_, [impl = std::move(impl_), ec]() mutable { impl->call(ec); });
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void call(boost::system::error_code ec) = 0;
  };
  template <class H>
  struct Impl final : Base {
    explicit Impl(H&& h) : handler(std::move(h)) {}
    void call(boost::system::error_code ec) override { std::move(handler)(ec); }
    H handler;
  };
  asio::any_io_executor ex_;
  std::unique_ptr<Base> impl_;
};

// One wait in progress: whoever takes the handler first (a wake-up or a
// cancellation) completes it.
struct PendingWait {
  Handler handler;
};

void complete_later(Handler h, boost::system::error_code ec) { std::move(h).complete_later(ec); }

}  // namespace

struct Notifier::State {
  std::mutex mutex;
  bool signalled = false;
  std::shared_ptr<PendingWait> waiting;
};

Notifier::Notifier() : state_(std::make_shared<State>()) {}
Notifier::~Notifier() = default;

void Notifier::notify() {
  Handler h;
  {
    std::lock_guard lk(state_->mutex);
    if (state_->waiting) {
      h = std::move(state_->waiting->handler);
      state_->waiting.reset();
    } else {
      state_->signalled = true;
    }
  }
  if (h) complete_later(std::move(h), {});
}

asio::awaitable<void> Notifier::wait() {
  auto st = state_;
  // The initiation is a named object: g++ 12 destroys a capturing lambda
  // that is a temporary inside a co_await expression twice.
  auto initiation = [st](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        std::unique_lock lk(st->mutex);
        if (st->signalled) {
          st->signalled = false;
          lk.unlock();
          complete_later(Handler(std::move(handler)), {});
          return;
        }
        auto wait = std::make_shared<PendingWait>();
        if (slot.is_connected()) {
          slot.assign([st, weak = std::weak_ptr<PendingWait>(wait)](asio::cancellation_type) {
            Handler h;
            {
              std::lock_guard lk2(st->mutex);
              auto w = weak.lock();
              if (!w || st->waiting != w) return;
              h = std::move(w->handler);
              st->waiting.reset();
            }
            if (h) complete_later(std::move(h), asio::error::operation_aborted);
          });
        }
        wait->handler = Handler(std::move(handler));
        st->waiting = std::move(wait);
      };
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void(boost::system::error_code)>(
      initiation, asio::use_awaitable);
}

}  // namespace kestrove::detail
