/*
 * Keeps one atomic counter per kind of change, bumped and read without a mutex.
 */
#include "base/changes.hpp"

#include <atomic>

namespace kestrove {

namespace {

// Indexed by Shown's value, so a fourth enumerator needs a larger array.
std::atomic<uint64_t> g_counts[3];

}  // namespace

uint64_t change_count(Shown what) noexcept { return g_counts[static_cast<size_t>(what)].load(); }

void note_change(Shown what) noexcept { g_counts[static_cast<size_t>(what)].fetch_add(1); }

}  // namespace kestrove
