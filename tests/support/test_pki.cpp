// Test PKI: EC P-256 keys and X.509 v3 certificates built with libcrypto, and the standard test set.
#include "tests/support/test_pki.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

namespace test {
namespace {

// Every OpenSSL failure ends the program, so the helpers return plain values with no error path.
[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "test PKI: %s failed\n", what);
  std::abort();
}

void Check(bool ok, const char* what) {
  if (!ok) Fail(what);
}

// The caller owns the returned key; MakeCertificate hands it to TestCert.
EVP_PKEY* MakeKey() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  Check(key != nullptr, "EC key generation");
  return key;
}

void AddExtension(X509* cert, X509V3_CTX* ctx, int nid, const std::string& value) {
  // X509_add_ext stores its own copy of the extension, so the one made here is freed after adding.
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str());
  Check(ext != nullptr, "extension");
  Check(X509_add_ext(cert, ext, -1) == 1, "adding an extension");
  X509_EXTENSION_free(ext);
}

std::string AltNames(const CertSpec& spec) {
  std::string names;
  for (const std::string& dns : spec.dnsNames) names += (names.empty() ? "" : ",") + ("DNS:" + dns);
  for (const std::string& ip : spec.ipAddresses) names += (names.empty() ? "" : ",") + ("IP:" + ip);
  return names;
}

}  // namespace

// shared_ptr with OpenSSL's free functions as deleters lets TestCert copies share one certificate
// and key, freed with the last copy.
TestCert::TestCert(X509* cert, EVP_PKEY* key) : cert_(cert, X509_free), key_(key, EVP_PKEY_free) {}

std::string TestCert::Der() const {
  unsigned char* out = nullptr;
  // With a null target pointer, i2d_X509 allocates the buffer itself, which is released with
  // OPENSSL_free after copying.
  int n = i2d_X509(cert_.get(), &out);
  Check(n > 0, "DER encoding");
  std::string der(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  OPENSSL_free(out);
  return der;
}

std::string TestCert::Pem() const {
  BIO* bio = BIO_new(BIO_s_mem());
  Check(bio != nullptr && PEM_write_bio_X509(bio, cert_.get()) == 1, "PEM encoding");
  char* data = nullptr;
  // A memory BIO's data is not NUL-terminated, so the returned length is used, and the text is
  // copied before BIO_free releases it.
  long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(n));
  BIO_free(bio);
  return pem;
}

TestCert MakeCertificate(const CertSpec& spec, const TestCert* issuer) {
  EVP_PKEY* key = MakeKey();
  X509* cert = X509_new();
  Check(cert != nullptr, "X509_new");
  // Version value 2 encodes X.509 v3, which the extensions below need.
  Check(X509_set_version(cert, 2) == 1, "version");

  unsigned char serial[16];
  Check(RAND_bytes(serial, sizeof(serial)) == 1, "serial");
  // Clearing the top bit keeps the DER INTEGER positive; 16 random bytes make equal serials among
  // the test certificates unlikely.
  serial[0] &= 0x7f;  // positive
  BIGNUM* bn = BN_bin2bn(serial, sizeof(serial), nullptr);
  Check(bn != nullptr && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert)) != nullptr, "serial");
  BN_free(bn);

  // Offsets are seconds from now: notBefore -3600 makes the certificate valid from an hour ago.
  Check(X509_gmtime_adj(X509_getm_notBefore(cert), static_cast<long>(spec.notBefore)) != nullptr,
        "notBefore");
  Check(X509_gmtime_adj(X509_getm_notAfter(cert), static_cast<long>(spec.notAfter)) != nullptr,
        "notAfter");

  X509_NAME* name = X509_get_subject_name(cert);
  Check(X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("Skerry Tests"), -1, -1,
                                   0) == 1,
        "subject");
  Check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(spec.commonName.c_str()),
                                   -1, -1, 0) == 1,
        "subject");
  // For a self-signed certificate the issuer name is its own subject, set just above, and the
  // signing key is its own key.
  X509* issuerCert = issuer != nullptr ? issuer->cert() : cert;
  EVP_PKEY* issuerKey = issuer != nullptr ? issuer->key() : key;
  Check(X509_set_issuer_name(cert, X509_get_subject_name(issuerCert)) == 1, "issuer");
  Check(X509_set_pubkey(cert, key) == 1, "public key");

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context names issuer and subject so that "hash" and "keyid:always" can derive key
  // identifiers; the subject's public key is already set for the hash.
  X509V3_set_ctx(&ctx, issuerCert, cert, nullptr, nullptr, 0);
  if (spec.isCa) {
    AddExtension(cert, &ctx, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(cert, &ctx, NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature");
  } else {
    AddExtension(cert, &ctx, NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(cert, &ctx, NID_key_usage, "critical,digitalSignature");
    AddExtension(cert, &ctx, NID_ext_key_usage, "serverAuth");
  }
  AddExtension(cert, &ctx, NID_subject_key_identifier, "hash");
  // Only issued certificates get an authority key identifier; every issuer made here carries a
  // subject key identifier for it to copy.
  if (issuer != nullptr) AddExtension(cert, &ctx, NID_authority_key_identifier, "keyid:always");
  std::string altNames = AltNames(spec);
  if (!altNames.empty()) AddExtension(cert, &ctx, NID_subject_alt_name, altNames);

  // Signing comes last, because anything changed in the certificate afterwards would not be
  // covered by the signature.
  Check(X509_sign(cert, issuerKey, EVP_sha256()) > 0, "signing");
  return TestCert(cert, key);
}

std::string ChainBlob(std::initializer_list<const TestCert*> chain) {
  std::string blob;
  for (const TestCert* cert : chain) {
    std::string der = cert->Der();
    uint32_t n = static_cast<uint32_t>(der.size());
    // The length goes out lowest byte first: a 418-byte DER gives A2 01 00 00 before the bytes.
    for (int i = 0; i < 4; ++i) blob.push_back(static_cast<char>(n >> (8 * i)));
    blob += der;
  }
  return blob;
}

TestPki::TestPki() {
  CertSpec serverNames;
  serverNames.commonName = "127.0.0.1";
  serverNames.dnsNames = {"localhost"};
  serverNames.ipAddresses = {"127.0.0.1", "::1"};

  // The fields follow CertSpec's order (name, DNS names, IP addresses, notBefore, notAfter, isCa),
  // so each CA is valid from an hour ago for 3650 days.
  ca = MakeCertificate({"Skerry Test CA", {}, {}, -3600, 3650 * 86400, true}, nullptr);
  intermediate =
      MakeCertificate({"Skerry Test Intermediate", {}, {}, -3600, 3650 * 86400, true}, &ca);
  server = MakeCertificate(serverNames, &ca);
  serverViaIntermediate = MakeCertificate(serverNames, &intermediate);

  CertSpec expiredSpec = serverNames;
  expiredSpec.notBefore = -30 * 86400;
  expiredSpec.notAfter = -86400;
  expired = MakeCertificate(expiredSpec, &ca);

  // wrongHost keeps the default times, an hour ago to 30 days ahead.
  wrongHost = MakeCertificate({"other.skerry.example", {"other.skerry.example"}, {}}, &ca);
  selfSigned = MakeCertificate(serverNames, nullptr);
  otherCa = MakeCertificate({"Unknown Test CA", {}, {}, -3600, 3650 * 86400, true}, nullptr);
  unknownIssuer = MakeCertificate(serverNames, &otherCa);

  caFile_ = folder_ / "test-ca.pem";
  WriteFile(caFile_, ca.Pem());
  emptyFolder_ = folder_ / "no-certificates";
  // mkdir fails on an existing folder, which cannot happen in the fresh TempDir.
  Check(mkdir(emptyFolder_.c_str(), 0755) == 0, "creating the empty folder");
}

const TestPki& TestPki::Get() {
  // Destroyed at exit after OpenSSL's own clean-up was registered, so it runs first.
  static const TestPki pki;
  // The set is built on the first call only, so a test program that never calls Get makes no keys.
  return pki;
}

}  // namespace test
