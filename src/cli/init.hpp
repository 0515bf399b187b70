// Making a BBS folder: the folder tree and the default files the program
// carries, written only where missing, so that running it again on a live
// folder only adds what is not there.
#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kestrove {

// The folders made first, in this order.
inline constexpr std::array<std::string_view, 13> kInitFolders = {
    "screens", "screens/menu", "data", "files/main", "files/uploads", "nodes", "xtrn",
    "logs", "temp", "menus", "dos", "text/menu", "screens/textfiles"};

// The default files, in the order they are written. dos/TFOSSIL.COM is the
// FOSSIL driver of DOS doors, assembled by the build.
inline constexpr std::array<std::string_view, 19> kDefaultFiles = {
    "kestrove.toml",         "areas.toml",         "files.toml",          "doors.toml",
    "menus/example.rhai",    "dos/TFOSSIL.COM",    "text/answer.msg",    "text/badpassword.msg", "text/newuser.msg",
    "text/system.msg",       "text/welcome.msg",   "text/welcome-mail.txt", "text/menu/head.msg",
    "text/menu/logoff.msg",  "text/menu/logoninfo.msg", "text/menu/main.msg", "text/menu/sysop.msg",
    "text/menu/xtrn_head.msg", "text/menu/xtrn_sec_head.msg"};

// Written after the themes.
inline constexpr std::array<std::string_view, 3> kInitExtras = {"menus.example.toml", "ftn.example.toml",
                                                                "screens/README.txt"};

// Creates the tree and writes every missing default file, the built-in
// themes and the extras. Failures carry the system's text alone; what was
// made before one stays. Gives the files written, as paths within the
// folder, in the order written.
std::vector<std::string> init_folder(const std::filesystem::path& folder);

}  // namespace kestrove
