// The application-update exports over a served repository: result records too small, an installer that is still at work keeping the handle busy, the stored attempt time, answers that are no licence manifest, and package records without a size.
#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/platform/settings/ini_file.h"
#include "common/platform/settings/settings_provider.h"
#include "tests/support/package_source/download_package_source.h"
#include "tests/updater/repository/app_update_bench.h"
#include "updater/engine/support/updater_context.h"
#include "updater/net/download/download_manager.h"
#include "updater/repository/pcu_manager.h"

namespace apptest {
namespace {

using repotest::Document;
using repotest::OfferAll;

// Runs the application-update exports UpdCheckForAppUpdate, UpdPerformAppUpdate3,
// UpdPerformMirror, UpdResetUpdate and UpdCleanupModules against a repository that the bench
// serves, with each test putting the product installer and, where needed, its licence manifest in
// place. Each test builds its requests with RequestBuilder on the fixture's handle and params. It
// then checks the returned code, the steps and EULA state in the result record, and the host's
// hand-overs, progress and confirm records. It also checks the requests that reached the server
// and what is left in the temp and cache folders. The fixture points params at a settings INI
// under the work folder so Stored can read back what the exports wrote, and it clears the INI
// cache on teardown.
constexpr char kProduct[] = "com.vorn.product";
// The installer body is 2000 'I' bytes plus " installer 3.0", which makes 2014 bytes. A record's
// size member must match that length, and the digest in LicensedInstaller is taken over these same
// bytes.
const std::string kInstaller = std::string(2000, 'I') + " installer 3.0";

class AppUpdateExportsTest : public AppUpdateBench {
 protected:
  AppUpdateExportsTest() {
    // The body runs after the member initialisers, so settingsUrl is already built here. snprintf
    // copies it into the fixed-size params.settingsPath and truncates rather than overrunning.
    std::snprintf(params.settingsPath, sizeof params.settingsPath, "%s", settingsUrl.c_str());
  }
  // Clearing the INI cache on teardown drops whatever the exports cached for this test's settings
  // file before the next test opens its own.
  ~AppUpdateExportsTest() override { IniCacheClear(); }

  void ServeInstaller() {
    PutMetadata(kProduct, Document(OfferAll({"inst"}), {Package("inst", kProduct, 8, V4(3, 0, 0, 0),
                                                               "3.0.0.0", "setup.bin", kInstaller)}));
    PutFile("com/vorn/product/setup.bin", kInstaller);
  }

  // Opens the same INI store the exports write. It returns -1 when the store cannot be opened or
  // the name is absent. Stored values are unsigned 32-bit, so any value found stays at 0 or above
  // after widening and cannot be mistaken for -1.
  int64_t Stored(const char* name) {
    SettingsProvider* store = SettingsProviderOpen(settingsUrl.c_str(), kSettingsStoreIni, nullptr);
    if (store == nullptr) return -1;
    uint32_t value = 0;
    const int found = SettingsProviderGetNumber(store, name, &value);
    SettingsProviderClose(store);
    return found == 1 ? static_cast<int64_t>(value) : -1;
  }

  std::string settingsUrl = "file://" + (work / "settings.ini");
};

// Both records announce a size the exports refuse. The refusal must come before any work is done:
// no items, no steps, state left at 0, no package fetched and no attempt time written.
TEST_F(AppUpdateExportsTest, ResultRecordsBelowTheirSizeAreRefusedUntouched) {
  ServeInstaller();
  RequestBuilder request;
  request.eulaAccepted = 1;
  APP_UPDATE_REQUEST check = request.Check(handle, &params);
  APP_UPDATE_REQUEST3 perform = request.Perform(handle, &params);
  CheckResult checked;
  PerformResult performed;
  checked.info.size = 247;
  performed.result.size = 535;
  EXPECT_EQ(UpdCheckForAppUpdate(&check, &checked.info), UPD_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(UpdPerformAppUpdate3(&perform, &performed.result), UPD_ERR_BUFFER_TOO_SMALL);
  EXPECT_TRUE(checked.Items().empty());
  EXPECT_TRUE(performed.Steps().empty());
  EXPECT_EQ(performed.result.state, 0u);
  EXPECT_TRUE(PackageRequests().empty());
  EXPECT_EQ(Stored("LastAppUpdateAttempt"), -1);
  // A null request is answered with UPD_ERR_NOT_INITIALIZED, even though the result record is
  // still the undersized one.
  EXPECT_EQ(UpdCheckForAppUpdate(nullptr, &checked.info), UPD_ERR_NOT_INITIALIZED);
}

// The host's install callback answers 0x5008 and the export passes that code straight back. The
// handle's operation then stays at UPD_OPERATION_UPDATING_PCUS until UpdResetUpdate clears it.
TEST_F(AppUpdateExportsTest, AnInstallerStillAtWorkKeepsTheHandleBusyUntilReset) {
  ServeInstaller();
  RequestBuilder request;
  request.eulaAccepted = 1;
  host.installAnswer = 0x5008;
  APP_UPDATE_REQUEST3 perform = request.Perform(handle, &params);
  PerformResult performed;
  EXPECT_EQ(UpdPerformAppUpdate3(&perform, &performed.result), 0x5008);
  EXPECT_EQ(performed.result.state, 1u);
  EXPECT_EQ(handle->operation.load(), static_cast<uint32_t>(UPD_OPERATION_UPDATING_PCUS));
  // The attempt time is written once the perform gets past its checks, unlike in the refused case
  // above, where nothing is stored.
  EXPECT_GT(Stored("LastAppUpdateAttempt"), 0);

  UPDATER_MIRROR_PARAMS mirror{};
  mirror.enabled = 1;
  mirror.callback = AppHost::Callback;
  params.mirror = &mirror;
  // While the operation is still set, another export on the same handle is refused with
  // UPD_ERR_IN_PROGRESS.
  EXPECT_EQ(UpdPerformMirror(handle, &params), UPD_ERR_IN_PROGRESS);
  UpdResetUpdate(handle);
  EXPECT_EQ(handle->operation.load(), 0u);
  // The mirror parameters live on this test's stack, so params must not keep pointing at them for
  // the exports that follow.
  params.mirror = nullptr;

  // Any other answer leaves the handle idle.
  host.installAnswer = 0;
  PerformResult again;
  APP_UPDATE_REQUEST3 second = request.Perform(handle, &params);
  EXPECT_EQ(UpdPerformAppUpdate3(&second, &again.result), 0);
  EXPECT_EQ(handle->operation.load(), 0u);
}

// The product's installer 3.0.0.0 with its licence collection (tag "prod",
// version 3.0.0, folder "eula/prod"); `sizeMember` is the record's "size"
// member with its leading ", " (empty: none).
std::string LicensedInstaller(const std::string& sizeMember) {
  // The record is written by hand so that the caller can give, omit or malform the size member.
  // Its hash is the SHA-1 hex of kInstaller, so only the real body passes the digest check.
  return Document(
      OfferAll({"inst"}),
      {R"("inst": {"application": {"id": "com.vorn.product", "path": "setup.bin", "hash": ")" +
           test::Sha1Hex(kInstaller) + "\"" + sizeMember +
           R"(, "format": 8, "version_id": )" + std::to_string(V4(3, 0, 0, 0)) +
           R"(, "version": "3.0.0.0", "eula": "prod-eula"}})",
       R"("prod-eula": {"collection": {"id": "com.vorn.product", "path": "eula/prod",)"
       R"( "hash": "hash-prod", "format": 322, "version": "3.0.0", "tags": ["prod"]}})"});
}

// The manifest's path below the repository root. The server logs requests for it with the
// "/repository/v1/" prefix, as checked at the end of each case.
constexpr char kManifestPath[] = "com/vorn/product/eula/prod/manifest.qmf";

TEST_F(AppUpdateExportsTest, AnAnswerThatIsNoLicenceManifestStopsTheInstallAndTheCheck) {
  // Unlike the later tests, the record here carries the real 2014-byte size, so only the manifest
  // can stop the install.
  PutMetadata(kProduct, LicensedInstaller(", \"size\": " + std::to_string(kInstaller.size())));
  PutFile("com/vorn/product/setup.bin", kInstaller);
  // One valid manifest serves both as the source for the "cut JSON" case and as the first of the
  // valid cases below.
  const std::string manifest = LicenceManifest(136, "en.txt", "doc-prod", "2026-03-01");
  struct Case {
    const char* what;
    std::string served;
  };
  const Case cases[] = {
      {"empty body", ""},
      {"a portal's page", "<!DOCTYPE html><html><body>Sign in to continue</body></html>\n"},
      {"cut JSON", manifest.substr(0, manifest.size() - 5)},
      // JSON that lists something, but no document.
      {"a gateway's error", R"({"error": "Forbidden", "status": 403})"},
      {"a list of numbers", "[1, 2, 3]"},
      // The document of the manifest above standing alone as the root: its
      // one member, "document", holds no "document" of its own.
      {"a document without its list",
       R"({"document": {"type": 15, "format": 136, "language": ["en-US"], "path": "en.txt",)"
       R"( "hash": "doc-prod", "effective_date": "2026-03-01"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PutFile(kManifestPath, c.served);
    // Counting the requests first lets each case check only the requests it caused itself.
    const size_t requestsBefore = PackageRequests().size();

    // Nothing agreed: whether a licence must be shown first is not known.
    RequestBuilder request;
    APP_UPDATE_REQUEST3 perform = request.Perform(handle, &params);
    PerformResult performed;
    // Every one of these bodies makes the perform return 0x2102 and record that code for kinds 1
    // and 2. No EULA state is reported and nothing is handed over.
    EXPECT_EQ(UpdPerformAppUpdate3(&perform, &performed.result), 0x2102);
    EXPECT_EQ(performed.Steps(), (std::vector<Step>{{0x2102, 1}, {0x2102, 2}}));
    EXPECT_EQ(performed.result.eulaState, 0u);
    EXPECT_TRUE(host.handovers.empty());
    EXPECT_TRUE(Named(tempFolder, "PCU").empty());

    APP_UPDATE_REQUEST check = request.Check(handle, &params);
    CheckResult checked;
    EXPECT_EQ(UpdCheckForAppUpdate(&check, &checked.info), 0x2102);
    EXPECT_TRUE(checked.Items().empty()) << "an installer is never reported without its licence";

    // Only the manifest was asked for, never the package.
    const std::vector<std::string> requests = PackageRequests();
    // Exactly two requests are expected, one manifest fetch for the perform and another for the
    // check, and neither of them is for setup.bin.
    ASSERT_EQ(requests.size(), requestsBefore + 2);
    for (size_t i = requestsBefore; i < requests.size(); ++i) {
      EXPECT_EQ(requests[i], std::string("/repository/v1/") + kManifestPath);
    }
  }

  // Manifests, with and without a document the user must see.
  struct Valid {
    const char* what;
    std::string served;
    int32_t performed;
    size_t handovers;
  };
  // A manifest with a format-136 document means the licence must be shown: the perform returns
  // 0x500B with two steps and eulaState 4, and hands nothing over. The other three have nothing to
  // show, so the installer is handed over once, with one step and eulaState 0. A lone document of
  // format 1 counts as no document.
  const Valid valid[] = {
      {"a document to show", manifest, 0x500B, 0},
      {"no documents", "[]", 0, 1},
      {"no documents in an object", "{}", 0, 1},
      {"only a document of another format", LicenceManifest(1, "en.pdf", "doc-pdf", ""), 0, 1},
  };
  for (const Valid& v : valid) {
    SCOPED_TRACE(v.what);
    PutFile(kManifestPath, v.served);
    // Hand-overs are cleared per case so that v.handovers counts only this case's perform.
    host.handovers.clear();
    RequestBuilder request;
    APP_UPDATE_REQUEST3 perform = request.Perform(handle, &params);
    PerformResult performed;
    EXPECT_EQ(UpdPerformAppUpdate3(&perform, &performed.result), v.performed);
    EXPECT_EQ(performed.Steps().size(), v.performed == 0 ? 1u : 2u);
    EXPECT_EQ(performed.result.eulaState, v.performed == 0 ? 0u : 4u);
    EXPECT_EQ(host.handovers.size(), v.handovers);

    APP_UPDATE_REQUEST check = request.Check(handle, &params);
    CheckResult checked;
    // The check succeeds in every valid case and reports the one installer, with the same EULA
    // state the perform gave.
    EXPECT_EQ(UpdCheckForAppUpdate(&check, &checked.info), 0);
    const std::vector<Item> items = checked.Items();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].eulaState, v.performed == 0 ? 0u : 4u);
  }
}

TEST_F(AppUpdateExportsTest, AnInstallerRecordWithoutASizeIsDownloadedAndCheckedByItsDigest) {
  PutFile("com/vorn/product/setup.bin", kInstaller);
  PutFile(kManifestPath, LicenceManifest(136, "en.txt", "doc-prod", "2026-03-01"));
  struct Case {
    const char* what;
    std::string sizeMember;
    std::string served;
    int32_t result;
  };
  // A size given as text, as a fraction (2014.5), or as 0 behaves like no size at all, and the
  // digest passes the real body. A declared size of 100 against the 2014-byte body cuts the
  // download and gives 0x1004. A sizeless but altered body fails the digest with 0x1101.
  const Case cases[] = {
      {"no size", "", kInstaller, 0},
      {"size 0", R"(, "size": 0)", kInstaller, 0},
      {"size as a text", ", \"size\": \"" + std::to_string(kInstaller.size()) + "\"", kInstaller, 0},
      {"size as a fraction", R"(, "size": 2014.5)", kInstaller, 0},
      // Without a size the digest still decides.
      {"no size, another body", "", kInstaller + " tampered", 0x1101},
      // A size the record gives still holds: the body is cut there.
      {"a size shorter than the body", R"(, "size": 100)", kInstaller, 0x1004},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PutMetadata(kProduct, LicensedInstaller(c.sizeMember));
    PutFile("com/vorn/product/setup.bin", c.served);
    host.handovers.clear();
    // The licence was agreed to.
    RequestBuilder request;
    // With the licence's tag and version agreed, the manifest gate passes without asking the host,
    // so only the package download decides the result.
    request.AddAgreed("prod", "3.0.0");
    APP_UPDATE_REQUEST3 perform = request.Perform(handle, &params);
    PerformResult performed;
    EXPECT_EQ(UpdPerformAppUpdate3(&perform, &performed.result), c.result);
    // Whatever the outcome, only the kind-1 step is recorded, and it carries the same code the
    // export returns.
    EXPECT_EQ(performed.Steps(), (std::vector<Step>{{static_cast<uint32_t>(c.result), 1}}));
    if (c.result == 0) {
      ASSERT_EQ(host.handovers.size(), 1u);
      EXPECT_EQ(host.handovers[0].content, kInstaller);
    } else {
      EXPECT_TRUE(host.handovers.empty());
    }
    EXPECT_TRUE(Named(tempFolder, "PCU").empty());
  }
}

TEST_F(AppUpdateExportsTest, AnInstallerRecordWithoutASizeStopsAtTheCeilingAndKeepsNothing) {
  // 1u << 20 is a 1 MiB ceiling, which is far above the 2014-byte real body and far below the 64
  // MiB the faulted server can send.
  constexpr uint64_t kCeiling = 1u << 20;
  handle->pcuManager->SetSizelessPackageCeiling(kCeiling);
  PutMetadata(kProduct, LicensedInstaller(""));
  PutFile(kManifestPath, LicenceManifest(136, "en.txt", "doc-prod", "2026-03-01"));
  PutFile("com/vorn/product/setup.bin", kInstaller);
  const std::string package = "com/vorn/product/setup.bin";
  // The download cache entry is looked up under "application-" plus the installer's SHA-1. Lookup
  // must not return 0 for that key after a stopped download.
  const std::string cacheKey = "application-" + test::Sha1Hex(kInstaller);
  const std::string cacheFolder = work / "w/cache";
  struct Case {
    const char* what;
    std::string fault;  // the server sends the installer's bytes over and over, 64 MiB at most
  };
  const Case cases[] = {
      {"until the connection closes", "endless 0 67108864"},
      {"under an announced length of 64 MiB", "endless 67108864"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FaultPath(package, c.fault);
    host.handovers.clear();
    RequestBuilder request;
    request.AddAgreed("prod", "3.0.0");
    APP_UPDATE_REQUEST3 perform = request.Perform(handle, &params);
    PerformResult performed;
    EXPECT_EQ(UpdPerformAppUpdate3(&perform, &performed.result), 0x1004);
    EXPECT_EQ(performed.Steps(), (std::vector<Step>{{0x1004, 1}}));
    EXPECT_TRUE(host.handovers.empty());
    // Nothing is left: no temporary file, no partial download to continue.
    EXPECT_TRUE(Named(tempFolder, "PCU").empty());
    char partial[4096];
    EXPECT_NE(handle->downloadManager->Cache().Lookup(cacheKey.c_str(), partial, sizeof partial), 0);
    EXPECT_TRUE(Named(cacheFolder, "kalv").empty());
    // The body was read no further than the ceiling (and what the sockets
    // hold), far from the 64 MiB the server would send.
    uint64_t sent = 0;
    // Sums the byte counts the server logged for endless sends of this package. at + 9 skips the
    // nine characters of " endless ", so a line ending " endless 1234" adds 1234.
    for (const std::string& line : Served()) {
      const size_t at = line.find(" endless ");
      if (line.find(package) != std::string::npos && at != std::string::npos) {
        sent += std::stoull(line.substr(at + 9));
      }
    }
    EXPECT_GT(sent, 0u);
    // The 16 MiB bound allows for what socket buffers hold beyond the 1 MiB ceiling, while still
    // staying a quarter of the 64 MiB sent at most.
    EXPECT_LT(sent, 16 * kCeiling);
    // Clearing the faults lets the next case, and the final install, start from the plain served
    // body.
    ClearFaults();
  }

  // The same record served with its real body installs.
  RequestBuilder request;
  request.AddAgreed("prod", "3.0.0");
  APP_UPDATE_REQUEST3 perform = request.Perform(handle, &params);
  PerformResult performed;
  EXPECT_EQ(UpdPerformAppUpdate3(&perform, &performed.result), 0);
  ASSERT_EQ(host.handovers.size(), 1u);
  EXPECT_EQ(host.handovers[0].content, kInstaller);
}

TEST_F(AppUpdateExportsTest, ANegativeSizeIsShownToTheHostAsNoSize) {
  PutFile(kManifestPath, LicenceManifest(136, "en.txt", "doc-prod", "2026-03-01"));
  PutFile("com/vorn/product/setup.bin", kInstaller);
  // Every size above 0 is to be agreed to.
  params.confirmDownloadSize = 1;
  params.confirmThresholdKB = 0;
  struct Case {
    const char* what;
    std::string sizeMember;
    uint64_t shown;  // the size the host is told, 0 for none
  };
  // Both negative sizes, including -5000000000, which is below the 32-bit range, are reported as
  // 0, the same as having no size. Only the real size reaches the item, the progress total and the
  // confirm.
  const Case cases[] = {
      {"size -1", R"(, "size": -1)", 0},
      {"size -5000000000", R"(, "size": -5000000000)", 0},
      {"no size", "", 0},
      {"the real size", ", \"size\": " + std::to_string(kInstaller.size()), kInstaller.size()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PutMetadata(kProduct, LicensedInstaller(c.sizeMember));
    host.handovers.clear();
    host.progress.clear();
    host.confirms.clear();
    RequestBuilder request;
    request.AddAgreed("prod", "3.0.0");

    APP_UPDATE_REQUEST check = request.Check(handle, &params);
    CheckResult checked;
    EXPECT_EQ(UpdCheckForAppUpdate(&check, &checked.info), 0);
    const std::vector<Item> items = checked.Items();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].packageSize, static_cast<int64_t>(c.shown));

    APP_UPDATE_REQUEST3 perform = request.Perform(handle, &params);
    PerformResult performed;
    EXPECT_EQ(UpdPerformAppUpdate3(&perform, &performed.result), 0);
    ASSERT_EQ(host.handovers.size(), 1u);
    EXPECT_EQ(host.handovers[0].content, kInstaller);

    // The package's size as the host sees it: a progress total, and a
    // question only about a size there is.
    bool sizeShown = false;
    for (const ProgressRecord& p : host.progress) {
      // Keeping every total below 2^32 rules out a negative size being passed on as a huge
      // unsigned total.
      EXPECT_LT(p.total, uint64_t{1} << 32) << "a total no package of this record has";
      // A kind-1, unit-1 progress record must carry the shown size. When the record has no usable
      // size, that total is 0.
      sizeShown = sizeShown || (p.kind == 1 && p.unit == 1 && p.total == c.shown);
    }
    EXPECT_TRUE(sizeShown);
    // A host is asked to confirm only a size that exists. With a shown size of 0 there is no
    // confirm, and otherwise there is exactly one, carrying that byte count.
    if (c.shown == 0) {
      EXPECT_TRUE(host.confirms.empty());
    } else {
      ASSERT_EQ(host.confirms.size(), 1u);
      EXPECT_EQ(host.confirms[0].totalBytes, c.shown);
    }
  }
}

// A host whose installer hand-over throws: the exception goes up through
// the worker to the export.
int32_t ThrowOnHandover(uint32_t event, void* data, void* user) {
  // Only the install hand-over throws, so the check, download and digest all run through the bench
  // host as usual.
  if (event == UPD_EVENT_INSTALL_PACKAGE) throw std::runtime_error("host fault");
  return AppHost::Callback(event, data, user);
}

TEST_F(AppUpdateExportsTest, AWorkerThatThrowsLeavesTheHandleFreeForTheNextExport) {
  ServeInstaller();
  RequestBuilder request;
  request.eulaAccepted = 1;
  params.callback = ThrowOnHandover;
  APP_UPDATE_REQUEST3 perform = request.Perform(handle, &params);
  PerformResult performed;
  // The exception that escapes the host comes back from the export as UPD_ERR_NO_MEMORY, and the
  // handle's operation is returned to 0 rather than left set.
  EXPECT_EQ(UpdPerformAppUpdate3(&perform, &performed.result), UPD_ERR_NO_MEMORY);
  EXPECT_EQ(handle->operation.load(), 0u);

  // The next exports run instead of finding an operation in progress.
  params.callback = AppHost::Callback;
  // Any result other than UPD_ERR_IN_PROGRESS shows that the failed worker left no operation on
  // the handle.
  EXPECT_NE(UpdCleanupModules(handle, &params), UPD_ERR_IN_PROGRESS);
  // With the install answer set to 0, the second perform must complete normally and leave the
  // handle idle again.
  host.installAnswer = 0;
  PerformResult again;
  APP_UPDATE_REQUEST3 second = request.Perform(handle, &params);
  EXPECT_EQ(UpdPerformAppUpdate3(&second, &again.result), 0);
  EXPECT_EQ(handle->operation.load(), 0u);
}

}  // namespace
}  // namespace apptest
