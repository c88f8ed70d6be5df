// DER for tests: element builders, a tree that can be edited and re-encoded, and re-signing of edited certificates.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace test::der {

// Bytes from hex text ("30 03 02 01 05"; spaces ignored). Aborts on bad text.
std::string Hex(const std::string& text);
// Hex text of bytes, lower case, no spaces.
std::string ToHex(const std::string& bytes);

// One element with DER length octets.
std::string Tlv(uint8_t tag, const std::string& contents);
std::string Seq(std::initializer_list<std::string> elements);
std::string Seq(const std::vector<std::string>& elements);
std::string Set(std::initializer_list<std::string> elements);
// OBJECT IDENTIFIER from dotted text.
std::string Oid(const std::string& dotted);
std::string Integer(int64_t value);
std::string Boolean(bool value);
std::string OctetString(const std::string& contents);
std::string BitString(const std::string& contents, uint8_t unusedBits = 0);
std::string Utf8String(const std::string& text);
std::string PrintableString(const std::string& text);
// BMPString of UTF-16 code units, high octet first.
std::string BmpString(const std::u16string& text);
std::string UtcTime(const std::string& text);  // "YYMMDDHHMMSSZ"
// One AttributeTypeAndValue in its own RDN SET.
std::string Rdn(const std::string& typeOid, const std::string& value);
// An Extension {OID, [critical], OCTET STRING value}.
std::string Extension(const std::string& oid, bool critical, const std::string& value);

// An element tree. Primitive elements keep their contents; constructed ones
// (tag bit 0x20) keep their children and rebuild contents when encoded.
struct Node {
  uint8_t tag = 0;
  std::string contents;        // primitive contents
  std::vector<Node> children;  // constructed elements only
  bool isRaw = false;          // set by Replace and Insert: `raw` is written as it is
  std::string raw;

  bool Constructed() const { return (tag & 0x20) != 0; }
  std::string Encode() const;
  // The element at a path of child indexes ({} is this one). Aborts when the
  // path does not exist.
  Node& At(std::initializer_list<int> path);
  const Node& At(std::initializer_list<int> path) const;
};

// Parses one DER element (the whole input). Aborts on malformed input: the
// editor works on well-formed certificates and makes them malformed.
Node Parse(const std::string& der);
// Replaces the element at `path` with the element(s) of raw DER bytes (which
// may be malformed: they are kept as they are). An empty replacement removes
// the element.
void Replace(Node& root, std::initializer_list<int> path, const std::string& raw);
// Inserts raw DER as a new element before index `before` of the element at
// `path` (before = -1 appends).
void Insert(Node& root, std::initializer_list<int> path, int before, const std::string& raw);

// Signs the certificate tree again: the signature over the encoding of the
// tbsCertificate (element 0) with `key` and `digest` (null: the key's
// default) replaces element 2. The algorithm identifiers stay as they are.
// Returns the new DER.
std::string Resign(Node& certificate, EVP_PKEY* key, const EVP_MD* digest);

// Copy of `der` with the byte at `offset` xored with `mask`.
std::string FlipByte(const std::string& der, size_t offset, uint8_t mask);

}  // namespace test::der
