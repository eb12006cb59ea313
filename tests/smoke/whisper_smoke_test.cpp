// whisper.cpp links and describes the CPU backend it was built with.
#include <gtest/gtest.h>
#include <whisper.h>

#include <string>

TEST(WhisperSmoke, ReportsSystemInfo) {
  const std::string info = whisper_print_system_info();
  EXPECT_NE(info.find("CPU"), std::string::npos) << info;
  EXPECT_GT(whisper_lang_max_id(), 50);
  EXPECT_STREQ(whisper_lang_str(whisper_lang_id("de")), "de");
}
