// Tests of the installed-module list: reading module files through the host, and deleting modules of update groups that are not allowed.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "common/platform/settings/ini_file.h"
#include "tests/support/fixtures/fake_host.h"
#include "tests/support/fixtures/temp_dir.h"
#include "updater/engine/lists/module_lists.h"

namespace {

// Checks that loading installed modules reads the em-prefixed module files of a folder through a
// fake host and deletes those whose type the update list gives to groups outside the allowed list.
// ModulesFolder writes five toy modules, one unreadable em file, one module under another prefix
// and an INI list that pairs types with groups. It attaches the fake host to the params and drops
// the list from the INI cache when destroyed. Present reports which of the six em files still
// exist, so each test can compare the survivors with an expected set.
struct ModulesFolder {
  ModulesFolder() {
    // The fifth argument is read back as the build: the loader file, written with 300, loads with
    // build 300.
    test::WriteFile(dir / "em001.dat", test::ToyModule(1, 1, "scanner", "1", 100, "s"));
    test::WriteFile(dir / "em002.dat", test::ToyModule(2, 1, "parser", "1", 200, "p"));
    test::WriteFile(dir / "em003.dat", test::ToyModule(3, 1, "loader", "1", 300, "l"));
    test::WriteFile(dir / "em004.dat", test::ToyModule(4, 1, "other", "1", 400, "o"));
    test::WriteFile(dir / "em005.dat", test::ToyModule(5, 1, "unlisted", "1", 500, "u"));
    // Not a module, so it is never loaded and never deleted, and it stays in every expected set.
    test::WriteFile(dir / "em006.dat", "not a module");
    // Another prefix: it never appears among the loaded records.
    test::WriteFile(dir / "xx007.dat", test::ToyModule(7, 1, "ignored", "1", 700, "x"));
    test::WriteFile(list, std::string("[SCANNER]\r\ncategory=engine\r\nplatform=x64\r\ntype=scanner64\r\ngroup=beta\r\n") +
                              // No "group" key: the empty text is not an allowed group.
                              "[PARSER]\r\ncategory=engine\r\nplatform=x64\r\ntype=PARSER64\r\n"
                              // Two sections of one module: the first decides.
                              "[LOADER_A]\r\ncategory=engine\r\nplatform=x64\r\ntype=loader64\r\ngroup=beta,alpha\r\n"
                              "[LOADER_B]\r\ncategory=engine\r\nplatform=x64\r\ntype=loader64\r\ngroup=beta\r\n"
                              "[OTHER_A]\r\ncategory=engine\r\nplatform=x64\r\ntype=other64\r\ngroup=beta\r\n"
                              "[OTHER_B]\r\ncategory=engine\r\nplatform=x64\r\ntype=other64\r\ngroup=alpha\r\n"
                              // Another platform or category does not describe the module.
                              "[UNLISTED_X86]\r\ncategory=engine\r\nplatform=x86\r\ntype=unlisted64\r\ngroup=beta\r\n"
                              "[UNLISTED_DLL]\r\ncategory=dll\r\nplatform=x64\r\ntype=unlisted64\r\ngroup=beta\r\n");
    host.Attach(&params);
  }
  ~ModulesFolder() { IniCacheDrop(list.c_str()); }

  std::set<std::string> Present() const {
    std::set<std::string> names;
    for (const char* name : {"em001.dat", "em002.dat", "em003.dat", "em004.dat", "em005.dat", "em006.dat"}) {
      if (test::Exists(dir / name)) names.insert(name);
    }
    return names;
  }

  test::TempDir dir;
  std::string list = dir / "upd.ver";
  test::FakeHost host;
  UPDATER_PARAMS params{};
};

const std::set<std::string> kAll = {"em001.dat", "em002.dat", "em003.dat", "em004.dat", "em005.dat", "em006.dat"};

TEST(CBaseKupList, DeletesModulesOfGroupsOutsideTheAllowedList) {
  ModulesFolder folder;
  CGroupList groups;
  groups.AddFromCommaList("alpha");
  CBaseKupList bases;
  // Only alpha is allowed. scanner64 (beta) and parser64 (no group, and PARSER64 matches in any
  // letter case) are deleted. other64 goes because its first section says beta. loader64 stays
  // because beta,alpha includes alpha. unlisted64 stays because no x64 engine section describes
  // it. That leaves two.
  EXPECT_EQ(bases.LoadInstalledModules(&folder.params, folder.dir.path().c_str(), folder.list.c_str(), &groups), 2);
  EXPECT_EQ(folder.Present(), (std::set<std::string>{"em003.dat", "em005.dat", "em006.dat"}));
  ASSERT_EQ(bases.GetCount(), 2);
  EXPECT_STREQ(bases[0].type, "loader64");
  EXPECT_EQ(bases[0].build, 300);
  EXPECT_EQ(bases[0].flags, uint32_t{kInfoInstalledModule});
  EXPECT_STREQ(bases[1].type, "unlisted64");
  // The default interface is taken and given back once, and no module stays open.
  EXPECT_EQ(folder.host.acquiredDefault, 1);
  EXPECT_EQ(folder.host.releasedDefault, 1);
  EXPECT_EQ(folder.host.openModules, 0);

  // Reload starts over.
  EXPECT_EQ(bases.Reload(&folder.params, folder.dir.path().c_str(), folder.list.c_str(), &groups), 2);
}

TEST(CBaseKupList, DeletesNothingWithoutGroupsListOrInterface) {
  ModulesFolder folder;
  CGroupList none;
  CBaseKupList bases;
  // An empty group list deletes nothing, so all five modules load.
  EXPECT_EQ(bases.LoadInstalledModules(&folder.params, folder.dir.path().c_str(), folder.list.c_str(), &none), 5);
  EXPECT_EQ(folder.Present(), kAll);

  CGroupList groups;
  groups.AddFromCommaList("alpha");
  // With no list path nothing is deleted, even though only alpha is allowed.
  EXPECT_EQ(bases.Reload(&folder.params, folder.dir.path().c_str(), nullptr, &groups), 5);
  EXPECT_EQ(folder.Present(), kAll);

  // No interface from the host: the list stays as it was.
  folder.host.offerInterface = false;
  EXPECT_EQ(bases.LoadInstalledModules(&folder.params, folder.dir.path().c_str(), folder.list.c_str(), &groups), 5);
  EXPECT_EQ(folder.Present(), kAll);
}

}  // namespace
