// The metadata3 processor's synchronisation: absent and failing documents, retries, hosts, ETags.
#include <gtest/gtest.h>

#include <boost/thread/thread.hpp>

#include <atomic>
#include <future>

#include "tests/skerry/repository/metadata/metadata_processor_v3_fixture.h"

namespace {

using namespace test::v3;
using Orm::Common::Repository::v3::SyncFailure;

// Error texts that scripted downloads throw. Expected failure reasons and exception messages are
// compared with them word for word.
const std::string kConnect = "GetFile: Cannot connect to host 'h' [error code: 20003]";
const std::string kHostMissing = "GetFile: Host 'repo.invalid' not found [error code: 20002]";
const std::string kServerError = "GetFile: Server answered 500 [error code: 20010]";
// Part of the info line logged for each document the repository does not have.
const char* const kAbsentLine = "is not synchronized (not exist in repository)";

// The smallest valid document: one application at version 1.0.
std::string DocumentFor(const std::string& id) { return Document({Application(id, "1.0")}); }

// One scenario of a full synchronisation. Any identifier not listed in `script` answers as absent.
struct SyncCase {
  const char* what;
  std::map<std::string, std::vector<Answer>> script;  // by identifier; others are absent
  std::map<std::string, size_t> calls;                // by identifier
  size_t otherCalls;                                  // calls of every other identifier
  // Expected number of pauses between retries.
  int waits;
  std::vector<std::string> keys;
  // Expected value of `IsNotSynchronized`. In these cases it is false exactly when the last
  // identifier's document was stored.
  bool notSynchronized;
  std::vector<std::string> failed;  // identifiers listed as failures, in order
  std::string failureReason;        // the reason of each of them
  // Expected count of absent-document info lines. These are also the only info lines carrying the
  // processor's prefix.
  size_t absentLines;
  std::string thrown;  // text of the RepositoryException; empty when none
};

TEST(MetadataProcessorV3Sync, OutcomesOfOneSynchronisation) {
  const std::vector<std::string> ids = AllIdentifiers();
  const std::string first = ids.front();
  const std::string second = ids[1];
  // Requires at least eleven registered identifiers.
  const std::string mid = ids[10];
  const std::string last = ids.back();
  const size_t n = ids.size();
  const std::string kUnreadable = "the document is not JSON or nests deeper than 500 levels";
  const std::string previousCode =
      "GetFile: Object '" + DocumentUrl(mid) + "' not found [error code: 20011, previous: 20008]";

  // A failing document is asked twice with one pause in between, listed as a failure, and not
  // counted as absent. With n identifiers, one failure plus one stored document leaves n-2 absent
  // lines. A missing host stops everything: later identifiers get no calls, no absent lines are
  // logged, and the exception escapes.
  const SyncCase cases[] = {
      {"no document at all: each absent once, quietly", {}, {}, 1, 0, {}, true, {}, "", n, ""},
      {"only the last present: synchronised",
       {{last, {Content(DocumentFor(last))}}},
       {},
       1,
       0,
       {last},
       false,
       {},
       "",
       n - 1,
       ""},
      {"the last absent after a present one: not synchronised",
       {{first, {Content(DocumentFor(first))}}},
       {},
       1,
       0,
       {first},
       true,
       {},
       "",
       n - 1,
       ""},
      {"a connection failure, then content: stored after one pause",
       {{mid, {Throws(kConnect), Content(DocumentFor(mid))}}},
       {{mid, 2}},
       1,
       1,
       {mid},
       true,
       {},
       "",
       n - 1,
       ""},
      {"not found with a previous code is a failure, retried once",
       {{mid, {Throws(previousCode)}}},
       {{mid, 2}},
       1,
       1,
       {},
       true,
       {mid},
       previousCode,
       n - 1,
       ""},
      {"not found with text after the bracket is a failure",
       {{mid, {Throws(NotFound(DocumentUrl(mid)) + " ")}}},
       {{mid, 2}},
       1,
       1,
       {},
       true,
       {mid},
       NotFound(DocumentUrl(mid)) + " ",
       n - 1,
       ""},
      {"a server error twice: listed, the others still stored",
       {{mid, {Throws(kServerError)}}, {last, {Content(DocumentFor(last))}}},
       {{mid, 2}},
       1,
       1,
       {last},
       false,
       {mid},
       kServerError,
       n - 2,
       ""},
      {"content that fails its check twice: listed, the others still stored",
       {{mid, {Content("BAD document")}}, {last, {Content(DocumentFor(last))}}},
       {{mid, 2}},
       1,
       1,
       {last},
       false,
       {mid},
       "Signature check failed",
       n - 2,
       ""},
      // A document that cannot be read would select nothing: it fails like a bad signature.
      {"a document nested past the parser twice: listed, the others still stored",
       {{mid, {Content(std::string(100000, '['))}}, {last, {Content(DocumentFor(last))}}},
       {{mid, 2}},
       1,
       1,
       {last},
       false,
       {mid},
       kUnreadable,
       n - 2,
       ""},
      {"a document that is not JSON, then a good one: stored after one pause",
       {{mid, {Content("{\"manifest\": "), Content(DocumentFor(mid))}}},
       {{mid, 2}},
       1,
       1,
       {mid},
       true,
       {},
       "",
       n - 1,
       ""},
      {"host not found on the first document: nothing else asked",
       {{first, {Throws(kHostMissing)}}},
       {{first, 1}},
       0,
       0,
       {},
       true,
       {},
       "",
       0,
       kHostMissing},
      {"host not found after a stored document",
       {{first, {Content(DocumentFor(first))}}, {second, {Throws(kHostMissing)}}},
       {{first, 1}, {second, 1}},
       0,
       0,
       {first},
       true,
       {},
       "",
       0,
       kHostMissing},
  };

  for (const SyncCase& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh processor per case, so scripts, call records, waits and log lines do not carry over.
    ProcessorUnderTest t;
    for (const auto& [id, answers] : c.script) t.documents.Script(DocumentUrl(id), answers);

    std::string thrown;
    try {
      // Documents are still looked up under the repository given at construction, as the call
      // counts expect. The URL passed here only appears in the "Synchronizing repository" line.
      t.processor->Synchronize("http://shown.test/", "http://shown.test/info.meta", 0);
    } catch (const RepositoryException& e) {
      // Every exception these cases expect carries code 0.
      EXPECT_EQ(e.GetCode(), 0);
      thrown = e.what();
    }
    EXPECT_EQ(thrown, c.thrown);

    // Identifiers without an explicit count must have been asked exactly `otherCalls` times.
    for (const std::string& id : ids) {
      const auto expected = c.calls.find(id);
      EXPECT_EQ(t.documents.CallsTo(DocumentUrl(id)),
                expected == c.calls.end() ? c.otherCalls : expected->second)
          << id;
    }
    EXPECT_EQ(t.waits, c.waits);
    EXPECT_EQ(t.processor->GetKeys(), c.keys);
    EXPECT_EQ(t.processor->IsNotSynchronized(), c.notSynchronized);

    std::vector<SyncFailure> failures;
    // All failures in a case share one reason, and `GetSyncFailures` must list them in the order
    // of `c.failed`.
    for (const std::string& id : c.failed) failures.push_back({DocumentUrl(id), c.failureReason});
    EXPECT_EQ(t.processor->GetSyncFailures(), failures);
    for (const std::string& id : c.failed) {
      EXPECT_EQ(t.log.Count("[error] CMetadataProcessorV3: " + DocumentUrl(id) +
                            " is not synchronized: " + c.failureReason),
                1u);
    }
    EXPECT_EQ(t.log.CountContaining(kAbsentLine), c.absentLines);
    EXPECT_EQ(t.log.CountContaining("[info] CMetadataProcessorV3: "), c.absentLines);
    EXPECT_EQ(t.log.Count("[info] Synchronizing repository with url 'http://shown.test/'"), 1u);
  }
}

TEST(MetadataProcessorV3Sync, AnAbsentDocumentIsLoggedAtInfoWithItsUrl) {
  ProcessorUnderTest t;
  // No document is scripted, so every identifier is absent.
  t.processor->Synchronize(kRepository, "", 0);
  const std::string id = AllIdentifiers().front();
  EXPECT_EQ(t.log.Count("[info] CMetadataProcessorV3: " + DocumentUrl(id) +
                        " is not synchronized (not exist in repository)"),
            1u);
  // Absence is logged but not reported as a failure.
  EXPECT_TRUE(t.processor->GetSyncFailures().empty());
}

TEST(MetadataProcessorV3Sync, FailuresAreForgottenWhenTheNextSynchronisationStarts) {
  ProcessorUnderTest t;
  const std::string id = AllIdentifiers()[3];
  // The first synchronisation uses both server errors and fails; the content answer is left for
  // the next one.
  t.documents.Script(DocumentUrl(id),
                     {Throws(kServerError), Throws(kServerError), Content(DocumentFor(id))});
  t.processor->Synchronize(kRepository, "", 0);
  ASSERT_EQ(t.processor->GetSyncFailures().size(), 1u);
  t.processor->Synchronize(kRepository, "", 0);
  // The failure list is cleared at the start of each synchronisation, and the retry succeeded.
  EXPECT_TRUE(t.processor->GetSyncFailures().empty());
  EXPECT_EQ(t.processor->GetKeys(), std::vector<std::string>{id});
}

TEST(MetadataProcessorV3Sync, TheRetryWaitsFiftyMilliseconds) {
  ProcessorUnderTest t;
  // The real wait replaces the fixture's, so the measured gap reflects an actual pause.
  t.processor->SetWaitFunction(Orm::Common::Repository::v3::InterruptibleWait);
  const std::string id = AllIdentifiers()[5];
  t.documents.Script(DocumentUrl(id), {Throws(kConnect), Content(DocumentFor(id))});
  t.processor->Synchronize(kRepository, "", 0);

  std::vector<ScriptedServer::Call> calls;
  for (const auto& call : t.documents.calls)
    if (call.url == DocumentUrl(id)) calls.push_back(call);
  ASSERT_EQ(calls.size(), 2u);
  // The two requests must be at least 50 ms apart.
  EXPECT_GE(calls[1].at - calls[0].at, std::chrono::milliseconds(50));
  EXPECT_EQ(t.processor->GetKeys(), std::vector<std::string>{id});
}

TEST(MetadataProcessorV3Sync, AThreadInterruptionDuringThePausePassesEveryHandler) {
  ProcessorUnderTest t;
  t.processor->SetWaitFunction(Orm::Common::Repository::v3::InterruptibleWait);
  std::promise<void> failing;
  std::promise<void> interrupted;
  std::shared_future<void> interruptedSeen = interrupted.get_future().share();
  // Replaces the fixture's download with one that blocks until the test has interrupted the
  // thread. A second call would make `set_value` throw and end as outcome 2.
  auto download = [&](Orm::Common::Library::GetFile::IGetFile&, const std::string&, std::string&,
                      std::string&, std::map<std::string, std::string>&) -> bool {
    // Fails once the test has asked this thread to stop, so the pause that
    // follows sees the request.
    failing.set_value();
    interruptedSeen.wait();
    throw std::runtime_error(kConnect);
  };
  CMetadataProcessorV3 processor(download, nullptr, t.content.Callable(), kRepository, false);

  std::atomic<int> outcome{0};  // 1 interrupted, 2 another exception, 3 returned
  boost::thread worker([&] {
    try {
      processor.Synchronize(kRepository, "", 0);
      outcome = 3;
    } catch (const boost::thread_interrupted&) {
      outcome = 1;
    } catch (const std::exception&) {
      outcome = 2;
    }
  });
  // Waits until the first download is in progress before sending the interruption.
  failing.get_future().wait();
  // The interruption is requested while the download is still blocked. The pause after the
  // connection error then observes it, and it must pass through the processor's own handlers.
  worker.interrupt();
  interrupted.set_value();
  worker.join();
  EXPECT_EQ(outcome.load(), 1);
}

TEST(MetadataProcessorV3Sync, StoredEtagsAreSentAndUnchangedDocumentsKept) {
  ProcessorUnderTest t;
  const std::vector<std::string> ids = AllIdentifiers();
  const std::string a = ids[0];
  const std::string b = ids[1];
  // The quotes are part of the ETag and must be sent back unchanged.
  t.documents.Script(DocumentUrl(a), {Content(DocumentFor(a), "\"ea1\""), NotModified()});
  t.documents.Script(DocumentUrl(b),
                     {Content(DocumentFor(b)), Content(DocumentFor(b), "eb2"), NotModified()});
  t.processor->Synchronize(kRepository, "", 0);
  // The very first request has no stored ETag to send.
  EXPECT_EQ(t.documents.calls[0].etag, "");
  // Cleared so that only the two later synchronisations are inspected.
  t.documents.calls.clear();

  t.processor->Synchronize(kRepository, "", 0);
  t.processor->Synchronize(kRepository, "", 0);
  std::vector<std::string> sentToA;
  std::vector<std::string> sentToB;
  for (const auto& call : t.documents.calls) {
    if (call.url == DocumentUrl(a)) sentToA.push_back(call.etag);
    if (call.url == DocumentUrl(b)) sentToB.push_back(call.etag);
  }
  EXPECT_EQ(sentToA, (std::vector<std::string>{"\"ea1\"", "\"ea1\""}));
  // No ETag from the server: the empty text is what is stored and sent.
  EXPECT_EQ(sentToB, (std::vector<std::string>{"", "eb2"}));
  EXPECT_EQ(t.processor->GetKeys(), (std::vector<std::string>{a, b}));
  // Three content checks: a's first answer, and b's first and second answers. The two "not
  // modified" answers are never checked.
  EXPECT_EQ(t.content.calls, 3);
}

TEST(MetadataProcessorV3Sync, AContentFailureAfterNewContentKeepsTheOldEtag) {
  ProcessorUnderTest t;
  const std::string id = AllIdentifiers()[7];
  // The second synchronisation gets two bad answers (the attempt and its retry), both carrying
  // ETag "new". The third gets valid content.
  t.documents.Script(DocumentUrl(id),
                     {Content(DocumentFor(id), "old"), Content("BAD one", "new"),
                      Content("BAD two", "new"), Content(DocumentFor(id), "newer")});
  t.processor->Synchronize(kRepository, "", 0);
  t.processor->Synchronize(kRepository, "", 0);
  // The document stays as it was, and is still held.
  EXPECT_EQ(t.processor->GetKeys(), std::vector<std::string>{id});
  ASSERT_EQ(t.processor->GetSyncFailures().size(), 1u);
  // The third synchronisation stores the "newer" content and clears the failure.
  t.processor->Synchronize(kRepository, "", 0);
  EXPECT_TRUE(t.processor->GetSyncFailures().empty());

  std::vector<std::string> sent;
  for (const auto& call : t.documents.calls)
    if (call.url == DocumentUrl(id)) sent.push_back(call.etag);
  // The first, the failing one and its retry, then the one after: never "new".
  EXPECT_EQ(sent, (std::vector<std::string>{"", "old", "old", "old"}));
}

TEST(MetadataProcessorV3Sync, AFailureDoesNotStoreWhatTheCallableLeftInTheEtag) {
  ProcessorUnderTest t;
  const std::string id = AllIdentifiers()[2];
  // The two server errors fill one synchronisation's attempt and retry. The final "not modified"
  // keeps the document stored from the first synchronisation.
  t.documents.Script(DocumentUrl(id), {Content(DocumentFor(id), "e1"), Throws(kServerError),
                                       Throws(kServerError), NotModified()});
  t.processor->Synchronize(kRepository, "", 0);
  t.processor->Synchronize(kRepository, "", 0);
  t.processor->Synchronize(kRepository, "", 0);
  std::vector<std::string> sent;
  for (const auto& call : t.documents.calls)
    if (call.url == DocumentUrl(id)) sent.push_back(call.etag);
  // Whatever the download callable wrote into its ETag argument before throwing is not stored:
  // "e1" is still sent afterwards.
  EXPECT_EQ(sent, (std::vector<std::string>{"", "e1", "e1", "e1"}));
  EXPECT_EQ(t.processor->GetKeys(), std::vector<std::string>{id});
}

TEST(MetadataProcessorV3Sync, ChosenApplicationsUseTheGivenBaseAndFailOnTheFirstAbsent) {
  ProcessorUnderTest t;
  // The doubled trailing slash is expected to collapse, since the scripted URLs are built from the
  // base without it.
  const std::string base = "http://other.test/repo//";
  // Identifiers need not be registered ones.
  t.documents.Script(DocumentUrl("a.one", "http://other.test/repo"),
                     {Content(DocumentFor("a.one"))});
  const std::string absent = DocumentUrl("b.two", "http://other.test/repo");
  try {
    // Identifiers are asked in the given order, and the first absent one throws, so "c.three" is
    // never requested.
    t.processor->SynchronizeUrls(base, "", {"a.one", "b.two", "c.three"}, 3);
    FAIL() << "no exception";
  } catch (const RepositoryException& e) {
    EXPECT_EQ(e.GetCode(), 0);
    EXPECT_EQ(std::string(e.what()), NotFound(absent));
  }
  EXPECT_EQ(t.documents.calls.size(), 2u);
  EXPECT_EQ(t.documents.CallsTo(absent), 1u);
  // The document stored before the failure is kept.
  EXPECT_EQ(t.processor->GetKeys(), std::vector<std::string>{"a.one"});
  EXPECT_EQ(t.log.Count("[info] CMetadataProcessorV3: " + absent +
                        " is not synchronized (not exist in repository)"),
            1u);
  // No line of its own.
  EXPECT_EQ(t.log.CountContaining("Synchronizing repository"), 0u);
}

TEST(MetadataProcessorV3Sync, ChosenApplicationsFailingTwiceFailTheSynchronisation) {
  ProcessorUnderTest t;
  const std::string url = DocumentUrl("a.one", "http://other.test");
  t.documents.Script(url, {Throws(kServerError)});
  // Unlike a full synchronisation, which lists the failure and continues, chosen applications that
  // fail both attempts throw.
  EXPECT_THROW(t.processor->SynchronizeUrls("http://other.test", "", {"a.one"}, 0),
               RepositoryException);
  EXPECT_EQ(t.documents.CallsTo(url), 2u);
  EXPECT_EQ(t.processor->GetSyncFailures(), (std::vector<SyncFailure>{{url, kServerError}}));

  ProcessorUnderTest hostless;
  hostless.documents.Script(url, {Throws(kHostMissing)});
  // A missing host stops after the first identifier, so "b.two" is never asked.
  EXPECT_THROW(hostless.processor->SynchronizeUrls("http://other.test", "", {"a.one", "b.two"}, 0),
               RepositoryException);
  EXPECT_EQ(hostless.documents.calls.size(), 1u);
}

TEST(MetadataProcessorV3Sync, NoChosenApplicationsIsAFullSynchronisation) {
  ProcessorUnderTest t;
  const std::string last = AllIdentifiers().back();
  t.documents.Script(DocumentUrl(last), {Content(DocumentFor(last))});
  t.processor->SynchronizeUrls("http://ignored.test/", "http://ignored.test/info.meta", {}, 0);
  // Every registered document, from the repository given at construction.
  EXPECT_EQ(t.documents.calls.size(), AllIdentifiers().size());
  // Every requested URL must start with the construction repository, whatever base the call
  // passed.
  for (const auto& call : t.documents.calls) EXPECT_EQ(call.url.rfind(kRepository, 0), 0u);
  EXPECT_EQ(t.log.Count("[info] Synchronizing repository with url 'http://ignored.test/'"), 1u);
  EXPECT_EQ(t.processor->GetKeys(), std::vector<std::string>{last});
  // The last registered identifier was stored, so the processor reports itself synchronised.
  EXPECT_FALSE(t.processor->IsNotSynchronized());
}

TEST(MetadataProcessorV3Sync, EmptyCallablesFailTheSynchronisation) {
  CMetadataProcessorV3 noDownload(nullptr, nullptr, nullptr, kRepository, false);
  // A no-op wait keeps the retry pauses from slowing the test.
  noDownload.SetWaitFunction([](std::chrono::milliseconds) {});
  // Every document fails twice and is skipped; nothing is stored.
  noDownload.Synchronize(kRepository, "", 0);
  EXPECT_TRUE(noDownload.GetKeys().empty());
  // One failure per registered identifier, and no exception, in contrast with chosen applications.
  EXPECT_EQ(noDownload.GetSyncFailures().size(), AllIdentifiers().size());
  EXPECT_TRUE(noDownload.IsNotSynchronized());
}

}  // namespace
