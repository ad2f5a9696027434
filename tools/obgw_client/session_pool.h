// One session with the gateway, shared by a pool of TLS connections: the
// first logs in, the others join the session with a resumed login, so that a
// proxy can run several relayed requests at once. The session is renewed
// before it lapses, and logged in again when the gateway forgot it (a lapse
// while the machine slept, a restart of the gateway, an owner who ended it).
#pragma once

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tools/obgw_client/client_support.h"
#include "tools/obgw_client/gateway_client.h"

namespace obgw::client {

class SessionPool {
 public:
  struct Settings {
    std::string host;
    std::string port;
    // Where the certificate pin is kept when the credentials carry no
    // fingerprint (as for every other command).
    std::string pinPath;
    int timeoutSeconds = 60;
    // Connections lent out at once; a request beyond them waits for one.
    std::size_t maxConnections = 6;
    // "<credentials>.session": the ID of a session left open by a run that
    // could not log out, resumed instead of refused with 706.
    std::string sessionFile;
  };

  // A logged-in connection lent out, and the session it belongs to.
  struct Lease {
    std::unique_ptr<GatewayClient> client;
    std::uint64_t generation = 0;
  };

  SessionPool(Settings settings, const Credentials& credentials, const volatile std::sig_atomic_t* interrupt);
  ~SessionPool();
  SessionPool(const SessionPool&) = delete;
  SessionPool& operator=(const SessionPool&) = delete;

  // The first login, then the thread that renews the session. False with a
  // message when the gateway cannot be reached or refuses the login;
  // certificateChanged() tells a certificate that is not the pinned one.
  bool start(std::string& error);
  // A kept connection that is still open, else a new one that joins the
  // session (or logs in anew when the session has gone), waiting while
  // maxConnections are out. False with a message that can be shown to a
  // player's user.
  bool acquire(Lease& lease, std::string& error);
  // Back to the pool when it can carry another request, else closed.
  void release(Lease& lease);
  // A request on a connection of session generation met a sign that the
  // session has ended (a bodyless 500 from the gateway). Asks the gateway
  // with a resumed login; true when the session had indeed gone, so that a
  // retry logs in anew.
  bool sessionLost(std::uint64_t generation);
  // Cuts short every transfer in flight; acquire() fails from then on.
  void interrupt();
  // Ends the renewal and logs out (after interrupt(), or alone).
  void stop();

  bool certificateChanged() const { return certificateChanged_; }
  std::string sessionId() const;
  // New logins after the first.
  unsigned relogins() const;

 private:
  enum class Joined { kJoined, kSessionGone, kFailed };
  // A new connection logged in to sessionId (empty: a new login, which
  // then fills it in).
  Joined join(std::string& sessionId, std::unique_ptr<GatewayClient>& out, std::string& error);
  std::unique_ptr<GatewayClient> newClient() const;
  // Records the session that a new login made; takes the lock.
  void adopt(const std::string& sessionId, int timeout);
  void forgetLocked(std::uint64_t generation);
  void renewLoop();
  bool renewOnce();
  // One more connection of the session, kept idle.
  void prepareSpare();

  const Settings settings_;
  const Credentials credentials_;
  const volatile std::sig_atomic_t* interrupt_;
  SessionFile sessionFile_;

  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::string sessionId_;
  std::uint64_t generation_ = 1;
  int timeout_ = 60;
  bool loggingIn_ = false;
  bool stopping_ = false;
  bool interrupted_ = false;
  bool spareWanted_ = false;
  unsigned relogins_ = 0;
  std::size_t lent_ = 0;
  std::vector<Lease> idle_;
  // Connections lent out, so that stop() can cut their transfers short.
  std::set<GatewayClient*> busy_;
  std::atomic<bool> certificateChanged_{false};

  std::thread renewer_;
  std::condition_variable renewWake_;
};

}  // namespace obgw::client
