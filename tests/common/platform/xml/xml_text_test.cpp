// XML text reader and writer: accepted and refused inputs, robustness, the written form and whole-file saves.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/platform/os/os_file.h"
#include "common/platform/xml/xml_memory_store.h"
#include "tests/support/fixtures/file_size_limit.h"
#include "tests/support/fixtures/temp_dir.h"
#include "tests/support/fixtures/xml_test_store.h"

namespace {

using test::AttrText;
using test::NewXmlStore;
using test::ParseXml;
using test::WriteXml;
using test::XmlStorePtr;

const std::string kDecl = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";

// Parses `length` bytes held in an allocation of exactly that size, so that
// AddressSanitizer reports any read past the end.
int ParseExact(const char* text, size_t length, int32_t depth = 500) {
  std::unique_ptr<char[]> copy(new char[length == 0 ? 1 : length]);
  if (length != 0) std::memcpy(copy.get(), text, length);
  XmlStorePtr store = NewXmlStore();
  const char* at = length == 0 ? copy.get() + 1 : copy.get();  // nothing readable at all
  return CXmlMemoryStore::ParseText(store.get(), at, length, depth);
}

bool HasTextAndChildren(const _XML_NODE* element) {
  bool text = false;
  bool children = false;
  for (const _XML_NODE* n = element->firstChild; n != nullptr; n = n->nextSibling) {
    if (n->type == kXmlNodeContent) text = true;
    if (n->type != kXmlNodeElement) continue;
    children = true;
    if (HasTextAndChildren(n)) return true;
  }
  return text && children;
}

std::string Nested(int levels) {
  std::string text;
  for (int i = 0; i < levels; ++i) text += "<e>";
  for (int i = 0; i < levels; ++i) text += "</e>";
  return text;
}

// ---- Reading ----

TEST(XmlReader, RefusesInputsOutsideTheFormat) {
  const std::string longName(50, 'n');
  const char* cases[] = {
      "",                                            // empty
      " \r\n\t ",                                    // blanks only
      "<?xml version=\"1.0\"?>",                     // declaration without root
      "<?xml version=\"1.0\"?>\n<!-- c -->\n",       // ... and a comment
      "<!-- c --><a/>",                              // comment before the root without declaration
      "<a x='1'/>",                                  // single-quoted attribute
      "<a x = \"1\"/>",                              // blank before "="
      "<a x=1/>",                                    // unquoted value
      "<a x=\"1/>",                                  // value never closed
      "<a x/>",                                      // attribute without value
      "<a b=\"1\"=\"2\"/>",                          // "=" without a name
      "<a=\"1\"/>",                                  // start tag name directly followed by "="
      "<a$/>",                                       // bad name character
      "<a\x80/>",                                    // non-ASCII name
      "<>",                                          // empty element name
      "<a></>",                                      // empty end tag name
      "<a/ x>",                                      // "/" not followed by ">"
      "<a",                                          // cut in the name
      "<a>",                                         // no end tag
      "<a>text",                                     // text never ended by "<"
      "<a><b></a>",                                  // one end tag short
      "</a>",                                        // end tag first
      "/>",
      ">x<a/>",                                      // text before the root
      "x=\"1\"",                                     // attribute outside an element
      "<a><![CDATA[x]]></a>",                        // CDATA is not read
      "<!DOCTYPE a><a/>",                            // nor document types
      "<?xml version=\"1.0\"?><!DOCTYPE a><a/>",
      "<a><!-- never closed </a>",
      "<a><!- x --></a>",                            // comment needs "<!--"
      "<?xml version=\"1.1\"?><a/>",                 // only version 1.0
      "<?xml encoding=\"utf-8\"?><a/>",              // version first
      "<?xml version='1.0'?><a/>",
      "<?xml version=\"1.0\"encoding=\"x\"?><a/>",   // pseudo-attributes need a blank between
      "<?xmlversion=\"1.0\"?><a/>",
      "<?xml-stylesheet href=\"x\"?><a/>",
      "<?xml version=\"1.0\"><a/>",                  // "?>" missing
      "<?xml version=\"1.0\"?><?xml version=\"1.0\"?><a/>",  // two declarations
      "<a><?xml version=\"1.0\"?></a>",              // declaration inside an element
      "<?pi x?><a/>",
  };
  for (const char* c : cases) {
    EXPECT_EQ(ParseExact(c, std::strlen(c)), 1) << c;
  }
  std::string tooLong = "<" + longName + "/>";
  EXPECT_EQ(ParseExact(tooLong.data(), tooLong.size()), 1);  // a 50th name character
  std::string declValue = "<?xml version=\"1.0\" encoding=\"" + longName + "\"?><a/>";
  EXPECT_EQ(ParseExact(declValue.data(), declValue.size()), 1);  // pseudo-attribute value of 50
  EXPECT_EQ(ParseExact("<a/>", 4, 0), 1);
  EXPECT_EQ(ParseExact("<a/>", 4, -5), 1);

  std::string fits = "<";
  fits += longName.substr(1);
  fits += " v=\"";
  fits += longName.substr(1);
  fits += "\"/>";
  EXPECT_EQ(ParseExact(fits.data(), fits.size()), 0);
}

TEST(XmlReader, CommentsNeedTheDeclarationBeforeTheRoot) {
  EXPECT_FALSE(ParseXml("<!-- first --><a/>"));
  XmlStorePtr store = ParseXml(
      "<?XML VERSION=\"1.0\" Encoding=\"utf-8\" standalone=\"yes\" ?>\n<!-- one -->\n<!--two--><a><!-- in -->"
      "<b/><!--\n-- x --></a>");
  ASSERT_TRUE(store);
  _XML_NODE* root = CXmlMemoryStore::GetRootNode(store.get());
  EXPECT_EQ(std::wstring(root->name), L"a");
  EXPECT_EQ(*WriteXml(store.get(), root), kDecl + "<a>\n <b>\n </b>\n</a>\n");
}

TEST(XmlReader, NestingLimitCountsTheRootAsLevelOne) {
  const std::string abc = "<a><b><c/></b></a>";
  EXPECT_TRUE(ParseXml(abc, 4));
  EXPECT_FALSE(ParseXml(abc, 3));
  const std::string declared = "<?xml version=\"1.0\"?>" + abc;
  EXPECT_TRUE(ParseXml(declared, 5));
  EXPECT_FALSE(ParseXml(declared, 4));
}

TEST(XmlReader, DeepNestingNeedsNoStack) {
  // Far deeper than any call stack would allow if the reader recursed.
  const int levels = 100000;
  const std::string text = Nested(levels);
  EXPECT_FALSE(ParseXml(text, levels));
  XmlStorePtr store = ParseXml(text, levels + 1);
  ASSERT_TRUE(store);
  _XML_NODE* n = CXmlMemoryStore::GetRootNode(store.get());
  int depth = 0;
  for (; n != nullptr; n = n->firstChild) ++depth;
  EXPECT_EQ(depth, levels);
  EXPECT_EQ(CXmlMemoryStore::DeleteNode(store.get(), CXmlMemoryStore::GetRootNode(store.get())), 0);
}

TEST(XmlReader, EveryCutOfAGoodDocumentFailsCleanly) {
  const std::string good =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<!-- settings -->\r\n"
      "<SECTION a=\"1\" b=\"&lt;&#x41;&amp;\">\r\n"
      " <SETTINGS>text &#x000D;&#x000A; \xC3\xA9<NODE NAME=\"x\" TYPE=\"DWORD\" VALUE=\"FF\" />"
      "<!-- c --></SETTINGS>\r\n <e></e>\r\n</SECTION>";
  ASSERT_EQ(ParseExact(good.data(), good.size()), 0);
  for (size_t n = 0; n < good.size(); ++n) {
    EXPECT_EQ(ParseExact(good.data(), n), 1) << "cut at " << n;
  }
}

TEST(XmlReader, MutatedDocumentsNeverCrashAndWhatLoadsWritesBackStably) {
  const std::string good =
      "<?xml version=\"1.0\"?><R id=\"1\" v=\"a&amp;b\"><S><T x=\"&#65;\"/></S><U>t &lt; u</U>"
      "<!-- c --><N NAME=\"n\" VALUE=\"\xC3\xA9\"/></R>";
  const char alphabet[] = "<>/=\"'!-?&;# \r\nax\x80\xC3\xFE";
  uint32_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 1103515245 + 12345;
    return (seed >> 16) & 0x7FFF;
  };
  int loaded = 0;
  int stable = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string text = good;
    int edits = 1 + static_cast<int>(next() % 4);
    for (int e = 0; e < edits; ++e) {
      size_t at = next() % text.size();
      char c = alphabet[next() % (sizeof alphabet - 1)];
      switch (next() % 3) {
        case 0: text[at] = c; break;
        case 1: text.insert(at, 1, c); break;
        default: text.erase(at, 1); break;
      }
    }
    if (ParseExact(text.data(), text.size()) != 0) continue;
    ++loaded;
    XmlStorePtr store = ParseXml(text);
    ASSERT_TRUE(store);
    auto written = WriteXml(store.get(), CXmlMemoryStore::GetRootNode(store.get()));
    if (!written) continue;  // a value that does not decode is not written
    // Whatever the writer gives loads again. Writing normalises once (a text
    // that decodes to blanks only is written as blanks, which the reader
    // drops), after that the text stays the same, except in elements with
    // text and child elements, whose text takes up the indentation written
    // after it.
    XmlStorePtr again = ParseXml(*written);
    ASSERT_TRUE(again) << *written;
    auto second = WriteXml(again.get(), CXmlMemoryStore::GetRootNode(again.get()));
    ASSERT_TRUE(second.has_value()) << *written;
    if (HasTextAndChildren(CXmlMemoryStore::GetRootNode(again.get()))) continue;
    ++stable;
    XmlStorePtr third = ParseXml(*second);
    ASSERT_TRUE(third) << *second;
    EXPECT_EQ(*WriteXml(third.get(), CXmlMemoryStore::GetRootNode(third.get())), *second);
  }
  EXPECT_GT(loaded, 100);
  EXPECT_GT(stable, 50);
}

TEST(XmlReader, KeepsWhatTheFormatDescribes) {
  struct Case {
    const char* text;
    const char* written;  // after the declaration line
  } cases[] = {
      {"<a></b>", "<a>\n</a>\n"},                        // end tag names are not compared
      {"<a x=\"1\" X=\"2\"/>", "<a x=\"2\" />\n"},       // the second of a repeated attribute
      {"<a>x<b/>y</a>", "<a>y <b>\n </b>\n</a>\n"},      // the last text run, right after the start tag
      {"<a>\n  text\n</a>", "<a>  text</a>\n"},          // line ends dropped, blanks kept
      {"<a>  \r\n\t </a>", "<a>\n</a>\n"},               // blank text makes no content
      {"<a/>trailing <<< junk", "<a>\n</a>\n"},          // nothing after the root is read
      {"< a\r\n  x=\"1\"\ty=\"2\"z=\"3\" / >", "<a x=\"1\" y=\"2\" z=\"3\" />\n"},
      {"<a v=\"&#65;>'\"/>", "<a v=\"A&gt;&apos;\" />\n"},  // values are written normalised
      {"<a>l1\r\nl2&#10;</a>", "<a>l1l2&#x000A;</a>\n"},
      {"<n:a-b_1/>", "<n:a-b_1>\n</n:a-b_1>\n"},
  };
  for (const Case& c : cases) {
    XmlStorePtr store = ParseXml(c.text);
    ASSERT_TRUE(store) << c.text;
    auto written = WriteXml(store.get(), CXmlMemoryStore::GetRootNode(store.get()));
    ASSERT_TRUE(written.has_value()) << c.text;
    EXPECT_EQ(*written, kDecl + c.written) << c.text;
  }

  XmlStorePtr store = ParseXml("<a>\n  text\n</a>");
  _XML_NODE* root = CXmlMemoryStore::GetRootNode(store.get());
  _XML_NODE* content = test::ChildOf(root, kXmlNodeContent, L"__content__");
  ASSERT_NE(content, nullptr);
  EXPECT_EQ(content->textArea, kXmlAreaValues);  // nothing refers to the parsed text any more
}

TEST(XmlReader, UndecodableValuesLoadButNeitherReadNorWrite) {
  XmlStorePtr store = ParseXml("<a v=\"&foo;\">&#0;</a>");
  ASSERT_TRUE(store);
  _XML_NODE* root = CXmlMemoryStore::GetRootNode(store.get());
  EXPECT_FALSE(AttrText(store.get(), root, L"v").has_value());
  size_t size = 0;
  EXPECT_EQ(CXmlMemoryStore::SerializeNode(store.get(), root, nullptr, &size), 2);
  std::string buf(size, '\0');
  EXPECT_EQ(CXmlMemoryStore::SerializeNode(store.get(), root, buf.data(), &size), 1);

  // A code point 0 in text content stops the writer too.
  XmlStorePtr zero = ParseXml("<a>&#0;</a>");
  ASSERT_TRUE(zero);
  size = 256;
  buf.assign(size, '\0');
  EXPECT_EQ(CXmlMemoryStore::SerializeNode(zero.get(), CXmlMemoryStore::GetRootNode(zero.get()),
                                           buf.data(), &size), 1);
}

TEST(XmlReader, ParseRefusesAStoreThatHasARoot) {
  XmlStorePtr store = ParseXml("<a/>");
  ASSERT_TRUE(store);
  EXPECT_EQ(CXmlMemoryStore::ParseText(store.get(), "<b/>", SIZE_MAX, 500), 1);
  EXPECT_EQ(std::wstring(CXmlMemoryStore::GetRootNode(store.get())->name), L"a");
  EXPECT_EQ(CXmlMemoryStore::ParseText(store.get(), nullptr, 0, 500), 1);
}

// ---- Copy ----

TEST(XmlCopy, CopiesASubtreeIntoAnotherStore) {
  XmlStorePtr source = ParseXml("<a><b k=\"1\" k=\"2\">x<c/>y</b></a>");
  ASSERT_TRUE(source);
  _XML_NODE* b = XmlNodeFindChild(CXmlMemoryStore::GetRootNode(source.get()), L"b", nullptr, false);
  XmlStorePtr target = NewXmlStore();
  _XML_NODE* root = CXmlMemoryStore::CreateRoot(target.get(), L"T");
  ASSERT_EQ(CXmlMemoryStore::SetAttributeText(target.get(), root, L"own", L"o"), 0);
  ASSERT_EQ(CXmlMemoryStore::CopyChildren(target.get(), root, source.get(), b), 0);
  EXPECT_EQ(*WriteXml(target.get(), root), kDecl + "<T own=\"o\" k=\"2\">y <c>\n </c>\n</T>\n");
  source.reset();  // the copy owns its values
  EXPECT_EQ(*AttrText(target.get(), root, L"k"), L"2");

  // Within one store, even when the value buffer has to move.
  XmlStorePtr one = ParseXml("<a><b v=\"" + std::string(5000, 'v') + "\"/><c/></a>");
  ASSERT_TRUE(one);
  _XML_NODE* a = CXmlMemoryStore::GetRootNode(one.get());
  _XML_NODE* c = XmlNodeFindChild(a, L"c", nullptr, false);
  ASSERT_EQ(CXmlMemoryStore::CopyChildren(one.get(), c, one.get(),
                                          XmlNodeFindChild(a, L"b", nullptr, false)), 0);
  EXPECT_EQ(*AttrText(one.get(), c, L"v"), std::wstring(5000, L'v'));
}

TEST(XmlCopy, AFailedCopyLeavesTheTargetWithoutChildren) {
  XmlStorePtr source = ParseXml("<a><b/><c v=\"1\"/></a>");
  ASSERT_TRUE(source);
  _XML_NODE* a = CXmlMemoryStore::GetRootNode(source.get());
  _XML_NODE* c = XmlNodeFindChild(a, L"c", nullptr, false);
  c->firstChild->valueEnd = 1u << 30;  // a value range outside its area
  XmlStorePtr target = NewXmlStore();
  _XML_NODE* root = CXmlMemoryStore::CreateRoot(target.get(), L"T");
  ASSERT_NE(CXmlMemoryStore::AppendChild(target.get(), root, L"old"), nullptr);
  EXPECT_EQ(CXmlMemoryStore::CopyChildren(target.get(), root, source.get(), a), 1);
  EXPECT_EQ(root->firstChild, nullptr);
}

// ---- Writing ----

TEST(XmlWriter, WritesTheFourLinesOfASmallDocument) {
  XmlStorePtr store = ParseXml("<X id=\"1\"><Y>t</Y></X>");
  ASSERT_TRUE(store);
  _XML_NODE* root = CXmlMemoryStore::GetRootNode(store.get());
  const std::string expected = kDecl + "<X id=\"1\">\n <Y>t</Y>\n</X>\n";
  EXPECT_EQ(*WriteXml(store.get(), root), expected);

  // Exactly the text length plus one fits; one byte less reports the size needed.
  std::vector<char> buf(expected.size() + 1, '#');
  size_t size = buf.size();
  ASSERT_EQ(CXmlMemoryStore::SerializeNode(store.get(), root, buf.data(), &size), 0);
  EXPECT_EQ(size, expected.size() + 1);
  EXPECT_EQ(std::string(buf.data()), expected);
  std::vector<char> small(expected.size(), '#');
  size = small.size();
  EXPECT_EQ(CXmlMemoryStore::SerializeNode(store.get(), root, small.data(), &size), 2);
  EXPECT_EQ(size, expected.size() + 1);
  size = 0;
  EXPECT_EQ(CXmlMemoryStore::SerializeNode(store.get(), root, nullptr, &size), 2);
  EXPECT_EQ(size, expected.size() + 1);
}

TEST(XmlWriter, ChoosesTheEndingByWhatTheElementHas) {
  XmlStorePtr store = NewXmlStore();
  _XML_NODE* root = CXmlMemoryStore::CreateRoot(store.get(), L"R");
  EXPECT_EQ(*WriteXml(store.get(), root), kDecl + "<R>\n</R>\n");
  EXPECT_EQ(*WriteXml(store.get(), nullptr), kDecl);

  _XML_NODE* a = CXmlMemoryStore::AppendChild(store.get(), root, L"A");
  ASSERT_EQ(CXmlMemoryStore::SetAttributeText(store.get(), a, L"k", L"v\"<"), 0);
  _XML_NODE* b = CXmlMemoryStore::AppendChild(store.get(), root, L"B");
  _XML_NODE* c = CXmlMemoryStore::AppendChild(store.get(), b, L"C");
  ASSERT_NE(CXmlMemoryStore::AppendChild(store.get(), c, L"D"), nullptr);
  EXPECT_EQ(*WriteXml(store.get(), root), kDecl +
                                              "<R>\n"
                                              " <A k=\"v&quot;&lt;\" />\n"
                                              " <B>\n"
                                              "  <C>\n"
                                              "   <D>\n"
                                              "   </D>\n"
                                              "  </C>\n"
                                              " </B>\n"
                                              "</R>\n");
  // A subtree is written as the top of its own text.
  EXPECT_EQ(*WriteXml(store.get(), c), kDecl + "<C>\n <D>\n </D>\n</C>\n");
}

TEST(XmlWriter, RefusesNamesTheReaderCouldNotReadBack) {
  XmlStorePtr store = NewXmlStore();
  _XML_NODE* root = CXmlMemoryStore::CreateRoot(store.get(), L"R");
  ASSERT_EQ(CXmlMemoryStore::SetAttributeText(store.get(), root, L"bad name", L"1"), 0);
  std::vector<char> buf(256);
  size_t size = buf.size();
  EXPECT_EQ(CXmlMemoryStore::SerializeNode(store.get(), root, buf.data(), &size), 1);
}

TEST(XmlWriter, HandlesDeepTreesWithoutRecursion) {
  const int levels = 3000;
  XmlStorePtr store = ParseXml(Nested(levels), levels + 1);
  ASSERT_TRUE(store);
  auto written = WriteXml(store.get(), CXmlMemoryStore::GetRootNode(store.get()));
  ASSERT_TRUE(written.has_value());
  XmlStorePtr again = ParseXml(*written, levels + 2);
  ASSERT_TRUE(again);
  EXPECT_EQ(*WriteXml(again.get(), CXmlMemoryStore::GetRootNode(again.get())), *written);
}

// ---- Files ----

mode_t ModeOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Folder entries other than the given file: leftovers of a failed save.
std::vector<std::string> OtherEntries(const test::TempDir& dir, const std::string& keep) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    std::string name = entry.path().filename().string();
    if (name != keep) names.push_back(name);
  }
  return names;
}

XmlStorePtr SampleStore() { return ParseXml("<SECTION v=\"new\"><SETTINGS/></SECTION>"); }

TEST(XmlFiles, SaveAndLoadRoundTripAsAPrivateFile) {
  test::TempDir dir;
  const std::string path = dir / "config.xml";
  XmlStorePtr store = SampleStore();
  ASSERT_EQ(CXmlMemoryStore::SaveNodeToFile(store.get(), CXmlMemoryStore::GetRootNode(store.get()),
                                            path.c_str()), 0);
  EXPECT_EQ(test::ReadFile(path),
            kDecl + "<SECTION v=\"new\">\n <SETTINGS>\n </SETTINGS>\n</SECTION>\n");
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_TRUE(OtherEntries(dir, "config.xml").empty());

  XmlStore* loaded = nullptr;
  ASSERT_EQ(CXmlMemoryStore::LoadFile(&loaded, path.c_str(), 500), 0);
  XmlStorePtr owner(loaded);
  EXPECT_EQ(*AttrText(loaded, CXmlMemoryStore::GetRootNode(loaded), L"v"), L"new");

  // A readable file of someone else's making becomes private on the next save.
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  ASSERT_EQ(CXmlMemoryStore::SaveNodeToFile(loaded, CXmlMemoryStore::GetRootNode(loaded),
                                            path.c_str()), 0);
  EXPECT_EQ(ModeOf(path), 0600u);
}

TEST(XmlFiles, LoadFailsForMissingEmptyAndRootlessFiles) {
  test::TempDir dir;
  XmlStore* out = reinterpret_cast<XmlStore*>(uintptr_t{1});  // must be cleared
  EXPECT_EQ(CXmlMemoryStore::LoadFile(&out, (dir / "missing.xml").c_str(), 500), 1);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(CXmlMemoryStore::LoadFile(&out, nullptr, 500), 1);
  EXPECT_EQ(CXmlMemoryStore::LoadFile(&out, dir.path().c_str(), 500), 1);  // a folder
  EXPECT_EQ(out, nullptr);

  test::WriteFile(dir / "empty.xml", "");
  EXPECT_EQ(CXmlMemoryStore::LoadFile(&out, (dir / "empty.xml").c_str(), 500), 1);
  EXPECT_EQ(out, nullptr);

  // A file that does not parse still hands out its (empty) store.
  test::WriteFile(dir / "decl.xml", "<?xml version=\"1.0\"?>\n");
  EXPECT_EQ(CXmlMemoryStore::LoadFile(&out, (dir / "decl.xml").c_str(), 500), 1);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(CXmlMemoryStore::GetRootNode(out), nullptr);
  CXmlMemoryStore::Release(out);
}

// Holds a lock on `path` in a child process until the returned guard ends.
class LockHolder {
 public:
  LockHolder(const std::string& path, uint64_t access) {
    int ready[2];
    int release[2];
    if (pipe(ready) != 0 || pipe(release) != 0) return;
    child_ = fork();
    if (child_ == 0) {
      close(ready[0]);
      close(release[1]);
      OsFile* f = OsFileOpen(path.c_str(), access | kOsFileLock, kOsFileOpenExisting);
      char ok = f != nullptr ? 'y' : 'n';
      if (write(ready[1], &ok, 1) != 1) _exit(2);
      char byte;
      (void)read(release[0], &byte, 1);  // until the parent closes its end
      _exit(0);
    }
    close(ready[1]);
    close(release[0]);
    release_ = release[1];
    char ok = 0;
    locked_ = read(ready[0], &ok, 1) == 1 && ok == 'y';
    close(ready[0]);
  }
  ~LockHolder() {
    if (release_ >= 0) close(release_);
    if (child_ > 0) waitpid(child_, nullptr, 0);
  }
  bool locked() const { return locked_; }

 private:
  pid_t child_ = -1;
  int release_ = -1;
  bool locked_ = false;
};

TEST(XmlFiles, ASaveWhileAnotherProcessHoldsTheLockLeavesTheOldFile) {
  test::TempDir dir;
  const std::string path = dir / "db.xml";
  const std::string old = kDecl + "<OLD keep=\"me\">\n</OLD>\n";
  test::WriteFile(path, old);
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  XmlStorePtr store = SampleStore();
  _XML_NODE* root = CXmlMemoryStore::GetRootNode(store.get());
  for (uint64_t access : {kOsFileWrite, kOsFileRead}) {
    LockHolder holder(path, access);
    ASSERT_TRUE(holder.locked());
    EXPECT_EQ(CXmlMemoryStore::SaveNodeToFile(store.get(), root, path.c_str()), 1);
    EXPECT_EQ(test::ReadFile(path), old);
    EXPECT_TRUE(OtherEntries(dir, "db.xml").empty());
    if (access == kOsFileWrite) {
      XmlStore* out = nullptr;
      EXPECT_EQ(CXmlMemoryStore::LoadFile(&out, path.c_str(), 500), 1);  // no waiting either
      EXPECT_EQ(out, nullptr);
    }
  }
  EXPECT_EQ(CXmlMemoryStore::SaveNodeToFile(store.get(), root, path.c_str()), 0);
  EXPECT_NE(test::ReadFile(path), old);
}

TEST(XmlFiles, AFailedWriteLeavesTheOldFileAndNoTemporaryFile) {
  test::TempDir dir;
  const std::string path = dir / "config.xml";
  const std::string old = kDecl + "<OLD>\n</OLD>\n";
  test::WriteFile(path, old);
  // A document far larger than the file-size limit of the child.
  XmlStorePtr store = ParseXml("<BIG v=\"" + std::string(64 * 1024, 'x') + "\"/>");
  ASSERT_TRUE(store);
  int status = test::RunWithFileSizeLimit(1024, [&] {
    return CXmlMemoryStore::SaveNodeToFile(store.get(), CXmlMemoryStore::GetRootNode(store.get()),
                                           path.c_str());
  });
  EXPECT_EQ(status, 1);
  EXPECT_EQ(test::ReadFile(path), old);
  EXPECT_TRUE(OtherEntries(dir, "config.xml").empty());
}

TEST(XmlFiles, SaveRefusesPathsItMustNotReplace) {
  test::TempDir dir;
  XmlStorePtr store = SampleStore();
  _XML_NODE* root = CXmlMemoryStore::GetRootNode(store.get());
  test::WriteFile(dir / "plain", "x");
  // The parent is a regular file.
  EXPECT_EQ(CXmlMemoryStore::SaveNodeToFile(store.get(), root, (dir / "plain/config.xml").c_str()), 1);
  EXPECT_EQ(test::ReadFile(dir / "plain"), "x");
  // A pipe stays a pipe, and the save does not block on it.
  const std::string fifo = dir / "pipe.xml";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(CXmlMemoryStore::SaveNodeToFile(store.get(), root, fifo.c_str()), 1);
  struct stat st{};
  ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  XmlStore* out = nullptr;
  EXPECT_EQ(CXmlMemoryStore::LoadFile(&out, fifo.c_str(), 500), 1);
  // A folder is not replaced either.
  EXPECT_EQ(CXmlMemoryStore::SaveNodeToFile(store.get(), root, dir.path().c_str()), 1);
  EXPECT_EQ(CXmlMemoryStore::SaveNodeToFile(store.get(), root, nullptr), 1);
  EXPECT_EQ(CXmlMemoryStore::SaveNodeToFile(store.get(), nullptr, (dir / "n.xml").c_str()), 1);
  EXPECT_FALSE(test::Exists(dir / "n.xml"));
}

}  // namespace
