/*
 * Talks to a gateway over one TLS connection: logs in with shared secrets, sends control commands
 * and carries HTTP requests. connect comes first and settles the certificate before a request is
 * written. Requests leave through sendAll; answers arrive through fill in buffer_, whose unread
 * part starts at offset_, and the line, head and body readers consume them from there. Errors go
 * through fail, which keeps the text in error_. idle_ records whether the last response was read
 * to its end, so that the connection can carry another request. The free functions parse
 * credentials, JSON and control bodies.
 */
#include "tools/obgw_client/gateway_client.h"

#include <fcntl.h>
#include <netdb.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "common/atomic_file.h"
#include "common/text.h"

namespace obgw::client {

namespace {

// 32 hex digits decode to 16 bytes, which are copied over the start of out. The length is checked
// first, so the copy size is fixed; on failure out keeps its old value.
bool SecretFromHex(const std::string& text, Secret& out) {
  std::string bytes;
  if (text.size() != 32 || !FromHex(text, bytes)) {
    return false;
  }
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return true;
}

// Built from the iterators, not from a C string, so zero bytes inside the secret are kept.
std::string AsString(const Secret& secret) { return std::string(secret.begin(), secret.end()); }

// What one fill gathers at most from records already read.
constexpr std::size_t kGatherLimit = std::size_t{64} * 1024;

// Used both when the handshake gets no byte back and when the connection ends before the first
// response byte; the user sees one explanation for the two.
constexpr char kClosedBeforeAnswer[] =
    "the gateway closed the connection before answering: remote access may be off "
    "('obgwctl remote-access status' on the gateway's PC), or the gateway has reached its limit of "
    "connections";

std::string OpensslError() {
  // Takes the oldest entry off the thread's OpenSSL error queue. An empty queue gives an empty
  // string, as when the failure came from the socket and not from the library.
  const unsigned long code = ERR_get_error();
  if (code == 0) {
    return "";
  }
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// A JSON string from text[i] (its opening quote) on; i ends past the
// closing quote. \uXXXX escapes become UTF-8.
bool JsonString(const std::string& text, std::size_t& i, std::string& out) {
  out.clear();
  // The first ++i steps over the opening quote. Text that ends before the closing quote leaves the
  // loop and returns false, with out partly filled.
  for (++i; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      ++i;
      return true;
    }
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (++i == text.size()) {
      return false;
    }
    switch (text[i]) {
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'u': {
        // Four digits must follow the u. The test also refuses text that ends right after them,
        // which could not hold the closing quote anyway.
        if (i + 4 >= text.size()) {
          return false;
        }
        unsigned code = 0;
        for (int k = 1; k <= 4; ++k) {
          const int digit = hexDigitValue(text[i + k]);
          if (digit < 0) {
            return false;
          }
          code = code * 16 + static_cast<unsigned>(digit);
        }
        i += 4;
        // One, two or three UTF-8 bytes by size of the code: 0041 stays one byte, 00E9 becomes C3
        // A9, and 20AC becomes E2 82 AC.
        if (code < 0x80) {
          out.push_back(static_cast<char>(code));
        } else if (code < 0x800) {
          out.push_back(static_cast<char>(0xC0 | (code >> 6)));
          out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else {
          out.push_back(static_cast<char>(0xE0 | (code >> 12)));
          out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
          out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        }
        break;
      }
      // A quote, a backslash or a slash stands for itself after the backslash; other unknown
      // escapes are taken the same way.
      default:
        out.push_back(text[i]);
    }
  }
  return false;
}

void SkipBlanks(const std::string& text, std::size_t& i) {
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n')) {
    ++i;
  }
}

// Skips a nested object or array from its opening bracket; strings inside
// may hold brackets.
bool SkipNested(const std::string& text, std::size_t& i) {
  // Counts both kinds of bracket in one depth without matching them to each other. The caller
  // starts on an opening bracket, so depth is 1 before a closing one can be met, and i ends just
  // past the bracket that brings it back to 0.
  int depth = 0;
  std::string ignored;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      if (!JsonString(text, i, ignored)) {
        return false;
      }
      // JsonString has already moved i past the closing quote; the ++i below would skip a
      // character.
      continue;
    }
    if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) {
        ++i;
        return true;
      }
    }
    ++i;
  }
  return false;
}

}  // namespace

// Reads one object into name and value texts. Strings are unescaped, numbers, true, false and null
// stay as written, and nested values are checked for their end but left out of the map. A repeated
// name keeps its last value. Reading stops at the closing brace, and text after it is not looked
// at. On failure out may hold the fields read so far.
bool ParseFlatJson(const std::string& text, std::map<std::string, std::string>& out) {
  std::size_t i = 0;
  SkipBlanks(text, i);
  if (i == text.size() || text[i] != '{') {
    return false;
  }
  ++i;
  for (;;) {
    SkipBlanks(text, i);
    if (i < text.size() && text[i] == '}') {
      return true;
    }
    std::string name;
    if (i == text.size() || text[i] != '"' || !JsonString(text, i, name)) {
      return false;
    }
    SkipBlanks(text, i);
    if (i == text.size() || text[i] != ':') {
      return false;
    }
    ++i;
    SkipBlanks(text, i);
    if (i == text.size()) {
      return false;
    }
    std::string value;
    if (text[i] == '"') {
      if (!JsonString(text, i, value)) {
        return false;
      }
      out[name] = value;
    } else if (text[i] == '{' || text[i] == '[') {
      if (!SkipNested(text, i)) {
        return false;
      }
    } else {
      // A bare value runs up to a comma, a brace or a blank. None of these ahead means that the
      // object is cut off; one right at i means that the value is empty, as in {"a":,}.
      const std::size_t end = text.find_first_of(",} \t\r\n", i);
      if (end == std::string::npos || end == i) {
        return false;
      }
      out[name] = text.substr(i, end - i);
      i = end;
    }
    SkipBlanks(text, i);
    if (i < text.size() && text[i] == ',') {
      ++i;
    } else if (i == text.size() || text[i] != '}') {
      return false;
    }
  }
}

bool ParsePort(const std::string& text, int& port) {
  // At most five digits, so atoi cannot overflow: the largest input, 99999, is then refused by the
  // range check. Signs and blanks are refused too, and port is written on success alone.
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  const int value = std::atoi(text.c_str());
  if (value < 1 || value > 65535) {
    return false;
  }
  port = value;
  return true;
}

std::string NormalizeFingerprint(const std::string& text) {
  std::string digits = lowerAscii(trimmed(text));
  // The prefix goes before the colons do, since it contains one itself. AB:CD:... and
  // sha256:abcd... thus come to the same form, the one connect builds from the certificate, so
  // that the two can be compared as plain strings. Anything but 64 hex digits gives an empty
  // string.
  if (digits.compare(0, 7, "sha256:") == 0) {
    digits.erase(0, 7);
  }
  digits.erase(std::remove(digits.begin(), digits.end(), ':'), digits.end());
  std::string bytes;
  if (digits.size() != 64 || !FromHex(digits, bytes)) {
    return "";
  }
  return "sha256:" + digits;
}

// Takes two forms, told apart by the first character that is not blank: a JSON object, or lines of
// name=value. Both fill the same map, so the checks below serve both. The fields of out are set
// one after another, so after a false return out may be a mix of old and new values.
bool ParseCredentials(const std::string& text, Credentials& out, std::string& error) {
  std::map<std::string, std::string> fields;
  const std::string whole = trimmed(text);
  if (!whole.empty() && whole[0] == '{') {
    if (!ParseFlatJson(whole, fields)) {
      error = "the credentials are not a JSON object";
      return false;
    }
  } else {
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
      // Split at the first equals sign, so a value may contain more of them. Lines without one are
      // passed over.
      const std::size_t equals = line.find('=');
      if (equals != std::string::npos) {
        fields[trimmed(line.substr(0, equals))] = trimmed(line.substr(equals + 1));
      }
    }
  }
  for (const char* name : {"name", "machine_id", "server_secret", "client_secret"}) {
    if (fields.count(name) == 0) {
      error = std::string("the credentials have no ") + name;
      return false;
    }
  }
  out.name = fields["name"];
  out.machineId = lowerAscii(fields["machine_id"]);
  if (!SecretFromHex(fields["server_secret"], out.serverSecret) ||
      !SecretFromHex(fields["client_secret"], out.clientSecret)) {
    error = "a secret in the credentials is not 32 hex digits";
    return false;
  }
  out.fingerprint.clear();
  // Optional: absent or empty means no fingerprint, and connect then turns to its pin file. One
  // that is present but malformed is an error, so a typing mistake does not quietly drop the
  // check.
  if (const auto it = fields.find("fingerprint"); it != fields.end() && !it->second.empty()) {
    out.fingerprint = NormalizeFingerprint(it->second);
    if (out.fingerprint.empty()) {
      error = "the fingerprint in the credentials is not sha256: and 64 hex digits";
      return false;
    }
  }
  out.port.clear();
  if (const auto it = fields.find("port"); it != fields.end() && !it->second.empty()) {
    int port = 0;
    if (!ParsePort(it->second, port)) {
      error = "the port in the credentials is not a number from 1 to 65535";
      return false;
    }
    // Written back from the number, so leading zeros go: 00443 becomes 443.
    out.port = std::to_string(port);
  }
  // The JSON reader keeps a bare null as the text "null", which counts as no address here.
  const auto address = fields.find("address");
  out.address = address == fields.end() || address->second == "null" ? "" : address->second;
  return true;
}

// The first line is stored under the empty name, the rest as name and value. Lines without a colon
// are ignored, and the first of several equal names wins. Since the empty name is taken from the
// start, a line that begins with a colon cannot replace the first line. An empty body gives an
// empty map.
std::map<std::string, std::string> ParseControlBody(const std::string& body) {
  std::map<std::string, std::string> out;
  std::istringstream lines(body);
  std::string line;
  bool first = true;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    if (first) {
      out[""] = line;
      first = false;
      continue;
    }
    const std::size_t colon = line.find(':');
    if (line.empty() || colon == std::string::npos || out.count(line.substr(0, colon)) != 0) {
      continue;
    }
    std::string value;
    for (std::size_t i = colon + 1; i < line.size(); ++i) {
      if (line[i] == '\\') {
        // A backslash at the very end has nothing to escape and is dropped.
        if (++i == line.size()) {
          break;
        }
        // Undoes EscapeControlValue: \r and \n become the control characters, and any other
        // escaped character, the backslash included, stands for itself.
        value.push_back(line[i] == 'r' ? '\r' : line[i] == 'n' ? '\n' : line[i]);
      } else {
        value.push_back(line[i]);
      }
    }
    out[line.substr(0, colon)] = value;
  }
  return out;
}

// Keeps a value on one line of the control body. A raw CR LF inside it would end the field and let
// the rest be read as further fields. The backslash is escaped too, or a value holding a backslash
// and an n would come back as a line break.
std::string EscapeControlValue(const std::string& value) {
  std::string out;
  for (const char c : value) {
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\\') {
      out += "\\\\";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string ToHex(const std::uint8_t* bytes, std::size_t count) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 15]);
  }
  return out;
}

// Accepts digits in pairs, so an odd length fails at once. After a bad digit bytes holds the pairs
// decoded before it, so callers must look at the result first. An empty text succeeds with no
// bytes.
bool FromHex(const std::string& text, std::string& bytes) {
  bytes.clear();
  if (text.size() % 2 != 0) {
    return false;
  }
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = hexDigitValue(text[i]);
    const int low = hexDigitValue(text[i + 1]);
    if (high < 0 || low < 0) {
      return false;
    }
    bytes.push_back(static_cast<char>(high * 16 + low));
  }
  return true;
}

// Hashes the parts joined without separators, so their order matters. The result is the raw
// 16-byte digest; login turns it into hex where it goes into a field.
std::string Md5(std::initializer_list<std::string> parts) {
  std::string joined;
  for (const auto& part : parts) {
    joined += part;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(joined.data(), joined.size(), digest, &length, EVP_md5(), nullptr) != 1) {
    return "";
  }
  return std::string(reinterpret_cast<char*>(digest), length);
}

const char* ResultMeaning(const std::string& code) {
  static const std::map<std::string, const char*> kMeanings = {
      {"600", "protocol or version not supported"},
      {"602", "malformed control request"},
      {"603", "unknown command"},
      {"604", "a required field is missing or invalid"},
      {"700", "the gateway's session table is full"},
      {"701", "command not allowed in this login state"},
      {"702", "this client is not registered with the gateway"},
      {"703", "the session ID is not this client's session"},
      {"704", "this client has no session to resume"},
      {"705", "the gateway refused the client's proof"},
      {"706", "this client is already logged in"},
      {"707", "the session is no longer valid"},
      {"708", "the gateway cannot read its machine ID"},
  };
  // The texts are string literals, so the returned pointer stays valid after the call.
  const auto it = kMeanings.find(code);
  return it == kMeanings.end() ? "unexpected result" : it->second;
}

// These three results mean that the session ID leads nowhere any more, so logging out has nothing
// left to end.
bool MeansSessionGone(const std::string& result) {
  return result == "703" || result == "704" || result == "707";
}

// Ends a session when its own connection can no longer do it: a second client connects, logs in
// with the session's ID and logs out. The steps are chained, so the first failure stops the rest
// and leaves its reason in spare. Error is set for kFailed alone.
LogoutOutcome LogOutOnNewConnection(const Credentials& credentials, const std::string& host,
                                    const std::string& port, const std::string& pinFile, int timeoutSeconds,
                                    const std::string& sessionId, std::string& error) {
  GatewayClient spare;
  spare.setExpectedFingerprint(credentials.fingerprint);
  // login overwrites the ID it is given, so it works on a copy and the caller's stays as it was.
  std::string id = sessionId;
  int timeout = 0;
  if (spare.connect(host, port, pinFile, timeoutSeconds) && spare.login(credentials, id, timeout) &&
      spare.logout()) {
    return LogoutOutcome::kLoggedOut;
  }
  // A refusal by the gateway leaves its code in lastResult; one that says the session is gone
  // counts as an outcome of its own and not as a failure.
  if (MeansSessionGone(spare.lastResult())) {
    return LogoutOutcome::kAlreadyEnded;
  }
  error = spare.error();
  return LogoutOutcome::kFailed;
}

GatewayClient::GatewayClient() = default;

GatewayClient::~GatewayClient() {
  if (ssl_ != nullptr) {
    // The close notice needs the socket, so it is sent before the descriptor is closed. SSL_set_fd
    // does not hand the descriptor over to the library, which is why it is closed separately.
    SSL_shutdown(ssl_);
    SSL_free(ssl_);
  }
  if (context_ != nullptr) {
    SSL_CTX_free(context_);
  }
  if (socket_ >= 0) {
    ::close(socket_);
  }
}

// Returns false so that a caller can record the message and leave in one statement.
bool GatewayClient::fail(const std::string& message) {
  error_ = message;
  return false;
}

// Meant for one call per object: the loop below opens a socket while socket_ is still negative.
// Whatever was set up before a failure stays in the members and is released by the destructor.
bool GatewayClient::connect(const std::string& host, const std::string& port, const std::string& pinFile,
                            int timeoutSeconds) {
  // "[2001:db8::1]" as a URL writes it is the address inside.
  host_ =
      host.size() > 2 && host.front() == '[' && host.back() == ']' ? host.substr(1, host.size() - 2) : host;
  port_ = port;
  const std::string where = joinHostPort(host_, port);
  addrinfo hints{};
  // Either address family will do. The addresses are tried in the order the resolver gives them
  // until one accepts; if none does, the message carries the error of the last attempt.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int lookup = ::getaddrinfo(host_.c_str(), port.c_str(), &hints, &found);
  if (lookup != 0) {
    return fail("cannot resolve " + host_ + ": " + gai_strerror(lookup));
  }
  int lastError = 0;
  for (addrinfo* entry = found; entry != nullptr && socket_ < 0; entry = entry->ai_next) {
    const int fd = ::socket(entry->ai_family, entry->ai_socktype | SOCK_CLOEXEC, entry->ai_protocol);
    if (fd < 0) {
      lastError = errno;
      continue;
    }
    if (::connect(fd, entry->ai_addr, entry->ai_addrlen) != 0) {
      lastError = errno;
      ::close(fd);
      continue;
    }
    socket_ = fd;
  }
  ::freeaddrinfo(found);
  if (socket_ < 0) {
    return fail("cannot connect to " + where + ": " + std::strerror(lastError));
  }
  timeoutSeconds_ = timeoutSeconds;
  // Set after the TCP connect, so these limits cover the handshake and later reads and writes.
  // Zero sets no limit. A handshake read that runs out of time fails with EAGAIN, which the branch
  // below tells apart from a closed connection.
  if (timeoutSeconds > 0) {
    const timeval limit{timeoutSeconds, 0};
    (void)::setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    (void)::setsockopt(socket_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  }

  context_ = SSL_CTX_new(TLS_client_method());
  if (context_ == nullptr) {
    return fail("TLS set-up failed: " + OpensslError());
  }
  // The gateway's certificate is self-signed: it is pinned below instead of
  // checked against authorities.
  SSL_CTX_set_verify(context_, SSL_VERIFY_NONE, nullptr);
  // Several records per read from the socket instead of two reads per
  // record (its header, then its body).
  SSL_CTX_set_read_ahead(context_, 1);
  // Without a larger buffer, reading ahead would have little room for more than one record. It
  // matches what fill gathers at a time.
  SSL_CTX_set_default_read_buffer_len(context_, kGatherLimit);
  SSL_CTX_set_min_proto_version(context_, TLS1_2_VERSION);
  ssl_ = SSL_new(context_);
  if (ssl_ == nullptr || SSL_set_fd(ssl_, socket_) != 1) {
    return fail("TLS set-up failed: " + OpensslError());
  }
  if (SSL_connect(ssl_) != 1) {
    // Saved at once, as the calls that follow may change errno.
    const int error = errno;
    // Not a byte back: the gateway dropped the connection as it accepted it.
    if (BIO_number_read(SSL_get_rbio(ssl_)) == 0) {
      if (error == EAGAIN || error == EWOULDBLOCK) {
        return fail("the gateway at " + where + " did not answer within " + std::to_string(timeoutSeconds) +
                    " s");
      }
      closedBeforeAnswer_ = true;
      return fail(kClosedBeforeAnswer);
    }
    return fail("TLS handshake with " + where + " failed " + OpensslError());
  }

  // The get1 form returns a reference of its own, so the certificate has to be freed here; that
  // happens right after hashing, before the result is checked.
  X509* certificate = SSL_get1_peer_certificate(ssl_);
  if (certificate == nullptr) {
    return fail("the gateway sent no certificate");
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  const bool digested = X509_digest(certificate, EVP_sha256(), digest, &length) == 1;
  X509_free(certificate);
  if (!digested) {
    return fail("cannot hash the gateway's certificate");
  }
  const std::string fingerprint = "sha256:" + ToHex(digest, length);
  // A fingerprint from the credentials decides alone, and the pin file is then neither read nor
  // written. Without one, the pin file is compared, or created at first contact.
  if (!expectedFingerprint_.empty()) {
    // Paired at registration: no first use to trust.
    if (fingerprint != expectedFingerprint_) {
      certificateChanged_ = true;
      return fail("the gateway's certificate is not the one its credentials name.\n  expected:  " +
                  expectedFingerprint_ + "\n  presented: " + fingerprint +
                  "\nRefusing to talk to it: this is not the gateway that registered the client, or its "
                  "certificate was replaced since (then register the client again).");
    }
    return true;
  }
  // With neither a fingerprint nor a pin file there is nothing to compare, and the certificate is
  // taken as presented.
  if (pinFile.empty()) {
    return true;
  }
  std::ifstream pinned(pinFile);
  if (pinned) {
    std::string stored;
    std::getline(pinned, stored);
    // Trimmed because the pin is stored with a line break at its end. An empty pin file does not
    // match and so refuses the gateway.
    stored = trimmed(stored);
    if (stored != fingerprint) {
      certificateChanged_ = true;
      return fail("the gateway's certificate has changed since it was first seen.\n  pinned:    " + stored +
                  "\n  presented: " + fingerprint +
                  "\nRefusing to talk to it. If the gateway's certificate was "
                  "renewed on purpose, delete " +
                  pinFile + " and connect again.");
    }
    return true;
  }
  // Never half written: a cut pin would refuse the gateway from then on.
  if (const int error = CreateFileAtomically(pinFile, fingerprint + "\n", 0600); error != 0) {
    return fail("cannot store the certificate pin in " + pinFile + ": " + std::strerror(error));
  }
  (void)std::fprintf(stderr, "obgw-client: first contact: pinned the gateway's certificate %s in %s\n",
                     fingerprint.c_str(), pinFile.c_str());
  return true;
}

bool GatewayClient::sendAll(const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // SSL_write takes its length as an int, so the bytes go in pieces of at most 1 MiB; 2.5 MiB
    // takes three calls.
    const int chunk = static_cast<int>(std::min<std::size_t>(bytes.size() - sent, 1 << 20));
    const int n = SSL_write(ssl_, bytes.data() + sent, chunk);
    // The interrupt flag is not looked at here; a blocked write ends by the socket's send limit or
    // by abort.
    if (n <= 0) {
      return fail("the connection to the gateway broke while sending");
    }
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

bool GatewayClient::waitReadable() {
  // Read ahead, the library may hold whole records that the socket no
  // longer shows.
  if (SSL_has_pending(ssl_) == 1) {
    return true;
  }
  // In short slices, so that a signal that came just before the wait is seen.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds_);
  for (;;) {
    if (interrupt_ != nullptr && *interrupt_ != 0) {
      return fail("interrupted");
    }
    pollfd entry{socket_, POLLIN, 0};
    // Wakes every 250 ms to look at the interrupt flag again. The time limit can thus be overrun
    // by up to one slice: it is checked after the poll returns.
    const int ready = ::poll(&entry, 1, 250);
    if (ready > 0) {
      return true;
    }
    // EINTR is no failure: the loop goes round and finds the flag if the signal set it.
    if (ready < 0 && errno != EINTR) {
      return fail(std::string("cannot wait for the gateway: ") + std::strerror(errno));
    }
    if (timeoutSeconds_ > 0 && std::chrono::steady_clock::now() >= deadline) {
      return fail("the gateway did not answer within " + std::to_string(timeoutSeconds_) + " s");
    }
  }
}

// Adds at least one byte to buffer_ or returns false. It moves the unread bytes to the front and
// sets offset_ to 0, so positions and pointers into buffer_ taken before the call no longer hold.
bool GatewayClient::fill() {
  // Consumed bytes are dropped here and not at every read, which keeps the buffer small over a
  // long body without moving its contents for each line.
  if (offset_ > 0) {
    buffer_.erase(0, offset_);
    offset_ = 0;
  }
  if (!waitReadable()) {
    return false;
  }
  char piece[16384];
  const int n = SSL_read(ssl_, piece, sizeof piece);
  if (n <= 0) {
    // True just for a proper TLS close notice. readBody relies on it to tell a body that ended
    // from a connection that was cut.
    ended_ = SSL_get_error(ssl_, n) == SSL_ERROR_ZERO_RETURN;
    if (interrupt_ != nullptr && *interrupt_ != 0) {
      return fail("interrupted");
    }
    // answered_ counts the bytes of the whole connection, so this explanation is given while
    // nothing at all has been received; later closes get the shorter message.
    if (answered_ == 0) {
      closedBeforeAnswer_ = true;
      return fail(kClosedBeforeAnswer);
    }
    return fail("the gateway closed the connection");
  }
  answered_ += static_cast<std::size_t>(n);
  buffer_.append(piece, static_cast<std::size_t>(n));
  // The records already read ahead come along: a body then goes on in
  // pieces of up to 64 KiB rather than one per record.
  while (buffer_.size() - offset_ < kGatherLimit && SSL_has_pending(ssl_) == 1) {
    const int more = SSL_read(ssl_, piece, sizeof piece);
    if (more <= 0) {
      // Seen again, and reported, by the next fill.
      break;
    }
    answered_ += static_cast<std::size_t>(more);
    buffer_.append(piece, static_cast<std::size_t>(more));
  }
  return true;
}

// Returns the line without its CR LF. The search starts again at offset_ after a fill, since the
// end may be split: a CR that came last in one piece is found together with the LF of the next.
bool GatewayClient::readLine(std::string& line) {
  for (;;) {
    const std::size_t end = buffer_.find("\r\n", offset_);
    if (end != std::string::npos) {
      line = buffer_.substr(offset_, end - offset_);
      offset_ = end + 2;
      return true;
    }
    if (!fill()) {
      return false;
    }
  }
}

// Gathers the whole count in the buffer before copying, so out is untouched when the connection
// fails halfway.
bool GatewayClient::readExact(std::size_t count, std::string& out) {
  while (buffer_.size() - offset_ < count) {
    if (!fill()) {
      return false;
    }
  }
  out = buffer_.substr(offset_, count);
  offset_ += count;
  return true;
}

// Fills two views of the header: headers, with lower-case names for look-up, where a repeated name
// keeps its last value, and fields, with names and order as received. True means that the empty
// line was read and offset_ stands at the first byte of the body.
bool GatewayClient::readHead(ResponseHead& head) {
  head = ResponseHead{};
  if (!readLine(head.statusLine)) {
    return false;
  }
  const std::size_t space = head.statusLine.find(' ');
  if (head.statusLine.compare(0, 5, "HTTP/") != 0 || space == std::string::npos) {
    return fail("not an HTTP response: " + head.statusLine);
  }
  // The number after the first space: "HTTP/1.1 206 Partial Content" gives 206.
  head.status = std::atoi(head.statusLine.c_str() + space + 1);
  std::string line;
  std::string last;
  for (;;) {
    if (!readLine(line)) {
      return false;
    }
    if (line.empty()) {
      return true;
    }
    // A line that starts with a blank continues the value before it. It is added to both views,
    // joined by one space.
    if ((line[0] == ' ' || line[0] == '\t') && !last.empty()) {
      head.headers[last] += " " + trimmed(line);
      if (!head.fields.empty()) {
        head.fields.back().second += " " + trimmed(line);
      }
      continue;
    }
    const std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
      last = lowerAscii(line.substr(0, colon));
      head.headers[last] = trimmed(line.substr(colon + 1));
      head.fields.emplace_back(line.substr(0, colon), head.headers[last]);
    }
  }
}

// Passes the body to sink as it arrives and leaves offset_ just after it. The framing is chosen in
// this order: no body at all, chunked, a content length, or everything until the connection
// closes. An empty sink discards the bytes but still reads them, so the next response starts at
// the right place. Progress is told a total of 0 unless there is a content length.
bool GatewayClient::readBody(const ResponseHead& head, bool headRequest, const BodySink& sink,
                             const Progress& progress) {
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  sinkRefused_ = false;
  auto deliver = [&](const char* data, std::size_t count) {
    // An empty piece is normal when the buffer has just run dry; the sink is not called for it.
    if (count == 0) {
      return true;
    }
    if (sink && !sink(data, count)) {
      // Marks that the failure came from the receiving side and not from the gateway.
      sinkRefused_ = true;
      return false;
    }
    done += count;
    if (progress) {
      progress(done, total);
    }
    return true;
  };
  // The text comes from errno, so a sink that returns false should leave the reason there, as a
  // failed fwrite does.
  auto refused = [&]() { return fail(std::string("cannot write the body: ") + std::strerror(errno)); };
  // The bytes at hand, at most missing of them, go to the sink.
  auto deliverBuffered = [&](std::uint64_t& missing) {
    const std::size_t count = std::min<std::uint64_t>(missing, buffer_.size() - offset_);
    if (!deliver(buffer_.data() + offset_, count)) {
      return false;
    }
    offset_ += count;
    missing -= count;
    return true;
  };
  // These responses have no body whatever their headers say. Waiting for the length that a HEAD
  // answer names would hang until the time limit.
  if (headRequest || (head.status >= 100 && head.status < 200) || head.status == 204 || head.status == 304) {
    return true;
  }
  const auto encoding = head.headers.find("transfer-encoding");
  if (encoding != head.headers.end() && lowerAscii(encoding->second) == "chunked") {
    std::string line;
    for (;;) {
      if (!readLine(line)) {
        return false;
      }
      char* end = nullptr;
      errno = 0;
      // The size is hexadecimal, and parsing stops at the first other character, so "1a;name=x"
      // gives 26 and the extension is ignored. A line without a digit, or a number too large for
      // 64 bits, is an error.
      std::uint64_t missing = std::strtoull(line.c_str(), &end, 16);
      if (end == line.c_str() || errno == ERANGE) {
        return fail("the gateway sent a malformed chunk size: " + line);
      }
      if (missing == 0) {
        // The trailer, to its empty line.
        do {
          if (!readLine(line)) {
            return false;
          }
        } while (!line.empty());
        return true;
      }
      // A large chunk is passed on as it comes, never held whole.
      while (missing > 0) {
        // Asks for more just when nothing is left to hand over. deliverBuffered stops at the end
        // of the chunk, so what belongs to the next one stays in the buffer.
        if (offset_ == buffer_.size() && !fill()) {
          return false;
        }
        if (!deliverBuffered(missing)) {
          return refused();
        }
      }
      if (!readLine(line)) {
        return false;
      }
      // The data must be followed at once by CR LF; anything else means that the sizes and the
      // data have come apart.
      if (!line.empty()) {
        return fail("the gateway's chunk data is not followed by CR LF");
      }
    }
  }
  const auto length = head.headers.find("content-length");
  if (length == head.headers.end()) {
    // No length: the body runs until the gateway closes the connection,
    // which then carries no further request.
    idle_ = false;
    keepIdle_ = false;
    for (;;) {
      std::uint64_t all = buffer_.size() - offset_;
      if (!deliverBuffered(all)) {
        return refused();
      }
      // fill sets this when a TLS read fails, but not when the wait before it does. An old true
      // would make a time-out look like the proper end of the body.
      ended_ = false;
      if (!fill()) {
        if (!ended_) {
          return false;
        }
        // Here the close is the expected end, so the message that fill recorded for it is taken
        // back.
        error_.clear();
        return true;
      }
    }
  }
  std::uint64_t missing = std::strtoull(length->second.c_str(), nullptr, 10);
  // Kept apart because missing counts down while progress needs the full size.
  total = missing;
  while (missing > 0) {
    if (offset_ == buffer_.size() && !fill()) {
      return false;
    }
    if (!deliverBuffered(missing)) {
      return refused();
    }
  }
  return true;
}

// Sends one command as a POST whose body holds a request line, the method, the fields and an empty
// line, then reads the whole answer. It succeeds when both the HTTP status and the Result field
// are 200. GetMachineID without fields makes a body of 18 + 21 + 2 = 41 bytes, the Content-Length
// sent.
bool GatewayClient::control(const std::string& method,
                            const std::initializer_list<std::pair<std::string, std::string>>& fields,
                            std::map<std::string, std::string>& response) {
  std::string body = "Request RMAP/1.0\r\nMethod:" + method + "\r\n";
  for (const auto& [name, value] : fields) {
    body += name + ":" + EscapeControlValue(value) + "\r\n";
  }
  body += "\r\n";
  const std::string request =
      "POST * HTTP/1.1\r\nHost: " + joinHostPort(host_, port_) +
      "\r\nContent-Type: application/x-cmtp\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
      body;
  ResponseHead head;
  std::string answer;
  // Stays false until the answer has been read, so a failure in between leaves the connection
  // marked as busy.
  idle_ = false;
  const BodySink collect = [&answer](const char* data, std::size_t count) {
    answer.append(data, count);
    return true;
  };
  if (!sendAll(request) || !readHead(head) || !readBody(head, false, collect)) {
    return false;
  }
  // Set before the status is judged: a refusal that was read in full leaves the connection usable.
  idle_ = true;
  if (head.status != 200) {
    return fail("the gateway refused " + method + ": " + head.statusLine);
  }
  response = ParseControlBody(answer);
  // Cleared first, so lastResult_ is not left over from an earlier command once this one has
  // succeeded.
  lastResult_.clear();
  // A missing Result reads as an empty string and therefore counts as a refusal.
  if (response["Result"] != "200") {
    lastResult_ = response["Result"];
    return fail(method + " refused with result " + lastResult_ + " (" + ResultMeaning(lastResult_) + ")");
  }
  return true;
}

bool GatewayClient::machineId(std::string& out) {
  std::map<std::string, std::string> response;
  if (!control("GetMachineID", {}, response)) {
    return false;
  }
  out = response["MachineID"];
  return true;
}

// Two steps, each side proving that it knows both secrets without sending them. Login1 sends a
// digest that names the client, the session ID and a fresh nonce; the gateway answers with its
// proof and a nonce of its own. Login2 returns the client's proof over that nonce. sessionId goes
// in as the caller has it and is replaced by the gateway's after both steps succeed.
bool GatewayClient::login(const Credentials& credentials, std::string& sessionId, int& timeout) {
  const std::string client = AsString(credentials.clientSecret);
  const std::string server = AsString(credentials.serverSecret);
  // New for each login, so a proof recorded from an earlier one does not fit.
  Secret nonce{};
  if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) {
    return fail("no random bytes for the login nonce");
  }
  const std::string digest = Md5({client, server});
  std::map<std::string, std::string> response;
  if (!control("Login1",
               {{"Digest", ToHex(reinterpret_cast<const std::uint8_t*>(digest.data()), digest.size())},
                {"SessionID", sessionId},
                {"Nonce", ToHex(nonce.data(), nonce.size())}},
               response)) {
    return false;
  }
  // The gateway proves first that it holds the secrets; nothing is proved
  // to a gateway that cannot.
  const std::string expected = Md5({client, server, AsString(nonce)});
  std::string serverAuth;
  // The lengths are compared first because CRYPTO_memcmp reads the same count from both sides. Its
  // running time does not depend on where the bytes differ.
  if (!FromHex(response["ServerAuth"], serverAuth) || serverAuth.size() != expected.size() ||
      CRYPTO_memcmp(serverAuth.data(), expected.data(), expected.size()) != 0) {
    return fail("the gateway's \"ServerAuth\" is wrong: it does not hold this client's secrets");
  }
  // Decoded before Login2, whose answer replaces the contents of response.
  std::string serverNonce;
  if (!FromHex(response["Nonce"], serverNonce) || serverNonce.size() != 16) {
    return fail("the gateway's \"Nonce\" is not 32 hex digits");
  }
  const std::string proof = Md5({client, server, serverNonce});
  if (!control("Login2",
               {{"ClientAuth", ToHex(reinterpret_cast<const std::uint8_t*>(proof.data()), proof.size())}},
               response)) {
    return false;
  }
  sessionId = response["SessionID"];
  // A missing Timeout gives 0.
  timeout = std::atoi(response["Timeout"].c_str());
  return true;
}

bool GatewayClient::deviceList(std::string& out) {
  std::map<std::string, std::string> response;
  if (!control("GetDeviceList", {}, response)) {
    return false;
  }
  out = response["DeviceList"];
  return true;
}

// Reports the gateway's new timeout through timeout, which keeps its value when the command fails.
bool GatewayClient::extendSession(int& timeout) {
  std::map<std::string, std::string> response;
  if (!control("ExtendSession", {}, response)) {
    return false;
  }
  timeout = std::atoi(response["Timeout"].c_str());
  return true;
}

// Starts an exchange that the caller finishes with readResponseHead and readResponseBody. head
// must already end with its empty line, as the body follows it directly.
bool GatewayClient::sendRequest(const std::string& head, const std::string& body) {
  idle_ = false;
  // Assumes that the connection can be used again; readBody withdraws this when the body has no
  // length and runs until the close.
  keepIdle_ = true;
  sinkRefused_ = false;
  // One write for a small request: its head and body in one record.
  if (body.size() < 16384) {
    return sendAll(head + body);
  }
  // A larger body is sent by itself, which saves copying it into a joined string.
  return sendAll(head) && sendAll(body);
}

bool GatewayClient::readResponseHead(ResponseHead& head) { return readHead(head); }

bool GatewayClient::readResponseBody(const ResponseHead& head, bool headRequest, const BodySink& sink) {
  if (!readBody(head, headRequest, sink)) {
    // An unknown part of the body may still be on its way, so another request must not follow on
    // this connection.
    idle_ = false;
    return false;
  }
  // idle_ stays false after an interim response; the caller reads the next head, and the final one
  // settles it.
  if (head.status >= 100 && head.status < 200) {
    // The final response is still to come.
    return true;
  }
  // A Connection header here is the media server's, relayed as it came:
  // the gateway keeps its own connection open after a framed body, and
  // one it closes after all is found stale before it is used again.
  idle_ = keepIdle_;
  return true;
}

// Meant for a connection between requests. No bytes are due then, so unread ones in the buffer, or
// a socket that shows as readable, mean a close or something unasked for. The poll does not wait,
// and an error from it counts as stale too.
bool GatewayClient::stale() {
  if (ssl_ == nullptr || socket_ < 0 || offset_ < buffer_.size()) {
    return true;
  }
  pollfd entry{socket_, POLLIN, 0};
  return ::poll(&entry, 1, 0) != 0;
}

// Shuts the socket down without closing it: a blocked read or write returns, while the descriptor
// stays reserved until the destructor closes it.
void GatewayClient::abort() {
  if (socket_ >= 0) {
    (void)::shutdown(socket_, SHUT_RDWR);
  }
}

bool GatewayClient::logout() {
  std::map<std::string, std::string> response;
  return control("Logout", {}, response);
}

// Fetches a URL into out. extraHeaders is put in as it is, so each line in it must end with CR LF;
// the empty line that closes the head comes right after.
bool GatewayClient::get(const std::string& url, const std::string& extraHeaders, FILE* out,
                        ResponseHead& head, const Progress& progress, bool partialOnly) {
  const std::string scheme = "http://";
  if (url.compare(0, scheme.size(), scheme) != 0) {
    return fail("only http:// URLs of the gateway's PC can be fetched: " + url);
  }
  // The search starts behind the scheme, so its own slashes are not found. For media:8200/v/1
  // after the scheme, the authority is media:8200 and the target /v/1; without a slash the target
  // is "/".
  const std::size_t slash = url.find('/', scheme.size());
  const std::string authority =
      url.substr(scheme.size(), slash == std::string::npos ? std::string::npos : slash - scheme.size());
  const std::string target = slash == std::string::npos ? "/" : url.substr(slash);
  const std::string request =
      "GET " + target + " HTTP/1.1\r\nHost: " + authority + "\r\n" + extraHeaders + "\r\n";
  idle_ = false;
  if (!sendAll(request) || !readHead(head)) {
    return false;
  }
  // Checked before the body is read, so out is still untouched. idle_ stays false, which keeps the
  // connection with the unread body from being used again.
  if (partialOnly && head.status == 200) {
    // The body is left unread: this connection carries no other request.
    return fail("GET " + url +
                ": the server ignored the range and answered 200 with the whole file; nothing was written "
                "(--allow-whole takes it)");
  }
  keepIdle_ = true;
  const BodySink write = [out](const char* data, std::size_t count) {
    // A short write returns false and stops the transfer; readBody then reports the errno it left.
    return std::fwrite(data, 1, count, out) == count;
  };
  if (!readBody(head, false, write, progress)) {
    return false;
  }
  idle_ = keepIdle_;
  // Judged after the body was read, so the connection can still be used. The body of the error
  // answer has gone to out by then, so after a false return out does not hold the file asked for.
  if (head.status >= 400) {
    return fail("GET " + url + ": " + head.statusLine);
  }
  return true;
}

}  // namespace obgw::client
