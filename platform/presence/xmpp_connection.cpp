/*
 * Sets up libstrophe connections that need TLS and a checked certificate, and keeps SIGPIPE away
 * while they run. Connect installs OnCertFail, which libstrophe calls without user data, so the
 * pinned fingerprint and the verdict travel through a thread-local pointer that CertCheckScope
 * sets. The scope must therefore be alive on the thread that runs the connection, or a certificate
 * that failed libstrophe's own check is refused.
 */
#include "platform/presence/xmpp_connection.h"

#include <pthread.h>

#include <cctype>
#include <cstring>
#include <ctime>

#include "platform/presence/xmpp_presence.h"

namespace obgw {

namespace xmpp {

namespace {

thread_local CertCheck* t_certCheck = nullptr;

int OnCertFail(const xmpp_tlscert_t* cert, const char* /*errormsg*/) {
  if (!t_certCheck) {
    return 0;
  }
  const char* fingerprint = xmpp_tlscert_get_string(cert, XMPP_CERT_FINGERPRINT_SHA256);
  // Both sides are compared in normalised form; an empty pin accepts nothing.
  if (!t_certCheck->fingerprint.empty() && fingerprint &&
      NormalizeFingerprint(fingerprint) == t_certCheck->fingerprint) {
    return 1;
  }
  t_certCheck->rejected = true;
  return 0;
}

}  // namespace

CertCheckScope::CertCheckScope(CertCheck* check) : previous_(t_certCheck) { t_certCheck = check; }

CertCheckScope::~CertCheckScope() { t_certCheck = previous_; }

int Connect(xmpp_conn_t* conn, const PrlClientOptions& options, xmpp_conn_handler handler, void* userdata) {
  xmpp_conn_set_flags(conn, XMPP_CONN_FLAG_MANDATORY_TLS | XMPP_CONN_FLAG_DISABLE_SM);
  if (!options.caFile.empty()) {
    xmpp_conn_set_cafile(conn, options.caFile.c_str());
  }
  xmpp_conn_set_certfail_handler(conn, &OnCertFail);
  const char* host = options.serverHost.empty() ? nullptr : options.serverHost.c_str();
  // Without a host libstrophe gets null and 0 and finds the server from the JID's domain; a host
  // with port 0 gets 5222.
  const unsigned short port = host ? (options.serverPort ? options.serverPort : 5222) : 0;
  return xmpp_connect_client(conn, host, port, handler, userdata);
}

bool IsAuthFailure(const char* area, const char* message) {
  return area && std::strcmp(area, "auth") == 0 && message &&
         (std::strstr(message, "auth failed") || std::strstr(message, "Cannot authenticate"));
}

SigpipeBlock::SigpipeBlock() {
  sigemptyset(&pipe_);
  sigaddset(&pipe_, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_, &previous_);
}

SigpipeBlock::~SigpipeBlock() {
  if (sigismember(&previous_, SIGPIPE) == 1) {
    return;  // blocked before: nothing to restore
  }
  const timespec now{};
  // The zero time-out polls, so the loop ends once no SIGPIPE is pending.
  while (sigtimedwait(&pipe_, nullptr, &now) == SIGPIPE) {
  }
  pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

}  // namespace xmpp

// Keeps hex digits only, in lower case: AB:cd:01 becomes abcd01.
std::string NormalizeFingerprint(const std::string& text) {
  std::string hex;
  for (const char c : text) {
    if (std::isxdigit(static_cast<unsigned char>(c))) {
      hex += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
  }
  return hex;
}

}  // namespace obgw
