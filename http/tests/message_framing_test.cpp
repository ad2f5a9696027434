/*
 * Feeds hand-written request and response heads to the framing checks and compares the fault, and
 * for accepted heads the body framing, with what each table row expects. A row's fields go through
 * a small helper that puts a start line before them, closes the head and calls the check, which
 * returns the fault and reports the framing through a reference. The request table is the stricter
 * one: a length beside a transfer coding is refused there, while in a response the coding wins. A
 * separate table covers the request line and how its target must agree with Host.
 */
#include "http/message_framing.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace obgw {
namespace {

using F = FramingFault;

// The fields of a head after its start line, with its blank line added.
std::string Head(const std::string& startLine, const std::string& fields) {
  // The last CR LF is the blank line only if the fields end with their own CR LF, so each row has
  // to supply it. With no fields the result is the start line followed by CR LF CR LF, still a
  // complete head.
  return startLine + "\r\n" + fields + "\r\n";
}

FramingFault Request(const std::string& fields, BodyFraming& framing,
                     const std::string& requestLine = "POST /a HTTP/1.1") {
  const std::string head = Head(requestLine, fields);
  // The size goes along with the pointer because some rows hold a NUL byte; a length found by
  // looking for the terminator would cut the head there and hide the fault.
  return checkRequestHead(head.data(), static_cast<std::uint32_t>(head.size()), framing);
}

// The status line is fixed, so rows differ in their fields alone.
FramingFault Response(const std::string& fields, BodyFraming& framing) {
  const std::string head = Head("HTTP/1.1 200 OK", fields);
  return checkResponseHead(head.data(), static_cast<std::uint32_t>(head.size()), framing);
}

// Pairs of close rows mark the borders: 9223372036854775807 (2^63 - 1) is accepted and one more is
// LengthTooLarge; 5 given in two fields is one length, but "5, 5" in one field is LengthNotDigits.
// A Transfer-Encoding with an empty value still counts as present, so with a length beside it the
// request is refused.
TEST(MessageFramingTest, RequestsFramedOneWayOnly) {
  // The count is needed because construction from a plain literal stops at the NUL: 20 bytes up to
  // the port's end, the NUL, 4 of "junk" and CR LF make 27.
  const std::string nul("Host: 127.0.0.1:8200\0junk\r\n", 27);
  const struct {
    const char* what;
    std::string fields;
    FramingFault fault;
    // This and the length are compared only in rows without a fault; in refused rows they are mere
    // fillers.
    bool hasLength;
    std::uint64_t length;
  } cases[] = {
      {"no body", "Host: 127.0.0.1:8200\r\n", F::None, false, 0},
      {"a length", "Host: a\r\nContent-Length: 49\r\n", F::None, true, 49},
      {"a length with blanks around it", "content-length:\t 7 \r\n", F::None, true, 7},
      {"the same length twice", "Content-Length: 5\r\nContent-Length: 5\r\n", F::None, true, 5},
      {"the largest length", "Content-Length: 9223372036854775807\r\n", F::None, true,
       9223372036854775807ULL},
      {"chunked alone (framed by the connection's close)", "Transfer-Encoding: chunked\r\n", F::None, false,
       0},
      {"a value with other bytes", "X-Name: caf\xc3\xa9 \x7f\r\n", F::None, false, 0},
      {"both framings", "Content-Length: 49\r\nTransfer-Encoding: chunked\r\n", F::LengthAndTransferEncoding,
       false, 0},
      {"both, the coding empty", "Transfer-Encoding:\r\nContent-Length: 4\r\n", F::LengthAndTransferEncoding,
       false, 0},
      {"0 then 49", "Content-Length: 0\r\nContent-Length: 49\r\n", F::LengthsDiffer, false, 0},
      {"a list", "Content-Length: 5, 5\r\n", F::LengthNotDigits, false, 0},
      {"a sign", "Content-Length: +12\r\n", F::LengthNotDigits, false, 0},
      {"negative", "Content-Length: -1\r\n", F::LengthNotDigits, false, 0},
      {"an exponent", "Content-Length: 1e3\r\n", F::LengthNotDigits, false, 0},
      {"trailing letters", "Content-Length: 12abc\r\n", F::LengthNotDigits, false, 0},
      {"empty", "Content-Length:\r\n", F::LengthNotDigits, false, 0},
      {"23 digits", "Content-Length: 10000000000000000000000\r\n", F::LengthTooLarge, false, 0},
      {"2^63", "Content-Length: 9223372036854775808\r\n", F::LengthTooLarge, false, 0},
      {"a folded length", "Content-Length:\r\n 49\r\n", F::LineFold, false, 0},
      {"a folded value, tab", "X-A: one\r\n\ttwo\r\n", F::LineFold, false, 0},
      {"a blank before the colon", "Host : 127.0.0.1:8200\r\n", F::BlankBeforeColon, false, 0},
      {"a tab before the colon", "Content-Length\t: 5\r\n", F::BlankBeforeColon, false, 0},
      {"no colon", "Content-Length 5\r\n", F::MalformedFieldLine, false, 0},
      {"no name", ": 5\r\n", F::MalformedFieldLine, false, 0},
      {"a name that is no token", "Content/Length: 5\r\n", F::MalformedFieldLine, false, 0},
      {"a NUL inside Host", nul, F::ControlInLine, false, 0},
      {"a lone LF inside a value", "X-A: a\nContent-Length: 49\r\n", F::ControlInLine, false, 0},
      {"a lone CR inside a value", "X-A: a\rContent-Length: 49\r\n", F::ControlInLine, false, 0},
      {"a CR before the CR LF", "Host: a\r\r\n", F::ControlInLine, false, 0},
      {"two Hosts", "Host: 127.0.0.1:8200\r\nHost: 127.0.0.1:22\r\n", F::SeveralHosts, false, 0},
      {"two Hosts, the same", "Host: a\r\nhost: a\r\n", F::SeveralHosts, false, 0},
  };
  for (const auto& c : cases) {
    // A new object for each row, so that a length found by one cannot pass for the result of the
    // next.
    BodyFraming framing;
    EXPECT_EQ(Request(c.fields, framing), c.fault) << c.what;
    if (c.fault == F::None) {
      EXPECT_EQ(framing.hasLength, c.hasLength) << c.what;
      EXPECT_EQ(framing.length, c.length) << c.what;
    }
  }
}

TEST(MessageFramingTest, RequestLineAndAbsoluteFormTarget) {
  const struct {
    // A string rather than a pointer, so that the last row can carry a NUL; its count of 17 takes
    // in the NUL and the whole version.
    std::string requestLine;
    // Null leaves the Host field out altogether, which is not the same as a Host with an empty
    // value.
    const char* host;
    FramingFault fault;
  } cases[] = {
      {"GET /a HTTP/1.1", "127.0.0.1:8200", F::None},
      {"POST * HTTP/1.1", "gw", F::None},
      {"GET http://127.0.0.1:8200/a HTTP/1.1", "127.0.0.1:8200", F::None},
      {"GET HTTP://LOCALHOST:8200?q HTTP/1.1", "localhost:8200", F::None},
      {"GET http://127.0.0.1:22/ HTTP/1.1", "127.0.0.1:8200", F::AuthorityNotHost},
      {"GET http://127.0.0.1:8200/ HTTP/1.1", nullptr, F::AuthorityNotHost},
      {"GET http://u@127.0.0.1:8200/ HTTP/1.1", "127.0.0.1:8200", F::AuthorityNotHost},
      {"GET http:/a HTTP/1.1", "127.0.0.1:8200", F::AuthorityNotHost},
      {"GET localhost:22/a HTTP/1.1", "127.0.0.1:8200", F::AuthorityNotHost},
      // Neither origin nor absolute form: left to the server.
      {"GET 127.0.0.1:22/a HTTP/1.1", "127.0.0.1:8200", F::None},
      {"GET", nullptr, F::None},
      {"GET /a\nHost: 127.0.0.1:22 HTTP/1.1", "127.0.0.1:8200", F::ControlInLine},
      {std::string("GET /a\0b HTTP/1.1", 17), "127.0.0.1:8200", F::ControlInLine},
  };
  for (const auto& c : cases) {
    BodyFraming framing;
    const std::string fields = c.host != nullptr ? std::string("Host: ") + c.host + "\r\n" : "";
    EXPECT_EQ(Request(fields, framing, c.requestLine), c.fault) << c.requestLine;
  }
  // A head that is only its blank line, and one whose first line is empty.
  BodyFraming framing;
  EXPECT_EQ(checkRequestHead("\r\n\r\n", 4, framing), F::None);
  const std::string emptyFirst = "\r\nGET / HTTP/1.1\r\n\r\n";
  // The empty first line takes the start line's place and is not skipped, so "GET / HTTP/1.1" is
  // read as a field line and fails for want of a colon.
  EXPECT_EQ(checkRequestHead(emptyFirst.data(), static_cast<std::uint32_t>(emptyFirst.size()), framing),
            F::MalformedFieldLine);
}

// A blank before the colon is a fault only on the two fields that frame the body, whereas a fold
// or a control byte is refused in other fields too. The row with length 12 ahead of the coding
// expects no length at the end, so one already read must give way to a coding that comes later.
TEST(MessageFramingTest, ResponsesFramedOneWayOnly) {
  const struct {
    const char* what;
    std::string fields;
    FramingFault fault;
    bool transferEncoding;
    bool hasLength;
    std::uint64_t length;
  } cases[] = {
      {"a length", "Content-Length: 12\r\n", F::None, false, true, 12},
      {"the same length twice", "Content-Length: 12\r\nContent-Length: 12\r\n", F::None, false, true, 12},
      {"no length", "Server: x\r\n", F::None, false, false, 0},
      {"chunked", "Transfer-Encoding: chunked\r\n", F::None, true, false, 0},
      // The coding wins over any length, which the relay drops.
      {"chunked and a length", "Content-Length: 12\r\nTransfer-Encoding: chunked\r\n", F::None, true, false,
       0},
      {"chunked and a bad length", "Transfer-Encoding: chunked\r\nContent-Length: 1e3\r\n", F::None, true,
       false, 0},
      // Not the gateway's to read: passed on.
      {"a blank before another field's colon", "X-A : b\r\nContent-Length: 1\r\n", F::None, false, true, 1},
      {"a line without a colon", "garbage\r\nContent-Length: 1\r\n", F::None, false, true, 1},
      {"two lengths", "Content-Length: 12\r\nContent-Length: 13\r\n", F::LengthsDiffer, false, false, 0},
      {"a list", "Content-Length: 12, 13\r\n", F::LengthNotDigits, false, false, 0},
      {"the same list member twice", "Content-Length: 12, 12\r\n", F::LengthNotDigits, false, false, 0},
      {"an exponent", "Content-Length: 1e3\r\n", F::LengthNotDigits, false, false, 0},
      {"negative", "Content-Length: -1\r\n", F::LengthNotDigits, false, false, 0},
      {"a sign", "Content-Length: +12\r\n", F::LengthNotDigits, false, false, 0},
      {"trailing letters", "Content-Length: 12abc\r\n", F::LengthNotDigits, false, false, 0},
      {"23 digits", "Content-Length: 12345678901234567890123\r\n", F::LengthTooLarge, false, false, 0},
      {"a folded length", "Content-Length:\r\n 12\r\n", F::LineFold, false, false, 0},
      {"a folded other field", "X-A: a\r\n b\r\n", F::LineFold, false, false, 0},
      {"a blank before the length's colon", "Content-Length : 12\r\n", F::BlankBeforeColon, false, false, 0},
      {"a blank before the coding's colon", "Transfer-Encoding\t: chunked\r\n", F::BlankBeforeColon, false,
       false, 0},
      {"a lone LF", "X-A: a\nContent-Length: 12\r\n", F::ControlInLine, false, false, 0},
      {"a NUL", std::string("X-A: \0\r\n", 8), F::ControlInLine, false, false, 0},
  };
  for (const auto& c : cases) {
    BodyFraming framing;
    EXPECT_EQ(Response(c.fields, framing), c.fault) << c.what;
    if (c.fault == F::None) {
      // This flag alone tells the chunked rows from the one without a length: both expect
      // hasLength false and length 0.
      EXPECT_EQ(framing.transferEncoding, c.transferEncoding) << c.what;
      EXPECT_EQ(framing.hasLength, c.hasLength) << c.what;
      EXPECT_EQ(framing.length, c.length) << c.what;
    }
  }
  EXPECT_TRUE(isLengthFault(F::LengthsDiffer));
  EXPECT_TRUE(isLengthFault(F::LengthTooLarge));
  // A fold is not a length fault even when the folded field is Content-Length, since that row
  // above yields the same LineFold as any other field.
  EXPECT_FALSE(isLengthFault(F::LineFold));
}

}  // namespace
}  // namespace obgw
