// The sysop's message pages and bulk mail: the areas overview with its
// search form, one area's messages fifty at a time, the search over every
// area, one message with its edit, move and delete, and the bulk-mail page
// with its live count. Every answer is a whole page headed by a note;
// nothing redirects.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "config/config.hpp"
#include "db/handle.hpp"
#include "db/records.hpp"
#include "web/form.hpp"

namespace kestrove {

class WebRouter;
struct Server;

namespace web::msgadmin {
struct AreaQ {
  std::string a;
  int64_t before = 0;
  static constexpr auto fields() { return std::tuple{req("a", &AreaQ::a), opt("before", &AreaQ::before, "The message to list before")}; }
};
struct SearchQ {
  std::string q;
  static constexpr auto fields() { return std::tuple{opt("q", &SearchQ::q)}; }
};
struct IdQ {
  int64_t id = 0;
  static constexpr auto fields() { return std::tuple{req("id", &IdQ::id, "Message number")}; }
};
struct SaveForm {
  int64_t id = 0;
  std::string subject, body;
  static constexpr auto fields() {
    return std::tuple{req("id", &SaveForm::id, "Message number"), req("subject", &SaveForm::subject), req("body", &SaveForm::body)};
  }
};
struct MoveForm {
  int64_t id = 0;
  std::string to;
  static constexpr auto fields() { return std::tuple{req("id", &MoveForm::id, "Message number"), req("to", &MoveForm::to)}; }
};
struct CountQ {
  std::string ars;
  static constexpr auto fields() { return std::tuple{opt("ars", &CountQ::ars)}; }
};
struct BulkForm {
  std::string ars, subject, body;
  static constexpr auto fields() {
    return std::tuple{opt("ars", &BulkForm::ars), req("subject", &BulkForm::subject), req("body", &BulkForm::body)};
  }
};
}  // namespace web::msgadmin

// The message and bulk-mail routes.
WebRouter msgadmin_router();

// ---- Pieces of the pages, for the tests ----------------------------------------

// Most messages an area page lists, and most hits a search shows.
inline constexpr int64_t kMsgAreaPageSize = 50;
inline constexpr int64_t kMsgSearchLimit = 500;

// A section with one paragraph of class ok or bad; nothing for no text.
std::string msg_note_html(std::string_view text, bool is_bad);
// The message table (with the "Area" column when asked).
std::string msg_rows_table(const Config& c, const std::vector<Msg>& msgs, bool show_area);
// The text as the page shows it: Ctrl-A as "^A", every line end as LF.
std::string msg_shown_text(std::string_view body);
// The text for the edit box: every line end as LF, Ctrl-A kept.
std::string msg_edit_text(std::string_view body);
// The line end an edit of this stored text keeps: CR LF when it holds a
// CR LF pair, else CR when it holds a CR, else LF when it holds an LF, and
// CR LF for a text of one line.
std::string_view msg_line_separator(std::string_view stored);
// The text a save stores from the edit box: lines split at LF (one CR
// dropped from each line's end), joined with the separator, white space at
// the end removed.
std::string msg_text_from_form(std::string_view form_body, std::string_view separator);

// A page's title and body, before the frame.
struct MsgPage {
  std::string title;
  std::string body;
};

// The page builders and actions read and write the database: run them as
// blocking work. `alias` is the signed-in sysop, named in the log lines.
MsgPage msg_areas_page(const Config& c, const Db& db, std::string_view note, bool is_bad);
MsgPage msg_area_page(const Config& c, const Db& db, const web::msgadmin::AreaQ& q);
MsgPage msg_search_page(const Config& c, const Db& db, std::string_view q);
MsgPage msg_view_page(const Config& c, const Db& db, int64_t id, std::string_view note, bool is_bad);
MsgPage msg_save_action(const Config& c, const Db& db, std::string_view alias, const web::msgadmin::SaveForm& f);
MsgPage msg_delete_action(const Config& c, const Db& db, const User& by, int64_t id);
MsgPage msg_move_action(const Config& c, const Db& db, std::string_view alias, const web::msgadmin::MoveForm& f);

// The bulk-mail page for this sender, the form holding these values.
MsgPage bulkmail_page(const Config& c, const Db& db, int64_t sender_id, std::string_view ars,
                      std::string_view subject, std::string_view body, std::string_view note, bool is_bad);
// The count route's JSON: {"n":N,"ok":true} or {"error":TEXT,"ok":false}.
std::string bulkmail_count_json(const Db& db, std::string_view ars, int64_t sender_id);
// The send, its checks in order; the page it answers with.
MsgPage bulkmail_send(Server& server, const User& sender, const web::msgadmin::BulkForm& f);

}  // namespace kestrove
