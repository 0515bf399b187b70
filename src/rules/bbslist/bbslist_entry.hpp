// One system of the BBS list, its stored JSON form, and the text cleaning
// every field and screen column goes through.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestrove {

struct Sysop {
  std::string name;
  std::string email;
  bool operator==(const Sysop&) const = default;
};

struct Service {
  std::string protocol;
  std::string address;
  uint16_t port = 0;  // 0: the protocol's usual port (default_port)
  std::string description;
  bool operator==(const Service&) const = default;
};

struct Network {
  std::string name;
  std::string address;
  bool operator==(const Network&) const = default;
};

struct Totals {
  uint64_t users = 0;
  uint64_t subs = 0;
  uint64_t dirs = 0;
  uint64_t doors = 0;
  uint64_t msgs = 0;
  uint64_t files = 0;
  uint64_t storage = 0;
  bool operator==(const Totals&) const = default;
};

struct Entry {
  std::string name;
  std::string software;
  std::string location;
  std::string web_site;
  std::string first_online;
  std::vector<Sysop> sysops;
  std::vector<Service> services;
  uint32_t nodes = 0;
  std::vector<std::string> terminal_types;
  std::vector<Network> networks;
  std::vector<std::string> description;
  Totals totals;
  bool operator==(const Entry&) const = default;
};

// The stored form: one compact object, every field in field order. The same
// entry always gives the same bytes.
std::string entry_to_json(const Entry& e);

// Reads the stored form strictly: a repeated key, a number of the wrong kind
// or out of range, a wrong JSON type or anything after the value throws an
// Error naming the line and column. Unknown keys are skipped whatever they
// hold (without recursion, so no nesting depth can exhaust the stack).
Entry entry_from_json(std::string_view text);

// A text fit for a field or a screen column: TAB/CR/LF as spaces, other
// controls (C0, DEL, C1) dropped, Unicode white space trimmed, cut to
// `limit` characters, trimmed again. Invalid UTF-8 reads as U+FFFD.
std::string clean_text(std::string_view text, size_t limit);

// The usual port of "ssh", "telnet" and "rlogin" (ASCII case ignored); 0
// for anything else.
uint16_t default_port(std::string_view protocol);

}  // namespace kestrove
