// Structure mapping: loads and saves a fixed-layout settings record from and to an XML store, driven by a field table.
//
// In the store the settings look like a small registry: an element path,
// selected by names and attribute filters, leads to a settings element, and
// each field is a child element NODE with the attributes NAME, TYPE and VALUE.
//
// Element paths are wide texts relative to the root element (which is not
// named): components separated by backslashes (a backslash between double
// quotes does not separate), each 1 to 511 characters, an element name
// optionally followed by filters, each introduced by ";": name=value, where the
// value is everything up to the next ";", or a text between double quotes, or
// "#" followed by a number whose leading zeros are not significant.
// Example: SECTION\SETTINGS\PLUGINS\PLUGIN;ID=#${PluginID}\SETTINGS
//
// An element may carry the attribute DELETE; a value of one character other
// than "0" (the empty value too) marks it deleted. A path that contains the
// text "DELETE=1" selects deleted elements only, any other path elements that
// are not deleted.
//
// Unlike the store operations, these answer 1 for success and 0 for failure.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/platform/xml/xml_memory_store.h"

// Row kinds of a field table.
enum : int32_t {
  kStructFieldEnd = -1,
  kStructFieldPath = 0,           // selects the current element by `name`, a wide path
  kStructFieldNested = 1,         // a nested record at the offset, rows in `nested`
  kStructFieldDword = 2,          // 32-bit integer, stored as DWORD
  kStructFieldBinary = 3,         // byte array of `size` bytes, stored as BINARY
  kStructFieldString = 4,         // char array of `size` bytes (NUL-terminated), stored as STRING
  kStructFieldPassword = 5,       // char array of `size` bytes, stored as PASS
  kStructFieldStringPointer = 6,  // char* to a malloc'ed text or null, stored as STRING
};

// Row flag: skip the row when saving without force.
enum : uint32_t { kStructFieldSkipUnforced = 2 };

// One row of a field table; a table ends with a row of type kStructFieldEnd.
struct StructFieldDesc {
  int32_t type;
  const StructFieldDesc* nested;  // kStructFieldNested
  uint32_t offset;                // byte offset of the field in the record
  uint64_t size;                  // byte size of the field (kinds 3, 4, 5)
  // Kind 2: the integer itself; kinds 3 to 6: pointer to the default bytes or
  // text, or null.
  intptr_t defaultValue;
  // Kind 0: the element path (const wchar_t*); other kinds: the value name
  // (const char*); null for none. Both may hold variables.
  const void* name;
  uint32_t flags;
};

// Named value types, stored as the names below in TYPE.
enum : uint32_t {
  kXmlValueEmpty = 0,      // "EMPTY"
  kXmlValueDword = 1,      // "DWORD"
  kXmlValueString = 2,     // "STRING"
  kXmlValueBinary = 3,     // "BINARY"
  kXmlValueSubnode = 4,    // "SUBNODE"
  kXmlValuePassword = 5,   // "PASS"
  kXmlValueXml = 6,        // "XML"
  kXmlValueUlonglong = 7,  // "ULONGLONG"
};

// Sets every field of `record` to its row's default. Kind 6 fields get a new
// malloc'ed copy of a non-empty default (else null); what they pointed to is
// overwritten, not freed. Null arguments do nothing.
void StructApplyDefaults(const StructFieldDesc* table, void* record);

// Loads the fields of `record` from the store, starting at `element` (null:
// the root) until a path row selects another element (paths are resolved from
// the root). `variables` is a list "name=value|name=value" substituted into
// every row name (may be null). A missing, mistyped or unreadable value leaves
// its field as it was. Returns 0 when a path does not resolve or selects an
// element whose deleted marker does not fit the path (fields read so far stay),
// when a nested load failed, or for null arguments; else 1. Kind 6 fields are
// replaced by new malloc'ed texts (the old ones freed).
int StructLoadFromXml(const StructFieldDesc* table, void* record, const char* variables,
                      XmlStore* store, _XML_NODE* element);

// Saves the fields of `record` into the store (in memory only), creating the
// path elements with their filters as attributes. Without `force` rows with
// kStructFieldSkipUnforced are skipped. Returns 1 when every write succeeded;
// 0 for a path that cannot be made or whose element's deleted marker does not
// fit (the save stops there), or when a value could not be written (the other
// rows are written all the same).
int StructSaveToXml(const StructFieldDesc* table, const void* record, const char* variables,
                    XmlStore* store, _XML_NODE* element, bool force);

// Reads one filter at `*cursor` ("name=value" up to ";" or the end, see the
// path form above) and moves `*cursor` past it and its ";". `name` receives the
// filter name (kXmlNameSize characters), `value` the value (`valueSize`
// characters): the text between quotes, or the number after "#" without its
// leading zeros (`*number` true). False for a filter that cannot be read.
bool XmlParseFilter(const wchar_t** cursor, const wchar_t* end, wchar_t* name, wchar_t* value,
                    size_t valueSize, bool* number);

// The child element NODE of `element` whose NAME equals `name` (case ignored,
// at most 63 characters), or null.
_XML_NODE* XmlFindNamedValue(XmlStore* store, _XML_NODE* element, const wchar_t* name);

// Named value getters: 1 when a NODE of that name and of the expected TYPE has
// a readable VALUE, else 0 (the sizes become 0).
int XmlGetNamedDword(XmlStore* store, _XML_NODE* element, const wchar_t* name, uint32_t* value);
// With a null buffer `*size` becomes the text's length + 1 (result 1).
int XmlGetNamedString(XmlStore* store, _XML_NODE* element, const wchar_t* name, char* buffer,
                      size_t* size);
int XmlGetNamedBinary(XmlStore* store, _XML_NODE* element, const wchar_t* name, void* buffer,
                      size_t* size);
int XmlGetNamedPassword(XmlStore* store, _XML_NODE* element, const wchar_t* name, char* buffer,
                        size_t* size);

// Writes the named value `name` of `type` under `element`, making the NODE
// (with NAME) when missing. Data: kind 1 a 32-bit number (size >= 4), 7 a
// 64-bit number (size >= 8), 2 a NUL-terminated narrow text, 3 `size` bytes,
// 5 a NUL-terminated password; 0 writes no value and no TYPE. Kinds 4 and 6
// fail. TYPE is set to the type's name even when the value failed. 1 when the
// value and TYPE were written, else 0 (also for a type above 7).
int XmlSetNamedValue(XmlStore* store, _XML_NODE* element, const wchar_t* name, uint32_t type,
                     const void* data, size_t size);
