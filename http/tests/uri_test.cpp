#include "http/uri.h"

#include <gtest/gtest.h>

#include <string>

namespace obgw {
namespace {

constexpr const char* Raw = nullptr;  // the caller keeps the raw token

struct TargetCase {
  const char* target;
  ParsedTarget::Kind kind;
  const char* handedOn;  // composed target, for the kinds Absolute and Path
};

const TargetCase TargetCases[] = {
    {"/a/b%20c?x=%41&y=+#frag%21", ParsedTarget::Path, "/a/b c?x=%41&y=+#frag!"},
    {"/a//b", ParsedTarget::Path, "/a//b"},
    {"/a/", ParsedTarget::Path, "/a/"},
    {"/", ParsedTarget::Path, "/"},
    {"/a?", ParsedTarget::Path, "/a?"},
    {"/a#", ParsedTarget::Path, "/a#"},
    {"/a%%b", ParsedTarget::Path, "/a%b"},
    {"/a%4", ParsedTarget::Path, "/a"},
    {"s://h:80/x?y=1", ParsedTarget::Absolute, "/x?y=1"},
    {"s://h:80", ParsedTarget::Absolute, ""},
    {"s://h/x", ParsedTarget::Absolute, "/x"},
    {"s://127.0.0.1:80/x", ParsedTarget::Absolute, "/x"},
    {"s:a;b", ParsedTarget::Absolute, ""},
    {"h:443", ParsedTarget::Absolute, ""},
    {"u@h:443", ParsedTarget::Authority, Raw},
    {"123:80", ParsedTarget::Authority, Raw},
    {"*", ParsedTarget::Asterisk, Raw},
    {"*x", ParsedTarget::Unparsed, Raw},
    {"h", ParsedTarget::Authority, Raw},
    {"", ParsedTarget::Unparsed, Raw},
    // Beyond the basic rows: decoding stops at a decoded zero byte, absolute
    // URIs drop their host and stop the query at "#", and trailing junk after
    // the longest match is ignored.
    {"/a%00b", ParsedTarget::Path, "/a"},
    {"/a?q%00#f%00g", ParsedTarget::Path, "/a?q%00#f"},
    {"s://h/p%2fq?a=b#frag", ParsedTarget::Absolute, "/p/q?a=b"},
    {"s:///x", ParsedTarget::Absolute, "///x"},
    {"s://h.:80/x", ParsedTarget::Absolute, "//h.:80/x"},  // a "." before more text ends no host name
    {"s://h?q", ParsedTarget::Absolute, ""},
    {"s:", ParsedTarget::Absolute, ""},
    {"/a b", ParsedTarget::Path, "/a"},
    {"/%e2%82%ac\x80", ParsedTarget::Path, "/\xe2\x82\xac"},
    {"/a%", ParsedTarget::Path, "/a"},
    {"/a%%", ParsedTarget::Path, "/a%"},
    {"/;p=1/x;q", ParsedTarget::Path, "/;p=1/x;q"},
    {"1s:x", ParsedTarget::Authority, Raw},
    {"\x80", ParsedTarget::Unparsed, Raw},
};

TEST(ParseRequestTargetTest, ClassifiesAndComposes) {
  for (const TargetCase& c : TargetCases) {
    ParsedTarget result;
    SharedString composed("stale");
    const bool parsed = parseRequestTarget(c.target, result, composed);
    EXPECT_EQ(result.kind, c.kind) << '"' << c.target << '"';
    EXPECT_EQ(parsed, c.kind != ParsedTarget::Unparsed) << c.target;
    if (c.handedOn != nullptr) {
      EXPECT_STREQ(composed.c_str(), c.handedOn) << c.target;
    }
  }
}

TEST(ParseRequestTargetTest, RecordsPartsOfAuthorityAndAbsoluteUri) {
  ParsedTarget result;
  SharedString composed;
  ASSERT_TRUE(parseRequestTarget("u%41@www.ex-ample.com:8080", result, composed));
  EXPECT_EQ(result.kind, ParsedTarget::Authority);
  EXPECT_STREQ(result.userinfo.get(), "uA");
  EXPECT_STREQ(result.host.get(), "www.ex-ample.com");
  EXPECT_STREQ(result.port.get(), "8080");
  EXPECT_EQ(result.path.get(), nullptr);
  // A trailing "." belongs to the host name when nothing follows it.
  ASSERT_TRUE(parseRequestTarget("www.ex-ample.com.", result, composed));
  EXPECT_STREQ(result.host.get(), "www.ex-ample.com.");
  EXPECT_EQ(result.port.get(), nullptr);

  ASSERT_TRUE(parseRequestTarget("S+x.y-z://h:/p?q#f", result, composed));
  EXPECT_EQ(result.kind, ParsedTarget::Absolute);
  EXPECT_STREQ(result.scheme.get(), "S+x.y-z");
  EXPECT_STREQ(result.host.get(), "h");
  EXPECT_STREQ(result.port.get(), "");  // present, empty
  EXPECT_EQ(result.userinfo.get(), nullptr);
  EXPECT_STREQ(result.query.get(), "q");
  EXPECT_EQ(result.fragment.get(), nullptr);

  // A dotted numeric host matches as an IPv4 address and is not recorded.
  ASSERT_TRUE(parseRequestTarget("s://127.0.0.1:80/x", result, composed));
  EXPECT_EQ(result.host.get(), nullptr);
  EXPECT_STREQ(result.port.get(), "80");
  // "-" counts in a label only before a letter or digit; "a-" ends at "a".
  ASSERT_TRUE(parseRequestTarget("a-:1", result, composed));
  EXPECT_EQ(result.kind, ParsedTarget::Absolute);  // the scheme "a-" comes first
  ASSERT_TRUE(parseRequestTarget("a9--b", result, composed));
  EXPECT_EQ(result.kind, ParsedTarget::Authority);
  EXPECT_STREQ(result.host.get(), "a9");
}

TEST(ParseRequestTargetTest, PresentEmptyPartsDifferFromAbsentOnes) {
  ParsedTarget result;
  SharedString composed;
  ASSERT_TRUE(parseRequestTarget("/a?#", result, composed));
  EXPECT_STREQ(result.query.get(), "");
  EXPECT_STREQ(result.fragment.get(), "");
  EXPECT_STREQ(composed.c_str(), "/a?#");
  ASSERT_TRUE(parseRequestTarget("/a", result, composed));  // result is reset
  EXPECT_EQ(result.query.get(), nullptr);
  EXPECT_EQ(result.fragment.get(), nullptr);
  EXPECT_STREQ(composed.c_str(), "/a");
  EXPECT_FALSE(parseRequestTarget(nullptr, result, composed));
  EXPECT_EQ(result.kind, ParsedTarget::Unparsed);
}

TEST(PercentDecodeTest, DecodesEscapesAndStopsAtTruncationOrZero) {
  const struct {
    const char* text;
    bool plusAsSpace;
    const char* decoded;
  } cases[] = {
      {"a%20b", false, "a b"},
      {"%41%4a%4A", false, "AJJ"},
      {"%%", false, "%"},
      {"%%41", false, "%41"},
      {"a%4", false, "a"},
      {"a%", false, "a"},
      {"%zz!", false, ""},
      {"%g1x", false, "\x01x"},
      {"a%00b", false, "a"},
      {"a+b", false, "a+b"},
      {"a+b", true, "a b"},
      {"%2B", true, "+"},
      {"%ff%80", false, "\xff\x80"},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    const SharedString decoded = percentDecode(c.text, c.plusAsSpace);
    ASSERT_NE(decoded.get(), nullptr) << c.text;
    EXPECT_STREQ(decoded.get(), c.decoded) << c.text;
  }
  EXPECT_EQ(percentDecode(nullptr, false).get(), nullptr);
}

}  // namespace
}  // namespace obgw
