#include "web/load.hpp"

#include <algorithm>
#include <vector>

namespace kestrove {

namespace {

// Closes given back to their connections after the book is unlocked: a
// close posts to the connection's loop, which may be waiting on this book.
void run_all(std::vector<std::function<void()>>& closes) {
  for (auto& f : closes)
    if (f) f();
}

}  // namespace

BookLock::BookLock() {
  pthread_mutexattr_t kind;
  pthread_mutexattr_init(&kind);
  pthread_mutexattr_settype(&kind, PTHREAD_MUTEX_ADAPTIVE_NP);
  pthread_mutex_init(&m_, &kind);
  pthread_mutexattr_destroy(&kind);
}

BookLock::~BookLock() { pthread_mutex_destroy(&m_); }

WebLoad::WebLoad(size_t cap) : cap_(std::max<size_t>(cap, 1)) {}

void WebLoad::add_counts(Counts*& c, const std::string& ip, int all, int reading) {
  c->all = size_t(std::int64_t(c->all) + all);
  c->reading = size_t(std::int64_t(c->reading) + reading);
  if (c->all == 0) {
    by_address_.erase(ip);
    c = nullptr;
  }
}

void WebLoad::count(Place& p, int all, int reading) {
  add_counts(p.own, p.ip, all, reading);
  if (p.via) add_counts(p.via, p.forwarded, all, reading);
}

void WebLoad::set_phase(Place& p, Phase to, time_point now) {
  if (p.phase == to) return;
  if (p.phase == Phase::Reading) {
    count(p, 0, -1);
    reading_.fetch_sub(1, std::memory_order_relaxed);
  }
  if (to == Phase::Reading) {
    count(p, 0, 1);
    reading_.fetch_add(1, std::memory_order_relaxed);
  }
  p.phase = to;
  p.since = now;
}

void WebLoad::drop(Place& p) {
  p.gone = true;
  count(p, -1, p.phase == Phase::Reading ? -1 : 0);
  if (p.phase == Phase::Reading) reading_.fetch_sub(1, std::memory_order_relaxed);
  live_.fetch_sub(1, std::memory_order_relaxed);
  places_.erase(p.id);
}

bool WebLoad::shed_oldest(Phase phase, std::vector<std::function<void()>>& out) {
  Place* oldest = nullptr;
  for (auto& [id, p] : places_)
    if (p->phase == phase && (!oldest || p->since < oldest->since)) oldest = p.get();
  if (!oldest) return false;
  Ticket keep = places_.at(oldest->id);
  out.push_back(std::move(keep->shed));
  drop(*keep);
  return true;
}

WebLoad::Ticket WebLoad::admit(const std::string& ip, bool exempt, const Shares& shares, time_point now) {
  std::vector<std::function<void()>> shed;
  Ticket t;
  {
    std::lock_guard lk(mutex_);
    if (!exempt) {
      auto it = by_address_.find(ip);
      if (it != by_address_.end()) {
        if (shares.per_address && it->second.all >= shares.per_address) return nullptr;
        if (shares.reading_per_address && it->second.reading >= shares.reading_per_address) return nullptr;
      }
    }
    // Half the places at most are held by requests still coming: past it
    // the slowest gives its place up.
    if (reading() >= std::max<size_t>(1, cap_ / 2)) shed_oldest(Phase::Reading, shed);
    // Near the cap, room is made before it is needed: the idle first, then
    // the slowest requests.
    const size_t near = cap_ - std::max<size_t>(1, cap_ / 8);
    while (live() >= near && shed.size() < 16)
      if (!shed_oldest(Phase::Idle, shed) && !shed_oldest(Phase::Reading, shed)) break;
    if (live() < cap_) {
      t = std::make_shared<Place>();
      t->id = next_id_++;
      t->ip = ip;
      t->exempt = exempt;
      t->phase = Phase::Reading;
      t->since = now;
      t->own = &by_address_[ip];
      count(*t, 1, 1);
      live_.fetch_add(1, std::memory_order_relaxed);
      reading_.fetch_add(1, std::memory_order_relaxed);
      places_.emplace(t->id, t);
    }
  }
  run_all(shed);
  return t;
}

void WebLoad::on_shed(const Ticket& t, std::function<void()> close) {
  {
    std::lock_guard lk(mutex_);
    if (!t->gone) {
      t->shed = std::move(close);
      return;
    }
  }
  close();
}

bool WebLoad::start_request(const Ticket& t, const Shares& shares, time_point now) {
  std::lock_guard lk(mutex_);
  if (t->gone) return false;
  if (t->phase == Phase::Reading) return true;
  if (!t->exempt && shares.reading_per_address && t->own->reading >= shares.reading_per_address) return false;
  set_phase(*t, Phase::Reading, now);
  return true;
}

bool WebLoad::forwarded(const Ticket& t, const std::string& client, const Shares& shares) {
  std::lock_guard lk(mutex_);
  if (t->gone) return false;
  if (client == t->forwarded) return true;
  const bool reading = t->phase == Phase::Reading;
  if (t->via) {
    add_counts(t->via, t->forwarded, -1, reading ? -1 : 0);
    t->via = nullptr;
    t->forwarded.clear();
  }
  if (client.empty() || client == t->ip) return true;
  auto it = by_address_.find(client);
  if (it != by_address_.end()) {
    if (shares.per_address && it->second.all >= shares.per_address) return false;
    if (reading && shares.reading_per_address && it->second.reading >= shares.reading_per_address) return false;
  }
  t->forwarded = client;
  t->via = &by_address_[client];
  add_counts(t->via, t->forwarded, 1, reading ? 1 : 0);
  return true;
}

void WebLoad::answering(const Ticket& t) {
  std::lock_guard lk(mutex_);
  if (!t->gone) set_phase(*t, Phase::Busy, t->since);
}

void WebLoad::idle(const Ticket& t, time_point now) {
  std::lock_guard lk(mutex_);
  if (t->gone) return;
  // Between requests a proxy's connection speaks for nobody behind it: the
  // next request names its own client.
  if (t->via) {
    add_counts(t->via, t->forwarded, -1, t->phase == Phase::Reading ? -1 : 0);
    t->via = nullptr;
    t->forwarded.clear();
  }
  set_phase(*t, Phase::Idle, now);
}

void WebLoad::leave(const Ticket& t) {
  std::lock_guard lk(mutex_);
  if (!t->gone) drop(*t);
  t->shed = nullptr;
}

std::chrono::nanoseconds WebLoad::scaled(std::chrono::nanoseconds full, std::chrono::nanoseconds least) const {
  const size_t live = this->live();
  const size_t half = cap_ / 2;
  if (live <= half) return full;
  // From the full time at half the places to the least at all of them.
  const double used = double(std::min(live, cap_) - half) / double(std::max<size_t>(1, cap_ - half));
  const auto span = double((full - least).count());
  return full - std::chrono::nanoseconds(std::int64_t(span * used));
}

std::chrono::nanoseconds WebLoad::header_time() const { return scaled(kHeaderTime, kHeaderTimeLeast); }
std::chrono::nanoseconds WebLoad::body_time() const { return scaled(kBodyTime, kBodyTimeLeast); }

}  // namespace kestrove
