/*
 * Builds the list of streams that may be ducked and gives each a name that outlasts a restart.
 * Sinks and sink inputs are fetched one after the other and joined by sink index, then streams
 * that are locked, Omvi's own, the system's or without a program name are left out. Nothing is
 * kept between calls.
 */
#include "audio/ducking/other_audio_sessions.h"

#include <unistd.h>

#include <map>
#include <set>

#include "audio/capture/speaker_loopback.h"

namespace omvi::audio::ducking {

std::string session_identifier(const std::string& sink_name, const device::Properties& props) {
  std::string program = device::property(props, "application.id");
  if (program.empty()) program = device::property(props, "application.process.binary");
  if (program.empty()) program = device::property(props, "application.name");
  if (program.empty()) return {};
  // A missing role leaves the last field empty but keeps its bar, as in "sink|mpv|".
  return sink_name + "|" + program + "|" + device::property(props, "media.role");
}

device::DeviceResult<std::vector<OtherAudioSession>> list_other_audio_sessions(device::AudioSystem& audio,
                                                                               const device::ProcessTable* processes,
                                                                               int own_pid) {
  if (own_pid == 0) own_pid = static_cast<int>(::getpid());
  auto sinks = audio.sinks();
  // Either failed listing is passed on as an error, so that DuckState::scan() skips the round and
  // restore_turned_down() keeps its entries.
  if (!sinks) return unexpected(std::move(sinks).error());
  auto inputs = audio.sink_inputs();
  if (!inputs) return unexpected(std::move(inputs).error());
  std::map<std::uint32_t, std::string> sink_names;
  for (const auto& s : *sinks) sink_names.emplace(s.index, s.name);
  const std::set<int> own = capture::own_process_tree(processes, own_pid);

  std::vector<OtherAudioSession> out;
  for (const auto& in : *inputs) {
    if (!in.volume_writable) continue;
    // A stream that states no process stays in: it cannot be ours (libpulse
    // states the pid of every stream Omvi opens). One that states pid 0 is the
    // system's own, never another program's.
    if (device::property(in.properties, "application.process.id") == "0") continue;
    if (const auto pid = in.process_id(); pid && own.count(*pid)) continue;
    const auto sink = sink_names.find(in.sink_index);
    // The two listings are separate calls, so a stream can name a sink that the first did not
    // hold. It is still listed, with an empty sink name, as in "|mpv|".
    std::string session = session_identifier(sink == sink_names.end() ? std::string() : sink->second, in.properties);
    if (session.empty()) continue;
    out.push_back({std::to_string(in.index), std::move(session), in.index, in.volume_linear});
  }
  return out;
}

}  // namespace omvi::audio::ducking
