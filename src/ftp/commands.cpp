// The FTP command table: every verb, the login gate, and the commands that
// need no data connection.
#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include <filesystem>
#include <set>

#include "base/blocking.hpp"
#include "base/charset.hpp"
#include "base/fsutil.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "db/call.hpp"
#include "db/users.hpp"
#include "ftp/internal.hpp"
#include "server/server.hpp"
#include "rules/files/fileareas.hpp"

namespace asio = boost::asio;

namespace kestrove {

namespace {

constexpr auto plog = &module_logger<"kestrove::ftp">;

const std::set<std::string, std::less<>> kRestartVerbs = {"RETR", "STOR", "LIST", "NLST", "MLSD", "APPE", "STOU"};
const std::set<std::string, std::less<>> kRefusedWrites = {"APPE", "STOU", "DELE", "RMD", "XRMD",
                                                           "MKD",  "XMKD", "RNFR", "RNTO"};

std::string trimmed_upper(std::string_view s) { return ascii_upper(trim_unicode_space(s)); }

std::string folder_text(const FtpSession& s) { return s.folder ? "/" + *s.folder : "/"; }

std::string doubled_quotes(std::string_view s) {
  std::string out;
  for (char c : s) {
    out += c;
    if (c == '"') out += '"';
  }
  return out;
}

// The fresh account, or none when it is gone; `unread` when it could not be
// read (a store failure is "try again later", never a gone account).
struct Reloaded {
  std::optional<User> user;
  bool unread = false;
};

asio::awaitable<Reloaded> reload_user(FtpSession& s) {
  Reloaded out;
  try {
    out.user = co_await db_call(user_by_id, s.db(), s.user->id);
  } catch (const std::exception& e) {
    plog()->warn("ftp: the account of {} could not be read again: {}", s.user->alias, e.what());
    out.unread = true;
  }
  if (out.user && out.user->deleted) out.user.reset();
  co_return out;
}

asio::awaitable<bool> change_folder(FtpSession& s, std::string_view arg) {
  const auto cfg = s.settings();
  const FtpResolved r = resolve_ftp_path(ftp_visible_areas(*cfg, s.user ? &*s.user : nullptr), s.folder, arg);
  if (!r.path) {
    co_await ftp_reply(s, 550, r.message);
  } else if (r.path->kind == FtpPath::Root) {
    s.folder.reset();
    co_await ftp_reply(s, 250, "Folder changed to /.");
  } else if (r.path->kind == FtpPath::AreaFolder) {
    s.folder = r.path->code;
    const std::string text = fmt::format("Folder changed to /{}.", r.path->code);
    co_await ftp_reply(s, 250, text);
  } else {
    co_await ftp_reply(s, 550, "That is not a folder.");
  }
  co_return true;
}

asio::awaitable<bool> active_mode(FtpSession& s, bool extended, std::string_view arg) {
  const std::optional<FtpAddress> parsed = extended ? ftp_parse_eprt(arg) : ftp_parse_port(arg);
  if (auto refusal = ftp_active_refusal(parsed, s.peer_ip, s.epsv_all)) {
    co_await ftp_reply(s, refusal->first, refusal->second);
    co_return true;
  }
  boost::system::error_code ec;
  const auto ip = asio::ip::make_address(parsed->ip, ec);
  if (ec) {
    co_await ftp_reply(s, 501, "Can't read that address.");
    co_return true;
  }
  s.passive.reset();
  s.active = asio::ip::tcp::endpoint(ip, parsed->port);
  co_await ftp_reply(s, 200, "Active mode set.");
  co_return true;
}

asio::awaitable<FtpListed> list_on_pool(FtpSession& s, std::string path) {
  auto job = [cfg = s.settings(), db = s.db(), user = s.user, folder = s.folder, path = std::move(path)] {
    return ftp_list_path(*cfg, db, user ? &*user : nullptr, folder, path);
  };
  co_return co_await run_blocking(std::move(job));
}

asio::awaitable<bool> mlst(FtpSession& s, std::string arg) {
  std::string path = std::string(trim_unicode_space(arg)).empty() ? std::string(".") : arg;
  FtpListed listed = co_await list_on_pool(s, std::move(path));
  if (!listed.path) {
    co_await ftp_reply(s, 550, listed.message);
    co_return true;
  }
  const auto cfg = s.settings();
  std::string path_text, facts;
  if (listed.path->kind == FtpPath::AreaFile) {
    if (listed.entries.empty()) {
      co_await ftp_reply(s, 550, "No such file or folder.");
      co_return true;
    }
    path_text = "/" + listed.path->code + "/" + listed.entries.front().name;
    facts = ftp_entry_facts(listed.entries.front());
  } else {
    path_text = ftp_path_text(*listed.path);
    facts = ftp_entry_facts(ftp_folder_entry(*cfg, s.user ? &*s.user : nullptr, *listed.path));
  }
  const std::string text = fmt::format("Listing {}\n{} {}\nEnd", path_text, facts, path_text);
  co_await ftp_reply(s, 250, text);
  co_return true;
}

asio::awaitable<bool> size_or_mdtm(FtpSession& s, bool size, std::string arg) {
  const auto cfg = s.settings();
  const std::vector<FileArea> visible = ftp_visible_areas(*cfg, s.user ? &*s.user : nullptr);
  const FtpResolved r = resolve_ftp_path(visible, s.folder, arg);
  if (!r.path) {
    co_await ftp_reply(s, 550, r.message);
    co_return true;
  }
  if (r.path->kind != FtpPath::AreaFile) {
    co_await ftp_reply(s, 550, "That is a folder.");
    co_return true;
  }
  const FileArea* area = find_area_nocase(visible, r.path->code);
  std::optional<AreaFile> found;
  if (area && s.user) {
    auto job = [cfg, db = s.db(), area = *area, name = r.path->name, user = *s.user] {
      return find_area_file(*cfg, db, area, name, user);
    };
    found = co_await run_blocking(std::move(job));
  }
  if (!found) {
    co_await ftp_reply(s, 550, "No such file or folder.");
    co_return true;
  }
  std::string text;
  if (size) {
    std::error_code ec;
    const auto n = std::filesystem::file_size(found->path, ec);
    text = ec ? std::to_string(found->row.size) : std::to_string(n);
  } else {
    text = ftp_utc_stamp(found->row.date);
  }
  co_await ftp_reply(s, 213, text);
  co_return true;
}

asio::awaitable<bool> stat(FtpSession& s, std::string arg) {
  if (trim_unicode_space(arg).empty()) {
    const std::string text = fmt::format("Kestrove FTP status:\nConnected from {}\nLogged in as {}\nFolder {}\nEnd of status",
                                         s.peer_ip, s.user->alias, folder_text(s));
    co_await ftp_reply(s, 211, text);
    co_return true;
  }
  std::string path = ftp_strip_options(arg);
  FtpListed listed = co_await list_on_pool(s, std::move(path));
  if (!listed.path) {
    co_await ftp_reply(s, 550, listed.message);
    co_return true;
  }
  std::string lines = ftp_list_text(listed.entries, now_unix());
  std::string plain;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] == '\r' && i + 1 < lines.size() && lines[i + 1] == '\n') continue;
    plain += lines[i];
  }
  const std::string text = "Status:\n" + plain + "End";
  co_await ftp_reply(s, 213, text);
  co_return true;
}

}  // namespace

asio::awaitable<bool> ftp_command(FtpSession& s, std::string verb, std::string arg) {
  uint64_t offset = 0;
  if (kRestartVerbs.count(verb)) {
    offset = s.rest_offset;
    s.rest_offset = 0;
  }
  const auto cfg = s.settings();

  // ---- Open to everyone ----
  if (verb == "QUIT") {
    co_await ftp_reply(s, 221, "Goodbye.");
    co_return false;
  }
  if (verb == "USER") {
    if (s.user) {
      co_await ftp_reply(s, 530, "You are already logged in.");
      co_return true;
    }
    s.pending_user = std::string(trim_unicode_space(arg));
    if (!ftp_is_guest_name(*cfg, *s.pending_user)) {
      co_await ftp_reply(s, 331, "Now your password, please.");
      co_return true;
    }
    // An anonymous log-in is the guest account's: without one it is
    // refused now, rather than after the client has sent a password.
    std::optional<User> guest;
    std::optional<std::string> store_failure;
    if (const std::string guest_name = cfg->main.security.guest_name; !guest_name.empty()) {
      try {
        guest = co_await db_call(user_by_alias, s.db(), guest_name);
      } catch (const std::exception& e) {
        store_failure = to_error(e).joined();
      }
    }
    if (store_failure) {
      plog()->warn("ftp: guest look-up for {}: {}", s.peer_ip, *store_failure);
      co_await ftp_reply(s, 421, "The user records can't be read right now; try again later.");
      co_return false;
    }
    if (!guest || !ftp_is_the_guest(*cfg, *guest)) {
      s.pending_user.reset();
      co_await ftp_reply(s, 530, "Anonymous access is not set up here; log in with your BBS name and password.");
      co_return true;
    }
    co_await ftp_reply(s, 331, "Guest login: send your e-mail address as the password.");
    co_return true;
  }
  if (verb == "PASS") co_return co_await ftp_login(s, std::move(arg));
  if (verb == "SYST") {
    co_await ftp_reply(s, 215, "UNIX Type: L8");
    co_return true;
  }
  if (verb == "FEAT") {
    co_await ftp_reply(s, 211,
                       "Features:\nEPRT\nEPSV\nMDTM\nMLST type*;size*;modify*;perm*;\nPASV\nREST STREAM\nSIZE\nTVFS\nUTF8\nEnd");
    co_return true;
  }
  if (verb == "OPTS") {
    const std::string o = trimmed_upper(arg);
    if (o == "UTF-8 ON" || o == "UTF8 ON")
      co_await ftp_reply(s, 200, "Always in UTF-8 mode.");
    else if (o.size() > 3 && o.starts_with("MLST"))
      co_await ftp_reply(s, 200, "MLST OPTS type;size;modify;perm;");
    else
      co_await ftp_reply(s, 501, "Option not understood.");
    co_return true;
  }
  if (verb == "NOOP") {
    co_await ftp_reply(s, 200, "OK.");
    co_return true;
  }
  if (verb == "HELP") {
    co_await ftp_reply(s, 214,
                       "Commands:\nUSER PASS QUIT SYST TYPE MODE STRU NOOP PWD CWD CDUP PASV EPSV PORT EPRT\n"
                       "LIST NLST MLSD MLST SIZE MDTM REST RETR STOR ABOR FEAT OPTS HELP STAT\n"
                       "Folders are the file areas, named by their codes.\nEnd");
    co_return true;
  }
  if (verb == "AUTH" || verb == "PBSZ" || verb == "PROT" || verb == "ADAT" || verb == "CCC") {
    co_await ftp_reply(s, 502, "TLS is not available on this server.");
    co_return true;
  }

  // ---- The rest needs a login, checked against the account as it is now ----
  if (!s.user) {
    co_await ftp_reply(s, 530, "Please log in with USER and PASS.");
    co_return true;
  }
  Reloaded fresh = co_await reload_user(s);
  if (fresh.unread) {
    co_await ftp_reply(s, 421, "The user records can't be read right now; try again later.");
    co_return false;
  }
  if (!fresh.user) {
    co_await ftp_reply(s, 421, "Your account is not available any more.");
    co_return false;
  }
  // The stamp read with the account at the log-in: a password changed
  // since, anywhere, ends this session.
  if (fresh.user->cred_stamp != s.user->cred_stamp) {
    co_await ftp_reply(s, 421, "The password of this account has been changed; log in again with the new one.");
    co_return false;
  }
  s.user = std::move(fresh.user);

  if (verb == "PWD" || verb == "XPWD") {
    const std::string text = fmt::format("\"{}\" is the current folder.", doubled_quotes(folder_text(s)));
    co_await ftp_reply(s, 257, text);
    co_return true;
  }
  if (verb == "CWD" || verb == "XCWD") co_return co_await change_folder(s, arg);
  if (verb == "CDUP" || verb == "XCUP") co_return co_await change_folder(s, "..");
  if (verb == "TYPE") {
    const std::string t = trimmed_upper(arg);
    if (t == "A" || t == "A N")
      co_await ftp_reply(s, 200, "Type set to A (files are still sent as they are).");
    else if (t == "I" || t == "L8" || t == "L 8")
      co_await ftp_reply(s, 200, "Type set to I (binary).");
    else
      co_await ftp_reply(s, 504, "Only types A and I.");
    co_return true;
  }
  if (verb == "MODE") {
    if (trimmed_upper(arg) == "S")
      co_await ftp_reply(s, 200, "Mode S.");
    else
      co_await ftp_reply(s, 504, "Only mode S (stream).");
    co_return true;
  }
  if (verb == "STRU") {
    if (trimmed_upper(arg) == "F")
      co_await ftp_reply(s, 200, "Structure F.");
    else
      co_await ftp_reply(s, 504, "Only structure F (file).");
    co_return true;
  }
  if (verb == "PASV") {
    co_await ftp_open_data_port(s, false);
    co_return true;
  }
  if (verb == "EPSV") {
    const std::string a = trimmed_upper(arg);
    if (a == "ALL") {
      s.epsv_all = true;
      co_await ftp_reply(s, 200, "EPSV ALL: only EPSV from now on.");
    } else if (a.empty() || a == "1" || a == "2") {
      co_await ftp_open_data_port(s, true);
    } else {
      co_await ftp_reply(s, 522, "Network protocol not supported, use (1,2)");
    }
    co_return true;
  }
  if (verb == "PORT") co_return co_await active_mode(s, false, arg);
  if (verb == "EPRT") co_return co_await active_mode(s, true, arg);
  if (verb == "REST") {
    const std::optional<uint64_t> n = ftp_parse_rest(arg);
    if (!n) {
      co_await ftp_reply(s, 501, "REST needs a byte offset.");
    } else {
      s.rest_offset = *n;
      const std::string text = fmt::format("Restarting at {}. Send RETR to go on.", *n);
      co_await ftp_reply(s, 350, text);
    }
    co_return true;
  }
  if (verb == "LIST" || verb == "NLST" || verb == "MLSD") co_return co_await ftp_send_listing(s, verb, arg);
  if (verb == "MLST") co_return co_await mlst(s, arg);
  if (verb == "SIZE") co_return co_await size_or_mdtm(s, true, arg);
  if (verb == "MDTM") co_return co_await size_or_mdtm(s, false, arg);
  if (verb == "RETR") co_return co_await ftp_retrieve(s, arg, offset);
  if (verb == "STOR") co_return co_await ftp_store(s, arg, offset);
  if (verb == "ABOR") {
    co_await ftp_reply(s, 225, "No transfer to abort.");
    co_return true;
  }
  if (verb == "STAT") co_return co_await stat(s, arg);
  if (verb == "ALLO") {
    co_await ftp_reply(s, 202, "No need.");
    co_return true;
  }
  if (kRefusedWrites.count(verb)) {
    co_await ftp_reply(s, 550, "Not allowed here: only downloads and new uploads.");
    co_return true;
  }
  co_await ftp_reply(s, 502, "Command not implemented.");
  co_return true;
}

}  // namespace kestrove
