// The voting booth. It runs on the caller's session task and ends with the
// terminal's error (hang-up, idle, out of time) or a database error, which
// its caller passes up unchanged.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestrove {

struct Session;
class Registry;

// The action and the logon step polls.
void register_polls(Registry& r);

// ---- Voting booth --------------------------------------------------------------

boost::asio::awaitable<void> polls_booth(Session& s);
// The logon offer of the polls the caller has not answered.
boost::asio::awaitable<void> polls_logon_step(Session& s);
// The answer numbers of a vote line ("1,3 2"), kept only when 1..answers,
// ascending, without repeats.
std::vector<int64_t> parse_vote_choices(std::string_view line, size_t answers);

}  // namespace kestrove
