#include "tls/server_credentials.h"

#include <netdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "common/mutex.h"
#include "platform/os/folder_watch.h"

namespace obgw {
namespace {

// Serialises search, deletion, creation and credential building across the
// connection threads, so that two connections never create two certificates.
Mutex certificateLock;

// The context last built, for the certificate it was built from; guarded by
// certificateLock. Channels hold their own reference, so replacing it never
// pulls a context from under a live connection.
struct CredentialsCache {
  std::string certificateKey;
  std::shared_ptr<SSL_CTX> context;
  // What the last full look-up saw: the name it looked for, the store's
  // folder, and the end of the certificate it found. While all still hold
  // and the folder has not changed, the store is not read again. Whether it
  // changed, a watch on it tells (no look at its path); where it cannot be
  // watched, its change stamp from before the look-up.
  std::string name;
  std::string directory;
  FolderWatch watch;
  bool watched = false;
  struct timespec modified {};
  struct timespec changed {};
  std::int64_t validUntil = 0;
};

// The change stamp of a folder; false when it cannot be read.
bool FolderStamp(const std::string& directory, struct timespec& modified, struct timespec& changed) {
  struct stat info {};
  if (directory.empty() || ::stat(directory.c_str(), &info) != 0) {
    return false;
  }
  modified = info.st_mtim;
  changed = info.st_ctim;
  return true;
}

bool SameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Made after the library has initialised, so that at exit the cached context
// is freed before the library cleans up.
CredentialsCache& Cache() {
  static const bool libraryReady = OPENSSL_init_ssl(0, nullptr) == 1;
  static CredentialsCache cache;
  (void)libraryReady;
  return cache;
}

constexpr int kKeyBits = 2048;
constexpr std::size_t kSerialBytes = 8;
constexpr const char* kSubjectFormat = "CN=%s,OU=Lattice,O=Fernwick,L=Aldermoor,S=Westvale";
// The last error of this thread's OpenSSL queue, for the console messages.
unsigned LastCryptoError() { return static_cast<unsigned>(ERR_peek_last_error()); }

template <typename T, void (*Free)(T*)>
struct OpenSslFree {
  void operator()(T* object) const { Free(object); }
};
template <typename T, void (*Free)(T*)>
using OpenSslPtr = std::unique_ptr<T, OpenSslFree<T, Free>>;

using NamePtr = OpenSslPtr<X509_NAME, X509_NAME_free>;
using AsnStringPtr = OpenSslPtr<ASN1_STRING, ASN1_STRING_free>;
using IntegerPtr = OpenSslPtr<ASN1_INTEGER, ASN1_INTEGER_free>;
using BasicConstraintsPtr = OpenSslPtr<BASIC_CONSTRAINTS, BASIC_CONSTRAINTS_free>;
using AuthorityKeyIdPtr = OpenSslPtr<AUTHORITY_KEYID, AUTHORITY_KEYID_free>;
using GeneralNamePtr = OpenSslPtr<GENERAL_NAME, GENERAL_NAME_free>;
using ExtensionPtr = OpenSslPtr<X509_EXTENSION, X509_EXTENSION_free>;
using ObjectPtr = OpenSslPtr<ASN1_OBJECT, ASN1_OBJECT_free>;
using BignumPtr = OpenSslPtr<BIGNUM, BN_free>;

// The name syntax of the subject text: "KEY=value" pairs separated by ','
// (or ';'), a value optionally in double quotes with "" for a quote inside.
int NameKeyNid(const std::string& key) {
  static const struct {
    const char* key;
    int nid;
  } kKeys[] = {{"CN", NID_commonName},         {"OU", NID_organizationalUnitName},
               {"O", NID_organizationName},    {"L", NID_localityName},
               {"S", NID_stateOrProvinceName}, {"ST", NID_stateOrProvinceName},
               {"C", NID_countryName},         {"STREET", NID_streetAddress},
               {"DC", NID_domainComponent},    {"E", NID_pkcs9_emailAddress}};
  for (const auto& entry : kKeys) {
    if (OPENSSL_strcasecmp(entry.key, key.c_str()) == 0) {
      return entry.nid;
    }
  }
  return NID_undef;
}

std::string Trim(const std::string& text) {
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) {
    return {};
  }
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Encodes the subject text as a name, the attributes in the order written.
// Values that fit a PrintableString are encoded as one, others as UTF-8.
NamePtr ParseSubject(const char* subject) {
  NamePtr name(X509_NAME_new());
  if (!name || subject == nullptr) {
    return nullptr;
  }
  const std::string text = subject;
  std::size_t position = 0;
  while (position < text.size()) {
    const std::size_t equals = text.find('=', position);
    if (equals == std::string::npos) {
      return nullptr;
    }
    const int nid = NameKeyNid(Trim(text.substr(position, equals - position)));
    if (nid == NID_undef) {
      return nullptr;
    }
    std::string value;
    position = equals + 1;
    while (position < text.size() && text[position] == ' ') {
      ++position;
    }
    if (position < text.size() && text[position] == '"') {
      for (++position;; ++position) {
        if (position >= text.size()) {
          return nullptr;
        }
        if (text[position] == '"') {
          if (position + 1 < text.size() && text[position + 1] == '"') {
            value += '"';
            ++position;
            continue;
          }
          ++position;
          break;
        }
        value += text[position];
      }
      while (position < text.size() && text[position] == ' ') {
        ++position;
      }
      if (position < text.size() && text[position] != ',' && text[position] != ';') {
        return nullptr;
      }
    } else {
      const std::size_t end = text.find_first_of(",;", position);
      value = Trim(text.substr(position, end == std::string::npos ? std::string::npos : end - position));
      position = end == std::string::npos ? text.size() : end;
    }
    ++position;  // the separator
    ASN1_STRING* encoded = nullptr;
    if (ASN1_mbstring_copy(&encoded, reinterpret_cast<const unsigned char*>(value.data()),
                           static_cast<int>(value.size()), MBSTRING_UTF8,
                           B_ASN1_PRINTABLESTRING | B_ASN1_UTF8STRING) < 0) {
      return nullptr;
    }
    AsnStringPtr owned(encoded);
    if (X509_NAME_add_entry_by_NID(name.get(), nid, ASN1_STRING_type(encoded),
                                   const_cast<unsigned char*>(ASN1_STRING_get0_data(encoded)),
                                   ASN1_STRING_length(encoded), -1, 0) != 1) {
      return nullptr;
    }
  }
  return X509_NAME_entry_count(name.get()) > 0 ? std::move(name) : nullptr;
}

bool AddExtension(X509* certificate, int nid, void* value) {
  return X509_add1_ext_i2d(certificate, nid, value, 0, X509V3_ADD_APPEND) == 1;
}

// The four extensions, in this order, none critical.
bool AddExtensions(X509* certificate, const unsigned char* keyId, std::size_t keyIdLength, X509_NAME* issuer,
                   const ASN1_INTEGER* serial) {
  AsnStringPtr keyIdentifier(ASN1_OCTET_STRING_new());
  if (!keyIdentifier ||
      ASN1_OCTET_STRING_set(keyIdentifier.get(), keyId, static_cast<int>(keyIdLength)) != 1 ||
      !AddExtension(certificate, NID_subject_key_identifier, keyIdentifier.get())) {
    return false;
  }

  // One byte, no unused bits: digital signature, key encipherment, data
  // encipherment, key agreement.
  AsnStringPtr usage(ASN1_BIT_STRING_new());
  const unsigned char usageByte = 0xB8;
  if (!usage || ASN1_BIT_STRING_set(usage.get(), const_cast<unsigned char*>(&usageByte), 1) != 1) {
    return false;
  }
  usage->flags = (usage->flags & ~0x07L) | ASN1_STRING_FLAG_BITS_LEFT;
  if (!AddExtension(certificate, NID_key_usage, usage.get())) {
    return false;
  }

  BasicConstraintsPtr constraints(BASIC_CONSTRAINTS_new());
  if (!constraints) {
    return false;
  }
  constraints->ca = 0xFF;
  constraints->pathlen = ASN1_INTEGER_new();
  if (constraints->pathlen == nullptr || ASN1_INTEGER_set(constraints->pathlen, 1) != 1 ||
      !AddExtension(certificate, NID_basic_constraints, constraints.get())) {
    return false;
  }

  // The old authority key identifier (2.5.29.1): key id, issuer, serial.
  AuthorityKeyIdPtr authority(AUTHORITY_KEYID_new());
  GeneralNamePtr issuerName(GENERAL_NAME_new());
  if (!authority || !issuerName) {
    return false;
  }
  authority->keyid = ASN1_OCTET_STRING_dup(keyIdentifier.get());
  authority->serial = ASN1_INTEGER_dup(serial);
  authority->issuer = GENERAL_NAMES_new();
  X509_NAME* issuerCopy = X509_NAME_dup(issuer);
  if (authority->keyid == nullptr || authority->serial == nullptr || authority->issuer == nullptr ||
      issuerCopy == nullptr) {
    X509_NAME_free(issuerCopy);
    return false;
  }
  GENERAL_NAME_set0_value(issuerName.get(), GEN_DIRNAME, issuerCopy);
  if (sk_GENERAL_NAME_push(authority->issuer, issuerName.get()) <= 0) {
    return false;
  }
  (void)issuerName.release();  // owned by the stack now
  unsigned char* der = nullptr;
  const int derLength = i2d_AUTHORITY_KEYID(authority.get(), &der);
  if (derLength <= 0) {
    return false;
  }
  AsnStringPtr content(ASN1_OCTET_STRING_new());
  const bool set = content && ASN1_OCTET_STRING_set(content.get(), der, derLength) == 1;
  OPENSSL_free(der);
  ObjectPtr oldAuthorityKeyId(OBJ_txt2obj("2.5.29.1", 1));
  if (!set || !oldAuthorityKeyId) {
    return false;
  }
  ExtensionPtr extension(X509_EXTENSION_create_by_OBJ(nullptr, oldAuthorityKeyId.get(), 0, content.get()));
  return extension && X509_add_ext(certificate, extension.get(), -1) == 1;
}

// The default security policy, which the callback below defers to.
using SecurityCallback = int (*)(const SSL*, const SSL_CTX*, int, int, int, void*, void*);
SecurityCallback defaultSecurityCallback = nullptr;
int ownCertificateIndex = -1;

// Our self-made certificate is signed with SHA-1, which the library's security
// level refuses. The refusal is lifted for the signature of this context's own
// server certificate only; every other check (peer certificates, key sizes,
// protocol versions, ciphers) goes to the default policy unchanged.
int AllowOwnCertificateDigest(const SSL* ssl, const SSL_CTX* context, int operation, int bits, int nid,
                              void* other, void* extra) {
  if (operation == SSL_SECOP_CA_MD && other != nullptr) {
    const SSL_CTX* owner = context != nullptr ? context : (ssl != nullptr ? SSL_get_SSL_CTX(ssl) : nullptr);
    auto* own =
        owner == nullptr ? nullptr : static_cast<X509*>(SSL_CTX_get_ex_data(owner, ownCertificateIndex));
    if (own != nullptr && X509_cmp(static_cast<X509*>(other), own) == 0) {
      return 1;
    }
  }
  return defaultSecurityCallback(ssl, context, operation, bits, nid, other, extra);
}

void FreeOwnCertificate(void*, void* pointer, CRYPTO_EX_DATA*, int, long, void*) {
  X509_free(static_cast<X509*>(pointer));
}

void InitialiseSecurityPolicy() {
  static std::once_flag once;
  std::call_once(once, [] {
    ownCertificateIndex = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, FreeOwnCertificate);
    SSL_CTX* probe = SSL_CTX_new(TLS_server_method());
    if (probe != nullptr) {
      defaultSecurityCallback = SSL_CTX_get_security_callback(probe);
      SSL_CTX_free(probe);
    }
  });
}

// The whole profile is set here, none of it left to the library's defaults:
// a machine's OpenSSL configuration (its system_default section) applies to
// every new context, and one that narrows groups, versions or suites, or
// turns tickets off, would refuse clients or slow every handshake.
//
// TLS 1.2 suites: ECDHE key exchange (forward secrecy) with AEAD ciphers
// only. TLS 1.3 suites are all of that kind: the library's three, in its
// order.
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
constexpr const char* kTls13Suites =
    "TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256";
// Key exchange groups: the library's elliptic ones (the client's order
// decides among them); not its finite-field ones, which no client of ours
// needs and which cost the server many times more.
constexpr const char* kGroups = "X25519:P-256:P-384:X448:P-521";
// Signatures the server's certificate may make (RSA or ECDSA with SHA-2,
// EdDSA).
constexpr const char* kSignatureAlgorithms =
    "ECDSA+SHA256:ECDSA+SHA384:ECDSA+SHA512:ed25519:ed448:"
    "rsa_pss_rsae_sha256:rsa_pss_rsae_sha384:rsa_pss_rsae_sha512:"
    "rsa_pss_pss_sha256:rsa_pss_pss_sha384:rsa_pss_pss_sha512:"
    "RSA+SHA256:RSA+SHA384:RSA+SHA512";
// Debian's level: RSA keys of 2048 bits and more, SHA-1 refused (our own
// certificate's signature excepted, below).
constexpr int kSecurityLevel = 2;

// What a resumption ticket may be used for, in seconds. Ticket keys are
// replaced every kTicketKeySeconds and the previous one still opens
// tickets, so a ticket always outlives its lifetime's worth of rotation.
constexpr long kTicketLifetimeSeconds = 3600;
constexpr std::int64_t kTicketKeySeconds = 3600;

// Keys that seal resumption tickets: made at random in memory, never
// written anywhere, replaced on a timer. Shared by every context, so that
// a renewed certificate does not cost every client a full handshake.
class TicketKeys {
 public:
  struct Key {
    unsigned char name[16];
    unsigned char cipherKey[32];
    unsigned char macKey[32];
    std::int64_t made = 0;
  };

  // The key to seal with now; false when no random bytes could be had.
  bool Current(Key& out) {
    const std::lock_guard<std::mutex> guard(lock_);
    const std::int64_t now = Now();
    if (count_ == 0 || now - keys_[0].made >= kTicketKeySeconds || now < keys_[0].made) {
      Key fresh{};
      if (RAND_bytes(fresh.name, sizeof fresh.name) != 1 ||
          RAND_priv_bytes(fresh.cipherKey, sizeof fresh.cipherKey) != 1 ||
          RAND_priv_bytes(fresh.macKey, sizeof fresh.macKey) != 1) {
        return false;
      }
      fresh.made = now;
      OPENSSL_cleanse(&keys_[1], sizeof keys_[1]);
      keys_[1] = keys_[0];
      keys_[0] = fresh;
      OPENSSL_cleanse(&fresh, sizeof fresh);
      count_ = count_ == 0 ? 1 : 2;
    }
    out = keys_[0];
    return true;
  }

  // The key of that name while it may still open tickets; its position
  // (0 current, 1 previous) in which.
  bool Find(const unsigned char* name, Key& out, int& which) {
    const std::lock_guard<std::mutex> guard(lock_);
    const std::int64_t now = Now();
    for (int i = 0; i < count_; ++i) {
      if (CRYPTO_memcmp(keys_[i].name, name, sizeof keys_[i].name) == 0 &&
          now - keys_[i].made < 2 * kTicketKeySeconds && now >= keys_[i].made) {
        out = keys_[i];
        which = i;
        return true;
      }
    }
    return false;
  }

 private:
  static std::int64_t Now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  std::mutex lock_;
  Key keys_[2]{};
  int count_ = 0;
};

TicketKeys& TheTicketKeys() {
  static TicketKeys keys;
  return keys;
}

// The ticket cipher, fetched once: a built-in cipher object would be looked
// up again by name on every ticket.
const EVP_CIPHER* TicketCipher() {
  static EVP_CIPHER* const fetched = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
  return fetched != nullptr ? fetched : EVP_aes_256_cbc();
}

// Seals (enc 1) or opens (enc 0) a ticket: AES-256-CBC with HMAC-SHA256,
// the form the library uses for its own keys.
int TicketKeyCallback(SSL* ssl, unsigned char* name, unsigned char* iv, EVP_CIPHER_CTX* cipher,
                      EVP_MAC_CTX* mac, int enc) {
  TicketKeys::Key key{};
  int which = 0;
  if (enc == 1) {
    if (!TheTicketKeys().Current(key) || RAND_bytes(iv, EVP_CIPHER_get_iv_length(TicketCipher())) != 1) {
      return -1;
    }
    std::memcpy(name, key.name, sizeof key.name);
  } else if (!TheTicketKeys().Find(name, key, which)) {
    return 0;  // unknown or expired: a full handshake
  }
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_MAC_PARAM_KEY, key.macKey, sizeof key.macKey),
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
  const bool ready =
      (enc == 1 ? EVP_EncryptInit_ex(cipher, TicketCipher(), nullptr, key.cipherKey, iv)
                : EVP_DecryptInit_ex(cipher, TicketCipher(), nullptr, key.cipherKey, iv)) == 1 &&
      EVP_MAC_CTX_set_params(mac, params) == 1;
  OPENSSL_cleanse(&key, sizeof key);
  if (!ready) {
    return -1;
  }
  // A ticket under the previous key is renewed under the current one. A
  // TLS 1.3 ticket is renewed always: clients use each one once (RFC 8446
  // 4.6.1), and without a fresh one their next connection is a full
  // handshake.
  if (enc == 1) {
    return 1;
  }
  return which == 0 && SSL_version(ssl) < TLS1_3_VERSION ? 1 : 2;
}

// ALPN: HTTP/1.1 when the client offers it; never h2, which we do not speak.
// A client that offers neither goes on without ALPN.
int SelectProtocol(SSL*, const unsigned char** out, unsigned char* outLength, const unsigned char* offered,
                   unsigned int offeredLength, void*) {
  static const unsigned char kOwn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, outLength, kOwn, sizeof kOwn, offered, offeredLength) ==
      OPENSSL_NPN_NEGOTIATED) {
    *out = chosen;
    return SSL_TLSEXT_ERR_OK;
  }
  return SSL_TLSEXT_ERR_NOACK;
}

// The server context for a certificate and its key: TLS 1.3, and TLS 1.2
// with forward-secret AEAD suites only; HTTP/1.1 by ALPN; resumption by
// tickets under rotating in-memory keys; nothing of it taken from the
// machine's OpenSSL configuration.
std::shared_ptr<SSL_CTX> BuildServerContext(X509* certificate, EVP_PKEY* key) {
  InitialiseSecurityPolicy();
  if (defaultSecurityCallback == nullptr || ownCertificateIndex < 0) {
    return nullptr;
  }
  std::shared_ptr<SSL_CTX> context(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!context) {
    return nullptr;
  }
  SSL_CTX* raw = context.get();
  if (X509_up_ref(certificate) != 1) {
    return nullptr;
  }
  if (SSL_CTX_set_ex_data(raw, ownCertificateIndex, certificate) != 1) {
    X509_free(certificate);
    return nullptr;
  }
  SSL_CTX_set_security_callback(raw, AllowOwnCertificateDigest);
  SSL_CTX_set_security_level(raw, kSecurityLevel);
  // Renegotiation is refused: the channel has no use for it and it only
  // costs the server work. Tickets are on whatever the configuration said.
  SSL_CTX_set_options(raw, SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_clear_options(raw, SSL_OP_NO_TICKET);
  // A connection waiting for its next request holds no record buffers
  // (about 34 KB): most connections of a household are idle most of the time.
  SSL_CTX_set_mode(raw, SSL_MODE_RELEASE_BUFFERS);
  if (SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION) != 1 || SSL_CTX_set_max_proto_version(raw, 0) != 1 ||
      SSL_CTX_set_cipher_list(raw, kTls12Ciphers) != 1 || SSL_CTX_set_ciphersuites(raw, kTls13Suites) != 1 ||
      SSL_CTX_set1_groups_list(raw, kGroups) != 1 ||
      SSL_CTX_set1_sigalgs_list(raw, kSignatureAlgorithms) != 1 ||
      SSL_CTX_use_certificate(raw, certificate) != 1 || SSL_CTX_use_PrivateKey(raw, key) != 1 ||
      SSL_CTX_check_private_key(raw) != 1) {
    return nullptr;
  }
  SSL_CTX_set_alpn_select_cb(raw, SelectProtocol, nullptr);
  static const unsigned char kSessionContext[] = {'o', 'b', 'g', 'w'};
  if (SSL_CTX_set_session_id_context(raw, kSessionContext, sizeof kSessionContext) != 1 ||
      SSL_CTX_set_tlsext_ticket_key_evp_cb(raw, TicketKeyCallback) != 1) {
    return nullptr;
  }
  SSL_CTX_set_timeout(raw, kTicketLifetimeSeconds);
  // One ticket after each handshake, not the library's two: a client
  // resumes with one, and each ticket costs a session encoding, its sealing,
  // random bytes and a record (on a resumed handshake, a good part of its
  // work).
  if (SSL_CTX_set_num_tickets(raw, 1) != 1) {
    return nullptr;
  }
  // Tickets only: the server keeps no session of its own, so nothing grows
  // with the number of clients.
  SSL_CTX_set_session_cache_mode(raw, SSL_SESS_CACHE_OFF);
  return context;
}

bool Install(X509* certificate, EVP_PKEY* key, const std::string& container, const char* storeName) {
  CertStore store;
  if (!store.Open(storeName == nullptr ? "" : storeName, false)) {
    (void)std::printf("CertOpenStore failed with %x\n", static_cast<unsigned>(errno));
    return false;
  }
  if (!CreateKeyContainer(container, key)) {
    (void)std::printf("CryptAcquireContext failed with %x\n", static_cast<unsigned>(errno));
    return false;
  }
  if (!store.Add(certificate, container, nullptr)) {
    (void)std::printf("CertAddEncodedCertificateToStore failed with %x\n", static_cast<unsigned>(errno));
    (void)DeleteKeyContainer(container);
    return false;
  }
  (void)std::printf("Certificate created successfully and installed\n");
  return true;
}

}  // namespace

std::string CertificateNameFor(const std::string& fullName) {
  // The system's name buffer holds 15 characters with the terminator.
  if (fullName.empty() || fullName.size() > 14) {
    return "cncn";
  }
  return fullName;
}

std::string CertificateName() {
  static const std::string name = [] {
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') {
      return CertificateNameFor("");
    }
    std::string full = host;
    if (full.find('.') == std::string::npos) {
      addrinfo hints{};
      hints.ai_flags = AI_CANONNAME;
      addrinfo* found = nullptr;
      if (::getaddrinfo(host, nullptr, &hints, &found) == 0) {
        if (found != nullptr && found->ai_canonname != nullptr && found->ai_canonname[0] != '\0') {
          full = found->ai_canonname;
        }
        ::freeaddrinfo(found);
      }
    }
    return CertificateNameFor(full);
  }();
  return name;
}

// 29 February becomes 28 February (not 1 March), so that the validity never
// runs past the month a year on.
std::int64_t CertificateValidityEnd(std::int64_t start) {
  const time_t from = static_cast<time_t>(start);
  tm parts{};
  gmtime_r(&from, &parts);
  parts.tm_year += 1;
  if (parts.tm_mon == 1 && parts.tm_mday == 29) {
    parts.tm_mday = 28;
  }
  return timegm(&parts);
}

std::string CertificateSubject(const std::string& name) {
  std::string value = name;
  if (value.find_first_of(",;=\"+<>#\n") != std::string::npos || value.empty() || value.front() == ' ' ||
      value.back() == ' ') {
    value = "\"";
    for (char c : name) {
      value += c;
      if (c == '"') {
        value += '"';
      }
    }
    value += "\"";
  }
  std::string subject = kSubjectFormat;
  subject.replace(subject.find("%s"), 2, value);
  return subject;
}

std::uint32_t ServerCredentials::Acquire(const char* name) {
  MutexLock lock(certificateLock);
  if (!lock.Lock()) {
    return SEC_E_INTERNAL_ERROR;
  }
  // No name finds nothing, and a certificate made for it could never be
  // found again.
  if (name == nullptr || *name == '\0') {
    return SEC_E_NO_CREDENTIALS;
  }
  // Every connection asks; reading and parsing every file of the store each
  // time would cost more than the handshake. The store's folder changes when
  // a certificate is added, replaced or removed (by us, on renewal, or by an
  // operator), and the certificate's end is known: either sends us back to
  // the store.
  CredentialsCache& cache = Cache();
  struct timespec modified {};
  struct timespec changed {};
  if (cache.context && cache.name == name &&
      (cache.watched ? cache.watch.Unchanged(cache.directory)
                     : FolderStamp(cache.directory, modified, changed) &&
                           SameTime(modified, cache.modified) && SameTime(changed, cache.changed)) &&
      static_cast<std::int64_t>(std::time(nullptr)) <= cache.validUntil) {
    credentialsHandle_ = cache.context;
    return SEC_E_OK;
  }
  // Watched (or stamped) before the look-up, so that a change made during it
  // is seen at the next connection.
  if (certStore_.IsOpen() || certStore_.Open(kServerCertificateStore, false)) {
    cache.directory = certStore_.Directory();
  }
  const std::uint64_t token = cache.directory.empty() ? 0 : cache.watch.Arm(cache.directory);
  const bool stamped = token != 0 || FolderStamp(cache.directory, modified, changed);
  std::optional<StoredCertificate> found = FindCertificate(name);
  while (found && !IsCertificateCurrent(found->certificate.get())) {
    if (!certStore_.Remove(found->id)) {
      // Not deletable: look no further than the certificate made below.
      found.reset();
      break;
    }
    found = FindCertificate(name);
  }
  if (!found) {
    const std::string subject = CertificateSubject(name);
    if (CreateSelfSignedCertificate(subject.c_str(), kServerCertificateStore)) {
      found = FindCertificate(name);
    }
    if (!found) {
      return SEC_E_NO_CREDENTIALS;
    }
  }

  const std::string certificateKey = found->id + "/" + found->keyContainer;
  tm end{};
  const bool ends = ASN1_TIME_to_tm(X509_get0_notAfter(found->certificate.get()), &end) == 1;
  // A failed stamp, or a change during the look-up (our own renewal's
  // included), leaves no usable cache: the next connection looks again.
  cache.watched = token != 0;
  cache.name = stamped && ends && (token == 0 || cache.watch.Keep(cache.directory, token)) ? name : "";
  cache.modified = modified;
  cache.changed = changed;
  cache.validUntil = ends ? static_cast<std::int64_t>(timegm(&end)) : 0;
  if (cache.context && cache.certificateKey == certificateKey) {
    credentialsHandle_ = cache.context;
    return SEC_E_OK;
  }
  EvpPkeyPtr key = OpenKeyContainer(found->keyContainer);
  std::shared_ptr<SSL_CTX> context = key ? BuildServerContext(found->certificate.get(), key.get()) : nullptr;
  if (!context) {
    cache.name.clear();  // the cached context is of another certificate
    (void)std::printf("Server credentials for certificate %s cannot be built (error %x)\n", found->id.c_str(),
                      LastCryptoError());
    ERR_clear_error();
    return SEC_E_UNKNOWN_CREDENTIALS;
  }
  cache.certificateKey = certificateKey;
  cache.context = context;
  credentialsHandle_ = std::move(context);
  return SEC_E_OK;
}

std::optional<StoredCertificate> ServerCredentials::FindCertificate(const char* name) {
  if (name == nullptr || *name == '\0') {
    return std::nullopt;
  }
  if (!certStore_.IsOpen() && !certStore_.Open(kServerCertificateStore, false)) {
    return std::nullopt;
  }
  std::optional<StoredCertificate> found = certStore_.FindBySubject(name);
  if (!found) {
    certStore_.Close();
  }
  return found;
}

bool ServerCredentials::IsCertificateCurrent(X509* certificate) {
  tm end{};
  if (certificate == nullptr || ASN1_TIME_to_tm(X509_get0_notAfter(certificate), &end) != 1) {
    return false;
  }
  return std::time(nullptr) <= timegm(&end);
}

bool ServerCredentials::CreateSelfSignedCertificate(const char* subject, const char* storeName) {
  ERR_clear_error();
  const std::string container = NewKeyContainerName();
  if (container.empty()) {
    (void)std::printf("UuidCreate failed (%d)\n", static_cast<int>(LastCryptoError()));
    return false;
  }
  EvpPkeyPtr key(EVP_RSA_gen(kKeyBits));
  if (!key) {
    (void)std::printf("CryptGenKey failed with %x\n", LastCryptoError());
    return false;
  }

  // Eight random bytes, a positive number with a non-zero first byte, so that
  // the serial is always eight bytes long.
  unsigned char serialBytes[kSerialBytes];
  do {
    if (RAND_bytes(serialBytes, sizeof serialBytes) != 1) {
      (void)std::printf("CryptGenRandom failed with %x\n", LastCryptoError());
      return false;
    }
  } while (serialBytes[0] == 0);
  BignumPtr serialNumber(BN_bin2bn(serialBytes, sizeof serialBytes, nullptr));
  IntegerPtr serial(serialNumber ? BN_to_ASN1_INTEGER(serialNumber.get(), nullptr) : nullptr);
  if (!serial) {
    (void)std::printf("CryptGenRandom failed with %x\n", LastCryptoError());
    return false;
  }

  X509Ptr certificate(X509_new());
  const time_t now = std::time(nullptr);
  if (!certificate || X509_set_version(certificate.get(), X509_VERSION_3) != 1 ||
      X509_set_serialNumber(certificate.get(), serial.get()) != 1 ||
      ASN1_TIME_set(X509_getm_notBefore(certificate.get()), now) == nullptr ||
      ASN1_TIME_set(X509_getm_notAfter(certificate.get()),
                    static_cast<time_t>(CertificateValidityEnd(now))) == nullptr) {
    (void)std::printf("Unable to allocate memory for encoded certficate\n");
    return false;
  }

  // The key identifier: SHA-1 of the public key information as encoded.
  unsigned char* publicKeyInfo = nullptr;
  const int publicKeyInfoLength = i2d_PUBKEY(key.get(), &publicKeyInfo);
  if (publicKeyInfoLength <= 0 || X509_set_pubkey(certificate.get(), key.get()) != 1) {
    OPENSSL_free(publicKeyInfo);
    (void)std::printf("CryptExportPublicKeyInfo failed with %x\n", LastCryptoError());
    return false;
  }
  unsigned char keyId[EVP_MAX_MD_SIZE];
  unsigned int keyIdLength = 0;
  const bool hashed = EVP_Digest(publicKeyInfo, static_cast<std::size_t>(publicKeyInfoLength), keyId,
                                 &keyIdLength, EVP_sha1(), nullptr) == 1;
  OPENSSL_free(publicKeyInfo);
  if (!hashed) {
    (void)std::printf("CryptHashData failed with %x\n", LastCryptoError());
    return false;
  }

  NamePtr name = ParseSubject(subject);
  if (!name) {
    (void)std::printf("CertStrToName failed with %x\n", 0x80092023u);  // an invalid name string
    return false;
  }
  if (X509_set_subject_name(certificate.get(), name.get()) != 1 ||
      X509_set_issuer_name(certificate.get(), name.get()) != 1) {
    (void)std::printf("Unable to allocate memory for name blob\n");
    return false;
  }

  if (!AddExtensions(certificate.get(), keyId, keyIdLength, name.get(), serial.get())) {
    (void)std::printf("CryptEncodeObject failed with %x\n", LastCryptoError());
    return false;
  }
  if (X509_sign(certificate.get(), key.get(), EVP_sha1()) <= 0) {
    (void)std::printf("CryptSignAndEncodeCertificate failed with %x\n", LastCryptoError());
    return false;
  }
  return Install(certificate.get(), key.get(), container, storeName);
}

void ServerCredentials::ReleaseCredentials() {
  credentialsHandle_.reset();
  certStore_.Close();
}

}  // namespace obgw
