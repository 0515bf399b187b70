# Turns the files under assets/ into one C++ source: a table of relative
# paths and bytes, sorted by path. Run as a build step:
#   cmake -DASSETS_DIR=... -DOUTPUT=... [-DEXTRA=REL=FILE] -P embed_assets.cmake
# EXTRA adds one file made by the build (REL its path in the table).
file(GLOB_RECURSE files RELATIVE ${ASSETS_DIR} ${ASSETS_DIR}/*)
set(extra_rel "")
if(EXTRA)
  string(FIND "${EXTRA}" "=" eq)
  string(SUBSTRING "${EXTRA}" 0 ${eq} extra_rel)
  math(EXPR from "${eq} + 1")
  string(SUBSTRING "${EXTRA}" ${from} -1 extra_file)
  list(APPEND files ${extra_rel})
endif()
list(SORT files)
set(body "")
set(table "")
set(n 0)
foreach(rel ${files})
  if(rel STREQUAL extra_rel)
    file(READ ${extra_file} hex HEX)
  else()
    file(READ ${ASSETS_DIR}/${rel} hex HEX)
  endif()
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  # Every byte as an octal-free hex escape inside one string literal; a
  # literal per 64 bytes keeps lines short.
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${hex}")
  string(REGEX REPLACE "(\\\\x..\\\\x..\\\\x..\\\\x..\\\\x..\\\\x..\\\\x..\\\\x..\\\\x..\\\\x..\\\\x..\\\\x..\\\\x..\\\\x..\\\\x..\\\\x..)" "\\1\"\n    \"" escaped "${escaped}")
  string(APPEND body "static const char asset_${n}[] =\n    \"${escaped}\";\n")
  string(APPEND table "    {\"${rel}\", std::string_view(asset_${n}, ${size})},\n")
  math(EXPR n "${n} + 1")
endforeach()
set(text "// Made by cmake/embed_assets.cmake from assets/: do not edit.
#include \"base/assets.hpp\"

namespace kestrove {

namespace {

${body}
const AssetFile kAssets[] = {
${table}    {\"\", std::string_view()},
};

}  // namespace

std::span<const AssetFile> asset_files() { return std::span<const AssetFile>(kAssets, ${n}); }

}  // namespace kestrove
")
file(WRITE ${OUTPUT} "${text}")
