// The default server-certificate check: the chain must lead to a trusted root of the system and the leaf must name the host.
#include "common/net/tls/ssl_host_check.h"

#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "common/crypto/asn1/asn1.h"
#include "common/crypto/bytes/byte_cursor.h"
#include "common/net/tls/ssl_stream.h"
#include "common/platform/os/os_socket.h"
#include "common/platform/text/strings.h"

namespace {

using Shared::Library::OpenSSL::OpenSSLFunctionTable;

// Single-byte DER identifiers that the parser compares against. ReadElement reads exactly one tag
// byte, so each element is identified by that byte alone.
constexpr uint8_t kTagSequence = 0x30;
constexpr uint8_t kTagSet = 0x31;
constexpr uint8_t kTagOid = 0x06;
constexpr uint8_t kTagBoolean = 0x01;
constexpr uint8_t kTagOctetString = 0x04;
constexpr uint8_t kTagVersion = 0xA0;
constexpr uint8_t kTagExtensions = 0xA3;
constexpr uint8_t kTagDnsName = 0x82;
constexpr uint8_t kTagIpAddress = 0x87;
// OID contents without tag or length. Equals compares them against the contents of an OID element
// byte for byte and requires equal length.
constexpr uint8_t kOidSubjectAltName[] = {0x55, 0x1D, 0x11};
constexpr uint8_t kOidCommonName[] = {0x55, 0x04, 0x03};
constexpr uint8_t kOidExtendedKeyUsage[] = {0x55, 0x1D, 0x25};
constexpr uint8_t kOidAnyExtendedKeyUsage[] = {0x55, 0x1D, 0x25, 0x00};
constexpr uint8_t kOidServerAuth[] = {0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x01};

// Reads one definite-length element; false when it is malformed or passes the end.
bool ReadElement(ByteCursor* cursor, uint8_t* tag, ByteCursor* contents) {
  // Reads the tag byte, then the DER length; ReadDerLength reports the value and how many length
  // octets it used. Those octets are skipped and the contents become a sub-cursor. The outer
  // cursor then moves past the contents, so on success it sits at the next sibling. Indefinite
  // lengths are refused.
  if (!cursor->ReadU8(tag)) return false;
  int64_t length = 0;
  int64_t octets = 0;
  int indefinite = 0;
  if (ReadDerLength(cursor->Current(), static_cast<int64_t>(cursor->Remaining()), &length, &octets,
                    &indefinite) == 0 ||
      indefinite != 0 || !cursor->Skip(static_cast<size_t>(octets))) {
    return false;
  }
  if (!cursor->Sub(static_cast<size_t>(length), contents)) return false;
  return cursor->Skip(static_cast<size_t>(length));
}

// The cursor has already moved past the element even when the tag is not the wanted one.
bool Expect(ByteCursor* cursor, uint8_t wanted, ByteCursor* contents) {
  uint8_t tag = 0;
  return ReadElement(cursor, &tag, contents) && tag == wanted;
}

bool Equals(const ByteCursor& contents, const uint8_t* bytes, size_t n) {
  return contents.Remaining() == n && std::memcmp(contents.Current(), bytes, n) == 0;
}

// What the leaf names.
struct LeafNames {
  // Set when a subjectAltName extension decodes, even with no DNS or IP entries. From then on, the
  // subject's common names are no longer consulted for DNS hosts.
  bool hasAltNames = false;
  std::vector<std::string> dnsNames;
  std::vector<std::string> ipAddresses;  // raw 4 or 16 bytes
  // Every common-name value of the subject, in order, whatever its string type.
  std::vector<std::string> commonNames;
  // Extended key usage: whether the extension is there, and whether it
  // allows a TLS server (serverAuth or anyExtendedKeyUsage).
  bool hasKeyPurposes = false;
  bool serverPurpose = false;
};

// Parses the extended key usage contents as one SEQUENCE of OIDs with nothing after it; an entry
// that is not an OID fails the whole certificate. The extension is marked present before the
// entries are read, so an empty sequence means present but without a server purpose.
bool ReadKeyPurposes(ByteCursor value, LeafNames* names) {
  ByteCursor list;
  if (!Expect(&value, kTagSequence, &list) || !value.AtEnd()) return false;
  names->hasKeyPurposes = true;
  while (!list.AtEnd()) {
    ByteCursor oid;
    if (!Expect(&list, kTagOid, &oid)) return false;
    if (Equals(oid, kOidServerAuth, sizeof(kOidServerAuth)) ||
        Equals(oid, kOidAnyExtendedKeyUsage, sizeof(kOidAnyExtendedKeyUsage))) {
      names->serverPurpose = true;
    }
  }
  return true;
}

// Keeps only the dNSName and iPAddress entries, as raw bytes. Other kinds of name are skipped but
// must still be well-formed elements. Embedded NULs are not checked here; NameMatches rejects them
// later.
bool ReadAltNames(ByteCursor value, LeafNames* names) {
  ByteCursor list;
  if (!Expect(&value, kTagSequence, &list) || !value.AtEnd()) return false;
  names->hasAltNames = true;
  while (!list.AtEnd()) {
    uint8_t tag = 0;
    ByteCursor name;
    if (!ReadElement(&list, &tag, &name)) return false;
    std::string text(reinterpret_cast<const char*>(name.Current()), name.Remaining());
    if (tag == kTagDnsName) names->dnsNames.push_back(text);
    if (tag == kTagIpAddress) names->ipAddresses.push_back(text);
  }
  return true;
}

// Walks each RDN set and each attribute in it, collecting common-name values; a multi-valued RDN
// can add several. The value's string tag is read but not checked.
bool ReadSubject(ByteCursor subject, LeafNames* names) {
  while (!subject.AtEnd()) {
    ByteCursor set;
    if (!Expect(&subject, kTagSet, &set)) return false;
    while (!set.AtEnd()) {
      ByteCursor attribute;
      ByteCursor oid;
      ByteCursor value;
      uint8_t valueTag = 0;
      if (!Expect(&set, kTagSequence, &attribute) || !Expect(&attribute, kTagOid, &oid) ||
          !ReadElement(&attribute, &valueTag, &value)) {
        return false;
      }
      if (Equals(oid, kOidCommonName, sizeof(kOidCommonName))) {
        names->commonNames.emplace_back(reinterpret_cast<const char*>(value.Current()),
                                        value.Remaining());
      }
    }
  }
  return true;
}

// Descends from the certificate to the TBS structure and finds the subject by position. The leaf's
// names and key purposes are collected as it goes, and any malformed element fails the whole
// parse.
bool ReadLeafNames(const uint8_t* der, uint64_t length, LeafNames* names) {
  ByteCursor all(der, static_cast<size_t>(length));
  ByteCursor certificate;
  ByteCursor tbs;
  if (!Expect(&all, kTagSequence, &certificate) || !Expect(&certificate, kTagSequence, &tbs)) {
    return false;
  }
  uint8_t tag = 0;
  ByteCursor element;
  // [0] version, serial, signature algorithm, issuer, validity, subject.
  if (!ReadElement(&tbs, &tag, &element)) return false;
  // When the first element is the version, the serial follows it. Either way, the loop then skips
  // the signature algorithm, the issuer and the validity.
  if (tag == kTagVersion && !ReadElement(&tbs, &tag, &element)) return false;
  for (int i = 0; i < 3; ++i) {
    if (!ReadElement(&tbs, &tag, &element)) return false;
  }
  ByteCursor subject;
  if (!Expect(&tbs, kTagSequence, &subject) || !ReadSubject(subject, names)) return false;
  // Public key, then the optional unique identifiers and extensions.
  if (!ReadElement(&tbs, &tag, &element)) return false;
  // Each remaining element is read, but only the one tagged kTagExtensions is parsed. Unique
  // identifiers therefore pass through, and a certificate without extensions leaves both flags
  // false.
  while (!tbs.AtEnd()) {
    if (!ReadElement(&tbs, &tag, &element)) return false;
    if (tag != kTagExtensions) continue;
    ByteCursor extensions;
    if (!Expect(&element, kTagSequence, &extensions)) return false;
    while (!extensions.AtEnd()) {
      ByteCursor extension;
      ByteCursor oid;
      ByteCursor value;
      if (!Expect(&extensions, kTagSequence, &extension) || !Expect(&extension, kTagOid, &oid) ||
          !ReadElement(&extension, &tag, &value)) {
        return false;
      }
      // The optional critical BOOLEAN is skipped and its value is unused, so criticality does not
      // affect the result. The next element must be an OCTET STRING.
      if (tag == kTagBoolean && !ReadElement(&extension, &tag, &value)) return false;
      if (tag != kTagOctetString) return false;
      if (Equals(oid, kOidSubjectAltName, sizeof(kOidSubjectAltName)) &&
          !ReadAltNames(value, names)) {
        return false;
      }
      if (Equals(oid, kOidExtendedKeyUsage, sizeof(kOidExtendedKeyUsage)) &&
          !ReadKeyPurposes(value, names)) {
        return false;
      }
    }
  }
  return true;
}

// Case-insensitive comparison of exactly n bytes.
bool LabelsEqual(const char* a, const char* b, size_t n) { return StrNICmp(a, b, n) == 0; }

// One dNSName (or common name) against a DNS host name.
bool NameMatches(const std::string& pattern, const std::string& host) {
  // Empty strings and patterns containing a NUL never match. One trailing dot is dropped from each
  // side, so "example.test." matches "example.test".
  if (pattern.empty() || host.empty() || pattern.find('\0') != std::string::npos) return false;
  std::string p = pattern;
  std::string h = host;
  if (p.back() == '.') p.pop_back();
  if (h.back() == '.') h.pop_back();
  // Without a leading "*.", the match is of the whole string, case-insensitive and of equal
  // length, and a '*' anywhere in the pattern rules it out.
  if (p.compare(0, 2, "*.") != 0) {
    return p.size() == h.size() && p.find('*') == std::string::npos &&
           LabelsEqual(p.c_str(), h.c_str(), p.size());
  }
  std::string rest = p.substr(1);  // ".example.test"
  // The wildcard must leave at least two labels and stand for exactly one.
  if (rest.find('*') != std::string::npos || rest.find('.', 1) == std::string::npos) return false;
  size_t dot = h.find('.');
  if (dot == std::string::npos || dot == 0) return false;
  std::string hostRest = h.substr(dot);
  return hostRest.size() == rest.size() && LabelsEqual(hostRest.c_str(), rest.c_str(), rest.size());
}

// The host's address bytes when it is a numeric IPv4 or IPv6 address.
bool NumericAddress(const char* host, std::string* bytes) {
  std::string text = host;
  // Strips one pair of brackets, as in "[::1]", and resolves numerically only. When no list comes
  // back, the caller treats the host as a DNS name.
  if (text.size() > 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  OsAddress* list = OsResolveAddress(text.c_str(), 0, kOsResolveNumericHost | kOsResolveStream);
  if (list == nullptr) return false;
  // IPv4 bytes are preferred over IPv6, and the result is false when the list gives neither.
  const uint8_t* raw = OsAddressIPv4(list, nullptr);
  if (raw != nullptr) {
    bytes->assign(reinterpret_cast<const char*>(raw), 4);
  } else if ((raw = OsAddressIPv6(list, nullptr)) != nullptr) {
    bytes->assign(reinterpret_cast<const char*>(raw), 16);
  }
  OsAddressListFree(list);
  return raw != nullptr;
}

// Next record of a chain blob; false when the rest is not a whole record.
bool NextRecord(const uint8_t** at, uint64_t* left, const uint8_t** der, uint32_t* n) {
  // Each record is a 4-byte little-endian length followed by that many DER bytes. Example: 10 02
  // 00 00 followed by 528 bytes gives a 528-byte certificate and advances 532 bytes. The size is
  // compared with left - 4 only after left ≥ 4 is checked, so the subtraction cannot wrap.
  if (*left < 4) return false;
  const uint8_t* p = *at;
  uint32_t size = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                  static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
  if (size > *left - 4) return false;
  *der = p + 4;
  *n = size;
  *at += 4 + static_cast<uint64_t>(size);
  *left -= 4 + static_cast<uint64_t>(size);
  return true;
}

bool HasStoreFunctions(const OpenSSLFunctionTable* t) {
  // Verification needs all of these exports. A library missing any of them makes
  // SslVerifyChainForHost return -1 instead of calling a null pointer.
  return t != nullptr && t->X509_STORE_new && t->X509_STORE_free && t->X509_STORE_set_default_paths &&
         t->X509_STORE_CTX_new && t->X509_STORE_CTX_free && t->X509_STORE_CTX_init &&
         t->X509_verify_cert && t->d2i_X509 && t->X509_free && t->OPENSSL_sk_new_null &&
         t->OPENSSL_sk_push && t->OPENSSL_sk_free;
}

// True when the leaf with the other records as intermediates reaches a trust anchor.
bool ChainVerifies(const OpenSSLFunctionTable* t, const uint8_t* blob, uint64_t length) {
  // The first record is the leaf, and every later record is pushed as an untrusted intermediate.
  // Trust comes only from the library's default file and directory. Collection stops quietly at a
  // record that does not decode or at a trailing partial record, and verification runs with what
  // was gathered.
  const uint8_t* at = blob;
  uint64_t left = length;
  const uint8_t* der = nullptr;
  uint32_t n = 0;
  if (!NextRecord(&at, &left, &der, &n)) return false;
  const unsigned char* p = der;
  X509* leaf = t->d2i_X509(nullptr, &p, static_cast<long>(n));
  if (leaf == nullptr) return false;
  OPENSSL_STACK* untrusted = t->OPENSSL_sk_new_null();
  X509_STORE* store = t->X509_STORE_new();
  X509_STORE_CTX* context = t->X509_STORE_CTX_new();
  bool ok = untrusted != nullptr && store != nullptr && context != nullptr;
  while (ok && NextRecord(&at, &left, &der, &n)) {
    p = der;
    X509* cert = t->d2i_X509(nullptr, &p, static_cast<long>(n));
    if (cert == nullptr) break;
    // A failed push leaves the certificate with this function, so it is freed here and
    // verification is abandoned.
    if (t->OPENSSL_sk_push(untrusted, cert) == 0) {
      t->X509_free(cert);
      ok = false;
    }
  }
  if (ok) ok = t->X509_STORE_set_default_paths(store) == 1;
  if (ok) ok = t->X509_STORE_CTX_init(context, store, leaf, untrusted) == 1;
  if (ok) ok = t->X509_verify_cert(context) == 1;
  // Cleanup runs on every path. Each intermediate is freed on its own because the stack is freed
  // without an element destructor; the leaf goes last.
  if (context != nullptr) t->X509_STORE_CTX_free(context);
  if (store != nullptr) t->X509_STORE_free(store);
  if (untrusted != nullptr) {
    int count = t->OPENSSL_sk_num(untrusted);
    for (int i = 0; i < count; ++i) t->X509_free(static_cast<X509*>(t->OPENSSL_sk_value(untrusted, i)));
    t->OPENSSL_sk_free(untrusted);
  }
  t->X509_free(leaf);
  return ok;
}

}  // namespace

bool SslCertificateServesTls(const uint8_t* der, uint64_t length) {
  // A certificate that does not parse serves no purpose; one without extended key usage is taken
  // to allow any purpose.
  if (der == nullptr) return false;
  LeafNames names;
  if (!ReadLeafNames(der, length, &names)) return false;
  return !names.hasKeyPurposes || names.serverPurpose;
}

bool SslCertificateNamesHost(const uint8_t* der, uint64_t length, const char* host) {
  // A numeric host matches only iPAddress entries, byte for byte. A DNS host uses the DNS entries
  // when the alt-name extension exists, and falls back to the subject's common names only when it
  // is absent.
  if (der == nullptr || host == nullptr || *host == '\0') return false;
  LeafNames names;
  if (!ReadLeafNames(der, length, &names)) return false;
  std::string address;
  if (NumericAddress(host, &address)) {
    for (const std::string& ip : names.ipAddresses) {
      if (ip == address) return true;
    }
    return false;
  }
  const std::vector<std::string>& candidates = names.hasAltNames ? names.dnsNames : names.commonNames;
  for (const std::string& name : candidates) {
    if (NameMatches(name, host)) return true;
  }
  return false;
}

int32_t SslVerifyChainForHost(const uint8_t* blob, uint64_t length, const char* host) {
  // Returns 0 when everything passes, and -1 for unusable input or missing exports. Returns 1 when
  // the leaf does not name the host, 3 when its key usage excludes TLS servers, and 2 when the
  // chain does not reach a trusted root. The checks run in that order, so the name test answers
  // before any store work.
  const OpenSSLFunctionTable* t = SslStreamFunctions();
  if (blob == nullptr || length == 0 || host == nullptr || !HasStoreFunctions(t)) return -1;
  const uint8_t* at = blob;
  uint64_t left = length;
  const uint8_t* der = nullptr;
  uint32_t n = 0;
  if (!NextRecord(&at, &left, &der, &n)) return -1;
  if (!SslCertificateNamesHost(der, n, host)) return 1;
  // A certificate limited to other purposes (code signing, say) does not
  // make its holder a TLS server, whatever it names.
  if (!SslCertificateServesTls(der, n)) return 3;
  return ChainVerifies(t, blob, length) ? 0 : 2;
}

std::optional<SslTrustStorePaths> SslLibraryDefaultTrustStore() {
  namespace ossl = Shared::Library::OpenSSL;
  // Loads the OpenSSL layer just long enough to read its built-in trust file and directory.
  // Returns nothing when loading fails or either path is unavailable.
  ossl::Initializer* handle = nullptr;
  try {
    if (ossl::InitializerCreate(&handle, nullptr, nullptr, nullptr) != ossl::kOpenSSLOk) return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;  // the loader's locks could not be made
  }
  const OpenSSLFunctionTable* t = ossl::InitializerFunctions(handle);
  std::optional<SslTrustStorePaths> paths;
  // The texts are the library's: copied before it may go.
  const char* file = t->X509_get_default_cert_file != nullptr ? t->X509_get_default_cert_file() : nullptr;
  const char* folder = t->X509_get_default_cert_dir != nullptr ? t->X509_get_default_cert_dir() : nullptr;
  if (file != nullptr && folder != nullptr) paths = SslTrustStorePaths{file, folder};
  // The handle is released before it is deleted, and only after both paths have been copied.
  ossl::InitializerRelease(handle);
  delete handle;
  return paths;
}
