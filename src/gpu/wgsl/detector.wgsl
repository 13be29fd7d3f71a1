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

// The phase's filtered master: two sheets of side^2 floats, northern first.
@group(0) @binding(1) var<storage, read> master: array<f32>;
// Simulated patterns, item after item, each pat_h x pat_w row-major.
@group(0) @binding(4) var<storage, read_write> sims: array<f32>;

// Bilinear lookup of the master in direction v. The corner indices are
// clamped as integers, so any direction, NaN included, reads inside the
// sheets.
fn master_at(v: vec3<f32>) -> f32 {
  let side = dp.side;
  let s = sphere_to_square(v);
  let last = f32(side - 1u);
  let fj = clamp((s.x + 1.0) * 0.5 * last, 0.0, last);
  let fi = clamp((s.y + 1.0) * 0.5 * last, 0.0, last);
  let c0 = min(u32(fj), side - 2u);
  let r0 = min(u32(fi), side - 2u);
  var base = r0 * side + c0;
  if (v.z < 0.0) {
    base = base + side * side;
  }
  let fx = fj - f32(c0);
  let fy = fi - f32(r0);
  let top = mix(master[base], master[base + 1u], fx);
  let bottom = mix(master[base + side], master[base + side + 1u], fx);
  return mix(top, bottom, fy);
}

// One pixel of one item's pattern: the master in the direction of the
// pixel's ray turned into the crystal frame. The mask plays no part.
@compute @workgroup_size(256)
fn project(@builtin(workgroup_id) wid: vec3<u32>, @builtin(local_invocation_index) li: u32) {
  let t = flat_id(wid, li, dp.grid_x, 256u);
  let pixels = dp.pat_h * dp.pat_w;
  if (t >= dp.n_items * pixels) {
    return;
  }
  let b = t / pixels;
  let p = t % pixels;
  let u = ray_of(b, p / dp.pat_w, p % dp.pat_w);
  sims[t] = master_at(qrot(poses[2u * b + 1u], u / length(u)));
}

// Starting poses from the spherical search: item b's detector position and
// pattern index with the orientation of peak record out0 + b (two vec4 per
// record, the orientation first).
@group(0) @binding(10) var<storage, read_write> seed_poses: array<vec4<f32>>;
@group(0) @binding(17) var<storage, read> seed_items: array<vec4<f32>>;
@group(0) @binding(18) var<storage, read> seed_peaks: array<vec4<f32>>;

@compute @workgroup_size(64)
fn seed(@builtin(workgroup_id) wid: vec3<u32>, @builtin(local_invocation_index) li: u32) {
  let b = flat_id(wid, li, dp.grid_x, 64u);
  if (b >= dp.n_items) {
    return;
  }
  seed_poses[2u * b] = seed_items[b];
  seed_poses[2u * b + 1u] = seed_peaks[2u * (dp.out0 + b)];
}
