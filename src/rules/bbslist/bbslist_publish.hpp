// Posting this BBS's entry to the exchange area, and the timed job that
// publishes and then imports.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "rules/bbslist/bbslist_entry.hpp"
#include "config/config.hpp"
#include "db/handle.hpp"

namespace kestrove {

// The line reporting the post, or none when publishing is off (unforced) or
// the entry is not due. Throws on a failure.
std::optional<std::string> bbslist_publish(const Config& cfg, const Db& db, bool force);
// Publishes (unforced), then imports; the summary line.
std::string bbslist_job(const Config& cfg, const Db& db);

// The parts of the message, for tests.
std::string bbslist_sender(const Config& cfg);
std::string bbslist_fingerprint(const std::string& sender, const Entry& entry_without_totals);
std::string bbslist_message_body(const Entry& e);
// Due unless forced: a changed entry once a day, an unchanged one every
// `republish_days` days (0: never).
bool bbslist_due(int64_t now, int64_t last, bool changed, uint32_t republish_days);

}  // namespace kestrove
