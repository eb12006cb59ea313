/*
 * Runs real threads to check naming, stopping and exception logging. Each test ends its threads
 * through join_for() with a generous 10 s limit, so a hang fails the test's check first.
 */
#include "core/named_thread.h"

#include "tests/support/capturing_log_sink.h"

#include <gtest/gtest.h>
#include <pthread.h>

namespace omvi::core {
namespace {

using namespace std::chrono_literals;

TEST(NamedThread, LongNameIsCutForTheOsAndKeptWholeInLogs) {
  std::string os_name, whole;
  NamedThread t("omvi-audio-capture-startup", [&](std::stop_token) {
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    os_name = buf;
    whole = current_thread_name();
  });
  // The join also makes the thread's writes to both strings visible here.
  ASSERT_TRUE(t.join_for(10s));
  // The first 15 of the name's 26 bytes.
  EXPECT_EQ(os_name, "omvi-audio-capt");
  EXPECT_EQ(whole, "omvi-audio-capture-startup");
  EXPECT_EQ(os_thread_name("omvi-tap"), "omvi-tap");
}

TEST(NamedThread, StopsOnRequestAndLogsEscapingExceptions) {
  omvi::testing::CapturingLogSink log;
  {
    NamedThread t("omvi-loop", [](std::stop_token st) {
      while (!st.stop_requested()) std::this_thread::sleep_for(1ms);
    }, log);
    // The loop ends only on a stop request, so this wait must time out and leave the thread
    // joinable.
    EXPECT_FALSE(t.join_for(20ms));
    t.request_stop();
    EXPECT_TRUE(t.join_for(10s));
    EXPECT_TRUE(t.finished());
  }
  {
    NamedThread t("omvi-faulty", [](std::stop_token) { throw std::runtime_error("device gone"); }, log);
    EXPECT_TRUE(t.join_for(10s));
  }
  EXPECT_TRUE(log.contains("thread: omvi-faulty ended by an exception: device gone"));
}

}  // namespace
}  // namespace omvi::core
