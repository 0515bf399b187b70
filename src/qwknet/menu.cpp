// The caller's QWK offline mail menu: packet limit, areas, pointers by date,
// a REP upload and a QWK download, by ZMODEM whatever protocol the caller
// chose.
#include <fmt/format.h>

#include <ctime>
#include <fstream>

#include "base/blocking.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/text.hpp"
#include "base/version.hpp"
#include "db/call.hpp"
#include "db/qwk.hpp"
#include "db/log.hpp"
#include "db/msgs.hpp"
#include "db/readptrs.hpp"
#include "db/users.hpp"
#include "files/xfer_session.hpp"
#include "rules/msgs/msgbase.hpp"
#include "qwknet/qwknet.hpp"
#include "server/server.hpp"
#include "rules/access.hpp"
#include "session/registry.hpp"
#include "session/services.hpp"
#include "session/session.hpp"
#include "term/term.hpp"
#include "xfer/lib.hpp"
#include "term/styled.hpp"

namespace kestrove {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMenuKeys =
    "\x01h\x01yC\x01n Packet settings\r\n\x01h\x01yS\x01n Choose areas to "
    "include (the new-scan settings)\r\n\x01h\x01yP\x01n Set your new-message pointers\r\n\x01h\x01yU\x01n Upload a REP "
    "packet of your replies\r\n\x01h\x01yD\x01n Download a QWK packet of your new messages\r\n\x01h\x01yQ\x01n Quit\r\n";
// This is 16 * 1024 * 1024 bytes. The messages and log lines in upload_rep spell out "16 MiB", so
// they have to change with it.
constexpr uint64_t kRepLimit = 16777216;

// tm_gmtoff is in seconds east of UTC, so two hours ahead gives 7200. If localtime_r fails, the
// offset stays 0, which is UTC.
qwk::QwkTime local_now() {
  const int64_t now = now_unix();
  const std::time_t tt = static_cast<std::time_t>(now);
  std::tm tm{};
  int32_t offset = 0;
  if (localtime_r(&tt, &tm)) offset = int32_t(tm.tm_gmtoff);
  return qwk::QwkTime{now, offset};
}

// A folder that does not exist yet is no error for remove_all. This is blocking disk work, so the
// callers hand it to run_blocking.
void fresh_folder(const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);  // nothing an earlier action left mixes in
  fs::create_directories(dir, ec);
  if (ec) throw Error(ec.message()).with("creating " + dir.string());
}

void drop_folder(const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);  // a leftover folder is emptied at the next use
}

asio::awaitable<void> echo_key(Term& t, char32_t key) {
  std::string e(1, char(key));
  co_await term_print(t, e + "\r\n");
}

// The value is held to 2^40 after each digit, so a long line cannot overflow: the largest step,
// 2^40 * 10 + 9, fits easily in 64 bits. An empty line gives nothing, which the callers take as
// "change nothing", while "0" is a real zero.
std::optional<uint64_t> whole_number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = std::min<uint64_t>(n * 10 + uint64_t(c - '0'), 1ull << 40);
  }
  return n;
}

asio::awaitable<void> packet_settings(Session& s) {
  Term& t = s.term;
  const uint32_t now = co_await db_call(qwk_packet_limit, s.db, s.user.id);
  co_await term_print(t, fmt::format("{}Most messages in one packet (now {}): {}", term_style(t, Style::Prompt), now,
                                     term_style(t, Style::Input)));
  const std::string initial;
  const std::string line = co_await term_get_line(t, initial, 6, LineOpts(LineOpts::digits));
  const auto n = whole_number(line);
  if (!n) co_return;
  // A number out of range is corrected, not refused: 20 is stored as 100, and 999999, the most
  // that six digits can give, as 50000.
  const uint64_t v = std::clamp<uint64_t>(*n, 100, 50000);
  const std::string key = "qwk_max:" + std::to_string(s.user.id);
  co_await db_call(kv_set, s.db, key, std::to_string(v));
}

asio::awaitable<void> set_pointers(Session& s) {
  Term& t = s.term;
  // Each {p} turns the prompt style back on after a highlighted key letter, so the rest of the
  // word is not highlighted with it.
  co_await term_print(t, fmt::format("{p}Set pointers so that new messages start \x01h\x01yN{p}ow (nothing new), "
                                     "\x01h\x01yD{p}ays ago, or \x01h\x01yQ{p}uit: {i}",
                                     fmt::arg("p", term_style(t, Style::Prompt)),
                                     fmt::arg("i", term_style(t, Style::Input))));
  const char32_t k = co_await term_get_key_from(t, "NDQ", U'Q');
  co_await echo_key(t, k);
  int64_t cutoff = 0;
  if (k == U'N') {
    // One second past now, so that a message stamped in the current second still lies before the
    // cutoff.
    cutoff = now_unix() + 1;
  } else if (k == U'D') {
    co_await term_print(t,
                        fmt::format("{}How many days back: {}", term_style(t, Style::Prompt), term_style(t, Style::Input)));
    const std::string initial;
    const std::string line = co_await term_get_line(t, initial, 4, LineOpts(LineOpts::digits));
    const auto days = whole_number(line);
    if (!days) co_return;
    cutoff = now_unix() - int64_t(*days) * 86400;
  } else {
    co_return;
  }
  // The settings and the access rights are taken once, before the job, so all areas are judged by
  // the same configuration even if the session's settings are replaced meanwhile.
  const auto config = s.settings;
  const AccessCtx ctx = session_access_ctx(s);
  auto job = [config, db = s.db, ctx, user = s.user.id, cutoff] {
    int64_t n = 0;
    for (size_t gi = 0; gi < config->groups.size(); ++gi)
      for (const Area& a : config->groups[gi].area) {
        // Areas the caller may not read keep their pointers and are left out of the count.
        if (!can_read_area(config->groups, ctx, gi, a)) continue;
        set_lastread(db, user, a.code, last_num_before(db, a.code, cutoff));
        ++n;
      }
    return n;
  };
  const int64_t n = co_await db_call(std::move(job));
  co_await term_print(t, term_styled_line(t, Style::Success, fmt::format("Pointers set in {} areas.", n)));
}

qwk::OfflinePacketInfo packet_info(const Config& c, const User& u) {
  qwk::OfflinePacketInfo info(c.main.bbs.qwk_id, c.main.bbs.name, u.alias);
  info.location = c.main.bbs.location;
  info.sysop = c.main.bbs.sysop;
  info.version = std::string(build_info().version);
  return info;
}

// The pointers move only after a transfer in which the file was really sent. A refused packet, a
// failed transfer or a skipped file leaves them as they were, so the same messages can be packed
// again.
asio::awaitable<void> download_packet(Session& s) {
  Term& t = s.term;
  const auto config = s.settings;
  const User user = s.user;
  auto build = [config, db = s.db, user, now = local_now()] {
    const PointerMap start = offline_start_pointers(*config, db, user);
    const uint32_t limit = qwk_packet_limit(db, user.id);
    std::optional<OfflinePacket> packet;
    std::optional<std::string> refusal;
    // Caught inside the job and handed back as text, so a QwkError becomes a message to the caller
    // and the menu goes on. Other errors are not turned into messages here.
    try {
      packet = build_offline_packet(*config, db, packet_info(*config, user), start, limit, now);
    } catch (const qwk::QwkError& e) {
      refusal = e.what();
    }
    return std::make_pair(std::move(packet), std::move(refusal));
  };
  auto [packet, refusal] = co_await db_call(std::move(build));
  if (refusal) {
    co_await term_print(t, term_styled_line(t, Style::Refusal, "Could not make the packet: " + *refusal));
    co_return;
  }
  // The refusal was dealt with above, so packet holds a value here. Returning before the folder is
  // made leaves nothing to clean up.
  if (packet->packed == 0) {
    co_await term_print(t, term_styled_line(t, Style::Notice, "No new messages to pack."));
    co_return;
  }
  // The node number keeps callers on different nodes out of each other's folders; node 3 uses
  // "qwk-node3".
  const fs::path dir = temp_dir(*config) / ("qwk-node" + std::to_string(s.node));
  const fs::path file = dir / (config->main.bbs.qwk_id + ".QWK");
  auto write = [dir, file, bytes = packet->bytes] {
    fresh_folder(dir);
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
    // Flushed before the test, because data still in the buffer could otherwise fail to be written
    // later, when the stream closes, without being noticed.
    out.flush();
    if (!out) throw Error("write failed").with("writing " + file.string());
  };
  co_await run_blocking(std::move(write));
  co_await term_print(t, term_styled_line(t, Style::Success,
                                     fmt::format("{} messages packed ({} bytes). Start your Zmodem download now.",
                                                 packet->packed, packet->bytes.size())));
  // The invitation has to be sent before the transfer takes over the line.
  co_await term_flush(t);
  std::vector<fs::path> files{file};
  TermXferStream link(t);
  std::vector<xfer::SentFile> sent;
  std::optional<std::string> failure;
  xfer::ProgressFn ignore_progress;
  xfer::XferOptions options;
  options.file_work = blocking_runner();  // the files' reads and writes off the loop
  const xfer::XferProtocol protocol = xfer::XferProtocol::Zmodem;
  try {
    sent = co_await xfer::xfer_send(std::move(files), ignore_progress, link, options, protocol);
  } catch (const xfer::XferError& e) {
    // C++ does not allow co_await in a catch handler, so the text is kept and printed further
    // down.
    failure = e.what();
  }
  // Runs after success and failure alike, and before more text is printed, so the menu's output
  // does not mix with the transfer.
  co_await link.finish();
  co_await settle_after_transfer(t);
  if (failure) {
    co_await term_print(t, "\r\n" + term_styled_line(t, Style::Refusal,
                                                fmt::format("The download stopped: {}. Pointers not moved.", *failure)));
  } else if (std::any_of(sent.begin(), sent.end(), [](const xfer::SentFile& f) { return !f.skipped; })) {
    // Uses the pointers that came with the packet, not the newest numbers, so messages that
    // arrived during the transfer stay new.
    auto move = [db = s.db, user = user.id, pointers = packet->pointers] {
      for (const auto& [code, num] : pointers) {
        // Mail is marked message by message instead of by one last-read number: with num at 40,
        // message 40 is marked read and 41 is left alone.
        if (code == "mail") {
          for (const Msg& m : mail_for_user(db, user, true))
            if (uint32_t(m.num) <= num) mark_msg_read(db, m.id);
        } else {
          set_lastread(db, user, code, num);
        }
      }
    };
    co_await db_call(std::move(move));
    co_await term_print(t, "\r\n" + term_styled_line(t, Style::Success, "Downloaded. Your message pointers have moved on."));
  } else {
    co_await term_print(t, "\r\n" + term_styled_line(t, Style::Notice, "The packet was skipped; pointers not moved."));
  }
  // Reached whether the file was sent, skipped or stopped. An exception, such as a hang-up, passes
  // this by, and fresh_folder then clears the folder at its next use.
  auto drop = [dir] { drop_folder(dir); };
  co_await run_blocking(std::move(drop));
}

// All files are received first and then imported one at a time, so a packet that is refused gets
// its message and the loop goes on to the next.
asio::awaitable<void> upload_rep(Session& s) {
  Term& t = s.term;
  const auto config = s.settings;
  const fs::path dir = temp_dir(*config) / ("rep-node" + std::to_string(s.node));
  auto make = [dir] { fresh_folder(dir); };
  co_await run_blocking(std::move(make));
  co_await term_print(t, "\x01n\x01h\x01wStart your Zmodem upload of the .REP packet now.\x01n\r\n");
  co_await term_flush(t);
  TermXferStream link(t);
  std::vector<xfer::ReceivedFile> received;
  std::optional<std::string> failure;
  // Packets refused for their size before a byte of them came.
  auto too_big = std::make_shared<std::vector<std::string>>();
  // The callback and this function share one list, so the names noted during the transfer can be
  // read after it, however the callback is copied.
  xfer::ProgressFn note_skipped = [too_big](xfer::XferProgress p) {
    if (p.skipped) too_big->push_back(outside_text(p.name, 64));
  };
  xfer::XferOptions options;
  options.file_work = blocking_runner();  // the files' reads and writes off the loop
  const xfer::XferProtocol protocol = xfer::XferProtocol::Zmodem;
  bool over_limit = false;
  try {
    received = co_await xfer::xfer_receive(dir, note_skipped, kRepLimit, link, options, protocol);
  } catch (const xfer::XferError& e) {
    failure = e.what();
    // A packet can be too large in two ways: one refused at the offer is noted in too_big, while
    // one that passes the limit on the way ends the transfer with TooBig.
    over_limit = e.kind() == xfer::XferErrorKind::TooBig;
  }
  co_await link.finish();
  co_await settle_after_transfer(t);
  for (const std::string& name : *too_big) {
    co_await term_print(t, "\r\n" + term_styled_line(t, Style::Refusal,
                                                name + " was not taken: a REP packet may be at most 16 MiB."));
    co_await db_log_async(s.db, s.node, fmt::format("{} sent a REP over 16 MiB ({}): not taken", s.user.alias, name));
  }
  // received is filled only when xfer_receive returns, so after a failure nothing is imported,
  // even if an earlier file of the batch had arrived whole.
  if (failure) {
    co_await term_print(t, "\r\n" + term_styled_line(t, Style::Refusal, fmt::format("The upload stopped: {}.", *failure)));
    if (over_limit) co_await db_log_async(s.db, s.node, fmt::format("{} sent a REP over 16 MiB: stopped", s.user.alias));
  } else {
    const std::string qwk_id = config->main.bbs.qwk_id;
    for (const xfer::ReceivedFile& f : received) {
      auto import = [server = s.server, node = s.node, config, qwk_id, alias = s.user.alias, path = f.path] {
        std::ifstream in(path, std::ios::binary);
        if (!in) throw Error("cannot open").with("reading " + path.string());
        // The extra parentheses around the first iterator keep this from being parsed as a
        // function declaration.
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (in.bad()) throw Error("read failed").with("reading " + path.string());
        std::optional<RepImportReport> report;
        std::optional<std::string> refusal;
        try {
          report = import_offline_rep(*server, node, *config, qwk_id, alias, bytes);
        } catch (const qwk::QwkError& e) {
          refusal = e.what();
        }
        return std::make_pair(std::move(report), std::move(refusal));
      };
      auto [report, refusal] = co_await db_call(std::move(import));
      if (refusal) {
        co_await term_print(t, "\r\n" + term_styled_line(t, Style::Refusal,
                                                    fmt::format("That isn't a REP packet for {}: {}", qwk_id, *refusal)));
        continue;
      }
      co_await term_print(t, fmt::format("\r\n{}{} messages posted{} ({} duplicates, {} refused).\r\n",
                                         term_style(t, Style::Success), report->posted, term_style(t, Style::Plain),
                                         report->duplicates, report->refused));
      const std::string line = fmt::format("{} uploaded a REP: {} messages", s.user.alias, report->posted);
      // Each reply was counted with its store; the call's copy takes the
      // counts as they are now.
      auto log = [db = s.db, node = s.node, line, user = s.user.id] {
        db_log(db, node, line);
        return user_by_id(db, user);
      };
      if (std::optional<User> now = co_await db_call(std::move(log))) take_user_counts(s.user, *now);
      // A packet with nothing but duplicates or refused messages posts nothing, so it sends no
      // export event.
      if (report->posted > 0 && s.server) s.server->events.send("export");
    }
  }
  auto drop = [dir] { drop_folder(dir); };
  co_await run_blocking(std::move(drop));
}

}  // namespace

asio::awaitable<void> qwk_offline_menu(Session& s) {
  Term& t = s.term;
  for (;;) {
    if (s.server) node_set_doing(*s.server, s.node, "in QWK offline mail");
    // Experts get only the prompt line. Others get the "menu/qwk" screen, or the built-in key list
    // when show_screen returns false.
    if (!s.user.expert) {
      term_cls(t);
      const bool shown = co_await show_screen(s, "menu/qwk");
      if (!shown)
        co_await term_print(t, fmt::format("{}QWK offline mail{}\r\n\r\n{}", term_style(t, Style::Heading),
                                           term_style(t, Style::Plain), kMenuKeys));
    }
    // The literal is split before the c because c is a hex digit: "\x01c" would be read as a
    // single escape and the colour code would be lost.
    co_await term_print(t, "\r\n\x01n\x01h\x01y\xE2\x96\xA0 \x01wQWK \x01y\xE2\x96\xA0 \x01n\x01" "c[C,S,P,U,D,Q]: " +
                               std::string(term_style(t, Style::Input)));
    const char32_t k = co_await term_get_key_from(t, "DUCSPQ", U'Q');
    co_await echo_key(t, k);
    switch (k) {
      case U'C': co_await packet_settings(s); break;
      // If no menu entry answers to '&', nothing runs and the menu simply comes back.
      case U'S':
        // The message module's new-scan editor, as the main menu's key reaches it.
        if (const SessionFn* edit = session_registry(s).menu_key(U'&')) co_await (*edit)(s);
        break;
      case U'P': co_await set_pointers(s); break;
      case U'D': co_await download_packet(s); break;
      case U'U': co_await upload_rep(s); break;
      // Q ends up here, also when it is returned as the fallback key.
      default: co_return;
    }
  }
}

}  // namespace kestrove
