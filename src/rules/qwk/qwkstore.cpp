// The message base side of QWK: messages in from hubs and from callers'
// REP packets, and local messages out as QWK messages.
#include <algorithm>

#include "base/blocking.hpp"
#include "base/error.hpp"
#include "db/qwk.hpp"
#include "db/msgs.hpp"
#include "db/users.hpp"
#include "rules/access.hpp"
#include "rules/msgs/msgbase.hpp"
#include "rules/qwk/qwkstore.hpp"
#include "server/server.hpp"

namespace kestrove {

namespace {

bool is_mail_area(std::string_view code) {
  return code.size() == 4 && (code[0] | 32) == 'm' && (code[1] | 32) == 'a' && (code[2] | 32) == 'i' &&
         (code[3] | 32) == 'l';
}

std::string crlf_body(std::string_view body) {
  std::string out;
  out.reserve(body.size() + body.size() / 32);
  for (char c : body) {
    if (c == '\n') out += "\r\n";
    else out += c;
  }
  return out;
}

std::string lf_body(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  for (size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '\r') {
      out += '\n';
      if (i + 1 < body.size() && body[i + 1] == '\n') ++i;
    } else {
      out += body[i];
    }
  }
  return out;
}

std::optional<std::string> non_empty(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

}  // namespace

qwk::QwkMessage qwk_msg_from_local(const Msg& m) {
  qwk::QwkMessage q;
  q.to = m.to_name;
  q.from = m.from_name;
  q.subject = m.subject;
  q.body = lf_body(m.body);
  q.message_id = non_empty(m.msgid);
  q.in_reply_to = non_empty(m.reply_msgid);
  q.sender_net_addr = non_empty(m.from_net);
  q.to_net_addr = non_empty(m.to_net);
  const int64_t offset = int64_t(m.tz) * 60;
  q.written.offset = offset > -86400 && offset < 86400 ? int32_t(offset) : 0;
  // Dates the packet's fields cannot show (beyond the years 1 to 9999) read
  // as the start of 1970.
  constexpr int64_t kFirst = -62135596800;  // 0001-01-01
  constexpr int64_t kLast = 253402300799;   // 9999-12-31 23:59:59
  q.written.seconds = m.date >= kFirst && m.date <= kLast ? m.date : 0;
  const int32_t zone_minutes = std::clamp<int32_t>(m.tz, -720, 840);
  q.zone = qwk::tz_code_for_offset(zone_minutes * 60);
  q.number = uint32_t(m.num);
  q.reply_number = uint32_t(m.reply_to);
  q.conference = 0;
  q.is_private = m.private_;
  q.read = m.read;
  q.utf8 = std::any_of(m.body.begin(), m.body.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
  return q;
}

namespace {

// A caller's reply goes in as one written at the terminal would: the same
// rules, the same store, log line and notices. The packet's own identity
// (its Message-ID, which the duplicate check looks for, its date and zone)
// is kept.
qwk::StoreOutcome store_offline_reply(const Config& config, const OfflineReply& reply, bool mail,
                                      const std::string& target, const qwk::QwkMessage& msg,
                                      const std::string& key) {
  Server& server = *reply.server;
  const Db& db = server.db;
  User poster = user_default();
  if (auto u = user_by_alias(db, reply.alias)) poster = std::move(*u);
  else poster.alias = reply.alias;
  Draft d;
  d.to_name = msg.to;
  d.subject = msg.subject;
  d.body = crlf_body(msg.body);
  d.given = Draft::Given{key, msg.written.seconds, msg.written.offset / 60, msg.in_reply_to.value_or(""),
                         msg.is_private || mail};
  if (mail) {
    MailRecipient to{msg.to, msg.to_net_addr.value_or(""), 0};
    // A caller's reply is mail written here: the terminal's rule holds, and
    // a deleted account is nobody to write to.
    auto user = user_by_alias(db, to.to_name);
    if (user && !user->deleted) to.to_user = user->id;
    else if (to.to_net.empty()) return qwk::StoreOutcome::Refused;
    return send_mail(server, poster, to, d, true).refusal ? qwk::StoreOutcome::Refused : qwk::StoreOutcome::Stored;
  }
  const Area* area = find_area(config, target);
  if (!area) return qwk::StoreOutcome::Refused;
  // Each reply is counted with its store; replies earn no credits.
  const Posted posted =
      post_local_message(server, reply.node, access_ctx_outside(poster, "qwk"), *area, d, false);
  return posted.refusal ? qwk::StoreOutcome::Refused : qwk::StoreOutcome::Stored;
}

}  // namespace

qwk::StoreOutcome store_network_msg(const Config& config, const Db& db, std::string_view area,
                                    const qwk::QwkMessage& msg, const NetMsgSource& source) {
  const std::string key = qwk::qwk_message_key(msg);
  const bool mail = is_mail_area(area);
  const std::string target = mail ? std::string("MAIL") : std::string(area);
  if (msgid_exists(db, target, key)) return qwk::StoreOutcome::Duplicate;
  if (const auto* reply = std::get_if<OfflineReply>(&source))
    return store_offline_reply(config, *reply, mail, target, msg, key);

  const auto& hub = std::get<Hub>(source);
  Msg m;
  m.area = target;
  m.from_name = msg.from;
  m.to_name = msg.to;
  m.subject = msg.subject;
  m.body = crlf_body(msg.body);
  m.date = msg.written.seconds;
  m.tz = msg.written.offset / 60;
  m.msgid = key;
  m.reply_msgid = msg.in_reply_to.value_or("");
  m.to_net = msg.to_net_addr.value_or("");
  m.private_ = msg.is_private || mail;
  m.origin = "qwk:" + hub.hub_id;
  m.from_user = 0;
  m.from_net = msg.via ? *msg.via : msg.sender_net_addr.value_or("");
  if (mail) {
    // Deleted accounts count: the mail waits for one that is undeleted.
    auto to = user_by_alias(db, m.to_name);
    if (to) m.to_user = to->id;
    else if (m.to_net.empty()) return qwk::StoreOutcome::Refused;
  }
  post_msg(db, m);
  return qwk::StoreOutcome::Stored;
}

// ---- The store behind a hub exchange ---------------------------------------------

namespace {

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = char(c - 32);
  return out;
}

}  // namespace

std::vector<qwk::QwkMessage> MsgBaseQwkStore::unexported_local(const std::string& hub_id, const std::string& area) {
  const std::string code = is_mail_area(area) ? std::string("MAIL") : area;
  std::vector<Msg> rows;
  try {
    rows = qwk_unsent_local(db_, hub_id, code);
  } catch (const std::exception&) {
    throw qwk::QwkError::store(std::current_exception());
  }
  std::vector<QwkHanded> handed;
  handed.reserve(rows.size());
  std::vector<qwk::QwkMessage> out;
  out.reserve(rows.size());
  for (const Msg& m : rows) {
    handed.push_back({m.id, m.num});
    out.push_back(qwk_msg_from_local(m));
  }
  {
    std::lock_guard lock(handed_mutex_);
    handed_[{ascii_upper(hub_id), ascii_upper(code)}] = std::move(handed);
  }
  return out;
}

void MsgBaseQwkStore::mark_exported_upto(const std::string& hub_id, const std::string& area, uint32_t up_to) {
  const std::string code = is_mail_area(area) ? std::string("MAIL") : area;
  std::optional<std::vector<QwkHanded>> handed;
  {
    std::lock_guard lock(handed_mutex_);
    auto it = handed_.find({ascii_upper(hub_id), ascii_upper(code)});
    if (it != handed_.end()) handed = it->second;
  }
  try {
    // Without a collection in this store there is nothing to go by but the
    // area itself: every unsent local message up to up_to counts as sent,
    // as a marking on its own always did.
    if (handed) qwk_mark_handed_upto(db_, hub_id, code, up_to, *handed);
    else qwk_mark_sent_upto(db_, hub_id, code, up_to);
  } catch (const std::exception&) {
    throw qwk::QwkError::store(std::current_exception());
  }
}

qwk::StoreOutcome MsgBaseQwkStore::store_network_msg(const std::string& area, const qwk::QwkMessage& msg,
                                                     const std::string& hub_id) {
  return kestrove::store_network_msg(*config_, db_, area, msg, Hub{hub_id});
}

boost::asio::awaitable<void> MsgBaseQwkStore::run_blocking(std::function<void()> job) {
  co_await kestrove::run_blocking(std::move(job));
}

}  // namespace kestrove
