// The sysop's file manager: a full-screen door over the file areas and their
// records: counts, the upload validation queue, the files of an area with
// the folder scan and FILES.BBS import, the record editor, copy, move and
// removal into the quarantine folder. The folder and record work itself is
// rules/files/fileman_ops, shared with the web pages.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>

#include "config/config.hpp"
#include "db/handle.hpp"
#include "db/records.hpp"

namespace kestrove {

class Registry;
struct Session;
struct UiScreen;

// One run of the file manager, shared by its screens.
struct FileManager {
  std::string alias;
  Db db;
  std::shared_ptr<const Config> config;
  uint16_t node = 0;
  UiScreen* screen = nullptr;
};

// The door "fileman": the sysop only (level 90).
boost::asio::awaitable<void> file_manager(Session& s);

// The screens, for the tests as for the door.
boost::asio::awaitable<void> fileman_area_list(FileManager& fm);
boost::asio::awaitable<void> fileman_validation_queue(FileManager& fm);
boost::asio::awaitable<void> fileman_area_files(FileManager& fm, FileArea area);
boost::asio::awaitable<void> fileman_edit_record(FileManager& fm, int64_t id);
boost::asio::awaitable<void> fileman_copy_or_move(FileManager& fm, FileRec rec, bool move);
boost::asio::awaitable<void> fileman_remove(FileManager& fm, FileRec rec);
// Writes the columns changed since `loaded`, by id; false when the record
// is gone.
boost::asio::awaitable<bool> fileman_save_record(FileManager& fm, FileRec loaded, FileRec edited);
boost::asio::awaitable<void> fileman_log(FileManager& fm, std::string text);

void register_fileman(Registry& r);

}  // namespace kestrove
