// What the member pages share: which message and file areas a member may
// use, whether a mail is the member's, the cleaning of stored text for the
// browser and of typed text for storing, and the recurring pieces of HTML
// (message header and body, mail and file tables, the download note, the
// compose form), and the chunked body of a download. Every text from the
// message base or a form goes through html_escape or url_encode here, so no
// stored text ever becomes markup.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "db/handle.hpp"
#include "db/records.hpp"
#include "db/msgpages.hpp"
#include "rules/msgs/msgbase.hpp"

namespace kestrove {

// ---- Access decisions ----

// The area by code (ASCII case ignored) when the member may read it: the
// group's level and access, the area's read level and read access, in the
// web access context. Points into `c`.
std::optional<MsgAreaPlace> member_area_get(const Config& c, const User& user, std::string_view code);
// The readable areas on the member's new-scan list (the scan row, else the
// area's default), in file order, over the member's marks read already.
struct MemberScanArea {
  size_t group = 0;
  const Area* area = nullptr;  // into the settings given
};
std::vector<MemberScanArea> member_scan_areas(const Config& c, const UserAreaMarks& marks, const User& user);
// The mail by id when it is the member's: in "MAIL", not deleted, to the
// member, or from the member unless restriction K holds. Database work; a
// read failure passes on.
std::optional<Msg> member_mail_get(const Db& db, const User& user, int64_t id);
// The file areas the member may download from, in file order.
std::vector<FileArea> member_file_areas(const Config& c, const User& user);

// ---- Text cleaning ----

// One line for the browser: Ctrl-A codes, ANSI sequences, ESC and every
// other control character out, TAB as a space. Invalid UTF-8 comes back as
// U+FFFD.
std::string strip_display_codes(std::string_view text);
// Trimmed, control characters out, at most `n` characters, trimmed again.
std::string truncate_chars(std::string_view text, size_t n);
// A form's body as the text to store: CR LF or CR as LF, control
// characters out, wrapped at 78 columns, joined with CR LF and cleaned by
// the member's code restrictions; none when no line holds more than blanks.
std::optional<std::string> web_body_to_text(const User& user, std::string_view body);
// The answered message quoted for a reply's body box; empty for a member
// held by restriction J.
std::string reply_quote_text(const User& user, const Msg& answered);
// A body line the browser shows as quoted: after its leading blanks at
// least 2 bytes, with a ">" within its first 6 characters.
bool is_quoted_line(std::string_view line);
// "1023B", "2K", "1.5M".
std::string web_size_text(int64_t bytes);
// "UTC", "UTC+0930", "UTC-0500".
std::string web_zone_text(int32_t offset_minutes);

// ---- HTML pieces ----

// The "dl.hdr" block: subject, from, to, date with zone and age.
std::string message_header_html(const Msg& m);
// The body's lines, escaped, each followed by LF, quoted ones in span.q;
// for a pre.msg element.
std::string message_body_html(std::string_view body);
// The mail table (rows newest first), or the "None." paragraph.
std::string mail_list_table(const std::vector<Msg>& mails, std::string_view caption, bool inbox);
// The file table of an area.
std::string file_table_html(const Config& c, const User& user, std::string_view area_code,
                            const std::vector<FileRec>& files);
// The note above file lists (downloads off, credits); may be empty.
std::string download_note_html(const Config& c, const User& user);
// The compose form. The action, hidden field names, caption and note are
// the caller's fixed HTML; the values are escaped.
std::string compose_form_html(std::string_view action,
                              const std::vector<std::pair<std::string, std::string>>& hidden,
                              std::string_view caption, std::string_view to, std::string_view subject,
                              std::string_view body, std::string_view note);

// ---- Download body ----

inline constexpr size_t kFileChunk = 65536;

// The body of a download as chunks read from an open file: up to 64 KiB a
// read, each into a fresh buffer; a read of 0 bytes ends it, so does the
// chunk that reaches the announced length (the file is closed then); a read
// error ends it with that error (thrown by next()).
class FileBodyStream {
 public:
  FileBodyStream(int fd, uint64_t length);
  ~FileBodyStream();
  FileBodyStream(const FileBodyStream&) = delete;
  FileBodyStream& operator=(const FileBodyStream&) = delete;
  // The next chunk, or none at the end.
  std::optional<std::string> next();
  // The open file (-1 once closed), for a server that sends it by itself.
  int fd() const { return fd_; }

 private:
  void close_file();
  int fd_ = -1;
  uint64_t length_ = 0;
  uint64_t sent_ = 0;
};
// Takes over the descriptor.
std::unique_ptr<FileBodyStream> file_body_stream(int fd, uint64_t length);

}  // namespace kestrove
