/*
 * Serves the media servers that the gateway lists as plain HTTP on local ports, for players and
 * browsers. The run loop polls a base port and one listener per server, and gives each accepted
 * connection a detached thread that reads requests one after another. The base port answers with
 * the web page, its JSON and playlists; the other ports relay to the gateway over leased
 * connections and point links at the local ports. Server tables and connection tables have a lock
 * each, and gateway requests are made with neither held. Address ranges and announcer are set up
 * before the first connection is accepted.
 */
#include "tools/obgw_client/serve.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

#include "common/atomic_file.h"
#include "common/text.h"
#include "tools/obgw_client/media_catalog.h"
#include "tools/obgw_client/serve_page.h"
#include "tools/obgw_client/ssdp_announce.h"
#include "tools/obgw_client/url_rewrite.h"

namespace obgw::client {

namespace {

// Bounds what one connection can make the proxy buffer before its request is complete: readRequest
// counts the whole head against it, and readLine applies it to a line whose end has not come yet.
constexpr std::size_t kMaxRequestHead = std::size_t{64} * 1024;
// Media servers take SOAP requests, not uploads: a body is read whole, so
// that a request can be sent again on another connection.
constexpr std::size_t kMaxRequestBody = std::size_t{16} * 1024 * 1024;
// The largest document whose links are rewritten; a larger one passes
// unchanged rather than being held.
constexpr std::size_t kMaxRewrittenBody = std::size_t{8} * 1024 * 1024;
// A player that keeps a connection open between requests.
constexpr int kLocalIdleSeconds = 120;
// A player that stops reading (paused) holds a thread this long at most.
constexpr int kLocalSendSeconds = 600;
// Each connection has a thread of its own, so this limits the threads too; a connection over it
// gets a 503 and is closed.
constexpr std::size_t kMaxLocalConnections = 256;
// How often a broken transfer is taken up again where it stopped.
constexpr int kMaxResumes = 3;
// How long a broken transfer waits for the gateway to come back.
constexpr int kResumeWaitSeconds = 15;
// The device list is asked for again at most this often.
constexpr auto kListRefresh = std::chrono::seconds(10);
// Tested before each Browse request, so a list can end above it by up to one page. The 50 pages
// below, at the 200 entries asked for each time, come to the same 10000.
constexpr std::size_t kMaxPlaylistItems = 10000;
constexpr unsigned kMaxBrowsePages = 50;
// One page of the web page's folder view; it asks for the next as it scrolls.
constexpr unsigned kDefaultApiPage = 100;
// A larger count in a request is answered 400, not cut down to this.
constexpr unsigned kMaxApiPage = 500;
// Pictures do not change under their URL on a media server: the browser
// keeps them a day rather than asking again on every scroll.
constexpr char kImageCache[] = "max-age=86400";
// For an hour the browser does not ask at all; after that it asks with the ETag.
constexpr char kPageCache[] = "max-age=3600";
constexpr char kSoapType[] = "Content-Type: text/xml; charset=\"utf-8\"\n";
// Ends inside an open quotation mark: the caller appends the action's name, the closing mark and
// the newline at which fetch splits header lines.
constexpr char kActionPrefix[] = "SOAPAction: \"urn:schemas-upnp-org:service:ContentDirectory:1#";

// Compares whole items of a comma-separated list, so "close" is not found in "closed". The value
// is lowered but the token is not: callers pass it in lower case.
bool HasToken(const std::string& value, const char* token) {
  std::stringstream list(lowerAscii(value));
  std::string item;
  while (std::getline(list, item, ',')) {
    if (trimmed(item, " \t") == token) {
      return true;
    }
  }
  return false;
}

// An ETag for the page and its script: FNV-1a of both, so that a new
// build's page is fetched anew and an unchanged one never.
std::string PageTag() {
  std::uint64_t hash = 14695981039346656037ULL;
  // Both texts run through one hash, so a change in either gives a new tag. The cast to unsigned
  // char keeps a byte above 127 from being sign-extended into the upper bits of the hash where
  // char is signed.
  for (const char* text : {kServePageHtml, kServePageScript}) {
    for (; *text != '\0'; ++text) {
      hash = (hash ^ static_cast<unsigned char>(*text)) * 1099511628211ULL;
    }
  }
  // Two quotation marks, 16 hex digits and the ending zero take 19 of the 24 bytes.
  char hex[24];
  (void)std::snprintf(hex, sizeof hex, "\"%016llx\"", static_cast<unsigned long long>(hash));
  return hex;
}

// The value of a query parameter, %-decoded ("+" as a space).
std::string QueryValue(const std::string& query, const std::string& name) {
  // The first parameter with the name wins. A missing parameter, "q" without '=' and "q=" all give
  // an empty string, so callers treat empty as not given. Names are compared as they arrive,
  // undecoded.
  std::stringstream parts(query);
  std::string part;
  while (std::getline(parts, part, '&')) {
    const std::size_t equals = part.find('=');
    if (part.substr(0, equals) != name) {
      continue;
    }
    std::string value;
    const std::string raw = equals == std::string::npos ? "" : part.substr(equals + 1);
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '+') {
        value.push_back(' ');
      } else if (raw[i] == '%' && i + 2 < raw.size() && hexDigitValue(raw[i + 1]) >= 0 &&
                 hexDigitValue(raw[i + 2]) >= 0) {
        // "%2F" gives 2 * 16 + 15 = 47, a slash. The loop's own ++i steps over one character, so
        // only two more are added here. A '%' without two hex digits after it is kept as it is by
        // the last branch.
        value.push_back(static_cast<char>(hexDigitValue(raw[i + 1]) * 16 + hexDigitValue(raw[i + 2])));
        i += 2;
      } else {
        value.push_back(raw[i]);
      }
    }
    return value;
  }
  return "";
}

// A query value %-escaped: everything but unreserved characters.
std::string QueryEscape(const std::string& text) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    // isalnum is defined for unsigned char values only, and the shift below needs a byte without a
    // sign: the UTF-8 byte 0xC3 becomes "%C3". QueryValue undoes the result.
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) != 0 || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kDigits[byte >> 4]);
      out.push_back(kDigits[byte & 15]);
    }
  }
  return out;
}

std::string AddressText(const sockaddr_storage& address, bool withPort) {
  char text[INET6_ADDRSTRLEN] = "?";
  int port = 0;
  if (address.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
    (void)inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    port = ntohs(v4->sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
    if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
      (void)inet_ntop(AF_INET, &v6->sin6_addr.s6_addr[12], text, sizeof text);
    } else {
      (void)inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    }
    port = ntohs(v6->sin6_port);
  }
  const std::string host = text;
  if (!withPort) {
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
  }
  return joinHostPort(host, std::to_string(port));
}

// --- The local side: a player's connection. ---

struct LocalRequest {
  std::string method;
  std::string target;
  std::string version;
  // In order of arrival, with names as the player wrote them and repeated ones included.
  // upstreamHead copies from here, while header() gives the first match only.
  std::vector<std::pair<std::string, std::string>> headers;
  // Complete before the request is handled, with chunks already joined: openExchange can send it
  // more than once, and its size becomes the Content-Length sent upstream.
  std::string body;

  // The + 1 takes the ending zero into the comparison, so that "Range" does not match a longer
  // name beginning with it. A missing header and an empty one both give an empty string.
  std::string header(const char* name) const {
    for (const auto& [key, value] : headers) {
      if (equalsIgnoringCase(key.c_str(), name, std::strlen(name) + 1)) {
        return value;
      }
    }
    return "";
  }
  bool has(const char* name) const {
    return std::any_of(headers.begin(), headers.end(), [name](const auto& field) {
      return equalsIgnoringCase(field.first.c_str(), name, std::strlen(name) + 1);
    });
  }
  // An exact match: a player of another version gets no chunked body and no keep-alive unless it
  // asks for one.
  bool http11() const { return version == "HTTP/1.1"; }
  // "close" wins if both words are listed.
  bool wantsKeepAlive() const {
    const std::string connection = header("Connection");
    if (HasToken(connection, "close")) {
      return false;
    }
    return http11() || HasToken(connection, "keep-alive");
  }
};

// Reads requests and writes answers on one player connection. It does not own the descriptor,
// which serveConnection closes. One object serves the whole connection, because bytes of the next
// request may already lie in buffer_ when the current one has been read.
class LocalSocket {
 public:
  explicit LocalSocket(int fd) : fd_(fd) {}

  // False at the player's close or a time-out; error names a malformed or
  // oversized request, which is answered 400.
  bool readRequest(LocalRequest& request, int& status, std::string& error);
  bool send(const char* data, std::size_t size);
  bool send(const std::string& text) { return send(text.data(), text.size()); }
  // One chunk of a chunked body: size line, data, CR LF in one call.
  bool sendChunk(const char* data, std::size_t size);
  int fd() const { return fd_; }

 private:
  bool fill();
  bool readLine(std::string& line, std::size_t limit);

  int fd_;
  // Received bytes; offset_ is the first one not consumed yet. Taking a line only moves offset_,
  // and fill() then drops the consumed part, so a position in buffer_ no longer holds after a
  // fill.
  std::string buffer_;
  std::size_t offset_ = 0;
};

// Appends the result of one recv and blocks until there is some. The player's close, an error and
// the receive time-out set in acceptFrom all give the same false, on which the readers give the
// request up.
bool LocalSocket::fill() {
  if (offset_ > 0) {
    buffer_.erase(0, offset_);
    offset_ = 0;
  }
  char piece[16384];
  for (;;) {
    const ssize_t n = ::recv(fd_, piece, sizeof piece, 0);
    if (n > 0) {
      buffer_.append(piece, static_cast<std::size_t>(n));
      return true;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    return false;
  }
}

// Takes one line without its LF and the CR before it, if there is one. The search starts at
// offset_ again after each fill, because fill moves the bytes. The limit is tested only while no
// line end is in sight, so readRequest adds up the lines itself to bound the head.
bool LocalSocket::readLine(std::string& line, std::size_t limit) {
  for (;;) {
    const std::size_t end = buffer_.find('\n', offset_);
    if (end != std::string::npos) {
      line = buffer_.substr(offset_, end - offset_);
      if (!line.empty() && line.back() == '\r') {
        line.pop_back();
      }
      offset_ = end + 1;
      return true;
    }
    if (buffer_.size() - offset_ > limit || !fill()) {
      return false;
    }
  }
}

// Leaves status at the caller's 0 when no complete request line comes; each later failure goes
// through bad() and sets one, and serveConnection answers only then. After a false the read
// position may lie anywhere inside a request, so the connection cannot carry another.
bool LocalSocket::readRequest(LocalRequest& request, int& status, std::string& error) {
  request = LocalRequest{};
  std::string line;
  // Blank lines before a request are allowed (RFC 9112, 2.2).
  do {
    if (!readLine(line, kMaxRequestHead)) {
      return false;
    }
  } while (line.empty());
  auto bad = [&](int code, const std::string& why) {
    status = code;
    error = why;
    return false;
  };
  // Cuts at the first and the last space: "GET /a HTTP/1.1" gives GET, /a and HTTP/1.1. With a
  // single space both searches meet at one place and the line is refused. Further spaces end up in
  // the target, where the next check finds them.
  const std::size_t first = line.find(' ');
  const std::size_t second = line.rfind(' ');
  if (first == std::string::npos || second == first) {
    return bad(400, "the request line is not METHOD TARGET VERSION");
  }
  request.method = line.substr(0, first);
  request.target = line.substr(first + 1, second - first - 1);
  request.version = line.substr(second + 1);
  if (request.version.compare(0, 5, "HTTP/") != 0 || request.target.empty() ||
      request.target.find_first_of(" \t") != std::string::npos) {
    return bad(400, "the request line is not METHOD TARGET VERSION");
  }
  std::size_t headBytes = line.size();
  for (;;) {
    if (!readLine(line, kMaxRequestHead)) {
      return bad(400, "the request head ended early or is over 64 KiB");
    }
    // The 2 stands for the CR LF that readLine took off.
    headBytes += line.size() + 2;
    if (headBytes > kMaxRequestHead) {
      return bad(431, "the request head is over 64 KiB");
    }
    if (line.empty()) {
      break;
    }
    const std::size_t colon = line.find(':');
    // A leading blank marks an obsolete folded header, which continues the line before it; it is
    // refused rather than joined.
    if (colon == std::string::npos || colon == 0 || line[0] == ' ' || line[0] == '\t') {
      return bad(400, "a header line is not NAME: VALUE");
    }
    request.headers.emplace_back(line.substr(0, colon), trimmed(line.substr(colon + 1), " \t"));
  }
  const std::string encoding = lowerAscii(request.header("Transfer-Encoding"));
  // Looked at before Content-Length, so a length sent beside chunks is not used for reading.
  // upstreamHead drops both headers and writes a length of its own.
  if (!encoding.empty()) {
    if (encoding != "chunked") {
      return bad(501, "only chunked request bodies are understood");
    }
    // The gateway takes bodies with a length only: the chunks are gathered.
    for (;;) {
      if (!readLine(line, 1024)) {
        return bad(400, "the request's chunked body ended early");
      }
      std::uint64_t size = 0;
      std::size_t digits = 0;
      // Stops at the first character that is no hex digit, so a chunk extension is ignored:
      // "1a;x=1" gives 1 * 16 + 10 = 26. The size stays below 2 to the power of 60, so the sum
      // with the body's size further down cannot overflow.
      for (; digits < line.size() && hexDigitValue(line[digits]) >= 0 && digits < 15; ++digits) {
        size = size * 16 + static_cast<std::uint64_t>(hexDigitValue(line[digits]));
      }
      if (digits == 0) {
        return bad(400, "a chunk size of the request body is malformed");
      }
      if (size == 0) {
        // The last chunk may be followed by trailer lines and ends with a blank one. They are read
        // and dropped, so that the next request starts at the right place.
        do {
          if (!readLine(line, 8192)) {
            return bad(400, "the request's chunked body ended early");
          }
        } while (!line.empty());
        break;
      }
      if (request.body.size() + size > kMaxRequestBody) {
        return bad(413, "the request body is over 16 MiB");
      }
      // Waits for the data and the CR LF behind it; stepping over both leaves offset_ at the next
      // chunk's size line.
      while (buffer_.size() - offset_ < size + 2) {
        if (!fill()) {
          return bad(400, "the request's chunked body ended early");
        }
      }
      request.body.append(buffer_, offset_, size);
      offset_ += size + 2;
    }
    return true;
  }
  const std::string length = request.header("Content-Length");
  // With neither header the request has no body, and bytes that follow belong to the next request.
  if (!length.empty()) {
    std::uint64_t size = 0;
    if (!parseWholeNumber(length.c_str(), 0, UINT64_MAX, size)) {
      return bad(400, "Content-Length is not a number");
    }
    if (size > kMaxRequestBody) {
      return bad(413, "the request body is over 16 MiB");
    }
    // Bytes that arrived together with the head count already, and those beyond the body stay in
    // the buffer for the next request.
    while (buffer_.size() - offset_ < size) {
      if (!fill()) {
        return bad(400, "the request body ended early");
      }
    }
    request.body = buffer_.substr(offset_, size);
    offset_ += size;
  }
  return true;
}

// Loops because a send may take only a part. False covers the player's close as well as the send
// time-out; MSG_NOSIGNAL makes a closed connection an error here instead of a SIGPIPE that would
// end the process.
bool LocalSocket::send(const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd_, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Sends three parts with one sendmsg, so the data is not copied and the short size line does not
// leave as a packet of its own. For 16384 bytes the size line is "4000" with CR LF, 6 bytes, and
// missing starts at 6 + 16384 + 2 = 16392. A size of 0 would write the chunk that ends the body.
bool LocalSocket::sendChunk(const char* data, std::size_t size) {
  char line[24];
  const int lineSize = std::snprintf(line, sizeof line, "%zx\r\n", size);
  char end[] = "\r\n";
  iovec parts[3] = {{line, static_cast<std::size_t>(lineSize)}, {const_cast<char*>(data), size}, {end, 2}};
  std::size_t missing = static_cast<std::size_t>(lineSize) + size + 2;
  int first = 0;
  while (missing > 0) {
    msghdr message{};
    message.msg_iov = parts + first;
    message.msg_iovlen = static_cast<std::size_t>(3 - first);
    const ssize_t n = ::sendmsg(fd_, &message, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    missing -= static_cast<std::size_t>(n);
    auto sent = static_cast<std::size_t>(n);
    // After a short send, skips the parts that went out whole and moves the start of the one that
    // was cut. If 1000 of 16392 bytes went, the 6 of the size line are done and the data part
    // begins 994 bytes further on.
    while (first < 3 && sent >= parts[first].iov_len) {
      sent -= parts[first].iov_len;
      ++first;
    }
    if (first < 3) {
      parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + sent;
      parts[first].iov_len -= sent;
    }
  }
  return true;
}

// --- What one request came to, for the log and the summary. ---

struct Outcome {
  int status = 0;
  std::uint64_t bytes = 0;
  // Whether the local connection can take another request. It turns false when an answer could not
  // be finished, because the player could not tell where the next one begins.
  bool keepAlive = true;
  // Counted among the errors of the summary. A player that closes its connection does not set it;
  // that shows in note only.
  bool failed = false;
  // "aborted by the player", "resumed 1 time", a reason of a 502.
  std::string note;
};

// Raised by the connection threads and read for the summary at the end of run(). No number depends
// on another, so relaxed order is enough for the additions.
struct Counters {
  std::atomic<std::uint64_t> requests{0};
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<std::uint64_t> errors{0};
  std::atomic<std::uint64_t> aborted{0};
  std::atomic<std::uint64_t> resumed{0};
};

// These headers describe one connection and not the message, so they are copied in neither
// direction. Content-Length is among them because the proxy writes it anew: a request body may
// have come in chunks, and a rewritten document changes its size.
bool IsHopByHop(const std::string& name) {
  static const char* const kNames[] = {"connection",        "keep-alive", "proxy-connection", "te", "trailer",
                                       "transfer-encoding", "upgrade",    "content-length"};
  const std::string lower = lowerAscii(name);
  return std::any_of(std::begin(kNames), std::end(kNames), [&](const char* n) { return lower == n; });
}

// "bytes 100-199/1000": the first byte.
bool ContentRangeStart(const std::string& value, std::uint64_t& start) {
  const std::string lower = lowerAscii(trimmed(value, " \t"));
  if (lower.compare(0, 6, "bytes ") != 0) {
    return false;
  }
  const std::size_t dash = lower.find('-', 6);
  return dash != std::string::npos &&
         parseWholeNumber(lower.substr(6, dash - 6).c_str(), 0, UINT64_MAX, start);
}

// --- The servers and their local ports. ---

struct ServedServer {
  // The key of servers_, and the number that names this server in a playlist path and in the
  // server= parameter. localPort is where listenFd listens on this side.
  int remotePort = 0;
  int localPort = 0;
  int listenFd = -1;
  std::string name;
  // Path of its description document on its port ("/rootDesc.xml").
  std::string descriptionPath;
  // With --announce: the UDN it is announced under, its device and service
  // types (empty until its description has been read).
  std::string announcedUdn;
  std::string deviceType;
  std::vector<std::string> serviceTypes;
};

// What the web page needs of a server's ContentDirectory, asked once.
struct Directory {
  // Empty for a server in whose description no ContentDirectory was found. That result is cached
  // too, so such a server is not asked again for each request.
  std::string controlPath;
  bool canSearch = false;
};

// An answer of the web page's API that is not a success.
struct ApiError {
  // 502 unless a case sets another. api() sends it as the answer's status and counts 500 and above
  // as errors.
  int status = 502;
  std::string error;
  std::string hint;
};

// Gives a listening TCP socket that the caller owns, or -1 with the reason in error. A colon in
// the host selects IPv6. Names are not resolved, since inet_pton takes numeric addresses only.
int BindListener(const std::string& host, int port, std::string& error) {
  sockaddr_storage address{};
  socklen_t size = 0;
  if (host.find(':') != std::string::npos) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(port));
    if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) != 1) {
      error = host + " is not an address";
      return -1;
    }
    size = sizeof *v6;
  } else {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(port));
    if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) != 1) {
      error = host + " is not an address";
      return -1;
    }
    size = sizeof *v4;
  }
  const int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = std::strerror(errno);
    return -1;
  }
  // Without this, a restart could fail to bind a port while connections of the run before linger
  // in TIME_WAIT, and assignPort would move the server to another port.
  const int on = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd, 128) != 0) {
    // Read before close(), which may change errno.
    error = std::strerror(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

// One run of the command. run() stays on the calling thread and is the one place that accepts
// connections; the detached threads work on this object through serveConnection, so it has to live
// until each of them has finished. Options, pool and stop flag are held by reference or pointer
// and have to live as long.
class Proxy {
 public:
  Proxy(const ServeOptions& options, SessionPool& pool, const volatile std::sig_atomic_t* stop)
      : options_(options), pool_(pool), stop_(stop) {}

  int run();

 private:
  // Listening.
  bool loadServers();
  // With --announce: reads the descriptions not read yet and tells the
  // announcer the servers as they are now.
  void announceServers();
  bool startAnnouncing();
  // A server's description as it is announced: its own UDN, its name
  // marked as remote. Any other document as it is.
  std::string AnnouncedDescription(int remotePort, const std::string& target,
                                   const std::string& document) const;
  void refreshServers(bool force);
  int assignPort(int remotePort, const std::map<int, int>& taken, std::string& error);
  void saveState();
  void acceptFrom(int listenFd, int remotePort);
  void serveConnection(int fd, int remotePort, sockaddr_storage peer);
  // False when a thread is still at work after the wait.
  bool closeEverything();

  // Relaying.
  std::string upstreamHead(const LocalRequest& request, int remotePort, const std::string& range) const;
  bool openExchange(const std::string& head, const std::string& body, bool retryable,
                    SessionPool::Lease& lease, ResponseHead& response, std::string& error);
  Outcome relay(LocalSocket& local, const LocalRequest& request, int remotePort, const std::string& selfHost);
  bool streamBody(LocalSocket& local, SessionPool::Lease& lease, const ResponseHead& response,
                  const LocalRequest& request, int remotePort, bool chunked, Outcome& outcome);
  // A whole small answer through the relay (documents, SOAP).
  bool fetch(int remotePort, const std::string& method, const std::string& path, const std::string& headers,
             const std::string& body, ResponseHead& response, std::string& answer, std::string& error);
  PortMap portMap(const std::string& selfHost) const;

  // The base port's own pages.
  Outcome page(LocalSocket& local, const LocalRequest& request, const std::string& selfHost);
  Outcome playlist(LocalSocket& local, const LocalRequest& request, int remotePort, const std::string& query,
                   const std::string& selfHost);
  Outcome answer(LocalSocket& local, const LocalRequest& request, int status, const std::string& type,
                 const std::string& body, const std::string& extraHead = "Cache-Control: no-store\r\n");
  // The web page and the JSON its script reads.
  Outcome api(LocalSocket& local, const LocalRequest& request, const std::string& path,
              const std::string& query, const std::string& selfHost);
  std::string serversJson(const std::string& selfHost, ApiError& failure);
  bool directory(int remotePort, Directory& out, ApiError& failure);
  bool browsePage(int remotePort, const std::string& query, bool search, const std::string& selfHost,
                  std::string& json, ApiError& failure);

  void log(const sockaddr_storage& peer, const LocalRequest& request, const Outcome& outcome,
           std::chrono::steady_clock::time_point started);

  const ServeOptions& options_;
  SessionPool& pool_;
  // Non-zero ends the accept loop, keeps openExchange from trying again and ends the wait for a
  // resume.
  const volatile std::sig_atomic_t* stop_;
  // Filled by run() and startAnnouncing() before the first connection is accepted and not changed
  // afterwards, which is why it is read without a lock. Empty means that every address may
  // connect.
  std::vector<AddressRange> allow_;
  int baseFd_ = -1;

  // Guards the members from servers_ to directories_. It is not recursive: portMap and
  // AnnouncedDescription take it themselves and must not be called with it held. The accept loop
  // takes it on each pass, so a gateway request made under it would hold up new connections.
  mutable std::mutex serversLock_;
  // Keyed by the remote port. A server that has its listener stays for the whole run, even when
  // the gateway no longer lists it: the accept loop polls copies of the descriptors outside the
  // lock and relies on their staying open.
  std::map<int, ServedServer> servers_;
  // Remote port to local port, as in the state file. It can hold more than servers_, because
  // servers known from an earlier run are kept.
  std::map<int, int> state_;
  // Set by a successful listing only, so after a failure the next refresh asks the gateway again
  // without a pause.
  std::chrono::steady_clock::time_point listedAt_{};
  bool listed_ = false;
  // Why the last asking for the device list failed; empty when it worked.
  std::string listError_;
  // Filled by directory(). browsePage drops an entry when the server's answer cannot be read, so
  // that a changed description is noticed.
  std::map<int, Directory> directories_;

  std::mutex connectionsLock_;
  std::condition_variable connectionsDone_;
  // Descriptors of the live connections, which closeEverything shuts down. threads_ counts their
  // threads; both change together under connectionsLock_.
  std::set<int> connections_;
  std::size_t threads_ = 0;

  Counters counters_;
  // Null without --announce. It is set before connections are accepted, so their threads can test
  // it without a lock.
  std::unique_ptr<SsdpAnnouncer> announcer_;
};

// Builds the request head for the gateway; the Host line is where it says which server is meant,
// by the remote port. A range that is not empty consists of whole header lines with their CR LF
// and replaces the player's own Range and If-Range. streamBody uses that to ask for the rest of a
// body.
std::string Proxy::upstreamHead(const LocalRequest& request, int remotePort, const std::string& range) const {
  // HEAD is not relayed by the gateway: it is asked as a GET whose body is
  // then left unread (its connection closed).
  const std::string method = request.method == "HEAD" ? "GET" : request.method;
  std::string target = request.target;
  if (target.compare(0, 7, "http://") == 0) {
    // The absolute form a client sends to a proxy: its path.
    const std::size_t slash = target.find('/', 7);
    target = slash == std::string::npos ? "/" : target.substr(slash);
  }
  std::string head =
      method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(remotePort) + "\r\n";
  // Headers named in Connection belong to this one hop as well. Without that header the set holds
  // a single empty name, which matches nothing, because readRequest refuses a header without a
  // name.
  std::set<std::string> dropped;
  for (std::stringstream tokens(lowerAscii(request.header("Connection"))); tokens.good();) {
    std::string token;
    std::getline(tokens, token, ',');
    dropped.insert(trimmed(token, " \t"));
  }
  for (const auto& [name, value] : request.headers) {
    const std::string lower = lowerAscii(name);
    // Compressed documents could not be rewritten; media is never
    // compressed anyway. Expect: the body is here already.
    if (IsHopByHop(name) || lower == "host" || lower == "accept-encoding" || lower == "expect" ||
        dropped.count(lower) != 0 || (!range.empty() && (lower == "range" || lower == "if-range"))) {
      continue;
    }
    head.append(name).append(": ").append(value).append("\r\n");
  }
  head += range;
  // A POST gets its length even when the body is empty, a GET only when it has a body. The size is
  // that of the joined body, whatever framing the player used.
  if (!request.body.empty() || request.method == "POST") {
    head += "Content-Length: " + std::to_string(request.body.size()) + "\r\n";
  }
  head += "\r\n";
  return head;
}

// Sends a request and reads the final response head, in up to three attempts. On true the lease is
// the caller's, with the body still unread, and has to be released. On false it has been given
// back already or was never obtained, and error holds the reason. retryable marks a request that
// may reach the server twice; relay passes false for POST.
bool Proxy::openExchange(const std::string& head, const std::string& body, bool retryable,
                         SessionPool::Lease& lease, ResponseHead& response, std::string& error) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (!pool_.acquire(lease, error)) {
      error.insert(0, "cannot reach the gateway: ");
      return false;
    }
    GatewayClient& client = *lease.client;
    // Compared again after a failure: the same count means that not one byte of an answer came.
    // Once some have come, the request has been taken up on the other side and is not sent a
    // second time.
    const std::size_t before = client.received();
    bool ok = client.sendRequest(head, body) && client.readResponseHead(response);
    // Interim answers carry no body; the final one follows.
    while (ok && response.status >= 100 && response.status < 200 && response.status != 101) {
      // 101 is left out of the loop because it ends HTTP on the connection: reading on would wait
      // for a head that does not come.
      ok = client.readResponseHead(response);
    }
    if (!ok) {
      error = "the gateway's connection broke: " + client.error();
      const bool unanswered = client.received() == before;
      pool_.release(lease);
      // A kept connection that the gateway had closed, or a gateway that
      // restarted: nothing was answered, so a GET can go again.
      if (unanswered && retryable && *stop_ == 0) {
        continue;
      }
      return false;
    }
    const bool bodyless =
        response.headers.count("content-length") == 0 && response.headers.count("transfer-encoding") == 0;
    // Tested on the first attempt only, so that a second such answer goes to the caller and the
    // two sides cannot go round in circles. A 500 with a length or with chunks has a body and is
    // passed on as it is.
    if (response.status == 500 && bodyless && attempt == 0 && *stop_ == 0) {
      // The gateway's own refusal of a session it no longer has (lapsed,
      // ended by the owner) looks like this; a media server's error passes
      // if the session turns out to be alive.
      const std::uint64_t generation = lease.generation;
      pool_.release(lease);
      if (pool_.sessionLost(generation)) {
        continue;
      }
      error = "the gateway answered 500 Internal Server Error";
      return false;
    }
    return true;
  }
  // Reached when the third attempt broke unanswered as well; error still holds that attempt's
  // reason.
  return false;
}

PortMap Proxy::portMap(const std::string& selfHost) const {
  PortMap map;
  std::lock_guard<std::mutex> guard(serversLock_);
  for (const auto& [remote, server] : servers_) {
    map[remote] = selfHost + ":" + std::to_string(server.localPort);
  }
  return map;
}

// Runs a request of the proxy's own with the same head building and retries as a player's. headers
// holds "Name: value" lines, each ended by a newline. True means that an answer was read whole,
// whatever its status, so callers check response.status. POST counts as retryable here because the
// callers' actions (Browse, Search, GetSearchCapabilities) only read.
bool Proxy::fetch(int remotePort, const std::string& method, const std::string& path,
                  const std::string& headers, const std::string& body, ResponseHead& response,
                  std::string& answer, std::string& error) {
  LocalRequest request;
  request.method = method;
  request.target = path;
  request.version = "HTTP/1.1";
  request.body = body;
  std::stringstream lines(headers);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
      request.headers.emplace_back(line.substr(0, colon), trimmed(line.substr(colon + 1), " \t"));
    }
  }
  SessionPool::Lease lease;
  if (!openExchange(upstreamHead(request, remotePort, ""), body, true, lease, response, error)) {
    return false;
  }
  answer.clear();
  const bool read = lease.client->readResponseBody(response, false, [&](const char* data, std::size_t size) {
    answer.append(data, size);
    // A false stops readResponseBody and shows up as sinkRefused(), which tells an oversized
    // answer from a broken connection below. The test follows the append, so the text may pass the
    // limit by one piece.
    return answer.size() <= kMaxRequestBody;
  });
  if (!read) {
    error = lease.client->sinkRefused() ? "the answer is over 16 MiB" : lease.client->error();
  }
  pool_.release(lease);
  return read;
}

// Passes one request to a media server and its answer back. The answer goes one of three ways:
// without a body, held whole and rewritten, or streamed by streamBody. Until the head has been
// sent a failure can still become a 502; after that the transfer can only be resumed or cut off.
Outcome Proxy::relay(LocalSocket& local, const LocalRequest& request, int remotePort,
                     const std::string& selfHost) {
  Outcome outcome;
  outcome.keepAlive = request.wantsKeepAlive();
  const bool headRequest = request.method == "HEAD";
  if (request.method != "GET" && !headRequest && request.method != "POST") {
    return answer(local, request, 501, "text/plain; charset=utf-8",
                  "obgw-client: " + request.method + " is not relayed (GET, HEAD and POST are)\n");
  }
  SessionPool::Lease lease;
  ResponseHead response;
  std::string error;
  if (!openExchange(upstreamHead(request, remotePort, ""), request.body, request.method != "POST", lease,
                    response, error)) {
    // The reason is told: a player shows little, so it goes on stderr too.
    (void)std::fprintf(stderr, "obgw-client: %s %s: 502 %s\n", request.method.c_str(), request.target.c_str(),
                       error.c_str());
    Outcome failed = answer(local, request, 502, "text/plain; charset=utf-8", "obgw-client: " + error + "\n");
    failed.failed = true;
    failed.note = error;
    return failed;
  }
  outcome.status = response.status;
  const bool bodyless = headRequest || response.status == 204 || response.status == 304 ||
                        (response.status >= 100 && response.status < 200);
  const auto type = response.headers.find("content-type");
  // A 206 holds a piece of a document. Changing its links could change its size, which would no
  // longer fit its Content-Range, so it passes unchanged.
  const bool rewrite =
      !bodyless && response.status != 206 && type != response.headers.end() && IsRewritableType(type->second);
  const auto lengthField = response.headers.find("content-length");
  // Chunked framing overrides a Content-Length, so a length beside it does not count.
  const bool sized =
      lengthField != response.headers.end() && response.headers.count("transfer-encoding") == 0;
  std::uint64_t length = 0;
  if (sized && !parseWholeNumber(lengthField->second.c_str(), 0, UINT64_MAX, length)) {
    length = 0;
  }
  const PortMap ports = portMap(selfHost);

  // Puts the proxy's own version before the server's status: in "HTTP/1.0 200 OK" the space is at
  // 8, and the text from 9 on, "200 OK", is kept. Without a space npos + 1 wraps to 0 and the
  // whole line is kept.
  std::string head =
      "HTTP/1.1 " +
      response.statusLine.substr(std::min(response.statusLine.find(' ') + 1, response.statusLine.size())) +
      "\r\n";
  for (const auto& [name, value] : response.fields) {
    if (IsHopByHop(name)) {
      continue;
    }
    const std::string lower = lowerAscii(name);
    // A redirect has to lead to a local port as well, or the player would leave the proxy for an
    // address of the home network.
    head += name + ": " +
            (lower == "location" || lower == "content-location" ? RewriteUrls(value, ports) : value) + "\r\n";
  }
  // Thumbnails come by the hundred as a folder scrolls: without the
  // server's own word, the browser keeps them instead of asking again.
  if ((response.status == 200 || response.status == 206) && type != response.headers.end() &&
      lowerAscii(trimmed(type->second, " \t")).compare(0, 6, "image/") == 0 &&
      response.headers.count("cache-control") == 0 && response.headers.count("expires") == 0) {
    head += std::string("Cache-Control: ") + kImageCache + "\r\n";
  }

  if (bodyless) {
    // An answer to HEAD reports the length that the GET would have had, although no body follows.
    if (sized) {
      head += "Content-Length: " + lengthField->second + "\r\n";
    }
    head += outcome.keepAlive ? "\r\n" : "Connection: close\r\n\r\n";
    if (!local.send(head)) {
      outcome.keepAlive = false;
    }
    // The body of the GET that stood for a HEAD is not wanted: its
    // connection is not idle, so the pool closes it.
    if (headRequest && sized && length == 0 && lease.client->readResponseBody(response, false, nullptr)) {
      outcome.bytes = 0;
    } else if (!headRequest) {
      (void)lease.client->readResponseBody(response, false, nullptr);
    }
    pool_.release(lease);
    return outcome;
  }

  if (rewrite && (!sized || length <= kMaxRewrittenBody)) {
    // A document is held whole to be rewritten; one larger than any
    // document should be passes unchanged from where it outgrew the limit.
    std::string document;
    // Tells the two states of the sink apart. At first nothing is sent and the pieces are
    // gathered. A document without a length that passes 8 MiB flips it: the gathered part goes out
    // first, with its links as they were, and later pieces follow directly.
    bool streaming = false;
    const bool chunkedOut = request.http11();
    const BodySink collect = [&](const char* data, std::size_t size) {
      if (!streaming) {
        document.append(data, size);
        if (document.size() <= kMaxRewrittenBody) {
          return true;
        }
        streaming = true;
        head += chunkedOut ? "Transfer-Encoding: chunked\r\n" : "";
        // The head still lacks its last lines at this point. An HTTP/1.0 player gets no chunks, so
        // only the close can mark the end of its body.
        head += chunkedOut && outcome.keepAlive ? "\r\n" : "Connection: close\r\n\r\n";
        outcome.keepAlive = outcome.keepAlive && chunkedOut;
        outcome.bytes = document.size();
        return local.send(head) &&
               (chunkedOut ? local.sendChunk(document.data(), document.size()) : local.send(document));
      }
      outcome.bytes += size;
      return chunkedOut ? local.sendChunk(data, size) : local.send(data, size);
    };
    const bool read = lease.client->readResponseBody(response, false, collect);
    const bool playerGone = !read && lease.client->sinkRefused();
    error = read ? "" : lease.client->error();
    pool_.release(lease);
    if (read && !streaming) {
      // Rewriting changes the size, so Content-Length is written only after the last change to the
      // document.
      document = RewriteUrls(document, ports);
      if (announcer_ != nullptr) {
        document = AnnouncedDescription(remotePort, request.target, document);
      }
      head += "Content-Length: " + std::to_string(document.size()) + "\r\n";
      head += outcome.keepAlive ? "\r\n" : "Connection: close\r\n\r\n";
      if (!local.send(head) || !local.send(document)) {
        outcome.keepAlive = false;
        outcome.note = "closed by the player";
      }
      outcome.bytes = document.size();
      return outcome;
    }
    if (read) {
      // Five bytes: the chunk of size 0 and the blank line that ends the trailers. They are sent
      // only after a complete read; when a transfer broke, their absence tells the player that the
      // body was cut short.
      if (chunkedOut && !local.send("0\r\n\r\n", 5)) {
        outcome.keepAlive = false;
      }
      return outcome;
    }
    // Nothing has been sent yet, so the player can still be given a proper 502.
    if (!streaming && !playerGone) {
      (void)std::fprintf(stderr, "obgw-client: %s %s: 502 %s\n", request.method.c_str(),
                         request.target.c_str(), error.c_str());
      Outcome failed =
          answer(local, request, 502, "text/plain; charset=utf-8", "obgw-client: " + error + "\n");
      failed.failed = true;
      failed.note = error;
      return failed;
    }
    outcome.keepAlive = false;
    outcome.note = playerGone ? "closed by the player" : "the transfer broke: " + error;
    outcome.failed = !playerGone;
    return outcome;
  }

  bool chunked = false;
  if (sized) {
    head += "Content-Length: " + lengthField->second + "\r\n";
  } else if (request.http11()) {
    head += "Transfer-Encoding: chunked\r\n";
    chunked = true;
  } else {
    // An HTTP/1.0 player learns the end of the body from the close.
    outcome.keepAlive = false;
  }
  head += outcome.keepAlive ? "\r\n" : "Connection: close\r\n\r\n";
  if (!local.send(head)) {
    pool_.release(lease);
    outcome.keepAlive = false;
    outcome.note = "closed by the player";
    return outcome;
  }
  (void)streamBody(local, lease, response, request, remotePort, chunked, outcome);
  return outcome;
}

// Passes a body to the player after relay has sent the head. When the gateway's side breaks, it
// asks for the missing part and goes on within the same answer, so the player sees one body. It
// takes over the lease and releases it on each path. False means that the body ended short; true
// includes a player that closed its connection.
bool Proxy::streamBody(LocalSocket& local, SessionPool::Lease& lease, const ResponseHead& response,
                       const LocalRequest& request, int remotePort, bool chunked, Outcome& outcome) {
  std::uint64_t sent = 0;
  const BodySink toPlayer = [&](const char* data, std::size_t size) {
    if (!(chunked ? local.sendChunk(data, size) : local.send(data, size))) {
      return false;
    }
    // Counts a piece only when the local socket took all of it, so after a break this is the
    // offset of the first byte still owed.
    sent += size;
    return true;
  };
  // Where the body sits in the file, for taking it up again after a break.
  const auto lengthField = response.headers.find("content-length");
  std::uint64_t length = 0;
  const bool sized = lengthField != response.headers.end() &&
                     parseWholeNumber(lengthField->second.c_str(), 0, UINT64_MAX, length) &&
                     response.headers.count("transfer-encoding") == 0;
  std::uint64_t start = 0;
  const auto rangeField = response.headers.find("content-range");
  // Resuming needs a known end and a fixed place in the file: a GET with a length, and either a
  // 206 whose start can be read or a 200 from a server that says "Accept-Ranges: bytes". Otherwise
  // start + sent would name no position that can be asked for.
  bool resumable =
      request.method == "GET" && sized && length > 0 && (response.status == 200 || response.status == 206);
  if (response.status == 206) {
    resumable =
        resumable && rangeField != response.headers.end() && ContentRangeStart(rangeField->second, start);
  } else if (resumable) {
    const auto ranges = response.headers.find("accept-ranges");
    resumable = ranges != response.headers.end() && lowerAscii(ranges->second) == "bytes";
  }
  // A weak tag (W/...) is passed over, because If-Range needs a strong one; Last-Modified takes
  // its place where there is one.
  std::string validator;
  if (const auto etag = response.headers.find("etag");
      etag != response.headers.end() && etag->second.compare(0, 2, "W/") != 0) {
    validator = etag->second;
  } else if (const auto modified = response.headers.find("last-modified");
             modified != response.headers.end()) {
    validator = modified->second;
  }

  ResponseHead current = response;
  // Each turn reads from one gateway connection. With kMaxResumes at 3, a body can arrive over up
  // to four of them.
  for (int resumes = 0;; ++resumes) {
    const bool read = lease.client->readResponseBody(current, false, toPlayer);
    const bool refused = !read && lease.client->sinkRefused();
    const std::string error = read ? "" : lease.client->error();
    pool_.release(lease);
    outcome.bytes = sent;
    if (read) {
      if (chunked && !local.send("0\r\n\r\n", 5)) {
        outcome.keepAlive = false;
      }
      return true;
    }
    // Set before a resume is tried, so the local connection closes after such a body even when it
    // was completed.
    outcome.keepAlive = false;
    if (refused) {
      // The player closed its connection (a seek, or it stopped): that
      // transfer alone ends, and the gateway connection with it.
      outcome.note = "closed by the player";
      counters_.aborted.fetch_add(1, std::memory_order_relaxed);
      return true;
    }
    if (!resumable || resumes >= kMaxResumes || sent >= length || *stop_ != 0) {
      outcome.failed = true;
      outcome.note = "the transfer broke: " + error;
      (void)std::fprintf(stderr, "obgw-client: %s %s: the transfer broke after %llu bytes: %s\n",
                         request.method.c_str(), request.target.c_str(),
                         static_cast<unsigned long long>(sent), error.c_str());
      return false;
    }
    // Taken up where it stopped, on another connection (of a new session
    // if the old one has gone), as long as the file is the same.
    const std::uint64_t from = start + sent;
    // For an answer with bytes 100-1099, start is 100 and length 1000. Broken after 400 bytes, it
    // goes on from 500, and the last byte is 100 + 1000 - 1 = 1099. Naming the end keeps a file
    // that has grown from adding bytes beyond the length already promised to the player.
    std::string range =
        "Range: bytes=" + std::to_string(from) + "-" + std::to_string(start + length - 1) + "\r\n";
    if (!validator.empty()) {
      range += "If-Range: " + validator + "\r\n";
    }
    std::string reopenError;
    std::uint64_t resumedAt = 0;
    bool reopened = false;
    // A gateway that restarts, or a network that changes, is back within
    // seconds: the player waits that long rather than seeing its film end.
    for (int wait = 0; wait < kResumeWaitSeconds && *stop_ == 0; ++wait) {
      // The player's headers are sent again, with its Range lines replaced. The request counts as
      // retryable because resumable holds for GET only.
      reopened =
          openExchange(upstreamHead(request, remotePort, range), "", true, lease, current, reopenError);
      if (reopened || pool_.certificateChanged()) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    // The new answer has to continue at exactly the missing byte. A 200 means that If-Range found
    // another file or that the server ignored the range; appending it would mix two files or
    // repeat the beginning.
    if (!reopened || current.status != 206 || current.headers.count("content-range") == 0 ||
        !ContentRangeStart(current.headers["content-range"], resumedAt) || resumedAt != from) {
      pool_.release(lease);
      outcome.failed = true;
      outcome.note = "the transfer broke and could not be resumed: " + error;
      (void)std::fprintf(stderr,
                         "obgw-client: %s %s: the transfer broke after %llu bytes (%s) and could not be "
                         "resumed%s%s\n",
                         request.method.c_str(), request.target.c_str(),
                         static_cast<unsigned long long>(sent), error.c_str(),
                         reopenError.empty() ? "" : ": ", reopenError.c_str());
      return false;
    }
    counters_.resumed.fetch_add(1, std::memory_order_relaxed);
    outcome.note = "resumed at byte " + std::to_string(from);
  }
}

// Sends a complete answer of the proxy's own. From status 400 on the connection closes, whatever
// the player asked for; HEAD and 304 get the head alone. extraHead is made of whole lines that
// each end in CR LF, because the end of the head is appended directly to it.
Outcome Proxy::answer(LocalSocket& local, const LocalRequest& request, int status, const std::string& type,
                      const std::string& body, const std::string& extraHead) {
  static const std::map<int, const char*> kReasons = {{200, "OK"},
                                                      {304, "Not Modified"},
                                                      {400, "Bad Request"},
                                                      {403, "Forbidden"},
                                                      {404, "Not Found"},
                                                      {413, "Content Too Large"},
                                                      {431, "Request Header Fields Too Large"},
                                                      {501, "Not Implemented"},
                                                      {502, "Bad Gateway"},
                                                      {503, "Service Unavailable"}};
  Outcome outcome;
  outcome.status = status;
  outcome.keepAlive = request.wantsKeepAlive() && status < 400;
  const auto reason = kReasons.find(status);
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " +
                     (reason == kReasons.end() ? "Error" : reason->second) + "\r\nContent-Type: " + type +
                     "\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\nX-Content-Type-Options: nosniff\r\n" + extraHead;
  head += outcome.keepAlive ? "\r\n" : "Connection: close\r\n\r\n";
  const bool headOnly = request.method == "HEAD" || status == 304;
  if (!local.send(head) || (!headOnly && !local.send(body))) {
    outcome.keepAlive = false;
  }
  outcome.bytes = headOnly ? 0 : body.size();
  return outcome;
}

// Handles the base port by path, with the query cut off first. The servers are copied under the
// lock and used after it, so that a slow player does not hold up other threads while it takes the
// answer.
Outcome Proxy::page(LocalSocket& local, const LocalRequest& request, const std::string& selfHost) {
  if (request.method != "GET" && request.method != "HEAD") {
    return answer(local, request, 501, "text/plain; charset=utf-8", "obgw-client: only GET and HEAD here\n");
  }
  const std::size_t question = request.target.find('?');
  const std::string path = request.target.substr(0, question);
  const std::string query = question == std::string::npos ? "" : request.target.substr(question + 1);
  // Done before the copy below is taken, so that newly found servers are in this answer.
  // refreshServers takes the lock itself.
  if (path == "/servers.json") {
    refreshServers(false);
  }
  std::vector<ServedServer> servers;
  {
    std::lock_guard<std::mutex> guard(serversLock_);
    for (const auto& [remote, server] : servers_) {
      servers.push_back(server);
    }
  }
  const std::string base = "http://" + selfHost + ":" + std::to_string(options_.listenPort);
  auto serverUrl = [&](const ServedServer& server) {
    return "http://" + selfHost + ":" + std::to_string(server.localPort) + "/";
  };
  if (path == "/servers.json") {
    std::string json = "[";
    for (const ServedServer& server : servers) {
      // The opening bracket alone has size 1, which leaves the comma out before the first entry.
      // serverUrl ends in a slash, so the path loses its own: "/rootDesc.xml" is appended as
      // "rootDesc.xml".
      json += std::string(json.size() > 1 ? ",\n " : "\n ") + "{\"name\": \"" + JsonString(server.name) +
              "\", \"port\": " + std::to_string(server.remotePort) + ", \"url\": \"" + serverUrl(server) +
              "\", \"description\": \"" + serverUrl(server) +
              JsonString(server.descriptionPath.substr(server.descriptionPath.empty() ? 0 : 1)) +
              "\", \"playlist\": \"" + base + "/" + std::to_string(server.remotePort) + "/playlist.m3u\"}";
    }
    json += servers.empty() ? "]\n" : "\n]\n";
    return answer(local, request, 200, "application/json", json);
  }
  if (path == "/" || path == "/page.js") {
    // The same bytes for every player and run of this build: cached, and
    // asked again only with the tag.
    const bool script = path == "/page.js";
    const std::string body = script ? kServePageScript : kServePageHtml;
    // Computed at the first request and kept for the run; threads that arrive meanwhile wait for
    // the one that initialises it.
    static const std::string tag = PageTag();
    std::string head = std::string("Cache-Control: ") + kPageCache + "\r\nETag: " + tag + "\r\n";
    if (!script) {
      // Whatever a media server's names hold, the page runs only its own
      // script; pictures and media come from the servers' local ports.
      head +=
          "Content-Security-Policy: default-src 'none'; script-src 'self'; style-src 'unsafe-inline'; "
          "connect-src 'self'; img-src *; media-src *; base-uri 'none'; form-action 'none'; "
          "frame-ancestors 'none'\r\nReferrer-Policy: no-referrer\r\n";
    }
    // Only the bare tag matches. A list of tags gets the full text again, which costs a transfer
    // but shows nothing stale.
    if (request.header("If-None-Match") == tag) {
      return answer(local, request, 304,
                    script ? "text/javascript; charset=utf-8" : "text/html; charset=utf-8", "", head);
    }
    return answer(local, request, 200, script ? "text/javascript; charset=utf-8" : "text/html; charset=utf-8",
                  body, head);
  }
  if (path.compare(0, 5, "/api/") == 0) {
    return api(local, request, path, query, selfHost);
  }
  // "/8200/playlist.m3u"
  const std::size_t slash = path.find('/', 1);
  // In the example slash is 5, so the port is the 4 characters from index 1, and the rest has to
  // be exactly one of the two playlist names.
  int remotePort = 0;
  if (slash != std::string::npos &&
      (path.substr(slash) == "/playlist.m3u" || path.substr(slash) == "/playlist.m3u8") &&
      ParsePort(path.substr(1, slash - 1), remotePort)) {
    return playlist(local, request, remotePort, query, selfHost);
  }
  return answer(local, request, 404, "text/plain; charset=utf-8",
                "obgw-client: nothing here; " + base + "/ lists the media servers\n");
}

// The API's failures say what happened and what to do, for a person
// reading them on the page.
ApiError GatewayFailure(std::string error) {
  // The pool's own words begin with what the first sentence says already.
  static const std::string kSaid = "cannot reach the gateway: ";
  if (error.compare(0, kSaid.size(), kSaid) == 0) {
    error.erase(0, kSaid.size());
  }
  // Recognises a refusal by the wording of the error. If that wording changes, the general text
  // below is used instead.
  if (error.find(" refused with result ") != std::string::npos) {
    return {502, "The gateway at home refused this client's session (" + error + ").",
            "Ask whoever runs obgw at home whether this client is still registered; if another obgw-client "
            "uses the same credentials, end it. Then try again."};
  }
  return {
      502, "The gateway at home cannot be reached (" + error + ").",
      "Check that this computer is online and that the PC at home is on and running obgw, then try again."};
}

// For trouble with one media server whose answer did arrive. GatewayFailure is for a request that
// failed before a whole answer was there.
ApiError ServerFailure(int remotePort, const std::string& why) {
  return {
      502, "The media server at port " + std::to_string(remotePort) + " does not answer (" + why + ").",
      "It may have been switched off or restarted at home; go back to the list and try again in a minute."};
}

// A URL of a media server's answer as the page may use it: rewritten to a
// local port of the proxy, or nothing (a URL the browser could not reach
// from here, or not http).
std::string LocalUrl(const std::string& url, const PortMap& ports) {
  std::string rewritten = RewriteUrls(url, ports);
  for (const auto& [remote, authority] : ports) {
    const std::string prefix = "http://" + authority;
    if (rewritten.compare(0, prefix.size(), prefix) == 0 &&
        (rewritten.size() == prefix.size() || rewritten[prefix.size()] == '/' ||
         rewritten[prefix.size()] == '?')) {
      return rewritten;
    }
  }
  return "";
}

// Gives a server's control path and search ability, from the cache or by asking. The lock is free
// during the requests, so two threads may ask at the same time, and each then stores what it
// found. A failure stores nothing, and the next call tries again.
bool Proxy::directory(int remotePort, Directory& out, ApiError& failure) {
  ServedServer server;
  {
    const std::lock_guard<std::mutex> guard(serversLock_);
    const auto found = servers_.find(remotePort);
    if (found == servers_.end()) {
      failure = {404, "The gateway lists no media server at port " + std::to_string(remotePort) + ".",
                 "Go back to the list of servers: it may have been switched off at home."};
      return false;
    }
    if (const auto known = directories_.find(remotePort); known != directories_.end()) {
      out = known->second;
      return true;
    }
    // A copy, because it is used after the lock is gone, when loadServers may change the entry's
    // name and path.
    server = found->second;
  }
  ResponseHead response;
  std::string description;
  std::string error;
  if (!fetch(remotePort, "GET", server.descriptionPath, "", "", response, description, error)) {
    failure = GatewayFailure(error);
    return false;
  }
  if (response.status != 200) {
    failure = ServerFailure(remotePort, "its description answered " + std::to_string(response.status));
    return false;
  }
  out = Directory{};
  out.controlPath = ContentDirectoryControlPath(
      description, "http://127.0.0.1:" + std::to_string(remotePort) + server.descriptionPath);
  if (!out.controlPath.empty()) {
    std::string soap;
    // A server that cannot say is taken for one without Search: browsing
    // still works.
    if (fetch(remotePort, "POST", out.controlPath,
              std::string(kSoapType) + kActionPrefix + "GetSearchCapabilities\"\n",
              SearchCapabilitiesRequestBody(), response, soap, error) &&
        response.status == 200) {
      const SearchCapabilities caps = ParseSearchCapabilities(soap);
      out.canSearch = caps.ok && CanSearchTitles(caps.caps);
    } else if (!error.empty()) {
      failure = GatewayFailure(error);
      return false;
    }
  }
  const std::lock_guard<std::mutex> guard(serversLock_);
  directories_[remotePort] = out;
  return true;
}

// An empty string means failure; a success has at least its opening text, and api() relies on
// that. A failed refresh is an error only when no servers from before can be shown. A server that
// cannot be read is still listed, with its problem and a hint.
std::string Proxy::serversJson(const std::string& selfHost, ApiError& failure) {
  refreshServers(false);
  std::vector<ServedServer> servers;
  std::string listError;
  {
    const std::lock_guard<std::mutex> guard(serversLock_);
    for (const auto& [remote, server] : servers_) {
      servers.push_back(server);
    }
    listError = listError_;
  }
  if (servers.empty() && !listError.empty()) {
    failure = GatewayFailure(listError);
    return "";
  }
  const std::string base = "http://" + selfHost + ":" + std::to_string(options_.listenPort);
  std::string json = "{\"servers\":[";
  for (const ServedServer& server : servers) {
    Directory found;
    ApiError problem;
    // The servers are asked one after another, each only until directory() has it in the cache.
    const bool known = directory(server.remotePort, found, problem);
    json += json.back() == '[' ? "\n" : ",\n";
    json += "{\"name\":\"" + JsonString(server.name) + "\",\"port\":" + std::to_string(server.remotePort);
    json += ",\"url\":\"http://" + selfHost + ":" + std::to_string(server.localPort) + "/\"";
    json += ",\"playlist\":\"" + base + "/" + std::to_string(server.remotePort) + "/playlist.m3u\"";
    json += std::string(",\"browse\":") + (known && !found.controlPath.empty() ? "true" : "false");
    json += std::string(",\"search\":") + (known && found.canSearch ? "true" : "false");
    if (!known) {
      json +=
          ",\"problem\":\"" + JsonString(problem.error) + "\",\"hint\":\"" + JsonString(problem.hint) + "\"";
    }
    json += "}";
  }
  json += "]}\n";
  return json;
}

// Makes one page of a folder or of search results: checks the query, sends the SOAP request and
// turns the links into local ones. On false json is untouched and failure holds what api()
// answers.
bool Proxy::browsePage(int remotePort, const std::string& query, bool search, const std::string& selfHost,
                       std::string& json, ApiError& failure) {
  Directory found;
  if (!directory(remotePort, found, failure)) {
    return false;
  }
  if (found.controlPath.empty()) {
    failure = {404, "This media server has no folders to browse (it offers no ContentDirectory).",
               "Its files may still play from a link; go back to the list of servers."};
    return false;
  }
  std::string id = QueryValue(query, "id");
  // "0" is the ContentDirectory's root, so a request without an id lists the top folder.
  if (id.empty()) {
    id = "0";
  }
  std::uint64_t start = 0;
  std::uint64_t count = kDefaultApiPage;
  const std::string startText = QueryValue(query, "start");
  const std::string countText = QueryValue(query, "count");
  // A number that is not given keeps its default. The bounds make the later casts to unsigned
  // lossless: start fits in 32 bits and count is 1 to 500.
  if ((!startText.empty() && !parseWholeNumber(startText.c_str(), 0, 0xffffffffU, start)) ||
      (!countText.empty() && !parseWholeNumber(countText.c_str(), 1, kMaxApiPage, count))) {
    failure = {400, "start and count must be whole numbers (count 1 to " + std::to_string(kMaxApiPage) + ").",
               "Reload the page."};
    return false;
  }
  std::string body;
  std::string action;
  if (search) {
    const std::string text = QueryValue(query, "q");
    if (!found.canSearch) {
      failure = {404, "This media server cannot search.", "Browse its folders instead."};
      return false;
    }
    if (text.empty()) {
      failure = {400, "Nothing to search for.", "Type part of a title in the search box."};
      return false;
    }
    action = "Search";
    body = SearchRequestBody(id, TitleContainsCriteria(text), static_cast<unsigned>(start),
                             static_cast<unsigned>(count));
  } else {
    action = "Browse";
    body = BrowseRequestBody(id, static_cast<unsigned>(start), static_cast<unsigned>(count));
  }
  ResponseHead response;
  std::string soap;
  std::string error;
  if (!fetch(remotePort, "POST", found.controlPath, std::string(kSoapType) + kActionPrefix + action + "\"\n",
             body, response, soap, error)) {
    failure = GatewayFailure(error);
    return false;
  }
  // Parsed before the status is looked at, because a SOAP fault comes with a 500 and its body
  // holds the reason.
  BrowseResult result = ParseBrowseResponse(soap);
  if (!result.ok) {
    // A server that went or restarted may come back elsewhere: its
    // description is read again next time.
    {
      const std::lock_guard<std::mutex> guard(serversLock_);
      directories_.erase(remotePort);
    }
    // A SOAP fault comes with 500; anything else unreadable is the
    // server's trouble (or the gateway's, when it cannot reach it).
    if (response.status != 200 && response.status != 500) {
      failure = ServerFailure(remotePort, "it answered " + std::to_string(response.status));
    } else {
      // UPnP error 701 says that there is no such object, so a folder that has gone is a 404,
      // while another fault of the server is a 502.
      failure = {result.error.find("UPnP error 701") != std::string::npos ? 404 : 502,
                 std::string("The media server could not ") + (search ? "search" : "list this folder") +
                     " (" + result.error + ").",
                 "Go back and open the folder again: its contents may have changed at home."};
    }
    return false;
  }
  const PortMap ports = portMap(selfHost);
  for (MediaItem& item : result.items) {
    item.url = LocalUrl(item.url, ports);
    item.thumbnailUrl = LocalUrl(item.thumbnailUrl, ports);
  }
  for (MediaFolder& folder : result.containers) {
    folder.thumbnailUrl = LocalUrl(folder.thumbnailUrl, ports);
  }
  json = BrowsePageJson(result, static_cast<unsigned>(start));
  return true;
}

// Gives successes and failures alike as JSON. A failure also goes to stderr, but only 500 and
// above count as errors in the summary; a 4xx lies with the request.
Outcome Proxy::api(LocalSocket& local, const LocalRequest& request, const std::string& path,
                   const std::string& query, const std::string& selfHost) {
  std::string json;
  ApiError failure;
  bool ok = false;
  if (path == "/api/servers") {
    json = serversJson(selfHost, failure);
    ok = !json.empty();
  } else if (path == "/api/browse" || path == "/api/search") {
    int remotePort = 0;
    if (!ParsePort(QueryValue(query, "server"), remotePort)) {
      failure = {400, "No media server named (server=PORT).", "Go back to the list of servers."};
    } else {
      ok = browsePage(remotePort, query, path == "/api/search", selfHost, json, failure);
    }
  } else {
    failure = {404, "No such request.", "Reload the page."};
  }
  if (ok) {
    return answer(local, request, 200, "application/json", json);
  }
  (void)std::fprintf(stderr, "obgw-client: %s: %d %s\n", request.target.c_str(), failure.status,
                     failure.error.c_str());
  Outcome outcome = answer(
      local, request, failure.status, "application/json",
      "{\"error\":\"" + JsonString(failure.error) + "\",\"hint\":\"" + JsonString(failure.hint) + "\"}\n");
  outcome.failed = failure.status >= 500;
  return outcome;
}

// Builds the playlist of one folder: finds the control path, browses page by page, then writes the
// items followed by a link for each sub-folder. The description is read on each call and not taken
// from directories_.
Outcome Proxy::playlist(LocalSocket& local, const LocalRequest& request, int remotePort,
                        const std::string& query, const std::string& selfHost) {
  ServedServer server;
  {
    std::lock_guard<std::mutex> guard(serversLock_);
    const auto found = servers_.find(remotePort);
    if (found == servers_.end()) {
      return answer(
          local, request, 404, "text/plain; charset=utf-8",
          "obgw-client: the gateway lists no media server at port " + std::to_string(remotePort) + "\n");
    }
    server = found->second;
  }
  auto fail = [&](int status, const std::string& why) {
    (void)std::fprintf(stderr, "obgw-client: %s: %d %s\n", request.target.c_str(), status, why.c_str());
    Outcome outcome =
        answer(local, request, status, "text/plain; charset=utf-8", "obgw-client: " + why + "\n");
    outcome.failed = status >= 500;
    return outcome;
  };
  ResponseHead response;
  std::string description;
  std::string error;
  if (!fetch(remotePort, "GET", server.descriptionPath, "", "", response, description, error)) {
    return fail(502, "cannot read the server's description: " + error);
  }
  const std::string control = ContentDirectoryControlPath(
      description, "http://127.0.0.1:" + std::to_string(remotePort) + server.descriptionPath);
  if (response.status != 200 || control.empty()) {
    return fail(404, "the media server at port " + std::to_string(remotePort) + " has no ContentDirectory");
  }
  std::string container = QueryValue(query, "id");
  if (container.empty()) {
    container = "0";
  }
  std::vector<MediaItem> items;
  std::vector<MediaFolder> folders;
  // Bounded in pages too: a server may claim many matches whose entries
  // never become items.
  for (unsigned start = 0, pages = 0;
       items.size() + folders.size() < kMaxPlaylistItems && pages < kMaxBrowsePages; ++pages) {
    std::string soap;
    if (!fetch(remotePort, "POST", control,
               "Content-Type: text/xml; charset=\"utf-8\"\nSOAPAction: "
               "\"urn:schemas-upnp-org:service:ContentDirectory:1#Browse\"\n",
               BrowseRequestBody(container, start, 200), response, soap, error)) {
      return fail(502, "cannot browse the media server: " + error);
    }
    BrowseResult result = ParseBrowseResponse(soap);
    if (!result.ok) {
      return fail(response.status == 200 ? 502 : 404, "the media server's Browse failed: " + result.error);
    }
    items.insert(items.end(), result.items.begin(), result.items.end());
    folders.insert(folders.end(), result.containers.begin(), result.containers.end());
    // Advances by what the server returned, not by the 200 asked for. With 450 matches the
    // requests start at 0, 200 and 400; then start is 450 and the loop ends. A page without
    // entries ends it too, since the same page would be asked for again.
    start += result.numberReturned;
    if (result.numberReturned == 0 || start >= result.totalMatches) {
      break;
    }
  }
  const PortMap ports = portMap(selfHost);
  for (MediaItem& item : items) {
    item.url = RewriteUrls(item.url, ports);
  }
  // Sub-folders follow as playlists of their own, which players open in
  // turn: the top folder's playlist reaches everything.
  const std::string self = "http://" + selfHost + ":" + std::to_string(options_.listenPort) + "/" +
                           std::to_string(remotePort) + "/playlist.m3u?id=";
  for (const MediaFolder& folder : folders) {
    MediaItem entry;
    entry.title = folder.title;
    // An id may hold characters that mean something in a URL. Escaped it stays one parameter,
    // "64$1" becoming "64%241", and QueryValue restores it when the player opens the link.
    entry.url = self + QueryEscape(folder.id);
    items.push_back(entry);
  }
  return answer(local, request, 200, "audio/x-mpegurl; charset=utf-8", M3uPlaylist(items));
}

// Called once per answered request, after the answer, so the time it prints includes the whole
// transfer. The counters are raised even when nothing is printed.
void Proxy::log(const sockaddr_storage& peer, const LocalRequest& request, const Outcome& outcome,
                std::chrono::steady_clock::time_point started) {
  counters_.requests.fetch_add(1, std::memory_order_relaxed);
  counters_.bytes.fetch_add(outcome.bytes, std::memory_order_relaxed);
  if (outcome.failed) {
    counters_.errors.fetch_add(1, std::memory_order_relaxed);
  }
  if (!options_.verbose) {
    return;
  }
  const auto milliseconds =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
          .count();
  const std::string range = request.header("Range");
  (void)std::fprintf(stderr, "obgw-client: %s \"%s %s %s\"%s%s %d %llu B %lld ms%s%s\n",
                     AddressText(peer, true).c_str(), request.method.c_str(), request.target.c_str(),
                     request.version.c_str(), range.empty() ? "" : " Range: ", range.c_str(), outcome.status,
                     static_cast<unsigned long long>(outcome.bytes), static_cast<long long>(milliseconds),
                     outcome.note.empty() ? "" : " - ", outcome.note.c_str());
}

// The body of a connection thread, which owns fd and closes it at the end. peer is taken by value
// because the variable in acceptFrom is gone by the time the thread uses it.
void Proxy::serveConnection(int fd, int remotePort, sockaddr_storage peer) {
  sockaddr_storage self{};
  socklen_t selfSize = sizeof self;
  (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &selfSize);
  // The links rewritten for this player name the address it reached.
  const std::string selfHost = AddressText(self, false);
  LocalSocket local(fd);
  for (;;) {
    LocalRequest request;
    int status = 0;
    std::string error;
    if (!local.readRequest(request, status, error)) {
      if (status != 0) {
        // The version may be unread or malformed at this point; this one fills the log line and
        // brings no keep-alive of its own.
        request.version = "HTTP/1.0";
        Outcome outcome =
            answer(local, request, status, "text/plain; charset=utf-8", "obgw-client: " + error + "\n");
        outcome.failed = true;
        outcome.note = error;
        log(peer, request, outcome, std::chrono::steady_clock::now());
      }
      break;
    }
    const auto started = std::chrono::steady_clock::now();
    // 0 is the mark that run() gives the base port; other values are the remote port of a server.
    Outcome outcome =
        remotePort == 0 ? page(local, request, selfHost) : relay(local, request, remotePort, selfHost);
    log(peer, request, outcome, started);
    if (!outcome.keepAlive || *stop_ != 0) {
      break;
    }
  }
  {
    std::lock_guard<std::mutex> guard(connectionsLock_);
    // Taken out of the set before the descriptor is closed. Once it is closed its number can go to
    // a new socket, and closeEverything would shut that one down.
    connections_.erase(fd);
    --threads_;
  }
  connectionsDone_.notify_all();
  ::close(fd);
}

// Takes one waiting connection, checks its address and the number of threads, and hands it to a
// thread of its own. A refused connection is closed here; otherwise the descriptor belongs to the
// thread. Only run() calls this.
void Proxy::acceptFrom(int listenFd, int remotePort) {
  sockaddr_storage peer{};
  socklen_t size = sizeof peer;
  const int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &size, SOCK_CLOEXEC);
  if (fd < 0) {
    return;
  }
  if (!allow_.empty() && !InAnyRange(peer, allow_)) {
    // The 48 in Content-Length counts the line of text with its newline, so the two have to change
    // together. The send leaves out the array's ending zero.
    static const char kRefusal[] =
        "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain\r\nContent-Length: 48\r\nConnection: "
        "close\r\n\r\n"
        "obgw-client: this address may not use the proxy\n";
    (void)::send(fd, kRefusal, sizeof kRefusal - 1, MSG_NOSIGNAL);
    (void)std::fprintf(stderr, "obgw-client: refused %s (not in --allow)\n", AddressText(peer, true).c_str());
    ::close(fd);
    return;
  }
  // An answer's head and body often go out in separate sends. Without TCP_NODELAY the second could
  // wait until the player has acknowledged the first.
  const int on = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  // When one of these runs out, fill() or send() gives false and the connection ends, so a silent
  // player does not keep its thread for good.
  const timeval idle{kLocalIdleSeconds, 0};
  const timeval sendLimit{kLocalSendSeconds, 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle);
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof sendLimit);
  {
    std::lock_guard<std::mutex> guard(connectionsLock_);
    if (threads_ >= kMaxLocalConnections) {
      static const char kBusy[] =
          "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nRetry-After: 1\r\nConnection: "
          "close\r\n\r\n";
      (void)::send(fd, kBusy, sizeof kBusy - 1, MSG_NOSIGNAL);
      ::close(fd);
      return;
    }
    // Entered here and not by the thread itself: closeEverything could otherwise run before a new
    // thread had started, and would neither shut down its socket nor wait for it.
    connections_.insert(fd);
    ++threads_;
  }
  std::thread([this, fd, remotePort, peer] { serveConnection(fd, remotePort, peer); }).detach();
}

// Binds a local port for a server and records it in state_ and servers_; gives the port, or -1
// with error. The caller holds serversLock_. It tries the port kept from before, then the server's
// own number, then the 199 ports after the base port. With base port 8000 and a new server at
// 8200, that is 8200 and then 8001 to 8199.
int Proxy::assignPort(int remotePort, const std::map<int, int>& taken, std::string& error) {
  std::vector<int> candidates;
  if (const auto kept = state_.find(remotePort); kept != state_.end()) {
    candidates.push_back(kept->second);
  }
  // The server's own port number where it is free here, so that its URLs
  // look as they do at home; else the ports after the base port.
  candidates.push_back(remotePort);
  for (int port = options_.listenPort + 1; port < options_.listenPort + 200 && port <= 65535; ++port) {
    candidates.push_back(port);
  }
  auto inUse = [&](int port) {
    return port == options_.listenPort ||
           std::any_of(taken.begin(), taken.end(), [port](const auto& t) { return t.second == port; });
  };
  // A port that the state file keeps for a server not listed now is left
  // to it while another is free: its links come back with it.
  auto keptForAnother = [&](int port) {
    return std::any_of(state_.begin(), state_.end(),
                       [&](const auto& kept) { return kept.first != remotePort && kept.second == port; });
  };
  // Stable, so the order above holds within both groups; ports kept for another server go to the
  // end and are tried last.
  std::stable_partition(candidates.begin(), candidates.end(),
                        [&](int port) { return !keptForAnother(port); });
  for (const int port : candidates) {
    if (inUse(port)) {
      continue;
    }
    const int fd = BindListener(options_.listenHost, port, error);
    if (fd >= 0) {
      if (const auto kept = state_.find(remotePort); kept != state_.end() && kept->second != port) {
        (void)std::fprintf(stderr,
                           "obgw-client: warning: port %d is busy here; the media server at port %d moves "
                           "to %d\n",
                           kept->second, remotePort, port);
      }
      // From here on this is the kept port, also for a server that had to move. The new entry in
      // servers_ gets its listener here and its other fields from loadServers under the same lock,
      // so no other thread sees it half filled.
      state_[remotePort] = port;
      ServedServer& server = servers_[remotePort];
      server.listenFd = fd;
      return port;
    }
  }
  error = "no free local port for it";
  return -1;
}

// Called with serversLock_ held, since it reads state_. Replacing the file as a whole keeps an
// interrupted write from leaving half a list. A failure puts only the port numbers of the next run
// at risk, so it is a warning.
void Proxy::saveState() {
  if (options_.statePath.empty()) {
    return;
  }
  if (const int error = ReplaceFileAtomically(options_.statePath, FormatPortState(state_), 0600);
      error != 0) {
    (void)std::fprintf(stderr, "obgw-client: warning: cannot keep the local ports in %s: %s\n",
                       options_.statePath.c_str(), std::strerror(error));
  }
}

// Merges the gateway's device list into servers_: a known server gets its current name and path, a
// new one gets a listener. The gateway is asked without the lock, which covers the merge alone.
// False leaves the servers as they were and the reason in listError_.
bool Proxy::loadServers() {
  std::string list;
  std::string error;
  SessionPool::Lease lease;
  if (!pool_.acquire(lease, error)) {
    (void)std::fprintf(stderr, "obgw-client: cannot ask the gateway for its media servers: %s\n",
                       error.c_str());
    const std::lock_guard<std::mutex> guard(serversLock_);
    listError_ = error;
    return false;
  }
  const bool listed = lease.client->deviceList(list);
  if (!listed) {
    error = lease.client->error();
  }
  pool_.release(lease);
  if (!listed) {
    (void)std::fprintf(stderr, "obgw-client: cannot ask the gateway for its media servers: %s\n",
                       error.c_str());
    const std::lock_guard<std::mutex> guard(serversLock_);
    listError_ = error;
    return false;
  }
  const std::vector<MediaServer> found = ParseDeviceList(list);
  std::lock_guard<std::mutex> guard(serversLock_);
  bool changed = false;
  for (const MediaServer& entry : found) {
    const auto known = servers_.find(entry.port);
    if (known != servers_.end()) {
      known->second.name = entry.friendlyName;
      known->second.descriptionPath = entry.path;
      continue;
    }
    // Built anew for each new entry, so that a port given out earlier in this loop counts as
    // taken.
    std::map<int, int> taken;
    for (const auto& [remote, server] : servers_) {
      taken[remote] = server.localPort;
    }
    const int local = assignPort(entry.port, taken, error);
    if (local < 0) {
      servers_.erase(entry.port);
      (void)std::fprintf(stderr, "obgw-client: cannot serve \"%s\" (port %d on the gateway's PC): %s\n",
                         entry.friendlyName.c_str(), entry.port, error.c_str());
      continue;
    }
    ServedServer& server = servers_[entry.port];
    server.remotePort = entry.port;
    server.localPort = local;
    server.name = entry.friendlyName;
    server.descriptionPath = entry.path;
    changed = true;
    (void)std::fprintf(stderr, "obgw-client: serving \"%s\" at http://%s/ (port %d on the gateway's PC)\n",
                       entry.friendlyName.c_str(),
                       joinHostPort(options_.listenHost, std::to_string(local)).c_str(), entry.port);
  }
  // A server that left keeps its port: its URLs come back with it.
  if (changed) {
    saveState();
  }
  listed_ = true;
  listError_.clear();
  listedAt_ = std::chrono::steady_clock::now();
  return true;
}

// Lists the servers again unless the last success is less than ten seconds old. The lock is
// dropped before the request, so two threads can pass the test together; the one that merges
// second finds the servers known and opens no second listener.
void Proxy::refreshServers(bool force) {
  {
    std::lock_guard<std::mutex> guard(serversLock_);
    if (!force && listed_ && std::chrono::steady_clock::now() - listedAt_ < kListRefresh) {
      return;
    }
  }
  (void)loadServers();
  announceServers();
}

// Works in three steps to keep the lock free during the requests: it copies the servers that have
// no announced UDN, reads their descriptions, then collects the devices. A server that cannot be
// read stays without a UDN and is tried again at the next refresh.
void Proxy::announceServers() {
  if (announcer_ == nullptr) {
    return;
  }
  std::vector<ServedServer> unread;
  {
    std::lock_guard<std::mutex> guard(serversLock_);
    for (const auto& [remote, server] : servers_) {
      if (server.announcedUdn.empty()) {
        unread.push_back(server);
      }
    }
  }
  for (ServedServer& server : unread) {
    ResponseHead response;
    std::string description;
    std::string error;
    if (!fetch(server.remotePort, "GET", server.descriptionPath, "", "", response, description, error) ||
        response.status != 200 || UdnOf(description).empty()) {
      (void)std::fprintf(stderr, "obgw-client: cannot announce \"%s\": its description cannot be read%s%s\n",
                         server.name.c_str(), error.empty() ? "" : ": ", error.c_str());
      continue;
    }
    std::lock_guard<std::mutex> guard(serversLock_);
    // Looked up again, because the lock was free during the request and the copy in unread is not
    // the entry itself.
    const auto found = servers_.find(server.remotePort);
    if (found != servers_.end()) {
      found->second.announcedUdn = AnnouncedUdn(UdnOf(description), options_.announceSalt);
      found->second.deviceType = DeviceTypeOf(description);
      found->second.serviceTypes = ServiceTypesOf(description);
    }
  }
  std::vector<AnnouncedDevice> devices;
  {
    std::lock_guard<std::mutex> guard(serversLock_);
    for (const auto& [remote, server] : servers_) {
      if (!server.announcedUdn.empty()) {
        devices.push_back({server.announcedUdn,
                           "http://" + options_.listenHost + ":" + std::to_string(server.localPort) +
                               server.descriptionPath,
                           server.deviceType, server.serviceTypes});
      }
    }
  }
  // Each call hands over the whole list, with the servers announced before.
  announcer_->update(devices);
}

// Changes only the document at the server's description path, and gives it the UDN that the
// announcer uses: a TV has to find the device that was announced to it. Before that UDN is known,
// or when the rewriting gives nothing, the document goes out as it came.
std::string Proxy::AnnouncedDescription(int remotePort, const std::string& target,
                                        const std::string& document) const {
  std::string udn;
  {
    std::lock_guard<std::mutex> guard(serversLock_);
    const auto found = servers_.find(remotePort);
    if (found == servers_.end() || found->second.descriptionPath != target) {
      return document;
    }
    udn = found->second.announcedUdn;
  }
  if (udn.empty()) {
    return document;
  }
  const std::string rewritten = RewriteDescriptionForAnnounce(document, udn, " (via obgw)");
  return rewritten.empty() ? document : rewritten;
}

bool Proxy::startAnnouncing() {
  in_addr address{};
  if (options_.listenHost.find(':') != std::string::npos ||
      inet_pton(AF_INET, options_.listenHost.c_str(), &address) != 1 ||
      options_.listenHost.compare(0, 4, "127.") == 0 || address.s_addr == INADDR_ANY) {
    (void)std::fprintf(
        stderr,
        "obgw-client: --announce needs --listen on this machine's IPv4 address on the LAN where the "
        "TV is (e.g. --listen 192.168.1.20:%d)\n",
        options_.listenPort);
    return false;
  }
  // Who may connect defaults to that LAN: the interface's own subnet.
  std::string subnet;
  if (allow_.empty()) {
    ifaddrs* interfaces = nullptr;
    if (::getifaddrs(&interfaces) == 0) {
      for (const ifaddrs* entry = interfaces; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_netmask == nullptr ||
            entry->ifa_addr->sa_family != AF_INET ||
            reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr != address.s_addr) {
          continue;
        }
        const std::uint32_t mask =
            ntohl(reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask)->sin_addr.s_addr);
        int bits = 0;
        for (std::uint32_t rest = mask; (rest & 0x80000000U) != 0; rest <<= 1) {
          ++bits;
        }
        in_addr network{};
        network.s_addr = htonl(ntohl(address.s_addr) & mask);
        char text[INET_ADDRSTRLEN] = "";
        (void)inet_ntop(AF_INET, &network, text, sizeof text);
        subnet = std::string(text) + "/" + std::to_string(bits);
      }
      ::freeifaddrs(interfaces);
    }
    AddressRange range;
    if (subnet.empty() || !ParseAddressRange(subnet, range)) {
      (void)std::fprintf(stderr, "obgw-client: --announce: %s is no address of this machine\n",
                         options_.listenHost.c_str());
      return false;
    }
    // Added before the announcer starts, because the check given to it reads allow_. acceptFrom
    // then refuses hosts outside the subnet as well.
    allow_.push_back(range);
  }
  announcer_ = std::make_unique<SsdpAnnouncer>();
  announcer_->setAllowCheck([this](const sockaddr_storage& peer) { return InAnyRange(peer, allow_); });
  std::string error;
  if (!announcer_->start(options_.listenHost, error)) {
    (void)std::fprintf(stderr, "obgw-client: --announce: %s\n", error.c_str());
    announcer_.reset();
    return false;
  }
  (void)std::fprintf(stderr,
                     "obgw-client: announcing the home's media servers by SSDP on the LAN of %s; only %s may "
                     "connect\n",
                     options_.listenHost.c_str(),
                     subnet.empty() ? "the --allow ranges" : ("hosts of " + subnet + " (--allow)").c_str());
  return true;
}

// Shuts the sockets down instead of closing them: a thread blocked on its player wakes with an
// error and closes its own descriptor. threads_ cannot rise any more, because run() has left its
// accept loop. After ten seconds the wait is given up, which run() reports as -1.
bool Proxy::closeEverything() {
  std::unique_lock<std::mutex> lock(connectionsLock_);
  for (const int fd : connections_) {
    (void)::shutdown(fd, SHUT_RDWR);
  }
  // A thread in the middle of a wait for the gateway sees the stop within
  // a quarter of a second.
  return connectionsDone_.wait_for(lock, std::chrono::seconds(10), [this] { return threads_ == 0; });
}

// Gives 2 for a bad --allow, 1 when it cannot listen or announce, 0 after an orderly end and -1
// while connection threads are still at work. A failed first listing does not end it, because the
// server list asks again when it is opened.
int Proxy::run() {
  for (const std::string& text : options_.allow) {
    AddressRange range;
    if (!ParseAddressRange(text, range)) {
      (void)std::fprintf(stderr, "obgw-client: --allow '%s' is not an address or ADDRESS/BITS\n",
                         text.c_str());
      return 2;
    }
    allow_.push_back(range);
  }
  if (!options_.statePath.empty()) {
    std::ifstream in(options_.statePath);
    std::stringstream text;
    text << in.rdbuf();
    // A missing file reads as empty text and gives an empty table, as on a first run.
    state_ = ParsePortState(text.str());
  }
  std::string error;
  baseFd_ = BindListener(options_.listenHost, options_.listenPort, error);
  if (baseFd_ < 0) {
    (void)std::fprintf(stderr, "obgw-client: cannot listen on %s: %s\n",
                       joinHostPort(options_.listenHost, std::to_string(options_.listenPort)).c_str(),
                       error.c_str());
    return 1;
  }
  const bool loopback = options_.listenHost.compare(0, 4, "127.") == 0 || options_.listenHost == "::1";
  if (!loopback) {
    (void)std::fprintf(
        stderr,
        "obgw-client: warning: listening on %s: everyone who can reach this address watches the home "
        "media with this client's rights%s\n",
        options_.listenHost.c_str(), options_.allow.empty() ? " (limit who may with --allow CIDR)" : "");
  }
  (void)loadServers();
  if (options_.announce) {
    if (!startAnnouncing()) {
      ::close(baseFd_);
      return 1;
    }
    announceServers();
  }
  (void)std::fprintf(stderr, "obgw-client: listening on http://%s/ (Ctrl-C ends it)\n",
                     joinHostPort(options_.listenHost, std::to_string(options_.listenPort)).c_str());
  while (*stop_ == 0) {
    // Built anew on each pass, because a connection thread may have added servers through
    // refreshServers; their listeners are polled from the next pass on. ports runs parallel to
    // entries, with 0 for the base port.
    std::vector<pollfd> entries{{baseFd_, POLLIN, 0}};
    std::vector<int> ports{0};
    {
      std::lock_guard<std::mutex> guard(serversLock_);
      for (const auto& [remote, server] : servers_) {
        entries.push_back({server.listenFd, POLLIN, 0});
        ports.push_back(remote);
      }
    }
    // The 250 ms bound how late a stop or a new listener is noticed. A signal may end the wait
    // early with -1, and the loop then tests the flag again.
    const int ready = ::poll(entries.data(), entries.size(), 250);
    if (ready <= 0) {
      continue;
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if ((entries[i].revents & POLLIN) != 0) {
        acceptFrom(entries[i].fd, ports[i]);
      }
    }
  }
  if (announcer_ != nullptr) {
    // Goodbye first: a TV forgets the servers before their ports close.
    announcer_->stop();
  }
  ::close(baseFd_);
  {
    std::lock_guard<std::mutex> guard(serversLock_);
    for (auto& [remote, server] : servers_) {
      ::close(server.listenFd);
      server.listenFd = -1;
    }
  }
  // Done before the wait for the threads, since shutting down the players' sockets does not wake a
  // thread that is waiting for the gateway.
  pool_.interrupt();
  const bool finished = closeEverything();
  (void)std::fprintf(stderr,
                     "obgw-client: served %llu requests, %s, %llu errors, %llu closed by the player, %llu "
                     "resumed after a break, %u new logins\n",
                     static_cast<unsigned long long>(counters_.requests.load()),
                     FormatBytes(static_cast<double>(counters_.bytes.load())).c_str(),
                     static_cast<unsigned long long>(counters_.errors.load()),
                     static_cast<unsigned long long>(counters_.aborted.load()),
                     static_cast<unsigned long long>(counters_.resumed.load()), pool_.relogins());
  return finished ? 0 : -1;
}

}  // namespace

bool ParseListenAddress(const std::string& text, std::string& host, int& port, std::string& error) {
  std::string portText = text;
  host = "127.0.0.1";
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      error = "'" + text + "' is not [ADDRESS]:PORT";
      return false;
    }
    // In "[::1]:8000" the bracket closes at index 4, so the host is the 3 characters from index 1
    // and the port starts at index 6.
    host = text.substr(1, close - 1);
    portText = text.substr(close + 2);
  } else if (const std::size_t colon = text.rfind(':'); colon != std::string::npos) {
    host = text.substr(0, colon);
    portText = text.substr(colon + 1);
    // The split was made at the last colon. Another one left in the host means an IPv6 address
    // without brackets, where "::1:8000" could be an address alone or one with a port.
    if (host.find(':') != std::string::npos) {
      error = "'" + text + "': write an IPv6 address in brackets, [ADDRESS]:PORT";
      return false;
    }
  }
  if (!ParsePort(portText, port)) {
    error = "'" + text + "' has no port (1 to 65535)";
    return false;
  }
  // Receives inet_pton's result, which is not used; 16 bytes hold the longer, IPv6 form.
  unsigned char bytes[16];
  if (host == "localhost") {
    host = "127.0.0.1";
  }
  if (inet_pton(host.find(':') != std::string::npos ? AF_INET6 : AF_INET, host.c_str(), bytes) != 1) {
    error = "'" + host + "' is not an IPv4 or IPv6 address";
    return false;
  }
  return true;
}

bool ParseAddressRange(const std::string& text, AddressRange& out) {
  const std::size_t slash = text.find('/');
  const std::string address = text.substr(0, slash);
  out = AddressRange{};
  out.family = address.find(':') != std::string::npos ? AF_INET6 : AF_INET;
  if (inet_pton(out.family, address.c_str(), out.bytes) != 1) {
    return false;
  }
  const int bits = out.family == AF_INET ? 32 : 128;
  out.prefix = bits;
  if (slash != std::string::npos) {
    std::uint64_t prefix = 0;
    if (!parseWholeNumber(text.substr(slash + 1).c_str(), 0, static_cast<std::uint64_t>(bits), prefix)) {
      return false;
    }
    out.prefix = static_cast<int>(prefix);
  }
  return true;
}

// Compares the whole bytes of the prefix first and then its remaining bits, in network byte order.
// An IPv4 peer on an IPv6 socket is matched as IPv4, by the last 4 of its 16 bytes. An empty list
// gives false here; that no ranges admit everyone is decided in acceptFrom.
bool InAnyRange(const sockaddr_storage& peer, const std::vector<AddressRange>& ranges) {
  int family = peer.ss_family;
  const unsigned char* bytes = nullptr;
  if (family == AF_INET) {
    bytes = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(&peer)->sin_addr);
  } else if (family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&peer);
    bytes = v6->sin6_addr.s6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
      family = AF_INET;
      bytes += 12;
    }
  } else {
    return false;
  }
  for (const AddressRange& range : ranges) {
    if (range.family != family) {
      continue;
    }
    const int whole = range.prefix / 8;
    const int rest = range.prefix % 8;
    if (std::memcmp(bytes, range.bytes, static_cast<std::size_t>(whole)) != 0) {
      continue;
    }
    // A prefix of 20 gives whole 2 and rest 4, so the mask is 0xF0 and the upper half of the third
    // byte decides. With rest 0 the bytes are not read: for a /32, index 4 would lie past the
    // address.
    const auto mask = static_cast<unsigned char>(0xFF << (8 - rest));
    if (rest == 0 || (bytes[whole] & mask) == (range.bytes[whole] & mask)) {
      return true;
    }
  }
  return false;
}

// Reads what FormatPortState writes, lines such as "8200 8001". A line that does not begin with
// two ports is skipped, the heading included, and a later line for the same remote port replaces
// an earlier one.
std::map<int, int> ParsePortState(const std::string& text) {
  std::map<int, int> ports;
  std::stringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::stringstream fields(line);
    std::string remote;
    std::string local;
    int remotePort = 0;
    int localPort = 0;
    if (fields >> remote >> local && ParsePort(remote, remotePort) && ParsePort(local, localPort)) {
      ports[remotePort] = localPort;
    }
  }
  return ports;
}

// The map is ordered by remote port, so the same table gives the same text.
std::string FormatPortState(const std::map<int, int>& ports) {
  std::string text =
      "# obgw-client serve: the local port of each media server (its port on the gateway's PC, then here)\n";
  for (const auto& [remote, local] : ports) {
    text += std::to_string(remote) + " " + std::to_string(local) + "\n";
  }
  return text;
}

int Serve(const ServeOptions& options, SessionPool& pool, const volatile std::sig_atomic_t* stop) {
  // On the heap, so that it can outlive this call when threads remain.
  auto proxy = std::make_unique<Proxy>(options, pool, stop);
  const int status = proxy->run();
  if (status < 0) {
    // A connection thread still runs: the proxy stays for it.
    (void)proxy.release();
    // The proxy left behind still refers to options, pool and stop, so after this result the
    // caller has to keep all three alive for as long as the process runs.
    return kServeStragglers;
  }
  return status;
}

}  // namespace obgw::client
