// Test PKI: keys and X.509 certificates made with libcrypto from short descriptions, and the standard test set.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace test {

// What a certificate should look like. Times are seconds from now.
struct CertSpec {
  std::string commonName;
  std::vector<std::string> dnsNames;     // subjectAltName dNSName entries
  std::vector<std::string> ipAddresses;  // subjectAltName iPAddress entries (IPv4 or IPv6 text)
  int64_t notBefore = -3600;
  int64_t notAfter = 30 * 86400;
  bool isCa = false;
};

// A certificate with its private key (EC P-256, signed with SHA-256).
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

// The chain blob of the TLS layer: per certificate a 4-byte little-endian DER
// length and the DER bytes, in the given order.
std::string ChainBlob(std::initializer_list<const TestCert*> chain);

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
