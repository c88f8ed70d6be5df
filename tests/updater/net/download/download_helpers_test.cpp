// Tests of the download manager's helpers: unique cache files, moves with folder creation, Location resolution, stored validators.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "common/platform/settings/settings_provider.h"
#include "tests/support/fixtures/temp_dir.h"
#include "updater/net/download/cache_tags.h"
#include "updater/net/transport/http/file_helpers.h"
#include "updater/net/transport/connection/net_result.h"
#include "updater/net/transport/http/url_text.h"

namespace {

using test::Exists;
using test::ReadFile;
using test::TempDir;
using test::WriteFile;

// CreateUniqueFile fills the %08X pattern to find a free name, creates the missing "sub" folder
// and an empty file, and writes the name out; a second call gets a different name because the
// first file now exists.
TEST(CreateUniqueFile, MakesANewEmptyFileAndItsFolderAndGivesUpWhenNoNameIsFree) {
  TempDir dir;
  const std::string pattern = dir / "sub/kalv%08X.kup";
  char first[4096];
  char second[4096];
  ASSERT_TRUE(CreateUniqueFile(pattern.c_str(), first, sizeof first));
  ASSERT_TRUE(CreateUniqueFile(pattern.c_str(), second, sizeof second));
  EXPECT_NE(std::string(first), std::string(second));
  EXPECT_EQ(std::string(first).rfind(dir / "sub/kalv", 0), 0u);
  EXPECT_TRUE(Exists(first));
  EXPECT_EQ(ReadFile(first), "");

  // A pattern without a conversion names one file: once it exists every try fails.
  const std::string fixed = dir / "only.kup";
  char out[4096];
  ASSERT_TRUE(CreateUniqueFile(fixed.c_str(), out, sizeof out));
  EXPECT_FALSE(CreateUniqueFile(fixed.c_str(), out, sizeof out));
  EXPECT_STREQ(out, "");
  // A name that does not fit the buffer is not cut into another name.
  char small[8];
  // An 8-byte buffer cannot hold the full path, so the call fails instead of creating a file under
  // a shortened name.
  EXPECT_FALSE(CreateUniqueFile(pattern.c_str(), small, sizeof small));
}

// kMoveReplace alone fails while the target's folders are missing and leaves the source; adding
// kMoveCreateFolder succeeds. With flags 0 an existing target is kept and the move fails, while
// kMoveReplace overwrites it.
TEST(MoveFileWithOptions, CreatesTheFolderOnlyWhenAskedAndReplacesOnlyWhenAsked) {
  TempDir dir;
  const std::string source = dir / "a";
  const std::string target = dir / "new/folder/b";
  WriteFile(source, "payload");
  EXPECT_EQ(MoveFileWithOptions(source.c_str(), target.c_str(), kMoveReplace), kNetErrFileMove);
  EXPECT_TRUE(Exists(source));
  ASSERT_EQ(MoveFileWithOptions(source.c_str(), target.c_str(), kMoveReplace | kMoveCreateFolder),
            kNetOk);
  EXPECT_FALSE(Exists(source));
  EXPECT_EQ(ReadFile(target), "payload");

  WriteFile(source, "newer");
  EXPECT_EQ(MoveFileWithOptions(source.c_str(), target.c_str(), 0), kNetErrFileMove);
  EXPECT_EQ(ReadFile(target), "payload");
  // Adding kMoveFlush to kMoveReplace still succeeds; only the resulting content is checked.
  ASSERT_EQ(MoveFileWithOptions(source.c_str(), target.c_str(), kMoveReplace | kMoveFlush), kNetOk);
  EXPECT_EQ(ReadFile(target), "newer");

  // A missing source stays a failure, also with the copy fallback.
  EXPECT_EQ(MoveFileWithOptions((dir / "none").c_str(), target.c_str(),
                                kMoveReplace | kMoveCopyFallback | kMoveCreateFolder),
            kNetErrFileMove);
}

// Moving into /dev/shm usually crosses file systems, where renaming fails, so kMoveCopyFallback
// has to copy and then remove the source. The pid in the name keeps parallel runs apart, and the
// target is removed both before and after.
TEST(MoveFileWithOptions, CopiesAcrossFileSystemsWhenRenamingFails) {
  // /dev/shm is a different file system from the test folder on most machines.
  if (!std::filesystem::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
  TempDir dir;
  const std::string source = dir / "a";
  WriteFile(source, "across");
  const std::string target = "/dev/shm/skerry-move-test-" + std::to_string(::getpid());
  std::filesystem::remove(target);
  ASSERT_EQ(MoveFileWithOptions(source.c_str(), target.c_str(), kMoveReplace | kMoveCopyFallback),
            kNetOk);
  EXPECT_FALSE(Exists(source));
  EXPECT_EQ(ReadFile(target), "across");
  std::filesystem::remove(target);
}

// One Location value and the absolute URL it must turn into.
struct ResolveCase {
  const char* given;
  const char* expected;
};

// base is the directory URL ending in "/", and root is scheme, host and port with no path. A bare
// or sub path is appended to base, and "" gives base itself. A leading "/" is appended to root,
// and "//cdn/x" takes only the scheme. Values with "://" or a drive letter stay as they are,
// backslashes become slashes, and "FILE:/etc/hostname", having no "://", counts as relative.
TEST(ResolveRelativeUrl, TurnsLocationValuesIntoAbsoluteUrls) {
  const char* base = "HTTP://srv:8080/dir/";
  const char* root = "HTTP://srv:8080";
  const ResolveCase cases[] = {
      {"f2.ver", "HTTP://srv:8080/dir/f2.ver"},
      {"sub/x", "HTTP://srv:8080/dir/sub/x"},
      {"", "HTTP://srv:8080/dir/"},
      {"/x/f.ver", "HTTP://srv:8080/x/f.ver"},
      {"/", "HTTP://srv:8080/"},
      {"//cdn/x", "HTTP://cdn/x"},
      {"https://other/y", "https://other/y"},
      {"ftp://other/y", "ftp://other/y"},
      {"C:/x", "C:/x"},
      {"\\\\srv\\x", "//srv/x"},
      {"a\\b", "HTTP://srv:8080/dir/a/b"},
      {"FILE:/etc/hostname", "HTTP://srv:8080/dir/FILE:/etc/hostname"},
  };
  for (const ResolveCase& c : cases) {
    char text[1024];
    // ResolveRelativeUrl rewrites the buffer in place within the given size, so each value is
    // first copied into a writable array.
    std::snprintf(text, sizeof text, "%s", c.given);
    EXPECT_TRUE(ResolveRelativeUrl(text, sizeof text, base, root));
    EXPECT_STREQ(text, c.expected) << c.given;
  }
  // Under a share root (no "://") a text beginning with two slashes stays.
  char share[64] = "//other/x";
  EXPECT_TRUE(ResolveRelativeUrl(share, sizeof share, "//server/share/", "//server/share"));
  EXPECT_STREQ(share, "//other/x");
  // A result that does not fit is reported.
  char small[16] = "abcdefgh";
  EXPECT_FALSE(ResolveRelativeUrl(small, sizeof small, base, root));
}

TEST(VerFileCacheTags, AreKeptPerHostPathAndFileAndAnEmptyTextDeletesItsKey) {
  TempDir dir;
  UPDATER_PARAMS params{};
  const std::string store = dir / "settings.ini";
  std::snprintf(params.settingsPath, sizeof params.settingsPath, "file://%s", store.c_str());

  std::string etag = "unchanged";
  std::string modified = "unchanged";
  // Both outputs start as "unchanged", so the expected "" shows that a missing key overwrites
  // them.
  LoadVerFileCacheTags("srv:80", "/a/", "f.ver", &params, &etag, &modified);
  EXPECT_EQ(etag, "");
  EXPECT_EQ(modified, "");

  SaveVerFileCacheTags("srv:80", "/a/", "f.ver", &params, "\"e1\"", "Mon, 01 Jan 2024 00:00:00 GMT");
  const std::string saved = ReadFile(store);
  EXPECT_NE(saved.find("VerFileETAG_srv:80/a/f.ver=\"e1\""), std::string::npos) << saved;
  EXPECT_NE(saved.find("VerFileLastModified_srv:80/a/f.ver=Mon, 01 Jan 2024 00:00:00 GMT"),
            std::string::npos);
  LoadVerFileCacheTags("srv:80", "/a/", "f.ver", &params, &etag, &modified);
  EXPECT_EQ(etag, "\"e1\"");
  EXPECT_EQ(modified, "Mon, 01 Jan 2024 00:00:00 GMT");
  LoadVerFileCacheTags("srv:80", "/b/", "f.ver", &params, &etag, &modified);
  EXPECT_EQ(etag, "");

  SaveVerFileCacheTags("srv:80", "/a/", "f.ver", &params, "", "Tue, 02 Jan 2024 00:00:00 GMT");
  EXPECT_EQ(ReadFile(store).find("VerFileETAG_"), std::string::npos);
  LoadVerFileCacheTags("srv:80", "/a/", "f.ver", &params, &etag, &modified);
  EXPECT_EQ(etag, "");
  EXPECT_EQ(modified, "Tue, 02 Jan 2024 00:00:00 GMT");

  // A store that cannot be opened leaves the texts alone.
  UPDATER_PARAMS none{};
  etag = "kept";
  // Unlike a missing key, which yields "", an unopenable store leaves etag with its earlier text.
  LoadVerFileCacheTags("srv:80", "/a/", "f.ver", &none, &etag, &modified);
  EXPECT_EQ(etag, "kept");
}

}  // namespace
