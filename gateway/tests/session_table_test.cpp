#include "gateway/session_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

namespace obgw {
namespace {

// Far beyond the real clock (year 2096), so a test can tell the two apart.
constexpr std::uint32_t Start = 4'000'000'000;

// Stands at Start until a test writes the time, so a lapse can be checked to the exact second
// without sleeping.
class FakeClock : public SessionTable::Clock {
 public:
  std::uint32_t now() override { return time.load(); }
  std::atomic<std::uint32_t> time{Start};
};

// Always the same bytes, so IDs differ only by their slot character.
class FixedRandom : public SessionTable::RandomSource {
 public:
  bool fill(std::uint8_t* bytes, std::size_t count) override {
    static constexpr std::uint8_t Pattern[] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
    // A failing source returns before it writes, so the caller's bytes stay as they were.
    if (!works) {
      return false;
    }
    for (std::size_t i = 0; i < count; ++i) {
      // The pattern repeats when more than eight bytes are asked for: byte 8 is 0x01 again. Eight
      // bytes in hex are the 0123456789abcdef seen in the expected IDs.
      bytes[i] = Pattern[i % sizeof Pattern];
    }
    return true;
  }
  bool works = true;
};

// Each byte holds the seed, so secrets with different seeds differ throughout and equal seeds give
// equal secrets.
SessionSecret secret(std::uint8_t seed) {
  SessionSecret s{};
  s.fill(seed);
  return s;
}

class SessionTableTest : public ::testing::Test {
 protected:
  // Creates a session for client n (secrets derived from n) and returns its ID.
  SharedString create(std::uint8_t n) {
    SharedString id;
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value. The offset of 100 keeps the two secrets apart: create(1) stores seeds 1 and
    // 101, the pair the lookup tests pass in again.
    EXPECT_TRUE(table.createSession(id, secret(n), secret(n + 100)));
    return id;
  }
  bool valid(const char* id) { return table.isSessionValid(SharedString(id)); }
  void advance(std::uint32_t seconds) { clock.time += seconds; }

  // The clock and the random source are declared before the table that is built on them, so they
  // exist first and are destroyed last.
  FakeClock clock;
  FixedRandom random;
  SessionTable table{clock, random};
};

TEST_F(SessionTableTest, IdCarriesRandomPartAndSlotCharacter) {
  SharedString ids[SessionTable::SlotCount];
  for (int i = 0; i < SessionTable::SlotCount; ++i) {
    // Free slots are taken lowest first, so session i lands in slot i and the array index can
    // stand for the slot below.
    ids[i] = create(static_cast<std::uint8_t>(i));
  }
  EXPECT_STREQ(ids[0].c_str(), "obgwsid-0123456789abcdef-00");
  // The last character counts 0 to 9 and then on from a = 10, so slot 11 ends in b and slot 31 in
  // v.
  EXPECT_STREQ(ids[11].c_str(), "obgwsid-0123456789abcdef-0b");
  EXPECT_STREQ(ids[31].c_str(), "obgwsid-0123456789abcdef-0v");
  for (int i = 0; i < SessionTable::SlotCount; ++i) {
    // Equal random parts still give distinct, valid IDs: the slot names them.
    EXPECT_EQ(ids[i].length(), SessionTable::SessionIdLength);
    EXPECT_EQ(SessionTable::slotOfId(ids[i]), i);
    EXPECT_TRUE(table.isSessionValid(ids[i])) << ids[i].c_str();
  }
}

TEST_F(SessionTableTest, KernelRandomPartIsLowercaseHexAndFresh) {
  // Built without arguments, so it uses the table's own clock and random source instead of the
  // fixture's.
  SessionTable real;
  SharedString first;
  SharedString second;
  ASSERT_TRUE(real.createSession(first, secret(1), secret(2)));
  // Frees slot 0 for the second session. Both IDs then end in -00, and only the random part can
  // make them differ.
  ASSERT_TRUE(real.removeSession(first));
  ASSERT_TRUE(real.createSession(second, secret(1), secret(2)));
  ASSERT_EQ(first.length(), SessionTable::SessionIdLength);
  const std::string text = first.c_str();
  EXPECT_EQ(text.substr(0, 8), "obgwsid-");
  // The search starts after the eight-character prefix. Stopping at 24 means positions 8 to 23,
  // sixteen characters, are all lower-case hex digits.
  EXPECT_EQ(text.find_first_not_of("0123456789abcdef", 8), 24u);
  EXPECT_EQ(text.substr(24), "-00");
  EXPECT_FALSE(second.equals(first.get()));  // same slot, new random part
}

// Lower-case letters count from a = 10, so w would be 32 and is out of range. Upper-case letters
// give their ASCII distance from '0': A is 65 - 48 = 17 and O is 31. Characters below '0', bytes
// above ASCII and an empty string must give -1, never an index outside the table.
TEST(SessionSlotTest, LastCharacterNamesTheSlot) {
  const struct {
    const char* id;
    int slot;
  } cases[] = {
      {"obgwsid-0123456789abcdef-00", 0},
      {"obgwsid-0123456789abcdef-09", 9},
      {"obgwsid-0123456789abcdef-0b", 11},
      {"obgwsid-0123456789abcdef-0v", 31},
      {"A", 17},
      {"xO", 31},
      {"w", -1},
      {"-", -1},
      {"\x80", -1},
      {"ab\xff", -1},
      {"", -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SessionTable::slotOfId(SharedString(c.id)), c.slot) << c.id;
  }
  EXPECT_EQ(SessionTable::slotOfId(SharedString()), -1);
}

TEST_F(SessionTableTest, OnlyTheExactStoredIdIsValid) {
  SharedString ids[18];
  for (int i = 0; i < 18; ++i) {
    ids[i] = create(static_cast<std::uint8_t>(i));
  }
  // "A" names slot 17, which is in use, but holds an ID ending in "h".
  std::string upperSlot = ids[17].c_str();
  upperSlot.back() = 'A';
  std::string otherRandom = ids[17].c_str();
  // Index 8 is the first random digit, so this ID still names slot 17 but differs in its text.
  otherRandom[8] = 'f';
  std::string upperHex = ids[17].c_str();
  // Index 18 holds the digit a, so only the case changes: the comparison must be case-sensitive.
  upperHex[18] = 'A';
  // The appended h still names slot 17, so a correct last character with a matching beginning is
  // not enough. The other two lack the first character or are empty.
  for (const std::string& wrong : {upperSlot, otherRandom, upperHex, std::string(ids[17].c_str()) + "h",
                                   std::string(ids[17].c_str()).substr(1), std::string()}) {
    const SharedString id(wrong.c_str());
    EXPECT_FALSE(table.isSessionValid(id)) << wrong;
    EXPECT_FALSE(table.renewSession(id)) << wrong;
    EXPECT_FALSE(table.refreshSession(id)) << wrong;
    EXPECT_FALSE(table.removeSession(id)) << wrong;
  }
  EXPECT_FALSE(table.isSessionValid(SharedString()));
  EXPECT_TRUE(table.isSessionValid(ids[17]));
  // Shows that none of the refused calls above, removeSession() included, touched a stored
  // session.
  EXPECT_EQ(table.sessionCount(), 18);
  // Slot 18 is free: an ID naming it is not valid, even one that looks right.
  EXPECT_FALSE(valid("obgwsid-0123456789abcdef-0i"));
}

// The default timeout is 60 seconds and the end is exclusive: valid at 59, lapsed at 60. The
// validity check itself sweeps, which is why the count is already 0 after it.
TEST_F(SessionTableTest, SessionLapsesAtItsTimeout) {
  const SharedString id = create(1);
  advance(59);
  EXPECT_TRUE(table.isSessionValid(id));
  advance(1);
  EXPECT_FALSE(table.isSessionValid(id));
  EXPECT_EQ(table.sessionCount(), 0);
  EXPECT_EQ(table.findClientSession(secret(1), secret(101)), 0);
}

TEST_F(SessionTableTest, LapsesAreToldWithTheirOwnerOutsideTheLock) {
  std::vector<SessionOwner> told;
  // The record is freed before the hook runs, so the count read inside it is already 0.
  table.setLapseHook([&](const SessionOwner& owner) {
    // The table is usable from the hook: no lock of it is held.
    EXPECT_EQ(table.sessionCount(), 0);
    told.push_back(owner);
  });
  const SharedString first = create(1);
  const SharedString second = create(2);
  EXPECT_TRUE(table.setSessionOwner(first, "alice", "10.0.0.1"));
  // This ID names slot 31, which holds no session, so there is nothing to attach an owner to.
  EXPECT_FALSE(table.setSessionOwner(SharedString("obgwsid-0000000000000000-0v"), "x", "y"));
  EXPECT_TRUE(table.removeSession(second));  // a logout is no lapse
  advance(60);
  // Noted by whichever sweep sees it, told at the next report.
  EXPECT_FALSE(table.isSessionValid(first));
  EXPECT_TRUE(told.empty());
  table.reportLapses();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].sessionId, first.c_str());
  EXPECT_EQ(told[0].clientName, "alice");
  EXPECT_EQ(told[0].address, "10.0.0.1");
  SessionOwner owner;
  EXPECT_FALSE(table.sessionOwner(first, owner));

  // Without a hook nothing is noted; a new session in the slot has no owner yet.
  table.setLapseHook(nullptr);
  // Lands in slot 0, which the first session held. The empty name shows that the former owner does
  // not carry over, and sessionOwner() succeeds even before a login.
  const SharedString third = create(3);
  ASSERT_TRUE(table.sessionOwner(third, owner));
  EXPECT_EQ(owner.clientName, "");
  advance(60);
  table.reportLapses();
  EXPECT_EQ(told.size(), 1u);
}

// What the administrator sees: logged-in holders only, the first login's
// time kept through a resumed login, and nothing lapsed that no sweep freed.
TEST_F(SessionTableTest, LiveSessionsListLoggedInHoldersWithTheirTimes) {
  const SharedString alice = create(1);
  const SharedString notLoggedIn = create(2);
  ASSERT_TRUE(table.setSessionOwner(alice, "alice", "10.0.0.1"));
  advance(30);
  const SharedString bob = create(3);
  ASSERT_TRUE(table.setSessionOwner(bob, "bob", "10.0.0.2"));
  advance(20);
  // Moves the end to Start + 50 + 60. The second setSessionOwner() then replaces the address but
  // leaves loggedInAt at Start.
  ASSERT_TRUE(table.refreshSession(alice));
  ASSERT_TRUE(table.setSessionOwner(alice, "alice", "10.0.0.9"));  // a resumed login from elsewhere
  (void)notLoggedIn;

  std::vector<SessionView> live = table.liveSessions();
  // The session without an owner has not lapsed at Start + 50; it is left out only because nobody
  // logged in on it.
  ASSERT_EQ(live.size(), 2u);
  EXPECT_EQ(live[0].clientName, "alice");
  EXPECT_EQ(live[0].address, "10.0.0.9");
  EXPECT_EQ(live[0].loggedInAt, Start);
  EXPECT_EQ(live[0].expiresAt, Start + 50 + 60);
  EXPECT_EQ(live[1].clientName, "bob");
  EXPECT_EQ(live[1].loggedInAt, Start + 30);

  // The time is now Start + 90, exactly where bob's session from Start + 30 ends, while alice's
  // lasts until Start + 110. The listing has to filter by time itself.
  advance(40);  // bob lapses; no sweep has run
  live = table.liveSessions();
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].clientName, "alice");
}

TEST_F(SessionTableTest, TimeoutOfZeroOrLessLapsesAtFirstSweep) {
  for (const std::int32_t timeout : {0, -5}) {
    table.setTimeoutSeconds(timeout);
    const SharedString id = create(1);
    // The session is stored although its time is already up, since neither createSession() nor
    // sessionCount() sweeps it afterwards. The next validity check does.
    EXPECT_EQ(table.sessionCount(), 1);
    EXPECT_FALSE(table.isSessionValid(id)) << timeout;
    EXPECT_EQ(table.sessionCount(), 0);
  }
}

TEST_F(SessionTableTest, RenewAndRefreshExtendFromNow) {
  const SharedString renewed = create(1);
  const SharedString refreshed = create(2);
  advance(50);
  EXPECT_TRUE(table.renewSession(renewed));
  EXPECT_TRUE(table.refreshSession(refreshed));
  // The extension at 50 seconds sets the end to 110, counted from that moment. Adding 60 to the
  // old end would give 120 and fail the checks one second later.
  advance(59);  // 109 s after creation, 59 s after the extension
  EXPECT_TRUE(table.isSessionValid(renewed));
  EXPECT_TRUE(table.isSessionValid(refreshed));
  advance(1);
  EXPECT_FALSE(table.isSessionValid(renewed));
  EXPECT_FALSE(table.isSessionValid(refreshed));
}

TEST_F(SessionTableTest, RefreshRevivesLapsedSessionThatRenewSweepsAway) {
  const SharedString first = create(1);
  const SharedString second = create(2);
  advance(60);  // both lapsed; no sweep has run yet
  // refreshSession() does not sweep first, so it can still find a lapsed record; renewSession()
  // sweeps before it looks. The order matters here: renewing first would sweep away both sessions.
  EXPECT_TRUE(table.refreshSession(first));
  EXPECT_FALSE(table.renewSession(second));
  EXPECT_TRUE(table.isSessionValid(first));
  EXPECT_FALSE(table.isSessionValid(second));
  EXPECT_EQ(table.sessionCount(), 1);
  EXPECT_FALSE(table.refreshSession(second));  // once swept, nothing revives it
}

TEST_F(SessionTableTest, RemoveEndsSessionButKeepsTextInSlot) {
  const SharedString id = create(1);
  EXPECT_TRUE(table.removeSession(id));
  EXPECT_EQ(table.sessionCount(), 0);
  EXPECT_FALSE(table.isSessionValid(id));
  EXPECT_FALSE(table.removeSession(id));
  EXPECT_FALSE(table.refreshSession(id));
  EXPECT_EQ(table.matchClientSession(id, secret(1), secret(101)), 0);
  // A removed slot is the lowest free one again.
  EXPECT_TRUE(create(2).equals(id.get()));
}

// findClientSession() gives 1 only when both secrets belong to one session. matchClientSession()
// gives 1 if that session has the given ID, 2 if the client's session has another ID, and 0 if the
// client has no live session. An empty ID counts as another ID.
TEST_F(SessionTableTest, ClientLookupsCompareBothSecrets) {
  const SharedString id = create(1);
  const SharedString other = create(2);
  EXPECT_EQ(table.findClientSession(secret(1), secret(101)), 1);
  EXPECT_EQ(table.findClientSession(secret(1), secret(102)), 0);
  EXPECT_EQ(table.findClientSession(secret(2), secret(101)), 0);
  EXPECT_EQ(table.matchClientSession(id, secret(1), secret(101)), 1);
  EXPECT_EQ(table.matchClientSession(other, secret(1), secret(101)), 2);
  EXPECT_EQ(table.matchClientSession(SharedString(), secret(1), secret(101)), 2);
  EXPECT_EQ(table.matchClientSession(id, secret(1), secret(102)), 0);
  advance(60);
  EXPECT_EQ(table.matchClientSession(id, secret(1), secret(101)), 0);
}

TEST_F(SessionTableTest, MaxClientsBoundsSessionsUntilOneLapses) {
  table.setMaxClients(1);
  const SharedString id = create(1);
  SharedString refused;
  // 2 means that the client has no session and the table has no room for one. A client that
  // already holds a session still gets 1 from a full table.
  EXPECT_EQ(table.findClientSession(secret(2), secret(102)), 2);
  EXPECT_FALSE(table.createSession(refused, secret(2), secret(102)));
  EXPECT_TRUE(refused.isEmpty());
  EXPECT_EQ(table.findClientSession(secret(1), secret(101)), 1);
  advance(60);
  // The lookup sweeps the lapsed session, which frees the only place before createSession() needs
  // it.
  EXPECT_EQ(table.findClientSession(secret(2), secret(102)), 0);
  EXPECT_TRUE(table.createSession(refused, secret(2), secret(102)));
}

TEST_F(SessionTableTest, MaxClientsIsCappedAtTheSlotCount) {
  EXPECT_EQ(table.maxClients(), 32);
  table.setMaxClients(5);
  EXPECT_EQ(table.maxClients(), 5);
  table.setMaxClients(33);
  EXPECT_EQ(table.maxClients(), 32);
  // A limit above the slot count must not let a session be created without a slot: the 33rd is
  // refused just as under a limit of 32.
  table.setMaxClients(1000);
  for (int i = 0; i < SessionTable::SlotCount; ++i) {
    create(static_cast<std::uint8_t>(i));
  }
  SharedString id;
  EXPECT_FALSE(table.createSession(id, secret(200), secret(201)));
  EXPECT_EQ(table.findClientSession(secret(200), secret(201)), 2);
  EXPECT_EQ(table.sessionCount(), 32);
}

TEST_F(SessionTableTest, FailedRandomSourceCreatesNoSession) {
  random.works = false;
  SharedString id;
  EXPECT_FALSE(table.createSession(id, secret(1), secret(101)));
  // A failed random source must leave no half-made record behind, neither counted nor found by its
  // secrets.
  EXPECT_EQ(table.sessionCount(), 0);
  EXPECT_EQ(table.findClientSession(secret(1), secret(101)), 0);
}

TEST_F(SessionTableTest, ClearAllEndsSessionsAndKeepsSettings) {
  table.setMaxClients(3);
  table.setTimeoutSeconds(120);
  // Without on-demand mode the opened connection would not be counted, and the zero after
  // clearAll() would prove nothing.
  table.setOnDemand(true);
  const SharedString a = create(1);
  const SharedString b = create(2);
  table.connectionOpened();
  table.clearAll();
  EXPECT_EQ(table.sessionCount(), 0);
  EXPECT_EQ(table.connectionCount(), 0);
  EXPECT_FALSE(table.isSessionValid(a));
  EXPECT_FALSE(table.isSessionValid(b));
  EXPECT_EQ(table.findClientSession(secret(1), secret(101)), 0);
  EXPECT_EQ(table.maxClients(), 3);
  EXPECT_EQ(table.timeoutSeconds(), 120);
  EXPECT_TRUE(create(3).equals(a.get()));  // slot 0 again, same fixed random part
}

TEST_F(SessionTableTest, SuspendedMark) {
  EXPECT_FALSE(table.isSuspended());
  table.setSuspended(true);
  EXPECT_TRUE(table.isSuspended());
  // The mark is separate from the sessions, so clearing the table does not lift it.
  table.clearAll();
  EXPECT_TRUE(table.isSuspended());
  table.setSuspended(false);
  EXPECT_FALSE(table.isSuspended());
}

TEST_F(SessionTableTest, ConnectionsAreCountedOnlyInOnDemandMode) {
  int idleCalls = 0;
  table.setIdleHook([&] { ++idleCalls; });
  table.connectionOpened();
  table.connectionOpened();
  table.connectionClosed();
  EXPECT_EQ(table.connectionCount(), 0);
  EXPECT_EQ(idleCalls, 0);
}

TEST_F(SessionTableTest, LastConnectionClosingWithNoLiveSessionCallsIdleHook) {
  table.setOnDemand(true);
  int idleCalls = 0;
  // Starts at -1 so that a hook that never ran cannot be mistaken for one that saw a count of 0.
  std::int32_t countSeenByHook = -1;
  // The hook calls back into the table: it must run with no lock held.
  table.setIdleHook([&] {
    ++idleCalls;
    countSeenByHook = table.connectionCount();
  });
  table.connectionOpened();
  table.connectionOpened();
  table.connectionClosed();
  EXPECT_EQ(idleCalls, 0);  // one connection still open

  const SharedString id = create(1);
  table.connectionClosed();
  EXPECT_EQ(idleCalls, 0);  // a live session keeps the gateway busy
  EXPECT_EQ(table.connectionCount(), 0);

  table.removeSession(id);
  table.connectionOpened();
  table.connectionClosed();
  // A total of 1 also shows that removing the session did not call the hook by itself; the close
  // that followed did. The count was already lowered when the hook ran.
  EXPECT_EQ(idleCalls, 1);
  EXPECT_EQ(countSeenByHook, 0);
}

TEST_F(SessionTableTest, CloseAfterClearAllKeepsCountAtZero) {
  table.setOnDemand(true);
  int idleCalls = 0;
  table.setIdleHook([&] { ++idleCalls; });
  table.connectionOpened();
  table.connectionOpened();
  table.clearAll();
  // The count is already 0 and must stay there. At -1, the next open would bring it to 0 and a
  // busy gateway would look idle. The close still counts as leaving the gateway idle.
  table.connectionClosed();  // a connection that outlived the clearing
  EXPECT_EQ(table.connectionCount(), 0);
  EXPECT_EQ(idleCalls, 1);
  table.connectionOpened();
  EXPECT_EQ(table.connectionCount(), 1);
  table.connectionClosed();
  EXPECT_EQ(idleCalls, 2);
}

TEST_F(SessionTableTest, ReplacedClockGovernsLapse) {
  FakeClock later;
  later.time = Start + 1000;
  const SharedString id = create(1);  // lapses at Start + 60 on the first clock
  // The table reads this clock in place, as the later change to its time shows, so the object must
  // live as long as the table uses it. It is a local and dies before the fixture's table, but the
  // switch to the system clock below comes first.
  table.setClock(later);
  EXPECT_FALSE(table.isSessionValid(id));
  const SharedString next = create(2);
  later.time += 59;
  EXPECT_TRUE(table.isSessionValid(next));
  table.setClock(SessionTable::systemClock());  // the real time is decades before Start
  // The end is kept as an absolute time, Start + 1060, so a clock that jumps back leaves the
  // session valid.
  EXPECT_TRUE(table.isSessionValid(next));
}

// Counts the table's calls to end it.
class CountingConnection : public SessionConnection {
 public:
  void endNow() override { ++ended; }
  int ended = 0;
};

TEST_F(SessionTableTest, EndingASessionCutsOnlyItsOwnConnections) {
  const SharedString alice = create(1);
  const SharedString bob = create(2);
  ASSERT_TRUE(table.setSessionOwner(alice, "alice", "192.0.2.1"));
  ASSERT_TRUE(table.setSessionOwner(bob, "bob", "192.0.2.2"));
  CountingConnection aliceFirst;
  CountingConnection aliceSecond;
  CountingConnection bobs;
  ASSERT_TRUE(table.attachConnection(alice, aliceFirst));
  ASSERT_TRUE(table.attachConnection(alice, aliceSecond));
  ASSERT_TRUE(table.attachConnection(bob, bobs));

  const std::vector<SessionOwner> ended =
      table.endSessions([](const SessionRecord& record) { return record.clientName == "alice"; });
  ASSERT_EQ(ended.size(), 1U);
  EXPECT_EQ(ended[0].clientName, "alice");
  EXPECT_EQ(ended[0].address, "192.0.2.1");
  EXPECT_EQ(ended[0].sessionId, alice.c_str());
  EXPECT_EQ(aliceFirst.ended, 1);
  EXPECT_EQ(aliceSecond.ended, 1);
  EXPECT_EQ(bobs.ended, 0);
  // The session is gone for the relay and for a resumed login alike.
  EXPECT_FALSE(table.isSessionValid(alice));
  EXPECT_EQ(table.matchClientSession(alice, secret(1), secret(101)), 0);
  EXPECT_TRUE(table.isSessionValid(bob));
  EXPECT_EQ(table.sessionCount(), 1);
}

TEST_F(SessionTableTest, DetachedConnectionIsNotEnded) {
  const SharedString id = create(1);
  CountingConnection gone;
  CountingConnection staying;
  ASSERT_TRUE(table.attachConnection(id, gone));
  ASSERT_TRUE(table.attachConnection(id, staying));
  table.detachConnection(gone);
  table.detachConnection(gone);  // repeating is harmless
  (void)table.endSessions([](const SessionRecord&) { return true; });
  EXPECT_EQ(gone.ended, 0);
  EXPECT_EQ(staying.ended, 1);
}

TEST_F(SessionTableTest, AttachingToASessionThatEndedFailsAndLeavesNothingAttached) {
  const SharedString id = create(1);
  ASSERT_EQ(table.endSessions([](const SessionRecord&) { return true; }).size(), 1U);
  CountingConnection late;
  EXPECT_FALSE(table.attachConnection(id, late));
  EXPECT_FALSE(table.attachConnection(SharedString("no-slot-w"), late));
  // A new session in the same slot does not reach the late connection.
  const SharedString next = create(2);
  ASSERT_EQ(SessionTable::slotOfId(next), SessionTable::slotOfId(id));
  (void)table.endSessions([](const SessionRecord&) { return true; });
  EXPECT_EQ(late.ended, 0);
}

TEST_F(SessionTableTest, ReattachingFollowsTheConnectionsNewSession) {
  const SharedString first = create(1);
  const SharedString second = create(2);
  CountingConnection connection;
  ASSERT_TRUE(table.attachConnection(first, connection));
  ASSERT_TRUE(table.attachConnection(second, connection));
  (void)table.endSessions([&](const SessionRecord& record) { return record.sessionId.equals(first.get()); });
  EXPECT_EQ(connection.ended, 0);
  (void)table.endSessions([](const SessionRecord&) { return true; });
  EXPECT_EQ(connection.ended, 1);
}

TEST_F(SessionTableTest, EndSessionsSkipsLapsedOnesAndEndsNothingWhenNoneIsPicked) {
  const SharedString lapsing = create(1);
  advance(30);
  const SharedString live = create(2);
  CountingConnection lapsingConnection;
  ASSERT_TRUE(table.attachConnection(lapsing, lapsingConnection));
  advance(31);  // the first lapses, the second has 29 s left
  EXPECT_TRUE(table.endSessions([](const SessionRecord&) { return false; }).empty());
  EXPECT_EQ(table.sessionCount(), 1);
  const std::vector<SessionOwner> ended = table.endSessions([](const SessionRecord&) { return true; });
  ASSERT_EQ(ended.size(), 1U);
  EXPECT_EQ(ended[0].sessionId, live.c_str());
  // A lapse is no ending: its connections are left to their own end.
  EXPECT_EQ(lapsingConnection.ended, 0);
}

TEST_F(SessionTableTest, ActivityIsCountedPerLiveSession) {
  const SharedString alice = create(1);
  const SharedString bob = create(2);
  ASSERT_TRUE(table.setSessionOwner(alice, "alice", "192.0.2.1"));
  ASSERT_TRUE(table.setSessionOwner(bob, "bob", "192.0.2.2"));
  advance(10);
  table.noteActivity(alice, 1, 0);
  table.noteActivity(alice, 0, 700);
  table.noteActivity(alice, 1, 300);
  table.noteActivity(SharedString("obgwsid-0000000000000000-0u"), 1, 5);  // no such session
  const std::vector<SessionView> live = table.liveSessions();
  ASSERT_EQ(live.size(), 2U);
  EXPECT_EQ(live[0].clientName, "alice");
  EXPECT_EQ(live[0].bytes, 1000U);
  EXPECT_EQ(live[0].requests, 2U);
  EXPECT_EQ(live[0].lastActivityAt, Start + 10);
  EXPECT_EQ(live[0].loggedInAt, Start);
  EXPECT_EQ(live[1].requests, 0U);
  EXPECT_EQ(live[1].bytes, 0U);
  EXPECT_EQ(live[1].lastActivityAt, Start);
  // An ended session counts nothing more, and a new one starts from nothing.
  ASSERT_TRUE(table.removeSession(alice));
  table.noteActivity(alice, 1, 1);
  const SharedString again = create(1);
  ASSERT_TRUE(table.setSessionOwner(again, "alice", "192.0.2.1"));
  EXPECT_EQ(table.liveSessions()[0].requests, 0U);
  EXPECT_EQ(table.liveSessions()[0].bytes, 0U);
}

TEST(NewSessionTableTest, HasTheDefaults) {
  SessionTable table;
  EXPECT_EQ(table.maxClients(), 32);
  EXPECT_EQ(table.timeoutSeconds(), 60);
  EXPECT_FALSE(table.onDemand());
  EXPECT_FALSE(table.isSuspended());
  EXPECT_EQ(table.sessionCount(), 0);
}

}  // namespace
}  // namespace obgw
