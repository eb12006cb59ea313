// audio_sync_replay: runs the loudspeaker/microphone delay estimator over a
// microphone recording and a loopback recording, prints the lock state and lag
// over time, and writes the aligned pair.
#include <charconv>
#include <cstring>
#include <iostream>
#include <string_view>
#include <vector>

#include "tools/audio_sync_replay/replay.h"

namespace {

void usage(std::ostream& out) {
  out << "usage: audio_sync_replay [--rate HZ] [--chunk SAMPLES] [--out PREFIX] MIC.wav LOOPBACK.wav\n"
         "  --rate HZ         analysis rate (default 24000); recordings at other rates are resampled\n"
         "  --chunk SAMPLES   samples fed per step (default 480, 20 ms at 24 kHz)\n"
         "  --out PREFIX      write the aligned pair to PREFIX-mic.wav and PREFIX-speaker.wav\n"
         "AUDIO_SYNC_PROBE=1 adds the estimator's own probe lines.\n";
}

// The whole text has to be consumed: "24000" passes, while "24k" stops at the k and fails. For the
// unsigned options a minus sign is refused, and so is a number too large for the type.
template <typename T>
bool parse_number(std::string_view text, T& value) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

int main(int argc, char** argv) {
  omvi::tools::ReplayOptions options;
  std::vector<std::string_view> files;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // When an option that needs a value comes last, its branch is not taken and it ends up in the
    // unknown or incomplete case below.
    const bool has_value = i + 1 < argc;
    if (arg == "-h" || arg == "--help") {
      usage(std::cout);
      return 0;
    } else if (arg == "--rate" && has_value) {
      if (!parse_number(argv[++i], options.sample_rate_hz)) {
        std::cerr << "audio_sync_replay: --rate wants a whole number of Hz\n";
        return 2;
      }
    } else if (arg == "--chunk" && has_value) {
      if (!parse_number(argv[++i], options.chunk_samples)) {
        std::cerr << "audio_sync_replay: --chunk wants a whole number of samples\n";
        return 2;
      }
    } else if (arg == "--out" && has_value) {
      options.out_prefix = argv[++i];
    } else if (!arg.empty() && arg[0] == '-') {
      std::cerr << "audio_sync_replay: unknown or incomplete option " << arg << "\n";
      usage(std::cerr);
      return 2;
    } else {
      files.push_back(arg);
    }
  }
  // Order decides the roles: the first file is the microphone, the second the loopback. Swapping
  // them would turn the sign of the measured lag around.
  if (files.size() != 2) {
    usage(std::cerr);
    return 2;
  }
  options.mic_wav = files[0];
  options.loopback_wav = files[1];
  // Values that parse but cannot be used, such as `--chunk 0`, are refused inside the replay, so
  // they end with status 1 and not with the usage status 2.
  auto summary = omvi::tools::run_replay(options, std::cout);
  if (!summary) {
    std::cerr << "audio_sync_replay: " << summary.error() << "\n";
    return 1;
  }
  return 0;
}
