# Every external library the program and its tests use, found once here.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(Boost 1.81 REQUIRED CONFIG)
find_package(SQLite3 REQUIRED)
find_package(libssh REQUIRED CONFIG)
find_package(tomlplusplus REQUIRED CONFIG)
find_package(nlohmann_json REQUIRED CONFIG)
# Debian's libzip CMake files name tools that are not packaged with it.
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
find_package(ZLIB REQUIRED)
find_package(fmt REQUIRED CONFIG)
find_package(spdlog REQUIRED CONFIG)
find_package(OpenSSL REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)

pkg_check_modules(ARGON2 REQUIRED IMPORTED_TARGET libargon2)
# The tests: on by default when GoogleTest is installed (scripts/setup --run,
# for the demo, installs only what the program needs).
find_package(GTest CONFIG QUIET)
option(KESTROVE_TESTS "Build the tests (GoogleTest, python3)" ${GTest_FOUND})
if(KESTROVE_TESTS)
  find_package(GTest REQUIRED CONFIG)
  # The test oracles are Debian's python3 packages (pexpect, argon2, tomlkit):
  # use Debian's python3 even when another one comes first on the PATH.
  if(NOT Python3_EXECUTABLE AND EXISTS /usr/bin/python3)
    set(Python3_EXECUTABLE /usr/bin/python3)
  endif()
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
endif()
