// libFuzzer target: XML text reader over arbitrary bytes, then every value read, the writer, and a reload of what it wrote.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/platform/xml/xml_memory_store.h"

namespace {

// Reads every attribute of every element through each typed getter.
void ReadAll(XmlStore* store, _XML_NODE* element) {
  for (_XML_NODE* n = element; n != nullptr;) {
    for (_XML_NODE* a = n->firstChild; a != nullptr; a = a->nextSibling) {
      if (a->type != kXmlNodeAttribute) continue;
      wchar_t text[64];
      size_t size = 64;
      (void)CXmlMemoryStore::GetAttributeText(store, n, a->name, text, &size);
      char narrow[64];
      size = sizeof narrow;
      (void)CXmlMemoryStore::GetAttributeString(store, n, a->name, narrow, &size);
      uint64_t hex = 0;
      (void)CXmlMemoryStore::GetAttributeHex64(store, n, a->name, &hex);
      unsigned char bytes[48];
      size = sizeof bytes;
      (void)CXmlMemoryStore::GetAttributeBinary(store, n, a->name, bytes, &size);
      size = sizeof narrow;
      (void)CXmlMemoryStore::GetAttributePassword(store, n, a->name, narrow, &size);
    }
    // Depth first over the parent links, without recursion.
    _XML_NODE* next = n->firstChild;
    while (next != nullptr && next->type != kXmlNodeElement) next = next->nextSibling;
    while (next == nullptr && n != element) {
      next = n->nextSibling;
      while (next != nullptr && next->type != kXmlNodeElement) next = next->nextSibling;
      if (next == nullptr) n = n->parent;
    }
    n = next;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte is the depth limit.
  auto depth = static_cast<int32_t>(data[0]);
  XmlStore* store = CXmlMemoryStore::Create();
  if (store == nullptr) return 0;
  if (CXmlMemoryStore::ParseText(store, reinterpret_cast<const char*>(data + 1), size - 1, depth) == 0) {
    _XML_NODE* root = CXmlMemoryStore::GetRootNode(store);
    ReadAll(store, root);
    size_t need = 0;
    if (CXmlMemoryStore::SerializeNode(store, root, nullptr, &need) != 2) std::abort();
    std::string text(need, '\0');
    if (CXmlMemoryStore::SerializeNode(store, root, text.data(), &need) == 0) {
      // What the writer gives must load again.
      XmlStore* again = CXmlMemoryStore::Create();
      if (again != nullptr &&
          CXmlMemoryStore::ParseText(again, text.data(), need - 1, depth + 1) != 0) {
        std::abort();
      }
      CXmlMemoryStore::Release(again);
    }
  }
  CXmlMemoryStore::Release(store);
  return 0;
}
