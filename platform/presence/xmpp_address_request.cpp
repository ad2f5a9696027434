/*
 * Signs in to an XMPP server as a remote client, asks a gateway for its address and signs out
 * again, all on the caller's thread. AskGatewayAddress connects and then runs libstrophe in short
 * slices until an answer, a closed connection or the deadline. The callbacks of Asker run inside
 * those slices, so its flags need no lock. A full gateway ID is asked as soon as the connection is
 * up; for a bare one OnPresence first waits for an announcement. Asker lives on the stack and must
 * outlast the connection and the context that point to it.
 */
#include "platform/presence/xmpp_address_request.h"

#include <strophe.h>

#include <chrono>
#include <mutex>

#include "platform/presence/xmpp_connection.h"
#include "platform/presence/xmpp_presence.h"
#include "platform/presence/xmpp_stanza.h"

namespace obgw {

namespace {

using Clock = std::chrono::steady_clock;
using xmpp::Stanza;

// A fixed ID is enough, since each call has its own connection and sends one request on it.
constexpr char kRequestId[] = "obgw-ask";

// One address request of a remote client, run on the caller's thread.
struct Asker {
  xmpp_ctx_t* ctx = nullptr;
  xmpp_conn_t* conn = nullptr;
  std::string gatewayAccount;
  // Empty until a resource is known, either from the caller or from the first presence that
  // announces the gateway.
  std::string gatewayFull;
  bool connected = false;
  bool closed = false;
  bool authFailed = false;
  bool streamError = false;
  bool asked = false;
  bool answered = false;
  int result = kPrlTimeout;
  XmppAddressAnswer* answer = nullptr;

  // Needs gatewayFull to be set. The asked flag keeps later presences from asking again, and the
  // handler is added before sending so that the answer finds it.
  void ask() {
    asked = true;
    Stanza iq = xmpp::AddressRequest(ctx, kRequestId, gatewayFull);
    xmpp_id_handler_add(conn, &OnAnswer, kRequestId, this);
    xmpp_send(conn, iq.get());
  }

  static void OnLog(void* userdata, xmpp_log_level_t, const char* area, const char* message) {
    if (xmpp::IsAuthFailure(area, message)) {
      static_cast<Asker*>(userdata)->authFailed = true;
    }
  }

  static void OnConnection(xmpp_conn_t*, xmpp_conn_event_t event, int, xmpp_stream_error_t* error,
                           void* userdata) {
    auto* self = static_cast<Asker*>(userdata);
    if (event == XMPP_CONN_CONNECT) {
      self->connected = true;
      xmpp_handler_add(self->conn, &OnPresence, nullptr, "presence", nullptr, self);
      if (!self->gatewayFull.empty()) {
        self->ask();
        return;
      }
      // Subscribing is harmless when already subscribed; the initial
      // presence makes the server send the gateway's current presence.
      xmpp_send(self->conn, xmpp::SubscribePresence(self->ctx, self->gatewayAccount).get());
      xmpp_send(self->conn, xmpp::InitialPresence(self->ctx).get());
    } else if (event == XMPP_CONN_DISCONNECT || event == XMPP_CONN_FAIL) {
      self->connected = false;
      self->closed = true;
      // The stream error belongs to libstrophe, so only the fact that there was one is kept for
      // the choice of the result code.
      self->streamError = error != nullptr;
    }
  }

  static int OnPresence(xmpp_conn_t*, xmpp_stanza_t* stanza, void* userdata) {
    auto* self = static_cast<Asker*>(userdata);
    if (self->asked) {
      // Returning 1 keeps the handler installed; 0 would remove it.
      return 1;
    }
    const std::string gateway = xmpp::AnnouncedGateway(stanza, self->gatewayAccount);
    if (!gateway.empty()) {
      self->gatewayFull = gateway;
      self->ask();
    }
    return 1;
  }

  static int OnAnswer(xmpp_conn_t*, xmpp_stanza_t* stanza, void* userdata) {
    auto* self = static_cast<Asker*>(userdata);
    self->answered = true;
    self->answer->gateway = self->gatewayFull;
    self->result = xmpp::ReadAddressAnswer(stanza, self->answer->data, self->answer->status);
    return 0;
  }
};

}  // namespace

int AskGatewayAddress(const PrlClientOptions& options, const std::string& account,
                      const std::string& password, const std::string& gateway, int timeoutMs,
                      XmppAddressAnswer& answer) {
  // Cleared before the checks, so a failed call leaves no earlier answer behind.
  answer = XmppAddressAnswer{};
  if (PrlUtil::parseParleyId(account).empty() || PrlUtil::parseParleyId(gateway).empty() || timeoutMs <= 0) {
    return kPrlInvalidArgument;
  }
  static std::once_flag initialized;
  std::call_once(initialized, [] { xmpp_initialize(); });
  const xmpp::SigpipeBlock noSigpipe;
  Asker asker;
  asker.answer = &answer;
  asker.gatewayAccount = PrlUtil::parseParleyId(gateway);
  if (gateway.find('/') != std::string::npos) {
    asker.gatewayFull = gateway;
  }
  // The context keeps a pointer to this, so it has to live until xmpp_ctx_free below.
  xmpp_log_t log{&Asker::OnLog, &asker};
  asker.ctx = xmpp_ctx_new(nullptr, &log);
  if (!asker.ctx) {
    return kPrlInternalError;
  }
  asker.conn = xmpp_conn_new(asker.ctx);
  xmpp::CertCheck check{NormalizeFingerprint(options.certFingerprint), false};
  int result = kPrlConnectFailed;
  {
    const xmpp::CertCheckScope checkScope(&check);
    xmpp_conn_set_jid(asker.conn, account.c_str());
    xmpp_conn_set_pass(asker.conn, password.c_str());
    if (xmpp::Connect(asker.conn, options, &Asker::OnConnection, &asker) == XMPP_EOK) {
      const auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
      while (!asker.answered && !asker.closed && Clock::now() < until) {
        // Waits at most 20 ms for traffic, which is about how far the loop can overrun its
        // deadline.
        xmpp_run_once(asker.ctx, 20);
      }
      if (asker.answered) {
        result = asker.result;
      } else if (asker.connected || !asker.closed) {
        result = kPrlTimeout;
      } else if (check.rejected) {
        result = kPrlCertificateRejected;
      } else if (asker.authFailed) {
        result = kPrlNotAuthorized;
      } else if (asker.streamError) {
        result = kPrlStreamFailed;
      }
      if (!asker.closed) {
        // This only starts the closing. The loop has to run on for the stream to end properly, but
        // no longer than kCloseGrace; the result is already settled.
        xmpp_disconnect(asker.conn);
        const auto grace = Clock::now() + xmpp::kCloseGrace;
        while (!asker.closed && Clock::now() < grace) {
          xmpp_run_once(asker.ctx, 20);
        }
      }
    }
  }
  // The connection uses the context, so it is released first.
  xmpp_conn_release(asker.conn);
  xmpp_ctx_free(asker.ctx);
  return result;
}

}  // namespace obgw
