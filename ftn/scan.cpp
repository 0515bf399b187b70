#include "ftn/scan.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <iterator>
#include <optional>

#include <fmt/format.h>

#include "ftn/bso.hpp"
#include "ftn/clock.hpp"
#include "ftn/error.hpp"
#include "ftn/fileio.hpp"
#include "ftn/links.hpp"
#include "ftn/log.hpp"
#include "ftn/packet.hpp"
#include "ftn/text.hpp"

#ifndef FTN_PROGRAM_VERSION
#define FTN_PROGRAM_VERSION "0.0.0"
#endif

namespace ftn {

namespace fs = std::filesystem;

namespace {

constexpr const char* kProgram = "Kestrove";

std::string short_address(const FtnAddress& a) {
  std::string s = fmt::format("{}:{}/{}", a.zone, a.net, a.node);
  if (a.point) s += fmt::format(".{}", a.point);
  return s;
}

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (text::ascii_lower(a[i]) != text::ascii_lower(b[i])) return false;
  return true;
}

// Trailing white space: every Unicode blank a pasted text may end in.
std::string trim_trailing_space(std::string s) {
  s.resize(text::trim_end(s).size());
  return s;
}

// CR LF and lone CRs as LF; copied in runs between the CRs.
std::string lf_text(std::string_view body) {
  std::string out;
  out.reserve(body.size() + 160);  // room for the tear and origin lines
  while (true) {
    const std::size_t cr = body.find('\r');
    out.append(body.substr(0, cr));
    if (cr == std::string_view::npos) return out;
    out += '\n';
    body.remove_prefix(cr + (cr + 1 < body.size() && body[cr + 1] == '\n' ? 2 : 1));
  }
}

// The first `room` characters (not bytes) of a UTF-8 text.
std::string cut_chars(const std::string& s, std::size_t room) {
  std::size_t chars = 0, i = 0;
  while (i < s.size()) {
    if (chars == room) return s.substr(0, i);
    const unsigned char c = static_cast<unsigned char>(s[i]);
    i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    ++chars;
  }
  return s;
}

std::uint32_t reserve_serials(const FtnConfig& cfg, std::size_t count) {
  std::error_code ec;
  fs::create_directories(cfg.temp, ec);
  if (ec) throw FtnError::io(ec);
  const fs::path file = cfg.temp / "msgid.seq";
  std::uint32_t candidate = 1;
  try {
    const std::string t = fileio::read_file(file);
    if (auto v = text::parse_decimal<std::uint32_t>(text::trim(t))) candidate = *v + 1;
  } catch (const FtnError& e) {
    // Missing: start from the clock. One that does not read is no start: serials
    // taken from the clock again could repeat MSGIDs the links already hold.
    struct stat st {};
    if (::stat(file.c_str(), &st) == 0 || errno != ENOENT)
      throw FtnError(e.kind(), fmt::format("{}: {}", text::utf8_lossy(file.native()), e.payload()), e.code());
  }
  const auto now = static_cast<std::uint32_t>(ftn_now_unix());
  const std::uint32_t first = std::max(now, candidate);
  const std::uint32_t last = first + static_cast<std::uint32_t>(count - 1);
  fileio::replace_file(file, std::to_string(last));
  return first;
}

std::string debug_tag(const std::optional<std::string>& t) {
  return t ? fmt::format("Some(\"{}\")", *t) : "None";
}
std::string debug_dest(const std::optional<FtnAddress>& a) {
  return a ? fmt::format("Some({})", ftn_address_debug(*a)) : "None";
}

// One link's messages, packed for it as they are routed, back to back in
// collection order.
struct Batch {
  std::size_t link = 0;
  FtnAddress sender;
  PacketHeader header;  // its addresses are what the packed messages carry
  // The messages routed here (their places in the collection) and a
  // generous guess of their packed size.
  std::vector<std::size_t> todo;
  std::size_t room = 0;
  std::string packed;
  struct Msg {
    std::int64_t id;
    std::size_t end;  // where its bytes end in `packed`
    bool echomail;
  };
  std::vector<Msg> msgs;
};

// A packet handed to the outbound, waiting for the commit.
struct Written {
  std::size_t entry;  // in the BsoBatch
  std::vector<std::int64_t> ids;
  std::uint64_t echomail = 0;
  std::uint64_t netmail = 0;
};

// The busy flags taken in this run, all removed at its end.
struct Flags {
  std::vector<std::pair<FtnAddress, fs::path>> held;
  ~Flags() {
    for (const auto& f : held) {
      std::error_code ec;
      fs::remove(f.second, ec);
    }
  }
};

}  // namespace

FtnMessage ftn_outbound_message(const FtnConfig& cfg, const OutboundMessage& m, const FtnAddress& sender,
                                const LinkConfig& link, std::uint32_t serial) {
  FtnMessage out;
  out.area = m.tag;
  out.from = m.from;
  out.to = m.to;
  out.subject = m.subject;
  out.date = ftn_format_date(date_time_from_utc_seconds(m.date_unix + m.offset_secs));
  out.orig = sender;
  out.dest = m.tag ? link.address : m.dest.value_or(link.address);
  out.attr = m.tag ? 0 : 1;
  const std::string a = short_address(sender);
  out.kludges.push_back(fmt::format("MSGID: {} {:08x}", a, serial));
  if (m.reply_msgid) out.kludges.push_back("REPLY: " + *m.reply_msgid);
  out.kludges.push_back(fmt::format("PID: {} {}", kProgram, FTN_PROGRAM_VERSION));
  const int off_min = std::abs(m.offset_secs) / 60;
  out.kludges.push_back(fmt::format("TZUTC: {}{:02}{:02}", m.offset_secs < 0 ? "-" : "", off_min / 60, off_min % 60));
  std::string t = trim_trailing_space(lf_text(m.body));
  if (!m.tag) {
    out.text = std::move(t);
    const auto now = date_time_from_utc_seconds(ftn_now_unix());
    out.via.push_back(fmt::format("{} @{:04}{:02}{:02}.{:02}{:02}{:02}.UTC {} {}", a, now.year, now.month, now.day,
                                  now.hour, now.minute, now.second, kProgram, FTN_PROGRAM_VERSION));
    return out;
  }
  std::string origin = cfg.origin;
  if (m.origin_line) {
    origin = *m.origin_line;
  } else {
    for (const auto& n : cfg.network) {
      if (same_name(n.name, link.network) && n.origin) {
        origin = *n.origin;
        break;
      }
    }
  }
  const std::size_t room = a.size() > 65 ? 0 : 65 - a.size();
  origin = cut_chars(origin, room);
  out.text = std::move(t);
  if (!m.plain_body) {
    fmt::format_to(std::back_inserter(out.text), "\n\n--- {} {}\n * Origin: {} ({})", kProgram, FTN_PROGRAM_VERSION,
                   origin, a);
  }
  std::vector<NetNode> seen = {{sender.net, sender.node}};
  if (link.address.zone == sender.zone) seen.push_back({link.address.net, link.address.node});
  add_seen_by(out, seen);
  out.path = {{sender.net, sender.node}};
  return out;
}

ScanReport ftn_scan(const FtnConfig& cfg, NetMsgStore& store) {
  ScanReport report;
  // Two scans at once would send the same messages twice.
  std::optional<RunLock> lock;
  if (fs::is_directory(cfg.temp)) lock.emplace(cfg.temp / "scan.lock", "scan");
  const std::vector<OutboundMessage> msgs = store.collect_unexported();
  if (msgs.empty()) return report;
  if (!lock) {
    std::error_code ec;
    fs::create_directories(cfg.temp, ec);
    if (ec) throw FtnError::io(ec);
    lock.emplace(cfg.temp / "scan.lock", "scan");
  }
  const std::uint32_t first = reserve_serials(cfg, msgs.size());
  auto log = ftn_logger(kLogTosser);
  std::vector<Batch> batches;  // kept in link order below
  std::vector<std::optional<FtnAddress>> senders(msgs.size());
  for (std::size_t i = 0; i < msgs.size(); ++i) {
    const OutboundMessage& m = msgs[i];
    const LinkConfig* link = nullptr;
    std::string network;
    if (m.tag) {
      link = best_link_for_tag(cfg, *m.tag);
      if (link) network = link->network;
    } else if (m.dest) {
      link = netmail_route(cfg, *m.dest);
      if (link) {
        const NetworkConfig* n = network_for_zone(cfg, m.dest->zone);
        network = n ? n->name : link->network;
      }
    }
    if (!link) {
      log->warn("scan: no link for export {} ({} / {})", m.id, debug_tag(m.tag), debug_dest(m.dest));
      report.unrouted.push_back(m.id);
      continue;
    }
    const auto sender = own_address_in_network(cfg, network);
    if (!sender) {
      report.unrouted.push_back(m.id);
      continue;
    }
    const std::size_t at = static_cast<std::size_t>(link - cfg.link.data());
    auto b = std::find_if(batches.begin(), batches.end(), [&](const Batch& x) { return x.link == at; });
    if (b == batches.end()) {
      Batch nb;
      nb.link = at;
      nb.sender = own_address_in_network(cfg, link->network).value_or(*sender);
      nb.header = new_packet_header(nb.sender, link->address, link->packet_password.value_or(""));
      batches.push_back(std::move(nb));
      b = batches.end() - 1;
    }
    senders[i] = sender;
    b->todo.push_back(i);
    b->room += m.body.size() + m.subject.size() + 400;
  }
  // Each message packed once, here, into room made for the batch's all (so
  // the bytes never move as they grow); the packets are cut from these.
  for (Batch& b : batches) {
    const LinkConfig& link = cfg.link[b.link];
    b.packed.reserve(b.room);
    b.msgs.reserve(b.todo.size());
    for (const std::size_t i : b.todo) {
      const FtnMessage out =
          ftn_outbound_message(cfg, msgs[i], *senders[i], link, first + static_cast<std::uint32_t>(i));
      append_packed_message(b.packed, b.header, out);
      b.msgs.push_back({msgs[i].id, b.packed.size(), out.area.has_value()});
    }
    b.todo = {};
  }
  std::sort(batches.begin(), batches.end(), [](const Batch& x, const Batch& y) { return x.link < y.link; });
  const Bso bso = bso_for_config(cfg);
  // The packets are written as they come and made durable together at the
  // end; only then are their messages marked. A failure part way still
  // commits and marks what was written before it.
  BsoBatch outbound(bso);
  Flags flags;
  std::vector<Written> written;
  std::exception_ptr failed;
  try {
    for (Batch& batch : batches) {
      const LinkConfig& link = cfg.link[batch.link];
      const bool held =
          std::any_of(flags.held.begin(), flags.held.end(), [&](const auto& f) { return f.first == link.address; });
      if (!held) {
        try {
          flags.held.emplace_back(link.address, bso_busy_flag(bso, link.address));
        } catch (const FtnError& e) {
          if (e.kind() != FtnErrorKind::Busy) throw;
          report.busy.push_back(link.address);
          continue;
        }
      }
      const std::uint64_t limit = std::max<std::uint64_t>(cfg.packet_size_kb, 1) * 1024;
      const std::uint64_t bundle_limit = std::max<std::uint64_t>(cfg.bundle_size_kb, 1) * 1024;
      PacketHeader header = new_packet_header(batch.sender, link.address, link.packet_password.value_or(""));
      // Messages [from, to) of the batch as one packet.
      auto flush = [&](std::size_t from, std::size_t to) {
        if (from == to) return;
        const std::size_t begin = from == 0 ? 0 : batch.msgs[from - 1].end;
        const std::string_view bytes = std::string_view(batch.packed).substr(begin, batch.msgs[to - 1].end - begin);
        Written w;
        if (link.archive == Archive::Zip) {
          std::string pkt = packet_header_bytes(header);
          pkt.append(bytes);
          pkt.append(2, '\0');
          w.entry = outbound.add_written(
              bso_add_bundle(bso, batch.sender, link.address, link.flavour, std::string_view(pkt), bundle_limit));
        } else {
          w.entry = outbound.add_packet(link.address, link.flavour, header, bytes, limit);
        }
        for (std::size_t k = from; k < to; ++k) {
          w.ids.push_back(batch.msgs[k].id);
          ++(batch.msgs[k].echomail ? w.echomail : w.netmail);
        }
        written.push_back(std::move(w));
        header.date = local_date_time_now();
      };
      std::uint64_t size = 60;
      std::size_t from = 0;
      for (std::size_t k = 0; k < batch.msgs.size(); ++k) {
        const std::uint64_t len = batch.msgs[k].end - (k == 0 ? 0 : batch.msgs[k - 1].end);
        if (size + len > limit && k > from) {
          flush(from, k);
          from = k;
          size = 60;
        }
        size += len;
      }
      flush(from, batch.msgs.size());
      std::string().swap(batch.packed);
    }
  } catch (...) {
    failed = std::current_exception();
  }
  const BsoBatch::Committed done = outbound.commit();
  for (const Written& w : written) {
    const auto& path = done.paths[w.entry];
    if (!path) continue;
    if (std::find(report.files.begin(), report.files.end(), *path) == report.files.end())
      report.files.push_back(*path);
    report.echomail += w.echomail;
    report.netmail += w.netmail;
    // Marked only now that the packet is on disk under its name.
    store.mark_exported_all(w.ids);
  }
  if (failed) {
    if (done.error) log->warn("scan: {}", done.error->what());
    std::rethrow_exception(failed);
  }
  if (done.error) throw *done.error;
  return report;
}

}  // namespace ftn
