/*
 * Turns the sound server's stream lists into rows of programs, in two stages. The first collects
 * unique pids from the streams that count for the requested direction, and passes a failed listing
 * on as an error. The second walks each pid up a single snapshot of the process table to the
 * program it belongs to, then filters and merges the results. Both keep the order in which streams
 * were listed, and a pid that cannot be attributed is left out without an error.
 */
#include "audio/sessions/audio_session_processes.h"

#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>

#include "audio/capture/speaker_loopback.h"

namespace omvi::audio::sessions {
namespace {

bool equals_ascii_nocase(const std::string& a, const std::string& b) {
  // The sizes are compared first because std::equal reads as many characters from `b` as `a` has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}


void add_pid(std::vector<int>& pids, const std::optional<int>& pid) {
  if (pid && *pid > 0 && std::find(pids.begin(), pids.end(), *pid) == pids.end()) pids.push_back(*pid);
}

}  // namespace

bool is_web_view_process(const std::string& name) {
  for (const char* helper : {"WebKitWebProcess", "WebKitNetworkProcess", "WebKitGPUProcess"})
    if (equals_ascii_nocase(name, helper)) return true;
  return false;
}

std::string process_name(const device::ProcessInfo& p) {
  if (!p.executable.empty()) return file_name(p.executable);
  if (!p.cmdline.empty() && !p.cmdline[0].empty()) return file_name(p.cmdline[0]);
  return p.comm;
}

device::DeviceResult<std::vector<int>> audio_session_pids(device::AudioSystem& audio, DataFlow flow) {
  std::vector<int> pids;
  if (flow == DataFlow::render) {
    auto inputs = audio.sink_inputs();
    if (!inputs) return unexpected(std::move(inputs).error());
    for (const auto& in : *inputs) {
      if (in.corked || device::property(in.properties, "media.role") == "event") continue;
      add_pid(pids, in.process_id());
    }
    return pids;
  }
  auto sources = audio.sources();
  if (!sources) return unexpected(std::move(sources).error());
  auto outputs = audio.source_outputs();
  if (!outputs) return unexpected(std::move(outputs).error());
  // Monitor sources carry what an output plays, so a stream reading one is not using a microphone.
  std::set<std::uint32_t> monitors;
  for (const auto& s : *sources)
    if (s.is_monitor()) monitors.insert(s.index);
  for (const auto& out : *outputs) {
    // A stream whose source is not listed (it went away meanwhile) counts as a real one.
    if (out.corked || monitors.count(out.source_index)) continue;
    add_pid(pids, out.process_id());
  }
  return pids;
}

std::vector<AudioSessionProcess> attribute_session_processes(const std::vector<int>& pids,
                                                             const device::ProcessTable& processes,
                                                             DescriptionCache& descriptions, int own_pid) {
  std::vector<AudioSessionProcess> rows;
  if (pids.empty()) return rows;
  if (own_pid == 0) own_pid = static_cast<int>(::getpid());
  std::map<int, device::ProcessInfo> table;
  for (auto& p : processes.snapshot()) table.emplace(p.pid, std::move(p));
  const std::set<int> own = capture::own_process_tree(&processes, own_pid);
  // Caches names per pid for this call. The walk holds a reference to one name while looking up
  // the next, which is sound because inserting into a std::map leaves references to its elements
  // valid.
  std::map<int, std::string> names;
  const auto name_of = [&](const device::ProcessInfo& p) -> const std::string& {
    auto it = names.find(p.pid);
    if (it == names.end()) it = names.emplace(p.pid, process_name(p)).first;
    return it->second;
  };

  for (int pid : pids) {
    int current = pid;
    // For example, a web view 302 under web view 301 under epiphany 300 moves to 301 and then 300,
    // where it stops because the parent's name differs. The step limit also ends a walk through a
    // parent cycle.
    for (int step = 0; step < kMaxAttributionSteps; ++step) {
      const auto self = table.find(current);
      if (self == table.end()) break;
      const auto parent = table.find(self->second.parent_pid);
      if (parent == table.end() || parent->first == current) break;
      const std::string& name = name_of(self->second);
      if (is_web_view_process(name) || equals_ascii_nocase(name, name_of(parent->second)))
        current = parent->first;
      else
        break;
    }
    // The original pid is tested too, since our own process may have moved up to a parent of the
    // same name that lies outside `own`.
    if (pid == own_pid || own.count(current)) continue;
    const auto attributed = table.find(current);
    if (attributed == table.end()) continue;
    const std::string& name = name_of(attributed->second);
    if (is_web_view_process(name)) continue;  // a web view whose host is not found
    const auto row_pid = static_cast<std::uint32_t>(current);
    // Duplicates are tested after attribution, as different pids can end at one program.
    if (std::any_of(rows.begin(), rows.end(), [&](const AudioSessionProcess& r) { return r.pid == row_pid; }))
      continue;
    std::optional<std::string> description;
    // Without an executable path there is no key to look up, so the name serves as the
    // description.
    if (!attributed->second.executable.empty()) description = descriptions.description(attributed->second.executable);
    rows.push_back({name, description.value_or(name), row_pid});
  }
  return rows;
}

device::DeviceResult<std::vector<AudioSessionProcess>> list_audio_session_processes(
    DataFlow flow, device::AudioSystem& audio, const device::ProcessTable& processes, DescriptionCache& descriptions,
    int own_pid) {
  auto pids = audio_session_pids(audio, flow);
  if (!pids) return unexpected(std::move(pids).error());
  return attribute_session_processes(*pids, processes, descriptions, own_pid);
}

}  // namespace omvi::audio::sessions
