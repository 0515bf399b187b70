// The FTP server: users reach the file areas with any FTP client, logging in
// with their BBS name and password (or as the guest). The top folder holds
// one folder per file area the user may download from; files can be
// downloaded (with restart) and new files uploaded through the file
// section's checks; nothing can be deleted or renamed. Plain TCP only.
//
// The pieces below are the parts without a network: line cleaning, the
// reply form, the address parsers, paths, listings and the login rules. The
// listener and its connections are in session.cpp.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "db/records.hpp"

namespace kestrove {

class Registry;
struct Server;

// The "ftp" listener, started when [servers] ftp is set.
void register_ftp(Registry& r);

// Binds the address ("host:port"), logs "ftp listening on ...", and gives
// every control connection a task of its own. Ends only with an error.
boost::asio::awaitable<void> ftp_listener(std::string address, std::shared_ptr<Server> server);

// ---- Lines and replies ----

// Telnet commands removed, UTF-8 with invalid bytes replaced, trailing CR
// and LF removed.
std::string ftp_clean_line(std::string_view raw);
// (verb upper-cased in ASCII, argument as sent).
std::pair<std::string, std::string> ftp_split_command(std::string_view line);
// One whole reply, single- or multi-line, ending in CR LF.
std::string ftp_format_reply(uint16_t code, std::string_view text);
// The argument of LIST, NLST and STAT without its leading "-x" words.
std::string ftp_strip_options(std::string_view arg);
// REST's offset: decimal, an optional "+", nothing else.
std::optional<uint64_t> ftp_parse_rest(std::string_view arg);

// An address given by PORT or EPRT, the IP in its canonical text (an
// IPv4-mapped IPv6 address as IPv4).
struct FtpAddress {
  std::string ip;
  uint16_t port = 0;
  bool operator==(const FtpAddress&) const = default;
};
std::optional<FtpAddress> ftp_parse_port(std::string_view arg);
std::optional<FtpAddress> ftp_parse_eprt(std::string_view arg);
// The canonical text of an IP address; empty when it is none.
std::string ftp_canonical_ip(std::string_view ip);
// The answer to PORT or EPRT from the peer `peer_ip`: none (accepted) or the
// whole refusal "CODE text".
std::optional<std::pair<uint16_t, std::string>> ftp_active_refusal(const std::optional<FtpAddress>& parsed,
                                                                  std::string_view peer_ip, bool epsv_all);
// Private, loopback, link-local and carrier-grade networks.
bool ftp_is_local_network(std::string_view ip);
// The IPv4 address PASV announces: the local one, or [ftp] passive_address
// (an IPv4 text, else a host name looked up) for a peer outside the local
// networks.
std::string ftp_pasv_announce(const Config& c, std::string_view local_ip, std::string_view peer_ip);
// "Entering Passive Mode (h1,h2,h3,h4,p1,p2)."
std::string ftp_pasv_text(std::string_view ipv4, uint16_t port);

// ---- The folder tree ----

struct FtpPath {
  enum Kind { Root, AreaFolder, AreaFile };
  Kind kind = Root;
  std::string code;  // as configured
  std::string name;  // as the user gave it
  bool operator==(const FtpPath&) const = default;
};
// A resolved path, or the refusal message.
struct FtpResolved {
  std::optional<FtpPath> path;
  std::string message;
};

// The areas the user may download from, in files.toml order; the first of
// codes equal without case wins; unusable codes are left out.
std::vector<FileArea> ftp_visible_areas(const Config& c, const User* user);
FtpResolved resolve_ftp_path(const std::vector<FileArea>& visible,
                             const std::optional<std::string>& folder, std::string_view text);
const FileArea* find_area_nocase(const std::vector<FileArea>& areas, std::string_view code);
std::string ftp_path_text(const FtpPath& p);

struct FtpEntry {
  std::string name;
  std::string perm;
  int64_t size = 0;
  int64_t modified = 0;
  bool is_dir = false;
};
// One LIST line (local time; the year form from 180 days away on).
std::string ftp_list_line(const FtpEntry& e, int64_t now);
std::string ftp_list_text(const std::vector<FtpEntry>& entries, int64_t now);
std::string ftp_entry_facts(const FtpEntry& e);
// MDTM's 14 digits.
std::string ftp_utc_stamp(int64_t unix_secs);

// ---- Rights and names ----

bool ftp_may_upload(const User& user, const FileArea& area);
std::optional<std::string> ftp_upload_refusal(const User& user, const FileArea& area);
bool ftp_file_name_ok(std::string_view name);

// ---- Login ----

// USER's name asks for the guest login ("ftp", "anonymous" with [ftp]
// anonymous on).
bool ftp_is_guest_name(const Config& c, std::string_view name);
// The account is the BBS's guest account: the one [security] guest_name
// names, marked with restriction G and not deleted. Anonymous log-ins are
// that account's; without one there are none.
bool ftp_is_the_guest(const Config& c, const User& account);
// What the password of an existing, undeleted account comes to.
enum class FtpPasswordRule { Accept, Refuse, Check };
FtpPasswordRule ftp_password_rule(const Config& c, bool guest_login, const User& account);
// What an account whose password passed comes to.
enum class FtpAdmission { Ok, Expired, Downgrade, FileSectionOff };
FtpAdmission ftp_admission(const Config& c, const User& account, int64_t now);

}  // namespace kestrove
