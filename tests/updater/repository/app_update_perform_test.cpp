// Performing an application update: the EULA gate before a product installer, the installer's hand-over, update packages left to the host, and the steps recorded when the selection fails or finds nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/updater/repository/app_update_bench.h"
#include "updater/repository/app_request_entries.h"

namespace apptest {
namespace {

using repotest::Document;
using repotest::OfferAll;

// Performs application updates through the bench's Perform and Check against served metadata for a
// product installer and an installed tool component. The tests check which packages are fetched,
// what the host is handed, what is written to the installed tool, and which steps the result
// records. A step pairs a result code with a kind bit. A plain request records kinds 1 and 2, and
// the tool component and EULA application that FullRequest adds bring in kinds 4 and 8.
// ServeInstallerAndTool and FullRequest set up the common case: the installer's EULA 3.0.0 is
// newer than what the request has agreed to, so it gates the installer until it is accepted.
constexpr char kProduct[] = "com.vorn.product";
constexpr char kTool[] = "com.vorn.tool";
// 3000 'I' bytes plus " installer 3.0", which makes a 3014-byte body whose digest and size the
// served record carries.
const std::string kInstaller = std::string(3000, 'I') + " installer 3.0";

class AppUpdatePerformTest : public AppUpdateBench {
 protected:
  // A newer full installer whose EULA 3.0.0 (tag "prod") has a document in
  // en-US, and a newer package of the installed tool.
  void ServeInstallerAndTool() {
    // The installer record points to a EULA collection and a changelog document, and the metadata
    // adds support policies for majors 2 and 3, so the result can show which policy belongs to the
    // version being installed.
    PutMetadata(kProduct,
                Document(OfferAll({"inst"}),
                         {Package("inst", kProduct, 8, V4(3, 0, 0, 0), "3.0.0.0", "setup.bin",
                                  kInstaller, R"(, "eula": "prod-eula", "changelog": "notes")"),
                          R"("prod-eula": {"collection": {"id": "com.vorn.product", "path": "eula/prod",)"
                          R"( "hash": "hash-prod", "format": 322, "version": "3.0.0", "tags": ["prod"]}})",
                          R"("notes": {"document": {"path": "notes/3.0.txt"}})"},
                         R"("support_policies": [{"major_version": 2, "vorn_support": {"full_support_start_date": "line-2"}},)"
                         R"( {"major_version": 3, "vorn_support": {"full_support_start_date": "line-3"}}])"));
    PutFile("com/vorn/product/setup.bin", kInstaller);
    PutFile("com/vorn/product/eula/prod/manifest.qmf",
            LicenceManifest(136, "en.txt", "doc-prod", "2026-03-01"));
    // Calling ServeTool here means every test that serves the installer also has a newer tool to
    // update.
    ServeTool();
  }
  void ServeTool() {
    PutMetadata(kTool, Document(OfferAll({"t"}), {Package("t", kTool, 8, V4(2, 0, 0, 0), "2.0.0.0",
                                                          "tool.bin", "tool 2.0")}));
    PutFile("com/vorn/tool/tool.bin", "tool 2.0");
    // The installed tool is at 1.0, older than the served 2.0. Tests read this file back to see
    // whether the component work actually ran.
    test::WriteFile(installed / "tool", "tool 1.0");
  }
  // A request with the tool and a EULA application, so that all four kinds
  // are requested.
  RequestBuilder FullRequest() {
    RequestBuilder request;
    request.AddComponent({kTool, 8, "1.0.0.0", installed / "tool"});
    request.productId = "com.vorn.eula";
    request.eulaTag = "lic";
    request.AddAgreed("prod", "2.5.0");  // an older major than 3.0.0
    return request;
  }
  // One step per kind in ascending kind order, the order RecordStepResult writes them in.
  static std::vector<Step> AllKinds(uint32_t code) {
    return {{code, 1}, {code, 2}, {code, 4}, {code, 8}};
  }
};

TEST_F(AppUpdatePerformTest, InstallerWaitsForItsEulaToBeAgreed) {
  ServeInstallerAndTool();
  RequestBuilder request = FullRequest();
  PerformResult out;

  // Without eulaAccepted, the gate stops the whole perform: every kind records 0x500B, and the
  // EULA fields come from the collection record and the manifest's document.
  EXPECT_EQ(Perform(request, out), 0x500B);
  EXPECT_EQ(out.Steps(), AllKinds(0x500B));
  EXPECT_EQ(out.result.eulaState, 4u);
  EXPECT_EQ(out.Text(offsetof(APP_UPDATE_RESULT, eulaTag)), "prod");
  EXPECT_EQ(out.Text(offsetof(APP_UPDATE_RESULT, eulaVersion)), "3.0.0");
  EXPECT_EQ(out.Text(offsetof(APP_UPDATE_RESULT, eulaHash)), "hash-prod");
  EXPECT_EQ(out.Text(offsetof(APP_UPDATE_RESULT, eulaDocumentHash)), "doc-prod");
  // The licence URL joins the repository base, the product's path, the collection's "eula/prod"
  // folder and the document's "en.txt".
  EXPECT_EQ(out.Text(offsetof(APP_UPDATE_RESULT, eulaUrl)), BaseUrl() + "com/vorn/product/eula/prod/en.txt");
  EXPECT_EQ(out.Text(offsetof(APP_UPDATE_RESULT, eulaEffectiveDate)), "2026-03-01");
  EXPECT_EQ(out.result.state, 1u);
  // Only the licence manifest was fetched: no package.
  EXPECT_EQ(PackageRequests(), std::vector<std::string>{"/repository/v1/com/vorn/product/eula/prod/manifest.qmf"});
  EXPECT_TRUE(host.handovers.empty());
  // The tool stays at 1.0, so the licence gate also holds back the component update.
  EXPECT_EQ(test::ReadFile(installed / "tool"), "tool 1.0");
}

TEST_F(AppUpdatePerformTest, AgreedInstallerIsDownloadedCheckedAndHandedOverAlone) {
  ServeInstallerAndTool();
  RequestBuilder request = FullRequest();
  request.eulaAccepted = 1;
  host.installAnswer = 0x5008;
  PerformResult out;

  // Once the licence is accepted, only the kind-1 step is recorded, carrying the host's 0x5008
  // answer. The installer is handed over alone, so neither the tool nor the EULA application is
  // processed.
  EXPECT_EQ(Perform(request, out), 0x5008);
  EXPECT_EQ(out.Steps(), (std::vector<Step>{{0x5008, 1}}));
  EXPECT_EQ(out.result.state, 1u);
  EXPECT_EQ(out.Text(offsetof(APP_UPDATE_RESULT, changelogUrl)), BaseUrl() + "com/vorn/product/notes/3.0.txt");
  // The support policy is that of the version being installed.
  EXPECT_EQ(ReadApiStringAt(reinterpret_cast<uint8_t*>(&out.result) + offsetof(APP_UPDATE_RESULT, support) +
                            offsetof(SUPPORT_STATUS, fullSupportStartDate)),
            "line-3");
  EXPECT_EQ(out.result.eulaState, 0u);
  ASSERT_EQ(host.handovers.size(), 1u);
  EXPECT_EQ(host.handovers[0].content, kInstaller);
  // rfind(..., 0) == 0 tests for a prefix, so the handed-over file must sit in the temp folder
  // under a "PCU" name. The next line checks that it is removed afterwards.
  EXPECT_EQ(host.handovers[0].path.rfind(tempFolder + "/PCU", 0), 0u) << host.handovers[0].path;
  EXPECT_TRUE(Named(tempFolder, "PCU").empty());
  EXPECT_EQ(PackageRequests(), std::vector<std::string>{"/repository/v1/com/vorn/product/setup.bin"});
  EXPECT_EQ(test::ReadFile(installed / "tool"), "tool 1.0");
}

TEST_F(AppUpdatePerformTest, RequestedVersionAndSeverityChooseTheInstaller) {
  const std::string older = "installer 3.0 of severity 2";
  PutMetadata(kProduct,
              Document(R"({"var": "os.type", "cases": [{"file": [{"reference": "i30", "severity": 2},)"
                       R"( {"reference": "i31", "severity": 2}, {"reference": "i30b"}]}]})",
                       {Package("i30", kProduct, 8, V4(3, 0, 0, 0), "3.0.0.0", "i30.bin", older),
                        Package("i30b", kProduct, 8, V4(3, 0, 0, 0), "3.0.0.0", "i30b.bin", "sev 1"),
                        Package("i31", kProduct, 8, V4(3, 1, 0, 0), "3.1.0.0", "i31.bin", "newest")}));
  PutFile("com/vorn/product/i30.bin", older);
  RequestBuilder request;
  request.requestedVersion = "3.0.0.0";
  request.requestedSeverity = 2;
  request.eulaAccepted = 1;
  PerformResult out;

  EXPECT_EQ(Perform(request, out), 0);
  EXPECT_EQ(out.Steps(), (std::vector<Step>{{0, 1}}));
  ASSERT_EQ(host.handovers.size(), 1u);
  EXPECT_EQ(host.handovers[0].content, older);
}

TEST_F(AppUpdatePerformTest, StepsTheListCannotTakeAreDroppedWithoutChangingTheResult) {
  PutMetadata(kProduct, Document(OfferAll({}), {}));
  RequestBuilder request = FullRequest();
  PerformResult out;
  CountingAllocator::Reset(1);  // the first growth of the steps is refused

  // Even though the kind-1 step could not be stored, the result is still 0x500C, and the other
  // three kinds are recorded in order.
  EXPECT_EQ(Perform(request, out), 0x500C);
  EXPECT_EQ(out.Steps(), (std::vector<Step>{{0x500C, 2}, {0x500C, 4}, {0x500C, 8}}));
}

TEST_F(AppUpdatePerformTest, InstallerThatFailsItsDigestIsNotHandedOver) {
  ServeInstallerAndTool();
  struct Case {
    const char* what;
    std::string served;
    uint32_t code;
  };
  // A changed last byte keeps the 3014-byte length but fails the digest with 0x1101. An appended
  // tail is cut at the size and gives 0x1004.
  const Case cases[] = {
      {"one byte changed", kInstaller.substr(0, kInstaller.size() - 1) + "X", 0x1101},
      // Cut off at the size the host agreed to, before any digest is taken.
      {"longer than its size", kInstaller + " tampered", 0x1004},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PutFile("com/vorn/product/setup.bin", c.served);
    RequestBuilder request = FullRequest();
    request.eulaAccepted = 1;
    PerformResult out;

    EXPECT_EQ(Perform(request, out), static_cast<int32_t>(c.code));
    EXPECT_EQ(out.Steps(), (std::vector<Step>{{c.code, 1}}));
    EXPECT_TRUE(host.handovers.empty());
    EXPECT_TRUE(Named(tempFolder, "PCU").empty());
  }
}

TEST_F(AppUpdatePerformTest, LicenceManifestThatCannotBeFetchedStopsBothWorkers) {
  ServeInstallerAndTool();
  const std::string manifest = "com/vorn/product/eula/prod/manifest.qmf";
  struct Case {
    const char* what;
    std::string fault;
    uint32_t code;
  };
  const Case cases[] = {
      {"not found", "404", 0x2103},
      {"unavailable", "503 0", 0x210A},
      {"cut mid-body", "cut 10", 0x2105},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // control.txt holds one line per faulted request, in the form "<path> <fault>", and the server
    // applies it to the manifest fetch.
    test::WriteFile(site / "control.txt", "/repository/v1/" + manifest + " " + c.fault + "\n");
    const size_t requestsBefore = PackageRequests().size();

    // The user agreed to 2.5.0 only: the 3.0.0 licence would have to be shown.
    RequestBuilder request = FullRequest();
    PerformResult out;
    // Each fetch fault's code is returned for all four kinds, the EULA state stays 0, and the tool
    // is left at 1.0.
    EXPECT_EQ(Perform(request, out), static_cast<int32_t>(c.code));
    EXPECT_EQ(out.Steps(), AllKinds(c.code));
    EXPECT_EQ(out.result.eulaState, 0u);
    EXPECT_TRUE(host.handovers.empty());
    EXPECT_EQ(test::ReadFile(installed / "tool"), "tool 1.0");

    RequestBuilder checked = FullRequest();
    CheckResult items;
    EXPECT_EQ(Check(checked, items), static_cast<int32_t>(c.code));
    EXPECT_TRUE(items.Items().empty()) << "an installer is never reported without its licence";

    // Only the manifest was asked for, never the installer or the tool.
    for (size_t i = requestsBefore; i < PackageRequests().size(); ++i) {
      EXPECT_EQ(PackageRequests()[i], "/repository/v1/" + manifest);
    }
  }
  // Served again, the manifest gates the installer as before.
  test::WriteFile(site / "control.txt", "");
  RequestBuilder request = FullRequest();
  PerformResult out;
  EXPECT_EQ(Perform(request, out), 0x500B);
  EXPECT_TRUE(host.handovers.empty());
}

TEST_F(AppUpdatePerformTest, UpdatePackageOfFormat9IsLeftToTheHost) {
  PutMetadata(kProduct, Document(OfferAll({"upd"}),
                                 {Package("upd", kProduct, 9, V4(3, 0, 0, 0), "3.0.0.0", "u.bin",
                                          "update", R"(, "update": {"level": 0})")}));
  RequestBuilder request;
  PerformResult out;

  // A format-9 update package with update level 0 makes the perform return 3, with a single kind-2
  // step and state 2, and it is never fetched.
  EXPECT_EQ(Perform(request, out), 3);
  EXPECT_EQ(out.Steps(), (std::vector<Step>{{3, 2}}));
  EXPECT_EQ(out.result.state, 2u);
  EXPECT_TRUE(PackageRequests().empty());
}

TEST_F(AppUpdatePerformTest, SkippingTheProductRecordsASelectionFailureForComponentsAndEulaOnly) {
  kit::SignOptions wrongName;
  wrongName.signer = kit::Signer::kUpdate;
  // The product metadata is signed with kit::Signer::kUpdate, and the perform fails with 0x1101.
  // That result appears only on kinds 4 and 8, because the skip flag keeps kinds 1 and 2 from
  // being recorded.
  PutMetadata(kProduct, Document(OfferAll({}), {}), wrongName);
  ServeTool();
  for (int flag : {1, 2}) {
    SCOPED_TRACE(flag);
    RequestBuilder request = FullRequest();
    (flag == 1 ? request.skipApplication1 : request.skipApplication2) = 1;
    PerformResult out;
    EXPECT_EQ(Perform(request, out), 0x1101);
    EXPECT_EQ(out.Steps(), (std::vector<Step>{{0x1101, 4}, {0x1101, 8}}));
  }
  EXPECT_EQ(test::ReadFile(installed / "tool"), "tool 1.0");
}

TEST_F(AppUpdatePerformTest, SkippingTheProductGoesOnToTheComponents) {
  ServeInstallerAndTool();
  for (int flag : {1, 2}) {
    SCOPED_TRACE(flag);
    // The file is rewritten each pass because the previous pass updated the tool to 2.0.
    test::WriteFile(installed / "tool", "tool 1.0");
    RequestBuilder request = FullRequest();
    (flag == 1 ? request.skipApplication1 : request.skipApplication2) = 1;
    PerformResult out;
    EXPECT_EQ(Perform(request, out), 0);
    // With the product skipped, only the kind-4 step is recorded, with state 4, and the served
    // tool 2.0 replaces the installed 1.0.
    EXPECT_EQ(out.Steps(), (std::vector<Step>{{0, 4}}));
    EXPECT_EQ(out.result.state, 4u);
    EXPECT_EQ(test::ReadFile(installed / "tool"), "tool 2.0");
  }
  EXPECT_TRUE(host.handovers.empty());
  for (const std::string& path : PackageRequests()) EXPECT_EQ(path.find("setup.bin"), std::string::npos);
}

TEST_F(AppUpdatePerformTest, NothingNewerIsRecordedOncePerRequestedKind) {
  PutMetadata(kProduct, Document(OfferAll({"old"}), {Package("old", kProduct, 8, V4(1, 0, 0, 0),
                                                             "1.0.0.0", "old.bin", "old")}));
  PutMetadata(kTool, Document(OfferAll({"t"}), {Package("t", kTool, 8, V4(1, 0, 0, 0), "1.0.0.0",
                                                        "tool.bin", "tool 1.0")}));
  {
    RequestBuilder request = FullRequest();
    PerformResult out;
    EXPECT_EQ(Perform(request, out), 0x500C);
    // When only older versions are offered, 0x500C is recorded once for each requested kind. The
    // plain request below records kinds 1 and 2 only.
    EXPECT_EQ(out.Steps(), AllKinds(0x500C));
  }
  {
    SCOPED_TRACE("neither components nor a EULA application");
    RequestBuilder request;
    PerformResult out;
    EXPECT_EQ(Perform(request, out), 0x500C);
    EXPECT_EQ(out.Steps(), (std::vector<Step>{{0x500C, 1}, {0x500C, 2}}));
  }
  EXPECT_TRUE(PackageRequests().empty());
}

}  // namespace
}  // namespace apptest
