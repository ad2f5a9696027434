// What `obgw-client serve` reads from the media servers behind the gateway:
// the gateway's device list, a server's device description (where its
// ContentDirectory listens) and the answers to a Browse, made into
// playlists. These are documents from remote servers, so the parsers take
// any bytes: sizes and nesting are capped, DTDs are refused.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace obgw::client {

struct MediaServer {
  // As the gateway listed it: "http://127.0.0.1:8200/rootDesc.xml".
  std::string descriptionUrl;
  int port = 0;
  // Path and query of descriptionUrl ("/rootDesc.xml"), bytes beyond ASCII percent-encoded.
  std::string path;
  std::string friendlyName;
};

// The gateway's DeviceList value (lines "http://127.0.0.1:PORT/path TAB name LF"); malformed lines skipped.
std::vector<MediaServer> ParseDeviceList(const std::string& list);

// From a UPnP device description: the controlURL of the service whose serviceType begins with
// "urn:schemas-upnp-org:service:ContentDirectory:" (in the root device or any embedded device; the first in
// document order), as a path ("/ctl/ContentDir"): resolved against <URLBase> when present, else against
// descriptionUrl; only the path+query is returned (the host is always the server's own), with bytes that
// cannot be in a request line (controls, space, non-ASCII) percent-encoded. Empty when there is none or the
// XML is malformed.
std::string ContentDirectoryControlPath(const std::string& description, const std::string& descriptionUrl);

// The SOAP body of a ContentDirectory:1 Browse, BrowseDirectChildren, Filter "*", of objectId (XML-escaped).
// It goes with the header SOAPACTION: "urn:schemas-upnp-org:service:ContentDirectory:1#Browse".
std::string BrowseRequestBody(const std::string& objectId, unsigned startingIndex, unsigned requestedCount);

struct MediaItem {
  std::string id;
  std::string title;
  std::string url;
  std::string mimeType;
  // -1 when the server gave none.
  double durationSeconds = -1;
};

struct BrowseResult {
  bool ok = false;
  // A SOAP fault's errorDescription (or faultstring), with its UPnP error code when it has one, or why the
  // answer could not be read.
  std::string error;
  // <item>s with a <res> (the first res whose protocolInfo is http-get:*:MIME:*; its URL text, its duration
  // "H:MM:SS.mmm" parsed), in order.
  std::vector<MediaItem> items;
  // id, title
  std::vector<std::pair<std::string, std::string>> containers;
  unsigned numberReturned = 0;
  unsigned totalMatches = 0;
};

// A BrowseResponse SOAP envelope: its <Result> (DIDL-Lite, carried escaped) unescaped and parsed.
BrowseResult ParseBrowseResponse(const std::string& soap);

// "#EXTM3U\n" then per item "#EXTINF:<whole seconds or -1>,<title>\n<url>\n". Control characters in a title
// become spaces and its commas U+201A (which looks the same), so that no player splits the title; controls
// and spaces in a URL are percent-encoded, so that it stays one line. Items without a URL are left out.
std::string M3uPlaylist(const std::vector<MediaItem>& items);

}  // namespace obgw::client
