// A stand-in for a live run that crashes while it ducks: it lowers every other
// program's stream to 0.3 of its volume, recording them in "turned-down.json"
// under $XDG_DATA_HOME, and then waits to be killed.
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "audio/ducking/ducking_loop.h"
#include "core/app_paths.h"
#include "platform/proc/proc_process_table.h"
#include "platform/pulse/pulse_audio_system.h"

int main() {
  namespace ducking = omvi::audio::ducking;
  auto audio = omvi::platform::pulse::connect_pulse_audio();
  auto paths = omvi::core::app_paths();
  if (!audio || !paths) {
    std::fprintf(stderr, "duck_helper: no server or no paths\n");
    return 1;
  }
  auto file = std::make_shared<ducking::TurnedDownFile>(ducking::turned_down_path(paths->local_data_dir));
  ducking::Ducking run(ducking::DuckingContext{*audio, omvi::platform::proc::make_proc_process_table(), nullptr, file});
  run.send(ducking::DuckOn{0.3f});
  for (;;) ::pause();  // until SIGKILL: nothing is put back
}
