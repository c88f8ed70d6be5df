// Replacing installed files through the perform worker: component files only when every package is good, with their permission bits kept, and EULA documents all together or not at all.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/updater/repository/app_update_bench.h"
#include "updater/repository/file_replacements.h"

namespace apptest {
namespace {

using repotest::Document;
using repotest::OfferAll;

constexpr char kProduct[] = "com.vorn.product";
constexpr char kTool[] = "com.vorn.tool";
constexpr char kLib[] = "com.vorn.lib";
constexpr char kEulaApp[] = "com.vorn.eula";
const std::string kLicence = "licence text 1.0\n";

class ReplacementTest : public AppUpdateBench {
 protected:
  // The product's document offers nothing, so the run goes on to the component and EULA steps.
  ReplacementTest() {
    // No newer product package: the worker goes on to the files.
    PutMetadata(kProduct, Document(OfferAll({}), {}));
  }

  // Two installed components (the tool executable) with newer packages served.
  void ServeComponents() {
    // The installed files get distinct modes, 0755 and 0640, so the tests can check that
    // replacement keeps each file's bits. V4(2, 0, 0, 0) packs to 2 << 48 = 562949953421312.
    mkdir((installed / "bin").c_str(), 0755);
    mkdir((installed / "lib").c_str(), 0755);
    test::WriteFile(ToolPath(), "tool 1.0");
    chmod(ToolPath().c_str(), 0755);
    test::WriteFile(LibPath(), "lib 1.0");
    chmod(LibPath().c_str(), 0640);
    PutMetadata(kTool, Document(OfferAll({"t"}), {Package("t", kTool, 8, V4(2, 0, 0, 0), "2.0.0.0",
                                                          "tool.bin", "tool 2.0")}));
    PutFile("com/vorn/tool/tool.bin", "tool 2.0");
    PutMetadata(kLib, Document(OfferAll({"l"}), {Package("l", kLib, 8, V4(2, 0, 0, 0), "2.0.0.0",
                                                         "lib.bin", "lib 2.0")}));
    PutFile("com/vorn/lib/lib.bin", "lib 2.0");
  }
  std::string ToolPath() const { return installed / "bin/tool"; }
  std::string LibPath() const { return installed / "lib/libx.so"; }
  void AddComponents(RequestBuilder& request) {
    request.AddComponent({kTool, 8, "1.0.0.0", ToolPath()});
    request.AddComponent({kLib, 8, "1.0.0.0", LibPath()});
  }
  // Named is expected to find nothing for "IUC" in either folder after a run, whether it succeeded
  // or failed.
  bool NoComponentTempFiles() {
    return Named(installed / "bin", "IUC").empty() && Named(installed / "lib", "IUC").empty();
  }

  // The EULA application offers collection 1.0.0 of tag "lic", which the user
  // agreed to; its document of format 136 in en-US is served.
  void ServeAgreedEula(RequestBuilder& request) {
    // The agreed version 1.0.0 equals the collection's version, so only targets holding an older
    // version need filling.
    PutMetadata(kEulaApp, Document(OfferAll({"lic-1"}),
                                   {LicenceCollection("lic-1", kEulaApp, "1.0.0", 1, R"(["lic"])")}));
    PutFile("com/vorn/eula/eula/lic-1/manifest.qmf",
            LicenceManifest(136, "en.txt", "doc-1", "2025-01-01"));
    PutFile("com/vorn/eula/eula/lic-1/en.txt", kLicence);
    request.productId = kEulaApp;
    request.eulaTag = "lic";
    request.AddAgreed("lic", "1.0.0");
  }
};

// Each case spoils only the second package. "lib 2.X" has the right length but a wrong digest and
// gives 0x1101. The longer file gives 0x1004. The 404 case accepts whatever non-zero code the
// download reports. In every case both files stay at 1.0 and the EULA step never starts.
TEST_F(ReplacementTest, ComponentsAreReplacedOnlyWhenEveryPackageIsGood) {
  ServeComponents();
  struct Case {
    const char* what;
    void (*spoil)(ReplacementTest&);
    int32_t code;  // 0: the download's own code
  };
  const Case failures[] = {
      {"second download answered 404",
       [](ReplacementTest& t) { t.FailPath("com/vorn/lib/lib.bin", 404); }, 0},
      {"second package fails its digest",
       [](ReplacementTest& t) { t.PutFile("com/vorn/lib/lib.bin", "lib 2.X"); }, 0x1101},
      {"second package longer than its size",
       [](ReplacementTest& t) { t.PutFile("com/vorn/lib/lib.bin", "lib 2.0 and more"); }, 0x1004},
  };
  for (const Case& c : failures) {
    SCOPED_TRACE(c.what);
    c.spoil(*this);
    RequestBuilder request;
    AddComponents(request);
    ServeAgreedEula(request);
    request.AddTarget({installed / "eula.txt", 136, "lic", "0.5.0"});
    PerformResult out;

    const int32_t result = Perform(request, out);
    EXPECT_NE(result, 0);
    if (c.code != 0) {
      EXPECT_EQ(result, c.code);
    }
    // The download's or the check's own code; the EULA step does not run.
    EXPECT_EQ(out.Steps(), (std::vector<Step>{{static_cast<uint32_t>(result), 4}}));
    EXPECT_EQ(out.result.state, 4u);
    EXPECT_EQ(test::ReadFile(ToolPath()), "tool 1.0");
    EXPECT_EQ(test::ReadFile(LibPath()), "lib 1.0");
    EXPECT_FALSE(test::Exists(installed / "eula.txt"));
    EXPECT_TRUE(NoComponentTempFiles());
    // Reset the served tree for the next case.
    controlLines.clear();
    test::WriteFile(site / "control.txt", "");
    PutFile("com/vorn/lib/lib.bin", "lib 2.0");
  }
}

TEST_F(ReplacementTest, GoodComponentsAreReplacedKeepingTheirModes) {
  ServeComponents();
  RequestBuilder request;
  AddComponents(request);
  PerformResult out;

  EXPECT_EQ(Perform(request, out), 0);
  EXPECT_EQ(out.Steps(), (std::vector<Step>{{0, 4}}));
  // Only bit 4 is checked here; 4 is the step reported in Steps.
  EXPECT_EQ(out.result.state & 4u, 4u);
  EXPECT_EQ(test::ReadFile(ToolPath()), "tool 2.0");
  EXPECT_EQ(test::ReadFile(LibPath()), "lib 2.0");
  EXPECT_EQ(ModeOf(ToolPath()), 0755u);
  EXPECT_EQ(ModeOf(LibPath()), 0640u);
  EXPECT_TRUE(NoComponentTempFiles());
}

TEST_F(ReplacementTest, ComponentsThenEulaDocuments) {
  ServeComponents();
  RequestBuilder request;
  AddComponents(request);
  ServeAgreedEula(request);
  request.AddTarget({installed / "eula.txt", 136, "lic", "0.5.0"});
  PerformResult out;

  EXPECT_EQ(Perform(request, out), 0);
  // Steps run in order, components (4) before EULA documents (8), and state 12 is 4 | 8.
  EXPECT_EQ(out.Steps(), (std::vector<Step>{{0, 4}, {0, 8}}));
  EXPECT_EQ(out.result.state, 12u);
  EXPECT_EQ(test::ReadFile(LibPath()), "lib 2.0");
  EXPECT_EQ(test::ReadFile(installed / "eula.txt"), kLicence);
}

// "libx.so" has no folder part, so the whole request is refused with 0x1301. No package is
// requested, and even the valid tool is not replaced.
TEST_F(ReplacementTest, ComponentPathWithoutFolderIsRefusedBeforeAnyDownload) {
  ServeComponents();
  RequestBuilder request;
  request.AddComponent({kTool, 8, "1.0.0.0", ToolPath()});
  request.AddComponent({kLib, 8, "1.0.0.0", "libx.so"});
  PerformResult out;

  EXPECT_EQ(Perform(request, out), 0x1301);
  EXPECT_EQ(out.Steps(), (std::vector<Step>{{0x1301, 4}}));
  EXPECT_TRUE(PackageRequests().empty());
  EXPECT_EQ(test::ReadFile(ToolPath()), "tool 1.0");
}

TEST_F(ReplacementTest, UpdateMatchingNoComponentDownloadsNothing) {
  test::WriteFile(installed / "tool", "tool 1.0");
  // The tool's document offers a package of another application: it does
  // not answer for the tool and is refused, so nothing is found.
  PutMetadata(kTool, Document(OfferAll({"o"}), {Package("o", "com.vorn.other", 8, V4(2, 0, 0, 0),
                                                        "2.0.0.0", "other.bin", "other")}));
  PutFile("com/vorn/other/other.bin", "other");
  RequestBuilder request;
  request.AddComponent({kTool, 8, "1.0.0.0", installed / "tool"});
  PerformResult out;

  // The three steps 1, 2 and 4 all report 0x500C, and no package download is attempted.
  EXPECT_EQ(Perform(request, out), 0x500C);
  EXPECT_EQ(out.Steps(), (std::vector<Step>{{0x500C, 1}, {0x500C, 2}, {0x500C, 4}}));
  EXPECT_TRUE(PackageRequests().empty());
  EXPECT_EQ(test::ReadFile(installed / "tool"), "tool 1.0");
  EXPECT_TRUE(Named(installed.path(), "IUC").empty());
}

// The target at version 1.0.0 is already current, and the format-0 target is not filled. The EULA
// step therefore reports 0x500C while Perform still returns 0.
TEST_F(ReplacementTest, EveryEulaDocumentCurrentDownloadsNothing) {
  RequestBuilder request;
  ServeAgreedEula(request);
  test::WriteFile(installed / "current.txt", "current");
  request.AddTarget({installed / "current.txt", 136, "lic", "1.0.0", "en_us"});
  // Not current, but a target without a format is not one to fill.
  request.AddTarget({installed / "skipped.txt", 0, "lic", "0.1.0"});
  PerformResult out;

  EXPECT_EQ(Perform(request, out), 0);
  EXPECT_EQ(out.Steps(), (std::vector<Step>{{0x500C, 8}}));
  EXPECT_EQ(out.result.state, 8u);
  EXPECT_TRUE(PackageRequests().empty());
  EXPECT_EQ(test::ReadFile(installed / "current.txt"), "current");
  EXPECT_FALSE(test::Exists(installed / "skipped.txt"));
}

// One target without a folder refuses the whole EULA step before any download, so even the valid
// a.txt stays as it was.
TEST_F(ReplacementTest, EulaTargetWithoutFolderIsRefusedBeforeAnyDownload) {
  RequestBuilder request;
  ServeAgreedEula(request);
  test::WriteFile(installed / "a.txt", "licence a 0.9");
  request.AddTarget({installed / "a.txt", 136, "lic", "0.9.0"});
  request.AddTarget({"eula.txt", 136, "lic", "0.9.0"});
  PerformResult out;

  EXPECT_EQ(Perform(request, out), 0x1301);
  EXPECT_EQ(out.Steps(), (std::vector<Step>{{0x1301, 8}}));
  EXPECT_TRUE(PackageRequests().empty());
  EXPECT_EQ(test::ReadFile(installed / "a.txt"), "licence a 0.9");
}

// The replaced file keeps its 0640 mode, and the new one is created, along with its missing docs
// folder, with 0644. No ".old" or "EUL" names are left behind. The result names the served
// collection's hash, the tag "lic" and version 1.0.0, with eulaState 1.
TEST_F(ReplacementTest, EulaDocumentsAreCreatedOrReplacedAndTheResultNamesTheEula) {
  RequestBuilder request;
  ServeAgreedEula(request);
  test::WriteFile(installed / "old.txt", "licence 0.9");
  chmod((installed / "old.txt").c_str(), 0640);
  request.AddTarget({installed / "old.txt", 136, "lic", "0.9.0"});
  request.AddTarget({installed / "docs/new.txt", 136, "lic", ""});
  PerformResult out;

  EXPECT_EQ(Perform(request, out), 0);
  EXPECT_EQ(out.Steps(), (std::vector<Step>{{0, 8}}));
  EXPECT_EQ(test::ReadFile(installed / "old.txt"), kLicence);
  EXPECT_EQ(ModeOf(installed / "old.txt"), 0640u);
  EXPECT_EQ(test::ReadFile(installed / "docs/new.txt"), kLicence);
  EXPECT_EQ(ModeOf(installed / "docs/new.txt"), 0644u);
  EXPECT_FALSE(test::Exists(installed / "old.txt.old"));
  EXPECT_FALSE(test::Exists(installed / "docs/new.txt.old"));
  EXPECT_TRUE(Named(installed.path(), "EUL").empty());
  EXPECT_TRUE(Named(installed / "docs", "EUL").empty());
  EXPECT_EQ(out.Text(offsetof(APP_UPDATE_RESULT, eulaHash)), "hash-lic-1");
  EXPECT_EQ(out.Text(offsetof(APP_UPDATE_RESULT, eulaTag)), "lic");
  EXPECT_EQ(out.Text(offsetof(APP_UPDATE_RESULT, eulaVersion)), "1.0.0");
  EXPECT_EQ(out.result.eulaState, 1u);
  EXPECT_EQ(out.result.state, 8u);
}

// The folder at b.txt.old stops b.txt's old copy from being moved aside. a.txt, already replaced,
// is put back, and b.txt.old/keep stays untouched. The result names no EULA: eulaState 0 and an
// empty hash.
TEST_F(ReplacementTest, FailedSecondEulaReplacementPutsTheFirstDocumentBack) {
  RequestBuilder request;
  ServeAgreedEula(request);
  test::WriteFile(installed / "a.txt", "licence a 0.9");
  test::WriteFile(installed / "b.txt", "licence b 0.9");
  // The second document's ".old" name is held by a folder that is not empty.
  test::WriteFileMakingFolders(installed / "b.txt.old/keep", "x");
  request.AddTarget({installed / "a.txt", 136, "lic", "0.9.0"});
  request.AddTarget({installed / "b.txt", 136, "lic", "0.9.0"});
  PerformResult out;

  const int32_t result = Perform(request, out);
  EXPECT_NE(result, 0);
  EXPECT_NE(result, 0x500C);
  EXPECT_EQ(out.Steps(), (std::vector<Step>{{static_cast<uint32_t>(result), 8}}));
  EXPECT_EQ(test::ReadFile(installed / "a.txt"), "licence a 0.9");
  EXPECT_EQ(test::ReadFile(installed / "b.txt"), "licence b 0.9");
  EXPECT_FALSE(test::Exists(installed / "a.txt.old"));
  EXPECT_EQ(test::ReadFile(installed / "b.txt.old/keep"), "x");
  EXPECT_TRUE(Named(installed.path(), "EUL").empty());
  EXPECT_EQ(out.result.eulaState, 0u);
  EXPECT_EQ(out.Text(offsetof(APP_UPDATE_RESULT, eulaHash)), "");
}

TEST(CommitFileReplacementsTest, OldDocumentThatCannotGoBackKeepsItsOldName) {
  test::TempDir dir;
  test::WriteFile(dir / "doc.txt", "old document");
  test::WriteFile(dir / "new1", "new document");
  test::WriteFile(dir / "new2", "another file");
  test::WriteFileMakingFolders(dir / "new3/keep", "x");
  // A list no host would make, built so that the first document cannot be
  // put back: the second record refills its temporary name, the third puts
  // a folder at its target, and the fourth fails.
  std::vector<FileReplacement> list;
  // Each record gives the old copy's temporary name, the target, and the file that replaces it.
  list.emplace_back(dir / "doc.txt.old", dir / "doc.txt", (dir / "new1").c_str());
  list.emplace_back(dir / "new1.old", dir / "new1", (dir / "new2").c_str());
  list.emplace_back(dir / "doc.txt.third", dir / "doc.txt", (dir / "new3").c_str());
  list.emplace_back(dir / "fourth.old", dir / "fourth", (dir / "missing").c_str());

  const int32_t result = CommitFileReplacements(list);
  EXPECT_NE(result, 0);
  EXPECT_NE(result, 0x500C);
  // The folder at doc.txt could go neither to the refilled temporary name
  // nor be replaced by the old document, which stays at its ".old" name.
  EXPECT_EQ(test::ReadFile(dir / "doc.txt.old"), "old document");
  EXPECT_FALSE(test::Exists(dir / "fourth"));
}

TEST(CommitFileReplacementsTest, EmptyListHasNothingToDo) {
  std::vector<FileReplacement> none;
  // With nothing to replace, the result is 0x500C, the same code a step with nothing to do
  // reports.
  EXPECT_EQ(CommitFileReplacements(none), 0x500C);
}

}  // namespace
}  // namespace apptest
