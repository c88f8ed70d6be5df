// Structure mapping to XML: element paths with filters, deleted markers, named typed values and table-driven load and save.
#include "common/platform/xml/xml_struct_map.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/support/fixtures/xml_test_store.h"

namespace {

using test::AttrText;
using test::NewXmlStore;
using test::ParseXml;
using test::WriteXml;
using test::XmlStorePtr;

const std::string kDecl = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";

// The module backup's settings record and table.
struct BackupSettings {
  uint32_t snapshotCount;
  uint32_t backupEnabled;
  uint32_t lastBackupTime;
  uint32_t reenableUpdateTime;
};

// The rows are read in order until kStructFieldEnd. The path row picks the element that the
// following rows read and write. Each DWORD row gives the member's offset, its size of 4, the
// default StructApplyDefaults stores, and the NAME of the value in the XML. The "#" in the ID
// filter makes it compare as a number, and ${PluginID} is replaced from the variables string
// passed to load and save.
const StructFieldDesc kBackupTable[] = {
    {kStructFieldPath, nullptr, 0, 0, 0,
     L"SECTION\\SETTINGS\\PLUGINS\\PLUGIN;ID=#${PluginID}\\SETTINGS", 0},
    {kStructFieldDword, nullptr, offsetof(BackupSettings, snapshotCount), 4, 1, "SnapshotCount", 0},
    {kStructFieldDword, nullptr, offsetof(BackupSettings, backupEnabled), 4, 1, "BackupEnabled", 0},
    {kStructFieldDword, nullptr, offsetof(BackupSettings, lastBackupTime), 4, 0, "LastBackupTime", 0},
    {kStructFieldDword, nullptr, offsetof(BackupSettings, reenableUpdateTime), 4, 0,
     "ReenableUpdateTime", 0},
    {kStructFieldEnd, nullptr, 0, 0, 0, nullptr, 0},
};

// Variables are given as name=value. With this one the filter reads ID=#02000400, which the tests
// expect to match and to create an element whose ID is "2000400".
const char* const kPluginVariables = "${PluginID}=02000400";

// Returns a store holding only a root element, since save and load return 0 on a store without
// one. EXPECT_NE is used because gtest's ASSERT_* macros only compile in functions returning void.
XmlStorePtr StoreWithRoot(const wchar_t* name = L"CFG") {
  XmlStorePtr store = NewXmlStore();
  EXPECT_NE(CXmlMemoryStore::CreateRoot(store.get(), name), nullptr);
  return store;
}

_XML_NODE* Root(const XmlStorePtr& store) { return CXmlMemoryStore::GetRootNode(store.get()); }

TEST(XmlStructMap, LoadsDefaultsFromAnEmptyStoreAndReloadsWhatItSaved) {
  XmlStorePtr store = StoreWithRoot();
  BackupSettings settings{};
  // The defaults come from each row's fifth column: 1, 1, 0 and 0.
  StructApplyDefaults(kBackupTable, &settings);
  // With no element at the path, the load returns 0 and leaves the defaults in place.
  EXPECT_EQ(StructLoadFromXml(kBackupTable, &settings, kPluginVariables, store.get(), nullptr), 0);
  EXPECT_EQ(settings.snapshotCount, 1u);
  EXPECT_EQ(settings.backupEnabled, 1u);
  EXPECT_EQ(settings.lastBackupTime, 0u);
  EXPECT_EQ(settings.reenableUpdateTime, 0u);
  EXPECT_EQ(Root(store)->firstChild, nullptr);  // a load makes nothing

  // The brace list sets the four members in declaration order.
  settings = {5, 0, 0x65A0BC12, 255};
  // A save with force false returns 1 and creates every element on the path. The expected text
  // shows each DWORD written as uppercase hexadecimal without leading zeros (255 as "FF"). It also
  // shows the number filter written without its leading zero.
  ASSERT_EQ(StructSaveToXml(kBackupTable, &settings, kPluginVariables, store.get(), nullptr, false), 1);
  EXPECT_EQ(*WriteXml(store.get(), Root(store)),
            kDecl +
                "<CFG>\n"
                " <SECTION>\n"
                "  <SETTINGS>\n"
                "   <PLUGINS>\n"
                "    <PLUGIN ID=\"2000400\">\n"
                "     <SETTINGS>\n"
                "      <NODE NAME=\"SnapshotCount\" VALUE=\"5\" TYPE=\"DWORD\" />\n"
                "      <NODE NAME=\"BackupEnabled\" VALUE=\"0\" TYPE=\"DWORD\" />\n"
                "      <NODE NAME=\"LastBackupTime\" VALUE=\"65A0BC12\" TYPE=\"DWORD\" />\n"
                "      <NODE NAME=\"ReenableUpdateTime\" VALUE=\"FF\" TYPE=\"DWORD\" />\n"
                "     </SETTINGS>\n"
                "    </PLUGIN>\n"
                "   </PLUGINS>\n"
                "  </SETTINGS>\n"
                " </SECTION>\n"
                "</CFG>\n");

  BackupSettings loaded{};
  StructApplyDefaults(kBackupTable, &loaded);
  // Now that the element exists, the load returns 1 and each stored value replaces its default.
  ASSERT_EQ(StructLoadFromXml(kBackupTable, &loaded, kPluginVariables, store.get(), nullptr), 1);
  EXPECT_EQ(loaded.snapshotCount, 5u);
  EXPECT_EQ(loaded.backupEnabled, 0u);
  EXPECT_EQ(loaded.lastBackupTime, 0x65A0BC12u);
  EXPECT_EQ(loaded.reenableUpdateTime, 255u);

  // A second save finds the same elements and values: nothing is added.
  settings.snapshotCount = 7;
  ASSERT_EQ(StructSaveToXml(kBackupTable, &settings, kPluginVariables, store.get(), nullptr, false), 1);
  // A null start element resolves from the store's root, as the finds after the saves show.
  _XML_NODE* plugins = CXmlMemoryStore::ResolvePath(store.get(), nullptr, L"SECTION\\SETTINGS\\PLUGINS",
                                                    CXmlMemoryStore::kPathFind);
  ASSERT_NE(plugins, nullptr);
  // The cursor holds the previous match, so each call moves on to the next PLUGIN child. The loop
  // ends when the call returns null.
  _XML_NODE* cursor = nullptr;
  int pluginCount = 0;
  while (XmlNodeFindChild(plugins, L"PLUGIN", &cursor, false) != nullptr) ++pluginCount;
  EXPECT_EQ(pluginCount, 1);
  ASSERT_EQ(StructLoadFromXml(kBackupTable, &loaded, kPluginVariables, store.get(), nullptr), 1);
  EXPECT_EQ(loaded.snapshotCount, 7u);
}

TEST(XmlStructMap, NumberFiltersIgnoreLeadingZerosAndOtherFiltersDoNot) {
  XmlStorePtr store = ParseXml(
      "<CFG><P ID=\"02000400\" N=\"padded\"/><P ID=\"2000400\" N=\"plain\"/><P ID=\"000\" N=\"zero\"/>"
      "<P ID=\"abc\" N=\"ABC\"/></CFG>");
  ASSERT_TRUE(store);
  struct Case {
    const wchar_t* path;
    const wchar_t* found;  // N of the element found, or null
  } cases[] = {
      {L"P;ID=#02000400", L"padded"},  // the first whose value, without its leading zeros, is 2000400
      {L"P;ID=#2000400", L"padded"},
      {L"P;ID=02000400", L"padded"},  // text compares as it stands
      {L"P;ID=2000400", L"plain"},
      {L"P;ID=\"2000400\"", L"plain"},
      {L"P;ID=\"002000400\"", nullptr},
      {L"P;ID=#0000", L"zero"},
      {L"P;ID=#0", L"zero"},
      {L"P;id=ABC", L"ABC"},  // names and values without regard to case
      {L"P;ID=abc;N=abc", L"ABC"},
      {L"P;ID=abc;N=other", nullptr},
      {L"P;MISSING=1", nullptr},
      {L"p", L"padded"},
  };
  // As the cases show, "#" filters compare numbers, so 02000400 and 2000400 both match the first
  // element in document order. Quoted and unquoted filters compare text as written, so "002000400"
  // matches nothing. Both #0000 and #0 match "000". Names and text ignore case. Every filter in a
  // component must match, a filter on a missing attribute matches nothing, and a bare name takes
  // the first element of that name.
  for (const Case& c : cases) {
    // kPathFind never creates, so null means no element fits.
    _XML_NODE* found = CXmlMemoryStore::ResolvePath(store.get(), nullptr, c.path,
                                                    CXmlMemoryStore::kPathFind);
    if (c.found == nullptr) {
      EXPECT_EQ(found, nullptr) << c.path;
    } else {
      ASSERT_NE(found, nullptr) << c.path;
      EXPECT_EQ(*AttrText(store.get(), found, L"N"), c.found) << c.path;
    }
  }

  // The mapping finds the module's element by number only.
  XmlStorePtr config = ParseXml(
      "<CFG><SECTION><SETTINGS><PLUGINS><PLUGIN ID=\"2000400\"><SETTINGS>"
      "<NODE NAME=\"snapshotcount\" TYPE=\"dword\" VALUE=\"ff\"/></SETTINGS></PLUGIN></PLUGINS>"
      "</SETTINGS></SECTION></CFG>");
  // NAME, TYPE and the hexadecimal VALUE are stored in lower case. The load still reads them, and
  // "ff" becomes 255.
  ASSERT_TRUE(config);
  BackupSettings settings{};
  StructApplyDefaults(kBackupTable, &settings);
  ASSERT_EQ(StructLoadFromXml(kBackupTable, &settings, kPluginVariables, config.get(), nullptr), 1);
  EXPECT_EQ(settings.snapshotCount, 255u);
  // Here the variable is replaced inside quotes, so the filter is the text 02000400. That text
  // does not equal "2000400", so no element is found and the load returns 0.
  const StructFieldDesc quotedTable[] = {
      {kStructFieldPath, nullptr, 0, 0, 0,
       L"SECTION\\SETTINGS\\PLUGINS\\PLUGIN;ID=\"${PluginID}\"\\SETTINGS", 0},
      {kStructFieldEnd, nullptr, 0, 0, 0, nullptr, 0},
  };
  EXPECT_EQ(StructLoadFromXml(quotedTable, &settings, kPluginVariables, config.get(), nullptr), 0);
  const StructFieldDesc plainTable[] = {
      {kStructFieldPath, nullptr, 0, 0, 0,
       L"SECTION\\SETTINGS\\PLUGINS\\PLUGIN;ID=${PluginID}\\SETTINGS", 0},
      {kStructFieldEnd, nullptr, 0, 0, 0, nullptr, 0},
  };
  // Without "#" the value is still compared as text, so this load also finds nothing.
  EXPECT_EQ(StructLoadFromXml(plainTable, &settings, kPluginVariables, config.get(), nullptr), 0);
}

TEST(XmlStructMap, DeletedMarkerMustFitThePath) {
  struct Case {
    const char* marker;  // DELETE attribute, or null for none
    int plainPath;       // load result through a path without DELETE=1
    int deletedPath;     // ... and through one with it
  } cases[] = {
      {nullptr, 1, 0}, {"0", 1, 0}, {"1", 0, 1}, {"", 0, 0}, {"x", 0, 0}, {"10", 1, 0},
  };
  // Read the cases this way. With no marker, "0" or "10", only a plain path finds the element.
  // With "1", only a DELETE=1 path does. An empty or "x" marker hides the element from both.
  for (const Case& c : cases) {
    // Builds the attribute with its leading space, or nothing when the case has no marker.
    std::string attr = c.marker != nullptr ? std::string(" DELETE=\"") + c.marker + "\"" : "";
    XmlStorePtr store = ParseXml("<CFG><PLUGIN ID=\"7\"" + attr +
                                 "><NODE NAME=\"V\" TYPE=\"DWORD\" VALUE=\"2A\"/></PLUGIN></CFG>");
    ASSERT_TRUE(store);
    for (bool deleted : {false, true}) {
      uint32_t value = 1;
      // The DWORD row has offset 0, so it writes straight into value. StructApplyDefaults is not
      // called, so value keeps the 1 set by hand.
      const StructFieldDesc table[] = {
          {kStructFieldPath, nullptr, 0, 0, 0,
           deleted ? L"PLUGIN;ID=#7;DELETE=1" : L"PLUGIN;ID=#7", 0},
          {kStructFieldDword, nullptr, 0, 4, 1, "V", 0},
          {kStructFieldEnd, nullptr, 0, 0, 0, nullptr, 0},
      };
      int expected = deleted ? c.deletedPath : c.plainPath;
      EXPECT_EQ(StructLoadFromXml(table, &value, nullptr, store.get(), nullptr), expected)
          << (c.marker ? c.marker : "(none)") << (deleted ? " DELETE=1 path" : " plain path");
      // 42 is the stored VALUE 2A. A load that returns 0 writes nothing, so value stays at 1.
      EXPECT_EQ(value, expected == 1 ? 42u : 1u);
    }
  }

  // An empty marker marks the element deleted, so a save through a plain path
  // stops there; a DELETE=1 path makes its own element with the marker.
  XmlStorePtr store = ParseXml("<CFG><PLUGIN ID=\"7\" DELETE=\"\"/></CFG>");
  ASSERT_TRUE(store);
  uint32_t value = 3;
  const StructFieldDesc plain[] = {
      {kStructFieldPath, nullptr, 0, 0, 0, L"PLUGIN;ID=#7", 0},
      {kStructFieldDword, nullptr, 0, 4, 1, "V", 0},
      {kStructFieldEnd, nullptr, 0, 0, 0, nullptr, 0},
  };
  // The empty marker hides the element from a plain path, so this save returns 0 and adds no NODE
  // to it.
  EXPECT_EQ(StructSaveToXml(plain, &value, nullptr, store.get(), nullptr, false), 0);
  const StructFieldDesc marked[] = {
      {kStructFieldPath, nullptr, 0, 0, 0, L"PLUGIN;ID=#7;DELETE=1", 0},
      {kStructFieldDword, nullptr, 0, 4, 1, "V", 0},
      {kStructFieldEnd, nullptr, 0, 0, 0, nullptr, 0},
  };
  // The DELETE=1 filter does not match the empty marker, so a second PLUGIN is made carrying both
  // filters as attributes.
  EXPECT_EQ(StructSaveToXml(marked, &value, nullptr, store.get(), nullptr, false), 1);
  EXPECT_EQ(*WriteXml(store.get(), Root(store)),
            kDecl +
                "<CFG>\n"
                " <PLUGIN ID=\"7\" DELETE=\"\" />\n"
                " <PLUGIN ID=\"7\" DELETE=\"1\">\n"
                "  <NODE NAME=\"V\" VALUE=\"3\" TYPE=\"DWORD\" />\n"
                " </PLUGIN>\n"
                "</CFG>\n");
}

TEST(XmlStructMap, ValuesOfAnotherTypeOrUnreadableLeaveTheirFields) {
  struct Record {
    uint32_t dword;
    uint32_t other;
    unsigned char bytes[4];
    char text[8];
    char pass[8];
  };
  // The two DWORD rows default to 11 and 12. The other rows' defaults are overwritten by hand
  // below.
  const StructFieldDesc table[] = {
      {kStructFieldDword, nullptr, offsetof(Record, dword), 4, 11, "AsString", 0},
      {kStructFieldDword, nullptr, offsetof(Record, other), 4, 12, "Wide", 0},
      {kStructFieldBinary, nullptr, offsetof(Record, bytes), 4, 0, "TooLong", 0},
      {kStructFieldString, nullptr, offsetof(Record, text), 8, 0, "AsDword", 0},
      {kStructFieldPassword, nullptr, offsetof(Record, pass), 8, 0, "BadPass", 0},
      {kStructFieldEnd, nullptr, 0, 0, 0, nullptr, 0},
  };
  // Each value clashes with its row. STRING and ULONGLONG values face DWORD rows. The BINARY value
  // faces a 4-byte field. A DWORD value faces a string row. The PASS value's text is not base64.
  XmlStorePtr store = ParseXml(
      "<CFG>"
      "<NODE NAME=\"AsString\" TYPE=\"STRING\" VALUE=\"5\"/>"
      "<NODE NAME=\"Wide\" TYPE=\"ULONGLONG\" VALUE=\"5\"/>"
      "<NODE NAME=\"TooLong\" TYPE=\"BINARY\" VALUE=\"AQIDBAUG\"/>"
      "<NODE NAME=\"AsDword\" TYPE=\"DWORD\" VALUE=\"5\"/>"
      "<NODE NAME=\"BadPass\" TYPE=\"PASS\" VALUE=\"**not base64**\"/>"
      "</CFG>");
  ASSERT_TRUE(store);
  Record r{};
  StructApplyDefaults(table, &r);
  // These are set after the defaults so the checks can tell an untouched field from one the load
  // overwrote.
  std::memcpy(r.bytes, "keep", 4);
  std::strcpy(r.text, "text");
  std::strcpy(r.pass, "pass");
  // The element is found, so the load returns 1 even though no row's value could be read. Each
  // such field keeps what it held.
  EXPECT_EQ(StructLoadFromXml(table, &r, nullptr, store.get(), nullptr), 1);
  EXPECT_EQ(r.dword, 11u);
  EXPECT_EQ(r.other, 12u);
  EXPECT_EQ(std::memcmp(r.bytes, "keep", 4), 0);
  EXPECT_STREQ(r.text, "text");
  EXPECT_STREQ(r.pass, "pass");
}

TEST(XmlStructMap, EveryFieldKindRoundTrips) {
  struct Inner {
    uint32_t level;
    char name[6];
  };
  struct Record {
    uint32_t count;
    unsigned char key[5];
    char user[16];
    char password[16];
    char* note;
    Inner inner;
  };
  static const unsigned char kKey[5] = {1, 2, 3, 4, 5};
  // The -1 default is stored as 0xFFFFFFFF. The default "longer" has six characters, so a 6-byte
  // field keeps five of them plus the terminator.
  const StructFieldDesc innerTable[] = {
      {kStructFieldPath, nullptr, 0, 0, 0, L"ROOT\\INNER", 0},
      {kStructFieldDword, nullptr, offsetof(Inner, level), 4, -1, "Level", 0},
      {kStructFieldString, nullptr, offsetof(Inner, name), 6, reinterpret_cast<intptr_t>("longer"), "Name", 0},
      {kStructFieldEnd, nullptr, 0, 0, 0, nullptr, 0},
  };
  // Defaults for the binary, string and string-pointer rows are pointers cast to intptr_t. The
  // binary default copies its row's size in bytes. The nested row places Inner at its offset and
  // leaves its members to innerTable. ${Set} is replaced both in the path and in the NAME
  // "Note${Set}".
  const StructFieldDesc table[] = {
      {kStructFieldPath, nullptr, 0, 0, 0, L"ROOT\\V${Set}", 0},
      {kStructFieldDword, nullptr, offsetof(Record, count), 4, 3, "Count", 0},
      {kStructFieldBinary, nullptr, offsetof(Record, key), 5, reinterpret_cast<intptr_t>(kKey), "Key", 0},
      {kStructFieldString, nullptr, offsetof(Record, user), 16, reinterpret_cast<intptr_t>("guest"), "User", 0},
      {kStructFieldPassword, nullptr, offsetof(Record, password), 16, 0, "Password", 0},
      {kStructFieldStringPointer, nullptr, offsetof(Record, note), 0, reinterpret_cast<intptr_t>("n"), "Note${Set}", 0},
      {kStructFieldNested, innerTable, offsetof(Record, inner), 0, 0, nullptr, 0},
      {kStructFieldEnd, nullptr, 0, 0, 0, nullptr, 0},
  };
  Record r;
  // The 0x5A fill shows which bytes StructApplyDefaults writes. note is cleared so the pointer
  // member does not hold the fill pattern; the default then stores a copy of "n" there, which is
  // released with std::free below.
  std::memset(&r, 0x5A, sizeof r);
  r.note = nullptr;
  StructApplyDefaults(table, &r);
  EXPECT_EQ(r.count, 3u);
  EXPECT_EQ(std::memcmp(r.key, kKey, 5), 0);
  EXPECT_STREQ(r.user, "guest");
  // A default of 0 on the password row leaves an empty string.
  EXPECT_STREQ(r.password, "");
  ASSERT_NE(r.note, nullptr);
  EXPECT_STREQ(r.note, "n");
  EXPECT_EQ(r.inner.level, 0xFFFFFFFFu);
  EXPECT_STREQ(r.inner.name, "longe");  // cut to its field

  r.count = 9;
  std::memcpy(r.key, "\x00\xFF\x10\x20\x30", 5);
  std::strcpy(r.user, "admin");
  std::memset(r.password, 'p', sizeof r.password);  // no terminator: stored up to the field's end
  std::free(r.note);
  // The note holds angle brackets and quotes, which the round trip must keep.
  r.note = strdup("a note <with> \"quotes\"");
  r.inner.level = 4;
  std::strcpy(r.inner.name, "in");

  XmlStorePtr store = StoreWithRoot(L"DOC");
  // With "${Set}=2" the save creates the element ROOT\V2 and the value named Note2.
  ASSERT_EQ(StructSaveToXml(table, &r, "${Set}=2", store.get(), nullptr, false), 1);
  _XML_NODE* v2 = CXmlMemoryStore::ResolvePath(store.get(), nullptr, L"ROOT\\V2", CXmlMemoryStore::kPathFind);
  ASSERT_NE(v2, nullptr);
  // Named values are looked up without regard to case, so "password" finds the Password row's
  // value.
  _XML_NODE* pass = XmlFindNamedValue(store.get(), v2, L"password");
  ASSERT_NE(pass, nullptr);
  // The stored VALUE does not contain the plain text "ppp", so the password is not written as
  // given.
  EXPECT_EQ(AttrText(store.get(), pass, L"VALUE")->find(L"ppp"), std::wstring::npos);
  EXPECT_EQ(*AttrText(store.get(), pass, L"TYPE"), L"PASS");
  ASSERT_NE(XmlFindNamedValue(store.get(), v2, L"Note2"), nullptr);

  Record back;
  // Zeroing leaves note null before the defaults are applied.
  std::memset(&back, 0, sizeof back);
  StructApplyDefaults(table, &back);
  ASSERT_EQ(StructLoadFromXml(table, &back, "${Set}=2", store.get(), nullptr), 1);
  EXPECT_EQ(back.count, 9u);
  EXPECT_EQ(std::memcmp(back.key, "\x00\xFF\x10\x20\x30", 5), 0);
  EXPECT_STREQ(back.user, "admin");
  // All 16 'p' bytes were saved. The load cuts them to 15 characters plus the NUL so they fit the
  // 16-byte field.
  EXPECT_EQ(std::string(back.password), std::string(15, 'p'));  // cut to the field with its NUL
  ASSERT_NE(back.note, nullptr);
  EXPECT_STREQ(back.note, "a note <with> \"quotes\"");
  EXPECT_EQ(back.inner.level, 4u);
  EXPECT_STREQ(back.inner.name, "in");
  // The load allocated back.note, so it is released here like r.note.
  std::free(back.note);
  std::free(r.note);
}

TEST(XmlStructMap, SavingWithoutForceSkipsFlaggedRows) {
  struct Record {
    uint32_t always;
    uint32_t forced;
  } r{1, 2};
  // kStructFieldSkipUnforced makes a save with force false skip its row. A save with force true
  // writes it.
  const StructFieldDesc table[] = {
      {kStructFieldDword, nullptr, offsetof(Record, always), 4, 0, "Always", 0},
      {kStructFieldDword, nullptr, offsetof(Record, forced), 4, 0, "Forced", kStructFieldSkipUnforced},
      {kStructFieldEnd, nullptr, 0, 0, 0, nullptr, 0},
  };
  XmlStorePtr store = StoreWithRoot();
  ASSERT_EQ(StructSaveToXml(table, &r, nullptr, store.get(), nullptr, false), 1);
  EXPECT_NE(XmlFindNamedValue(store.get(), Root(store), L"Always"), nullptr);
  EXPECT_EQ(XmlFindNamedValue(store.get(), Root(store), L"Forced"), nullptr);
  ASSERT_EQ(StructSaveToXml(table, &r, nullptr, store.get(), nullptr, true), 1);
  uint32_t forced = 0;
  // The uppercase name still finds "Forced", and the value read back is 2.
  EXPECT_EQ(XmlGetNamedDword(store.get(), Root(store), L"FORCED", &forced), 1);
  EXPECT_EQ(forced, 2u);
}

TEST(XmlStructMap, NullArgumentsAndEmptyTables) {
  const StructFieldDesc empty[] = {{kStructFieldEnd, nullptr, 0, 0, 0, nullptr, 0}};
  uint32_t value = 0;
  XmlStorePtr rootless = NewXmlStore();
  XmlStorePtr store = StoreWithRoot();
  // An empty table succeeds on a store with a root, but fails without one.
  EXPECT_EQ(StructSaveToXml(empty, &value, nullptr, store.get(), nullptr, false), 1);
  EXPECT_EQ(StructLoadFromXml(empty, &value, nullptr, store.get(), nullptr), 1);
  EXPECT_EQ(StructSaveToXml(empty, &value, nullptr, rootless.get(), nullptr, false), 0);
  EXPECT_EQ(StructLoadFromXml(empty, &value, nullptr, rootless.get(), nullptr), 0);
  // A null table, record or store each make the call return 0.
  EXPECT_EQ(StructSaveToXml(nullptr, &value, nullptr, store.get(), nullptr, false), 0);
  EXPECT_EQ(StructSaveToXml(empty, nullptr, nullptr, store.get(), nullptr, false), 0);
  EXPECT_EQ(StructLoadFromXml(empty, &value, nullptr, nullptr, nullptr), 0);
  // StructApplyDefaults returns nothing. These calls only have to return with null arguments.
  StructApplyDefaults(nullptr, &value);
  StructApplyDefaults(empty, nullptr);

  // A path that cannot be made stops the save.
  const StructFieldDesc badPath[] = {
      {kStructFieldPath, nullptr, 0, 0, 0, L"A\\\\B", 0},
      {kStructFieldDword, nullptr, 0, 4, 0, "V", 0},
      {kStructFieldEnd, nullptr, 0, 0, 0, nullptr, 0},
  };
  // The empty component between the two backslashes fails the save before any value is written.
  EXPECT_EQ(StructSaveToXml(badPath, &value, nullptr, store.get(), nullptr, false), 0);
  EXPECT_EQ(XmlFindNamedValue(store.get(), Root(store), L"V"), nullptr);
}

TEST(XmlNamedValues, SetterWritesTypeEvenWhenTheValueFails) {
  XmlStorePtr store = StoreWithRoot();
  _XML_NODE* root = Root(store);
  uint32_t dword = 0xABC;
  // For SUBNODE and XML, a DWORD payload makes the setter return 0. It still leaves an element
  // with that TYPE and no VALUE.
  for (uint32_t type : {kXmlValueSubnode, kXmlValueXml}) {
    EXPECT_EQ(XmlSetNamedValue(store.get(), root, L"Sub", type, &dword, 4), 0);
    _XML_NODE* node = XmlFindNamedValue(store.get(), root, L"sub");
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(*AttrText(store.get(), node, L"TYPE"), type == kXmlValueSubnode ? L"SUBNODE" : L"XML");
    EXPECT_FALSE(AttrText(store.get(), node, L"VALUE").has_value());
  }
  // A DWORD given only 3 bytes fails the same way, but TYPE DWORD is still written.
  EXPECT_EQ(XmlSetNamedValue(store.get(), root, L"Short", kXmlValueDword, &dword, 3), 0);
  EXPECT_EQ(*AttrText(store.get(), XmlFindNamedValue(store.get(), root, L"Short"), L"TYPE"), L"DWORD");

  // Unlike the failures above, type 8 leaves no element at all.
  EXPECT_EQ(XmlSetNamedValue(store.get(), root, L"Bad", 8, &dword, 4), 0);
  EXPECT_EQ(XmlFindNamedValue(store.get(), root, L"Bad"), nullptr);

  // An empty value with no data succeeds and writes no TYPE attribute.
  EXPECT_EQ(XmlSetNamedValue(store.get(), root, L"Empty", kXmlValueEmpty, nullptr, 0), 1);
  _XML_NODE* empty = XmlFindNamedValue(store.get(), root, L"Empty");
  ASSERT_NE(empty, nullptr);
  EXPECT_FALSE(AttrText(store.get(), empty, L"TYPE").has_value());

  uint64_t wide = 0x1122334455667788;
  // A 64-bit value is written as 16 hexadecimal digits.
  EXPECT_EQ(XmlSetNamedValue(store.get(), root, L"Wide", kXmlValueUlonglong, &wide, 8), 1);
  EXPECT_EQ(*AttrText(store.get(), XmlFindNamedValue(store.get(), root, L"Wide"), L"VALUE"),
            L"1122334455667788");
  // A 64-bit value is no DWORD for the getter.
  uint32_t read = 0;
  EXPECT_EQ(XmlGetNamedDword(store.get(), root, L"Wide", &read), 0);

  // String sizes: a missing value reports 0, a null buffer the length + 1.
  ASSERT_EQ(XmlSetNamedValue(store.get(), root, L"Text", kXmlValueString, "hello", 0), 1);
  size_t size = 99;
  // With a null buffer, the call returns 1 and reports the length plus the terminator.
  EXPECT_EQ(XmlGetNamedString(store.get(), root, L"Text", nullptr, &size), 1);
  EXPECT_EQ(size, 6u);
  size = 99;
  char buf[8];
  // On failure the getters set size to 0, whether the value is missing or of another type.
  EXPECT_EQ(XmlGetNamedString(store.get(), root, L"Nothing", buf, &size), 0);
  EXPECT_EQ(size, 0u);
  size = 99;
  EXPECT_EQ(XmlGetNamedBinary(store.get(), root, L"Text", buf, &size), 0);  // another type
  EXPECT_EQ(size, 0u);
}

TEST(XmlPaths, ModesFindCreateAndAppend) {
  XmlStorePtr store = StoreWithRoot();
  _XML_NODE* root = Root(store);
  // A find on a missing path creates nothing.
  EXPECT_EQ(CXmlMemoryStore::ResolvePath(store.get(), nullptr, L"A\\B", CXmlMemoryStore::kPathFind), nullptr);
  _XML_NODE* b = CXmlMemoryStore::ResolvePath(store.get(), nullptr, L"A\\B", CXmlMemoryStore::kPathFindOrCreate);
  ASSERT_NE(b, nullptr);
  // Element names compare without regard to case, and a second FindOrCreate returns the element
  // made first.
  EXPECT_EQ(CXmlMemoryStore::ResolvePath(store.get(), nullptr, L"a\\b", CXmlMemoryStore::kPathFind), b);
  EXPECT_EQ(CXmlMemoryStore::ResolvePath(store.get(), nullptr, L"A\\B", CXmlMemoryStore::kPathFindOrCreate), b);
  // Modes 1 and 2 append at every level.
  _XML_NODE* b2 = CXmlMemoryStore::ResolvePath(store.get(), nullptr, L"A\\B", CXmlMemoryStore::kPathAppend);
  _XML_NODE* b3 = CXmlMemoryStore::ResolvePath(store.get(), root, L"A\\B", CXmlMemoryStore::kPathAppendToo);
  ASSERT_NE(b2, nullptr);
  ASSERT_NE(b3, nullptr);
  // b2 has a different parent from b, so a new A was made along with a new B.
  EXPECT_NE(b2->parent, b->parent);
  EXPECT_NE(b3->parent, b2->parent);
  // Mode values 5 and 0 give null even though A exists.
  EXPECT_EQ(CXmlMemoryStore::ResolvePath(store.get(), nullptr, L"A", 5), nullptr);
  EXPECT_EQ(CXmlMemoryStore::ResolvePath(store.get(), nullptr, L"A", 0), nullptr);

  // Made elements carry their filters: quoted text as written, numbers
  // without leading zeros; a quoted backslash does not separate.
  _XML_NODE* p = CXmlMemoryStore::ResolvePath(
      store.get(), nullptr, L"X;PATH=\"C:\\dir;x\";ID=#007;K=v\\Y", CXmlMemoryStore::kPathFindOrCreate);
  ASSERT_NE(p, nullptr);
  // The last component is the element returned. The filters of X become its attributes.
  EXPECT_EQ(std::wstring(p->name), L"Y");
  _XML_NODE* x = p->parent;
  EXPECT_EQ(*AttrText(store.get(), x, L"PATH"), L"C:\\dir;x");
  // #007 is written as "7", while the quoted value keeps its backslash and semicolon.
  EXPECT_EQ(*AttrText(store.get(), x, L"ID"), L"7");
  EXPECT_EQ(*AttrText(store.get(), x, L"K"), L"v");
  // The lookup lists the filters in another order and the quoted text in another case, yet it
  // finds the same element.
  EXPECT_EQ(CXmlMemoryStore::ResolvePath(store.get(), nullptr, L"X;ID=#7;PATH=\"c:\\DIR;X\"\\Y",
                                         CXmlMemoryStore::kPathFind), p);

  // Components of 1 to 511 characters, filters that read.
  std::wstring longest(511, L'L');
  std::wstring tooLong(512, L'L');
  // A component may have at most 511 characters. 512 fails, both alone and as the first of two
  // components.
  EXPECT_NE(CXmlMemoryStore::ResolvePath(store.get(), nullptr, longest.c_str(), CXmlMemoryStore::kPathFindOrCreate), nullptr);
  EXPECT_EQ(CXmlMemoryStore::ResolvePath(store.get(), nullptr, tooLong.c_str(), CXmlMemoryStore::kPathFindOrCreate), nullptr);
  EXPECT_EQ(CXmlMemoryStore::ResolvePath(store.get(), nullptr, (tooLong + L"\\A").c_str(), CXmlMemoryStore::kPathFindOrCreate), nullptr);
  // The bad paths are: empty; an empty last, first or middle component; a filter with no element
  // name; a filter without "=" or without a name; "#" with no digits; an unclosed quote; and text
  // after a closing quote.
  const wchar_t* bad[] = {L"", L"A\\", L"\\A", L"A\\\\B", L";ID=1", L"A;ID", L"A;=1", L"A;ID=#",
                          L"A;ID=\"open", L"A;ID=\"1\"x"};
  for (size_t i = 0; i < sizeof bad / sizeof bad[0]; ++i) {
    EXPECT_EQ(CXmlMemoryStore::ResolvePath(store.get(), nullptr, bad[i], CXmlMemoryStore::kPathFindOrCreate), nullptr)
        << "bad path #" << i;
  }
  XmlStorePtr rootless = NewXmlStore();
  // Without a root, even FindOrCreate returns null.
  EXPECT_EQ(CXmlMemoryStore::ResolvePath(rootless.get(), nullptr, L"A", CXmlMemoryStore::kPathFindOrCreate), nullptr);
}

}  // namespace
