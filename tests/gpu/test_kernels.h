// Small kernels for the GPU tests, built on the shared prefix like the
// catalogue's modules.
#pragma once

#include <cstdint>
#include <string>

#include "gpu/shaders.h"

namespace pm_test {

// Uniform record of the test kernels.
struct TestP {
  uint32_t n;       // elements
  uint32_t grid_x;  // x count of the folded dispatch
  uint32_t scale;
  uint32_t pad;
};

// dst[i] = src[i] * scale + i for i < n, 64 invocations per workgroup, with
// the element index from flat_id so that folded dispatches are covered.
inline std::string affine_kernel_text() {
  return std::string(pm::shared_wgsl_prefix()) + R"(
struct TestP { n: u32, grid_x: u32, scale: u32, pad: u32 }
@group(0) @binding(0) var<uniform> p: TestP;
@group(0) @binding(1) var<storage, read> src: array<u32>;
@group(0) @binding(2) var<storage, read_write> dst: array<u32>;

@compute @workgroup_size(64)
fn affine(@builtin(workgroup_id) wid: vec3<u32>, @builtin(local_invocation_index) li: u32) {
  let i = flat_id(wid, li, p.grid_x, 64u);
  if (i >= p.n) {
    return;
  }
  dst[i] = src[i] * p.scale + i;
}
)";
}

// Each item reads two vec4 (a, b) and writes four: qmul(a, b);
// (qrot(qnormalize(a), b.yzw), qconj(a).y); qexp(b.yzw);
// (sphere_to_square(normalize(b.yzw)), PI, TAU).
inline std::string prefix_kernel_text() {
  return std::string(pm::shared_wgsl_prefix()) + R"(
struct TestP { n: u32, grid_x: u32, scale: u32, pad: u32 }
@group(0) @binding(0) var<uniform> p: TestP;
@group(0) @binding(1) var<storage, read> src: array<vec4<f32>>;
@group(0) @binding(2) var<storage, read_write> dst: array<vec4<f32>>;

@compute @workgroup_size(64)
fn prefix_probe(@builtin(workgroup_id) wid: vec3<u32>, @builtin(local_invocation_index) li: u32) {
  let i = flat_id(wid, li, p.grid_x, 64u);
  if (i >= p.n) {
    return;
  }
  let a = src[2u * i];
  let b = src[2u * i + 1u];
  dst[4u * i] = qmul(a, b);
  dst[4u * i + 1u] = vec4<f32>(qrot(qnormalize(a), b.yzw), qconj(a).y);
  dst[4u * i + 2u] = qexp(b.yzw);
  dst[4u * i + 3u] = vec4<f32>(sphere_to_square(normalize(b.yzw)), PI, TAU);
}
)";
}

}  // namespace pm_test
