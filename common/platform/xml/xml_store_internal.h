// Helpers shared by the XML store, its text reader and writer and the structure mapping (not a public interface).
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/platform/xml/xml_node.h"

// The store itself (xml_memory_store.h); the helpers take it by pointer only.
struct XmlStore;

// Appends one byte to a text buffer (see XmlTextBuffer). 1 only when a
// growable buffer cannot grow; a full fixed buffer counts the byte and sets
// its overflow flag.
[[nodiscard]] int XmlBufferPut(XmlTextBuffer* buffer, char byte);

// Appends `count` bytes, growing a growable buffer in steps of 4096 bytes at
// once. 1 when it cannot grow.
[[nodiscard]] int XmlBufferAppend(XmlTextBuffer* buffer, const char* bytes, size_t count);

// Makes room for `count` more bytes in a growable buffer; 1 when it cannot.
[[nodiscard]] int XmlBufferReserve(XmlTextBuffer* buffer, size_t count);

// Writes one code point in the value text form. 1 for code point 0, a code
// point beyond 31 bits, or a buffer that cannot grow.
[[nodiscard]] int XmlEncodeCodePoint(XmlTextBuffer* buffer, uint32_t codePoint);

// Reads the code points of one stored value, never past its end.
class XmlValueDecoder {
 public:
  XmlValueDecoder(const char* begin, const char* end)
      : p_(reinterpret_cast<const unsigned char*>(begin)),
        end_(reinterpret_cast<const unsigned char*>(end)) {}

  // 1 with the next code point in `*codePoint`, 0 at the end of the value,
  // -1 when the value does not decode.
  int Next(uint32_t* codePoint);

 private:
  int Reference(uint32_t* codePoint);

  const unsigned char* p_;
  const unsigned char* end_;
};

// The bytes of `node`'s value in its text area; false when the range lies
// outside the area.
bool XmlValueBytes(const XmlStore* store, const _XML_NODE* node, const char** begin,
                   const char** end);

// The decoded value of `node` as a new wide text (free with std::free), its
// length in `*length`; null when it does not decode or memory is short.
wchar_t* XmlDecodeValue(const XmlStore* store, const _XML_NODE* node, size_t* length);

// `name` cut to a node name, so that a query matches what a setter stored.
void XmlCutName(const wchar_t* name, wchar_t (&out)[kXmlNameSize]);

// The first attribute child of `element` named `name` (case ignored), or null.
_XML_NODE* XmlFindAttribute(_XML_NODE* element, const wchar_t* name);

// A new node of `type` whose parent is `parent`, not yet linked among its
// children, its value empty in the value buffer; null when memory is short.
_XML_NODE* XmlAllocateNode(XmlStore* store, _XML_NODE* parent, uint32_t type, const wchar_t* name);

// A new node of `type` linked at the end of `parent`'s children, its value
// empty in the value buffer; null when memory is short.
_XML_NODE* XmlNewNode(XmlStore* store, _XML_NODE* parent, uint32_t type, const wchar_t* name);

// Frees every node below `node` and clears its child link.
void XmlFreeChildren(XmlStore* store, _XML_NODE* node);

// Points the attribute `name` of `element` at [start, end) of the value
// buffer, making it when missing. 0, or 1 when memory is short.
[[nodiscard]] int XmlPointAttribute(XmlStore* store, _XML_NODE* element, const wchar_t* name,
                                    uint64_t start, uint64_t end);

// True for the characters a name may hold: ASCII letters, digits, "_", "-", ":".
inline bool XmlIsNameChar(uint32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '_' || c == '-' || c == ':';
}
