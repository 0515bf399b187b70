// Linked into the test binary (not the support library): the whole suite
// runs with the loop checks on, so a test that drives a real runtime fails
// where a loop thread would block.
#include "base/offloop.hpp"

namespace {

const bool kLoopChecksOn = [] {
  kestrove::set_loop_checks(true);
  return true;
}();

}  // namespace
