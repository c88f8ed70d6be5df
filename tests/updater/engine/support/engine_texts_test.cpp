// Tests of the engine's texts and host reports: channel and spread-control texts, loader names, number and text routines, download-size consent.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/support/fixtures/fake_host.h"
#include "updater/engine/support/engine_reports.h"
#include "updater/engine/support/engine_texts.h"

namespace {

TEST(ConfirmDownloadSize, AsksAboveTheThresholdComparingWholeTotals) {
  test::FakeHost host;
  UPDATER_PARAMS params{};
  host.Attach(&params);
  params.confirmDownloadSize = 1;
  params.confirmTag1 = 11;
  params.confirmTag2 = 22;
  // With a threshold of 0 KB, a total of 0 bytes is not asked about but 1 byte is, so only totals
  // strictly above the threshold ask.
  params.confirmThresholdKB = 0;
  EXPECT_TRUE(ConfirmDownloadSize(&params, 0));
  EXPECT_TRUE(host.confirms.empty());
  host.confirmAnswer = 0;
  // An answer of 0 refuses, so the routine returns false. The report carries the byte total and
  // both tags unchanged.
  EXPECT_FALSE(ConfirmDownloadSize(&params, 1));
  ASSERT_EQ(host.confirms.size(), 1u);
  EXPECT_EQ(host.confirms[0].totalBytes, 1u);
  EXPECT_EQ(host.confirms[0].confirmTag1, 11u);
  EXPECT_EQ(host.confirms[0].confirmTag2, 22u);

  // 4 GiB + 100 bytes against 1024 KiB: asked, with the size saturated.
  host.confirmAnswer = 1;
  params.confirmThresholdKB = 1024;
  // The whole 64-bit total is compared with 1024 KiB. Only the reported size is clamped, to the
  // 32-bit maximum.
  EXPECT_TRUE(ConfirmDownloadSize(&params, (uint64_t{1} << 32) + 100));
  ASSERT_EQ(host.confirms.size(), 2u);
  EXPECT_EQ(host.confirms[1].totalBytes, 0xFFFFFFFFu);
  // 1024 * 1024 bytes equals 1024 KiB exactly, which is not above the threshold, so no new
  // question is recorded.
  EXPECT_TRUE(ConfirmDownloadSize(&params, 1024 * 1024));
  EXPECT_EQ(host.confirms.size(), 2u);

  // Not asked when confirmation is off or there is no callback.
  params.confirmDownloadSize = 0;
  EXPECT_TRUE(ConfirmDownloadSize(&params, uint64_t{1} << 40));
  params.confirmDownloadSize = 1;
  params.callback = nullptr;
  EXPECT_TRUE(ConfirmDownloadSize(&params, uint64_t{1} << 40));
  EXPECT_EQ(host.confirms.size(), 2u);
}

TEST(HostReports, SendResultCodesAndTheMirrorNotice) {
  test::FakeHost host;
  UPDATER_PARAMS params{};
  // The report sent before Attach goes nowhere. Only the one after it reaches the host, as an
  // install-detail event.
  EXPECT_FALSE(HasCallback(&params));
  ReportResultCode(&params, 5);
  host.Attach(&params);
  EXPECT_TRUE(HasCallback(&params));
  ReportResultCode(&params, 0x1017);
  UPDATER_MIRROR_PARAMS mirror{};
  // A mirror record with no callback is skipped; the second call, with the fake host wired in,
  // gives the components-left-out event.
  NotifyMirrorCallback(&mirror);
  mirror.callback = &test::FakeHost::Callback;
  mirror.userData = &host;
  NotifyMirrorCallback(&mirror);
  EXPECT_EQ(host.events, (std::vector<uint32_t>{UPD_EVENT_INSTALL_DETAIL,
                                                UPD_MIRROR_EVENT_COMPONENTS_LEFT_OUT}));

  // The default table must give out a block and take it back.
  ApiAllocator* table = DefaultAllocatorTable();
  void* block = table->Allocate(16);
  ASSERT_NE(block, nullptr);
  table->Free(block);
}

TEST(RunTexts, ChannelAndSpreadControl) {
  UPDATER_PARAMS params{};
  // Channel 0 reads as production. The devel flag overrides whatever channel number is set.
  EXPECT_STREQ(GetChannelName(&params), "production");
  params.channel = 1;
  EXPECT_STREQ(GetChannelName(&params), "pre-release");
  params.channel = 2;
  EXPECT_STREQ(GetChannelName(&params), "deferred");
  params.develChannel = 1;
  EXPECT_STREQ(GetChannelName(&params), "devel");

  // The server switch affects only update-server downloads, while the general switch turns spread
  // control off for both kinds.
  params.disableSpreadControl = 0;
  params.disableServerSpreadControl = 1;
  EXPECT_FALSE(IsSpreadControlEnabled(&params, kDownloadUpdateServer));
  EXPECT_TRUE(IsSpreadControlEnabled(&params, kDownloadRepository));
  params.disableServerSpreadControl = 0;
  EXPECT_TRUE(IsSpreadControlEnabled(&params, kDownloadUpdateServer));
  params.disableSpreadControl = 1;
  EXPECT_FALSE(IsSpreadControlEnabled(&params, kDownloadUpdateServer));
  EXPECT_FALSE(IsSpreadControlEnabled(&params, kDownloadRepository));
}

TEST(ModuleNames, RecogniseTheLoader) {
  // Names ending in loader64, in any case and after any prefix, count; names without the 64 suffix
  // do not.
  EXPECT_TRUE(IsLoaderModuleName("LOADER64"));
  EXPECT_TRUE(IsLoaderModuleName("loader64"));
  EXPECT_TRUE(IsLoaderModuleName("Mobile_Loader64"));
  EXPECT_FALSE(IsLoaderModuleName("loader"));
  EXPECT_FALSE(IsLoaderModuleName("mobile_loader"));
  EXPECT_FALSE(IsLoaderModuleName("scanner64"));
  // The platform id is 1 and the suffix is "64" whatever name is passed.
  EXPECT_EQ(GetCurrentPlatformId(), 1u);
  EXPECT_STREQ(GetModuleNameSuffix("anything"), "64");
}

TEST(TextRoutines, NumbersAndLastOccurrences) {
  uint32_t value = 7;
  // 2^32 is expected to parse and leave 0. A 23-digit number is expected to be refused.
  EXPECT_TRUE(ParseUInt("4294967296", &value));
  EXPECT_EQ(value, 0u);
  EXPECT_TRUE(ParseUInt("4294967295", &value));
  EXPECT_EQ(value, 4294967295u);
  // Only bare digits are accepted: a sign, a trailing letter, empty text or a leading space each
  // fail.
  EXPECT_FALSE(ParseUInt("+1", &value));
  EXPECT_FALSE(ParseUInt("12a", &value));
  EXPECT_FALSE(ParseUInt("", &value));
  EXPECT_FALSE(ParseUInt(" 1", &value));
  EXPECT_FALSE(ParseUInt("99999999999999999999999", &value));

  const char* text = "aaa";
  // The search finds the last occurrence, so in "aaa" the needle "aa" is found at 1, not 0. An
  // empty needle matches at the terminator, and a null haystack gives null.
  EXPECT_EQ(StrRStr(text, "aa"), text + 1);
  EXPECT_EQ(StrRStr(text, ""), text + 3);
  EXPECT_EQ(StrRStr(text, "b"), nullptr);
  EXPECT_EQ(StrRStr(nullptr, "a"), nullptr);

  EXPECT_TRUE(EndsWithNoCase("a.KUP", ".kup"));
  // The third argument true makes the match case-sensitive and false ignores case, going by these
  // expectations.
  EXPECT_TRUE(EndsWith("a.kup", ".kup", true));
  EXPECT_FALSE(EndsWith("a.KUP", ".kup", true));
  EXPECT_TRUE(EndsWith("a.KUP", ".kup", false));
}

TEST(PathTexts, SlashesAndParents) {
  char buffer[32] = "http://h/";
  // Parts are joined with exactly one slash: a leading slash on the part is dropped after a
  // trailing one, one is added when neither has it, and an empty part changes nothing.
  AppendUrlPath(buffer, sizeof buffer, "/dir");
  EXPECT_STREQ(buffer, "http://h/dir");
  AppendUrlPath(buffer, sizeof buffer, "x");
  EXPECT_STREQ(buffer, "http://h/dir/x");
  AppendUrlPath(buffer, sizeof buffer, "");
  EXPECT_STREQ(buffer, "http://h/dir/x");
  char empty[8] = "";
  // An empty base simply takes the part as given.
  AppendUrlPath(empty, sizeof empty, "/p");
  EXPECT_STREQ(empty, "/p");

  EXPECT_EQ(AppendTrailingSlash("a"), "a/");
  EXPECT_EQ(AppendTrailingSlash(""), "");
  // A buffer of 3 holds "ab" and its terminator only, so no slash is added.
  char small[3] = "ab";
  AddTrailingSlash(small, sizeof small);
  EXPECT_STREQ(small, "ab");
  char folder[16] = "a/b/c/";
  // A trailing slash is ignored when cutting, so "a/b/c/" loses "c"; a name with no slash stays as
  // it is.
  CutLastPathComponent(folder);
  EXPECT_STREQ(folder, "a/b");
  EXPECT_EQ(RemoveLastPathComponent("a/b/c/"), "a/b");
  EXPECT_EQ(RemoveLastPathComponent("abc"), "abc");

  char16_t wide[8];
  ToWideText("ab", wide, 8);
  EXPECT_EQ(std::u16string(wide), u"ab");
}

}  // namespace
