// XML text reader and writer of the XML memory store: files in, indented XML text out.
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/platform/os/last_error.h"
#include "common/platform/os/os_file.h"
#include "common/platform/text/strings.h"
#include "common/platform/xml/xml_memory_store.h"
#include "common/platform/xml/xml_store_internal.h"

namespace {

// What one reading step found. The numbers of the first seven are those the
// format's description uses; the last two are steps this reader ends early.
enum Step : int {
  kStepFailed = 1,
  kStepElementDone = 5,
  kStepAttribute = 6,
  kStepEndTag = 7,
  kStepGtLt = 8,       // a ">" directly followed by "<"
  kStepText = 9,
  kStepComment = 10,
  kStepDeclaration = 100,
  kStepStartTag = 101,  // "<" and an element name
};

bool IsBlank(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool EqualsNoCase(const char* a, size_t len, const char* b) {
  for (size_t i = 0; i < len; ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (y == 0) return false;
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return b[len] == 0;
}

// One token of the text and what it carries.
struct Token {
  wchar_t name[kXmlNameSize];
  uint64_t start;
  uint64_t end;
};

// Reads the store's source text. Every access is checked against its length:
// the text comes from files that anything may have written.
class Reader {
 public:
  explicit Reader(XmlStore* store)
      : text_(reinterpret_cast<const unsigned char*>(store->sourceText)),
        length_(store->sourceLength),
        pos_(store->sourcePosition) {}

  // One step at the given depth (Step values).
  int Next(int32_t depth, Token* token);

 private:
  bool NextNonBlank(unsigned char* c) {
    while (pos_ < length_) {
      unsigned char b = text_[pos_++];
      if (!IsBlank(b)) {
        *c = b;
        return true;
      }
    }
    return false;
  }
  // The next character of markup: CR and LF are skipped.
  bool NextChar(unsigned char* c) {
    while (pos_ < length_) {
      unsigned char b = text_[pos_++];
      if (b != '\r' && b != '\n') {
        *c = b;
        return true;
      }
    }
    return false;
  }
  void Back() { --pos_; }
  bool Find(unsigned char wanted, uint64_t* at) const {
    const void* hit = std::memchr(text_ + pos_, wanted, length_ - pos_);
    if (hit == nullptr) return false;
    *at = static_cast<uint64_t>(static_cast<const unsigned char*>(hit) - text_);
    return true;
  }
  bool ReadName(wchar_t (&name)[kXmlNameSize], unsigned char* ending);
  bool ReadDeclaration();

  const unsigned char* text_;
  uint64_t length_;
  uint64_t& pos_;
};

// A name: 1 to 49 name characters, CR and LF skipped, ended by a blank (which
// is consumed), by "/" or ">" (read again by the next step) or by "="
// (consumed). `*ending` tells which.
bool Reader::ReadName(wchar_t (&name)[kXmlNameSize], unsigned char* ending) {
  size_t n = 0;
  while (pos_ < length_) {
    unsigned char b = text_[pos_];
    if (b == '\r' || b == '\n') {
      ++pos_;
      continue;
    }
    if (b == ' ' || b == '\t') {
      ++pos_;
      *ending = ' ';
    } else if (b == '/' || b == '>') {
      *ending = b;
    } else if (b == '=') {
      ++pos_;
      *ending = '=';
    } else {
      if (!XmlIsNameChar(b) || n == kXmlNameSize - 1) return false;
      name[n++] = static_cast<wchar_t>(b);
      ++pos_;
      continue;
    }
    name[n] = 0;
    return n != 0;
  }
  return false;
}

// The rest of a declaration after "<?": "xml", a blank, version="1.0", any
// further pseudo-attributes separated by blanks, "?>".
bool Reader::ReadDeclaration() {
  if (length_ - pos_ < 4 || !EqualsNoCase(reinterpret_cast<const char*>(text_ + pos_), 3, "xml") ||
      !IsBlank(text_[pos_ + 3])) {
    return false;
  }
  pos_ += 4;
  bool first = true;
  bool separated = true;
  for (;;) {
    while (pos_ < length_ && IsBlank(text_[pos_])) {
      ++pos_;
      separated = true;
    }
    if (pos_ >= length_) return false;
    if (text_[pos_] == '?') {
      if (first || length_ - pos_ < 2 || text_[pos_ + 1] != '>') return false;
      pos_ += 2;
      return true;
    }
    if (!separated) return false;
    uint64_t nameStart = pos_;
    while (pos_ < length_ && XmlIsNameChar(text_[pos_])) ++pos_;
    size_t nameLen = static_cast<size_t>(pos_ - nameStart);
    if (nameLen == 0 || nameLen > kXmlNameSize - 1) return false;
    if (length_ - pos_ < 2 || text_[pos_] != '=' || text_[pos_ + 1] != '"') return false;
    pos_ += 2;
    uint64_t valueStart = pos_;
    uint64_t quote;
    if (!Find('"', &quote) || quote - valueStart > kXmlNameSize - 1) return false;
    pos_ = quote + 1;
    if (first) {
      const char* name = reinterpret_cast<const char*>(text_ + nameStart);
      const char* value = reinterpret_cast<const char*>(text_ + valueStart);
      if (!EqualsNoCase(name, nameLen, "version") ||
          !EqualsNoCase(value, static_cast<size_t>(quote - valueStart), "1.0")) {
        return false;
      }
      first = false;
    }
    separated = false;
  }
}

int Reader::Next(int32_t depth, Token* token) {
  unsigned char c;
  unsigned char d;
  if (depth <= 0 || !NextNonBlank(&c)) return kStepFailed;
  if (c == '<') {
    if (!NextNonBlank(&d)) return kStepFailed;
    if (d == '?') return ReadDeclaration() ? kStepDeclaration : kStepFailed;
    if (d == '/') {
      // The end tag's name is not compared with the start tag's.
      unsigned char ending;
      if (!ReadName(token->name, &ending) || ending == '=') return kStepFailed;
      return kStepEndTag;
    }
    if (d == '!') {
      unsigned char a;
      unsigned char b;
      if (!NextChar(&a) || !NextChar(&b) || a != '-' || b != '-') return kStepFailed;
      for (;;) {
        uint64_t dash;
        if (!Find('-', &dash) || length_ - dash < 3) return kStepFailed;
        if (text_[dash + 1] == '-' && text_[dash + 2] == '>') {
          pos_ = dash + 2;  // the ">" is read again by the next step
          return kStepComment;
        }
        pos_ = dash + 1;
      }
    }
    Back();
    unsigned char ending;
    // A start tag name directly followed by "=" is no element.
    if (!ReadName(token->name, &ending) || ending == '=') return kStepFailed;
    return kStepStartTag;
  }
  if (c == '/') {
    if (!NextNonBlank(&d) || d != '>') return kStepFailed;
    Back();
    return kStepEndTag;
  }
  if (c == '>') {
    uint64_t start = pos_;
    if (!NextNonBlank(&d)) return kStepFailed;
    if (d == '<') {
      Back();
      return kStepGtLt;
    }
    uint64_t lt;
    if (!Find('<', &lt)) return kStepFailed;
    pos_ = lt;
    token->start = start;
    token->end = lt;
    return kStepText;
  }
  Back();
  unsigned char ending;
  if (!ReadName(token->name, &ending) || ending != '=') return kStepFailed;
  if (!NextNonBlank(&d) || d != '"') return kStepFailed;
  uint64_t quote;
  if (!Find('"', &quote)) return kStepFailed;
  token->start = pos_;
  token->end = quote;
  pos_ = quote + 1;
  return kStepAttribute;
}

// A parsed node linked at *tail, its value a range of the source text.
_XML_NODE* NewParsedNode(XmlStore* store, _XML_NODE* parent, _XML_NODE** tail, uint32_t type,
                         const wchar_t* name, uint64_t start, uint64_t end) {
  _XML_NODE* node = XmlAllocateNode(store, parent, type, name);
  if (node == nullptr) return nullptr;
  node->textArea = kXmlAreaSource;
  node->valueStart = start;
  node->valueEnd = end;
  *tail = node;
  return node;
}

// Parses the document of `store`'s source text into its document node. The
// nesting is followed through the parent links, so a deep text cannot exhaust
// the stack. kStepElementDone when one root element was read completely.
int ParseDocument(XmlStore* store, int32_t depthLimit) {
  if (depthLimit <= 0) return kStepFailed;
  Reader reader(store);
  Token token;
  int32_t depth = depthLimit;
  int step = reader.Next(depth, &token);
  if (step == kStepDeclaration) {
    // After a declaration, comments may come before the root.
    depth = depthLimit - 1;
    do {
      step = reader.Next(depth, &token);
    } while (step == kStepGtLt || step == kStepComment);
  }
  if (step != kStepStartTag) return kStepFailed;
  _XML_NODE* current = NewParsedNode(store, &store->document, &store->document.firstChild,
                                     kXmlNodeElement, token.name, 0, 0);
  if (current == nullptr) return kStepFailed;
  _XML_NODE** tail = &current->firstChild;
  --depth;
  for (;;) {
    step = reader.Next(depth, &token);
    switch (step) {
      case kStepStartTag: {
        _XML_NODE* child =
            NewParsedNode(store, current, tail, kXmlNodeElement, token.name, 0, 0);
        if (child == nullptr) return kStepFailed;
        current = child;
        tail = &child->firstChild;
        --depth;
        break;
      }
      case kStepAttribute:
      case kStepText: {
        uint32_t type = step == kStepAttribute ? kXmlNodeAttribute : kXmlNodeContent;
        const wchar_t* name = step == kStepAttribute ? token.name : L"__content__";
        _XML_NODE* node =
            NewParsedNode(store, current, tail, type, name, token.start, token.end);
        if (node == nullptr) return kStepFailed;
        tail = &node->nextSibling;
        break;
      }
      case kStepGtLt:
      case kStepComment:
        break;
      case kStepEndTag: {
        _XML_NODE* done = current;
        current = done->parent;
        // Whatever follows the root element's end is not read.
        if (current == &store->document) return kStepElementDone;
        tail = &done->nextSibling;
        ++depth;
        break;
      }
      default:
        // A declaration anywhere but at the start is outside the format.
        return kStepFailed;
    }
  }
}

// ---- Copy ------------------------------------------------------------------

// Appends the raw bytes of `node`'s value (of `source`) to `target`'s value
// buffer; [*start, *end) is where they went.
int CopyValueBytes(XmlStore* target, XmlStore* source, const _XML_NODE* node, uint64_t* start,
                   uint64_t* end) {
  const char* begin;
  const char* stop;
  if (!XmlValueBytes(source, node, &begin, &stop)) return 1;
  auto count = static_cast<size_t>(stop - begin);
  if (XmlBufferReserve(&target->values, count) != 0) return 1;
  // The reserve may have moved the bytes when both stores are one.
  if (!XmlValueBytes(source, node, &begin, &stop)) return 1;
  *start = target->values.position;
  if (count != 0) std::memmove(target->values.data + *start, begin, count);
  target->values.position += count;
  target->values.length += count;
  *end = target->values.position;
  return 0;
}

// A new node with an empty value after *tail (the last child of `parent`).
_XML_NODE* NewCopiedNode(XmlStore* store, _XML_NODE* parent, _XML_NODE** tail, uint32_t type,
                         const wchar_t* name) {
  _XML_NODE* node = XmlAllocateNode(store, parent, type, name);
  if (node == nullptr) return nullptr;
  if (*tail != nullptr) {
    (*tail)->nextSibling = node;
  } else {
    parent->firstChild = node;
  }
  *tail = node;
  return node;
}

// Per target element during a copy: its last child and its text content.
struct CopyLevel {
  _XML_NODE* element;
  _XML_NODE* tail;
  _XML_NODE* content;
};

class CopyLevels {
 public:
  ~CopyLevels() { std::free(levels_); }
  bool Push(_XML_NODE* element) {
    if (count_ == capacity_) {
      size_t grown = capacity_ == 0 ? 16 : capacity_ * 2;
      auto* levels = static_cast<CopyLevel*>(std::realloc(levels_, grown * sizeof(CopyLevel)));
      if (levels == nullptr) return false;
      levels_ = levels;
      capacity_ = grown;
    }
    CopyLevel& level = levels_[count_++];
    level.element = element;
    level.tail = nullptr;
    level.content = nullptr;
    for (_XML_NODE* n = element->firstChild; n != nullptr; n = n->nextSibling) {
      level.tail = n;
      if (level.content == nullptr && n->type == kXmlNodeContent) level.content = n;
    }
    return true;
  }
  void Pop() { --count_; }
  CopyLevel& Top() { return levels_[count_ - 1]; }

 private:
  CopyLevel* levels_ = nullptr;
  size_t count_ = 0;
  size_t capacity_ = 0;
};

// Copies the subtree below `sourceElement`; 0, or 1 (the caller cleans up).
int CopyTree(XmlStore* target, _XML_NODE* targetElement, XmlStore* source,
             const _XML_NODE* sourceElement) {
  CopyLevels levels;
  if (!levels.Push(targetElement)) return 1;
  const _XML_NODE* s = sourceElement->firstChild;
  while (s != nullptr) {
    CopyLevel& level = levels.Top();
    uint64_t start;
    uint64_t end;
    if (s->type == kXmlNodeAttribute) {
      if (CopyValueBytes(target, source, s, &start, &end) != 0) return 1;
      _XML_NODE* attr = XmlFindAttribute(level.element, s->name);
      if (attr == nullptr) {
        attr = NewCopiedNode(target, level.element, &level.tail, kXmlNodeAttribute, s->name);
      }
      if (attr == nullptr) return 1;
      attr->valueStart = start;
      attr->valueEnd = end;
    } else if (s->type == kXmlNodeContent) {
      if (CopyValueBytes(target, source, s, &start, &end) != 0) return 1;
      if (level.content == nullptr) {
        level.content =
            NewCopiedNode(target, level.element, &level.tail, kXmlNodeContent, L"__content__");
      }
      if (level.content == nullptr) return 1;
      level.content->valueStart = start;
      level.content->valueEnd = end;
    } else if (s->type == kXmlNodeElement) {
      _XML_NODE* element =
          NewCopiedNode(target, level.element, &level.tail, kXmlNodeElement, s->name);
      if (element == nullptr) return 1;
      if (s->firstChild != nullptr) {
        if (!levels.Push(element)) return 1;
        s = s->firstChild;
        continue;
      }
    }
    // On to the next sibling, climbing out of finished elements.
    while (s != nullptr && s->nextSibling == nullptr) {
      s = s->parent;
      if (s == sourceElement) {
        s = nullptr;
      } else {
        levels.Pop();
      }
    }
    if (s != nullptr) s = s->nextSibling;
  }
  return 0;
}

// ---- Writer ----------------------------------------------------------------

class Writer {
 public:
  explicit Writer(XmlStore* store) : store_(store), out_(&store->output) {}

  void Put(const char* text) { (void)XmlBufferAppend(out_, text, std::strlen(text)); }
  void Indent(int level) {
    for (int i = 0; i < level; ++i) (void)XmlBufferPut(out_, ' ');
  }
  // Names the reader could not read back are refused, so that a saved file
  // always loads again.
  int Name(const _XML_NODE* node) {
    if (node->name[0] == 0) return 1;
    for (const wchar_t* p = node->name; *p != 0; ++p) {
      if (!XmlIsNameChar(static_cast<uint32_t>(*p))) return 1;
      (void)XmlBufferPut(out_, static_cast<char>(*p));
    }
    return 0;
  }
  int Value(const _XML_NODE* node) {
    const char* begin;
    const char* end;
    if (!XmlValueBytes(store_, node, &begin, &end)) return 1;
    XmlValueDecoder decoder(begin, end);
    uint32_t c;
    int r;
    while ((r = decoder.Next(&c)) == 1) {
      if (XmlEncodeCodePoint(out_, c) != 0) return 1;
    }
    return r < 0 ? 1 : 0;
  }
  int EndTag(const _XML_NODE* node) {
    Put("</");
    if (Name(node) != 0) return 1;
    Put(">\n");
    return 0;
  }
  int Tree(_XML_NODE* top);

 private:
  XmlStore* store_;
  XmlTextBuffer* out_;
};

_XML_NODE* FirstOfType(_XML_NODE* n, uint32_t type) {
  while (n != nullptr && n->type != type) n = n->nextSibling;
  return n;
}

int Writer::Tree(_XML_NODE* top) {
  _XML_NODE* n = top;
  int level = 0;
  for (;;) {
    Indent(level);
    Put("<");
    if (Name(n) != 0) return 1;
    bool hasAttributes = false;
    for (_XML_NODE* a = n->firstChild; a != nullptr; a = a->nextSibling) {
      if (a->type != kXmlNodeAttribute) continue;
      hasAttributes = true;
      Put(" ");
      if (Name(a) != 0) return 1;
      Put("=\"");
      if (Value(a) != 0) return 1;
      Put("\"");
    }
    _XML_NODE* content = FirstOfType(n->firstChild, kXmlNodeContent);
    _XML_NODE* child = FirstOfType(n->firstChild, kXmlNodeElement);
    if (content != nullptr) {
      Put(">");
      if (Value(content) != 0) return 1;
    }
    if (child != nullptr) {
      if (content == nullptr) Put(">\n");
      n = child;
      ++level;
      continue;
    }
    if (content != nullptr) {
      if (EndTag(n) != 0) return 1;
    } else if (hasAttributes) {
      Put(" />\n");
    } else {
      Put(">\n");
      Indent(level);
      if (EndTag(n) != 0) return 1;
    }
    // Next element sibling, closing the parents that are finished.
    for (;;) {
      if (n == top) return 0;
      _XML_NODE* next = FirstOfType(n->nextSibling, kXmlNodeElement);
      if (next != nullptr) {
        n = next;
        break;
      }
      n = n->parent;
      --level;
      // A parent with text writes its end tag right after its last child line.
      if (FirstOfType(n->firstChild, kXmlNodeContent) == nullptr) Indent(level);
      if (EndTag(n) != 0) return 1;
    }
  }
}

// Replaces the file at `path` with `count` bytes of `text` (see SaveNodeToFile).
int WriteWholeFile(const char* path, const char* text, size_t count) {
  OsFile* lock = nullptr;
  uint32_t attributes = 0;
  if (OsGetFileAttributes(path, &attributes) == 0) {
    // Never rename over a device, pipe or folder.
    if ((attributes & kOsFileAttrRegular) == 0) {
      OsSetPortableError(kOsErrInvalid);
      return 1;
    }
    // Another process reading or writing the file holds a lock on it: give
    // up at once rather than replace what it is working on.
    lock = OsFileOpen(path, kOsFileWrite | kOsFileLock, kOsFileOpenExisting);
    if (lock == nullptr) return 1;
    // The new file takes the old one's mode: make it private first, since
    // these files may hold scrambled passwords.
    if (chmod(path, 0600) != 0) {
      OsSetLastError(kOsErrorKindErrno, errno);
      OsFileClose(lock);
      return 1;
    }
  }
  int result = 1;
  if (OsFileSave* save = OsFileSaveBegin(path)) {
    if (OsFileWrite(OsFileSaveHandle(save), text, count) == static_cast<int64_t>(count)) {
      result = OsFileSaveCommit(save) == 0 ? 0 : 1;
    } else {
      OsFileSaveAbort(save);
    }
  }
  OsFileClose(lock);
  return result;
}

}  // namespace

int CXmlMemoryStore::ParseText(XmlStore* store, const char* text, size_t length,
                               int32_t depthLimit) {
  if (store == nullptr || text == nullptr) return 1;
  if (length == SIZE_MAX) length = std::strlen(text);
  XmlStore* parsed = Create();
  if (parsed == nullptr) return 1;
  parsed->sourceText = text;
  parsed->sourceLength = length;
  parsed->sourcePosition = 0;
  int step = ParseDocument(parsed, depthLimit);
  _XML_NODE* top = parsed->document.firstChild;
  if (step != kStepElementDone || top == nullptr || top->nextSibling != nullptr ||
      store->document.firstChild != nullptr) {
    Release(parsed);
    return 1;
  }
  int result = 1;
  if (_XML_NODE* root = CreateRoot(store, top->name)) {
    result = CopyChildren(store, root, parsed, top);
  }
  Release(parsed);
  return result;
}

int CXmlMemoryStore::CopyChildren(XmlStore* target, _XML_NODE* targetElement, XmlStore* source,
                                  const _XML_NODE* sourceElement) {
  if (target == nullptr || targetElement == nullptr || source == nullptr ||
      sourceElement == nullptr) {
    return 1;
  }
  if (CopyTree(target, targetElement, source, sourceElement) == 0) return 0;
  XmlFreeChildren(target, targetElement);
  return 1;
}

int CXmlMemoryStore::SerializeNode(XmlStore* store, _XML_NODE* node, char* buffer,
                                   size_t* size) {
  if (store == nullptr || size == nullptr) return 1;
  XmlTextBuffer& out = store->output;
  out.data = buffer;
  out.capacity = buffer != nullptr && *size > 0 ? *size - 1 : 0;
  out.position = 0;
  out.length = 0;
  out.overflow = false;
  out.growable = false;
  Writer writer(store);
  writer.Put("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n");
  int result = node != nullptr ? writer.Tree(node) : 0;
  if (out.overflow) {
    *size = out.length + 1;
    result = 2;
  } else {
    buffer[out.position] = 0;
    *size = out.length + 1;
  }
  out = XmlTextBuffer{};
  return result;
}

int CXmlMemoryStore::SaveNodeToFile(XmlStore* store, _XML_NODE* node, const char* path) {
  if (store == nullptr || node == nullptr || path == nullptr) return 1;
  size_t size = 0;
  if (SerializeNode(store, node, nullptr, &size) != 2 || size == 0) return 1;
  auto* text = static_cast<char*>(std::malloc(size));
  if (text == nullptr) return 1;
  int result = 1;
  if (SerializeNode(store, node, text, &size) == 0) result = WriteWholeFile(path, text, size - 1);
  std::free(text);
  return result;
}

int CXmlMemoryStore::LoadFile(XmlStore** out, const char* path, int32_t depthLimit) {
  if (out == nullptr) return 1;
  *out = nullptr;
  if (path == nullptr) return 1;
  uint32_t attributes = 0;
  // A pipe or device would block the open or never end.
  if (OsGetFileAttributes(path, &attributes) != 0 || (attributes & kOsFileAttrRegular) == 0) {
    return 1;
  }
  OsFile* file = OsFileOpen(path, kOsFileRead | kOsFileLock, kOsFileOpenExisting);
  if (file == nullptr) return 1;
  int64_t size = OsFileSize(file);
  if (size <= 0 || static_cast<uint64_t>(size) > SIZE_MAX) {
    OsFileClose(file);
    return 1;
  }
  auto* text = static_cast<char*>(std::malloc(static_cast<size_t>(size)));
  if (text == nullptr) {
    OsFileClose(file);
    return 1;
  }
  int result = 1;
  if (OsFileReadFull(file, text, static_cast<size_t>(size)) == size) {
    if (XmlStore* store = Create()) {
      *out = store;
      result = ParseText(store, text, static_cast<size_t>(size), depthLimit);
    }
  }
  OsFileClose(file);
  std::free(text);
  return result;
}
