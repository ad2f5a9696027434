#include <gtest/gtest.h>

#include <string>

#include "gateway/control_message.h"
#include "gateway/tests/fake_control_connection.h"

namespace obgw {
namespace {

using testing::FakeControlConnection;

const std::string kInfo = kControlServerInfoHeader;
// The limit is inclusive: a Content-Length of 4096 is admitted and 4097 gets the 413.
constexpr std::uint32_t kMaxLength = 4096;

std::map<std::string, std::string> CmtpHeaders(std::size_t length) {
  return {{"Content-Length", std::to_string(length)}, {"Content-Type", "application/x-cmtp"}};
}

TEST(ControlMessageTest, AdmissionChecksRefuseBeforeReadingTheBody) {
  struct Case {
    const char* contentLength;  // null: header absent
    const char* contentType;
    const char* refusal;  // null: admitted
  };
  // Numbers are read up to the first character that is no digit, so "12abc" counts as 12, while a
  // negative length is refused as too large. The media type must match in case, and parameters
  // after a semicolon do not matter.
  const Case cases[] = {
      {nullptr, "application/x-cmtp", "411 Length Required"},
      {"", "application/x-cmtp", "411 Length Required"},  // an empty value counts as absent
      {"4097", "application/x-cmtp", "413 Request Entity Too Large"},
      {"-1", "application/x-cmtp", "413 Request Entity Too Large"},
      {"99999999999999", "application/x-cmtp", "413 Request Entity Too Large"},
      {"4096", "application/x-cmtp", nullptr},
      {"12abc", "application/x-cmtp", nullptr},  // read the way atoi reads
      {"10", nullptr, "415 Unsupported Media Type"},
      {"10", "Application/x-cmtp", "415 Unsupported Media Type"},
      {"10", "text/plain", "415 Unsupported Media Type"},
      {"10", "application/x-cmtp; charset=UTF-8", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.contentLength ? c.contentLength : "(none)") + " / " +
                 (c.contentType ? c.contentType : "(none)"));
    FakeControlConnection connection;
    std::map<std::string, std::string> headers;
    if (c.contentLength != nullptr) {
      headers["Content-Length"] = c.contentLength;
    }
    if (c.contentType != nullptr) {
      headers["Content-Type"] = c.contentType;
    }
    connection.request(headers, std::string(5000, 'x'));
    auto message = openControlMessage(connection, kMaxLength);
    if (c.refusal == nullptr) {
      ASSERT_NE(message, nullptr);
      EXPECT_TRUE(connection.sent.empty());
      EXPECT_TRUE(connection.keepAlive);
      continue;
    }
    EXPECT_EQ(message, nullptr);
    // readBody records its calls, so an empty list proves that the refusal came before the body
    // was touched.
    EXPECT_TRUE(connection.readSizes.empty());
    EXPECT_FALSE(connection.keepAlive);
    // The close line appears because endHeaders looks at keepAlive when it runs, so
    // disableKeepAlive has to come before it.
    EXPECT_EQ(connection.sent, std::string("HTTP/1.1 ") + c.refusal +
                                   " \r\nDate: " + FakeControlConnection::kDate + "\r\n" + kInfo +
                                   "Connection: close\r\n\r\n");
  }
}

TEST(ControlMessageTest, BodyIsReadInBoundedPiecesAndMustArriveWhole) {
  const std::string body = "Request RMAP/1.0\r\nMethod:Logout\r\n" + std::string(1200, 'k') + ":v\r\n";
  FakeControlConnection connection;
  // The body is 18 + 15 + 1200 + 4 = 1237 bytes, so reads of 512, 512 and 213 would satisfy the
  // checks below. The bytes after it belong to the next request and must stay unread.
  connection.request(CmtpHeaders(body.size()), body + "next request bytes");
  auto message = openControlMessage(connection, kMaxLength);
  ASSERT_NE(message, nullptr);
  EXPECT_TRUE(message->bodyComplete());
  // Never more than 512 at once, never more than is still missing.
  std::size_t total = 0;
  for (const std::int32_t size : connection.readSizes) {
    EXPECT_LE(size, 512);
    total += static_cast<std::size_t>(size);
  }
  EXPECT_EQ(total, body.size());

  // The peer closes early: every parse fails.
  connection.request(CmtpHeaders(body.size() + 1), body);
  // One byte more is announced than the fake holds. Its next read returns 0, which has to end the
  // reading; the message is still returned, but marked incomplete.
  message = openControlMessage(connection, kMaxLength);
  ASSERT_NE(message, nullptr);
  EXPECT_FALSE(message->bodyComplete());
  SharedString protocol, version, method, value;
  EXPECT_FALSE(message->parseStartLine(protocol, version, method));
  EXPECT_FALSE(message->getField(std::string(1200, 'k').c_str(), value));

  // An announced length of 0 reads nothing and parses nothing.
  connection.request(CmtpHeaders(0), body);
  message = openControlMessage(connection, kMaxLength);
  ASSERT_NE(message, nullptr);
  EXPECT_TRUE(connection.readSizes.empty());
  EXPECT_FALSE(message->parseStartLine(protocol, version, method));
}

TEST(ControlMessageTest, StartLineGrammar) {
  struct Case {
    std::string body;
    bool ok;
    const char* protocol;
    const char* version;
    const char* method;
  };
  // The first "/" splits protocol from version, so "rmap/2.x/y" gives "rmap" and "2.x/y". One
  // blank after "Request" is the separator and a second one becomes part of the protocol; a blank
  // after "Method:" stays in the method.
  const Case cases[] = {
      {"Request RMAP/1.0\r\nMethod:Login1\r\n", true, "RMAP", "1.0", "Login1"},
      {"Request RMAP/1.0\nMethod:Login1\n", true, "RMAP", "1.0", "Login1"},
      {"Request RMAP/1.0\rMethod:Login1\r", true, "RMAP", "1.0", "Login1"},
      {"Request RMAP/1.0\n\nMethod:Login1\n", true, "RMAP", "1.0", "Login1"},  // LF LF is one line end
      {"Request rmap/2.x/y\r\nMethod: Login1\r\n", true, "rmap", "2.x/y", " Login1"},
      {"Request /\r\nMethod:\r\n", true, "", "", ""},
      {"Request RMAP\r\nMethod:Login1\r\n", false, "", "", ""},          // no "/" before the line end
      {"Request RMAP/1.0\r\n\r\nMethod:Login1\r\n", false, "", "", ""},  // CR LF CR LF: an empty line between
      {"Request RMAP/1.0\r\nmethod:Login1\r\n", false, "", "", ""},
      {"Request RMAP/1.0\r\nMethod:Login1", false, "", "", ""},  // the method line must end
      {"Request RMAP/1.0", false, "", "", ""},
      {"Request  RMAP/1.0\r\nMethod:X\r\n", true, " RMAP", "1.0", "X"},
      {"request RMAP/1.0\r\nMethod:X\r\n", false, "", "", ""},
      {"Request RMAP/1.0\r\nDigest:x\r\n", false, "", "", ""},
      {std::string("Request RMAP/1.0\r\nMeth\0od:X\r\n", 29), false, "", "", ""},  // the text ends at a NUL
      {"", false, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    FakeControlConnection connection;
    CmtpMessage message(connection);
    message.setBody(c.body, true);
    // The outputs start non-empty so that the "Request /" row, which expects three empty strings,
    // shows that a successful parse overwrites them.
    SharedString protocol("p"), version("v"), method("m");
    ASSERT_EQ(message.parseStartLine(protocol, version, method), c.ok);
    if (c.ok) {
      EXPECT_STREQ(protocol.c_str(), c.protocol);
      EXPECT_STREQ(version.c_str(), c.version);
      EXPECT_STREQ(method.c_str(), c.method);
      // Cached: a second call answers the same.
      SharedString p2, v2, m2;
      ASSERT_TRUE(message.parseStartLine(p2, v2, m2));
      EXPECT_STREQ(m2.c_str(), c.method);
    }
  }
}

TEST(ControlMessageTest, FieldLookup) {
  // The lines end in CR LF, LF or CR, and an empty line lies between two fields; lookup has to get
  // across them. In the escaped value, a backslash before x is no known escape, so the backslash
  // goes and the x stays.
  const std::string body =
      "Request RMAP/1.0\r\nMethod:Login1\r\n"
      "Digest:abc:def\r\n"
      "\r\n"
      "SessionID:\r\n"
      "Nonce\r\n"
      "Nonce:late\r\n"
      "Twice:first\n"
      "Twice:second\r"
      ":nokey\r\n"
      "Escaped:a\\r\\nb\\\\c\\x\r\n"
      "Trailing:end\\\r\n"
      "Spaced: padded \r\n"
      "Last:no line end";
  struct Case {
    const char* name;
    bool found;
    const char* value;  // what the caller's string holds afterwards
  };
  const Case cases[] = {
      {"Digest", true, "abc:def"},       // further colons belong to the value
      {"SessionID", true, "unchanged"},  // empty value: true, string left as it was
      {"Nonce", false, "unchanged"},     // first line with the key has no colon: the search stops
      {"Twice", true, "first"},         {"twice", false, "unchanged"}, {"", false, "unchanged"},
      {"Escaped", true, "a\r\nb\\cx"},  {"Trailing", true, "end"},  // a lone trailing backslash is dropped
      {"Spaced", true, " padded "},     {"Last", true, "no line end"}, {"Missing", false, "unchanged"},
      {"Method", false, "unchanged"},  // the method line is no field
  };
  FakeControlConnection connection;
  CmtpMessage message(connection);
  message.setBody(body, true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SharedString value("unchanged");
    EXPECT_EQ(message.getField(c.name, value), c.found);
    EXPECT_STREQ(value.c_str(), c.value);
  }

  // Field lookup needs a parsable start line.
  message.setBody("Request RMAP/1.0\r\nDigest:abc\r\n", true);
  SharedString value;
  // Digest stands where the method line belongs, so the start line fails. The same message parsed
  // well a moment ago: setBody has to drop what was remembered of the earlier body.
  EXPECT_FALSE(message.getField("Digest", value));
  // No fields at all.
  message.setBody("Request RMAP/1.0\r\nMethod:Logout\r\n", true);
  EXPECT_FALSE(message.getField("Digest", value));
}

TEST(ControlMessageTest, EscapingRoundTrip) {
  const std::string values[] = {"",          "plain",         "\r", "\n", "\\", "\\r", "a\r\nb",
                                "\\\\n\r\\", "tab\tand:colon"};
  for (const std::string& value : values) {
    // A backslash followed by the letter r is the case to watch: its backslash is doubled, so
    // unescaping yields the two characters again and not a CR.
    const std::string escaped = escapeControlValue(value.c_str());
    // A raw CR or LF inside a value would end its line early and turn the rest into another field.
    EXPECT_EQ(escaped.find_first_of("\r\n"), std::string::npos) << escaped;
    EXPECT_EQ(unescapeControlValue(escaped.data(), escaped.size()), value);
  }
  EXPECT_EQ(escapeControlValue("a\rb\nc\\d"), "a\\rb\\nc\\\\d");
}

TEST(ControlMessageTest, ResponseEnvelopeIsOneWrite) {
  FakeControlConnection connection;
  connection.variables["SERVER_PROTOCOL"] = "HTTP/1.0";
  CmtpMessage message(connection);
  // Fields and sending need an open response, so both fail before beginResponse. A second
  // beginResponse fails too and must leave the first result, 200, in place.
  EXPECT_FALSE(message.addField("Early", "x"));
  EXPECT_FALSE(message.send());
  ASSERT_TRUE(message.beginResponse("RMAP", "1.0", "Login1", "200"));
  EXPECT_FALSE(message.beginResponse("RMAP", "1.0", "Login1", "600"));
  ASSERT_TRUE(message.addField("ServerAuth", "line1\r\nline2\\"));
  ASSERT_TRUE(message.send());
  // Content-Length counts the escaped text, in which the value's CR, LF and backslash take two
  // bytes each.
  const std::string body =
      "Response RMAP/1.0\r\nResult:200\r\nMethod:Login1\r\nServerAuth:line1\\r\\nline2\\\\\r\n\r\n";
  EXPECT_EQ(connection.sent, "HTTP/1.0 200 OK\r\nDate: " + std::string(FakeControlConnection::kDate) +
                                 "\r\nContent-Length: " + std::to_string(body.size()) +
                                 "\r\nContent-Type: application/x-cmtp; charset=UTF-8\r\n" + kInfo + "\r\n" +
                                 body);
  // sendStatusHead and endHeaders each count as a write in the fake, so a single write means that
  // head and body were joined before sending.
  EXPECT_EQ(connection.writes, 1);
  EXPECT_TRUE(connection.keepAlive);  // no Connection header either way
  EXPECT_FALSE(message.addField("Late", "x"));
  EXPECT_FALSE(message.send());
}

TEST(ControlMessageTest, ResponseWithoutMethodOrFieldsAndWithLongValue) {
  FakeControlConnection connection;
  CmtpMessage message(connection);
  ASSERT_TRUE(message.beginResponse("RMAP", "1.0", nullptr, "602"));
  ASSERT_TRUE(message.send());
  EXPECT_EQ(message.response(), "Response RMAP/1.0\r\nResult:602\r\n\r\n");
  EXPECT_EQ(connection.sent.substr(0, 17), "HTTP/1.1 200 OK\r\n");

  // On a connection that closes after it, the answer says so.
  FakeControlConnection closing;
  closing.disableKeepAlive();
  CmtpMessage last(closing);
  ASSERT_TRUE(last.beginResponse("RMAP", "1.0", "GetMachineID", "200"));
  ASSERT_TRUE(last.send());
  EXPECT_NE(closing.sent.find(kInfo + "Connection: close\r\n\r\nResponse RMAP/1.0\r\n"), std::string::npos)
      << closing.sent;

  // A value far beyond the 2000-byte formatting limit goes out whole.
  std::string list;
  for (int i = 0; list.size() < 9000; ++i) {
    list += "http://127.0.0.1:8200/rootDesc.xml\tServer " + std::to_string(i) + "\n";
  }
  FakeControlConnection longConnection;
  CmtpMessage longMessage(longConnection);
  ASSERT_TRUE(longMessage.beginResponse("RMAP", "1.0", "GetDeviceList", "200"));
  ASSERT_TRUE(longMessage.addField("DeviceList", list.c_str()));
  ASSERT_TRUE(longMessage.send());
  const std::string escaped = escapeControlValue(list.c_str());
  EXPECT_NE(longConnection.sent.find("\r\nDeviceList:" + escaped + "\r\n\r\n"), std::string::npos);
  const std::size_t bodyStart = longConnection.sent.find("\r\n\r\n") + 4;
  EXPECT_NE(
      longConnection.sent.find("Content-Length: " + std::to_string(longConnection.sent.size() - bodyStart)),
      std::string::npos);
}

TEST(ControlMessageTest, FailedWriteCanBeRetriedWithTheSameBytes) {
  FakeControlConnection connection;
  CmtpMessage message(connection);
  ASSERT_TRUE(message.beginResponse("RMAP", "1.0", "Logout", "200"));
  connection.failWrites = true;
  EXPECT_FALSE(message.send());
  // A failed write leaves the state at 1, and send can be called again without a new
  // beginResponse.
  EXPECT_EQ(message.responseState(), 1);
  connection.failWrites = false;
  ASSERT_TRUE(message.send());
  EXPECT_EQ(message.response(), "Response RMAP/1.0\r\nResult:200\r\nMethod:Logout\r\n\r\n");
  // 19 + 12 + 15 + 2 = 48: the response line, Result, Method and the closing blank line. The
  // failed write added nothing to sent, since the fake returns before appending.
  EXPECT_NE(connection.sent.find("Content-Length: 48\r\n"), std::string::npos);
}

}  // namespace
}  // namespace obgw
