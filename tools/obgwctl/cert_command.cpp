// obgwctl cert: the gateway's server certificates in the "My" store.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "platform/os/cert_store.h"
#include "platform/os/system_root.h"
#include "tls/server_credentials.h"
#include "tools/obgwctl/commands.h"

namespace obgw::ctl {
namespace {

// Lists, imports and removes the server certificates of one store, together with the key
// containers that hold their private keys. RunCertCommand picks the action by name and argument
// count; each action opens the store itself through OpenStore and returns the exit status. An
// entry refers to its key by container name, so Import creates the container before the entry, and
// Remove deletes the entry before the container. SubjectHasName serves both the mark in the list
// and the warning after an import.
void PrintCertUsage(FILE* out) {
  (void)std::fprintf(out,
                     "Usage: obgwctl cert COMMAND\n"
                     "\n"
                     "The gateway's server certificates, kept in $OBGW_SYSROOT/certstore/My/.\n"
                     "The gateway serves the latest added certificate whose subject contains this\n"
                     "computer's certificate name and that has not expired; when there is none it\n"
                     "makes a self-signed one.\n"
                     "\n"
                     "Commands:\n"
                     "  list              the certificates, '*' marking the one the gateway uses\n"
                     "  name              this computer's certificate name\n"
                     "  import CERT KEY   add a certificate (PEM or DER) and its private key (PEM or DER)\n"
                     "  remove ID         delete a certificate (ID or a unique start of it) and its key\n");
}

// Lets unique_ptr release a BIO, which for BIO_new_file also closes the file, on each return path
// of the readers below.
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// The result is in UTC, as the list's headings say. The null test matters because ASN1_TIME_to_tm
// takes a null time to mean the current time; an absent or unreadable time shows as "?".
std::string TimeText(const ASN1_TIME* time) {
  tm parts{};
  if (time == nullptr || ASN1_TIME_to_tm(time, &parts) != 1) {
    return "?";
  }
  char text[32];
  if (std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts) == 0) {
    return "?";
  }
  return text;
}

// Lower-cases ASCII letters in copies of both texts and looks for the name anywhere in the
// subject, so "Den-PC" is found in a subject holding "den-pc.local".
bool SubjectHasName(X509* certificate, const std::string& name) {
  std::string subject = SubjectText(X509_get_subject_name(certificate));
  std::string wanted = name;
  for (std::string* text : {&subject, &wanted}) {
    for (char& c : *text) {
      if (c >= 'A' && c <= 'Z') {
        c = static_cast<char>(c - 'A' + 'a');
      }
    }
  }
  // An empty name has to be refused explicitly, because find("") succeeds at position 0 and would
  // match every subject.
  return !wanted.empty() && subject.find(wanted) != std::string::npos;
}

// Tries PEM first, then DER from the start of the same file. Null means that the file could not be
// opened or held neither form; the caller cannot tell which.
X509Ptr ReadCertificate(const char* path) {
  BioPtr file(BIO_new_file(path, "rb"));
  if (!file) {
    return nullptr;
  }
  X509Ptr certificate(PEM_read_bio_X509(file.get(), nullptr, nullptr, nullptr));
  // The PEM attempt has consumed the file, so it is rewound before the DER attempt. A file BIO
  // returns 0 from BIO_reset on success, unlike most other BIO kinds, which return 1.
  if (!certificate && BIO_reset(file.get()) == 0) {
    certificate.reset(d2i_X509_bio(file.get(), nullptr));
  }
  return certificate;
}

// Works like ReadCertificate. With no password callback given, OpenSSL's default one asks on the
// terminal when a PEM key is encrypted.
EvpPkeyPtr ReadKey(const char* path) {
  BioPtr file(BIO_new_file(path, "rb"));
  if (!file) {
    return nullptr;
  }
  EvpPkeyPtr key(PEM_read_bio_PrivateKey(file.get(), nullptr, nullptr, nullptr));
  if (!key && BIO_reset(file.get()) == 0) {
    key.reset(d2i_PrivateKey_bio(file.get(), nullptr));
  }
  return key;
}

// Prints an error only when it was asked to create the store. Without create the callers choose
// the meaning: List reports no certificates and succeeds, Remove fails.
bool OpenStore(CertStore& store, bool create) {
  if (store.Open(kServerCertificateStore, !create)) {
    return true;
  }
  if (create) {
    (void)std::fprintf(stderr, "obgwctl cert: cannot open the certificate store under %s\n",
                       SystemRoot().c_str());
  }
  return false;
}

int List() {
  CertStore store;
  if (!OpenStore(store, false)) {
    (void)std::printf("no certificates\n");
    return 0;
  }
  const std::string name = CertificateName();
  bool marked = false;
  const auto certificates = store.Certificates();
  if (certificates.empty()) {
    (void)std::printf("no certificates\n");
    return 0;
  }
  (void)std::printf("  %-40s  %-19s  %-19s  %-7s  %s\n", "ID", "NOT BEFORE (UTC)", "NOT AFTER (UTC)", "STATE",
                    "SUBJECT");
  for (const StoredCertificate& entry : certificates) {
    X509* certificate = entry.certificate.get();
    const bool current = ServerCredentials::IsCertificateCurrent(certificate);
    // Only the first entry that is both current and matching gets the star, so the mark depends on
    // the order in which store.Certificates() returns the entries.
    const bool used = !marked && current && SubjectHasName(certificate, name);
    marked = marked || used;
    (void)std::printf("%c %-40s  %-19s  %-19s  %-7s  %s\n", used ? '*' : ' ', entry.id.c_str(),
                      TimeText(X509_get0_notBefore(certificate)).c_str(),
                      TimeText(X509_get0_notAfter(certificate)).c_str(), current ? "current" : "expired",
                      SubjectText(X509_get_subject_name(certificate)).c_str());
    (void)std::printf("  %-40s  key container: %s\n", "",
                      entry.keyContainer.empty() ? "(none)" : entry.keyContainer.c_str());
  }
  if (!marked) {
    (void)std::printf("No certificate matches the certificate name '%s': the gateway will make one.\n",
                      name.c_str());
  }
  return 0;
}

// Both files are read and matched before the store is opened for creation, so bad input changes
// nothing on disk.
int Import(const char* certificatePath, const char* keyPath) {
  X509Ptr certificate = ReadCertificate(certificatePath);
  if (!certificate) {
    (void)std::fprintf(stderr, "obgwctl cert: %s holds no certificate\n", certificatePath);
    return 1;
  }
  EvpPkeyPtr key = ReadKey(keyPath);
  if (!key) {
    (void)std::fprintf(stderr, "obgwctl cert: %s holds no readable private key\n", keyPath);
    return 1;
  }
  // Compares the certificate's public key with that of the private key, which catches two files
  // that are each valid but do not form a pair.
  if (X509_check_private_key(certificate.get(), key.get()) != 1) {
    (void)std::fprintf(stderr, "obgwctl cert: the key in %s does not belong to the certificate\n", keyPath);
    return 1;
  }
  // A DER file is read only after a failed PEM attempt, which leaves errors in OpenSSL's queue
  // although the import is going well.
  ERR_clear_error();
  CertStore store;
  if (!OpenStore(store, true)) {
    return 1;
  }
  // The container comes first because store.Add records its name in the entry. If Add then fails,
  // the container is deleted again so that no key is left without a certificate.
  const std::string container = NewKeyContainerName();
  if (container.empty() || !CreateKeyContainer(container, key.get())) {
    (void)std::fprintf(stderr, "obgwctl cert: cannot create a key container under %s\n",
                       SystemRoot().c_str());
    return 1;
  }
  std::string id;
  if (!store.Add(certificate.get(), container, &id)) {
    (void)DeleteKeyContainer(container);
    (void)std::fprintf(stderr, "obgwctl cert: cannot add the certificate to %s\n", store.Directory().c_str());
    return 1;
  }
  (void)std::printf("imported %s\n", id.c_str());
  const std::string name = CertificateName();
  // From here on the import has succeeded: a name that does not match or an expired certificate
  // only prints a warning, and the status stays 0.
  if (!SubjectHasName(certificate.get(), name)) {
    (void)std::printf(
        "warning: the subject does not contain the certificate name '%s'; the gateway will not use it\n",
        name.c_str());
  }
  if (!ServerCredentials::IsCertificateCurrent(certificate.get())) {
    (void)std::printf("warning: the certificate has expired; the gateway will delete it\n");
  }
  return 0;
}

int Remove(const char* id) {
  CertStore store;
  if (!OpenStore(store, false)) {
    (void)std::fprintf(stderr, "obgwctl cert: no certificate store\n");
    return 1;
  }
  // The ID may be shortened, but a start that fits no single certificate finds nothing, so nothing
  // is removed on an ambiguous ID.
  const auto found = store.FindById(id);
  if (!found) {
    (void)std::fprintf(stderr, "obgwctl cert: no single certificate has an ID starting with '%s'\n", id);
    return 1;
  }
  if (!store.Remove(found->id)) {
    (void)std::fprintf(stderr, "obgwctl cert: cannot remove %s\n", found->id.c_str());
    return 1;
  }
  (void)std::printf("removed %s\n", found->id.c_str());
  // The key goes too, unless another entry still names its container.
  if (!found->keyContainer.empty()) {
    bool shared = false;
    // The list is read again after the removal, so the removed entry does not count as a user of
    // its own container.
    for (const StoredCertificate& entry : store.Certificates()) {
      shared = shared || entry.keyContainer == found->keyContainer;
    }
    if (!shared && DeleteKeyContainer(found->keyContainer)) {
      (void)std::printf("removed key container %s\n", found->keyContainer.c_str());
    }
  }
  return 0;
}

}  // namespace

// argv[0] is the subcommand, not the program, and argc counts it: "import CERT KEY" has argc 3. A
// known command with the wrong number of arguments falls through to the usage text and status 2.
int RunCertCommand(int argc, char** argv) {
  if (argc < 1) {
    PrintCertUsage(stderr);
    return 2;
  }
  const std::string command = argv[0];
  if (command == "--help" || command == "-h" || command == "help") {
    PrintCertUsage(stdout);
    return 0;
  }
  if (command == "list" && argc == 1) {
    return List();
  }
  if (command == "name" && argc == 1) {
    (void)std::printf("%s\n", CertificateName().c_str());
    return 0;
  }
  if (command == "import" && argc == 3) {
    return Import(argv[1], argv[2]);
  }
  if (command == "remove" && argc == 2) {
    return Remove(argv[1]);
  }
  PrintCertUsage(stderr);
  return 2;
}

}  // namespace obgw::ctl
