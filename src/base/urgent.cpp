/*
 * Keeps the mark per thread; each scope restores the value it found, so scopes nest.
 */
#include "base/urgent.hpp"

namespace kestrove {

namespace {
thread_local bool t_urgent = false;
}

bool urgent_work() noexcept { return t_urgent; }

UrgentScope::UrgentScope() noexcept : before_(t_urgent) { t_urgent = true; }

UrgentScope::~UrgentScope() { t_urgent = before_; }

}  // namespace kestrove
