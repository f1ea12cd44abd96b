// The session's default sink as pactl reports it, for tests and benchmarks
// that run inside a harness session: its volume (the first channel, in
// PulseAudio's units) and its mute.
#pragma once

#include <optional>
#include <regex>
#include <string>

#include "support/command_run.h"

namespace kesh::test {

inline std::optional<long> sinkVolume() {
  std::smatch m;
  const std::string out = runCommand("pactl get-sink-volume @DEFAULT_SINK@").out;
  if (!std::regex_search(out, m, std::regex(R"(:\s*(\d+)\s*/)"))) return std::nullopt;
  return std::stol(m[1]);
}

inline bool sinkMuted() {
  return runCommand("pactl get-sink-mute @DEFAULT_SINK@").out.find("yes") != std::string::npos;
}

}  // namespace kesh::test
