// XML memory store: node pool, value text form, tree and typed attribute operations.
#include "common/platform/xml/xml_memory_store.h"

#include <wchar.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "common/platform/text/base64.h"
#include "common/platform/text/charset.h"
#include "common/platform/text/scrambler.h"
#include "common/platform/text/strings.h"
#include "common/platform/xml/xml_store_internal.h"

namespace {

// Growth step of the value buffer: XmlBufferReserve grows in multiples of it, and Create allocates
// exactly one step up front.
constexpr uint64_t kValueBufferStep = 4096;
// Slot count of the first pool block for nodes; each later block doubles the previous one (8, 16,
// 32, ...).
constexpr uint64_t kFirstNodeBlock = 8;
// Each element is rounded up to this alignment so that every record, placed right after a Link
// header, stays aligned for any scalar type.
constexpr size_t kSlotAlign = alignof(std::max_align_t);

// Rounds n up to a multiple of step; for example RoundUp(104, 4096) is 4096 and RoundUp(5000,
// 4096) is 8192.
uint64_t RoundUp(uint64_t n, uint64_t step) { return (n + step - 1) / step * step; }

// A scratch array that lives on the stack when it is small and on the heap
// otherwise; Get() is null when the heap had no room.
template <class T, size_t N>
class Scratch {
 public:
  // A count of at most N, including 0, uses the inline array. A count whose byte size would
  // overflow size_t leaves data_ null, so Get() reports it the same way as a failed malloc.
  explicit Scratch(size_t count) {
    if (count <= N) {
      data_ = local_;
    } else if (count <= SIZE_MAX / sizeof(T)) {
      data_ = static_cast<T*>(std::malloc(count * sizeof(T)));
      heap_ = true;
    }
  }
  // Only heap storage is released; the inline array goes with the object.
  ~Scratch() {
    if (heap_) std::free(data_);
  }
  // Copies are forbidden because a copy would either free the same heap block twice or point into
  // another object's inline array.
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  T* Get() { return data_; }

 private:
  // The inline array exists even when the heap is used, so each Scratch costs N * sizeof(T) of
  // stack.
  T local_[N];
  T* data_ = nullptr;
  bool heap_ = false;
};

}  // namespace

// ---- Pool -----------------------------------------------------------------

CMemoryStoreManager::CMemoryStoreManager() {
  // Each head is a sentinel that points to itself when its list is empty. free_ holds unused
  // slots, used_ holds slots handed out, and blocks_ holds the malloc'd blocks.
  ListInit(&free_);
  ListInit(&used_);
  ListInit(&blocks_);
}

// All blocks go at once, so any record still held by a caller dangles after destruction.
CMemoryStoreManager::~CMemoryStoreManager() { FreeBlocks(); }

void CMemoryStoreManager::ListInit(Link* head) { head->next = head->prev = head; }

// The removed link is left pointing to itself, so removing it a second time changes nothing.
void CMemoryStoreManager::ListRemove(Link* link) {
  link->prev->next = link->next;
  link->next->prev = link->prev;
  link->next = link->prev = link;
}

// Inserts just before the sentinel, that is at the tail. The link must not be in another list at
// the time.
void CMemoryStoreManager::ListAppend(Link* head, Link* link) {
  link->prev = head->prev;
  link->next = head;
  head->prev->next = link;
  head->prev = link;
}

// The slots live inside the blocks, so free_ and used_ are reset rather than walked. Setting
// lastBlockSize_ to 0 makes the next block start again at firstBlockSize_.
void CMemoryStoreManager::FreeBlocks() {
  Link* block = blocks_.next;
  while (block != &blocks_) {
    Link* next = block->next;
    std::free(block);
    block = next;
  }
  ListInit(&free_);
  ListInit(&used_);
  ListInit(&blocks_);
  lastBlockSize_ = 0;
}

// Every record from an earlier Allocate is invalid afterwards. Until Init runs, elementSize_ is 0
// and Allocate fails.
void CMemoryStoreManager::Init(uint64_t elementSize, uint64_t firstBlockSize) {
  FreeBlocks();
  elementSize_ = elementSize;
  firstBlockSize_ = firstBlockSize;
}

// Enter and Leave bracket every list change in Allocate and Free; here they do nothing.
void CMemoryStoreManager::Enter() {}
void CMemoryStoreManager::Leave() {}

// Walks the block list, so the cost grows with the number of blocks.
uint64_t CMemoryStoreManager::BlockCount() const {
  uint64_t n = 0;
  for (const Link* b = blocks_.next; b != &blocks_; b = b->next) ++n;
  return n;
}

// Hands out one record. When the free list is empty, a new block is carved first. The block is
// laid out as a Link header followed by slots, each slot being a Link plus the element rounded up
// to kSlotAlign.
void* CMemoryStoreManager::Allocate() {
  Enter();
  if (free_.next == &free_) {
    // The first block has firstBlockSize_ slots; each later block has twice as many as the one
    // before.
    uint64_t slots = lastBlockSize_ == 0 ? firstBlockSize_ : lastBlockSize_ * 2;
    static_assert(sizeof(Link) % kSlotAlign == 0, "records must stay aligned");
    // With a 16-byte Link and 16-byte alignment, a 40-byte element gives 16 + 48 = 64 bytes per
    // slot.
    uint64_t slotSize = sizeof(Link) + RoundUp(elementSize_, kSlotAlign);
    // elementSize_ 0 means Init was never called. The lastBlockSize_ bound keeps the doubling from
    // wrapping, and the last test keeps the block's byte count within size_t.
    if (elementSize_ == 0 || slots == 0 || lastBlockSize_ > UINT64_MAX / 4 ||
        slots > (SIZE_MAX - sizeof(Link)) / slotSize) {
      Leave();
      return nullptr;
    }
    auto* block = static_cast<char*>(std::malloc(sizeof(Link) + slots * slotSize));
    if (block == nullptr) {
      Leave();
      return nullptr;
    }
    // The block header is linked into blocks_ so that FreeBlocks can release the whole block with
    // one free.
    ListAppend(&blocks_, reinterpret_cast<Link*>(block));
    // All new slots join the free list in address order, so the lowest address is handed out
    // first.
    for (uint64_t i = 0; i < slots; ++i) {
      ListAppend(&free_, reinterpret_cast<Link*>(block + sizeof(Link) + i * slotSize));
    }
    lastBlockSize_ = slots;
  }
  Link* slot = free_.next;
  ListRemove(slot);
  ListAppend(&used_, slot);
  Leave();
  // The caller gets the address just past the slot's Link, which Free relies on to step back.
  return reinterpret_cast<char*>(slot) + sizeof(Link);
}

// Null is ignored. The record must come from this pool's Allocate, because its Link is found by
// stepping back sizeof(Link) bytes. The slot goes to the tail of the free list, and its memory is
// returned to the system only by FreeBlocks.
void CMemoryStoreManager::Free(void* record) {
  if (record == nullptr) return;
  Enter();
  Link* slot = reinterpret_cast<Link*>(static_cast<char*>(record) - sizeof(Link));
  ListRemove(slot);
  ListAppend(&free_, slot);
  Leave();
}

CMemoryStoreTemplate<_XML_NODE, CMemoryStoreManager>::CMemoryStoreTemplate() {
  // The node store is a pool of _XML_NODE records whose first block holds kFirstNodeBlock slots.
  Init(sizeof(_XML_NODE), kFirstNodeBlock);
}

CMemoryStoreTemplate<_XML_NODE, CMemoryStoreManager>::~CMemoryStoreTemplate() = default;

// ---- Text buffers and the value text form ----------------------------------

int XmlBufferReserve(XmlTextBuffer* buffer, size_t count) {
  // Grows only by the shortfall, rounded up to whole steps. For example, capacity 4096, position
  // 4000 and count 200 give room 96, grow 4096 and a new capacity of 8192. It returns 1 for a
  // fixed buffer without room, a size overflow or a realloc failure, and the old data stays in
  // place in each of these cases.
  uint64_t room = buffer->capacity - buffer->position;
  if (count <= room) return 0;
  if (!buffer->growable) return 1;
  uint64_t grow = RoundUp(count - room, kValueBufferStep);
  if (grow > SIZE_MAX - buffer->capacity) return 1;
  auto* data = static_cast<char*>(std::realloc(buffer->data, buffer->capacity + grow));
  if (data == nullptr) return 1;
  buffer->data = data;
  buffer->capacity += grow;
  return 0;
}

// When a fixed buffer is full, the byte is dropped but still counted in length and overflow is
// set. The call still returns 0, so length ends up as the size the text would need.
int XmlBufferPut(XmlTextBuffer* buffer, char byte) {
  if (buffer->position >= buffer->capacity) {
    if (!buffer->growable) {
      buffer->overflow = true;
      ++buffer->length;
      return 0;
    }
    if (XmlBufferReserve(buffer, 1) != 0) return 1;
  }
  buffer->data[buffer->position++] = byte;
  ++buffer->length;
  return 0;
}

int XmlBufferAppend(XmlTextBuffer* buffer, const char* bytes, size_t count) {
  // A growable buffer reserves the whole count at once and copies it in one step.
  if (buffer->growable) {
    if (XmlBufferReserve(buffer, count) != 0) return 1;
    if (count != 0) std::memcpy(buffer->data + buffer->position, bytes, count);
    buffer->position += count;
    buffer->length += count;
    return 0;
  }
  // A fixed buffer goes byte by byte through XmlBufferPut, so bytes that do not fit are still
  // counted.
  for (size_t i = 0; i < count; ++i) {
    if (XmlBufferPut(buffer, bytes[i]) != 0) return 1;
  }
  return 0;
}

namespace {

int PutText(XmlTextBuffer* buffer, const char* text) {
  return XmlBufferAppend(buffer, text, std::strlen(text));
}

}  // namespace

// Code point 0 fails with 1. Markup characters, CR and LF are written as references because
// XmlValueDecoder::Next skips raw CR and LF.
int XmlEncodeCodePoint(XmlTextBuffer* buffer, uint32_t c) {
  switch (c) {
    case 0: return 1;
    case '<': return PutText(buffer, "&lt;");
    case '>': return PutText(buffer, "&gt;");
    case '&': return PutText(buffer, "&amp;");
    case '\'': return PutText(buffer, "&apos;");
    case '"': return PutText(buffer, "&quot;");
    case '\r': return PutText(buffer, "&#x000D;");
    case '\n': return PutText(buffer, "&#x000A;");
    default: break;
  }
  if (c < 0x80) return XmlBufferPut(buffer, static_cast<char>(c));
  // Values above 31 bits have no encoded form and fail with 1.
  if (c > 0x7FFFFFFF) return 1;
  // The UTF-8 scheme of RFC 2279: up to six bytes for 31 bits.
  char bytes[6];
  // For example 0xE9 takes n = 2: bytes[1] = 0x80 | 0x29 = 0xA9, c becomes 3, and bytes[0] = 0xC0
  // | 3 = 0xC3.
  int n = c < 0x800 ? 2 : c < 0x10000 ? 3 : c < 0x200000 ? 4 : c < 0x4000000 ? 5 : 6;
  for (int i = n - 1; i > 0; --i) {
    bytes[i] = static_cast<char>(0x80 | (c & 0x3F));
    c >>= 6;
  }
  // Lead-byte marks indexed by the byte count n; entries 0 and 1 are never used.
  static const unsigned char kLead[7] = {0, 0, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC};
  bytes[0] = static_cast<char>(kLead[n] | c);
  return XmlBufferAppend(buffer, bytes, static_cast<size_t>(n));
}

// Returns 1 with a code point, 0 at the end of the range, and -1 on a malformed sequence or
// reference. Raw CR and LF are skipped and a tab is read as a space.
int XmlValueDecoder::Next(uint32_t* codePoint) {
  for (;;) {
    if (p_ >= end_) return 0;
    unsigned char b = *p_++;
    if (b == '\r' || b == '\n') continue;
    if (b == '\t') {
      *codePoint = ' ';
      return 1;
    }
    if (b == '&') return Reference(codePoint);
    if (b >= 0xC0 && b <= 0xFD) {
      int n = b >= 0xFC ? 6 : b >= 0xF8 ? 5 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
      // Keeps the payload bits of the lead byte: 0x7F >> 2 = 0x1F for a 2-byte form, so C3 A9
      // gives (3 << 6) | 0x29 = 0xE9.
      uint32_t v = b & (0x7Fu >> n);
      for (int i = 1; i < n; ++i) {
        // A sequence cut short by the end of the range, or a following byte that is no
        // continuation byte, fails the whole decode.
        if (p_ >= end_ || *p_ < 0x80 || *p_ > 0xBF) return -1;
        v = (v << 6) | (*p_++ & 0x3Fu);
      }
      *codePoint = v;
      return 1;
    }
    // A stray continuation byte, 0xFE or 0xFF.
    *codePoint = b >= 0x80 ? ' ' : b;
    return 1;
  }
}

// Called with p_ just past '&'. A reference without a terminating ';' fails, and p_ moves past the
// ';' before the name or number is read.
int XmlValueDecoder::Reference(uint32_t* codePoint) {
  const unsigned char* semi = p_;
  while (semi < end_ && *semi != ';') ++semi;
  if (semi == end_) return -1;
  const unsigned char* s = p_;
  p_ = semi + 1;
  // Numeric forms: "#x000A" gives 10 and "#233" gives 233. "#" or "#x" with no digits fails.
  if (s < semi && *s == '#') {
    ++s;
    unsigned base = 10;
    if (s < semi && (*s == 'x' || *s == 'X')) {
      base = 16;
      ++s;
    }
    if (s == semi) return -1;
    uint64_t v = 0;
    for (; s < semi; ++s) {
      unsigned d;
      if (*s >= '0' && *s <= '9') {
        d = *s - '0';
      } else if (base == 16 && *s >= 'a' && *s <= 'f') {
        d = *s - 'a' + 10;
      } else if (base == 16 && *s >= 'A' && *s <= 'F') {
        d = *s - 'A' + 10;
      } else {
        return -1;
      }
      // The check after every digit keeps v far below the uint64_t range.
      v = v * base + d;
      // Beyond 31 bits no wide character and no stored form can hold it.
      if (v > 0x7FFFFFFF) return -1;
    }
    *codePoint = static_cast<uint32_t>(v);
    return 1;
  }
  // A named reference holds 1 to 8 characters and is matched case-insensitively, so "AMP" is read
  // the same as "amp".
  size_t len = static_cast<size_t>(semi - s);
  if (len == 0 || len > 8) return -1;
  char name[9];
  for (size_t i = 0; i < len; ++i) name[i] = static_cast<char>(s[i]);
  name[len] = 0;
  static const struct {
    const char* name;
    uint32_t code;
  } kEntities[] = {{"lt", 60},    {"gt", 62},  {"amp", 38},   {"apos", 39},
                   {"quot", 34},  {"nbsp", 32}, {"copy", 169}, {"reg", 174}};
  for (const auto& e : kEntities) {
    if (StrICmp(name, e.name) == 0) {
      *codePoint = e.code;
      return 1;
    }
  }
  return -1;
}

// A value lives either in the source text or in the values buffer. For the values buffer the range
// is checked against position, not capacity. A null base passes only for an empty range and is
// replaced by a static empty array, so begin and end are always real pointers.
bool XmlValueBytes(const XmlStore* store, const _XML_NODE* node, const char** begin,
                   const char** end) {
  const char* base;
  uint64_t limit;
  if (node->textArea == kXmlAreaSource) {
    base = store->sourceText;
    limit = store->sourceLength;
  } else if (node->textArea == kXmlAreaValues) {
    base = store->values.data;
    limit = store->values.position;
  } else {
    return false;
  }
  if (node->valueStart > node->valueEnd || node->valueEnd > limit) return false;
  if (base == nullptr) {
    if (node->valueEnd != 0) return false;
    static const char kEmpty[1] = {0};
    base = kEmpty;
  }
  *begin = base + node->valueStart;
  *end = base + node->valueEnd;
  return true;
}

// Decodes in two passes: the first counts code points, and the second fills an array of exactly
// that size. The second pass reads the same bytes that already decoded once, so its results are
// not checked. The caller frees the result with std::free; null means a bad range, a malformed
// value or no memory.
wchar_t* XmlDecodeValue(const XmlStore* store, const _XML_NODE* node, size_t* length) {
  const char* begin;
  const char* end;
  if (!XmlValueBytes(store, node, &begin, &end)) return nullptr;
  size_t count = 0;
  uint32_t c;
  int r;
  XmlValueDecoder counter(begin, end);
  while ((r = counter.Next(&c)) == 1) ++count;
  if (r < 0) return nullptr;
  auto* text = static_cast<wchar_t*>(std::malloc((count + 1) * sizeof(wchar_t)));
  if (text == nullptr) return nullptr;
  XmlValueDecoder decoder(begin, end);
  for (size_t i = 0; i < count; ++i) {
    decoder.Next(&c);
    text[i] = static_cast<wchar_t>(c);
  }
  text[count] = 0;
  *length = count;
  return text;
}

// ---- Nodes -----------------------------------------------------------------

void XmlCutName(const wchar_t* name, wchar_t (&out)[kXmlNameSize]) {
  // Cuts name to kXmlNameSize - 1 units, the same cut XmlAllocateNode applies when it stores a
  // name, so a long query can still match the stored name.
  WStrCopy(out, kXmlNameSize, name);
}

// Returns the first attribute child whose name matches without regard to case, or null.
_XML_NODE* XmlFindAttribute(_XML_NODE* element, const wchar_t* name) {
  wchar_t query[kXmlNameSize];
  XmlCutName(name, query);
  for (_XML_NODE* n = element->firstChild; n != nullptr; n = n->nextSibling) {
    if (n->type == kXmlNodeAttribute && wcscasecmp(n->name, query) == 0) return n;
  }
  return nullptr;
}

// Sets only the parent pointer and does not link the node into the parent's child list; the value
// starts empty in the values area.
_XML_NODE* XmlAllocateNode(XmlStore* store, _XML_NODE* parent, uint32_t type, const wchar_t* name) {
  auto* node = static_cast<_XML_NODE*>(store->pool.Allocate());
  if (node == nullptr) return nullptr;
  node->type = type;
  WStrCopy(node->name, kXmlNameSize, name);
  node->textArea = kXmlAreaValues;
  node->valueStart = 0;
  node->valueEnd = 0;
  node->firstChild = nullptr;
  node->nextSibling = nullptr;
  node->parent = parent;
  return node;
}

// Appends at the end of the child list, so children keep their creation order; each append walks
// all existing siblings. parent must not be null.
_XML_NODE* XmlNewNode(XmlStore* store, _XML_NODE* parent, uint32_t type, const wchar_t* name) {
  _XML_NODE* node = XmlAllocateNode(store, parent, type, name);
  if (node == nullptr) return nullptr;
  _XML_NODE** link = &parent->firstChild;
  while (*link != nullptr) link = &(*link)->nextSibling;
  *link = node;
  return node;
}

// Frees every descendant of top but not top itself. Example with top → A → (B, C): B is freed and
// the walk moves on to C. C is freed, A's firstChild is cleared and the walk returns to A, now a
// leaf. A is freed, then top's firstChild is cleared and the walk ends. A parent's firstChild may
// briefly point at a freed child, but it is never read before it is cleared.
void XmlFreeChildren(XmlStore* store, _XML_NODE* top) {
  // Post-order walk over the parent links, so that no depth of tree can
  // exhaust the stack.
  _XML_NODE* n = top->firstChild;
  while (n != nullptr) {
    if (n->firstChild != nullptr) {
      n = n->firstChild;
      continue;
    }
    // Read before Free, because the slot no longer belongs to the node afterwards.
    _XML_NODE* next = n->nextSibling;
    _XML_NODE* parent = n->parent;
    store->pool.Free(n);
    if (next != nullptr) {
      n = next;
    } else {
      parent->firstChild = nullptr;
      n = parent == top ? nullptr : parent;
    }
  }
  top->firstChild = nullptr;
}

// Reuses an existing attribute or creates one, then points it at [start, end) in the values
// buffer. Bytes of an older value stay in the buffer.
int XmlPointAttribute(XmlStore* store, _XML_NODE* element, const wchar_t* name, uint64_t start,
                      uint64_t end) {
  _XML_NODE* attr = XmlFindAttribute(element, name);
  if (attr == nullptr) attr = XmlNewNode(store, element, kXmlNodeAttribute, name);
  if (attr == nullptr) return 1;
  attr->textArea = kXmlAreaValues;
  attr->valueStart = start;
  attr->valueEnd = end;
  return 0;
}

// An all-ones pointer that marks a finished search; it never equals a pool record.
_XML_NODE* XmlCursorDone() { return reinterpret_cast<_XML_NODE*>(~uintptr_t{0}); }

// The cursor resumes a search: null starts at the first child, and after a match it holds the next
// sibling. With prefix set, the part of a child's name after its first ':' is compared, so
// "ns:item" matches "item". Only element children are considered.
_XML_NODE* XmlNodeFindChild(_XML_NODE* element, const wchar_t* name, _XML_NODE** cursor,
                            bool prefix) {
  if (element == nullptr || name == nullptr) return nullptr;
  _XML_NODE* local = nullptr;
  if (cursor == nullptr) cursor = &local;
  if (*cursor == XmlCursorDone()) return nullptr;
  wchar_t query[kXmlNameSize];
  XmlCutName(name, query);
  _XML_NODE* child = *cursor == nullptr ? element->firstChild : *cursor;
  while (child != nullptr) {
    *cursor = child->nextSibling != nullptr ? child->nextSibling : XmlCursorDone();
    if (child->type == kXmlNodeElement) {
      const wchar_t* own = child->name;
      if (prefix) {
        if (const wchar_t* colon = wcschr(own, L':')) own = colon + 1;
      }
      if (wcscasecmp(own, query) == 0) return child;
    }
    child = *cursor == XmlCursorDone() ? nullptr : *cursor;
  }
  *cursor = XmlCursorDone();
  return nullptr;
}

// ---- Store -----------------------------------------------------------------

XmlStore* CXmlMemoryStore::Create() {
  auto* store = new (std::nothrow) XmlStore();
  if (store == nullptr) return nullptr;
  // The values buffer starts with one step of capacity and may grow later.
  store->values.data = static_cast<char*>(std::malloc(kValueBufferStep));
  if (store->values.data == nullptr) {
    delete store;
    return nullptr;
  }
  store->values.capacity = kValueBufferStep;
  store->values.growable = true;
  return store;
}

void CXmlMemoryStore::Release(XmlStore* store) {
  if (store == nullptr) return;
  std::free(store->values.data);
  delete store;  // the pool's destructor frees every node block
}

// Saving here only releases, so the store is invalid after the call.
void CXmlMemoryStore::Save(XmlStore* store) { Release(store); }

_XML_NODE* CXmlMemoryStore::GetRootNode(XmlStore* store) {
  // The root element is the only child of the store's document node.
  return store != nullptr ? store->document.firstChild : nullptr;
}

_XML_NODE* CXmlMemoryStore::CreateRoot(XmlStore* store, const wchar_t* name) {
  // A document holds one root, so a second CreateRoot returns null.
  if (store == nullptr || name == nullptr || store->document.firstChild != nullptr) return nullptr;
  return XmlNewNode(store, &store->document, kXmlNodeElement, name);
}

_XML_NODE* CXmlMemoryStore::AppendChild(XmlStore* store, _XML_NODE* element,
                                        const wchar_t* name) {
  if (store == nullptr || element == nullptr || name == nullptr) return nullptr;
  return XmlNewNode(store, element, kXmlNodeElement, name);
}

int CXmlMemoryStore::DeleteNode(XmlStore* store, _XML_NODE* node) {
  // Only a node with a parent can be deleted; this includes the root, whose parent is the document
  // node.
  if (store == nullptr || node == nullptr || node->parent == nullptr) return 1;
  // Make sure the node hangs where it claims to before anything is freed: a
  // stale or foreign node must not take live nodes with it.
  _XML_NODE** link = &node->parent->firstChild;
  while (*link != nullptr && *link != node) link = &(*link)->nextSibling;
  if (*link == nullptr) return 1;
  *link = node->nextSibling;
  // The node was unlinked first, so the subtree is freed without its siblings being touched.
  XmlFreeChildren(store, node);
  store->pool.Free(node);
  return 0;
}

int CXmlMemoryStore::SetContent(XmlStore* store, _XML_NODE* element, uint64_t start,
                                uint64_t end) {
  if (store == nullptr || element == nullptr) return 1;
  // Reuses the first content child or creates one named "__content__"; like attributes, its range
  // points into the values buffer.
  _XML_NODE* content = element->firstChild;
  while (content != nullptr && content->type != kXmlNodeContent) content = content->nextSibling;
  if (content == nullptr) content = XmlNewNode(store, element, kXmlNodeContent, L"__content__");
  if (content == nullptr) return 1;
  content->textArea = kXmlAreaValues;
  content->valueStart = start;
  content->valueEnd = end;
  return 0;
}

// ---- Attributes ------------------------------------------------------------

namespace {

// Appends `count` code points given by `at` to the value buffer and points the
// attribute at them. On failure the buffer is cut back to where it was.
template <class At>
int SetEncoded(XmlStore* store, _XML_NODE* element, const wchar_t* name, size_t count, At at) {
  // New bytes always go after the current end of the buffer, so the space of an old value is never
  // reclaimed.
  if (store == nullptr || element == nullptr || name == nullptr) return 1;
  XmlTextBuffer* values = &store->values;
  uint64_t start = values->position;
  for (size_t i = 0; i < count; ++i) {
    // A code point of 0 or above 31 bits fails the encode.
    if (XmlEncodeCodePoint(values, at(i)) != 0) {
      // Rolling back position and length drops the partly written bytes, so a failure leaves the
      // buffer as it was.
      values->position = values->length = start;
      return 1;
    }
  }
  return XmlPointAttribute(store, element, name, start, values->position);
}

// The decoded value of an attribute (free with std::free), or null when it is
// missing or does not decode.
wchar_t* DecodeAttribute(XmlStore* store, _XML_NODE* element, const wchar_t* name,
                         size_t* length) {
  if (store == nullptr || element == nullptr || name == nullptr) return nullptr;
  _XML_NODE* attr = XmlFindAttribute(element, name);
  if (attr == nullptr) return nullptr;
  return XmlDecodeValue(store, attr, length);
}

// Frees on scope exit, so every early return releases the decoded text.
struct FreeOnExit {
  void* p;
  ~FreeOnExit() { std::free(p); }
};

// Writes upper-case hex with no leading zeros; 0 is written as "0". 0x1F is produced as "F1" and
// stored as "1F". Sixteen digits cover any uint64_t.
int SetHex(XmlStore* store, _XML_NODE* element, const wchar_t* name, uint64_t value) {
  static const char kDigits[] = "0123456789ABCDEF";
  char text[17];
  int n = 0;
  do {
    text[n++] = kDigits[value & 15];
    value >>= 4;
  } while (value != 0);
  // Digits were produced lowest first.
  return SetEncoded(store, element, name, static_cast<size_t>(n),
                    [&](size_t i) { return static_cast<uint32_t>(text[n - 1 - i]); });
}

template <class T>
int GetHex(XmlStore* store, _XML_NODE* element, const wchar_t* name, T* value) {
  // Accepts digits in either case; an empty value reads as 0. More than 16 digits, or any other
  // character, fails.
  if (value == nullptr) return 1;
  size_t len = 0;
  wchar_t* text = DecodeAttribute(store, element, name, &len);
  if (text == nullptr) return 1;
  FreeOnExit guard{text};
  if (len > 16) return 1;
  T v = 0;
  for (size_t i = 0; i < len; ++i) {
    wchar_t c = text[i];
    if (c >= L'a' && c <= L'f') c = c - L'a' + L'A';
    unsigned d;
    if (c >= L'0' && c <= L'9') {
      d = static_cast<unsigned>(c - L'0');
    } else if (c >= L'A' && c <= L'F') {
      d = static_cast<unsigned>(c - L'A' + 10);
    } else {
      return 1;
    }
    v = static_cast<T>(v * 16 + d);
  }
  *value = v;
  return 0;
}

}  // namespace

// Each wchar_t is taken as one code point; empty text stores an empty value.
int CXmlMemoryStore::SetAttributeText(XmlStore* store, _XML_NODE* element, const wchar_t* name,
                                      const wchar_t* text) {
  if (text == nullptr) return 1;
  return SetEncoded(store, element, name, wcslen(text),
                    [&](size_t i) { return static_cast<uint32_t>(text[i]); });
}

// With a null buffer it reports the needed size in units, terminator included. Otherwise *size
// must exceed the length. For "abc", a null buffer gives *size 4, and a *size of 3 fails with 1.
int CXmlMemoryStore::GetAttributeText(XmlStore* store, _XML_NODE* element, const wchar_t* name,
                                      wchar_t* buffer, size_t* size) {
  if (size == nullptr) return 1;
  size_t len = 0;
  wchar_t* text = DecodeAttribute(store, element, name, &len);
  if (text == nullptr) return 1;
  FreeOnExit guard{text};
  if (buffer == nullptr) {
    *size = len + 1;
    return 0;
  }
  if (len >= *size) return 1;
  std::memcpy(buffer, text, (len + 1) * sizeof(wchar_t));
  *size = len + 1;
  return 0;
}

int CXmlMemoryStore::SetAttributeString(XmlStore* store, _XML_NODE* element, const wchar_t* name,
                                        const char* text) {
  // The text is converted to wide text and stored through SetAttributeText; up to 1024 units, the
  // scratch stays on the stack.
  if (text == nullptr) return 1;
  // Each multibyte character gives one wide character at most.
  size_t units = std::strlen(text) + 1;
  Scratch<wchar_t, 1024> wide(units);
  if (wide.Get() == nullptr) return 1;
  MultiByteToWide(text, wide.Get(), units);
  return SetAttributeText(store, element, name, wide.Get());
}

int CXmlMemoryStore::GetAttributeString(XmlStore* store, _XML_NODE* element, const wchar_t* name,
                                        char* buffer, size_t* size) {
  if (size == nullptr) return 1;
  size_t len = 0;
  wchar_t* text = DecodeAttribute(store, element, name, &len);
  if (text == nullptr) return 1;
  FreeOnExit guard{text};
  // A null buffer or a size of 0 asks for the size: the text is converted into scratch space of
  // len * MB_LEN_MAX + 1 bytes and measured. Otherwise *size receives the length of what landed in
  // buffer, plus 1.
  if (buffer == nullptr || *size == 0) {
    size_t bytes = len * MB_LEN_MAX + 1;
    Scratch<char, 1024> narrow(bytes);
    if (narrow.Get() == nullptr) return 1;
    WideToMultiByte(text, narrow.Get(), bytes);
    *size = std::strlen(narrow.Get()) + 1;
    return 0;
  }
  WideToMultiByte(text, buffer, *size);
  *size = std::strlen(buffer) + 1;
  return 0;
}

int CXmlMemoryStore::SetAttributeHex32(XmlStore* store, _XML_NODE* element, const wchar_t* name,
                                       uint32_t value) {
  // Stores the value as hex text through SetHex, the same form as SetAttributeHex64 uses.
  return SetHex(store, element, name, value);
}

int CXmlMemoryStore::SetAttributeHex64(XmlStore* store, _XML_NODE* element, const wchar_t* name,
                                       uint64_t value) {
  return SetHex(store, element, name, value);
}

int CXmlMemoryStore::GetAttributeHex32(XmlStore* store, _XML_NODE* element, const wchar_t* name,
                                       uint32_t* value) {
  // Reads the value back through GetHex.
  return GetHex(store, element, name, value);
}

int CXmlMemoryStore::GetAttributeHex64(XmlStore* store, _XML_NODE* element, const wchar_t* name,
                                       uint64_t* value) {
  return GetHex(store, element, name, value);
}

int CXmlMemoryStore::SetAttributeBinary(XmlStore* store, _XML_NODE* element, const wchar_t* name,
                                        const void* bytes, size_t count) {
  // Stores the bytes as base64 text.
  if (bytes == nullptr && count != 0) return 1;
  // Keeps textSize below SIZE_MAX.
  if (count > (SIZE_MAX - 4) / 4 * 3) return 1;
  // Four characters per group of 3 bytes plus 2; for example 5 bytes give 2 * 4 + 2 = 10. Up to
  // 384 bytes, the text stays on the stack.
  size_t textSize = (count + 2) / 3 * 4 + 2;
  Scratch<char, 514> text(textSize);
  if (text.Get() == nullptr) return 1;
  uint64_t written = 0;
  static const char kNothing = 0;
  // kNothing gives the encoder a valid pointer when count is 0.
  if (!Base64Encode(count != 0 ? bytes : &kNothing, count, text.Get(), textSize, &written)) {
    return 1;
  }
  const char* t = text.Get();
  // written counts the terminator, which is not stored.
  return SetEncoded(store, element, name, written - 1,
                    [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(t[i])); });
}

// An empty value yields 0 bytes. A null buffer asks for the decoded size. When the buffer is too
// small, *count receives the needed size and the call returns 1.
int CXmlMemoryStore::GetAttributeBinary(XmlStore* store, _XML_NODE* element, const wchar_t* name,
                                        void* buffer, size_t* count) {
  if (count == nullptr) return 1;
  size_t len = 0;
  wchar_t* text = DecodeAttribute(store, element, name, &len);
  if (text == nullptr) return 1;
  FreeOnExit guard{text};
  if (len == 0) {
    *count = 0;
    return 0;
  }
  // Up to 512 characters, the narrowed text stays on the stack.
  Scratch<char, 513> narrow(len + 1);
  if (narrow.Get() == nullptr) return 1;
  for (size_t i = 0; i < len; ++i) {
    // Anything outside ASCII is no base64 character; '?' makes the decode say so.
    narrow.Get()[i] = text[i] > 0 && text[i] < 0x80 ? static_cast<char>(text[i]) : '?';
  }
  narrow.Get()[len] = 0;
  uint64_t out = 0;
  if (buffer == nullptr) {
    (void)Base64Decode(narrow.Get(), len, nullptr, 0, &out);
    *count = out;
    return 0;
  }
  bool clean = Base64Decode(narrow.Get(), len, buffer, *count, &out);
  if (!clean && out > *count) {
    *count = out;  // too small: nothing was decoded
    return 1;
  }
  *count = out;
  return clean ? 0 : 1;
}

// The text is converted to UTF-16, scrambled in place and stored as binary. The terminator is
// excluded, so "abc" stores 6 bytes, which become 8 base64 characters.
int CXmlMemoryStore::SetAttributePassword(XmlStore* store, _XML_NODE* element,
                                          const wchar_t* name, const char* text) {
  if (text == nullptr) return 1;
  size_t units = std::strlen(text) + 1;
  Scratch<char16_t, 256> utf16(units);
  if (utf16.Get() == nullptr) return 1;
  Utf8ToUtf16(text, utf16.Get(), units);
  size_t bytes = 2 * Utf16Length(utf16.Get());
  ScrambleMemory(utf16.Get(), 0, bytes);
  int result = SetAttributeBinary(store, element, name, utf16.Get(), bytes);
  // The scratch is scrambled again and then zeroed before it is released.
  ScrambleMemory(utf16.Get(), 0, bytes);
  std::memset(utf16.Get(), 0, bytes);
  return result;
}

int CXmlMemoryStore::GetAttributePassword(XmlStore* store, _XML_NODE* element,
                                          const wchar_t* name, char* buffer, size_t* size) {
  // Has no size query, so a buffer is required. buffer[0] is cleared first, so a failure leaves
  // empty text.
  if (buffer == nullptr || size == nullptr || *size == 0) return 1;
  buffer[0] = 0;
  if (*size > SIZE_MAX / 2 - 2) return 1;
  // The decode may fill twice the size plus 2 bytes; one unit more holds the NUL.
  Scratch<char16_t, 256> utf16(*size + 2);
  if (utf16.Get() == nullptr) return 1;
  // Limits the decode to size + 1 units, so the terminator at index units still falls inside the
  // size + 2 units of scratch.
  size_t count = 2 * *size + 2;
  if (GetAttributeBinary(store, element, name, utf16.Get(), &count) != 0) {
    return 1;
  }
  ScrambleMemory(utf16.Get(), 0, count);
  // An odd byte count drops its last byte.
  size_t units = count / 2;
  utf16.Get()[units] = 0;
  Utf16ToUtf8(utf16.Get(), buffer, *size);
  std::memset(utf16.Get(), 0, 2 * units);
  *size = units;
  return 0;
}
