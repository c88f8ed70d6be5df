// Tests of the engine support routines: the operation code, the server URL, path comparison and cutting INI sections.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/platform/text/strings.h"
#include "tests/support/fixtures/fake_host.h"
#include "tests/support/fixtures/temp_dir.h"
#include "updater/engine/support/support_routines.h"
#include "updater/engine/support/updater_context.h"

namespace {

// A cut runs from a header line to the next header or the end of file. The name's case is ignored,
// a header inside a value does not count, and blanks before a header stay in the file.
TEST(RemoveIniSectionFromFile, CutsOneSectionAndOnlyAtAHeaderLine) {
  test::TempDir dir;
  const std::string path = dir / "lastupd.ver";
  const struct {
    const char* what;
    const char* before;
    const char* section;
    const char* after;
  } rows[] = {
      {"last section to the end", "[A]\r\nx=1\r\n[B]\r\ny=2\r\n", "b", "[A]\r\nx=1\r\n"},
      {"first section keeps the rest", "[A]\nx=1\n[B]\ny=2\n", "A", "[B]\ny=2\n"},
      {"a value holding the header", "[A]\nnote=[B]\n[B]\ny=2\n[C]\nz=3\n", "B",
       "[A]\nnote=[B]\n[C]\nz=3\n"},
      {"a header after blanks", "[A]\nx=1\n  [B]\ny=2\n", "B", "[A]\nx=1\n  "},
      {"no such section", "[A]\nx=1\n", "Z", "[A]\nx=1\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    test::WriteFile(path, row.before);
    // The call returns 0 even when the section is absent; only a missing file gives 0x1011.
    EXPECT_EQ(RemoveIniSectionFromFile(row.section, path.c_str()), 0);
    EXPECT_EQ(test::ReadFile(path), row.after);
  }
  EXPECT_EQ(RemoveIniSectionFromFile("A", (dir / "missing").c_str()), 0x1011);
}

TEST(PathsEqualNoCase, IgnoresCaseAndSeparatorKind) {
  // Backslash and slash compare equal, but a trailing separator or an extra character makes the
  // paths differ.
  EXPECT_TRUE(PathsEqualNoCase("A\\b", "a/B"));
  EXPECT_FALSE(PathsEqualNoCase("A\\b", "a/B/"));
  EXPECT_FALSE(PathsEqualNoCase("ab", "a"));
  EXPECT_TRUE(PathsEqualNoCase("", ""));
}

TEST(CUpdaterContext, SetOperationReportsTheNewCodeAndReturnsTheOld) {
  auto handle = std::make_unique<CUpdaterContext>();
  EXPECT_EQ(handle->SetOperation(3), 0u);  // no parameter record yet: silent
  test::FakeHost host;
  UPDATER_PARAMS params{};
  host.Attach(&params);
  handle->params = &params;
  // The call returns 3, the code set earlier without a host. Only calls made with the parameter
  // record reach the host.
  EXPECT_EQ(handle->SetOperation(2), 3u);
  EXPECT_EQ(handle->SetOperation(0), 2u);
  EXPECT_EQ(host.operations, (std::vector<int32_t>{2, 0}));
  // The path fields agree with the slot lookups.
  EXPECT_EQ(handle->updVerPath, handle->Path(kSlotUpdVer));
  EXPECT_EQ(handle->lastUpdVerPath, handle->Path(kSlotLastUpdVer));
}

TEST(GetUpdateServerUrl, StartsFromTheFallbackOnAutomaticSelection) {
  auto handle = std::make_unique<CUpdaterContext>();
  UPDATER_PARAMS params{};
  handle->params = &params;
  // "AUTOSELECT" and "auto" both start from the fail-safe server. The path part is joined with one
  // slash, and the result always ends with one.
  StrCopy(params.server, sizeof params.server, "AUTOSELECT");
  StrCopy(params.failSafeServer, sizeof params.failSafeServer, "http://fallback.example/upd");
  EXPECT_EQ(GetUpdateServerUrl(handle.get(), "pico/17"), "http://fallback.example/upd/pico/17/");
  StrCopy(params.server, sizeof params.server, "auto");
  EXPECT_EQ(GetUpdateServerUrl(handle.get(), ""), "http://fallback.example/upd/");
  StrCopy(params.server, sizeof params.server, "http://mirror.example/m/");
  // The part's leading slash is dropped after the server's trailing slash.
  EXPECT_EQ(GetUpdateServerUrl(handle.get(), "/x"), "http://mirror.example/m/x/");
}

}  // namespace
