// Checking for an application update: the items reported for the product, its components and its EULA, the support policy of the installed version, and what a refused document or a full item list does.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/updater/repository/app_update_bench.h"

namespace apptest {
namespace {

using repotest::Document;
using repotest::OfferAll;

// Metadata for each id is served under its dots turned into slashes; for example, kEulaApp's
// manifest lives under com/vorn/eula/.
constexpr char kProduct[] = "com.vorn.product";
constexpr char kEulaApp[] = "com.vorn.eula";

const char kPolicies[] =
    R"("support_policies": [)"
    R"({"major_version": 3, "minor_version": 0, "vorn_support": {"full_support_start_date": "policy-3"}},)"
    R"({"major_version": 2, "minor_version": 0, "vorn_support": {"full_support_start_date": "2024-01-01",)"
    R"( "end_of_support_end_date": "2030-12-31", "policy_category_id": 7}}])";

// Keeps list order, so tests check both which items appear and whether the host's own entries stay
// in front.
std::vector<std::string> Ids(const std::vector<Item>& items) {
  std::vector<std::string> ids;
  for (const Item& i : items) ids.push_back(i.id);
  return ids;
}

// The versions of the items: packages of one product tell apart by them.
std::vector<std::string> Versions(const std::vector<Item>& items) {
  std::vector<std::string> versions;
  for (const Item& i : items) versions.push_back(i.version);
  return versions;
}

// Each test gets a fresh bench: a new handle, its own TMPDIR and a counting table reset to no
// refusal.
class AppUpdateCheckTest : public AppUpdateBench {};

TEST_F(AppUpdateCheckTest, NothingNewerReportsTheInstalledVersionsPolicyAndNoItem) {
  PutMetadata(kProduct, Document(OfferAll({"old"}),
                                 {Package("old", kProduct, 8, V4(1, 0, 0, 0), "1.0.0.0", "old.bin",
                                          "old installer")},
                                 kPolicies));
  RequestBuilder request;
  CheckResult out;
  out.AddExisting("host's own entry");

  EXPECT_EQ(Check(request, out), 0x500C);
  EXPECT_EQ(Ids(out.Items()), std::vector<std::string>{"host's own entry"});
  EXPECT_EQ(out.SupportDate(offsetof(SUPPORT_STATUS, fullSupportStartDate)), "2024-01-01");
  EXPECT_EQ(out.SupportDate(offsetof(SUPPORT_STATUS, endOfSupportDate)), "2030-12-31");
  EXPECT_EQ(out.info.support.policyCategoryId, 7);
  EXPECT_EQ(out.info.support.matchedByMinor, 1);
  EXPECT_TRUE(PackageRequests().empty());
}

TEST_F(AppUpdateCheckTest, NewestOnlyPrefersTheLevel1UpdateOfAnInstallersVersion) {
  const std::string update = "level-1 update bytes";
  PutMetadata(kProduct,
              Document(OfferAll({"inst", "upd"}),
                       {Package("inst", kProduct, 8, V4(3, 0, 0, 0), "3.0.0.0", "setup.bin",
                                "full installer"),
                        Package("upd", kProduct, 9, V4(3, 0, 0, 0), "3.0.0.1",
                                "update.bin", update,
                                R"(, "update": {"level": 1}, "changelog": "notes")"),
                        R"("notes": {"document": {"path": "notes/3.0.txt"}})"}));
  RequestBuilder request;
  CheckResult out;

  EXPECT_EQ(Check(request, out), 0);
  const std::vector<Item> items = out.Items();
  ASSERT_EQ(items.size(), 1u);
  const Item& item = items[0];
  EXPECT_EQ(item.size, 400u);
  EXPECT_EQ(item.appCode, 77u);
  EXPECT_EQ(item.id, kProduct);
  EXPECT_EQ(item.version, "3.0.0.1");  // the update's text, not the installer's
  EXPECT_EQ(item.packageSize, static_cast<int64_t>(update.size()));
  EXPECT_EQ(item.date, 1700000100);
  EXPECT_EQ(item.severity, 1);
  EXPECT_EQ(item.changelogUrl, BaseUrl() + "com/vorn/product/notes/3.0.txt");
  EXPECT_EQ(item.eulaState, 0u);
  EXPECT_EQ(item.eulaUrl, "");
}

// With listAll set, 3.1 and 3.0 are appended in the document's order after the host's entry and
// 1.0 is left out. The host's entry shows an empty version because AddExisting sets only its id.
TEST_F(AppUpdateCheckTest, ListAllAppendsEveryNewerInstallerInListOrderBehindTheHostsEntries) {
  PutMetadata(kProduct,
              Document(OfferAll({"inst-a", "inst-b", "inst-old"}),
                       {Package("inst-a", kProduct, 8, V4(3, 1, 0, 0), "3.1.0.0", "a.bin", "a"),
                        Package("inst-b", kProduct, 8, V4(3, 0, 0, 0), "3.0.0.0", "b.bin", "b"),
                        Package("inst-old", kProduct, 8, V4(1, 0, 0, 0), "1.0.0.0", "o.bin", "o")}));
  RequestBuilder request;
  request.listAll = true;
  CheckResult out;
  out.AddExisting("already there");

  EXPECT_EQ(Check(request, out), 0);
  EXPECT_EQ(Ids(out.Items()), (std::vector<std::string>{"already there", kProduct, kProduct}));
  EXPECT_EQ(Versions(out.Items()), (std::vector<std::string>{"", "3.1.0.0", "3.0.0.0"}));
}

// "com.vorn.Tool" is asked for, but the repository's package says "com.vorn.tool", so it yields no
// item. The agent's item takes appCode 6 from its spec and a packageSize of 9, the length of
// "agent 2.1".
TEST_F(AppUpdateCheckTest, ComponentItemsNeedAnIdenticalIdentifier) {
  PutMetadata(kProduct, Document(OfferAll({}), {}));
  // The repository names this component in another letter case.
  PutMetadata("com.vorn.Tool", Document(OfferAll({"t"}), {Package("t", "com.vorn.tool", 8,
                                                                    V4(2, 0, 0, 0), "2.0.0.0",
                                                                    "tool.bin", "tool")}));
  PutMetadata("com.vorn.agent",
              Document(OfferAll({"a"}), {Package("a", "com.vorn.agent", 8, V4(2, 1, 0, 0),
                                                 "2.1.0.0", "agent.bin", "agent 2.1")}));
  RequestBuilder request;
  request.AddComponent({"com.vorn.Tool", 8, "1.0.0.0", installed / "tool", 5});
  request.AddComponent({"com.vorn.agent", 8, "1.0.0.0", installed / "agent", 6});
  CheckResult out;

  EXPECT_EQ(Check(request, out), 0);
  const std::vector<Item> items = out.Items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].id, "com.vorn.agent");
  EXPECT_EQ(items[0].appCode, 6u);
  EXPECT_EQ(items[0].version, "2.1.0.0");
  EXPECT_EQ(items[0].packageSize, 9);
  EXPECT_EQ(items[0].eulaState, 0u);
}

// Only lic-2 gets a manifest, so only the 2.0.0 item has a document hash and URL. Its path is the
// product's folder, then the collection's "eula/lic-2", then manifest.qmf.
TEST_F(AppUpdateCheckTest, LicenceItems) {
  PutMetadata(kProduct, Document(OfferAll({}), {}));
  PutMetadata(kEulaApp, Document(OfferAll({"lic-1", "lic-2"}),
                                 {LicenceCollection("lic-1", kEulaApp, "1.0.0", 1, R"(["lic"])"),
                                  LicenceCollection("lic-2", kEulaApp, "2.0.0", 2, R"(["lic"])")}));
  PutFile("com/vorn/eula/eula/lic-2/manifest.qmf",
          LicenceManifest(136, "en.txt", "doc-2", "2026-02-01"));

  Item newer;
  newer.size = 400;
  newer.id = kEulaApp;
  newer.version = "2.0.0";
  newer.eulaTag = "lic";
  newer.eulaVersion = "2.0.0";
  newer.eulaHash = "hash-lic-2";
  newer.eulaDocumentHash = "doc-2";
  newer.eulaUrl = BaseUrl() + "com/vorn/eula/eula/lic-2/en.txt";
  newer.eulaEffectiveDate = "2026-02-01";
  newer.eulaState = 4;

  {
    SCOPED_TRACE("nothing agreed for the tag: the newest EULA awaits agreement");
    RequestBuilder request;
    request.productId = kEulaApp;
    request.eulaTag = "lic";
    // An agreement under another tag does not count toward "lic", even at a higher version.
    request.AddAgreed("another tag", "9.0.0");
    CheckResult out;
    EXPECT_EQ(Check(request, out), 0);
    const std::vector<Item> items = out.Items();
    ASSERT_EQ(items.size(), 1u);
    const Item& item = items[0];
    EXPECT_EQ(item.size, newer.size);
    EXPECT_EQ(item.id, newer.id);
    EXPECT_EQ(item.version, newer.version);
    EXPECT_EQ(item.eulaTag, newer.eulaTag);
    EXPECT_EQ(item.eulaVersion, newer.eulaVersion);
    EXPECT_EQ(item.eulaHash, newer.eulaHash);
    EXPECT_EQ(item.eulaDocumentHash, newer.eulaDocumentHash);
    EXPECT_EQ(item.eulaUrl, newer.eulaUrl);
    EXPECT_EQ(item.eulaEffectiveDate, newer.eulaEffectiveDate);
    EXPECT_EQ(item.eulaState, 4u);
    EXPECT_EQ(item.appCode, 0u);
    EXPECT_EQ(item.changelogUrl, "");
  }
  {
    SCOPED_TRACE("1.0.0 agreed, its document not installed yet: both are reported");
    RequestBuilder request;
    request.productId = kEulaApp;
    request.eulaTag = "lic";
    // With 1.0.0 agreed and a 0.9.0 target installed, the newer item (state 4) comes first. The
    // agreed item (state 1) follows, with an empty document hash because lic-1 has no manifest.
    request.AddAgreed("lic", "1.0.0");
    request.AddTarget({installed / "eula.txt", 136, "lic", "0.9.0"});
    CheckResult out;
    EXPECT_EQ(Check(request, out), 0);
    const std::vector<Item> items = out.Items();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].version, "2.0.0");
    EXPECT_EQ(items[0].eulaState, 4u);
    const Item& agreed = items[1];
    EXPECT_EQ(agreed.id, kEulaApp);
    EXPECT_EQ(agreed.version, "1.0.0");
    EXPECT_EQ(agreed.eulaTag, "lic");
    EXPECT_EQ(agreed.eulaVersion, "1.0.0");
    EXPECT_EQ(agreed.eulaHash, "hash-lic-1");
    EXPECT_EQ(agreed.eulaDocumentHash, "");
    EXPECT_EQ(agreed.eulaState, 1u);
  }
}

// The document is signed by a signer certified for another purpose, so Check answers 0x1101. The
// record, including the host's kept entry, stays byte-for-byte as it was.
TEST_F(AppUpdateCheckTest, RefusedProductDocumentLeavesTheRecordUntouched) {
  kit::SignOptions wrongName;
  wrongName.signer = kit::Signer::kUpdate;  // certified for the update lists, not the repository
  PutMetadata(kProduct,
              Document(OfferAll({"inst"}), {Package("inst", kProduct, 8, V4(3, 0, 0, 0), "3.0.0.0",
                                                    "setup.bin", "setup")},
                       kPolicies),
              wrongName);
  RequestBuilder request;
  request.listAll = true;
  CheckResult out;
  out.AddExisting("kept");
  APP_UPDATE_INFO before;
  std::memcpy(static_cast<void*>(&before), &out.info, sizeof before);

  EXPECT_EQ(Check(request, out), 0x1101);
  EXPECT_EQ(std::memcmp(&before, &out.info, sizeof before), 0);
  EXPECT_EQ(Ids(out.Items()), std::vector<std::string>{"kept"});
}

TEST_F(AppUpdateCheckTest, AnItemTheListCannotTakeIsDroppedAndTheOthersStillAppended) {
  PutMetadata(kProduct,
              Document(OfferAll({"a", "b", "c"}),
                       {Package("a", kProduct, 8, V4(3, 0, 0, 0), "3.0.0.0", "a.bin", "a"),
                        Package("b", kProduct, 8, V4(3, 1, 0, 0), "3.1.0.0", "b.bin", "b"),
                        Package("c", kProduct, 8, V4(3, 2, 0, 0), "3.2.0.0", "c.bin", "c")}));
  RequestBuilder request;
  request.listAll = true;
  CheckResult out;
  CountingAllocator::Reset(2);  // the growth for the second item is refused

  EXPECT_EQ(Check(request, out), 0x3101);
  EXPECT_EQ(Versions(out.Items()), (std::vector<std::string>{"3.0.0.0", "3.2.0.0"}));
  EXPECT_EQ(CountingAllocator::allocations, 3);
}

}  // namespace
}  // namespace apptest
