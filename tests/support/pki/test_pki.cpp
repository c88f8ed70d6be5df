// Test PKI: keys and X.509 certificates built with libcrypto from short descriptions, and the standard test set.
#include "tests/support/pki/test_pki.h"

#include <arpa/inet.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

#include "tests/support/pki/der_editor.h"

namespace test {
namespace {

// Every failure in this file ends here: the message goes to stderr and the process aborts, so no
// caller unwinds or frees what it had built.
[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "test PKI: %s failed\n", what);
  std::abort();
}

void Check(bool ok, const char* what) {
  if (!ok) Fail(what);
}

// Adds an extension made from OpenSSL's configuration text, marked critical
// as asked.
void AddConfExtension(X509* cert, X509V3_CTX* ctx, int nid, const std::string& value,
                      bool critical) {
  // The context carries the issuer and subject certificates, so configuration text that refers to
  // either can be resolved.
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str());
  Check(ext != nullptr, "extension");
  Check(X509_EXTENSION_set_critical(ext, critical ? 1 : 0) == 1, "critical flag");
  Check(X509_add_ext(cert, ext, -1) == 1, "adding an extension");
  X509_EXTENSION_free(ext);
}

// Adds an extension given as the DER contents of its extnValue.
void AddRawExtension(X509* cert, const std::string& oid, bool critical, const std::string& value) {
  // The second argument 1 makes OBJ_txt2obj accept only dotted numbers, never short or long names.
  ASN1_OBJECT* object = OBJ_txt2obj(oid.c_str(), 1);
  ASN1_OCTET_STRING* octets = ASN1_OCTET_STRING_new();
  Check(object != nullptr && octets != nullptr, "raw extension");
  Check(ASN1_OCTET_STRING_set(octets, reinterpret_cast<const unsigned char*>(value.data()),
                              static_cast<int>(value.size())) == 1,
        "raw extension value");
  // The value is wrapped as the extnValue OCTET STRING exactly as given, so malformed contents can
  // be written too.
  X509_EXTENSION* ext = X509_EXTENSION_create_by_OBJ(nullptr, object, critical ? 1 : 0, octets);
  Check(ext != nullptr && X509_add_ext(cert, ext, -1) == 1, "adding a raw extension");
  X509_EXTENSION_free(ext);
  ASN1_OCTET_STRING_free(octets);
  ASN1_OBJECT_free(object);
}

// SHA-1 of the subjectPublicKey bits: the usual key identifier.
std::string KeyIdentifierOf(X509* cert) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // X509_pubkey_digest hashes the certificate's public key, so the key must be set on the
  // certificate before this is called.
  Check(X509_pubkey_digest(cert, EVP_sha1(), digest, &size) == 1, "key identifier");
  return std::string(reinterpret_cast<char*>(digest), size);
}

std::string IpAddressOctets(const std::string& text) {
  unsigned char octets[16];
  // IPv4 text is tried first and gives 4 octets; otherwise it must parse as IPv6 and gives 16, so
  // "::1" yields 16 octets; anything else aborts.
  if (inet_pton(AF_INET, text.c_str(), octets) == 1) {
    return std::string(reinterpret_cast<char*>(octets), 4);
  }
  Check(inet_pton(AF_INET6, text.c_str(), octets) == 1, "IP address text");
  return std::string(reinterpret_cast<char*>(octets), 16);
}

std::string AltNamesDer(const CertSpec& spec) {
  std::vector<std::string> names;
  // GeneralName tags: 0x82 is dNSName and 0x87 iPAddress; raw entries are appended after them
  // unchanged, in that order.
  for (const std::string& dns : spec.dnsNames) names.push_back(der::Tlv(0x82, dns));
  for (const std::string& ip : spec.ipAddresses) names.push_back(der::Tlv(0x87, IpAddressOctets(ip)));
  for (const std::string& raw : spec.altNamesDer) names.push_back(raw);
  // An empty result tells AddExtensions to leave out subjectAltName even when it is marked
  // present.
  if (names.empty()) return {};
  return der::Seq(names);
}

void AddName(X509_NAME* name, const std::string& field, const std::string& value) {
  // Location -1 appends the attribute, and set 0 puts it in its own new RDN.
  Check(X509_NAME_add_entry_by_txt(name, field.c_str(), MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(value.data()),
                                   static_cast<int>(value.size()), -1,
                                   0) == 1,
        "subject attribute");
}

void SetSerial(X509* cert, const std::string& serialHex) {
  BIGNUM* bn = nullptr;
  // An empty text asks for a random 16-byte serial.
  if (serialHex.empty()) {
    unsigned char serial[16];
    Check(RAND_bytes(serial, sizeof(serial)) == 1, "serial");
    // Clearing the top bit keeps the DER INTEGER positive, and setting the low bit makes the first
    // byte nonzero so the number keeps all 16 bytes: 0xFF becomes 0x7F, and 0x00 becomes 0x01.
    serial[0] &= 0x7f;  // positive
    serial[0] |= 0x01;  // and of full length
    bn = BN_bin2bn(serial, sizeof(serial), nullptr);
  } else {
    Check(BN_hex2bn(&bn, serialHex.c_str()) != 0, "serial text");
  }
  Check(bn != nullptr && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert)) != nullptr, "serial");
  BN_free(bn);
}

void AddExtensions(const CertSpec& spec, X509* cert, X509* issuerCert, bool selfSigned) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuerCert, cert, nullptr, nullptr, 0);

  if (spec.basicConstraints.present) {
    std::string text = spec.isCa ? "CA:TRUE" : "CA:FALSE";
    // pathlen is written only for a CA, and only when it is not negative.
    if (spec.isCa && spec.pathLength >= 0) text += ",pathlen:" + std::to_string(spec.pathLength);
    AddConfExtension(cert, &ctx, NID_basic_constraints, text, spec.basicConstraints.critical);
  }
  if (spec.keyUsage.present) {
    std::string text = spec.keyUsageText;
    // An empty usage text picks a default from isCa.
    if (text.empty()) text = spec.isCa ? "keyCertSign,cRLSign,digitalSignature" : "digitalSignature";
    AddConfExtension(cert, &ctx, NID_key_usage, text, spec.keyUsage.critical);
  }
  std::string eku = spec.extKeyUsageText;
  // Only a non-CA gets serverAuth by default, so a CA with no text gets no extended key usage
  // extension even when it is marked present.
  if (eku.empty() && !spec.isCa) eku = "serverAuth";
  if (spec.extKeyUsage.present && !eku.empty()) {
    AddConfExtension(cert, &ctx, NID_ext_key_usage, eku, spec.extKeyUsage.critical);
  }
  if (spec.subjectKeyId) {
    // The subject key identifier uses this certificate's own key, which MakeCertificate has
    // already set.
    AddRawExtension(cert, "2.5.29.14", false, der::OctetString(KeyIdentifierOf(cert)));
  }

  KeyIdForm aki = spec.authorityKeyId;
  // The default leaves out the authority key identifier on a self-signed certificate and matches
  // the issuer's key otherwise.
  if (aki == KeyIdForm::kDefault) aki = selfSigned ? KeyIdForm::kAbsent : KeyIdForm::kMatching;
  if (aki == KeyIdForm::kMatching) {
    AddRawExtension(cert, "2.5.29.35", false,
                    der::Seq({der::Tlv(0x80, KeyIdentifierOf(issuerCert))}));
  } else if (aki == KeyIdForm::kWrong) {
    AddRawExtension(cert, "2.5.29.35", false,
                    der::Seq({der::Tlv(0x80, std::string(20, '\x5A'))}));
  } else if (aki == KeyIdForm::kIssuerAndSerialOnly) {
    unsigned char* name = nullptr;
    const int nameSize = i2d_X509_NAME(X509_get_issuer_name(cert), &name);
    Check(nameSize > 0, "issuer name");
    const std::string directoryName =
        der::Tlv(0xA4, std::string(reinterpret_cast<char*>(name), static_cast<size_t>(nameSize)));
    OPENSSL_free(name);
    AddRawExtension(cert, "2.5.29.35", false,
                    der::Seq({der::Tlv(0xA1, directoryName), der::Tlv(0x82, "\x01")}));
  }

  const std::string altNames = AltNamesDer(spec);
  if (spec.subjectAltName.present && !altNames.empty()) {
    AddRawExtension(cert, "2.5.29.17", spec.subjectAltName.critical, altNames);
  }
  if (!spec.caIssuersUrls.empty() || !spec.ocspUrls.empty()) {
    std::vector<std::string> entries;
    for (const std::string& url : spec.ocspUrls) {
      // Each AccessDescription is an access method OID (OCSP .48.1, caIssuers .48.2) with a URI
      // [6]; OCSP entries always come first.
      entries.push_back(der::Seq({der::Oid("1.3.6.1.5.5.7.48.1"), der::Tlv(0x86, url)}));
    }
    for (const std::string& url : spec.caIssuersUrls) {
      entries.push_back(der::Seq({der::Oid("1.3.6.1.5.5.7.48.2"), der::Tlv(0x86, url)}));
    }
    AddRawExtension(cert, "1.3.6.1.5.5.7.1.1", spec.aiaCritical, der::Seq(entries));
  }
  if (!spec.crlUrls.empty()) {
    std::vector<std::string> points;
    for (const std::string& url : spec.crlUrls) {
      // DistributionPoint { distributionPoint [0] { fullName [0] { URI } } }
      points.push_back(der::Seq({der::Tlv(0xA0, der::Tlv(0xA0, der::Tlv(0x86, url)))}));
    }
    AddRawExtension(cert, "2.5.29.31", false, der::Seq(points));
  }
  // Extra extensions are added last, after every generated one, so a test can add a duplicate of
  // one of them.
  for (const RawExtension& raw : spec.extraExtensions) {
    AddRawExtension(cert, raw.oid, raw.critical, raw.value);
  }
}

}  // namespace

EVP_PKEY* MakeKey(KeyType type) {
  EVP_PKEY* key = nullptr;
  switch (type) {
    // EVP_EC_gen and EVP_RSA_gen both return null on failure, which aborts below.
    case KeyType::kP256: key = EVP_EC_gen("P-256"); break;
    case KeyType::kP384: key = EVP_EC_gen("P-384"); break;
    case KeyType::kP521: key = EVP_EC_gen("P-521"); break;
    case KeyType::kRsa2048: key = EVP_RSA_gen(2048); break;
  }
  Check(key != nullptr, "key generation");
  return key;
}

const EVP_MD* DigestOf(Digest digest) {
  switch (digest) {
    case Digest::kSha256: return EVP_sha256();
    case Digest::kSha384: return EVP_sha384();
    case Digest::kSha512: return EVP_sha512();
    case Digest::kSha1: return EVP_sha1();
    case Digest::kMd5: return EVP_md5();
  }
  // Reached only for a value outside the enum's named cases.
  return EVP_sha256();
}

// Takes ownership of both pointers; they are freed with X509_free and EVP_PKEY_free.
TestCert::TestCert(X509* cert, EVP_PKEY* key) : cert_(cert, X509_free), key_(key, EVP_PKEY_free) {}

std::string TestCert::Der() const {
  unsigned char* out = nullptr;
  // With a null output pointer, i2d_X509 allocates the buffer, which is freed after copying.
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
  // The memory BIO's data has no terminating NUL, so it is copied by length before the BIO is
  // freed.
  long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(n));
  BIO_free(bio);
  return pem;
}

TestCert MakeCertificate(const CertSpec& spec, const TestCert* issuer) {
  EVP_PKEY* key = nullptr;
  if (spec.keyOf != nullptr) {
    // The up-ref balances the free done by the new TestCert, so both certificates can own the same
    // key.
    key = spec.keyOf->key();
    Check(EVP_PKEY_up_ref(key) == 1, "sharing a key");
  } else {
    key = MakeKey(spec.keyType);
  }
  X509* cert = X509_new();
  Check(cert != nullptr, "X509_new");
  Check(spec.version == 1 || spec.version == 3, "version choice");
  // The field holds the version minus one: version 3 is written as 2.
  Check(X509_set_version(cert, spec.version - 1) == 1, "version");
  SetSerial(cert, spec.serialHex);

  // Both validity times are offsets in seconds from now, so negative values lie in the past.
  Check(X509_gmtime_adj(X509_getm_notBefore(cert), static_cast<long>(spec.notBefore)) != nullptr,
        "notBefore");
  Check(X509_gmtime_adj(X509_getm_notAfter(cert), static_cast<long>(spec.notAfter)) != nullptr,
        "notAfter");

  X509_NAME* name = X509_get_subject_name(cert);
  if (spec.subject.empty()) {
    AddName(name, "O", "Skerry Tests");
    AddName(name, "CN", spec.commonName);
  } else {
    for (const auto& [field, value] : spec.subject) AddName(name, field, value);
  }
  // With no issuer the certificate is self-signed: its own name becomes the issuer and its own key
  // signs it.
  X509* issuerCert = issuer != nullptr ? issuer->cert() : cert;
  EVP_PKEY* issuerKey = issuer != nullptr ? issuer->key() : key;
  Check(X509_set_issuer_name(cert, X509_get_subject_name(issuerCert)) == 1, "issuer");
  // The public key must be set before the extensions, since the key identifiers are digests of it.
  Check(X509_set_pubkey(cert, key) == 1, "public key");

  if (spec.version == 3) AddExtensions(spec, cert, issuerCert, issuer == nullptr);

  // Signing comes last because the signature covers every field and extension set above.
  Check(X509_sign(cert, issuerKey, DigestOf(spec.digest)) > 0, "signing");
  return TestCert(cert, key);
}

std::string PemOf(const std::string& der) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string body;
  // Base64 of each 3-byte group; a short last group is padded with '='. For example, a 4-byte
  // input gives 8 characters, the last two '='.
  for (size_t i = 0; i < der.size(); i += 3) {
    uint32_t v = static_cast<uint8_t>(der[i]) << 16;
    if (i + 1 < der.size()) v |= static_cast<uint8_t>(der[i + 1]) << 8;
    if (i + 2 < der.size()) v |= static_cast<uint8_t>(der[i + 2]);
    body.push_back(alphabet[(v >> 18) & 63]);
    body.push_back(alphabet[(v >> 12) & 63]);
    body.push_back(i + 1 < der.size() ? alphabet[(v >> 6) & 63] : '=');
    body.push_back(i + 2 < der.size() ? alphabet[v & 63] : '=');
  }
  std::string pem = "-----BEGIN CERTIFICATE-----\n";
  // The body is split into 64-character lines.
  for (size_t i = 0; i < body.size(); i += 64) pem += body.substr(i, 64) + "\n";
  return pem + "-----END CERTIFICATE-----\n";
}

std::string ChainBlobOf(const std::vector<std::string>& ders) {
  std::string blob;
  for (const std::string& der : ders) {
    uint32_t n = static_cast<uint32_t>(der.size());
    // Each certificate is prefixed with its length in 4 little-endian bytes: a 300-byte DER is
    // written as 2C 01 00 00.
    for (int i = 0; i < 4; ++i) blob.push_back(static_cast<char>(n >> (8 * i)));
    blob += der;
  }
  return blob;
}

std::string ChainBlob(std::initializer_list<const TestCert*> chain) {
  std::vector<std::string> ders;
  // Certificates are written in the order given; a null pointer in the list is not checked.
  for (const TestCert* cert : chain) ders.push_back(cert->Der());
  return ChainBlobOf(ders);
}

TestPki::TestPki() {
  CertSpec serverNames;
  serverNames.commonName = "127.0.0.1";
  serverNames.dnsNames = {"localhost"};
  serverNames.ipAddresses = {"127.0.0.1", "::1"};

  // The CA is made first because the intermediate and most server certificates are signed by it.
  ca = MakeCertificate({"Skerry Test CA", {}, {}, -3600, 3650 * 86400, true}, nullptr);
  intermediate =
      MakeCertificate({"Skerry Test Intermediate", {}, {}, -3600, 3650 * 86400, true}, &ca);
  server = MakeCertificate(serverNames, &ca);
  serverViaIntermediate = MakeCertificate(serverNames, &intermediate);

  // A copy of the server names, with a validity period that ended one day ago.
  CertSpec expiredSpec = serverNames;
  expiredSpec.notBefore = -30 * 86400;
  expiredSpec.notAfter = -86400;
  expired = MakeCertificate(expiredSpec, &ca);

  wrongHost = MakeCertificate({"other.skerry.example", {"other.skerry.example"}, {}}, &ca);
  selfSigned = MakeCertificate(serverNames, nullptr);
  otherCa = MakeCertificate({"Unknown Test CA", {}, {}, -3600, 3650 * 86400, true}, nullptr);
  // Same names as the server, but signed by a CA that is not in the written CA file.
  unknownIssuer = MakeCertificate(serverNames, &otherCa);

  caFile_ = folder_ / "test-ca.pem";
  WriteFile(caFile_, ca.Pem());
  emptyFolder_ = folder_ / "no-certificates";
  // mkdir fails if the folder already exists, which aborts.
  Check(mkdir(emptyFolder_.c_str(), 0755) == 0, "creating the empty folder");
}

const TestPki& TestPki::Get() {
  // Destroyed at exit after OpenSSL's own clean-up was registered, so it runs first.
  static const TestPki pki;
  return pki;
}

}  // namespace test
