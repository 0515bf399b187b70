// The configuration editor's own screens: the entry and top menu with its
// FidoNet and QWK sub-menus, the save, the echo areas of a network and the
// new ftn.toml and qwk.toml.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "config/configdocs.hpp"
#include "db/handle.hpp"
#include "term/ui.hpp"

namespace kestrove {

struct Server;
struct Session;

// What the editor's screens need of the running system.
struct ConfeditCtx {
  std::shared_ptr<Server> server;  // reloaded after a save; its snapshot names the data folder
  Db db;                           // the activity log
  uint16_t node = 0;               // the sysop's node, on every log line
  // Called after a save was taken up by the running BBS: the sysop's own
  // session takes the new settings at once, not only when the editor closes.
  std::function<void()> reloaded;
};

// The door: refuses callers below level 90, loads the six files, runs the
// menu; the session takes up the settings at each save and when it closes.
boost::asio::awaitable<void> confedit_entry(Session& s);
// Reads the settings files of `folder` into `docs` on the blocking pool;
// gives the reason when they don't read, and leaves `docs` as it was.
boost::asio::awaitable<std::optional<std::string>> confedit_load(ConfigDocs& docs, std::filesystem::path folder);
// The top menu until the sysop leaves (a terminal failure is thrown).
boost::asio::awaitable<void> confedit_menu(UiScreen& s, ConfigDocs& docs, ConfeditCtx& ctx);
// Saves the changed documents (checked first), logs, reloads the running
// settings and tells the sysop; true when saved or nothing had changed.
boost::asio::awaitable<bool> confedit_save(UiScreen& s, ConfigDocs& docs, ConfeditCtx& ctx);

// One message area of areas.toml, for the echo areas screen.
struct EchoAreaRow {
  std::string code;
  std::string ftn_network;
  size_t group_index = 0;
  size_t area_index = 0;
  std::string ftn_tag;
  bool operator==(const EchoAreaRow&) const = default;
};

// Every area of every group, in order.
std::vector<EchoAreaRow> echo_area_rows(const ConfigDocs& docs);
// The FidoNet view of the message areas: edit, put on a network, take off.
boost::asio::awaitable<void> edit_echo_areas(UiScreen& s, ConfigDocs& docs);

// The main settings as the kestrove.toml document reads now (unsaved edits
// included). Errors: "kestrove.toml does not read" over the cause.
Main main_from_document(const ConfigDocs& docs);
// Fill the empty ftn.toml / qwk.toml document as a new file from `main`.
void new_ftn_document(ConfigDocs& docs, const Main& main);
void new_qwk_document(ConfigDocs& docs, const Main& main);

}  // namespace kestrove
