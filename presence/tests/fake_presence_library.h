// A presence library that answers from a shared script (FakeWorld) and
// records what it was asked; for the presence client's and the service's tests.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "platform/presence/presence_library.h"

namespace obgw::testing_fakes {

// The bare id that signIn and openSession compare with. getOwnId answers it with "/obgw" appended,
// so a test that builds the client's own list entry has to append the same.
constexpr char kId[] = "gw@home.example";
constexpr char kPassword[] = "pw";

// What the fake library does and what it was asked; shared by its objects.
struct FakeWorld {
  static inline std::mutex lock;  // static: a case starts from a fresh world by assignment
  int factoryError = 0;
  // False makes the test factory answer null with error 0, which is a different failure from a
  // nonzero factoryError.
  bool factoryGivesClient = true;
  int signInResult = 0;
  bool signedIn = false;
  bool authenticateAccepts = true;
  bool providerRegisters = true;
  int setupResult = 0;
  int externalResult = 0;
  std::string externalAddress = "203.0.113.7";
  int signIns = 0;
  int removeProviders = 0;
  int standbySignOuts = 0;
  // The three listeners are set when the client registers them, are not owned, and are called by
  // the tests to play the library's part. Only providerListener is cleared again, by
  // removeProvider; the other two keep their last value after the client is gone.
  PrlSessionListener* sessionListener = nullptr;
  PrlProviderListener* providerListener = nullptr;
  PrlListListener* listListener = nullptr;
  std::vector<std::string> dataReplies;
  std::vector<std::string> statusReplies;
  std::vector<std::string> published;
  std::vector<std::string> accepted;
};

class FakeProvider : public PrlProvider {
 public:
  explicit FakeProvider(FakeWorld& w) : w_(w) {}
  void replyWithData(const PrlString&, const PrlString&, const PrlString& data, const PrlString&) override {
    std::lock_guard g(w_.lock);
    w_.dataReplies.push_back(data);
  }
  void replyWithStatus(const PrlString&, const PrlString&, const PrlString& status) override {
    std::lock_guard g(w_.lock);
    w_.statusReplies.push_back(status);
  }
  PrlString serviceKey() const override { return "urn:x-obgw:gateway:0"; }
  int checkPublishing(const PrlListEntry&, int, PrlString&) override { return 0; }
  int publish(const PrlString&, const PrlListEntry&, const PrlString& record) override {
    std::lock_guard g(w_.lock);
    w_.published.push_back(record);
    return 0;
  }

 private:
  FakeWorld& w_;
};

class FakeService : public PrlService {
 public:
  explicit FakeService(FakeWorld& w) : w_(w), provider_(w) {}
  PrlProvider* registerProvider(int, PrlProviderListener* listener) override {
    std::lock_guard g(w_.lock);
    if (!w_.providerRegisters) {
      return nullptr;
    }
    w_.providerListener = listener;
    return &provider_;
  }
  int setupProvider(int, const PrlVector& values) override {
    // A mismatch fails the running test but lets the call go on.
    EXPECT_EQ(values, PrlVector{"1"});
    return w_.setupResult;
  }
  int getExternalAddress(PrlString& address, int& detail) override {
    std::lock_guard g(w_.lock);
    detail = 0;
    // On failure the caller's address stays untouched, so the return value has to be checked
    // first.
    if (w_.externalResult == 0) {
      address = w_.externalAddress;
    }
    return w_.externalResult;
  }
  void removeProvider(int) override {
    std::lock_guard g(w_.lock);
    ++w_.removeProviders;
    w_.providerListener = nullptr;
  }

 private:
  FakeWorld& w_;
  FakeProvider provider_;
};

class FakeSession : public PrlSession {
 public:
  explicit FakeSession(FakeWorld& w) : w_(w), service_(w) {}
  PrlRegistration* registerListListener(PrlListListener* listener, int) override {
    std::lock_guard g(w_.lock);
    w_.listListener = listener;
    return &registration_;
  }
  PrlService* getService() override { return &service_; }
  bool authenticate(const PrlString& password, int& error) override {
    // The error stays 0 even on a refusal, so the caller has to judge by the returned bool.
    error = 0;
    return w_.authenticateAccepts && password == kPassword;
  }

 private:
  FakeWorld& w_;
  // Held by value: the service, its provider and the registration live as long as the FakeClient
  // around this session. Pointers handed out must neither be deleted nor used after it.
  FakeService service_;
  PrlRegistration registration_;
};

class FakeClient : public PrlClient {
 public:
  explicit FakeClient(FakeWorld& w) : w_(w), session_(w) {}
  int setTimeout(int ms) override { return ms > 0 ? 0 : kPrlInvalidArgument; }
  int signIn(const PrlString& id, const PrlString&, int) override {
    std::lock_guard g(w_.lock);
    ++w_.signIns;
    // An unknown id still gets signInResult, even 0, but leaves signedIn false, so the openSession
    // that follows answers null.
    if (w_.signInResult == 0 && id == kId) {
      w_.signedIn = true;
    }
    return w_.signInResult;
  }
  PrlSession* openSession(const PrlString& id, PrlSessionListener* listener) override {
    std::lock_guard g(w_.lock);
    // signedIn lives in the world, not in the client. A test that sets it before Start offers an
    // existing session that opens without a signIn; one that clears it forces a new signIn.
    if (!w_.signedIn || id != kId) {
      return nullptr;
    }
    w_.sessionListener = listener;
    return &session_;
  }
  int getOwnId(PrlString& id) override {
    id = std::string(kId) + "/obgw";
    return 0;
  }
  void acceptRequest(const PrlListEntry& entry) override {
    std::lock_guard g(w_.lock);
    w_.accepted.push_back(entry.ownerId);
  }
  int signOutForStandby() override {
    std::lock_guard g(w_.lock);
    // Only counted; signedIn stays as it was.
    ++w_.standbySignOuts;
    return 0;
  }

 private:
  FakeWorld& w_;
  FakeSession session_;
};

}  // namespace obgw::testing_fakes
