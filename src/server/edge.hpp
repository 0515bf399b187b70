// Admission at the edge: who of the callers not yet logged on makes room
// when a face is full, and the places of a face whose connections are not
// nodes (SSH before its shell, FTP sessions). A stranger holding a face full
// at its prompts never keeps a new caller out: the newcomer ends the oldest
// waiting connection of the address that holds the most of them.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/clock.hpp"

namespace kestrove {

// One place of a face as the choice of who makes room sees it.
struct EdgeHolder {
  std::string_view key;  // address_share_key of its caller
  Clock::steady_point since;
  bool logged_on = false;
  bool ending = false;  // asked to make room already
};

// Which place a newcomer from `key` may end when the face is full: among the
// places not logged on, not ending and taken at least `grace` ago, the oldest
// of the address that holds the most places not logged on. None when there is
// no such place, or when that address holds no more of them than the
// newcomer's own (the newcomer would only take a fair share's place).
std::optional<size_t> edge_pick_room(std::span<const EdgeHolder> holders, std::string_view key,
                                     Clock::steady_point now, std::chrono::seconds grace);

// The places of one face: a cap in all and a share per address, both over
// every open place (0: none), and room made from the waiting when full.
class EdgeGate : public std::enable_shared_from_this<EdgeGate> {
 public:
  struct Shares {
    size_t cap = 0;
    size_t per_address = 0;
    std::chrono::seconds grace{10};  // a place younger than this is never ended
  };
  enum class Verdict { In, AddressFull, Full };

  // A place held; given back when the last handle goes.
  class Place {
   public:
    ~Place();
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    // The caller has logged on: no longer ended to make room.
    void logged_on();
    // How to end the connection when it has to make room (any thread, no
    // lock held); called at once when that was asked already.
    void on_end(std::function<void()> end);
    // Whether this place was ended to make room.
    bool made_room() const;

   private:
    friend class EdgeGate;
    Place(std::shared_ptr<EdgeGate> gate, uint64_t id) : gate_(std::move(gate)), id_(id) {}
    std::shared_ptr<EdgeGate> gate_;
    uint64_t id_;
  };

  struct Entered {
    Verdict verdict = Verdict::Full;
    std::shared_ptr<Place> place;  // when In
    // The caller of the place ended to let this one in.
    std::optional<std::string> made_room_from;
  };

  static std::shared_ptr<EdgeGate> make() { return std::shared_ptr<EdgeGate>(new EdgeGate()); }

  // One more connection from `key` (address_share_key); `ip` is what the
  // log-line of a place made room from shows.
  Entered enter(std::string key, std::string ip, const Shares& shares);
  // Places held now (ending ones not counted).
  size_t held() const;

 private:
  EdgeGate() = default;
  struct Entry {
    uint64_t id = 0;
    std::string key;
    std::string ip;
    Clock::steady_point since;
    bool logged_on = false;
    bool ending = false;
    std::function<void()> end;
  };
  std::list<Entry>::iterator find(uint64_t id);
  void leave(uint64_t id);

  mutable std::mutex mutex_;
  std::list<Entry> entries_;
  uint64_t next_id_ = 1;
};

}  // namespace kestrove
