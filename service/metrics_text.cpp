/*
 * Turns the parsed status document into Prometheus text. MetricsText goes through the document in
 * a fixed order, converts values with Number, Flag and Seconds, and has a Writer append the lines
 * to one string. Families are written even when their values are of an unexpected type, so a
 * scraper finds the same names on each call; just the login and status class samples vary with the
 * members of the document. Nothing is escaped on the way, which is why names taken from the
 * document must pass PlainLabel first.
 */
#include "service/metrics_text.h"

#include <time.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

namespace obgw {

namespace {

// Gathers the text in one string. The caller keeps the order: family first, then that family's
// samples, before the next family begins.
class Writer {
 public:
  // A family's HELP and TYPE lines, once before its samples.
  void family(const char* name, const char* type, const char* help) {
    // The help text goes in unescaped, so it must hold no line break or backslash.
    out_ += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
  }
  // labels is "" or `name="value"` pairs; values are what the gateway
  // itself names (codes, classes, protocols), never a peer's text.
  void sample(const char* name, const std::string& labels, double value) {
    // Seventeen significant digits bring back the same double when read, and whole counts below
    // 1e17 print without a fraction or exponent: 1200 is "1200". The longest result is far shorter
    // than 64 characters.
    char number[64];
    (void)std::snprintf(number, sizeof number, "%.17g", value);
    out_ += name;
    // Braces appear only with labels: "obgw_up 1", but "obgw_state{state="running"} 1".
    if (!labels.empty()) {
      out_ += "{" + labels + "}";
    }
    out_ += std::string(" ") + number + "\n";
  }
  // For a family that has a single sample without labels.
  void one(const char* name, const char* type, const char* help, double value) {
    family(name, type, help);
    sample(name, "", value);
  }
  // Moves the text out, so the Writer is finished after this call.
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

// A value that is not a number becomes 0, so the sample stays on the page instead of vanishing.
double Number(const JsonValue& value) { return value.isNumber() ? value.number() : 0; }
double Flag(const JsonValue& value) { return value.boolean() ? 1 : 0; }

// "2026-12-16T17:34:26Z" as seconds since 1970; 0 for null (never).
double Seconds(const JsonValue& value) {
  if (!value.isString()) {
    return 0;
  }
  std::tm parts{};
  // strptime returns where it stopped reading; unless that is the end of the text, as with
  // trailing characters, the result is 0. timegm takes the parts as UTC, where mktime would apply
  // the PC's time zone: "1970-01-02T00:00:00Z" gives 86400.
  const char* end = ::strptime(value.text().c_str(), "%Y-%m-%dT%H:%M:%SZ", &parts);
  return end != nullptr && *end == '\0' ? static_cast<double>(::timegm(&parts)) : 0;
}

// Label values the gateway chose; anything else is left out rather than
// escaped, so that no unexpected text reaches a scraper.
bool PlainLabel(const std::string& text) {
  // One to 16 characters are accepted. With the letters, digits and "-" allowed below, "200"
  // passes, while a name with a quote, space or underscore fails. Fixed labels such as "no_room"
  // are literals in MetricsText and do not come through here.
  if (text.empty() || text.size() > 16) {
    return false;
  }
  for (const char c : text) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string MetricsText(const JsonValue& status) {
  Writer w;
  const JsonValue& counters = status["counters"];
  const JsonValue& connections = status["connections"];
  const JsonValue& router = status["router"];
  const JsonValue& presence = status["presence"];

  w.one("obgw_up", "gauge", "1 while the gateway answers; its state is obgw_state.", 1);
  // Each known state gets a sample, so a state that has ended drops to 0 rather than disappearing:
  // "running" gives 0, 1, 0, 0. A state outside the list, or one that is not a string, gives four
  // zeros.
  w.family("obgw_state", "gauge", "The gateway's state: 1 for the current one.");
  for (const char* state : {"starting", "running", "suspended", "stopping"}) {
    w.sample("obgw_state", std::string("state=\"") + state + "\"",
             status["state"].isString() && status["state"].text() == state ? 1 : 0);
  }
  w.one("obgw_start_time_seconds", "gauge", "The start of the gateway's run, seconds since 1970.",
        Seconds(status["startedAt"]));
  w.one("obgw_listening", "gauge", "1 while the listening socket is bound.",
        status["listening"].isObject() ? 1 : 0);

  w.one("obgw_connections_accepted_total", "counter", "Connections taken from the listening socket.",
        Number(counters["connectionsAccepted"]));
  w.one("obgw_connections_open", "gauge", "Client connections being served, each on a connection thread.",
        Number(connections["inUse"]));
  w.one("obgw_connections_limit", "gauge", "Connection threads the listener may start (MaxConnections).",
        Number(connections["limit"]));
  // The three reasons are labels of one family, so that a query can add them up or tell them
  // apart.
  const JsonValue& refused = counters["connectionsRefused"];
  w.family("obgw_connections_refused_total", "counter",
           "Connections closed unserved: no thread free, remote access off, clear text on the TLS port.");
  w.sample("obgw_connections_refused_total", "reason=\"no_room\"", Number(refused["noRoom"]));
  w.sample("obgw_connections_refused_total", "reason=\"policy\"", Number(refused["policy"]));
  w.sample("obgw_connections_refused_total", "reason=\"clear_text\"", Number(refused["clearText"]));
  w.one("obgw_connections_ended_to_make_room_total", "counter",
        "Connections not logged in that were ended to make room for others.",
        Number(connections["endedToMakeRoom"]["total"]));

  w.one("obgw_tls_handshakes_total", "counter", "TLS handshakes begun.", Number(counters["tlsHandshakes"]));
  w.one("obgw_tls_handshake_failures_total", "counter", "TLS handshakes that failed.",
        Number(counters["tlsHandshakeFailures"]));

  w.family("obgw_logins_total", "counter", "Logins by the answer's result code (200 succeeded).");
  // The codes are the member names of the document, so this family can have its header and no
  // sample. A code that fails PlainLabel loses its whole sample, and its count appears nowhere
  // else in the family.
  for (const auto& [code, count] : counters["loginResults"].members()) {
    if (PlainLabel(code)) {
      w.sample("obgw_logins_total", "code=\"" + code + "\"", Number(count));
    }
  }
  w.one("obgw_login_throttled_addresses_total", "counter",
        "Addresses the login throttle began to refuse (once per address and window).",
        Number(counters["throttledAddresses"]));
  // Counted from the entries of the session list, not read from a counter; anything but an array
  // counts as 0.
  w.one("obgw_sessions", "gauge", "Logged-in sessions.",
        status["sessions"].isArray() ? static_cast<double>(status["sessions"].items().size()) : 0);
  w.one("obgw_sessions_limit", "gauge", "Sessions allowed at once (MaxClient).",
        Number(status["maxClients"]));

  w.one("obgw_relayed_requests_total", "counter", "Requests handed to the relay.",
        Number(counters["relayedRequests"]));
  w.family("obgw_relayed_responses_total", "counter", "Media server answers relayed, by status class.");
  // Filtered like the login codes: a name such as "2xx" would pass.
  for (const auto& [name, count] : counters["relayedByStatusClass"].members()) {
    if (PlainLabel(name)) {
      w.sample("obgw_relayed_responses_total", "class=\"" + name + "\"", Number(count));
    }
  }
  w.one("obgw_relayed_bytes_total", "counter", "Bytes sent to clients from media servers, heads included.",
        Number(counters["relayedBytes"]));
  w.one("obgw_relays_in_progress", "gauge", "Relayed requests not answered in full yet.",
        Number(counters["relaysInProgress"]));

  // One value serves three metrics: being an object makes obgw_router_mapped 1, and its members
  // give the two times after it.
  const JsonValue& mapping = router["mapping"];
  w.one("obgw_router_found", "gauge", "1 when the router probe found a router.", Flag(router["found"]));
  w.family("obgw_router_protocol", "gauge", "How the router was found: 1 for its protocol.");
  // The comparison is exact, including case, so a new or differently spelled protocol shows 0 in
  // all three samples until it is added here.
  for (const char* protocol : {"UPnP", "PCP", "NAT-PMP"}) {
    w.sample("obgw_router_protocol", std::string("protocol=\"") + protocol + "\"",
             router["protocol"].isString() && router["protocol"].text() == protocol ? 1 : 0);
  }
  w.one("obgw_router_mapped", "gauge", "1 while the router forwards the port to this PC.",
        mapping.isObject() ? 1 : 0);
  w.one("obgw_router_mapped_time_seconds", "gauge",
        "When the mapping was made, seconds since 1970 (0: none).", Seconds(mapping["mappedAt"]));
  w.one("obgw_router_last_refresh_time_seconds", "gauge",
        "The mapping's last refresh, seconds since 1970 (0: none yet).", Seconds(mapping["lastRefresh"]));
  w.one("obgw_router_mappings_remade_total", "counter", "Mappings the router had lost, made again.",
        Number(router["kept"]["lostRemade"]));

  w.one("obgw_presence_enabled", "gauge", "1 when the presence service is used (UseParley).",
        Flag(presence["enabled"]));
  w.one("obgw_presence_signed_in", "gauge", "1 while signed in to the presence service.",
        Flag(presence["signedIn"]));

  w.one("obgw_events_written_total", "counter", "Events stored by the event sinks.",
        Number(counters["eventsWritten"]));
  w.one("obgw_events_dropped_total", "counter", "Events that could not be stored in full.",
        Number(counters["eventsDropped"]));
  return w.take();
}

}  // namespace obgw
