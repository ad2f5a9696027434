// The service account's certificate stores and key containers, kept as files
// under $OBGW_SYSROOT/certstore/:
//   <store>/<ID>.pem   one certificate per file: a few "Name: value" lines
//                      (key container, order of addition), then the PEM block
//   keys/<container>.key   the private key of a container, PKCS#8 PEM, mode 0600
// The ID of a certificate is the upper-case hex SHA-1 of its DER form.
// Entries are written to a temporary file and renamed into place, so readers
// never see half an entry; writers of several processes are serialised by a
// lock file in the store folder.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace obgw {

struct X509Free {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
struct EvpPkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;

struct StoredCertificate {
  std::string id;
  // The key container named by the entry; empty when the entry names none.
  std::string keyContainer;
  // Order of addition: a later addition has a higher number.
  std::uint64_t sequence = 0;
  X509Ptr certificate;
};

class CertStore {
 public:
  CertStore() = default;
  CertStore(const CertStore&) = delete;
  CertStore& operator=(const CertStore&) = delete;
  virtual ~CertStore() = default;

  // Opens the store of that name (letters, digits, '-' and '_'), creating its
  // folder unless openExistingOnly. False when the name is not allowed or the
  // folder cannot be made.
  bool Open(const std::string& name, bool openExistingOnly);
  void Close() { directory_.clear(); }
  bool IsOpen() const { return !directory_.empty(); }
  const std::string& Directory() const { return directory_; }

  // Every readable certificate, the latest addition first (so an operator's
  // certificate added after the gateway made its own is found before it).
  std::vector<StoredCertificate> Certificates() const;
  // The first certificate, in the order above, whose subject text (see
  // SubjectText) contains text in any ASCII letter case. An empty text finds
  // nothing.
  std::optional<StoredCertificate> FindBySubject(const std::string& text) const;
  // The certificate whose ID equals id or starts with it (any letter case);
  // none when no entry or several entries match.
  std::optional<StoredCertificate> FindById(const std::string& id) const;
  // Adds the certificate with its key container, replacing an entry of the
  // same certificate (which then counts as the latest addition). *id receives
  // the entry's ID when given.
  bool Add(X509* certificate, const std::string& keyContainer, std::string* id);
  // Deletes the entry of that exact ID; its key container stays.
  bool Remove(const std::string& id);

 private:
  std::string directory_;
};

// "CN=host, OU=..., ST=..." in the certificate's order, values as UTF-8: the
// text that FindBySubject searches.
std::string SubjectText(const X509_NAME* name);
// Upper-case hex SHA-1 of the DER form; empty on failure.
std::string CertificateId(X509* certificate);

// A new container name: a random (version 4) UUID in its lower-case text form.
std::string NewKeyContainerName();
// Container names are UUID-like: hex digits and '-', 1 to 64 characters.
bool IsKeyContainerName(const std::string& name);
// Creates the container with this key; fails when it already exists.
bool CreateKeyContainer(const std::string& name, EVP_PKEY* key);
EvpPkeyPtr OpenKeyContainer(const std::string& name);
bool DeleteKeyContainer(const std::string& name);
std::string KeyContainerPath(const std::string& name);

}  // namespace obgw
