// Trust-list maker: the list content as DER, CMS signing through libcrypto, and the broken variants tests need.
#include "tests/support/pki/trust_list_maker.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "tests/support/pki/der_editor.h"

namespace test {
namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "trust-list maker: %s failed\n", what);
  std::abort();
}

void Check(bool ok, const char* what) {
  if (!ok) Fail(what);
}

// Builds UTCTime text for now plus `seconds`, taken in UTC through gmtime_r. The 13 characters of
// YYMMDDHHMMSSZ and the terminator fit the 16-byte buffer. For example, -3600 gives the time one
// hour ago.
std::string UtcTimeFromNow(int64_t seconds) {
  const time_t at = std::time(nullptr) + seconds;
  struct tm parts {};
  gmtime_r(&at, &parts);
  char text[16];
  std::strftime(text, sizeof text, "%y%m%d%H%M%SZ", &parts);
  return der::UtcTime(text);
}

// With no_name set to 1, OBJ_txt2obj takes only dotted numeric text. An OID that names no digest
// libcrypto knows yields null, and MakeTrustList rejects that.
const EVP_MD* MdOfOid(const std::string& oid) {
  ASN1_OBJECT* object = OBJ_txt2obj(oid.c_str(), 1);
  Check(object != nullptr, "subject algorithm OID");
  const EVP_MD* md = EVP_get_digestbyobj(object);
  ASN1_OBJECT_free(object);
  return md;
}

// Adds a SignerInfo for `signer` to the unfinished CMS structure.
void AddSigner(CMS_ContentInfo* cms, const TestCert& signer, const TrustListSpec& spec,
               bool includeCertificate) {
  // CMS_BINARY keeps the content bytes as they are, and CMS_NOSMIMECAP leaves out the
  // SMIMECapabilities attribute. The other flags drop all signed attributes, leave the signer's
  // certificate out of the certificates set, or name the signer by subject key identifier instead
  // of by issuer and serial.
  unsigned int flags = CMS_BINARY | CMS_NOSMIMECAP;
  if (!spec.signedAttributes) flags |= CMS_NOATTR;
  if (!includeCertificate) flags |= CMS_NOCERTS;
  if (spec.signerByKeyId) flags |= CMS_USE_KEYID;
  Check(CMS_add1_signer(cms, signer.cert(), signer.key(), DigestOf(spec.digest), flags) != nullptr,
        "adding a signer");
}

// Re-encodes the element at the end of `path` with the indefinite length form.
void MakeIndefinite(der::Node& root, std::initializer_list<int> path) {
  der::Node& node = root.At(path);
  std::string contents;
  for (const der::Node& child : node.children) contents += child.Encode();
  // The node becomes one tag byte, 0x80 as the indefinite length, the children's encodings, then
  // the two zero bytes of end-of-contents. For example, 30 82 01 23 ... becomes 30 80 ... 00 00.
  node.raw = std::string(1, static_cast<char>(node.tag)) + '\x80' + contents + std::string(2, '\0');
  node.isRaw = true;
}

// DER sorts the members of the signerInfos SET by their encoding; put the
// SignerInfo of `first` in front so that tests know which one comes first.
std::string SignerFirst(const std::string& list, const TestCert& first) {
  der::Node root = der::Parse(list);
  // Child 1 of the ContentInfo is the [0] wrapper, and its child 0 is the SignedData, whose last
  // element is the signerInfos SET.
  der::Node& signedData = root.At({1, 0});
  der::Node& signers = signedData.children.back();
  unsigned char* serial = nullptr;
  // The whole serial INTEGER is encoded, tag and length included, so it can be compared byte for
  // byte with each SignerInfo's encoded serial.
  const int n = i2d_ASN1_INTEGER(X509_get_serialNumber(first.cert()), &serial);
  Check(n > 0, "signer serial");
  const std::string serialDer(reinterpret_cast<char*>(serial), static_cast<size_t>(n));
  OPENSSL_free(serial);
  for (size_t i = 0; i < signers.children.size(); ++i) {
    // Child 1 of a SignerInfo is its sid, and child 1 of an issuerAndSerialNumber is the serial.
    // Moving a SignerInfo leaves every signature valid, because no signature covers the
    // signerInfos SET.
    if (signers.children[i].At({1, 1}).Encode() == serialDer) {
      std::swap(signers.children[0], signers.children[i]);
      return root.Encode();
    }
  }
  // No SignerInfo carries the serial of `first`, so the program aborts.
  Fail("finding the first signer");
}

}  // namespace

std::string TrustListContentDer(const TrustListContent& content) {
  std::vector<std::string> elements;
  // The elements follow a fixed order: version, subject usage, list identifier, sequence number,
  // thisUpdate, nextUpdate, subject algorithm, subjects, extensions. The with* flags drop optional
  // ones and keep the rest in that order.
  if (content.withVersion) elements.push_back(der::Integer(1));
  // Subject usage: one purpose OID (server authentication).
  elements.push_back(der::Seq({der::Oid("1.3.6.1.5.5.7.3.1")}));
  if (content.withListIdentifier) elements.push_back(der::OctetString("skerry test list"));
  // TamperTrustListContent looks for this INTEGER 7 directly before the thisUpdate UTCTime tag,
  // and aborts when the list has no sequence number.
  if (content.withSequenceNumber) elements.push_back(der::Integer(7));
  elements.push_back(UtcTimeFromNow(-3600));
  if (content.withNextUpdate) elements.push_back(UtcTimeFromNow(30 * 86400));
  // The algorithm identifier carries NULL parameters (05 00).
  elements.push_back(der::Seq({der::Oid(content.subjectAlgorithmOid), der::Tlv(0x05, "")}));
  if (content.withSubjects) {
    std::vector<std::string> subjects;
    for (const std::string& id : content.subjects) {
      // An identifier with one attribute set, as issuers of such lists write them.
      subjects.push_back(der::Seq({der::OctetString(id),
                                   der::Set({der::Seq({der::Oid("1.3.6.1.4.1.311.10.11.20"),
                                                       der::Set({der::OctetString(id)})})})}));
    }
    elements.push_back(der::Seq(subjects));
  }
  if (content.withExtensions) {
    elements.push_back(der::Tlv(0xA0, der::Seq({der::Extension("1.3.6.1.4.1.311.10.11.9", false,
                                                               der::Tlv(0x05, ""))})));
  }
  // The bytes are appended unparsed, so they may hold several elements or malformed DER.
  if (!content.afterEverything.empty()) elements.push_back(content.afterEverything);
  return der::Seq(elements);
}

std::string TrustListContentWrapper(const TrustListContent& content) {
  return der::Tlv(0xA0, der::OctetString(TrustListContentDer(content)));
}

std::string Thumbprint(const TestCert& cert, const EVP_MD* md) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  Check(X509_digest(cert.cert(), md, digest, &size) == 1, "thumbprint");
  // `size` is the digest length, for example 32 bytes for SHA-256, or 20 for SHA-1, which
  // ThumbprintHex shows as 40 hex characters.
  return std::string(reinterpret_cast<char*>(digest), size);
}

std::string ThumbprintHex(const TestCert& cert) { return der::ToHex(Thumbprint(cert, EVP_sha1())); }

std::string MakeTrustList(const TrustListSpec& spec) {
  Check(spec.signer != nullptr, "a signer");
  // The same OID is written into the content and used to hash every carried certificate.
  const EVP_MD* subjectMd = MdOfOid(spec.subjectAlgorithmOid);
  Check(subjectMd != nullptr, "subject algorithm");

  TrustListContent content;
  content.subjectAlgorithmOid = spec.subjectAlgorithmOid;
  std::vector<const TestCert*> carried;
  if (spec.includeSigner) carried.push_back(spec.signer);
  for (const TestCert* cert : spec.trusted) carried.push_back(cert);
  // Identifiers follow carried order: the signer first when it is included, then the trusted
  // certificates as given. Unlisted certificates get none.
  for (const TestCert* cert : carried) content.subjects.push_back(Thumbprint(*cert, subjectMd));
  const std::string body = TrustListContentDer(content);

  BIO* in = BIO_new_mem_buf(body.data(), static_cast<int>(body.size()));
  Check(in != nullptr, "content buffer");
  // CMS_PARTIAL yields an empty SignedData. The content type, signers and certificates are then
  // set before CMS_final hashes the content and signs it.
  CMS_ContentInfo* cms = CMS_sign(nullptr, nullptr, nullptr, nullptr, CMS_PARTIAL | CMS_BINARY);
  Check(cms != nullptr, "CMS_sign");
  // The type is set before CMS_final, so that eContentType and, with signed attributes, the
  // contentType attribute name the trust list instead of id-data.
  if (!spec.dataContentType) {
    ASN1_OBJECT* type = OBJ_txt2obj(kTrustListContentType, 1);
    Check(type != nullptr && CMS_set1_eContentType(cms, type) == 1, "content type");
    ASN1_OBJECT_free(type);
  }
  AddSigner(cms, *spec.signer, spec, spec.includeSigner);
  // A second signer always carries its certificate, whatever includeSigner says.
  if (spec.secondSigner != nullptr) AddSigner(cms, *spec.secondSigner, spec, true);
  for (const TestCert* cert : spec.trusted) Check(CMS_add1_cert(cms, cert->cert()) == 1, "a certificate");
  for (const TestCert* cert : spec.unlisted) Check(CMS_add1_cert(cms, cert->cert()) == 1, "a certificate");
  // CMS_final reads `body` through the memory BIO, embeds it as eContent and computes each
  // signature. The BIO only views `body`, which outlives it.
  Check(CMS_final(cms, in, nullptr, CMS_BINARY) == 1, "CMS_final");

  unsigned char* out = nullptr;
  const int n = i2d_CMS_ContentInfo(cms, &out);
  Check(n > 0, "encoding the list");
  std::string der(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  OPENSSL_free(out);
  CMS_ContentInfo_free(cms);
  BIO_free(in);
  if (spec.secondSigner != nullptr) der = SignerFirst(der, *spec.signer);
  return der;
}

std::string TamperTrustListContent(const std::string& list) {
  // The sequence number INTEGER 7 of the content: 02 01 07.
  const std::string marker = der::Hex("02 01 07 17");
  const size_t at = list.find(marker);
  Check(at != std::string::npos, "finding the list content");
  std::string changed = list;
  changed[at + 2] = 8;
  return changed;
}

std::string ReplaceSignerDigestOid(const std::string& list, const std::string& oid) {
  const std::string from = der::Oid(kOidSha256);
  const std::string to = der::Oid(oid);
  // An equal size keeps every enclosing length valid. SHA-256 and sha256WithRSAEncryption both
  // encode as 06 09 and nine bytes.
  Check(from.size() == to.size(), "an OID of the same length");
  // The SignerInfo comes last; its digestAlgorithm is the last occurrence.
  const size_t at = list.rfind(from);
  Check(at != std::string::npos, "finding the signer's digest");
  std::string changed = list;
  changed.replace(at, from.size(), to);
  return changed;
}

std::string WithIndefiniteWrappers(const std::string& list) {
  der::Node root = der::Parse(list);
  // Innermost first: each parent is then written from its re-encoded children.
  MakeIndefinite(root, {1, 0, 2, 1});  // eContent [0]
  MakeIndefinite(root, {1, 0, 2});     // encapContentInfo
  MakeIndefinite(root, {1, 0});        // SignedData
  MakeIndefinite(root, {1});           // content [0]
  MakeIndefinite(root, {});            // ContentInfo
  return root.Encode();
}

}  // namespace test
