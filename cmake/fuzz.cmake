# Fuzz targets of the inputs a caller or a peer controls. Every build makes
# a smoke driver of each target (its sources and a standalone main that runs
# the seeds and a fixed number of seeded mutations), which the tests run, so
# the targets keep building with g++. With clang and -DKESTROVE_FUZZ=ON
# (scripts/fuzz, in build-fuzz/) the same sources become a libFuzzer binary,
# NAME_fuzz. A target lists the sources it needs instead of linking the
# server's modules: a fuzz build then compiles a handful of files under the
# sanitizers, not the whole program.
option(KESTROVE_FUZZ "Build the libFuzzer targets (needs clang)" OFF)
if(KESTROVE_FUZZ AND NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "KESTROVE_FUZZ needs clang (CXX=clang++)")
endif()

# clang 14 (Debian 12's) cannot compile a coroutine that is inline or a
# template under -fsanitize=function (part of "undefined" for C++): the
# check's prologue, a difference to the function's own start, is copied into
# the coroutine's resume and destroy parts, which sit in sections of their
# own, and the assembler stops with "Cannot represent a difference across
# sections". The check was reworked in clang 17; before that it (a call
# through a pointer of the wrong function type) is left out, the rest of
# UBSan stays.
set(KESTROVE_NO_FUNCTION_CHECK "")
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 17)
  set(KESTROVE_NO_FUNCTION_CHECK -fno-sanitize=function)
endif()

set(KESTROVE_FUZZ_DRIVER ${CMAKE_SOURCE_DIR}/qwk/fuzz/standalone_driver.cpp)

# kestrove_fuzz_target(NAME SOURCES files... [LIBS libs...] CORPUS dir RUNS n)
# Sources of the server (src/...) see its headers as the modules do.
function(kestrove_fuzz_target name)
  cmake_parse_arguments(F "" "CORPUS;RUNS" "SOURCES;LIBS" ${ARGN})
  set(targets ${name}_fuzz_smoke)
  add_executable(${name}_fuzz_smoke ${F_SOURCES} ${KESTROVE_FUZZ_DRIVER})
  add_test(NAME ${name}.fuzz_smoke COMMAND ${name}_fuzz_smoke -runs=${F_RUNS} ${F_CORPUS})
  if(KESTROVE_FUZZ)
    add_executable(${name}_fuzz ${F_SOURCES})
    target_compile_options(${name}_fuzz PRIVATE -fsanitize=fuzzer)
    target_link_options(${name}_fuzz PRIVATE -fsanitize=fuzzer)
    list(APPEND targets ${name}_fuzz)
  endif()
  foreach(t ${targets})
    target_include_directories(${t} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR})
    target_compile_definitions(${t} PRIVATE BOOST_ASIO_NO_DEPRECATED KESTROVE_VERSION="${PROJECT_VERSION}")
    target_link_libraries(${t} PRIVATE ${F_LIBS})
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${t} PRIVATE -Wno-mismatched-new-delete)
    endif()
  endforeach()
endfunction()
