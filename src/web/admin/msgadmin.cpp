// The sysop's message pages (/admin/messages and its /area, /view, /save,
// /delete, /move, /search) and bulk mail (/admin/bulkmail and its /count).
// Each request does its database work as one blocking job.
#include "web/admin/msgadmin.hpp"
#include <spdlog/spdlog.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <climits>
#include <functional>
#include <memory>
#include <optional>

#include "base/blocking.hpp"
#include "base/charset.hpp"
#include "base/error.hpp"
#include "base/fsutil.hpp"
#include "db/msgsearch.hpp"
#include "db/log.hpp"
#include "db/msgs.hpp"
#include "server/server.hpp"
#include "rules/msgs/bulkmail.hpp"
#include "rules/msgs/msgbase.hpp"
#include "web/admin/files.hpp"
#include "web/member/helpers.hpp"
#include "web/guard.hpp"
#include "web/page.hpp"
#include "web/sysop.hpp"
#include "web/web.hpp"
#include "rules/msgs/msgdelete.hpp"

namespace kestrove {

namespace asio = boost::asio;
using web::msgadmin::AreaQ;
using web::msgadmin::BulkForm;
using web::msgadmin::CountQ;
using web::msgadmin::IdQ;
using web::msgadmin::MoveForm;
using web::msgadmin::SaveForm;
using web::msgadmin::SearchQ;

namespace {

// The view, save, delete and move pages show this whenever live_msg returns nothing, so a missing
// row and a deleted one look the same to the sysop.
constexpr std::string_view kGone = "That message is gone.";
constexpr std::string_view kNoArea = "There is no such message area.";

// A message that can be shown or changed here: it exists, and is neither
// deleted nor held for approval, its area's code as the settings spell it.
// A read failure passes on to the router: a message that can't be read is
// not gone.
std::optional<Msg> live_msg(const Config& c, const Db& db, int64_t id) {
  // Declared outside the try so that only the read gets the extra error text, while the checks
  // below still see the result.
  std::optional<Msg> m;
  try {
    m = msg_by_id(db, id);
  } catch (const std::exception& e) {
    // Adds the message id to the error before passing it on, since the router that answers it
    // knows nothing of the message.
    throw to_error(e).with(fmt::format("message {} could not be read", id));
  }
  // The row of a deleted message can still be read, so the flag has to be tested as well as the
  // missing row.
  if (!m || m->deleted) return std::nullopt;
  // Links, the move list and the log lines all take the area from this copy, so the spelling is
  // settled once here. The stored row is not touched.
  m->area = configured_area_code(c, m->area);
  return m;
}

// Drops white space at the end only, so an indented first line survives. It trims both ends, then
// measures where the trimmed view stops inside `s`: for "  hi  " the view starts at 2 and is 2
// long, so the first 4 bytes are kept. The result points into `s` and must not outlive it.
std::string_view trim_end(std::string_view s) {
  const std::string_view t = trim_unicode_space(s);
  // An all-blank text leaves before the pointer subtraction below, which only has meaning while
  // `t` points into `s`.
  if (t.empty()) return s.substr(0, 0);
  return s.substr(0, size_t(t.data() - s.data()) + t.size());
}

// The form on both the areas page (empty) and the search page (holding the last search). It
// escapes `value` itself, so callers pass plain text.
std::string search_form_html(std::string_view value) {
  return fmt::format(
      "<form method=\"get\" action=\"/admin/messages/search\"><input type=\"text\" name=\"q\" value=\"{}\" "
      "size=\"40\" required placeholder=\"Text in subject, body, from or to\"> <button>Search all "
      "areas</button></form>",
      html_escape(value));
}

// The FTN tag wins when an area has both kinds of link, and an area with neither gets an empty
// cell. The result is plain text that the caller must escape.
std::string network_text(const Area& a) {
  if (!a.ftn_tag.empty()) return a.ftn_network + " " + a.ftn_tag;
  if (!a.qwk_hub.empty()) return fmt::format("QWK {} #{}", a.qwk_hub, a.qwk_conf);
  return "";
}

// The area's count for the table, or "not read" (never 0) when it can't be read.
std::string live_count_html(const Db& db, std::string_view code) {
  // The error is caught per area, so one unreadable count spoils one cell and not the whole table.
  // The result is HTML and goes into the page unescaped.
  try {
    return std::to_string(area_counts(db, code).first);
  } catch (const std::exception& e) {
    spdlog::warn("web: the count of area {} could not be read: {}", code, to_error(e).joined());
    return "<span class=\"bad\">not read</span>";
  }
}

}  // namespace

// ---- Pieces ----------------------------------------------------------------------

std::string msg_note_html(std::string_view text, bool is_bad) { return page_note_html(text, is_bad); }

// Draws the rows in the order given. The number shown is `num`, but the link carries `id`, because
// a move gives a message a new number. `show_area` adds a heading and a cell, and the two must
// stay in step or the columns shift.
std::string msg_rows_table(const Config& c, const std::vector<Msg>& msgs, bool show_area) {
  std::string b = "<table><tr>";
  if (show_area) b += "<th>Area</th>";
  b += "<th>#</th><th>From</th><th>To</th><th>Subject</th><th>When</th></tr>";
  for (const Msg& m : msgs) {
    b += "<tr>";
    if (show_area) b += "<td>" + html_escape(area_display_name(c, m.area)) + "</td>";
    const std::string subject =
        trim_unicode_space(m.subject).empty() ? std::string("(no subject)") : html_escape(m.subject);
    b += fmt::format(
        "<td>{}</td><td>{}</td><td>{}</td><td><a href=\"/admin/messages/view?id={}\">{}</a></td><td "
        "class=\"muted\">{}</td></tr>",
        m.num, html_escape(m.from_name), html_escape(m.to_name), m.id, subject, web_fmt_time(m.date));
  }
  b += "</table>";
  return b;
}

// Turns each kind of line end into a single line feed for the page: "a\r\nb\rc" becomes "a\nb\nc".
// Saving goes the other way through msg_text_from_form, which needs the stored separator to
// restore the original form.
std::string msg_edit_text(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  for (size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '\r') {
      // Skips the line feed of a CR LF pair so it does not count as a second line end. The bounds
      // test covers a body whose last byte is the CR.
      if (i + 1 < body.size() && body[i + 1] == '\n') ++i;
      out += '\n';
    } else {
      out += body[i];
    }
  }
  return out;
}

// For reading only: a Ctrl-A byte is written as the two characters "^A" and cannot be turned back.
// The edit form must therefore use msg_edit_text instead, or a save would store the visible "^A"
// in place of the byte.
std::string msg_shown_text(std::string_view body) {
  std::string caret;
  caret.reserve(body.size());
  for (char ch : body) {
    if (ch == '\x01')
      caret += "^A";
    else
      caret += ch;
  }
  return msg_edit_text(caret);
}

// Finds which line end a stored body uses, so an edit can keep it. CR LF must be tested first,
// because such a text also contains a lone CR and a lone LF to find. A body of one line has
// nothing to go by and gets CR LF.
std::string_view msg_line_separator(std::string_view stored) {
  if (stored.find("\r\n") != std::string_view::npos) return "\r\n";
  if (stored.find('\r') != std::string_view::npos) return "\r";
  if (stored.find('\n') != std::string_view::npos) return "\n";
  return "\r\n";
}

// Splits the posted text at each LF, drops one CR before it, and joins the lines with `separator`.
// Browsers post CR LF from a text area, but plain LF works too. With "\r" as separator,
// "a\r\nb\r\n" gives the lines "a", "b" and "", joined as "a\rb\r" and trimmed to "a\rb".
std::string msg_text_from_form(std::string_view form_body, std::string_view separator) {
  std::string out;
  size_t start = 0;
  bool first = true;
  while (true) {
    const size_t lf = form_body.find('\n', start);
    std::string_view line = form_body.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The separator goes in front of every line but the first. A flag is needed because `out` may
    // still be empty after a blank first line.
    if (!first) out += separator;
    out += line;
    first = false;
    // Tested after the line is added, so text after the last LF is kept, and an empty form gives
    // one empty line.
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  // msg_save_action compares this with the stored body trimmed by the same trim_end. Both sides
  // must be trimmed alike, or an untouched text would count as changed.
  return std::string(trim_end(out));
}

// ---- Pages -----------------------------------------------------------------------

MsgPage msg_areas_page(const Config& c, const Db& db, std::string_view note, bool is_bad) {
  std::string b = msg_note_html(note, is_bad);
  b += "<section><h2>Search</h2>" + search_form_html("") +
       "<p><a href=\"/admin/bulkmail\">Bulk mail</a>: private mail to all users, or to everyone meeting an "
       "access string.</p></section>";
  b += "<section><h2>Message areas</h2><table><tr><th>Group</th><th>Area</th><th>Code</th><th>Messages</th>"
       "<th>Network</th></tr>";
  for (const Group& g : c.groups)
    for (const Area& a : g.area)
      b += fmt::format(
          "<tr><td>{}</td><td><a href=\"/admin/messages/area?a={}\">{}</a></td><td>{}</td><td>{}</td><td>{}</td>"
          "</tr>",
          html_escape(g.name), url_encode(a.code), html_escape(a.name), html_escape(a.code), live_count_html(db, a.code),
          html_escape(network_text(a)));
  // Private mail belongs to none of the configured groups, so its row is added by hand with the
  // fixed code MAIL, which msg_area_page knows.
  b += fmt::format(
      "<tr><td></td><td><a href=\"/admin/messages/area?a=MAIL\">Private mail</a></td><td>MAIL</td><td>{}</td>"
      "<td></td></tr></table></section>",
      live_count_html(db, "MAIL"));
  return {"Messages", std::move(b)};
}

// One page of an area, paged by message number and not by offset. A `before` of zero or less
// becomes INT64_MAX, which starts at the newest message.
MsgPage msg_area_page(const Config& c, const Db& db, const AreaQ& q) {
  std::string code;
  // MAIL is accepted in any case and settled before the lookup, since it is not found among the
  // configured areas' groups.
  if (ascii_iequals(q.a, "mail")) {
    code = "MAIL";
  } else {
    auto place = find_msg_area(c, q.a);
    if (!place) return msg_areas_page(c, db, kNoArea, true);
    // From here on the configured spelling is used for reading and for links, not what the address
    // held.
    code = place->record->code;
  }
  // A failed read goes to the router: never "No messages".
  const std::vector<Msg> msgs = msgs_before(db, code, q.before <= 0 ? INT64_MAX : q.before, kMsgAreaPageSize);
  std::string b = "<section><h2>" + html_escape(area_display_name(c, code)) + "</h2>";
  b += msgs.empty() ? std::string("<p class=\"muted\">No messages.</p>") : msg_rows_table(c, msgs, false);
  b += "<p>";
  // A full page may have more behind it, so it links on from the number of its last row. When the
  // area ends exactly on a full page, the link leads to a page saying "No messages." The size test
  // also keeps back() away from an empty list.
  if (int64_t(msgs.size()) == kMsgAreaPageSize)
    b += fmt::format("<a href=\"/admin/messages/area?a={}&amp;before={}\">Older</a> &middot; ", url_encode(code),
                     msgs.back().num);
  b += "<a href=\"/admin/messages\">All areas</a></p></section>";
  return {"Messages", std::move(b)};
}

// A blank search shows just the form, without a query and without a "0 found" line.
MsgPage msg_search_page(const Config& c, const Db& db, std::string_view q) {
  const std::string_view text = trim_unicode_space(q);
  std::string b = "<section><h2>Search all areas</h2>" + search_form_html(text);
  if (!text.empty()) {
    // A failed search goes to the router: never "0 found".
    const std::vector<Msg> hits = search_all_msgs_like(db, text, kMsgSearchLimit);
    // Reaching the limit is the only sign that hits were cut off. The 500 in the text is written
    // by hand and has to change along with kMsgSearchLimit.
    b += fmt::format("<p class=\"muted\">{} found{}.</p>", hits.size(),
                     int64_t(hits.size()) == kMsgSearchLimit ? " (the newest 500)" : "");
    if (!hits.empty()) b += msg_rows_table(c, hits, true);
  }
  b += "<p><a href=\"/admin/messages\">All areas</a></p></section>";
  return {"Search", std::move(b)};
}

namespace {

// The message with its edit form; `typed` fills the form with what was typed
// (a save that failed) instead of the stored subject and text.
MsgPage view_page(const Config& c, const Db& db, int64_t id, std::string_view note, bool is_bad,
                  const SaveForm* typed) {
  // The message is read afresh for each page, so after a save or a move the sysop sees what is
  // stored now, not what the action held.
  std::optional<Msg> found = live_msg(c, db, id);
  if (!found) return msg_areas_page(c, db, kGone, true);
  const Msg& m = *found;
  // Puts a network address in brackets after the name, already escaped. A local name has no
  // address and gets nothing, not empty brackets.
  auto net = [](const std::string& addr) { return addr.empty() ? std::string() : " (" + html_escape(addr) + ")"; };
  std::string b = msg_note_html(note, is_bad);
  b += fmt::format(
      "<section><h2>{}</h2><p class=\"muted\">In <a href=\"/admin/messages/area?a={}\">{}</a>, message {} &middot; "
      "from {}{} to {}{} &middot; {} &middot; {}</p><pre style=\"white-space:pre-wrap\">{}</pre></section>",
      html_escape(m.subject), url_encode(m.area), html_escape(area_display_name(c, m.area)), m.num,
      html_escape(m.from_name), net(m.from_net), html_escape(m.to_name), net(m.to_net), web_fmt_time(m.date),
      html_escape(m.origin), html_escape(msg_shown_text(m.body)));
  // The line feed after <textarea> is eaten by the browser, so a text that
  // starts with a blank line keeps it.
  b += fmt::format(
      "<section><h2>Edit</h2><p class=\"muted\">A local edit: copies already sent out on a network stay as they "
      "were. The change is noted in the log.</p><form method=\"post\" action=\"/admin/messages/save\"><input "
      "type=\"hidden\" name=\"id\" value=\"{}\"><p>Subject <input type=\"text\" name=\"subject\" value=\"{}\" "
      "size=\"60\"></p><p><textarea name=\"body\" rows=\"16\" cols=\"80\">\n{}</textarea></p><p><button>Save</button>"
      "</p></form></section>",
      m.id, html_escape(typed ? typed->subject : m.subject),
      html_escape_for_editing(typed ? typed->body : msg_edit_text(m.body)));
  // The placeholders are numbered because the id is used twice, once in each form. fmt does not
  // allow mixing numbered and automatic ones, so a new field here needs a number too.
  b += fmt::format(
      "<section><h2>Move or delete</h2><form class=\"inline\" method=\"post\" action=\"/admin/messages/move\"><input "
      "type=\"hidden\" name=\"id\" value=\"{0}\"><select name=\"to\">{1}</select> <button "
      "class=\"alt\">Move</button></form> <form class=\"inline\" method=\"post\" "
      "action=\"/admin/messages/delete\"{2}><input type=\"hidden\" name=\"id\" value=\"{0}\"><button>Delete</button>"
      "</form></section>",
      m.id, msg_area_options(m.area, c), confirm_attr("Delete this message?"));
  return {"Message", std::move(b)};
}

}  // namespace

// Passing no typed form fills the fields from the stored message. Only a failed save goes to
// view_page directly, to keep what was typed.
MsgPage msg_view_page(const Config& c, const Db& db, int64_t id, std::string_view note, bool is_bad) {
  return view_page(c, db, id, note, is_bad, nullptr);
}

// ---- Actions ---------------------------------------------------------------------

MsgPage msg_save_action(const Config& c, const Db& db, std::string_view alias, const SaveForm& f) {
  std::optional<Msg> found = live_msg(c, db, f.id);
  if (!found) return msg_areas_page(c, db, kGone, true);
  const Msg& m = *found;
  const std::string subject(trim_unicode_space(f.subject));
  // The page held the text with plain line feeds, so the stored separator is put back before
  // comparing. Otherwise every body stored with CR would differ from its own unedited form.
  const std::string text = msg_text_from_form(f.body, msg_line_separator(m.body));
  std::vector<std::string_view> changes;
  if (subject != m.subject) changes.push_back("subject");
  // Trailing white space in the stored body is ignored, as the form's text has lost its own. A
  // stored "Hi\r" comes back as "Hi\r\n", both sides end as "Hi", and nothing is marked as
  // changed.
  if (text != trim_end(m.body)) changes.push_back("text");
  // Leaves before the write and the log line, so pressing Save on an untouched form has no effect
  // on either.
  if (changes.empty()) return msg_view_page(c, db, m.id, "Nothing changed.", false);
  try {
    edit_msg(db, m.id, subject, text);
  } catch (const std::exception& e) {
    // Hands the form back with the typed subject and text, so a failed write does not cost the
    // sysop the edit.
    return view_page(c, db, m.id, "Not saved: " + to_error(e).outermost(), true, &f);
  }
  // Logged only after the write succeeded. The changes are joined into "subject", "text" or
  // "subject and text".
  db_log(db, 0,
         fmt::format("web: {} edited the {} of message {} in {} (from {})", alias, fmt::join(changes, " and "), m.num,
                     m.area, m.from_name));
  return msg_view_page(c, db, m.id, "Saved.", false);
}

// There are two ways to fail: delete_message returns false when it refuses this user, and throws
// when the work itself goes wrong. Each gets its own note on the message's page.
MsgPage msg_delete_action(const Config& c, const Db& db, const User& by, int64_t id) {
  std::optional<Msg> found = live_msg(c, db, id);
  if (!found) return msg_areas_page(c, db, kGone, true);
  const Msg& m = *found;
  try {
    if (!delete_message(db, by, m, "web", 0))
      return msg_view_page(c, db, m.id, "Not deleted: only a sysop deletes others' messages.", true);
  } catch (const std::exception& e) {
    return msg_view_page(c, db, m.id, "Not deleted: " + to_error(e).joined(), true);
  }
  // Goes to the area list because the message can no longer be viewed. The number and area come
  // from the copy read before the deletion.
  return msg_areas_page(c, db, fmt::format("Message {} in {} deleted.", m.num, m.area), false);
}

MsgPage msg_move_action(const Config& c, const Db& db, std::string_view alias, const MoveForm& f) {
  std::optional<Msg> found = live_msg(c, db, f.id);
  if (!found) return msg_areas_page(c, db, kGone, true);
  const Msg& m = *found;
  auto place = find_msg_area(c, f.to);
  // An unknown or empty target keeps the sysop on the message, where the list of areas is at hand.
  if (!place) return msg_view_page(c, db, m.id, "Pick an area.", true);
  const std::string target = place->record->code;
  // Declared outside the try because the note after it needs the new number.
  int64_t num = 0;
  try {
    num = move_msg(db, m.id, target);
  } catch (const std::exception& e) {
    return msg_view_page(c, db, m.id, "Not moved: " + to_error(e).joined(), true);
  }
  // `m` was read before the move, so it still holds the old number and area, while `num` is the
  // number in the target area.
  db_log(db, 0, fmt::format("web: {} moved message {} from {} to {}", alias, m.num, m.area, target));
  return msg_view_page(c, db, m.id, fmt::format("Moved to {} as message {}.", target, num), false);
}

// ---- Bulk mail -------------------------------------------------------------------

namespace {

// Refreshes the count while the sysop types, 250 ms after the last keystroke, and once on loading.
// It needs the ids "ars" and "count" from the form, and the keys "ok", "n" and "error" from
// bulkmail_count_json. An answer that is not JSON, such as the logged-out text, lands in the empty
// catch and leaves the old count standing.
constexpr std::string_view kCountScript = R"(<script>
(function () {
  var field = document.getElementById("ars"), count = document.getElementById("count"), timer = null;
  function check() {
    fetch("/admin/bulkmail/count?ars=" + encodeURIComponent(field.value), {credentials: "same-origin"})
      .then(function (r) { return r.json(); })
      .then(function (j) {
        if (j.ok) { count.textContent = "This matches " + j.n + " users."; count.className = "ok"; }
        else { count.textContent = j.error; count.className = "bad"; }
      })
      .catch(function () {});
  }
  field.addEventListener("input", function () {
    if (timer !== null) clearTimeout(timer);
    timer = setTimeout(check, 250);
  });
  check();
})();
</script>)";

// The page, the live count and the sending all pick recipients through this, so they agree on who
// matches. A failure comes back as text to show beside the form instead of as an error page.
std::variant<std::vector<User>, std::string> recipients_or_failure(const Db& db, std::string_view ars,
                                                                   int64_t sender_id) {
  try {
    return bulkmail_recipients(db, ars, sender_id);
  } catch (const std::exception& e) {
    return to_error(e).joined();
  }
}

}  // namespace

namespace {

// The page; `known` is the count for `ars` when the caller has just made it.
MsgPage bulkmail_page_counted(const Config& c, const Db& db, int64_t sender_id, std::string_view ars,
                              std::string_view subject, std::string_view body, std::string_view note, bool is_bad,
                              std::optional<size_t> known) {
  std::string count;
  // A count handed in saves reading the users again. It must belong to this same `ars`, as nothing
  // here checks it.
  if (known) {
    count = fmt::format("<span id=\"count\" class=\"ok\">This matches {} users.</span>", *known);
  } else {
    auto found = recipients_or_failure(db, ars, sender_id);
    if (auto* users = std::get_if<std::vector<User>>(&found))
      count = fmt::format("<span id=\"count\" class=\"ok\">This matches {} users.</span>", users->size());
    else
      count = "<span id=\"count\" class=\"bad\">" + html_escape(std::get<std::string>(found)) + "</span>";
  }
  std::string b = msg_note_html(note, is_bad);
  b += "<section><h2>Bulk mail</h2><p class=\"muted\">Private mail from you to every user meeting the access string "
       "(empty = all users), as Synchronet's BULKMAIL. Deleted users and guests are skipped, and so are you. "
       "Examples: <code>LEVEL 50</code>, <code>FLAG B</code>, <code>LEVEL 60 AND NOT FLAG X</code>.</p>";
  // The confirm question is built from the text of the count element, for example "This matches 12
  // users. Send?". The quotes inside the attribute are written as &quot; so they do not end it.
  b += fmt::format(
      "<form method=\"post\" action=\"/admin/bulkmail\" onsubmit=\"return "
      "confirm(document.getElementById(&quot;count&quot;).textContent + &quot; Send?&quot;)\"><p>Access string "
      "<input type=\"text\" id=\"ars\" name=\"ars\" value=\"{}\" size=\"40\" autocomplete=\"off\"> {}</p><p>Subject "
      "<input type=\"text\" name=\"subject\" value=\"{}\" size=\"60\" required></p><p><textarea name=\"body\" "
      "rows=\"14\" cols=\"78\" required>\n{}</textarea></p><button>Send</button></form></section>",
      html_escape(ars), count, html_escape(subject), html_escape(body));
  // The script looks up its elements as soon as it runs, so it has to come after the form.
  b += kCountScript;
  return {"Bulk mail", std::move(b)};
}

}  // namespace

MsgPage bulkmail_page(const Config& c, const Db& db, int64_t sender_id, std::string_view ars,
                      std::string_view subject, std::string_view body, std::string_view note, bool is_bad) {
  return bulkmail_page_counted(c, db, sender_id, ars, subject, body, note, is_bad, std::nullopt);
}

// Answers with "n" and "ok" true, or with "error" and "ok" false. The page's script reads just
// these keys.
std::string bulkmail_count_json(const Db& db, std::string_view ars, int64_t sender_id) {
  auto found = recipients_or_failure(db, ars, sender_id);
  nlohmann::ordered_json j;
  if (auto* users = std::get_if<std::vector<User>>(&found)) {
    j["n"] = uint64_t(users->size());
    j["ok"] = true;
  } else {
    j["error"] = std::get<std::string>(found);
    j["ok"] = false;
  }
  // The replace handler swaps invalid UTF-8 for a replacement character. Without it dump() throws
  // on such bytes, which an error text could carry.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Every check comes before send_bulkmail, so a rejected form sends nothing and returns with the
// typed text still in it.
MsgPage bulkmail_send(Server& server, const User& sender, const BulkForm& f) {
  auto config = current_config(server);
  const Config& c = *config;
  const Db& db = server.db;
  // Trimmed first, so an access string of spaces alone counts as empty, which means all users.
  const std::string ars(trim_unicode_space(f.ars));
  auto again = [&](std::string_view note) {
    return bulkmail_page(c, db, sender.id, ars, f.subject, f.body, note, true);
  };
  // The recipients are worked out anew at sending, so they can differ from the count the sysop
  // last saw if users changed in between.
  auto found = recipients_or_failure(db, ars, sender.id);
  if (auto* failure = std::get_if<std::string>(&found)) return again(*failure);
  const std::vector<User>& to = std::get<std::vector<User>>(found);
  const std::string subject(trim_unicode_space(f.subject));
  if (subject.empty()) return again("Give it a subject.");
  std::optional<std::string> text = web_body_to_text(sender, f.body);
  if (!text) return again("The message is empty.");
  // Kept apart from the failure above: here the access string was understood but matched nobody.
  if (to.empty()) return again("Nobody matches that access string.");
  try {
    (void)send_bulkmail(server, 0, sender, to, ars, subject, *text);
  } catch (const std::exception& e) {
    return again("Stopped: " + to_error(e).joined());
  }
  // The emptied form counts everyone: when everyone was just sent to, that
  // count is at hand (reading 10,000 users again is not free).
  std::optional<size_t> everyone;
  // Only an empty access string makes `to` the same group the emptied form counts. After any other
  // send the page does its own count.
  if (ars.empty()) everyone = to.size();
  return bulkmail_page_counted(c, db, sender.id, "", "", "", fmt::format("Sent to {} users.", to.size()), false,
                               everyone);
}

// ---- Routes ----------------------------------------------------------------------

namespace {

using PageJob = std::function<MsgPage(const Config&, const Db&, const User& sysop)>;

// The sysop check, then the job on the blocking pool, framed.
asio::awaitable<HttpResponse> msg_page(std::shared_ptr<WebState> st, const HttpRequest& req, PageJob job) {
  SysopCheck check = co_await sysop_page_check(st, req);
  // The refusal is sent as it is, and the job never starts for anyone but a sysop.
  if (!check.user) co_return check.refusal;
  // One snapshot of the settings serves both the job and the frame, so a reload during the job
  // cannot mix two versions in one page.
  auto config = current_config(*st->server);
  const Db db = st->server->db;
  auto sysop = std::make_shared<User>(std::move(*check.user));
  auto work = [config, db, sysop, job = std::move(job)]() { return job(*config, db, *sysop); };
  MsgPage page = co_await run_blocking(std::move(work));
  co_return http_html(web_page_frame(*config, page.title, true, page.body));
}

// This and the routes below are plain functions that hand back msg_page's awaitable. They return
// before the job runs, so each job captures its form or query by value; a reference to the
// parameter would dangle.
asio::awaitable<HttpResponse> areas_route(std::shared_ptr<WebState> st, const HttpRequest& req) {
  PageJob job = [](const Config& c, const Db& db, const User&) { return msg_areas_page(c, db, "", false); };
  return msg_page(std::move(st), req, std::move(job));
}
asio::awaitable<HttpResponse> area_route(std::shared_ptr<WebState> st, const HttpRequest& req, AreaQ q) {
  PageJob job = [q](const Config& c, const Db& db, const User&) { return msg_area_page(c, db, q); };
  return msg_page(std::move(st), req, std::move(job));
}
asio::awaitable<HttpResponse> view_route(std::shared_ptr<WebState> st, const HttpRequest& req, IdQ q) {
  PageJob job = [q](const Config& c, const Db& db, const User&) { return msg_view_page(c, db, q.id, "", false); };
  return msg_page(std::move(st), req, std::move(job));
}
asio::awaitable<HttpResponse> save_route(std::shared_ptr<WebState> st, const HttpRequest& req, SaveForm f) {
  PageJob job = [f](const Config& c, const Db& db, const User& u) { return msg_save_action(c, db, u.alias, f); };
  return msg_page(std::move(st), req, std::move(job));
}
asio::awaitable<HttpResponse> delete_route(std::shared_ptr<WebState> st, const HttpRequest& req, IdQ q) {
  PageJob job = [q](const Config& c, const Db& db, const User& u) { return msg_delete_action(c, db, u, q.id); };
  return msg_page(std::move(st), req, std::move(job));
}
asio::awaitable<HttpResponse> move_route(std::shared_ptr<WebState> st, const HttpRequest& req, MoveForm f) {
  PageJob job = [f](const Config& c, const Db& db, const User& u) { return msg_move_action(c, db, u.alias, f); };
  return msg_page(std::move(st), req, std::move(job));
}
asio::awaitable<HttpResponse> search_route(std::shared_ptr<WebState> st, const HttpRequest& req, SearchQ q) {
  PageJob job = [q](const Config& c, const Db& db, const User&) { return msg_search_page(c, db, q.q); };
  return msg_page(std::move(st), req, std::move(job));
}

asio::awaitable<HttpResponse> bulkmail_get(std::shared_ptr<WebState> st, const HttpRequest& req) {
  PageJob job = [](const Config& c, const Db& db, const User& u) {
    return bulkmail_page(c, db, u.id, "", "", "", "", false);
  };
  return msg_page(std::move(st), req, std::move(job));
}

// Does its own sysop check instead of using msg_page, because bulkmail_send needs the whole server
// and a PageJob is given only the settings and the database.
asio::awaitable<HttpResponse> bulkmail_post(std::shared_ptr<WebState> st, const HttpRequest& req, BulkForm f) {
  SysopCheck check = co_await sysop_page_check(st, req);
  if (!check.user) co_return check.refusal;
  auto server = st->server;
  auto sysop = std::make_shared<User>(std::move(*check.user));
  auto work = [server, sysop, f = std::move(f)]() { return bulkmail_send(*server, *sysop, f); };
  MsgPage page = co_await run_blocking(std::move(work));
  // The settings are fetched again after the sending, so the frame follows a reload made
  // meanwhile.
  co_return http_html(web_page_frame(*current_config(*server), page.title, true, page.body));
}

asio::awaitable<HttpResponse> bulkmail_count(std::shared_ptr<WebState> st, const HttpRequest& req, CountQ q) {
  SysopCheck check = co_await sysop_page_check(st, req);
  // The reader is the page's script and not a person, so a logged-out caller gets a short 403 text
  // instead of the usual refusal page.
  if (!check.user) co_return http_text(403, std::string(kScriptLoggedOut));
  const std::optional<User>& sysop = check.user;
  const Db db = st->server->db;
  auto work = [db, id = sysop->id, ars = std::move(q.ars)]() { return bulkmail_count_json(db, ars, id); };
  std::string json = co_await run_blocking(std::move(work));
  HttpResponse r;
  r.status = 200;
  r.headers.add("Content-Type", "application/json");
  // The same access string can match other users a moment later, so the browser must not reuse an
  // old count.
  r.headers.add("Cache-Control", "no-store");
  r.body = std::move(json);
  co_return r;
}

}  // namespace

// Whatever changes or sends something is reachable by POST only, while the GET routes just read.
// Keep that split when adding a route. IdQ serves both as the view page's query and as the delete
// form, since each carries just an id.
WebRouter msgadmin_router() {
  WebRouter r;
  r.add("GET", "/admin/messages", areas_route);
  r.add("GET", "/admin/messages/area", query_handler<AreaQ>(area_route));
  r.add("GET", "/admin/messages/view", query_handler<IdQ>(view_route));
  r.add("POST", "/admin/messages/save", form_handler<SaveForm>(save_route));
  r.add("POST", "/admin/messages/delete", form_handler<IdQ>(delete_route));
  r.add("POST", "/admin/messages/move", form_handler<MoveForm>(move_route));
  r.add("GET", "/admin/messages/search", query_handler<SearchQ>(search_route));
  r.add("GET", "/admin/bulkmail", bulkmail_get);
  r.add("POST", "/admin/bulkmail", form_handler<BulkForm>(bulkmail_post));
  r.add("GET", "/admin/bulkmail/count", query_handler<CountQ>(bulkmail_count));
  return r;
}

}  // namespace kestrove
