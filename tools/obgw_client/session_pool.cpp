/*
 * Keeps one gateway session alive and spreads it over several connections. Connections move
 * between idle_ and the callers of acquire() and release(), each stamped with the generation it
 * joined under, so raising generation_ retires the old ones without looking for them. lock_ guards
 * the shared state but is let go for logins and renewals, which is why their results are checked
 * against the current generation or session ID afterwards. The renewer thread that start()
 * launches extends the session, logs in again after a loss and prepares spares; stop() joins it
 * before logging out.
 */
#include "tools/obgw_client/session_pool.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <utility>

namespace obgw::client {

SessionPool::SessionPool(Settings settings, const Credentials& credentials,
                         const volatile std::sig_atomic_t* interrupt)
    : settings_(std::move(settings)),
      credentials_(credentials),
      interrupt_(interrupt),
      sessionFile_(settings_.sessionFile) {}

// Ends the renewer but does not log out, which is left to stop(). The flag is set under the lock
// so that renewLoop() cannot test it and then miss the wake-up.
SessionPool::~SessionPool() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    stopping_ = true;
  }
  renewWake_.notify_all();
  if (renewer_.joinable()) {
    renewer_.join();
  }
}

std::unique_ptr<GatewayClient> SessionPool::newClient() const {
  auto client = std::make_unique<GatewayClient>();
  client->setInterruptFlag(interrupt_);
  client->setExpectedFingerprint(credentials_.fingerprint);
  return client;
}

// Call without lock_ held: a new login goes on to adopt(), which takes it, and connecting may
// block for long.
SessionPool::Joined SessionPool::join(std::string& sessionId, std::unique_ptr<GatewayClient>& out,
                                      std::string& error) {
  std::unique_ptr<GatewayClient> client = newClient();
  if (!client->connect(settings_.host, settings_.port, settings_.pinPath, settings_.timeoutSeconds)) {
    if (client->certificateChanged()) {
      certificateChanged_ = true;
    }
    error = client->error();
    return Joined::kFailed;
  }
  // Taken before login(), which fills in sessionId on a new login, so its emptiness would tell
  // nothing afterwards.
  const bool resuming = !sessionId.empty();
  int timeout = 0;
  if (!client->login(credentials_, sessionId, timeout)) {
    // No message is set for a lost session, as callers answer it with a new login and not with a
    // failure.
    if (resuming && MeansSessionGone(client->lastResult())) {
      return Joined::kSessionGone;
    }
    error = client->error();
    if (!resuming && client->lastResult() == "706") {
      error +=
          ": a session of these credentials is open elsewhere (another obgw-client?); it lapses after the "
          "gateway's \"SessionTimeout\" without use";
    }
    return Joined::kFailed;
  }
  if (!resuming) {
    adopt(sessionId, timeout);
  }
  out = std::move(client);
  return Joined::kJoined;
}

void SessionPool::adopt(const std::string& sessionId, int timeout) {
  std::lock_guard<std::mutex> guard(lock_);
  // The very first login finds no ID and generation 1, so it is not counted. After a loss the ID
  // is empty too, but the generation is at least 2.
  if (!sessionId_.empty() || generation_ > 1) {
    ++relogins_;
  }
  sessionId_ = sessionId;
  if (timeout > 0) {
    timeout_ = timeout;
  }
  if (!sessionFile_.path().empty() && !sessionFile_.save(sessionId)) {
    (void)std::fprintf(stderr, "obgw-client: warning: cannot keep the session ID in %s: %s\n",
                       sessionFile_.path().c_str(), std::strerror(errno));
  }
  renewWake_.notify_all();
}

// Needs lock_ held. The generation test makes repeated reports of one loss harmless: if two
// callers both bring 3, the first moves generation_ to 4 and the second returns without discarding
// the session logged in since.
void SessionPool::forgetLocked(std::uint64_t generation) {
  if (generation != generation_) {
    return;
  }
  ++generation_;
  sessionId_.clear();
  // Connections of the old session are closed as they are met.
  renewWake_.notify_all();
}

bool SessionPool::start(std::string& error) {
  std::string id = sessionFile_.path().empty() ? "" : sessionFile_.load();
  std::unique_ptr<GatewayClient> client;
  if (!id.empty()) {
    switch (join(id, client, error)) {
      case Joined::kJoined: {
        // A resumed join does not pass through adopt(), so the ID is recorded here. timeout_ keeps
        // its default until a renewal reports a lifetime.
        std::lock_guard<std::mutex> guard(lock_);
        sessionId_ = id;
        break;
      }
      case Joined::kSessionGone:
        sessionFile_.remove();
        id.clear();
        break;
      case Joined::kFailed:
        return false;
    }
  }
  // Reached with an empty id when no session was stored or the stored one had gone. A stored
  // session that merely failed to join has already returned, with its file kept for another try.
  if (id.empty() && join(id, client, error) != Joined::kJoined) {
    return false;
  }
  {
    std::lock_guard<std::mutex> guard(lock_);
    idle_.push_back(Lease{std::move(client), generation_});
  }
  renewer_ = std::thread([this] { renewLoop(); });
  return true;
}

bool SessionPool::acquire(Lease& lease, std::string& error) {
  // Declared before the lock, so that the connections dropped here close
  // after it is released.
  std::vector<Lease> dropped;
  std::unique_lock<std::mutex> lock(lock_);
  for (;;) {
    if (stopping_ || interrupted_) {
      error = "the proxy is stopping";
      return false;
    }
    while (!idle_.empty()) {
      Lease kept = std::move(idle_.back());
      idle_.pop_back();
      // A connection of an older generation or one gone stale is set aside, and the search goes on
      // with the next idle one.
      if (kept.generation == generation_ && !kept.client->stale()) {
        ++lent_;
        busy_.insert(kept.client.get());
        lease = std::move(kept);
        if (idle_.empty() && lent_ < settings_.maxConnections) {
          // A spare joins the session meanwhile: the next request (a seek
          // that closed this one's transfer) need not wait for a login.
          spareWanted_ = true;
          renewWake_.notify_all();
        }
        return true;
      }
      dropped.push_back(std::move(kept));
    }
    // Only one caller logs in anew at a time. The others wait for loggingIn_ to clear and then
    // join the session it made.
    if (loggingIn_ || lent_ >= settings_.maxConnections) {
      changed_.wait(lock);
      continue;
    }
    // The slot is taken before the lock is released, so that callers joining at the same time
    // cannot exceed maxConnections. A join that gives no usable connection hands it back below.
    ++lent_;
    std::string id = sessionId_;
    const bool newLogin = id.empty();
    loggingIn_ = newLogin;
    lock.unlock();
    std::unique_ptr<GatewayClient> client;
    const Joined joined = join(id, client, error);
    lock.lock();
    if (newLogin) {
      loggingIn_ = false;
      changed_.notify_all();
    }
    const std::uint64_t generation = generation_;
    // The session may have been forgotten while the lock was free. A resumed connection is lent
    // out only if its ID is still the current one, which also ties it to the generation just read.
    if (joined == Joined::kJoined && (newLogin || id == sessionId_)) {
      busy_.insert(client.get());
      lease = Lease{std::move(client), generation};
      return true;
    }
    --lent_;
    changed_.notify_all();
    if (joined == Joined::kFailed) {
      return false;
    }
    if (joined == Joined::kSessionGone && id == sessionId_) {
      // The next turn logs in anew.
      forgetLocked(generation);
    }
    if (client != nullptr) {
      // This connection joined a session that is no longer current. Generation 0 matches none, as
      // generation_ starts at 1.
      dropped.push_back(Lease{std::move(client), 0});
    }
  }
}

// Leaves the lease empty, so a second release of it returns early and does not lower lent_ again.
// A connection not kept moves to dropped, which outlives the guard and closes after the lock is
// released.
void SessionPool::release(Lease& lease) {
  Lease dropped;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (lease.client == nullptr) {
      return;
    }
    busy_.erase(lease.client.get());
    --lent_;
    if (!stopping_ && !interrupted_ && lease.generation == generation_ && lease.client->idle() &&
        idle_.size() < settings_.maxConnections) {
      idle_.push_back(std::move(lease));
    } else {
      dropped = std::move(lease);
    }
    lease = Lease{};
  }
  // Needed even when the connection was closed, since a waiter in acquire() can now use the freed
  // slot.
  changed_.notify_all();
}

bool SessionPool::sessionLost(std::uint64_t generation) {
  std::string id;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Another caller has already found the loss, so a retry will meet the new session or log in.
    if (generation != generation_ || sessionId_.empty()) {
      return true;
    }
    id = sessionId_;
  }
  std::unique_ptr<GatewayClient> client;
  std::string error;
  const Joined joined = join(id, client, error);
  std::lock_guard<std::mutex> guard(lock_);
  if (joined == Joined::kSessionGone) {
    forgetLocked(generation);
    return true;
  }
  // The connection made for the question is a good member of the session, so it is kept for the
  // next request.
  if (joined == Joined::kJoined && generation == generation_ && idle_.size() < settings_.maxConnections) {
    idle_.push_back(Lease{std::move(client), generation});
  }
  // A failed join proves nothing about the session; the answer is then true only if somebody else
  // replaced it meanwhile.
  return generation != generation_;
}

bool SessionPool::renewOnce() {
  Lease lease;
  std::string id;
  {
    std::lock_guard<std::mutex> guard(lock_);
    id = sessionId_;
    for (auto it = idle_.begin(); it != idle_.end(); ++it) {
      if (it->generation == generation_ && !it->client->stale()) {
        lease = std::move(*it);
        idle_.erase(it);
        break;
      }
    }
    if (lease.client == nullptr) {
      // Noted under the same lock as the ID, so that a loss found later forgets this session and
      // not a newer one.
      lease.generation = generation_;
    }
  }
  std::string error;
  if (id.empty()) {
    // Log in now rather than when a player next asks.
    if (!acquire(lease, error)) {
      return false;
    }
    release(lease);
    return true;
  }
  if (lease.client == nullptr) {
    // Even when every counted connection is busy with a long transfer: the
    // renewal must not wait for one.
    switch (join(id, lease.client, error)) {
      case Joined::kJoined:
        break;
      case Joined::kSessionGone: {
        std::lock_guard<std::mutex> guard(lock_);
        forgetLocked(lease.generation);
        return false;
      }
      case Joined::kFailed:
        return false;
    }
  }
  int timeout = 0;
  if (!lease.client->extendSession(timeout)) {
    if (MeansSessionGone(lease.client->lastResult())) {
      std::lock_guard<std::mutex> guard(lock_);
      forgetLocked(lease.generation);
    }
    return false;
  }
  // The lease is declared before this guard, so a connection that is not kept closes after the
  // lock is released.
  std::lock_guard<std::mutex> guard(lock_);
  if (timeout > 0) {
    timeout_ = timeout;
  }
  if (!stopping_ && lease.generation == generation_ && lease.client->idle() &&
      idle_.size() < settings_.maxConnections) {
    idle_.push_back(std::move(lease));
  }
  return true;
}

void SessionPool::renewLoop() {
  using Clock = std::chrono::steady_clock;
  std::unique_lock<std::mutex> lock(lock_);
  bool failed = false;
  // A third of the lifetime, so that a renewal that fails is tried again
  // before the session lapses; sooner after a failure.
  auto interval = [&] { return std::chrono::seconds(failed ? 2 : std::max(2, timeout_ / 3)); };
  // A lifetime of 60 gives a renewal after 20 seconds; one of 3 would give 1, which is raised to
  // 2.
  Clock::time_point due = Clock::now() + interval();
  while (!stopping_) {
    // A loss recorded by renewOnce() itself is already included in this value and does not cut the
    // wait short. Its false result brings the next try in 2 seconds instead.
    const std::uint64_t generation = generation_;
    // A forgotten session (a new generation) is logged in again at once.
    renewWake_.wait_until(lock, due, [&] { return stopping_ || generation != generation_ || spareWanted_; });
    if (stopping_) {
      break;
    }
    // A due renewal or a lost session goes before the spare. spareWanted_ then stays set and is
    // served on the next turn; serving it leaves due unchanged.
    if (spareWanted_ && generation == generation_ && Clock::now() < due) {
      spareWanted_ = false;
      lock.unlock();
      prepareSpare();
      lock.lock();
      continue;
    }
    lock.unlock();
    failed = !renewOnce();
    lock.lock();
    due = Clock::now() + interval();
  }
}

void SessionPool::prepareSpare() {
  std::string id;
  std::uint64_t generation = 0;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (!idle_.empty() || sessionId_.empty() || interrupted_) {
      return;
    }
    id = sessionId_;
    generation = generation_;
  }
  std::unique_ptr<GatewayClient> client;
  std::string error;
  if (join(id, client, error) != Joined::kJoined) {
    return;
  }
  std::lock_guard<std::mutex> guard(lock_);
  // Checked again because the session may have been lost, or the pool interrupted or filled,
  // during the join.
  if (!interrupted_ && generation == generation_ && idle_.size() < settings_.maxConnections) {
    idle_.push_back(Lease{std::move(client), generation});
    changed_.notify_all();
  }
}

void SessionPool::interrupt() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    interrupted_ = true;
    // release() removes a pointer under this same lock before its connection can close, so the
    // entries met here still point to live clients.
    for (GatewayClient* client : busy_) {
      client->abort();
    }
  }
  changed_.notify_all();
}

void SessionPool::stop() {
  interrupt();
  std::vector<Lease> idle;
  std::string id;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (stopping_) {
      return;
    }
    stopping_ = true;
    idle.swap(idle_);
    id = sessionId_;
  }
  renewWake_.notify_all();
  changed_.notify_all();
  // The renewer must be gone before the logout, or it could extend or replace the session while
  // that runs.
  if (renewer_.joinable()) {
    renewer_.join();
  }
  if (id.empty()) {
    return;
  }
  // The logout must not be cut short by the signal that ended the run.
  for (Lease& lease : idle) {
    if (lease.client != nullptr && !lease.client->stale()) {
      lease.client->setInterruptFlag(nullptr);
      if (lease.client->logout()) {
        sessionFile_.remove();
        return;
      }
    }
  }
  std::string error;
  // Used when no idle connection could log out. On failure the session file stays, so that start()
  // can resume the session in the next run.
  if (LogOutOnNewConnection(credentials_, settings_.host, settings_.port, settings_.pinPath,
                            settings_.timeoutSeconds, id, error) != LogoutOutcome::kFailed) {
    sessionFile_.remove();
    return;
  }
  (void)std::fprintf(stderr,
                     "obgw-client: could not log out (%s); the session stays open until it lapses, and the "
                     "next run with these credentials resumes it\n",
                     error.c_str());
}

std::string SessionPool::sessionId() const {
  std::lock_guard<std::mutex> guard(lock_);
  return sessionId_;
}

unsigned SessionPool::relogins() const {
  std::lock_guard<std::mutex> guard(lock_);
  return relogins_;
}

}  // namespace obgw::client
