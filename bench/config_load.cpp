// Loading a BBS folder's settings: kestrove.toml with every section and
// feature files of 1,000 message areas, 1,000 file areas and 200 doors.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "config/config.hpp"

namespace fs = std::filesystem;

namespace {

// Writes the whole settings folder and returns its path. The process id in the name keeps two runs
// at once apart, and the caller owns the folder and has to remove it.
fs::path make_folder() {
  fs::path home = fs::temp_directory_path() / ("kestrove-bench-" + std::to_string(::getpid()));
  fs::create_directories(home);
  kestrove::Main m = kestrove::default_config();
  m.bbs.logon = {"screen:welcome", "bulletins", "mail"};
  m.uploads.test_commands = {{"zip", "unzip -t %f"}, {"arj", "arj t %f"}};
  m.bbslist.services = {{"telnet", "bbs.example", 23, "main"}, {"ssh", "bbs.example", 22, ""}};
  for (int i = 0; i < 10; ++i) m.event.push_back({"event" + std::to_string(i), "03:00", 0, "maintenance", "", false, false, true});
  m.newuser_question = {{"Where did you hear of us?", "text", {}, false, 60}, {"Colour?", "choice", {"red", "blue"}, true, 60}};
  // This stream is a temporary, so the file is flushed and closed by the end of the statement. The
  // three named streams below close when the function returns, before load_config reads the
  // folder.
  std::ofstream(home / "kestrove.toml") << kestrove::main_to_toml(m);

  std::ofstream areas(home / "areas.toml");
  for (int g = 0; g < 10; ++g) {
    areas << "[[group]]\nname = \"Group " << g << "\"\ndescription = \"Areas of group " << g << "\"\n";
    for (int a = 0; a < 100; ++a)
      areas << "[[group.area]]\ncode = \"AREA" << g << "_" << a << "\"\nname = \"Area " << a
            << "\"\nshort_name = \"A" << a << "\"\nread_level = 10\npost_level = 20\n"
            << "ftn_network = \"fsxnet\"\nftn_tag = \"FSX_" << a << "\"\norigin_line = \"Kestrove\"\nmax_msgs = 500\n";
  }
  std::ofstream files(home / "files.toml");
  for (int a = 0; a < 1000; ++a)
    files << "[[area]]\ncode = \"F" << a << "\"\nname = \"Files " << a << "\"\npath = \"f" << a
          << "\"\ndownload_level = 10\nupload_level = 20\n";
  std::ofstream doors(home / "doors.toml");
  for (int s = 0; s < 10; ++s) {
    doors << "[[section]]\ncode = \"S" << s << "\"\nname = \"Section " << s << "\"\n"
          << (s ? "parent = \"S0\"\n" : "");
    for (int d = 0; d < 20; ++d)
      doors << "[[section.door]]\ncode = \"D" << s << "_" << d << "\"\nname = \"Door\"\nkind = \"dos\"\n"
            << "command = \"start.bat %#\"\ndir = \"door" << d << "\"\nfossil = true\n";
  }
  return home;
}

// The folder lives for the run and goes with it (none left in TMPDIR).
struct Folder {
  fs::path path = make_folder();
  ~Folder() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

void BM_LoadConfig(benchmark::State& state) {
  // Built on the first call, ahead of the timed loop, and kept if the library calls this function
  // again with another iteration count.
  static const Folder home;
  for (auto _ : state) {
    // The Config is also destroyed within the iteration, so freeing it is part of the measured
    // time.
    kestrove::Config c = kestrove::load_config(home.path);
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_LoadConfig)->Unit(benchmark::kMillisecond);

}  // namespace
