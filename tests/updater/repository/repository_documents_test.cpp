// The repository client's document downloads against a local server: signed metadata3 documents, licence manifests, the cache in the update-files folder, and paths from metadata that must not reach local files.
#include "updater/repository/repository_client.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/metadata/application_info.h"
#include "tests/support/peers/http_test_peer.h"
#include "tests/support/fixtures/temp_dir.h"
#include "tests/support/update_kit/kit_certifier.h"
#include "tests/support/update_kit/update_tree.h"
#include "updater/engine/support/updater_context.h"
#include "updater/net/download/download_manager.h"

namespace {

const std::string kAppId = "com.vorn.app";
const std::string kJson = R"({"support_policies": [{"major_version": 16}]})";
const std::string kBom = "\xEF\xBB\xBF";
const std::string kManifest =
    R"([{"document": {"type": 15, "format": 136, "language": ["en-US"], "path": "eula.txt"}}])";

const kit::KitKeys& Keys() { return kit::KitKeys::Shared(); }

// Records the phase of every progress start the transfers report.
struct Host {
  std::vector<int32_t> progressKinds;
  static int32_t Callback(uint32_t event, void* data, void* user) {
    if (event == UPD_EVENT_PROGRESS) {
      static_cast<Host*>(user)->progressKinds.push_back(static_cast<ProgressRecord*>(data)->kind);
    }
    return 0;
  }
};

class RepositoryDocumentsTest : public ::testing::Test {
 protected:
  RepositoryDocumentsTest() {
    tempFolder = dir / "tmp";
    mkdir(tempFolder.c_str(), 0700);
    if (const char* old = std::getenv("TMPDIR")) oldTmp = old;
    setenv("TMPDIR", tempFolder.c_str(), 1);
    if (const char* old = std::getenv("SKERRY_REPOSITORY_URL")) oldRepository = old;
    unsetenv("SKERRY_REPOSITORY_URL");

    params.size = sizeof params;
    std::snprintf(params.settingsPath, sizeof params.settingsPath, "file://%s",
                  (dir / "settings.ini").c_str());
    std::snprintf(params.applicationId, sizeof params.applicationId, "%s", kAppId.c_str());
    params.callback = Host::Callback;
    params.userData = &host;
    handle.params = &params;
    manager.Initialize((dir / "cache").c_str());
    manager.TcpProtocol()->SetSleeper([](int32_t) {});
    handle.downloadManager = &manager;
    updFiles = dir / "updfiles";
    std::snprintf(handle.updFilesFolder(), kUpdaterPathSize, "%s/", updFiles.c_str());

    test::FolderOptions options;
    options.controlFile = dir / "faults";
    options.logFile = dir / "served";
    test::WriteFile(options.controlFile, "");
    peer.SetDefault(test::ServeFolder(site.path(), options));
    base = "http://127.0.0.1:" + std::to_string(peer.port()) + "/v1/";
    UseServer(base);
  }
  ~RepositoryDocumentsTest() override {
    peer.Stop();
    manager.Uninitialize();
    Restore("TMPDIR", oldTmp);
    Restore("SKERRY_REPOSITORY_URL", oldRepository);
  }
  static void Restore(const char* name, const std::optional<std::string>& value) {
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }

  void UseServer(const std::string& server) {
    std::snprintf(params.server, sizeof params.server, "%s", server.c_str());
  }
  void Publish(const std::string& relative, const std::string& bytes) {
    test::WriteFileMakingFolders(site / relative, bytes);
  }
  void PublishMetadata(const std::string& json, bool bom, kit::Signer signer = kit::Signer::kDefault) {
    kit::SignOptions options;
    options.signer = signer;
    Publish("v1/" + kit::Metadata3Path(kAppId), kit::SignedMetadata3(Keys(), json, bom, options));
  }
  std::string CachePath(const std::string& relative) const {
    return updFiles + "/127.0.0.1_" + std::to_string(peer.port()) + "/" + relative;
  }
  int32_t Metadata(std::string& text) {
    CRepositoryClient client(&handle, false, {});
    return client.DownloadMetadata3(kAppId, text);
  }
  int32_t Manifest(const std::string& eulaPath, std::string& text) {
    ApplicationInfo owner;
    owner.id = "com.vorn.eula";
    CollectionInfo eula;
    eula.path = eulaPath;
    owner.eula = eula;
    CRepositoryClient client(&handle, false, {});
    return client.DownloadEulaManifest(owner, text);
  }
  // Lines of the server's request log ("GET /path 200").
  std::vector<std::string> Served() {
    std::vector<std::string> lines;
    std::string text = test::ReadFile(dir / "served");
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      lines.push_back(text.substr(start, end - start));
    }
    return lines;
  }
  // Names in the temporary folder that begin with `prefix`.
  std::vector<std::string> LeftOver(const std::string& prefix) {
    std::vector<std::string> names;
    if (DIR* d = opendir(tempFolder.c_str())) {
      while (dirent* e = readdir(d)) {
        if (std::string(e->d_name).rfind(prefix, 0) == 0) names.emplace_back(e->d_name);
      }
      closedir(d);
    }
    return names;
  }

  kit::ScopedCertifier trusted;
  Host host;
  test::TempDir dir;
  test::TempDir site;
  std::string tempFolder;
  std::string updFiles;
  std::string base;
  std::optional<std::string> oldTmp;
  std::optional<std::string> oldRepository;
  UPDATER_PARAMS params = {};
  CUpdaterContext handle;
  CDownloadManager manager;
  test::HttpTestPeer peer;
};

TEST_F(RepositoryDocumentsTest, SignedDocumentIsCachedAndCheckedAgainWhenUnchanged) {
  PublishMetadata(kJson, true);
  std::string text;
  ASSERT_EQ(Metadata(text), 0);
  EXPECT_EQ(text, kJson);  // the signed content, without its byte-order mark
  const std::string cached = CachePath("v1/com/vorn/app/metadata3");
  ASSERT_TRUE(test::Exists(cached));
  EXPECT_EQ(test::ReadFile(cached), test::ReadFile(site / "v1/com/vorn/app/metadata3"));
  // Reported as a single file of the package phase; the flag is gone afterwards.
  EXPECT_EQ(host.progressKinds, std::vector<int32_t>{1});
  EXPECT_EQ(manager.Flags(), 0u);

  // The second call asks conditionally and reads the cached copy again.
  text = "old";
  ASSERT_EQ(Metadata(text), 0);
  EXPECT_EQ(text, kJson);
  const std::vector<std::string> requests = peer.Requests();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests.front().find("If-None-Match"), std::string::npos);
  EXPECT_NE(requests.back().find("If-None-Match: "), std::string::npos) << requests.back();
  EXPECT_EQ(Served().back(), "GET /v1/com/vorn/app/metadata3 304");

  // A cached copy changed by one byte fails that check and is deleted.
  std::string bytes = test::ReadFile(cached);
  bytes[bytes.size() / 2] ^= 0x01;
  test::WriteFile(cached, bytes);
  EXPECT_EQ(Metadata(text), UPD_ERR_SIGNATURE);
  EXPECT_EQ(Served().back(), "GET /v1/com/vorn/app/metadata3 304");
  EXPECT_FALSE(test::Exists(cached));
  // With the copy gone the next call fetches the document whole again.
  ASSERT_EQ(Metadata(text), 0);
  EXPECT_EQ(Served().back(), "GET /v1/com/vorn/app/metadata3 200");
  EXPECT_TRUE(LeftOver("REP").empty());
}

TEST_F(RepositoryDocumentsTest, DocumentsNotSignedByTheRepositorySignerAreRefusedAndDropped) {
  const std::string cached = CachePath("v1/com/vorn/app/metadata3");
  struct Case {
    const char* what;
    std::string published;
  };
  kit::SignOptions updateName;
  updateName.signer = kit::Signer::kUpdate;  // 31-character update signer name
  kit::SignOptions rogue;
  rogue.rogueRoot = true;
  const Case cases[] = {
      {"signed for the update lists' name", kit::SignedMetadata3(Keys(), kJson, false, updateName)},
      {"certified by an untrusted root", kit::SignedMetadata3(Keys(), kJson, false, rogue)},
      {"not signed at all", kJson},
      {"empty", ""},
  };
  for (const Case& c : cases) {
    Publish("v1/com/vorn/app/metadata3", c.published);
    std::string text;
    EXPECT_EQ(Metadata(text), UPD_ERR_SIGNATURE) << c.what;
    EXPECT_FALSE(test::Exists(cached)) << c.what;
  }
  EXPECT_TRUE(LeftOver("REP").empty());
}

TEST_F(RepositoryDocumentsTest, MissingOrUnavailableDocumentIsNoDocument) {
  std::string text;
  EXPECT_EQ(Metadata(text), kRepoNothingFound);  // 404
  PublishMetadata(kJson, false);
  test::WriteFile(dir / "faults", "/v1/com/vorn/app/metadata3 503 0\n");
  EXPECT_EQ(Metadata(text), kRepoNothingFound);
  test::WriteFile(dir / "faults", "/v1/com/vorn/app/metadata3 410\n");
  EXPECT_EQ(Metadata(text), kRepoNothingFound);
  // Other failures are passed on.
  test::WriteFile(dir / "faults", "/v1/com/vorn/app/metadata3 500\n");
  EXPECT_EQ(Metadata(text), 0x2104);
  EXPECT_FALSE(test::Exists(CachePath("v1/com/vorn/app/metadata3")));
  EXPECT_TRUE(LeftOver("REP").empty());
}

TEST_F(RepositoryDocumentsTest, DocumentPastTheBoundIsNeitherKeptNorFetchedWholeAgain) {
  const std::string cached = CachePath("v1/com/vorn/app/metadata3");
  const std::string oversized((65u << 20), '{');  // 65 MiB, 1 MiB past the bound
  Publish("v1/com/vorn/app/metadata3", oversized);
  // Over HTTP the transfer stops at the bound: nothing is kept, and the next
  // call asks once again, unconditionally, and stops there again.
  for (size_t call = 1; call <= 2; ++call) {
    SCOPED_TRACE(call);
    std::string text;
    EXPECT_EQ(Metadata(text), 0x1004);
    EXPECT_FALSE(test::Exists(cached));
    EXPECT_EQ(Served().size(), call);
    EXPECT_TRUE(LeftOver("REP").empty());
  }
  const std::vector<std::string> requests = peer.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].find("If-None-Match"), std::string::npos) << requests[1];

  // A body whose length is not announced is cut off at the bound as well.
  peer.Script(test::AnswerOnce(test::HttpAnswer(200, {}, oversized, false)));
  std::string text;
  EXPECT_EQ(Metadata(text), 0x1004);
  EXPECT_FALSE(test::Exists(cached));
  EXPECT_TRUE(LeftOver("REP").empty());

  // A local repository's document is copied, then refused and not kept.
  UseServer("FILE:" + site.path() + "/v1/");
  EXPECT_EQ(Metadata(text), 0x1013);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(updFiles)) {
    EXPECT_FALSE(entry.is_regular_file() && entry.path().filename() == "metadata3")
        << entry.path();
  }
  EXPECT_TRUE(LeftOver("REP").empty());
}

TEST_F(RepositoryDocumentsTest, NoTemporaryFileNoDownload) {
  PublishMetadata(kJson, false);
  test::WriteFile(dir / "regular", "x");
  setenv("TMPDIR", (dir / "regular/tmp").c_str(), 1);
  std::string text;
  EXPECT_EQ(Metadata(text), UPD_ERR_TEMP_FILE_NAME);
  EXPECT_EQ(Manifest("eula", text), UPD_ERR_TEMP_FILE_NAME);
  EXPECT_TRUE(peer.Requests().empty());
}

TEST_F(RepositoryDocumentsTest, CachedCopyGoesOnlyIntoTheUpdateFilesFolder) {
  // A handle without its update-files folder would put the copy below the
  // working folder of the process.
  PublishMetadata(kJson, false);
  handle.updFilesFolder()[0] = '\0';
  std::string text;
  EXPECT_EQ(Metadata(text), 0x1203);
  EXPECT_FALSE(test::Exists("127.0.0.1_" + std::to_string(peer.port())));
  EXPECT_TRUE(LeftOver("REP").empty());

  // A copy that cannot be put in place: the move's code, nothing left behind.
  test::WriteFile(dir / "plain", "x");
  std::snprintf(handle.updFilesFolder(), kUpdaterPathSize, "%s/", (dir / "plain").c_str());
  EXPECT_EQ(Metadata(text), 0x101E);
  EXPECT_TRUE(LeftOver("REP").empty());
}

TEST_F(RepositoryDocumentsTest, LicenceManifestIsPlainTextWithoutItsMark) {
  Publish("v1/com/vorn/eula/licences/manifest.qmf", kBom + kManifest);
  std::string text;
  ASSERT_EQ(Manifest("licences", text), 0);
  EXPECT_EQ(text, kManifest);
  EXPECT_TRUE(test::Exists(CachePath("v1/com/vorn/eula/licences/manifest.qmf")));
  // A remote collection path is fetched where it points.
  const std::string remote = R"({"en": {"document": {"path": "remote.txt"}}})";
  Publish("elsewhere/manifest.qmf", remote);
  ASSERT_EQ(Manifest("http://127.0.0.1:" + std::to_string(peer.port()) + "/elsewhere", text), 0);
  EXPECT_EQ(text, remote);
  ASSERT_EQ(Manifest("//127.0.0.1:" + std::to_string(peer.port()) + "/elsewhere/", text), 0);
  EXPECT_EQ(text, remote);
  // Missing: the download's own code, not "no document".
  EXPECT_EQ(Manifest("nothing", text), 0x2103);
  EXPECT_TRUE(LeftOver("QMF").empty());
}

TEST_F(RepositoryDocumentsTest, AnAnswerThatIsNoManifestIsAFailureAndNotKept) {
  const std::string relative = "v1/com/vorn/eula/licences/manifest.qmf";
  const std::string cached = CachePath(relative);
  struct Case {
    const char* what;
    std::string served;
  };
  const Case cases[] = {
      {"empty body", ""},
      {"blanks only", " \r\n\t"},
      {"a byte-order mark only", kBom},
      {"an error page", "<html><head><title>Sign in to the network</title></head></html>\n"},
      {"cut JSON", kManifest.substr(0, kManifest.size() / 2)},
      {"a text", R"("manifest")"},
      {"a number", "15"},
      {"null", "null"},
      // JSON that lists something, but not one document.
      {"members without documents", R"([1, "two", {"other": 3}])"},
      {"a gateway's error", R"({"error": "Forbidden", "status": 403})"},
      {"a document standing alone", R"({"document": {"format": 136, "path": "eula.txt"}})"},
      {"a document that is no object", R"([{"document": "eula.txt"}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Publish(relative, c.served);
    std::string text = "left from before";
    EXPECT_EQ(Manifest("licences", text), 0x2102);
    EXPECT_EQ(text, "");
    // Not kept: the next call asks for the whole manifest again.
    EXPECT_FALSE(test::Exists(cached));
  }
  EXPECT_TRUE(LeftOver("QMF").empty());

  // A manifest is an array or an object of documents, and may list none.
  struct Valid {
    const char* what;
    std::string served;
  };
  const Valid valid[] = {
      {"an array", kManifest},
      {"an object", R"({"a": {"document": {"format": 136}}})"},
      {"an empty array", "[]"},
      {"an empty object", " {} \n"},
      {"a document among other members", R"([1, {"document": {}}, {"other": 3}])"},
  };
  for (const Valid& v : valid) {
    SCOPED_TRACE(v.what);
    Publish(relative, kBom + v.served);
    std::string text;
    EXPECT_EQ(Manifest("licences", text), 0);
    EXPECT_EQ(text, v.served);
    EXPECT_TRUE(test::Exists(cached));
  }
}

TEST_F(RepositoryDocumentsTest, PathsFromMetadataDoNotReachLocalFilesOrLeaveTheCache) {
  // A local file the metadata names must not be read for a server's document.
  const std::string secret = dir / "secret/manifest.qmf";
  test::WriteFileMakingFolders(secret, "local secret");
  const std::string secretFolder = (dir / "secret").substr(1);  // without its leading '/'
  const std::string refused[] = {
      "file:///etc/hostname",
      "FILE://" + secretFolder,  // "//tmp/..." would name the folder
      "../../x",
      "%2e%2e/x",
      "a/%2E%2e/../../x",
  };
  for (const std::string& path : refused) {
    std::string text;
    EXPECT_EQ(Manifest(path, text), 0x1203) << path;
    EXPECT_EQ(text, "") << path;
  }
  // Nothing was asked of the server, nothing written beside the cache.
  EXPECT_TRUE(peer.Requests().empty());
  EXPECT_FALSE(test::Exists(dir / "x"));
  EXPECT_FALSE(test::Exists(dir / "updfiles/x"));

  // Texts that only look like local paths are names below the repository,
  // asked of its server like any other.
  for (const std::string& path : {"FILE:/" + secretFolder, "C:/" + secretFolder}) {
    std::string text;
    EXPECT_EQ(Manifest(path, text), 0x2103) << path;
    EXPECT_EQ(text.find("local secret"), std::string::npos) << path;
  }
  EXPECT_EQ(peer.Requests().size(), 2u);
  EXPECT_TRUE(LeftOver("QMF").empty());
}

TEST_F(RepositoryDocumentsTest, FilePathRepositoryReadsTheLocalTree) {
  PublishMetadata(kJson, true);
  Publish("v1/com/vorn/eula/licences/manifest.qmf", kManifest);
  UseServer("FILE:" + site.path() + "/v1/");
  std::string text;
  ASSERT_EQ(Metadata(text), 0);
  EXPECT_EQ(text, kJson);
  ASSERT_EQ(Manifest("licences", text), 0);
  EXPECT_EQ(text, kManifest);
  // Still checked: a local document with the wrong signer is refused too.
  PublishMetadata(kJson, false, kit::Signer::kUpdate);
  EXPECT_EQ(Metadata(text), UPD_ERR_SIGNATURE);
  EXPECT_TRUE(peer.Requests().empty());
  EXPECT_FALSE(manager.LocalSourcesAllowed());  // given back after each client
}

}  // namespace
