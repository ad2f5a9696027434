// What the firewall code reads from and writes to nftables, kept apart from
// running the programs so that it can be tested on listings: the input filter
// chains of a ruleset, when one of them blocks an address, the tag that marks
// our openings, and the commands that add and remove them.
//
// An opening is named by a local IPv4 address and lets in IPv6 as well, since
// the listener takes both on one socket: in an ip chain one rule for the
// IPv4 address, in an ip6 chain one rule for the port on any IPv6 address
// (those come and go with router advertisements and privacy addresses), in
// an inet chain both. Every rule of an opening carries the same tag, so that
// closing it finds them all.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace obgw {

struct FirewallRule {
  std::uint64_t handle = 0;
  std::string comment;
  // "accept", "drop", "reject", "jump", "goto", "return", or empty.
  std::string verdict;
  // Conditions of the rule (match expressions, iptables matches).
  int conditions = 0;
  // Interface names of an iifname/iif condition when that is the only one.
  std::vector<std::string> inputInterfaces;
};

struct FirewallChain {
  std::string family;  // "ip", "ip6" or "inet"
  std::string table;
  std::string name;
  std::string policy;  // "accept" or "drop"
  // Written by iptables-nft: changed through iptables, whose comments nft
  // cannot show.
  bool iptablesManaged = false;
  std::vector<FirewallRule> rules;
};

// The input filter base chains of families ip, ip6 and inet from "nft -j
// list ruleset"; warnings is what nft printed on stderr, where it names the tables
// that iptables-nft manages. False when the listing is not valid.
bool ParseInputChains(std::string_view listing, std::string_view warnings,
                      std::vector<FirewallChain>& chains);

// True when the chain would drop traffic that arrives on interfaceName: its
// policy is drop or its last rule drops or rejects unconditionally, and no
// rule accepts everything from that interface.
bool ChainBlocks(const FirewallChain& chain, const std::string& interfaceName);

// The comment that marks an opening of ours: "obgw tcp 192.0.2.7:59392 Media
// Gateway 59392". The description loses quotes, backslashes and control
// characters and is cut so that the whole tag fits in 128 bytes.
struct OpeningTag {
  std::string protocol;  // "tcp" or "udp"
  std::string address;
  int port = 0;
  std::string description;
};
std::string MakeOpeningTag(const OpeningTag& tag);
bool ParseOpeningTag(std::string_view comment, OpeningTag& tag);

// nft JSON commands. The opening's rules for the chain's family (two for an
// inet chain) go in as one batch.
std::string NftInsertOpening(const FirewallChain& chain, const OpeningTag& tag);
std::string NftDeleteRule(const FirewallChain& chain, std::uint64_t handle);

// The comments of the rules of one chain in "iptables -S CHAIN" output, in order.
std::vector<std::string> IptablesComments(std::string_view listing);
// The program that changes a chain managed by iptables-nft: "ip6tables" for
// family ip6, else "iptables".
std::string IptablesProgram(const FirewallChain& chain);
// Its arguments that insert (insert true) or delete the opening's rule.
std::vector<std::string> IptablesOpening(const FirewallChain& chain, const OpeningTag& tag, bool insert);

}  // namespace obgw
