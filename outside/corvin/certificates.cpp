// The server's own certificate: a new key, a self-signed certificate and a
// certificate sign request for an authority, and the check for the signed
// certificate the administrator installs.
//
//   PRIVATE/SERVER.PEM   certificate and key (what server sessions load), 0640
//   SSL.CSR              the sign request, with the challenge password, 0640
//   SSL.CA               the certificate signed by an authority (placed by hand)
// SSL.CSR and SSL.CA lie in the program-data directory.
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "outside/corvin/corvin.h"
#include "outside/corvin/tls_contexts.h"
#include "outside/halden/halden.h"

namespace {

// Builds the server's key, certificate and sign request in memory with OpenSSL, then puts them on
// disk. sslGenerateCertificate uses one key and one subject name for both the request and the
// self-signed certificate, turns each into PEM text, and writes the files last.
// sslSignedCertExists goes the other way: it reads an installed certificate and the key from disk
// and compares them. The two share no state in memory, so the files carry everything from one call
// to the next.
constexpr int kKeyBits = 2048;
constexpr long kValidDays = 825;

// Makes the free function part of the type, so the pointers below carry no deleter of their own.
// Free must return void, which is why BioPtr takes BIO_free_all: BIO_free returns an int and would
// not match.
template <typename T, void (*Free)(T*)>
struct Freer {
  void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Freer<X509, X509_free>>;
using RequestPtr = std::unique_ptr<X509_REQ, Freer<X509_REQ, X509_REQ_free>>;
using NamePtr = std::unique_ptr<X509_NAME, Freer<X509_NAME, X509_NAME_free>>;
using BioPtr = std::unique_ptr<BIO, Freer<BIO, BIO_free_all>>;

// The name is appended without a separator, so the directory must already end in one.
std::string ProgramDataPath(const char* name) {
  return HaldenDirectory(GetProgramDataDirectory) + name;
}

bool AddEntry(X509_NAME* name, const char* field, const char* value) {
  // An empty field is left out of the subject and counts as success; false means OpenSSL refused
  // the value, as it does a country code that is not two characters long.
  if (!value || !*value) return true;
  return X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                                    reinterpret_cast<const unsigned char*>(value), -1, -1, 0) == 1;
}

// The PEM text of what `write` puts into a memory BIO.
template <typename Write>
std::string Pem(Write write) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || !write(bio.get())) return std::string();
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &data);
  // BIO_get_mem_data only points into the BIO's own memory, so the text is copied before `bio`
  // frees it. An empty string stands for failure.
  return length > 0 ? std::string(data, static_cast<size_t>(length)) : std::string();
}

// Written whole under a temporary name with `mode`, then renamed.
bool WriteFileWithMode(const std::string& path, const std::string& text, mode_t mode) {
  const std::string temp = path + ".TMP";
  // The umask can narrow the mode given to open, 0640 becoming 0600 under 077, and a leftover
  // temporary file keeps its old mode; fchmod then sets the exact bits in both cases.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  ::fchmod(fd, mode);
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  ok = ::fsync(fd) == 0 && ok;
  ::close(fd);
  if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
    ::unlink(temp.c_str());
    return false;
  }
  return true;
}

KeyPtr ReadServerKey() {
  FILE* f = std::fopen(ServerFilePath().c_str(), "rb");
  if (!f) return nullptr;
  // The PEM reader passes over the certificate that stands before the key in the file.
  KeyPtr key(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr));
  std::fclose(f);
  return key;
}

}  // namespace

extern "C" {

int sslSignedCertExists() {
  FILE* f = std::fopen(ProgramDataPath("SSL.CA").c_str(), "rb");
  if (!f) return 0;
  CertPtr cert(PEM_read_X509(f, nullptr, nullptr, nullptr));
  std::fclose(f);
  if (!cert) return 0;
  // Signed by someone else, for our own key.
  KeyPtr key = ReadServerKey();
  // Compares the public halves. Generating again makes a new key, so an SSL.CA signed for the
  // earlier one stops counting.
  if (!key || X509_check_private_key(cert.get(), key.get()) != 1) return 0;
  // A certificate that passes as its own issuer is self-signed, so X509_V_OK gives 0 here.
  return X509_check_issued(cert.get(), cert.get()) == X509_V_OK ? 0 : 1;
}

int sslGenerateCertificate(const char* country, const char* state, const char* city,
                           const char* company, const char* department, const char* host,
                           const char* email, const char* password) {
  if (!host || !*host) return 0;
  KeyPtr key(EVP_RSA_gen(kKeyBits));
  if (!key) return 0;
  NamePtr subject(X509_NAME_new());
  if (!subject || !AddEntry(subject.get(), "C", country) || !AddEntry(subject.get(), "ST", state) ||
      !AddEntry(subject.get(), "L", city) || !AddEntry(subject.get(), "O", company) ||
      !AddEntry(subject.get(), "OU", department) || !AddEntry(subject.get(), "CN", host) ||
      !AddEntry(subject.get(), "emailAddress", email)) {
    return 0;
  }

  RequestPtr request(X509_REQ_new());
  if (!request || X509_REQ_set_version(request.get(), 0) != 1 ||
      X509_REQ_set_subject_name(request.get(), subject.get()) != 1 ||
      X509_REQ_set_pubkey(request.get(), key.get()) != 1) {
    return 0;
  }
  // The attribute has to be added before signing, as the request's signature covers it.
  if (password && *password &&
      X509_REQ_add1_attr_by_NID(request.get(), NID_pkcs9_challengePassword, MBSTRING_UTF8,
                                reinterpret_cast<const unsigned char*>(password), -1) != 1) {
    return 0;
  }
  if (X509_REQ_sign(request.get(), key.get(), EVP_sha256()) <= 0) return 0;

  CertPtr cert(X509_new());
  // Version numbers count from zero: 2 means X.509 v3, which the extensions below require.
  if (!cert || X509_set_version(cert.get(), 2) != 1) return 0;
  unsigned char serial[16];
  std::FILE* random = std::fopen("/dev/urandom", "rb");
  if (!random || std::fread(serial, 1, sizeof serial, random) != sizeof serial) {
    if (random) std::fclose(random);
    return 0;
  }
  std::fclose(random);
  // Clearing the top bit, so that 0xFF becomes 0x7F, keeps the serial within 16 encoded bytes; DER
  // would otherwise put a zero byte in front to keep it positive.
  serial[0] &= 0x7F;
  BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
  const bool serialSet = number && BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert.get()));
  BN_free(number);
  if (!serialSet) return 0;
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), kValidDays * 24 * 3600);
  X509_set_subject_name(cert.get(), subject.get());
  // Issuer equals subject, which makes the certificate self-signed.
  X509_set_issuer_name(cert.get(), subject.get());
  X509_set_pubkey(cert.get(), key.get());
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, cert.get(), cert.get(), nullptr, nullptr, 0);
  // Held in a named string because the loop keeps only its c_str().
  const std::string altName = std::string("DNS:") + host;
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, altName.c_str()},
                            std::pair{NID_basic_constraints, "critical,CA:FALSE"},
                            std::pair{NID_ext_key_usage, "serverAuth"}}) {
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    if (!extension) return 0;
    X509_add_ext(cert.get(), extension, -1);
    // X509_add_ext stores a copy, so this one is freed on each round.
    X509_EXTENSION_free(extension);
  }
  // Signing comes after the last change to the certificate, since the signature covers the
  // extensions too.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) return 0;

  const std::string requestPem =
      Pem([&](BIO* bio) { return PEM_write_bio_X509_REQ(bio, request.get()) == 1; });
  // Without a cipher the key is written unencrypted, which server sessions need.
  const std::string serverPem = Pem([&](BIO* bio) {
    return PEM_write_bio_X509(bio, cert.get()) == 1 &&
           PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
  });
  // Both texts are complete before a file is touched, so a failure up to here leaves the installed
  // files as they were.
  if (requestPem.empty() || serverPem.empty()) return 0;
  // The key, and the request with its challenge password in clear, are
  // readable by the services' group, never by others.
  if (!WriteFileWithMode(ServerFilePath(), serverPem, 0640)) return 0;
  if (!WriteFileWithMode(ProgramDataPath("SSL.CSR"), requestPem, 0640)) return 0;
  return 1;
}

}  // extern "C"
