// The gateway's server certificate and the TLS server credentials built from
// it. The certificate lives in the service account's "My" store
// (platform/os/cert_store.h); when none with the certificate name in its
// subject is current, a self-signed one is created and installed there.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/os/cert_store.h"

struct ssl_ctx_st;

namespace obgw {

// Status codes of Acquire, as the connection reports them.
inline constexpr std::uint32_t SEC_E_OK = 0;
inline constexpr std::uint32_t SEC_E_INTERNAL_ERROR = 0x80090304;
inline constexpr std::uint32_t SEC_E_UNKNOWN_CREDENTIALS = 0x8009030D;
inline constexpr std::uint32_t SEC_E_NO_CREDENTIALS = 0x8009030E;

// The store the gateway's certificate is kept in.
inline constexpr const char* kServerCertificateStore = "My";

// The machine's fully qualified host name when it has 1 to 14 characters,
// else "cncn". Looked up once per process.
std::string CertificateName();
// The rule above applied to a given full name.
std::string CertificateNameFor(const std::string& fullName);
// "CN=<name>,OU=Lattice,O=Fernwick,L=Aldermoor,S=Westvale"; a name holding
// characters that the name syntax gives a meaning is quoted.
std::string CertificateSubject(const std::string& name);
// The end of validity of a certificate made at start: the same UTC date and
// time one year later, 29 February becoming 28 February.
std::int64_t CertificateValidityEnd(std::int64_t start);

class ServerCredentials {
 public:
  ServerCredentials() = default;
  ServerCredentials(const ServerCredentials&) = delete;
  ServerCredentials& operator=(const ServerCredentials&) = delete;
  virtual ~ServerCredentials() { ReleaseCredentials(); }

  // Finds (deleting expired ones) or creates the certificate for name and
  // makes the credentials of it. SEC_E_OK, SEC_E_NO_CREDENTIALS when no
  // certificate could be found or made, SEC_E_UNKNOWN_CREDENTIALS when the
  // certificate's key is missing or unusable, SEC_E_INTERNAL_ERROR when the
  // certificate lock cannot be taken. Serialised process-wide.
  std::uint32_t Acquire(const char* name);

  // The first certificate of the "My" store whose subject contains name in
  // any letter case; none for an absent or empty name.
  std::optional<StoredCertificate> FindCertificate(const char* name);
  // True while the certificate's validity has not ended; its start is not
  // looked at.
  static bool IsCertificateCurrent(X509* certificate);
  // Creates a key container and a self-signed certificate for the subject
  // text, and installs both in the store. Prints the failing step to
  // standard output.
  static bool CreateSelfSignedCertificate(const char* subject, const char* storeName);

  void ReleaseCredentials();

  // The server context of the acquired credentials, null before Acquire.
  ssl_ctx_st* CredentialsHandle() const { return credentialsHandle_.get(); }

 private:
  CertStore certStore_;
  // Shared with every channel that uses the same certificate.
  // Built with the library's default protocol versions from TLS 1.2 up.
  std::shared_ptr<ssl_ctx_st> credentialsHandle_;
};

}  // namespace obgw
