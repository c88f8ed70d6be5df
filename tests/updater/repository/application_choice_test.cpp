// Application choice and package download: the newest package of each kind, the package of a chosen version and severity, the package download with the host's size consent, and the digest check.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/crypto/hash/sha1.h"
#include "common/crypto/hash/sha2.h"
#include "tests/support/peers/http_test_peer.h"
#include "tests/support/package_source/download_package_source.h"
#include "tests/updater/repository/client_fixture.h"

namespace repotest {
namespace {

constexpr char kProduct[] = "com.vorn.product";

// Builds a record with only id and version_id set. The tests use it for pre-filled out-parameters,
// to see whether a call overwrites them, and for inputs to SelectNewestApplication.
ApplicationInfo Record(const std::string& id, int64_t versionId) {
  ApplicationInfo r;
  r.id = id;
  r.version_id = versionId;
  return r;
}

class ApplicationChoiceTest : public RepositoryClientBench {
 protected:
  ApplicationChoiceTest() { std::snprintf(params.baseVersion, sizeof params.baseVersion, "0.0.0.1"); }

  // Returns a JSON fragment that starts with a comma, to be appended inside an App record. For
  // example, Level(1) gives `, "update": {"base": [], "level": 1}`, which marks the package as a
  // level-1 update with an empty base list.
  std::string Level(int level) {
    return R"(, "update": {"base": [], "level": )" + std::to_string(level) + "}";
  }
};

TEST_F(ApplicationChoiceTest, NewestOfEachKind) {
  // Level-1 update packages 5 and 7, an installer 6, a level-2 package 9
  // (ignored), an update package without a level (ignored) and an installer 6
  // of equal version after the first (the first stays).
  PutMetadata(kProduct,
              Document(OfferAll({"a-l1-5", "b-l1-7", "c-inst-6", "d-l2-9", "e-nolevel", "f-inst-6"}),
                       {App("a-l1-5", 9, 5, Level(1)), App("b-l1-7", 9, 7, Level(1)),
                        App("c-inst-6", 8, 6), App("d-l2-9", 9, 9, Level(2)),
                        App("e-nolevel", 9, 11, R"(, "update": {})"), App("f-inst-6", 8, 6)}));
  auto client = MakeClient();
  HostRequest request;
  Selection out;
  // Each record starts as "stale"/99 so that the expectations show the call overwrites it. level0
  // ends with version_id 0 because no level-0 package is offered, so the call resets an unfound
  // slot rather than leaving 99 in it.
  ApplicationInfo level1 = Record("stale", 99);
  ApplicationInfo level0 = Record("stale", 99);
  ApplicationInfo installer = Record("stale", 99);
  EXPECT_EQ(client->FindNewestApplications(request.Products(), request.Accepted(),
                                           request.eulaAppId, request.eulaTag, request.Slots(),
                                           level1, level0, installer, out.productUpdates, out.eula,
                                           out.all, out.policies),
            0);
  // "b-l1-7" beats "a-l1-5" because 7 > 5. "d-l2-9" has a higher version but is level 2, so it
  // never competes in the level-1 slot.
  EXPECT_EQ(Ids({level1}), std::vector<std::string>{"b-l1-7"});
  EXPECT_EQ(level1.version_id, 7);
  EXPECT_EQ(level0.version_id, 0);
  // "c-inst-6" and "f-inst-6" tie at version 6, and the one listed first in the document is kept.
  EXPECT_EQ(Ids({installer}), std::vector<std::string>{"c-inst-6"});
  // Over versions 7, 0 and 6, SelectNewestApplication returns the level-1 record.
  EXPECT_EQ(Ids({CRepositoryClient::SelectNewestApplication(level1, level0, installer)}),
            std::vector<std::string>{"b-l1-7"});
}

TEST_F(ApplicationChoiceTest, NothingFoundLeavesTheRecordsAlone) {
  // The document offers just one format-8 package, "old", with version_id 1. This choice finds
  // nothing and returns 0x500C.
  PutMetadata(kProduct, Document(OfferAll({"old"}), {App("old", 8, 1)}));
  auto client = MakeClient();
  HostRequest request;
  Selection out;
  ApplicationInfo level1 = Record("kept", 3);
  ApplicationInfo level0 = Record("kept", 3);
  ApplicationInfo installer = Record("kept", 3);
  EXPECT_EQ(client->FindNewestApplications(request.Products(), request.Accepted(),
                                           request.eulaAppId, request.eulaTag, request.Slots(),
                                           level1, level0, installer, out.productUpdates, out.eula,
                                           out.all, out.policies),
            0x500C);
  // On the 0x500C result the records keep their prior values. Unlike the success case, level0 and
  // installer are not reset.
  EXPECT_EQ(level1.version_id, 3);
  EXPECT_EQ(installer.id, "kept");
}

// SelectNewestApplication returns the argument with the highest version_id, and a tie goes to the
// earliest of the tied arguments.
TEST(SelectNewestApplicationTest, EqualVersionsKeepTheEarlierArgument) {
  struct Case {
    int64_t a, b, c;
    const char* chosen;
  };
  // Traced: {3,4,4} has second and third tied at 4, so the result is "second". In {-1,0,0} the
  // negative first loses and the tie again goes to "second". {5,4,3} keeps "first".
  const Case cases[] = {{3, 3, 3, "first"}, {3, 4, 4, "second"}, {3, 4, 5, "third"},
                        {5, 4, 3, "first"}, {-1, 0, 0, "second"}};
  for (const Case& c : cases) {
    // Labels any failure with the expected id, so a failing row can be told apart.
    SCOPED_TRACE(c.chosen);
    EXPECT_EQ(CRepositoryClient::SelectNewestApplication(Record("first", c.a), Record("second", c.b),
                                                         Record("third", c.c))
                  .id,
              c.chosen);
  }
}

TEST_F(ApplicationChoiceTest, ApplicationsForVersionKeepTheLastMatchOfTheSeverity) {
  const int64_t wanted = V4(1, 2, 3, 4);
  // The single case has no comparison and lists references in order with a severity each. The
  // outcome shows it is taken for this host.
  const std::string tree = R"({"var": "os.type", "cases": [{"file": [
      {"reference": "a", "severity": 2}, {"reference": "b", "severity": 2},
      {"reference": "c", "severity": 3}, {"reference": "d", "severity": 2},
      {"reference": "e", "severity": 2}]}]})";
  // "a" and "b" both match the wanted version at severity 2, and the later "b" wins over "a" even
  // though its format is 10. "d" is off by one in the last part, and "e" is a level-0 update.
  PutMetadata(kProduct, Document(tree, {App("a", 8, wanted), App("b", 10, wanted),
                                        App("c", 8, wanted), App("d", 8, V4(1, 2, 3, 5)),
                                        App("e", 9, wanted, Level(0))}));
  auto client = MakeClient();
  HostRequest request;
  const ApiString version = request.strings.Make("1.2.3.4");
  Selection out;
  // level1 starts at version 9 so that the expectation below shows the call clears a slot it finds
  // nothing for.
  ApplicationInfo level1 = Record("stale", 9);
  ApplicationInfo level0;
  ApplicationInfo installer;
  EXPECT_EQ(client->FindApplicationsForVersion(request.Products(), request.Accepted(),
                                               request.eulaAppId, request.eulaTag, request.Slots(),
                                               version, 2, level1, level0, installer,
                                               out.productUpdates, out.eula, out.all, out.policies),
            0);
  EXPECT_EQ(Ids({installer}), std::vector<std::string>{"b"});  // not "c" of severity 3, not "d" of another version
  EXPECT_EQ(Ids({level0}), std::vector<std::string>{"e"});
  EXPECT_EQ(level1.version_id, 0);

  // No reference carries severity 7, so the same request with that severity finds nothing and
  // returns 0x500C.
  EXPECT_EQ(client->FindApplicationsForVersion(request.Products(), request.Accepted(),
                                               request.eulaAppId, request.eulaTag, request.Slots(),
                                               version, 7, level1, level0, installer,
                                               out.productUpdates, out.eula, out.all, out.policies),
            0x500C);
}

// Hashes the bytes and writes each digest byte as two lower-case hex digits, high nibble first; a
// byte 0x3c becomes "3c". A failed hash is recorded by EXPECT_EQ, but the function still returns
// the hex of whatever the buffer holds.
std::string Sha256Hex(const std::string& bytes) {
  uint8_t digest[kSha256DigestSize];
  EXPECT_EQ(Sha256Hash(bytes.data(), bytes.size(), digest, sizeof digest), 0);
  std::string hex;
  static const char kHex[] = "0123456789abcdef";
  for (uint8_t b : digest) hex += kHex[b >> 4], hex += kHex[b & 15];
  return hex;
}

// ---- Download ----------------------------------------------------------------

class PackageDownloadTest : public RepositoryClientBench {
 protected:
  // Each download test starts from one package with a SHA-1 digest and the exact size of kBytes.
  // The file is served under a/b/c/, which is where the client's "a.b.c" argument leads.
  PackageDownloadTest() {
    package.id = "com.vorn.product";
    package.path = "pkg/setup.bin";
    package.hash = test::Sha1Hex(kBytes);
    package.size = static_cast<int64_t>(kBytes.size());
    package.format = 8;
    PutFile("a/b/c/pkg/setup.bin", kBytes);
  }

  // 3000 'S' bytes plus "package", 3007 bytes in all. It is declared before package and is
  // initialised before the constructor body reads it.
  const std::string kBytes = std::string(3000, 'S') + "package";
  ApplicationInfo package;
};

TEST_F(PackageDownloadTest, RelativePathIsFetchedBelowTheApplicationFolderUnderItsCacheKey) {
  // A partial copy kept under the package's cache key is continued.
  test::WriteFile(work / "partial", kBytes.substr(0, 1000));
  // Stores a 1000-byte prefix in the cache under "application-" plus the SHA-1. The download must
  // find it by that key and ask only for the rest.
  ASSERT_EQ(manager.Cache().Store(("application-" + package.hash).c_str(),
                                  (work / "partial").c_str(), nullptr),
            0);
  auto client = MakeClient();
  const std::string target = work / "target.bin";
  EXPECT_EQ(client->DownloadApplicationPackage("a.b.c", package, target.c_str()), 0);
  EXPECT_EQ(test::ReadFile(target), kBytes);
  const std::vector<std::string> requests = Requests();
  ASSERT_FALSE(requests.empty());
  // rfind with position 0 only matches at the start, so this checks the request line is the first
  // line of the last request.
  EXPECT_EQ(requests.back().rfind("GET /repository/v1/a/b/c/pkg/setup.bin HTTP/1.1\r\n", 0), 0u)
      << requests.back();
  // The range begins at 1000, the length of the stored prefix, so the client resumed rather than
  // fetching again from the start.
  EXPECT_NE(requests.back().find("Range: bytes=1000-"), std::string::npos) << requests.back();
  // The host was told the size first.
  ASSERT_FALSE(host.progress.empty());
  // The first progress report carries unit 1, kind 1 and the full 3007-byte total. The host learns
  // the size before any bytes arrive.
  EXPECT_EQ(host.progress[0].unit, 1);
  EXPECT_EQ(host.progress[0].total, kBytes.size());
  EXPECT_EQ(host.progress[0].kind, 1);
  // VerifyFileHash returns 0 when the file's digest matches the record, which confirms the joined
  // prefix and remainder are whole.
  EXPECT_EQ(package.VerifyFileHash(target.c_str()), 0);
}

TEST_F(PackageDownloadTest, TheHostIsAskedAboutTheWholeSize) {
  // Confirmation is on, with a 1024 KB threshold, and the host answers every confirmation with a
  // refusal.
  params.confirmDownloadSize = 1;
  params.confirmThresholdKB = 1024;
  host.confirmAnswer = 0;
  struct Case {
    const char* what;
    int64_t size;
  };
  // The second size is 4 GiB plus 1024 bytes. Cut to 32 bits it would be 1 KiB and skip
  // confirmation. The host is still asked, so the whole 64-bit size is compared.
  const Case cases[] = {
      {"5 GiB", int64_t{5} << 30},
      // Its low 32 bits (1 KiB) are below the threshold.
      {"4 GiB and 1 KiB", (int64_t{4} << 30) + 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    host.confirms.clear();
    package.size = c.size;
    auto client = MakeClient();
    // A refusal returns 0x2107 after exactly one confirmation. The reported total is 0xFFFFFFFF
    // for both sizes, so a size past 32 bits is capped at the 32-bit maximum.
    EXPECT_EQ(client->DownloadApplicationPackage("a.b.c", package, (work / "t").c_str()), 0x2107);
    ASSERT_EQ(host.confirms.size(), 1u);
    EXPECT_EQ(host.confirms[0].totalBytes, 0xFFFFFFFFu);
  }
  // Neither refusal sent a request or created the target file.
  EXPECT_TRUE(Requests().empty()) << "nothing is requested after a refusal";
  EXPECT_FALSE(test::Exists(work / "t"));

  // Once the host agrees, the small package downloads normally with the same settings.
  host.confirmAnswer = 1;
  package.size = static_cast<int64_t>(kBytes.size());
  auto client = MakeClient();
  EXPECT_EQ(client->DownloadApplicationPackage("a.b.c", package, (work / "t").c_str()), 0);
}

TEST_F(PackageDownloadTest, ABodyPastTheApprovedSizeIsCutThereAndFails) {
  // A 20 MiB body for a package whose record approves only 10 bytes.
  const std::string huge(20u << 20, 'H');
  PutFile("a/b/c/pkg/huge.bin", huge);
  package.path = "pkg/huge.bin";
  package.size = 10;
  const std::string key = "application-" + package.hash;
  struct Case {
    const char* what;
    std::string answer;  // a scripted answer, or empty for the folder server
  };
  const Case cases[] = {
      {"announced length", ""},
      {"length unknown until the close", test::HttpAnswer(200, {}, huge, false)},
      {"chunked", test::HttpAnswer(200, {{"Transfer-Encoding", "chunked"}},
                                   test::ChunkedBody({huge.substr(0, 5), huge.substr(5)}), false)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // An empty answer leaves the folder server to reply with a known length. Otherwise the
    // scripted answer is served once instead.
    if (!c.answer.empty()) peer.Script(test::AnswerOnce(c.answer));
    const std::string target = work / "target.bin";
    // Removes the previous case's target, so the existence check below sees only this case's
    // output.
    std::remove(target.c_str());
    auto client = MakeClient();
    // All three ways of sending the oversized body end in 0x1004.
    EXPECT_EQ(client->DownloadApplicationPackage("a.b.c", package, target.c_str()), 0x1004);
    // Nothing past the 10 approved bytes is written, and nothing is kept to
    // be continued.
    if (test::Exists(target)) {
      EXPECT_LE(test::ReadFile(target).size(), 10u);
    }
    char partial[4096];
    // A non-zero Lookup result means no partial copy is kept under the key, so a later attempt
    // cannot resume from the oversized data.
    EXPECT_NE(manager.Cache().Lookup(key.c_str(), partial, sizeof partial), 0);
  }
  // The package the host agreed to still arrives whole.
  package.path = "pkg/setup.bin";
  package.size = static_cast<int64_t>(kBytes.size());
  auto client = MakeClient();
  // The client still works afterwards: the 3007-byte package arrives whole.
  EXPECT_EQ(client->DownloadApplicationPackage("a.b.c", package, (work / "t").c_str()), 0);
  EXPECT_EQ(test::ReadFile(work / "t"), kBytes);
}

TEST_F(PackageDownloadTest, EachPackageResumesOnlyFromItsOwnPartialFile) {
  // Two packages of one size that name only their SHA-256 digests.
  const std::string first = std::string(3000, 'A') + "first";
  const std::string second = std::string(3000, 'B') + "second";
  // a copies the fixture package but clears its SHA-1. Its SHA-256 is then the only digest, and
  // with it the only cache key.
  ApplicationInfo a = package;
  a.path = "pkg/a.bin";
  a.hash.clear();
  a.hash_sha256 = Sha256Hex(first);
  a.size = static_cast<int64_t>(first.size());
  ApplicationInfo b = a;
  b.path = "pkg/b.bin";
  b.hash_sha256 = Sha256Hex(second);
  b.size = static_cast<int64_t>(second.size());
  // Only b is served from the folder; a comes from the scripted answers below.
  PutFile("a/b/c/pkg/b.bin", second);

  // The first is cut off after 1000 bytes on both attempts and stays partial.
  const std::string answer = test::HttpAnswer(200, {}, first);
  // head is the length of the status line and headers, so head + 1000 cuts each answer after
  // exactly 1000 body bytes.
  const size_t head = answer.size() - first.size();
  peer.Script(test::HangUpAfter(answer, head + 1000));
  // Two scripted hang-ups: the download tries twice before giving up with 0x2105.
  peer.Script(test::HangUpAfter(answer, head + 1000));
  auto client = MakeClient();
  EXPECT_EQ(client->DownloadApplicationPackage("a.b.c", a, (work / "a").c_str()), 0x2105);
  char partial[4096];
  // The cut-off attempts leave a partial file under "application-" plus a's SHA-256.
  ASSERT_EQ(manager.Cache().Lookup(("application-" + *a.hash_sha256).c_str(), partial,
                                   sizeof partial),
            0);

  const size_t before = Requests().size();
  const std::string target = work / "b";
  // b has the same path prefix and format but a different digest. Its key differs, so it must not
  // pick up a's partial file.
  EXPECT_EQ(client->DownloadApplicationPackage("a.b.c", b, target.c_str()), 0);
  EXPECT_EQ(test::ReadFile(target), second);
  EXPECT_EQ(b.VerifyFileHash(target.c_str()), 0);
  const std::vector<std::string> requests = Requests();
  // b takes exactly one request and sends no Range header, so it started from the beginning.
  ASSERT_EQ(requests.size(), before + 1);
  EXPECT_EQ(requests.back().find("Range:"), std::string::npos) << requests.back();
  // The first package's partial file still waits for it.
  EXPECT_EQ(manager.Cache().Lookup(("application-" + *a.hash_sha256).c_str(), partial,
                                   sizeof partial),
            0);
}

TEST_F(PackageDownloadTest, RepositoryRequestsCarryTheChannelAndSpreadSettings) {
  struct Case {
    bool spreadControlDisabled;
    uint32_t channel;
    uint32_t develChannel;
    uint32_t useCdn;
    const char* header;
  };
  // Traced: spreadControlDisabled gives "no", otherwise "yes". The pre-release channel gives
  // "pre-release" unless develChannel is set, which gives "devel". Regular and deferred both give
  // "production". useCdn 1 gives "cdn=yes".
  const Case cases[] = {
      {false, UPD_CHANNEL_REGULAR, 0, 0, "Vorn-Spread-Control: yes; domain=production; cdn=no\r\n"},
      {true, UPD_CHANNEL_PRERELEASE, 0, 1, "Vorn-Spread-Control: no; domain=pre-release; cdn=yes\r\n"},
      {false, UPD_CHANNEL_PRERELEASE, 1, 0, "Vorn-Spread-Control: yes; domain=devel; cdn=no\r\n"},
      {false, UPD_CHANNEL_DEFERRED, 0, 0, "Vorn-Spread-Control: yes; domain=production; cdn=no\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    params.channel = c.channel;
    params.develChannel = c.develChannel;
    params.useCdn = c.useCdn;
    const size_t before = Requests().size();
    {
      // Built directly so that spreadControlDisabled can be passed. The inner block destroys the
      // client before the request log is read.
      CRepositoryClient client(&handle, c.spreadControlDisabled, ApiArrayView{nullptr, 0});
      std::string text;
      EXPECT_EQ(client.DownloadMetadata3("a.b.c", text), kRepoNothingFound);
      EXPECT_EQ(client.DownloadApplicationPackage("a.b.c", package, (work / "t").c_str()), 0);
    }
    const std::vector<std::string> requests = Requests();
    // Each case makes one metadata request and one package request, and both must carry the same
    // header.
    ASSERT_EQ(requests.size(), before + 2);
    for (size_t i = before; i < requests.size(); ++i) {
      EXPECT_NE(requests[i].find(c.header), std::string::npos) << requests[i];
    }
  }
}

TEST_F(PackageDownloadTest, UnavailableServerMeansNothingFound) {
  // The package path answers 503, and the download reports that as 0x500C.
  FailPath("a/b/c/pkg/setup.bin", 503);
  auto client = MakeClient();
  EXPECT_EQ(client->DownloadApplicationPackage("a.b.c", package, (work / "t").c_str()), 0x500C);
}

std::string Upper(std::string text) {
  // toupper gets the byte as unsigned char, because passing a negative char value to it is
  // undefined.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

TEST(VerifyFileHashTest, DigestRules) {
  test::TempDir dir;
  const std::string bytes = "installer bytes";
  test::WriteFile(dir / "file", bytes);
  const std::string sha1 = test::Sha1Hex(bytes);
  const std::string sha256 = Sha256Hex(bytes);
  struct Case {
    const char* what;
    std::string hash;
    // An optional, so an absent SHA-256 differs from an empty one. The "empty SHA-256" row fails
    // while the rows without one fall back to SHA-1.
    xstd::optional<std::string> sha256;
    std::string path;
    int32_t result;
  };
  const std::string file = dir / "file";
  // Traced: SHA-1 is compared without regard to case. When a SHA-256 is present it alone decides,
  // so a wrong SHA-1 passes and a right SHA-1 with a wrong SHA-256 fails. A missing file, a
  // folder, an empty SHA-256 or no digest at all each give 0x1101.
  const Case cases[] = {
      {"lower-case SHA-1", sha1, {}, file, 0},
      {"upper-case SHA-1", Upper(sha1), {}, file, 0},
      {"another SHA-1", test::Sha1Hex("other"), {}, file, 0x1101},
      {"SHA-256 decides when given", test::Sha1Hex("other"), Upper(sha256), file, 0},
      {"SHA-1 matches but SHA-256 does not", sha1, Sha256Hex("other"), file, 0x1101},
      {"empty SHA-256", sha1, std::string(), file, 0x1101},
      {"no hash at all", "", {}, file, 0x1101},
      {"unreadable file", sha1, {}, dir / "missing", 0x1101},
      {"a folder", sha1, {}, dir.path(), 0x1101},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ApplicationInfo record;
    record.hash = c.hash;
    record.hash_sha256 = c.sha256;
    EXPECT_EQ(record.VerifyFileHash(c.path.c_str()), c.result);
  }
}

}  // namespace
}  // namespace repotest
