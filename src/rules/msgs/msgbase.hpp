// The message base's rules that need no caller session: finding areas and
// their read rights, the posting rules, building and storing a local post,
// reply subjects and quotes, body wrapping and code filtering. The
// terminal's message module and the web's member pages both stand on them,
// so a post from either side is the same post.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "config/config.hpp"
#include "db/handle.hpp"
#include "db/msgpost.hpp"
#include "db/records.hpp"
#include "rules/access.hpp"

namespace kestrove {

struct Server;

// ---- Message areas and read rights ----

struct MsgAreaPlace {
  size_t group = 0;
  size_t area = 0;
  const Area* record = nullptr;  // into the settings searched
};
// The first area, groups then areas in file order, whose code equals `code`
// with ASCII letters compared without case (nothing trimmed).
std::optional<MsgAreaPlace> find_msg_area(const Config& c, std::string_view code);

// Read rights: the group's level and access; then the area's read level and
// read access.
bool can_see_group(const AccessCtx& ctx, const Group& g);
bool can_read_area(const std::vector<Group>& groups, const AccessCtx& ctx, size_t group,
                   const Area& a);

// ---- Posting rules ----

// None when posting is allowed, else "You can't post in this area.",
// "Posting is switched off for your account." or "You can't post in
// networked areas.".
std::optional<std::string> post_rights_error(const AccessCtx& ctx, const Area& a);
// Whether the area's moderation holds this poster's posts.
bool post_needs_approval(const User& poster, const Area& a);
// An area with a FidoNet network or a QWK hub.
bool area_is_networked(const Area& a);
// A post in the area asks for the network export.
bool area_signals_export(const Area& a);

// The system's offset from UTC now, in minutes (seconds / 60, toward zero).
int32_t local_utc_offset_minutes();

// What a writer sends, as typed: nothing checked or fitted yet, the code
// filter not run. A reply from an offline packet brings its own Message-ID,
// date, zone and answered Message-ID, kept as `given`.
struct Draft {
  std::string to_name;  // a post's addressee ("All" for everyone); mail names its recipient apart
  std::string subject;
  std::string body;
  std::optional<Msg> answered;
  struct Given {
    std::string msgid;
    int64_t date = 0;
    int32_t tz = 0;
    std::string reply_msgid;
    bool private_ = false;
  };
  std::optional<Given> given;
  // The body's length as the caller sent it, when the face reshaped it
  // before (the web folds long lines): the length limit is on what was sent.
  std::optional<size_t> sent_bytes;
};

// The limits of what a writer sends.
inline constexpr size_t kMaxBodyBytes = 65536;
inline constexpr size_t kMaxToChars = 36;       // a post's addressee
inline constexpr size_t kMaxSubjectChars = 70;

// None when the subject may be used, else the refusal text: "Give the
// message a subject." for a blank one, "That subject isn't allowed here."
// for one on the "subject" can-list. Posting and mail ask it themselves; a
// face that asks for the subject before the body may ask it then too, so
// the writer is not told after writing the whole text.
std::optional<std::string> subject_refusal(const Config& c, std::string_view subject);

struct Posted {
  std::optional<std::string> refusal;  // why nothing was stored
  Msg stored;                          // `deleted` set when held for approval
  std::optional<User> counted;         // the poster's counts after the post
};
// Posting a local message, whichever way it was written (terminal, web,
// offline reply), the draft as typed. The checks, the first that fails
// giving the refusal: the posting rights in `ctx` (whose user is the
// poster); a body over kMaxBodyBytes ("That message is too long."); the
// subject (subject_refusal, with the settings as they are now); a body with
// nothing to read ("The message is empty."). The addressee and subject are
// fitted (white space at the ends and control characters off, at most
// kMaxToChars and kMaxSubjectChars characters; no addressee is "All").
// Then the code filter of the poster's letters, the store (a post the
// area's moderation holds is inserted held), the poster's post count and
// credits (none for a held post, nor when `earns_credits` is false, as for
// a REP upload's replies), stored with the message in one transaction or
// not at all, the activity-log line, the notices and the export signal.
// Throws the database's Error.
Posted post_local_message(Server& server, uint16_t node, const AccessCtx& ctx, const Area& a,
                          const Draft& d, bool earns_credits = true);

// The pieces of post_local_message. The new local message, not yet stored:
Msg new_local_message(Server& server, const User& poster, const Area& a, std::string_view to_name,
                      std::string_view subject, std::string_view body,
                      const Msg* answered = nullptr);
// "<number.area.time@system>", area and system in small ASCII letters.
std::string make_msgid(std::string_view system, std::string_view area, int64_t number);
// The Message-ID with its number one higher; unchanged when it is not of
// the form make_msgid writes.
std::string next_msgid(std::string_view msgid);
// Stores the message (inserted held when the area's moderation holds the
// author), writes the activity log, tells sysops or the addressee and asks
// for the export. Result the stored record.
Msg post_message(Server& server, uint16_t node, const Area& a, const Msg& m);
// What a post raises of its author's row (the author is the message's
// from_user): nothing, the post count, or the count and the credits the
// settings give a post (none for a held post).
enum class PostCredits : uint8_t { None, CountOnly, Earned };
// post_message with the author's count in the insert's transaction.
CountedPost post_counted_message(Server& server, uint16_t node, const Area& a, const Msg& m, PostCredits credit);

// "Re: " and the subject, unless it starts with "re:" in any case already.
std::string reply_subject(std::string_view subject);
// The answered body re-wrapped and quoted with the author's initials.
std::vector<std::string> quote_message(const Msg& answered, size_t width);

// ---- Body wrapping and code filtering ----

// Display lines of a body (no line ends), control and SEEN-BY lines left
// out, long lines folded on spaces at `width` visible columns. An escape
// sequence is never cut (base/bodyfilter.hpp escape_sequence_length).
std::vector<std::string> wrap_message_lines(std::string_view body, size_t width);
// Width of a text on screen: characters, a Ctrl-A code and an escape
// sequence counting none.
// `dangling` tells whether the text ends in a Ctrl-A without its letter.
size_t visible_width(std::string_view text, bool* dangling = nullptr);
// The body cleaned by the writer's restriction letters A (Ctrl-A codes and
// ANSI escapes) and B (BEL); a sysop's comes back unchanged.
std::string filter_body_codes(const User& writer, std::string_view body);

// ---- Private mail ----

struct MailRecipient {
  std::string to_name;
  std::string to_net;  // empty for local mail
  int64_t to_user = 0; // 0 for netmail
  bool operator==(const MailRecipient&) const = default;
};
// A recipient text that names a FidoNet address: name@address.
bool is_netmail_text(std::string_view text);
// The recipient, or the refusal text for the sender.
std::variant<MailRecipient, std::string> resolve_mail_recipient(const Db& db, const User& sender,
                                                                std::string_view text);
// None when the sender may write to the recipient, else the refusal text:
// a guest account, whatever its level, sends no mail ("Mail is not
// available to guests."); the letters M and E keep netmail in, E (S for the
// sysop, user 1) mail to local users; a sysop's letters are ignored.
std::optional<std::string> mail_rights_error(const User& sender, const MailRecipient& to);
// None when netmail can leave this BBS, else the refusal text: netmail
// waits for the export run, which needs a FidoNet network (ftn.toml).
std::optional<std::string> netmail_setup_error(const Config& c);
struct MailSent {
  std::optional<std::string> refusal;  // why nothing was stored
  Msg stored;
  std::optional<User> counted;  // the sender's counts, when it counted as a post
};
// Sending a mail, whichever way it was written (terminal, web, offline
// reply), the draft as typed. The checks, the first that fails giving the
// refusal: the mail rights; netmail only with a FidoNet network set up
// (netmail_setup_error); a body over kMaxBodyBytes ("That mail is too
// long."); the subject (subject_refusal, fitted as a post's); a body with
// nothing to read ("The mail is empty."). Then the code filter of the
// sender's letters, the store; netmail asks for the export, local mail
// tells the recipient's nodes. The Draft's to_name is not used. With
// `counts_as_post` (an offline reply) the sender's post count is raised in
// the mail's own transaction. Throws the database's Error.
MailSent send_mail(Server& server, const User& sender, const MailRecipient& to, const Draft& d,
                   bool counts_as_post = false);
// Local mails from the sender to many users (alias, id), stored in batched
// transactions; each recipient's nodes are told. Gives how many were stored;
// throws the first failure (the batches before it stay).
int64_t send_local_mails(Server& server, const User& sender,
                         const std::vector<std::pair<std::string, int64_t>>& to,
                         std::string_view subject, std::string_view body);

}  // namespace kestrove
