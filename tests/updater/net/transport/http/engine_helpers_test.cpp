// Tests of the engine helpers the download stack carries: progress reports and opening files with their folders.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/platform/os/last_error.h"
#include "tests/support/fixtures/temp_dir.h"
#include "updater/net/transport/http/file_helpers.h"
#include "updater/net/transport/http/host_reports.h"
#include "updater/net/transport/connection/net_result.h"

namespace {

struct Seen {
  uint32_t event;
  // The records are copied out, so the test checks them after the callback has returned without
  // keeping the data pointer.
  ProgressRecord progress;
  ProgressTextRecord text;
};

// The event code decides which record type data points to, and the return value is always 0.
int32_t Record(uint32_t event, void* data, void* user) {
  Seen seen{};
  seen.event = event;
  if (event == UPD_EVENT_PROGRESS) seen.progress = *static_cast<ProgressRecord*>(data);
  if (event == UPD_EVENT_PROGRESS_TEXT) seen.text = *static_cast<ProgressTextRecord*>(data);
  static_cast<std::vector<Seen>*>(user)->push_back(seen);
  return 0;
}

TEST(HostReports, SendProgressRecordsThroughTheCallback) {
  std::vector<Seen> seen;
  UPDATER_PARAMS params{};
  params.callback = Record;
  params.userData = &seen;
  // A total of 2^32 shows the 64-bit total arrives without truncation; the record comes with event
  // code 2.
  ReportProgress(3, &params, 1, 0x100000000ull);
  const std::string longName(5000, 'n');
  // The 5000-character name arrives cut to 4095 characters.
  ReportProgressText(1, &params, 2, 77, longName.c_str());
  // A null text arrives as an empty string.
  ReportProgressText(0, &params, 1, 5, nullptr);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].event, 2u);
  EXPECT_EQ(seen[0].progress.unit, 1);
  EXPECT_EQ(seen[0].progress.total, 0x100000000ull);
  EXPECT_EQ(seen[0].progress.kind, 3);
  EXPECT_EQ(seen[1].event, 3u);
  EXPECT_EQ(seen[1].text.unit, 2);
  EXPECT_EQ(seen[1].text.done, 77u);
  EXPECT_EQ(std::string(seen[1].text.text), longName.substr(0, 4095));
  EXPECT_EQ(seen[1].text.kind, 1);
  EXPECT_STREQ(seen[2].text.text, "");

  // Without a callback or parameters nothing happens.
  params.callback = nullptr;
  // Neither a null callback nor null parameters produce a call.
  ReportProgress(0, &params, 1, 1);
  ReportProgressText(0, nullptr, 1, 1, "x");
  EXPECT_EQ(seen.size(), 3u);
}

TEST(OpenFileCreatingDirs, MakesMissingFoldersOnlyWhenAskedAndOnlyForCreatingKinds) {
  test::TempDir dir;
  const std::string deep = dir / "a/b/c/file.bin";
  // Without kOpenCreateFolders the missing parents make the open fail. A read of an existing file
  // fails even with the flag, and creates no folder, which the check on "a" confirms.
  EXPECT_EQ(OpenFileCreatingDirs(deep.c_str(), kOsFileWrite, kOsFileCreateAlways, 0), nullptr);
  EXPECT_EQ(OpenFileCreatingDirs(deep.c_str(), kOsFileRead, kOsFileOpenExisting,
                                 kOpenCreateFolders),
            nullptr);
  EXPECT_FALSE(test::Exists(dir / "a"));
  // With the flag and a creating kind, a/b/c is made first and then the file is opened for
  // writing.
  OsFile* f = OpenFileCreatingDirs(deep.c_str(), kOsFileWrite, kOsFileCreateAlways,
                                   kOpenCreateFolders);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(OsFileWrite(f, "x", 1), 1);
  EXPECT_EQ(OsFileClose(f), 0);
  EXPECT_EQ(test::ReadFile(deep), "x");
  // A parent that is a regular file cannot become a folder.
  const std::string blocked = dir / "a/b/c/file.bin/inner";
  EXPECT_EQ(OpenFileCreatingDirs(blocked.c_str(), kOsFileWrite, kOsFileCreateAlways,
                                 kOpenCreateFolders),
            nullptr);
}

TEST(AdjustFileError, KeepsTheCodeUnlessTheLastErrorIsKind93) {
  // Only a last error of 93 turns kNetErrFileWrite into kNetErrFileErrorKind93; 28 leaves the code
  // as it is.
  OsSetPortableError(93);
  EXPECT_EQ(AdjustFileError(kNetErrFileWrite), kNetErrFileErrorKind93);
  OsSetPortableError(28);
  EXPECT_EQ(AdjustFileError(kNetErrFileWrite), kNetErrFileWrite);
}

}  // namespace
