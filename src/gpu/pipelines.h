// Compute pipelines: built from WGSL text once per label and kept by index.
//
// A label is "<module>/<entry>" (with "@<size>" for a workgroup-size
// variant). Each distinct text becomes one shader module per device, keyed by
// its Wyhash, and each label one pipeline per engine. A failed build writes
// "error: pipeline <entry>: <message>" to standard error and is reported as
// PipelineFailed by the next sync point of the stage that used it.
#pragma once

#include <cstdint>
#include <string_view>

#include "gpu/session.h"

namespace pm {

// The pipeline index of a label already built, or -1.
int32_t find_pipeline(const GpuSession& session, std::string_view label);

// The pipeline of `label`, built from `text` and `entry` on first use. An
// error is returned unchanged and nothing is cached, so a later call tries
// again (reusing the shader module made the first time).
Result<int32_t> pipeline_for(GpuSession& session, std::string_view label, std::string_view text,
                             std::string_view entry);

// The pipeline of a workgroup-size variant: label "<module>/<entry>@<size>"
// from the cache, or built from `module_text` with its first line replaced by
// "const <constant>: u32 = <size>u;" (so size 64 gives the carried text and
// its cached module). `constant` is FFT_WG for fft and so3, SUMS_WG for
// detector.
Result<int32_t> variant_pipeline_for(GpuSession& session, std::string_view module, std::string_view module_text,
                                     std::string_view constant, std::string_view entry, uint32_t size);

// Makes the module (or takes it from the module cache) and a pipeline for
// `entry` with a derived layout, appends it to the device's pipeline list and
// returns its index. PipelineFailed (with the standard-error line) when
// WebGPU raised any error meanwhile; OutOfMemory when the list cannot grow.
Result<int32_t> compile_pipeline(GpuDevice& device, std::string_view text, std::string_view entry);

// The host's compile check: builds a pipeline for `entry` from `text` (kept
// in the device's pipeline list without a label). Returns 0 on success; on
// failure copies min(capacity, length) bytes of the first error WebGPU raised
// (or "failed") into `message`, empties the device's pending error text and
// returns the number copied, at least 1.
uint64_t compile_wgsl_check(GpuDevice& device, std::string_view text, std::string_view entry, char* message,
                            uint64_t capacity);

// Writes "error: pipeline <entry>: <message>\n" to standard error, the word
// "error" red and bold when standard error is a terminal.
void log_pipeline_error(std::string_view entry, std::string_view message);

}  // namespace pm
