// Received files: turning the other side's name into a safe name inside the
// target folder, exclusive creation under a free name, buffered writing, and
// removal of a file whose transfer did not finish.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace xfer {

// One file a receiver stored, in the order received.
struct ReceivedFile {
  std::filesystem::path path;
  std::string requested_name;
  std::uint64_t size = 0;
};

// A file being received. Destroying it while still open closes it and
// deletes it, so a failed transfer leaves no partial file behind.
class OutputFile {
 public:
  static constexpr std::size_t kBufferSize = 65536;

  OutputFile() = default;
  OutputFile(std::filesystem::path path, std::string requested_name, std::string stored_name,
             int fd);
  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&& other) noexcept;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();

  bool is_open() const noexcept { return fd_ >= 0; }
  // `n` more bytes go to the buffer without a write to the file.
  bool fits(std::size_t n) const noexcept {
    return fd_ >= 0 && n < kBufferSize && n <= kBufferSize - buffer_.size();
  }
  const std::filesystem::path& path() const noexcept { return path_; }
  const std::string& requested_name() const noexcept { return requested_name_; }
  const std::string& stored_name() const noexcept { return stored_name_; }
  std::uint64_t written() const noexcept { return written_; }

 private:
  friend void write_output(OutputFile& file, std::span<const std::uint8_t> bytes);
  friend ReceivedFile finish_output(OutputFile&& file);
  void flush_buffer();
  void discard() noexcept;

  std::filesystem::path path_;
  std::string requested_name_;
  std::string stored_name_;
  int fd_ = -1;
  std::vector<std::uint8_t> buffer_;
  std::uint64_t written_ = 0;
};

// A file being sent: opened read-only, its size and modification time taken
// from the open file, read through a 64 KiB read-ahead buffer.
class InputFile {
 public:
  explicit InputFile(const std::filesystem::path& path);  // throws XferError (Io)
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile();

  std::uint64_t size() const noexcept { return size_; }
  // Whole seconds since 1970, 0 for an earlier time.
  std::uint64_t mtime() const noexcept { return mtime_; }
  // Fills `out` until it is full or the file ends; returns the bytes read.
  std::size_t read_up_to(std::span<std::uint8_t> out);
  // Bytes already read ahead: a read_up_to of at most this many reads nothing.
  std::size_t buffered() const noexcept { return ahead_.size() - ahead_pos_; }
  void seek(std::uint64_t offset);

 private:
  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::uint64_t mtime_ = 0;
  std::vector<std::uint8_t> ahead_;
  std::size_t ahead_pos_ = 0;
};

// The name a sender announces for a path: its last component as UTF-8 text
// (invalid bytes replaced), "file" when the path has none.
std::string send_name(const std::filesystem::path& path);

// The safe form of a name the other side sent: its last path component,
// trimmed, restricted to a portable character set, never a device name,
// at most 64 bytes, never empty.
std::string clean_name(std::string_view raw);
// `name` with `suffix` put before its extension, cut to at most 64 bytes.
std::string fit_name(std::string_view name, std::string_view suffix);

// These throw XferError (kind Io) with the system's text on failure.
OutputFile create_output(const std::filesystem::path& folder, std::string_view raw_name);
void write_output(OutputFile& file, std::span<const std::uint8_t> bytes);
ReceivedFile finish_output(OutputFile&& file);

// Text helpers shared by the receivers.
// Bytes as UTF-8, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::span<const std::uint8_t> bytes);
inline std::string utf8_lossy(std::string_view s) {
  return utf8_lossy(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}
// Unicode White_Space.
bool is_unicode_space(char32_t c);
// Decodes one code point of valid UTF-8 at s[i], advancing i; an invalid byte
// decodes as U+FFFD and advances by one.
char32_t next_code_point(std::string_view s, std::size_t& i);

}  // namespace xfer
