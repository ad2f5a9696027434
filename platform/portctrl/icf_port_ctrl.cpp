/*
 * Opens, finds and closes ports in the host firewall by running nft, iptables and ip6tables. No
 * ruleset is kept between calls: ReadInputChains lists it afresh, and the tags in the rule
 * comments are the record of what is open. init has to succeed before the port calls, since it
 * sets the address that goes into the tags and the interface that ChainBlocks checks; the static
 * ReadInputChains and Sweep do without it. FailureAnswer turns a failed program into a kFirewall
 * code.
 */
#include "platform/portctrl/icf_port_ctrl.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstdio>

#include "common/run_program.h"

namespace obgw {

namespace {

// The answer for a program that failed, from what it printed.
int FailureAnswer(const ProgramResult& result) {
  if (result.startError == ENOENT) {
    return kFirewallUnavailable;
  }
  if (result.startError != 0) {
    return kFirewallCommandFailed;
  }
  const std::string& err = result.err;
  // The reason is read from the system's error texts, here those of EPERM and EACCES, and below
  // those of EPROTONOSUPPORT and EAFNOSUPPORT.
  if (err.find("Operation not permitted") != std::string::npos ||
      err.find("Permission denied") != std::string::npos) {
    return kFirewallPermissionDenied;
  }
  if (err.find("Protocol not supported") != std::string::npos ||
      err.find("Address family not supported") != std::string::npos) {
    return kFirewallUnavailable;
  }
  return kFirewallCommandFailed;
}

int Run(const std::vector<std::string>& arguments) {
  const ProgramResult result = RunProgram(arguments);
  return result.status == 0 ? kPortCtrlOk : FailureAnswer(result);
}

// iptables-nft keeps its comments where nft cannot show them; "iptables -S"
// lists the rules in the same order, so they are matched by position.
void FillIptablesComments(FirewallChain& chain) {
  const ProgramResult result =
      RunProgram({IptablesProgram(chain), "-w", "5", "-t", chain.table, "-S", chain.name});
  if (result.status != 0) {
    // RemoveRule and InsertOpening choose their program by this flag, so clearing it sends the
    // chain's later changes through nft.
    if (result.startError == ENOENT) {
      chain.iptablesManaged = false;  // no iptables program: nft has to do
    }
    return;
  }
  const std::vector<std::string> comments = IptablesComments(result.out);
  // With differing counts the positions no longer pair up, and a tag put on the wrong rule could
  // get that rule removed.
  if (comments.size() != chain.rules.size()) {
    return;  // changed between the two listings; the next call sees it right
  }
  for (size_t i = 0; i < comments.size(); ++i) {
    chain.rules[i].comment = comments[i];
  }
}

// tag must be the one parsed from this rule, not the one searched for: iptables compares the whole
// comment, description included, while nft needs only the handle.
int RemoveRule(const FirewallChain& chain, const FirewallRule& rule, const OpeningTag& tag) {
  if (chain.iptablesManaged) {
    return Run(IptablesOpening(chain, tag, false));
  }
  return Run({"nft", "-j", NftDeleteRule(chain, rule.handle)});
}

int InsertOpening(const FirewallChain& chain, const OpeningTag& tag) {
  if (chain.iptablesManaged) {
    return Run(IptablesOpening(chain, tag, true));
  }
  return Run({"nft", "-j", NftInsertOpening(chain, tag)});
}

// The description is left out, so an opening is found whatever text it was given.
bool Matches(const OpeningTag& found, const OpeningTag& wanted) {
  return found.protocol == wanted.protocol && found.address == wanted.address && found.port == wanted.port;
}

std::string ChainName(const FirewallChain& chain) {
  return chain.family + " " + chain.table + " " + chain.name;
}

// Removes our openings for wanted (every one when wanted is null) from the
// chains; the first failure is the answer.
int RemoveOpenings(const std::vector<FirewallChain>& chains, const OpeningTag* wanted, int& removed) {
  int answer = kPortCtrlOk;
  // A failure does not stop the loop: if the second of three rules fails, removed grows by 2 and
  // the answer is the second rule's code. Finding nothing to remove is kPortCtrlOk.
  for (const auto& chain : chains) {
    for (const auto& rule : chain.rules) {
      OpeningTag tag;
      if (!ParseOpeningTag(rule.comment, tag) || (wanted != nullptr && !Matches(tag, *wanted))) {
        continue;
      }
      const int result = RemoveRule(chain, rule, tag);
      if (result == kPortCtrlOk) {
        ++removed;
      } else if (answer == kPortCtrlOk) {
        answer = result;
      }
    }
  }
  return answer;
}

}  // namespace

int IcfPortCtrl::ReadInputChains(std::vector<FirewallChain>& chains) {
  chains.clear();
  const ProgramResult result = RunProgram({"nft", "-j", "list", "ruleset"});
  if (result.status != 0) {
    return FailureAnswer(result);
  }
  // stderr matters even when nft succeeds, because it carries the warnings that mark iptables-nft
  // tables.
  if (!ParseInputChains(result.out, result.err, chains)) {
    return kFirewallBadListing;
  }
  for (auto& chain : chains) {
    if (chain.iptablesManaged) {
      FillIptablesComments(chain);
    }
  }
  return kPortCtrlOk;
}

int IcfPortCtrl::Sweep(int& removed) {
  removed = 0;
  std::vector<FirewallChain> chains;
  const int answer = ReadInputChains(chains);
  if (answer != kPortCtrlOk) {
    return answer;
  }
  return RemoveOpenings(chains, nullptr, removed);
}

int IcfPortCtrl::init(const char* address) {
  // Cleared first, so that after a failed init the port calls answer kFirewallNotInitialized, even
  // if an earlier init succeeded.
  initialized_ = false;
  interface_.clear();
  in_addr wanted{};
  if (address == nullptr || inet_pton(AF_INET, address, &wanted) != 1) {
    return kFirewallInvalidAddress;
  }
  address_ = address;
  ifaddrs* list = nullptr;
  // It is no error if getifaddrs fails or no interface holds the address: interface_ stays empty,
  // and ChainBlocks then makes no exception for accept rules.
  if (getifaddrs(&list) == 0) {
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
      if (entry->ifa_addr != nullptr && entry->ifa_addr->sa_family == AF_INET &&
          reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr == wanted.s_addr) {
        interface_ = entry->ifa_name;
        break;
      }
    }
    freeifaddrs(list);
  }
  initialized_ = true;
  return kPortCtrlOk;
}

int IcfPortCtrl::isExist(bool& active) {
  active = false;
  if (!initialized_) {
    return kFirewallNotInitialized;
  }
  std::vector<FirewallChain> chains;
  const int answer = ReadInputChains(chains);
  if (answer != kPortCtrlOk) {
    return answer;
  }
  for (const auto& chain : chains) {
    if (ChainBlocks(chain, interface_)) {
      active = true;
      break;
    }
  }
  return kPortCtrlOk;
}

// An absent opening is not a failure: exists stays false and the answer is kPortCtrlOk.
// description and chain may be null; otherwise each must point to kPortCtrlTextSize bytes, which
// are written only when an opening is found and cut longer text.
int IcfPortCtrl::isExistPort(bool& exists, bool& ours, char*& description, char*& chain, int port, bool tcp) {
  exists = false;
  ours = false;
  if (!initialized_) {
    return kFirewallNotInitialized;
  }
  if (port < 1 || port > 65535) {
    return kFirewallInvalidArgument;
  }
  std::vector<FirewallChain> chains;
  const int answer = ReadInputChains(chains);
  if (answer != kPortCtrlOk) {
    return answer;
  }
  const OpeningTag wanted{tcp ? "tcp" : "udp", address_, port, ""};
  for (const auto& found : chains) {
    for (const auto& rule : found.rules) {
      OpeningTag tag;
      if (ParseOpeningTag(rule.comment, tag) && Matches(tag, wanted)) {
        exists = true;
        ours = true;
        if (description != nullptr) {
          static_cast<void>(std::snprintf(description, kPortCtrlTextSize, "%s", tag.description.c_str()));
        }
        if (chain != nullptr) {
          static_cast<void>(std::snprintf(chain, kPortCtrlTextSize, "%s", ChainName(found).c_str()));
        }
        return kPortCtrlOk;
      }
    }
  }
  return kPortCtrlOk;
}

int IcfPortCtrl::openPort(int port, const char* description, bool tcp, bool overwrite) {
  if (!initialized_) {
    return kFirewallNotInitialized;
  }
  if (port < 1 || port > 65535) {
    return kFirewallInvalidArgument;
  }
  std::vector<FirewallChain> chains;
  int answer = ReadInputChains(chains);
  if (answer != kPortCtrlOk) {
    return answer;
  }
  const OpeningTag opening{tcp ? "tcp" : "udp", address_, port, description != nullptr ? description : ""};
  std::vector<FirewallChain> blocking;
  std::vector<FirewallChain> stale;  // our earlier openings of the same port
  for (auto& chain : chains) {
    // A chain that does not block gets no rule, so if none blocks, the call succeeds without
    // changing anything.
    if (!ChainBlocks(chain, interface_)) {
      continue;
    }
    // The copy keeps the family, table, name and iptablesManaged that RemoveRule needs, with the
    // rules narrowed to this port's openings. It has to be filled before chain is moved into
    // blocking.
    FirewallChain earlier = chain;
    earlier.rules.clear();
    for (const auto& rule : chain.rules) {
      OpeningTag tag;
      if (ParseOpeningTag(rule.comment, tag) && Matches(tag, opening)) {
        earlier.rules.push_back(rule);
      }
    }
    if (!earlier.rules.empty()) {
      stale.push_back(std::move(earlier));
    }
    blocking.push_back(std::move(chain));
  }
  if (!stale.empty()) {
    // Nothing has been changed up to here, so this answer leaves the firewall as it was.
    if (!overwrite) {
      return kFirewallAlreadyOpen;
    }
    int removed = 0;
    answer = RemoveOpenings(stale, &opening, removed);
    if (answer != kPortCtrlOk) {
      return answer;
    }
  }
  // Chains done before a failure keep their new rule, which closePort can find by its tag.
  for (const auto& chain : blocking) {
    answer = InsertOpening(chain, opening);
    if (answer != kPortCtrlOk) {
      return answer;
    }
  }
  return kPortCtrlOk;
}

int IcfPortCtrl::closePort(int port, bool tcp) {
  if (!initialized_) {
    return kFirewallNotInitialized;
  }
  if (port < 1 || port > 65535) {
    return kFirewallInvalidArgument;
  }
  std::vector<FirewallChain> chains;
  const int answer = ReadInputChains(chains);
  if (answer != kPortCtrlOk) {
    return answer;
  }
  // Every input chain is searched, not just the blocking ones, because a chain may have stopped
  // blocking since the port was opened.
  const OpeningTag wanted{tcp ? "tcp" : "udp", address_, port, ""};
  int removed = 0;
  return RemoveOpenings(chains, &wanted, removed);
}

}  // namespace obgw
