// CInterruptWatch with a repository publish: a stop by SIGTERM at any step of a publish leaves the whole new tree or the whole old one, and no staging folder.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "skerry/app/interrupt_watch.h"
#include "skerry/repository/publish/place/repository_publisher.h"
#include "tests/support/fixtures/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Tree = test::FileTree;

const Tree kOld = {{"info.meta", "old index"}, {"a/one.deb", "old one"}, {"x", "a file"},
                   {"gone/gone.deb", "only in the old tree"}};
const Tree kNew = {{"info.meta", "new index"}, {"a/one.deb", "new one"}, {"a/added.deb", "added"},
                   {"x/inner.deb", "now a folder"}, {"c/four.deb", "in a new folder"}};

using test::WriteTree;

// In a child: a publish of kNew over kOld whose `step`-th rename raises
// SIGTERM (and then fails, when `fail`), under the watch a repository run
// has. The process ends by the watch.
[[noreturn]] void PublishStopped(const std::string& output, int step, bool fail) {
  const Skerry::CInterruptWatch watch(nullptr, [] {
    Skerry::RemoveStagingFoldersForExit();
    return std::string();
  });
  Skerry::CRepositoryPublisher publisher(output, nullptr);
  int renames = 0;
  publisher.SetOperations({[&](const char*, const char*) {
    if (++renames == step) {
      kill(getpid(), SIGTERM);
      // The watch wakes and waits for the publish meanwhile.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      if (fail) {
        errno = EIO;
        return -1;
      }
    }
    return 0;
  }});
  WriteTree(publisher.BeginStaging(), kNew);
  publisher.NoteDocument("info.meta");
  try {
    publisher.Publish();
  } catch (const std::exception&) {
  }
  std::this_thread::sleep_for(std::chrono::seconds(30));
  std::_Exit(3);
}

// Whichever step a stop comes at, the process ends with status 1 once the
// publish is done or taken back, and the staging folder is gone.
TEST(InterruptWatch, ASigtermDuringAPublishLeavesAWholeTreeAndNoStagingFolder) {
  // The placing renames: a/added.deb, a/one.deb, c/four.deb, x/inner.deb, info.meta.
  for (int step = 1; step <= 5; ++step) {
    for (const bool fail : {false, true}) {
      SCOPED_TRACE("step " + std::to_string(step) + (fail ? ", failing" : ""));
      test::TempDir dir;
      const std::string output = dir / "out";
      WriteTree(output, kOld);
      EXPECT_EXIT(PublishStopped(output, step, fail), ::testing::ExitedWithCode(1), "");
      EXPECT_EQ(test::TreeOf(output), fail ? kOld : kNew);
      for (const auto& entry : fs::directory_iterator(output))
        EXPECT_EQ(entry.path().filename().string().rfind(".skerry", 0), std::string::npos) << entry.path();
      for (const auto& entry : fs::directory_iterator(dir.path()))
        EXPECT_EQ(entry.path().filename().string(), "out");
    }
  }
}

}  // namespace
