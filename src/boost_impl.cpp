// Asio's and Beast's compiled parts, once for the whole build. Every target
// compiles with BOOST_ASIO_SEPARATE_COMPILATION and
// BOOST_BEAST_SEPARATE_COMPILATION (the top CMakeLists.txt), so a file that
// includes them compiles only the templates it uses, not the reactor, the
// scheduler and the socket calls again.
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
