// DOS doors: an old DOS program run for one caller in its own DOSBox, whose
// COM1 is a null modem joined over loopback TCP to the caller. C: is the DOS
// folder (the FOSSIL driver TFOSSIL.COM), D: the node folder with the drop
// files, E: the xtrn folder.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "config/config.hpp"

namespace kestrove {
struct Session;
namespace doors {

struct PlaceholderValues;

// A caller's value (alias, password) made safe for the DOS command line:
// "%" doubled (the line runs in a batch file), "|", "<" and ">" inside
// double quotes so that the shell takes them as text, a double quote turned
// into "'" (it would open or close such quotes), control characters dropped.
std::string dos_command_value(std::string_view v);
// The door's command with its placeholders filled for DOS: the node folder
// is "D:\", the drop file "D:\DOOR.SYS", no socket; the caller's values
// pass through dos_command_value.
std::string dos_command_line(std::string_view tmpl, PlaceholderValues v);

// The whole dosbox.conf for one run of a door on one node. `program` is the
// DOSBox that will run it (DOSBox-X or not changes lines).
std::string dosbox_config_text(const Config& c, const std::string& program, const Door& door, uint16_t port,
                               const std::filesystem::path& node_folder, const std::string& command_line);
std::string dosbox_config_text(const Session& s, const Door& door, uint16_t port,
                               const std::filesystem::path& node_folder, const std::string& command_line);

// How long the launch waits: for the serial connection, and after the relay
// for DOSBox to end by itself (the grace depends on whether the caller hung
// up). After a kill request it waits `after_kill` more.
struct DosWaits {
  std::chrono::seconds connect;
  std::chrono::seconds grace;
  std::chrono::seconds after_kill{10};
};
DosWaits dos_waits(const Dosbox& d, bool hung_up);

// Runs a door of kind dos; returns once DOSBox has ended or been stopped.
boost::asio::awaitable<void> run_dos_door(Session& s, const Door& door);

}  // namespace doors
}  // namespace kestrove
