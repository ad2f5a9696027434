/*
 * Turns nftables and iptables listings into chains and rules, judges whether a chain blocks an
 * interface, and builds the commands that add or remove an opening. ParseInputChains collects the
 * chains and attaches the rules, which ReadRule reduces to the verdict, condition count and
 * interface names that ChainBlocks works from. MakeOpeningTag and ParseOpeningTag write and read
 * the comment by which a rule is recognised later. The functions run no program and share no
 * state.
 */
#include "platform/portctrl/firewall_ruleset.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>

#include "common/json_value.h"

namespace obgw {

namespace {

constexpr std::string_view kTagPrefix = "obgw ";
constexpr size_t kMaxTagLength = 128;  // nft's limit for a rule comment

// nft writes a single name as a string and several as a set: "eth0" adds one name,
// {"set":["eth0","eth1"]} adds two.
void ReadInterfaceNames(const JsonValue& right, std::vector<std::string>& names) {
  if (right.isString()) {
    names.push_back(right.text());
    return;
  }
  for (const auto& item : right["set"].items()) {
    if (item.isString()) {
      names.push_back(item.text());
    }
  }
}

// Expressions other than matches, xt entries and verdicts change nothing, so "counter drop" still
// has zero conditions. usesIptables is only ever set to true here; the caller must start it as
// false.
FirewallRule ReadRule(const JsonValue& rule, bool& usesIptables) {
  FirewallRule result;
  result.handle = static_cast<std::uint64_t>(rule["handle"].number());
  result.comment = rule["comment"].text();
  std::vector<std::string> interfaces;
  bool onlyInterface = true;
  for (const auto& expression : rule["expr"].items()) {
    for (const auto& [name, body] : expression.members()) {
      if (name == "match") {
        ++result.conditions;
        const std::string& key = body["left"]["meta"]["key"].text();
        // Only equality counts. A test such as iifname != "lo" goes to the else branch, because
        // the name it lists is the one it does not cover.
        if ((key == "iifname" || key == "iif") && body["op"].text() == "==") {
          ReadInterfaceNames(body["right"], interfaces);
        } else {
          onlyInterface = false;
        }
      } else if (name == "xt") {
        usesIptables = true;
        const std::string& target = body["name"].text();
        // What an iptables match tests is not looked at, so it counts as a condition that may
        // narrow the rule and rules out inputInterfaces.
        if (body["type"].text() == "match") {
          ++result.conditions;
          onlyInterface = false;
        } else if (target == "REJECT") {
          result.verdict = "reject";
        } else if (target == "DROP" || target == "ACCEPT") {
          result.verdict = target == "DROP" ? "drop" : "accept";
        }
      } else if (name == "accept" || name == "drop" || name == "reject" || name == "jump" || name == "goto" ||
                 name == "return") {
        result.verdict = name;
      }
    }
  }
  // Names are kept only if nothing else narrows the rule: iifname "eth0" accept keeps eth0, while
  // iifname "eth0" tcp dport 22 accept keeps none, since it does not accept everything from eth0.
  if (result.conditions > 0 && onlyInterface) {
    result.inputInterfaces = std::move(interfaces);
  }
  return result;
}

bool IsTableManagedByIptables(std::string_view warnings, const std::string& family,
                              const std::string& table) {
  // nft warns "table ip filter is managed by iptables-nft, do not touch!"
  const std::string marker = "table " + family + " " + table + " is managed by iptables-nft";
  return warnings.find(marker) != std::string_view::npos;
}

std::string CleanDescription(std::string_view description, size_t room) {
  std::string clean;
  for (const char c : description) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f || c == '"' || c == '\\') {
      continue;
    }
    clean += c;
  }
  if (clean.size() > room) {
    // Sizes are in bytes. With room 5, "abcdé" takes 6 bytes and clean[5] is the second byte of é,
    // so cut steps back to 4 and "abcd" remains.
    size_t cut = room;
    // Never leave half of a UTF-8 sequence behind.
    while (cut > 0 && (static_cast<unsigned char>(clean[cut]) & 0xc0) == 0x80) {
      --cut;
    }
    clean.resize(cut);
  }
  return clean;
}

}  // namespace

// Relies on the listing naming a chain before its rules: a rule whose chain has not been collected
// is dropped. chains is emptied first, so it is also empty when the answer is false.
bool ParseInputChains(std::string_view listing, std::string_view warnings,
                      std::vector<FirewallChain>& chains) {
  chains.clear();
  JsonValue document;
  if (!JsonValue::Parse(listing, document) || !document["nftables"].isArray()) {
    return false;
  }
  // Parallel to chains by index, so both must grow together.
  std::vector<bool> usesIptables;
  for (const auto& entry : document["nftables"].items()) {
    const JsonValue& chain = entry["chain"];
    if (chain.isObject()) {
      const std::string& family = chain["family"].text();
      if ((family == "ip" || family == "ip6" || family == "inet") && chain["hook"].text() == "input" &&
          chain["type"].text() == "filter") {
        FirewallChain found;
        found.family = family;
        found.table = chain["table"].text();
        found.name = chain["name"].text();
        found.policy = chain["policy"].isString() ? chain["policy"].text() : "accept";
        found.iptablesManaged = IsTableManagedByIptables(warnings, found.family, found.table);
        chains.push_back(std::move(found));
        usesIptables.push_back(false);
      }
      continue;
    }
    const JsonValue& rule = entry["rule"];
    if (!rule.isObject()) {
      continue;
    }
    for (size_t i = 0; i < chains.size(); ++i) {
      if (chains[i].family == rule["family"].text() && chains[i].table == rule["table"].text() &&
          chains[i].name == rule["chain"].text()) {
        bool iptables = false;
        chains[i].rules.push_back(ReadRule(rule, iptables));
        usesIptables[i] = usesIptables[i] || iptables;
        break;
      }
    }
  }
  for (size_t i = 0; i < chains.size(); ++i) {
    // Older nft versions do not warn; a rule with iptables expressions tells as well.
    chains[i].iptablesManaged = chains[i].iptablesManaged || usesIptables[i];
  }
  return true;
}

bool ChainBlocks(const FirewallChain& chain, const std::string& interfaceName) {
  bool blocks = chain.policy == "drop";
  if (!blocks && !chain.rules.empty()) {
    // A last rule that drops under a condition, say for one port, does not count, since other
    // traffic gets past it to the policy.
    const FirewallRule& last = chain.rules.back();
    blocks = last.conditions == 0 && (last.verdict == "drop" || last.verdict == "reject");
  }
  if (!blocks) {
    return false;
  }
  // Without a known interface no accept rule can be tied to it, so the chain stays blocking.
  if (interfaceName.empty()) {
    return true;
  }
  for (const auto& rule : chain.rules) {
    if (rule.verdict == "accept" && std::find(rule.inputInterfaces.begin(), rule.inputInterfaces.end(),
                                              interfaceName) != rule.inputInterfaces.end()) {
      return false;
    }
  }
  return true;
}

std::string MakeOpeningTag(const OpeningTag& tag) {
  std::string text =
      std::string(kTagPrefix) + tag.protocol + " " + tag.address + ":" + std::to_string(tag.port);
  if (text.size() + 1 < kMaxTagLength) {
    const std::string description = CleanDescription(tag.description, kMaxTagLength - text.size() - 1);
    if (!description.empty()) {
      text += " " + description;
    }
  }
  return text;
}

// Writes tag only after every check has passed, so a false answer leaves it untouched.
bool ParseOpeningTag(std::string_view comment, OpeningTag& tag) {
  if (comment.substr(0, kTagPrefix.size()) != kTagPrefix) {
    return false;
  }
  comment.remove_prefix(kTagPrefix.size());
  const size_t blank = comment.find(' ');
  if (blank == std::string_view::npos) {
    return false;
  }
  const std::string_view protocol = comment.substr(0, blank);
  if (protocol != "tcp" && protocol != "udp") {
    return false;
  }
  comment.remove_prefix(blank + 1);
  // Without a description find gives npos, which min turns into the end of the comment.
  const size_t end = std::min(comment.find(' '), comment.size());
  const std::string_view endpoint = comment.substr(0, end);
  const size_t colon = endpoint.rfind(':');
  // The limit of five digits keeps port at 99999 or less in the loop below, so it cannot overflow
  // before the range check.
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == endpoint.size() ||
      endpoint.size() - colon - 1 > 5) {
    return false;
  }
  int port = 0;
  for (const char c : endpoint.substr(colon + 1)) {
    if (c < '0' || c > '9') {
      return false;
    }
    port = port * 10 + (c - '0');
  }
  if (port < 1 || port > 65535) {
    return false;
  }
  const std::string address(endpoint.substr(0, colon));
  in_addr parsed{};
  if (inet_pton(AF_INET, address.c_str(), &parsed) != 1) {
    return false;
  }
  tag.protocol = std::string(protocol);
  tag.address = address;
  tag.port = port;
  tag.description = end < comment.size() ? std::string(comment.substr(end + 1)) : std::string();
  return true;
}

// The text in rule leaves the "expr" array open, and port closes it together with the objects
// around it. Conditions go between the two, and the brackets of both must be changed together.
std::string NftInsertOpening(const FirewallChain& chain, const OpeningTag& tag) {
  const std::string rule = "{\"insert\":{\"rule\":{\"family\":" + JsonQuote(chain.family) +
                           ",\"table\":" + JsonQuote(chain.table) + ",\"chain\":" + JsonQuote(chain.name) +
                           ",\"comment\":" + JsonQuote(MakeOpeningTag(tag)) + ",\"expr\":[";
  const std::string port =
      "{\"match\":{\"op\":\"==\",\"left\":{\"payload\":{\"protocol\":" + JsonQuote(tag.protocol) +
      ",\"field\":\"dport\"}},\"right\":" + std::to_string(tag.port) + "}},{\"accept\":null}]}}}";
  // No position: nft inserts at the top of the chain.
  std::string commands;
  // Family ip takes only this block, ip6 only the next, and inet both, which gives two insert
  // commands in one array.
  if (chain.family != "ip6") {
    commands += rule +
                "{\"match\":{\"op\":\"==\",\"left\":{\"payload\":{\"protocol\":\"ip\",\"field\":"
                "\"daddr\"}},\"right\":" +
                JsonQuote(tag.address) + "}}," + port;
  }
  if (chain.family != "ip") {
    // An inet chain sees both families: the port alone would let IPv4 in on
    // every address.
    const std::string family =
        chain.family == "inet"
            ? "{\"match\":{\"op\":\"==\",\"left\":{\"meta\":{\"key\":\"nfproto\"}},\"right\":\"ipv6\"}},"
            : "";
    commands += (commands.empty() ? "" : ",") + rule + family + port;
  }
  return "{\"nftables\":[" + commands + "]}";
}

std::string NftDeleteRule(const FirewallChain& chain, std::uint64_t handle) {
  return "{\"nftables\":[{\"delete\":{\"rule\":{\"family\":" + JsonQuote(chain.family) +
         ",\"table\":" + JsonQuote(chain.table) + ",\"chain\":" + JsonQuote(chain.name) +
         ",\"handle\":" + std::to_string(handle) + "}}}]}";
}

// Each "-A" line adds one entry, an empty one if the rule has no comment, so that entry i belongs
// to rule i. Leaving a rule out would shift every comment after it.
std::vector<std::string> IptablesComments(std::string_view listing) {
  std::vector<std::string> comments;
  size_t start = 0;
  while (start < listing.size()) {
    size_t end = listing.find('\n', start);
    if (end == std::string_view::npos) {
      end = listing.size();
    }
    const std::string_view line = listing.substr(start, end - start);
    start = end + 1;
    if (line.substr(0, 3) != "-A ") {
      continue;
    }
    constexpr std::string_view kOption = " --comment ";
    const size_t at = line.find(kOption);
    std::string comment;
    if (at != std::string_view::npos) {
      std::string_view rest = line.substr(at + kOption.size());
      if (!rest.empty() && rest[0] == '"') {
        // iptables quotes a comment with blanks and escapes quotes inside.
        for (size_t i = 1; i < rest.size() && rest[i] != '"'; ++i) {
          if (rest[i] == '\\' && i + 1 < rest.size()) {
            ++i;
          }
          comment += rest[i];
        }
      } else {
        comment = std::string(rest.substr(0, std::min(rest.find(' '), rest.size())));
      }
    }
    comments.push_back(std::move(comment));
  }
  return comments;
}

std::string IptablesProgram(const FirewallChain& chain) {
  return chain.family == "ip6" ? "ip6tables" : "iptables";
}

// iptables deletes the rule whose specification equals the arguments, comment included. Insertion
// and deletion therefore share the conditions below, and a deletion needs the tag with the
// description that the rule carries. "-w 5" waits up to five seconds for the lock that iptables
// programs share.
std::vector<std::string> IptablesOpening(const FirewallChain& chain, const OpeningTag& tag, bool insert) {
  std::vector<std::string> arguments = {IptablesProgram(chain), "-w", "5", "-t", chain.table};
  if (insert) {
    arguments.insert(arguments.end(), {"-I", chain.name, "1"});
  } else {
    arguments.insert(arguments.end(), {"-D", chain.name});
  }
  // ip6tables cannot match an IPv4 address, so there the rule rests on the port alone.
  if (chain.family != "ip6") {
    arguments.insert(arguments.end(), {"-d", tag.address + "/32"});
  }
  arguments.insert(arguments.end(),
                   {"-p", tag.protocol, "-m", tag.protocol, "--dport", std::to_string(tag.port), "-m",
                    "comment", "--comment", MakeOpeningTag(tag), "-j", "ACCEPT"});
  return arguments;
}

}  // namespace obgw
