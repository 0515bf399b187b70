# Run at every build (cmake -P): writes OUT with the source revision, the
# tree state, the build time and the compiler, rewriting it only when the
# revision, the tree state or the compiler changed, so an unchanged tree
# recompiles nothing. Inputs: SRC (the source tree), OUT, CXX (the compiler).
execute_process(COMMAND git -C "${SRC}" rev-parse --short=7 HEAD
  OUTPUT_VARIABLE rev OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc ERROR_QUIET)
if(rc OR rev STREQUAL "")
  set(rev "unknown")
endif()
execute_process(COMMAND git -C "${SRC}" status --porcelain --untracked-files=no
  OUTPUT_VARIABLE changes RESULT_VARIABLE rc ERROR_QUIET)
if(rc EQUAL 0 AND changes STREQUAL "")
  set(tree "as committed")
else()
  set(tree "with local changes")
endif()
execute_process(COMMAND "${CXX}" --version
  OUTPUT_VARIABLE compiler RESULT_VARIABLE rc ERROR_QUIET)
string(REGEX REPLACE "\n.*" "" compiler "${compiler}")
execute_process(COMMAND "${CXX}" -dumpmachine
  OUTPUT_VARIABLE target OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
string(REPLACE "\"" "'" compiler "${compiler}")

set(key "// ${rev} | ${tree} | ${compiler} | ${target}")
if(EXISTS "${OUT}")
  file(STRINGS "${OUT}" first LIMIT_COUNT 1)
  if(first STREQUAL key)
    return()
  endif()
endif()
string(TIMESTAMP when "%d %b %Y %H:%M UTC" UTC)
file(WRITE "${OUT}" "${key}
#define KESTROVE_REVISION \"${rev}\"
#define KESTROVE_TREE_STATE \"${tree}\"
#define KESTROVE_BUILD_TIME \"${when}\"
#define KESTROVE_COMPILER \"${compiler}\"
#define KESTROVE_TARGET \"${target}\"
")
