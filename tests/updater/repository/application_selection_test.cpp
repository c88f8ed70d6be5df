// Application package selection against a served repository: what the tree is told about the machine, which packages become candidates, additional products and licence collections, and bad input.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/metadata/package_condition.h"
#include "tests/support/update_kit/update_tree.h"
#include "tests/updater/repository/client_fixture.h"
#include "updater/repository/app_request_entries.h"

namespace repotest {
namespace {

constexpr char kProduct[] = "com.vorn.product";

class ApplicationSelectionTest : public RepositoryClientBench {};

// The tree never sees "linux": a host answering "linux" or an empty type gets the "other_linux"
// branch. Only a named distribution reaches its own case, and only when the host answers.
TEST_F(ApplicationSelectionTest, HostOsTypeIsOfferedToTheTreeAsTheRepositoryNamesIt) {
  // The tree answers by "os.type": which reference comes back shows what it saw.
  const std::string tree = R"({"var": "os.type", "cases": [
      {"eq": "other_linux", "file": [{"reference": "generic"}]},
      {"eq": "linux", "file": [{"reference": "plain"}]},
      {"eq": "distro_a", "file": [{"reference": "distro"}]}]})";
  PutMetadata(kProduct, Document(tree, {App("generic", 8, V4(3, 0, 0, 0)),
                                        App("plain", 8, V4(3, 0, 0, 0)),
                                        App("distro", 8, V4(3, 0, 0, 0))}));
  // answers says whether the host replies to the OS query, type is what it writes into the record,
  // and offered is the reference expected back.
  struct Case {
    bool answers;
    const char* type;
    const char* offered;
  };
  const Case cases[] = {
      {true, "linux", "generic"},
      {true, "", "generic"},        // an empty type is this system's own name
      {false, "distro_a", "generic"},  // no answer: the record the host left is not used
      {true, "distro_a", "distro"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    host.answerOsInfo = c.answers;
    // The record is reset for each case, so a type from an earlier case cannot leak into one that
    // writes a shorter string.
    host.osInfo = OsInfoRecord{};
    std::snprintf(host.osInfo.osType, sizeof host.osInfo.osType, "%s", c.type);
    auto client = MakeClient();
    HostRequest request;
    Selection out;
    EXPECT_EQ(Select(*client, request, out), 0);
    EXPECT_EQ(Ids(out.candidates), std::vector<std::string>{c.offered});
  }
}

TEST_F(ApplicationSelectionTest, SignedDocumentOfAnotherProductIsRefusedAsMismatched) {
  constexpr char kOther[] = "com.vorn.other";
  // Product B's document, signed as every document is, is served for A.
  const std::string otherDocument =
      Document(OfferAll({"b"}), {R"("b": {"application": {"id": "com.vorn.other", "path": "b.bin",)"
                                 R"( "hash": "h-b", "format": 8, "version_id": 844424930131968}})"});
  PutMetadata(kOther, otherDocument);
  // Copies B's signed file byte for byte to A's path. The signature itself is valid, and only the
  // product inside it is wrong.
  test::WriteFileMakingFolders(site / ("repository/v1/" + kit::Metadata3Path(kProduct)),
                               test::ReadFile(site / ("repository/v1/" + kit::Metadata3Path(kOther))));
  // Where the client would keep A's metadata: under the peer's address and port, then the
  // repository path.
  const std::string cached = work / ("updfiles/127.0.0.1_" + std::to_string(peer.port()) +
                                     "/repository/v1/com/vorn/product/metadata3");
  {
    auto client = MakeClient();
    HostRequest request;
    Selection out;
    // A pre-existing candidate that must survive, which shows nothing is added to or cleared from
    // the output.
    out.candidates.push_back(ApplicationInfo{});
    EXPECT_EQ(Select(*client, request, out), UPD_ERR_SIGNATURE);
    EXPECT_EQ(out.candidates.size(), 1u) << "nothing is taken from it";
    EXPECT_TRUE(out.all.empty());
    EXPECT_FALSE(test::Exists(cached)) << "dropped as a document with a bad signature is";
  }
  // The same served as an additional product's or the licence application's
  // document offers nothing either.
  PutMetadata(kProduct, Document(OfferAll({}), {}));
  // B's document is now served for the additional product and licence application, while A's own
  // document is valid but empty.
  test::WriteFileMakingFolders(site / ("repository/v1/" + kit::Metadata3Path("com.vorn.tool")),
                               test::ReadFile(site / ("repository/v1/" + kit::Metadata3Path(kOther))));
  {
    auto client = MakeClient();
    HostRequest request;
    request.AddProduct("com.vorn.tool", 8, "1.0.0.0");
    request.SetEula("com.vorn.tool", "t");
    Selection out;
    // Nothing is found, with no product update taken from the mismatched document.
    EXPECT_EQ(Select(*client, request, out), 0x500C);
    EXPECT_TRUE(out.productUpdates.empty());
  }
  // The product's own document is taken.
  PutMetadata(kProduct, Document(OfferAll({"a"}), {App("a", 8, V4(3, 0, 0, 0))}));
  auto client = MakeClient();
  HostRequest request;
  Selection out;
  EXPECT_EQ(Select(*client, request, out), 0);
  EXPECT_EQ(Ids(out.candidates), std::vector<std::string>{"a"});
  // The accepted candidate's id is the product name from its own document.
  EXPECT_EQ(out.candidates[0].id, kProduct);
}

TEST_F(ApplicationSelectionTest, MachineVariablesOfTheFirstPass) {
  std::snprintf(params.language, sizeof params.language, "en-us");
  OsInfoRecord info{};
  std::snprintf(info.osEdition, sizeof info.osEdition, "server");
  std::snprintf(info.osBits, sizeof info.osBits, "64");
  PackageCondition condition;
  auto client = MakeClient();
  // The first pass gets the language with '-' turned into '_' and the region upper-cased, and
  // "other_linux" for an empty OS type. The edition and bits are copied, and the package system is
  // set to an empty string. base and os.version are set to JSON null.
  client->SetMachineVariables(condition, "D-42", info);
  // Reads the first element of a variable, giving "null" for a JSON null and "?" as the fallback.
  auto text = [&](const char* name) {
    const CJsonValue value = condition.GetValue(name).At(0);
    return value.IsNull() ? std::string("null") : std::string(value.AsString("?").CStr("?"));
  };
  EXPECT_EQ(text("language"), "en_US");
  EXPECT_EQ(text("platform"), "x64");
  EXPECT_EQ(text("os.type"), "other_linux");
  EXPECT_EQ(text("os.edition"), "server");
  EXPECT_EQ(text("os.bits"), "64");
  EXPECT_EQ(text("os.package_system"), "");
  EXPECT_EQ(text("deal_id"), "D-42");
  EXPECT_EQ(text("base"), "null");
  EXPECT_EQ(text("os.version"), "null");

  PackageCondition without;
  // With no deal id the key is left out entirely rather than set to null, and the tree treats
  // those two cases differently.
  client->SetMachineVariables(without, nullptr, info);
  EXPECT_FALSE(without.HasKey("deal_id"));
}

TEST_F(ApplicationSelectionTest, PassesKeepOnlyPackagesNewerThanTheInstalledProduct) {
  // Installed product 2.0.0.0, running application 1.0.0.0.
  std::snprintf(handle.appVersion, sizeof handle.appVersion, "1.0.0.0");
  // A level-1 update that applies from base 0.
  const std::string level = R"(, "update": {"base": [{"from": 0}], "level": 1})";
  // "base" below 2.0.0.0 is only seen in pass 3 (and as null in pass 1).
  const std::string tree = R"({"var": "base", "cases": [
      {"lt": )" + std::to_string(V4(2, 0, 0, 0)) + R"(, "file": [{"reference": "i-between"}, {"reference": "i-newer"}]},
      {"file": [{"reference": "u-nolevel"}, {"reference": "u-equal"}, {"reference": "u-ok"}]}]})";
  PutMetadata(kProduct,
              Document(tree, {App("i-between", 8, V4(1, 5, 0, 0)), App("i-newer", 8, V4(3, 0, 0, 0)),
                              App("u-nolevel", 9, V4(3, 0, 0, 0), R"(, "update": {"base": []})"),
                              App("u-equal", 9, V4(2, 0, 0, 0), level),
                              App("u-ok", 9, V4(2, 1, 0, 0), level)}));
  auto client = MakeClient();
  HostRequest request;
  Selection out;
  EXPECT_EQ(Select(*client, request, out), 0);
  // Pass 2 gives the update package, pass 3 the installer newer than 2.0.0.0.
  EXPECT_EQ(Ids(out.candidates), (std::vector<std::string>{"u-ok", "i-newer"}));
  // Pass 1 (no base) offers everything.
  EXPECT_EQ(out.all.size(), 5u);
}

TEST_F(ApplicationSelectionTest, WithoutHostAnswersNoDealIdAndNoOsVersionFromPassTwoOn) {
  // Null matches every case and also takes "else"; a missing variable takes only "else".
  const std::string tree = R"({"var": "deal_id", "cases": [
      {"ne": "zzz", "file": [{"reference": "with-deal"}]}],
      "else": {"switch": {"var": "os.version", "cases": [
          {"ge": 0, "file": [{"reference": "with-os"}]}],
          "else": {"file": [{"reference": "without-os"}]}}}})";
  // Without host answers pass 2 has neither variable, so both switches fall to "else" and give
  // "without-os". A null os.version in pass 1 also satisfies "ge": 0.
  PutMetadata(kProduct, Document(tree, {App("with-deal", 8, V4(3, 0, 0, 0)),
                                        App("with-os", 8, V4(3, 0, 0, 0)),
                                        App("without-os", 8, V4(3, 0, 0, 0))}));
  {
    auto client = MakeClient();
    HostRequest request;
    Selection out;
    EXPECT_EQ(Select(*client, request, out), 0);
    EXPECT_EQ(Ids(out.candidates), std::vector<std::string>{"without-os"});
    // Pass 1 saw "os.version" null, which matches both ways.
    EXPECT_EQ(Ids(out.all), (std::vector<std::string>{"with-os", "without-os"}));
  }
  // Once the host gives a deal id, "D-42" is not "zzz", so the first case wins and the os.version
  // switch is never reached.
  host.answerDealId = true;
  host.dealId = "D-42";
  host.answerOsInfo = true;
  host.osInfo.osVersion = 10;
  {
    auto client = MakeClient();
    HostRequest request;
    Selection out;
    EXPECT_EQ(Select(*client, request, out), 0);
    EXPECT_EQ(Ids(out.candidates), std::vector<std::string>{"with-deal"});
  }
}

TEST_F(ApplicationSelectionTest, MissingMetadataStillRunsTheOtherSelections) {
  // The product's own metadata is missing, yet the other product's and the licence application's
  // documents must still be fetched.
  FailPath("com/vorn/product/metadata3", 404);
  PutMetadata("com.vorn.other", Document(OfferAll({"o"}), {App("o", 8, V4(1, 0, 0, 0))}));
  PutMetadata("com.vorn.eula", Document(OfferAll({"c"}), {Collection("c", "1.0.0", R"(["t"])")}));
  auto client = MakeClient();
  HostRequest request;
  request.AddProduct("com.vorn.other", 8, "1.0.0.0");  // nothing newer
  request.SetEula("com.vorn.eula", "other-tag");      // no collection of that tag
  Selection out;
  // Three pre-filled entries, which the run clears even though it ends in 0x500C.
  out.all.resize(3);
  EXPECT_EQ(Select(*client, request, out), 0x500C);
  EXPECT_TRUE(out.all.empty());
  EXPECT_TRUE(out.candidates.empty());
  const std::vector<std::string> served = Served();
  // True when any line of the server's log mentions the path.
  auto asked = [&](const std::string& path) {
    for (const std::string& line : served) {
      if (line.find(path) != std::string::npos) return true;
    }
    return false;
  };
  EXPECT_TRUE(asked("/repository/v1/com/vorn/other/metadata3"));
  EXPECT_TRUE(asked("/repository/v1/com/vorn/eula/metadata3"));
}

TEST_F(ApplicationSelectionTest, ForgedProductMetadataChangesNoOutput) {
  kit::SignOptions updateSigner;
  updateSigner.signer = kit::Signer::kUpdate;  // the 31-character name, not the repository's
  // Signed by the update signer instead of the repository's, which is refused with 0x1101.
  PutMetadata(kProduct, Document(OfferAll({"a"}), {App("a", 8, V4(3, 0, 0, 0))}), updateSigner);
  auto client = MakeClient();
  HostRequest request;
  Selection out;
  // Every output is pre-filled so the expectations show that a refused document changes none of
  // them.
  out.candidates.resize(1);
  out.candidates[0].display_name = "kept";
  out.all.resize(2);
  out.policies.resize(1);
  out.eula[0].version_id = 5;
  EXPECT_EQ(Select(*client, request, out), 0x1101);
  EXPECT_EQ(Ids(out.candidates), std::vector<std::string>{"kept"});
  EXPECT_EQ(out.all.size(), 2u);
  EXPECT_EQ(out.policies.size(), 1u);
  EXPECT_EQ(out.eula[0].version_id, 5);
}

TEST_F(ApplicationSelectionTest, AdditionalProducts) {
  PutMetadata(kProduct, Document(OfferAll({}), {}));
  // Missing: left out. Present: the newest of its format above the installed
  // version, the first of two equal ones.
  FailPath("com/vorn/gone/metadata3", 404);
  PutMetadata("com.vorn.tool",
              Document(OfferAll({"t-a", "t-b", "t-c", "t-old", "t-other"}),
                       {App("t-a", 8, V4(1, 2, 0, 0)), App("t-b", 8, V4(1, 3, 0, 0)),
                        App("t-c", 8, V4(1, 3, 0, 0)), App("t-old", 8, V4(1, 0, 0, 0)),
                        App("t-other", 10, V4(9, 0, 0, 0))}));
  auto client = MakeClient();
  HostRequest request;
  request.AddProduct("com.vorn.gone", 8, "1.0.0.0");
  request.AddProduct("com.vorn.tool", 8, "1.1.0.0");
  Selection out;
  // Four stale entries, replaced by the single chosen update.
  out.productUpdates.resize(4);
  EXPECT_EQ(Select(*client, request, out), 0);
  EXPECT_EQ(Ids(out.productUpdates), std::vector<std::string>{"t-b"});
}

TEST_F(ApplicationSelectionTest, ListsWithoutStorageReadAsEmpty) {
  PutMetadata(kProduct, Document(OfferAll({}), {}));
  PutMetadata("com.vorn.eula", Document(OfferAll({"c"}), {Collection("c", "1.0.0", R"(["t"])")}));
  auto client = MakeClient();
  HostRequest request;
  request.SetEula("com.vorn.eula", "t");
  Selection out;
  // A vector that claims entries but has no storage is read as empty rather than dereferenced.
  ApiVector products{nullptr, 3, 3, nullptr};  // entries claimed, no storage
  ApiVector none{nullptr, 2, 2, nullptr};
  EXPECT_EQ(client->SelectApplicationPackages(products, none, request.eulaAppId, request.eulaTag,
                                              none, out.candidates, out.productUpdates, out.eula,
                                              out.all, out.policies),
            0);
  EXPECT_TRUE(out.productUpdates.empty());
  // Nothing accepted: the collection is newer than that.
  EXPECT_EQ(Ids({out.eula[0]}), std::vector<std::string>{"c"});
}

// Collections 1.2.0 (accepted), 1.3.0 and 1.4.0 tagged "t".
class EulaCollectionTest : public ApplicationSelectionTest {
 protected:
  EulaCollectionTest() {
    PutMetadata(kProduct, Document(OfferAll({}), {}));
    // "c14" lists "t" second and "c15x" lacks it, so a tag can sit anywhere in the list and a
    // higher version with another tag is skipped.
    PutMetadata("com.vorn.eula",
                Document(OfferAll({"c12", "c13", "c14", "c15x"}),
                         {Collection("c12", "1.2.0", R"(["t"])"),
                          Collection("c13", "1.3.0", R"(["t", "u"])"),
                          Collection("c14", "1.4.0", R"(["u", "t"])"),
                          Collection("c15x", "1.5.0", R"(["x"])")}));
  }
};

TEST_F(EulaCollectionTest, NewestNewerAndTheAcceptedOneWhenASlotIsNotCurrent) {
  struct Case {
    const char* what;
    std::vector<std::vector<std::string>> slots;  // tag, version, language
    bool reportsAccepted;
  };
  // Traced: eula[1] reports the accepted 1.2.0 collection only when some slot is not current. That
  // happens with a slot of another tag, an older version, or another language. A slot already at
  // 1.3.0 counts as current.
  const Case cases[] = {
      {"no slots", {}, false},
      {"a current slot", {{"t", "1.2.0", "en-US"}}, false},
      {"language compared loosely", {{"t", "1.2.0", "EN_us"}}, false},
      {"a newer document in the slot", {{"t", "1.3.0", "en_us"}}, false},
      {"another tag", {{"t", "1.2.0", "en-US"}, {"v", "1.2.0", "en-US"}}, true},
      {"an older version", {{"t", "1.1.0", "en-US"}}, true},
      {"another language", {{"t", "1.2.0", "de-DE"}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto client = MakeClient();
    HostRequest request;
    request.SetEula("com.vorn.eula", "t");
    request.AddAccepted("c-c12", "d-1", "t", "1.2.0");
    // An older acceptance, which is never reported back in eula[1].
    request.AddAccepted("c-old", "d-0", "t", "1.0.0");
    for (const auto& s : c.slots) request.AddSlot(s[0], s[1], s[2]);
    Selection out;
    EXPECT_EQ(Select(*client, request, out), 0);
    EXPECT_EQ(Ids({out.eula[0]}), std::vector<std::string>{"c14"});
    ASSERT_TRUE(out.eula[0].eula.has_value());
    EXPECT_EQ(out.eula[0].eula->version.value(), "1.4.0");
    EXPECT_EQ(out.eula[0].eula->hash, "c-c14");
    if (c.reportsAccepted) {
      EXPECT_EQ(Ids({out.eula[1]}), std::vector<std::string>{"c12"});
      EXPECT_NE(out.eula[1].version_id, 0);
    } else {
      EXPECT_EQ(out.eula[1].version_id, 0);
    }
  }
}

TEST_F(EulaCollectionTest, NothingOfTheTagAndNoEulaApplicationFindNothing) {
  auto client = MakeClient();
  HostRequest request;
  request.SetEula("", "t");
  Selection out;
  // Both licence slots start at 9 to show an unnamed licence application clears them.
  out.eula[0].version_id = 9;
  out.eula[1].version_id = 9;
  EXPECT_EQ(Select(*client, request, out), 0x500C);  // no licence application named
  EXPECT_EQ(out.eula[0].version_id, 0);
  EXPECT_EQ(out.eula[1].version_id, 0);

  // The slots are not reset here, and "T" does not match "t", so this call finds nothing as well.
  request.SetEula("com.vorn.eula", "T");  // tags compare byte for byte
  EXPECT_EQ(Select(*client, request, out), 0x500C);
}

TEST(AppRequestEntriesTest, StringsAndLanguages) {
  HostStrings strings;
  const ApiString shortText = strings.Make("abc");
  const ApiString longText = strings.Make(std::string(40, 'x') + "y");
  // The sign follows byte order, and a prefix sorts below the longer string.
  EXPECT_EQ(ApiStringCompare(shortText, "abc"), 0);
  EXPECT_LT(ApiStringCompare(shortText, "abd"), 0);
  EXPECT_GT(ApiStringCompare(shortText, "ab"), 0);
  EXPECT_LT(ApiStringCompare(shortText, "abcd"), 0);
  // A 41-character string compares equal too.
  EXPECT_EQ(ApiStringCompare(longText, (std::string(40, 'x') + "y").c_str()), 0);
  // Bytes compare as signed characters: 0xE9 sorts below 'a'.
  EXPECT_LT(ApiStringCompare(strings.Make("\xE9"), "a"), 0);
  // An empty string and a null pointer compare equal.
  EXPECT_EQ(ApiStringCompare(strings.Make(""), nullptr), 0);

  // Case and the choice of '-' or '_' are ignored, but a trailing space makes the codes differ.
  EXPECT_TRUE(LanguageCodesEqual("EN_us", "en-US"));
  EXPECT_FALSE(LanguageCodesEqual("en-US", "en-US "));
  EXPECT_FALSE(LanguageCodesEqual("de-DE", "en-US"));
}

}  // namespace
}  // namespace repotest
