/*
 * Builds and takes apart QWK packets and REP replies in memory, from message lists to ZIP bytes
 * and back. On the way out, the message file, its header sections and its block index are made
 * together, the text files and NDX files are added, and the list goes to the ZIP writer. On the
 * way in, entries are unpacked under a size limit into a map keyed by upper-case base name, from
 * which the readers pick what they know. ZIP and format problems are thrown as QwkError.
 */
#include "qwk/packet.hpp"

#include <fmt/format.h>
#include <zip.h>

#include <bit>
#include <cmath>
#include <memory>

#include "qwk/utf8.hpp"

#ifndef QWK_DEFAULT_VERSION
// Used only when the build does not define the macro itself.
#define QWK_DEFAULT_VERSION "0.0.0"
#endif

namespace qwk {

// The id is upper-cased here, and again when a packet is written, so a later change to bbs_id in
// another letter case does no harm.
OfflinePacketInfo::OfflinePacketInfo(std::string_view id, std::string name, std::string user)
    : bbs_id(unicode_upper(id)),
      bbs_name(std::move(name)),
      user_name(std::move(user)),
      version(QWK_DEFAULT_VERSION) {}

// ---- Writing ----------------------------------------------------------------

BuiltMessages qwk_build_messages(std::string_view first_block, const std::vector<QwkMessage>& messages,
                                 const QwkWriteOptions& options) {
  BuiltMessages out;
  // A guess for the reservation alone: one block for the start, then the body and 512 bytes for
  // each message. A wrong guess costs a reallocation, nothing more.
  size_t estimate = 128;
  for (const QwkMessage& m : messages) estimate += m.body.size() + 512;
  out.messages.reserve(estimate);
  // The file opens with exactly one block: longer text is cut at 128 bytes, shorter text is padded
  // with blanks. Message offsets start behind it.
  out.messages.assign(first_block.substr(0, 128));
  out.messages.resize(128, ' ');
  out.index.reserve(messages.size());
  for (const QwkMessage& m : messages) {
    size_t offset = out.messages.size();
    qwk_write_message(m, options, out.messages, &out.headers);
    // Block numbers count from 1, so the first message, at offset 128, gets 128 / 128 + 1 = 2. One
    // entry is added per message in the same order, and qwk_write_packet relies on index[i]
    // belonging to messages[i].
    out.index.push_back(NdxEntry{m.conference, static_cast<uint32_t>(offset / 128 + 1)});
  }
  return out;
}

std::string ndx_encode(const std::vector<NdxEntry>& entries) {
  std::string out;
  out.reserve(entries.size() * 5);
  for (const NdxEntry& e : entries) {
    // The fifth byte has room for the low eight bits of the conference only: 1000 is stored as
    // 232. The full number is in the NDX file's name.
    uint8_t b[5] = {0, 0, 0, 0, static_cast<uint8_t>(e.conference & 0xFF)};
    // Block 0 stays four zero bytes. Without this test the exponent byte of 0.0 would become 2.
    if (e.block != 0) {
      // The number is stored as the older BASIC float (MBF): mantissa first, low byte leading,
      // then an exponent that is 2 higher than the IEEE one. Block 5 is 0x40A00000 as a float,
      // with exponent 129 and mantissa 0x200000, so the bytes are 00 00 20 83. Numbers up to 2^24
      // are exact; larger ones are rounded to 24 significant bits.
      uint32_t bits = std::bit_cast<uint32_t>(static_cast<float>(e.block));
      uint32_t mantissa = bits & 0x7FFFFF;
      b[0] = static_cast<uint8_t>(mantissa);
      b[1] = static_cast<uint8_t>(mantissa >> 8);
      b[2] = static_cast<uint8_t>((mantissa >> 16) & 0x7F);  // sign bit clear
      b[3] = static_cast<uint8_t>(((bits >> 23) & 0xFF) + 2);
    }
    out.append(reinterpret_cast<const char*>(b), 5);
  }
  return out;
}

namespace {

// Discarding drops the archive without writing it, which is what an exception halfway through
// needs.
struct ZipDiscard {
  void operator()(zip_t* z) const { zip_discard(z); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipDiscard>;

std::string zip_error_text(zip_error_t* e) {
  // The text belongs to the error object, so it is copied before zip_error_fini releases it. The
  // error is used up afterwards.
  std::string text = zip_error_strerror(e);
  zip_error_fini(e);
  return text;
}

// The end-of-central-directory record alone: a valid archive without entries.
constexpr std::string_view kEmptyZip{"PK\x05\x06\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 22};

}  // namespace

std::string zip_write_files(const std::vector<QwkFile>& files) {
  // libzip does not write out an archive without entries, so the empty one is supplied as fixed
  // bytes.
  if (files.empty()) return std::string(kEmptyZip);
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* sink = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (!sink) throw QwkError::zip(zip_error_text(&error));
  zip_source_keep(sink);  // still needed after the archive is closed
  std::unique_ptr<zip_source_t, decltype(&zip_source_free)> sink_guard(sink, &zip_source_free);

  // On success the archive takes over one reference to sink; sink_guard holds the other, which
  // keeps the finished bytes readable after the close.
  ZipPtr za(zip_open_from_source(sink, ZIP_TRUNCATE, &error));
  if (!za) throw QwkError::zip(zip_error_text(&error));
  for (const QwkFile& f : files) {
    // The 0 at the end means libzip neither copies nor frees the data. It reads the contents at
    // zip_close, so files must stay unchanged until then.
    zip_source_t* src = zip_source_buffer(za.get(), f.content.data(), f.content.size(), 0);
    if (!src) throw QwkError::zip(zip_strerror(za.get()));
    // Without ZIP_FL_OVERWRITE a name that is already in the archive makes this fail, so two files
    // of the same name end in an exception. The archive owns src only after success, hence the
    // free below.
    zip_int64_t idx = zip_file_add(za.get(), f.name.c_str(), src, ZIP_FL_ENC_GUESS);
    if (idx < 0) {
      zip_source_free(src);
      throw QwkError::zip(fmt::format("{}: {}", f.name, zip_strerror(za.get())));
    }
    // In the DOS date word the day is in bits 0-4, the month from bit 5 and the years since 1980
    // from bit 9, so (1 << 5) | 1 = 33 is 1 January 1980.
    auto i = static_cast<zip_uint64_t>(idx);
    // 1980-01-01 00:00:00, the earliest DOS date, so packets do not depend
    // on when they were made.
    if (zip_set_file_compression(za.get(), i, ZIP_CM_DEFLATE, 6) < 0 ||
        zip_file_set_dostime(za.get(), i, 0, (1 << 5) | 1, 0) < 0)
      throw QwkError::zip(zip_strerror(za.get()));
  }
  // The contents are compressed and written to sink here. If that fails the archive is still open,
  // and za discards it as the exception leaves.
  if (zip_close(za.get()) < 0) throw QwkError::zip(zip_strerror(za.get()));
  za.release();  // zip_close freed it

  if (zip_source_open(sink) < 0) throw QwkError::io(zip_error_strerror(zip_source_error(sink)));
  std::string out;
  zip_stat_t st;
  zip_stat_init(&st);
  // The size serves to reserve memory; the loop below reads until the source reports its end,
  // whether or not a size was known.
  if (zip_source_stat(sink, &st) == 0 && (st.valid & ZIP_STAT_SIZE)) out.reserve(st.size);
  char buf[65536];
  while (true) {
    zip_int64_t n = zip_source_read(sink, buf, sizeof buf);
    if (n < 0) {
      std::string text = zip_error_strerror(zip_source_error(sink));
      zip_source_close(sink);
      throw QwkError::io(text);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  zip_source_close(sink);
  return out;
}

namespace {

// CONTROL.DAT and DOOR.ID are read by DOS programs: CP437, CR LF.
void control_line(std::string& out, std::string_view text) {
  out += qwk_encode_text(text);
  out += "\r\n";
}

QwkWriteOptions rep_options(bool headers_dat, bool qwke, bool utf8) {
  QwkWriteOptions o;
  o.rep = true;
  o.network = true;
  o.control_lines = true;
  o.qwke = qwke;
  o.headers_dat = headers_dat;
  // UTF-8 is dropped without HEADERS.DAT, as QwkWriteOptions allows the two only together.
  o.utf8 = utf8 && headers_dat;
  return o;
}

}  // namespace

std::string qwk_write_packet(const OfflinePacketInfo& info, const std::vector<QwkConference>& conferences,
                             const std::vector<QwkMessage>& messages, const QwkTime& created) {
  const std::string id = unicode_upper(info.bbs_id);

  // Readers find these values by line position, so lines must not be added, dropped or reordered.
  // An unused one is still written, as an empty line or "0". control_dat_parse shows the same
  // layout from the other side.
  std::string control;
  control_line(control, info.bbs_name);
  control_line(control, info.location);
  control_line(control, info.phone);
  control_line(control, fmt::format("{}, Sysop", info.sysop));
  control_line(control, fmt::format("0000,{}", id));
  CivilTime c = created.local();
  control_line(control, fmt::format("{:02}-{:02}-{:04},{:02}:{:02}:{:02}", c.month, c.day, c.year,
                                    c.hour, c.minute, c.second));
  control_line(control, info.user_name);
  control_line(control, "");
  control_line(control, "0");
  control_line(control, "0");
  // Conference 0 is left out of the count and skipped in the loop below, because its "E-mail"
  // entry is written in any case. The count is therefore one less than the pairs that follow: two
  // other conferences give "2" and three pairs.
  size_t listed = 0;
  for (const QwkConference& conf : conferences)
    if (conf.number != 0) ++listed;
  control_line(control, std::to_string(listed));
  control_line(control, "0");
  control_line(control, "E-mail");
  for (const QwkConference& conf : conferences) {
    if (conf.number == 0) continue;
    control_line(control, std::to_string(conf.number));
    // Outside QWKE names are cut to 10 characters, counted as whole characters and not as bytes.
    control_line(control, truncate_chars(conf.name, info.qwke ? 255 : 10));
  }
  // Three lines in fixed order. A missing bulletin leaves an empty line, so that the ones after it
  // keep their place.
  for (const auto* bulletin : {&info.welcome, &info.news, &info.goodbye})
    control_line(control, *bulletin ? unicode_upper((*bulletin)->name) : std::string());

  std::string door;
  control_line(door, fmt::format("DOOR = {}", truncate_chars(info.software, 10)));
  control_line(door, fmt::format("VERSION = {}", info.version));
  control_line(door, fmt::format("SYSTEM = {} {}", info.software, info.version));
  control_line(door, "MIXEDCASE = YES");

  QwkWriteOptions o;
  o.software_name = info.software;
  // QWKE switches on the long-field lines and HEADERS.DAT together, and UTF-8 needs it too. A
  // plain packet gets none of the three, whatever info.utf8 says.
  o.qwke = info.qwke;
  o.utf8 = info.qwke && info.utf8;
  o.headers_dat = info.qwke;
  o.control_lines = true;
  BuiltMessages built =
      qwk_build_messages(fmt::format("Produced by {} {}", info.software, info.version), messages, o);

  std::vector<QwkFile> files;
  files.push_back({"CONTROL.DAT", std::move(control)});
  files.push_back({"DOOR.ID", std::move(door)});
  files.push_back({"MESSAGES.DAT", std::move(built.messages)});
  if (info.qwke) files.push_back({"HEADERS.DAT", std::move(built.headers)});

  // The map is ordered, so the NDX files come out by ascending conference number, and within one
  // the entries keep message order.
  std::map<uint16_t, std::vector<NdxEntry>> by_conference;
  std::vector<NdxEntry> personal;
  for (size_t i = 0; i < messages.size(); ++i) {
    by_conference[built.index[i].conference].push_back(built.index[i]);
    // A message to the user is listed a second time here, beside its conference index; names are
    // compared without regard to ASCII case.
    if (ascii_iequals(messages[i].to, info.user_name)) personal.push_back(built.index[i]);
  }
  // Three digits are the minimum width: conference 5 gives 005.NDX and 1000 gives 1000.NDX.
  for (const auto& [number, entries] : by_conference)
    files.push_back({fmt::format("{:03}.NDX", number), ndx_encode(entries)});
  if (!personal.empty()) files.push_back({"PERSONAL.NDX", ndx_encode(personal)});
  for (const auto* bulletin : {&info.welcome, &info.news, &info.goodbye})
    if (*bulletin) files.push_back({unicode_upper((*bulletin)->name), (*bulletin)->content});

  return zip_write_files(files);
}

std::string rep_write(std::string_view bbs_id, const std::vector<QwkMessage>& messages,
                      bool headers_dat, bool qwke, bool utf8) {
  const std::string id = unicode_upper(bbs_id);
  // The id fills the first block, where read_rep looks for it as the first word, and it names the
  // .MSG entry as well.
  BuiltMessages built = qwk_build_messages(id, messages, rep_options(headers_dat, qwke, utf8));
  std::vector<QwkFile> files;
  files.push_back({id + ".MSG", std::move(built.messages)});
  if (headers_dat) files.push_back({"HEADERS.DAT", std::move(built.headers)});
  return zip_write_files(files);
}

std::string rep_for_hub(const HubConfig& hub, const std::vector<QwkMessage>& messages) {
  return rep_write(hub.id, messages, hub.headers_dat, hub.qwke, hub.utf8);
}

// ---- Reading -----------------------------------------------------------------

std::string zip_entry_basename(std::string_view name) {
  // Both kinds of slash end a folder part, so "a/b\C.TXT" gives "C.TXT". A name without one is
  // returned whole.
  size_t cut = name.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? name : name.substr(cut + 1));
}

namespace {
// The most that is asked of libzip in one read, 1,048,576 bytes.
constexpr size_t kReadChunk = 1 << 20;
}  // namespace

std::map<std::string, std::string> zip_read_files(std::string_view bytes, uint64_t limit) {
  return zip_read_some(bytes, [](const std::string&) { return true; }, limit, "packet too large");
}

std::map<std::string, std::string> zip_read_some(std::string_view bytes,
                                                 const std::function<bool(const std::string&)>& wanted,
                                                 uint64_t limit, std::string_view too_large) {
  zip_error_t error;
  zip_error_init(&error);
  // The buffer is used in place and not copied, so bytes must stay alive while the archive is
  // open.
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (!src) throw QwkError::zip(zip_error_text(&error));
  ZipPtr za(zip_open_from_source(src, ZIP_RDONLY, &error));
  if (!za) {
    // A failed open leaves src with the caller; after a successful one the archive frees it.
    zip_source_free(src);
    throw QwkError::zip(zip_error_text(&error));
  }

  std::map<std::string, std::string> files;
  uint64_t total = 0;
  zip_int64_t count = zip_get_num_entries(za.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    auto index = static_cast<zip_uint64_t>(i);
    // The raw bytes are requested so that qwk_text_decode chooses between UTF-8 and CP437, and not
    // libzip.
    const char* raw = zip_get_name(za.get(), index, ZIP_FL_ENC_RAW);
    if (!raw) throw QwkError::zip(zip_strerror(za.get()));
    std::string_view stored(raw);
    if (stored.ends_with('/') || stored.ends_with('\\')) continue;
    // Folders are dropped and letters upper-cased, so "msgs/messages.dat" is found as
    // MESSAGES.DAT. Callers, and the wanted test, can compare with upper-case names alone.
    std::string name = unicode_upper(zip_entry_basename(qwk_text_decode(stored)));
    // Entries that are not wanted are never unpacked and do not count toward the limit.
    if (name.empty() || !wanted(name)) continue;

    std::unique_ptr<zip_file_t, decltype(&zip_fclose)> f(zip_fopen_index(za.get(), index, 0),
                                                         &zip_fclose);
    if (!f) throw QwkError::zip(fmt::format("{}: {}", name, zip_strerror(za.get())));
    // Read one byte past what is still allowed, so an entry that goes over
    // the limit is seen without unpacking any more of it (no limit at all
    // leaves no byte past it).
    const uint64_t left = limit - total;  // total never passes the limit
    // With a limit of 100 and 60 bytes already unpacked, left is 40 and allowed 41. An entry that
    // yields a 41st byte is refused below.
    const uint64_t allowed = left == UINT64_MAX ? left : left + 1;
    std::string data;
    // The claimed size is only a hint for the first allocation; the limit
    // holds whatever the entry really unpacks to.
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za.get(), index, 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE))
      data.reserve(static_cast<size_t>(std::min<uint64_t>(st.size, allowed)));
    std::unique_ptr<char[]> chunk(new char[kReadChunk]);
    while (data.size() < allowed) {
      auto want = static_cast<zip_uint64_t>(std::min<uint64_t>(allowed - data.size(), kReadChunk));
      zip_int64_t n = zip_fread(f.get(), chunk.get(), want);
      if (n < 0) throw QwkError::io(fmt::format("{}: {}", name, zip_file_strerror(f.get())));
      if (n == 0) break;
      data.append(chunk.get(), static_cast<size_t>(n));
    }
    if (data.size() > left) throw QwkError::bad_packet(std::string(too_large));
    total += data.size();
    // When two entries come down to the same name, the later one replaces the earlier, though both
    // have counted toward the total.
    files[name] = std::move(data);
  }
  return files;
}

std::vector<NdxEntry> ndx_decode(std::string_view bytes) {
  std::vector<NdxEntry> out;
  out.reserve(bytes.size() / 5);
  // One to four bytes left over at the end are ignored.
  for (size_t at = 0; at + 5 <= bytes.size(); at += 5) {
    auto b = [&](size_t k) { return static_cast<uint8_t>(bytes[at + k]); };
    NdxEntry e;
    e.conference = b(4);
    // The IEEE exponent is 2 lower, so a stored exponent below 3 would leave zero or less; such
    // entries keep the default block.
    if (b(3) >= 3) {
      // Reverses ndx_encode: 00 00 20 83 has exponent 0x83 - 2 = 129 and mantissa 0x200000, which
      // is 5.0. The sign is taken from the top bit of the third byte.
      uint32_t bits = (static_cast<uint32_t>(b(2) & 0x80) << 24) |
                      (static_cast<uint32_t>(b(3) - 2) << 23) |
                      (static_cast<uint32_t>(b(2) & 0x7F) << 16) | (static_cast<uint32_t>(b(1)) << 8) |
                      b(0);
      double v = std::round(static_cast<double>(std::bit_cast<float>(bits)));
      // Converting a float outside the target's range is undefined, so negative values become 0
      // and large ones UINT32_MAX first. The exponent is at most 253 here, so infinity and NaN
      // cannot occur.
      e.block = v <= 0 ? 0 : v >= 4294967295.0 ? UINT32_MAX : static_cast<uint32_t>(v);
    }
    out.push_back(e);
  }
  return out;
}

namespace {

// Digits with an optional leading '+'.
std::optional<uint64_t> whole_number(std::string_view s, uint64_t max) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || leading_digits(s).size() != s.size()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    auto d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so v cannot wrap. With max 65535 and v 6553, the digit 5 passes as
    // (65535 - 5) / 10 = 6553, while 6 gives 6552 and is refused. max must be at least 9, or max -
    // d would wrap.
    if (v > (max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::string strip_suffixes(std::string s, std::string_view suffix) {
  // Repeats until the ending is gone, so "Ann, Sysop, Sysop" becomes "Ann". The suffix must not be
  // empty: every string ends with it and the loop would not finish.
  while (s.size() >= suffix.size() && std::string_view(s).ends_with(suffix))
    s.resize(s.size() - suffix.size());
  return s;
}

}  // namespace

QwkControl control_dat_parse(std::string_view bytes) {
  const std::string text = qwk_text_decode(bytes);
  // The views point into text, which must outlive them. Trimming also removes the CR of each CR
  // LF.
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (true) {
    size_t lf = text.find('\n', start);
    lines.push_back(trim(std::string_view(text).substr(start, lf == std::string::npos ? lf : lf - start)));
    if (lf == std::string::npos) break;
    start = lf + 1;
  }
  // 1-based, as the format counts its lines; missing lines are empty.
  auto line = [&](size_t n) { return n >= 1 && n <= lines.size() ? lines[n - 1] : std::string_view(); };

  QwkControl c;
  c.bbs_name = line(1);
  c.city = line(2);
  c.phone = line(3);
  c.sysop = strip_suffixes(strip_suffixes(std::string(line(4)), ", Sysop"), ",Sysop");
  std::string_view id_line = line(5);
  // The line has the form "0000,VERT"; the id is what follows the first comma, and without a comma
  // it is empty.
  size_t comma = id_line.find(',');
  c.bbs_id = comma == std::string_view::npos ? "" : std::string(trim(id_line.substr(comma + 1)));
  c.created = line(6);
  c.user_name = line(7);

  size_t next = 12;
  std::string_view count_line = line(11);
  if (!count_line.empty()) {
    // The maximum is one below the largest value so that adding 1 cannot wrap to 0.
    if (auto n = whole_number(count_line, UINT64_MAX - 1)) {
      const uint64_t wanted = *n + 1;
      while (c.conferences.size() < wanted && next <= lines.size()) {
        auto number = whole_number(line(next), 0xFFFF);
        if (!number) break;  // the bulletin lines start here
        c.conferences.emplace_back(static_cast<uint16_t>(*number), std::string(line(next + 1)));
        next += 2;
      }
    }
  }
  auto bulletin = [&](size_t n) -> std::optional<std::string> {
    std::string_view l = line(n);
    if (l.empty()) return std::nullopt;
    return std::string(l);
  };
  c.welcome = bulletin(next);
  c.news = bulletin(next + 1);
  c.goodbye = bulletin(next + 2);
  return c;
}

QwkPacket qwk_read_packet(std::string_view bytes) {
  auto files = zip_read_files(bytes);
  QwkPacket p;

  // Extracting moves the entry out of the map, so what is left at the end is exactly what goes to
  // other_files. msg_file views the extracted string, so messages must live until reading is done.
  auto messages = files.extract("MESSAGES.DAT");
  if (!messages) throw QwkError::bad_packet("MESSAGES.DAT missing");
  const std::string_view msg_file = messages.mapped();
  if (auto headers = files.extract("HEADERS.DAT")) {
    // Only the sections of real header blocks are kept.
    HeadersDat map = qwk_parse_headers_dat(headers.mapped(), qwk_message_offsets(msg_file));
    // Frees the raw text before the messages are built, so that it and its parsed form are not
    // both held in memory.
    headers = {};
    p.messages = qwk_read_message(msg_file, std::move(map), false);
  } else {
    p.messages = qwk_read_message(msg_file, nullptr, false);
  }
  if (auto control = files.extract("CONTROL.DAT")) p.control = control_dat_parse(control.mapped());
  if (auto door = files.extract("DOOR.ID")) p.door_id = utf8_lossy(door.mapped());
  for (auto it = files.begin(); it != files.end();) {
    if (it->first.ends_with(".NDX")) {
      p.indexes[it->first] = ndx_decode(it->second);
      // erase gives the iterator after the removed entry; advancing the old one would be invalid.
      it = files.erase(it);
    } else {
      ++it;
    }
  }
  p.other_files = std::move(files);
  return p;
}

namespace {

QwkRep read_rep(std::string_view bytes, std::optional<std::string_view> expected_id,
                std::optional<std::string_view> netmail_hub) {
  // Declared outside the branch because msg_file may view a string inside this map and is read
  // after the branch ends.
  std::map<std::string, std::string> files;
  std::string_view msg_file;
  std::optional<HeadersDat> headers;
  // ZIP data starts with "PK"; other input is taken as the bare message file, without header
  // sections.
  if (bytes.size() >= 2 && bytes.starts_with("PK")) {
    // Only the message file and HEADERS.DAT are unpacked, chunk by chunk,
    // and never past the reply packet's limit.
    const std::string want_msg = expected_id ? unicode_upper(*expected_id) + ".MSG" : std::string();
    auto wanted = [&](const std::string& n) {
      return n == "HEADERS.DAT" || (want_msg.empty() ? n.ends_with(".MSG") : n == want_msg);
    };
    files = zip_read_some(bytes, wanted, kMaxRepBytes,
                          fmt::format("the reply packet unpacks to more than {} MiB", kMaxRepBytes >> 20));
    std::string name;
    if (expected_id) {
      name = unicode_upper(*expected_id) + ".MSG";
    } else {
      // The map is ordered by name, so of several .MSG files the alphabetically first is taken.
      for (const auto& [n, content] : files) {
        if (n.ends_with(".MSG")) {
          name = n;
          break;
        }
      }
      if (name.empty()) throw QwkError::bad_packet("no .MSG file in REP");
    }
    auto it = files.find(name);
    if (it == files.end()) throw QwkError::bad_packet(fmt::format("{} missing from REP", name));
    msg_file = it->second;
    auto h = files.find("HEADERS.DAT");
    if (h != files.end()) headers = qwk_parse_headers_dat(h->second, qwk_message_offsets(msg_file));
  } else {
    msg_file = bytes;
  }

  // A message file is made of whole 128-byte blocks and has at least the opening one. 300 bytes
  // are refused, 256 accepted.
  if (msg_file.size() < 128 || msg_file.size() % 128 != 0)
    throw QwkError::bad_packet(fmt::format("REP message file has bad length {}", msg_file.size()));
  const std::string first = utf8_lossy(msg_file.substr(0, 128));
  auto words = split_whitespace(first);
  QwkRep rep;
  rep.bbs_id = words.empty() ? "" : std::string(words[0]);
  if (expected_id && !unicode_upper(rep.bbs_id).starts_with(unicode_upper(*expected_id)))
    throw QwkError::bad_packet(fmt::format("REP is for {}, expected {}", rep.bbs_id, *expected_id));
  // The true marks a REP, whose number field is read as the conference. The sections are moved in,
  // as headers is not used again.
  rep.messages = headers ? qwk_read_message(msg_file, std::move(*headers), true, netmail_hub)
                         : qwk_read_message(msg_file, nullptr, true, netmail_hub);
  return rep;
}

}  // namespace

// Without an expected id a REP for any BBS is accepted; in both cases e-mail is left in the form
// it was sent in.
QwkRep rep_read(std::string_view bytes, std::optional<std::string_view> expected_id) {
  return read_rep(bytes, expected_id, std::nullopt);
}

// For REPs this system wrote itself: the hub id serves both as the expected id and for restoring
// the recipients of e-mail.
QwkRep hub_rep_read(std::string_view bytes, std::string_view hub_id) { return read_rep(bytes, hub_id, hub_id); }

}  // namespace qwk
