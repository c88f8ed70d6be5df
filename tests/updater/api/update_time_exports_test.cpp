// The update-time exports and the removal of the stored default servers, over a settings store file.
#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <string>

#include "common/platform/settings/ini_file.h"
#include "common/platform/text/strings.h"
#include "tests/support/fixtures/temp_dir.h"
#include "updater/engine/support/updater_context.h"
#include "updater/interface/updater_api.h"

namespace {

// Deleter for the unique_ptr, so each handle reaches UpdUninitialize when the fixture is
// destroyed, also when a failed ASSERT ends a test early.
struct HandleCloser {
  void operator()(CUpdaterContext* handle) const { UpdUninitialize(handle); }
};
using Handle = std::unique_ptr<CUpdaterContext, HandleCloser>;

class UpdateTimeTest : public ::testing::Test {
 protected:
  // Members are built in declaration order (dir, settingsFile, handle, params), so the folder
  // exists before UpdInitialize2 is given its path.
  UpdateTimeTest() : handle(UpdInitialize2(dir.path().c_str(), "/m", "1.0", nullptr, 0)) {
    // params was zeroed by its member initializer before this body runs, so only the size and the
    // two strings need setting.
    params.size = sizeof params;
    StrCopy(params.settingsPath, sizeof params.settingsPath, ("file://" + settingsFile).c_str());
    StrCopy(params.settingsSection, sizeof params.settingsSection, "Settings");
  }

  // Returns the raw file text, so tests can search it for "key=value" lines.
  std::string Settings() const { return test::ReadFile(settingsFile); }
  void WriteSettings(const std::string& lines) {
    // The section header must match the "Settings" section set in params, or the exports would not
    // see these lines.
    test::WriteFile(settingsFile, "[Settings]\r\n" + lines);
  }

  test::TempDir dir;
  std::string settingsFile = dir / "settings.cfg";
  Handle handle;
  UPDATER_PARAMS params = {};
};

// The handle starts with stale 7s; a section without either key must load as -1 in both getters,
// not keep the old values.
TEST_F(UpdateTimeTest, MissingValuesLoadAsMinusOne) {
  WriteSettings("Other=5\r\n");
  handle->lastAttemptTime = 7;
  handle->lastUpdateTime = 7;
  UpdLoadUpdateAttemptTime(handle.get(), &params);
  EXPECT_EQ(UpdGetUpdateLastTime(handle.get()), -1);
  EXPECT_EQ(UpdGetUpdateLastAttemptTime(handle.get()), -1);
}

TEST_F(UpdateTimeTest, StoredValuesLoadAsUnsigned32BitNumbers) {
  // A time past 2038 does not fit a signed 32-bit number, but is still a time.
  WriteSettings("LastUpdateAttempt=4000000000\r\nLastUpdate=1700000000\r\n");
  UpdLoadUpdateAttemptTime(handle.get(), &params);
  // 4000000000 is above 2147483647, the largest signed 32-bit value, so getting it back exactly
  // shows the load does not pass it through a signed 32-bit number.
  EXPECT_EQ(UpdGetUpdateLastAttemptTime(handle.get()), 4000000000LL);
  EXPECT_EQ(UpdGetUpdateLastTime(handle.get()), 1700000000LL);
}

TEST_F(UpdateTimeTest, SaveWritesOneTimeAsBothValuesAndBothGettersReturnIt) {
  // std::time has one-second resolution, so bracketing the save gives the range [before, after]
  // that the saved time must fall in.
  const int64_t before = std::time(nullptr);
  UpdSaveUpdateAttemptTime(handle.get(), &params);
  const int64_t after = std::time(nullptr);

  const int64_t saved = UpdGetUpdateLastAttemptTime(handle.get());
  EXPECT_GE(saved, before);
  EXPECT_LE(saved, after);
  EXPECT_EQ(UpdGetUpdateLastTime(handle.get()), saved);
  const std::string text = Settings();
  EXPECT_NE(text.find("LastUpdateAttempt=" + std::to_string(saved)), std::string::npos) << text;
  // "LastUpdate=" cannot match inside the LastUpdateAttempt line, because there the character
  // after "LastUpdate" is 'A', so this checks a separate key.
  EXPECT_NE(text.find("LastUpdate=" + std::to_string(saved)), std::string::npos) << text;

  // Another handle on the same store reads the same time back.
  Handle other(UpdInitialize2((dir / "other").c_str(), "/m", "1.0", nullptr, 0));
  // Clears the INI cache, so the load below is checked against what the save put in the file and
  // not against a cached copy.
  IniCacheClear();
  UpdLoadUpdateAttemptTime(other.get(), &params);
  EXPECT_EQ(UpdGetUpdateLastAttemptTime(other.get()), saved);
  EXPECT_EQ(UpdGetUpdateLastTime(other.get()), saved);
}

TEST_F(UpdateTimeTest, AStoreThatCannotBeOpenedChangesNothing) {
  // The settings store is named by a "file://" URL; anything else does not open.
  for (const char* url : {"", "http://127.0.0.1/settings.cfg", "settings.cfg"}) {
    SCOPED_TRACE(url);
    // The handle's values are reset to 11 and 12 each round; if the save or the load touched them,
    // or the save wrote a file, a check fails.
    StrCopy(params.settingsPath, sizeof params.settingsPath, url);
    handle->lastAttemptTime = 11;
    handle->lastUpdateTime = 12;
    UpdSaveUpdateAttemptTime(handle.get(), &params);
    UpdLoadUpdateAttemptTime(handle.get(), &params);
    EXPECT_EQ(UpdGetUpdateLastAttemptTime(handle.get()), 11);
    EXPECT_EQ(UpdGetUpdateLastTime(handle.get()), 12);
  }
  EXPECT_FALSE(test::Exists(settingsFile));
}

// Each null combination must return without changing the handle or writing the store; the getters
// on a null handle give -1, the same as missing values.
TEST_F(UpdateTimeTest, NullArgumentsDoNothing) {
  handle->lastAttemptTime = 3;
  UpdLoadUpdateAttemptTime(nullptr, &params);
  UpdSaveUpdateAttemptTime(nullptr, &params);
  UpdLoadUpdateAttemptTime(handle.get(), nullptr);
  UpdSaveUpdateAttemptTime(handle.get(), nullptr);
  EXPECT_EQ(UpdGetUpdateLastAttemptTime(handle.get()), 3);
  EXPECT_EQ(UpdGetUpdateLastTime(nullptr), -1);
  EXPECT_EQ(UpdGetUpdateLastAttemptTime(nullptr), -1);
  EXPECT_FALSE(test::Exists(settingsFile));
}

// Two default servers with their weights and a count, between two keys that must survive.
TEST_F(UpdateTimeTest, DeleteDefaultServersRemovesEveryServerValueAndKeepsTheRest) {
  WriteSettings(
      "LastUpdate=5\r\nDefaultServerCount=2\r\nDefaultServer0=http://a.example/\r\n"
      "DefaultServerWeight0=3\r\nDefaultServer1=http://b.example/\r\nDefaultServerWeight1=4\r\n"
      "FailSafeServer=http://c.example/\r\n");
  // The handle is null here, so the deletion works from params alone.
  EXPECT_EQ(UpdDeleteDefaultServers(nullptr, &params), 0);
  const std::string text = Settings();
  // The single substring "DefaultServer" covers DefaultServerCount, DefaultServer0/1 and
  // DefaultServerWeight0/1, so one search shows that all five are gone.
  EXPECT_EQ(text.find("DefaultServer"), std::string::npos) << text;
  EXPECT_NE(text.find("LastUpdate=5"), std::string::npos) << text;
  EXPECT_NE(text.find("FailSafeServer=http://c.example/"), std::string::npos) << text;
  // Nothing left to delete, no record at all: still 0.
  EXPECT_EQ(UpdDeleteDefaultServers(handle.get(), &params), 0);
  // Null params, like a store with nothing to delete, still returns 0.
  EXPECT_EQ(UpdDeleteDefaultServers(handle.get(), nullptr), 0);
}

}  // namespace
