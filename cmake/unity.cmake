# Unity builds: most of a file's compile time here goes to instantiating and
# optimising the same templates (Asio's coroutines, fmt, spdlog, GoogleTest)
# once per translation unit, so the large targets compile their sources in
# batches, several .cpp files to one compiler run. KESTROVE_UNITY=OFF compiles
# every file alone (to check that each includes what it uses).
option(KESTROVE_UNITY "Compile the large targets' sources in batches" ON)
set(KESTROVE_UNITY_BATCH 8 CACHE STRING "Source files per batch of a unity build")
# The program's modules take larger batches: their folders' file-local names
# are kept distinct, and each batch fewer saves a compiler run's share of
# the headers and templates (a cold build of the program alone: 6% less CPU
# time at 16 than at 8).
set(KESTROVE_UNITY_MODULE_BATCH 16 CACHE STRING "Source files per batch of the program's modules")

# A batch holds files of one folder only: files of one folder share their
# headers and their authors' names for things, files of different modules
# need not (two modules may each have a type of the same name).
# kestrove_use_unity(TARGET [BATCH n]): n files at most to a batch
# (default KESTROVE_UNITY_BATCH).
function(kestrove_use_unity target)
  if(NOT KESTROVE_UNITY)
    return()
  endif()
  cmake_parse_arguments(U "" "BATCH" "" ${ARGN})
  set(size ${KESTROVE_UNITY_BATCH})
  if(U_BATCH)
    set(size ${U_BATCH})
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  get_target_property(sources ${target} SOURCES)
  get_target_property(dir ${target} SOURCE_DIR)
  set(count_keys "")
  foreach(src ${sources})
    if(NOT src MATCHES "\\.cpp$")
      continue()
    endif()
    cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${dir} OUTPUT_VARIABLE path)
    cmake_path(GET path PARENT_PATH folder)
    string(MAKE_C_IDENTIFIER "${folder}" key)
    if(NOT DEFINED n_${key})
      set(n_${key} 0)
    endif()
    math(EXPR batch "${n_${key}} / ${size}")
    math(EXPR n_${key} "${n_${key}} + 1")
    cmake_path(GET folder FILENAME name)
    set_source_files_properties(${src} TARGET_DIRECTORY ${target} PROPERTIES UNITY_GROUP "${name}_${batch}")
  endforeach()
  # g++ takes every file of a batch but the first for a header, and so
  # reports a coroutine frame that holds a lambda or a type of the file's
  # own anonymous namespace (a risk only for headers included in several
  # files; each .cpp is in one batch only).
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()
