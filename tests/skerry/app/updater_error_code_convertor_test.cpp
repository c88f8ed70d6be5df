// Sentences for the updater's result codes.
#include "skerry/app/updater_error_code_convertor.h"

#include <gtest/gtest.h>

namespace {

using Skerry::CUpdaterErrorCodeConvertor;

TEST(UpdaterErrorTexts, CodesGiveTheirSentences) {
  const struct {
    int32_t code;
    const char* text;
  } cases[] = {
      {0x1001, "Update already in progress."},
      {0x1015, "Error creating temporary file name."},
      {0x600F, "Error creating temporary file name."},  // shares the sentence of 0x1015
      {0x3101, "Error allocating memory."},
      {0x6010, "Error allocating memory."},              // shares the sentence of 0x3101
      {0x2001, "Invalid username and/or password."},
      {0x2101, "Could not connect to server."},
      {0x2201, "Update information is not consistent - update.ver is empty."},
      {0x3401, "Mirror folder is empty. It will be filled for the first time or it's not accessible."},
      {0x7000, "It is not possible to perform an update at the moment because a rollback was "
               "performed and the update process is temporarily disabled."},
      {0x7001, "Failed to perform rollback because there is no rollback snapshot available."},
      // Codes next to listed ones, and outside every family, are not documented.
      {0x2000, "Undocumented serious error."},
      {0x2004, "Undocumented serious error."},
      {0x5007, "Undocumented serious error."},
      {0x1000, "Undocumented serious error."},
      {-1, "Undocumented serious error."},
      {INT32_MIN, "Undocumented serious error."},
      {INT32_MAX, "Undocumented serious error."},
  };
  CUpdaterErrorCodeConvertor convertor;
  for (const auto& c : cases) {
    // The sentence replaces what the text held before, even a longer one.
    std::string text = "a longer sentence that was there before the conversion ran";
    EXPECT_TRUE(convertor.Convert(c.code, text)) << c.code;
    EXPECT_EQ(text, c.text) << c.code;
  }
}

TEST(UpdaterErrorTexts, SuccessCodesLeaveTheTextAlone) {
  CUpdaterErrorCodeConvertor convertor;
  for (int32_t code : {0, 0x5003}) {
    std::string text = "abc";
    EXPECT_TRUE(convertor.Convert(code, text));
    EXPECT_EQ(text, "abc");
  }
}

}  // namespace
