#include "ftn/bso.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "ftn/bundle.hpp"
#include "ftn/clock.hpp"
#include "ftn/error.hpp"
#include "ftn/fileio.hpp"
#include "ftn/log.hpp"
#include "ftn/text.hpp"

namespace ftn {
namespace {

constexpr std::array<std::string_view, 5> kPacketExt = {"out", "cut", "dut", "hut", "iut"};
constexpr std::array<std::string_view, 5> kFlowExt = {"flo", "clo", "dlo", "hlo", "ilo"};
// Immediate, crash, direct, normal, hold.
constexpr std::array<Flavour, 5> kSendOrder = {Flavour::Immediate, Flavour::Crash, Flavour::Direct,
                                              Flavour::Normal, Flavour::Hold};

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The flow file's bytes, or none when there is no such file. One that is
// there but does not read is an error naming it: its files are not "nothing
// to send".
std::optional<std::string> read_flow(const std::filesystem::path& p) {
  try {
    return fileio::read_file(p);
  } catch (const FtnError& e) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0 && errno == ENOENT) return std::nullopt;
    throw FtnError(e.kind(), fmt::format("flow file {}: {}", text::utf8_lossy(p.native()), e.payload()),
                   e.code());
  }
}

// As read_flow, for the outbound's own walks: a flow file that does not read
// is logged and left as it is, with its files, for the next session.
std::optional<std::string> read_flow_or_keep(const std::filesystem::path& p) {
  try {
    return read_flow(p);
  } catch (const FtnError& e) {
    ftn_logger(kLogBso)->warn("{}; it and its files are kept for the next session", e.what());
    return std::nullopt;
  }
}

// A flow-file line that is not UTF-8 names no file we can tell: it is
// logged and passed over, and the other lines of the file still count.
bool readable_flow_line(const std::filesystem::path& flow, std::size_t number, std::string_view line) {
  if (textkit::utf8_valid(line)) return true;
  ftn_logger(kLogBso)->warn("{} line {}: not UTF-8 text, passed over", text::utf8_lossy(flow.native()), number);
  return false;
}

// Lines split at LF, the LF and a CR before it dropped.
std::vector<std::string_view> flow_lines(std::string_view s) {
  std::vector<std::string_view> lines;
  while (true) {
    auto nl = s.find('\n');
    std::string_view l = s.substr(0, nl);
    if (nl != std::string_view::npos && !l.empty() && l.back() == '\r') l.remove_suffix(1);
    lines.push_back(l);
    if (nl == std::string_view::npos) break;
    s = s.substr(nl + 1);
  }
  return lines;
}

bool is_directive(char c) {
  return c == '!' || c == '#' || c == '-' || c == '@' || c == '^' || c == '~';
}

// The age of a flag by its modification time; none when it cannot be read.
std::optional<std::chrono::nanoseconds> flag_age(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  const auto mtime = std::chrono::seconds(st.st_mtim.tv_sec) +
                     std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  const auto now = ftn_now().time_since_epoch();
  const auto age = std::chrono::duration_cast<std::chrono::nanoseconds>(now) - mtime;
  return age.count() < 0 ? std::chrono::nanoseconds(0) : age;
}

// Exclusive creation: the descriptor, or -1 with errno.
int create_exclusive(const std::filesystem::path& p) {
  return ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
}

std::filesystem::path take_flag(int fd, const std::filesystem::path& flag) {
  const std::string pid = fmt::format("{}\n", ::getpid());
  (void)fileio::write_all(fd, pid);  // the flag counts as taken even without it
  ::close(fd);
  return flag;
}

// Appends the messages to an existing packet file so that any failure leaves
// the file exactly as it was: the old two zero bytes stay in place until
// everything after them is written, and a failure cuts the file back.
void append_to_packet(const std::filesystem::path& file, std::string_view messages) {
  Fd f(::open(file.c_str(), O_RDWR | O_CLOEXEC));
  if (f.fd < 0) throw FtnError::io_errno(errno);
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) throw FtnError::io_errno(errno);
  const auto len = static_cast<std::uint64_t>(st.st_size);
  char tail[2] = {1, 1};
  if (len >= 2 && ::pread(f.fd, tail, 2, static_cast<off_t>(len - 2)) != 2) {
    throw FtnError::io_errno(errno ? errno : EIO);
  }
  const bool on_terminator = len >= 2 && tail[0] == 0 && tail[1] == 0;

  std::string data(messages);
  data.append(2, '\0');
  auto roll_back = [&](int err) {
    if (::ftruncate(f.fd, static_cast<off_t>(len)) == 0 && on_terminator) {
      (void)fileio::pwrite_all(f.fd, std::string_view(tail, 2), len - 2);
    }
    (void)::fsync(f.fd);
    return FtnError::io_errno(err);
  };

  if (on_terminator && data.size() > 2) {
    if (!fileio::pwrite_all(f.fd, std::string_view(data).substr(2), len)) throw roll_back(errno);
    if (::fsync(f.fd) != 0) throw roll_back(errno);
    if (!fileio::pwrite_all(f.fd, std::string_view(data).substr(0, 2), len - 2)) {
      throw roll_back(errno);
    }
  } else if (!on_terminator) {
    if (!fileio::pwrite_all(f.fd, data, len)) throw roll_back(errno);
  }
  if (::fsync(f.fd) != 0) throw roll_back(errno);
}

}  // namespace

std::string_view packet_extension(Flavour f) noexcept {
  return kPacketExt[static_cast<std::size_t>(f) % kPacketExt.size()];
}

std::string_view flow_extension(Flavour f) noexcept {
  return kFlowExt[static_cast<std::size_t>(f) % kFlowExt.size()];
}

std::filesystem::path bso_link_dir(const Bso& bso, const FtnAddress& a) {
  std::filesystem::path dir = bso.outbound;
  if (a.zone != 0 && a.zone != bso.default_zone) {
    std::filesystem::path base = bso.outbound;
    if (!base.has_filename() && base.has_relative_path()) base = base.parent_path();
    std::string name = base.filename().string();
    if (name.empty()) name = "outbound";
    dir = base.parent_path() / fmt::format("{}.{:03x}", name, a.zone);
  }
  if (a.point != 0) dir /= fmt::format("{:04x}{:04x}.pnt", a.net, a.node);
  return dir;
}

std::filesystem::path bso_base_path(const Bso& bso, const FtnAddress& a) {
  const std::string base = a.point != 0 ? fmt::format("{:08x}", a.point)
                                        : fmt::format("{:04x}{:04x}", a.net, a.node);
  return bso_link_dir(bso, a) / base;
}

std::filesystem::path bso_path(const Bso& bso, const FtnAddress& a, std::string_view extension) {
  std::filesystem::path p = bso_base_path(bso, a);
  p += ".";
  p += std::string(extension);
  return p;
}

std::filesystem::path bso_busy_flag(const Bso& bso, const FtnAddress& a) {
  const std::filesystem::path flag = bso_path(bso, a, "bsy");
  fileio::create_dirs(flag.parent_path());
  const auto busy = [&]() {
    return FtnError(FtnErrorKind::Busy, fmt::format("{} is busy", format_ftn_address(a)));
  };
  // Stale means strictly older than the limit.
  const auto stale = [&]() {
    auto age = flag_age(flag);
    return age && *age > bso.stale_after;
  };
  const auto drop_stale = [&]() {
    ftn_logger(kLogBso)->warn("removing stale busy flag {}", flag.string());
    std::error_code ec;
    std::filesystem::remove(flag, ec);
  };

  int fd = create_exclusive(flag);
  if (fd >= 0) return take_flag(fd, flag);
  if (errno != EEXIST) throw FtnError::io_errno(errno);
  if (!stale()) throw busy();
  drop_stale();
  fd = create_exclusive(flag);
  if (fd >= 0) return take_flag(fd, flag);
  if (errno != EEXIST) throw FtnError::io_errno(errno);
  // Someone took it in between; a stale one is cleared for the next try.
  if (stale()) drop_stale();
  throw busy();
}

std::filesystem::path bso_add_packet(const Bso& bso, const FtnAddress& link, Flavour flavour,
                                     const FtnPacket& packet, std::uint64_t limit) {
  const std::filesystem::path dir = bso_link_dir(bso, link);
  fileio::create_dirs(dir);
  const std::filesystem::path file = bso_path(bso, link, packet_extension(flavour));
  auto size = fileio::file_size(file);
  if (!size) {
    fileio::replace_file(file, ftn_write_packet(packet));
    return file;
  }
  std::string messages;
  for (const auto& m : packet.messages) messages += write_packed_message(packet.header, m);
  if (*size >= 60 && *size + messages.size() <= limit) {
    append_to_packet(file, messages);
    return file;
  }
  const std::filesystem::path fresh = dir / free_packet_name(dir);
  fileio::replace_file(fresh, ftn_write_packet(packet));
  try {
    bso_attach(bso, link, flavour, '^', fresh);
  } catch (const FtnError&) {
    // Not listed, it would never be sent; the caller keeps the messages.
    std::error_code ec;
    std::filesystem::remove(fresh, ec);
    throw;
  }
  return fresh;
}

std::filesystem::path bso_add_bundle(const Bso& bso, const FtnAddress& ours,
                                     const FtnAddress& link, Flavour flavour,
                                     const FtnPacket& packet, std::uint64_t limit) {
  return bso_add_bundle(bso, ours, link, flavour, ftn_write_packet(packet), limit);
}

std::filesystem::path bso_add_bundle(const Bso& bso, const FtnAddress& ours,
                                     const FtnAddress& link, Flavour flavour,
                                     std::string_view packet_bytes, std::uint64_t limit) {
  const std::filesystem::path dir = bso_link_dir(bso, link);
  fileio::create_dirs(dir);
  const std::filesystem::path bundle = ftn_bundle_name(dir, bundle_base_name(ours, link), limit);
  bundle_add_packet(bundle, free_packet_name(dir), packet_bytes);
  bso_attach(bso, link, flavour, '#', bundle);
  return bundle;
}

std::string bso_path_text(const std::filesystem::path& p) { return text::utf8_lossy(p.native()); }

namespace {

// Lists each file in the flavour's flow file once; returns the flow file.
// With `sync` the flow file is on disk when it returns.
std::filesystem::path attach_files(const Bso& bso, const FtnAddress& a, Flavour flavour, char directive,
                                   const std::vector<std::filesystem::path>& files, bool sync) {
  const std::filesystem::path flow = bso_path(bso, a, flow_extension(flavour));
  fileio::create_dirs(flow.parent_path());
  std::optional<std::string> existing = read_flow(flow);
  std::set<std::string> listed;
  if (existing) {
    for (std::string_view l : flow_lines(*existing))
      if (textkit::utf8_valid(l)) listed.insert(parse_flow_line(l).path);
  }
  std::string lines;
  for (const auto& file : files) {
    std::error_code ec;
    std::filesystem::path canon = std::filesystem::canonical(file, ec);
    std::string path_text = bso_path_text(ec ? file : canon);
    if (!listed.insert(path_text).second) continue;
    lines += directive;
    lines += path_text;
    lines += "\r\n";
  }
  if (lines.empty()) return flow;
  // A last line without its end (another program's) must not run into ours.
  if (auto size = fileio::file_size(flow); size && *size > 0) {
    Fd r(::open(flow.c_str(), O_RDONLY | O_CLOEXEC));
    char last = '\n';
    if (r.fd >= 0 && ::pread(r.fd, &last, 1, static_cast<off_t>(*size - 1)) == 1 && last != '\n') {
      lines.insert(0, "\r\n");
    }
  }
  Fd f(::open(flow.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (f.fd < 0) throw FtnError::io_errno(errno);
  if (!fileio::write_all(f.fd, lines)) throw FtnError::io_errno(errno);
  if (sync && ::fsync(f.fd) != 0) throw FtnError::io_errno(errno);
  return flow;
}

std::atomic<unsigned> g_staged_counter{0};

// Moves the file to its name unless that is taken; 0, EEXIST when taken, or
// another errno. A file system without the no-replace rename gets a hard
// link and the old name removed, which refuses a taken name the same way.
int place_file(const std::filesystem::path& from, const std::filesystem::path& to) noexcept {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  (void)::unlink(from.c_str());  // a name left behind is only a stray temporary file
  return 0;
}

}  // namespace

void bso_attach(const Bso& bso, const FtnAddress& a, Flavour flavour, char directive,
                const std::filesystem::path& file) {
  attach_files(bso, a, flavour, directive, {file}, true);
}

BsoBatch::~BsoBatch() { drop_temps(); }

void BsoBatch::drop_temps() noexcept {
  for (auto& e : entries_) {
    if (e.temp.empty()) continue;
    std::error_code ec;
    std::filesystem::remove(e.temp, ec);
    e.temp.clear();
  }
}

void BsoBatch::write_temp(Entry& e, const PacketHeader& header, std::string_view packed) {
  std::filesystem::path temp = e.target;
  temp += fmt::format(".tmp{}-{}", ::getpid(), g_staged_counter.fetch_add(1));
  Fd f(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (f.fd < 0) throw FtnError::io_errno(errno);
  const std::string head = packet_header_bytes(header);
  static constexpr char kEnd[2] = {0, 0};
  const bool ok = fileio::write_all(f.fd, head) && fileio::write_all(f.fd, packed) &&
                  fileio::write_all(f.fd, std::string_view(kEnd, 2));
  int err = errno;
  if (ok) {
    // Only a hint to start writing now, while the next packets are made;
    // commit()'s fsync is what counts and reports.
    (void)::sync_file_range(f.fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    const int fd = f.fd;
    f.fd = -1;
    if (::close(fd) == 0) {
      e.temp = std::move(temp);
      return;
    }
    err = errno;
  }
  ::unlink(temp.c_str());
  throw FtnError::io_errno(err);
}

std::size_t BsoBatch::add_packet(const FtnAddress& link, Flavour flavour, const PacketHeader& header,
                                 std::string_view packed, std::uint64_t limit) {
  const std::filesystem::path dir = bso_link_dir(bso_, link);
  fileio::create_dirs(dir);
  Entry e;
  e.link = link;
  e.flavour = flavour;
  e.target = bso_path(bso_, link, packet_extension(flavour));
  bool staged_here = false;
  for (const auto& x : entries_) staged_here = staged_here || (!x.fresh && x.target == e.target);
  if (!staged_here) {
    if (auto size = fileio::file_size(e.target)) {
      if (*size >= 60 && *size + packed.size() <= limit) {
        append_to_packet(e.target, packed);
        entries_.push_back(std::move(e));
        return entries_.size() - 1;
      }
    } else {
      write_temp(e, header, packed);
      entries_.push_back(std::move(e));
      return entries_.size() - 1;
    }
  }
  e.fresh = true;
  e.target = dir / free_packet_name(dir);
  write_temp(e, header, packed);
  entries_.push_back(std::move(e));
  return entries_.size() - 1;
}

std::size_t BsoBatch::add_written(const std::filesystem::path& file) {
  Entry e;
  e.target = file;
  entries_.push_back(std::move(e));
  return entries_.size() - 1;
}

BsoBatch::Committed BsoBatch::commit() {
  Committed c;
  c.paths.resize(entries_.size());
  std::vector<bool> placed(entries_.size(), false);
  // 1. Every file's bytes on disk, back to back (their writeback began as
  // each was written).
  for (std::size_t i = 0; i < entries_.size() && !c.error; ++i) {
    if (const int err = fileio::sync_errno(entries_[i].temp.empty() ? entries_[i].target : entries_[i].temp, false)) {
      c.error = FtnError::io_errno(err);
    }
  }
  if (c.error) {
    drop_temps();
    return c;
  }
  // 2. Each to its name. Never over a file that appeared meanwhile: the
  // link's packet file made by someone else turns this one into a fresh one.
  std::set<std::filesystem::path> folders;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    Entry& e = entries_[i];
    if (!e.temp.empty()) {
      int err;
      while ((err = place_file(e.temp, e.target)) == EEXIST) {
        e.fresh = true;
        e.target = e.target.parent_path() / free_packet_name(e.target.parent_path());
      }
      if (err != 0) {
        if (!c.error) c.error = FtnError::io_errno(err);
        continue;
      }
      e.temp.clear();
    }
    folders.insert(e.target.parent_path());
    placed[i] = true;
  }
  drop_temps();
  // 3. The fresh packets listed, one write per flow file. Ones that cannot
  // be listed would never be sent: they are removed again.
  std::vector<std::filesystem::path> flows;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const Entry& e = entries_[i];
    if (!placed[i] || !e.fresh) continue;
    bool first = true;
    for (std::size_t j = 0; j < i; ++j) {
      const Entry& o = entries_[j];
      first = first && !(placed[j] && o.fresh && o.link == e.link && o.flavour == e.flavour);
    }
    if (!first) continue;
    std::vector<std::size_t> group;
    std::vector<std::filesystem::path> files;
    for (std::size_t j = i; j < entries_.size(); ++j) {
      const Entry& o = entries_[j];
      if (placed[j] && o.fresh && o.link == e.link && o.flavour == e.flavour) {
        group.push_back(j);
        files.push_back(o.target);
      }
    }
    try {
      flows.push_back(attach_files(bso_, e.link, e.flavour, '^', files, false));
    } catch (const FtnError& err) {
      if (!c.error) c.error = err;
      for (std::size_t j : group) {
        std::error_code ec;
        std::filesystem::remove(entries_[j].target, ec);
        placed[j] = false;
      }
    }
  }
  // 4. The names and the flow files on disk: one sync each.
  for (const auto& flow : flows) {
    if (const int err = fileio::sync_errno(flow, false)) {
      c.error = FtnError::io_errno(err);
      return c;
    }
  }
  for (const auto& folder : folders) {
    if (const int err = fileio::sync_errno(folder, true)) {
      c.error = FtnError::io_errno(err);
      return c;
    }
  }
  for (std::size_t i = 0; i < entries_.size(); ++i)
    if (placed[i]) c.paths[i] = entries_[i].target;
  return c;
}

FlowLine parse_flow_line(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  FlowLine fl;
  if (!line.empty() && is_directive(line.front())) {
    fl.directive = line.front();
    line.remove_prefix(1);
  }
  fl.path = std::string(line);
  return fl;
}

bool flow_line_pending(std::string_view line, const std::set<std::string>& sent) {
  const FlowLine fl = parse_flow_line(line);
  if (fl.path.empty()) return false;
  if (fl.directive == '!' || fl.directive == '~') return false;
  // An "@" file is sent again in every session, so its line stays.
  if (fl.directive != '@' && sent.contains(fl.path)) return false;
  auto size = fileio::file_size(fl.path);
  if (!size) return false;
  if (fl.directive == '#' && *size == 0) return false;
  return true;
}

std::vector<OutboundFile> bso_outbound_files(const Bso& bso, const FtnAddress& a) {
  std::vector<OutboundFile> out;
  std::set<std::string> names;
  const std::filesystem::path dir = bso_link_dir(bso, a);
  for (Flavour fl : kSendOrder) {
    const std::filesystem::path pkt = bso_path(bso, a, packet_extension(fl));
    if (auto size = fileio::file_size(pkt); size && *size > 0) {
      std::string name;
      do {
        name = free_packet_name(dir);
      } while (names.contains(name));
      names.insert(name);
      out.push_back({pkt, name, std::nullopt, AfterSend::Delete});
    }
    const std::filesystem::path flow = bso_path(bso, a, flow_extension(fl));
    auto content = read_flow_or_keep(flow);
    if (!content) continue;
    std::size_t number = 0;
    for (std::string_view l : flow_lines(*content)) {
      if (!readable_flow_line(flow, ++number, l)) continue;
      const FlowLine line = parse_flow_line(l);
      if (line.path.empty()) continue;
      if (line.directive == '!' || line.directive == '~') continue;
      const std::filesystem::path file(line.path);
      auto size = fileio::file_size(file);
      if (!size) continue;
      AfterSend after = AfterSend::Keep;
      if (line.directive == '#') {
        if (*size == 0) continue;
        after = AfterSend::Truncate;
      } else if (line.directive == '^' || line.directive == '-') {
        after = AfterSend::Delete;
      }
      bool dup = false;
      for (const auto& e : out) dup = dup || e.path == file;
      if (dup) continue;
      std::string name = bso_path_text(file.filename());
      names.insert(name);
      out.push_back({file, std::move(name), flow, after});
    }
  }
  return out;
}

void bso_after_session(const Bso& bso, const FtnAddress& a, const std::vector<OutboundFile>& sent) {
  std::set<std::string> sent_paths;
  for (const auto& e : sent) {
    sent_paths.insert(bso_path_text(e.path));
    switch (e.after_send) {
      case AfterSend::Delete: {
        std::error_code ec;
        std::filesystem::remove(e.path, ec);
        break;
      }
      case AfterSend::Truncate: {
        const int fd = ::open(e.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd >= 0) ::close(fd);
        break;
      }
      case AfterSend::Keep:
        break;
    }
  }
  for (Flavour fl : kSendOrder) {
    const std::filesystem::path flow = bso_path(bso, a, flow_extension(fl));
    auto content = read_flow_or_keep(flow);
    if (!content) continue;
    std::string kept;
    for (std::string_view l : flow_lines(*content)) {
      // Not ours to drop: a line we could not read was not sent, so it stays
      // for the sysop (it was logged when the outbound was listed).
      if (!textkit::utf8_valid(l)) {
        kept += l;
        kept += "\r\n";
        continue;
      }
      if (!flow_line_pending(l, sent_paths)) continue;
      kept += l;
      kept += "\r\n";
    }
    if (!kept.empty()) {
      fileio::replace_file(flow, kept);
    } else {
      std::error_code ec;
      std::filesystem::remove(flow, ec);
    }
  }
}

bool bso_has_mail(const Bso& bso, const FtnAddress& a) {
  for (std::string_view ext : {"iut", "ilo", "cut", "clo", "dut", "dlo", "out", "flo"}) {
    if (fileio::exists(bso_path(bso, a, ext))) return true;
  }
  return false;
}

std::optional<std::string> link_binkp_address(const LinkConfig& link) {
  if (!link.host) return std::nullopt;
  const std::string_view host = text::trim(*link.host);
  if (host.empty()) return std::nullopt;
  if (host.front() == '[') return std::string(host);
  if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    const bool port_ok = text::parse_decimal<std::uint16_t>(host.substr(colon + 1)).has_value();
    const bool one_colon = host.substr(0, colon).find(':') == std::string_view::npos;
    if (port_ok && one_colon) return std::string(host);
  }
  return fmt::format("{}:24554", host);
}

}  // namespace ftn
