// Structure mapping to XML: element paths with attribute filters, named typed values and the table-driven load and save.
#include "common/platform/xml/xml_struct_map.h"

#include <wchar.h>

#include <cstdlib>
#include <cstring>

#include "common/platform/text/charset.h"
#include "common/platform/text/strings.h"
#include "common/platform/xml/xml_store_internal.h"

namespace {

// Size of the buffers that hold one path component and one filter value. ResolvePath refuses a
// component of 512 or more characters, and a filter value must stay below this size.
constexpr size_t kComponentSize = 512;  // 511 characters and the terminator
// Size of both the narrow and the wide buffer that PrepareName fills with a row's name.
constexpr size_t kRowNameSize = 256;

// Indexed by the kXmlValue type number. XmlSetNamedValue writes the TYPE attribute from it, and
// NamedValueType maps a TYPE back through it, so the order must match the type numbers up to
// kXmlValueUlonglong.
const wchar_t* const kValueTypeNames[] = {L"EMPTY",   L"DWORD", L"STRING", L"BINARY",
                                          L"SUBNODE", L"PASS",  L"XML",    L"ULONGLONG"};

// Frees `p` when the scope ends, so every early return after a decode still releases the text. A
// null `p` is passed to std::free, which does nothing with it.
struct FreeOnExit {
  void* p;
  ~FreeOnExit() { std::free(p); }
};

// Drops leading "0" characters, keeping one of a value of zeros only.
const wchar_t* SkipLeadingZeros(const wchar_t* text) {
  while (text[0] == L'0' && text[1] != 0) ++text;
  // Examples: "0007" gives "7", "000" gives "0", "0A0" gives "A0". An empty text stays empty
  // because its first character is the terminator.
  return text;
}

// True when `element` carries the deleted marker.
bool IsDeleted(XmlStore* store, _XML_NODE* element) {
  // Decides whether an element is deleted from its DELETE attribute alone. No attribute, or a
  // value that does not decode, counts as not deleted.
  _XML_NODE* attr = XmlFindAttribute(element, L"DELETE");
  if (attr == nullptr) return false;
  size_t len = 0;
  wchar_t* value = XmlDecodeValue(store, attr, &len);
  if (value == nullptr) return false;
  FreeOnExit guard{value};
  // Only a value of at most one character counts.
  if (len > 1) return false;
  // An empty value or any single character other than "0" means deleted. Example: "1" and "x" are
  // deleted, while "0" and "10" are not.
  return len == 0 || value[0] != L'0';
}

// A plain case-sensitive substring test over the whole path. "DELETE=10" also counts, while
// "delete=1" does not. Path rows compare it with IsDeleted of the element found.
bool PathWantsDeleted(const wchar_t* path) { return wcsstr(path, L"DELETE=1") != nullptr; }

// The row's name with the variables substituted, as wide text; false for a row
// without a name or whose name came out empty.
bool PrepareName(const StructFieldDesc& row, const char* variables,
                 wchar_t (&out)[kRowNameSize]) {
  // The output is emptied first, so callers see an empty name whenever this returns false.
  out[0] = 0;
  if (row.name == nullptr) return false;
  char narrow[kRowNameSize];
  // Path rows carry wide names and other rows narrow ones. Both go through narrow text so that
  // StrReplaceVariables can run before the name is widened again.
  if (row.type == kStructFieldPath) {
    WideToMultiByte(static_cast<const wchar_t*>(row.name), narrow, sizeof narrow);
  } else {
    StrCopy(narrow, sizeof narrow, static_cast<const char*>(row.name));
  }
  if (variables != nullptr) (void)StrReplaceVariables(narrow, sizeof narrow, variables);
  MultiByteToWide(narrow, out, kRowNameSize);
  return out[0] != 0;
}

// The TYPE of a NODE as a type number, or -1 when missing or unknown.
int32_t NamedValueType(XmlStore* store, _XML_NODE* node) {
  // A TYPE longer than 31 characters does not fit this buffer, so GetAttributeText fails and the
  // type counts as unknown (-1).
  wchar_t type[32];
  size_t size = 32;
  if (CXmlMemoryStore::GetAttributeText(store, node, L"TYPE", type, &size) != 0) return -1;
  // The comparison ignores case, so "dword" and "DWORD" give the same type. The search starts at
  // the first real type, leaving index 0 out.
  for (uint32_t i = kXmlValueDword; i <= kXmlValueUlonglong; ++i) {
    if (wcscasecmp(type, kValueTypeNames[i]) == 0) return static_cast<int32_t>(i);
  }
  return -1;
}

// The NODE named `name` when it holds a value of `type`; otherwise null with
// `*size` (when given) set to 0.
_XML_NODE* FindTypedValue(XmlStore* store, _XML_NODE* element, const wchar_t* name,
                          uint32_t type, size_t* size) {
  // When there is no NODE of that name, or it has another type, `*size` is set to 0. The named
  // getters then report length 0 instead of leaving the caller's size.
  _XML_NODE* node = XmlFindNamedValue(store, element, name);
  if (node == nullptr || NamedValueType(store, node) != static_cast<int32_t>(type)) {
    if (size != nullptr) *size = 0;
    return nullptr;
  }
  return node;
}

// memcpy reads the field, so an offset need not be aligned for T.
template <class T>
T ReadField(const void* record, uint32_t offset) {
  T value;
  std::memcpy(&value, static_cast<const char*>(record) + offset, sizeof value);
  return value;
}

// memcpy writes the field, for the same alignment reason as ReadField.
template <class T>
void WriteField(void* record, uint32_t offset, T value) {
  std::memcpy(static_cast<char*>(record) + offset, &value, sizeof value);
}

// A NUL-terminated copy of a char array field that may lack its terminator.
char* BoundedCopy(const void* record, const StructFieldDesc& row) {
  const char* field = static_cast<const char*>(record) + row.offset;
  // strnlen stops at row.size. Example: a 4-byte field "ABCD" without a terminator gives the
  // 5-byte copy "ABCD" plus NUL.
  size_t len = strnlen(field, row.size);
  auto* copy = static_cast<char*>(std::malloc(len + 1));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, field, len);
  copy[len] = 0;
  return copy;
}

// Reads a named value of a fixed-size field into scratch space first, so that
// a value that fails to read leaves the field as it was.
template <class Get>
void LoadSized(const StructFieldDesc& row, void* record, Get get) {
  // At least one byte is asked for, because std::malloc(0) may give null, which would look like a
  // lack of memory.
  size_t capacity = row.size != 0 ? row.size : 1;
  void* scratch = std::malloc(capacity);
  if (scratch == nullptr) return;
  FreeOnExit guard{scratch};
  // `size` starts as the field's capacity for the getter. `get` reports through `copied` how many
  // scratch bytes are valid. The record is written only when `get` succeeds.
  size_t size = row.size;
  size_t copied = 0;
  if (get(scratch, &size, &copied)) {
    std::memcpy(static_cast<char*>(record) + row.offset, scratch, copied);
  }
}

}  // namespace

// ---- Paths -----------------------------------------------------------------

bool XmlParseFilter(const wchar_t** cursor, const wchar_t* end, wchar_t* name, wchar_t* value,
                    size_t valueSize, bool* number) {
  // Parses one "name=value" filter from `*cursor` up to `end` and moves `*cursor` past the ";"
  // that follows it. Example: `ID="a;b";N=#007` gives ID with value a;b, then N with value 7 and
  // `*number` set.
  if (cursor == nullptr || *cursor == nullptr || end == nullptr || name == nullptr ||
      value == nullptr || valueSize == 0 || number == nullptr) {
    return false;
  }
  const wchar_t* p = *cursor;
  const wchar_t* eq = p;
  while (eq < end && *eq != L'=' && *eq != L';') ++eq;
  // Fails when a ";" or the end comes before "=", or when the name is empty.
  if (eq == end || *eq != L'=' || eq == p) return false;
  size_t nameLen = static_cast<size_t>(eq - p);
  // The name is cut to 49 characters, matching what a setter stores as an attribute name.
  if (nameLen > kXmlNameSize - 1) nameLen = kXmlNameSize - 1;
  std::wmemcpy(name, p, nameLen);
  name[nameLen] = 0;
  p = eq + 1;
  const wchar_t* from;
  const wchar_t* to;
  *number = false;
  // A quoted value may hold ";" and "=". Only ";" or the end may follow its closing quote, and an
  // unclosed quote fails.
  if (p < end && *p == L'"') {
    from = p + 1;
    to = from;
    while (to < end && *to != L'"') ++to;
    if (to == end) return false;
    p = to + 1;
    if (p < end && *p != L';') return false;
  } else {
    const wchar_t* stop = p;
    while (stop < end && *stop != L';') ++stop;
    from = p;
    to = stop;
    // A leading "#" marks a number. The "#" is dropped, and so are leading zeros, keeping one
    // digit. FindChildByFilter strips the attribute the same way, so "#007" matches "7" and
    // "0007". A lone "#" fails.
    if (p < end && *p == L'#') {
      *number = true;
      ++from;
      if (from == to) return false;
      while (to - from > 1 && *from == L'0') ++from;
    }
    p = stop;
  }
  auto len = static_cast<size_t>(to - from);
  // A value of valueSize characters or more fails, since it could not be terminated.
  if (len >= valueSize) return false;
  std::wmemcpy(value, from, len);
  value[len] = 0;
  // This steps over the separating ";", so the loops over filters stop when the cursor reaches the
  // end.
  if (p < end) ++p;  // the ";" before the next filter
  *cursor = p;
  return true;
}

// The filters are parsed again for each candidate with the given name. A candidate matches when
// every filter names an attribute whose decoded value equals the filter value, ignoring case. An
// empty filter text matches the first candidate. A malformed filter ends the whole search with
// null.
_XML_NODE* CXmlMemoryStore::FindChildByFilter(XmlStore* store, _XML_NODE* element,
                                              const wchar_t* name, const wchar_t* filters) {
  if (store == nullptr || element == nullptr || name == nullptr || filters == nullptr) {
    return nullptr;
  }
  const wchar_t* filtersEnd = filters + wcslen(filters);
  _XML_NODE* cursor = nullptr;
  while (_XML_NODE* candidate = XmlNodeFindChild(element, name, &cursor, false)) {
    bool matches = true;
    const wchar_t* at = filters;
    while (matches && at < filtersEnd) {
      wchar_t filterName[kXmlNameSize];
      wchar_t filterValue[kComponentSize];
      bool number = false;
      if (!XmlParseFilter(&at, filtersEnd, filterName, filterValue, kComponentSize, &number)) {
        return nullptr;
      }
      _XML_NODE* attr = XmlFindAttribute(candidate, filterName);
      size_t len = 0;
      wchar_t* value = attr != nullptr ? XmlDecodeValue(store, attr, &len) : nullptr;
      // A missing attribute, or one that does not decode, rejects this candidate only, and the
      // search goes on with the next child.
      if (value == nullptr) {
        matches = false;
        break;
      }
      FreeOnExit guard{value};
      const wchar_t* own = number ? SkipLeadingZeros(value) : value;
      matches = wcscasecmp(own, filterValue) == 0;
    }
    if (matches) return candidate;
  }
  return nullptr;
}

// The component is copied and split at its first ";" into the element name and the filter text.
// Find modes return the match. kPathFind returns null when nothing matches, and kPathFindOrCreate
// falls through to append.
_XML_NODE* CXmlMemoryStore::ResolvePathStep(XmlStore* store, _XML_NODE* element,
                                            const wchar_t* component, size_t length,
                                            int32_t mode) {
  if (store == nullptr || element == nullptr || component == nullptr || length == 0 ||
      length >= kComponentSize) {
    return nullptr;
  }
  if (mode < kPathAppend || mode > kPathFindOrCreate) return nullptr;
  wchar_t name[kComponentSize];
  std::wmemcpy(name, component, length);
  name[length] = 0;
  wchar_t* filters = wcschr(name, L';');
  if (filters != nullptr) *filters++ = 0;
  if (name[0] == 0) return nullptr;
  bool find = mode == kPathFind || mode == kPathFindOrCreate;
  if (find) {
    _XML_NODE* found = filters == nullptr ? XmlNodeFindChild(element, name, nullptr, false)
                                          : FindChildByFilter(store, element, name, filters);
    if (found != nullptr || mode == kPathFind) return found;
  }
  // Each filter of the appended element becomes an attribute, so a later find with the same
  // component finds it. Example: "USER;ID=#05" makes USER with ID="5".
  _XML_NODE* made = AppendChild(store, element, name);
  if (made == nullptr || filters == nullptr) return made;
  const wchar_t* at = filters;
  const wchar_t* end = filters + wcslen(filters);
  while (at < end) {
    wchar_t filterName[kXmlNameSize];
    wchar_t filterValue[kComponentSize];
    bool number = false;
    if (!XmlParseFilter(&at, end, filterName, filterValue, kComponentSize, &number) ||
        SetAttributeText(store, made, filterName, filterValue) != 0) {
      return nullptr;
    }
  }
  return made;
}

// The path is split at backslashes outside double quotes, and each component is resolved under the
// element found before it. Example: `A\B;K="x\y"` gives A, then B with filter K="x\y". An empty
// component (leading, doubled or trailing backslash), a failed step, or a store without a root
// gives null.
_XML_NODE* CXmlMemoryStore::ResolvePath(XmlStore* store, _XML_NODE* start, const wchar_t* path,
                                        int32_t mode) {
  if (store == nullptr || path == nullptr) return nullptr;
  if (start == nullptr) start = GetRootNode(store);
  const wchar_t* p = path;
  while (start != nullptr) {
    bool quoted = false;
    const wchar_t* q = p;
    for (; *q != 0; ++q) {
      if (*q == L'"') {
        quoted = !quoted;
      } else if (*q == L'\\' && !quoted) {
        break;
      }
    }
    auto length = static_cast<size_t>(q - p);
    if (length == 0 || length >= kComponentSize) return nullptr;
    start = ResolvePathStep(store, start, p, length, mode);
    if (*q == 0) return start;
    p = q + 1;
  }
  return nullptr;
}

// ---- Named values ----------------------------------------------------------

_XML_NODE* XmlFindNamedValue(XmlStore* store, _XML_NODE* element, const wchar_t* name) {
  if (store == nullptr || element == nullptr || name == nullptr) return nullptr;
  _XML_NODE* cursor = nullptr;
  while (_XML_NODE* node = XmlNodeFindChild(element, L"NODE", &cursor, false)) {
    wchar_t own[64];
    size_t size = 64;
    if (CXmlMemoryStore::GetAttributeText(store, node, L"NAME", own, &size) == 0 &&
        wcscasecmp(own, name) == 0) {
      return node;
    }
  }
  return nullptr;
}

// Unlike the store operations, the named getters answer 1 for success and 0 for failure. A value
// of the wrong TYPE counts as missing.
int XmlGetNamedDword(XmlStore* store, _XML_NODE* element, const wchar_t* name, uint32_t* value) {
  _XML_NODE* node = FindTypedValue(store, element, name, kXmlValueDword, nullptr);
  return node != nullptr && CXmlMemoryStore::GetAttributeHex32(store, node, L"VALUE", value) == 0;
}

int XmlGetNamedString(XmlStore* store, _XML_NODE* element, const wchar_t* name, char* buffer,
                      size_t* size) {
  // `size` goes to FindTypedValue too, so it becomes 0 when the value is missing or has another
  // type.
  _XML_NODE* node = FindTypedValue(store, element, name, kXmlValueString, size);
  return node != nullptr &&
         CXmlMemoryStore::GetAttributeString(store, node, L"VALUE", buffer, size) == 0;
}

int XmlGetNamedBinary(XmlStore* store, _XML_NODE* element, const wchar_t* name, void* buffer,
                      size_t* size) {
  _XML_NODE* node = FindTypedValue(store, element, name, kXmlValueBinary, size);
  return node != nullptr &&
         CXmlMemoryStore::GetAttributeBinary(store, node, L"VALUE", buffer, size) == 0;
}

int XmlGetNamedPassword(XmlStore* store, _XML_NODE* element, const wchar_t* name, char* buffer,
                        size_t* size) {
  _XML_NODE* node = FindTypedValue(store, element, name, kXmlValuePassword, size);
  return node != nullptr &&
         CXmlMemoryStore::GetAttributePassword(store, node, L"VALUE", buffer, size) == 0;
}

// Finds or appends the NODE named `name`, writes VALUE for the type, then sets TYPE in every case
// past the switch. The result is 1 only when both writes succeed, and 1 for the empty type. The
// SUBNODE and XML types leave `written` 0.
int XmlSetNamedValue(XmlStore* store, _XML_NODE* element, const wchar_t* name, uint32_t type,
                     const void* data, size_t size) {
  if (store == nullptr || element == nullptr || name == nullptr || type > kXmlValueUlonglong) {
    return 0;
  }
  _XML_NODE* node = XmlFindNamedValue(store, element, name);
  if (node == nullptr) {
    node = CXmlMemoryStore::AppendChild(store, element, L"NODE");
    if (node == nullptr || CXmlMemoryStore::SetAttributeText(store, node, L"NAME", name) != 0) {
      return 0;
    }
  }
  int written = 0;
  switch (type) {
    case kXmlValueEmpty:
      return 1;
    case kXmlValueDword:
      if (data != nullptr && size >= 4) {
        uint32_t v;
        std::memcpy(&v, data, sizeof v);
        written = CXmlMemoryStore::SetAttributeHex32(store, node, L"VALUE", v) == 0;
      }
      break;
    case kXmlValueUlonglong:
      if (data != nullptr && size >= 8) {
        uint64_t v;
        std::memcpy(&v, data, sizeof v);
        written = CXmlMemoryStore::SetAttributeHex64(store, node, L"VALUE", v) == 0;
      }
      break;
    case kXmlValueString:
      // The data is read as NUL-terminated text, and `size` plays no part here.
      written = CXmlMemoryStore::SetAttributeString(store, node, L"VALUE",
                                                    static_cast<const char*>(data)) == 0;
      break;
    case kXmlValueBinary:
      written = CXmlMemoryStore::SetAttributeBinary(store, node, L"VALUE", data, size) == 0;
      break;
    case kXmlValuePassword:
      written = CXmlMemoryStore::SetAttributePassword(store, node, L"VALUE",
                                                      static_cast<const char*>(data)) == 0;
      break;
    default:  // SUBNODE and XML values are not written here
      break;
  }
  bool typed = CXmlMemoryStore::SetAttributeText(store, node, L"TYPE", kValueTypeNames[type]) == 0;
  return written && typed ? 1 : 0;
}

// ---- Tables ----------------------------------------------------------------

void StructApplyDefaults(const StructFieldDesc* table, void* record) {
  // Walks the table up to its kStructFieldEnd row. defaultValue serves as a number for DWORD rows
  // and as a pointer for the others. Nested rows recurse on the field at their offset.
  if (table == nullptr || record == nullptr) return;
  for (const StructFieldDesc* row = table; row->type != kStructFieldEnd; ++row) {
    char* field = static_cast<char*>(record) + row->offset;
    const auto* given = reinterpret_cast<const char*>(row->defaultValue);
    switch (row->type) {
      case kStructFieldNested:
        StructApplyDefaults(row->nested, field);
        break;
      case kStructFieldDword:
        WriteField(record, row->offset, static_cast<int32_t>(row->defaultValue));
        break;
      case kStructFieldBinary:
        if (given != nullptr) {
          std::memcpy(field, given, row->size);
        } else {
          std::memset(field, 0, row->size);
        }
        break;
      case kStructFieldString:
      case kStructFieldPassword:
        StrCopy(field, row->size, given != nullptr ? given : "");
        break;
      // The record owns the copy, and StructLoadFromXml frees it when it replaces the text. An
      // empty or missing default stores null.
      case kStructFieldStringPointer: {
        char* copy = nullptr;
        if (given != nullptr && *given != 0) {
          size_t len = std::strlen(given);
          copy = static_cast<char*>(std::malloc(len + 1));
          if (copy != nullptr) std::memcpy(copy, given, len + 1);
        }
        WriteField(record, row->offset, copy);
        break;
      }
      default:
        break;
    }
  }
}

// Path rows resolve from the root in find mode, and the element they find becomes the one later
// rows read from. A path that is not found, or whose deleted state differs from what the path asks
// for, returns 0 at once and keeps the fields already loaded. Missing values leave their fields
// untouched.
int StructLoadFromXml(const StructFieldDesc* table, void* record, const char* variables,
                      XmlStore* store, _XML_NODE* element) {
  if (table == nullptr || record == nullptr || store == nullptr) return 0;
  _XML_NODE* current = element != nullptr ? element : CXmlMemoryStore::GetRootNode(store);
  if (current == nullptr) return 0;
  int result = 1;
  for (const StructFieldDesc* row = table; row->type != kStructFieldEnd; ++row) {
    wchar_t name[kRowNameSize];
    // Nested rows run even without a name, since they only need the current element.
    if (!PrepareName(*row, variables, name) && row->type != kStructFieldNested) continue;
    switch (row->type) {
      case kStructFieldPath: {
        _XML_NODE* found = CXmlMemoryStore::ResolvePath(store, nullptr, name,
                                                        CXmlMemoryStore::kPathFind);
        if (found == nullptr || IsDeleted(store, found) != PathWantsDeleted(name)) return 0;
        current = found;
        break;
      }
      case kStructFieldNested:
        if (StructLoadFromXml(row->nested, static_cast<char*>(record) + row->offset, variables,
                              store, current) == 0) {
          result = 0;
        }
        break;
      case kStructFieldDword: {
        uint32_t value;
        if (XmlGetNamedDword(store, current, name, &value)) WriteField(record, row->offset, value);
        break;
      }
      case kStructFieldBinary:
        // `size` holds the field capacity and becomes the decoded length. A value too large for
        // the field fails and leaves the field as it was.
        LoadSized(*row, record, [&](void* scratch, size_t* size, size_t* copied) {
          if (!XmlGetNamedBinary(store, current, name, scratch, size)) return false;
          *copied = *size;
          return true;
        });
        break;
      case kStructFieldString:
      case kStructFieldPassword:
        LoadSized(*row, record, [&](void* scratch, size_t* size, size_t* copied) {
          auto* text = static_cast<char*>(scratch);
          bool read = row->type == kStructFieldString
                          ? XmlGetNamedString(store, current, name, text, size)
                          : XmlGetNamedPassword(store, current, name, text, size);
          // The length copied is taken from the text, not from `*size`, so the same step serves
          // the string and the password getter.
          if (!read || row->size == 0) return false;
          *copied = std::strlen(text) + 1;
          return true;
        });
        break;
      case kStructFieldStringPointer: {
        size_t need = 0;
        // The first call, with a null buffer, asks only for the converted length + 1. `need` is 0
        // when the value is missing or has another type.
        if (!XmlGetNamedString(store, current, name, nullptr, &need) || need == 0) break;
        size_t size = need + 1;
        auto* text = static_cast<char*>(std::malloc(size));
        if (text == nullptr) break;
        if (!XmlGetNamedString(store, current, name, text, &size)) {
          std::free(text);
          break;
        }
        // The old text is freed only after the new read succeeded, so a failed read keeps the
        // field.
        std::free(ReadField<char*>(record, row->offset));
        WriteField(record, row->offset, text);
        break;
      }
      default:
        break;
    }
  }
  return result;
}

// Rows flagged kStructFieldSkipUnforced are written only when `force` is set. Path rows use
// kPathFindOrCreate, so missing elements are made with their filters as attributes. A failed row
// makes the result 0, but the later rows are still written.
int StructSaveToXml(const StructFieldDesc* table, const void* record, const char* variables,
                    XmlStore* store, _XML_NODE* element, bool force) {
  if (table == nullptr || record == nullptr || store == nullptr) return 0;
  _XML_NODE* current = element != nullptr ? element : CXmlMemoryStore::GetRootNode(store);
  if (current == nullptr) return 0;
  int result = 1;
  for (const StructFieldDesc* row = table; row->type != kStructFieldEnd; ++row) {
    if (!force && (row->flags & kStructFieldSkipUnforced) != 0) continue;
    wchar_t name[kRowNameSize];
    if (!PrepareName(*row, variables, name) && row->type != kStructFieldNested) continue;
    const char* field = static_cast<const char*>(record) + row->offset;
    int written = 1;
    switch (row->type) {
      case kStructFieldPath: {
        _XML_NODE* found = CXmlMemoryStore::ResolvePath(store, nullptr, name,
                                                        CXmlMemoryStore::kPathFindOrCreate);
        // A path holding DELETE=1 makes its element with DELETE="1", so IsDeleted agrees and
        // saving goes on.
        if (found == nullptr || IsDeleted(store, found) != PathWantsDeleted(name)) return 0;
        current = found;
        break;
      }
      case kStructFieldNested:
        written = StructSaveToXml(row->nested, field, variables, store, current, force);
        break;
      case kStructFieldDword: {
        auto value = ReadField<uint32_t>(record, row->offset);
        written = XmlSetNamedValue(store, current, name, kXmlValueDword, &value, sizeof value);
        break;
      }
      case kStructFieldBinary:
        written = XmlSetNamedValue(store, current, name, kXmlValueBinary, field, row->size);
        break;
      case kStructFieldString:
      case kStructFieldPassword: {
        char* text = BoundedCopy(record, *row);
        uint32_t type = row->type == kStructFieldString ? kXmlValueString : kXmlValuePassword;
        // Size 0 is passed because XmlSetNamedValue reads string data up to its NUL.
        written = text != nullptr && XmlSetNamedValue(store, current, name, type, text, 0);
        // The temporary copy is cleared before it is freed, so a password's plain text does not
        // stay behind in freed memory.
        if (text != nullptr) std::memset(text, 0, std::strlen(text));
        std::free(text);
        break;
      }
      case kStructFieldStringPointer: {
        const char* text = ReadField<const char*>(record, row->offset);
        // A null pointer is saved as an empty text.
        written = XmlSetNamedValue(store, current, name, kXmlValueString,
                                   text != nullptr ? text : "", 0);
        break;
      }
      default:
        break;
    }
    if (written == 0) result = 0;
  }
  return result;
}
