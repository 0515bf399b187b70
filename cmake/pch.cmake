# Precompiled headers: most of a translation unit's compile time here goes to
# parsing Boost.Asio, fmt and the standard library, so the big targets share
# one precompiled set. KESTROVE_PCH=OFF builds without (to check includes).
option(KESTROVE_PCH "Use precompiled headers for the large targets" ON)

set(KESTROVE_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <cstdint> <deque> <filesystem>
  <fstream> <functional> <map> <memory> <mutex> <optional> <set> <span>
  <string> <string_view> <system_error> <thread> <unordered_map> <utility>
  <variant> <vector>
  <fmt/format.h> <spdlog/spdlog.h>
  <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp> <boost/asio/detached.hpp>
  <boost/asio/io_context.hpp> <boost/asio/steady_timer.hpp>
  <boost/asio/use_awaitable.hpp> <boost/asio/ip/tcp.hpp>)

# The first module (base) compiles the set; every other module takes the same
# compiled file (REUSE_FROM), so a build compiles it once instead of once per
# module. They share base's flags: a module whose options change the code
# the headers produce (the games' floating point, a fuzzer build) compiles a
# set of its own. Extra headers (ARGN) always mean a set of its own.
set(KESTROVE_PCH_OWNER "" CACHE INTERNAL "")
function(kestrove_use_pch target)
  if(NOT KESTROVE_PCH)
    return()
  endif()
  cmake_parse_arguments(PCH "OWN" "" "" ${ARGN})
  if(PCH_OWN OR PCH_UNPARSED_ARGUMENTS OR NOT KESTROVE_PCH_OWNER)
    target_precompile_headers(${target} PRIVATE ${KESTROVE_PCH_HEADERS} ${PCH_UNPARSED_ARGUMENTS})
    if(NOT KESTROVE_PCH_OWNER AND NOT PCH_OWN AND NOT PCH_UNPARSED_ARGUMENTS)
      set(KESTROVE_PCH_OWNER ${target} CACHE INTERNAL "")
    endif()
  else()
    target_precompile_headers(${target} REUSE_FROM ${KESTROVE_PCH_OWNER})
  endif()
endfunction()
