// What both XMPP clients of the presence library (the gateway's and the
// remote client's address request) do alike with a libstrophe connection:
// connect with the certificate checks, tell a refused sign-in from a lost
// connection, and keep SIGPIPE off the threads that write.
#pragma once

#include <signal.h>
#include <strophe.h>

#include <chrono>
#include <string>

#include "platform/presence/presence_library.h"

namespace obgw::xmpp {

// How long closing waits for the server to see a clean close.
inline constexpr auto kCloseGrace = std::chrono::milliseconds(2500);

// The server certificate check of the connection that a thread runs.
// libstrophe asks only about a certificate that failed its own check (system
// CAs or the CA file, host name against the JID's domain); a pinned
// fingerprint can still accept it.
struct CertCheck {
  std::string fingerprint;  // normalised; empty: nothing pinned
  bool rejected = false;
};

// Makes check the one of the current thread for the scope's life.
class CertCheckScope {
 public:
  explicit CertCheckScope(CertCheck* check);
  ~CertCheckScope();
  CertCheckScope(const CertCheckScope&) = delete;
  CertCheckScope& operator=(const CertCheckScope&) = delete;

 private:
  CertCheck* previous_;
};

// Never in clear, never without a checked certificate; no stream management,
// so that a dropped gateway is not kept "present" by the server while it
// cannot answer. Answers what xmpp_connect_client answered.
int Connect(xmpp_conn_t* conn, const PrlClientOptions& options, xmpp_conn_handler handler, void* userdata);

// SASL failures end in a plain disconnect; the log is the only place that
// tells them apart from a lost connection.
bool IsAuthFailure(const char* area, const char* message);

// libstrophe writes with plain send(): a server that has gone would raise
// SIGPIPE, which ends the process unless someone ignores it. The signal is
// blocked on the threads that run libstrophe, so the write answers EPIPE;
// one that arrived meanwhile is taken before the mask goes back.
class SigpipeBlock {
 public:
  SigpipeBlock();
  ~SigpipeBlock();
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t pipe_{};
  sigset_t previous_{};
};

}  // namespace obgw::xmpp
