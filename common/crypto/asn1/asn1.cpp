// ASN1 elements: parsing, lazy decoding, copying, building and DER re-encoding.
#include "common/crypto/asn1/asn1.h"

#include <cstring>

#include "common/crypto/bytes/byte_cursor.h"

namespace {

// Deepest element level (the first one counts 1) that copying, measuring or
// re-encoding walks into; a decoded tree needs kMaxDepth + 1 (its leaves).
constexpr int64_t kMaxWalkDepth = ASN1::kMaxDepth + 1;

// One element header read from untrusted bytes.
struct ElementHeader {
  uint8_t tag = 0;
  int64_t headerLength = 0;   // identifier + length octets
  int64_t contentLength = 0;  // indefinite: up to and including 00 00
  // Set when the length octet is 0x80; contentLength is then found by scanning for the matching
  // end-of-contents octets.
  bool indefinite = false;
};

// Reads the header of the element at the start of `at` and checks that its
// contents lie within `at`. False when fewer than 2 bytes are there, the
// length is refused or the contents do not fit.
bool ReadElementHeader(const ByteCursor& at, ElementHeader* out) {
  // A header needs at least the tag byte and one length byte.
  if (at.Remaining() < 2) return false;
  // Reads through a copy, so the caller's cursor does not move.
  ByteCursor c = at;
  uint8_t tag = 0;
  c.ReadU8(&tag);
  int64_t length = 0, octets = 0;
  int indefinite = 0;
  if (ReadDerLength(c.Current(), static_cast<int64_t>(c.Remaining()), &length, &octets,
                    &indefinite) == 0) {
    return false;
  }
  // octets counts every length octet, the first one included. For example, 30 82 01 00 gives
  // octets 3 and headerLength 4.
  c.Skip(static_cast<size_t>(octets));
  out->tag = tag;
  out->headerLength = 1 + octets;
  out->indefinite = indefinite != 0;
  if (out->indefinite) {
    const uint8_t* start = c.Current();
    const uint8_t* end = start;
    // The scan stops just past the matching 00 00, so contentLength includes those two bytes.
    if (SkipIndefiniteContents(&end, static_cast<int64_t>(c.Remaining()), true) == 0) return false;
    out->contentLength = end - start;
    return true;
  }
  // A definite length must fit in what follows the header; this is what keeps every child range
  // inside its parent.
  if (static_cast<uint64_t>(length) > c.Remaining()) return false;
  out->contentLength = length;
  return true;
}

// Header size of the DER form for `contentLength` (2 for the indefinite form).
int64_t DerHeaderLength(int64_t contentLength, bool indefinite) {
  // Tag byte plus length octets. For example, 5 gives 2 (30 05), 200 gives 3 (30 81 C8) and 300
  // gives 4 (30 82 01 2C).
  if (indefinite || contentLength < 0x80) return 2;
  if (contentLength < 0x100) return 3;
  if (contentLength < 0x10000) return 4;
  if (contentLength < 0x1000000) return 5;
  return 6;
}

// Writes the length octets of a header of `headerLength` bytes to `out`
// (headerLength - 1 bytes).
void WriteDerLength(unsigned char* out, int64_t contentLength, int64_t headerLength, bool indefinite) {
  if (indefinite) {
    out[0] = 0x80;
    return;
  }
  if (headerLength == 2) {
    out[0] = static_cast<unsigned char>(contentLength);
    return;
  }
  // n is the number of big-endian length bytes after the 0x8n prefix. For 300 with header 4: 82,
  // 01, 2C.
  const int64_t n = headerLength - 2;
  out[0] = static_cast<unsigned char>(0x80 + n);
  for (int64_t i = 0; i < n; ++i) {
    out[1 + i] = static_cast<unsigned char>(contentLength >> (8 * (n - 1 - i)));
  }
}

// True when `encoding` starts with length octets in a long form that is not
// the shortest one for their value.
bool HasNonMinimalLength(const ByteArray& encoding) {
  // For example, 30 81 05 has octets 2, but the shortest form of 5 needs DerHeaderLength(5, false)
  // - 1 = 1, so it returns true. Indefinite and unreadable lengths return false.
  if (encoding.GetLength() < 2 || encoding.GetData() == nullptr) return false;
  int64_t length = 0, octets = 0;
  int indefinite = 0;
  if (ReadDerLength(encoding.GetData() + 1, encoding.GetLength() - 1, &length, &octets,
                    &indefinite) == 0) {
    return false;
  }
  return indefinite == 0 && octets != DerHeaderLength(length, false) - 1;
}

ByteCursor CursorOver(const ByteArray& bytes) {
  return ByteCursor(bytes.GetData(), static_cast<size_t>(bytes.GetLength()));
}

}  // namespace

// Returns 1 and fills length and octets (all length bytes, the first included). Returns 0 on null
// pointers, no bytes, more than 4 long-form bytes, truncation, or a value above 0x7FFFFFFF.
// Minimality is not checked here.
int ReadDerLength(const uint8_t* bytes, int64_t available, int64_t* length, int64_t* octets,
                  int* indefinite) {
  if (bytes == nullptr || length == nullptr || octets == nullptr || indefinite == nullptr ||
      available <= 0) {
    return 0;
  }
  ByteCursor c(bytes, static_cast<size_t>(available));
  uint8_t first = 0;
  if (!c.ReadU8(&first)) return 0;
  // Short form: 0x00 to 0x7F is the length itself. 0x80 is the indefinite form, reported with
  // length 0.
  if (first <= 0x80) {
    *length = first;
    *octets = 1;
    *indefinite = first == 0x80 ? 1 : 0;
    return 1;
  }
  const size_t k = first - 0x80u;
  if (k > 4) return 0;
  uint64_t value = 0;
  if (!c.ReadBigEndian(k, &value)) return 0;
  if (value > 0x7FFFFFFF) return 0;
  *length = static_cast<int64_t>(value);
  *octets = static_cast<int64_t>(k) + 1;
  *indefinite = 0;
  return 1;
}

// For a definite element, skips everything available. For an indefinite one, counts open levels:
// each nested indefinite header opens one, each 00 00 closes one, and definite elements are
// skipped whole. Returns 0 if the bytes run out first; on success the cursor ends just past the
// last closing 00 00.
int SkipIndefiniteContents(const uint8_t** cursor, int64_t available, bool indefinite) {
  if (cursor == nullptr || available < 0 || (available > 0 && *cursor == nullptr)) return 0;
  ByteCursor c(*cursor, static_cast<size_t>(available));
  if (!indefinite) {
    c.Skip(c.Remaining());
  } else {
    int64_t open = 1;
    while (open > 0) {
      uint8_t tag = 0, first = 0;
      // PeekAt(1) requires at least two bytes, which is also the minimum for a header.
      if (!c.PeekAt(0, &tag) || !c.PeekAt(1, &first)) return 0;
      if (tag == 0 && first == 0) {  // end-of-contents closes one level
        c.Skip(2);
        --open;
        continue;
      }
      // Skips the tag byte; the length octets follow.
      c.Skip(1);
      int64_t length = 0, octets = 0;
      int nested = 0;
      if (ReadDerLength(c.Current(), static_cast<int64_t>(c.Remaining()), &length, &octets,
                        &nested) == 0) {
        return 0;
      }
      if (!c.Skip(static_cast<size_t>(octets))) return 0;
      if (nested != 0) {
        ++open;
      } else if (!c.Skip(static_cast<size_t>(length))) {
        return 0;
      }
    }
  }
  *cursor = c.Current();
  return 1;
}

// ---- Construction and copying ----

ASN1::ASN1(uint8_t tag) noexcept : tag_(tag) {
  // With no contents the encoding is tag 00. Tag 0 is flagged indefinite, so it later encodes as
  // the end-of-contents pair 00 00.
  flags_ = kFlagDecoded | (tag == 0 ? kFlagIndefinite : 0);
  const unsigned char bytes[2] = {tag, 0};
  if (encoding_.Assign(2, bytes) == 0) flags_ |= kFlagBroken;
}

ASN1::ASN1(uint8_t tag, const void* contents, int64_t size) noexcept : tag_(tag) {
  int64_t header = 0;
  // SizeEncoding allocates encoding_ with its length octets already written, so only the tag and
  // the contents are filled in below.
  if (size < 0 || (size > 0 && contents == nullptr) || SizeEncoding(size, false, &header) == 0) {
    flags_ = kFlagModified | kFlagBroken;
    return;
  }
  unsigned char* out = encoding_.GetData();
  out[0] = tag;
  if (size > 0) std::memcpy(out + header, contents, static_cast<size_t>(size));
  // value_ is a range over encoding_ holding just the contents.
  if (!value_.SetRange(encoding_, header, size)) {
    flags_ = kFlagModified | kFlagBroken;
    return;
  }
  flags_ = kFlagDecoded | (tag == 0 ? kFlagIndefinite : 0);
}

ASN1::ASN1(const ASN1& other) noexcept {
  if (CopyFrom(other) == 0) flags_ |= kFlagBroken;
}

// The source is left with tag 0 and no flags.
ASN1::ASN1(ASN1&& other) noexcept
    : tag_(other.tag_),
      flags_(other.flags_),
      value_(std::move(other.value_)),
      encoding_(std::move(other.encoding_)),
      children_(std::move(other.children_)) {
  other.tag_ = 0;
  other.flags_ = 0;
}

ASN1& ASN1::operator=(const ASN1& other) noexcept {
  if (this == &other) return *this;
  // An invalid source leaves this element's contents unchanged but flags it broken.
  if (!other.IsValid()) {
    flags_ |= kFlagBroken;
    return *this;
  }
  if (CopyFrom(other) == 0) flags_ |= kFlagBroken;
  return *this;
}

ASN1& ASN1::operator=(ASN1&& other) noexcept {
  if (this == &other) return *this;
  tag_ = std::exchange(other.tag_, 0);
  flags_ = std::exchange(other.flags_, 0);
  value_ = std::move(other.value_);
  encoding_ = std::move(other.encoding_);
  children_ = std::move(other.children_);
  return *this;
}

void ASN1::ResetState() noexcept {
  children_.Clear();
  value_.Clear();
  encoding_.Clear();
  tag_ = 0;
  flags_ = 0;
}

int ASN1::CopyFrom(const ASN1& source) noexcept { return CopyFromAt(source, 1); }

// Depth grows by one per child level, so copying a tree deeper than kMaxWalkDepth fails and flags
// the element broken.
int ASN1::CopyFromAt(const ASN1& source, int64_t depth) noexcept {
  if (!source.IsValid()) return 0;
  if (&source == this) return 1;
  if (depth > kMaxWalkDepth) {
    flags_ |= kFlagBroken;
    return 0;
  }
  // The source may be one of this element's own descendants: take what is
  // needed from it before this element's children are replaced.
  ASN1 staged;
  staged.tag_ = source.tag_;
  staged.flags_ = source.flags_;
  staged.value_ = source.value_;
  staged.encoding_ = source.encoding_;
  bool broken = false;
  if (staged.children_.SetSize(source.children_.Count()) == 0) {
    broken = true;
  } else {
    for (int64_t i = 0; i < source.children_.Count(); ++i) {
      const ASN1& from = source.children_[i];
      ASN1& to = staged.children_[i];
      // A failed child is flagged broken, but its siblings are still copied; the whole copy then
      // returns 0.
      if (!from.IsValid() || to.CopyFromAt(from, depth + 1) == 0) {
        to.flags_ |= kFlagBroken;
        broken = true;
      }
    }
  }
  *this = std::move(staged);
  if (broken) {
    flags_ |= kFlagBroken;
    return 0;
  }
  return 1;
}

// Returns an empty pointer when allocation or parsing fails.
CountedPtr<ASN1> ASN1::Create(const ByteArray& input, bool recursive) noexcept {
  CountedPtr<ASN1> element = MakeCounted<ASN1>();
  if (element.IsEmpty()) return element;
  if (!element->Parse(input, recursive)) element.Reset();
  return element;
}

// ---- Parsing and decoding ----

bool ASN1::Parse(const ByteArray& input, bool recursive) noexcept {
  // Reset first, so a header that cannot be read leaves an empty element.
  ResetState();
  ElementHeader h;
  if (!ReadElementHeader(CursorOver(input), &h)) return false;
  tag_ = h.tag;
  if (h.indefinite) flags_ |= kFlagIndefinite;
  // encoding_ covers only the first element in input; any bytes after it are ignored.
  if (!encoding_.SetRange(input, 0, h.headerLength + h.contentLength) ||
      !value_.SetRange(input, h.headerLength, h.contentLength)) {
    ResetState();
    return false;
  }
  return Decode(recursive);
}

// One element waiting on Decode's explicit stack; a stack is used instead of recursion so that
// nesting depth is bounded by kMaxDepth.
struct ASN1::Node {
  int64_t start;  // where the element's contents begin, from the start of the first one's
  int64_t depth;  // 1 for the element decoding started on
  const ASN1* element;
};

// Primitive elements (bit 0x20 clear) are only marked decoded. Each constructed element popped
// from the stack is scanned twice: once to count its children, then again to fill them as ranges
// of its contents. Constructed children are pushed only when recursive or indefinite, so the
// others are decoded when first read. A bad header, excess depth or an allocation failure returns
// false, and children already filled stay as they are.
bool ASN1::Decode(bool recursive) const noexcept {
  if ((tag_ & 0x20) == 0) {
    flags_ |= kFlagDecoded;
    return true;
  }
  // A modified element is re-encoded first, so value_ matches its current children before they are
  // decoded again.
  if ((flags_ & kFlagModified) != 0) ReEncode();
  CArrayNoThrow<Node, Node const&> stack;
  if (stack.Add(Node{0, 1, this}) == 0) return false;
  const int64_t rootLength = value_.GetLength();
  while (stack.Count() > 0) {
    const Node node = stack[stack.Count() - 1];
    // Pops the node copied above.
    if (stack.SetSize(stack.Count() - 1) == 0) return false;
    const ASN1* e = node.element;
    if ((e->flags_ & kFlagModified) != 0) e->ReEncode();
    if (e->encoding_.IsEmpty()) return false;
    if (node.start + 1 >= rootLength) continue;  // at most one byte of contents: no children
    if (node.depth > kMaxDepth) return false;
    if ((e->tag_ & 0x20) == 0) continue;

    const ByteArray& contents = e->value_;
    const ByteCursor all = CursorOver(contents);

    // Counting pass: a single trailing byte is ignored, and end-of-contents
    // octets end the list.
    int64_t count = 0;
    ByteCursor c = all;
    while (c.Remaining() >= 2) {
      ElementHeader h;
      if (!ReadElementHeader(c, &h)) return false;
      // Tag 0 is taken as end-of-contents. For example, contents 02 01 05 00 00 give a count of 1.
      if (h.tag == 0) break;
      ++count;
      c.Skip(static_cast<size_t>(h.headerLength + h.contentLength));
    }

    if (e->children_.SetSize(count) == 0) return false;
    c = all;
    for (int64_t i = 0; i < count; ++i) {
      ElementHeader h;
      if (!ReadElementHeader(c, &h)) return false;
      // Offset of the child's header within this element's contents.
      const int64_t at = static_cast<int64_t>(c.Position());
      ASN1& child = e->children_[i];
      child.ResetState();
      child.tag_ = h.tag;
      if (h.indefinite) child.flags_ |= kFlagIndefinite;
      if (!child.encoding_.SetRange(contents, at, h.headerLength + h.contentLength) ||
          !child.value_.SetRange(contents, at + h.headerLength, h.contentLength)) {
        return false;
      }
      if ((h.tag & 0x20) != 0) {
        if (recursive || h.indefinite) {
          // The child's start is its contents offset relative to the root's contents: the parent's
          // start, plus at, plus the header.
          if (stack.Add(Node{node.start + at + h.headerLength, node.depth + 1, &child}) == 0) {
            return false;
          }
        }
      } else {
        child.flags_ |= kFlagDecoded;
      }
      c.Skip(static_cast<size_t>(h.headerLength + h.contentLength));
    }
    e->flags_ |= kFlagDecoded;
  }
  flags_ |= kFlagDecoded;
  return true;
}

// On success, clears Modified and sets Decoded without re-encoding. A primitive element is marked
// decoded without calling Decode.
bool ASN1::EnsureDecoded(bool recursive) const noexcept {
  if ((flags_ & kFlagDecoded) != 0) return true;
  if ((tag_ & 0x20) != 0 && !Decode(recursive)) return false;
  flags_ = static_cast<uint8_t>((flags_ & ~kFlagModified) | kFlagDecoded);
  return true;
}

// ---- Reading ----

int64_t ASN1::GetChildCount() const noexcept {
  // Decodes one level on first use; a decode failure reports 0 children.
  if ((flags_ & kFlagDecoded) == 0 && !Decode(false)) return 0;
  return children_.Count();
}

bool ASN1::HasChild(int32_t index) const noexcept {
  if ((flags_ & kFlagDecoded) == 0 && !Decode(false)) return false;
  return index >= 0 && index < children_.Count();
}

// Returns null both for an index out of range and for a child whose tag differs from tag.
const ASN1* ASN1::GetChildWithTag(int64_t index, uint8_t tag) const noexcept {
  if ((flags_ & kFlagDecoded) == 0 && !Decode(false)) return nullptr;
  if (index < 0 || index >= children_.Count()) return nullptr;
  const ASN1& child = children_[index];
  return child.tag_ == tag ? &child : nullptr;
}

ASN1* ASN1::GetChildWithTag(int64_t index, uint8_t tag) noexcept {
  return const_cast<ASN1*>(static_cast<const ASN1*>(this)->GetChildWithTag(index, tag));
}

// Unlike GetChildWithTag, this does not decode first, so on an undecoded element it sees only the
// children already present.
const ASN1* ASN1::GetChild(int64_t index) const noexcept {
  if (index < 0 || index >= children_.Count()) return nullptr;
  return &children_[index];
}

ASN1* ASN1::GetChild(int64_t index) noexcept {
  if (index < 0 || index >= children_.Count()) return nullptr;
  return &children_[index];
}

int64_t ASN1::ComputeContentLength() const noexcept { return ContentLength(1); }

// Sums the header and contents of each child, recursing down. For example, children with contents
// of 3 and 200 bytes give (2 + 3) + (3 + 200) = 208. Returns -1 once depth passes kMaxWalkDepth.
int64_t ASN1::ContentLength(int64_t depth) const noexcept {
  if (depth > kMaxWalkDepth) return -1;
  // A modified element that was never decoded is written from its raw value;
  // decoding it would re-encode it, which measures it again.
  const bool modified = (flags_ & kFlagModified) != 0;
  const bool decoded = (flags_ & kFlagDecoded) != 0;
  if (modified && !decoded) return value_.GetLength();
  if (!decoded && !Decode(false)) return value_.GetLength();
  if (children_.Count() == 0) return value_.GetLength();
  int64_t total = 0;
  for (const ASN1& child : children_) {
    const int64_t inner = child.ContentLength(depth + 1);
    if (inner < 0) return -1;
    // An indefinite child is counted with a 2-byte header.
    total += DerHeaderLength(inner, (child.flags_ & kFlagIndefinite) != 0) + inner;
  }
  return total;
}

const ByteArray& ASN1::GetEncoded() const noexcept {
  if ((flags_ & kFlagModified) != 0) ReEncode();
  return encoding_;
}

const ByteArray& ASN1::GetValue() const noexcept {
  // value_ is rebuilt only when it is empty and the element has been modified.
  if (value_.IsEmpty() && (flags_ & kFlagModified) != 0) ReEncode();
  return value_;
}

bool ASN1::Equals(const ASN1& other) const noexcept {
  const ByteArray& mine = GetEncoded();
  const ByteArray& theirs = other.GetEncoded();
  // An empty encoding never equals anything, even another empty one.
  return mine.GetLength() != 0 && mine == theirs;
}

// ---- Building and re-encoding ----

void ASN1::ReEncode() const noexcept {
  ByteArray fresh;
  if (Encode(fresh, nullptr) != 0) {
    flags_ &= static_cast<uint8_t>(~kFlagModified);
  } else {
    flags_ |= kFlagBroken;
  }
}

int ASN1::AddChild(const ASN1& child) noexcept {
  // Decodes first so that the new child is appended after the existing ones.
  if ((flags_ & kFlagDecoded) == 0 && !Decode(false)) return 0;
  if (&child == this || !child.IsValid()) return 0;
  // Copy first: the child may live in this element's children, which move
  // when the array grows.
  ASN1 copy;
  const bool copied = copy.CopyFrom(child) != 0;
  // Set before the array grows, so a failed growth still leaves the element marked for
  // re-encoding.
  flags_ |= kFlagModified;
  if (children_.SetSize(children_.Count() + 1) == 0) {
    flags_ |= kFlagBroken;
    return 0;
  }
  ASN1& slot = children_[children_.Count() - 1];
  slot = std::move(copy);
  // A failed copy is still stored, but flagged broken.
  if (!copied) slot.flags_ |= kFlagBroken;
  ReEncode();
  return IsValid() ? 1 : 0;
}

// Allocates encoding_ as header plus contents, with the length octets written and the tag byte
// left to the caller. For example, 5 bytes of contents give header 2, a 7-byte encoding and 05 at
// offset 1.
int ASN1::SizeEncoding(int64_t contentLength, bool indefinite, int64_t* headerLength) noexcept {
  if (contentLength < 0 || contentLength > 0x7FFFFFFF || headerLength == nullptr) return 0;
  const int64_t header = DerHeaderLength(contentLength, indefinite);
  ByteArray fresh;
  if (fresh.SetLength(header + contentLength) == 0) return 0;
  WriteDerLength(fresh.GetData() + 1, contentLength, header, indefinite);
  encoding_ = std::move(fresh);
  *headerLength = header;
  return 1;
}

// With a position, writes in place into target. Otherwise the element is written into a new array
// of exactly the needed size, which is moved into target only on success.
int ASN1::Encode(ByteArray& target, const int64_t* position) const noexcept {
  if (position != nullptr) return EncodeAt(target, *position, 1);
  if (!IsValid()) return 0;
  const int64_t content = ContentLength(1);
  if (content < 0 || content > 0x7FFFFFFF) return 0;
  // Written into a store of its own, so that the views this element reads
  // from cannot be resized away underneath it.
  ByteArray fresh;
  if (fresh.SetLength(DerHeaderLength(content, (flags_ & kFlagIndefinite) != 0) + content) == 0) {
    return 0;
  }
  if (EncodeAt(fresh, 0, 1) == 0) return 0;
  target = std::move(fresh);
  return 1;
}

int ASN1::EncodeAt(ByteArray& target, int64_t position, int64_t depth) const noexcept {
  if (!IsValid() || depth > kMaxWalkDepth) return 0;
  const bool indefinite = (flags_ & kFlagIndefinite) != 0;
  if (indefinite && tag_ == 0) {
    // An end-of-contents element: always the two octets 00 00.
    if (position < 0 || position > target.GetLength() || target.GetLength() - position < 2 ||
        value_.GetLength() != 0 || target.GetData() == nullptr) {
      return 0;
    }
    target.GetData()[position] = 0;
    target.GetData()[position + 1] = 0;
    ByteArray enc, val;
    if (!enc.SetRange(target, position, 2) || !val.SetRange(target, position + 2, 0)) return 0;
    encoding_ = std::move(enc);
    value_ = std::move(val);
    return 1;
  }
  if (indefinite) {
    // The end-of-contents octets were part of the input and are not
    // reproduced; only DER is re-encoded.
    flags_ |= kFlagBroken;
    return 0;
  }
  // Recomputed from the children, so the header matches what they will now write.
  const int64_t content = ContentLength(depth);
  if (content < 0 || content > 0x7FFFFFFF) return 0;
  const int64_t header = DerHeaderLength(content, indefinite);
  const int64_t total = header + content;
  // The whole element, header and contents, must fit in target from position onward.
  if (position < 0 || position > target.GetLength() || target.GetLength() - position < total) {
    return 0;
  }
  unsigned char* out = target.GetData();
  if (out == nullptr) return 0;
  out += position;

  if ((flags_ & kFlagModified) == 0) {
    // Unchanged: the stored encoding is copied when it already is the DER
    // form of what it holds.
    unsigned char expected[6] = {tag_};
    WriteDerLength(expected + 1, content, header, indefinite);
    if (encoding_.GetLength() != total || encoding_.GetData() == nullptr ||
        std::memcmp(encoding_.GetData(), expected, static_cast<size_t>(header)) != 0) {
      flags_ |= kFlagBroken;
      return 0;
    }
    // memmove is used because the stored encoding may overlap the target range.
    std::memmove(out, encoding_.GetData(), static_cast<size_t>(total));
  } else {
    // Length octets as they stood in a non-DER input are not reproduced.
    if (HasNonMinimalLength(encoding_)) {
      flags_ |= kFlagBroken;
      return 0;
    }
    out[0] = tag_;
    // Children are written one after another. Each child's encoding_ becomes its range in target,
    // and its length advances written.
    if ((flags_ & kFlagDecoded) != 0 && children_.Count() > 0) {
      int64_t written = 0;
      for (const ASN1& child : children_) {
        if (child.EncodeAt(target, position + header + written, depth + 1) == 0) return 0;
        written += child.encoding_.GetLength();
      }
      // The bytes the children wrote must add up to the length already put in the header.
      if (written != content) return 0;
    } else {
      if (value_.GetLength() != content) return 0;
      if (content > 0) {
        if (value_.GetData() == nullptr) return 0;
        std::memmove(out + header, value_.GetData(), static_cast<size_t>(content));
      }
    }
    WriteDerLength(out + 1, content, header, indefinite);
  }
  // encoding_ and value_ become ranges of target, covering what was just written.
  ByteArray enc, val;
  if (!enc.SetRange(target, position, total) || !val.SetRange(target, position + header, content)) {
    return 0;
  }
  encoding_ = std::move(enc);
  value_ = std::move(val);
  return 1;
}
