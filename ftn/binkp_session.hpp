// One binkp session over a connected TCP stream, answering or calling: the
// handshake and password check, the file exchange with resumption, and the
// outbound clean-up afterwards. Also calling a link by its dial address.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "ftn/address.hpp"
#include "ftn/bso.hpp"
#include "ftn/filework.hpp"
#include "ftn/settings.hpp"

namespace ftn {

struct SessionResult {
  std::vector<FtnAddress> remote_addresses;
  std::string remote_system;
  std::string remote_version;
  std::vector<std::filesystem::path> received;
  std::vector<std::string> sent;
  std::vector<std::string> skipped;
  bool secure = false;
};

// Our M_ADR addresses: each network's address and akas with its name, in
// lower case, as the domain.
std::vector<FtnAddress> our_binkp_addresses(const FtnConfig& cfg);
// zone:net/node[.point] without the domain.
std::string link_address_text(const FtnAddress& a);
// The address as zone-net-node[-point], used in partial file names.
std::string address_dashed(const FtnAddress& a);
// The first free name for a received file in the folder: the name itself,
// else stem-1.ext, stem-2.ext, ...
std::filesystem::path unique_inbound_path(const std::filesystem::path& dir, const std::string& name);
// Moves `from` to a free name in the folder without ever replacing a file,
// the new name (and a copy's bytes and time) synced to disk on return.
std::filesystem::path move_into_inbound(const std::filesystem::path& from,
                                        const std::filesystem::path& dir, const std::string& name);

// The larger of timeout_secs and 5.
std::uint64_t binkp_idle_secs(const FtnConfig& cfg);

// The time a session has from the connection to its M_OK: the idle time,
// at most a minute, however many frames come meanwhile (mailers finish
// the handshake in a few seconds).
inline constexpr std::uint64_t kBinkpHandshakeSecs = 60;
std::uint64_t binkp_handshake_secs(const FtnConfig& cfg);

// The limit of a caller without a session password that an offered file of
// `size` bytes would pass, when `taken` bytes have come in this session
// already. The sizes are the remote's, so nothing here may wrap.
enum class BinkpCap { None, File, Session };
BinkpCap binkp_non_secure_cap(const FtnConfig& cfg, std::uint64_t taken, std::uint64_t size);
// Where an offered file of `size` bytes, `held` of them in its partial file
// already, would leave less than the free-space floor: the rest goes to the
// partial folder, then the whole file to the inbound. A folder whose free
// space is not known holds anything.
enum class BinkpFloor { None, Inbound, Partial };
BinkpFloor binkp_free_floor(const FtnConfig& cfg, std::uint64_t size, std::uint64_t held,
                            std::optional<std::uint64_t> free_inbound, std::optional<std::uint64_t> free_partial);

// Runs the answering side's test of a caller's session password: `who` is
// the link the password belongs to, `test` the test itself (cheap, no
// waiting). The answer: true passed, false wrong, none not tested (the
// caller may not try now). Without a gate the test runs as it is.
using PasswordGate =
    std::function<boost::asio::awaitable<std::optional<bool>>(std::string who, std::function<bool()> test)>;

// Runs one whole session on the stream and closes it; every busy flag in
// `busy_flags` is removed when it returns. Throws FtnError. `received_any`
// gets the files completed even when the session fails later, so they are
// tossed all the same. The session's file work goes through `work`
// (filework.hpp). A caller without a session password is held to the
// settings' non-secure limits; any file that would leave less than the
// free-space floor, or whose name is too long, is skipped.
boost::asio::awaitable<SessionResult> binkp_session(boost::asio::ip::tcp::socket stream,
                                                    const FtnConfig& cfg,
                                                    std::optional<LinkConfig> link,
                                                    std::vector<std::filesystem::path> busy_flags,
                                                    std::vector<std::filesystem::path>* received_any = nullptr,
                                                    FileWork work = {}, PasswordGate gate = {});

// A called link that has a session password but answered "non-secure" did
// not check it: none of its mail went out. The text that tells the sysop so
// ("answered non-secure ..."), or none when the session was as it should be.
std::optional<std::string> password_unchecked(const LinkConfig& link, const SessionResult& r);

// Dials the link (busy flag first), runs the session. Throws FtnError. A
// session that ended well but left the link's mail behind (above) is
// returned all the same, with a warning in the log.
boost::asio::awaitable<SessionResult> binkp_call_link(const FtnConfig& cfg, const LinkConfig& link,
                                                      std::vector<std::filesystem::path>* received_any = nullptr,
                                                    FileWork work = {});

}  // namespace ftn
