// ASN1: one tag-length-value element parsed from DER (with BER length forms), decoded lazily, re-encoded as DER.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/crypto/bytes/byte_array.h"
#include "common/crypto/bytes/no_throw_array.h"
#include "common/crypto/bytes/refcount.h"

class StringBuffer;

// An element keeps no copies of its bytes: `value` (contents) and `encoding`
// (identifier, length octets, contents) are views into the store it was
// parsed from, and a child's views point into its parent's store.
//
// Accepted input: a one-octet identifier (0x20 marks constructed; high tag
// numbers are not recognised), short lengths, the indefinite form 0x80
// (contents run to the matching 00 00, which they include), and long forms
// with 1 to 4 length octets (at most 0x7FFFFFFF; non-minimal forms accepted).
// Decoding nests at most kMaxDepth levels. Re-encoding writes DER only: an
// element that came from the indefinite form or from non-minimal length
// octets cannot be re-encoded and is marked broken when asked to.
//
// Nothing throws or logs. Lazy decoding writes into elements reached through
// const references: a tree must not be read by two threads at once unless it
// was parsed with recursive true and is never modified.
class ASN1 {
 public:
  enum : uint8_t {
    kFlagModified = 1,    // must be re-encoded
    kFlagIndefinite = 2,  // length written as 0x80
    kFlagDecoded = 4,     // children built (or not needed)
    kFlagBroken = 8,      // an operation on the element failed
  };
  static constexpr int64_t kMaxDepth = 1024;

  // Tag 0, no flags, no bytes, no children.
  ASN1() noexcept = default;
  // An element with `tag` and empty contents: encoding `tag 00` in a new
  // store. Broken when the store cannot be made.
  explicit ASN1(uint8_t tag) noexcept;
  // A primitive-style element with `tag` and a copy of `size` bytes of
  // contents (no children even for a constructed tag). Broken (and modified)
  // on failure.
  ASN1(uint8_t tag, const void* contents, int64_t size) noexcept;
  // Shares the source's stores; a broken source or a failed copy leaves this
  // broken.
  ASN1(const ASN1& other) noexcept;
  ASN1(ASN1&& other) noexcept;
  // Self-assignment does nothing; a broken source makes this broken and
  // copies nothing; a failed copy makes this broken.
  ASN1& operator=(const ASN1& other) noexcept;
  ASN1& operator=(ASN1&& other) noexcept;
  ~ASN1() = default;

  // Copies flags, tag and the views (sharing the stores, no byte copy) and,
  // recursively, the children. Returns 0 at once for a broken source; 0 and
  // this broken when a child cannot be copied.
  int CopyFrom(const ASN1& source) noexcept;

  // A new counted element parsed from `input`; empty when memory runs out or
  // the parse fails.
  static CountedPtr<ASN1> Create(const ByteArray& input, bool recursive) noexcept;

  // Parses one element from the start of `input` (bytes after it are left
  // alone) and decodes it (the whole tree when recursive). False when the
  // input is shorter than 2 bytes, the length octets are refused, the
  // contents do not fit or decoding fails. The element then views `input`'s
  // store.
  bool Parse(const ByteArray& input, bool recursive) noexcept;

  // Builds the children (all levels when recursive; otherwise one level, plus
  // every child in indefinite form). False on malformed contents or when the
  // nesting passes kMaxDepth; the element is then not marked decoded.
  bool Decode(bool recursive) const noexcept;

  // Decode unless already decoded; then clears modified and sets decoded.
  bool EnsureDecoded(bool recursive) const noexcept;

  // These four decode the element first (one level) when needed and treat a
  // decoding failure as having no children.
  int64_t GetChildCount() const noexcept;
  bool HasChild(int32_t index) const noexcept;
  // The child at `index` when its tag is `tag`; null otherwise.
  const ASN1* GetChildWithTag(int64_t index, uint8_t tag) const noexcept;
  ASN1* GetChildWithTag(int64_t index, uint8_t tag) noexcept;
  // DER length of the contents: the sum over the children of their whole DER
  // lengths, or the length of `value` for an element without children (or
  // that fails to decode); -1 when the tree nests deeper than kMaxDepth + 1.
  int64_t ComputeContentLength() const noexcept;

  // The child at `index` of the children built so far (no decoding); null
  // outside [0, count).
  const ASN1* GetChild(int64_t index) const noexcept;
  ASN1* GetChild(int64_t index) noexcept;
  // The same without a range check: index must be below the child count.
  const ASN1& ChildAt(int64_t index) const noexcept { return children_[index]; }
  ASN1& ChildAt(int64_t index) noexcept { return children_[index]; }
  const ASN1& operator[](int64_t index) const noexcept { return children_[index]; }
  ASN1& operator[](int64_t index) noexcept { return children_[index]; }
  const ASN1& ElementAt(int64_t index) const noexcept { return children_[index]; }
  ASN1& ElementAt(int64_t index) noexcept { return children_[index]; }

  uint8_t GetTag() const noexcept { return tag_; }
  uint8_t GetFlags() const noexcept { return flags_; }
  bool IsValid() const noexcept { return (flags_ & kFlagBroken) == 0; }
  int64_t GetValueLength() const noexcept { return value_.GetLength(); }
  bool ValueEquals(const ByteArray& other) const noexcept { return value_ == other; }
  bool ValueEquals(int64_t size, const void* bytes) const noexcept {
    return value_.Equals(size, bytes);
  }

  // The whole element, re-encoded first when modified.
  const ByteArray& GetEncoded() const noexcept;
  // The contents, re-encoded first when empty and modified.
  const ByteArray& GetValue() const noexcept;
  const ByteArray& GetContents() const noexcept { return GetValue(); }

  // Re-encodes modified elements; true when both encodings are non-empty and
  // byte-equal.
  bool Equals(const ASN1& other) const noexcept;

  // Appends a copy of `child` (which may be part of this tree, but not this
  // element) and re-encodes this element. 0 when this cannot be decoded, the
  // child is this element or broken, or this ends broken.
  int AddChild(const ASN1& child) noexcept;

  // Writes the DER encoding into `target`: with a position, at that index of
  // target's view (which must already hold the whole element); without one,
  // into a new store that target then views. The element's views then point
  // into the written bytes. 0 for a broken element, an element that is not in
  // DER, or when memory runs out.
  int Encode(ByteArray& target, const int64_t* position = nullptr) const noexcept;

  // Gives `encoding` a new store of header + contentLength bytes with the
  // length octets written behind the first byte (the caller writes the
  // identifier); *headerLength receives the header size. 0 when memory runs
  // out or the length is negative.
  int SizeEncoding(int64_t contentLength, bool indefinite, int64_t* headerLength) noexcept;

  // ---- Typed values (asn1_values.cpp) ----

  // An INTEGER (tag 2) as an unsigned big-endian number, low 32 bits kept
  // (0xFF gives 255). 0 for another tag.
  int GetInteger(int32_t* out) const noexcept;

  // Dotted text of an OBJECT IDENTIFIER's contents. With a buffer of *size
  // bytes the text is written there (it may stay partly written on failure);
  // with a null buffer *size receives the text length without the NUL.
  // 0 for empty contents, a text that does not fit, an arc above 32 bits, a
  // non-minimal arc (starting with 0x80), or contents that end inside an arc.
  int FormatOid(char* buffer, size_t* size) const noexcept;
  // The same in wide characters, except that arcs are not checked for
  // overflow or a leading 0x80 and contents ending inside an arc are accepted
  // (the unfinished arc is left out).
  int FormatOidWide(wchar_t* buffer, size_t* size) const noexcept;
  // FormatOid into `out` (reserved to the text length + 1).
  int GetOid(StringBuffer& out) const noexcept;
  // FormatOidWide into a new malloc'ed text; on success *text is replaced and
  // its old value freed; on failure *text is kept.
  int GetOidWide(wchar_t** text) const noexcept;

  // A UTCTime or GeneralizedTime (form chosen by the length: 11, 13, 15 or
  // 17 characters) as seconds since 1970-01-01 00:00:00 UTC. 0 when the value
  // is not one of the accepted forms; *seconds is then unchanged.
  int GetTime(int64_t* seconds) const noexcept;

 private:
  struct Node;

  void ResetState() noexcept;
  // Re-encodes into a new store: clears modified, or marks broken.
  void ReEncode() const noexcept;
  int64_t ContentLength(int64_t depth) const noexcept;
  int EncodeAt(ByteArray& target, int64_t position, int64_t depth) const noexcept;
  int CopyFromAt(const ASN1& source, int64_t depth) noexcept;

  uint8_t tag_ = 0;
  mutable uint8_t flags_ = 0;
  mutable ByteArray value_;
  mutable ByteArray encoding_;
  mutable CArrayNoThrow<ASN1, ASN1 const&> children_;
};

// Reads DER length octets at `bytes` (`available` bytes there). *octets
// receives how many octets the length took (the first included); for 0x80,
// *indefinite becomes 1 and *length is 0x80 (to be ignored). Returns 1, or 0
// for null pointers, nothing available, 0x85 and above, length octets past
// `available`, or a 4-octet value above 0x7FFFFFFF.
int ReadDerLength(const uint8_t* bytes, int64_t available, int64_t* length, int64_t* octets,
                  int* indefinite);

// Moves *cursor past contents of `available` bytes. Definite: past all of
// them. Indefinite: past the elements up to and including the end-of-contents
// octets that close the first level (nested indefinite elements each open one
// more level). Returns 0 when an element header is missing or refused, a
// definite length runs past the bytes, or the closing octets never come;
// *cursor is then unchanged.
int SkipIndefiniteContents(const uint8_t** cursor, int64_t available, bool indefinite);

// Encodes dotted text ("1.2.840.113549") as a complete DER OBJECT IDENTIFIER
// (06, one length octet, contents) into a new store that `out` views. Returns
// 1, or 0 (out unchanged) for null or malformed text, fewer than two arcs,
// first arcs outside 0-255, a negative arc or one above 0x7FFFFFFF, or an
// encoding longer than 127 bytes.
int EncodeOidText(const char* text, ByteArray& out);

// strtoll/strtol-like scanners (white space, sign, base 0/8/10/16 with an
// optional 0x prefix for 16). Return 0, or 34 on overflow with the value
// clamped; without digits the value is 0 and *end is the text. `end` may be
// null.
int OidScanInt64(const char* text, const char** end, int base, int64_t* value);
int OidScanInt32(const char* text, const char** end, int base, int32_t* value);
