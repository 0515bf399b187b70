// The built-in jobs: the FidoNet, QWK and BBS-list work and the upkeep, by
// name. Each reports to the activity log at node 0; a job fails (Error) only
// when its own work failed, and then the caller reports it.
#include <spdlog/spdlog.h>

#include <fmt/format.h>

#include "base/blocking.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "db/call.hpp"
#include "db/log.hpp"
#include "events/cancel.hpp"
#include "events/events.hpp"
#include "ftn/address.hpp"
#include "ftn/binkp_session.hpp"
#include "ftn/error.hpp"
#include "ftn/settings.hpp"
#include "rules/ftn/ftnglue.hpp"
#include "qwk/net.hpp"
#include "server/server.hpp"
#include "rules/bbslist/bbslist_import.hpp"
#include "rules/bbslist/bbslist_publish.hpp"
#include "rules/qwk/qwkhub.hpp"

namespace kestrove {

namespace asio = boost::asio;

namespace {

// The scheduler's and the upkeep's records, apart from the server's own.
constexpr auto jobs_log = &module_logger<"kestrove::events">;

// The message base's FidoNet export (the scan of local areas) and import
// (the toss). Failing here fails the job.
void ftn_scan(const Config& c, const Db& db, const ftn::FtnConfig& f) {
  jobs_log()->info("{}", netglue_ftn_scan(c, db, f));
}
void ftn_toss(Server& s, const ftn::FtnConfig& f) { run_ftn_toss_job(s, f); }

asio::awaitable<void> job_log0(const Db& db, std::string text) {
  auto job = [db, text = std::move(text)] { db_log(db, 0, text); };
  co_await run_blocking(std::move(job));
}

asio::awaitable<void> ftn_poll(const JobContext& ctx) {
  const auto& s = ctx.server;
  if (!ctx.settings.ftn || !ctx.settings.shared_ftn) {
    const std::string line = "FidoNet is not set up (no ftn.toml)";
    co_await job_log0(s->db, line);
    co_return;
  }
  // A failed scan fails the poll at once: no link is called, nothing is
  // tossed, and the job runner reports the error. Its summary goes nowhere.
  const auto fc = ctx.settings.ftn;
  auto scan = [s, fc] { (void)netglue_ftn_scan(*current_config(*s), s->db, *fc); };
  co_await run_blocking(std::move(scan));
  const auto shared = ctx.settings.shared_ftn;
  for (const ftn::LinkConfig& link : ctx.settings.ftn->link) {
    if (!link.poll) continue;
    const std::string address = ftn::format_ftn_address(link.address);
    std::string line;
    try {
      std::vector<std::filesystem::path> got;
      auto call = ftn::binkp_call_link(*shared, link, &got, blocking_runner());
      ftn::SessionResult r = co_await std::move(call);
      if (auto unchecked = ftn::password_unchecked(link, r))
        line = "binkp " + address + ": " + *unchecked;
      else
        line = fmt::format("binkp {}: got {} files, sent {}", address, r.received.size(), r.sent.size());
    } catch (const std::exception& e) {
      rethrow_if_cancelled(e);
      line = "binkp " + address + ": " + error_words(e);
    }
    co_await job_log0(s->db, line);
  }
  auto toss = [s, fc] { ftn_toss(*s, *fc); };
  co_await run_blocking(std::move(toss));
}

asio::awaitable<void> qwk_exchange(const JobContext& ctx, std::optional<std::string> arg) {
  const auto& s = ctx.server;
  const auto qwk = ctx.settings.qwk;
  if (!qwk) co_return;
  std::vector<std::string> hubs;
  if (arg) hubs.push_back(*arg);
  else
    for (const auto& h : qwk->hub)
      if (h.enabled) hubs.push_back(h.id);
  if (hubs.empty()) {
    const std::string line = "QWK: no hubs are switched on in qwk.toml";
    co_await job_log0(s->db, line);
  }
  const bool bbslist_on = current_config(*s)->main.bbslist.enabled && !hubs.empty();
  if (bbslist_on) {
    std::string line;
    auto publish = [s] { return bbslist_publish(*current_config(*s), s->db, false); };
    try {
      std::optional<std::string> text = co_await run_blocking(std::move(publish));
      if (text) line = *text;
    } catch (const std::exception& e) {
      rethrow_if_cancelled(e);
      line = "BBS list: " + to_error(e).joined();
    }
    if (!line.empty()) co_await job_log0(s->db, line);
  }
  for (const std::string& wanted : hubs) {
    std::string line;
    try {
      auto task = run_qwk_hub(current_config(*s), s->db, qwk, wanted);
      line = co_await std::move(task);
    } catch (const std::exception& e) {
      rethrow_if_cancelled(e);
      line = "QWK " + wanted + ": " + to_error(e).joined();
    }
    co_await job_log0(s->db, line);
  }
  if (bbslist_on) {
    std::string line;
    auto import = [s] { return bbslist_import(*current_config(*s), s->db); };
    try {
      const ImportSummary r = co_await run_blocking(std::move(import));
      // Only a run that changed the list is worth a line.
      if (r.new_ + r.updated + r.removed + r.dropped > 0) line = r.text();
    } catch (const std::exception& e) {
      rethrow_if_cancelled(e);
      line = "BBS list: " + to_error(e).joined();
    }
    if (!line.empty()) co_await job_log0(s->db, line);
  }
  // One hub's failure is only its activity line.
}

}  // namespace

bool is_builtin_job(std::string_view run) {
  for (const char* n : {"export", "backup", "bbslist", "ftn-poll", "ftn-toss", "maintenance", "qwk-exchange"})
    if (run == n) return true;
  return false;
}

asio::awaitable<void> run_job(JobContext ctx) {
  const auto colon = ctx.name.find(':');
  const std::string kind = ctx.name.substr(0, colon);
  std::optional<std::string> arg;
  if (colon != std::string::npos) arg = ctx.name.substr(colon + 1);
  const auto s = ctx.server;
  if (kind == "export") {
    if (!ctx.settings.ftn) co_return;
    const auto fc = ctx.settings.ftn;
    auto scan = [s, fc] { ftn_scan(*current_config(*s), s->db, *fc); };
    co_await run_blocking(std::move(scan));
  } else if (kind == "backup") {
    auto backup = [s] { run_backup_job(*s); };
    co_await run_blocking(std::move(backup));
  } else if (kind == "bbslist") {
    auto job = [s] { return bbslist_job(*current_config(*s), s->db); };
    std::string summary = co_await run_blocking(std::move(job));
    co_await job_log0(s->db, summary);
  } else if (kind == "ftn-toss") {
    if (!ctx.settings.ftn) co_return;
    const auto fc = ctx.settings.ftn;
    auto toss = [s, fc] { ftn_toss(*s, *fc); };
    co_await run_blocking(std::move(toss));
  } else if (kind == "ftn-poll") {
    co_await ftn_poll(ctx);
  } else if (kind == "maintenance") {
    auto upkeep = [s] { run_maintenance(*s); };
    co_await run_blocking(std::move(upkeep));
  } else if (kind == "qwk-exchange") {
    co_await qwk_exchange(ctx, arg);
  } else {
    throw Error("unknown job " + ctx.name);
  }
}

}  // namespace kestrove
