// The sysop pages of the site core: the dashboard and the log, the doors,
// the blocked addresses with the filter files, ending calls and queuing
// jobs, the screens, and the users with the user editor.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "db/handle.hpp"
#include "db/records.hpp"
#include "web/formcheck.hpp"
#include "web/records.hpp"

namespace kestrove {

class WebRouter;
struct Server;

// Every route of these pages.
WebRouter admin_router();

// ---- Sections other pages give these ones ------------------------------------

// The "Node control" section the dashboard shows after its nodes, and the
// "Recent calls" section the user editor shows after its form (both in
// web/admin/nodes.cpp). Both read the database: call them on the pool.
std::string node_control_html(Server& server);
std::string recent_calls_html(const Db& db, int64_t user_id);

// ---- Pieces the pages are made of, for the tests ---------------------------

// The dashboard's and the log's row of an activity-log line.
std::string log_row_html(const LogEntry& e);
// The doors page's body over the door sections.
std::string doors_body(const std::vector<DoorSection>& sections);
// The entries of a filter file's text: lines not blank once trimmed whose
// first character after leading white space is not ";".
size_t filter_entry_count(std::string_view text);
// An address as the unblock form must give it: the whole text an IPv4 or
// IPv6 address, in its standard text form.
std::optional<std::string> parse_ip_exactly(std::string_view text);

// The screen name an upload stores under (leading "/" removed), or none when
// the name is refused: an ending that is not a screen's, or a name that
// could leave the screens folder (see screen_name_plain).
std::optional<std::string> screen_upload_name(std::string_view name);
// The text of an upload's "name" part in the character set its own type
// names (UTF-8 without one); a byte-order mark decides first.
std::string multipart_text(std::string_view bytes, std::string_view content_type);

// What a save of the user editor makes of the stored record, but for the
// name: `own_id` is the signed-in sysop, who cannot mark their own account
// deleted. A value that cannot be stored as typed (a level outside 0-99, a
// letter in a number, a date that is no date, an empty name, a password
// shorter than 6, negative credits) is a problem naming its field; with any
// problem the record is left as it was.
FieldProblems apply_user_form(User& u, const web::UserForm& f, int64_t own_id);
// The name the form asks for, trimmed, when it would change the stored one
// (empty and case-only changes leave it); none otherwise.
std::optional<std::string> user_form_new_alias(const User& u, const web::UserForm& f);

}  // namespace kestrove
