// Tests of the download manager's URL forms: splitting, local paths under a base folder, refused names, and local sources.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/platform/settings/ini_file.h"
#include "tests/support/fixtures/file_size_limit.h"
#include "tests/support/peers/http_test_peer.h"
#include "tests/updater/net/download/download_manager_fixture.h"

namespace {

using dlm_test::ManagerTest;
using test::Exists;
using test::ReadFile;
using test::WriteFile;

// One row of the split table: the URL, whether SplitDownloadUrl accepts it, and the scheme kind,
// host, path and file name the manager must hold afterwards.
struct SplitCase {
  const char* url;
  bool ok;
  uint32_t kind;
  const char* host;
  const char* path;
  const char* file;
};

TEST(SplitDownloadUrl, SchemesSharesDrivesAndPlainPaths) {
  // The path keeps its trailing slash and the file is what follows the last one, so "/a/b/f.ver"
  // gives "/a/b/" and "f.ver"; shares and drive paths come back with forward slashes and an empty
  // host, while a bare "/var/f" is refused and "file:/etc/hostname" is accepted.
  const SplitCase cases[] = {
      {"http://srv:8080/a/b/f.ver", true, kSchemeHttp, "srv:8080", "/a/b/", "f.ver"},
      {"HTTPS://[::1]:8443/f", true, kSchemeHttps, "[::1]:8443", "/", "f"},
      {"http://srv", true, kSchemeHttp, "srv", "", ""},
      {"ftp://srv/x/f", true, kSchemeFtp, "srv", "/x/", "f"},
      {"\\\\server\\share\\f.kup", true, kSchemeFile, "", "//server/share/", "f.kup"},
      {"//server/share/f.kup", true, kSchemeFile, "", "//server/share/", "f.kup"},
      {"C:\\dir\\f", true, kSchemeFile, "", "C:/dir/", "f"},
      {"file:/etc/hostname", true, kSchemeFile, "", "/etc/", "hostname"},
      {"/var/f", false, 0, "", "", ""},
      {"gopher://srv/f", false, 0, "", "", ""},
  };
  for (const SplitCase& c : cases) {
    // A fresh manager per row, so no field from an earlier split can make a later row pass.
    CDownloadManager manager;
    EXPECT_EQ(SplitDownloadUrl(&manager, c.url), c.ok) << c.url;
    // For a refused URL only the scheme kind is checked, and it must have stayed 0.
    if (!c.ok) {
      EXPECT_EQ(manager.SchemeKind(), 0u) << c.url;
      continue;
    }
    EXPECT_EQ(manager.SchemeKind(), c.kind) << c.url;
    EXPECT_STREQ(manager.Host(), c.host) << c.url;
    EXPECT_STREQ(manager.Path(), c.path) << c.url;
    EXPECT_STREQ(manager.FileName(), c.file) << c.url;
  }
  CDownloadManager manager;
  EXPECT_FALSE(manager.GetSchemePrefix().present);
  ASSERT_TRUE(SplitDownloadUrl(&manager, "https://srv/f"));
  EXPECT_STREQ(manager.GetSchemePrefix().text, "HTTPS://");
  ASSERT_TRUE(SplitDownloadUrl(&manager, "//srv/share/f"));
  EXPECT_STREQ(manager.GetSchemePrefix().text, "FILE:");
}

// One row of the cache-path table; the suffix may be null.
struct CachePathCase {
  const char* url;
  const char* suffix;
  const char* expected;  // null: refused
};

TEST(UrlToCachePath, MirrorsTheUrlBelowTheBaseAndRefusesNamesThatLeaveIt) {
  // With base "/opt/upd", the ":" of a host port becomes "_" ("srv:8080" gives "srv_8080"), a
  // drive "C:" becomes "C", and the suffix goes after the path with one slash between. Refused are
  // "." and ".." segments (also percent-encoded, in either case), empty segments, a control byte,
  // an empty host, a suffix with "..", a plain path and "x:".
  const CachePathCase cases[] = {
      {"http://srv:8080/a/f.ver", nullptr, "/opt/upd/srv_8080/a/f.ver"},
      {"https://srv/a/", "upd.ver", "/opt/upd/srv/a/upd.ver"},
      {"https://srv/a", "x", "/opt/upd/srv/a/x"},
      {"//server/share/f.kup", nullptr, "/opt/upd/server/share/f.kup"},
      {"\\\\server\\share\\f.kup", nullptr, "/opt/upd/server\\share\\f.kup"},
      {"C:/dir/f", nullptr, "/opt/upd/C/dir/f"},
      {"http://srv/a/../../x", nullptr, nullptr},
      {"http://srv/%2e%2e/x", nullptr, nullptr},
      {"http://srv/%2E./x", nullptr, nullptr},
      {"http://srv/a/./x", nullptr, nullptr},
      {"http://srv//x", nullptr, nullptr},
      {"http://srv/a/f\x01", nullptr, nullptr},
      {"http:///etc/passwd", nullptr, nullptr},
      {"https://srv/a", "../x", nullptr},
      {"/var/f", nullptr, nullptr},
      {"x:", nullptr, nullptr},
  };
  for (const CachePathCase& c : cases) {
    // The buffer starts as "junk" so a refusal is seen to clear it to an empty string.
    char out[4096] = "junk";
    const bool ok = UrlToCachePath("/opt/upd", c.url, c.suffix, out, sizeof out);
    if (c.expected == nullptr) {
      EXPECT_FALSE(ok) << c.url;
      EXPECT_STREQ(out, "") << c.url;
    } else {
      EXPECT_TRUE(ok) << c.url;
      EXPECT_STREQ(out, c.expected) << c.url;
    }
  }
  // The base folder itself is taken as it is.
  char out[4096];
  // The base itself is neither checked nor rewritten: its ":" stays and its trailing slash is not
  // doubled.
  ASSERT_TRUE(UrlToCachePath("/data/a:b/", "http://srv:1/f", nullptr, out, sizeof out));
  EXPECT_STREQ(out, "/data/a:b/srv_1/f");
}

TEST_F(ManagerTest, RefusedPathsAndFtpGive4611BeforeAnyConnection) {
  test::HttpTestPeer peer;
  const std::string target = dir / "out/f";
  // Each path climbs above the server root, plain or percent-encoded.
  for (const std::string path : {"/a/../../x", "/%2e%2e/x", "/a/%2E%2E/%2e%2e/%2e%2e/x"}) {
    EXPECT_EQ(Get(HttpUrl(peer.port(), path), target), kNetErrBadUrl) << path;
  }
  EXPECT_EQ(Get("ftp://127.0.0.1:" + std::to_string(peer.port()) + "/f", target), kNetErrBadUrl);
  EXPECT_EQ(Get("/var/f", target), kNetErrBadUrl);
  // All five refusals happen before any connection and before the host is asked to check a URL.
  EXPECT_EQ(peer.ConnectionCount(), 0u);
  EXPECT_TRUE(host.checkedUrls.empty());
  EXPECT_FALSE(Exists(target));
}

TEST_F(ManagerTest, ARedirectToAPathOutsideTheBaseGives4611AndWritesNothingOutside) {
  test::HttpTestPeer peer;
  // The first answer redirects to a Location with encoded ".." segments; the second answer is
  // scripted but must never be requested.
  peer.Script(test::AnswerOnce(test::HttpAnswer(302, {{"Location", "/%2e%2e/%2e%2e/escape.ver"}})));
  peer.Script(test::AnswerOnce(test::HttpAnswer(200, {}, "escaped")));
  const std::string target = dir / "out/f.ver";
  std::string local;
  EXPECT_EQ(manager.Download(HttpUrl(peer.port(), "/a/f.ver").c_str(), target.c_str(), &params, 0,
                             true, mirror.c_str(), nullptr, nullptr, true, true, "d", &local),
            kNetErrBadUrl);
  EXPECT_EQ(peer.Requests().size(), 1u);
  EXPECT_FALSE(Exists(target));
  EXPECT_FALSE(Exists(dir / "escape.ver"));
  EXPECT_EQ(local, mirror + "/127.0.0.1_" + std::to_string(peer.port()) + "/a/f.ver");
}

// ---- Local sources ------------------------------------------------------------

TEST_F(ManagerTest, LocalSourcesAreServedOnlyWhileTheSwitchIsOn) {
  const std::string source = dir / "src/f.kup";
  std::filesystem::create_directories(dir / "src");
  WriteFile(source, "12345");
  const std::string target = dir / "f.kup";
  const std::string url = "FILE:" + source;

  // Off (the default): refused, nothing opened or written, no host asked.
  EXPECT_FALSE(manager.LocalSourcesAllowed());
  EXPECT_EQ(Get(url, target), kNetErrBadUrl);
  // The same file as a "//" share: the leading slash of the absolute path is dropped so the result
  // starts with exactly two slashes.
  EXPECT_EQ(Get("//" + source.substr(1), target), kNetErrBadUrl);
  EXPECT_FALSE(Exists(target));
  EXPECT_TRUE(host.progressText.empty());

  manager.SetLocalSourcesAllowed(true);
  // kManagerReportStart is set so a start report of 0 comes before the progress reports.
  manager.SetFlags(kManagerReportStart);
  ASSERT_EQ(Get(url, target), kNetOk);
  EXPECT_EQ(ReadFile(target), "12345");
  // Two reports of half the size (an odd byte is not counted), after the start report.
  EXPECT_EQ(host.progressStart, std::vector<uint64_t>{0});
  EXPECT_EQ(host.progressText, (std::vector<uint64_t>{2, 2}));
  EXPECT_EQ(host.progressTextName.front(), source);
  EXPECT_TRUE(host.checkedUrls.empty());
  // The host member holds the folder for a file path.
  EXPECT_EQ(std::string(manager.Host()), dir.path() + "/src/");

  // Into a buffer: appended after the cleared content, no file written.
  CBuffer buffer;
  ASSERT_NE(buffer.Append("old", 3), kBufferFailed);
  const std::string other = dir / "g.kup";
  // The buffer is passed in place of a file; the test checks that the target path "g.kup" is never
  // created.
  ASSERT_EQ(manager.Download(url.c_str(), other.c_str(), &params, 0, false, mirror.c_str(),
                             nullptr, &buffer, true, true, "d", nullptr),
            kNetOk);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.Data()), buffer.Length()), "12345");
  EXPECT_FALSE(Exists(other));
}

TEST_F(ManagerTest, LocalSourceFailures) {
  manager.SetLocalSourcesAllowed(true);
  std::filesystem::create_directories(dir / "src");
  const std::string empty = dir / "src/empty.kup";
  WriteFile(empty, "");
  const std::string full = dir / "src/f.kup";
  WriteFile(full, "abc");

  // A missing file and a missing folder both give kNetErrSourceMissing; an empty source gives
  // kNetErrFileRead and no target.
  EXPECT_EQ(Get("FILE:" + (dir / "src/missing.kup"), dir / "t1"), kNetErrSourceMissing);
  EXPECT_EQ(Get("FILE:" + (dir / "nofolder/f.kup"), dir / "t2"), kNetErrSourceMissing);
  EXPECT_EQ(Get("FILE:" + empty, dir / "t3"), kNetErrFileRead);
  EXPECT_FALSE(Exists(dir / "t3"));
  // A missing target folder gives kNetErrTargetCreate and is not created by the copy.
  EXPECT_EQ(Get("FILE:" + full, dir / "nofolder/t4"), kNetErrTargetCreate);
  EXPECT_FALSE(Exists(dir / "nofolder"));

  // A write that fails half way leaves no target behind.
  const std::string big = dir / "src/big.kup";
  WriteFile(big, std::string(300000, 'x'));
  const std::string target = dir / "t5";
  // The source is 300000 bytes, three times the 100000-byte limit, so the write fails part way;
  // the lambda returns 0 only when the copy reports kNetErrFileWrite.
  const int status = test::RunWithFileSizeLimit(100000, [&] {
    return Get("FILE:" + big, target) == kNetErrFileWrite ? 0 : 1;
  });
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(Exists(target));
  // ... and an earlier target as it was, with no temporary file beside it.
  WriteFile(target, "earlier");
  EXPECT_EQ(test::RunWithFileSizeLimit(100000, [&] {
              return Get("FILE:" + big, target) == kNetErrFileWrite ? 0 : 1;
            }),
            0);
  EXPECT_EQ(ReadFile(target), "earlier");
  size_t entries = 0;
  // Counts names starting with ".t5.", the pattern checked for a temporary file beside target t5;
  // none may be left.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    entries += entry.path().filename().string().rfind(".t5.", 0) == 0 ? 1 : 0;
  }
  EXPECT_EQ(entries, 0u);

  // An abort set before the copy ends it with 8455 and no target.
  manager.Abort();
  EXPECT_EQ(Get("FILE:" + big, dir / "t6"), kNetErrAborted);
  EXPECT_FALSE(Exists(dir / "t6"));
  // Reset(false) clears the abort; the next copy to the same target must succeed.
  manager.Reset(false);
  EXPECT_EQ(Get("FILE:" + full, dir / "t6"), kNetOk);
}

TEST_F(ManagerTest, DataUrlsAreWrittenFromTheIniFileWithOrWithoutLocalSources) {
  const std::string ini = dir / "update.ver";
  // "hello, world" in Base64, split over two keys; a gap after data0001 ends the text.
  WriteFile(ini, "[DATA_em001]\r\ndata0000=aGVsbG8s\r\ndata0001=IHdvcmxk\r\ndata0003=AAAA\r\n"
                 "[data_bad]\r\ndata0000=@@@@\r\n");
  IniCacheDrop(ini.c_str());
  // Data URLs come from the ini file, so they must work with the local-source switch off as well
  // as on.
  for (bool local : {false, true}) {
    manager.SetLocalSourcesAllowed(local);
    const std::string target = dir / (local ? "a.bin" : "b.bin");
    EXPECT_EQ(manager.DownloadFile(0, "DATA_em001", target.c_str(), &params, ini.c_str(),
                                   mirror.c_str(), nullptr, true, true, "d"),
              kNetOk);
    EXPECT_EQ(ReadFile(target), "hello, world");
  }
  // "@@@@" is not valid Base64, so the call fails with kNetErrBadBase64 and leaves no file.
  EXPECT_EQ(manager.DownloadFile(0, "data_bad", (dir / "c.bin").c_str(), &params, ini.c_str(),
                                 mirror.c_str(), nullptr, true, true, "d"),
            kNetErrBadBase64);
  EXPECT_FALSE(Exists(dir / "c.bin"));
  // An ini path that does not exist gives kNetErrIniMissing.
  EXPECT_EQ(manager.DownloadFile(0, "data_em001", (dir / "d.bin").c_str(), &params,
                                 (dir / "none.ver").c_str(), mirror.c_str(), nullptr, true, true,
                                 "d"),
            kNetErrIniMissing);
  EXPECT_EQ(manager.DownloadFile(0, "data_em001", (dir / "no/d.bin").c_str(), &params, ini.c_str(),
                                 mirror.c_str(), nullptr, true, true, "d"),
            kNetErrTargetCreate);
  // The decoded text is 12 bytes and the limit is 5, so the write fails; neither a new target nor
  // a changed earlier one may remain.
  const int status = test::RunWithFileSizeLimit(5, [&] {
    return manager.DownloadFile(0, "data_em001", (dir / "e.bin").c_str(), &params, ini.c_str(),
                                mirror.c_str(), nullptr, true, true, "d") == kNetErrFileWrite
               ? 0
               : 1;
  });
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(Exists(dir / "e.bin"));
  WriteFile(dir / "e.bin", "earlier");
  EXPECT_EQ(test::RunWithFileSizeLimit(5, [&] {
              return manager.DownloadFile(0, "data_em001", (dir / "e.bin").c_str(), &params,
                                          ini.c_str(), mirror.c_str(), nullptr, true, true,
                                          "d") == kNetErrFileWrite
                         ? 0
                         : 1;
            }),
            0);
  EXPECT_EQ(ReadFile(dir / "e.bin"), "earlier");
  // None of the data-URL calls asked the host to check a URL.
  EXPECT_TRUE(host.checkedUrls.empty());
}

}  // namespace
