// Giving the heap's free memory back to the system once a busy spell is over.
#pragma once

#include <boost/asio/awaitable.hpp>

namespace kestrove {

// Watches, on the loop it runs on, how much of the heap is in use; once that
// has fallen to half of its figure at the last peak (and by a megabyte or
// more), each loop reseats its cache of small blocks (reseat_thread_cache)
// and the heap's free memory goes back to the system. The blocking pool's
// own trim comes only once its threads have been idle for their keep-alive
// time, which the last callers' writes put off past the point where the
// load had gone.
boost::asio::awaitable<void> give_back_when_load_drops();

// glibc keeps a few freed blocks of each small size for the thread that
// freed them, out of the heap's reach: after a busy spell those are the last
// blocks of its churn, spread over the whole heap, and each keeps its page
// resident and splits the free memory around it (a trim cannot give back a
// free block's first page). A thread cannot empty that cache, but it can
// fill it again with blocks taken side by side, which sends the spread ones
// back to the heap. Runs on the thread whose cache it is; cheap (some nine
// hundred small blocks), and harmless with another allocator.
void reseat_thread_cache() noexcept;

}  // namespace kestrove
