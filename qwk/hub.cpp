#include "qwk/hub.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fmt/format.h>

#include <fstream>
#include <set>
#include <system_error>

#include "qwk/ftp.hpp"
#include "qwk/packet.hpp"
#include "qwk/utf8.hpp"

namespace qwk {

namespace asio = boost::asio;
namespace fs = std::filesystem;

asio::awaitable<void> QwkStore::run_blocking(std::function<void()> job) {
  job();
  co_return;
}

std::string qwk_error_text(const QwkError& e) { return qwk_error_fmt(e); }

// ---- Work files -----------------------------------------------------------------

namespace {

// The whole file, or none when it cannot be read for any reason.
std::optional<std::string> read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

QwkError io_error(const std::error_code& ec, const fs::path& path) {
  QwkError e = QwkError::io(ec);
  return QwkError(QwkErrorKind::Io, e.text() + ": " + path.string());
}

void create_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) throw io_error(ec, folder);
}

void remove_file(const fs::path& path) {
  std::error_code ec;
  if (!fs::remove(path, ec) && ec) throw io_error(ec, path);
}

}  // namespace

void write_work_file(const fs::path& path, std::string_view bytes) {
  fs::path tmp = path;
  tmp.replace_extension("tmp");
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) throw io_error(std::error_code(errno ? errno : EIO, std::generic_category()), tmp);
    out.write(bytes.data(), std::streamsize(bytes.size()));
    out.flush();
    if (!out) throw io_error(std::error_code(errno ? errno : EIO, std::generic_category()), tmp);
  }
  std::error_code ec;
  fs::rename(tmp, path, ec);
  if (ec) throw io_error(ec, path);
}

std::string set_aside_work_file(const fs::path& path) {
  const std::string name = path.string() + "." + unix_seconds_text() + ".bad";
  std::error_code ec;
  fs::rename(path, name, ec);  // a failure leaves the file where it is
  return name;
}

std::vector<fs::path> packet_file_names(const HubWorkPaths& paths) {
  std::vector<fs::path> out{paths.qwk};
  for (char d = '0'; d <= '9'; ++d) {
    fs::path p = paths.qwk;
    p.replace_extension(std::string("qw") + d);
    out.push_back(p);
  }
  return out;
}

fs::path downloaded_packet_name(const HubWorkPaths& paths) {
  const auto names = packet_file_names(paths);
  for (const auto& p : names) {
    std::error_code ec;
    if (!fs::exists(p, ec)) return p;
  }
  return names.back();
}

HubLock::HubLock(const HubWorkPaths& paths, std::string_view hub_id) {
  fs::path lock = paths.rep;
  lock.replace_extension("lck");
  fd_ = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) throw io_error(std::error_code(errno, std::generic_category()), lock);
  if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd_);
    fd_ = -1;
    if (err == EWOULDBLOCK)
      throw QwkError::io(fmt::format("another exchange with hub {} is running", hub_id));
    throw io_error(std::error_code(err, std::generic_category()), lock);
  }
}

HubLock::~HubLock() {
  if (fd_ >= 0) ::close(fd_);  // closing lets the lock go
}

// ---- Export ------------------------------------------------------------------------

namespace {

struct ExportTarget {
  std::string area;
  uint16_t number = 0;
  std::optional<std::string> tagline;
  bool no_tagline = false;
};

bool no_echo_subject(std::string_view s) {
  return s.size() >= 3 && (s[0] == 'N' || s[0] == 'n') && (s[1] == 'E' || s[1] == 'e') && s[2] == ':';
}

std::optional<std::string> route_of(const QwkMessage& m) {
  if (m.via) return m.via;
  if (m.sender_net_addr && is_qwk_net_address(*m.sender_net_addr)) return m.sender_net_addr;
  return std::nullopt;
}

bool addressed_to_hub(const QwkMessage& m, std::string_view hub_id) {
  if (!m.to_net_addr) return false;
  std::string_view to = *m.to_net_addr;
  if (ascii_iequals(to, hub_id)) return true;
  const size_t slash = to.find('/');
  return slash != std::string_view::npos && ascii_iequals(to.substr(0, slash), hub_id);
}

}  // namespace

RepBatch build_rep_messages(QwkStore& store, const NodeConfig& node, const HubConfig& hub) {
  std::vector<ExportTarget> targets{{"mail", 0, std::nullopt, false}};
  for (const ConferenceMap& c : hub.conference) targets.push_back({c.area, c.number, c.tagline, c.no_tagline});
  RepBatch out;
  for (const ExportTarget& t : targets) {
    std::vector<QwkMessage> messages = store.unexported_local(hub.id, t.area);
    uint32_t up_to = 0;
    const bool taglines = t.number != 0 && !t.no_tagline;
    for (QwkMessage& m : messages) {
      up_to = std::max(up_to, m.number);
      if (no_echo_subject(m.subject)) continue;
      const auto route = route_of(m);
      if (route && qwk_path_contains(*route, hub.id)) continue;
      if (t.number != 0) {
        m.conference = t.number;
      } else {
        if (!addressed_to_hub(m, hub.id)) continue;
        m.is_private = true;
        m.conference = 0;
      }
      m.read = false;
      if (!m.message_id) m.message_id = qwk_make_message_id(m.written, m.number, t.area, node.inet_addr);
      if (!route && taglines) {
        const std::string& text = t.tagline ? *t.tagline : hub.tagline ? *hub.tagline : node.tagline;
        if (!text.empty()) m.body = qwk_add_tagline(m.body, kDefaultSoftwareName, text);
      }
      m.remove_extra("ExportedFrom");
      m.extra.emplace_back("ExportedFrom", fmt::format("{} {} {}", node.qwk_id, t.area, m.number));
      if (!route && !m.extra_value("Organization")) m.extra.emplace_back("Organization", node.bbs_name);
      out.messages.push_back(std::move(m));
    }
    if (up_to > 0) out.marks.push_back({t.area, up_to});
  }
  return out;
}

// ---- Import ------------------------------------------------------------------------

PacketImport import_hub_packet(QwkStore& store, const NodeConfig& node, const HubConfig& hub,
                               std::string_view bytes) {
  QwkPacket packet = qwk_read_packet(bytes);
  PacketImport r;
  std::set<std::string> seen;
  for (QwkMessage& m : packet.messages) {
    std::string area;
    if (m.conference == 0) {
      area = "mail";
    } else if (const ConferenceMap* c = hub_conference(hub, m.conference)) {
      area = c->area;
    } else {
      ++r.unmapped;
      continue;
    }
    const auto route = route_of(m);
    if (route && qwk_path_contains(*route, node.qwk_id)) {
      ++r.own_messages;
      continue;
    }
    m.via = unicode_upper(route ? hub.id + "/" + *route : hub.id);
    std::string key = qwk_message_key(m);
    if (!seen.insert(std::move(key)).second) {
      ++r.dupes;
      continue;
    }
    try {
      switch (store.store_network_msg(area, m, hub.id)) {
        case StoreOutcome::Stored: ++r.imported; break;
        case StoreOutcome::Duplicate: ++r.dupes; break;
        case StoreOutcome::Refused: ++r.rejected; break;
      }
    } catch (const std::exception& e) {
      r.store_errors.emplace_back(e.what());
    }
  }
  return r;
}

// ---- The exchange ----------------------------------------------------------------------

std::string quoted_list(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i) out += ", ";
    out += '"';
    for (char c : texts[i]) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", int(c));
          else out += c;
      }
    }
    out += '"';
  }
  return out + "]";
}

std::string HubRunReport::summary_line(std::string_view hub_id, const HubRunReport& r) {
  return fmt::format("QWK {}: sent {} messages, received {} (imported {}, dupes {}), warnings {}", hub_id, r.sent,
                     r.received, r.imported, r.dupes, quoted_list(r.warnings));
}

void import_packet_file(QwkStore& store, const NodeConfig& node, const HubConfig& hub, const fs::path& path,
                        std::string_view bytes, HubRunReport& report) {
  if (bytes.empty()) {
    std::error_code ignored;
    fs::remove(path, ignored);  // an empty packet is no loss
    return;
  }
  std::optional<PacketImport> got;
  std::optional<QwkError> failed;
  try {
    got = import_hub_packet(store, node, hub, bytes);
  } catch (const QwkError& e) {
    failed = e;
  }
  if (failed) {
    const std::string kept = set_aside_work_file(path);
    report.warnings.push_back(fmt::format("cannot import QWK ({}), kept as {}", qwk_error_text(*failed), kept));
    return;
  }
  for (auto& e : got->store_errors) report.store_errors.push_back(std::move(e));
  report.imported += got->imported;
  report.dupes += got->dupes;
  report.rejected += got->rejected;
  report.own_messages += got->own_messages;
  report.unmapped += got->unmapped;
  remove_file(path);
}

namespace {

// What the blocking parts of one run share with the run.
struct RunState {
  std::shared_ptr<QwkStore> store;
  NodeConfig node;
  HubConfig hub;
  HubWorkPaths paths;
  std::string id;  // upper case
  HubRunReport report;
  std::unique_ptr<HubLock> lock;
  uint64_t to_send = 0;
  std::optional<std::string> rep_bytes;
  std::optional<std::string> downloaded;
};

// Steps 2 to 4: the folder, leftovers, the REP and the marks.
void prepare(RunState& st) {
  create_folder(st.paths.folder);
  st.lock = std::make_unique<HubLock>(st.paths, st.hub.id);
  for (const fs::path& p : packet_file_names(st.paths)) {
    auto bytes = read_whole(p);
    if (!bytes) continue;
    import_packet_file(*st.store, st.node, st.hub, p, *bytes, st.report);
  }
  create_folder(st.paths.folder);
  std::vector<QwkMessage> send;
  if (auto old = read_whole(st.paths.rep)) {
    std::optional<QwkError> bad;
    try {
      QwkRep rep = hub_rep_read(*old, st.hub.id);
      send = std::move(rep.messages);
    } catch (const QwkError& e) {
      bad = e;
    }
    if (bad) {
      const std::string kept = set_aside_work_file(st.paths.rep);
      st.report.warnings.push_back(fmt::format("old REP unreadable ({}), kept as {}", qwk_error_text(*bad), kept));
    }
  }
  RepBatch batch = build_rep_messages(*st.store, st.node, st.hub);
  st.report.exported = batch.messages.size();
  for (auto& m : batch.messages) send.push_back(std::move(m));
  if (!send.empty()) write_work_file(st.paths.rep, rep_for_hub(st.hub, send));
  for (const ExportMark& mark : batch.marks) st.store->mark_exported_upto(st.hub.id, mark.area, mark.up_to);
  st.to_send = send.size();
  st.rep_bytes = read_whole(st.paths.rep);
}

}  // namespace

asio::awaitable<HubRunReport> qwk_hub_exchange(std::shared_ptr<QwkStore> store, NodeConfig node, HubConfig hub) {
  if (hub_password_unset(hub)) throw QwkError::config(fmt::format("hub {}: password not set", hub.id));
  auto st = std::make_shared<RunState>();
  st->store = store;
  st->paths = hub_work_paths(node, hub);
  st->id = unicode_upper(hub.id);
  st->node = std::move(node);
  st->hub = std::move(hub);
  auto prep = [st] { prepare(*st); };
  co_await store->run_blocking(prep);

  const std::string user = st->hub.username ? *st->hub.username : st->node.qwk_id;
  FtpClient ftp = co_await FtpClient::connect(st->hub.host, st->hub.port, st->hub.timeout_secs);
  co_await ftp.login(user, st->hub.password);

  if (st->rep_bytes) {
    std::optional<QwkError> failed;
    try {
      const std::string remote = st->id + ".REP";
      co_await ftp.store(remote, *st->rep_bytes);
    } catch (const QwkError& e) {
      failed = e;
    }
    if (failed) {
      co_await ftp.quit();
      throw *failed;
    }
    auto sent = [st] { remove_file(st->paths.rep); };
    co_await store->run_blocking(sent);
    st->report.sent = st->to_send;
    st->report.uploaded = true;
  }

  std::optional<QwkError> download_error;
  std::optional<std::string> bytes;
  try {
    const std::string remote = st->id + ".qwk";
    bytes = co_await ftp.retrieve(remote);
    // A hub on a server with case-sensitive names may hold the packet
    // under the upper-case extension.
    if (!bytes) {
      const std::string upper = st->id + ".QWK";
      bytes = co_await ftp.retrieve(upper);
    }
  } catch (const QwkError& e) {
    download_error = e;
  }
  co_await ftp.quit();

  if (download_error) {
    if (!st->report.uploaded) throw *download_error;
    st->report.warnings.push_back("QWK download failed: " + qwk_error_text(*download_error));
    co_return st->report;
  }
  if (!bytes) {
    st->report.warnings.push_back(fmt::format("no QWK packet at the hub (neither {0}.qwk nor {0}.QWK)", st->id));
    co_return st->report;
  }
  if (bytes->empty()) {
    st->report.warnings.push_back("hub sent an empty QWK packet");
    co_return st->report;
  }
  st->report.downloaded = true;
  st->report.received = bytes->size();
  st->downloaded = std::move(bytes);
  auto import = [st] {
    const fs::path name = downloaded_packet_name(st->paths);
    write_work_file(name, *st->downloaded);
    import_packet_file(*st->store, st->node, st->hub, name, *st->downloaded, st->report);
  };
  co_await store->run_blocking(import);
  co_return st->report;
}

}  // namespace qwk
