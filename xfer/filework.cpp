#include "xfer/filework.hpp"

#include <cstring>
#include <vector>

namespace xfer {

boost::asio::awaitable<void> run_file_work(const FileWork& work, std::function<void()> job) {
  if (work) {
    co_await work(std::move(job));
  } else {
    job();
  }
}

boost::asio::awaitable<std::shared_ptr<InputFile>> open_input(const FileWork& work, std::filesystem::path path) {
  auto out = std::make_shared<std::shared_ptr<InputFile>>();
  auto job = [out, path = std::move(path)] { *out = std::make_shared<InputFile>(path); };
  co_await run_file_work(work, std::move(job));
  co_return std::move(*out);
}

boost::asio::awaitable<std::size_t> read_input(const FileWork& work, std::shared_ptr<InputFile> file,
                                               std::span<std::uint8_t> out) {
  if (!work || file->buffered() >= out.size()) co_return file->read_up_to(out);
  // Read into a buffer of the job's own: `out` is the caller's.
  struct Read {
    std::vector<std::uint8_t> bytes;
    std::size_t n = 0;
  };
  auto got = std::make_shared<Read>();
  got->bytes.resize(out.size());
  auto job = [file, got] { got->n = file->read_up_to(std::span(got->bytes)); };
  co_await run_file_work(work, std::move(job));
  std::memcpy(out.data(), got->bytes.data(), got->n);
  co_return got->n;
}

boost::asio::awaitable<std::shared_ptr<OutputFile>> open_output(const FileWork& work, std::filesystem::path folder,
                                                                std::string raw_name) {
  auto out = std::make_shared<std::shared_ptr<OutputFile>>();
  auto job = [out, folder = std::move(folder), raw_name = std::move(raw_name)] {
    *out = std::make_shared<OutputFile>(create_output(folder, raw_name));
  };
  co_await run_file_work(work, std::move(job));
  co_return std::move(*out);
}

boost::asio::awaitable<void> write_output(const FileWork& work, std::shared_ptr<OutputFile> file,
                                          std::span<const std::uint8_t> bytes) {
  if (!work || file->fits(bytes.size())) {
    write_output(*file, bytes);
    co_return;
  }
  auto copy = std::make_shared<std::vector<std::uint8_t>>(bytes.begin(), bytes.end());
  auto job = [file, copy] { write_output(*file, *copy); };
  co_await run_file_work(work, std::move(job));
}

boost::asio::awaitable<ReceivedFile> finish_output(const FileWork& work, std::shared_ptr<OutputFile> file) {
  auto out = std::make_shared<ReceivedFile>();
  auto job = [file = std::move(file), out]() mutable {
    *out = finish_output(std::move(*file));
    file.reset();
  };
  co_await run_file_work(work, std::move(job));
  co_return std::move(*out);
}

boost::asio::awaitable<void> drop_output(const FileWork& work, std::shared_ptr<OutputFile> file) {
  auto job = [file = std::move(file)]() mutable { file.reset(); };
  co_await run_file_work(work, std::move(job));
}

}  // namespace xfer
