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
// defaultDevice(), once per call: nothing retries in the background.
//
// On PipeWire so is a connection left unused for a second or older than five:
// pipewire-pulse keeps each client's own view of the default sink, and a
// long-lived client's view can miss a change of default and keep naming the
// old sink until the next change. PulseAudio keeps no such view, so there a
// connection lasts until it fails. The server's name tells them apart
// (pipewire-pulse's says "PipeWire"); it is asked once per connection, in the
// round trip of the first sink lookup, and until it answers the connection is
// treated as PipeWire's. A burst of presses shares one connection. On PipeWire
// the first press after a pause pays for a new one, which pipewire-pulse
// answers only once it has connected to PipeWire for this client and read the
// whole graph: key to sink change took a median 6.5 ms with 2 sinks and 9 to
// 17 ms with 40, against 1.4-1.7 ms in a burst (bench/volume). On PulseAudio
// such a press took 1.6-2.3 ms, against 1.0-1.4 ms in a burst.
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
