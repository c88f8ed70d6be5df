// Test PKI: keys and X.509 certificates made with libcrypto from short descriptions, and the standard test set.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/fixtures/temp_dir.h"

namespace test {

class TestCert;

enum class KeyType { kP256, kP384, kP521, kRsa2048 };
enum class Digest { kSha256, kSha384, kSha512, kSha1, kMd5 };  // MD5 and SHA-1 need RSA keys

// How a certificate names its issuer's key.
enum class KeyIdForm {
  kDefault,              // the issuer's key identifier, none when self-signed
  kAbsent,
  kMatching,             // the issuer's key identifier (or the own one when self-signed)
  kWrong,                // an identifier of no key
  kIssuerAndSerialOnly,  // authorityCertIssuer [1] and authorityCertSerialNumber [2] only
};

// Whether an extension is written and whether it is marked critical.
struct ExtOption {
  bool present = true;
  bool critical = false;
};

// An extension given as DER: the OID text and the contents of extnValue.
struct RawExtension {
  std::string oid;
  bool critical = false;
  std::string value;
};

// What a certificate should look like. Times are seconds from now. The first
// six fields make the usual server and CA certificates; the rest describe the
// unusual ones.
struct CertSpec {
  std::string commonName;
  std::vector<std::string> dnsNames;     // subjectAltName dNSName entries
  std::vector<std::string> ipAddresses;  // subjectAltName iPAddress entries (IPv4 or IPv6 text)
  int64_t notBefore = -3600;
  int64_t notAfter = 30 * 86400;
  bool isCa = false;

  KeyType keyType = KeyType::kP256;
  Digest digest = Digest::kSha256;
  int version = 3;                  // 1 writes no extensions
  const TestCert* keyOf = nullptr;  // use this certificate's key instead of a new one
  // Subject attributes (short name or dotted OID, value); empty means
  // O=Skerry Tests, CN=commonName.
  std::vector<std::pair<std::string, std::string>> subject{};
  std::string serialHex{};  // fixed serial magnitude in hex; empty: random

  ExtOption basicConstraints{true, true};
  int pathLength = -1;  // written for CAs when 0 or more
  ExtOption keyUsage{true, true};
  std::string keyUsageText{};  // OpenSSL names; empty: by isCa
  ExtOption extKeyUsage{true, false};
  std::string extKeyUsageText{};  // OpenSSL names; empty: serverAuth for leaves, none for CAs
  bool subjectKeyId = true;
  KeyIdForm authorityKeyId = KeyIdForm::kDefault;
  ExtOption subjectAltName{true, false};     // written when it has names
  std::vector<std::string> altNamesDer{};    // further GeneralName elements, as DER
  std::vector<std::string> caIssuersUrls{};  // authorityInfoAccess caIssuers entries
  std::vector<std::string> ocspUrls{};       // authorityInfoAccess OCSP entries
  bool aiaCritical = false;
  std::vector<std::string> crlUrls{};  // one distribution point per URL
  std::vector<RawExtension> extraExtensions{};
};

// A certificate with its private key.
class TestCert {
 public:
  TestCert() = default;
  TestCert(X509* cert, EVP_PKEY* key);

  X509* cert() const { return cert_.get(); }
  EVP_PKEY* key() const { return key_.get(); }
  std::string Der() const;
  std::string Pem() const;

 private:
  std::shared_ptr<X509> cert_;
  std::shared_ptr<EVP_PKEY> key_;
};

// Makes a certificate for `spec`, signed by `issuer`, or self-signed when
// issuer is null. Aborts the test program when OpenSSL fails.
TestCert MakeCertificate(const CertSpec& spec, const TestCert* issuer);

// A new key of the given type (the caller frees it).
EVP_PKEY* MakeKey(KeyType type);
const EVP_MD* DigestOf(Digest digest);

// PEM text ("CERTIFICATE") of DER bytes, 64 characters a line.
std::string PemOf(const std::string& der);

// The chain blob of the TLS layer: per certificate a 4-byte little-endian DER
// length and the DER bytes, in the given order.
std::string ChainBlob(std::initializer_list<const TestCert*> chain);
std::string ChainBlobOf(const std::vector<std::string>& ders);

// The standard set, made once per test program:
//   ca            the test CA ("Skerry Test CA")
//   intermediate  a CA issued by ca
//   server        for 127.0.0.1, ::1 and localhost, issued by ca
//   serverViaIntermediate  the same names, issued by intermediate
//   expired       server names, issued by ca, validity ended a day ago
//   wrongHost     for other.skerry.example only, issued by ca
//   selfSigned    server names, signed by its own key
//   otherCa       a CA that no trust store knows
//   unknownIssuer server names, issued by otherCa
struct TestPki {
  TestCert ca;
  TestCert intermediate;
  TestCert server;
  TestCert serverViaIntermediate;
  TestCert expired;
  TestCert wrongHost;
  TestCert selfSigned;
  TestCert otherCa;
  TestCert unknownIssuer;

  static const TestPki& Get();

  // A PEM file that holds only the test CA (for SSL_CERT_FILE and the like).
  const std::string& CaFile() const { return caFile_; }
  // An empty folder (for SSL_CERT_DIR, so that no system anchor takes part).
  const std::string& EmptyFolder() const { return emptyFolder_; }

 private:
  TestPki();
  TempDir folder_;
  std::string caFile_;
  std::string emptyFolder_;
};

}  // namespace test
