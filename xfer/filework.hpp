// The files of a transfer through the caller's FileWork (XferOptions): each
// step that may wait on the disk runs there, the others (a read served from
// the read-ahead, a write that only fills the buffer) at once. The files are
// shared with the work, so a transfer that ends mid-step leaves the step a
// file to finish on; the last owner closes it (an unfinished received file
// is removed then).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "xfer/files.hpp"
#include "xfer/link.hpp"

namespace xfer {

boost::asio::awaitable<void> run_file_work(const FileWork& work, std::function<void()> job);

boost::asio::awaitable<std::shared_ptr<InputFile>> open_input(const FileWork& work, std::filesystem::path path);
boost::asio::awaitable<std::size_t> read_input(const FileWork& work, std::shared_ptr<InputFile> file,
                                               std::span<std::uint8_t> out);

boost::asio::awaitable<std::shared_ptr<OutputFile>> open_output(const FileWork& work, std::filesystem::path folder,
                                                                std::string raw_name);
boost::asio::awaitable<void> write_output(const FileWork& work, std::shared_ptr<OutputFile> file,
                                          std::span<const std::uint8_t> bytes);
boost::asio::awaitable<ReceivedFile> finish_output(const FileWork& work, std::shared_ptr<OutputFile> file);
// Drops a received file that will not be finished (it is removed), its last
// write and removal done through the work.
boost::asio::awaitable<void> drop_output(const FileWork& work, std::shared_ptr<OutputFile> file);

}  // namespace xfer
