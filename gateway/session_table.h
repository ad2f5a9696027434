// The table of login sessions of a gateway run (gateway/gateway_context.h). It also carries two pieces of
// gateway-wide state: the open-connection count of on-demand listening and
// the suspended mark.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/shared_string.h"
#include "net/listener_control.h"

namespace obgw {

// A registered client's 16-byte secret, in network byte order.
using SessionSecret = std::array<std::uint8_t, 16>;

struct SessionRecord {
  SessionSecret clientSecret{};
  SessionSecret serverSecret{};
  SharedString sessionId;
  // Seconds since 1970-01-01 UTC at which the session lapses.
  std::uint32_t expiresAt = 0;
  bool inUse = false;
  // Who holds it, for the audit trail: the registered client's name and the
  // address of its latest login.
  std::string clientName;
  std::string address;
  // Seconds since 1970-01-01 UTC of the login that created it.
  std::uint32_t createdAt = 0;
  // What the administrator is shown: the last login or relayed request, the
  // requests relayed and the bytes sent to the client for them (counted at
  // each request's end).
  std::uint32_t lastActivityAt = 0;
  std::uint64_t requests = 0;
  std::uint64_t bytes = 0;
};

// A session named for the audit trail.
struct SessionOwner {
  std::string sessionId;
  std::string clientName;
  std::string address;
};

// A live session as the administrator sees it: no ID, no secret.
struct SessionView {
  std::string clientName;
  std::string address;
  std::uint32_t loggedInAt = 0;  // seconds since 1970-01-01 UTC
  std::uint32_t expiresAt = 0;
  std::uint32_t lastActivityAt = 0;
  std::uint64_t requests = 0;
  std::uint64_t bytes = 0;
};

// A client connection that serves a session, as the table ends it from
// another thread: endNow() makes its reads, writes and relay return and the
// connection close. It must not block or call into the table.
class SessionConnection {
 public:
  virtual ~SessionConnection() = default;
  virtual void endNow() = 0;
};

class SessionTable : public ListeningModes {
 public:
  static constexpr int SlotCount = 32;
  static constexpr std::int32_t DefaultTimeoutSeconds = 60;
  // "obgwsid-", 16 hex digits, "-0", the slot's index character.
  static constexpr std::size_t SessionIdLength = 27;

  // Seconds since 1970-01-01 UTC; tests substitute their own.
  class Clock {
   public:
    virtual ~Clock() = default;
    virtual std::uint32_t now() = 0;
  };

  // Source of the random part of session IDs; false when it has none to give.
  class RandomSource {
   public:
    virtual ~RandomSource() = default;
    virtual bool fill(std::uint8_t* bytes, std::size_t count) = 0;
  };

  // The system clock and the kernel's random source.
  SessionTable();
  // Both must outlive the table.
  SessionTable(Clock& clock, RandomSource& random);
  SessionTable(const SessionTable&) = delete;
  SessionTable& operator=(const SessionTable&) = delete;
  virtual ~SessionTable() = default;

  // Replaces the clock (tests); the clock
  // must outlive the table or the next replacement. systemClock() restores it.
  void setClock(Clock& clock) { clock_.store(&clock, std::memory_order_release); }
  // time(), truncated to 32 bits.
  static Clock& systemClock();
  // The kernel's random bytes.
  static RandomSource& kernelRandom();

  // On success outId receives the new ID; false when the table is full or no
  // random part could be drawn.
  bool createSession(SharedString& outId, const SessionSecret& clientSecret,
                     const SessionSecret& serverSecret);
  // 0: no session for this client and room for one; 1: the client has one;
  // 2: no session for this client and the table is full.
  int findClientSession(const SessionSecret& clientSecret, const SessionSecret& serverSecret);
  // 0: no session for this client; 1: its session has exactly this ID;
  // 2: it has a session with another ID.
  int matchClientSession(const SharedString& sessionId, const SessionSecret& clientSecret,
                         const SessionSecret& serverSecret);
  bool isSessionValid(const SharedString& sessionId);
  // Extends a live session; a lapsed one is swept first and so not renewed.
  bool renewSession(const SharedString& sessionId);
  // Extends the session without sweeping, so a lapsed session that no sweep
  // has freed yet is renewed too.
  bool refreshSession(const SharedString& sessionId);
  bool removeSession(const SharedString& sessionId);

  // Names the holder of a live session (after its login); false when the
  // session is not live.
  bool setSessionOwner(const SharedString& sessionId, const std::string& clientName,
                       const std::string& address);
  // The holder of a live session; false when the session is not live.
  bool sessionOwner(const SharedString& sessionId, SessionOwner& out);
  // A relayed request of a live session: its start (requests 1) or its end
  // (the bytes sent). Nothing for a session that is not live.
  void noteActivity(const SharedString& sessionId, std::uint64_t requests, std::uint64_t bytes);
  // The live sessions whose holder is named (logged in), in slot order.
  std::vector<SessionView> liveSessions();
  // The table's clock.
  std::uint32_t now() const { return currentTime(); }
  // Told of every session that lapsed. Any sweep notes lapses while a hook
  // is set; they are told, outside every lock of the table, at the next
  // reportLapses(). An empty hook stops the noting.
  void setLapseHook(std::function<void(const SessionOwner&)> hook);
  // Sweeps now, then tells the hook of the lapses noted since last time.
  void reportLapses();

  // The connections serving a session, so that ending the session cuts
  // them. false, and nothing attached, when the session is not live (ended
  // between its login and here): the caller ends the connection itself.
  bool attachConnection(const SharedString& sessionId, SessionConnection& connection);
  // Before the connection goes; safe to repeat and for one never attached.
  void detachConnection(SessionConnection& connection);
  // Which live sessions endSessions ends; called under the table's lock, so
  // it must only look at the record.
  using SessionPick = std::function<bool(const SessionRecord&)>;
  // Ends the live sessions `pick` chooses: they leave the table (a login
  // must start anew) and every connection attached to them is ended. Their
  // owners, for the events.
  std::vector<SessionOwner> endSessions(const SessionPick& pick);

  // Values of 33 or more are stored as 32. Written once at start-up.
  void setMaxClients(std::int32_t n);
  std::int32_t maxClients() const { return maxClients_.load(std::memory_order_relaxed); }
  // Written once at start-up; 0 or less makes sessions lapse at the next sweep.
  void setTimeoutSeconds(std::int32_t seconds);
  std::int32_t timeoutSeconds() const { return timeoutSeconds_.load(std::memory_order_relaxed); }

  // On-demand listening: count client connections and call the idle hook
  // when the last one closes with no live session. Set once at start-up.
  void setOnDemand(bool count);
  bool onDemand() const override { return onDemand_.load(std::memory_order_relaxed); }
  // The presence client's DropPortMapping. It is called without any lock of
  // this table held, so it may wait for the listener to end.
  void setIdleHook(std::function<void()> hook);
  void connectionOpened();
  void connectionClosed();

  // Ends every session and forgets the connection count (suspend).
  void clearAll();

  void setSuspended(bool flag);
  bool isSuspended() override;

  std::int32_t sessionCount();
  std::int32_t connectionCount();

  // The slot an ID names by its last character, or -1 when it names none.
  static int slotOfId(const SharedString& sessionId);

 private:
  // Caller holds sessionLock_.
  void sweep(std::uint32_t now);
  bool holdsId(int slot, const SharedString& sessionId) const;
  std::uint32_t lapseTime(std::uint32_t now) const;

  std::uint32_t currentTime() const { return clock_.load(std::memory_order_acquire)->now(); }

  std::atomic<Clock*> clock_;
  RandomSource& random_;

  // Guards records_, sessionCount_, connectionCount_, the hooks and lapsed_. Held only
  // for short work that never blocks or calls out: a connection thread that
  // the thread registry has to terminate must not die holding it. Never taken
  // together with suspendLock_.
  std::mutex sessionLock_;
  std::array<SessionRecord, SlotCount> records_;
  std::int32_t sessionCount_ = 0;
  std::int32_t connectionCount_ = 0;
  std::function<void()> idleHook_;
  std::function<void(const SessionOwner&)> lapseHook_;
  std::vector<SessionOwner> lapsed_;

  // Guards attached_ only; taken after the records were changed, never
  // together with sessionLock_ or suspendLock_.
  std::mutex attachLock_;
  struct Attached {
    std::string sessionId;
    SessionConnection* connection;
  };
  std::vector<Attached> attached_;

  // Guards suspended_ only; same rules as sessionLock_.
  std::mutex suspendLock_;
  bool suspended_ = false;

  std::atomic<std::int32_t> maxClients_{SlotCount};
  std::atomic<std::int32_t> timeoutSeconds_{DefaultTimeoutSeconds};
  std::atomic<bool> onDemand_{false};
};

}  // namespace obgw
