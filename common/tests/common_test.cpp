/*
 * Checks the text, number, JSON, list, lock and status board helpers through their public calls.
 * Much of it is tables of inputs with expected results, run in a loop that prints the failing
 * input. Number tests also check what the output variable holds after a rejection. The status
 * board tests create their own board instead of using the process-wide one, so counts do not carry
 * over between tests.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "common/json_value.h"
#include "common/mutex.h"
#include "common/name_value_list.h"
#include "common/shared_string.h"
#include "common/status_board.h"
#include "common/text.h"

namespace obgw {
namespace {

// isEmpty() cannot tell a null buffer from a buffer holding "", but get() and equals() can, and
// callers may depend on that difference.
TEST(SharedString, AbsentAndEmptyAreBothEmpty) {
  SharedString none;
  EXPECT_EQ(none.get(), nullptr);
  EXPECT_TRUE(none.isEmpty());
  SharedString blank("");
  EXPECT_NE(blank.get(), nullptr);
  EXPECT_TRUE(blank.isEmpty());
  blank.assign(nullptr);
  EXPECT_EQ(blank.get(), nullptr);
  // equals: absent never equals a text, even "".
  EXPECT_FALSE(none.equals(""));
  EXPECT_TRUE(none.equals(nullptr));
}

TEST(SharedString, AppendOnEmptyAssigns) {
  SharedString s;
  // The length limits what is taken: only "ab" of "abc". This first append finds no buffer and
  // goes through assign, while the later ones grow an existing buffer.
  s.append("abc", 2);
  EXPECT_STREQ(s.get(), "ab");
  s.append("cd");
  EXPECT_STREQ(s.get(), "abcd");
  s.appendFormat("-%d", 7);
  EXPECT_STREQ(s.get(), "abcd-7");
}

// The limit applies to each formatted piece and not to the string. 5000 characters are cut to
// 1999, and appending another cut piece gives 3998.
TEST(SharedString, FormatIsCutAt1999Characters) {
  const std::string big(5000, 'x');
  SharedString s;
  s.format("%s", big.c_str());
  EXPECT_EQ(s.length(), FormatLimit - 1);
  s.appendFormat("%s", big.c_str());
  EXPECT_EQ(s.length(), 2 * (FormatLimit - 1));
}

TEST(SharedString, PrefixAndSuffixByCase) {
  SharedString s("Hello.TXT");
  EXPECT_TRUE(s.startsWith("hello", false));
  EXPECT_FALSE(s.startsWith("hello", true));
  EXPECT_TRUE(s.endsWith(".txt", false));
  EXPECT_FALSE(s.endsWith(".txt", true));
  // The suffix has 21 characters and the text 9, so the answer must come from the length check,
  // before a tail position is computed.
  EXPECT_FALSE(s.endsWith("longer than Hello.TXT", false));
}

// Null and "" differ as prefixes: every present text starts with "", but only an absent text
// starts with an absent prefix.
TEST(Text, AbsentTextStartsOnlyWithAbsentPrefix) {
  EXPECT_TRUE(startsWith(nullptr, nullptr, true));
  EXPECT_FALSE(startsWith(nullptr, "", true));
  EXPECT_FALSE(startsWith("a", nullptr, true));
  EXPECT_TRUE(startsWith("a", "", true));
}

// A separator is added only where none ends the base. "A/" keeps its slash, and "C:" becomes "C:x"
// with nothing put between.
TEST(SharedString, AppendPathComponent) {
  struct Case {
    const char* base;
    const char* expected;
  } cases[] = {{"", "\\x"}, {"A", "A\\x"}, {"A\\", "A\\x"}, {"A/", "A/x"}, {"C:", "C:x"}};
  for (const auto& c : cases) {
    SharedString s(c.base);
    appendPathComponent(s, "x");
    EXPECT_STREQ(s.get(), c.expected) << c.base;
  }
  // A string without a buffer behaves like "": the separator is appended first and creates the
  // buffer.
  SharedString none;
  appendPathComponent(none, "x");
  EXPECT_STREQ(none.get(), "\\x");
}

TEST(SharedString, SplitPathAtLastSeparator) {
  SharedString dir;
  SharedString name;
  // Mixed separators: the last one wins, whichever kind it is, and the earlier ones stay in the
  // directory as written.
  splitPath("C:\\dir/sub\\file.exe", dir, name);
  EXPECT_STREQ(dir.get(), "C:\\dir/sub");
  EXPECT_STREQ(name.get(), "file.exe");
  splitPath("file", dir, name);
  // The directory from the first split must be gone: without a separator it is cleared to null,
  // not left over or set to "".
  EXPECT_EQ(dir.get(), nullptr);
  EXPECT_STREQ(name.get(), "file");
}

// A colon in the host is what calls for brackets, so names and IPv4 addresses stay bare, and a
// host that already starts with a bracket is not wrapped twice.
TEST(Text, JoinHostPortBracketsIPv6Addresses) {
  const struct {
    const char* host;
    const char* joined;
  } cases[] = {
      {"192.0.2.7", "192.0.2.7:59392"},         {"gw.example", "gw.example:59392"},
      {"2001:db8::1", "[2001:db8::1]:59392"},   {"::1", "[::1]:59392"},
      {"[2001:db8::1]", "[2001:db8::1]:59392"},  // already written for a URL
  };
  for (const auto& c : cases) {
    EXPECT_EQ(joinHostPort(c.host, "59392"), c.joined) << c.host;
  }
}

// "A" and "a" are separate names, and setting "A" again must not disturb "a". A name set to null
// reads the same as one that was not set.
TEST(NameValueList, SetReplacesAndGetIsExact) {
  NameValueList list;
  list.set("A", "1");
  list.set("a", "2");
  list.set("A", "3");
  EXPECT_STREQ(list.get("A"), "3");
  EXPECT_STREQ(list.get("a"), "2");
  EXPECT_EQ(list.get("b"), nullptr);
  list.set("n", nullptr);
  EXPECT_EQ(list.get("n"), nullptr);
}

// Four threads add 1000 each to a plain int, so 4000 comes out reliably only if the lock excludes
// the others and is released at the end of each pass.
TEST(MutexLock, GuardsAcrossThreadsAndUnlocksOnDestruction) {
  Mutex mutex;
  int counter = 0;
  std::vector<std::thread> threads;
  threads.reserve(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        MutexLock lock(mutex);
        // A failed assertion here leaves only the lambda, ending that thread early; the final
        // count then falls short as well.
        ASSERT_TRUE(lock.Lock());
        ++counter;
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(counter, 4000);
  // Taking the mutex again shows that the threads left it free. Unlock() gives it up before the
  // destructor runs, and IsHeld() must follow.
  MutexLock lock(mutex);
  EXPECT_TRUE(lock.Lock());
  lock.Unlock();
  EXPECT_FALSE(lock.IsHeld());
}

// Both bounds are inclusive, and blanks or signs are refused instead of skipped. The pair around
// UINT64_MAX differs in the last digit only: ...615 fits, while ...616 would wrap to 0 if the
// overflow were not caught.
TEST(WholeNumber, DigitsOnlyWithinBoundsWithoutWrapping) {
  const struct {
    const char* text;
    std::uint64_t low;
    std::uint64_t high;
    bool accepted;
    std::uint64_t value;
  } cases[] = {
      {"0", 0, 86400, true, 0},
      {"86400", 0, 86400, true, 86400},
      {"86401", 0, 86400, false, 0},
      {"0", 1, 86400, false, 0},
      {"", 0, 10, false, 0},
      {" 5", 0, 10, false, 0},
      {"5 ", 0, 10, false, 0},
      {"-1", 0, 10, false, 0},
      {"+1", 0, 10, false, 0},
      {"007", 0, 10, true, 7},
      {"5", 0, 0, false, 0},
      {"18446744073709551615", 0, UINT64_MAX, true, UINT64_MAX},
      {"18446744073709551616", 0, UINT64_MAX, false, 0},
      {"99999999999999999999999", 0, 1000000, false, 0},
  };
  for (const auto& c : cases) {
    // Starts at 0 because the rejected rows expect 0, meaning that the parser left it alone.
    std::uint64_t value = 0;
    EXPECT_EQ(parseWholeNumber(c.text, c.low, c.high, value), c.accepted) << c.text;
    EXPECT_EQ(value, c.value) << c.text;
  }
  // A value other than 0 shows that a refusal really leaves the output unchanged and does not
  // clear it.
  std::uint64_t untouched = 3;
  EXPECT_FALSE(parseWholeNumber(nullptr, 0, 10, untouched));
  EXPECT_EQ(untouched, 3u);
}

TEST(JsonQuote, EscapesEverythingJsonForbidsAndReplacesInvalidUtf8) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain text 100%", "plain text 100%"},
      {"say \"hi\" \\ bye", "say \\\"hi\\\" \\\\ bye"},
      {std::string("a\nb\rc\td\x01\x1f\x7f", 10) + std::string(1, '\0') + "e",
       "a\\nb\\rc\\td\\u0001\\u001f\\u007f\\u0000e"},
      {"状態 😀", "状態 😀"},            // valid two-, three- and four-byte forms pass
      {"x\xffy", "x\\ufffdy"},         // byte never valid in UTF-8
      {"\xe7\x8a", "\\ufffd\\ufffd"},  // cut short at the end
      {"\xe7\x8a"
       "a",
       "\\ufffd\\ufffda"},                                   // cut short before ASCII
      {"\xc0\xaf", "\\ufffd\\ufffd"},                        // overlong '/'
      {"\xe0\x80\xaf", "\\ufffd\\ufffd\\ufffd"},             // overlong three-byte
      {"\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd"},             // surrogate
      {"\xf4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},  // beyond U+10FFFF
      {"\x80\xbf", "\\ufffd\\ufffd"},                        // stray continuations
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JsonQuote(c.in), "\"" + c.out + "\"") << "input: " << c.in;
  }
}

// Every row parses as JSON; only the conversion may refuse it. Fractions, exponents, signs and
// quoted digits are refused even where their value would be whole, as in 1.0 or 1e1.
TEST(JsonValue, WholeNumbersAsWritten) {
  const struct {
    const char* json;
    std::uint64_t limit;
    bool accepted;
    std::uint64_t value;
  } cases[] = {
      {"0", 10, true, 0},
      {"007", 10, true, 7},
      {"65535", 0xFFFF, true, 0xFFFF},
      {"65536", 0xFFFF, false, 0},
      {"18446744073709551615", UINT64_MAX, true, UINT64_MAX},
      {"18446744073709551616", UINT64_MAX, false, 0},
      {"-1", 10, false, 0},
      {"1.0", 10, false, 0},
      {"1e1", 100, false, 0},
      {"\"5\"", 10, false, 0},
      {"null", 10, false, 0},
  };
  for (const auto& c : cases) {
    JsonValue value;
    ASSERT_TRUE(JsonValue::Parse(c.json, value)) << c.json;
    // Fresh for each row, so that a refusal is seen to leave 0 behind.
    std::uint64_t number = 0;
    EXPECT_EQ(value.wholeNumber(c.limit, number), c.accepted) << c.json;
    EXPECT_EQ(number, c.value) << c.json;
  }
  JsonValue number;
  ASSERT_TRUE(JsonValue::Parse("12", number));
  EXPECT_EQ(number.text(), "");  // a number's text is kept, not shown as a string
}

// Unlike parseWholeNumber, this reading skips leading blanks, takes one sign and stops at the
// first other character. A sign must touch its digits, so "- 5" gives 0. Each width saturates at
// its own limits: 3000000000 fits in 64 bits but becomes INT32_MAX in 32.
TEST(LeadingNumber, ReadsLikeAtoiAndSaturates) {
  const struct {
    const char* text;
    std::int64_t wide;
    std::int32_t narrow;
  } cases[] = {
      {nullptr, 0, 0},
      {"", 0, 0},
      {"x12", 0, 0},
      {" \t\n42abc", 42, 42},
      {"+7", 7, 7},
      {"-5 ", -5, -5},
      {"- 5", 0, 0},
      {"--5", 0, 0},
      {"0012", 12, 12},
      {"3000000000", 3000000000LL, INT32_MAX},
      {"-2147483649", -2147483649LL, INT32_MIN},
      {"9223372036854775807", INT64_MAX, INT32_MAX},
      {"9223372036854775808", INT64_MAX, INT32_MAX},
      {"-9223372036854775808", INT64_MIN, INT32_MIN},
      {"99999999999999999999999", INT64_MAX, INT32_MAX},
      {"-99999999999999999999999", INT64_MIN, INT32_MIN},
  };
  for (const auto& c : cases) {
    const char* shown = c.text != nullptr ? c.text : "(absent)";
    EXPECT_EQ(leadingNumber64(c.text), c.wide) << shown;
    EXPECT_EQ(leadingNumber(c.text), c.narrow) << shown;
  }
}

TEST(StatusBoard, ConnectionsEndedToMakeRoomByAddressMostFirstAndBounded) {
  StatusBoard board;
  std::vector<StatusBoard::AddressCount> byAddress;
  EXPECT_EQ(board.endedToMakeRoom(byAddress), 0U);
  EXPECT_TRUE(byAddress.empty());
  for (int i = 0; i < 3; ++i) {
    board.noteEndedToMakeRoom("192.0.2.7");
  }
  board.noteEndedToMakeRoom("2001:db8:1:2::/64");
  for (int i = 0; i < 5; ++i) {
    board.noteEndedToMakeRoom("198.51.100.9");
  }
  // 3 + 1 + 5 endings from three addresses, reported by count and not in the order they came.
  EXPECT_EQ(board.endedToMakeRoom(byAddress), 9U);
  ASSERT_EQ(byAddress.size(), 3U);
  EXPECT_EQ(byAddress[0].address, "198.51.100.9");
  EXPECT_EQ(byAddress[0].count, 5U);
  EXPECT_EQ(byAddress[1].address, "192.0.2.7");
  EXPECT_EQ(byAddress[1].count, 3U);
  EXPECT_EQ(byAddress[2].address, "2001:db8:1:2::/64");
  EXPECT_EQ(byAddress[2].count, 1U);

  // A peer of a thousand addresses, one ending each: the table keeps its
  // size, the addresses with the most stay, the total counts them all.
  for (int i = 0; i < 1000; ++i) {
    board.noteEndedToMakeRoom("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256));
  }
  // 9 from before plus 1000, although only 32 addresses are kept.
  EXPECT_EQ(board.endedToMakeRoom(byAddress), 1009U);
  ASSERT_EQ(byAddress.size(), StatusBoard::kEndedAddressesKept);
  EXPECT_EQ(byAddress[0].address, "198.51.100.9");
  EXPECT_EQ(byAddress[1].address, "192.0.2.7");
  EXPECT_EQ(byAddress[1].count, 3U);

  board.reset();
  EXPECT_EQ(board.endedToMakeRoom(byAddress), 0U);
  EXPECT_TRUE(byAddress.empty());
}

// Codes come in unsorted and one comes twice. The wrong lengths and the three-character texts with
// non-digits must leave no entry, so three codes remain.
TEST(StatusBoard, LoginResultsByCodeInOrderAndOnlyThreeDigitCodes) {
  StatusBoard board;
  for (const char* code : {"705", "200", "702", "200", "", "20", "2000", "7x5", "../"}) {
    board.noteLoginResult(code);
  }
  const std::vector<StatusBoard::CodeCount> results = board.loginResults();
  ASSERT_EQ(results.size(), 3U);
  EXPECT_EQ(results[0].code, "200");
  EXPECT_EQ(results[0].count, 2U);
  EXPECT_EQ(results[1].code, "702");
  EXPECT_EQ(results[2].code, "705");
  board.reset();
  EXPECT_TRUE(board.loginResults().empty());
}

// 99 and 600 lie just outside the range, 100 and 599 just inside. 200 and 206 share the second
// slot, which is why it holds 2.
TEST(StatusBoard, RelayedAnswersByStatusClassLeaveOutOthers) {
  StatusBoard board;
  for (const int status : {100, 200, 206, 304, 404, 599, 99, 600, 0, -200}) {
    board.noteRelayedStatus(status);
  }
  EXPECT_EQ(board.relayedByClass(), (std::vector<std::uint64_t>{1, 2, 1, 1, 1}));
  board.reset();
  EXPECT_EQ(board.relayedByClass(), (std::vector<std::uint64_t>{0, 0, 0, 0, 0}));
}

}  // namespace
}  // namespace obgw
