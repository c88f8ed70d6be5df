// Licence documents and changelog: acceptance levels, the document to show, the document download from the collection's manifest, and the changelog URL.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "tests/updater/repository/client_fixture.h"

namespace repotest {
namespace {

// This is where the client finds the manifest of collection c1: the application's folder, then the
// collection's path "eula/c1", then manifest.qmf.
constexpr char kManifestPath[] = "com/vorn/product/eula/c1/manifest.qmf";

// A manifest member: {"document": {...}}.
std::string Entry(int type, int format, const std::string& languages, const std::string& path,
                  const std::string& hash, const std::string& date = "") {
  // `languages` is inserted as raw JSON, so the caller passes an array text. Empty path, hash or
  // date members are left out, so entries can lack them.
  std::string text = R"({"document": {"type": )" + std::to_string(type) + R"(, "format": )" +
                     std::to_string(format) + R"(, "language": )" + languages;
  if (!path.empty()) text += R"(, "path": ")" + path + "\"";
  if (!hash.empty()) text += R"(, "hash": ")" + hash + "\"";
  if (!date.empty()) text += R"(, "effective_date": ")" + date + "\"";
  return text + "}}";
}

std::string Manifest(const std::vector<std::string>& entries) {
  std::string text = "[";
  // A separator is added only once text holds more than the opening "[". Two entries give "[e1,
  // e2]", and none gives "[]".
  for (const std::string& e : entries) text += (text.size() > 1 ? ", " : "") + e;
  return text + "]";
}

class EulaDocumentsTest : public RepositoryClientBench {
 protected:
  // The tags are listed out of order ("b" before "a") so DocumentToShow can check that the
  // smallest tag is reported.
  EulaDocumentsTest() {
    application.id = "com.vorn.product";
    CollectionInfo eula;
    eula.id = "c1";
    eula.path = "eula/c1";
    eula.format = 322;
    eula.hash = "coll-hash";
    eula.version = "2.1.0";
    eula.tags = {"b", "a"};
    application.eula = eula;
  }

  struct Found {
    int result = -1;
    int level = -1;
    std::string tag, version, collectionHash, documentHash, url, date;
  };
  // result and level start at -1, so an output the client never writes stays visibly -1.
  Found FindEula(CRepositoryClient& client, HostRequest& request) {
    Found f;
    f.result = client.FindApplicationEula(application, request.Accepted(), f.tag, f.version,
                                          f.collectionHash, f.documentHash, f.url, f.date, &f.level);
    return f;
  }

  ApplicationInfo application;
};

// The table shows the ranking against collection 2.1.0 with tags a and b. Level 1 means the
// accepted version is at least as new. Level 3 means the same major with an older minor. Level 4
// means an older major, or no accepted entry for these tags. Tags match case-sensitively, and with
// several matches the lowest level wins.
TEST(EulaAcceptanceLevelTest, AgainstCollection210) {
  struct Case {
    const char* what;
    std::vector<std::vector<std::string>> accepted;  // tag, version
    int level;
  };
  const Case cases[] = {
      {"nothing accepted", {}, 4},
      {"same major, older minor", {{"a", "2.0.0"}}, 3},
      {"older major", {{"a", "1.9.9"}}, 4},
      {"same major and minor, older third part", {{"a", "2.1.0"}}, 1},
      {"older third part", {{"b", "2.1.0"}}, 1},
      {"two matching tags, the best counts", {{"a", "1.0.0"}, {"b", "2.1.0"}}, 1},
      {"newer", {{"a", "3.0.0"}}, 1},
      {"another tag is not looked at", {{"z", "9.9.9"}}, 4},
      {"tags compare exactly", {{"A", "9.9.9"}}, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HostRequest request;
    for (const auto& a : c.accepted) request.AddAccepted("ch", "dh", a[0], a[1]);
    EXPECT_EQ(CRepositoryClient::GetEulaAcceptanceLevel({"a", "b"}, "2.1.0", request.Accepted()),
              c.level);
  }
  // A matching major and minor with only the third part older gives level 2: 2.1.1 against 2.1.5.
  HostRequest request;
  request.AddAccepted("ch", "dh", "a", "2.1.1");
  EXPECT_EQ(CRepositoryClient::GetEulaAcceptanceLevel({"a"}, "2.1.5", request.Accepted()), 2);
}

// The fourth entry is expected. The first matches en-US but is passed over. The second has another
// language. The third matches by language ("EN_us" against en-US) but its hash is the already
// accepted document's. The fifth comes later. Level 3 comes from the accepted a 2.0.0 against
// 2.1.0.
TEST_F(EulaDocumentsTest, DocumentToShow) {
  PutFile(kManifestPath,
          Manifest({Entry(15, 200, R"(["en-US"])", "wrong-format.txt", "d0"),
                    Entry(0, 136, R"(["de-DE"])", "german.txt", "d1"),
                    Entry(0, 136, R"(["xx", "EN_us"])", "accepted.txt", "d-accepted"),
                    Entry(0, 129, R"(["en-us"])", "eula.txt", "d-new", "2026-01-01"),
                    Entry(0, 136, R"(["en-US"])", "later.txt", "d-later")}));
  auto client = MakeClient();
  HostRequest request;
  request.AddAccepted("other", "d-accepted", "a", "2.0.0");
  const Found f = FindEula(*client, request);
  EXPECT_EQ(f.result, 1);
  EXPECT_EQ(f.level, 3);
  EXPECT_EQ(f.tag, "a");  // the smallest of "b" and "a"
  EXPECT_EQ(f.version, "2.1.0");
  EXPECT_EQ(f.collectionHash, "coll-hash");
  EXPECT_EQ(f.documentHash, "d-new");
  EXPECT_EQ(f.date, "2026-01-01");
  EXPECT_EQ(f.url, BaseUrl() + "com/vorn/product/eula/c1/eula.txt");
}

// In every case FindApplicationEula returns 0 and no URL. The level is -1 where the client never
// writes it, which happens when there is no usable licence collection.
TEST_F(EulaDocumentsTest, NothingToShow) {
  PutFile(kManifestPath, Manifest({Entry(15, 136, R"(["en-US"])", "", "d-nopath")}));
  struct Case {
    const char* what;
    std::function<void(ApplicationInfo&, HostRequest&)> change;
    int level;  // -1: not written
  };
  const Case cases[] = {
      {"the only match has no path", [](ApplicationInfo&, HostRequest&) {}, 4},
      {"a collection without version",
       [](ApplicationInfo& a, HostRequest& r) {
         a.eula->version.reset();
         r.AddAccepted("x", "y", "b", "0.0.1");
       },
       1},
      {"the collection is accepted",
       [](ApplicationInfo&, HostRequest& r) { r.AddAccepted("coll-hash", "y", "z", "1.0.0"); }, 4},
      {"no licence collection", [](ApplicationInfo& a, HostRequest&) { a.eula.reset(); }, -1},
      {"not a licence collection", [](ApplicationInfo& a, HostRequest&) { a.eula->format = 321; }, -1},
      {"no folder", [](ApplicationInfo& a, HostRequest&) { a.eula->path.clear(); }, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The changes alter the fixture's application, so it is saved here and restored after each
    // case.
    ApplicationInfo saved = application;
    HostRequest request;
    c.change(application, request);
    auto client = MakeClient();
    const Found f = FindEula(*client, request);
    EXPECT_EQ(f.result, 0);
    EXPECT_EQ(f.level, c.level);
    EXPECT_TRUE(f.url.empty());
    application = saved;
  }
  auto client = MakeClient();
  // With only a pathless entry in the manifest, the download gives 0x2301 and creates no file.
  EXPECT_EQ(client->DownloadEula(application, 136, (work / "doc").c_str()), 0x2301);
  EXPECT_FALSE(test::Exists(work / "doc"));
}

// The type-14 entry and the "de" entry are passed over. The third entry matches through "EN_us",
// so its path and hash h2 are used, and the fourth is never reached.
TEST_F(EulaDocumentsTest, DownloadTakesTheFirstLicenceDocumentOfTheFormatAndLanguage) {
  PutFile(kManifestPath,
          Manifest({Entry(14, 136, R"(["en-US"])", "not-a-licence.txt", "h0"),
                    Entry(15, 136, R"(["de"])", "german.txt", "h1"),
                    Entry(15, 136, R"(["fr", "EN_us"])", "docs/licence.txt", "h2"),
                    Entry(15, 136, R"(["en-US"])", "second.txt", "h3")}));
  PutFile("com/vorn/product/eula/c1/docs/licence.txt", "licence text");
  // A partial copy under the document's cache key is continued.
  test::WriteFile(work / "partial", "lic");
  // The cache key is "eula-" plus the document hash. The stored 3 bytes "lic" make the client ask
  // for "Range: bytes=3-" and append the rest, "ence text", to get the full document.
  ASSERT_EQ(manager.Cache().Store("eula-h2", (work / "partial").c_str(), nullptr), 0);
  auto client = MakeClient();
  const std::string target = work / "licence.txt";
  EXPECT_EQ(client->DownloadEula(application, 136, target.c_str()), 0);
  EXPECT_EQ(test::ReadFile(target), "licence text");
  const std::vector<std::string> requests = Requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().rfind("GET /repository/v1/com/vorn/product/eula/c1/docs/licence.txt ", 0),
            0u)
      << requests.back();
  EXPECT_NE(requests.back().find("Range: bytes=3-"), std::string::npos);
  EXPECT_EQ(manager.Flags() & kManagerReportStart, 0u);

  // No type-15 entry of format 129 exists, so the result is the same 0x2301 as when there is
  // nothing to show.
  EXPECT_EQ(client->DownloadEula(application, 129, target.c_str()), 0x2301);
}

// Faults accumulate: the 503 on gone.txt stays in place, but once the manifest answers 404 the
// client fails first with 0x2103.
TEST_F(EulaDocumentsTest, DownloadFailures) {
  PutFile(kManifestPath, Manifest({Entry(15, 136, R"(["en-US"])", "gone.txt", "")}));
  FailPath("com/vorn/product/eula/c1/gone.txt", 503);
  auto client = MakeClient();
  EXPECT_EQ(client->DownloadEula(application, 136, (work / "t").c_str()), 0x500C);

  FailPath(kManifestPath, 404);
  EXPECT_EQ(client->DownloadEula(application, 136, (work / "t").c_str()), 0x2103);
  int level = 0;
  std::string s[6];
  // A manifest that cannot be fetched is a failure of its own, never
  // "nothing to show"; the level is known before the manifest is asked for.
  EXPECT_EQ(client->FindApplicationEula(application, HostRequest().Accepted(), s[0], s[1], s[2],
                                        s[3], s[4], s[5], &level),
            0x2103);
  EXPECT_EQ(level, 4);
}

// A file: URL in the manifest gives 0x1203, and the existing target keeps its contents.
TEST_F(EulaDocumentsTest, ALocalFileNamedByTheManifestIsNeverRead) {
  PutFile(kManifestPath,
          Manifest({Entry(15, 136, R"(["en-US"])", "file:///etc/hostname", "h")}));
  auto client = MakeClient();
  const std::string target = work / "licence.txt";
  test::WriteFile(target, "before");
  EXPECT_EQ(client->DownloadEula(application, 136, target.c_str()), 0x1203);
  EXPECT_EQ(test::ReadFile(target), "before");
}

// No changelog gives an empty URL. A relative path is placed below the base URL and the
// application's folder. A "//" path takes the http scheme, and a full https URL is kept as it is.
TEST_F(EulaDocumentsTest, ChangelogUrl) {
  auto client = MakeClient();
  EXPECT_EQ(client->GetChangelogUrl(application), "");
  DocumentInfo changelog;
  changelog.path = "notes/changes.txt";
  application.changelog = changelog;
  EXPECT_EQ(client->GetChangelogUrl(application), BaseUrl() + "com/vorn/product/notes/changes.txt");
  application.changelog->path = "//host/c.txt";
  EXPECT_EQ(client->GetChangelogUrl(application), "http://host/c.txt");
  application.changelog->path = "https://host/c.txt";
  EXPECT_EQ(client->GetChangelogUrl(application), "https://host/c.txt");
}

}  // namespace
}  // namespace repotest
