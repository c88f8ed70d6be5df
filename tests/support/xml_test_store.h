// Small helpers for tests of the XML memory store: an owning handle, parsing, writing and reading values.
#pragma once

#include <cstring>
#include <cwchar>
#include <memory>
#include <optional>
#include <string>

#include "common/platform/xml/xml_memory_store.h"

namespace test {

struct XmlStoreRelease {
  void operator()(XmlStore* store) const { CXmlMemoryStore::Release(store); }
};
using XmlStorePtr = std::unique_ptr<XmlStore, XmlStoreRelease>;

// A new empty store.
inline XmlStorePtr NewXmlStore() { return XmlStorePtr(CXmlMemoryStore::Create()); }

// A store parsed from `text`, or null when the parse fails.
inline XmlStorePtr ParseXml(const std::string& text, int32_t depthLimit = 500) {
  XmlStorePtr store = NewXmlStore();
  if (!store) return nullptr;
  if (CXmlMemoryStore::ParseText(store.get(), text.data(), text.size(), depthLimit) != 0) {
    return nullptr;
  }
  return store;
}

// The XML text of `node`, or nullopt when the writer does not give 0.
inline std::optional<std::string> WriteXml(XmlStore* store, _XML_NODE* node) {
  size_t size = 0;
  if (CXmlMemoryStore::SerializeNode(store, node, nullptr, &size) != 2) return std::nullopt;
  std::string text(size, '\0');
  if (CXmlMemoryStore::SerializeNode(store, node, text.data(), &size) != 0) return std::nullopt;
  text.resize(size - 1);
  return text;
}

// The decoded attribute, or nullopt when it is missing or does not decode.
inline std::optional<std::wstring> AttrText(XmlStore* store, _XML_NODE* element,
                                            const wchar_t* name) {
  size_t size = 0;
  if (CXmlMemoryStore::GetAttributeText(store, element, name, nullptr, &size) != 0) {
    return std::nullopt;
  }
  std::wstring text(size, L'\0');
  if (CXmlMemoryStore::GetAttributeText(store, element, name, text.data(), &size) != 0) {
    return std::nullopt;
  }
  text.resize(size - 1);
  return text;
}

// The raw bytes a node's value is stored as (value buffer only).
inline std::string StoredBytes(XmlStore* store, const _XML_NODE* node) {
  return std::string(store->values.data + node->valueStart, node->valueEnd - node->valueStart);
}

// The first child of `element` of `type` named `name` (case as given), or null.
inline _XML_NODE* ChildOf(_XML_NODE* element, uint32_t type, const wchar_t* name) {
  for (_XML_NODE* n = element->firstChild; n != nullptr; n = n->nextSibling) {
    if (n->type == type && std::wcscmp(n->name, name) == 0) return n;
  }
  return nullptr;
}

}  // namespace test
