// The process's limit on open descriptors. Every caller, web client, FTP
// session and database file holds at least one, and the default soft limit
// (often 1,024) is far below what a busy board needs.
#pragma once

#include <cstddef>
#include <string>

namespace kestrove {

struct DescriptorLimit {
  size_t before = 0;    // the soft limit found
  size_t now = 0;       // the soft limit after the raise
  std::string failure;  // why it could not be raised (empty: it was, or needed not be)
};

// Raises the soft limit to the hard limit. Once at start, before the
// listeners; the result is for the log.
DescriptorLimit raise_descriptor_limit();

// The soft limit now (no limit: SIZE_MAX).
size_t descriptor_limit();

}  // namespace kestrove
