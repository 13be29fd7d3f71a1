// What pm_create, pm_destroy and pm_error ask of the Engine's GpuSession:
// its staging blocks and permanent buffers, their release, and the detail of
// a refused dispatch.
#pragma once

#include "engine/error.h"

namespace pm {

struct Engine;

// Obtains the two host staging blocks (256 KiB uniforms, 1 MiB staging) and
// creates the two permanent GPU buffers. OutOfMemory when memory is short;
// on failure whatever was obtained is already given back.
ErrorCode open_gpu_session(Engine& engine);

// Releases the session's own buffers, carries out the deferred releases,
// destroys the permanent buffers, returns the staging blocks and frees the
// pipeline labels. Runs before the GpuDevice is torn down.
void close_gpu_session(Engine& engine);

// When a dispatch was refused for its size, appends
// " (<pipeline>: <x>×<y>×<z> workgroups, limit 65535 per dimension)" to the
// engine error text (only when it fits) and clears the record.
void append_refused_dispatch(Engine& engine);

}  // namespace pm
