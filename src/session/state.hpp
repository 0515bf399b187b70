// The features' own state of one call, kept on the session: one object of
// each type, made (value-initialised) on first use and kept until the call
// ends. A feature defines its struct in its own header and asks for it with
// `s.state<T>()`, so a new feature's state edits neither the session nor the
// shell.
#pragma once

#include <memory>
#include <unordered_map>

namespace kestrove {

class FeatureStates {
 public:
  FeatureStates() = default;
  FeatureStates(const FeatureStates&) = delete;
  FeatureStates& operator=(const FeatureStates&) = delete;

  // The call's T, made on first use.
  template <class T>
  T& get() {
    std::unique_ptr<Slot>& slot = slots_[key<T>()];
    if (!slot) slot = std::make_unique<Held<T>>();
    return static_cast<Held<T>&>(*slot).value;
  }
  // The call's T, or null when nothing has asked for it yet (nothing is made).
  template <class T>
  const T* find() const {
    auto it = slots_.find(key<T>());
    return it == slots_.end() ? nullptr : &static_cast<const Held<T>&>(*it->second).value;
  }

 private:
  struct Slot {
    virtual ~Slot() = default;
  };
  template <class T>
  struct Held final : Slot {
    T value{};
  };
  // One address per type for the whole program (an inline function's
  // static is one object across every file).
  template <class T>
  static const void* key() {
    static const char k = 0;
    return &k;
  }
  std::unordered_map<const void*, std::unique_ptr<Slot>> slots_;
};

}  // namespace kestrove
