#pragma once

// An access policy for tests: it opens, and answers its record as the test
// set it (flags 0: remote access allowed).

#include "platform/policy/access_policy.h"

namespace obgw::testsupport {

class RecordPolicy : public AccessPolicyLibrary {
 public:
  int OpenPolicy(std::uint32_t, std::uint32_t, std::uint32_t, AccessPolicyHandle& handle) override {
    handle = 1;
    return 0;
  }
  int QueryPolicy(AccessPolicyHandle, std::uint32_t, std::uint32_t, const AccessPolicyRecord*& out,
                  std::uint32_t, std::int32_t) override {
    out = &record;
    return 0;
  }
  int ClosePolicy(AccessPolicyHandle, std::uint32_t) override { return 0; }

  AccessPolicyRecord record;
};

}  // namespace obgw::testsupport
