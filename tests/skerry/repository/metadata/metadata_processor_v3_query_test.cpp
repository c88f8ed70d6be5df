// The metadata3 processor's queries: filters, EULA and dependency fetches, sync modes, versions.
#include <gtest/gtest.h>

#include <boost/lexical_cast.hpp>
#include <boost/make_shared.hpp>
#include <boost/thread/thread.hpp>

#include <algorithm>
#include <atomic>
#include <future>
#include <sstream>

#include "skerry/repository/metadata/product_info_builder.h"
#include "tests/skerry/repository/metadata/metadata_processor_v3_fixture.h"
#include "tests/support/peers/http_test_peer.h"

namespace {

using namespace test::v3;
using Orm::Common::Repository::v3::ParseVersionString;
namespace Keys = ConditionKeys;

// Error text that a scripted download throws; failure records and log lines are compared against
// it word for word.
const std::string kServerError = "GetFile: Server answered 500 [error code: 20010]";

// The first registered application carries the documents of these tests.
std::string AppId() { return AllIdentifiers().front(); }

// The repository folder of an application's files.
std::string AppFolderUrl(const std::string& id) {
  std::string folder = id;
  std::replace(folder.begin(), folder.end(), '.', '/');
  return "http://repo.test/v3/" + folder + "/";
}

// Takes the condition by value, sets one string attribute on the copy and returns it. This lets
// the case tables build a condition inline from `{}`, and N is deduced from the key's type.
template <uint32_t N>
CProductCondition With(CProductCondition condition, const Attributes::BasicKey<std::string, N>& key,
                       const std::string& value) {
  Attributes::SetAttribute(condition, key, value);
  return condition;
}

// Builds a condition that holds only an operating-system sub-condition. A null `version` leaves
// the version attribute unset, which the "without a version" case relies on; it is not the same as
// version 0.
CProductCondition WithOs(const std::string& type, const uint64_t* version) {
  CProductCondition::COperatingSystem os;
  Attributes::SetAttribute(os, Keys::kOsType, type);
  if (version != nullptr) Attributes::SetAttribute(os, Keys::kOsVersion, *version);
  CProductCondition condition;
  Attributes::SetAttribute(condition, Keys::kOs, os);
  return condition;
}

// "version/language" of each product, in result order.
std::vector<std::string> Shown(const ProductInfoList& products) {
  // Joins each product's version and language with "/", keeping the processor's order, so
  // comparisons check both which packages were selected and their sequence.
  std::vector<std::string> shown;
  for (const ProductInfoPtr& product : products) {
    shown.push_back(product->Get<std::string>(Slot::Version) + "/" +
                    product->Get<std::string>(Slot::Language));
  }
  return shown;
}

// For each version, each language.
std::vector<std::string> Each(const std::vector<std::string>& versions,
                              const std::vector<std::string>& languages) {
  // Versions form the outer loop and languages the inner one: `Each({"a","b"}, {"de","en"})` gives
  // a/de, a/en, b/de, b/en, which is the order the processor is expected to report for a language
  // list in the record's own order.
  std::vector<std::string> shown;
  for (const std::string& version : versions)
    for (const std::string& language : languages) shown.push_back(version + "/" + language);
  return shown;
}

// Concatenates `block` `times` times; zero gives an empty list. It models one selection per Linux
// package condition.
std::vector<std::string> Repeated(const std::vector<std::string>& block, size_t times) {
  std::vector<std::string> all;
  for (size_t i = 0; i < times; ++i) all.insert(all.end(), block.begin(), block.end());
  return all;
}

// `a` is taken by value so it can be extended and returned. Lookup inside this namespace finds
// this overload for expressions such as `Each(all, {"en"}) + Each(all, {"de"})`.
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Five packages of one application in German and English: versions, package
// formats (1 "msi", 18 "full.msi") and Linux requirements (types 4 and 5 are
// both "linux").
std::string FilterDocument() {
  // Each package below is listed in the order the expected lists use. The third has no extra
  // fields, so it has no package format and no OS requirement.
  const std::string id = AppId();
  const std::string languages = R"(["de", "en"])";
  return Document({
      Application(id, "7.1.0.0",
                  R"("format": 1, "dependencies": {"os": [{"type": 4, "version_from": 5}]})",
                  languages),
      Application(id, "7.1.0.1",
                  R"("format": 18, "dependencies": {"os": [{"type": 4, "version_from": 6}]})",
                  languages),
      Application(id, "7.1", "", languages),
      Application(id, "8.0",
                  R"("format": 1, "dependencies": {"os": [{"type": 4, "version_from": 9},
                                                          {"type": 5, "version_from": 9}]})",
                  languages),
      Application(id, "8.1",
                  R"("format": 1, "dependencies": {"os": [{"type": 4, "version_to": 4}]})",
                  languages),
  });
}

TEST(MetadataProcessorV3Query, FiltersOfTheCondition) {
  ProcessorUnderTest t;
  // Only the first application's document is scripted, so the fixture treats every other
  // registered identifier as absent.
  t.documents.Script(DocumentUrl(AppId()), {Content(FilterDocument())});
  t.processor->Synchronize(kRepository, "", 0);
  // Guards the cases below: if anything other than the filter document were held, every expected
  // list would be wrong.
  ASSERT_EQ(t.processor->GetKeys(), std::vector<std::string>{AppId()});

  // Document order. The expected lists rely on results following it within each language.
  const std::vector<std::string> all = {"7.1.0.0", "7.1.0.1", "7.1", "8.0", "8.1"};
  // Kept in a named variable because `WithOs` needs its address.
  const uint64_t five = 5;
  // "linux" stands for thirteen distributions: thirteen package conditions,
  // each selecting every package once.
  const size_t linuxConditions = 13;
  // One query: a label for the trace, the condition, and the expected "version/language" list in
  // order.
  struct Case {
    const char* what;
    CProductCondition condition;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"no condition: every package in the record's languages", {}, Each(all, {"de", "en"})},
      {"Language 'en,de': every package under en, then under de",
       With({}, Keys::kLanguage, "en,de"), Each(all, {"en"}) + Each(all, {"de"})},
      {"RequestedVersion '7.1' keeps 7.1.0.0 and 7.1, drops 7.1.0.1",
       With({}, Keys::kRequestedVersion, "7.1"), Each({"7.1.0.0", "7.1"}, {"de", "en"})},
      {"InstallationType 'msi' drops 'full.msi' and packages without a type",
       With({}, Keys::kInstallationType, "msi"), Each({"7.1.0.0", "8.0", "8.1"}, {"de", "en"})},
      {"InstallationType 'MSI' drops 'msi'", With({}, Keys::kInstallationType, "MSI"), {}},
      {"OS linux 5: minimum 6 and maximum 4 dropped; two linux requirements kept",
       WithOs("linux", &five),
       Repeated(Each({"7.1.0.0", "7.1", "8.0"}, {"de", "en"}), linuxConditions)},
      {"OS linux without a version keeps all", WithOs("linux", nullptr),
       Repeated(Each(all, {"de", "en"}), linuxConditions)},
      {"OS windows 5: linux requirements are not compared", WithOs("windows", &five),
       Each(all, {"de", "en"})},
      {"ProductID of the synchronised application", With({}, Keys::kProductId, AppId()),
       Each(all, {"de", "en"})},
      {"ProductID that no document carries: nothing",
       With({}, Keys::kProductId, "com.vorn.none"),
       {}},
  };
  // Every case queries the same synchronised processor with a fresh result list, so one case
  // cannot leak packages into the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ProductInfoList result;
    // `EXPECT_NO_THROW` lets a throwing case still reach the comparison below, where it shows as
    // an empty result.
    EXPECT_NO_THROW(t.processor->GetProductInfos(c.condition, result));
    EXPECT_EQ(Shown(result), c.expected);
  }
  // Empty results, as in the "MSI" and unknown-ProductID cases, must not be reported as errors.
  EXPECT_EQ(t.log.CountContaining("[error]"), 0u);
}

TEST(MetadataProcessorV3Query, QueriesAppendAndCountWhatTheResultHolds) {
  ProcessorUnderTest t;
  t.documents.Script(DocumentUrl(AppId()), {Content(Document({Application(AppId(), "1.0")}))});
  t.processor->Synchronize(kRepository, "", 0);
  ProductInfoList result;
  // The list is not cleared between the two queries, so the second query appends to the first
  // query's entry.
  t.processor->GetProductInfos({}, result);
  t.processor->GetProductInfos({}, result);
  EXPECT_EQ(Shown(result), (std::vector<std::string>{"1.0/en_US", "1.0/en_US"}));
  // Exactly one "Found 2" line is expected. The first query reports 1 and the second reports the
  // list's full size of 2, not just the one entry it added.
  EXPECT_EQ(t.log.Count("[info] CMetadataProcessorV3: Found 2 product infos for condition: \"\""),
            1u);
  // The EULA download count is logged once per query, so two queries give two lines.
  EXPECT_EQ(t.log.Count("[info] CMetadataProcessorV3: Number of eulas files downloaded is 0"), 2u);
}

TEST(MetadataProcessorV3Query, AVersionTextThatIsNoVersionFailsTheQuery) {
  ProcessorUnderTest t;
  t.documents.Script(DocumentUrl(AppId()), {Content(FilterDocument())});
  t.processor->Synchronize(kRepository, "", 0);
  ProductInfoList result;
  // "7.1.x" is not a version, so the parse error escapes `GetProductInfos` as
  // `boost::bad_lexical_cast` instead of being logged.
  EXPECT_THROW(t.processor->GetProductInfos(With({}, Keys::kRequestedVersion, "7.1.x"), result),
               boost::bad_lexical_cast);
  // The throw happens before anything is appended.
  EXPECT_TRUE(result.empty());
}

TEST(MetadataProcessorV3Query, AnUntranslatableConditionIsLoggedAndGivesNothing) {
  ProcessorUnderTest t;
  t.documents.Script(DocumentUrl(AppId()), {Content(FilterDocument())});
  t.processor->Synchronize(kRepository, "", 0);
  // The list is pre-filled so the test can prove the query neither clears nor appends. The
  // equality check compares the shared pointers, not copies.
  ProductInfoList result = {boost::make_shared<CProductInfo>()};
  const ProductInfoList before = result;
  // The platform value has no translation, so the condition is rejected with a logged error and no
  // exception.
  EXPECT_NO_THROW(t.processor->GetProductInfos(With({}, Keys::kPlatform, "sparc"), result));
  EXPECT_EQ(result, before);
  EXPECT_EQ(t.log.Count("[error] CMetadataProcessorV3: Condition is not valid because: Not valid "
                        "translation map from metadata1 to metadata3"),
            1u);
}

TEST(MetadataProcessorV3Query, AThreadInterruptionEndsTheQuery) {
  ProcessorUnderTest t;
  t.documents.Script(DocumentUrl(AppId()), {Content(FilterDocument())});
  t.processor->Synchronize(kRepository, "", 0);
  std::promise<void> asked;
  std::shared_future<void> askedSeen = asked.get_future().share();
  // Written by the worker thread and read after `join`, so it is atomic.
  std::atomic<int> outcome{0};  // 1 interrupted, 2 another exception, 3 returned
  boost::thread worker([&] {
    // `std::shared_future::wait` is not a Boost interruption point. The request made below
    // therefore stays pending until the query reaches one.
    askedSeen.wait();
    ProductInfoList result;
    try {
      t.processor->GetProductInfos({}, result);
      outcome = 3;
    } catch (const boost::thread_interrupted&) {
      // Interruption only counts as outcome 1 if the query appended nothing before it stopped.
      outcome = result.empty() ? 1 : 2;
    } catch (const std::exception&) {
      outcome = 2;
    }
  });
  // Interrupting before releasing the worker guarantees the request is already pending when
  // `GetProductInfos` starts.
  worker.interrupt();
  asked.set_value();
  worker.join();
  EXPECT_EQ(outcome.load(), 1);
}

// Two applications whose packages name EULA collections: the first
// application's two packages share one.
struct EulaRepository {
  // Requires at least two registered identifiers. Both packages of the first application name
  // "c1", so one manifest serves two packages.
  explicit EulaRepository(ProcessorUnderTest& t) {
    const std::vector<std::string> ids = AllIdentifiers();
    first = ids[0];
    second = ids[1];
    t.documents.Script(
        DocumentUrl(first),
        {Content(Document({Application(first, "1.0", R"("eula": "c1")"),
                           Application(first, "2.0", R"("eula": "c1")")},
                          R"("c1": {"collection": {"path": "eula/c1", "hash": "H1"}})"))});
    t.documents.Script(
        DocumentUrl(second),
        {Content(Document({Application(second, "3.0", R"("eula": "c2")")},
                          R"("c2": {"collection": {"path": "eula/c2", "hash": "H2"}})"))});
    // Manifest URLs are the collection path under the application folder plus "manifest.qmf", with
    // the first application's manifest listed first. Tests index into this order.
    manifests = {AppFolderUrl(first) + "eula/c1/manifest.qmf",
                 AppFolderUrl(second) + "eula/c2/manifest.qmf"};
    // An empty JSON object is enough for the manifest to count as fetched.
    for (const std::string& url : manifests) t.eulas.Script(url, {Content("{}")});
  }
  std::string first;
  std::string second;
  std::vector<std::string> manifests;
};

TEST(MetadataProcessorV3Query, FullSyncQueryReadsEachManifestOnce) {
  ProcessorUnderTest t;
  EulaRepository repository(t);
  // Mode 1 makes the synchronisation itself run an unconditioned query. That query downloads the
  // manifests and then discards the products.
  t.processor->Synchronize(kRepository, "", 1);
  // Two manifests serve three packages: "c1" is fetched once even though two packages name it.
  EXPECT_EQ(t.eulas.calls.size(), 2u);
  for (const std::string& url : repository.manifests) EXPECT_EQ(t.eulas.CallsTo(url), 1u) << url;
  EXPECT_EQ(t.log.Count("[info] CMetadataProcessorV3 running full sync query"), 1u);
  EXPECT_EQ(t.log.Count("[info] CMetadataProcessorV3: Resulting product infos for condition: \"\" "
                        "were discarded."),
            1u);
  EXPECT_EQ(t.log.Count("[info] CMetadataProcessorV3: Number of eulas files downloaded is 2"), 1u);
  // Because the query's result is discarded, no "Found" line is logged.
  EXPECT_EQ(t.log.CountContaining("Found"), 0u);

  // The manifests stay in the cache for later queries.
  ProductInfoList result;
  t.processor->GetProductInfos({}, result);
  EXPECT_EQ(Shown(result), (std::vector<std::string>{"1.0/en_US", "2.0/en_US", "3.0/en_US"}));
  // The later query is served entirely from the manifests cached during synchronisation.
  EXPECT_EQ(t.eulas.calls.size(), 2u);
}

TEST(MetadataProcessorV3Query, ModeThreeSwitchesEulaDownloadsOff) {
  ProcessorUnderTest t;
  EulaRepository repository(t);
  // Mode 3 switches EULA downloads off for queries.
  t.processor->Synchronize(kRepository, "", 3);
  EXPECT_EQ(t.log.Count("[info] CMetadataProcessorV3 do not download any eula while do query"), 1u);
  ProductInfoList result;
  t.processor->GetProductInfos({}, result);
  // All three packages are still returned even without their EULA manifests.
  EXPECT_EQ(result.size(), 3u);
  EXPECT_TRUE(t.eulas.calls.empty());
  EXPECT_EQ(t.log.Count("[info] CMetadataProcessorV3: Number of eulas files downloaded is 0"), 1u);

  // For good: a later synchronisation in another mode does not switch them on.
  t.processor->Synchronize(kRepository, "", 1);
  EXPECT_TRUE(t.eulas.calls.empty());
}

TEST(MetadataProcessorV3Query, AEulaFileThatAlwaysFailsIsTriedFourTimes) {
  ProcessorUnderTest t;
  EulaRepository repository(t);
  const std::string failing = repository.manifests[0];
  // Every request for the first collection's manifest throws, while the second keeps its "{}"
  // answer.
  t.eulas.Script(failing, {Throws(kServerError)});
  t.processor->Synchronize(kRepository, "", 0);
  // Document synchronisation needed no pauses, so every wait counted later comes from the manifest
  // retries.
  ASSERT_EQ(t.waits, 0);

  ProductInfoList result;
  // Only the first application's two packages are queried. The second collection is never needed,
  // which keeps the call counts focused on the failing manifest.
  t.processor->GetProductInfos(With({}, Keys::kProductId, repository.first), result);
  // Both packages of the collection ask for it: a manifest that could not be
  // fetched is not cached as one without documents, and the second package
  // fails with the first one's reason instead of fetching it four times more.
  EXPECT_EQ(t.eulas.CallsTo(failing), 4u);
  // Four attempts are separated by three pauses.
  EXPECT_EQ(t.waits, 3);
  // The log line says "3 times" even though four requests are made; the text is matched exactly as
  // the processor writes it.
  EXPECT_EQ(t.log.Count("[error] CMetadataProcessorV3: Downloading file from " + failing +
                        " has failed 3 times."),
            1u);
  // The packages that need it are left out, and the failure is listed, so a
  // run can tell that its copy would lack their licences.
  EXPECT_EQ(Shown(result), std::vector<std::string>{});
  EXPECT_EQ(t.processor->GetSyncFailures(),
            (std::vector<Orm::Common::Repository::v3::SyncFailure>{{failing, kServerError}}));
  EXPECT_EQ(t.log.Count("[info] CMetadataProcessorV3: Number of eulas files downloaded is 0"), 1u);
}

TEST(MetadataProcessorV3Query, DependencyDocumentsAreFetchedOncePerSynchronisation) {
  ProcessorUnderTest t;
  const std::string id = AppId();
  // Neither identifier is registered, so each is fetched only as a dependency named by a package,
  // never during synchronisation.
  const std::string good = "com.vorn.eula.terms";
  const std::string bad = "com.vorn.eula.broken";
  t.documents.Script(
      DocumentUrl(id),
      {Content(Document(
          {Application(id, "1.0",
                       R"("dependencies": {"eula": {"package": {"name": ")" + good + R"("}}})"),
           Application(id, "2.0",
                       R"("dependencies": {"eula": {"package": {"name": ")" + bad + R"("}}})")}))});
  const std::string goodUrl = DocumentUrl(good);
  const std::string badUrl = DocumentUrl(bad);
  // The dependency document answers once with ETag "tag" and then "not modified". Its "path" of
  // "t" places the manifest at "t/manifest.qmf" under its own folder.
  t.documents.Script(goodUrl, {Content(Document({R"({"id": "com.vorn.eula.terms", "version": "4",
                                            "version_id": 4, "path": "t", "hash": "TH"})"}),
                                       "tag"),
                               NotModified()});
  // Every request for the broken dependency throws.
  t.documents.Script(badUrl, {Throws(kServerError)});
  t.eulas.Script(AppFolderUrl(good) + "t/manifest.qmf", {Content("{}")});
  t.processor->Synchronize(kRepository, "", 0);
  // No retries happened during synchronisation; the three waits counted later all belong to the
  // broken dependency.
  ASSERT_EQ(t.waits, 0);

  ProductInfoList result;
  t.processor->GetProductInfos({}, result);
  EXPECT_EQ(t.documents.CallsTo(goodUrl), 1u);
  // Four attempts and three pauses, the same retry count as a failing EULA manifest.
  EXPECT_EQ(t.documents.CallsTo(badUrl), 4u);
  EXPECT_EQ(t.waits, 3);
  EXPECT_EQ(t.log.Count("[error] CMetadataProcessorV3: Downloading file from " + badUrl +
                        " has failed 3 times with: " + kServerError),
            1u);
  // Unlike a failed EULA collection, a failed dependency does not drop its package. Version 2.0 is
  // still returned, just without EULA data.
  ASSERT_EQ(Shown(result), (std::vector<std::string>{"1.0/en_US", "2.0/en_US"}));
  EXPECT_EQ(t.processor->GetSyncFailures(), (std::vector<Orm::Common::Repository::v3::SyncFailure>{{badUrl, kServerError}}));
  // The EULA package of the good document gives the first package its EULA facts.
  EXPECT_EQ(result[0]->Get<std::string>(Slot::EulaCollectionHash), "TH");
  EXPECT_FALSE(result[1]->Has(Slot::EulaCollectionHash));

  // Not asked again before the next synchronisation.
  t.processor->GetProductInfos({}, result);
  EXPECT_EQ(t.documents.CallsTo(goodUrl), 1u);
  EXPECT_EQ(t.documents.CallsTo(badUrl), 4u);
  EXPECT_EQ(result.size(), 4u);

  // After it, asked again: the good one with its ETag, and it is kept when unchanged.
  t.processor->Synchronize(kRepository, "", 0);
  result.clear();
  t.processor->GetProductInfos({}, result);
  std::vector<std::string> sentToGood;
  for (const auto& call : t.documents.calls)
    if (call.url == goodUrl) sentToGood.push_back(call.etag);
  // The first request sent no ETag and the second sent the stored "tag". The "not modified" answer
  // kept the earlier document, so the hash stays "TH".
  EXPECT_EQ(sentToGood, (std::vector<std::string>{"", "tag"}));
  // Four more failing attempts after the new synchronisation, for eight in total.
  EXPECT_EQ(t.documents.CallsTo(badUrl), 8u);
  // The manifest fetched by the first query stays cached across the synchronisation.
  EXPECT_EQ(t.eulas.calls.size(), 1u);
  ASSERT_EQ(result.size(), 2u);
  EXPECT_EQ(result[0]->Get<std::string>(Slot::EulaCollectionHash), "TH");
}

TEST(MetadataProcessorV3Query, UnchangedDocumentsKeepTheirSelector) {
  ProcessorUnderTest t;
  t.documents.Script(DocumentUrl(AppId()),
                     {Content(Document({Application(AppId(), "1.0")}), "e"), NotModified()});
  t.processor->Synchronize(kRepository, "", 0);
  t.processor->Synchronize(kRepository, "", 0);
  // Each synchronisation asks every registered identifier once, so the total is twice the registry
  // size.
  EXPECT_EQ(t.documents.calls.size(), 2 * AllIdentifiers().size());
  ProductInfoList result;
  t.processor->GetProductInfos({}, result);
  EXPECT_EQ(Shown(result), std::vector<std::string>{"1.0/en_US"});
  // The content check ran only for the first answer. The "not modified" answer kept the stored
  // document without checking it again.
  EXPECT_EQ(t.content.calls, 1);
}

TEST(MetadataProcessorV3Query, TheDownloadClientCarriesTheUserAgentAndSpreadControl) {
  test::HttpTestPeer peer;
  const std::string body = Document({Application(AppId(), "1.0")});
  peer.SetDefault(test::AnswerOnce(test::HttpAnswer(200, {}, body)));
  const std::string served = "http://127.0.0.1:" + std::to_string(peer.port()) + "/doc";
  // Fetches every document from the local peer with the processor's own client.
  auto download = [&](Orm::Common::Library::GetFile::IGetFile& client, const std::string& url,
                      std::string&, std::string& content,
                      std::map<std::string, std::string>& headers) {
    // Any URL other than the application's document throws a "not found" text, so those
    // identifiers count as absent and never reach the peer.
    if (url != DocumentUrl(AppId())) throw std::runtime_error(NotFound(url));
    // Points the processor's own client at the local peer, so the request carries the headers that
    // client adds.
    client.SetUrl(served, "");
    std::ostringstream out;
    // The returned flag tells the processor whether new content arrived; it is passed through
    // unchanged.
    const bool fresh = client.DownloadToStream(out, headers);
    content = out.str();
    return fresh;
  };
  ContentCheck content;
  // Built directly rather than through the fixture, so the product name, version and spread
  // control set below reach the client the download callable receives.
  CMetadataProcessorV3 processor(download, nullptr, content.Callable(), kRepository, false);
  processor.SetProductName("Skerry");
  processor.SetProductVersion("9.8.7");
  processor.SetSpreadControl(true);
  processor.Synchronize(kRepository, "", 0);
  ASSERT_EQ(processor.GetKeys(), std::vector<std::string>{AppId()});

  const std::vector<std::string> requests = peer.Requests();
  // Exactly one request: only the application's document reaches the peer.
  ASSERT_EQ(requests.size(), 1u);
  const std::string& request = requests[0];
  const size_t agent = request.find("User-Agent: ");
  ASSERT_NE(agent, std::string::npos) << request;
  // Cuts out the User-Agent line up to its CRLF, so the two checks below cannot match text in
  // other headers.
  const std::string agentLine = request.substr(agent, request.find("\r\n", agent) - agent);
  EXPECT_NE(agentLine.find("Skerry"), std::string::npos) << agentLine;
  EXPECT_NE(agentLine.find("9.8.7"), std::string::npos) << agentLine;
  // Spread control enabled gives the header value "yes".
  EXPECT_NE(request.find("Vorn-Spread-Control: yes"), std::string::npos) << request;
}

TEST(ParseVersionString, PiecesAndTheirSpill) {
  struct Case {
    const char* text;
    uint64_t value;
  };
  const Case cases[] = {
      {"1.2.3", (1ull << 48) | (2ull << 32) | (3ull << 16)},
      {"7.1", (7ull << 48) | (1ull << 32)},
      {"7.1.0.0", (7ull << 48) | (1ull << 32)},
      {"1.2.3.4.5", (1ull << 48) | (2ull << 32) | (3ull << 16) | 4},
      {"+1", 1ull << 48},
      // A piece above 65535 spills into the piece before it.
      {"0.0.65536", 1ull << 32},
      {"0.0.0.65537", 65537},
      // A negative piece sets every bit above it.
      {"0.0.0.-1", ~0ull},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseVersionString(c.text), c.value) << c.text;

  // Pieces that are no signed decimal number.
  for (const char* bad :
       {"", "7.1.x", "1..2", "1.2.", " 1", "1 ", "0x10", "1.99999999999999999999"})
    EXPECT_THROW(ParseVersionString(bad), boost::bad_lexical_cast) << bad;
}

}  // namespace
