/*
 * Builds the unit as one string, working on text alone: no file is read and no link is followed.
 * Both public quoting functions share one escaper and differ only in how it treats a dollar sign.
 * The input decides the ExecStart, User, ReadWritePaths and ProtectHome lines; the rest is fixed.
 * Control characters pass through the quoting unchanged, and a line break would start a new
 * directive, so a caller refuses such paths first, as service_command does.
 */
#include "server/service_unit.hpp"

namespace kestrove {

namespace fs = std::filesystem;

namespace {

// The outer quotes keep spaces inside one word. Input is taken as raw text, so `/srv/50% off`
// gives `"/srv/50%% off"`, and quoting a result again would escape it twice.
std::string quoted(std::string_view arg, bool dollars) {
  std::string out = "\"";
  for (char c : arg) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '%': out += "%%"; break;   // unit specifiers
      // On a command line `$$` reads back as one dollar; in a path list both would stay and name
      // another folder.
      case '$':                       // environment variables, where they expand
        out += dollars ? "$$" : "$";
        break;
      default: out += c;
    }
  }
  return out + "\"";
}

// The slash test matches whole path components: `/home/ann` is under `/home`, `/homes` is not.
// Normalizing first turns `/srv/../home/ann` into `/home/ann`.
bool under(const fs::path& path, std::string_view top) {
  const std::string p = path.lexically_normal().string();
  return p == top || (p.size() > top.size() && p.compare(0, top.size(), top) == 0 && p[top.size()] == '/');
}

// Home folders are hidden from the service unless the program or the BBS
// folder lives in one (a build in a clone, a board in the sysop's home):
// then they are read-only, the BBS folder still writable.
bool in_a_home(const fs::path& p) { return under(p, "/home") || under(p, "/root") || under(p, "/run/user"); }

}  // namespace

std::string systemd_quote(std::string_view arg) { return quoted(arg, true); }

std::string systemd_path_quote(std::string_view path) { return quoted(path, false); }

std::string service_unit_text(const fs::path& exe, const fs::path& folder, std::string_view user) {
  std::string exec = systemd_quote(exe.string()) + " " + systemd_quote("service-run") + " " + systemd_quote("-d") +
                     " " + systemd_quote(folder.string());
  std::string text =
      "[Unit]\n"
      "Description=KestroveBBS\n"
      "Wants=network-online.target\n"
      "After=network-online.target\n"
      "\n"
      "[Service]\n"
      "Type=simple\n"
      "ExecStart=" + exec + "\n";
  // Without a User line systemd runs a system service as root.
  if (!user.empty()) text += "User=" + std::string(user) + "\n";
  // One path in a home is enough for "read-only": with "yes" a program or folder there could not
  // be reached at all. On a stop, systemd sends the SIGTERM that service_run waits for and kills
  // what is left after ten seconds.
  text +=
      "Environment=NO_COLOR=1\n"
      "Restart=on-failure\n"
      "RestartSec=5\n"
      "TimeoutStopSec=10\n"
      "# Telnet's port 23 without root, and nothing else of root's.\n"
      "AmbientCapabilities=CAP_NET_BIND_SERVICE\n"
      "CapabilityBoundingSet=CAP_NET_BIND_SERVICE\n"
      "NoNewPrivileges=yes\n"
      "# Only the BBS folder is written. A settings path outside it (a door's\n"
      "# folder, an inbound) goes on ReadWritePaths= with systemctl edit.\n"
      "ProtectSystem=strict\n"
      "ReadWritePaths=" + systemd_path_quote(folder.string()) + "\n"
      "ProtectHome=" + std::string(in_a_home(folder) || in_a_home(exe) ? "read-only" : "yes") + "\n"
      "PrivateTmp=yes\n"
      "PrivateDevices=yes\n"
      "ProtectKernelTunables=yes\n"
      "ProtectKernelModules=yes\n"
      "ProtectKernelLogs=yes\n"
      "ProtectControlGroups=yes\n"
      "ProtectClock=yes\n"
      "ProtectHostname=yes\n"
      "RestrictSUIDSGID=yes\n"
      "RestrictRealtime=yes\n"
      "RestrictNamespaces=yes\n"
      "LockPersonality=yes\n"
      "# What the board writes (the database, logs, uploads) is not for\n"
      "# every user of the machine.\n"
      "UMask=0027\n"
      "ProtectProc=invisible\n"
      "# The listeners, the mailer and the doors' connections need only these.\n"
      "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX\n"
      "SystemCallArchitectures=native\n"
      "# Doors and DOSBox run under the same filter; a call outside it fails\n"
      "# with EPERM instead of ending the process.\n"
      "SystemCallFilter=@system-service\n"
      "SystemCallErrorNumber=EPERM\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n";
  return text;
}

}  // namespace kestrove
