/*
 * Exercises the certificate store and the private key containers against a temporary system root,
 * with real certificates and EC keys made on the spot. The fixture is built anew for each test, so
 * a store starts empty and must be opened with creation allowed before anything is added. The
 * tests then go through adding, searching and removing certificates, name checking, and the life
 * of a key container from creation to deletion, including the file modes it leaves on disk.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <string>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "platform/os/cert_store.h"
#include "testsupport/temp_system_root.h"

namespace obgw {
namespace {

class CertStoreTest : public ::testing::Test {
 protected:
  testsupport::TempSystemRoot root_{"certstore"};

  // Builds a self-signed certificate valid for one hour from now. Signing comes last because the
  // signature covers the fields set before it.
  static X509Ptr MakeCertificate(const char* commonName, EVP_PKEY* key) {
    X509Ptr certificate(X509_new());
    // The version field counts from zero, so 2 means X.509 v3.
    X509_set_version(certificate.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 7);
    // This pointer belongs to the certificate: adding entries through it edits the subject in
    // place, and it must not be freed.
    X509_NAME* name = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(commonName),
                               -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Example"),
                               -1, -1, 0);
    X509_set_issuer_name(certificate.get(), name);
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 3600);
    X509_set_pubkey(certificate.get(), key);
    X509_sign(certificate.get(), key, EVP_sha256());
    return certificate;
  }

  static EvpPkeyPtr MakeKey() { return EvpPkeyPtr(EVP_EC_gen("P-256")); }
};

TEST_F(CertStoreTest, FindsLatestAdditionByAnyCaseOfSubjectText) {
  CertStore store;
  // Has to run before the creating call below; once the store exists, opening it this way
  // succeeds, as the second handle at the end shows.
  ASSERT_FALSE(store.Open("My", true))
      << "an absent store is not opened when only existing ones are asked for";
  ASSERT_TRUE(store.Open("My", false));
  EXPECT_FALSE(store.FindBySubject("host").has_value());

  EvpPkeyPtr key = MakeKey();
  X509Ptr first = MakeCertificate("gw-HOST", key.get());
  X509Ptr second = MakeCertificate("other.host.lan", key.get());
  std::string firstId;
  std::string secondId;
  ASSERT_TRUE(store.Add(first.get(), "", &firstId));
  ASSERT_TRUE(store.Add(second.get(), "0123abcd-0000-4000-8000-000000000000", &secondId));
  EXPECT_EQ(firstId, CertificateId(first.get()));
  EXPECT_EQ(firstId.size(), 40u);

  // Both subjects contain "host" when case is ignored, so the order of addition decides: the
  // second certificate was added last and wins.
  auto found = store.FindBySubject("Host");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->id, secondId);
  EXPECT_EQ(found->keyContainer, "0123abcd-0000-4000-8000-000000000000");
  EXPECT_EQ(X509_cmp(found->certificate.get(), second.get()), 0);

  // Only the first matches this text; the key/value form is searched too.
  found = store.FindBySubject("cn=GW-host, o=example");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->id, firstId);
  EXPECT_TRUE(found->keyContainer.empty());
  EXPECT_FALSE(store.FindBySubject("").has_value());
  EXPECT_FALSE(store.FindBySubject("absent").has_value());

  // Adding the first again replaces its entry and makes it the latest.
  ASSERT_TRUE(store.Add(first.get(), "", nullptr));
  EXPECT_EQ(store.Certificates().size(), 2u);
  EXPECT_EQ(store.FindBySubject("host")->id, firstId);

  ASSERT_TRUE(store.Remove(firstId));
  EXPECT_FALSE(store.Remove(firstId));
  EXPECT_EQ(store.FindBySubject("host")->id, secondId);

  // A second handle on the same store sees the same entries.
  CertStore again;
  ASSERT_TRUE(again.Open("My", true));
  ASSERT_EQ(again.Certificates().size(), 1u);
  EXPECT_EQ(again.Certificates()[0].id, secondId);
}

TEST_F(CertStoreTest, FindByIdAcceptsUniquePrefixInAnyCase) {
  CertStore store;
  ASSERT_TRUE(store.Open("My", false));
  EvpPkeyPtr key = MakeKey();
  X509Ptr a = MakeCertificate("a", key.get());
  X509Ptr b = MakeCertificate("b", key.get());
  std::string idA;
  std::string idB;
  ASSERT_TRUE(store.Add(a.get(), "", &idA));
  ASSERT_TRUE(store.Add(b.get(), "", &idB));
  std::string lower = idA;
  for (char& c : lower) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  ASSERT_TRUE(store.FindById(lower).has_value());
  EXPECT_EQ(store.FindById(lower)->id, idA);
  // Counts the leading characters both ids share. With ids starting AB1 and AB2 it stops at 2:
  // three characters pick one certificate, two fit both.
  std::size_t common = 0;
  while (idA[common] == idB[common]) {
    ++common;
  }
  EXPECT_EQ(store.FindById(idA.substr(0, common + 1))->id, idA);
  EXPECT_FALSE(store.FindById(idA.substr(0, common)).has_value()) << "an ambiguous prefix finds nothing";
  EXPECT_FALSE(store.FindById("").has_value());
}

TEST_F(CertStoreTest, RejectsNamesThatLeaveTheStoreFolder) {
  CertStore store;
  // "keys" has no path characters but is refused too: it is the name of the key containers' folder
  // under certstore.
  for (const char* name : {"", "..", "../x", "a/b", "keys"}) {
    EXPECT_FALSE(store.Open(name, false)) << name;
  }
  ASSERT_TRUE(store.Open("My", false));
  EXPECT_FALSE(store.Remove("../../etc/passwd"));
  EvpPkeyPtr key = MakeKey();
  // "not-hex-zz" would stay inside the folder, yet it is refused as well, so the rule for
  // container names is stricter than mere path safety.
  for (const char* name : {"", "../key", "x/y", "not-hex-zz"}) {
    EXPECT_FALSE(CreateKeyContainer(name, key.get())) << name;
    EXPECT_FALSE(OpenKeyContainer(name)) << name;
  }
  X509Ptr certificate = MakeCertificate("c", key.get());
  EXPECT_FALSE(store.Add(certificate.get(), "../escape", nullptr));
}

TEST_F(CertStoreTest, KeyContainerIsPrivateAndNeverReplaced) {
  const std::string name = NewKeyContainerName();
  ASSERT_EQ(name.size(), 36u);
  // In the 8-4-4-4-12 form of a UUID, index 14 is the first digit of the third group, the version;
  // 4 marks a random one.
  EXPECT_EQ(name[14], '4');
  EXPECT_NE(name, NewKeyContainerName());
  EvpPkeyPtr key = MakeKey();
  ASSERT_TRUE(CreateKeyContainer(name, key.get()));
  EvpPkeyPtr other = MakeKey();
  EXPECT_FALSE(CreateKeyContainer(name, other.get()));

  struct stat info {};
  ASSERT_EQ(::stat(KeyContainerPath(name).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((root_.path() + "/certstore/keys").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  EvpPkeyPtr opened = OpenKeyContainer(name);
  ASSERT_TRUE(opened);
  // Compared with 1 because EVP_PKEY_eq can also answer a negative, non-zero value. A match proves
  // the refused second creation left the first key in place.
  EXPECT_EQ(EVP_PKEY_eq(opened.get(), key.get()), 1);
  ASSERT_TRUE(DeleteKeyContainer(name));
  EXPECT_FALSE(OpenKeyContainer(name));
}

}  // namespace
}  // namespace obgw
