/*
 * Checks the text side of the firewall code without running nft or iptables: listings are string
 * literals, and the commands built are parsed back or compared word by word. The tests follow the
 * data from JSON reading and quoting, through picking input chains out of a listing and judging
 * whether a chain blocks an interface, to the commands that open and close a port. The opening tag
 * ties these together, as it is written into a rule's comment and must be recognised when a
 * listing shows it again.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json_value.h"
#include "platform/portctrl/firewall_ruleset.h"

namespace obgw {
namespace {

TEST(JsonValueTest, ReadsWhatNftPrintsAndRefusesBrokenText) {
  JsonValue value;
  ASSERT_TRUE(JsonValue::Parse(
      R"( {"a": [1, -2.5e1, true, false, null], "s": "q\"\\\/\n\u00e9\ud83d\ude00", "o": {}} )", value));
  EXPECT_EQ(value["a"].items().size(), 5u);
  // The exponent is applied: -2.5e1 is -25.
  EXPECT_EQ(value["a"].items()[1].number(), -25);
  EXPECT_TRUE(value["a"].items()[2].boolean());
  EXPECT_FALSE(value["a"].items()[3].boolean());
  EXPECT_TRUE(value["a"].items()[4].isNull());
  // The escape for U+00E9 becomes two UTF-8 bytes, and the surrogate pair d83d de00 is joined into
  // one character of four bytes, f0 9f 98 80.
  EXPECT_EQ(value["s"].text(), "q\"\\/\n\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_TRUE(value["o"].isObject());
  EXPECT_TRUE(value["missing"].isNull());

  // Each text breaks one rule, among them a trailing comma, a missing colon, text after the value,
  // an unknown escape, a raw newline inside a string, a word cut short, and a high surrogate
  // followed by an escape that is not a low one.
  const char* broken[] = {"",         "{",   "[1,]",       "{\"a\" 1}",         "\"open", "[1] 2", "\"\\x\"",
                          "\"a\nb\"", "nul", "{\"a\":1,}", "\"\\ud800\\u0041\""};
  for (const char* text : broken) {
    EXPECT_FALSE(JsonValue::Parse(text, value)) << text;
    // value still held the good document before the first round, so this also shows that a failed
    // parse resets its output to null.
    EXPECT_TRUE(value.isNull()) << text;
  }
  // The brackets balance, so the depth of 200 is the only thing to refuse: nesting must stay
  // limited.
  EXPECT_FALSE(JsonValue::Parse(std::string(200, '[') + std::string(200, ']'), value));
}

TEST(JsonValueTest, QuotedTextReadsBackUnchanged) {
  // Mixes what must be escaped (quotes, a backslash, newline, tab, the control byte 0x01) with a
  // three-byte UTF-8 character that has to pass through whole.
  const std::string text = "Media \"Gateway\" \\ \n\t\x01 \xe6\x97\xa5";
  JsonValue value;
  ASSERT_TRUE(JsonValue::Parse(JsonQuote(text), value));
  EXPECT_EQ(value.text(), text);
}

// A listing as nft 1.0.6 prints it: an nft table with a dropping input chain,
// an iptables-nft table, and chains that are not input filter chains.
constexpr const char* kListing = R"({"nftables": [
 {"metainfo": {"version": "1.0.6", "json_schema_version": 1}},
 {"table": {"family": "inet", "name": "fw", "handle": 1}},
 {"chain": {"family": "inet", "table": "fw", "name": "input", "handle": 1, "type": "filter",
            "hook": "input", "prio": 0, "policy": "drop"}},
 {"chain": {"family": "inet", "table": "fw", "name": "out", "handle": 2, "type": "filter",
            "hook": "output", "prio": 0, "policy": "drop"}},
 {"chain": {"family": "inet", "table": "fw", "name": "helper", "handle": 3}},
 {"rule": {"family": "inet", "table": "fw", "chain": "input", "handle": 7,
           "comment": "obgw tcp 10.1.1.1:5000 Media x",
           "expr": [{"match": {"op": "==", "left": {"payload": {"protocol": "ip", "field": "daddr"}},
                               "right": "10.1.1.1"}},
                    {"match": {"op": "==", "left": {"payload": {"protocol": "tcp", "field": "dport"}},
                               "right": 5000}},
                    {"accept": null}]}},
 {"rule": {"family": "inet", "table": "fw", "chain": "input", "handle": 4,
           "expr": [{"match": {"op": "==", "left": {"meta": {"key": "iifname"}}, "right": "lo"}},
                    {"accept": null}]}},
 {"rule": {"family": "inet", "table": "fw", "chain": "helper", "handle": 5, "expr": [{"drop": null}]}},
 {"table": {"family": "ip", "name": "filter", "handle": 2}},
 {"chain": {"family": "ip", "table": "filter", "name": "INPUT", "handle": 1, "type": "filter",
            "hook": "input", "prio": 0, "policy": "accept"}},
 {"rule": {"family": "ip", "table": "filter", "chain": "INPUT", "handle": 3,
           "expr": [{"counter": {"packets": 0, "bytes": 0}}, {"xt": {"type": "target", "name": "REJECT"}}]}},
 {"table": {"family": "ip6", "name": "six", "handle": 3}},
 {"chain": {"family": "ip6", "table": "six", "name": "input", "handle": 1, "type": "filter",
            "hook": "input", "prio": 0, "policy": "drop"}},
 {"chain": {"family": "ip", "table": "nat", "name": "in", "handle": 9, "type": "nat",
            "hook": "input", "prio": 0, "policy": "accept"}}
]})";

TEST(FirewallRulesetTest, KeepsOnlyInputFilterChainsOfIpIp6AndInet) {
  std::vector<FirewallChain> chains;
  ASSERT_TRUE(ParseInputChains(kListing, "", chains));
  // Of the six chains listed, out hangs on the output hook, helper has no hook and in is of type
  // nat. The other three remain, in listing order.
  ASSERT_EQ(chains.size(), 3u);

  EXPECT_EQ(chains[0].family, "inet");
  EXPECT_EQ(chains[0].table, "fw");
  EXPECT_EQ(chains[0].name, "input");
  EXPECT_EQ(chains[0].policy, "drop");
  EXPECT_FALSE(chains[0].iptablesManaged);
  // The drop rule of helper must not end up here, as rules are matched to their chain by name as
  // well as by table.
  ASSERT_EQ(chains[0].rules.size(), 2u);
  // Handle 7 comes before handle 4: rules keep the order of the listing, not that of their
  // handles. That order matters because a chain's last rule can decide whether it blocks.
  EXPECT_EQ(chains[0].rules[0].handle, 7u);
  EXPECT_EQ(chains[0].rules[0].comment, "obgw tcp 10.1.1.1:5000 Media x");
  // The address match and the port match count as conditions; the accept is the verdict and does
  // not.
  EXPECT_EQ(chains[0].rules[0].conditions, 2);
  EXPECT_EQ(chains[0].rules[1].inputInterfaces, std::vector<std::string>{"lo"});

  // Known as iptables' by its expressions even without nft's warning.
  EXPECT_EQ(chains[1].name, "INPUT");
  EXPECT_TRUE(chains[1].iptablesManaged);
  ASSERT_EQ(chains[1].rules.size(), 1u);
  // The xt target REJECT is read as the verdict reject. The counter next to it is not a condition,
  // so the rule is unconditional and would block as the last one of its chain.
  EXPECT_EQ(chains[1].rules[0].verdict, "reject");
  EXPECT_EQ(chains[1].rules[0].conditions, 0);

  // IPv6 clients pass an ip6 chain too.
  EXPECT_EQ(chains[2].family, "ip6");
  EXPECT_EQ(chains[2].table, "six");
  EXPECT_EQ(chains[2].policy, "drop");
  EXPECT_FALSE(chains[2].iptablesManaged);

  std::vector<FirewallChain> warned;
  // These chains have no rules, so there is no xt expression to know them by; that leaves the
  // warning lines passed as the second argument, one for each family and table.
  const std::string listing = R"({"nftables": [
    {"chain": {"family": "ip", "table": "filter", "name": "INPUT", "type": "filter", "hook": "input",
               "policy": "drop"}},
    {"chain": {"family": "ip6", "table": "filter", "name": "INPUT", "type": "filter", "hook": "input",
               "policy": "drop"}}]})";
  ASSERT_TRUE(ParseInputChains(listing,
                               "# Warning: table ip filter is managed by iptables-nft, do not touch!\n"
                               "# Warning: table ip6 filter is managed by iptables-nft, do not touch!\n",
                               warned));
  ASSERT_EQ(warned.size(), 2u);
  EXPECT_TRUE(warned[0].iptablesManaged);
  EXPECT_TRUE(warned[1].iptablesManaged);

  EXPECT_FALSE(ParseInputChains("not json", "", chains));
  // Valid JSON is not enough: without the nftables array the text is no listing, and it must fail
  // rather than pass for a host without chains.
  EXPECT_FALSE(ParseInputChains("{\"other\": []}", "", chains));
}

// Builds just what ChainBlocks is tested on. conditions includes the interface match itself, so
// "accept from lo" is Rule("accept", 1, {"lo"}) and an unconditional drop is Rule("drop", 0).
FirewallRule Rule(const char* verdict, int conditions, std::vector<std::string> interfaces = {}) {
  FirewallRule rule;
  rule.verdict = verdict;
  rule.conditions = conditions;
  rule.inputInterfaces = std::move(interfaces);
  return rule;
}

TEST(FirewallRulesetTest, ChainBlocksByPolicyOrFinalRuleUnlessTheInterfaceIsAccepted) {
  struct Case {
    const char* name;
    const char* policy;
    std::vector<FirewallRule> rules;
    const char* interfaceName;
    bool blocks;
  };
  // A final drop blocks only with 0 conditions; with 1 it stops some traffic and the accept policy
  // lets the rest in. Under a drop policy an accept rule clears the interfaces it names and no
  // others, so {"lo"} opens lo but not eth0. An empty interface name stands for an address found
  // on no interface and is cleared by no rule.
  const Case cases[] = {
      {"open chain", "accept", {}, "eth0", false},
      {"policy drop", "drop", {}, "eth0", true},
      {"policy drop, address on no interface", "drop", {Rule("accept", 1, {"lo"})}, "", true},
      {"final unconditional drop", "accept", {Rule("accept", 1), Rule("drop", 0)}, "eth0", true},
      {"final unconditional reject", "accept", {Rule("reject", 0)}, "eth0", true},
      {"final drop of one port only", "accept", {Rule("drop", 1)}, "eth0", false},
      {"drop not at the end", "accept", {Rule("drop", 0), Rule("accept", 1)}, "eth0", false},
      {"loopback accepted", "drop", {Rule("accept", 1, {"lo"})}, "lo", false},
      {"another interface accepted", "drop", {Rule("accept", 1, {"lo"})}, "eth0", true},
      {"interface in a set", "drop", {Rule("accept", 1, {"lo", "eth0"})}, "eth0", false},
      {"interface named but dropped", "drop", {Rule("drop", 1, {"eth0"})}, "eth0", true},
  };
  for (const auto& c : cases) {
    FirewallChain chain;
    chain.policy = c.policy;
    chain.rules = c.rules;
    // The row's name is printed on a mismatch, since the line number is the same for each case.
    EXPECT_EQ(ChainBlocks(chain, c.interfaceName), c.blocks) << c.name;
  }
}

TEST(FirewallRulesetTest, RuleWithMoreThanAnInterfaceConditionDoesNotOpenTheInterface) {
  // The first rule has two conditions, interface eth0 and TCP port 22, so it opens one port there
  // and not the interface. The second has the interface set as its single condition; the counter
  // beside it must not be taken for another.
  const std::string listing = R"({"nftables": [
    {"chain": {"family": "inet", "table": "t", "name": "in", "type": "filter", "hook": "input",
               "policy": "drop"}},
    {"rule": {"family": "inet", "table": "t", "chain": "in", "handle": 2,
              "expr": [{"match": {"op": "==", "left": {"meta": {"key": "iifname"}}, "right": "eth0"}},
                       {"match": {"op": "==", "left": {"payload": {"protocol": "tcp", "field": "dport"}},
                                  "right": 22}},
                       {"accept": null}]}},
    {"rule": {"family": "inet", "table": "t", "chain": "in", "handle": 3,
              "expr": [{"match": {"op": "==", "left": {"meta": {"key": "iifname"}},
                                  "right": {"set": ["lo", "veth1"]}}},
                       {"counter": {"packets": 0, "bytes": 0}}, {"accept": null}]}}]})";
  std::vector<FirewallChain> chains;
  ASSERT_TRUE(ParseInputChains(listing, "", chains));
  ASSERT_EQ(chains.size(), 1u);
  // Still blocked although a rule that accepts names eth0: its port condition leaves the other
  // ports to the drop policy.
  EXPECT_TRUE(ChainBlocks(chains[0], "eth0"));
  EXPECT_FALSE(ChainBlocks(chains[0], "veth1"));
  EXPECT_FALSE(ChainBlocks(chains[0], "lo"));
}

TEST(FirewallRulesetTest, OpeningTagRoundTripsAndRefusesForeignComments) {
  OpeningTag tag{"tcp", "192.0.2.7", 59392, "Media Gateway 59392"};
  // The layout is the mark, the protocol, address:port and then the free description. The
  // description may hold blanks because it comes last and runs to the end.
  EXPECT_EQ(MakeOpeningTag(tag), "obgw tcp 192.0.2.7:59392 Media Gateway 59392");
  OpeningTag back;
  ASSERT_TRUE(ParseOpeningTag(MakeOpeningTag(tag), back));
  EXPECT_EQ(back.protocol, "tcp");
  EXPECT_EQ(back.address, "192.0.2.7");
  EXPECT_EQ(back.port, 59392);
  EXPECT_EQ(back.description, "Media Gateway 59392");

  // Quotes, backslashes and control characters would break the listings.
  tag.description = "a\"b\\c\nd\te";
  // The five characters are left out, not replaced by blanks, which joins the letters to abcde.
  EXPECT_EQ(MakeOpeningTag(tag), "obgw tcp 192.0.2.7:59392 abcde");
  tag.description = "";
  // Without a description the blank after the port goes too, and the parser has to accept the tag
  // ending there.
  EXPECT_EQ(MakeOpeningTag(tag), "obgw tcp 192.0.2.7:59392");
  ASSERT_TRUE(ParseOpeningTag(MakeOpeningTag(tag), back));
  EXPECT_EQ(back.description, "");

  // Cut to 128 bytes, never inside a UTF-8 character (3 bytes each here).
  tag.description.clear();
  // 60 characters of 3 bytes make 180 bytes, well over the limit.
  for (int i = 0; i < 60; ++i) {
    tag.description += "\xe6\x97\xa5";
  }
  const std::string longTag = MakeOpeningTag(tag);
  EXPECT_LE(longTag.size(), 128u);
  // The prefix takes 25 bytes and leaves 103. Of these, 34 whole characters fill 102, so the tag
  // ends at 127 bytes; the lower bound catches a cut that throws away more than it must.
  EXPECT_GT(longTag.size(), 120u);
  const std::string prefix = "obgw tcp 192.0.2.7:59392 ";
  EXPECT_EQ((longTag.size() - prefix.size()) % 3, 0u);

  // Covers other people's comments and near misses of our own: an unknown protocol, no port, ports
  // on both sides of 1..65535 (0 and 65536), a port with a letter in it, an empty address, and
  // address texts with characters that no dotted IPv4 address has.
  const char* foreign[] = {"",
                           "obgw",
                           "ssh access",
                           "obgw sctp 10.0.0.1:80 x",
                           "obgw tcp 10.0.0.1 x",
                           "obgw tcp 10.0.0.1:0 x",
                           "obgw tcp 10.0.0.1:65536 x",
                           "obgw tcp 10.0.0.1:123456 x",
                           "obgw tcp 10.0.0.1:8o x",
                           "obgw tcp :80 x",
                           "obgw tcp 10.0.0.1;x:80 x",
                           "obgw tcp -j:80"};
  for (const char* comment : foreign) {
    EXPECT_FALSE(ParseOpeningTag(comment, back)) << comment;
  }
}

TEST(FirewallRulesetTest, CommandsCarryTheChainAndTagIntact) {
  FirewallChain chain;
  chain.family = "ip";
  // The quote inside the name would end the JSON string early if the command were put together
  // without escaping.
  chain.table = "odd\"table";
  chain.name = "input";
  const OpeningTag tag{"udp", "10.9.8.7", 4242, "Gw"};
  JsonValue command;
  ASSERT_TRUE(JsonValue::Parse(NftInsertOpening(chain, tag), command));
  // An ip chain gets a single rule, hence item 0. at() throws on an empty list, where plain
  // indexing would be undefined behaviour.
  const JsonValue& rule = command["nftables"].items().at(0)["insert"]["rule"];
  EXPECT_EQ(rule["table"].text(), "odd\"table");
  EXPECT_EQ(rule["chain"].text(), "input");
  EXPECT_FALSE(rule.has("handle"));  // no position: the top of the chain
  EXPECT_EQ(rule["comment"].text(), "obgw udp 10.9.8.7:4242 Gw");
  const auto& expressions = rule["expr"].items();
  ASSERT_EQ(expressions.size(), 3u);
  EXPECT_EQ(expressions[0]["match"]["right"].text(), "10.9.8.7");
  EXPECT_EQ(expressions[1]["match"]["left"]["payload"]["protocol"].text(), "udp");
  EXPECT_EQ(expressions[1]["match"]["right"].number(), 4242);
  // The accept expression has a null value, and a missing key reads as null too, so has() is the
  // only way to tell that it is there.
  EXPECT_TRUE(expressions[2].has("accept"));

  ASSERT_TRUE(JsonValue::Parse(NftDeleteRule(chain, 17), command));
  // nft deletes a rule by its handle, so the command needs the chain and this number but none of
  // the rule's expressions.
  EXPECT_EQ(command["nftables"].items().at(0)["delete"]["rule"]["handle"].number(), 17);

  chain.table = "filter";
  chain.name = "INPUT";
  const std::vector<std::string> insert = IptablesOpening(chain, tag, true);
  // -I with position 1 puts the rule at the top, ahead of any rule that drops. -w 5 waits up to
  // five seconds for the lock that iptables takes on its tables.
  const std::vector<std::string> expected = {
      "iptables", "-w",    "5",       "-t",        "filter",
      "-I",       "INPUT", "1",       "-d",        "10.9.8.7/32",
      "-p",       "udp",   "-m",      "udp",       "--dport",
      "4242",     "-m",    "comment", "--comment", "obgw udp 10.9.8.7:4242 Gw",
      "-j",       "ACCEPT"};
  EXPECT_EQ(insert, expected);
  const std::vector<std::string> remove = IptablesOpening(chain, tag, false);
  EXPECT_EQ(remove[5], "-D");
  // -D takes no position, so -d moves up from index 8 to 7. iptables finds the rule to delete by
  // its text, so the rest has to equal what was inserted.
  EXPECT_EQ(remove[7], "-d");

  // The IPv6 side: any IPv6 address, the same tag.
  chain.family = "ip6";
  const std::vector<std::string> insert6 = IptablesOpening(chain, tag, true);
  // Two words shorter than the IPv4 form, 20 instead of 22, as the -d pair is missing: the tag's
  // address is IPv4 and cannot match an IPv6 packet.
  const std::vector<std::string> expected6 = {
      "ip6tables", "-w",    "5",  "-t",      "filter",    "-I",
      "INPUT",     "1",     "-p", "udp",     "-m",        "udp",
      "--dport",   "4242",  "-m", "comment", "--comment", "obgw udp 10.9.8.7:4242 Gw",
      "-j",        "ACCEPT"};
  EXPECT_EQ(insert6, expected6);
  EXPECT_EQ(IptablesOpening(chain, tag, false)[5], "-D");
}

// Each rule of an nft insert as "family|match,match,...": a match as what it
// compares ("ip daddr", "meta nfproto", "tcp dport") and its value.
std::vector<std::string> InsertedRules(const std::string& text) {
  JsonValue command;
  // An EXPECT, because gtest's ASSERT macros return without a value and cannot be used in a
  // function that returns one.
  EXPECT_TRUE(JsonValue::Parse(text, command)) << text;
  std::vector<std::string> rules;
  for (const JsonValue& item : command["nftables"].items()) {
    const JsonValue& rule = item["insert"]["rule"];
    EXPECT_EQ(rule["comment"].text(), "obgw tcp 192.0.2.7:59392 Gw 59392");
    std::string line = rule["family"].text() + "|";
    for (const JsonValue& expression : rule["expr"].items()) {
      if (expression.has("accept")) {
        line += "accept";
        continue;
      }
      const JsonValue& match = expression["match"];
      const JsonValue& left = match["left"];
      // A meta match has only a key, while a payload match needs protocol and field together:
      // dport alone would not tell tcp from udp.
      const std::string what =
          left.has("meta") ? "meta " + left["meta"]["key"].text()
                           : left["payload"]["protocol"].text() + " " + left["payload"]["field"].text();
      const JsonValue& right = match["right"];
      // Addresses are JSON strings and ports are numbers; going through long prints a port as
      // 59392, without decimal places.
      line += what + "=" +
              (right.isString() ? right.text() : std::to_string(static_cast<long>(right.number()))) + ",";
    }
    rules.push_back(line);
  }
  return rules;
}

TEST(FirewallRulesetTest, OpeningLetsInIPv4ToItsAddressAndIPv6ToThePortByChainFamily) {
  struct Case {
    const char* family;
    std::vector<std::string> rules;
  } cases[] = {
      {"ip", {"ip|ip daddr=192.0.2.7,tcp dport=59392,accept"}},
      {"ip6", {"ip6|tcp dport=59392,accept"}},
      // An inet chain sees both: the IPv6 rule must not let IPv4 in on
      // every address.
      {"inet",
       {"inet|ip daddr=192.0.2.7,tcp dport=59392,accept", "inet|meta nfproto=ipv6,tcp dport=59392,accept"}},
  };
  // Has to agree with the comment that InsertedRules checks in each rule.
  const OpeningTag tag{"tcp", "192.0.2.7", 59392, "Gw 59392"};
  for (const auto& c : cases) {
    FirewallChain chain;
    chain.family = c.family;
    chain.table = "t";
    chain.name = "input";
    // Comparing whole lists also checks the number and order of the rules: one for ip and for ip6,
    // two in a single command for inet, IPv4 first.
    EXPECT_EQ(InsertedRules(NftInsertOpening(chain, tag)), c.rules) << c.family;
  }
}

TEST(FirewallRulesetTest, IptablesCommentsFollowTheRuleOrder) {
  // The comments come quoted, bare and with escaped quotes, one rule has none, and the last line
  // ends without a newline.
  const char* listing =
      "-P INPUT DROP\n"
      "-A INPUT -d 10.1.1.1/32 -p tcp -m tcp --dport 5000 -m comment --comment \"obgw tcp 10.1.1.1:5000 "
      "Media Gateway 5000\" -j ACCEPT\n"
      "-A INPUT -i lo -j ACCEPT\n"
      "-A INPUT -m comment --comment plain -j ACCEPT\n"
      "-A INPUT -m comment --comment \"say \\\"hi\\\"\" -j REJECT --reject-with icmp-port-unreachable";
  const std::vector<std::string> comments = IptablesComments(listing);
  // One entry for each -A line and none for the -P line. The rule for lo gives an empty text
  // instead of being skipped, so that entry 2 still belongs to the third rule.
  const std::vector<std::string> expected = {"obgw tcp 10.1.1.1:5000 Media Gateway 5000", "", "plain",
                                             "say \"hi\""};
  EXPECT_EQ(comments, expected);
}

}  // namespace
}  // namespace obgw
