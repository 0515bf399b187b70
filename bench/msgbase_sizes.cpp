// Every message operation a caller, member, sysop or peer triggers, timed in
// one area of 10,000, 100,000 and 1,000,000 messages, the sizes in turn in
// each round, with the ratio of the biggest to the smallest. The areas are
// filled through the toss's store (import_msgs, in the toss's batches) once
// and kept under /tmp between runs; a run adds a few thousand messages.
//
//   build/bench/msgbase_sizes [rounds] [sizes...]
//
// KESTROVE_BENCH_DIR names the folder of the kept areas (default
// /tmp/kestrove-msgbase-bench).
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "db/counts.hpp"
#include "db/handle.hpp"
#include "db/msgbatch.hpp"
#include "db/msgpages.hpp"
#include "db/msgs.hpp"
#include "db/qwk.hpp"
#include "db/records.hpp"

namespace fs = std::filesystem;
using namespace kestrove;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kArea = "BIG";
constexpr int64_t kPageSize = 25;

int64_t g_serial = 0;

std::vector<Msg> tossed(int n, const char* area = kArea) {
  std::string body;
  while (body.size() < 600) body += "A line of an echomail message, as people write them.\r";
  std::vector<Msg> v;
  v.reserve(n);
  for (int i = 0; i < n; ++i) {
    const int64_t s = ++g_serial;
    Msg m;
    m.area = area;
    m.from_name = "Writer " + std::to_string(s % 97);
    m.to_name = s % 10 ? "All" : "Sysop";
    m.to_user = s % 10 ? 0 : 1;
    m.subject = "Subject " + std::to_string(s);
    m.date = 1'600'000'000 + s;
    m.body = body;
    m.msgid = "1:2/3 " + std::to_string(getpid()) + "." + std::to_string(s) + "." +
              std::to_string(Clock::now().time_since_epoch().count());
    m.origin = "ftn";
    v.push_back(std::move(m));
  }
  return v;
}

Msg local(const char* area, const std::string& subject, int64_t to_user = 0) {
  Msg m;
  m.area = area;
  m.from_name = "Poster";
  m.from_user = 2;
  m.to_name = to_user ? "Sysop" : "All";
  m.to_user = to_user;
  m.subject = subject;
  m.date = 1'700'000'000;
  m.body = "A local post.\r";
  m.origin = "local";
  return m;
}

double load_average() {
  std::ifstream in("/proc/loadavg");
  double v = 0;
  in >> v;
  return v;
}

struct Board {
  int64_t size = 0;
  Db db;
  int64_t middle = 0;  // a number that exists in the middle of the area
  int64_t recent = 0;  // the date of the message 1,000 from the end
};

Board open_board(int64_t size) {
  const char* own = std::getenv("KESTROVE_BENCH_DIR");
  const fs::path dir = own && *own ? fs::path(own) : fs::temp_directory_path() / "kestrove-msgbase-bench";
  fs::create_directories(dir);
  const fs::path file = dir / (std::to_string(size) + ".db");
  Board b;
  b.size = size;
  b.db = db_open(file);
  int64_t have = area_counts(b.db, kArea).first;
  if (have < size) {
    std::fprintf(stderr, "filling %s: %lld of %lld\n", file.c_str(), (long long)have, (long long)size);
    const auto t0 = Clock::now();
    while (have < size) {
      const int n = int(std::min<int64_t>(10'000, size - have));
      import_msgs(b.db, tossed(n));
      have += n;
    }
    for (int i = 0; i < 200; ++i) post_msg(b.db, local("MAIL", "mail " + std::to_string(i), 1));
    for (int i = 0; i < 199; ++i) post_msg(b.db, local(("A" + std::to_string(i)).c_str(), "hi"));
    std::fprintf(stderr, "  %.1f s\n", std::chrono::duration<double>(Clock::now() - t0).count());
  }
  const auto mid = msgs_after(b.db, kArea, area_counts(b.db, kArea).second / 2, 1);
  b.middle = mid.empty() ? 1 : mid.front().num;
  const int64_t live = area_counts(b.db, kArea).first;
  const auto late = live_msgs_page(b.db, kArea, std::max<int64_t>(0, live - 1000), 1);
  b.recent = late.empty() ? 0 : late.front().date;
  return b;
}

struct Op {
  const char* name;
  int reps;  // calls per timing
  std::function<void(Board&)> run;
};

std::atomic<int64_t> g_sink{0};

std::vector<Op> operations() {
  return {
      {"post (number, insert, counts)", 20,
       [](Board& b) {
         const int64_t next = area_counts(b.db, kArea).second + 1;
         g_sink += post_msg(b.db, local(kArea, "post " + std::to_string(next))).num;
       }},
      {"read one with X of Y", 50,
       [](Board& b) {
         const auto m = msg_by_num(b.db, kArea, b.middle);
         const int64_t pos = live_msgs_below(b.db, kArea, b.middle);
         const int64_t total = pos + 1 + count_new_msgs(b.db, kArea, b.middle);
         g_sink += pos + total + live_num_before(b.db, kArea, b.middle) +
                   live_num_after(b.db, kArea, b.middle) + (m ? 1 : 0);
       }},
      {"area page, middle", 50,
       [](Board& b) {
         const int64_t live = area_counts(b.db, kArea).first;
         g_sink += int64_t(live_msgs_page(b.db, kArea, (live / 2 / kPageSize) * kPageSize, kPageSize).size());
       }},
      {"area page, last", 50,
       [](Board& b) {
         const int64_t live = area_counts(b.db, kArea).first;
         g_sink += int64_t(live_msgs_page(b.db, kArea, ((live - 1) / kPageSize) * kPageSize, kPageSize).size());
       }},
      {"list of 200 areas", 5,
       [](Board& b) {
         g_sink += area_counts(b.db, kArea).first + count_new_msgs(b.db, kArea, b.middle);
         for (int i = 0; i < 199; ++i) {
           const std::string a = "A" + std::to_string(i);
           g_sink += area_counts(b.db, a).first + count_new_msgs(b.db, a, 0);
         }
       }},
      {"new-scan counts, pointer at half", 50,
       [](Board& b) {
         const int64_t fresh = count_new_msgs(b.db, kArea, b.middle);
         if (fresh > 0) g_sink += area_counts(b.db, kArea).first;
         g_sink += live_num_after(b.db, kArea, b.middle);
       }},
      {"mail and board counts", 50,
       [](Board& b) {
         g_sink += count_unread_mail(b.db, 1) + count_mail_to(b.db, 1, false) +
                   count_public_msgs(b.db) + count_all_mail(b.db) + count_live_msgs(b.db);
       }},
      {"QWK pack of 100 new", 20,
       [](Board& b) { g_sink += int64_t(msgs_after(b.db, kArea, b.middle, 100).size()); }},
      {"sysop area page, held list", 20,
       [](Board& b) {
         g_sink += int64_t(msgs_before(b.db, kArea, INT64_MAX, 25).size()) +
                   int64_t(held_msgs(b.db).size()) + area_counts(b.db, kArea).first;
       }},
      {"reader's stretch around the middle", 20,
       [](Board& b) { g_sink += int64_t(area_thread_window(b.db, kArea, b.middle, 1000, 1000).keys.size()); }},
      {"pointers set now, 1,000 back", 20,
       [](Board& b) {
         g_sink += last_num_before(b.db, kArea, INT64_MAX) + last_num_before(b.db, kArea, b.recent);
       }},
      {"QWK hub's sent marks", 20,
       [](Board& b) {
         g_sink += qwk_mark_sent_upto(b.db, "HUB", kArea, area_counts(b.db, kArea).second);
       }},
      {"sysop's mail today", 50, [](Board& b) { g_sink += count_mail_to_since(b.db, 1, 1'699'999'000); }},
      // As the FidoNet scan and a QWK hub's exchange make them: what they
      // find is marked, so the next one looks only past it.
      {"export scan (ftn, qwk)", 20,
       [](Board& b) {
         std::vector<int64_t> ids;
         for_each_unexported_row(b.db, kArea, "ftn", [&](ExportRow&& row) { ids.push_back(row.id); });
         mark_exported(b.db, ids, "ftn");
         int64_t up_to = 0;
         for (const Msg& m : qwk_unsent_local(b.db, "HUB", kArea)) up_to = std::max(up_to, m.num);
         if (up_to > 0) qwk_mark_sent_upto(b.db, "HUB", kArea, up_to);
         g_sink += int64_t(ids.size()) + up_to;
       }},
  };
}

void checkpoint(const Db& db, int mode) {
  DbGuard g(db);
  if (sqlite3_wal_checkpoint_v2(g.conn(), nullptr, mode, nullptr, nullptr) != SQLITE_OK)
    std::fprintf(stderr, "checkpoint: %s\n", sqlite3_errmsg(g.conn()));
}

// µs a message of a toss with the checkpoint of the pages it wrote: the
// log emptied first, the toss's own pages copied back into the file after.
// Otherwise the checkpoint at every thousand logged pages falls into
// whichever timing crosses it, the toss into one area in one run and the
// posts in the next. The operations are timed the same way.
double toss_us(const Db& db, const std::vector<Msg>& batch) {
  checkpoint(db, SQLITE_CHECKPOINT_TRUNCATE);
  const auto t0 = Clock::now();
  import_msgs(db, batch);
  checkpoint(db, SQLITE_CHECKPOINT_PASSIVE);
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / double(batch.size());
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  std::vector<int64_t> sizes;
  for (int i = 2; i < argc; ++i) sizes.push_back(std::atoll(argv[i]));
  if (sizes.empty()) sizes = {10'000, 100'000, 1'000'000};
  std::vector<Board> boards;
  for (int64_t s : sizes) boards.push_back(open_board(s));
  const std::vector<Op> ops = operations();
  // [op][size] -> µs per call; the toss separately, per message.
  std::map<std::string, std::vector<std::vector<double>>> times;
  std::vector<std::vector<double>> toss(sizes.size() + 1), scan(sizes.size() + 1);
  std::vector<double> fresh_toss;
  const double load_before = load_average();
  for (int r = 0; r < rounds; ++r) {
    for (const Op& op : ops) {
      auto& row = times[op.name];
      row.resize(sizes.size());
      for (size_t i = 0; i < boards.size(); ++i) {
        // From an emptied log, with the checkpoint of what the calls
        // wrote, as the toss below.
        checkpoint(boards[i].db, SQLITE_CHECKPOINT_TRUNCATE);
        const auto t0 = Clock::now();
        for (int k = 0; k < op.reps; ++k) op.run(boards[i]);
        checkpoint(boards[i].db, SQLITE_CHECKPOINT_PASSIVE);
        row[i].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / op.reps);
      }
    }
    // A toss of 1,000 messages into each area and into an empty one, each
    // with its checkpoint, then the FidoNet scan of 200 local posts out of
    // it.
    const fs::path empty_file = boards.front().db.path().parent_path() /
                                ("empty-" + std::to_string(getpid()) + ".db");
    for (size_t i = 0; i <= boards.size(); ++i) {
      Db empty;
      if (i == boards.size()) {
        fs::remove(empty_file);
        empty = db_open(empty_file);
      }
      const Db& db = i < boards.size() ? boards[i].db : empty;
      toss[i].push_back(toss_us(db, tossed(1000)));
      for (int k = 0; k < 200; ++k) post_msg(db, local(kArea, "out"));
      std::vector<int64_t> ids;
      const auto t1 = Clock::now();
      for_each_unexported_row(db, kArea, "ftn", [&](ExportRow&& row) { ids.push_back(row.id); });
      mark_exported(db, ids, "ftn");
      scan[i].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t1).count() / 200);
    }
    fs::remove(empty_file);
    fs::remove(empty_file.string() + "-wal");
    fs::remove(empty_file.string() + "-shm");
    // And into a new area of the biggest file, named to sort next to the
    // big one: the area's size apart from the file's (the indexes every
    // message goes into are as deep, the rows land in the same stretch).
    const std::string fresh = std::string(kArea) + "_NEW" + std::to_string(getpid()) + "_" + std::to_string(r);
    fresh_toss.push_back(toss_us(boards.back().db, tossed(1000, fresh.c_str())));
  }
  const double load_after = load_average();
  std::printf("medians of %d rounds, µs per call (load average %.1f before, %.1f after)\n", rounds,
              load_before, load_after);
  std::printf("%-34s", "operation");
  for (int64_t s : sizes) std::printf(" %12lld", (long long)s);
  std::printf(" %8s\n", "ratio");
  const auto line = [&](const std::string& name, const std::vector<std::vector<double>>& row) {
    std::printf("%-34s", name.c_str());
    for (const auto& v : row) std::printf(" %12.1f", median(v));
    std::printf(" %8.2f\n", median(row.back()) / median(row.front()));
  };
  for (const Op& op : ops) line(op.name, times[op.name]);
  std::vector<std::vector<double>> toss_sizes(toss.begin(), toss.end() - 1);
  std::vector<std::vector<double>> scan_sizes(scan.begin(), scan.end() - 1);
  line("toss, per message", toss_sizes);
  std::printf("%-34s %12.1f (ratio of the biggest area to it %.2f)\n", "toss into an empty area",
              median(toss.back()), median(toss_sizes.back()) / median(toss.back()));
  std::printf("%-34s %12.1f (ratio of the biggest area to it %.2f)\n", "toss into a new area, biggest file",
              median(fresh_toss), median(toss_sizes.back()) / median(fresh_toss));
  line("scan for export, per message", scan_sizes);
  std::printf("%-34s %12.1f (ratio of the biggest area to it %.2f)\n", "scan out of an empty area",
              median(scan.back()), median(scan_sizes.back()) / median(scan.back()));
  return g_sink.load() == 42 ? 1 : 0;
}
