// Cryptographically strong random bytes from the kernel, for values a peer
// must not be able to guess (session IDs, nonces).
#pragma once

#include <cstddef>

namespace obgw {

// Fills all `size` bytes; false (buffer contents unspecified) when the kernel
// source failed. May wait only at early boot, before the kernel pool is
// seeded, so never call it while holding a lock.
bool FillRandom(void* buffer, std::size_t size);

}  // namespace obgw
