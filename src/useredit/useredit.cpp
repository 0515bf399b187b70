// The full-screen user editor (see useredit.hpp). Each list pass reads the
// whole users table again, so changes made by the edit page, by other nodes
// or by the web pages show at the next pass. Records are changed in memory
// and written with save_user_changes against the copy as read.
#include "rules/users/names.hpp"
#include "rules/users/notices.hpp"
#include "useredit/useredit.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <utility>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/text.hpp"
#include "base/textfit.hpp"
#include "base/unicase.hpp"
#include "db/call.hpp"
#include "db/hashing.hpp"
#include "db/users.hpp"
#include "db/callers.hpp"
#include "server/server.hpp"
#include "rules/access.hpp"
#include "session/newuserq.hpp"
#include "session/registry.hpp"
#include "session/services.hpp"
#include "session/session.hpp"
#include "rules/users/userrules.hpp"
#include "term/term.hpp"
#include "useredit/screens.hpp"

using boost::asio::awaitable;

namespace kestrove {

namespace {

// user_list_row sets its columns to these places: 5 for the number, 2 spaces, 25 for the name, 1
// space, then the level in 3. A change of width has to be made in both.
constexpr std::string_view kListHeader = "    #  Name                      Lvl  Last on     Status";
constexpr std::string_view kListHint =
    "~Enter~ Edit ~/~ Find ~A~ccess ~U~nvalidated ~X~ All ~#~ Number ~V~alidate ~?~ Keys ~Esc~ Quit";
constexpr std::string_view kListHelp =
    "User list keys\n\nEnter  edit the user under the bar\n/ or F  find users by name, real name, location, e-mail "
    "or note\nA  users meeting an access string, e.g. LEVEL 60 AND NOT FLAG B\nU  unvalidated users (at the "
    "new-user level), again for all\nX  all users\n#  go to a user by number\nV  apply a quick validation set "
    "to the user under the bar\nD  show or hide deleted users\nInsert  add a user\nDelete  delete (or undelete) "
    "the user under the bar\nEsc  quit";
constexpr std::string_view kCallsHeader =
    "When              Node  Via      Address                            Mins";
constexpr std::string_view kPageHint =
    "~Enter~ Edit  ~Y~/~N~ Yes/No  ~V~ Validate  ~C~ Calls  ~A~ Sign-up answers  ~*~ Show passwords  ~Esc~ Done";

// An optional sign and digits within the range of i64 ("+" alone is none).
std::optional<int64_t> whole_number(std::string_view t) {
  bool negative = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  if (t.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    // Keeps the next step from overflowing: at most 922337203685477580 passes, and ten times that
    // plus 9 still fits in a uint64_t. The test after the step then holds the value to 2^63.
    if (v > (uint64_t(1) << 63) / 10) return std::nullopt;
    v = v * 10 + uint64_t(c - '0');
    if (v > (uint64_t(1) << 63)) return std::nullopt;
  }
  // 2^63 itself is allowed with a minus sign alone, where 0 - v wraps to the pattern of INT64_MIN.
  // So "-9223372036854775808" is a number and "9223372036854775808" is none.
  if (!negative && v > uint64_t(INT64_MAX)) return std::nullopt;
  return negative ? int64_t(0 - v) : int64_t(v);
}

// Used to refuse names that could be taken for a user number. "+12" and "-5" count as numbers,
// "12a" doesn't, and neither do digits beyond the range of int64_t.
bool reads_as_number(std::string_view t) { return whole_number(t).has_value(); }

size_t utf8_chars(std::string_view utf8) {
  size_t n = 0;
  for (char c : utf8)
    if ((uint8_t(c) & 0xC0) != 0x80) ++n;
  return n;
}

// Shared by check_expiry_date, which accepts these spellings, and apply_user_field, which stores
// them as 0, so the two can't disagree about what never looks like. "NEVER" counts too.
bool is_never(std::string_view t) { return t.empty() || t == "0" || ascii_lower(t) == "never"; }

// Awaited with string views only: a temporary string inside an awaited
// expression is not safe with this compiler.
awaitable<void> problem(UiScreen& s, std::string_view text) {
  std::string owned(text);
  co_await ui_message_box(s, std::move(owned), true);
}

awaitable<void> note(UiScreen& s, std::string_view text) {
  std::string owned(text);
  co_await ui_message_box(s, std::move(owned), false);
}

awaitable<std::optional<std::string>> prompt_line(UiScreen& s, std::string_view title, std::string_view label,
                                                  std::string_view initial, size_t max_len, std::string_view allowed,
                                                  bool upper, bool hidden) {
  // Copies the views into strings of its own, which are then moved into the prompt. An empty
  // `allowed` goes on as no value, not as an empty set of characters; the user-number prompt is
  // the one caller that passes a set.
  std::string t(title), l(label), i(initial);
  std::optional<std::string> a;
  if (!allowed.empty()) a = std::string(allowed);
  std::optional<std::string> got = co_await ui_prompt_text(s, std::move(t), std::move(l), std::move(i), max_len,
                                                           std::move(a), upper, hidden);
  co_return got;
}

awaitable<void> editor_log(UserEditorCtx& ctx, std::string text) {
  std::string line = "user editor: " + text;
  co_await db_log_async(ctx.db, ctx.node, std::move(line));
}

// Without a node table the answer is false, so false means "not known to be online" as much as
// "offline".
bool user_online(UserEditorCtx& ctx, int64_t id) {
  if (!ctx.server) return false;
  for (const NodeSlot& n : online_nodes(*ctx.server))
    if (n.user == id) return true;
  return false;
}

// The record as stored now, or the copy the caller holds when it is gone.
awaitable<std::pair<User, bool>> reread(UserEditorCtx& ctx, const User& held) {
  // The flag tells a record just read from the caller's old copy. delete_user and validate_user
  // save when it is true, as a row that is gone has nothing to update.
  const int64_t id = held.id;
  std::optional<User> fresh = co_await db_call(user_by_id, ctx.db, id);
  if (fresh) co_return std::pair<User, bool>(*fresh, true);
  co_return std::pair<User, bool>(held, false);
}

}  // namespace

// ---- Fields -------------------------------------------------------------------

std::optional<std::string> check_birth_date(std::string_view text) {
  if (text.empty() || parse_calendar_date(text)) return std::nullopt;
  return "Enter a date as YYYY-MM-DD, or leave it empty.";
}

std::optional<std::string> check_expiry_date(std::string_view text) {
  if (is_never(text) || parse_calendar_date(text)) return std::nullopt;
  return "Enter a date as YYYY-MM-DD, or never.";
}

// The position of each field is a contract: apply_user_field picks the record's member by index,
// and edit_user_page knows the password as 20 and quick validation as 21. A field put in or moved
// here has to be matched in both. Indexes 0 to 19 can be edited, 20 and 21 start an action, and 22
// onward are read-only.
std::vector<Field> build_user_fields(const User& u, bool online) {
  std::vector<Field> f;
  f.push_back(text_field("Name (alias)", u.alias, 25, "The name the user logs on with"));
  f.push_back(text_field("Real name", u.real_name, 40, ""));
  f.push_back(text_field("Location", u.location, 40, ""));
  f.push_back(text_field("E-mail", u.email, 60, ""));
  f.push_back(number_field("Level", u.level, 0, 99, "0-99: 90 and up is a sysop; LEVEL in access strings"));
  f.push_back(number_field("Minutes per day", u.minutes_per_day, 0, 99999,
                           "Time allowed each day (exemption T: no limit)"));
  // Takes indexes 6 to 9; apply_user_field turns them back into sets with index - 6.
  for (size_t i = 0; i < 4; ++i)
    f.push_back(form_field_new(fmt::format("Flag set {}", i + 1), u.flags[i], FieldKind::Flags{},
                               "Letters A-Z: FLAG / FLAG2-4 in access strings"));
  f.push_back(form_field_new("Exemptions", u.exempt, FieldKind::Flags{exemption_letter_names()},
                             "Exemption letters: EXEMPT in access strings"));
  f.push_back(form_field_new("Restrictions", u.restrict, FieldKind::Flags{restriction_letter_names()},
                             "Restriction letters: REST in access strings"));
  f.push_back(number_field("Credits", u.credits, 0, INT64_MAX, "Credits (bytes, as Synchronet)"));
  f.push_back(text_field_checked("Expires", date_or_never(u.expire), 10, check_expiry_date, "YYYY-MM-DD or never"));
  f.push_back(text_field_checked("Birth date", u.birth, 10, check_birth_date,
                                 "YYYY-MM-DD (AGE in access strings), or empty"));
  f.push_back(form_field_new("Gender", u.gender, FieldKind::Choice{{"", "M", "F", "X"}}, "SEX in access strings"));
  f.push_back(text_field("Note", u.note, 60, "The sysop's note about this user"));
  f.push_back(form_field_new("Message editor", u.editor, FieldKind::Choice{{"full", "line"}}, ""));
  f.push_back(yes_no_field("Expert mode", u.expert, "Expert users don't see the menus"));
  f.push_back(yes_no_field("Deleted", u.deleted, "A deleted user can't log on"));
  f.push_back(action_field("Password", "(set a new one)", "Set a new password for this user"));
  f.push_back(action_field("Quick validation", "(pick a set)", "Apply a validation set from Configuration (or press V)"));
  auto info = [&](std::string_view label, std::string value) {
    f.push_back(form_field_owned(label, std::move(value), FieldKind::ReadOnly{}, ""));
  };
  info("Calls", fmt::format("{} ({} today)", u.calls, u.calls_today));
  info("Minutes today", fmt::format("{}", u.minutes_today));
  info("Posts", fmt::format("{}", u.posts));
  info("Uploads", fmt::format("{} files, {} bytes", u.uploads, u.upload_bytes));
  info("Downloads", fmt::format("{} files, {} bytes", u.downloads, u.download_bytes));
  info("Account made", date_time_or_never(u.created));
  info("First on", date_time_or_never(u.first_on));
  info("Last on", date_time_or_never(u.last_on));
  // Last in the list, so its coming and going shifts no other index.
  if (online) info("Online now", "yes: saved changes may be undone when they log off");
  return f;
}

// Trims as apply_user_field does, so the name looked up is the name that would be stored.
std::optional<User> name_holder(const Db& db, std::string_view name) {
  return user_by_lookalike(db, trim_ascii_space(name));
}

std::string name_unchecked(std::string_view name, const Error& e) {
  spdlog::warn("user editor: looking up the name {}: {}", name, e.joined());
  return "The name could not be checked: " + e.joined();
}

// The blocking form: it does its own lookup for the name and passes no holder for the other
// fields. A failed lookup becomes the refusal, before the record is touched. edit_user_page uses
// the other form, with the lookup done through db_call.
std::optional<std::string> apply_user_field(UserEditorCtx& ctx, User& u, size_t index, const Field& field) {
  std::optional<User> holder;
  if (index == 0) {
    try {
      holder = name_holder(ctx.db, field.value);
    } catch (const Error& e) {
      return name_unchecked(field.value, e);
    }
  }
  return apply_user_field(ctx, u, index, field, holder);
}

// Takes the field's text, trimmed, into `u` in memory; saving is the caller's step. Each refusal
// returns before its assignment, so a refused field leaves the record as it was. `holder` matters
// for index 0 alone.
std::optional<std::string> apply_user_field(UserEditorCtx& ctx, User& u, size_t index, const Field& field,
                                            const std::optional<User>& holder) {
  const std::string text(trim_ascii_space(field.value));
  const int64_t number = whole_number(text).value_or(0);
  switch (index) {
    case 0: {
      if (text.empty() || reads_as_number(text)) return "A name can't be empty or a number.";
      // Comes before the rules for names, so a record whose present name would not pass them can
      // keep it.
      if (text == u.alias) return std::nullopt;
      if (auto why = name_look_refusal(text)) return why;
      const std::optional<User>& other = holder;
      // A holder with the same id is the user being edited: #5 may go from "bob" to "Bob", though
      // the lookup finds #5.
      if (other && other->id != u.id) return fmt::format("#{} already has the name {}.", other->id, other->alias);
      u.alias = text;
      return std::nullopt;
    }
    case 1: u.real_name = text; return std::nullopt;
    case 2: u.location = text; return std::nullopt;
    case 3: u.email = text; return std::nullopt;
    case 4:
      // The same limit as user_editor's entry check: below 90 the sysop would be shut out of this
      // editor.
      if (number < 90 && u.id == ctx.own_id) return "You can't take your own sysop level away.";
      u.level = user_level(number);
      return std::nullopt;
    case 5: u.minutes_per_day = number; return std::nullopt;
    case 6: case 7: case 8: case 9: u.flags[index - 6] = text; return std::nullopt;
    case 10: u.exempt = text; return std::nullopt;
    case 11: u.restrict = text; return std::nullopt;
    case 12: u.credits = number; return std::nullopt;
    case 13:
      u.expire = is_never(text) ? 0 : local_day_start(text).value_or(0);
      return std::nullopt;
    case 14: u.birth = text; return std::nullopt;
    case 15: u.gender = text; return std::nullopt;
    case 16: u.note = text; return std::nullopt;
    case 17: u.editor = text; return std::nullopt;
    case 18: u.expert = text == "Yes"; return std::nullopt;
    case 19:
      if (text == "Yes" && u.id == ctx.own_id) return "You can't delete your own account.";
      u.deleted = text == "Yes";
      return std::nullopt;
    // Actions and read-only rows have nothing to store, so an index from 20 up is accepted without
    // a change.
    default: return std::nullopt;
  }
}

// ---- Quick validation -----------------------------------------------------------

awaitable<bool> quick_validate(UiScreen& screen, UserEditorCtx& ctx, User& u) {
  // Changes `u` in memory and writes nothing: the edit page keeps the result until it is saved
  // there, validate_user stores it at once. False means that nothing was applied, whether for lack
  // of sets, a cancelled pick or a refusal.
  const std::vector<ValidationSet>& sets = ctx.config->main.validation;
  if (sets.empty()) {
    co_await problem(screen, "There are no validation sets. Add some in Configuration, New users and validation.");
    co_return false;
  }
  std::vector<std::string> rows;
  for (const ValidationSet& v : sets) rows.push_back(fmt::format("{}  (level {})", v.name, v.level));
  const std::string title = fmt::format("Validate {}", u.alias);
  const std::optional<size_t> pick = co_await ui_pick(screen, title, rows, 0);
  if (!pick || *pick >= sets.size()) co_return false;
  const ValidationSet& set = sets[*pick];
  // A set brings its own level and doesn't pass through apply_user_field, so the rule for the
  // sysop's own account has to be repeated here.
  if (u.id == ctx.own_id && set.level < 90) {
    co_await problem(screen, "That set would take your own sysop level away.");
    co_return false;
  }
  apply_validation_set(u, set, now_unix());
  co_return true;
}

// ---- Edit page ------------------------------------------------------------------

std::string call_row_text(const CallRec& c) {
  // The widths put each column under kCallsHeader: the address begins at 16 + 2 + 4 + 2 + 7 + 2 =
  // 33. The texts are clipped first because a width in fmt pads short text but doesn't shorten
  // long text.
  return fmt::format("{:<16}  {:>4}  {:<7}  {:<33}  {:>4}", date_time_or_never(c.time), c.node,
                     clip_to_width(c.conn, 7), clip_to_width(c.peer, 33), call_minutes_text(c));
}

std::string user_answers_text(const Db& db, int64_t user) {
  std::vector<SignupAnswer> answers;
  // A read failure comes back as text too, so the edit page shows it in the same box as the
  // answers.
  try {
    answers = load_signup_answers(db, user);
  } catch (const Error& e) {
    return "Can't read the answers: " + e.joined();
  }
  if (answers.empty())
    return "No sign-up answers for this user (none were asked, or the account was made another way).";
  std::string out = "Sign-up answers:\n";
  for (const SignupAnswer& a : answers)
    out += fmt::format("\n{}\n  {}", a.question, a.answer.empty() ? std::string("(no answer)") : a.answer);
  return out;
}

namespace {

// Stores the password at once, apart from the edited record: "Discard changes" on the edit page
// doesn't take it back, and setting it doesn't make the record count as changed.
awaitable<void> new_password(UiScreen& screen, UserEditorCtx& ctx, const User& u) {
  const std::optional<std::string> pw = co_await prompt_line(screen, "New password", "Password:", "", 40, "", false, true);
  if (!pw) co_return;
  if (utf8_chars(*pw) < 6) {
    co_await problem(screen, "Use at least 6 characters.");
    co_return;
  }
  const std::optional<int64_t> stamp = co_await set_password_async(ctx.db, u.id, *pw);
  // Kept in the context until user_editor hands it to the session; another user's new password
  // leaves it as it is.
  if (stamp && u.id == ctx.own_id) ctx.own_cred_stamp = stamp;
  {
    std::string line = fmt::format("new password for #{} {}", u.id, u.alias);
    co_await editor_log(ctx, std::move(line));
  }
  co_await note(screen, "The new password is set.");
}

awaitable<void> call_history(UiScreen& screen, UserEditorCtx& ctx, const User& u) {
  const int64_t id = u.id;
  const int64_t limit = 100;
  const std::vector<CallRec> calls = co_await db_call(user_call_history, ctx.db, id, limit);
  std::vector<ListRow> rows;
  for (const CallRec& c : calls) rows.push_back(ListRow{call_row_text(c), {}, std::nullopt, false});
  ListOptions o;
  o.header = std::string(kCallsHeader);
  o.hint = "Newest first (the last 100)  ~Esc~ Back";
  ListPos pos;
  const std::string title = fmt::format("Calls by {} ({})", u.alias, rows.size());
  const std::vector<CanvasCell> grid = canvas_snapshot(screen.canvas);
  for (;;) {
    canvas_restore(screen.canvas, grid);
    const ListAction a = co_await ui_list_select(screen, title, rows, 0, 1, pos, o);
    if (a.kind == ListAction::Kind::Back) co_return;
  }
}

}  // namespace

awaitable<void> edit_user_page(UiScreen& screen, UserEditorCtx& ctx, int64_t id) {
  const std::optional<User> read = co_await db_call(user_by_id, ctx.db, id);
  if (!read) co_return;
  // `as_read` stays untouched as the base for the save and for the question whether anything
  // changed; edits go to `u`. They stay in memory until "Save changes" is picked.
  const User as_read = *read;
  User u = *read;
  // Looked up once, when the page opens, so the row doesn't follow a user who logs on or off while
  // it is shown.
  const bool online = user_online(ctx, id);
  const std::vector<CanvasCell> grid = canvas_snapshot(screen.canvas);
  ListPos pos;
  for (;;) {
    canvas_restore(screen.canvas, grid);
    // Built anew from `u` on each pass, so a refused entry disappears and the record's value shows
    // again, and a validation set shows its effect.
    std::vector<Field> fields = build_user_fields(u, online);
    const std::string title = fmt::format("User #{} {}", u.id, u.alias);
    std::string keys = "VCA";
    std::string hint(kPageHint);
    const CellPos at{2, 2};
    const FormResult r = co_await ui_edit_fields(screen, title, fields, std::move(keys), std::move(hint), at, pos);
    using K = FormResult::Kind;
    if (r.kind == K::Failed) {
      if (r.error) throw *r.error;
      throw Error("the user editor's form failed");
    }
    if (r.kind == K::Changed && r.index < fields.size()) {
      std::optional<User> holder;
      std::optional<std::string> refused;
      if (r.index == 0) {
        // The lookup runs through db_call with copies of its own, and its result goes to
        // apply_user_field, which then needs no database.
        auto job = [db = ctx.db, name = fields[0].value] { return name_holder(db, name); };
        try {
          holder = co_await db_call(std::move(job));
        } catch (const Error& e) {
          refused = name_unchecked(fields[0].value, e);
        }
      }
      // A failed lookup has filled `refused` already; the name is then not applied, since it isn't
      // known who holds it.
      if (!refused) refused = apply_user_field(ctx, u, r.index, fields[r.index], holder);
      if (refused) co_await problem(screen, *refused);
    } else if (r.kind == K::Activated && r.index == 20) {
      co_await new_password(screen, ctx, u);
    } else if ((r.kind == K::Activated && r.index == 21) || (r.kind == K::Key && r.key == U'V')) {
      co_await quick_validate(screen, ctx, u);
    } else if (r.kind == K::Key && r.key == U'C') {
      co_await call_history(screen, ctx, u);
    } else if (r.kind == K::Key && r.key == U'A') {
      auto job = [db = ctx.db, id] { return user_answers_text(db, id); };
      const std::string text = co_await db_call(std::move(job));
      co_await note(screen, text);
    } else if (r.kind == K::Done) {
      // An unchanged record leaves without a question and without a write. A password set
      // meanwhile doesn't count, as new_password doesn't alter `u`.
      if (u == as_read) break;
      const std::string question = fmt::format("{} was changed", u.alias);
      const std::vector<std::string> choices{"Save changes", "Discard changes", "Keep editing"};
      const std::optional<size_t> pick = co_await ui_pick(screen, question, choices, 0);
      if (pick && *pick == 1) break;
      // No pick counts as "Keep editing", so backing out of the question loses nothing.
      if (!pick || *pick != 0) continue;
      // Another session may have renamed someone to this name meanwhile.
      if (u.alias != as_read.alias) {
        const std::string alias = u.alias;
        const std::optional<User> other = co_await db_call(user_by_lookalike, ctx.db, alias);
        if (other && other->id != u.id) {
          const std::string said = fmt::format("#{} already has the name {}.", other->id, other->alias);
          co_await problem(screen, said);
          continue;
        }
      }
      const std::optional<User> still = co_await db_call(user_by_id, ctx.db, id);
      if (!still) {
        co_await problem(screen, "That user no longer exists; nothing was saved.");
        break;
      }
      auto job = [db = ctx.db, config = ctx.config, as_read, u] {
        // Saved first: deliver_held_new_user_notices gets the database and not the record, so the
        // new level has to be stored before it runs.
        save_user_changes(db, as_read, u);
        // Raised to a sysop's level, the account may be the first sysop.
        if (u.level != as_read.level) deliver_held_new_user_notices(db, *config);
      };
      co_await db_call(std::move(job));
      {
        std::string line = fmt::format("changed #{} {}", u.id, u.alias);
        co_await editor_log(ctx, std::move(line));
      }
      break;
    }
  }
  canvas_restore(screen.canvas, grid);
}

// ---- List -----------------------------------------------------------------------

bool user_matches_filter(const User& u, const UserFilter& f, const Config& c, const AccessExpr* access) {
  switch (f.kind) {
    case UserFilter::Kind::All: return true;
    // Deleted accounts are left out here even while the list shows deleted ones.
    case UserFilter::Kind::Unvalidated: return !u.deleted && u.level == c.main.bbs.new_user_level;
    case UserFilter::Kind::Find: {
      // Part of a field is enough, in any letter case: "smith" finds "Blacksmith". An empty text
      // would match everyone, and user_list turns it into the All filter before it gets here.
      const std::string want = unicode_lower(f.text);
      for (const std::string* field : {&u.alias, &u.real_name, &u.location, &u.email, &u.note})
        if (unicode_lower(*field).find(want) != std::string::npos) return true;
      return false;
    }
    case UserFilter::Kind::Access: {
      // Without a parsed expression nobody matches, so a string that can't be read doesn't list
      // everyone.
      if (!access) return false;
      AccessCtx ctx;
      // The users listed need not be on a call to take these from, so fixed values are used: a
      // string that tests the node or the screen size gives one answer for the whole list. The
      // user's own values, expert mode among them, come from `u`.
      ctx.kind = "telnet";
      ctx.minutes_left = 9999;
      ctx.minutes_used = 0;
      ctx.user = &u;
      ctx.node = 0;
      ctx.cols = 80;
      ctx.rows = 24;
      ctx.ansi = true;
      ctx.utf8 = false;
      ctx.expert = u.expert;
      return access_eval(*access, ctx);
    }
  }
  return false;
}

std::string user_list_row(const User& u, uint8_t new_user_level, int64_t now) {
  std::string name = clip_to_width(u.alias, 25);
  // A name of 10 characters gets 15 spaces. The comparison comes first because a size_t difference
  // below zero would wrap to a huge count.
  const size_t pad = utf8_chars(name) < 25 ? 25 - utf8_chars(name) : 0;
  name.append(pad, ' ');
  return fmt::format("{:>5}  {} {:>3}  {:<10}  {}", u.id, name, u.level, date_or_never(u.last_on),
                     user_status_word(u, new_user_level, now));
}

namespace {

std::string filter_title(const UserFilter& f) {
  switch (f.kind) {
    case UserFilter::Kind::All: return "All users";
    case UserFilter::Kind::Unvalidated: return "Unvalidated users";
    case UserFilter::Kind::Find: return fmt::format("Users matching \"{}\"", f.text);
    case UserFilter::Kind::Access: return fmt::format("Users meeting {}", f.text);
  }
  return "";
}

// Creates the account as soon as name and password pass; cancelling at either prompt creates
// nothing. The name is checked before the password prompt, so no password is asked for a name that
// is refused.
awaitable<void> add_user(UiScreen& screen, UserEditorCtx& ctx) {
  const std::optional<std::string> typed = co_await prompt_line(screen, "New user", "Name:", "", 25, "", false, false);
  if (!typed) co_return;
  const std::string name(trim_ascii_space(*typed));
  if (name.empty()) co_return;
  if (auto why = name_look_refusal(name)) {
    co_await problem(screen, *why);
    co_return;
  }
  const std::optional<User> taken = co_await db_call(user_by_lookalike, ctx.db, name);
  if (taken || reads_as_number(name)) {
    co_await problem(screen, "That name is taken (or is a number).");
    co_return;
  }
  const std::optional<std::string> pw = co_await prompt_line(screen, "New user", "Password:", "", 40, "", false, true);
  if (!pw) co_return;
  if (utf8_chars(*pw) < 6) {
    co_await problem(screen, "Use at least 6 characters for the password.");
    co_return;
  }
  const uint8_t level = ctx.config->main.bbs.new_user_level;
  const int64_t minutes = ctx.config->main.bbs.new_user_minutes;
  const std::string password = *pw;
  const User made = co_await db_call(create_user, ctx.db, name, password, level, minutes);
  // create_user isn't given an editor, so this second write sets it, as the difference between
  // `made` and `full`. Any setting other than "line" stores "full"; with "line" the account stays
  // as create_user made it.
  if (ctx.config->main.bbs.default_editor != "line") {
    User full = made;
    full.editor = "full";
    auto job = [db = ctx.db, made, full] { save_user_changes(db, made, full); };
    co_await db_call(std::move(job));
  }
  {
    std::string line = fmt::format("added #{} {}", made.id, made.alias);
    co_await editor_log(ctx, std::move(line));
  }
  // The account exists by now, so discarding on this page drops later edits, not the user.
  co_await edit_user_page(screen, ctx, made.id);
}

awaitable<void> delete_user(UiScreen& screen, UserEditorCtx& ctx, const User& row) {
  if (row.id == ctx.own_id) {
    co_await problem(screen, "You can't delete your own account.");
    co_return;
  }
  // The list row may be old, so question and flip go by the record as stored now. If another node
  // deleted the user after the list was read, the question says "Undelete".
  const std::pair<User, bool> got = co_await reread(ctx, row);
  const User& before = got.first;
  const bool found = got.second;
  const std::string question =
      fmt::format("{} #{} {}?", before.deleted ? "Undelete" : "Delete", before.id, before.alias);
  const bool yes = co_await ui_confirm(screen, question);
  if (!yes) co_return;
  User after = before;
  after.deleted = !before.deleted;
  if (found) {
    auto job = [db = ctx.db, before, after] { save_user_changes(db, before, after); };
    co_await db_call(std::move(job));
  }
  std::string line = fmt::format("{} #{} {}", after.deleted ? "deleted" : "undeleted", after.id, after.alias);
  co_await editor_log(ctx, std::move(line));
}

awaitable<void> validate_user(UiScreen& screen, UserEditorCtx& ctx, const User& row) {
  // Read again so that the set is laid over the present record and the save compares with it; a
  // list row could be minutes old.
  const std::pair<User, bool> got = co_await reread(ctx, row);
  const User& before = got.first;
  const bool found = got.second;
  User after = before;
  const bool applied = co_await quick_validate(screen, ctx, after);
  if (!applied) co_return;
  if (found) {
    auto job = [db = ctx.db, before, after] { save_user_changes(db, before, after); };
    co_await db_call(std::move(job));
  }
  std::string line = fmt::format("validated #{} {} (level {})", after.id, after.alias, after.level);
  co_await editor_log(ctx, std::move(line));
}

}  // namespace

awaitable<void> user_list(UiScreen& screen, UserEditorCtx& ctx) {
  // The filter, the deleted switch and the position outlive a pass; the users, `shown` and `rows`
  // are built again each time. So a change to the filter takes effect through the next pass, with
  // no update of the list in place.
  UserFilter filter;
  bool show_deleted = false;
  ListPos pos;
  const std::vector<CanvasCell> background = canvas_snapshot(screen.canvas);
  ListOptions o;
  o.header = std::string(kListHeader);
  o.hint = std::string(kListHint);
  // Each key here has a case in the switch below. Enter, Insert and Delete arrive as kinds of
  // their own.
  o.extra_keys = "/FAUX#VD?";
  o.editable = true;
  for (;;) {
    canvas_restore(screen.canvas, background);
    std::optional<AccessExpr> access;
    // The filter keeps the text alone, so it is parsed once per pass. The A key has let through
    // just strings that parse.
    if (filter.kind == UserFilter::Kind::Access) access = access_parse(filter.text).expr;
    const std::vector<User> all = co_await db_call(list_all_users, ctx.db);
    const int64_t now = now_unix();
    std::vector<User> shown;
    std::vector<ListRow> rows;
    for (const User& u : all) {
      if (u.deleted && !show_deleted) continue;
      if (!user_matches_filter(u, filter, *ctx.config, access ? &*access : nullptr)) continue;
      rows.push_back(ListRow{user_list_row(u, ctx.config->main.bbs.new_user_level, now), {}, std::nullopt, u.deleted});
      // Pushed together with the row, past the same tests, so that `a.index` finds the user on
      // that line.
      shown.push_back(u);
    }
    const std::string title = fmt::format("{} ({})", filter_title(filter), rows.size());
    const ListAction a = co_await ui_list_select(screen, title, rows, 0, 1, pos, o);
    using K = ListAction::Kind;
    // Null when the index is past the rows, as with an empty list. It points into `shown`, which
    // lives until the end of this pass and so through the awaited calls that use it.
    const User* under = a.index < shown.size() ? &shown[a.index] : nullptr;
    if (a.kind == K::Back) co_return;
    if (a.kind == K::Select) {
      if (under) co_await edit_user_page(screen, ctx, under->id);
    } else if (a.kind == K::Insert) {
      co_await add_user(screen, ctx);
    } else if (a.kind == K::Delete) {
      if (under) co_await delete_user(screen, ctx, *under);
    } else if (a.kind == K::Key) {
      switch (a.key) {
        case U'/':
        case U'F': {
          const std::optional<std::string> typed =
              co_await prompt_line(screen, "Find users", "Name or text:", "", 40, "", false, false);
          if (!typed) break;
          const std::string text(trim_ascii_space(*typed));
          // An empty search drops the filter. The position is reset with it because the old one
          // means nothing in another list.
          filter = text.empty() ? UserFilter{} : UserFilter{UserFilter::Kind::Find, text};
          pos = ListPos{};
          break;
        }
        case U'A': {
          const std::string initial = filter.kind == UserFilter::Kind::Access ? filter.text : "";
          const std::optional<std::string> typed =
              co_await prompt_line(screen, "Users meeting an access string", "Access:", initial, 60, "", true, false);
          if (!typed) break;
          const std::string text(trim_ascii_space(*typed));
          if (text.empty()) {
            filter = UserFilter{};
            break;
          }
          const AccessParseResult parsed = access_parse(text);
          if (!parsed) {
            const std::string said = std::string(kAccessErrorPrefix) + parsed.error;
            co_await problem(screen, said);
            break;
          }
          filter = UserFilter{UserFilter::Kind::Access, text};
          pos = ListPos{};
          break;
        }
        case U'U':
          filter = filter.kind == UserFilter::Kind::Unvalidated ? UserFilter{}
                                                                : UserFilter{UserFilter::Kind::Unvalidated, ""};
          pos = ListPos{};
          break;
        case U'X':
          filter = UserFilter{};
          pos = ListPos{};
          break;
        case U'#': {
          const std::optional<std::string> typed =
              co_await prompt_line(screen, "Go to a user", "User number:", "", 8, "0123456789", false, false);
          if (!typed) break;
          // Eight digits at most, so the range is no concern; an empty entry gives no number and
          // ends in the "no user" message.
          const std::optional<int64_t> id = whole_number(trim_ascii_space(*typed));
          std::optional<User> found;
          std::optional<std::string> unread;
          if (id) {
            const int64_t want = *id;
            try {
              found = co_await db_call(user_by_id, ctx.db, want);
            } catch (const Error& e) {
              // Not "no such user": the sysop reads why, and the log has it.
              spdlog::warn("user editor: user {} could not be read: {}", want, e.joined());
              unread = fmt::format("User #{} could not be read: {}", want, e.joined());
            }
          }
          if (unread) {
            co_await problem(screen, *unread);
            break;
          }
          if (!found) {
            co_await problem(screen, "There is no user with that number.");
            break;
          }
          // The bar moves if the user is in the present list; the page opens either way, so a
          // number reaches users the filter hides.
          for (size_t i = 0; i < shown.size(); ++i)
            if (shown[i].id == found->id) pos.selected = i;
          co_await edit_user_page(screen, ctx, found->id);
          break;
        }
        case U'V':
          if (under) co_await validate_user(screen, ctx, *under);
          break;
        case U'D': show_deleted = !show_deleted; break;
        case U'?': {
          co_await note(screen, kListHelp);
          break;
        }
        default: break;
      }
    }
  }
}

// ---- Entry ----------------------------------------------------------------------

awaitable<void> user_editor(Session& s) {
  if (s.user.level < 90) {
    const std::string refused = fmt::format("{}The user editor is for the sysop.{}\r\n",
                                            term_style(s.term, Style::Refusal), term_style(s.term, Style::Plain));
    co_await term_print(s.term, refused);
    co_return;
  }
  session_set_activity(s, "in the user editor");
  UserEditorCtx ctx{s.db, s.settings, s.server, s.user.id, s.node, std::nullopt};
  const std::string title = fmt::format("Kestrove User Editor \u2502 {}", s.settings->main.bbs.name);
  std::optional<UiScreen> screen = co_await ui_begin(s.term, title);
  if (!screen) co_return;
  // Holds the error until the screen is closed: C++ allows no co_await in a catch handler, and
  // ui_end has to run on failure as well.
  std::optional<Error> failed;
  try {
    co_await user_list(*screen, ctx);
  } catch (const Error& e) {
    failed = e;
  }
  co_await ui_end(*screen);
  // Done before a held error is thrown again, so a password already stored doesn't leave the
  // session with the old stamp.
  if (ctx.own_cred_stamp) s.cred_stamp = *ctx.own_cred_stamp;
  // Changes the sysop made to their own account take effect in this session.
  const int64_t own = s.user.id;
  try {
    std::optional<User> fresh = co_await db_call(user_by_id, s.db, own);
    if (fresh) s.user = *fresh;
  } catch (const Error& e) {
    // The session keeps the record it had; the editor's own result counts.
    spdlog::warn("user editor: re-reading #{} after the editor: {}", own, e.joined());
  }
  if (failed) throw *failed;
}

// UserTools is filled by position: the editor, the record screen, the inactive-users tool. The
// three lambdas share one signature, so a swapped pair would still compile.
void register_useredit(Registry& r) {
  // From the operator programs the editor itself runs: on a terminal that
  // cannot show it, the widgets say why and it returns. The sysop menu's U
  // picks the line-mode screen for such a terminal instead.
  r.add_builtin_door("useredit", [](Session& s, std::string) -> awaitable<void> { co_await user_editor(s); });
  // Not dispatcher keywords: only the sysop menu opens these.
  r.set_user_tools(UserTools{
      [](Session& s) -> awaitable<void> { co_await user_editor(s); },
      [](Session& s) -> awaitable<void> { co_await sysop_user_record(s); },
      [](Session& s) -> awaitable<void> { co_await sysop_inactive_users(s); },
  });
}

}  // namespace kestrove
