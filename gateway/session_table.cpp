/*
 * Keeps client sessions in a fixed array of slots and tracks the connections that belong to them.
 * The last character of an ID names its slot, so a lookup goes straight to one record and then
 * compares the whole ID. sessionLock_ guards the records, counts and hooks, attachLock_ the
 * connection list, and suspendLock_ the suspended flag; no method holds two of them at once.
 * Sessions lapse only when a sweep meets them, and hooks run after the lock is released, so they
 * may call back into the table.
 */
#include "gateway/session_table.h"

#include <ctime>
#include <utility>

#include "common/random.h"

namespace obgw {

namespace {

constexpr char HexDigits[] = "0123456789abcdef";
// The order has to agree with slotOfId, which turns the character back into the index: slot 12 is
// written as "c" and read as 12.
constexpr char SlotCharacters[] = "0123456789abcdefghijklmnopqrstuv";
constexpr char IdPrefix[] = "obgwsid-";
constexpr std::size_t RandomBytes = 8;

class SystemClock : public SessionTable::Clock {
 public:
  // Truncation to 32 bits is the stored format; it holds until 2106.
  std::uint32_t now() override { return static_cast<std::uint32_t>(std::time(nullptr)); }
};

class KernelRandom : public SessionTable::RandomSource {
 public:
  bool fill(std::uint8_t* bytes, std::size_t count) override { return FillRandom(bytes, count); }
};

}  // namespace

// A function-local static is made on first use, even when several threads arrive together, and
// then serves every table that refers to it.
SessionTable::RandomSource& SessionTable::kernelRandom() {
  static KernelRandom random;
  return random;
}

SessionTable::Clock& SessionTable::systemClock() {
  static SystemClock clock;
  return clock;
}

SessionTable::SessionTable() : SessionTable(systemClock(), kernelRandom()) {}

SessionTable::SessionTable(Clock& clock, RandomSource& random) : clock_(&clock), random_(random) {}

// The result is only a hint where to look: "A" (65) gives 17, although slot 17 writes "h". Callers
// must confirm it with holdsId, which compares the whole ID.
int SessionTable::slotOfId(const SharedString& sessionId) {
  const std::size_t length = sessionId.length();
  if (length == 0) {
    return -1;
  }
  // Taken as a signed character, so bytes above 127 land below "0".
  const int byte = static_cast<unsigned char>(sessionId.get()[length - 1]);
  // A byte of 200 becomes -56 and its index -104, which the range check turns into -1.
  const int c = byte > 127 ? byte - 256 : byte;
  const int index = c < 'a' ? c - '0' : c - 'a' + 10;
  return index >= 0 && index < SlotCount ? index : -1;
}

// The caller holds sessionLock_. A session is over in the very second of its expiresAt: one set to
// 1000 is removed when now is 1000.
void SessionTable::sweep(std::uint32_t now) {
  for (SessionRecord& record : records_) {
    if (record.inUse && record.expiresAt <= now) {
      record.inUse = false;
      --sessionCount_;
      // Without a hook nothing is noted, so the list does not grow while nobody is to be told.
      if (lapseHook_) {
        lapsed_.push_back({record.sessionId.c_str(), record.clientName, record.address});
      }
    }
  }
}

// The caller holds sessionLock_ and passes a slot that slotOfId accepted, since it indexes the
// array unchecked. expiresAt is not looked at: a session past its time still matches until a sweep
// removes it.
bool SessionTable::holdsId(int slot, const SharedString& sessionId) const {
  const SessionRecord& record = records_[static_cast<std::size_t>(slot)];
  return record.inUse && record.sessionId.equals(sessionId.get());
}

// With now at 1000, a timeout of 300 gives 1300, and one of -1 wraps round to 999, so the next
// sweep ends the session.
std::uint32_t SessionTable::lapseTime(std::uint32_t now) const {
  // Wraps like the stored unsigned time: a timeout of 0 or less gives a
  // lapse time at or before now.
  return now + static_cast<std::uint32_t>(timeoutSeconds());
}

// Fails when no random bytes come, the client limit is reached or no slot is free; outId is then
// left as it was.
bool SessionTable::createSession(SharedString& outId, const SessionSecret& clientSecret,
                                 const SessionSecret& serverSecret) {
  // The ID is the client's credential for resuming, so its random part comes
  // from the kernel; drawn before locking since the source may wait.
  std::uint8_t random[RandomBytes];
  if (!random_.fill(random, sizeof random)) {
    return false;
  }
  // The parts add up to 27 characters: 8 of prefix, 16 hex digits, "-0" and the slot character.
  // SessionIdLength has to match, as it sizes this buffer and the copies below.
  char id[SessionIdLength + 1];
  std::size_t at = 0;
  for (const char* p = IdPrefix; *p != '\0'; ++p) {
    id[at++] = *p;
  }
  for (const std::uint8_t byte : random) {
    // High half first: the byte 0xa7 becomes "a7".
    id[at++] = HexDigits[byte >> 4];
    id[at++] = HexDigits[byte & 0x0f];
  }
  id[at++] = '-';
  id[at++] = '0';
  // Left open until a free slot is found under the lock.
  const std::size_t slotCharAt = at++;
  id[at] = '\0';

  std::lock_guard<std::mutex> lock(sessionLock_);
  const std::uint32_t now = currentTime();
  // Swept before the count is compared, so that lapsed sessions do not use up the client limit.
  sweep(now);
  if (sessionCount_ >= maxClients()) {
    return false;
  }
  for (int slot = 0; slot < SlotCount; ++slot) {
    SessionRecord& record = records_[static_cast<std::size_t>(slot)];
    if (record.inUse) {
      continue;
    }
    id[slotCharAt] = SlotCharacters[slot];
    record.clientSecret = clientSecret;
    record.serverSecret = serverSecret;
    record.sessionId.assign(id, SessionIdLength);
    outId.assign(id, SessionIdLength);
    record.expiresAt = lapseTime(now);
    record.inUse = true;
    record.createdAt = now;
    record.lastActivityAt = now;
    record.requests = 0;
    record.bytes = 0;
    // The slot may have served another client, whose name and counts must not carry over. The
    // empty name also keeps the session out of liveSessions until setSessionOwner fills it in.
    record.clientName.clear();
    record.address.clear();
    ++sessionCount_;
    return true;
  }
  return false;
}

// Answers 1 when a live session has both secrets, 0 when none has but there is room for one, and 2
// when none has and the table is full.
int SessionTable::findClientSession(const SessionSecret& clientSecret, const SessionSecret& serverSecret) {
  std::lock_guard<std::mutex> lock(sessionLock_);
  sweep(currentTime());
  for (const SessionRecord& record : records_) {
    if (record.inUse && record.clientSecret == clientSecret && record.serverSecret == serverSecret) {
      return 1;
    }
  }
  return sessionCount_ < maxClients() ? 0 : 2;
}

// Answers 1 when the session with these secrets has this ID, 2 when it has another ID, and 0 when
// no live session has the secrets.
int SessionTable::matchClientSession(const SharedString& sessionId, const SessionSecret& clientSecret,
                                     const SessionSecret& serverSecret) {
  std::lock_guard<std::mutex> lock(sessionLock_);
  sweep(currentTime());
  for (const SessionRecord& record : records_) {
    if (record.inUse && record.clientSecret == clientSecret && record.serverSecret == serverSecret) {
      return record.sessionId.equals(sessionId.get()) ? 1 : 2;
    }
  }
  return 0;
}

bool SessionTable::isSessionValid(const SharedString& sessionId) {
  const int slot = slotOfId(sessionId);
  if (slot < 0) {
    return false;
  }
  std::lock_guard<std::mutex> lock(sessionLock_);
  sweep(currentTime());
  return holdsId(slot, sessionId);
}

bool SessionTable::renewSession(const SharedString& sessionId) {
  std::lock_guard<std::mutex> lock(sessionLock_);
  const std::uint32_t now = currentTime();
  // Sweeping first means that a session whose time is up cannot be renewed.
  sweep(now);
  const int slot = slotOfId(sessionId);
  if (slot < 0 || !holdsId(slot, sessionId)) {
    return false;
  }
  records_[static_cast<std::size_t>(slot)].expiresAt = lapseTime(now);
  return true;
}

// Unlike renewSession this does not sweep first: a session past its time that no sweep has met yet
// is extended like any other.
bool SessionTable::refreshSession(const SharedString& sessionId) {
  const int slot = slotOfId(sessionId);
  if (slot < 0) {
    return false;
  }
  std::lock_guard<std::mutex> lock(sessionLock_);
  if (!holdsId(slot, sessionId)) {
    return false;
  }
  records_[static_cast<std::size_t>(slot)].expiresAt = lapseTime(currentTime());
  return true;
}

// Only frees the record: attached connections are not ended, and the session is not noted as
// lapsed.
bool SessionTable::removeSession(const SharedString& sessionId) {
  const int slot = slotOfId(sessionId);
  if (slot < 0) {
    return false;
  }
  std::lock_guard<std::mutex> lock(sessionLock_);
  if (!holdsId(slot, sessionId)) {
    return false;
  }
  records_[static_cast<std::size_t>(slot)].inUse = false;
  --sessionCount_;
  return true;
}

bool SessionTable::setSessionOwner(const SharedString& sessionId, const std::string& clientName,
                                   const std::string& address) {
  const int slot = slotOfId(sessionId);
  if (slot < 0) {
    return false;
  }
  std::lock_guard<std::mutex> lock(sessionLock_);
  if (!holdsId(slot, sessionId)) {
    return false;
  }
  SessionRecord& record = records_[static_cast<std::size_t>(slot)];
  record.clientName = clientName;
  record.address = address;
  record.lastActivityAt = currentTime();
  return true;
}

// Adds to the counts and marks the time, but does not extend the session. Bytes reported after a
// session has ended are dropped, even if its slot is taken again, because the new ID differs.
void SessionTable::noteActivity(const SharedString& sessionId, std::uint64_t requests, std::uint64_t bytes) {
  const int slot = slotOfId(sessionId);
  if (slot < 0) {
    return;
  }
  const std::uint32_t now = currentTime();
  std::lock_guard<std::mutex> lock(sessionLock_);
  if (!holdsId(slot, sessionId)) {
    return;
  }
  SessionRecord& record = records_[static_cast<std::size_t>(slot)];
  record.lastActivityAt = now;
  record.requests += requests;
  record.bytes += bytes;
}

bool SessionTable::sessionOwner(const SharedString& sessionId, SessionOwner& out) {
  const int slot = slotOfId(sessionId);
  if (slot < 0) {
    return false;
  }
  std::lock_guard<std::mutex> lock(sessionLock_);
  if (!holdsId(slot, sessionId)) {
    return false;
  }
  const SessionRecord& record = records_[static_cast<std::size_t>(slot)];
  out = {record.sessionId.c_str(), record.clientName, record.address};
  return true;
}

std::vector<SessionView> SessionTable::liveSessions() {
  std::vector<SessionView> out;
  const std::uint32_t now = currentTime();
  std::lock_guard<std::mutex> lock(sessionLock_);
  for (const SessionRecord& record : records_) {
    // Expired sessions are skipped here, not swept, so listing changes no record and leaves their
    // lapse to a later sweep.
    if (record.inUse && record.expiresAt > now && !record.clientName.empty()) {
      out.push_back({record.clientName, record.address, record.createdAt, record.expiresAt,
                     record.lastActivityAt, record.requests, record.bytes});
    }
  }
  return out;
}

bool SessionTable::attachConnection(const SharedString& sessionId, SessionConnection& connection) {
  const int slot = slotOfId(sessionId);
  if (slot < 0) {
    return false;
  }
  {
    const std::lock_guard<std::mutex> lock(attachLock_);
    bool found = false;
    // A connection has at most one entry: attaching it again moves it to the new session.
    for (Attached& entry : attached_) {
      if (entry.connection == &connection) {
        entry.sessionId = sessionId.c_str();
        found = true;
      }
    }
    if (!found) {
      attached_.push_back({sessionId.c_str(), &connection});
    }
  }
  // Checked after attaching: endSessions changes the records before it looks
  // at attached_, so a session ended meanwhile is seen either here or there.
  bool live = false;
  {
    const std::lock_guard<std::mutex> lock(sessionLock_);
    live = holdsId(slot, sessionId);
  }
  // A refused connection leaves no entry behind, not even one from an earlier session.
  if (!live) {
    detachConnection(connection);
  }
  return live;
}

// The list holds plain pointers, so a connection must be detached before it is destroyed.
// endSessions calls endNow under the same lock, so once this returns it no longer touches the
// connection.
void SessionTable::detachConnection(SessionConnection& connection) {
  const std::lock_guard<std::mutex> lock(attachLock_);
  for (auto it = attached_.begin(); it != attached_.end(); ++it) {
    if (it->connection == &connection) {
      attached_.erase(it);
      return;
    }
  }
}

// pick runs under sessionLock_ and must not call the table, which would lock the same mutex again.
std::vector<SessionOwner> SessionTable::endSessions(const SessionPick& pick) {
  std::vector<SessionOwner> ended;
  {
    const std::lock_guard<std::mutex> lock(sessionLock_);
    // Sessions already past their time go out as lapsed, so they are neither offered to pick nor
    // returned as ended.
    sweep(currentTime());
    for (SessionRecord& record : records_) {
      if (record.inUse && pick(record)) {
        record.inUse = false;
        --sessionCount_;
        ended.push_back({record.sessionId.c_str(), record.clientName, record.address});
      }
    }
  }
  if (ended.empty()) {
    return ended;
  }
  // endNow is a shutdown(2) of sockets: short, and it never comes back here.
  const std::lock_guard<std::mutex> lock(attachLock_);
  for (const Attached& entry : attached_) {
    for (const SessionOwner& owner : ended) {
      if (entry.sessionId == owner.sessionId) {
        entry.connection->endNow();
        break;
      }
    }
  }
  return ended;
}

void SessionTable::setLapseHook(std::function<void(const SessionOwner&)> hook) {
  std::lock_guard<std::mutex> lock(sessionLock_);
  lapseHook_ = std::move(hook);
  // Lapses noted for the former hook are not passed to the new one.
  lapsed_.clear();
}

void SessionTable::reportLapses() {
  std::function<void(const SessionOwner&)> hook;
  std::vector<SessionOwner> lapsed;
  {
    std::lock_guard<std::mutex> lock(sessionLock_);
    sweep(currentTime());
    hook = lapseHook_;
    // The swap empties the shared list, so each lapse is reported once even when two threads call
    // this.
    lapsed.swap(lapsed_);
  }
  // Reporting writes files; never under the lock.
  if (hook) {
    for (const SessionOwner& owner : lapsed) {
      hook(owner);
    }
  }
}

void SessionTable::setMaxClients(std::int32_t n) {
  // Values above SlotCount are cut to it; 0 or less is kept and makes createSession refuse
  // everyone.
  maxClients_.store(n > SlotCount ? SlotCount : n, std::memory_order_relaxed);
}

void SessionTable::setTimeoutSeconds(std::int32_t seconds) {
  timeoutSeconds_.store(seconds, std::memory_order_relaxed);
}

void SessionTable::setOnDemand(bool count) { onDemand_.store(count, std::memory_order_relaxed); }

void SessionTable::setIdleHook(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(sessionLock_);
  idleHook_ = std::move(hook);
}

void SessionTable::connectionOpened() {
  if (!onDemand()) {
    return;
  }
  std::lock_guard<std::mutex> lock(sessionLock_);
  ++connectionCount_;
}

// The last connection to close while no session is left triggers the idle hook. Lapsed sessions
// still count here until a sweep removes them.
void SessionTable::connectionClosed() {
  if (!onDemand()) {
    return;
  }
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> lock(sessionLock_);
    // clearAll may have zeroed the count under connections that were still
    // open; their closing must not drive it negative, or the gateway would
    // never again be seen idle.
    if (connectionCount_ > 0) {
      --connectionCount_;
    }
    if (sessionCount_ == 0 && connectionCount_ == 0) {
      // Copied under the lock, so that setIdleHook may replace the original while this copy runs.
      hook = idleHook_;
    }
  }
  // Stopping the listener waits for its thread, so it runs outside the lock.
  if (hook) {
    hook();
  }
}

// Sessions end here without a lapse report or the idle hook, and attached connections stay in
// their list.
void SessionTable::clearAll() {
  std::lock_guard<std::mutex> lock(sessionLock_);
  sessionCount_ = 0;
  connectionCount_ = 0;
  for (SessionRecord& record : records_) {
    record.inUse = false;
  }
}

void SessionTable::setSuspended(bool flag) {
  std::lock_guard<std::mutex> lock(suspendLock_);
  suspended_ = flag;
}

bool SessionTable::isSuspended() {
  std::lock_guard<std::mutex> lock(suspendLock_);
  return suspended_;
}

// May include sessions whose time has passed, since it does not sweep.
std::int32_t SessionTable::sessionCount() {
  std::lock_guard<std::mutex> lock(sessionLock_);
  return sessionCount_;
}

std::int32_t SessionTable::connectionCount() {
  std::lock_guard<std::mutex> lock(sessionLock_);
  return connectionCount_;
}

}  // namespace obgw
