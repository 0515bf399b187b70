// The session record and the life of a call.
#include "session.hpp"

#include <fmt/format.h>

namespace kestrove {

std::string socket_addr_text(const SocketAddr& a) {
  if (a.ip.find(':') != std::string::npos) return fmt::format("[{}]:{}", a.ip, a.port);
  return fmt::format("{}:{}", a.ip, a.port);
}

void TermTypeSlot::store(std::string text) {
  std::lock_guard lk(mutex_);
  text_ = std::move(text);
}

std::string TermTypeSlot::get() const {
  std::lock_guard lk(mutex_);
  return text_;
}

Session::Session(std::unique_ptr<ConnStream> conn, std::shared_ptr<TimerSource> waits)
    : term(std::move(conn), std::move(waits)),
      user(user_default()),
      logon_at(clock().now_steady()),
      put_off(std::make_shared<std::atomic<bool>>(false)) {}

int64_t session_seconds_on(const Session& s) {
  auto d = clock().now_steady() - s.logon_at;
  if (d.count() < 0) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

}  // namespace kestrove
