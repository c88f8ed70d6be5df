// Trust-list maker: certificate trust lists signed with libcrypto's CMS from short descriptions, and their broken variants.
#pragma once

#include <openssl/evp.h>

#include <string>
#include <vector>

#include "tests/support/pki/test_pki.h"

namespace test {

inline constexpr const char kTrustListContentType[] = "1.3.6.1.4.1.311.10.1";
inline constexpr const char kOidSha1[] = "1.3.14.3.2.26";
inline constexpr const char kOidSha256[] = "2.16.840.1.101.3.4.2.1";
inline constexpr const char kOidMd5[] = "1.2.840.113549.2.5";
inline constexpr const char kOidSha256WithRsa[] = "1.2.840.113549.1.1.11";

// The content of a list: the DER SEQUENCE that the signed data carries in its
// OCTET STRING. Optional elements are written when asked.
struct TrustListContent {
  std::string subjectAlgorithmOid = kOidSha256;
  std::vector<std::string> subjects;  // identifiers, in order
  bool withSubjects = true;           // false leaves the trustedSubjects element out
  bool withVersion = true;
  bool withListIdentifier = false;
  bool withSequenceNumber = true;
  bool withNextUpdate = true;
  bool withExtensions = false;
  std::string afterEverything;        // raw DER appended as the last element(s)
};

// The content SEQUENCE of `content`.
std::string TrustListContentDer(const TrustListContent& content);
// The [0] EXPLICIT { OCTET STRING { content } } element the list parser reads.
std::string TrustListContentWrapper(const TrustListContent& content);

// Digest of a certificate's DER with `md` (the list identifiers).
std::string Thumbprint(const TestCert& cert, const EVP_MD* md);
// Lower-case hex SHA-1 thumbprint: the name a trust list is stored under.
std::string ThumbprintHex(const TestCert& cert);

// A signed list. Every carried certificate (signer, trusted, others) gets a
// subject identifier with the subject algorithm, except the unlisted ones.
struct TrustListSpec {
  const TestCert* signer = nullptr;
  std::vector<const TestCert*> trusted;   // carried and listed
  std::vector<const TestCert*> unlisted;  // carried, without an identifier
  std::string subjectAlgorithmOid = kOidSha256;
  Digest digest = Digest::kSha256;        // signer's digest
  bool signedAttributes = true;
  bool includeSigner = true;
  bool dataContentType = false;           // eContentType (and its attribute) id-data
  const TestCert* secondSigner = nullptr; // a second SignerInfo after the first
  bool signerByKeyId = false;             // name the signer by subject key identifier
};

// The DER ContentInfo (signedData) of the list. Aborts when libcrypto fails.
std::string MakeTrustList(const TrustListSpec& spec);

// Broken variants of a made list:
// one byte of the list content changed (the signed attributes unchanged);
std::string TamperTrustListContent(const std::string& list);
// the SignerInfo's digestAlgorithm SHA-256 OID replaced by another OID of
// the same encoded length (sha256WithRSAEncryption);
std::string ReplaceSignerDigestOid(const std::string& list, const std::string& oid);
// the outer ContentInfo, the [0] wrappers and the SignedData re-encoded with
// indefinite lengths (BER);
std::string WithIndefiniteWrappers(const std::string& list);

}  // namespace test
