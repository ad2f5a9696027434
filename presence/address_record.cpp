/*
 * Seals an address text into a hex record under a shared key and opens such records again.
 * EncryptAddressRecord pads the text with zeros, has GenerateRecordRandom draw R, the random bytes
 * of the record, and passes both to SealAddressRecord; OpenAddressRecord goes the other way. R,
 * itself encrypted under the record key, supplies the body key at offset 0, the MAC key at 16 and
 * their IVs at 32 and 48, so both directions must use the same offsets. LoadAddressRecordKeys
 * provides the keys. LegacyDes and the state of rand() are shared by the whole process.
 */
#include "presence/address_record.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <time.h>
#include <unistd.h>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "common/random.h"
#include "common/shared_string.h"
#include "common/text.h"
#include "config/scrambler.h"

namespace obgw {

namespace {

constexpr std::size_t kBlock = 8;
constexpr std::size_t kHeaderSize = 64;
// As many zero bytes follow the MAC, which is why OpenAddressRecord looks at 2 * kMacSize bytes
// after the body.
constexpr std::size_t kMacSize = 4;

using Block = std::array<std::uint8_t, kBlock>;

// Single DES lives in OpenSSL 3's legacy provider. It is loaded into a library context of our own, so the
// rest of the process keeps the default algorithms only. Created on first use, kept for the process.
class LegacyDes {
 public:
  // Each step needs the one before; if one fails, ecb_ stays null and Des::Init answers false.
  LegacyDes() {
    context_ = OSSL_LIB_CTX_new();
    if (context_ != nullptr) {
      legacy_ = OSSL_PROVIDER_load(context_, "legacy");
    }
    if (legacy_ != nullptr) {
      ecb_ = EVP_CIPHER_fetch(context_, "DES-ECB", nullptr);
    }
  }
  ~LegacyDes() {
    EVP_CIPHER_free(ecb_);
    if (legacy_ != nullptr) {
      OSSL_PROVIDER_unload(legacy_);
    }
    OSSL_LIB_CTX_free(context_);
  }
  LegacyDes(const LegacyDes&) = delete;
  LegacyDes& operator=(const LegacyDes&) = delete;

  const EVP_CIPHER* Ecb() const { return ecb_; }

  static const LegacyDes& Instance() {
    static const LegacyDes instance;
    return instance;
  }

 private:
  OSSL_LIB_CTX* context_ = nullptr;
  OSSL_PROVIDER* legacy_ = nullptr;
  EVP_CIPHER* ecb_ = nullptr;
};

// One DES key, one direction, one block at a time; the modes are built on it as the record format writes
// them. Parity bits are ignored and weak keys accepted, as R may hold any bytes.
class Des {
 public:
  Des() : context_(EVP_CIPHER_CTX_new()) {}
  ~Des() { EVP_CIPHER_CTX_free(context_); }
  Des(const Des&) = delete;
  Des& operator=(const Des&) = delete;

  bool Init(const std::uint8_t* key, bool encrypt) {
    const EVP_CIPHER* ecb = LegacyDes::Instance().Ecb();
    // Padding is turned off because OpenSSL would otherwise hold back a decrypted block until a
    // final call, and Run, which expects 8 bytes out for 8 in, would fail.
    ready_ = ecb != nullptr && context_ != nullptr &&
             EVP_CipherInit_ex2(context_, ecb, key, nullptr, encrypt ? 1 : 0, nullptr) == 1 &&
             EVP_CIPHER_CTX_set_padding(context_, 0) == 1;
    return ready_;
  }

  bool Run(const std::uint8_t* in, std::uint8_t* out) {
    int written = 0;
    return ready_ && EVP_CipherUpdate(context_, out, &written, in, static_cast<int>(kBlock)) == 1 &&
           written == static_cast<int>(kBlock);
  }

 private:
  EVP_CIPHER_CTX* context_;
  bool ready_ = false;
};

void XorInto(Block& target, const std::uint8_t* other) {
  for (std::size_t i = 0; i < kBlock; ++i) {
    target[i] ^= other[i];
  }
}

// CBC over whole blocks: each block XORed with the previous ciphertext block (the IV first), then encrypted.
// out may be null when only the last block is wanted (the MAC); last receives it.
bool CbcEncrypt(const std::uint8_t* key, const std::uint8_t* iv, std::span<const std::uint8_t> in,
                std::uint8_t* out, Block& last) {
  Des des;
  if (!des.Init(key, true)) {
    return false;
  }
  // last starts as the IV and then carries the latest ciphertext block. The loop reads 8 bytes at
  // a time, so in must be whole blocks; the callers pass multiples of 16.
  std::memcpy(last.data(), iv, kBlock);
  for (std::size_t at = 0; at < in.size(); at += kBlock) {
    XorInto(last, in.data() + at);
    if (!des.Run(last.data(), last.data())) {
      return false;
    }
    if (out != nullptr) {
      std::memcpy(out + at, last.data(), kBlock);
    }
  }
  return true;
}

char HexDigit(unsigned value) { return "0123456789ABCDEF"[value & 0x0F]; }

bool DecodeHex(std::string_view hex, std::vector<std::uint8_t>& bytes) {
  if (hex.size() % 2 != 0) {
    return false;
  }
  bytes.resize(hex.size() / 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const int high = hexDigitValue(hex[2 * i]);
    const int low = hexDigitValue(hex[2 * i + 1]);
    if (high < 0 || low < 0) {
      return false;
    }
    bytes[i] = static_cast<std::uint8_t>((high << 4) | low);
  }
  return true;
}

std::uint32_t MillisecondsSinceBoot() {
  timespec now{};
  if (clock_gettime(CLOCK_BOOTTIME, &now) != 0) {
    return 0;
  }
  // 12 s and 345678901 ns give 12345. The cast keeps the low 32 bits, so the count starts over
  // after about 49.7 days; it only goes into a seed.
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(now.tv_sec) * 1000U +
                                    static_cast<std::uint64_t>(now.tv_nsec) / 1000000U);
}

// The performance counter: a monotonic clock in nanoseconds. False when it cannot be read.
bool ReadCounter(std::uint32_t& low) {
  timespec now{};
  if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) {
    return false;
  }
  low = static_cast<std::uint32_t>(static_cast<std::uint64_t>(now.tv_sec) * 1000000000U +
                                   static_cast<std::uint64_t>(now.tv_nsec));
  return true;
}

// rand() << 16 in 32-bit unsigned arithmetic: glibc's rand() has 31 bits, so the shift wraps (a signed shift
// would overflow).
std::uint32_t RandHigh() {
  return static_cast<std::uint32_t>(std::rand()) << 16U;
}  // NOLINT(cert-msc30-c,cert-msc50-cpp)

std::uint64_t SystemDateTime() {
  std::uint32_t a = 0;
  std::uint32_t b = 0;
  std::uint32_t counter = 0;
  if (ReadCounter(counter)) {
    // With rand() at 0x00012345 and a counter of 0x0001ABCD, a is 0x23450000 + 0x0001ABCD =
    // 0x2346ABCD; a carry past 32 bits is dropped.
    a = RandHigh() + counter;
    // If this second reading fails, counter keeps the first value, so the result can be ignored.
    static_cast<void>(ReadCounter(counter));
    b = RandHigh() + counter;
  } else {
    a = RandHigh();
    a |= static_cast<std::uint32_t>(std::rand());  // NOLINT(cert-msc30-c,cert-msc50-cpp)
    b = RandHigh();
    b |= static_cast<std::uint32_t>(std::rand());  // NOLINT(cert-msc30-c,cert-msc50-cpp)
  }
  return (static_cast<std::uint64_t>(a) << 32U) | b;
}

bool IsValidKeySetting(const char* text, std::array<std::uint8_t, 16>& key) {
  SharedString decoded;
  // The setting is stored scrambled; what it decodes to must be the 32 hex digits
  // ParseRecordKeyText asks for. key is written only when both steps succeed.
  return DecodeScrambledText(text, decoded) && ParseRecordKeyText(decoded.c_str(), key);
}

}  // namespace

DateTimeSource SeedSystemDateTimeSource() {
  const std::uint32_t seed = static_cast<std::uint32_t>(std::time(nullptr)) +
                             static_cast<std::uint32_t>(getpid()) + MillisecondsSinceBoot() +
                             static_cast<std::uint32_t>(std::clock());
  std::srand(seed);  // NOLINT(cert-msc32-c,cert-msc51-cpp)
  return SystemDateTime;
}

bool GenerateRecordRandom(const RecordGeneratorKey& generatorKey, const DateTimeSource& dateTime,
                          RecordRandom& random) {
  Des des;
  // The first 8 bytes of generatorKey are the DES key, the other 8 the starting state. The state
  // is not written back, so the same key and dateTime values give the same output.
  if (!des.Init(generatorKey.data(), true)) {
    return false;
  }
  Block state{};
  std::memcpy(state.data(), generatorKey.data() + kBlock, kBlock);
  for (std::size_t at = 0; at < random.size(); at += kBlock) {
    // One round for 8 bytes, after ANSI X9.17: intermediate = E(time), output = E(state xor
    // intermediate), next state = E(output xor intermediate). The order matters, since output
    // needs the old state and the next state needs output.
    const std::uint64_t value = dateTime();
    Block intermediate{};
    for (std::size_t i = 0; i < kBlock; ++i) {
      // Most significant byte first: 0x0102030405060708 becomes 01 02 and so on up to 08.
      intermediate[i] = static_cast<std::uint8_t>(value >> (8 * (kBlock - 1 - i)));
    }
    Block output = state;
    if (!des.Run(intermediate.data(), intermediate.data())) {
      return false;
    }
    XorInto(output, intermediate.data());
    if (!des.Run(output.data(), output.data())) {
      return false;
    }
    state = output;
    XorInto(state, intermediate.data());
    if (!des.Run(state.data(), state.data())) {
      return false;
    }
    std::memcpy(random.data() + at, output.data(), kBlock);
  }
  OPENSSL_cleanse(state.data(), state.size());
  return true;
}

bool SealAddressRecord(const AddressRecordKey& recordKey, const RecordRandom& random,
                       std::span<const std::uint8_t> plaintext, std::vector<std::uint8_t>& record) {
  record.clear();
  // An empty text has no last block to take the MAC from.
  if (plaintext.empty() || plaintext.size() % 16 != 0) {
    return false;
  }
  // The zero fill matters: the bytes after the MAC are not written again, and OpenAddressRecord
  // requires them to be zero.
  std::vector<std::uint8_t> sealed(plaintext.size() + kAddressRecordOverhead, 0);
  Des header;
  if (!header.Init(recordKey.data(), true)) {
    return false;
  }
  for (std::size_t at = 0; at < kHeaderSize; at += kBlock) {
    if (!header.Run(random.data() + at, sealed.data() + at)) {
      return false;
    }
  }
  Block last{};
  if (!CbcEncrypt(random.data(), random.data() + 32, plaintext, sealed.data() + kHeaderSize, last)) {
    return false;
  }
  // The MAC runs over the plaintext, padding included, with a key and IV of its own; only the
  // first 4 bytes of its last block are stored.
  if (!CbcEncrypt(random.data() + 16, random.data() + 48, plaintext, nullptr, last)) {
    return false;
  }
  std::memcpy(sealed.data() + kHeaderSize + plaintext.size(), last.data(), kMacSize);
  record = std::move(sealed);
  return true;
}

std::uint32_t EncryptAddressRecord(const AddressRecordKey& recordKey, std::string_view address,
                                   std::string& hexOut, const RecordGeneratorKey& generatorKey) {
  // A failure returns 1 and leaves hexOut empty. address should hold no zero bytes:
  // OpenAddressRecord strips them at the end as padding and refuses them within the text.
  hexOut.clear();
  // An empty text would make an empty body, with no last block for the MAC.
  if (address.empty()) {
    return 1;
  }
  // Rounds up to 16: 20 bytes give 35 / 16 * 16 = 32, and 16 bytes give 31 / 16 * 16 = 16, with no
  // padding added.
  const std::size_t padded = (address.size() + 15) / 16 * 16;
  std::vector<std::uint8_t> plaintext(padded, 0);
  std::memcpy(plaintext.data(), address.data(), address.size());

  RecordRandom random{};
  std::vector<std::uint8_t> record;
  const bool sealed = GenerateRecordRandom(generatorKey, SeedSystemDateTimeSource(), random) &&
                      SealAddressRecord(recordKey, random, plaintext, record);
  // Wiped before the result is looked at, so that R and the text are cleared on failure too.
  OPENSSL_cleanse(random.data(), random.size());
  OPENSSL_cleanse(plaintext.data(), plaintext.size());
  if (!sealed) {
    return 1;
  }
  hexOut.resize(record.size() * 2);
  for (std::size_t i = 0; i < record.size(); ++i) {
    hexOut[2 * i] = HexDigit(record[i] >> 4U);
    hexOut[2 * i + 1] = HexDigit(record[i]);
  }
  return 0;
}

bool OpenAddressRecord(const AddressRecordKey& recordKey, std::string_view hex, std::string& address,
                       RecordRandom* random) {
  address.clear();
  std::vector<std::uint8_t> record;
  // The smallest record has a body of 16 bytes. The size is compared before the subtraction, which
  // would otherwise wrap on a short record, and the pointers below rely on it.
  if (!DecodeHex(hex, record) || record.size() < kAddressRecordOverhead + 16 ||
      (record.size() - kAddressRecordOverhead) % 16 != 0) {
    return false;
  }
  const std::size_t bodySize = record.size() - kAddressRecordOverhead;
  const std::uint8_t* body = record.data() + kHeaderSize;
  const std::uint8_t* mac = body + bodySize;
  for (std::size_t i = kMacSize; i < 2 * kMacSize; ++i) {
    if (mac[i] != 0) {
      return false;
    }
  }

  RecordRandom r{};
  Des header;
  if (!header.Init(recordKey.data(), false)) {
    return false;
  }
  for (std::size_t at = 0; at < kHeaderSize; at += kBlock) {
    if (!header.Run(record.data() + at, r.data() + at)) {
      return false;
    }
  }

  // CBC decryption: each block decrypted, then XORed with the previous ciphertext block (the IV first).
  std::vector<std::uint8_t> plaintext(bodySize);
  Des bodyDes;
  if (!bodyDes.Init(r.data(), false)) {
    return false;
  }
  // previous points into the ciphertext in record, which stays unchanged because each block is
  // decrypted into a buffer of its own.
  const std::uint8_t* previous = r.data() + 32;
  for (std::size_t at = 0; at < bodySize; at += kBlock) {
    Block block{};
    if (!bodyDes.Run(body + at, block.data())) {
      return false;
    }
    XorInto(block, previous);
    std::memcpy(plaintext.data() + at, block.data(), kBlock);
    previous = body + at;
  }

  Block last{};
  // The MAC is computed afresh from the decrypted text, padding included; CRYPTO_memcmp takes the
  // same time wherever the bytes differ.
  const bool macMatches = CbcEncrypt(r.data() + 16, r.data() + 48, plaintext, nullptr, last) &&
                          CRYPTO_memcmp(last.data(), mac, kMacSize) == 0;
  std::size_t length = bodySize;
  while (length > 0 && plaintext[length - 1] == 0) {
    --length;
  }
  // Takes only the padding EncryptAddressRecord writes: a 32-byte body with 20 bytes of text has
  // 12 zeros and passes, while 16 zeros would have meant a shorter body. An all-zero body is
  // refused too, so address is not empty on success.
  const bool wellFormed =
      macMatches && bodySize - length < 16 && std::memchr(plaintext.data(), 0, length) == nullptr;
  if (wellFormed) {
    address.assign(reinterpret_cast<const char*>(plaintext.data()), length);
    if (random != nullptr) {
      *random = r;
    }
  }
  OPENSSL_cleanse(r.data(), r.size());
  OPENSSL_cleanse(plaintext.data(), plaintext.size());
  return wellFormed;
}

bool ParseRecordKeyText(std::string_view text, std::array<std::uint8_t, 16>& key) {
  std::vector<std::uint8_t> bytes;
  if (text.size() != 2 * key.size() || !DecodeHex(text, bytes)) {
    return false;
  }
  std::memcpy(key.data(), bytes.data(), key.size());
  return true;
}

RecordKeysResult LoadAddressRecordKeys(NameValueList& config, AddressRecordKeys& keys,
                                       const char*& parameter) {
  // parameter names the setting in hand when the function returns, so the caller can tell which
  // one was missing or wrong.
  parameter = kAddressRecordKeyName;
  const char* recordText = config.get(kAddressRecordKeyName);
  if (recordText == nullptr) {
    return RecordKeysResult::kMissing;
  }
  if (!IsValidKeySetting(recordText, keys.record)) {
    return RecordKeysResult::kInvalid;
  }
  parameter = kAddressRecordSeedKeyName;
  const char* seedText = config.get(kAddressRecordSeedKeyName);
  // Unlike the record key, the seed key may be left out: opening a record does not need it, and
  // the generator can start from random bytes drawn anew at each load.
  if (seedText == nullptr) {
    return FillRandom(keys.generator.data(), keys.generator.size()) ? RecordKeysResult::kOk
                                                                    : RecordKeysResult::kNoRandom;
  }
  return IsValidKeySetting(seedText, keys.generator) ? RecordKeysResult::kOk : RecordKeysResult::kInvalid;
}

}  // namespace obgw
