/*
 * Pins the constants and merge rules the translation code is built on: how long a restart waits,
 * how source and translated texts join into one item, which index an event has, and how much a
 * link queues. The first two tests walk tables of inputs and expected results. The other two check
 * the public types directly, so a reordered variant or a changed queue limit shows up here.
 */
#include "translation/translation_task.h"

#include <gtest/gtest.h>

namespace omvi::translation {
namespace {

using std::chrono::seconds;

TEST(TranslationTask, RestartDelayLadder) {
  struct Case {
    const char* code;
    // The position in the list is the restart count, so "internal" at count 6 expects 30: doubling
    // from 1 s at count 1 gives 32, which the cap cuts.
    std::vector<std::int64_t> seconds;  // for restart counts 0, 1, 2, ...
  } cases[] = {
      {"internal", {1, 1, 2, 4, 8, 16, 30, 30, 30}},
      {"connect_failed", {1, 1, 2, 4, 5, 5, 5}},
      {"connection_lost", {1, 1, 2, 4, 5, 5}},
      {"network", {1, 1, 2, 4, 5}},
      {"resume_token_invalid", {1, 1, 2, 4, 5}},
      {"service_unavailable", {1, 1, 2, 4, 8, 16, 30}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    for (std::uint32_t count = 0; count < c.seconds.size(); ++count) {
      EXPECT_EQ(restart_delay(count, c.code), seconds(c.seconds[count])) << "restart count " << count;
    }
  }
  // The count fits in 32 bits but is far too large to double that often, so the delay has to stay
  // at the cap.
  EXPECT_EQ(restart_delay(4'000'000'000u, "internal"), seconds(30)) << "no overflow for an absurd count";
}

TEST(TranslationTask, TranscriptItemsMergeSourceAndTranslation) {
  using translation_event::Transcript;
  struct Step {
    message::Transcript in;
    std::uint32_t generation;
    Transcript out;
  } steps[] = {
      // A source text alone: no translation yet, not final.
      {{"u1", "Hallo", false, true}, 1, {false, "Hallo", "g1-u1", ""}},
      // The translation keeps the source; its own final flag counts.
      {{"u1", "Hello", true, false}, 1, {false, "Hallo", "g1-u1", "Hello"}},
      {{"u1", "Hello there", true, true}, 1, {true, "Hallo", "g1-u1", "Hello there"}},
      // A later source replaces the source but not the final flag.
      {{"u1", "Hallo du", false, false}, 1, {true, "Hallo du", "g1-u1", "Hello there"}},
      // Translated text before any source: the source stays absent.
      {{"u2", "Bye", true, false}, 1, {false, std::nullopt, "g1-u2", "Bye"}},
      // The id carries the generation it is reported in.
      {{"u2", "Tschüss", false, false}, 2, {false, "Tschüss", "g2-u2", "Bye"}},
  };
  // One book takes all the rows in order, so a row's result depends on the rows before it; moving
  // a row changes what is expected.
  TranscriptBook book;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.in.item_id + " " + s.in.text);
    EXPECT_EQ(book.merge(s.in, s.generation), s.out);
  }
  book.clear();
  // Without the clear, "u1" would still carry "Hello there" and its final flag.
  EXPECT_EQ(book.merge({"u1", "Neu", false, false}, 3), (Transcript{false, "Neu", "g3-u1", ""}))
      << "a new session starts with no items";
}

TEST(TranslationTask, EventTagsInTheirOrder) {
  using namespace translation_event;
  // An alternative inserted in the middle shifts the later indexes, and one added at the end
  // changes the size.
  EXPECT_EQ(TranslationEvent(Connecting{}).index(), 0u);
  EXPECT_EQ(TranslationEvent(Signal{}).index(), 1u);
  EXPECT_EQ(TranslationEvent(Transcript{}).index(), 4u);
  EXPECT_EQ(TranslationEvent(FramesLost{}).index(), 7u);
  EXPECT_EQ(TranslationEvent(GapPossible{}).index(), 8u);
  EXPECT_EQ(TranslationEvent(Ended{}).index(), 11u);
  EXPECT_EQ(std::variant_size_v<TranslationEvent>, 12u);
}

TEST(TranslationTask, LinkChannelCapacities) {
  auto [link, ends] = make_translation_link();
  // Nothing receives here, so exactly the capacity fits and the next send must report full.
  for (std::size_t i = 0; i < kLinkAudioCapacity; ++i) ASSERT_TRUE(link.audio.try_send(LinkFrame{}));
  EXPECT_EQ(link.audio.try_send(LinkFrame{}).error().error, core::ChannelError::full) << "11 s do not fit";
  for (std::size_t i = 0; i < kLinkControlCapacity; ++i) ASSERT_TRUE(link.control.try_send(kLinkCancel));
  EXPECT_EQ(link.control.try_send(kLinkCancel).error().error, core::ChannelError::full);
  for (int i = 0; i < 2000; ++i) ASSERT_TRUE(ends.events.try_send(translation_event::Live{})) << "events never fill";
}

}  // namespace
}  // namespace omvi::translation
