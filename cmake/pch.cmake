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

function(kestrove_use_pch target)
  if(NOT KESTROVE_PCH)
    return()
  endif()
  target_precompile_headers(${target} PRIVATE ${KESTROVE_PCH_HEADERS} ${ARGN})
endfunction()
