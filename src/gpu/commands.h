// Command recording state of the device: the one open command encoder and
// the compute pass open on it.
#pragma once

#include "gpu/device.h"

namespace pm {

// The open encoder, made when there is none. Null only if WebGPU gives none.
WGPUCommandEncoder open_encoder(GpuDevice& device);

// Ends and releases the open compute pass, if any.
void end_compute_pass(GpuDevice& device);

}  // namespace pm
