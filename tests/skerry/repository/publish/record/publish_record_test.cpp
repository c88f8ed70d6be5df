// The publish record: what a writer writes reads back, and a record that is not whole or not well formed is never taken for one to put back.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "skerry/repository/publish/files/publish_files.h"
#include "skerry/repository/publish/record/publish_record.h"
#include "tests/support/fixtures/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Skerry::PublishRecord;
using Skerry::PublishStep;
using Kind = Skerry::PublishStep::Kind;

using Skerry::FileMark;

std::vector<PublishStep> SomeSteps() {
  std::vector<PublishStep> steps(6);
  steps[0] = PublishStep{Kind::kMadeFolder, "c", "", "", {}, {}, false, 0};
  steps[1] = PublishStep{Kind::kAdded, "c/four with a blank.deb", "", "", {}, {77, 5, 1700000000123456789}, false, 0};
  steps[2] = PublishStep{Kind::kReplaced, "a/one.deb", "1", ".skerry-kept-0123456789ab", {12, 9, 1600000000000000001},
                         {78, 7, 1700000000000000002}, true, 0};
  steps[3] = PublishStep{Kind::kMovedAside, "x", "2", ".skerry-kept-ba9876543210", {}, {}, false, 0};
  steps[4] = PublishStep{Kind::kModeSet, "a/same.deb", "", "", {13, 0, 0}, {}, false, 0600};
  steps[5] = PublishStep{Kind::kAdded, "com/linked.deb", "", "", {}, {79, 1, 2}, true, 0};
  // The name each new file's copy is written under.
  steps[1].copyName = ".skerry-kept-00000000000a";
  steps[2].copyName = ".skerry-kept-00000000000b";
  steps[5].copyName = ".skerry-kept-00000000000c";
  return steps;
}

// The folder links a publish went through, one with a blank in its target.
std::map<fs::path, fs::path> SomeLinks() { return {{"com", "/srv/an older copy/com"}, {"m/x", "/srv/x"}}; }

// The disks on a publish's way: one mounted in the output, one a link leads onto.
std::vector<fs::path> SomeDisks() { return {"com", "/mnt/a disk"}; }

int Sync(const char* folder) { return Skerry::SyncFolder(folder); }

TEST(PublishRecord, WhatIsWrittenReadsBackAndTheMarksSayHowFarThePublishCame) {
  test::TempDir dir;
  EXPECT_EQ(Skerry::ReadPublishRecord(dir.path()).state, PublishRecord::State::kNone);
  ASSERT_EQ(Skerry::WritePublishRecord(dir.path(), SomeLinks(), SomeSteps(), Sync, SomeDisks()), 0);
  // The record alone: nothing the writer made on the way stays beside it.
  EXPECT_EQ(test::NamesIn(dir.path()), std::vector<std::string>{Skerry::kPublishRecordName});
  PublishRecord record = Skerry::ReadPublishRecord(dir.path());
  EXPECT_EQ(record.state, PublishRecord::State::kPlacing);
  EXPECT_EQ(record.steps, SomeSteps());
  EXPECT_EQ(record.links, SomeLinks());
  EXPECT_EQ(record.disks, SomeDisks());
  // Nothing in it is a device number: a disk mounted again under another
  // number leaves every line true.
  EXPECT_EQ(test::ReadFile(dir / Skerry::kPublishRecordName).find("2049"), std::string::npos);

  ASSERT_EQ(Skerry::MarkPublishRecord(dir.path(), PublishRecord::State::kStands, Sync), 0);
  EXPECT_EQ(Skerry::ReadPublishRecord(dir.path()).state, PublishRecord::State::kStands);
  // Both marks at once say nothing that can be trusted.
  ASSERT_EQ(Skerry::MarkPublishRecord(dir.path(), PublishRecord::State::kPutBack, Sync), 0);
  EXPECT_EQ(Skerry::ReadPublishRecord(dir.path()).state, PublishRecord::State::kUnknown);
  fs::remove(dir / Skerry::kTreeStandsName);
  EXPECT_EQ(Skerry::ReadPublishRecord(dir.path()).state, PublishRecord::State::kPutBack);
  // A mark without a record says nothing.
  fs::remove(dir / Skerry::kPublishRecordName);
  EXPECT_EQ(Skerry::ReadPublishRecord(dir.path()).state, PublishRecord::State::kNone);
}

TEST(PublishRecord, ARecordThatIsNotWholeOrNotWellFormedIsUnknown) {
  const std::string header = "skerry publish record 4\n";
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"a format this build does not know", "skerry publish record 5\nfolder 1 c\nplacing\n"},
      {"a new file without the name of its copy", header + "added copied 1 2 3 1 a\nplacing\n"},
      {"a new file renamed in without the name of its copy", header + "added renamed 1 2 3 1 a\nplacing\n"},
      {"a copy's name that climbs", header + "added copied ../../etc/x 1 2 3 1 a\nplacing\n"},
      {"a replaced file without the name of its copy",
       header + "replaced 1 .skerry-kept-0123456789ab 1 2 3 copied 4 5 6 1 a\nplacing\n"},
      {"a copy's name in a record of format 3",
       "skerry publish record 3\nadded copied .skerry-kept-0123456789ab 1 2 3 1 a\nplacing\n"},
      {"a disk in a record of format 2, which names none", "skerry publish record 2\ndisk 3 com\nplacing\n"},
      {"a link in a record of format 1, which names none", "skerry publish record 1\nlink 3 com 4 /srv\nplacing\n"},
      {"a format-1 step in a record of format 2", "skerry publish record 2\nadded 2049 77 1 a\nplacing\n"},
      {"a format-1 step without its inode", "skerry publish record 1\nadded 2049 1 a\nplacing\n"},
      {"a disk whose name climbs", header + "disk 5 ../mn\nplacing\n"},
      {"a disk with no name", header + "disk 0 \nplacing\n"},
      {"a disk after the steps", header + "folder 1 c\ndisk 3 com\nplacing\n"},
      {"no end", header + "folder 1 c\n"},
      {"a line after the end", header + "placing\nfolder 1 c\n"},
      {"a path that climbs out", header + "folder 4 ../c\nplacing\n"},
      {"an absolute path", header + "folder 2 /c\nplacing\n"},
      {"a length that is not the path's", header + "folder 2 c\nplacing\n"},
      {"a kept name that is no number", header + "aside one .skerry-kept-0123456789ab 1 x\nplacing\n"},
      {"a kept name of 0", header + "aside 0 .skerry-kept-0123456789ab 1 x\nplacing\n"},
      {"a beside name of another shape", header + "aside 1 .skerry-kept-0123 1 x\nplacing\n"},
      {"a beside name that climbs", header + "aside 1 ../../etc/passwd 1 x\nplacing\n"},
      {"a mark that is no number", header + "added renamed .skerry-kept-0123456789ab 1 x 3 1 a\nplacing\n"},
      {"a negative time", header + "added renamed .skerry-kept-0123456789ab 1 2 -3 1 a\nplacing\n"},
      {"a mark cut short", header + "added renamed .skerry-kept-0123456789ab 1 2 1 a\nplacing\n"},
      {"an unknown way in", header + "added moved .skerry-kept-0123456789ab 1 2 3 1 a\nplacing\n"},
      {"a replaced file without the new one's mark",
       header + "replaced 1 .skerry-kept-0123456789ab 1 2 3 renamed .skerry-kept-0123456789ac 1 a\nplacing\n"},
      {"a mode that is no octal number", header + "mode 0999 1 2 3 1 a\nplacing\n"},
      {"a link to a relative target", header + "link 3 com 3 srv\nplacing\n"},
      {"a link whose name climbs", header + "link 2 .. 4 /srv\nplacing\n"},
      {"a link with a control character", header + "link 3 com 5 /s\x01rv\nplacing\n"},
      {"a link line cut short", header + "link 3 com 9 /srv\nplacing\n"},
      {"a link after the steps", header + "folder 1 c\nlink 3 com 4 /srv\nplacing\n"},
      {"an unknown kind", header + "removed 1 a\nplacing\n"},
      {"a line cut short", header + "placing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    test::WriteFile(dir / Skerry::kPublishRecordName, c.text);
    EXPECT_EQ(Skerry::ReadPublishRecord(dir.path()).state, PublishRecord::State::kUnknown);
  }
}

// Records of the builds before are read as ones to put back: format 2 (no
// disks), and format 1, whose device numbers are left out (a disk mounted
// again does not keep them) and whose steps keep their inodes alone.
TEST(PublishRecord, RecordsOfTheBuildsBeforeReadAsOnesToPutBack) {
  test::TempDir dir;
  // Format 3: a copy without the name it was written under.
  test::WriteFile(dir / Skerry::kPublishRecordName,
                  "skerry publish record 3\ndisk 3 com\nadded copied 79 1 2 5 com/a\n"
                  "replaced 1 .skerry-kept-0123456789ab 12 9 1 renamed 78 7 2 5 com/b\nplacing\n");
  PublishRecord third = Skerry::ReadPublishRecord(dir.path());
  ASSERT_EQ(third.state, PublishRecord::State::kPlacing);
  EXPECT_EQ(third.disks, std::vector<fs::path>{"com"});
  EXPECT_EQ(third.steps,
            (std::vector<PublishStep>{
                PublishStep{Kind::kAdded, "com/a", "", "", {}, {79, 1, 2}, true, 0, 3},
                PublishStep{Kind::kReplaced, "com/b", "1", ".skerry-kept-0123456789ab", {12, 9, 1}, {78, 7, 2}, false,
                            0, 3}}));

  test::WriteFile(dir / Skerry::kPublishRecordName,
                  "skerry publish record 2\nlink 3 com 4 /srv\nadded copied 79 1 2 5 com/a\nplacing\n");
  PublishRecord record = Skerry::ReadPublishRecord(dir.path());
  ASSERT_EQ(record.state, PublishRecord::State::kPlacing);
  EXPECT_EQ(record.disks, std::vector<fs::path>{});
  ASSERT_EQ(record.steps.size(), 1u);
  EXPECT_EQ(record.steps[0], (PublishStep{Kind::kAdded, "com/a", "", "", {}, {79, 1, 2}, true, 0, 2}));

  test::WriteFile(dir / Skerry::kPublishRecordName,
                  "skerry publish record 1\n"
                  "folder 1 c\n"
                  "added 2049 77 5 c/new\n"
                  "replaced 1 .skerry-kept-0123456789ab 2049 12 2049 78 9 a/one.deb\n"
                  "aside 2 .skerry-kept-ba9876543210 1 x\n"
                  "mode 600 2049 13 10 a/same.deb\n"
                  "placing\n");
  record = Skerry::ReadPublishRecord(dir.path());
  ASSERT_EQ(record.state, PublishRecord::State::kPlacing);
  const std::vector<PublishStep> steps = {
      PublishStep{Kind::kMadeFolder, "c", "", "", {}, {}, false, 0, 1},
      PublishStep{Kind::kAdded, "c/new", "", "", {}, {77, 0, 0}, false, 0, 1},
      PublishStep{Kind::kReplaced, "a/one.deb", "1", ".skerry-kept-0123456789ab", {12, 0, 0}, {78, 0, 0}, false, 0, 1},
      PublishStep{Kind::kMovedAside, "x", "2", ".skerry-kept-ba9876543210", {}, {}, false, 0, 1},
      PublishStep{Kind::kModeSet, "a/same.deb", "", "", {13, 0, 0}, {}, false, 0600, 1},
  };
  EXPECT_EQ(record.steps, steps);
  // Marked as put back, it is one.
  ASSERT_EQ(Skerry::MarkPublishRecord(dir.path(), PublishRecord::State::kPutBack, Sync), 0);
  EXPECT_EQ(Skerry::ReadPublishRecord(dir.path()).state, PublishRecord::State::kPutBack);
}

// The marks files took as their mode was set are read with the record: a
// last line a kill cut short is no line, and one that is garbled or names
// no mode step makes the record unknown. A record of the builds before has
// none.
TEST(PublishRecord, TheMarksFilesTookAsTheirModeWasSetAreReadWithTheRecord) {
  test::TempDir dir;
  ASSERT_EQ(Skerry::WritePublishRecord(dir.path(), SomeLinks(), SomeSteps(), Sync, SomeDisks()), 0);
  const PublishStep mode = SomeSteps()[4];
  ASSERT_EQ(mode.kind, Kind::kModeSet);
  ASSERT_EQ(Skerry::AddPublishRemark(dir.path(), mode, {99, 0, 0}, Sync), 0);
  ASSERT_EQ(Skerry::AddPublishRemark(dir.path(), mode, {100, 0, 0}, Sync), 0);
  const std::string marks = test::ReadFile(dir / Skerry::kPublishRemarksName);
  EXPECT_EQ(marks, "mode 99 0 0 10 a/same.deb\nmode 100 0 0 10 a/same.deb\n");
  std::vector<PublishStep> expected = SomeSteps();
  expected[4].remarked = {100, 0, 0};
  PublishRecord record = Skerry::ReadPublishRecord(dir.path());
  EXPECT_EQ(record.state, PublishRecord::State::kPlacing);
  EXPECT_EQ(record.steps, expected);

  const struct {
    const char* what;
    std::string last;
    PublishRecord::State state;
  } cases[] = {
      {"a last line cut short", "mode 101 0 0 10 a/same", PublishRecord::State::kPlacing},
      {"a garbled line", "mode 101 0 10 a/same.deb\n", PublishRecord::State::kUnknown},
      {"a line that names no mode step", "mode 101 0 0 9 a/one.deb\n", PublishRecord::State::kUnknown},
      {"a line of another kind", "added 101 0 0 10 a/same.deb\n", PublishRecord::State::kUnknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::WriteFile(dir / Skerry::kPublishRemarksName, marks + c.last);
    record = Skerry::ReadPublishRecord(dir.path());
    EXPECT_EQ(record.state, c.state);
    if (c.state == PublishRecord::State::kPlacing) {
      EXPECT_EQ(record.steps, expected);
    }
  }

  test::WriteFile(dir / Skerry::kPublishRecordName,
                  "skerry publish record 3\nmode 600 13 0 0 10 a/same.deb\nplacing\n");
  record = Skerry::ReadPublishRecord(dir.path());
  EXPECT_EQ(record.state, PublishRecord::State::kPlacing);
  ASSERT_EQ(record.steps.size(), 1u);
  EXPECT_EQ(record.steps[0].remarked, FileMark{});
}

// A record cut at any length (as a disk that failed half-way might leave it
// where it was not written whole first) is never taken for one to put back.
TEST(PublishRecord, ARecordCutAtAnyLengthIsNeverPutBack) {
  test::TempDir dir;
  ASSERT_EQ(Skerry::WritePublishRecord(dir.path(), SomeLinks(), SomeSteps(), Sync, SomeDisks()), 0);
  const std::string whole = test::ReadFile(dir / Skerry::kPublishRecordName);
  for (size_t length = 0; length < whole.size(); ++length) {
    SCOPED_TRACE(length);
    test::WriteFile(dir / Skerry::kPublishRecordName, whole.substr(0, length));
    EXPECT_EQ(Skerry::ReadPublishRecord(dir.path()).state, PublishRecord::State::kUnknown);
  }
}

TEST(PublishRecord, ARecordThatCannotBeMadeDurableIsNotLeftInPlace) {
  test::TempDir dir;
  EXPECT_EQ(Skerry::WritePublishRecord(dir.path(), SomeLinks(), SomeSteps(), [](const char*) { return 5; }), 5);
  EXPECT_EQ(Skerry::ReadPublishRecord(dir.path()).state, PublishRecord::State::kNone);
  EXPECT_EQ(test::NamesIn(dir.path()), std::vector<std::string>{});
  // Nor is a mark.
  ASSERT_EQ(Skerry::WritePublishRecord(dir.path(), SomeLinks(), SomeSteps(), Sync), 0);
  EXPECT_EQ(Skerry::MarkPublishRecord(dir.path(), PublishRecord::State::kStands, [](const char*) { return 5; }), 5);
  EXPECT_EQ(Skerry::ReadPublishRecord(dir.path()).state, PublishRecord::State::kPlacing);
}

// A name that no record line could hold (a line feed in the target of a
// folder link the publish goes through) is refused before anything is
// written, so the publish changes nothing rather than leave a record that
// reads as garbled.
TEST(PublishRecord, ANameNoLineCanHoldIsRefusedBeforeAnythingIsWritten) {
  test::TempDir dir;
  EXPECT_EQ(Skerry::WritePublishRecord(dir.path(), {{"com", "/srv/a\nfolder 1 c"}}, SomeSteps(), Sync), EINVAL);
  EXPECT_EQ(Skerry::WritePublishRecord(dir.path(), {}, SomeSteps(), Sync, {"/mnt/a\nfolder 1 c"}), EINVAL);
  EXPECT_EQ(test::NamesIn(dir.path()), std::vector<std::string>{});
}

}  // namespace
