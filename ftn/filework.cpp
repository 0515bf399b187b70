#include "ftn/filework.hpp"

#include <exception>
#include <mutex>
#include <string>

namespace ftn {
namespace {

std::mutex g_check_mutex;
std::shared_ptr<const OffLoopCheck> g_check;

}  // namespace

void ftn_set_off_loop_check(OffLoopCheck check) {
  std::lock_guard lock(g_check_mutex);
  if (check) {
    g_check = std::make_shared<const OffLoopCheck>(std::move(check));
  } else {
    g_check.reset();
  }
}

void ftn_check_off_loop(std::string_view what) {
  std::shared_ptr<const OffLoopCheck> c;
  {
    std::lock_guard lock(g_check_mutex);
    c = g_check;
  }
  if (c) (*c)(what);
}

boost::asio::awaitable<void> run_file_work(const FileWork& work, std::string_view what, std::function<void()> job) {
  // The job's failure travels back as a value: a runner need not carry
  // exceptions across its threads.
  auto failed = std::make_shared<std::exception_ptr>();
  auto step = [failed, what = std::string(what), job = std::move(job)] {
    try {
      ftn_check_off_loop(what);
      job();
    } catch (...) {
      *failed = std::current_exception();
    }
  };
  if (work) {
    std::function<void()> wrapped = std::move(step);
    co_await work(std::move(wrapped));
  } else {
    step();
  }
  if (*failed) std::rethrow_exception(*failed);
}

}  // namespace ftn
