// XML memory store: one small XML document held as a tree of pooled nodes whose values stay in XML text form.
//
// Every node value (attribute value or element text) is a byte range in one of
// two text areas of its store: the source text being parsed, or the store's own
// value buffer, which only grows. Values keep their escaped form there and are
// decoded each time they are read. Names are wide texts of at most 49
// characters, compared without regard to case.
//
// Results: the store operations answer 0 for success and 1 for failure (the
// writer also 2, see SerializeNode). A store is used by one thread at a time;
// it has no lock of its own. Nothing here logs, so attribute values (passwords
// among them) never reach a log.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/platform/xml/xml_node.h"

// ---- Node pool -------------------------------------------------------------

// Hands out fixed-size records from blocks that double in size and takes them
// back on a free list; released records are reused oldest first and blocks are
// freed only by the destructor. Records are not cleared.
class CMemoryStoreManager {
 public:
  CMemoryStoreManager();
  virtual ~CMemoryStoreManager();
  CMemoryStoreManager(const CMemoryStoreManager&) = delete;
  CMemoryStoreManager& operator=(const CMemoryStoreManager&) = delete;

  // Empties the pool (freeing any blocks) and sets the record size and the
  // number of records of the first block.
  void Init(uint64_t elementSize, uint64_t firstBlockSize);

  // A record owned by the pool (give it back with Free), or null when memory
  // is short or the pool has no record size.
  [[nodiscard]] void* Allocate();

  // Returns a record from Allocate of this pool to the end of the free list.
  // Null does nothing.
  void Free(void* record);

  // Number of blocks allocated so far (for tests of the growth rule).
  uint64_t BlockCount() const;

 protected:
  // Called at the start and at every end of Allocate and Free. The pool itself
  // needs no lock; a derived pool may take one here.
  virtual void Enter();
  virtual void Leave();

 private:
  struct Link {
    Link* next;
    Link* prev;
  };
  static void ListInit(Link* head);
  static void ListRemove(Link* link);
  static void ListAppend(Link* head, Link* link);
  void FreeBlocks();

  Link free_;    // slots ready for use, oldest first
  Link used_;    // slots handed out
  Link blocks_;  // every block, in order
  uint64_t firstBlockSize_ = 0;
  uint64_t lastBlockSize_ = 0;
  uint64_t elementSize_ = 0;
};

template <class T, class Manager>
class CMemoryStoreTemplate;

struct XmlStore;

// ---- The XML store ---------------------------------------------------------

// The pool of XML nodes (first block of 8), and the home of the operations on
// an XmlStore, which holds one such pool.
template <>
class CMemoryStoreTemplate<_XML_NODE, CMemoryStoreManager> : public CMemoryStoreManager {
 public:
  CMemoryStoreTemplate();
  ~CMemoryStoreTemplate() override;

  // -- Store lifecycle --

  // A new empty store (release with Release or Save), or null when memory is short.
  [[nodiscard]] static XmlStore* Create();

  // Free every node, the value buffer, the pool blocks and the store; nothing
  // is written. Null does nothing.
  static void Release(XmlStore* store);
  static void Save(XmlStore* store);

  // -- Tree --

  // The root element, or null.
  static _XML_NODE* GetRootNode(XmlStore* store);

  // A new root element named `name` (cut to 49 characters); null when the
  // store already has a root, memory is short or an argument is null.
  [[nodiscard]] static _XML_NODE* CreateRoot(XmlStore* store, const wchar_t* name);

  // A new element appended as the last child of `element`; null when memory is
  // short or an argument is null.
  [[nodiscard]] static _XML_NODE* AppendChild(XmlStore* store, _XML_NODE* element,
                                              const wchar_t* name);

  // Unlinks `node` from its parent and frees it with its subtree. Returns 1 and
  // changes nothing when the node is not linked among its parent's children.
  [[nodiscard]] static int DeleteNode(XmlStore* store, _XML_NODE* node);

  // Points the first text-content child of `element` at the range [start, end)
  // of the value buffer, making one at the end of the children when there is
  // none. 0, or 1 when memory is short.
  [[nodiscard]] static int SetContent(XmlStore* store, _XML_NODE* element, uint64_t start,
                                      uint64_t end);

  // -- Attributes --
  // Setters append the value to the value buffer, then point an existing
  // attribute of that name at it or make a new one at the end of the children.
  // Getters decode the value; a missing or undecodable attribute gives 1.

  // Wide text. A code point 0, or one above 31 bits, cannot be stored (1).
  [[nodiscard]] static int SetAttributeText(XmlStore* store, _XML_NODE* element,
                                            const wchar_t* name, const wchar_t* text);

  // Decodes into `buffer` (`*size` characters). With a null buffer `*size`
  // becomes the characters + 1 and the result is 0. With a buffer the value and
  // a NUL are stored and `*size` becomes the characters + 1; a value that does
  // not fit (NUL included) gives 1 with `*size` unchanged.
  [[nodiscard]] static int GetAttributeText(XmlStore* store, _XML_NODE* element,
                                            const wchar_t* name, wchar_t* buffer, size_t* size);

  // Narrow text in the process's multibyte code set; text that does not convert
  // is stored empty.
  [[nodiscard]] static int SetAttributeString(XmlStore* store, _XML_NODE* element,
                                              const wchar_t* name, const char* text);

  // Converts the value back into `buffer` (`*size` bytes), cut at a whole
  // character, and sets `*size` to the length written + 1; a value that does
  // not convert gives an empty text. A null buffer (or size 0) writes nothing
  // and sets `*size` to the converted length + 1.
  [[nodiscard]] static int GetAttributeString(XmlStore* store, _XML_NODE* element,
                                              const wchar_t* name, char* buffer, size_t* size);

  // Upper-case hexadecimal without leading zeros ("0" for zero).
  [[nodiscard]] static int SetAttributeHex32(XmlStore* store, _XML_NODE* element,
                                             const wchar_t* name, uint32_t value);
  [[nodiscard]] static int SetAttributeHex64(XmlStore* store, _XML_NODE* element,
                                             const wchar_t* name, uint64_t value);

  // At most 16 hexadecimal digits of either case, accumulated modulo 2^32
  // (2^64); an empty value is 0. Anything else gives 1 and leaves `*value`.
  [[nodiscard]] static int GetAttributeHex32(XmlStore* store, _XML_NODE* element,
                                             const wchar_t* name, uint32_t* value);
  [[nodiscard]] static int GetAttributeHex64(XmlStore* store, _XML_NODE* element,
                                             const wchar_t* name, uint64_t* value);

  // `count` bytes as base64 text.
  [[nodiscard]] static int SetAttributeBinary(XmlStore* store, _XML_NODE* element,
                                              const wchar_t* name, const void* bytes,
                                              size_t count);

  // Decodes the base64 value into `buffer` (`*count` bytes); `*count` becomes
  // the decoded length. A null buffer sets `*count` to the size the decode
  // needs (result 0); an empty value gives count 0. A buffer too small gives 1
  // with `*count` = the size needed; an invalid character gives 1.
  [[nodiscard]] static int GetAttributeBinary(XmlStore* store, _XML_NODE* element,
                                              const wchar_t* name, void* buffer, size_t* count);

  // Narrow text stored as its UTF-16LE form, scrambled with ScrambleMemory from
  // position 0, as base64. This keeps the value from casual reading only:
  // files that hold such values must be private (SaveNodeToFile writes 0600).
  [[nodiscard]] static int SetAttributePassword(XmlStore* store, _XML_NODE* element,
                                                const wchar_t* name, const char* text);

  // Undoes SetAttributePassword into `buffer` (`*size` bytes, cut to fit) and
  // sets `*size` to the number of 16-bit units read. On failure the buffer
  // holds an empty text (a null buffer or size 0 fails).
  [[nodiscard]] static int GetAttributePassword(XmlStore* store, _XML_NODE* element,
                                                const wchar_t* name, char* buffer, size_t* size);

  // -- XML text (xml_text.cpp) --

  // Reads the file at `path` (shared lock, not waiting) and parses it with
  // ParseText. `*out` is null after a failure before parsing; when the parse
  // fails it holds the new store all the same and the caller releases it.
  // 0 loaded, 1 failed.
  [[nodiscard]] static int LoadFile(XmlStore** out, const char* path, int32_t depthLimit);

  // Parses `length` bytes of `text` (SIZE_MAX: up to its first NUL) into
  // `store`, which must not have a root yet; the values are copied into the
  // store's value buffer, so the text may be freed afterwards. Nesting deeper
  // than `depthLimit` fails (elements a, b, c nested need 4, or 5 with a
  // declaration). 0 parsed, 1 failed.
  [[nodiscard]] static int ParseText(XmlStore* store, const char* text, size_t length,
                                     int32_t depthLimit);

  // Writes the declaration line and `node` (null: nothing more) with its
  // subtree as indented XML text into `buffer` of `*size` bytes. 0: written and
  // terminated, `*size` = text length + 1. 1: a value did not decode, held a
  // code point 0 or a name cannot be written. 2: the buffer (null counts as
  // none) is too small, `*size` = the size needed.
  [[nodiscard]] static int SerializeNode(XmlStore* store, _XML_NODE* node, char* buffer,
                                         size_t* size);

  // Writes `node` as a whole XML file at `path` with mode 0600: an exclusive
  // lock is taken on an existing file without waiting, the text goes to a
  // temporary file in the same folder and is renamed over the target after a
  // checked write. Any failure (lock busy, target not a regular file, write
  // error) leaves the old file as it was. 0 written, 1 failed.
  [[nodiscard]] static int SaveNodeToFile(XmlStore* store, _XML_NODE* node, const char* path);

  // Copies the children of `sourceElement` (of `source`) under `targetElement`
  // (of `target`), values moved into the target's value buffer. Of repeated
  // attributes and text runs the last one stays. On failure every child of the
  // target element is freed and the result is 1.
  [[nodiscard]] static int CopyChildren(XmlStore* target, _XML_NODE* targetElement,
                                        XmlStore* source, const _XML_NODE* sourceElement);

  // -- Element paths (xml_struct_map.cpp) --

  // Path modes.
  enum : int32_t {
    kPathAppend = 1,       // always append a new element (also 2)
    kPathAppendToo = 2,
    kPathFind = 3,         // find only
    kPathFindOrCreate = 4, // find, else append
  };

  // Resolves a backslash-separated path of components "name;filter;..." below
  // `start` (null: the root). See xml_struct_map.h for the form. The element
  // found or made, or null.
  static _XML_NODE* ResolvePath(XmlStore* store, _XML_NODE* start, const wchar_t* path,
                                int32_t mode);

  // Resolves one component (`length` characters of `component`) below `element`.
  static _XML_NODE* ResolvePathStep(XmlStore* store, _XML_NODE* element,
                                    const wchar_t* component, size_t length, int32_t mode);

  // The first child element named `name` whose attributes match every filter
  // of `filters` (the text after the component's first ";"), or null.
  static _XML_NODE* FindChildByFilter(XmlStore* store, _XML_NODE* element, const wchar_t* name,
                                      const wchar_t* filters);
};

// The pool type of the store, and the name the store operations go by.
using CXmlMemoryStore = CMemoryStoreTemplate<_XML_NODE, CMemoryStoreManager>;

// One document. Made by CXmlMemoryStore::Create or LoadFile; freed by Release.
struct XmlStore {
  const char* sourceText;   // the text being parsed (not owned)
  uint64_t sourceLength;
  uint64_t sourcePosition;
  XmlTextBuffer values;     // every value set through the store
  XmlTextBuffer output;     // the caller's buffer while SerializeNode runs
  _XML_NODE document;       // holds the root element as its first child
  CXmlMemoryStore pool;
};

// The all-bits-set cursor value that ends a search.
_XML_NODE* XmlCursorDone();

// Finds the next child element of `element` named `name` (case ignored). With
// `prefix`, the part of a child's name after its first ":" is compared when it
// has one (Item finds ns:Item; ns:Item does not). `cursor` holds the next child
// to examine (null: the first; XmlCursorDone(): the search is over) and is
// moved on; a null `cursor` searches once from the first child. The element,
// or null.
_XML_NODE* XmlNodeFindChild(_XML_NODE* element, const wchar_t* name, _XML_NODE** cursor,
                            bool prefix);
