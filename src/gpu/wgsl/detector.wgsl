const SUMS_WG: u32 = 64u;
//!include prefix.wgsl

// detector: projection of the master sphere onto the detector, scoring and
// orientation refinement. Its sums kernel is sized by the SUMS_WG of the
// first line.

// Uniform record of every entry point (144 bytes); each dispatching stage
// fills the fields its kernels read.
struct DetP {
  n_items: u32,
  pat_h: u32,
  pat_w: u32,
  side: u32,
  grid_x: u32,
  n_chunks: u32,
  flags: u32,
  n_bins: u32,
  n_dict: u32,
  dict0: u32,
  n_exp: u32,
  out0: u32,
  c0: vec4<f32>,    // row step
  c1: vec4<f32>,    // column step
  c2: vec4<f32>,    // detector normal
  mask: vec4<f32>,  // centre row, centre column, squared radius (<= 0: none), start curvature scale
  num: vec4<f32>,
  t0: vec4<f32>,
}

@group(0) @binding(0) var<uniform> dp: DetP;

// Items: per item two vec4, (detector position t, pattern index) then the
// orientation (w, x, y, z).
@group(0) @binding(2) var<storage, read> poses: array<vec4<f32>>;

// Unnormalised direction from the source to pixel (row, col) of item b.
fn ray_of(b: u32, row: u32, col: u32) -> vec3<f32> {
  return dp.c0.xyz * f32(row) + dp.c1.xyz * f32(col) + poses[2u * b].xyz;
}

// Whether pixel (row, col) lies inside the detector mask.
fn in_mask(row: u32, col: u32) -> bool {
  if (dp.mask.z <= 0.0) {
    return true;
  }
  let dr = f32(row) - dp.mask.x;
  let dc = f32(col) - dp.mask.y;
  return dr * dr + dc * dc <= dp.mask.z;
}
