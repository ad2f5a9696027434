/*
 * Checks sealing and opening of address records against fixed DES vectors, round trips and damaged
 * input, and then the reading of their keys from settings. Small hex and padding helpers turn
 * literals into keys, random bytes and plaintexts, so expected records can be compared as text.
 * The fixed-vector tests call the generator or the seal directly with a known R; those that go
 * through EncryptAddressRecord get a fresh R per call, so they compare lengths, reopened text or a
 * reseal under the recovered R, not fixed digits. The tests share constants but no mutable state,
 * so they can run in any order.
 */
#include "presence/address_record.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/name_value_list.h"
#include "config/scrambler.h"

namespace obgw {
namespace {

// Two digits make one byte, so "0A1B" gives 0x0A, 0x1B. The halved size drops an odd last digit
// without notice, and std::stoul throws when a pair does not start with a number, so pass whole
// pairs of hex digits.
std::vector<std::uint8_t> Bytes(const std::string& hex) {
  std::vector<std::uint8_t> bytes(hex.size() / 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<std::uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
  }
  return bytes;
}

// The copy takes N bytes whatever the literal's length, so hex must hold at least 2 * N digits; a
// shorter one would be read past its end.
template <std::size_t N>
std::array<std::uint8_t, N> Array(const std::string& hex) {
  std::array<std::uint8_t, N> out{};
  const std::vector<std::uint8_t> bytes = Bytes(hex);
  std::memcpy(out.data(), bytes.data(), N);
  return out;
}

// Upper case matches the sealed text's own form, which lets the tests compare the result directly
// with EncryptAddressRecord's output.
std::string Hex(const std::vector<std::uint8_t>& bytes) {
  std::string hex;
  for (const std::uint8_t b : bytes) {
    hex.push_back("0123456789ABCDEF"[b >> 4U]);
    hex.push_back("0123456789ABCDEF"[b & 0x0FU]);
  }
  return hex;
}

// Rounds up to whole 16-byte blocks without adding one to a text that already fits: 23 bytes give
// (23 + 15) / 16 * 16 = 32, while 16 stay 16. The vector starts as zeros, so copying the text over
// its front leaves the zero padding behind it.
std::vector<std::uint8_t> Padded(const std::string& text) {
  std::vector<std::uint8_t> padded((text.size() + 15) / 16 * 16, 0);
  std::memcpy(padded.data(), text.data(), text.size());
  return padded;
}

const AddressRecordKey kRecordKey = Array<16>("00112233445566778899AABBCCDDEEFF");
// kFixedRandom was computed from this key, so changing it means working out that vector again, and
// with it the record expected in MatchesARecordWorkedOutByHand.
const RecordGeneratorKey kGeneratorKey = Array<16>("0123456789ABCDEFFEDCBA9876543210");

// DT values of the fixed generator vector: A = 0x01020304 + i, B = 0xA0B0C0D0 + 0x100 * i for block i.
DateTimeSource FixedDateTimes() {
  // The counter lives in the returned closure, so a new call of FixedDateTimes starts again at
  // block 0.
  return [i = std::uint64_t{0}]() mutable {
    // The 64-bit i widens both sums before the shift, so A reaches the high word intact. Block 1
    // gives A = 0x01020305 and B = 0xA0B0C1D0; through block 7, B stays below 32 bits and never
    // carries into A.
    const std::uint64_t value = ((0x01020304U + i) << 32U) | (0xA0B0C0D0U + 0x100U * i);
    ++i;
    return value;
  };
}

// The generator's output for kGeneratorKey and FixedDateTimes, worked out from the X9.17 steps with the
// openssl command-line DES: I = DES(DT), out = DES(I ^ V), V = DES(out ^ I).
const char kFixedRandom[] =
    "E5AFB04295236C8BFF630C7480C7BE8403B23C157BF7973B85E5F90CB09C84AB"
    "EEDB705EA6F20A24F31712EA40E22F4211BC794CEF68399818C42997E249E7A2";

// The second pass repeats the key and restarts the date-times. Had the first call left an advanced
// V behind, its output would differ from the vector.
TEST(AddressRecordGenerator, MatchesTheX917VectorAndKeepsNoStateBetweenCalls) {
  for (int call = 0; call < 2; ++call) {
    RecordRandom random{};
    ASSERT_TRUE(GenerateRecordRandom(kGeneratorKey, FixedDateTimes(), random));
    EXPECT_EQ(Hex({random.begin(), random.end()}), kFixedRandom) << "call " << call;
  }
}

TEST(AddressRecordSeal, DesModesMatchPublishedVectors) {
  // R chosen so that the header's first block and the body and MAC chains are the published DES vectors:
  // ECB 133457799BBCDFF1 / 0123456789ABCDEF -> 85E813540F0AB405, and the CBC example with key
  // 0123456789ABCDEF, IV 1234567890ABCDEF and "Now is the time " -> E5C7CDDE872BF27C 43E934008C389C0F.
  RecordRandom random{};
  const auto desKey = Bytes("0123456789ABCDEF");
  const auto iv = Bytes("1234567890ABCDEF");
  // R[0..7] serves twice: it is the plaintext of the header's first block and the DES key of the
  // body. R[16..23] is the MAC key, R[32..39] the body's IV and R[48..55] the MAC's IV.
  std::memcpy(random.data(), desKey.data(), 8);
  std::memcpy(random.data() + 16, desKey.data(), 8);
  std::memcpy(random.data() + 32, iv.data(), 8);
  std::memcpy(random.data() + 48, iv.data(), 8);
  const AddressRecordKey recordKey = Array<16>("133457799BBCDFF1FFFFFFFFFFFFFFFF");
  const std::string text = "Now is the time ";

  std::vector<std::uint8_t> record;
  ASSERT_TRUE(SealAddressRecord(recordKey, random, Padded(text), record));
  const std::string hex = Hex(record);
  ASSERT_EQ(hex.size(), 2 * (16 + kAddressRecordOverhead));
  EXPECT_EQ(hex.substr(0, 16), "85E813540F0AB405");
  // Digit 128 is byte 64, the start of the body. The text is exactly 16 bytes, so the body is two
  // DES blocks with no padding.
  EXPECT_EQ(hex.substr(128, 32), "E5C7CDDE872BF27C43E934008C389C0F");
  // Body and MAC share key and IV here, so the MAC chain ends in the body's last block,
  // 43E934008C389C0F. Its first four bytes are the MAC, 43E93400, and the four zero bytes follow.
  EXPECT_EQ(hex.substr(160), "43E9340000000000");
}

TEST(AddressRecordSeal, MatchesARecordWorkedOutByHand) {
  // Header, body and MAC computed from the record layout with the openssl command-line DES, R = kFixedRandom.
  const RecordRandom random = Array<64>(kFixedRandom);
  std::vector<std::uint8_t> record;
  ASSERT_TRUE(SealAddressRecord(kRecordKey, random, Padded("https://192.0.2.7:59392"), record));
  EXPECT_EQ(Hex(record),
            "E4A38363D5AB53828ECF129636371F41A4C8FD4B70692273A917D249E906E8FD"
            "14D295E2E886527A74584608EFCFBE992D58ABC822656A5E9624696391EE77DE"
            "30949122B59E4854EB0ED0EE2F1382C50E68F0B5AE684F8152B9A8F114590A6E"
            "6E75BF9600000000");

  // Only the record key's first 8 bytes key DES.
  AddressRecordKey otherTail = kRecordKey;
  for (std::size_t i = 8; i < otherTail.size(); ++i) {
    // Inverting whole bytes changes the key bits as well as the parity bits, so an equal record
    // shows that the tail is not used at all.
    otherTail[i] = static_cast<std::uint8_t>(~otherTail[i]);
  }
  std::vector<std::uint8_t> again;
  ASSERT_TRUE(SealAddressRecord(otherTail, random, Padded("https://192.0.2.7:59392"), again));
  EXPECT_EQ(again, record);
}

TEST(AddressRecordSeal, RefusesTextsThatAreEmptyOrNotWholeBlocks) {
  const RecordRandom random = Array<64>(kFixedRandom);
  // Starts non-empty so that the check below proves the refusal clears it.
  std::vector<std::uint8_t> record{1, 2, 3};
  EXPECT_FALSE(SealAddressRecord(kRecordKey, random, {}, record));
  EXPECT_TRUE(record.empty());
  // 24 bytes are three whole DES blocks but not a multiple of 16, so this separates the record's
  // rule from the cipher's own.
  const std::vector<std::uint8_t> twentyFour(24, 'a');
  EXPECT_FALSE(SealAddressRecord(kRecordKey, random, twentyFour, record));

  std::string hex = "stale";
  EXPECT_EQ(EncryptAddressRecord(kRecordKey, "", hex, kGeneratorKey), 1U);
  EXPECT_TRUE(hex.empty());
}

TEST(AddressRecord, LengthPaddingAndRoundTrip) {
  struct Case {
    std::string address;
    std::size_t hexDigits;  // 2 * (padded length + 72)
  };
  const Case cases[] = {
      {"h", 176},
      {"https://10.0.0.1", 176},                  // 16: no padding
      {"https://10.0.0.1:", 208},                 // 17
      {"https://192.0.2.7:59392", 208},           // 23
      {"https://203.0.113.254:59392/abc", 208},   // 31
      {"https://203.0.113.254:59392/abcd", 208},  // 32: no padding
      {"https://203.0.113.254:59392/abcde", 240},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    std::string hex;
    ASSERT_EQ(EncryptAddressRecord(kRecordKey, c.address, hex, kGeneratorKey), 0U);
    const std::string text = hex;
    EXPECT_EQ(text.size(), c.hexDigits);
    EXPECT_EQ(text.find_first_not_of("0123456789ABCDEF"), std::string::npos);
    EXPECT_EQ(text.substr(text.size() - 8), "00000000");

    std::string opened;
    RecordRandom random{};
    ASSERT_TRUE(OpenAddressRecord(kRecordKey, text, opened, &random));
    EXPECT_EQ(opened, c.address);
    // The record is exactly the seal of the text padded with zeros to whole 16-byte blocks, and no more.
    std::vector<std::uint8_t> resealed;
    // Sealing is deterministic once R is known, so resealing under the recovered R must give the
    // same digits. That also covers R's unused blocks, which opening does not check.
    ASSERT_TRUE(SealAddressRecord(kRecordKey, random, Padded(c.address), resealed));
    EXPECT_EQ(Hex(resealed), text);
  }
}

TEST(AddressRecord, TwoSealsOfOneAddressDifferInHeaderBodyAndMac) {
  const std::string address = "https://192.0.2.7:59392";
  std::string first;
  std::string second;
  ASSERT_EQ(EncryptAddressRecord(kRecordKey, address, first, kGeneratorKey), 0U);
  ASSERT_EQ(EncryptAddressRecord(kRecordKey, address, second, kGeneratorKey), 0U);
  const std::string a = first;
  const std::string b = second;
  ASSERT_EQ(a.size(), 208U);
  ASSERT_EQ(b.size(), 208U);
  // For a 32-byte body the digits split into header 0..127, body 128..191 and MAC 192..199. The
  // last eight are left out because they are zeros in both records.
  EXPECT_NE(a.substr(0, 128), b.substr(0, 128));
  EXPECT_NE(a.substr(128, 64), b.substr(128, 64));
  EXPECT_NE(a.substr(192, 8), b.substr(192, 8));

  std::string opened;
  EXPECT_TRUE(OpenAddressRecord(kRecordKey, b, opened));
  EXPECT_EQ(opened, address);
}

TEST(AddressRecordOpen, KeyTailIsIgnoredAndAnotherKeyIsRefused) {
  std::string hex;
  ASSERT_EQ(EncryptAddressRecord(kRecordKey, "https://192.0.2.7:59392", hex, kGeneratorKey), 0U);
  AddressRecordKey key = kRecordKey;
  key[15] ^= 0xFF;
  std::string opened;
  EXPECT_TRUE(OpenAddressRecord(key, hex, opened));
  EXPECT_EQ(opened, "https://192.0.2.7:59392");
  // DES ignores the lowest bit of each key byte, so flipping 0x01 would leave the same effective
  // key and the record would still open.
  key[3] ^= 0x02;  // not a parity bit
  EXPECT_FALSE(OpenAddressRecord(key, hex, opened));
  EXPECT_TRUE(opened.empty());
}

TEST(AddressRecordOpen, AFlippedBitIsRefusedExceptInTheCarriedHeaderBlocks) {
  const std::string address = "https://192.0.2.7:59392";
  std::string hex;
  ASSERT_EQ(EncryptAddressRecord(kRecordKey, address, hex, kGeneratorKey), 0U);
  const std::vector<std::uint8_t> record = Bytes(hex);
  ASSERT_EQ(record.size(), 104U);
  for (std::size_t at = 0; at < record.size(); ++at) {
    for (const std::uint8_t bit : {0x01, 0x80}) {
      std::vector<std::uint8_t> tampered = record;
      // Changes one byte in a fresh copy, so failures do not build up. The 104 positions cover the
      // 64-byte header, 32-byte body, MAC and zero bytes.
      tampered[at] ^= bit;
      std::string opened;
      const bool ok = OpenAddressRecord(kRecordKey, Hex(tampered), opened);
      // Header blocks 1, 3, 5 and 7 decrypt to R's carried, unused bytes.
      const bool carried = at < 64 && (at / 8) % 2 == 1;
      EXPECT_EQ(ok, carried) << "byte " << at << " bit " << int{bit};
      EXPECT_EQ(opened, carried ? address : "") << "byte " << at;
    }
  }
}

TEST(AddressRecordOpen, RefusesMalformedText) {
  std::string sealed;
  ASSERT_EQ(EncryptAddressRecord(kRecordKey, "https://192.0.2.7:59392", sealed, kGeneratorKey), 0U);
  const std::string good = sealed;
  std::string lower = good;
  for (char& c : lower) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  std::string opened;
  // Leaves the address in opened, so the first refusal below has to clear it.
  EXPECT_TRUE(OpenAddressRecord(kRecordKey, lower, opened));

  std::string badDigit = good;
  badDigit[10] = 'G';
  const std::string cases[] = {
      "",
      good.substr(0, good.size() - 1),              // odd length
      badDigit,                                     // not hex
      good.substr(0, 144),                          // header, MAC and zeros with no body
      good.substr(0, 128) + good.substr(128 + 16),  // body of 24 bytes
      good + "00",                                  // one byte too many
      good.substr(0, 128) + good.substr(160),       // first body block dropped
  };
  // Dropping the first body block leaves 16 bytes of body, a valid length with its zero bytes
  // intact, so that case gets past the length check and must fail on the content.
  for (const std::string& text : cases) {
    EXPECT_FALSE(OpenAddressRecord(kRecordKey, text, opened)) << text;
    EXPECT_TRUE(opened.empty());
  }
}

TEST(AddressRecordOpen, RefusesASealedBlockOfPaddingOrAZeroInsideTheText) {
  const RecordRandom random = Array<64>(kFixedRandom);
  std::vector<std::uint8_t> allZero(32, 0);
  std::memcpy(allZero.data(), "https://x", 9);  // 23 zero bytes of padding: more than a sealer adds
  std::vector<std::uint8_t> inner = Padded("https://x?y");
  inner[9] = 0;
  for (const auto& plaintext : {allZero, inner}) {
    std::vector<std::uint8_t> record;
    // The seal accepts any whole blocks, so both records carry a correct MAC and the refusal has
    // to come from the checks on the opened text.
    ASSERT_TRUE(SealAddressRecord(kRecordKey, random, plaintext, record));
    std::string opened;
    EXPECT_FALSE(OpenAddressRecord(kRecordKey, Hex(record), opened));
  }
}

using MapConfig = NameValueList;

TEST(AddressRecordKeysSetting, ReadsScrambledHexKeys) {
  const char* parameter = nullptr;
  AddressRecordKeys keys;
  {
    MapConfig config;
    EXPECT_EQ(LoadAddressRecordKeys(config, keys, parameter), RecordKeysResult::kMissing);
    EXPECT_STREQ(parameter, "AddressRecordKey");
  }
  const std::string recordHex = "00112233445566778899aabbccddeeff";
  const struct {
    std::string record;
    std::string seed;  // "" = not set
    RecordKeysResult result;
    const char* parameter;
  } cases[] = {
      {recordHex, "", RecordKeysResult::kOk, nullptr},
      {"00112233445566778899AABBCCDDEEFF", "", RecordKeysResult::kOk, nullptr},
      {"0011", "", RecordKeysResult::kInvalid, "AddressRecordKey"},
      {recordHex + "00", "", RecordKeysResult::kInvalid, "AddressRecordKey"},
      {"00112233445566778899AABBCCDDEEFG", "", RecordKeysResult::kInvalid, "AddressRecordKey"},
      {recordHex, "0123", RecordKeysResult::kInvalid, "AddressRecordSeedKey"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record + " / " + c.seed);
    MapConfig config;
    config.set("AddressRecordKey", EncodeScrambledText(c.record, 12345).c_str());
    // An empty seed leaves the setting absent instead of storing an empty value, which sends the
    // load down the path that draws the generator key from the system.
    if (!c.seed.empty()) {
      config.set("AddressRecordSeedKey", EncodeScrambledText(c.seed, 999).c_str());
    }
    EXPECT_EQ(LoadAddressRecordKeys(config, keys, parameter), c.result);
    if (c.result == RecordKeysResult::kOk) {
      EXPECT_EQ(keys.record, kRecordKey);
    } else {
      EXPECT_STREQ(parameter, c.parameter);
    }
  }

  // A value that is not scrambled is refused.
  MapConfig plain;
  // The digits are a valid key, so only the missing scrambling can cause the refusal.
  plain.set("AddressRecordKey", recordHex.c_str());
  EXPECT_EQ(LoadAddressRecordKeys(plain, keys, parameter), RecordKeysResult::kInvalid);
}

TEST(AddressRecordKeysSetting, GeneratorKeyFromTheSettingOrFreshFromTheSystem) {
  const char* parameter = nullptr;
  MapConfig config;
  config.set("AddressRecordKey", EncodeScrambledText("00112233445566778899AABBCCDDEEFF", 7).c_str());
  AddressRecordKeys first;
  AddressRecordKeys second;
  ASSERT_EQ(LoadAddressRecordKeys(config, first, parameter), RecordKeysResult::kOk);
  ASSERT_EQ(LoadAddressRecordKeys(config, second, parameter), RecordKeysResult::kOk);
  // Without a seed setting, two loads draw separately, so equal generator keys would mean a fixed
  // or remembered value.
  EXPECT_NE(first.generator, second.generator);

  // The record key stays set in the same config. The mixed-case digits spell kGeneratorKey, and
  // the load must replace the random key that first already holds.
  config.set("AddressRecordSeedKey", EncodeScrambledText("0123456789abcdefFEDCBA9876543210", 8).c_str());
  ASSERT_EQ(LoadAddressRecordKeys(config, first, parameter), RecordKeysResult::kOk);
  EXPECT_EQ(first.generator, kGeneratorKey);
}

}  // namespace
}  // namespace obgw
