// Repository utilities: licence versions, language codes, remote paths, file digests, the channel text and the discarding logger.
#include "updater/repository/repository_utils.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "common/crypto/hash/hash_algorithm.h"
#include "common/metadata/application_info.h"
#include "tests/support/fixtures/temp_dir.h"

namespace {

TEST(RepositoryUtilsTest, ParseVersion3PacksSixteenSixteenAndThirtyTwoBits) {
  struct Case {
    const char* text;
    uint64_t expected;
  };
  const Case cases[] = {
      {"1.2.3", 0x0001000200000003ull},
      {"1", 0x0001000000000000ull},
      {"x.2.3", 0},                        // no first number
      {"1.2", 0x0001000200000000ull},
      {"1-2-3", 0x0001000200000003ull},    // any one character separates
      {"70000.1.1", 0x1170000100000001ull},  // only the low 16 bits of 70000
      {"1.2.4294967295", 0x00010002FFFFFFFFull},
      {"010.1.1", 0x0008000100000001ull},  // C notation: a leading 0 is octal
      {"0x10.1.1", 0x0010000100000001ull},
      {"1.x.3", 0x0001000000000000ull},    // a missing part ends the result
      {"1.2.x", 0x0001000200000000ull},
      {"1.2.4294967296", 0x0001000200000000ull},  // the third part does not fit 32 bits
      {"4294967296.1.1", 0},
      {"1.2.3.4", 0x0001000200000003ull},  // anything behind the third part is ignored
      {"", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseVersion3(c.text), c.expected) << c.text;
}

TEST(RepositoryUtilsTest, NormalizeLanguageCodeChangesOnlyTheFirstDashAndWhatFollows) {
  struct Case {
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {"de", "de"},
      {"en-us", "en_US"},
      {"EN-us", "EN_US"},
      {"zh-hant-tw", "zh_HANT-TW"},
      {"-x", "_X"},
  };
  for (const Case& c : cases) {
    char buffer[16] = {};
    std::strcpy(buffer, c.text);
    EXPECT_EQ(NormalizeLanguageCode(buffer, sizeof buffer), buffer);
    EXPECT_STREQ(buffer, c.expected) << c.text;
  }
  // The size bounds the change: behind the '-' at most size - position - 1 characters.
  char cut[] = "en-usa";
  NormalizeLanguageCode(cut, 5);
  EXPECT_STREQ(cut, "en_USa");
}

TEST(RepositoryUtilsTest, IsRemotePathTellsSchemesAndProtocolRelativePaths) {
  struct Case {
    const char* text;
    bool remote;
    bool protocolRelative;
  };
  const Case cases[] = {
      {"ftp://a/b", true, false},
      {"//server/share", true, true},
      {"/", false, false},
      {"a/b", false, false},
      {"a/x://y", true, false},  // "://" anywhere makes it remote
      {"//x://y", true, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    const RemotePathKind kind = IsRemotePath(c.text);
    EXPECT_EQ(kind.remote, c.remote) << c.text;
    EXPECT_EQ(kind.protocolRelative, c.protocolRelative) << c.text;
  }
}

TEST(RepositoryUtilsTest, FileSha1IsUpperCaseHexAndNeedsRoomForIt) {
  test::TempDir dir;
  const std::string empty = dir / "empty";
  test::WriteFile(empty, "");
  char buffer[64];
  std::memset(buffer, 'z', sizeof buffer);
  ASSERT_TRUE(GetFileSha1Hex(empty.c_str(), buffer, 41));
  EXPECT_STREQ(buffer, "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709");

  const std::string abc = dir / "abc";
  test::WriteFile(abc, "abc");
  ASSERT_TRUE(GetFileSha1Hex(abc.c_str(), buffer, sizeof buffer));
  EXPECT_STREQ(buffer, "A9993E364706816ABA3E25717850C26C9CD0D89D");

  // A 40-byte buffer has no room for the NUL: false, and nothing written.
  std::memset(buffer, 'z', sizeof buffer);
  EXPECT_FALSE(GetFileSha1Hex(abc.c_str(), buffer, 40));
  EXPECT_EQ(std::string(buffer, sizeof buffer), std::string(sizeof buffer, 'z'));
  // Without a buffer only the read counts.
  EXPECT_TRUE(GetFileSha1Hex(abc.c_str(), nullptr, 0));
  EXPECT_FALSE(GetFileSha1Hex((dir / "missing").c_str(), buffer, sizeof buffer));
  EXPECT_FALSE(GetFileSha1Hex(dir.path().c_str(), nullptr, 0));  // a folder cannot be read
}

TEST(RepositoryUtilsTest, FileDigestsReadAFileAnotherHolderKeepsLocked) {
  test::TempDir dir;
  const std::string abc = dir / "abc";
  test::WriteFile(abc, "abc");
  // An exclusive lock on another open of the file keeps a locked read out.
  const int holder = open(abc.c_str(), O_RDONLY);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
  struct Case {
    const char* what;
    int32_t hashId;
    const char* hex;
  };
  const Case cases[] = {
      {"SHA-1", kHashIdSha1, "A9993E364706816ABA3E25717850C26C9CD0D89D"},
      {"SHA-256", kHashIdSha256, "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string hex = "stale";
    ASSERT_TRUE(GetFileDigestHex(abc.c_str(), c.hashId, hex));
    EXPECT_EQ(hex, c.hex);
    hex = "stale";
    EXPECT_FALSE(GetFileDigestHex((dir / "missing").c_str(), c.hashId, hex));
    EXPECT_EQ(hex, "");
  }
  char buffer[41];
  EXPECT_TRUE(GetFileSha1Hex(abc.c_str(), buffer, sizeof buffer));
  // The package check reads through the same routine for either digest.
  ApplicationInfo record;
  record.hash_sha256 = cases[1].hex;
  EXPECT_EQ(record.VerifyFileHash(abc.c_str()), 0);
  record.hash_sha256.reset();
  record.hash = cases[0].hex;
  EXPECT_EQ(record.VerifyFileHash(abc.c_str()), 0);
  close(holder);

  std::string hex;
  EXPECT_FALSE(GetFileDigestHex(abc.c_str(), kHashIdSha512, hex)) << "only SHA-1 and SHA-256";
}

TEST(RepositoryUtilsTest, ChannelNameKnowsNoDeferredChannel) {
  UPDATER_PARAMS params = {};
  EXPECT_STREQ(GetRepositoryChannelName(&params), "production");
  params.channel = UPD_CHANNEL_PRERELEASE;
  EXPECT_STREQ(GetRepositoryChannelName(&params), "pre-release");
  params.channel = UPD_CHANNEL_DEFERRED;
  EXPECT_STREQ(GetRepositoryChannelName(&params), "production");
  params.develChannel = 1;
  EXPECT_STREQ(GetRepositoryChannelName(&params), "devel");
  EXPECT_STREQ(GetOsName(), "linux");
  EXPECT_STREQ(GetArchName(), "x64");
}

int Length(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  const int length = FormattedLength(format, arguments);
  va_end(arguments);
  return length;
}

void LogThrough(Repository::ILoggable& logger, int level, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  logger.Log(level, format, arguments);
  va_end(arguments);
}

TEST(RepositoryUtilsTest, LoggerFormatsButWritesNothing) {
  EXPECT_EQ(Length("%s-%d", "abc", 42), 6);
  EXPECT_EQ(Length(""), 0);

  // Standard output and error go to a file while the logger runs.
  test::TempDir dir;
  const std::string capture = dir / "capture";
  const int fd = open(capture.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  fflush(stdout);
  fflush(stderr);
  const int savedOut = dup(1);
  const int savedErr = dup(2);
  dup2(fd, 1);
  dup2(fd, 2);
  CRepositoryLogger logger;
  const std::string big(100000, 'x');
  LogThrough(logger, 4, "GetSupportPolicy: App version %d.%d %s\n", 16, 1, big.c_str());
  LogThrough(logger, 2, "plain text\n");
  fflush(stdout);
  fflush(stderr);
  dup2(savedOut, 1);
  dup2(savedErr, 2);
  close(savedOut);
  close(savedErr);
  close(fd);
  EXPECT_EQ(test::ReadFile(capture), "");
}

}  // namespace
