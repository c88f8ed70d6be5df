// How a publish walks an existing output: folder links gone through or giving way, two names for one folder, the run's own folders, judged by identity.
#include "skerry/repository/publish/place/publish_walk.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/fixtures/bind_mount.h"
#include "tests/support/fixtures/case_names.h"
#include "tests/support/fixtures/folder_opens.h"
#include "tests/support/fixtures/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Skerry::CPublishWalk;
using Way = CPublishWalk::Way;
using test::WriteTree;

std::string Q(const std::string& path) { return "'" + path + "'"; }

constexpr char kTwoNames[] =
    ": a publish would place the repository there under two names, each removing what the other placed";
constexpr char kOwnFiles[] = ": a publish there would remove the run's own files or change them outside it";

// The output judged for the tree with `tree`'s folders, or without one
// before the tree is known, with these names at the top counting.
CPublishWalk Judged(const std::string& out, const std::set<fs::path>* tree, const std::set<std::string>& top) {
  return tree != nullptr ? CPublishWalk(out, *tree) : CPublishWalk::BeforeTheTree(out, top);
}

// Every folder name of `names` with each of its parents.
std::set<fs::path> FoldersOf(const std::vector<std::string>& names) {
  std::set<fs::path> folders;
  for (const std::string& name : names)
    for (fs::path at = name; !at.empty(); at = at.parent_path()) folders.insert(at);
  return folders;
}

// A link out of the output (part of the tree on a bigger disk) is gone
// through; a link into the output, one to a folder that holds it, and one
// to a file give way; nothing there is made.
TEST(PublishWalk, ALinkOutIsGoneThroughAndALinkIntoOrAroundTheOutputGivesWay) {
  test::TempDir dir;
  const std::string out = dir / "out";
  WriteTree(out, {{"inner/a.deb", "a"}, {"file", "f"}});
  WriteTree(dir / "big", {{"x/one.deb", "one"}});
  fs::create_symlink(dir / "big", out + "/com");
  fs::create_symlink("inner", out + "/back");
  fs::create_symlink("/", out + "/root");
  fs::create_symlink(dir.path(), out + "/up");
  fs::create_symlink(out + "/file", out + "/to-file");
  for (const bool withTree : {false, true}) {
    SCOPED_TRACE(withTree ? "judged for a tree" : "judged before the tree is known");
    const std::set<fs::path> tree = FoldersOf({"inner", "com/x", "back", "root", "up", "to-file", "new/deep"});
    const CPublishWalk walk =
        Judged(out, withTree ? &tree : nullptr, {"inner", "com", "back", "root", "up", "to-file", "new"});
    EXPECT_EQ(walk.WayOf(""), Way::kFolder);
    EXPECT_EQ(walk.WayOf("inner"), Way::kFolder);
    EXPECT_EQ(walk.WayOf("com"), Way::kLink);
    EXPECT_EQ(walk.WayOf("com/x"), Way::kFolder);
    EXPECT_EQ(walk.WayOf("com/x/made"), Way::kMissing);
    for (const char* name : {"back", "root", "up", "to-file"}) EXPECT_EQ(walk.WayOf(name), Way::kGivesWay) << name;
    EXPECT_EQ(walk.WayOf("back/a.deb"), Way::kMissing);
    EXPECT_EQ(walk.WayOf("new/deep"), Way::kMissing);
    EXPECT_EQ(walk.DiskOf("com/x/made"), out + "/com");
    EXPECT_EQ(walk.DiskOf("inner"), out);
    EXPECT_EQ(walk.Refusal(dir / "work"), "");
  }
}

// A link inside a link's target that leads to a folder the publish also
// reaches under a real name there gives way, whichever name the disk lists
// first; so does a link in the output to such a folder.
TEST(PublishWalk, ALinkToAFolderReachedUnderARealNameGivesWayWhateverTheNameOrder) {
  for (const char* name : {"a-legacy", "legacy", "z-legacy"}) {
    SCOPED_TRACE(name);
    test::TempDir dir;
    const std::string out = dir / "out";
    WriteTree(out, {{"info.meta", "index"}});
    WriteTree(dir / "big/com", {{"vorn/business/x.deb", "x"}});
    fs::create_symlink(dir / "big/com", out + "/com");
    fs::create_symlink("business", dir / ("big/com/vorn/" + std::string(name)));
    fs::create_symlink(dir / "big/com/vorn/business", out + "/direct");
    const std::set<fs::path> tree =
        FoldersOf({"com/vorn/business", "com/vorn/" + std::string(name), "direct"});
    for (const std::set<fs::path>* folders : {static_cast<const std::set<fs::path>*>(nullptr), &tree}) {
      const CPublishWalk walk = Judged(out, folders, {"info.meta", "com", "direct"});
      EXPECT_EQ(walk.WayOf("com"), Way::kLink);
      EXPECT_EQ(walk.WayOf("com/vorn/business"), Way::kFolder);
      EXPECT_EQ(walk.WayOf("com/vorn/" + std::string(name)), Way::kGivesWay);
      EXPECT_EQ(walk.WayOf("direct"), Way::kGivesWay);
      EXPECT_EQ(walk.Refusal(dir / "work"), "");
    }
  }
}

// Two links that would each be gone through into one folder: refused,
// naming both links and the folder, whichever name sorts first. A link into
// a folder inside another link's folder gives way instead (that folder is
// one the walk reaches), and the other link is gone through: one name per
// folder, whichever name sorts first. At the output's top this is judged
// before the tree is known too; below the top only for the tree.
TEST(PublishWalk, TwoLinksIntoOneFolderAreRefusedAndALinkIntoAnothersFolderGivesWay) {
  struct Case {
    const char* name;
    const char* first;   // a link to shared
    const char* second;  // a link to shared/<secondTarget>
    const char* secondTarget;
  };
  const Case cases[] = {
      {"the same folder", "endpoint", "server", ""},
      {"the same folder, other order", "server", "endpoint", ""},
      {"one inside the other's", "endpoint", "server", "sub"},
      {"one inside the other's, other order", "server", "endpoint", "sub"},
  };
  for (const std::string above : {"", "business/"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(above + c.name);
      test::TempDir dir;
      const std::string out = dir / "out";
      WriteTree(out, {{"business/notes.txt", "n"}});
      WriteTree(dir / "shared", {{"sub/one.deb", "one"}, {"two.deb", "two"}});
      const std::string inner = (fs::path(dir / "shared") / c.secondTarget).lexically_normal().string();
      const std::string shared = dir / "shared";
      const std::string first = above + c.first;
      const std::string second = above + c.second;
      fs::create_symlink(shared, out + "/" + first);
      fs::create_symlink(std::string(c.secondTarget).empty() ? shared : inner, out + "/" + second);
      const std::set<fs::path> tree = FoldersOf({above + "endpoint", above + "server"});
      std::vector<const std::set<fs::path>*> judgements = {&tree};
      if (above.empty()) judgements.push_back(nullptr);
      for (const std::set<fs::path>* folders : judgements) {
        SCOPED_TRACE(folders == nullptr ? "judged before the tree is known" : "judged for a tree");
        const CPublishWalk walk = Judged(out, folders, {"business", "endpoint", "server"});
        if (std::string(c.secondTarget).empty()) {
          EXPECT_EQ(walk.Refusal(dir / "work"), "its folder links " + Q(out + "/" + above + "endpoint") + " and " +
                                                    Q(out + "/" + above + "server") + " lead to one folder, " +
                                                    Q(shared) + kTwoNames);
        } else {
          EXPECT_EQ(walk.Refusal(dir / "work"), "");
          EXPECT_EQ(walk.WayOf(first), Way::kLink);
          EXPECT_EQ(walk.WayOf(second), Way::kGivesWay);
          EXPECT_EQ(walk.WayOf(first + "/sub"), Way::kFolder);
        }
      }
    }
  }
}

// A folder link whose folder lies in a folder the walk reaches through a
// disk mounted in the output or through a link it goes through, under a
// name the tree lacks (com/vorn/business/server leading to its sibling
// server-real): it gives way, so the tree is placed in a folder of its own
// under the name the tree has, and nothing is placed through it into a
// folder that the publish then removes as obsolete. So does a link at the
// output's top into such a folder.
class PublishWalkMountOrLink : public ::testing::TestWithParam<bool> {};

TEST_P(PublishWalkMountOrLink, ALinkIntoAFolderReachedThroughAMountOrALinkGivesWay) {
  const bool mount = GetParam();
  test::TempDir dir;
  const std::string out = dir / "out";
  WriteTree(out, {{"info.meta", "index"}});
  const std::string big = dir / "big/com";
  WriteTree(big, {{"vorn/business/server-real/x.deb", "x"}, {"vorn/business/endpoint/y.deb", "y"}});
  fs::create_symlink(big + "/vorn/business/server-real", big + "/vorn/business/server");
  fs::create_symlink(big + "/vorn/business/endpoint", out + "/direct");
  std::optional<test::ScopedBindMount> bound;
  if (mount) {
    bound.emplace(big, out + "/com");
    if (!bound->mounted()) GTEST_SKIP() << "this test may not mount";
  } else {
    fs::create_symlink(big, out + "/com");
  }
  const std::set<fs::path> tree = FoldersOf({"com/vorn/business/server", "com/vorn/business/endpoint", "direct"});
  for (const std::set<fs::path>* folders : {static_cast<const std::set<fs::path>*>(nullptr), &tree}) {
    SCOPED_TRACE(folders == nullptr ? "judged before the tree is known" : "judged for a tree");
    const CPublishWalk walk = Judged(out, folders, {"info.meta", "com", "direct"});
    EXPECT_EQ(walk.WayOf("com"), mount ? Way::kMount : Way::kLink);
    EXPECT_EQ(walk.WayOf("com/vorn/business"), Way::kFolder);
    EXPECT_EQ(walk.WayOf("com/vorn/business/server"), Way::kGivesWay);
    EXPECT_EQ(walk.WayOf("direct"), Way::kGivesWay);
    EXPECT_EQ(walk.Refusal(dir / "work"), "");
  }
}

INSTANTIATE_TEST_SUITE_P(PublishWalk, PublishWalkMountOrLink, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return test::CaseName(info.param ? "com a bind mount" : "com a folder link");
                         });

// A name the tree lacks never counts: a link at the top beside com to the
// folder com leads to, a second mount of what is mounted at com, and a link
// to the log's folder are neither gone through nor judged, before the tree
// is known (only the repository's own names at the top count) or for a tree
// that lacks them; nothing behind such a link is opened.
TEST(PublishWalk, ANameTheTreeLacksIsNeitherWalkedNorJudged) {
  test::TempDir dir;
  const std::string out = dir / "out";
  WriteTree(out, {{"info.meta", "index"}});
  WriteTree(dir / "shared", {{"vorn/x.deb", "x"}});
  WriteTree(dir / "data", {{"vorn/y.deb", "y"}});
  WriteTree(dir / "logs", {{"skerry.log", "lines"}});
  test::FileTree big;
  for (int i = 0; i < 40; ++i) big["d" + std::to_string(i) + "/e/f.txt"] = "f";
  WriteTree(dir / "big", big);
  fs::create_symlink(dir / "shared", out + "/com");
  fs::create_symlink(dir / "shared", out + "/com-alias");
  fs::create_symlink(dir / "logs", out + "/logs");
  fs::create_symlink(dir / "big", out + "/usr");
  const test::ScopedBindMount first(dir / "data", out + "/data");
  const test::ScopedBindMount second(dir / "data", out + "/data-view");
  const bool mounted = first.mounted() && second.mounted();
  test::FolderOpens opens(dir / "big");
  ASSERT_TRUE(opens.watching());
  const std::set<fs::path> tree = FoldersOf({"com/vorn", "data/vorn"});
  for (const std::set<fs::path>* folders : {static_cast<const std::set<fs::path>*>(nullptr), &tree}) {
    SCOPED_TRACE(folders == nullptr ? "judged before the tree is known" : "judged for a tree");
    const CPublishWalk walk = Judged(out, folders, {"info.meta", "com", "data"});
    EXPECT_EQ(walk.Refusal(dir / "work"), "");
    EXPECT_EQ(walk.WayOf("com"), Way::kLink);
    EXPECT_EQ(walk.WayOf("com-alias"), Way::kGivesWay);
    EXPECT_EQ(walk.WayOf("usr"), Way::kGivesWay);
    if (mounted) {
      EXPECT_EQ(walk.WayOf("data"), Way::kMount);
    }
    EXPECT_FALSE(walk.HolderOf(dir / "logs/skerry.log").has_value());
    EXPECT_FALSE(walk.HolderOf(dir / "big/d1/skerry.log").has_value());
  }
  EXPECT_EQ(opens.Count(), 0u);
  // A name it has counts: the second name for one folder is refused.
  const std::set<fs::path> both = FoldersOf({"com/vorn", "com-alias/vorn"});
  EXPECT_EQ(CPublishWalk(out, both).Refusal(dir / "work"),
            "its folder links " + Q(out + "/com") + " and " + Q(out + "/com-alias") + " lead to one folder, " +
                Q(dir / "shared") + kTwoNames);
}

// Before the tree is known only the output's top is judged: below a top
// name nothing is walked, so a second link to the folder `com/vorn` leads
// to, a bind mount of `com/vorn` at `com/vorn-view`, a link deeper down into
// the work folder and a link to the log's folder are neither gone through,
// opened nor judged then (the tree may lack those names: a publish removes
// such a link and keeps such a mount). For a tree that has the names the
// same setups are refused, or the log found, as ever.
struct BeforeTheTreeCase {
  const char* name;
  std::string refusal;  // for a tree that has `second`; empty: the log is found
};
void PrintTo(const BeforeTheTreeCase& c, std::ostream* os) { *os << c.name; }
const BeforeTheTreeCase kBeforeTheTreeCases[] = {
    {"a second link to the folder com/vorn leads to",
     std::string("its folder links '<out>/com/vorn' and '<out>/com/vorn-view' lead to one folder, '<dir>/behind'") +
         kTwoNames},
    {"com/vorn bind-mounted at com/vorn-view",
     std::string("'<out>/com/vorn' and '<out>/com/vorn-view' are one folder, mounted under both names") + kTwoNames},
    {"a link deeper down into the work folder",
     std::string("its folder link '<out>/com/vorn/business/extra' leads to '<dir>/work/behind', which lies in the "
                 "intermediate directory '<dir>/work'") +
         kOwnFiles},
    {"a link to the log's folder", ""},
};

class PublishWalkBeforeTheTree : public ::testing::TestWithParam<BeforeTheTreeCase> {};

TEST_P(PublishWalkBeforeTheTree, NothingBelowTheTopNamesIsWalkedOrJudged) {
  const BeforeTheTreeCase& c = GetParam();
  test::TempDir dir;
  const std::string out = dir / "out";
  const std::string name = c.name;
  WriteTree(out, {{"info.meta", "index"}, {"com/vorn/business/x.deb", "x"}});
  std::string behind = dir / "behind";
  std::string second = "com/vorn-view";
  std::optional<test::ScopedBindMount> bound;
  if (name.find("second link") != std::string::npos) {
    fs::rename(out + "/com/vorn", behind);
    fs::create_symlink(behind, out + "/com/vorn");
    fs::create_symlink(behind, out + "/" + second);
  } else if (name.find("bind-mounted") != std::string::npos) {
    behind = out + "/com/vorn";
    bound.emplace(behind, out + "/" + second);
    if (!bound->mounted()) GTEST_SKIP() << "this test may not mount";
  } else if (name.find("work folder") != std::string::npos) {
    behind = dir / "work/behind";
    WriteTree(behind, {{"a/y.deb", "y"}});
    second = "com/vorn/business/extra";
    fs::create_symlink(behind, out + "/" + second);
  } else {
    WriteTree(behind, {{"skerry.log", "lines"}, {"a/old.log", "old"}});
    second = "com/logs";
    fs::create_symlink(behind, out + "/" + second);
  }
  const std::string log = dir / "behind/skerry.log";
  test::FolderOpens opens(behind);
  ASSERT_TRUE(opens.watching());
  const CPublishWalk before = CPublishWalk::BeforeTheTree(out, {"info.meta", "com"});
  EXPECT_EQ(before.Refusal(dir / "work"), "");
  EXPECT_FALSE(before.HolderOf(log).has_value());
  EXPECT_EQ(opens.Count(), 0u);

  std::string refusal = c.refusal;
  for (const auto& [mark, path] : {std::pair<std::string, std::string>{"<out>", out}, {"<dir>", dir.path()}})
    for (size_t at = refusal.find(mark); at != std::string::npos; at = refusal.find(mark))
      refusal.replace(at, mark.size(), path);
  const CPublishWalk forTree(out, FoldersOf({"com/vorn/business", second}));
  EXPECT_EQ(forTree.Refusal(dir / "work"), refusal);
  if (c.refusal.empty()) {
    ASSERT_TRUE(forTree.HolderOf(log).has_value());
    EXPECT_EQ(forTree.HolderOf(log)->link, out + "/" + second);
  }
}

INSTANTIATE_TEST_SUITE_P(PublishWalk, PublishWalkBeforeTheTree, ::testing::ValuesIn(kBeforeTheTreeCases),
                         test::ByCaseName());

// A folder the publish walks that is, holds or lies in the work folder is
// refused, naming the link and the folder: an unchanged rerun would remove
// the downloads as obsolete, and downloads would change the served tree.
TEST(PublishWalk, AFolderItWalksThatIsHoldsOrLiesInTheWorkFolderIsRefused) {
  struct Case {
    const char* name;
    const char* link;    // where out/com leads, below the test folder; empty: no link
    const char* output;  // the output, below the test folder
    const char* work;    // the work folder, below the test folder
    const char* ending;  // what the refusal says after the link's words
  };
  const Case cases[] = {
      {"a link to a folder that holds the work folder", "disk", "out", "disk/work", "holds"},
      {"a link to a folder that will hold it", "disk", "out", "disk/new/work", "holds"},
      {"a link to the work folder", "disk/work", "out", "disk/work", "is"},
      {"a link into the work folder", "disk/work/com", "out", "disk/work", "lies in"},
      {"an output in the work folder", "", "disk/work/out", "disk/work", nullptr},
      {"a link elsewhere", "other", "out", "disk/work", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const std::string out = dir / c.output;
    WriteTree(out, {{"info.meta", "index"}});
    WriteTree(dir / "disk/work", {{"CachingMetada.data", "cache"}, {"com/x.deb", "x"}});
    WriteTree(dir / "other", {{"x.deb", "x"}});
    std::string target;
    if (*c.link != '\0') {
      target = dir / c.link;
      fs::create_symlink(target, out + "/com");
    }
    const std::string work = dir / c.work;
    const std::string why = CPublishWalk::BeforeTheTree(out, {"info.meta", "com"}).Refusal(work);
    if (c.ending == nullptr)
      EXPECT_EQ(why, "it lies in the intermediate directory");
    else if (*c.ending == '\0')
      EXPECT_EQ(why, "");
    else
      EXPECT_EQ(why, "its folder link " + Q(out + "/com") + " leads to " + Q(target) + ", which " + c.ending +
                         " the intermediate directory " + Q(work) + kOwnFiles);
  }
}

// Where a path lies in what the publish walks: behind a folder link (named),
// in the output's own folders under another name (a bind mount of one), or
// nowhere in it.
TEST(PublishWalk, APathIsHeldByTheLinkItLiesBehindOrByTheOutputUnderAnyName) {
  test::TempDir dir;
  const std::string out = dir / "out";
  WriteTree(out, {{"own/a.deb", "a"}});
  WriteTree(dir / "big", {{"x.deb", "x"}});
  fs::create_symlink(dir / "big", out + "/com");
  const CPublishWalk walk = CPublishWalk::BeforeTheTree(out, {"own", "com"});
  const auto held = walk.HolderOf(dir / "big/deeper/skerry.log");
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(held->link, out + "/com");
  EXPECT_EQ(held->target, dir / "big");
  ASSERT_TRUE(walk.HolderOf(out + "/com/skerry.log").has_value());
  EXPECT_EQ(walk.HolderOf(out + "/com/skerry.log")->link, out + "/com");
  ASSERT_TRUE(walk.HolderOf(out + "/own/skerry.log").has_value());
  EXPECT_EQ(walk.HolderOf(out + "/own/skerry.log")->link, "");
  EXPECT_FALSE(walk.HolderOf(dir / "skerry.log").has_value());

  const test::ScopedBindMount vhost(out + "/own", dir / "vhost/own");
  if (!vhost.mounted()) GTEST_SKIP() << "this test may not mount";
  const auto bound = CPublishWalk::BeforeTheTree(out, {"own", "com"}).HolderOf(dir / "vhost/own/skerry.log");
  ASSERT_TRUE(bound.has_value());
  EXPECT_EQ(bound->link, "");
}

// A disk mounted twice in the output, and a folder of the work folder
// mounted in it: refused by identity, where no path says so.
TEST(PublishWalk, MountsAreJudgedByWhatIsMountedThere) {
  test::TempDir dir;
  const std::string out = dir / "out";
  WriteTree(out, {{"info.meta", "index"}});
  WriteTree(dir / "work", {{"com/x.deb", "x"}});
  WriteTree(dir / "data", {{"y.deb", "y"}});
  {
    const test::ScopedBindMount com(dir / "work/com", out + "/com");
    if (!com.mounted()) GTEST_SKIP() << "this test may not mount";
    EXPECT_EQ(CPublishWalk::BeforeTheTree(out, {"info.meta", "com"}).Refusal(dir / "work"),
              "the file system mounted at " + Q(out + "/com") + " lies in the intermediate directory " +
                  Q(dir / "work") + kOwnFiles);
  }
  const test::ScopedBindMount first(dir / "data", out + "/a");
  const test::ScopedBindMount second(dir / "data", out + "/b");
  ASSERT_TRUE(first.mounted() && second.mounted());
  EXPECT_EQ(CPublishWalk::BeforeTheTree(out, {"info.meta", "a", "b"}).Refusal(dir / "work"),
            Q(out + "/a") + " and " + Q(out + "/b") + " are one folder, mounted under both names" + kTwoNames);
}

}  // namespace
