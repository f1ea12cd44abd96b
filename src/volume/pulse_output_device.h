// The output device on a PulseAudio server (or PipeWire's pulse service).
//
// The default output is the server's default sink, resolved at every
// defaultDevice() call. A sink has a single overall volume, so both volume
// controls of the port (virtual main volume and volume scalar) map onto it and
// are always present and settable; mute is the sink's mute. The volume reads as
// the loudest channel over PA_VOLUME_NORM (a sink above 100 % reads above 1.0;
// AudioOutput clamps) and is written with pa_cvolume_scale, keeping the balance.
//
// Calls block the calling thread on libpulse's own thread (a threaded
// mainloop). defaultDevice() starts an operation with a time budget of 200 ms
// that the calls after it share, so a hung or absent server costs one key press
// at most that long. A dead connection is replaced by a fresh one at the next
// defaultDevice(), once per call: nothing retries in the background. So is a
// connection left unused for a second or older than five: pipewire-pulse keeps
// each client's own view of the default sink, and a long-lived client's view
// can miss a change of default and keep naming the old sink until the next
// change. A burst of presses shares one connection; the first press after a
// pause makes a new one (about 1 ms on PipeWire, 0.3 ms on PulseAudio).
//
// Within an operation the reads share the sink's state fetched by
// defaultDevice() until the first write; a read after a write asks the server
// again. Nothing is kept from one operation to the next.
#pragma once

#include "volume/output_device.h"

#include <memory>

namespace kesh {

std::unique_ptr<OutputDevice> makePulseOutputDevice();

}  // namespace kesh
