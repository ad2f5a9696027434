// The links a media server writes into its answers name its LAN address and
// port, which a player on the remote machine cannot reach; `obgw-client serve`
// rewrites them to the local port that stands for that server.
#pragma once

#include <map>
#include <string>

namespace obgw::client {

// Remote media-server port -> the local authority that stands for it, e.g. {8200: "127.0.0.1:8201"}.
using PortMap = std::map<int, std::string>;

// Every absolute http:// URL (scheme case-insensitive) in text whose port (80 when it names none) is a key of
// ports, whatever host it names (IPv4, a name, or [IPv6]), gets its authority replaced by the mapped one; the
// rest of the text (path, query, everything else) byte for byte unchanged. Works on XML, on XML escaped
// inside XML (a SOAP <Result> holding &lt;res&gt;http://192.168.1.5:8200/MediaItems/22.mkv&lt;/res&gt;) and
// on header values (Location). A URL whose authority is followed by anything but '/', '?', '#', end of text,
// or a character that cannot be in a URL ('<', '>', '"', '\'', '&', space, CR, LF, tab, ')') is left alone,
// as is "http://host:8200x/", user-info (http://a@b:8200/), and ports >65535. So is "xhttp://" (another
// scheme).
std::string RewriteUrls(const std::string& text, const PortMap& ports);

// True for Content-Type values whose bodies carry a media server's links: text/xml, application/xml, any
// */*+xml, text/html, application/xhtml+xml (parameters like ; charset="utf-8" allowed, any case); false for
// everything else (video, audio, images, octet-stream, empty).
bool IsRewritableType(const std::string& contentType);

}  // namespace obgw::client
