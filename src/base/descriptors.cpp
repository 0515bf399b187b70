/*
 * Reads the process's soft limit on open descriptors and raises it as far as the hard limit
 * allows.
 */
#include "base/descriptors.hpp"

#include <sys/resource.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace kestrove {

namespace {
// RLIM_INFINITY becomes SIZE_MAX, so "no limit" compares as larger than any real count.
size_t as_size(rlim_t v) { return v == RLIM_INFINITY ? SIZE_MAX : static_cast<size_t>(v); }
}  // namespace

DescriptorLimit raise_descriptor_limit() {
  DescriptorLimit out;
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) {
    out.failure = std::strerror(errno);
    return out;
  }
  // `now` is set before the raise, so a failed setrlimit still reports the limit in force.
  out.before = out.now = as_size(lim.rlim_cur);
  if (lim.rlim_cur == lim.rlim_max) return out;
  rlimit raised = lim;
  raised.rlim_cur = lim.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
    out.failure = std::strerror(errno);
    return out;
  }
  out.now = as_size(raised.rlim_cur);
  return out;
}

size_t descriptor_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return SIZE_MAX;
  return as_size(lim.rlim_cur);
}

}  // namespace kestrove
