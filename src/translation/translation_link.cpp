/*
 * Builds the channels between a run's session loop and its translation task and hands each side
 * its own ends. Starting a task makes the link first, so the caller can send before the task has
 * begun to run.
 */
#include "translation/translation_link.h"

#include "translation/translation_task.h"

namespace omvi::translation {

std::pair<TranslationLink, TranslationTaskEnds> make_translation_link() {
  auto [audio_tx, audio_rx] = core::make_bounded_channel<LinkFrame>(kLinkAudioCapacity);
  auto [control_tx, control_rx] = core::make_bounded_channel<std::uint8_t>(kLinkControlCapacity);
  auto [events_tx, events_rx] = core::make_unbounded_channel<TranslationEvent>();
  return {TranslationLink{std::move(audio_tx), std::move(control_tx), std::move(events_rx)},
          TranslationTaskEnds{std::move(audio_rx), std::move(control_rx), std::move(events_tx)}};
}

TranslationLink start_translation_task(core::Runtime& runtime, TranslationParams params,
                                       TranslationTaskOptions options) {
  auto [link, ends] = make_translation_link();
  TranslationTaskContext context{runtime.executor(), runtime.blocking_executor(), std::move(options)};
  (void)runtime.spawn("translation", translation_task(std::move(context), std::move(params), std::move(ends)));
  // The move is needed because a structured binding is not moved implicitly on return.
  return std::move(link);
}

}  // namespace omvi::translation
