// XML node record and text buffer: the types under the XML store, its reader and writer and the store helpers.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- Node record -----------------------------------------------------------

// Node kinds.
enum : uint32_t {
  kXmlNodeElement = 5,
  kXmlNodeAttribute = 6,
  kXmlNodeContent = 9,
};

// Text areas a value can lie in.
enum : int32_t {
  kXmlAreaSource = 0,  // the text being parsed (only while a parse runs)
  kXmlAreaValues = 1,  // the store's value buffer
};

// Size of a node name buffer in characters: 49 and the terminator.
inline constexpr size_t kXmlNameSize = 50;

// One node of the tree. Attributes, the text content and child elements of an
// element are all its children, in one sibling list in the order they were made.
struct _XML_NODE {
  uint32_t type;                // kXmlNode...
  wchar_t name[kXmlNameSize];   // "__content__" for text content
  int32_t textArea;             // kXmlArea...
  uint64_t valueStart;          // offset of the value's first byte in its area
  uint64_t valueEnd;            // offset just past the value
  _XML_NODE* firstChild;
  _XML_NODE* nextSibling;
  _XML_NODE* parent;            // the store's document node for the root element
};

// A growable (value buffer) or fixed (writer output) byte area. Every byte
// written counts in `length`; it is stored when `position` is below
// `capacity`, else a growable area first grows by 4096 bytes and a fixed one
// sets `overflow` and drops it, so `length` measures the size needed.
struct XmlTextBuffer {
  char* data;
  uint64_t position;
  uint64_t length;
  uint64_t capacity;
  bool overflow;
  bool growable;
};
