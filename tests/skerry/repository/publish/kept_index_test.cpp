// The index of what a run kept in its staging folder: read back whole, lines cut short or garbled passed over, and which later copies may go.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "skerry/repository/publish/kept_index.h"
#include "tests/support/fixtures/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Skerry::CKeptIndexWriter;
using Skerry::EarlierKept;
using Skerry::KeptIndex;
using Skerry::LaterKeptCopy;
using Skerry::ReadKeptIndex;

std::string IndexPath(const std::string& staging) { return staging + "/" + Skerry::kKeptIndexName; }

// What the writer writes reads back as written; a second writer never adds
// to an index it did not make.
TEST(KeptIndex, WhatTheWriterNotesReadsBack) {
  test::TempDir dir;
  {
    CKeptIndexWriter writer(dir.path(), 3);
    EXPECT_EQ(writer.NoteKept("1", "com/vorn/a b/pkg.deb"), 0);
    EXPECT_EQ(writer.NoteKept("2", "info.meta"), 0);
  }
  KeptIndex index = ReadKeptIndex(dir.path());
  EXPECT_TRUE(index.known);
  EXPECT_EQ(index.run, 3u);
  EXPECT_FALSE(index.named);
  EXPECT_EQ(index.entries, (std::map<std::string, std::string>{{"1", "com/vorn/a b/pkg.deb"}, {"2", "info.meta"}}));
  {
    CKeptIndexWriter other(dir.path(), 9);
    EXPECT_NE(other.NoteNamed(), 0);
  }
  EXPECT_EQ(test::ReadFile(IndexPath(dir.path())),
            "skerry kept index 1 run 3\nkept 1 20 com/vorn/a b/pkg.deb\nkept 2 9 info.meta\n");
  fs::remove(IndexPath(dir.path()));
  {
    CKeptIndexWriter writer(dir.path(), 1);
    EXPECT_EQ(writer.NoteNamed(), 0);
  }
  index = ReadKeptIndex(dir.path());
  EXPECT_TRUE(index.known);
  EXPECT_TRUE(index.named);
  EXPECT_TRUE(index.entries.empty());
}

// An index that a stop cut short, a disk garbled or another build never
// wrote: what cannot be read as a whole line of its own counts as unknown,
// never as another entry.
TEST(KeptIndex, WhatCannotBeReadIsUnknown) {
  const std::string header = "skerry kept index 1 run 2\n";
  struct Case {
    const char* what;
    std::string text;
    bool known;
    std::map<std::string, std::string> entries;
    bool named = false;
  };
  const std::vector<Case> cases = {
      {"missing", "", false, {}},
      {"no first line", "kept 1 9 info.meta\n", false, {}},
      {"another version", "skerry kept index 2 run 2\nkept 1 9 info.meta\n", false, {}},
      {"run zero", "skerry kept index 1 run 0\nkept 1 9 info.meta\n", false, {}},
      {"first line cut short", "skerry kept index 1 run 2", false, {}},
      {"whole", header + "kept 1 9 info.meta\nnamed\n", true, {{"1", "info.meta"}}, true},
      {"last line cut short", header + "kept 1 9 info.meta\nkept 2 13 a/b/pkg", true, {{"1", "info.meta"}}},
      {"named cut short", header + "kept 1 9 info.meta\nname", true, {{"1", "info.meta"}}},
      {"length does not fit", header + "kept 1 8 info.meta\nkept 2 9 info.meta\n", true, {{"2", "info.meta"}}},
      {"zeros of a lost write", header + std::string(16, '\0') + "\nkept 3 1 x\n", true, {{"3", "x"}}},
      {"path leaves the output", header + "kept 1 5 ../up\nkept 2 4 /etc\nkept 3 5 a/./b\n", true, {}},
      {"not a number", header + "kept one 1 x\nkept 01 1 x\nkept 0 1 x\nkept -1 1 x\n", true, {}},
      {"one name, two paths", header + "kept 1 1 a\nkept 1 1 b\nkept 2 1 c\nkept 2 1 c\n", true, {{"2", "c"}}},
      {"unknown lines passed over", header + "later 1 2\nkept 4 1 d\n", true, {{"4", "d"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    if (!c.text.empty()) test::WriteFile(IndexPath(dir.path()), c.text);
    const KeptIndex index = ReadKeptIndex(dir.path());
    EXPECT_EQ(index.known, c.known);
    EXPECT_EQ(index.entries, c.entries);
    EXPECT_EQ(index.named, c.named);
  }
}

// A copy kept beside its place is known only by a name kept beside a place,
// in the folder of the output path it holds: a line that would point
// anywhere else, or at any other name, is passed over.
TEST(KeptIndex, ACopyBesideItsPlaceIsKnownOnlyInTheFolderOfItsPath) {
  const std::string header = "skerry kept index 1 run 2\n";
  const std::string name = ".skerry-kept-0123456789ab";
  struct Case {
    const char* what;
    std::string text;
    std::map<std::string, std::string> beside;
  };
  const std::vector<Case> cases = {
      {"whole", header + "beside " + name + " 9 a/one.deb\n", {{"a/" + name, "a/one.deb"}}},
      {"at the top", header + "beside " + name + " 9 info.meta\n", {{name, "info.meta"}}},
      {"cut short", header + "beside " + name + " 9 a/one.de", {}},
      {"path leaves the output", header + "beside " + name + " 7 ../x/yz\nbeside " + name + " 4 /etc\n", {}},
      {"a name of another kind",
       header + "beside .skerry-kept-0123456789AB 1 a\nbeside .skerry-kept-0123 1 a\nbeside x 1 a\n"
                "beside .skerry-kept-0123456789ab0 1 a\nbeside ../../etc/passwd 1 a\n",
       {}},
      {"a name with a folder", header + "beside a/" + name + " 1 a\n", {}},
      {"one copy, two paths",
       header + "beside " + name + " 3 a/x\nbeside " + name + " 3 a/y\nbeside " + name + " 1 b\n",
       {{name, "b"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    test::WriteFile(IndexPath(dir.path()), c.text);
    const KeptIndex index = ReadKeptIndex(dir.path());
    EXPECT_TRUE(index.known);
    EXPECT_TRUE(index.entries.empty());
    EXPECT_EQ(index.beside, c.beside);
  }
  // The writer's line reads back; kept/ lines of the same index stay as they were.
  test::TempDir dir;
  {
    CKeptIndexWriter writer(dir.path(), 2);
    EXPECT_EQ(writer.NoteKept("1", "info.meta"), 0);
    EXPECT_EQ(writer.NoteBeside(name, "a/b/one.deb"), 0);
  }
  const KeptIndex index = ReadKeptIndex(dir.path());
  EXPECT_EQ(index.entries, (std::map<std::string, std::string>{{"1", "info.meta"}}));
  EXPECT_EQ(index.beside, (std::map<std::string, std::string>{{"a/b/" + name, "a/b/one.deb"}}));
}

// The oldest copy of each output path stays, with any copy a log line named
// and any copy whose path is not known; a later copy of a path (or of a path
// below a folder) of which an older copy stays goes. Runs are ordered by
// their place, not by their folders' names or times.
TEST(KeptIndex, OnlyLaterCopiesOfAPathWhoseOlderCopyStaysGo) {
  const auto folder = [](const std::string& name, uint64_t run, bool named, int64_t began,
                         std::map<std::string, std::string> entries, std::vector<std::string> kept) {
    EarlierKept earlier;
    earlier.folder = "/out/" + name;
    earlier.index.known = run != 0;
    earlier.index.run = run;
    earlier.index.named = named;
    earlier.index.entries = std::move(entries);
    earlier.began = began;
    earlier.kept = std::move(kept);
    return earlier;
  };
  const std::vector<EarlierKept> folders = {
      // Run 3, killed: every copy is a later one but its new path and the
      // entry its index does not know.
      folder("s-a", 3, false, 100, {{"1", "a/one.deb"}, {"2", "b/three.deb"}, {"3", "a/two.deb"}, {"5", "info.meta"}},
             {"1", "2", "3", "4", "5"}),
      // Run 1, killed: the oldest.
      folder("s-c", 1, false, 300, {{"1", "a/one.deb"}, {"2", "info.meta"}, {"3", "c"}}, {"1", "2", "3"}),
      // Run 2, its undo failed and named it: stays whole, and is older than run 3.
      folder("s-b", 2, true, 200, {{"1", "a/one.deb"}, {"2", "b/three.deb"}}, {"1", "2"}),
      // Run 4: a path below a folder run 1 kept, and an index line whose
      // entry is gone already.
      folder("s-d", 4, false, 0, {{"1", "c/four.deb"}, {"2", "a/one.deb"}}, {"1"}),
      // An earlier build's folder: nothing known, nothing goes, nothing made to go.
      folder("s-0", 0, false, 50, {}, {"1"}),
  };
  std::vector<std::string> later;
  for (const LaterKeptCopy& copy : Skerry::LaterKeptCopies(folders))
    later.push_back(copy.folder + " " + copy.keptName + " " + copy.outputPath + " " + copy.older);
  EXPECT_EQ(later, (std::vector<std::string>{
                       "/out/s-a 1 a/one.deb /out/s-c/kept/1",
                       "/out/s-a 2 b/three.deb /out/s-b/kept/2",
                       "/out/s-a 5 info.meta /out/s-c/kept/2",
                       "/out/s-d 1 c/four.deb /out/s-c/kept/3",
                   }));
}

}  // namespace
