#include "web/load.hpp"

#include <algorithm>
#include <vector>

#include "base/runtime.hpp"

namespace kestrove {

namespace {

// Closes given back to their connections after the book is unlocked: a
// close posts to the connection's loop, which may be waiting on this book.
void run_all(std::vector<std::function<void()>>& closes) {
  for (auto& f : closes)
    if (f) f();
}

constexpr size_t kMaxCells = 64;

}  // namespace

BookLock::BookLock() {
  pthread_mutexattr_t kind;
  pthread_mutexattr_init(&kind);
  pthread_mutexattr_settype(&kind, PTHREAD_MUTEX_ADAPTIVE_NP);
  pthread_mutex_init(&m_, &kind);
  pthread_mutexattr_destroy(&kind);
}

BookLock::~BookLock() { pthread_mutex_destroy(&m_); }

SpreadCount::SpreadCount(size_t cells)
    : cells_(std::make_unique<Cell[]>(std::max<size_t>(cells, 1))), cells_n_(std::max<size_t>(cells, 1)) {}

size_t SpreadCount::this_cell() {
  // Each thread its own cell, in the order the threads first count: the
  // loops, one a core, get one each.
  static std::atomic<size_t> next{0};
  thread_local const size_t mine = next.fetch_add(1, std::memory_order_relaxed);
  return mine;
}

size_t SpreadCount::get() const {
  std::int64_t sum = 0;
  for (size_t i = 0; i < cells_n_; ++i) sum += cells_[i].n.load(std::memory_order_relaxed);
  // Below zero only for the moment a shed's count is seen before the step
  // it takes back.
  return sum > 0 ? size_t(sum) : 0;
}

WebLoad::WebLoad(size_t cap)
    : cap_(std::max<size_t>(cap, 1)),
      cells_(std::min<size_t>(usable_cores(), kMaxCells)),
      reading_(cells_) {}

WebLoad::Counts* WebLoad::hold(const std::string& ip, size_t cells) {
  Counts* c = &by_address_.try_emplace(ip, cells).first->second;
  ++c->places;
  return c;
}

void WebLoad::release(Counts*& c, const std::string& ip) {
  if (!c) return;
  if (--c->places == 0) by_address_.erase(ip);
  c = nullptr;
}

void WebLoad::add_reading(Place& p, std::int64_t d) {
  p.own->reading.add(d);
  if (p.via) p.via->reading.add(d);
  reading_.add(d);
}

bool WebLoad::move(Place& p, Phase to, time_point::rep since) {
  const auto target = uint8_t(to);
  uint8_t from = p.state.load(std::memory_order_acquire);
  for (;;) {
    if (from == kGone) return false;
    if (from == target) return true;
    p.since.store(since, std::memory_order_relaxed);
    // A request coming is counted before the place says so: a shed that
    // sees it Reading takes off a count that is there.
    if (to == Phase::Reading) add_reading(p, 1);
    if (p.state.compare_exchange_weak(from, target, std::memory_order_acq_rel, std::memory_order_acquire)) {
      // Not shed before the change: the request's count is this step's to take off.
      if (from == uint8_t(Phase::Reading)) add_reading(p, -1);
      return true;
    }
    if (to == Phase::Reading) add_reading(p, -1);
  }
}

void WebLoad::drop(Place& p) {
  const uint8_t was = p.state.exchange(kGone, std::memory_order_acq_rel);
  if (was == kGone) return;
  --p.own->all;
  if (p.via) --p.via->all;
  if (was == uint8_t(Phase::Reading)) add_reading(p, -1);
  live_.fetch_sub(1, std::memory_order_relaxed);
  places_.erase(p.id);
}

bool WebLoad::shed_oldest(Phase phase, std::vector<std::function<void()>>& out) {
  Place* oldest = nullptr;
  time_point::rep oldest_since = 0;
  for (auto& [id, p] : places_) {
    if (p->state.load(std::memory_order_relaxed) != uint8_t(phase)) continue;
    const auto since = p->since.load(std::memory_order_relaxed);
    if (!oldest || since < oldest_since) {
      oldest = p.get();
      oldest_since = since;
    }
  }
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
        if (shares.reading_per_address && it->second.reading.get() >= shares.reading_per_address) return nullptr;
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
      t->since.store(now.time_since_epoch().count(), std::memory_order_relaxed);
      // The machine itself and a listed proxy carry the requests of many
      // clients on every core: their count of requests coming is spread.
      t->own = hold(ip, exempt ? cells_ : 1);
      ++t->own->all;
      add_reading(*t, 1);
      live_.fetch_add(1, std::memory_order_relaxed);
      places_.emplace(t->id, t);
    }
  }
  run_all(shed);
  return t;
}

void WebLoad::on_shed(const Ticket& t, std::function<void()> close) {
  {
    std::lock_guard lk(mutex_);
    if (!t->gone()) {
      t->shed = std::move(close);
      return;
    }
  }
  close();
}

bool WebLoad::start_request(const Ticket& t, const Shares& shares, time_point now) {
  const uint8_t state = t->state.load(std::memory_order_acquire);
  if (state == kGone) return false;
  if (state == uint8_t(Phase::Reading)) return true;
  if (!t->exempt && shares.reading_per_address && t->own->reading.get() >= shares.reading_per_address) return false;
  return move(*t, Phase::Reading, now.time_since_epoch().count());
}

bool WebLoad::forwarded(const Ticket& t, const std::string& client, const Shares& shares) {
  std::lock_guard lk(mutex_);
  // Under the lock the state stands still: only this connection's own
  // loop, which is here, moves its phase, and a shed takes the lock.
  if (t->gone()) return false;
  if (client == t->forwarded) return true;
  const bool reading = t->state.load(std::memory_order_relaxed) == uint8_t(Phase::Reading);
  if (t->via) {
    --t->via->all;
    if (reading) t->via->reading.add(-1);
    release(t->via, t->forwarded);
    t->forwarded.clear();
  }
  if (client.empty() || client == t->ip) return true;
  auto it = by_address_.find(client);
  if (it != by_address_.end()) {
    if (shares.per_address && it->second.all >= shares.per_address) return false;
    if (reading && shares.reading_per_address && it->second.reading.get() >= shares.reading_per_address)
      return false;
  }
  t->forwarded = client;
  t->via = hold(client, 1);
  ++t->via->all;
  if (reading) t->via->reading.add(1);
  return true;
}

void WebLoad::answering(const Ticket& t) {
  move(*t, Phase::Busy, t->since.load(std::memory_order_relaxed));
}

void WebLoad::idle(const Ticket& t, time_point now) {
  // Between requests a proxy's connection speaks for nobody behind it: the
  // next request names its own client.
  if (t->via) {
    std::lock_guard lk(mutex_);
    if (t->gone()) return;
    --t->via->all;
    if (t->state.load(std::memory_order_relaxed) == uint8_t(Phase::Reading)) t->via->reading.add(-1);
    release(t->via, t->forwarded);
    t->forwarded.clear();
  }
  move(*t, Phase::Idle, now.time_since_epoch().count());
}

void WebLoad::leave(const Ticket& t) {
  std::lock_guard lk(mutex_);
  drop(*t);
  release(t->own, t->ip);
  release(t->via, t->forwarded);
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
