// The repository client object: its base URL, accepted formats, repository URLs and the download manager's state around it.
#include "updater/repository/repository_client.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/fixtures/scoped_env.h"
#include "tests/support/fixtures/temp_dir.h"
#include "updater/engine/support/updater_context.h"
#include "updater/net/download/download_manager.h"

namespace {

using test::ScopedEnv;

class RepositoryClientTest : public ::testing::Test {
 protected:
  RepositoryClientTest() {
    params.size = sizeof params;
    std::strcpy(params.applicationId, "com.vorn.app");
    params.appCode = 77;
    handle.params = &params;
    manager.Initialize((dir / "cache").c_str());
    handle.downloadManager = &manager;
    std::snprintf(handle.updFilesFolder(), kUpdaterPathSize, "%s/updfiles/", dir.path().c_str());
  }
  ~RepositoryClientTest() override { manager.Uninitialize(); }

  std::string BaseFor(const char* server, uint32_t channel, uint32_t cdn, uint32_t devel = 0) {
    std::snprintf(params.server, sizeof params.server, "%s", server);
    params.channel = channel;
    params.useCdn = cdn;
    params.develChannel = devel;
    CRepositoryClient client(&handle, false, {});
    return client.ServerUrl();
  }

  ScopedEnv noOverride{"SKERRY_REPOSITORY_URL", nullptr};
  test::TempDir dir;
  UPDATER_PARAMS params = {};
  CUpdaterContext handle;
  CDownloadManager manager;
};

TEST_F(RepositoryClientTest, DefaultBaseUrlByChannelAndCdn) {
  struct Case {
    const char* server;
    uint32_t channel;
    uint32_t cdn;
    uint32_t devel;
    const char* expected;
  };
  const Case cases[] = {
      {"", 1, 1, 0, "http://repository.skerry.example/prerelease/v1/"},
      {"autoselect", 1, 1, 0, "http://repository.skerry.example/prerelease/v1/"},
      {"AUTOSELECT", 1, 0, 0, "http://repository-origin.skerry.example/prerelease/v1/"},
      {"AutoSelect", 0, 1, 0, "http://repository.skerry.example/v1/"},
      {"", 2, 0, 0, "http://repository-origin.skerry.example/v1/"},  // deferred is not pre-release
      {"", 0, 0, 1, "http://repository-origin.skerry.example/v1/"},  // devel plays no part
      {"", 1, 1, 1, "http://repository.skerry.example/prerelease/v1/"},
      {"auto", 1, 1, 0, "auto"},  // any other text is the base as it stands
      {"http://127.0.0.1:8080/repo/", 1, 1, 0, "http://127.0.0.1:8080/repo/"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BaseFor(c.server, c.channel, c.cdn, c.devel), c.expected)
        << "server '" << c.server << "' channel " << c.channel << " cdn " << c.cdn;
  }
  // A server field filled to its last byte is not read past its end.
  std::memset(params.server, 'h', sizeof params.server);
  CRepositoryClient client(&handle, false, {});
  EXPECT_EQ(client.ServerUrl(), "");
}

TEST_F(RepositoryClientTest, OverrideReplacesEveryDefaultButNotAGivenServer) {
  {
    ScopedEnv set("SKERRY_REPOSITORY_URL", "https://127.0.0.1:8443/mirror/v1/");
    EXPECT_EQ(BaseFor("", 1, 1), "https://127.0.0.1:8443/mirror/v1/");
    EXPECT_EQ(BaseFor("AUTOSELECT", 0, 0), "https://127.0.0.1:8443/mirror/v1/");
    EXPECT_EQ(BaseFor("http://given/", 0, 0), "http://given/");
  }
  // A value that cannot be used leaves no base rather than the built-in one.
  for (const char* bad : {"", "ftp://host/", "http://", "http://u:p@host/", "http://host/a b",
                          "repository.example", "FILE:/srv/repo/"}) {
    ScopedEnv set("SKERRY_REPOSITORY_URL", bad);
    EXPECT_EQ(BaseFor("", 1, 1), "") << bad;
  }
}

TEST_F(RepositoryClientTest, AcceptedFormatsAreCopiedOrDefaulted) {
  {
    CRepositoryClient client(&handle, false, {});
    EXPECT_EQ(client.AcceptedFormats(), (std::vector<uint32_t>{8, 323, 10}));
    EXPECT_EQ(client.AppId(), "com.vorn.app");
    EXPECT_EQ(client.AppCode(), 77u);
  }
  std::vector<uint32_t> formats = {5, 9};
  CRepositoryClient client(&handle, false, ApiArrayView{formats.data(), formats.size()});
  formats[0] = 1;  // a copy: the caller's list may change afterwards
  EXPECT_EQ(client.AcceptedFormats(), (std::vector<uint32_t>{5, 9}));
}

TEST_F(RepositoryClientTest, ManagerIsResetAndLocalSourcesFollowTheBase) {
  manager.SetFlags(0x80000123u);
  struct Case {
    const char* server;
    bool local;
  };
  const Case cases[] = {
      {"http://127.0.0.1/v1/", false}, {"https://host/v1/", false}, {"", false},
      {"auto", false},                 {"FILE:/srv/repo/", true},   {"file:/srv/repo/", true},
      {"//server/share/repo/", true},  {"\\\\server\\share\\", true}, {"C:/repo/", true},
  };
  for (const Case& c : cases) {
    std::snprintf(params.server, sizeof params.server, "%s", c.server);
    {
      CRepositoryClient client(&handle, false, {});
      EXPECT_EQ(manager.Flags(), 0u);
      EXPECT_EQ(manager.LocalSourcesAllowed(), c.local) << c.server;
    }
    // The switch is the handle's: the client gives it back as it found it.
    EXPECT_FALSE(manager.LocalSourcesAllowed()) << c.server;
  }
  manager.SetLocalSourcesAllowed(true);
  { CRepositoryClient client(&handle, false, {}); }
  EXPECT_TRUE(manager.LocalSourcesAllowed());
}

TEST_F(RepositoryClientTest, RepositoryUrlsJoinWithOneSlash) {
  std::strcpy(params.server, "http://h/v1/");
  CRepositoryClient client(&handle, false, {});
  EXPECT_EQ(client.BuildRepositoryUrl("a.b.c", "metadata3"), "http://h/v1/a/b/c/metadata3");
  EXPECT_EQ(client.BuildRepositoryUrl(".a", "metadata3"), "http://h/v1/a/metadata3");
  EXPECT_EQ(client.BuildRepositoryUrl("a", "/docs/x.qmf"), "http://h/v1/a/docs/x.qmf");

  std::strcpy(params.server, "http://h/v1");  // a base without its closing slash
  CRepositoryClient bare(&handle, false, {});
  EXPECT_EQ(bare.BuildRepositoryUrl("a.b", "leaf"), "http://h/v1/a/b/leaf");
}

TEST_F(RepositoryClientTest, ProtocolRelativePathsTakeTheLastScheme) {
  std::strcpy(params.server, "http://h/v1/");
  CRepositoryClient client(&handle, false, {});
  // Nothing split yet: plain HTTP in lower case.
  EXPECT_EQ(client.MakeAbsoluteUrl("//mirror/files/x", true), "http://mirror/files/x");
  EXPECT_EQ(client.MakeAbsoluteUrl("ftp://mirror/x", false), "ftp://mirror/x");
  // After a download over HTTPS the manager's prefix is used, without its "//".
  ASSERT_TRUE(SplitDownloadUrl(&manager, "https://secure.example/files/list"));
  EXPECT_EQ(client.MakeAbsoluteUrl("//mirror/files/x", true), "HTTPS://mirror/files/x");

  // Document URLs: a remote document path wins, then a remote base path,
  // else both go below the application's folder.
  EXPECT_EQ(client.ResolveDocumentUrl("a.b", "//cdn/docs", "eula.txt"), "HTTPS://cdn/docs/eula.txt");
  EXPECT_EQ(client.ResolveDocumentUrl("a.b", "docs", "http://other/eula.txt"), "http://other/eula.txt");
  EXPECT_EQ(client.ResolveDocumentUrl("a.b", "http://base/docs/", "eula.txt"),
            "http://base/docs/eula.txt");
  EXPECT_EQ(client.ResolveDocumentUrl("a.b", "docs", "eula.txt"), "http://h/v1/a/b/docs/eula.txt");
}

}  // namespace
