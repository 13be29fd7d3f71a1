// Dispatch recording: one compute dispatch of a pipeline over the buffers
// named by BindEntry records, encoded into the open command encoder.
#pragma once

#include <cstddef>
#include <cstdint>

#include "gpu/session.h"

namespace pm {

inline constexpr size_t kMaxBindEntries = 7;
inline constexpr uint32_t kMaxTimedDispatches = 2048;  // per submission

// Workgroups of a kernel over g workgroups' worth of elements, folded into a
// second dimension when g does not fit one: x = g, y = 1 up to 65535, else
// x = 65535 and y = ceil(g / 65535). The kernel gets x as `grid_x` and finds
// its element with flat_id.
struct DispatchGrid {
  uint32_t x = 1;
  uint32_t y = 1;
  uint32_t grid_x = 1;
};

DispatchGrid fold_workgroups(uint64_t workgroups);

// Records x × y × 1 workgroups of `pipeline`. Every call is counted. A
// pipeline of -1 (or any index naming no pipeline) sets the pipeline-failed
// flag; x or y above 65535 is refused, and the first refused dispatch is kept
// until pm_error hands it out. Either way nothing is encoded and the next
// sync_gpu reports it.
void record_dispatch(GpuSession& session, int32_t pipeline, uint32_t x, uint32_t y, const BindEntry* entries,
                     size_t count);

// Encodes one dispatch (in a timed pass of its own while timing is on and
// fewer than 2048 dispatches of this submission were timed). Returns false,
// encoding nothing, when an entry names no buffer or there are more than
// seven entries.
bool encode_dispatch(GpuDevice& device, uint32_t pipeline, uint32_t x, uint32_t y, uint32_t z,
                     const BindEntry* entries, size_t count);

}  // namespace pm
