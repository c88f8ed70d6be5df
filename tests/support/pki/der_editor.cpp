// DER for tests: element builders, an editable element tree, and re-signing with libcrypto.
#include "tests/support/pki/der_editor.h"

#include <openssl/objects.h>

#include <cstdio>
#include <cstdlib>

namespace test::der {
namespace {

// Malformed input or a bad path ends the test program; no function here returns an error.
[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "DER editor: %s\n", what);
  std::abort();
}

// Short form for lengths below 128, otherwise 0x80 plus the count of big-endian octets that
// follow; for example 300 (0x012C) gives 82 01 2C and 5 gives 05.
std::string LengthOctets(size_t length) {
  if (length < 0x80) return std::string(1, static_cast<char>(length));
  std::string octets;
  for (size_t n = length; n != 0; n >>= 8) octets.insert(octets.begin(), static_cast<char>(n & 0xFF));
  return static_cast<char>(0x80 | octets.size()) + octets;
}

// Reads one element at `at` of `der`; advances at.
Node ParseAt(const std::string& der, size_t& at, int depth) {
  // Bounds the recursion so a deeply nested input aborts instead of exhausting the stack.
  if (depth > 64) Fail("nesting too deep");
  if (der.size() - at < 2) Fail("element header cut short");
  Node node;
  node.tag = static_cast<uint8_t>(der[at++]);
  size_t length = static_cast<uint8_t>(der[at++]);
  if (length >= 0x80) {
    const size_t octets = length & 0x7F;
    // Indefinite length (a lone 0x80) and lengths over four octets are refused.
    if (octets == 0 || octets > 4 || der.size() - at < octets) Fail("bad length octets");
    length = 0;
    for (size_t i = 0; i < octets; ++i) length = (length << 8) | static_cast<uint8_t>(der[at++]);
  }
  if (der.size() - at < length) Fail("contents cut short");
  if (node.Constructed()) {
    // Children are parsed from a copy cut at the parent's end, so a child whose length runs past
    // its parent fails as cut short rather than reading the parent's siblings.
    const size_t end = at + length;
    while (at < end) node.children.push_back(ParseAt(der.substr(0, end), at, depth + 1));
  } else {
    node.contents = der.substr(at, length);
    at += length;
  }
  return node;
}

Node RawNode(const std::string& raw) {
  Node node;
  node.isRaw = true;
  node.raw = raw;
  return node;
}

}  // namespace

// Pairs hex digits into bytes, skipping spaces, colons and newlines; for example "0a:FF" gives the
// two bytes 0A FF.
std::string Hex(const std::string& text) {
  std::string bytes;
  int high = -1;
  for (char c : text) {
    if (c == ' ' || c == ':' || c == '\n') continue;
    int v = -1;
    if (c >= '0' && c <= '9') v = c - '0';
    if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    if (v < 0) Fail("bad hex text");
    if (high < 0) {
      high = v;
    } else {
      bytes.push_back(static_cast<char>(high * 16 + v));
      high = -1;
    }
  }
  if (high >= 0) Fail("odd hex text");
  return bytes;
}

std::string ToHex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (unsigned char c : bytes) {
    // Each byte becomes two digits, high nibble first: 0x3C gives "3c".
    text.push_back(kDigits[c >> 4]);
    text.push_back(kDigits[c & 15]);
  }
  return text;
}

std::string Tlv(uint8_t tag, const std::string& contents) {
  return static_cast<char>(tag) + LengthOctets(contents.size()) + contents;
}

std::string Seq(std::initializer_list<std::string> elements) {
  return Seq(std::vector<std::string>(elements));
}

std::string Seq(const std::vector<std::string>& elements) {
  std::string contents;
  for (const std::string& e : elements) contents += e;
  return Tlv(0x30, contents);
}

std::string Set(std::initializer_list<std::string> elements) {
  std::string contents;
  for (const std::string& e : elements) contents += e;
  return Tlv(0x31, contents);
}

// OBJ_txt2obj with its last argument 1 accepts only numeric dotted text, and i2d_ASN1_OBJECT
// writes the whole element, tag 06 and length included.
std::string Oid(const std::string& dotted) {
  ASN1_OBJECT* object = OBJ_txt2obj(dotted.c_str(), 1);
  if (object == nullptr) Fail("bad OID text");
  unsigned char* out = nullptr;
  const int n = i2d_ASN1_OBJECT(object, &out);
  ASN1_OBJECT_free(object);
  if (n <= 0) Fail("OID encoding");
  std::string der(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  OPENSSL_free(out);
  return der;
}

// Octets are taken low first and prepended; for a non-negative value the loop stops when no bits
// remain, so 5 gives 02 01 05, and 128 gives 80, which the sign rule below turns into 02 02 00 80.
std::string Integer(int64_t value) {
  std::string contents;
  uint64_t v = static_cast<uint64_t>(value);
  do {
    contents.insert(contents.begin(), static_cast<char>(v & 0xFF));
    v >>= 8;
  } while (v != 0 && v != UINT64_MAX);
  // Keep the sign: a positive value whose top bit is set needs a 00 octet.
  if (value >= 0 && (static_cast<uint8_t>(contents[0]) & 0x80) != 0) contents.insert(0, 1, '\0');
  // A negative value whose top octet lacks the sign bit gets an FF octet in front, so it still
  // reads as negative.
  if (value < 0 && (static_cast<uint8_t>(contents[0]) & 0x80) == 0) contents.insert(0, 1, '\xFF');
  return Tlv(0x02, contents);
}

// TRUE is written as FF, the only TRUE encoding DER allows.
std::string Boolean(bool value) { return Tlv(0x01, std::string(1, value ? '\xFF' : '\0')); }
std::string OctetString(const std::string& contents) { return Tlv(0x04, contents); }
std::string BitString(const std::string& contents, uint8_t unusedBits) {
  // The unused-bit count is the first contents octet of a BIT STRING.
  return Tlv(0x03, static_cast<char>(unusedBits) + contents);
}
std::string Utf8String(const std::string& text) { return Tlv(0x0C, text); }
std::string PrintableString(const std::string& text) { return Tlv(0x13, text); }
// Each code unit gives two octets, high first: u"A" becomes 00 41.
std::string BmpString(const std::u16string& text) {
  std::string contents;
  for (char16_t c : text) {
    contents.push_back(static_cast<char>(c >> 8));
    contents.push_back(static_cast<char>(c & 0xFF));
  }
  return Tlv(0x1E, contents);
}
std::string UtcTime(const std::string& text) { return Tlv(0x17, text); }

std::string Rdn(const std::string& typeOid, const std::string& value) {
  // `value` must already be an encoded element; it is paired with the attribute type in a
  // SEQUENCE, which is wrapped in a SET.
  return Set({Seq({Oid(typeOid), value})});
}

std::string Extension(const std::string& oid, bool critical, const std::string& value) {
  // DER leaves out a FALSE critical flag because FALSE is its default, so only a critical
  // extension carries the BOOLEAN.
  if (critical) return Seq({Oid(oid), Boolean(true), OctetString(value)});
  return Seq({Oid(oid), OctetString(value)});
}

// Raw nodes are written verbatim; constructed ones re-encode every child and take a fresh length,
// so an edit deep in the tree updates the lengths of all its ancestors.
std::string Node::Encode() const {
  if (isRaw) return raw;
  if (!Constructed()) return Tlv(tag, contents);
  std::string inner;
  for (const Node& child : children) inner += child.Encode();
  return Tlv(tag, inner);
}

Node& Node::At(std::initializer_list<int> path) {
  Node* node = this;
  for (int index : path) {
    if (index < 0 || static_cast<size_t>(index) >= node->children.size()) Fail("no such path");
    node = &node->children[static_cast<size_t>(index)];
  }
  return *node;
}

const Node& Node::At(std::initializer_list<int> path) const {
  // Shares the walk of the non-const overload; the node is not changed.
  return const_cast<Node*>(this)->At(path);
}

Node Parse(const std::string& der) {
  size_t at = 0;
  Node node = ParseAt(der, at, 0);
  // Trailing bytes are refused, so the input must be exactly one element.
  if (at != der.size()) Fail("bytes after the element");
  return node;
}

void Replace(Node& root, std::initializer_list<int> path, const std::string& raw) {
  // An empty path turns the whole tree into the raw bytes.
  if (path.size() == 0) {
    root = RawNode(raw);
    return;
  }
  std::vector<int> parentPath(path.begin(), path.end() - 1);
  Node* parent = &root;
  // Parent indexes go through vector::at, which throws std::out_of_range on a bad index, while a
  // bad last index aborts through Fail.
  for (int index : parentPath) parent = &parent->children.at(static_cast<size_t>(index));
  const size_t last = static_cast<size_t>(*(path.end() - 1));
  if (last >= parent->children.size()) Fail("no such path");
  // Empty bytes mean removal, so the following siblings shift down one index.
  if (raw.empty()) {
    parent->children.erase(parent->children.begin() + static_cast<long>(last));
  } else {
    parent->children[last] = RawNode(raw);
  }
}

void Insert(Node& root, std::initializer_list<int> path, int before, const std::string& raw) {
  Node& parent = root.At(path);
  // Any index outside the children, -1 included, appends.
  if (before < 0 || static_cast<size_t>(before) >= parent.children.size()) {
    parent.children.push_back(RawNode(raw));
  } else {
    parent.children.insert(parent.children.begin() + before, RawNode(raw));
  }
}

std::string Resign(Node& certificate, EVP_PKEY* key, const EVP_MD* digest) {
  // Only element 0 is signed, so edits to the algorithm identifier in element 1 are kept and not
  // checked against the key.
  const std::string tbs = certificate.At({0}).Encode();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // The first EVP_DigestSign call with a null buffer only reports the largest signature size; the
  // second signs, and the resize trims to the real length, which can be shorter for DSA and EC
  // keys.
  size_t size = 0;
  if (ctx == nullptr || EVP_DigestSignInit(ctx, nullptr, digest, nullptr, key) != 1 ||
      EVP_DigestSign(ctx, nullptr, &size, reinterpret_cast<const unsigned char*>(tbs.data()),
                     tbs.size()) != 1) {
    Fail("signing");
  }
  std::string signature(size, '\0');
  if (EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(signature.data()), &size,
                     reinterpret_cast<const unsigned char*>(tbs.data()), tbs.size()) != 1) {
    Fail("signing");
  }
  EVP_MD_CTX_free(ctx);
  signature.resize(size);
  Node bits;
  bits.tag = 0x03;
  // The leading zero octet is the BIT STRING's unused-bit count.
  bits.contents = std::string(1, '\0') + signature;
  // at() throws std::out_of_range when the tree has fewer than three children.
  certificate.children.at(2) = bits;
  return certificate.Encode();
}

std::string FlipByte(const std::string& der, size_t offset, uint8_t mask) {
  std::string copy = der;
  // For example, mask 0x01 at offset 0 turns a SEQUENCE tag 30 into 31; an offset past the end
  // throws std::out_of_range.
  copy.at(offset) = static_cast<char>(static_cast<uint8_t>(copy.at(offset)) ^ mask);
  return copy;
}

}  // namespace test::der
