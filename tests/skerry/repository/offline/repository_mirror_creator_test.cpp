// CRepositoryMirrorCreator: repository paths of URLs, package attempts and waits, and the check that keeps server names inside the output.
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "common/platform/os/os_file.h"
#include "skerry/net/shown_url.h"
#include "skerry/repository/metadata/logger_adapter.h"
#include "skerry/repository/metadata/maker_values.h"
#include "skerry/repository/offline/repository_mirror_creator.h"
#include "skerry/repository/publish/files/run_lock.h"
#include "tests/support/fixtures/bind_mount.h"
#include "tests/support/peers/http_test_peer.h"
#include "tests/support/fixtures/temp_dir.h"
#include "tests/support/update_kit/repository_tree.h"

namespace {

namespace fs = std::filesystem;
using namespace Orm::Common::Repository;
using Skerry::CRepositoryMirrorCreator;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

size_t CountContaining(const std::vector<std::string>& lines, const std::string& part) {
  size_t n = 0;
  for (const std::string& line : lines) n += line.find(part) != std::string::npos ? 1 : 0;
  return n;
}

// Every regular file below root, by path relative to it.
std::vector<std::string> FilesBelow(const std::string& root) {
  std::vector<std::string> files;
  if (!fs::exists(root)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (entry.is_regular_file()) files.push_back(fs::relative(entry.path(), root).string());
  std::sort(files.begin(), files.end());
  return files;
}

TEST(RepositoryRelativePath, OnlyNamesBelowTheBaseBecomePaths) {
  constexpr const char* kOutside = "': outside the repository";
  constexpr const char* kNotUtf8 = "': not valid UTF-8";
  struct Case {
    const char* base;
    const char* url;
    const char* expected;        // null: refused
    const char* why = kOutside;  // the end of the refusal
  };
  const Case cases[] = {
      {"http://h/v1/", "http://h/v1/a/b.deb", "a/b.deb"},
      {"http://h/v1", "http://h/v1/a/b.deb", "a/b.deb"},
      // The index URL is the base and "/info.meta": a doubled slash is no folder.
      {"http://h/v1/", "http://h/v1//info.meta", "info.meta"},
      {"http://h/v1", "http://h/v1x/a.deb", nullptr},         // the base is not a folder of it
      {"http://h/v1/", "http://other/v1/a.deb", nullptr},     // another host
      {"http://h/v1/", "http://h/v1/a/../../x.deb", nullptr},  // climbs out
      {"http://h/v1/", "http://h/v1/a/%2e%2e/%2e%2e/x", nullptr},
      {"http://h/v1/", "http://h/v1/", nullptr},               // names the base itself
      {"http://h/v1/", "http://h", nullptr},                   // shorter than the base
      {"http://h/v1/", "", nullptr},
      {"http://h/v1/", "http://h/v1/a\x01.deb", nullptr},      // control character
      {"http://h/v1/", "http://h/v1/a/./b", nullptr},
      {"http://h/v1/", "http://h/v1/a\\..\\..\\x", nullptr},   // backslashes separate too
      // A name that is not UTF-8 is refused: dropping its bytes would make
      // "metadata3<0xFF>" the signed "metadata3".
      {"http://h/v1/", "http://h/v1/a\xFF" "b.deb", nullptr, kNotUtf8},
      {"http://h/v1/", "http://h/v1/a/metadata3\xFF", nullptr, kNotUtf8},
      {"http://h/v1/", "http://h/v1/a\xC0\xAF" "b", nullptr, kNotUtf8},    // '/' in an overlong form
      {"http://h/v1/", "http://h/v1/a\xC3", nullptr, kNotUtf8},            // cut inside a character
      {"http://h/v1/", "http://h/v1/a\xED\xA0\x80", nullptr, kNotUtf8},    // a UTF-16 surrogate
      {"http://h/v1/", "http://h/v1/caf\xC3\xA9.txt", "caf\xC3\xA9.txt"},
      {"http://h/v1/", "http://h/v1/\xF0\x9F\x93\xA6.deb", "\xF0\x9F\x93\xA6.deb"},  // four bytes
      // The work and output folders take the repository's layout: a first
      // part that the run keeps at their top would land on its own file.
      {"http://h/v1/", "http://h/v1/.skerry-lock", nullptr},
      {"http://h/v1/", "http://h/v1//.skerry-lock", nullptr},
      {"http://h/v1/", "http://h/v1/CachingMetada.data", nullptr},
      {"http://h/v1/", "http://h/v1/CachingMetadaBackup.data", nullptr},
      {"http://h/v1/", "http://h/v1/lost+found", nullptr},
      {"http://h/v1/", "http://h/v1/lost+found/x.deb", nullptr},
      {"http://h/v1/", "http://h/v1/lost+found\\x.deb", nullptr},
      {"http://h/v1/", "http://h/v1/.skerry-staging-0123abcd/tree/x.deb", nullptr},
      {"http://h/v1/", "http://h/v1/.skerry-staging-", nullptr},
      // Names that only look like them, or lie deeper, are the server's.
      {"http://h/v1/", "http://h/v1/lost+found2", "lost+found2"},
      {"http://h/v1/", "http://h/v1/.skerry-lock.deb", ".skerry-lock.deb"},
      {"http://h/v1/", "http://h/v1/cachingmetada.data", "cachingmetada.data"},
      {"http://h/v1/", "http://h/v1/a/.skerry-lock", "a/.skerry-lock"},
      {"http://h/v1/", "http://h/v1/a/CachingMetada.data", "a/CachingMetada.data"},
      {"http://h/v1/", "http://h/v1/a/lost+found/x.deb", "a/lost+found/x.deb"},
      {"http://h/v1/", "http://h/v1/a/.skerry-staging-1/x", "a/.skerry-staging-1/x"},
  };
  for (const Case& c : cases) {
    if (c.expected != nullptr) {
      EXPECT_EQ(Skerry::RepositoryRelativePath(c.base, c.url), c.expected) << c.url;
      continue;
    }
    try {
      Skerry::RepositoryRelativePath(c.base, c.url);
      ADD_FAILURE() << "not refused: " << c.url;
    } catch (const Skerry::RefusedPathError& e) {
      EXPECT_EQ(std::string(e.what()),
                "Refused path for '" + Orm::Common::Library::GetFile::ShownUrl(c.url) + c.why)
          << c.url;
    }
  }
}

// The program's logger, captured as "[level] text" lines and installed as
// the default logger so that the creator takes it.
class CapturedDefaultLog {
 public:
  CapturedDefaultLog()
      : logger_(std::make_shared<spdlog::logger>("main",
                                                 std::make_shared<spdlog::sinks::ostream_sink_st>(out_))) {
    logger_->set_pattern("[%l] %v");
    logger_->set_level(spdlog::level::debug);
    previous_ = spdlog::default_logger();
    spdlog::set_default_logger(logger_);
  }
  ~CapturedDefaultLog() { spdlog::set_default_logger(previous_); }

  std::vector<std::string> Lines() {
    logger_->flush();
    return ::Lines(out_.str());
  }
  std::shared_ptr<spdlog::logger> logger() const { return logger_; }

 private:
  std::ostringstream out_;
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<spdlog::logger> previous_;
};

// One creator driving packages directly against a local peer, its pauses
// recorded instead of waited.
class MirrorPackageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    creator_.SetRepositoryLocations(dir_ / "work", "", dir_ / "x/y/z/out");
    creator_.SetSleeper([this](std::chrono::seconds pause) { waits_.push_back(pause); });
  }

  void Use(uint16_t port) {
    base_ = "http://127.0.0.1:" + std::to_string(port) + "/v1/";
    repository_ = std::make_shared<CRepository>(base_, dir_ / "work", nullptr);
    repository_->SetLogger(log_.logger());
    creator_.UseRepository(repository_, dir_ / "x/y/z/out");
  }

  ProductInfoPtr Product(const std::string& path, const std::string& sha1) {
    ProductInfoPtr product(new CProductInfo);
    product->Get<std::string>(Slot::URL) = base_ + path;
    product->Get<std::string>(Slot::Hash) = sha1;
    return product;
  }

  // Serves the folder "root" from `peer`, each request logged to the file
  // "requests", and uses it.
  void ServeLogged(test::HttpTestPeer& peer) {
    test::FolderOptions options;
    options.logFile = dir_ / "requests";
    peer.SetDefault(test::ServeFolder(dir_ / "root", options));
    Use(peer.port());
  }

  bool Mirror(const ProductInfoPtr& product) {
    return creator_.MirrorPackage(product, handled_, trace_, errorText_);
  }

  test::TempDir dir_;
  CapturedDefaultLog log_;
  CRepositoryMirrorCreator creator_;
  std::shared_ptr<CRepository> repository_;
  std::string base_;
  std::vector<std::chrono::seconds> waits_;
  std::unordered_set<std::string> handled_;
  TraceLoggerPtr trace_ = std::make_shared<Skerry::LoggerAdapter>(log_.logger());
  std::ostringstream errorText_;
};

TEST_F(MirrorPackageTest, CorruptPackageIsTriedThreeTimesTenSecondsApartAndTheNextOneStillLands) {
  test::WriteFileMakingFolders(dir_ / "root/v1/a/bad.bin", "bytes that are not the ones described");
  test::WriteFileMakingFolders(dir_ / "root/v1/b/good.bin", "good bytes");
  test::HttpTestPeer peer;
  ServeLogged(peer);

  const std::string badUrl = base_ + "a/bad.bin";
  EXPECT_FALSE(Mirror(Product("a/bad.bin", kit::Sha1Hex("the described bytes"))));
  EXPECT_EQ(errorText_.str(), "Downloading product: " + badUrl + " (file: " + badUrl +
                                  " ) failed with : Package is corrupted or incomplete\n");
  EXPECT_EQ(waits_, (std::vector<std::chrono::seconds>{std::chrono::seconds(10), std::chrono::seconds(10)}));
  const std::vector<std::string> lines = log_.Lines();
  EXPECT_EQ(CountContaining(lines, "[warning] Downloading product: " + badUrl + " (file: " + badUrl +
                                       " ) failed with: Package is corrupted or incomplete"),
            2u);
  EXPECT_EQ(CountContaining(lines, "[error] Downloading product: " + badUrl), 1u);
  // Each failed check drops the copy and its cache entry: every attempt downloads afresh.
  EXPECT_EQ(creator_.Cache().count(badUrl), 0u);

  EXPECT_TRUE(Mirror(Product("b/good.bin", kit::Sha1Hex("good bytes"))));
  EXPECT_EQ(test::ReadFile(dir_ / "x/y/z/out/b/good.bin"), "good bytes");
  EXPECT_EQ(Lines(test::ReadFile(dir_ / "requests")),
            (std::vector<std::string>{"GET /v1/a/bad.bin 200", "GET /v1/a/bad.bin 200", "GET /v1/a/bad.bin 200",
                                      "GET /v1/b/good.bin 200"}));
  EXPECT_FALSE(fs::exists(dir_ / "x/y/z/out/a/bad.bin"));
}

TEST_F(MirrorPackageTest, APackageFetchedAgainReplacesItsOneCopyInTheWorkFolder) {
  test::WriteFileMakingFolders(dir_ / "root/v1/a/p.bin", "first bytes");
  test::HttpTestPeer peer;
  peer.SetDefault(test::ServeFolder(dir_ / "root"));
  Use(peer.port());
  const std::vector<std::string> cacheFiles = {"CachingMetada.data", "CachingMetadaBackup.data"};

  ASSERT_TRUE(Mirror(Product("a/p.bin", kit::Sha1Hex("first bytes")))) << errorText_.str();
  std::vector<std::string> expected = {"CachingMetada.data", "CachingMetadaBackup.data", "a/p.bin"};
  EXPECT_EQ(FilesBelow(dir_ / "work"), expected);
  EXPECT_EQ(creator_.Cache().at(base_ + "a/p.bin").localFile, fs::absolute(dir_ / "work/a/p.bin").string());

  // Changed on the server: the new copy replaces the old one once it is checked.
  test::WriteFile(dir_ / "root/v1/a/p.bin", "second bytes");
  handled_.clear();
  ASSERT_TRUE(Mirror(Product("a/p.bin", kit::Sha1Hex("second bytes")))) << errorText_.str();
  EXPECT_EQ(FilesBelow(dir_ / "work"), expected);
  EXPECT_EQ(test::ReadFile(dir_ / "work/a/p.bin"), "second bytes");
  EXPECT_EQ(test::ReadFile(dir_ / "x/y/z/out/a/p.bin"), "second bytes");

  // A copy that fails its check leaves the checked one alone and nothing beside it.
  test::WriteFile(dir_ / "root/v1/a/p.bin", "forged bytes");
  handled_.clear();
  EXPECT_FALSE(Mirror(Product("a/p.bin", kit::Sha1Hex("third bytes"))));
  EXPECT_EQ(FilesBelow(dir_ / "work"), expected);
  EXPECT_EQ(test::ReadFile(dir_ / "work/a/p.bin"), "second bytes");
}

// The work folder keeps copies laid out as on the server. When the server
// turns a file into a folder of that name or back, the copy of the earlier
// layout gives way, package and document alike, and the cache forgets it:
// back at the first layout (same bytes, same ETags) nothing is "not
// modified" against a copy that is gone.
TEST_F(MirrorPackageTest, AKeptCopyOfAnEarlierServerLayoutGivesWayAndIsForgotten) {
  test::HttpTestPeer peer;
  ServeLogged(peer);
  struct Layout {
    std::string package;
    std::string changelog;
  };
  const Layout layouts[] = {{"p", "d"}, {"p/y.deb", "d/c.txt"}, {"p", "d"}};
  int run = 0;
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.package);
    fs::remove_all(dir_ / "root");
    test::WriteFileMakingFolders(dir_ / ("root/v1/" + layout.package), "package bytes");
    test::WriteFileMakingFolders(dir_ / ("root/v1/" + layout.changelog), "changes");
    // Each run stages a tree of its own.
    creator_.UseRepository(repository_, dir_ / ("out" + std::to_string(++run)));
    handled_.clear();
    const ProductInfoPtr product = Product(layout.package, kit::Sha1Hex("package bytes"));
    product->Get<std::string>(Slot::ChangelogURL) = base_ + layout.changelog;
    ASSERT_TRUE(Mirror(product)) << errorText_.str();

    std::vector<std::string> expected = {"CachingMetada.data", "CachingMetadaBackup.data", layout.package,
                                         layout.changelog};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(FilesBelow(dir_ / "work"), expected);
    EXPECT_EQ(test::ReadFile(dir_ / ("work/" + layout.changelog)), "changes");
    std::vector<std::string> cached;
    for (const auto& [url, entry] : creator_.Cache()) cached.push_back(url);
    EXPECT_EQ(cached, (std::vector<std::string>{base_ + layout.changelog, base_ + layout.package}));
  }
  EXPECT_EQ(Lines(test::ReadFile(dir_ / "requests")),
            (std::vector<std::string>{"GET /v1/p 200", "GET /v1/d 200", "GET /v1/p/y.deb 200",
                                      "GET /v1/d/c.txt 200", "GET /v1/p 200", "GET /v1/d 200"}));
}

// Only a kept file or folder gives way. A link in the work folder is not
// judged, nor followed to find something in the way: what it points to
// outside stays as it was, and a folder that cannot be made through it
// fails the file with a text that names that folder.
TEST_F(MirrorPackageTest, ALinkInTheWayIsNeverFollowedToRemoveAndAFailureNamesTheFolder) {
  test::WriteFileMakingFolders(dir_ / "elsewhere/folder/kept.txt", "not the run's");
  test::WriteFileMakingFolders(dir_ / "elsewhere/file", "not the run's either");
  test::HttpTestPeer peer;
  peer.SetDefault(test::ServeFolder(dir_ / "root"));
  Use(peer.port());
  fs::create_directories(dir_ / "work");
  struct Case {
    const char* name;
    const char* target;     // of the link "l" in the work folder
    const char* package;    // its URL's path
    const char* changelog;  // empty: none
    const char* failed;     // the URL that fails, empty: none
    const char* folder;     // the work folder's folder the failure names
  };
  const Case cases[] = {
      // Renamed over: the link goes, the folder it named stays whole.
      {"LinkToAFolderWhereThePackageGoes", "folder", "l", "", "", ""},
      // The file behind the link is no kept copy.
      {"FileBehindALinkWhereAFolderGoes", "folder", "l/kept.txt/y.deb", "", "l/kept.txt/y.deb", "l/kept.txt"},
      {"LinkToAFileWhereAPackageFolderGoes", "file", "l/y.deb", "", "l/y.deb", "l"},
      {"LinkToAFileWhereADocumentFolderGoes", "file", "ok.deb", "l/c.txt", "l/c.txt", "l"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "root");
    test::WriteFileMakingFolders(dir_ / ("root/v1/" + std::string(c.package)), "package bytes");
    if (*c.changelog != '\0')
      test::WriteFileMakingFolders(dir_ / ("root/v1/" + std::string(c.changelog)), "changes");
    fs::remove_all(dir_ / "work/l");
    fs::create_symlink(dir_ / ("elsewhere/" + std::string(c.target)), dir_ / "work/l");
    handled_.clear();
    errorText_.str("");
    const ProductInfoPtr product = Product(c.package, kit::Sha1Hex("package bytes"));
    if (*c.changelog != '\0') product->Get<std::string>(Slot::ChangelogURL) = base_ + c.changelog;
    const bool succeeds = *c.failed == '\0';
    EXPECT_EQ(Mirror(product), succeeds) << errorText_.str();
    if (succeeds) {
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir_ / ("work/" + std::string(c.package)))));
    } else {
      const std::string url = base_ + c.failed;
      const std::string folder = fs::absolute(dir_ / ("work/" + std::string(c.folder))).string();
      EXPECT_NE(errorText_.str().find("(file: " + url + " ) failed with : Unable to create intermediate directory " +
                                      folder + " Error:Not a directory"),
                std::string::npos)
          << errorText_.str();
    }
    EXPECT_EQ(test::ReadFile(dir_ / "elsewhere/folder/kept.txt"), "not the run's");
    EXPECT_EQ(test::ReadFile(dir_ / "elsewhere/file"), "not the run's either");
  }
}

TEST_F(MirrorPackageTest, DigestHexIgnoresLetterCaseAndSha256DecidesWhenGiven) {
  test::WriteFileMakingFolders(dir_ / "root/v1/p.bin", "package");
  test::HttpTestPeer peer;
  peer.SetDefault(test::ServeFolder(dir_ / "root"));
  Use(peer.port());

  std::string upper = kit::Sha1Hex("package");
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(Mirror(Product("p.bin", upper))) << errorText_.str();

  // A right SHA-1 does not help a wrong SHA-256.
  handled_.clear();
  ProductInfoPtr product = Product("p.bin", kit::Sha1Hex("package"));
  product->Get<std::string>(Slot::Hash256) = kit::Sha256Hex("other");
  EXPECT_FALSE(Mirror(product));
  EXPECT_NE(errorText_.str().find("Package is corrupted or incomplete"), std::string::npos);
  product->Get<std::string>(Slot::Hash) = "wrong";
  product->Get<std::string>(Slot::Hash256) = kit::Sha256Hex("package");
  EXPECT_TRUE(Mirror(product));
}

// Within one run a package named again (another language, the other pass)
// is read for its digest once while its kept copy stays the same file; a
// copy changed since is read again, and a second digest kind is its own
// check. An unchanged download cache is not written again.
TEST_F(MirrorPackageTest, AnUnchangedKeptPackageIsReadForItsDigestOncePerRun) {
  test::WriteFileMakingFolders(dir_ / "root/v1/a/p.bin", "package bytes");
  test::HttpTestPeer peer;
  ServeLogged(peer);
  std::vector<std::string> reads;
  creator_.SetFileDigest([&reads](const std::string& path, bool sha256) {
    reads.push_back((sha256 ? "sha256 " : "sha1 ") + fs::path(path).filename().string());
    return sha256 ? CRepository::ComputeFileSha256(path) : CRepository::ComputeFileSha1(path);
  });
  const auto inodeOf = [](const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_ino : ino_t(0);
  };
  const std::string kept = dir_ / "work/a/p.bin";
  const std::string cacheFile = dir_ / "work/CachingMetada.data";
  const ProductInfoPtr product = Product("a/p.bin", kit::Sha1Hex("package bytes"));

  ASSERT_TRUE(Mirror(product)) << errorText_.str();
  const ino_t cacheInode = inodeOf(cacheFile);
  ASSERT_NE(cacheInode, ino_t(0));
  for (int again = 0; again < 2; ++again) ASSERT_TRUE(Mirror(product)) << errorText_.str();
  EXPECT_EQ(reads, (std::vector<std::string>{"sha1 p.bin"}));
  EXPECT_EQ(inodeOf(cacheFile), cacheInode) << "the unchanged cache was written again";
  // Every later answer was "not modified": the checks used the kept copy.
  EXPECT_EQ(Lines(test::ReadFile(dir_ / "requests")),
            (std::vector<std::string>{"GET /v1/a/p.bin 200", "GET /v1/a/p.bin 304", "GET /v1/a/p.bin 304"}));

  ProductInfoPtr strong = Product("a/p.bin", "");
  strong->Get<std::string>(Slot::Hash256) = kit::Sha256Hex("package bytes");
  ASSERT_TRUE(Mirror(strong)) << errorText_.str();
  ASSERT_TRUE(Mirror(strong)) << errorText_.str();
  EXPECT_EQ(reads, (std::vector<std::string>{"sha1 p.bin", "sha256 p.bin"}));

  // The kept copy is rewritten in place with bytes of the same length: the
  // next check reads it, finds it wrong and fetches the package again.
  {
    std::fstream file(kept, std::ios::in | std::ios::out | std::ios::binary);
    file.write("PACKAGE", 7);
  }
  fs::last_write_time(kept, fs::last_write_time(kept) + std::chrono::seconds(2));
  EXPECT_TRUE(Mirror(product)) << errorText_.str();
  EXPECT_EQ(reads, (std::vector<std::string>{"sha1 p.bin", "sha256 p.bin", "sha1 p.bin", "sha1 p.bin"}));
  EXPECT_EQ(test::ReadFile(kept), "package bytes");
}

// From a server that sends no ETag, a package that several records name
// (its languages, the other pass) is downloaded once per run: a record
// whose digest the checked file meets takes that file. A record with
// another digest, and every record after a download whose check failed,
// downloads as before.
TEST_F(MirrorPackageTest, APackageDownloadedAndCheckedIsNotDownloadedAgainInTheRun) {
  test::WriteFileMakingFolders(dir_ / "root/v1/a/p.bin", "package bytes");
  test::WriteFileMakingFolders(dir_ / "root/v1/b/q.bin", "other bytes");
  test::HttpTestPeer peer;
  test::FolderOptions options;
  options.logFile = dir_ / "requests";
  options.noEntityTags = true;
  peer.SetDefault(test::ServeFolder(dir_ / "root", options));
  Use(peer.port());
  const auto requests = [&] { return Lines(test::ReadFile(dir_ / "requests")); };

  for (int record = 0; record < 3; ++record)
    ASSERT_TRUE(Mirror(Product("a/p.bin", kit::Sha1Hex("package bytes")))) << errorText_.str();
  EXPECT_EQ(requests(), (std::vector<std::string>{"GET /v1/a/p.bin 200"}));
  EXPECT_EQ(test::ReadFile(dir_ / "x/y/z/out/a/p.bin"), "package bytes");
  EXPECT_EQ(CountContaining(log_.Lines(), "[info] CRepositoryMirrorCreator: Package '" + base_ +
                                              "a/p.bin' was downloaded and verified earlier in this run"),
            2u);

  // Another digest for the same URL: asked again, and it fails as before.
  EXPECT_FALSE(Mirror(Product("a/p.bin", kit::Sha1Hex("other package"))));
  EXPECT_EQ(CountContaining(requests(), "GET /v1/a/p.bin 200"), 4u);
  ASSERT_TRUE(Mirror(Product("a/p.bin", kit::Sha1Hex("package bytes")))) << errorText_.str();
  EXPECT_EQ(CountContaining(requests(), "GET /v1/a/p.bin 200"), 4u);

  // A download whose check failed is not taken by the next record.
  EXPECT_FALSE(Mirror(Product("b/q.bin", kit::Sha1Hex("described bytes"))));
  EXPECT_EQ(CountContaining(requests(), "GET /v1/b/q.bin 200"), 3u);
  for (int record = 0; record < 2; ++record)
    ASSERT_TRUE(Mirror(Product("b/q.bin", kit::Sha1Hex("other bytes")))) << errorText_.str();
  EXPECT_EQ(CountContaining(requests(), "GET /v1/b/q.bin 200"), 4u);
  EXPECT_EQ(test::ReadFile(dir_ / "x/y/z/out/b/q.bin"), "other bytes");
}

// A package is placed, and serves later records of the run, only as the
// file its digest check read. Here that file is replaced by other bytes of
// the same size right after a check read it: a download, a kept copy the
// server calls unchanged, a download that a record with another digest kind
// takes. No record stages those bytes: that attempt fails, the next one
// fetches the package again, and every record gets the package.
TEST_F(MirrorPackageTest, AFileReplacedAfterItsDigestWasReadIsNeitherPlacedNorReused) {
  struct Case {
    const char* name;
    bool entityTags;        // the server sends them
    int replacedAfterRead;  // the n-th digest read of the case
  };
  const Case cases[] = {
      {"download", false, 1},
      {"kept-copy-not-modified", true, 2},
      {"download-reused-for-another-digest-kind", false, 2},
  };
  const std::string package = "package bytes";
  const std::string forged = "forged bytes!";
  ASSERT_EQ(package.size(), forged.size());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = std::string(c.name) + "/p.bin";
    test::WriteFileMakingFolders(dir_ / ("root/v1/" + path), package);
    test::HttpTestPeer peer;
    test::FolderOptions options;
    options.logFile = dir_ / (std::string(c.name) + ".requests");
    options.noEntityTags = !c.entityTags;
    peer.SetDefault(test::ServeFolder(dir_ / "root", options));
    Use(peer.port());
    const std::string staged = dir_ / ("x/y/z/out/" + path);
    int reads = 0;
    creator_.SetFileDigest([&](const std::string& file, bool sha256) {
      std::string digest = sha256 ? CRepository::ComputeFileSha256(file) : CRepository::ComputeFileSha1(file);
      if (++reads == c.replacedAfterRead) {
        test::WriteFile(file + ".new", forged);
        fs::rename(file + ".new", file);
      }
      return digest;
    });
    waits_.clear();
    handled_.clear();
    // The records of one package: SHA-1 only, then SHA-256 as well.
    ProductInfoPtr strong = Product(path, kit::Sha1Hex(package));
    strong->Get<std::string>(Slot::Hash256) = kit::Sha256Hex(package);
    for (const ProductInfoPtr& record : {Product(path, kit::Sha1Hex(package)), strong,
                                         Product(path, kit::Sha1Hex(package)), strong}) {
      errorText_.str("");
      ASSERT_TRUE(Mirror(record)) << errorText_.str();
      EXPECT_EQ(test::ReadFile(staged), package);
    }
    EXPECT_EQ(test::ReadFile(dir_ / ("work/" + path)), package);
    // The replaced file failed one attempt; nothing else did.
    EXPECT_EQ(waits_.size(), 1u);
  }
}

TEST_F(MirrorPackageTest, OnlyThePathCheckStopsAServerNameFromLeavingTheOutput) {
  // This peer answers every path with a body that matches the digest, so
  // nothing but the check can stop the write.
  const std::string body = "anything";
  test::HttpTestPeer peer;
  peer.SetDefault([&](test::PeerConnection& connection) {
    while (!connection.ReadRequest().empty())
      connection.Send(test::HttpAnswer(200, {{"ETag", "\"e\""}}, body));
  });
  Use(peer.port());

  const ProductInfoPtr escaping = Product("a/../../../../escape.deb", kit::Sha1Hex(body));
  EXPECT_FALSE(Mirror(escaping));
  EXPECT_EQ(peer.Requests().size(), 0u);
  const std::string url = base_ + "a/../../../../escape.deb";
  EXPECT_EQ(errorText_.str(), "Downloading product: " + url + " (file: " + url +
                                  " ) failed with : Refused path for '" + url + "': outside the repository\n");
  EXPECT_TRUE(waits_.empty());

  // A document of a good package is checked the same way, before it is asked for.
  const ProductInfoPtr withDocument = Product("a/good.deb", kit::Sha1Hex(body));
  withDocument->Get<std::string>(Slot::EulaURL) = base_ + "a/../../../../escape.txt";
  EXPECT_FALSE(Mirror(withDocument));
  const std::vector<std::string> requests = peer.Requests();
  EXPECT_EQ(requests.size(), 1u);
  if (!requests.empty()) {
    EXPECT_EQ(requests[0].rfind("GET /v1/a/good.deb ", 0), 0u) << requests[0];
  }
  EXPECT_NE(errorText_.str().find("(file: " + base_ + "a/../../../../escape.txt ) failed with : Refused path"),
            std::string::npos)
      << errorText_.str();

  EXPECT_FALSE(test::Exists(dir_ / "x/escape.deb"));
  EXPECT_FALSE(test::Exists(dir_ / "x/escape.txt"));
  for (const std::string& file : FilesBelow(dir_.path()))
    EXPECT_EQ(file.find("escape"), std::string::npos) << file;
}

TEST_F(MirrorPackageTest, DownloadStopsAtTheDeclaredSize) {
  const std::string bytes(228, 'p');
  for (const char* name : {"announced.bin", "open.bin", "larger.bin", "exact.bin"})
    test::WriteFileMakingFolders(dir_ / ("root/v1/" + std::string(name)), bytes);
  // Each answer ends at 1 GiB, so that a client that does not stop fills no disk.
  test::WriteFile(dir_ / "control", "/v1/announced.bin endless 1073741824\n/v1/open.bin endless 0 1073741824\n");
  test::HttpTestPeer peer;
  test::FolderOptions options;
  options.logFile = dir_ / "requests";
  options.controlFile = dir_ / "control";
  peer.SetDefault(test::ServeFolder(dir_ / "root", options));
  Use(peer.port());

  struct Case {
    const char* name;
    int size;               // declared
    bool lands;
    const char* endlessAt;  // the server's endless answers of this path are counted
  };
  const Case cases[] = {
      {"announced.bin", 228, false, "/v1/announced.bin"},  // an endless body announced as 1 GiB
      {"open.bin", 228, false, "/v1/open.bin"},            // an endless body without a length
      {"larger.bin", 100, false, nullptr},                 // the whole file is more than declared
      {"exact.bin", 228, true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    errorText_.str("");
    waits_.clear();
    ProductInfoPtr product = Product(c.name, kit::Sha1Hex(bytes));
    product->Get<int>(Slot::Size) = c.size;
    EXPECT_EQ(Mirror(product), c.lands) << errorText_.str();
    EXPECT_EQ(fs::exists(dir_ / ("x/y/z/out/" + std::string(c.name))), c.lands);
    if (c.lands) continue;
    const std::string url = base_ + c.name;
    EXPECT_EQ(errorText_.str(), "Downloading product: " + url + " (file: " + url +
                                    " ) failed with : Repository: Refused package '" + url +
                                    "': larger than its size of " + std::to_string(c.size) + " bytes\n");
    EXPECT_EQ(waits_.size(), 2u);
    if (c.endlessAt == nullptr) continue;
    // Each of the three answers was given up early: the server logs what it
    // sent once the client stopped reading (30 s backstop).
    const std::string mark = std::string(c.endlessAt) + " 200 endless ";
    std::vector<uint64_t> sent;
    for (int i = 0; i < 1500 && sent.size() < 3; ++i) {
      if (i != 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      sent.clear();
      for (const std::string& line : Lines(test::ReadFile(dir_ / "requests")))
        if (line.rfind("GET " + mark, 0) == 0) sent.push_back(std::stoull(line.substr(4 + mark.size())));
    }
    EXPECT_EQ(sent.size(), 3u);
    for (const uint64_t n : sent) EXPECT_LT(n, 32ull << 20);
  }
  // Nothing of the refused bodies stayed in the work folder: only the cache
  // files and the one package that landed.
  uint64_t kept = 0;
  std::vector<std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(dir_ / "work")) {
    entries.push_back(fs::relative(entry.path(), dir_ / "work").string());
    if (entry.is_regular_file() && entry.path().filename().string().rfind("CachingMetada", 0) != 0)
      kept += entry.file_size();
  }
  EXPECT_EQ(kept, bytes.size());
  EXPECT_LE(entries.size(), 4u) << ::testing::PrintToString(entries);
}

// A record without a size (left out, 0 or below; a size past the
// attribute's range is left out) still has a ceiling, lowered here from its
// 16 GiB: a body past it fails as one past a size does and leaves nothing,
// a body below it lands, and a record that gives a size keeps its own cap.
TEST_F(MirrorPackageTest, ADownloadWithoutASizeStopsAtTheCeiling) {
  constexpr uint64_t kCeiling = 1000;
  const std::string small(228, 's');
  const std::string large(1500, 'l');
  test::WriteFileMakingFolders(dir_ / "root/v1/small.bin", small);
  test::WriteFileMakingFolders(dir_ / "root/v1/large.bin", large);
  test::WriteFileMakingFolders(dir_ / "root/v1/announced.bin", small);
  test::WriteFileMakingFolders(dir_ / "root/v1/open.bin", small);
  // Each endless answer ends at 1 GiB, so that a client that does not stop fills no disk.
  test::WriteFile(dir_ / "control", "/v1/announced.bin endless 1073741824\n/v1/open.bin endless 0 1073741824\n");
  test::HttpTestPeer peer;
  test::FolderOptions options;
  options.controlFile = dir_ / "control";
  peer.SetDefault(test::ServeFolder(dir_ / "root", options));
  Use(peer.port());
  repository_->SetUnsizedPackageCeiling(kCeiling);

  struct Case {
    const char* name;
    std::optional<int> size;  // none: the record leaves it out
    const std::string& body;
    bool lands;
  };
  const Case cases[] = {
      {"large.bin", std::nullopt, large, false},
      {"large.bin", 0, large, false},
      {"large.bin", -1500, large, false},
      {"announced.bin", std::nullopt, small, false},  // an endless body announced as 1 GiB
      {"open.bin", std::nullopt, small, false},       // an endless body without a length
      {"small.bin", std::nullopt, small, true},
      {"small.bin", 0, small, true},
      {"large.bin", 1500, large, true},  // its own size, above the ceiling
  };
  std::vector<std::string> landed;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " size " + (c.size ? std::to_string(*c.size) : "none"));
    errorText_.str("");
    handled_.clear();
    ProductInfoPtr product = Product(c.name, kit::Sha1Hex(c.body));
    if (c.size) product->Get<int>(Slot::Size) = *c.size;
    EXPECT_EQ(Mirror(product), c.lands) << errorText_.str();
    if (c.lands) {
      landed.push_back(c.name);
      EXPECT_EQ(test::ReadFile(dir_ / ("x/y/z/out/" + std::string(c.name))), c.body);
    } else {
      const std::string url = base_ + c.name;
      EXPECT_EQ(errorText_.str(), "Downloading product: " + url + " (file: " + url +
                                      " ) failed with : Repository: Refused package '" + url + "': larger than " +
                                      std::to_string(kCeiling) +
                                      " bytes, the ceiling for a package without a size\n");
    }
    // Nothing of a refused body stays in the work folder, no file and no
    // download folder: only the cache files and the packages that landed.
    std::vector<std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(dir_ / "work")) {
      const std::string name = fs::relative(entry.path(), dir_ / "work").string();
      if (name != "CachingMetada.data" && name != "CachingMetadaBackup.data") entries.push_back(name);
    }
    std::sort(entries.begin(), entries.end());
    std::vector<std::string> expected = landed;
    std::sort(expected.begin(), expected.end());
    expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
    EXPECT_EQ(entries, expected);
  }
}

// The whole run over the kit's repository served by a local peer, with the
// pauses between attempts counted.
class CreateMirrorTest : public ::testing::Test {
 protected:
  void Serve(kit::RepositoryFault fault, bool hangUpAfterEachAnswer = false, size_t packageSize = 0) {
    std::vector<std::string> registered;
    for (const Skerry::ApplicationRow& row : Skerry::Applications()) registered.emplace_back(row.identifier);
    kit::WriteRepositoryTree(kit::KitKeys::Shared(), kit::StandardRepository(registered, fault, packageSize),
                             dir_ / "root");
    test::FolderOptions options;
    options.logFile = dir_ / "requests";
    options.hangUpAfterEachAnswer = hangUpAfterEachAnswer;
    options.noEntityTags = noEntityTags_;
    // Faults a test writes while the run goes on.
    options.controlFile = dir_ / "control";
    if (!fs::exists(options.controlFile)) test::WriteFile(options.controlFile, "");
    peer_.SetDefault(test::ServeFolder(dir_ / "root", options));
    setenv("SKERRY_PGP_CERTIFIER_KEY", kit::KitKeys::Shared().rootKeyFile().c_str(), 1);
  }
  void TearDown() override { unsetenv("SKERRY_PGP_CERTIFIER_KEY"); }

  std::string Base() const { return "http://127.0.0.1:" + std::to_string(peer_.port()) + "/v1/"; }
  std::vector<std::string> Requests() { return Lines(test::ReadFile(dir_ / "requests")); }

  test::TempDir dir_;
  CapturedDefaultLog log_;
  test::HttpTestPeer peer_;
  bool noEntityTags_ = false;  // Serve sends no ETags
};

TEST_F(CreateMirrorTest, FailedPackageDoesNotStopTheLoopAndLeavesNoOutput) {
  using Paths = kit::StandardRepositoryPaths;
  Serve(kit::RepositoryFault::kCorruptPackage);
  CRepositoryMirrorCreator creator;
  std::vector<std::chrono::seconds> waits;
  creator.SetSleeper([&](std::chrono::seconds pause) { waits.push_back(pause); });
  creator.SetCompatibilityVersion("7.1");
  creator.SetRepositoryLocations(dir_ / "work", Base(), dir_ / "out");

  const std::string bad = Base() + kit::AppFolder(Paths::kFirstApp) + "8.0.0.1/vfs-linux.rpm";
  try {
    creator.CreateMirror();
    ADD_FAILURE() << "the run succeeded";
  } catch (const Skerry::RepositoryRunFailure& e) {
    EXPECT_EQ(std::string(e.what()), "Downloading product: " + bad + " (file: " + bad +
                                         " ) failed with : Package is corrupted or incomplete\n");
    EXPECT_EQ(e.Lines().size(), 1u);
  }
  EXPECT_EQ(waits.size(), 2u);
  const std::vector<std::string> requests = Requests();
  EXPECT_EQ(CountContaining(requests, "/8.0.0.1/vfs-linux.rpm 200"), 3u);
  // The package after it was still fetched (once for both of its languages) and kept.
  EXPECT_EQ(CountContaining(requests, "/7.1.0.5/ves-linux.deb 200"), 1u);
  EXPECT_EQ(creator.Cache().count(Base() + kit::AppFolder(Paths::kSecondApp) + "7.1.0.5/ves-linux.deb"), 1u);
  EXPECT_FALSE(fs::exists(dir_ / "out"));
  // Neither the output nor a staging folder is left beside the work folder.
  std::vector<std::string> entries;
  for (const auto& entry : fs::directory_iterator(dir_.path())) entries.push_back(entry.path().filename());
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{"control", "requests", "root", "work"}));
}

// A run refused because another run holds one of its folders makes no
// folder at all: neither the output's missing parents nor a missing work
// folder stay behind.
TEST_F(CreateMirrorTest, ARunRefusedOnAFolderInUseMakesNoFolder) {
  struct Case {
    const char* name;
    std::string work;
    std::string output;
    std::string heldLock;  // the lock file another run holds
    std::string refusal;
    std::vector<std::string> notMade;
  };
  fs::create_directories(dir_ / "work");
  fs::create_directories(dir_ / "out");
  const Case cases[] = {
      {"the work folder in use, the output's parents missing", dir_ / "work", dir_ / "new/parents/out",
       dir_ / ("work/" + std::string(Skerry::kLockFileName)),
       "The intermediate directory '" + (dir_ / "work") + "' is in use by another run", {dir_ / "new"}},
      {"the work folder in use, the output's parent there", dir_ / "work", dir_ / "out2",
       dir_ / ("work/" + std::string(Skerry::kLockFileName)),
       "The intermediate directory '" + (dir_ / "work") + "' is in use by another run", {dir_ / "out2"}},
      {"the output in use, the work folder missing", dir_ / "new/work", dir_ / "out", dir_ / ".out.skerry-lock",
       "The output directory '" + (dir_ / "out") + "' is in use by another run", {dir_ / "new"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OsFile* held = OsFileOpen(c.heldLock.c_str(), kOsFileLock | kOsFileReadWrite, kOsFileOpenAlways);
    ASSERT_NE(held, nullptr);
    const auto entries = [&] {
      std::vector<std::string> names;
      for (const auto& entry : fs::recursive_directory_iterator(dir_.path())) names.push_back(entry.path());
      std::sort(names.begin(), names.end());
      return names;
    };
    const std::vector<std::string> before = entries();
    CRepositoryMirrorCreator creator;
    creator.SetRepositoryLocations(c.work, "http://127.0.0.1:9/v1/", c.output);
    try {
      creator.CreateMirror();
      ADD_FAILURE() << "the run was let in";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.refusal);
    }
    EXPECT_EQ(entries(), before);
    for (const std::string& folder : c.notMade) EXPECT_FALSE(fs::exists(folder)) << folder;
    OsFileClose(held);
    fs::remove(c.heldLock);
  }
}

// Documents and packages of a run go over one kept connection; a server that
// hangs up after each answer without saying so costs one new connection per
// request, but no failed attempt, no pause and no missing file.
TEST_F(CreateMirrorTest, OneConnectionCarriesTheRunAndAServerThatHangsUpAfterEachAnswerStillWorks) {
  for (const bool hangUp : {false, true}) {
    SCOPED_TRACE(hangUp ? "server hangs up after each answer" : "server keeps the connection");
    Serve(kit::RepositoryFault::kNone, hangUp);
    const size_t connectionsBefore = peer_.ConnectionCount();
    const size_t requestsBefore = peer_.Requests().size();
    const std::string out = dir_ / (hangUp ? "out-hang-up" : "out-kept");
    CRepositoryMirrorCreator creator;
    std::vector<std::chrono::seconds> waits;
    creator.SetSleeper([&](std::chrono::seconds pause) { waits.push_back(pause); });
    creator.SetCompatibilityVersion("7.1");
    creator.SetRepositoryLocations(dir_ / (hangUp ? "work-hang-up" : "work-kept"), Base(), out);
    creator.CreateMirror();
    const size_t connections = peer_.ConnectionCount() - connectionsBefore;
    const size_t requests = peer_.Requests().size() - requestsBefore;
    EXPECT_GT(requests, 10u);
    EXPECT_EQ(connections, hangUp ? requests : 1u);
    EXPECT_TRUE(waits.empty());
    EXPECT_FALSE(FilesBelow(out).empty());
    EXPECT_EQ(FilesBelow(out), FilesBelow(dir_ / "out-kept"));
  }
}

// The inode of every regular file below root, by relative path.
std::map<std::string, ino_t> InodesBelow(const std::string& root) {
  std::map<std::string, ino_t> inodes;
  for (const std::string& file : FilesBelow(root)) {
    struct stat info {};
    if (::stat((fs::path(root) / file).c_str(), &info) == 0) inodes[file] = info.st_ino;
  }
  return inodes;
}

// The output is built from the work folder's own files: an unchanged rerun
// publishes the very same files again (no byte moved, the tree on disk once),
// and a changed package arrives as a new file while the one clients already
// have stays as it was.
TEST_F(CreateMirrorTest, OutputSharesTheWorkFilesAndAChangedPackageIsANewFile) {
  using Paths = kit::StandardRepositoryPaths;
  const auto run = [&] {
    CRepositoryMirrorCreator creator;
    creator.SetCompatibilityVersion("7.1");
    creator.SetRepositoryLocations(dir_ / "work", Base(), dir_ / "out");
    creator.CreateMirror();
  };
  Serve(kit::RepositoryFault::kNone);
  run();
  const std::map<std::string, ino_t> first = InodesBelow(dir_ / "out");
  ASSERT_FALSE(first.empty());
  std::unordered_set<ino_t> work;
  for (const auto& [path, inode] : InodesBelow(dir_ / "work")) work.insert(inode);
  for (const auto& [path, inode] : first) {
    EXPECT_EQ(work.count(inode), 1u) << path << " takes room of its own";
    EXPECT_EQ(path.find(".link-"), std::string::npos) << path << " is a name left over from linking";
    struct stat info {};
    ASSERT_EQ(::stat((dir_ / ("out/" + path)).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0644u) << path;
  }

  run();
  EXPECT_EQ(InodesBelow(dir_ / "out"), first);

  // Every package changes: the test keeps a name of its own for the file
  // clients have now.
  const std::string package = "out/" + kit::AppFolder(Paths::kSecondApp) + "7.1.0.5/ves-linux.deb";
  const std::string before = test::ReadFile(dir_ / package);
  fs::create_hard_link(dir_ / package, dir_ / "held");
  Serve(kit::RepositoryFault::kNone, false, 4096);
  run();
  const std::string after = test::ReadFile(dir_ / package);
  EXPECT_NE(after, before);
  EXPECT_EQ(after.size(), 4096u);
  EXPECT_EQ(test::ReadFile(dir_ / "held"), before);
  EXPECT_NE(InodesBelow(dir_ / "out").at(fs::relative(dir_ / package, dir_ / "out").string()),
            InodesBelow(dir_.path()).at("held"));
}

// Every run checks each kept package, and each once: the package that two
// languages name is read once in the first run and once in the rerun.
// (Version 7.1 leaves the legacy pass's package out.)
TEST_F(CreateMirrorTest, EachRunReadsEachPackageForItsDigestOnce) {
  Serve(kit::RepositoryFault::kNone);
  for (int run = 1; run <= 2; ++run) {
    std::map<std::string, int> reads;
    CRepositoryMirrorCreator creator;
    creator.SetCompatibilityVersion("7.1");
    creator.SetRepositoryLocations(dir_ / "work", Base(), dir_ / "out");
    creator.SetFileDigest([&reads](const std::string& path, bool sha256) {
      ++reads[fs::path(path).filename().string()];
      return sha256 ? CRepository::ComputeFileSha256(path) : CRepository::ComputeFileSha1(path);
    });
    creator.CreateMirror();
    EXPECT_EQ(reads, (std::map<std::string, int>{{"ves-linux.deb", 1}, {"vfs-linux.rpm", 1}}))
        << "run " << run;
  }
  EXPECT_EQ(CountContaining(Requests(), "/ves-linux.deb 304"), 3u) << "the second language and both of the rerun";
}

// Bytes this thread has read so far, from files and sockets alike (the run
// works on its caller's thread; the serving peer has threads of its own).
uint64_t BytesReadSoFar() {
  std::ifstream io("/proc/thread-self/io");
  std::string key;
  uint64_t value = 0;
  while (io >> key >> value)
    if (key == "rchar:") return value;
  return 0;
}

// The work folder on another disk than the output: an unchanged rerun reads
// each package at most once from each side. The run's digest check reads
// its own copy; the output's file is read once for the same digest, also for
// the package that two languages name.
TEST_F(CreateMirrorTest, AnUnchangedRerunOnTwoDisksReadsEachPackageAtMostOnceFromEachSide) {
  constexpr size_t kPackage = 4 << 20;
  Serve(kit::RepositoryFault::kNone, false, kPackage);
  test::ScopedTmpfs work(dir_ / "work", "64m");
  if (!work.mounted()) GTEST_SKIP() << "this test may not mount a file system";
  std::map<std::string, int> reads;
  const auto run = [&] {
    CRepositoryMirrorCreator creator;
    creator.SetCompatibilityVersion("7.1");
    creator.SetRepositoryLocations(dir_ / "work", Base(), dir_ / "out");
    creator.SetFileDigest([&reads](const std::string& path, bool sha256) {
      ++reads[path];
      return sha256 ? CRepository::ComputeFileSha256(path) : CRepository::ComputeFileSha1(path);
    });
    creator.CreateMirror();
  };
  run();
  reads.clear();
  const uint64_t before = BytesReadSoFar();
  run();
  const uint64_t read = BytesReadSoFar() - before;
  std::map<std::string, int> expected;
  for (const std::string& package : {kit::AppFolder(kit::StandardRepositoryPaths::kSecondApp) + "7.1.0.5/ves-linux.deb",
                                     kit::AppFolder(kit::StandardRepositoryPaths::kFirstApp) + "8.0.0.1/vfs-linux.rpm"}) {
    expected[(dir_ / "work/") + package] = 1;
    expected[(dir_ / "out/") + package] = 1;
  }
  EXPECT_EQ(reads, expected);
  // Nothing else reads them: four package reads, and little besides.
  EXPECT_LT(read, 4 * kPackage + kPackage / 2) << read;
}

// A server without ETags changed the package that two languages name under
// its name (same size). While the run compares its checked download with the
// output's file, the work copy is replaced by other bytes. The run stages
// the checked file or fails the attempt; the published tree is the served
// one, whichever record placed the package last.
TEST_F(CreateMirrorTest, AWorkCopyReplacedWhileItIsComparedWithTheOutputIsNeverPublished) {
  using Paths = kit::StandardRepositoryPaths;
  noEntityTags_ = true;
  Serve(kit::RepositoryFault::kNone);
  std::vector<std::chrono::seconds> waits;
  const auto run = [&](const CRepositoryMirrorCreator::FileDigest& digest) {
    CRepositoryMirrorCreator creator;
    creator.SetSleeper([&](std::chrono::seconds pause) { waits.push_back(pause); });
    creator.SetRepositoryLocations(dir_ / "work", Base(), dir_ / "out");
    if (digest) creator.SetFileDigest(digest);
    creator.CreateMirror();
  };
  run(nullptr);
  ASSERT_TRUE(test::TreeOf(dir_ / "out") == test::TreeOf(dir_ / "root/v1"));

  const std::string package = kit::AppFolder(Paths::kSecondApp) + "7.1.0.5/ves-linux.deb";
  std::vector<std::string> registered;
  for (const Skerry::ApplicationRow& row : Skerry::Applications()) registered.emplace_back(row.identifier);
  kit::RepositoryTree changed = kit::StandardRepository(registered);
  kit::ChangeFileUnderItsName(changed, package);
  fs::remove_all(dir_ / "root");
  kit::WriteRepositoryTree(kit::KitKeys::Shared(), changed, dir_ / "root");
  const std::string work = dir_ / ("work/" + package);
  const std::string forged(changed.files.at(package).size(), 'f');
  bool replaced = false;
  run([&](const std::string& path, bool sha256) {
    std::string digest = sha256 ? CRepository::ComputeFileSha256(path) : CRepository::ComputeFileSha1(path);
    // The output's file of the package, read for the comparison.
    if (!replaced && path.size() > package.size() + 5 &&
        path.compare(path.size() - package.size() - 5, std::string::npos, "/out/" + package) == 0) {
      replaced = true;
      test::WriteFile(work + ".new", forged);
      fs::rename(work + ".new", work);
    }
    return digest;
  });
  ASSERT_TRUE(replaced);
  EXPECT_TRUE(test::ReadFile(dir_ / ("out/" + package)) == changed.files.at(package)) << "other bytes published";
  EXPECT_TRUE(test::TreeOf(dir_ / "out") == test::TreeOf(dir_ / "root/v1"));
  EXPECT_EQ(waits.size(), 1u);
}

TEST_F(CreateMirrorTest, UnchangedEulaManifestStillGivesItsDocumentsOnTheNextRun) {
  using Paths = kit::StandardRepositoryPaths;
  Serve(kit::RepositoryFault::kNone);
  for (int run = 0; run < 2; ++run) {
    CRepositoryMirrorCreator creator;
    creator.SetCompatibilityVersion("7.1");
    creator.SetRepositoryLocations(dir_ / "work", Base(), dir_ / "out");
    creator.CreateMirror();
    const std::string eula = dir_ / ("out/" + kit::AppFolder(Paths::kSecondApp) + "eula/1/");
    EXPECT_EQ(test::ReadFile(eula + "eula-en_US.txt"), "End-user licence agreement\n") << "run " << run;
    EXPECT_EQ(test::ReadFile(eula + "eula-de_DE.txt"), "Endbenutzer-Lizenzvertrag\n") << "run " << run;
  }
  const std::vector<std::string> requests = Requests();
  EXPECT_EQ(CountContaining(requests, "/eula/1/manifest.qmf 304"), 1u);
  EXPECT_EQ(CountContaining(requests, "/eula/1/eula-de_DE.txt 304"), 1u);
}

// The kit's metadata3 records give no size, its version-1 record does. With
// the ceiling below their packages (about 220 bytes) each metadata3 package
// fails with the size error, the run publishes nothing and no partial
// download stays; the version-1 package keeps its own size for its cap; with
// the ceiling above them the same records are mirrored.
TEST_F(CreateMirrorTest, PackagesWithoutASizeStopAtTheCeilingAndBodiesBelowItAreMirrored) {
  using Paths = kit::StandardRepositoryPaths;
  Serve(kit::RepositoryFault::kNone);
  const auto run = [&](uint64_t ceiling, const char* version, const std::string& out) {
    CRepositoryMirrorCreator creator;
    creator.SetSleeper([](std::chrono::seconds) {});
    creator.SetUnsizedPackageCeiling(ceiling);
    creator.SetCompatibilityVersion(version);
    creator.SetRepositoryLocations(dir_ / "work", Base(), out);
    creator.CreateMirror();
  };
  const std::string first = Base() + kit::AppFolder(Paths::kFirstApp) + "8.0.0.1/vfs-linux.rpm";
  const std::string second = Base() + kit::AppFolder(Paths::kSecondApp) + "7.1.0.5/ves-linux.deb";
  try {
    run(100, "7.1", dir_ / "out");
    ADD_FAILURE() << "the run succeeded";
  } catch (const Skerry::RepositoryRunFailure& e) {
    // The second package is named once per language.
    ASSERT_EQ(e.Lines().size(), 3u) << e.what();
    const std::vector<std::string> urls = {first, second, second};
    for (size_t i = 0; i < urls.size(); ++i)
      EXPECT_EQ(e.Lines()[i], "Downloading product: " + urls[i] + " (file: " + urls[i] +
                                  " ) failed with : Repository: Refused package '" + urls[i] +
                                  "': larger than 100 bytes, the ceiling for a package without a size");
  }
  EXPECT_FALSE(fs::exists(dir_ / "out"));
  for (const std::string& file : FilesBelow(dir_ / "work")) {
    EXPECT_NE(fs::path(file).extension(), ".rpm") << file;
    EXPECT_NE(fs::path(file).extension(), ".deb") << file;
  }
  for (const auto& entry : fs::directory_iterator(dir_ / "work"))
    EXPECT_NE(entry.path().filename().string().size(), 19u) << "a download folder stayed: " << entry.path();

  run(100, "7.0", dir_ / "out-legacy");
  EXPECT_TRUE(fs::exists(dir_ / ("out-legacy/" + kit::AppFolder(Paths::kLegacyKey) + "legacy-server-6.5.0.1.deb")));

  run(4096, "7.1", dir_ / "out");
  EXPECT_EQ(test::TreeOf(dir_ / "out").count(kit::AppFolder(Paths::kFirstApp) + "8.0.0.1/vfs-linux.rpm"), 1u);
  EXPECT_EQ(test::TreeOf(dir_ / "out").count(kit::AppFolder(Paths::kSecondApp) + "7.1.0.5/ves-linux.deb"), 1u);
}

// What a client reading the output during a rerun sees, told by the
// publisher's renames: the served tree changed (one package dropped, another
// added, their metadata changed); every file that changed is renamed into
// place before any document that names it (by its path below the document's
// folder, its folder's, or its path below the base), a file the output holds
// unchanged is not renamed at all, and nothing of the old tree goes before
// the last new file is in. An unchanged rerun renames nothing.
TEST_F(CreateMirrorTest, AFileGoesInBeforeTheDocumentsThatNameItAndTheOldTreeGoesLast) {
  using Paths = kit::StandardRepositoryPaths;
  Serve(kit::RepositoryFault::kNone);
  const auto run = [&](const std::function<int(const char*, const char*)>& rename) {
    CRepositoryMirrorCreator creator;
    creator.SetRepositoryLocations(dir_ / "work", Base(), dir_ / "out");
    if (rename) creator.SetPublisherOperations({rename});
    creator.CreateMirror();
  };
  run(nullptr);
  const test::FileTree first = test::TreeOf(dir_ / "out");

  std::vector<std::string> registered;
  for (const Skerry::ApplicationRow& row : Skerry::Applications()) registered.emplace_back(row.identifier);
  kit::RepositoryTree changed = kit::StandardRepository(registered);
  const std::string second = kit::AppFolder(Paths::kSecondApp);
  kit::MoveFileNamedByMetadata(changed, second + "7.1.0.5/ves-linux.deb", second + "7.1.0.6/ves-linux.deb");
  fs::remove_all(dir_ / "root");
  kit::WriteRepositoryTree(kit::KitKeys::Shared(), changed, dir_ / "root");

  const std::string gone = dir_ / ("out/" + second + "7.1.0.5/ves-linux.deb");
  ASSERT_TRUE(fs::exists(gone));
  std::vector<std::string> placed;
  const auto watch = [&](const char*, const char* to) {
    EXPECT_TRUE(fs::exists(gone)) << "gone before " << to;
    placed.push_back(fs::path(to).lexically_relative(dir_ / "out").string());
    return 0;
  };
  run(watch);
  const test::FileTree served = test::TreeOf(dir_ / "root/v1");
  EXPECT_EQ(test::TreeOf(dir_ / "out"), served);
  EXPECT_FALSE(fs::exists(gone));

  // Every file of the new tree that changed, once, and no other.
  std::map<std::string, size_t> position;
  for (size_t i = 0; i < placed.size(); ++i) EXPECT_TRUE(position.emplace(placed[i], i).second) << placed[i];
  std::set<std::string> differing;
  for (const auto& [path, bytes] : served) {
    const auto old = first.find(path);
    if (old == first.end() || old->second != bytes) differing.insert(path);
  }
  std::set<std::string> placedSet(placed.begin(), placed.end());
  EXPECT_EQ(placedSet, differing);
  std::map<std::string, std::string> texts = changed.files;
  texts.insert(changed.signedFiles.begin(), changed.signedFiles.end());
  ASSERT_EQ(texts.size(), served.size());
  std::set<std::pair<std::string, std::string>> naming;
  for (const auto& [document, text] : texts) {
    const fs::path folder = fs::path(document).parent_path();
    for (const auto& [file, bytes] : texts) {
      if (file == document) continue;
      for (const fs::path& name : {fs::path(file).lexically_relative(folder),
                                   fs::path(file).parent_path().lexically_relative(folder), fs::path(file)}) {
        if (name.empty() || name.string().rfind("..", 0) == 0 ||
            text.find('"' + name.string() + '"') == std::string::npos)
          continue;
        naming.emplace(document, file);
        if (position.count(file) != 0 && position.count(document) != 0) {
          EXPECT_LT(position.at(file), position.at(document)) << document << " names " << file;
        }
        break;
      }
    }
  }
  // The rule above found the names the run lives by, and the changed
  // document and the new package it names were both placed.
  const std::string legacy = kit::AppFolder(Paths::kLegacyKey);
  for (const auto& pair : {std::pair{second + "metadata3", second + "7.1.0.6/ves-linux.deb"},
                           std::pair{second + "metadata3", second + "eula/1/manifest.qmf"},
                           std::pair{second + "eula/1/manifest.qmf", second + "eula/1/eula-de_DE.txt"},
                           std::pair{std::string("info.meta"), legacy + "metadata"},
                           std::pair{legacy + "metadata", legacy + "legacy-server-6.5.0.1.deb"}})
    EXPECT_EQ(naming.count(pair), 1u) << pair.first << " names " << pair.second;
  EXPECT_EQ(position.count(second + "metadata3"), 1u);
  EXPECT_EQ(position.count(second + "7.1.0.6/ves-linux.deb"), 1u);

  // Unchanged: nothing is renamed, and every entry is the very one it was.
  const auto inodes = [&] {
    std::map<std::string, ino_t> all;
    for (const auto& entry : fs::recursive_directory_iterator(dir_ / "out")) {
      struct stat info {};
      EXPECT_EQ(::lstat(entry.path().c_str(), &info), 0);
      all[entry.path().string()] = info.st_ino;
    }
    return all;
  };
  const std::map<std::string, ino_t> before = inodes();
  placed.clear();
  run(watch);
  EXPECT_TRUE(placed.empty()) << placed.size() << " renamed, the first " << placed.front();
  EXPECT_EQ(inodes(), before);
}

// A staging folder removed while the run waits for a package (by hand, or by
// anything that is not a run of this output): the run does not make it
// again, fails without retrying, and the output keeps the tree clients use.
TEST_F(CreateMirrorTest, AStagingFolderRemovedDuringTheRunIsNotMadeAgainAndNothingIsPublished) {
  using Paths = kit::StandardRepositoryPaths;
  Serve(kit::RepositoryFault::kNone);
  std::vector<std::chrono::seconds> waits;
  const auto run = [&] {
    CRepositoryMirrorCreator creator;
    creator.SetSleeper([&](std::chrono::seconds pause) { waits.push_back(pause); });
    creator.SetCompatibilityVersion("7.1");
    creator.SetRepositoryLocations(dir_ / "work", Base(), dir_ / "out");
    creator.CreateMirror();
  };
  run();
  const test::FileTree good = test::TreeOf(dir_ / "out");
  ASSERT_FALSE(good.empty());

  const std::string held = "/v1/" + kit::AppFolder(Paths::kSecondApp) + "7.1.0.5/ves-linux.deb";
  test::WriteFile(dir_ / "control", held + " hold\n");
  std::string failure = "<the run succeeded>";
  std::thread second([&] {
    try {
      run();
    } catch (const std::exception& e) {
      failure = e.what();
    }
  });
  bool holding = false;
  for (int i = 0; i < 3000 && !holding; ++i) {
    holding = CountContaining(Requests(), "GET " + held + " 0 hold") != 0;
    if (!holding) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(holding);
  size_t removed = 0;
  for (const auto& entry : fs::directory_iterator(dir_ / "out")) {
    if (entry.path().filename().string().rfind(".skerry-staging-", 0) != 0) continue;
    fs::remove_all(entry.path());
    ++removed;
  }
  EXPECT_EQ(removed, 1u);
  test::WriteFile(dir_ / "control", "");
  second.join();

  EXPECT_NE(failure.find("The staging folder '" + dir_.path() + "/out/.skerry-staging-"), std::string::npos)
      << failure;
  EXPECT_NE(failure.find("' of this run was removed or replaced: nothing of it is published"), std::string::npos)
      << failure;
  EXPECT_TRUE(waits.empty());
  EXPECT_EQ(test::TreeOf(dir_ / "out"), good);
  // Nothing was made again in or beside the output, and the run's lock files went with it.
  std::vector<std::string> entries;
  for (const auto& entry : fs::directory_iterator(dir_.path())) entries.push_back(entry.path().filename());
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{"control", "out", "requests", "root", "work"}));
  EXPECT_FALSE(fs::exists(dir_ / ("work/" + std::string(Skerry::kLockFileName))));
}

}  // namespace
