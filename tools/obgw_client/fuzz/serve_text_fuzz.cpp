// libFuzzer driver for what `obgw-client serve` reads from media servers (outside input): every input goes to
// the link rewriter, the Browse answer and device description readers and the device list reader.
// Build with clang (the serve_text_fuzz target) and run: serve_text_fuzz -max_total_time=60
// Beyond not crashing, what the proxy relies on must hold: rewriting twice changes nothing more (the local
// authorities name no mapped port), what goes into a request line or a playlist line stays one line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tools/obgw_client/media_catalog.h"
#include "tools/obgw_client/url_rewrite.h"

namespace {

void Check(bool condition) {
  if (!condition) {
    std::abort();
  }
}

bool IsRequestPath(const std::string& path) {
  if (path.empty() || path[0] != '/') {
    return false;
  }
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7f) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace obgw::client;
  const std::string text(reinterpret_cast<const char*>(data), size);

  Check(RewriteUrls(text, {}) == text);
  const PortMap ports = {{80, "127.0.0.1:1"}, {8200, "127.0.0.1:8201"}, {49152, "[::1]:8203"}};
  const std::string rewritten = RewriteUrls(text, ports);
  Check(RewriteUrls(rewritten, ports) == rewritten);
  IsRewritableType(text);

  const BrowseResult result = ParseBrowseResponse(text);
  Check(result.ok == result.error.empty());
  std::size_t entries = 0;
  for (const MediaItem& item : result.items) {
    Check(!item.url.empty());
    entries += 1;
  }
  const std::string playlist = M3uPlaylist(result.items);
  std::size_t lines = 0;
  for (std::size_t at = 0; at < playlist.size(); ++lines) {
    const std::size_t end = playlist.find('\n', at);
    Check(end != std::string::npos);
    const std::string line = playlist.substr(at, end - at);
    Check(line.find('\r') == std::string::npos);
    // The header, then per item an #EXTINF line and a URL line, which no player may take for a comment.
    if (lines == 0) {
      Check(line == "#EXTM3U");
    } else if (lines % 2 == 1) {
      Check(line.compare(0, 8, "#EXTINF:") == 0);
    } else {
      Check(!line.empty() && line[0] != '#');
    }
    at = end + 1;
  }
  Check(lines == 1 + 2 * entries);

  // What the web page parses: no raw control byte in any string, whatever the titles held.
  for (const char c : BrowsePageJson(result, 0)) {
    Check(static_cast<unsigned char>(c) >= 0x20 || c == '\n');
  }
  const SearchCapabilities caps = ParseSearchCapabilities(text);
  Check(caps.ok == caps.error.empty());

  const std::string control = ContentDirectoryControlPath(text, "http://127.0.0.1:8200/dev/rootDesc.xml");
  Check(control.empty() || IsRequestPath(control));

  for (const MediaServer& server : ParseDeviceList(text)) {
    Check(server.port >= 1 && server.port <= 65535);
    Check(IsRequestPath(server.path));
  }
  return 0;
}
