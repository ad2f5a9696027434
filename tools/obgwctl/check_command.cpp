// obgwctl check: reads the gateway's configuration key and what the gateway opens besides (the certificate
// store, the registration database) and prints each problem on one line, before the gateway meets it.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/json_value.h"
#include "config/config_store.h"
#include "config/gateway_settings.h"
#include "config/registry_key.h"
#include "config/settings_table.h"
#include "gateway/relay_ports.h"
#include "platform/devices/device_list.h"
#include "platform/os/registry_hive.h"
#include "platform/os/system_root.h"
#include "registration/obpsdb.h"
#include "service/status_server.h"
#include "tools/obgwctl/commands.h"

namespace obgw::ctl {

namespace {

// Gathers problems from several independent checks into one list of lines, prints them, and
// returns 1 if there are any. RunCheckCommand opens the configuration key and checks its values,
// then goes on to the certificate store, the registration database and any running gateway, even
// when the key could not be opened. The helpers append to the shared list and stay silent when
// they find nothing. What --relay-ports asks for is kept in a second list, which does not affect
// the exit status.
constexpr char kDefaultKey[] = "HKEY_LOCAL_MACHINE\\Software\\obgw";

void PrintHelp() {
  std::printf(
      "Usage: obgwctl check [KEY]\n"
      "\n"
      "Checks the gateway's configuration key (default %s) as the gateway will\n"
      "read it, and prints each problem on one line:\n"
      "  - a value that does not fit its form or bounds, and what the gateway uses instead;\n"
      "  - a required parameter that is missing;\n"
      "  - a name that is no parameter, with the nearest known name;\n"
      "  - a scrambled parameter stored plain;\n"
      "  - a key that cannot be opened, an unreadable certificate store or registration database.\n"
      "  - when a gateway runs: a router whose internet address clients cannot reach (not\n"
      "    public, or not the one the presence service sees), as \"obgwctl status\" says;\n"
      "    and each setting changed since it started that only a restart applies (a reload,\n"
      "    systemctl reload, applies the others).\n"
      "KEY is written as for 'obgwctl reg' (HKLM and the other abbreviations are accepted; obgw's\n"
      "/RegRoot= needs the root written in full). docs/configuration.md lists every parameter.\n"
      "\n"
      "  --relay-ports  also list the local ports the relay may reach now and why: the media\n"
      "                 servers an SSDP search finds, sent as the gateway sends it (from\n"
      "                 \"DeviceDiscoveryInterface\", waiting \"DeviceDiscoveryWait\" for the\n"
      "                 answers), and the ports of \"RelayAllowedPorts\".\n"
      "\n"
      "Exit status: 0 nothing to report, 1 problems found, 2 usage.\n",
      kDefaultKey);
}

// Has to be called before anything else can change errno, so callers use it directly after the
// call that failed.
std::string ErrnoText() { return std::strerror(errno); }

// A folder the gateway reads: it must be listable, and so must what it holds.
void CheckFolder(const std::string& what, const std::string& path, std::vector<std::string>& lines) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) {
    // A folder that does not exist is no problem and adds no line; other failures, such as missing
    // permission, do.
    if (errno != ENOENT) {
      lines.push_back(what + " " + path + ": cannot be read: " + ErrnoText());
    }
    return;
  }
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    // "." and ".." would make the recursion endless. The lock file is passed over, so its
    // permissions are not reported.
    if (name == "." || name == ".." || name == ".lock") {
      continue;
    }
    std::string child = path;
    child.append("/").append(name);
    struct stat st {};
    // lstat does not follow symbolic links. A link is then neither a directory nor a regular file
    // below and is passed over, so a link back to a parent folder cannot cause a loop.
    if (::lstat(child.c_str(), &st) != 0) {
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      CheckFolder(what, child, lines);
    } else if (S_ISREG(st.st_mode) && ::access(child.c_str(), R_OK) != 0) {
      std::string line = what;
      line.append(" ").append(child).append(": cannot be read: ").append(ErrnoText());
      lines.push_back(std::move(line));
    }
  }
  ::closedir(dir);
}

// As root, the files must also be the service account's: the service does not run as root.
void CheckOwner(const std::string& what, const std::string& path, std::vector<std::string>& lines) {
  struct stat rootInfo {};
  struct stat info {};
  // The owner of the system root stands for the service account. Nothing can be compared when the
  // caller is not root, when root itself owns that folder, or when either path cannot be examined.
  if (::geteuid() != 0 || ::stat(SystemRoot().c_str(), &rootInfo) != 0 || rootInfo.st_uid == 0 ||
      ::stat(path.c_str(), &info) != 0) {
    return;
  }
  // Another owner is acceptable if everyone may read the file, or if its group is the root
  // folder's group and may read it. With a root folder owned by 998:998, a file of 0:0 with mode
  // 0600 is reported, while 0:998 with mode 0640 or 0:0 with mode 0644 is not.
  if (info.st_uid != rootInfo.st_uid && (info.st_mode & S_IROTH) == 0 &&
      !(info.st_gid == rootInfo.st_gid && (info.st_mode & S_IRGRP) != 0)) {
    lines.push_back(what + " " + path + ": the service's user (uid " + std::to_string(rootInfo.st_uid) +
                    ") cannot read it; give it back with chown -R " + std::to_string(rootInfo.st_uid) + ":" +
                    std::to_string(rootInfo.st_gid) + " " + SystemRoot());
  }
}

// What the relay may reach now, as the gateway decides it: the setting's
// ports and the media servers that answer a search. keyPath has its root
// written in full.
std::vector<std::string> RelayPortLines(const std::vector<RegistryValue>& values,
                                        const std::string& keyPath) {
  std::vector<std::string> out;
  std::string setting;
  // Names are compared without regard to case. A value that is empty or has no text form leaves
  // setting empty, which is reported below as not set.
  for (const RegistryValue& value : values) {
    SharedString text;
    if (strcasecmp(value.name.c_str(), "RelayAllowedPorts") == 0 && ValueText(value, text) &&
        !text.isEmpty()) {
      setting = text.c_str();
    }
  }
  // Read as the relay reads it (the settings table's rule).
  const SettingReading reading = ParseSetting(*FindSetting("RelayAllowedPorts"), setting.c_str());
  PortList ports;
  // ports is filled by parse() inside the second condition, and parse() runs only if the table's
  // rule accepted the setting. The last branch can therefore rely on ports being complete.
  if (setting.empty()) {
    out.emplace_back("relay ports: \"RelayAllowedPorts\" is not set");
  } else if (reading.outcome != SettingOutcome::kUsed || !ports.parse(reading.text)) {
    out.emplace_back("relay ports: \"RelayAllowedPorts\" is malformed and adds no port");
  } else {
    out.push_back(std::string("relay ports: ") + (ports.everyPort() ? "every port" : ports.text()) +
                  " (\"RelayAllowedPorts\")");
  }
  // The search goes where the gateway's goes: a media server that answers
  // only on the configured interface is found there and nowhere else.
  const SharedString configurationKey(keyPath.c_str());
  ConfigStore config(configurationKey);
  const GatewaySettings settings = GatewaySettings::Read(config);
  // The wait and the interface are not arguments of the search, so both have to be set before
  // FetchLocalDeviceList is called.
  SetDeviceDiscoveryWait(settings.deviceDiscoveryWaitMs);
  SetDeviceDiscoveryInterface(settings.deviceDiscoveryInterface);
  std::string list;
  // A failed search still returns the lines gathered so far, so the ports that come from the
  // setting are shown anyway.
  if (!FetchLocalDeviceList(list)) {
    out.emplace_back("relay ports: the search for media servers failed");
    return out;
  }
  // The set gives each port once and in ascending order, even when several devices share a port.
  const std::set<std::uint16_t> found = DeviceListPorts(list);
  if (found.empty()) {
    out.emplace_back("relay ports: no media server answered the search");
  }
  for (const std::uint16_t port : found) {
    out.push_back("relay ports: " + std::to_string(port) + " (a media server on this PC)");
  }
  return out;
}

// What a running gateway found that keeps clients on the internet out (its
// status socket says; nothing when none runs): the same words as its
// warning event and "obgwctl status".
void RunningGatewayLines(std::vector<std::string>& lines) {
  // A status folder that cannot be opened is taken as no running gateway and adds no line.
  DIR* dir = ::opendir(StatusSocketFolder().c_str());
  if (dir == nullptr) {
    return;
  }
  std::vector<std::string> sockets;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    // The length test also protects the subtraction: for a name shorter than 5 characters, size()
    // - 5 would wrap around and compare would throw. A file named just ".sock" is not taken
    // either.
    if (name.size() > 5 && name.compare(name.size() - 5, 5, ".sock") == 0) {
      sockets.push_back(StatusSocketFolder() + "/" + name);
    }
  }
  ::closedir(dir);
  // The paths are collected first, so the folder is already closed while the gateways are being
  // asked, one after another.
  for (const std::string& path : sockets) {
    std::string document;
    std::string error;
    JsonValue status;
    // A socket that does not answer, or answers with something other than a JSON object, is
    // skipped without a line, and the remaining sockets are still asked.
    if (!ReadStatusDocument(path, document, error) || !JsonValue::Parse(document, status) ||
        !status.isObject()) {
      continue;
    }
    // The gateway's text is passed on as it stands; a reachability that is absent or not a string
    // means there is nothing to report.
    if (status["router"]["reachability"].isString()) {
      lines.push_back("router (the running gateway " + status["service"].text() +
                      "): " + status["router"]["reachability"].text());
    }
    // A reload (systemctl reload) applies only some settings; these wait for the next start.
    for (const JsonValue& name : status["awaitingRestart"].items()) {
      lines.push_back(name.text() + ": changed since the running gateway " + status["service"].text() +
                      " started; a reload does not apply it, a restart does (systemctl restart)");
    }
  }
}

}  // namespace

// argv starts at the first argument after "check". Usage errors return 2 at once, before any check
// runs, while problems are collected so that one run shows them all.
int RunCheckCommand(int argc, char** argv) {
  std::string keyText = kDefaultKey;
  int positional = 0;
  bool relayPorts = false;
  for (int i = 0; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      PrintHelp();
      return 0;
    }
    if (arg == "--relay-ports") {
      relayPorts = true;
      continue;
    }
    if (!arg.empty() && arg[0] == '-') {
      (void)std::fprintf(stderr, "obgwctl check: unknown option %s\nUsage: obgwctl check [KEY]\n",
                         arg.c_str());
      return 2;
    }
    // Only one KEY is accepted; a second positional argument is a usage error rather than a
    // replacement for the first.
    if (++positional > 1) {
      (void)std::fprintf(stderr, "Usage: obgwctl check [KEY]\n");
      return 2;
    }
    keyText = arg;
  }
  // Trailing backslashes are dropped, so "HKLM\Software\obgw\" and "HKLM\Software\obgw" name the
  // same key in the lookup and in the messages.
  while (!keyText.empty() && keyText.back() == '\\') {
    keyText.pop_back();
  }

  std::vector<std::string> lines;
  // Not problems: what --relay-ports asked to see, printed after them.
  std::vector<std::string> info;
  RegistryRoot root = RegistryRoot::HKEY_LOCAL_MACHINE;
  std::string subkey;
  RegistryKey key;
  // SplitKeyPath fills root and subkey, which the steps below use to rebuild the path with
  // RootName instead of the root as it was typed.
  if (!SplitKeyPath(keyText, root, subkey)) {
    lines.push_back(keyText + ": does not begin with a root key such as HKEY_LOCAL_MACHINE\\");
  } else if (!key.Open((std::string(RootName(root)) + "\\" + subkey).c_str(), true)) {
    lines.push_back(keyText + ": the key cannot be opened: " + key.LastError());
  } else {
    std::vector<std::string> subkeys;
    std::vector<RegistryValue> values;
    if (!key.List(subkeys, values)) {
      lines.push_back(keyText + ": the key cannot be read: " + key.LastError());
    } else {
      // The lines are moved out of the temporary vector that CheckSettingValues returns, which the
      // range loop keeps alive until it ends.
      for (std::string& line : CheckSettingValues(values, keyText)) {
        lines.push_back(std::move(line));
      }
      if (relayPorts) {
        info = RelayPortLines(values, std::string(RootName(root)) + "\\" + subkey);
      }
    }
    // One hive file holds a whole root, so its name comes from the root alone: for
    // HKEY_LOCAL_MACHINE it is registry/HKEY_LOCAL_MACHINE.reg. Its owner is checked even when
    // listing the key failed.
    const std::string hive = SystemPath(std::string("registry/") + RootName(root) + ".reg");
    CheckOwner("registry hive", hive, lines);
  }

  const std::string certStore = SystemPath("certstore");
  CheckFolder("certificate store", certStore, lines);
  CheckOwner("certificate store", certStore, lines);

  const std::string database = Obpsdb().FilePath();
  // Opened only to learn whether it can be read, and closed again at once. Without O_CREAT a
  // missing database is not created, and its absence is not reported.
  const int fd = ::open(database.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ::close(fd);
    CheckOwner("registration database", database, lines);
  } else if (errno != ENOENT) {
    lines.push_back("registration database " + database + ": cannot be read: " + ErrnoText());
  }

  RunningGatewayLines(lines);

  for (const auto& line : lines) {
    std::printf("%s\n", line.c_str());
  }
  // Tests only the problems, so this line can appear together with the relay ports printed after
  // it.
  if (lines.empty()) {
    std::printf("%s: no problems found\n", keyText.c_str());
  }
  for (const auto& line : info) {
    std::printf("%s\n", line.c_str());
  }
  // info is left out on purpose: a run with --relay-ports and no problems still returns 0.
  return lines.empty() ? 0 : 1;
}

}  // namespace obgw::ctl
