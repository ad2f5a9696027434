#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "platform/os/cert_store.h"
#include "testsupport/temp_system_root.h"
#include "tls/server_credentials.h"

namespace obgw {
namespace {

// Collects only standard output; a command that wants its errors seen must redirect them itself.
// The exit status is dropped, so a failing command shows up as missing text, and a pipe that
// cannot be opened gives an empty string.
std::string RunCommand(const std::string& command) {
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    return output;
  }
  std::array<char, 4096> chunk{};
  std::size_t n = 0;
  while ((n = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0) {
    output.append(chunk.data(), n);
  }
  ::pclose(pipe);
  return output;
}

// The last argument 1 asks for the dotted number even where the library knows a name, so the
// comparison does not depend on the library's name table.
std::string ExtensionOid(X509_EXTENSION* extension) {
  char text[80];
  OBJ_obj2txt(text, sizeof text, X509_EXTENSION_get_object(extension), 1);
  return text;
}

// Copies the encoded value inside the extension's octet string, without that string's own tag and
// length. The copy stays valid after the certificate is freed.
std::vector<unsigned char> ExtensionContent(X509_EXTENSION* extension) {
  const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(extension);
  return {data->data, data->data + data->length};
}

class ServerCredentialsTest : public ::testing::Test {
 protected:
  testsupport::TempSystemRoot root_{"credentials"};

  // Opens the store anew on each call, so changes made through other CertStore objects are seen. A
  // store that cannot be opened reads as an empty one.
  std::vector<StoredCertificate> Stored() {
    CertStore store;
    if (!store.Open(kServerCertificateStore, true)) {
      return {};
    }
    return store.Certificates();
  }

  // A certificate for subject, valid between the two offsets from now (in
  // seconds), signed by issuerKey (self-signed when null) with digest, and
  // stored in "My" with its key.
  std::string StoreCertificate(const char* commonName, long notBefore, long notAfter, const EVP_MD* digest,
                               EVP_PKEY* issuerKey = nullptr, const char* issuerName = nullptr) {
    // Each call makes a new key, so two certificates with the same name still differ.
    EvpPkeyPtr key(EVP_RSA_gen(2048));
    X509Ptr certificate(X509_new());
    X509_set_version(certificate.get(), X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), ++serial_);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(certificate.get()), "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
    // The issuer name and the signing key fall back separately. Pass both or neither: with only
    // one of them, the name and the signature would point to different issuers.
    X509_NAME_add_entry_by_txt(X509_get_issuer_name(certificate.get()), "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(issuerName ? issuerName : commonName),
                               -1, -1, 0);
    // The offset is added to the current time, so negative values lie in the past: -7200 and -3600
    // give a certificate that ended an hour ago.
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), notBefore);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), notAfter);
    X509_set_pubkey(certificate.get(), key.get());
    // Signing comes after every field is set, because the signature covers them all and a later
    // change would invalidate it.
    X509_sign(certificate.get(), issuerKey ? issuerKey : key.get(), digest);
    const std::string container = NewKeyContainerName();
    // The container gets the subject's key even when another key signed the certificate, since a
    // server proves possession of the key named in its own certificate.
    EXPECT_TRUE(CreateKeyContainer(container, key.get()));
    CertStore store;
    std::string id;
    EXPECT_TRUE(store.Open(kServerCertificateStore, false));
    EXPECT_TRUE(store.Add(certificate.get(), container, &id));
    return id;
  }

  static std::string ServedId(const ServerCredentials& credentials) {
    SSL_CTX* context = credentials.CredentialsHandle();
    return context == nullptr ? std::string() : CertificateId(SSL_CTX_get0_certificate(context));
  }

  // Incremented before use, so the first certificate of a test gets 101. The test framework builds
  // a new fixture object for each test, which restarts the count.
  long serial_ = 100;
};

// The limit counts the dot and the domain too: "abcdefghij.lan" is 10 + 4 = 14 characters and is
// kept, while one more letter makes 15 and gives the fallback.
TEST(CertificateNaming, FourteenCharactersAtMostElseCncn) {
  EXPECT_EQ(CertificateNameFor("gw.home.lan"), "gw.home.lan");
  EXPECT_EQ(CertificateNameFor("abcdefghij.lan"), "abcdefghij.lan");
  EXPECT_EQ(CertificateNameFor("abcdefghijk.lan"), "cncn");
  EXPECT_EQ(CertificateNameFor(""), "cncn");
  // The host's real name differs between machines, so only what the rule guarantees for any host
  // is checked.
  const std::string name = CertificateName();
  EXPECT_FALSE(name.empty());
  EXPECT_LE(name.size(), 14u);
  EXPECT_EQ(CertificateSubject("gw"), "CN=gw,OU=Lattice,O=Fernwick,L=Aldermoor,S=Westvale");
}

// The first case spans 31622400 seconds (366 days) and the other three 31536000 (365 days), so
// adding a fixed number of seconds cannot satisfy them all; the year has to be moved in the
// calendar.
TEST(CertificateNaming, ValidityEndsOnTheSameDateAYearLater) {
  struct Case {
    std::int64_t start;
    std::int64_t end;
  } cases[] = {
      {1702724400, 1734346800},  // 2023-12-16 11:00:00 -> 2024-12-16 11:00:00 (over a 29 February)
      {1735689599, 1767225599},  // 2024-12-31 23:59:59 -> 2025-12-31 23:59:59
      {1709210096, 1740746096},  // 2024-02-29 12:34:56 -> 2025-02-28 12:34:56
      {1709164800, 1740700800},  // 2024-02-29 00:00:00 -> 2025-02-28 00:00:00
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CertificateValidityEnd(c.start), c.end) << c.start;
  }
}

TEST_F(ServerCredentialsTest, CreatesOneCertificateWithEveryField) {
  ServerCredentials credentials;
  const std::time_t before = std::time(nullptr);
  ASSERT_EQ(credentials.Acquire("gwtest"), SEC_E_OK);
  const std::time_t after = std::time(nullptr);
  ASSERT_NE(credentials.CredentialsHandle(), nullptr);

  std::vector<StoredCertificate> stored = Stored();
  ASSERT_EQ(stored.size(), 1u);
  X509* certificate = stored[0].certificate.get();
  EXPECT_EQ(ServedId(credentials), stored[0].id);

  // The key: its own 0600 file named by the container, matching the certificate.
  struct stat info {};
  ASSERT_EQ(::stat(KeyContainerPath(stored[0].keyContainer).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EvpPkeyPtr key = OpenKeyContainer(stored[0].keyContainer);
  ASSERT_TRUE(key);
  EXPECT_EQ(X509_check_private_key(certificate, key.get()), 1);
  EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 2048);

  EXPECT_EQ(X509_get_version(certificate), X509_VERSION_3);
  const ASN1_INTEGER* serial = X509_get0_serialNumber(certificate);
  EXPECT_EQ(serial->length, 8);
  EXPECT_EQ(serial->type, V_ASN1_INTEGER) << "positive";
  EXPECT_EQ(X509_get_signature_nid(certificate), NID_sha1WithRSAEncryption);
  EXPECT_EQ(SubjectText(X509_get_subject_name(certificate)),
            "CN=gwtest, OU=Lattice, O=Fernwick, L=Aldermoor, ST=Westvale");
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(certificate), X509_get_issuer_name(certificate)), 0);
  EXPECT_EQ(X509_verify(certificate, key.get()), 1);

  tm notBefore{};
  tm notAfter{};
  ASSERT_EQ(ASN1_TIME_to_tm(X509_get0_notBefore(certificate), &notBefore), 1);
  ASSERT_EQ(ASN1_TIME_to_tm(X509_get0_notAfter(certificate), &notAfter), 1);
  const std::time_t start = timegm(&notBefore);
  EXPECT_GE(start, before);
  EXPECT_LE(start, after);
  EXPECT_EQ(timegm(&notAfter), CertificateValidityEnd(start));

  // The four extensions in order, none critical, with their exact contents.
  ASSERT_EQ(X509_get_ext_count(certificate), 4);
  const char* oids[] = {"2.5.29.14", "2.5.29.15", "2.5.29.19", "2.5.29.1"};
  for (int i = 0; i < 4; ++i) {
    X509_EXTENSION* extension = X509_get_ext(certificate, i);
    EXPECT_EQ(ExtensionOid(extension), oids[i]);
    EXPECT_EQ(X509_EXTENSION_get_critical(extension), 0) << oids[i];
  }
  const ASN1_OCTET_STRING* keyId = X509_get0_subject_key_id(certificate);
  ASSERT_NE(keyId, nullptr);
  EXPECT_EQ(keyId->length, 20);
  EXPECT_EQ(ExtensionContent(X509_get_ext(certificate, 1)),
            (std::vector<unsigned char>{0x03, 0x02, 0x00, 0xB8}));
  EXPECT_EQ(ExtensionContent(X509_get_ext(certificate, 2)),
            (std::vector<unsigned char>{0x30, 0x06, 0x01, 0x01, 0xFF, 0x02, 0x01, 0x01}));
  const std::vector<unsigned char> oldAuthority = ExtensionContent(X509_get_ext(certificate, 3));
  const unsigned char* cursor = oldAuthority.data();
  AUTHORITY_KEYID* authority = d2i_AUTHORITY_KEYID(nullptr, &cursor, static_cast<long>(oldAuthority.size()));
  ASSERT_NE(authority, nullptr);
  EXPECT_EQ(ASN1_OCTET_STRING_cmp(authority->keyid, keyId), 0);
  EXPECT_EQ(ASN1_INTEGER_cmp(authority->serial, serial), 0);
  ASSERT_EQ(sk_GENERAL_NAME_num(authority->issuer), 1);
  const GENERAL_NAME* issuer = sk_GENERAL_NAME_value(authority->issuer, 0);
  ASSERT_EQ(issuer->type, GEN_DIRNAME);
  EXPECT_EQ(X509_NAME_cmp(issuer->d.directoryName, X509_get_issuer_name(certificate)), 0);
  AUTHORITY_KEYID_free(authority);

  // What an operator sees with the standard tool.
  const std::string text = RunCommand("openssl x509 -noout -text -in " + root_.path() + "/certstore/My/" +
                                      stored[0].id + ".pem 2>&1");
  for (const char* expected :
       {"Version: 3 (0x2)", "Signature Algorithm: sha1WithRSAEncryption",
        "Issuer: CN = gwtest, OU = Lattice, O = Fernwick, L = Aldermoor, ST = Westvale",
        "Subject: CN = gwtest, OU = Lattice, O = Fernwick, L = Aldermoor, ST = Westvale",
        "Public-Key: (2048 bit)", "X509v3 Subject Key Identifier:",
        "Digital Signature, Key Encipherment, Data Encipherment, Key Agreement", "CA:TRUE, pathlen:1",
        "2.5.29.1:"}) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
  }
  EXPECT_EQ(text.find("critical"), std::string::npos) << text;

  // A second connection finds it again, creates nothing and shares the context.
  ServerCredentials second;
  ASSERT_EQ(second.Acquire("GWTEST"), SEC_E_OK);
  EXPECT_EQ(Stored().size(), 1u);
  EXPECT_EQ(second.CredentialsHandle(), credentials.CredentialsHandle());
}

TEST_F(ServerCredentialsTest, SubjectFormatQuotesSpecialCharactersOfTheName) {
  ASSERT_TRUE(
      ServerCredentials::CreateSelfSignedCertificate(CertificateSubject("a,O=evil\"x").c_str(), "My"));
  std::vector<StoredCertificate> stored = Stored();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(SubjectText(X509_get_subject_name(stored[0].certificate.get())),
            "CN=a,O=evil\"x, OU=Lattice, O=Fernwick, L=Aldermoor, ST=Westvale");
  EXPECT_FALSE(ServerCredentials::CreateSelfSignedCertificate("CN=x,BOGUS=y", "My"));
  EXPECT_FALSE(ServerCredentials::CreateSelfSignedCertificate("CN=\"open", "My"));
  EXPECT_FALSE(ServerCredentials::CreateSelfSignedCertificate("CN=x", "../My"));
  EXPECT_EQ(Stored().size(), 1u);
}

TEST_F(ServerCredentialsTest, ExpiredCertificatesAreReplacedFutureOnesUsed) {
  // Two expired ones that match, one current that does not.
  const std::string expiredOld = StoreCertificate("gwtest", -7200, -3600, EVP_sha256());
  const std::string expiredNew = StoreCertificate("GWTEST.lan", -7200, -1, EVP_sha256());
  const std::string unrelated = StoreCertificate("other", -60, 3600, EVP_sha256());

  ServerCredentials credentials;
  ASSERT_EQ(credentials.Acquire("gwtest"), SEC_E_OK);
  std::vector<StoredCertificate> stored = Stored();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[1].id, unrelated);
  EXPECT_NE(stored[0].id, expiredOld);
  EXPECT_NE(stored[0].id, expiredNew);
  EXPECT_EQ(ServedId(credentials), stored[0].id);
  EXPECT_TRUE(ServerCredentials::IsCertificateCurrent(stored[0].certificate.get()));

  // The store read again finds what the first look-up left; from here on
  // the store is not read again until it changes.
  ServerCredentials again;
  ASSERT_EQ(again.Acquire("gwtest"), SEC_E_OK);
  EXPECT_EQ(ServedId(again), stored[0].id);

  // Valid only from tomorrow: still used, nothing created.
  const std::string future = StoreCertificate("gwtest", 86400, 2L * 86400, EVP_sha256());
  ServerCredentials later;
  ASSERT_EQ(later.Acquire("gwtest"), SEC_E_OK);
  EXPECT_EQ(ServedId(later), future);
  EXPECT_EQ(Stored().size(), 3u);
}

TEST_F(ServerCredentialsTest, OperatorCertificateSignedWithSha1IsServedWithoutLoweringTheLevel) {
  ServerCredentials own;
  ASSERT_EQ(own.Acquire("gwtest"), SEC_E_OK);

  // An operator's certificate from their own authority, signed with SHA-1.
  EvpPkeyPtr authorityKey(EVP_RSA_gen(2048));
  const std::string operatorId =
      StoreCertificate("www.GwTest.example", -60, 86400, EVP_sha1(), authorityKey.get(), "Home CA");
  ServerCredentials credentials;
  ASSERT_EQ(credentials.Acquire("gwtest"), SEC_E_OK);
  EXPECT_EQ(ServedId(credentials), operatorId);

  // Any other SHA-1 signed certificate is still refused by the context.
  SSL_CTX* context = credentials.CredentialsHandle();
  EXPECT_EQ(SSL_CTX_get_security_level(context), 2);
  X509Ptr other(X509_new());
  X509_set_version(other.get(), X509_VERSION_3);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(other.get()), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("intermediate"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(X509_get_issuer_name(other.get()), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("Home CA"), -1, -1, 0);
  X509_gmtime_adj(X509_getm_notBefore(other.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(other.get()), 3600);
  X509_set_pubkey(other.get(), authorityKey.get());
  X509_sign(other.get(), authorityKey.get(), EVP_sha1());
  EXPECT_EQ(SSL_CTX_add1_chain_cert(context, other.get()), 0);
}

TEST_F(ServerCredentialsTest, MissingKeyAndNoNameAreRefused) {
  EXPECT_EQ(ServerCredentials().Acquire(""), SEC_E_NO_CREDENTIALS);
  EXPECT_EQ(ServerCredentials().Acquire(nullptr), SEC_E_NO_CREDENTIALS);
  EXPECT_TRUE(Stored().empty());

  const std::string id = StoreCertificate("gwtest", -60, 3600, EVP_sha256());
  CertStore store;
  ASSERT_TRUE(store.Open(kServerCertificateStore, true));
  ASSERT_TRUE(DeleteKeyContainer(store.FindById(id)->keyContainer));
  ServerCredentials credentials;
  EXPECT_EQ(credentials.Acquire("gwtest"), SEC_E_UNKNOWN_CREDENTIALS);
  EXPECT_EQ(credentials.CredentialsHandle(), nullptr);
}

TEST_F(ServerCredentialsTest, ConcurrentAcquiresCreateOneCertificate) {
  std::vector<std::thread> threads;
  std::vector<std::uint32_t> results(4, 1);
  std::vector<std::string> served(4);
  for (std::size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&, i] {
      ServerCredentials credentials;
      results[i] = credentials.Acquire("gwtest");
      served[i] = ServedId(credentials);
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  const std::vector<StoredCertificate> stored = Stored();
  ASSERT_EQ(stored.size(), 1u);
  for (std::size_t i = 0; i < results.size(); ++i) {
    EXPECT_EQ(results[i], SEC_E_OK);
    EXPECT_EQ(served[i], stored[0].id);
  }
}

}  // namespace
}  // namespace obgw
