// XML memory store: node pool, value text form, tree operations and typed attribute values.
#include "common/platform/xml/xml_memory_store.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/platform/text/base64.h"
#include "common/platform/text/scrambler.h"
#include "tests/support/fixtures/thread_locale.h"
#include "tests/support/fixtures/xml_test_store.h"

namespace {

using test::AttrText;
using test::ChildOf;
using test::NewXmlStore;
using test::ParseXml;
using test::StoredBytes;
using test::XmlStorePtr;

// ---- Pool ----

class CountingPool : public CMemoryStoreManager {
 public:
  // Counts calls to the Enter hook and the Leave hook.
  int enters = 0;
  int leaves = 0;

 protected:
  // Enter and Leave are overridden only to count calls, so tests can check that every Allocate and
  // Free is bracketed.
  void Enter() override { ++enters; }
  void Leave() override { ++leaves; }
};

TEST(XmlNodePool, BlocksDoubleAndReleasedRecordsComeBackOldestFirst) {
  CountingPool pool;
  // Records are 40 bytes, and the first block holds 8. Each new block doubles, so 8, 16 and 32
  // records make 56 before a fourth block would be needed.
  pool.Init(40, 8);
  std::vector<void*> records;
  for (int i = 0; i < 8; ++i) records.push_back(pool.Allocate());
  EXPECT_EQ(pool.BlockCount(), 1u);
  records.push_back(pool.Allocate());  // the 9th opens a block of 16
  EXPECT_EQ(pool.BlockCount(), 2u);
  // Records 10 to 24 fill the second block: 8 + 16 = 24.
  for (int i = 9; i < 24; ++i) records.push_back(pool.Allocate());
  EXPECT_EQ(pool.BlockCount(), 2u);
  records.push_back(pool.Allocate());  // the 25th opens a block of 32
  EXPECT_EQ(pool.BlockCount(), 3u);
  for (void* r : records) {
    ASSERT_NE(r, nullptr);
    // Every record must be aligned for any fundamental type, because nodes of any layout are
    // placed in them.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(r) % alignof(std::max_align_t), 0u);
    std::memset(r, 0xAB, 40);  // ASan checks that every record really holds 40 bytes
  }

  // Use up the third block, then release two records: they return in the
  // order they were released, and no block is added for them.
  for (int i = 25; i < 56; ++i) records.push_back(pool.Allocate());
  pool.Free(records[5]);
  pool.Free(records[2]);
  // Released records come back first released, first reused: records[5] before records[2].
  EXPECT_EQ(pool.Allocate(), records[5]);
  EXPECT_EQ(pool.Allocate(), records[2]);
  EXPECT_EQ(pool.BlockCount(), 3u);

  // Every allocation and release is bracketed by Enter and Leave.
  EXPECT_EQ(pool.enters, 56 + 2 + 2);
  EXPECT_EQ(pool.leaves, pool.enters);
}

TEST(XmlNodePool, FailedAllocationStillLeaves) {
  CountingPool pool;  // no record size: nothing can be handed out
  // Without Init, Allocate returns null, but Enter and Leave are still paired.
  EXPECT_EQ(pool.Allocate(), nullptr);
  EXPECT_EQ(pool.enters, 1);
  EXPECT_EQ(pool.leaves, 1);
}

TEST(XmlNodePool, DeletedNodesAreReusedWithoutNewBlocks) {
  XmlStorePtr store = NewXmlStore();
  _XML_NODE* root = CXmlMemoryStore::CreateRoot(store.get(), L"R");
  ASSERT_NE(root, nullptr);
  // Each round creates seven nodes and deletes A with its six children. Deleting A must also
  // release the children, or 50 rounds would need new blocks.
  for (int round = 0; round < 50; ++round) {
    _XML_NODE* a = CXmlMemoryStore::AppendChild(store.get(), root, L"A");
    ASSERT_NE(a, nullptr);
    for (int i = 0; i < 6; ++i) ASSERT_NE(CXmlMemoryStore::AppendChild(store.get(), a, L"B"), nullptr);
    // DeleteNode returns 0 on success.
    ASSERT_EQ(CXmlMemoryStore::DeleteNode(store.get(), a), 0);
  }
  // Root plus seven nodes at a time fit the first block of 8.
  EXPECT_EQ(store->pool.BlockCount(), 1u);
}

// ---- Value text form ----

TEST(XmlValueForm, StoresEscapedAndReadsBack) {
  struct Case {
    const wchar_t* value;
    const char* stored;
  } cases[] = {
      {L"<a&b>", "&lt;a&amp;b&gt;"},
      {L"x\r\ny", "x&#x000D;&#x000A;y"},
      {L"it's \"q\"", "it&apos;s &quot;q&quot;"},
      {L"plain ~ text", "plain ~ text"},
      {L"\x01\x1F\x7F", "\x01\x1F\x7F"},  // other controls are their own byte
      {L"\u00E9", "\xC3\xA9"},
      {L"\u20AC", "\xE2\x82\xAC"},
      {L"\U0001F600", "\xF0\x9F\x98\x80"},
      {L"", ""},
  };
  for (const Case& c : cases) {
    XmlStorePtr store = NewXmlStore();
    _XML_NODE* root = CXmlMemoryStore::CreateRoot(store.get(), L"R");
    // SetAttributeText returns 0 on success.
    ASSERT_EQ(CXmlMemoryStore::SetAttributeText(store.get(), root, L"v", c.value), 0);
    // Attributes are stored as child nodes of type kXmlNodeAttribute. StoredBytes reads the raw
    // text that the node holds in the value buffer.
    _XML_NODE* attr = ChildOf(root, kXmlNodeAttribute, L"v");
    ASSERT_NE(attr, nullptr);
    // The stored form is UTF-8 with markup characters escaped. Line breaks are stored as
    // four-digit hex references.
    EXPECT_EQ(StoredBytes(store.get(), attr), c.stored) << c.stored;
    auto back = AttrText(store.get(), root, L"v");
    ASSERT_TRUE(back.has_value()) << c.stored;
    // Reading decodes the stored form back to the exact wide text.
    EXPECT_EQ(*back, c.value) << c.stored;
  }
}

TEST(XmlValueForm, WideCodePointsUseTheLongFormsUpTo31Bits) {
  XmlStorePtr store = NewXmlStore();
  _XML_NODE* root = CXmlMemoryStore::CreateRoot(store.get(), L"R");
  const wchar_t big[] = {static_cast<wchar_t>(0x7FFFFFFF), static_cast<wchar_t>(0x3FFFFFF), 0};
  // 0x7FFFFFFF is stored as six bytes and 0x3FFFFFF as five, using the long forms beyond the
  // four-byte UTF-8 range.
  ASSERT_EQ(CXmlMemoryStore::SetAttributeText(store.get(), root, L"v", big), 0);
  EXPECT_EQ(StoredBytes(store.get(), ChildOf(root, kXmlNodeAttribute, L"v")),
            "\xFD\xBF\xBF\xBF\xBF\xBF\xFB\xBF\xBF\xBF\xBF");
  EXPECT_EQ(*AttrText(store.get(), root, L"v"), std::wstring(big));

  // A code point beyond 31 bits cannot be stored (code point 0 is the writer's
  // test); a failed set leaves the attribute as it was and no text behind.
  ASSERT_EQ(CXmlMemoryStore::SetAttributeText(store.get(), root, L"v", L"old"), 0);
  // values.position is the used length of the value buffer. Comparing it after the failed set
  // shows that nothing was appended.
  uint64_t used = store->values.position;
  const wchar_t negative[] = {L'a', static_cast<wchar_t>(0x80000000), 0};
  // A failed set returns 1.
  EXPECT_EQ(CXmlMemoryStore::SetAttributeText(store.get(), root, L"v", negative), 1);
  EXPECT_EQ(*AttrText(store.get(), root, L"v"), L"old");
  EXPECT_EQ(store->values.position, used);
}

TEST(XmlValueForm, DecodesReferencesUtf8AndBlanks) {
  // Values are set raw through the reader, which does not decode while parsing.
  struct Case {
    const char* raw;
    const wchar_t* value;  // null: the read fails
  } cases[] = {
      {"&#65;&#x42;&#X43;&#x00064;", L"ABCd"},
      {"&LT;&Gt;&amp;&APOS;&quot;", L"<>&'\""},
      {"a&nbsp;b&copy;&reg;", L"a b\u00A9\u00AE"},
      {"\xC3\xA9\xE2\x82\xAC", L"\u00E9\u20AC"},
      {"\xC1\x81", L"A"},              // an overlong form is taken as it is
      {"x\x80y\xBF\xFE\xFF", L"x y   "},  // stray bytes read as spaces
      {"a\tb", L"a b"},
      {"a\r\nb\r\n", L"ab"},           // raw line breaks are dropped
      {"&#13;&#10;", L"\r\n"},
      {"&foo;", nullptr},              // unknown entity
      {"&lt", nullptr},                // no semicolon
      {"&;", nullptr},
      {"&#;", nullptr},
      {"&#x;", nullptr},
      {"&#6a;", nullptr},              // a hex digit in a decimal reference
      {"&#xG1;", nullptr},
      {"&#2147483648;", nullptr},      // beyond 31 bits
      {"&abcdefghi;", nullptr},        // names have at most 8 characters
      {"\xC3", nullptr},               // cut by the end of the value
      {"\xE2\x82", nullptr},
      {"\xC3Z", nullptr},              // cut by a wrong byte
  };
  for (const Case& c : cases) {
    // The raw text goes straight into the attribute, so the decoding rules are exercised by the
    // read, not by the parse.
    XmlStorePtr store = ParseXml(std::string("<R v=\"") + c.raw + "\"/>");
    ASSERT_TRUE(store) << c.raw;
    _XML_NODE* root = CXmlMemoryStore::GetRootNode(store.get());
    auto value = AttrText(store.get(), root, L"v");
    // When the text cannot be decoded, typed getters fail too. GetAttributeHex32 returns 1 and
    // leaves its output untouched.
    if (c.value == nullptr) {
      EXPECT_FALSE(value.has_value()) << c.raw;
      uint32_t hex = 7;
      EXPECT_EQ(CXmlMemoryStore::GetAttributeHex32(store.get(), root, L"v", &hex), 1);
      EXPECT_EQ(hex, 7u);
    } else {
      ASSERT_TRUE(value.has_value()) << c.raw;
      EXPECT_EQ(*value, c.value) << c.raw;
    }
  }
}

// ---- Attributes and names ----

TEST(XmlAttributes, SecondSetWinsAndBothTextsStayInTheValueBuffer) {
  XmlStorePtr store = NewXmlStore();
  _XML_NODE* root = CXmlMemoryStore::CreateRoot(store.get(), L"R");
  ASSERT_EQ(CXmlMemoryStore::SetAttributeText(store.get(), root, L"id", L"first"), 0);
  // Attribute names match without regard to case, so "ID" replaces "id" and "Id" finds it.
  ASSERT_EQ(CXmlMemoryStore::SetAttributeText(store.get(), root, L"ID", L"second"), 0);
  EXPECT_EQ(*AttrText(store.get(), root, L"Id"), L"second");
  int attributes = 0;
  // R has no element children here, so a count of one shows that the second set replaced the
  // attribute instead of adding one.
  for (_XML_NODE* n = root->firstChild; n != nullptr; n = n->nextSibling) ++attributes;
  EXPECT_EQ(attributes, 1);
  // The value buffer only grows: "first" stays in it and "second" is appended directly after it,
  // with no terminator between them.
  std::string values(store->values.data, store->values.position);
  EXPECT_EQ(values, "firstsecond");
}

TEST(XmlAttributes, GetTextNeedsRoomForTheTerminator) {
  XmlStorePtr store = NewXmlStore();
  _XML_NODE* root = CXmlMemoryStore::CreateRoot(store.get(), L"R");
  ASSERT_EQ(CXmlMemoryStore::SetAttributeText(store.get(), root, L"v", L"abcd"), 0);
  wchar_t buf[8];
  size_t size = 0;
  // A null buffer asks for the size. It is counted in wide units including the terminator, so
  // "abcd" needs 5.
  EXPECT_EQ(CXmlMemoryStore::GetAttributeText(store.get(), root, L"v", nullptr, &size), 0);
  EXPECT_EQ(size, 5u);
  size = 4;
  // Four units leave no room for the terminator. The call returns 1 and leaves size as given.
  EXPECT_EQ(CXmlMemoryStore::GetAttributeText(store.get(), root, L"v", buf, &size), 1);
  EXPECT_EQ(size, 4u);
  size = 5;
  EXPECT_EQ(CXmlMemoryStore::GetAttributeText(store.get(), root, L"v", buf, &size), 0);
  EXPECT_EQ(size, 5u);
  EXPECT_STREQ(buf, L"abcd");
  size = 8;
  // A missing attribute returns 1.
  EXPECT_EQ(CXmlMemoryStore::GetAttributeText(store.get(), root, L"missing", buf, &size), 1);
}

TEST(XmlAttributes, LongNamesAreCutTo49Characters) {
  XmlStorePtr store = NewXmlStore();
  std::wstring longName(60, L'n');
  // The 'x' sits at index 48, the last character kept, so a cut at 48 instead of 49 would show.
  longName[48] = L'x';
  _XML_NODE* root = CXmlMemoryStore::CreateRoot(store.get(), longName.c_str());
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(std::wstring(root->name), longName.substr(0, 49));
  _XML_NODE* child = CXmlMemoryStore::AppendChild(store.get(), root, longName.c_str());
  // The attribute name is cut the same way as element names.
  ASSERT_EQ(CXmlMemoryStore::SetAttributeText(store.get(), root, longName.c_str(), L"v"), 0);
  _XML_NODE* attr = ChildOf(root, kXmlNodeAttribute, longName.substr(0, 49).c_str());
  ASSERT_NE(attr, nullptr);
  // A query by the long name finds what was stored under its cut form.
  EXPECT_EQ(*AttrText(store.get(), root, longName.c_str()), L"v");
  // Lookups cut the query the same way, so the full 60-character name finds the child stored under
  // 49.
  EXPECT_EQ(XmlNodeFindChild(root, longName.c_str(), nullptr, false), child);
}

TEST(XmlAttributes, FindChildMatchesElementsOnlyWithPrefixAndCursor) {
  // R carries an attribute named Item, text content, a prefixed ns:Item, a lower-case item, and
  // three A elements.
  XmlStorePtr store = ParseXml(
      "<R Item=\"attr\">text<ns:Item k=\"1\"/><item k=\"2\"/><A n=\"1\"/><A n=\"2\"/><A n=\"3\"/></R>");
  ASSERT_TRUE(store);
  _XML_NODE* root = CXmlMemoryStore::GetRootNode(store.get());
  // Without the prefix flag the full name is compared without regard to case, so "ns:item" finds
  // ns:Item.
  _XML_NODE* nsItem = XmlNodeFindChild(root, L"ns:item", nullptr, false);
  ASSERT_NE(nsItem, nullptr);
  EXPECT_EQ(std::wstring(nsItem->name), L"ns:Item");
  // With the prefix flag only the part after the colon is compared.
  EXPECT_EQ(XmlNodeFindChild(root, L"Item", nullptr, true), nsItem);
  // With the prefix flag, a query that has its own prefix does not match.
  EXPECT_EQ(XmlNodeFindChild(root, L"ns:Item", nullptr, true), nullptr);
  // Without it, Item finds the element named item, never the attribute.
  _XML_NODE* item = XmlNodeFindChild(root, L"Item", nullptr, false);
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->type, kXmlNodeElement);
  EXPECT_EQ(*AttrText(store.get(), item, L"k"), L"2");
  // The text between R's tags is not returned for this name.
  EXPECT_EQ(XmlNodeFindChild(root, L"__content__", nullptr, false), nullptr);

  // The cursor starts null. Each call resumes after the last match.
  _XML_NODE* cursor = nullptr;
  for (const wchar_t* n : {L"1", L"2", L"3"}) {
    _XML_NODE* a = XmlNodeFindChild(root, L"a", &cursor, false);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(*AttrText(store.get(), a, L"n"), n);
  }
  EXPECT_EQ(XmlNodeFindChild(root, L"a", &cursor, false), nullptr);
  // After the last match the cursor is set to XmlCursorDone(), and later calls with it keep
  // returning null.
  EXPECT_EQ(cursor, XmlCursorDone());
  EXPECT_EQ(XmlNodeFindChild(root, L"a", &cursor, false), nullptr);
}

// ---- Tree ----

TEST(XmlTree, DeletingTheRootAllowsANewOne) {
  XmlStorePtr store = NewXmlStore();
  _XML_NODE* root = CXmlMemoryStore::CreateRoot(store.get(), L"R");
  ASSERT_NE(root, nullptr);
  // A store holds one root, so a second CreateRoot returns null.
  EXPECT_EQ(CXmlMemoryStore::CreateRoot(store.get(), L"Other"), nullptr);
  ASSERT_NE(CXmlMemoryStore::AppendChild(store.get(), root, L"C"), nullptr);
  EXPECT_EQ(CXmlMemoryStore::DeleteNode(store.get(), root), 0);
  EXPECT_EQ(CXmlMemoryStore::GetRootNode(store.get()), nullptr);
  // After the root is deleted with its child, a new root can be made, and it starts with no
  // children.
  _XML_NODE* again = CXmlMemoryStore::CreateRoot(store.get(), L"New");
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(CXmlMemoryStore::GetRootNode(store.get()), again);
  EXPECT_EQ(again->firstChild, nullptr);
}

TEST(XmlTree, DeleteUnlinksMiddleAndLastChildren) {
  XmlStorePtr store = ParseXml("<R><A/><B><X/></B><C/></R>");
  ASSERT_TRUE(store);
  _XML_NODE* root = CXmlMemoryStore::GetRootNode(store.get());
  // Deleting B also removes its child X.
  ASSERT_EQ(CXmlMemoryStore::DeleteNode(store.get(), XmlNodeFindChild(root, L"B", nullptr, false)), 0);
  // The writer indents by one space and writes each empty element as an open and close pair.
  EXPECT_EQ(*test::WriteXml(store.get(), root),
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<R>\n <A>\n </A>\n <C>\n </C>\n</R>\n");
  ASSERT_EQ(CXmlMemoryStore::DeleteNode(store.get(), XmlNodeFindChild(root, L"C", nullptr, false)), 0);
  // Deleting the last child and then the first must leave the parent's child list empty.
  ASSERT_EQ(CXmlMemoryStore::DeleteNode(store.get(), XmlNodeFindChild(root, L"A", nullptr, false)), 0);
  EXPECT_EQ(root->firstChild, nullptr);
}

TEST(XmlTree, DeleteRefusesANodeThatIsNotAmongItsParentsChildren) {
  XmlStorePtr store = ParseXml("<R><A><Keep v=\"1\"/></A><B/></R>");
  ASSERT_TRUE(store);
  _XML_NODE* root = CXmlMemoryStore::GetRootNode(store.get());
  _XML_NODE* a = XmlNodeFindChild(root, L"A", nullptr, false);
  _XML_NODE* keep = XmlNodeFindChild(a, L"Keep", nullptr, false);
  // A stale record that claims to hang under B and to own A's live child:
  // nothing may be freed for it.
  _XML_NODE stale{};
  stale.type = kXmlNodeElement;
  stale.parent = XmlNodeFindChild(root, L"B", nullptr, false);
  stale.firstChild = keep;
  EXPECT_EQ(CXmlMemoryStore::DeleteNode(store.get(), &stale), 1);
  // Root has children, but none of them is this record.
  stale.parent = root;  // a parent with children, none of them this record
  EXPECT_EQ(CXmlMemoryStore::DeleteNode(store.get(), &stale), 1);
  stale.parent = nullptr;
  EXPECT_EQ(CXmlMemoryStore::DeleteNode(store.get(), &stale), 1);
  // A null node is refused.
  EXPECT_EQ(CXmlMemoryStore::DeleteNode(store.get(), nullptr), 1);
  // The live node is untouched (ASan would report a use after free).
  EXPECT_EQ(*AttrText(store.get(), keep, L"v"), L"1");
  EXPECT_EQ(XmlNodeFindChild(a, L"Keep", nullptr, false), keep);
}

// ---- Typed values ----

TEST(XmlTypedValues, HexReadsAndWrites) {
  struct Case {
    const char* stored;
    int result;
    uint32_t value32;
    uint64_t value64;
  } cases[] = {
      {"ff", 0, 255, 255},
      {"FF", 0, 255, 255},
      {"", 0, 0, 0},
      {"0", 0, 0, 0},
      {"123456789", 0, 0x23456789, 0x123456789},  // 32 bits keep the last eight digits
      {"FFFFFFFFFFFFFFFF", 0, 0xFFFFFFFF, 0xFFFFFFFFFFFFFFFF},
      {"1G", 1, 0, 0},
      {"12345678901234567", 1, 0, 0},  // 17 digits
      {" 1", 1, 0, 0},
      {"-1", 1, 0, 0},
      {"0x1", 1, 0, 0},
  };
  for (const Case& c : cases) {
    XmlStorePtr store = ParseXml(std::string("<R v=\"") + c.stored + "\"/>");
    ASSERT_TRUE(store);
    _XML_NODE* root = CXmlMemoryStore::GetRootNode(store.get());
    // Sentinel values show whether a failed read touched the outputs.
    uint32_t v32 = 0xDEAD;
    uint64_t v64 = 0xBEEF;
    EXPECT_EQ(CXmlMemoryStore::GetAttributeHex32(store.get(), root, L"v", &v32), c.result) << c.stored;
    EXPECT_EQ(CXmlMemoryStore::GetAttributeHex64(store.get(), root, L"v", &v64), c.result) << c.stored;
    if (c.result == 0) {
      EXPECT_EQ(v32, c.value32) << c.stored;
      EXPECT_EQ(v64, c.value64) << c.stored;
    } else {
      EXPECT_EQ(v32, 0xDEADu) << c.stored;  // untouched
      EXPECT_EQ(v64, 0xBEEFu) << c.stored;
    }
  }

  XmlStorePtr store = NewXmlStore();
  _XML_NODE* root = CXmlMemoryStore::CreateRoot(store.get(), L"R");
  uint32_t missing = 5;
  // A missing attribute returns 1 and leaves the output alone.
  EXPECT_EQ(CXmlMemoryStore::GetAttributeHex32(store.get(), root, L"none", &missing), 1);
  EXPECT_EQ(missing, 5u);
  ASSERT_EQ(CXmlMemoryStore::SetAttributeHex32(store.get(), root, L"a", 255), 0);
  ASSERT_EQ(CXmlMemoryStore::SetAttributeHex32(store.get(), root, L"b", 0), 0);
  ASSERT_EQ(CXmlMemoryStore::SetAttributeHex32(store.get(), root, L"c", 0x0A0B0C0D), 0);
  ASSERT_EQ(CXmlMemoryStore::SetAttributeHex64(store.get(), root, L"d", 0xFEDCBA9876543210), 0);
  // Hex values are written in upper case without leading zeros, and 0 is written as "0".
  EXPECT_EQ(*AttrText(store.get(), root, L"a"), L"FF");
  EXPECT_EQ(*AttrText(store.get(), root, L"b"), L"0");
  EXPECT_EQ(*AttrText(store.get(), root, L"c"), L"A0B0C0D");
  EXPECT_EQ(*AttrText(store.get(), root, L"d"), L"FEDCBA9876543210");
}

TEST(XmlTypedValues, NarrowStringsFollowTheLocale) {
  XmlStorePtr store = NewXmlStore();
  _XML_NODE* root = CXmlMemoryStore::CreateRoot(store.get(), L"R");
  ASSERT_EQ(CXmlMemoryStore::SetAttributeString(store.get(), root, L"s", "C:\\path <x>"), 0);
  char buf[64];
  size_t size = sizeof buf;
  ASSERT_EQ(CXmlMemoryStore::GetAttributeString(store.get(), root, L"s", buf, &size), 0);
  EXPECT_STREQ(buf, "C:\\path <x>");
  // The size counts the terminator: 11 characters give 12.
  EXPECT_EQ(size, 12u);
  size = 0;
  ASSERT_EQ(CXmlMemoryStore::GetAttributeString(store.get(), root, L"s", nullptr, &size), 0);
  // A null buffer reports the same size without copying.
  EXPECT_EQ(size, 12u);
  size = 5;  // cut to the buffer
  ASSERT_EQ(CXmlMemoryStore::GetAttributeString(store.get(), root, L"s", buf, &size), 0);
  EXPECT_STREQ(buf, "C:\\p");
  // A size of 5 keeps four characters and the terminator.
  EXPECT_EQ(size, 5u);

  const char* utf8 = "gr\xC3\xBC\xC3\x9F \xE2\x82\xAC";
  {
    test::ThreadLocale c("C");
    ASSERT_TRUE(c.ok());
    // The C locale cannot convert the UTF-8 text. The set still returns 0, but an empty value is
    // stored.
    ASSERT_EQ(CXmlMemoryStore::SetAttributeString(store.get(), root, L"u", utf8), 0);
    EXPECT_EQ(StoredBytes(store.get(), ChildOf(root, kXmlNodeAttribute, L"u")), "");
  }
  REQUIRE_UTF8_LOCALE(utf8Locale);
  ASSERT_EQ(CXmlMemoryStore::SetAttributeString(store.get(), root, L"u", utf8), 0);
  // In a UTF-8 locale the same bytes are stored unchanged.
  EXPECT_EQ(StoredBytes(store.get(), ChildOf(root, kXmlNodeAttribute, L"u")), utf8);
  size = sizeof buf;
  ASSERT_EQ(CXmlMemoryStore::GetAttributeString(store.get(), root, L"u", buf, &size), 0);
  EXPECT_STREQ(buf, utf8);
  size = 5;  // "gr" and the two bytes of one character; never half a character
  ASSERT_EQ(CXmlMemoryStore::GetAttributeString(store.get(), root, L"u", buf, &size), 0);
  EXPECT_STREQ(buf, "gr\xC3\xBC");
}

TEST(XmlTypedValues, BinaryIsBase64) {
  XmlStorePtr store = NewXmlStore();
  _XML_NODE* root = CXmlMemoryStore::CreateRoot(store.get(), L"R");
  const unsigned char bytes[] = {0x00, 0xFF, 0xFE, 0xFB, 0x10};
  ASSERT_EQ(CXmlMemoryStore::SetAttributeBinary(store.get(), root, L"b", bytes, sizeof bytes), 0);
  // Five bytes encode to eight base64 characters, ending with one '='.
  EXPECT_EQ(*AttrText(store.get(), root, L"b"), L"AP/++xA=");
  unsigned char out[16] = {};
  size_t count = sizeof out;
  ASSERT_EQ(CXmlMemoryStore::GetAttributeBinary(store.get(), root, L"b", out, &count), 0);
  ASSERT_EQ(count, sizeof bytes);
  EXPECT_EQ(std::memcmp(out, bytes, sizeof bytes), 0);

  count = 0;
  ASSERT_EQ(CXmlMemoryStore::GetAttributeBinary(store.get(), root, L"b", nullptr, &count), 0);
  // A size query reports at least the decoded length, and callers size their buffer from it.
  EXPECT_GE(count, sizeof bytes);
  count = 2;  // too small: nothing decoded, the size needed reported
  std::memset(out, 0x55, sizeof out);
  EXPECT_EQ(CXmlMemoryStore::GetAttributeBinary(store.get(), root, L"b", out, &count), 1);
  EXPECT_GE(count, sizeof bytes);
  EXPECT_EQ(out[0], 0x55);

  // A null pointer is accepted for empty data, and the read gives a count of 0.
  ASSERT_EQ(CXmlMemoryStore::SetAttributeBinary(store.get(), root, L"e", nullptr, 0), 0);
  count = sizeof out;
  EXPECT_EQ(CXmlMemoryStore::GetAttributeBinary(store.get(), root, L"e", out, &count), 0);
  EXPECT_EQ(count, 0u);

  // '*' and U+00E9 are not base64 characters, so the binary read of this value fails.
  ASSERT_EQ(CXmlMemoryStore::SetAttributeText(store.get(), root, L"bad", L"QU*JD\u00E9"), 0);
  count = sizeof out;
  EXPECT_EQ(CXmlMemoryStore::GetAttributeBinary(store.get(), root, L"bad", out, &count), 1);

  // Long values go through heap buffers on both sides.
  std::vector<unsigned char> big(5000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<unsigned char>(i * 7);
  ASSERT_EQ(CXmlMemoryStore::SetAttributeBinary(store.get(), root, L"big", big.data(), big.size()), 0);
  std::vector<unsigned char> back(big.size());
  count = back.size();
  ASSERT_EQ(CXmlMemoryStore::GetAttributeBinary(store.get(), root, L"big", back.data(), &count), 0);
  EXPECT_EQ(count, big.size());
  // Five thousand bytes encode to several kilobytes of text, and they must round-trip byte for
  // byte.
  EXPECT_EQ(back, big);
}

TEST(XmlTypedValues, PasswordIsScrambledUtf16InBase64) {
  XmlStorePtr store = NewXmlStore();
  _XML_NODE* root = CXmlMemoryStore::CreateRoot(store.get(), L"R");
  const char* password = "S3cret pass!";
  ASSERT_EQ(CXmlMemoryStore::SetAttributePassword(store.get(), root, L"p", password), 0);

  // The stored form, built here step by step: UTF-16LE, scrambled, base64.
  std::vector<unsigned char> utf16;
  for (const char* c = password; *c != 0; ++c) {
    // The password is ASCII, so each UTF-16LE unit is the byte followed by a zero byte.
    utf16.push_back(static_cast<unsigned char>(*c));
    utf16.push_back(0);
  }
  // Position 0 matches scrambling the whole buffer from its start.
  ScrambleMemory(utf16.data(), 0, utf16.size());
  char expected[64];
  uint64_t len = 0;
  ASSERT_TRUE(Base64Encode(utf16.data(), utf16.size(), expected, sizeof expected, &len));
  auto stored = AttrText(store.get(), root, L"p");
  ASSERT_TRUE(stored.has_value());
  // The len reported by Base64Encode includes the terminator, hence len - 1.
  EXPECT_EQ(*stored, std::wstring(expected, expected + len - 1));
  // The plain password must not appear in the stored text.
  EXPECT_EQ(stored->find(L"S3cret"), std::wstring::npos);

  char buf[32];
  size_t size = sizeof buf;
  ASSERT_EQ(CXmlMemoryStore::GetAttributePassword(store.get(), root, L"p", buf, &size), 0);
  EXPECT_STREQ(buf, password);
  EXPECT_EQ(size, std::strlen(password));  // 16-bit units read

  size = 12;  // room for the 12 units, the text cut to the caller's 12 bytes
  ASSERT_EQ(CXmlMemoryStore::GetAttributePassword(store.get(), root, L"p", buf, &size), 0);
  EXPECT_STREQ(buf, "S3cret pass");

  // Failures leave an empty text.
  std::strcpy(buf, "junk");
  size = sizeof buf;
  EXPECT_EQ(CXmlMemoryStore::GetAttributePassword(store.get(), root, L"missing", buf, &size), 1);
  EXPECT_STREQ(buf, "");
  size = 3;  // the stored value does not fit twice the size plus 2 bytes
  std::strcpy(buf, "junk");
  EXPECT_EQ(CXmlMemoryStore::GetAttributePassword(store.get(), root, L"p", buf, &size), 1);
  EXPECT_STREQ(buf, "");

  // An empty password is stored and reads back as empty text with size 0.
  ASSERT_EQ(CXmlMemoryStore::SetAttributePassword(store.get(), root, L"empty", ""), 0);
  size = sizeof buf;
  ASSERT_EQ(CXmlMemoryStore::GetAttributePassword(store.get(), root, L"empty", buf, &size), 0);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(size, 0u);
}

TEST(XmlTypedValues, SettersRefuseMissingArguments) {
  XmlStorePtr store = NewXmlStore();
  _XML_NODE* root = CXmlMemoryStore::CreateRoot(store.get(), L"R");
  // A missing text, node or store each gives 1.
  EXPECT_EQ(CXmlMemoryStore::SetAttributeText(store.get(), root, L"a", nullptr), 1);
  EXPECT_EQ(CXmlMemoryStore::SetAttributeText(store.get(), nullptr, L"a", L"x"), 1);
  EXPECT_EQ(CXmlMemoryStore::SetAttributeText(nullptr, root, L"a", L"x"), 1);
  EXPECT_EQ(CXmlMemoryStore::SetAttributeString(store.get(), root, nullptr, "x"), 1);
  // A null data pointer is refused when the length is non-zero. With length 0 it was accepted
  // above.
  EXPECT_EQ(CXmlMemoryStore::SetAttributeBinary(store.get(), root, L"a", nullptr, 3), 1);
  EXPECT_EQ(CXmlMemoryStore::SetAttributePassword(store.get(), root, L"a", nullptr), 1);
  EXPECT_EQ(CXmlMemoryStore::AppendChild(store.get(), nullptr, L"x"), nullptr);
  // None of the refused calls added a node under root.
  EXPECT_EQ(root->firstChild, nullptr);
}

}  // namespace
