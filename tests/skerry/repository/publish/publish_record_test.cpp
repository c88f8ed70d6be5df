// The publish record: what a writer writes reads back, and a record that is not whole or not well formed is never taken for one to put back.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "skerry/repository/publish/publish_files.h"
#include "skerry/repository/publish/publish_record.h"
#include "tests/support/fixtures/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Skerry::PublishRecord;
using Skerry::PublishStep;
using Kind = Skerry::PublishStep::Kind;

// Builds the same five steps on each call, one for each of five kinds, so a record read back can
// be compared with a fresh copy using ==. The added path holds a blank, so a reader that splits
// fields on spaces would not give it back whole.
std::vector<PublishStep> SomeSteps() {
  std::vector<PublishStep> steps(5);
  steps[0] = PublishStep{Kind::kMadeFolder, "c", "", "", 0, 0, 0, 0, 0};
  steps[1] = PublishStep{Kind::kAdded, "c/four with a blank.deb", "", "", 2049, 77, 0, 0, 0};
  steps[2] = PublishStep{Kind::kReplaced, "a/one.deb", "1", ".skerry-kept-0123456789ab", 2049, 12, 2049, 78, 0};
  steps[3] = PublishStep{Kind::kMovedAside, "x", "2", ".skerry-kept-ba9876543210", 0, 0, 0, 0, 0};
  steps[4] = PublishStep{Kind::kModeSet, "a/same.deb", "", "", 2049, 13, 0, 0, 0600};
  return steps;
}

// Wraps SyncFolder in the callback the writer and the marker take; the last test passes a lambda
// that returns 5 in its place, so syncing fails.
int Sync(const char* folder) { return Skerry::SyncFolder(folder); }

TEST(PublishRecord, WhatIsWrittenReadsBackAndTheMarksSayHowFarThePublishCame) {
  test::TempDir dir;
  // With no record in the folder, the state reads as kNone before anything is written.
  EXPECT_EQ(Skerry::ReadPublishRecord(dir.path()).state, PublishRecord::State::kNone);
  ASSERT_EQ(Skerry::WritePublishRecord(dir.path(), SomeSteps(), Sync), 0);
  // Once the writer returns 0, nothing is left under the record's name with ".new" after it.
  EXPECT_FALSE(fs::exists(dir / (std::string(Skerry::kPublishRecordName) + ".new")));
  PublishRecord record = Skerry::ReadPublishRecord(dir.path());
  // A record that is written but not yet marked reads as kPlacing.
  EXPECT_EQ(record.state, PublishRecord::State::kPlacing);
  EXPECT_EQ(record.steps, SomeSteps());

  ASSERT_EQ(Skerry::MarkPublishRecord(dir.path(), PublishRecord::State::kStands, Sync), 0);
  EXPECT_EQ(Skerry::ReadPublishRecord(dir.path()).state, PublishRecord::State::kStands);
  // Both marks at once say nothing that can be trusted.
  ASSERT_EQ(Skerry::MarkPublishRecord(dir.path(), PublishRecord::State::kPutBack, Sync), 0);
  EXPECT_EQ(Skerry::ReadPublishRecord(dir.path()).state, PublishRecord::State::kUnknown);
  // The stands mark is a file of its own beside the record, so removing it leaves only the
  // put-back mark, which reads as kPutBack.
  fs::remove(dir / Skerry::kTreeStandsName);
  EXPECT_EQ(Skerry::ReadPublishRecord(dir.path()).state, PublishRecord::State::kPutBack);
  // A mark without a record says nothing.
  fs::remove(dir / Skerry::kPublishRecordName);
  // Without the record, a put-back mark left in the folder still reads as kNone.
  EXPECT_EQ(Skerry::ReadPublishRecord(dir.path()).state, PublishRecord::State::kNone);
}

TEST(PublishRecord, ARecordThatIsNotWholeOrNotWellFormedIsUnknown) {
  // Each case below builds on the format-1 header, so that only the named fault makes its text
  // unknown.
  const std::string header = "skerry publish record 1\n";
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"another header", "skerry publish record 2\nplacing\n"},
      {"no end", header + "folder 1 c\n"},
      {"a line after the end", header + "placing\nfolder 1 c\n"},
      {"a path that climbs out", header + "folder 4 ../c\nplacing\n"},
      {"an absolute path", header + "folder 2 /c\nplacing\n"},
      {"a length that is not the path's", header + "folder 2 c\nplacing\n"},
      {"a kept name that is no number", header + "aside one .skerry-kept-0123456789ab 1 x\nplacing\n"},
      {"a kept name of 0", header + "aside 0 .skerry-kept-0123456789ab 1 x\nplacing\n"},
      {"a beside name of another shape", header + "aside 1 .skerry-kept-0123 1 x\nplacing\n"},
      {"a beside name that climbs", header + "aside 1 ../../etc/passwd 1 x\nplacing\n"},
      {"an identity that is no number", header + "added 1 x 1 a\nplacing\n"},
      {"a replaced file without the new one's identity",
       header + "replaced 1 .skerry-kept-0123456789ab 1 2 1 a\nplacing\n"},
      {"a mode that is no octal number", header + "mode 0999 1 2 1 a\nplacing\n"},
      {"an unknown kind", header + "removed 1 a\nplacing\n"},
      {"a line cut short", header + "placing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh folder for each case, so a file left by one case cannot change what the next one
    // reads.
    test::TempDir dir;
    test::WriteFile(dir / Skerry::kPublishRecordName, c.text);
    EXPECT_EQ(Skerry::ReadPublishRecord(dir.path()).state, PublishRecord::State::kUnknown);
  }
}

// A record cut at any length (as a disk that failed half-way might leave it
// where it was not written whole first) is never taken for one to put back.
TEST(PublishRecord, ARecordCutAtAnyLengthIsNeverPutBack) {
  test::TempDir dir;
  ASSERT_EQ(Skerry::WritePublishRecord(dir.path(), SomeSteps(), Sync), 0);
  const std::string whole = test::ReadFile(dir / Skerry::kPublishRecordName);
  // Every prefix shorter than the whole text is tried, the empty one included; the whole text
  // itself reads as kPlacing and is left out.
  for (size_t length = 0; length < whole.size(); ++length) {
    SCOPED_TRACE(length);
    test::WriteFile(dir / Skerry::kPublishRecordName, whole.substr(0, length));
    EXPECT_EQ(Skerry::ReadPublishRecord(dir.path()).state, PublishRecord::State::kUnknown);
  }
}

TEST(PublishRecord, ARecordThatCannotBeMadeDurableIsNotLeftInPlace) {
  test::TempDir dir;
  // A sync that returns 5 makes the writer return that same error and leave no file at all behind.
  EXPECT_EQ(Skerry::WritePublishRecord(dir.path(), SomeSteps(), [](const char*) { return 5; }), 5);
  EXPECT_EQ(Skerry::ReadPublishRecord(dir.path()).state, PublishRecord::State::kNone);
  EXPECT_EQ(test::NamesIn(dir.path()), std::vector<std::string>{});
  // Nor is a mark.
  ASSERT_EQ(Skerry::WritePublishRecord(dir.path(), SomeSteps(), Sync), 0);
  EXPECT_EQ(Skerry::MarkPublishRecord(dir.path(), PublishRecord::State::kStands, [](const char*) { return 5; }), 5);
  // A mark whose sync fails leaves the state as it was before the call.
  EXPECT_EQ(Skerry::ReadPublishRecord(dir.path()).state, PublishRecord::State::kPlacing);
}

}  // namespace
