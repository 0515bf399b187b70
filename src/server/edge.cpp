/*
 * Keeps a locked list of the connections open at one face and decides whether a newcomer gets in.
 * `enter` counts the open entries, then turns the newcomer away or lets it in, if need be by
 * marking a waiting entry as ending, and hands back a `Place` whose destructor removes its entry.
 * End callbacks run only after the mutex is released, because they may come back into the gate.
 */
#include "server/edge.hpp"

#include <map>

namespace kestrove {

std::optional<size_t> edge_pick_room(std::span<const EdgeHolder> holders, std::string_view key,
                                     Clock::steady_point now, std::chrono::seconds grace) {
  std::map<std::string_view, size_t> waiting;
  for (const EdgeHolder& h : holders)
    if (!h.logged_on && !h.ending) ++waiting[h.key];
  // Places still within the grace time count too, although they can't be picked. With three
  // waiting from A and one from B, a newcomer from C ends A's oldest past its grace, while one
  // from A gets none, as no address holds more than three.
  const size_t own = waiting.count(key) ? waiting[key] : 0;
  std::optional<size_t> pick;
  size_t pick_count = 0;
  for (size_t i = 0; i < holders.size(); ++i) {
    const EdgeHolder& h = holders[i];
    if (h.logged_on || h.ending || now - h.since < grace) continue;
    const size_t count = waiting[h.key];
    if (count <= own) continue;
    if (!pick || count > pick_count || (count == pick_count && h.since < holders[*pick].since)) {
      pick = i;
      pick_count = count;
    }
  }
  return pick;
}

EdgeGate::Entered EdgeGate::enter(std::string key, std::string ip, const Shares& shares) {
  Entered out;
  std::function<void()> end_victim;
  {
    std::lock_guard lk(mutex_);
    size_t all = 0, from_address = 0;
    for (const Entry& e : entries_) {
      // An ending entry no longer fills a place, so the newcomer gets in before the old connection
      // has closed and the list can be longer than the cap for a while.
      if (e.ending) continue;
      ++all;
      if (e.key == key) ++from_address;
    }
    if (shares.per_address != 0 && from_address >= shares.per_address) {
      out.verdict = Verdict::AddressFull;
      return out;
    }
    if (shares.cap != 0 && all >= shares.cap) {
      std::vector<EdgeHolder> holders;
      std::vector<std::list<Entry>::iterator> at;
      holders.reserve(entries_.size());
      for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        holders.push_back({it->key, it->since, it->logged_on, it->ending});
        at.push_back(it);
      }
      std::optional<size_t> victim = edge_pick_room(holders, key, clock().now_steady(), shares.grace);
      if (!victim) {
        out.verdict = Verdict::Full;
        return out;
      }
      Entry& v = *at[*victim];
      v.ending = true;
      // This is empty when the connection hasn't called `on_end` yet; `ending` then makes that
      // later call run its callback at once.
      end_victim = std::move(v.end);
      v.end = nullptr;
      out.made_room_from = v.ip;
    }
    const uint64_t id = next_id_++;
    Entry e;
    e.id = id;
    e.key = std::move(key);
    e.ip = std::move(ip);
    e.since = clock().now_steady();
    entries_.push_back(std::move(e));
    out.verdict = Verdict::In;
    out.place = std::shared_ptr<Place>(new Place(shared_from_this(), id));
  }
  if (end_victim) end_victim();
  return out;
}

size_t EdgeGate::held() const {
  std::lock_guard lk(mutex_);
  size_t n = 0;
  for (const Entry& e : entries_)
    if (!e.ending) ++n;
  return n;
}

std::list<EdgeGate::Entry>::iterator EdgeGate::find(uint64_t id) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it)
    if (it->id == id) return it;
  return entries_.end();
}

void EdgeGate::leave(uint64_t id) {
  // Declared before the lock so that it is destroyed after the unlock: destroying what the
  // callback captured may run other code.
  std::function<void()> gone;
  std::lock_guard lk(mutex_);
  auto it = find(id);
  if (it == entries_.end()) return;
  gone = std::move(it->end);
  entries_.erase(it);
}

EdgeGate::Place::~Place() { gate_->leave(id_); }

// A place already marked as ending stays so; logging on only keeps it from being chosen later.
void EdgeGate::Place::logged_on() {
  std::lock_guard lk(gate_->mutex_);
  auto it = gate_->find(id_);
  if (it != gate_->entries_.end()) it->logged_on = true;
}

void EdgeGate::Place::on_end(std::function<void()> end) {
  {
    std::lock_guard lk(gate_->mutex_);
    auto it = gate_->find(id_);
    if (it != gate_->entries_.end() && !it->ending) {
      it->end = std::move(end);
      return;
    }
  }
  end();
}

bool EdgeGate::Place::made_room() const {
  std::lock_guard lk(gate_->mutex_);
  auto it = gate_->find(id_);
  return it == gate_->entries_.end() || it->ending;
}

}  // namespace kestrove
