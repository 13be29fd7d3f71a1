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

// ---- decoy orientations of the chance level ----

// Poses at random orientations: per item (t, pattern index) then (w, x, y, z).
@group(0) @binding(10) var<storage, read_write> decoy_poses: array<vec4<f32>>;

// Integer hash of the decoy draws (wrapping 32-bit arithmetic).
fn decoy_hash(x: u32) -> u32 {
  let v = x * 747796405u + 2891336453u;
  let w = ((v >> ((v >> 28u) + 4u)) ^ v) * 277803737u;
  return (w >> 22u) ^ w;
}

fn decoy_unit(x: u32) -> f32 {
  return f32(decoy_hash(x) >> 8u) / 16777216.0;
}

// Decoy pose b of draw n_exp: the input pose's position and pattern index
// with a rotation drawn uniformly over all rotations (Shoemake), different
// for every item and draw and the same in every computation.
@compute @workgroup_size(64)
fn decoy(@builtin(workgroup_id) wid: vec3<u32>, @builtin(local_invocation_index) li: u32) {
  let b = flat_id(wid, li, dp.grid_x, 64u);
  if (b >= dp.n_items) {
    return;
  }
  let s = decoy_hash(b + 1u) ^ (dp.n_exp * 0x9e3779b9u);
  let u1 = decoy_unit(s);
  let a2 = TAU * decoy_unit(s + 1u);
  let a3 = TAU * decoy_unit(s + 2u);
  let r1 = sqrt(1.0 - u1);
  let r2 = sqrt(u1);
  decoy_poses[2u * b] = poses[2u * b];
  decoy_poses[2u * b + 1u] = vec4<f32>(r1 * sin(a2), r1 * cos(a2), r2 * sin(a3), r2 * cos(a3));
}

// The phase's filtered master: two sheets of side^2 floats, northern first.
@group(0) @binding(1) var<storage, read> master: array<f32>;
// Simulated patterns, item after item, each pat_h x pat_w row-major.
@group(0) @binding(4) var<storage, read_write> sims: array<f32>;

// Bilinear lookup of the master in direction v; any direction, NaN
// included, reads inside the sheets.
fn master_at(v: vec3<f32>) -> f32 {
  let k = sheet_texel(v, dp.side);
  let side = dp.side;
  let top = mix(master[k.base], master[k.base + 1u], k.fx);
  let bottom = mix(master[k.base + side], master[k.base + side + 1u], k.fx);
  return mix(top, bottom, k.fy);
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

// ---- the master's gradient ----

// Gradient on the sphere (x, y, z) and value of the filtered master per texel.
@group(0) @binding(21) var<storage, read> gradval: array<vec4<f32>>;

// The master's gradient on the sphere (xyz) and intensity (w) in crystal
// direction v, interpolated like master_at.
fn grad_at(v: vec3<f32>) -> vec4<f32> {
  let k = sheet_texel(v, dp.side);
  let side = dp.side;
  let top = mix(gradval[k.base], gradval[k.base + 1u], k.fx);
  let bottom = mix(gradval[k.base + side], gradval[k.base + side + 1u], k.fx);
  return mix(top, bottom, k.fy);
}

// ---- sums over the pixels of an item ----
//
// Sum i of pixel chunk c of item b lies at part[(43 b + i) n_chunks + c]; the
// 43 sums of item b at sums[43 b + i]. With I the simulated intensity, e the
// experimental value and d0..d5 the derivatives of I along the detector
// shift (0-2) and the crystal rotation (3-5): 0 count, 1 sum I, 2 sum I^2,
// 3 sum I e, 4-9 sum d, 10-15 sum I d, 16-21 sum e d, 22-42 sum d_i d_j (i <= j,
// row by row).

const N_SUMS: u32 = 43u;
const ROTATION_ONLY: u32 = 2u;

@group(0) @binding(3) var<storage, read> patterns: array<f32>;
@group(0) @binding(5) var<storage, read_write> part: array<f32>;
@group(0) @binding(6) var<storage, read> part_in: array<f32>;
@group(0) @binding(7) var<storage, read_write> sums_out: array<f32>;

@compute @workgroup_size(SUMS_WG)
fn sums(@builtin(workgroup_id) wid: vec3<u32>, @builtin(local_invocation_index) li: u32) {
  let tid = flat_id(wid, li, dp.grid_x, SUMS_WG);
  let n_chunks = max(dp.n_chunks, 1u);
  let b = tid / n_chunks;
  if (b >= dp.n_items) {
    return;
  }
  let chunk = tid % n_chunks;
  let n_pix = dp.pat_h * dp.pat_w;
  let per = (n_pix + n_chunks - 1u) / n_chunks;
  let p0 = min(chunk * per, n_pix);
  let p1 = min(p0 + per, n_pix);
  let t = poses[2u * b];
  let q = poses[2u * b + 1u];
  let pat = u32(t.w) * n_pix;
  let width = max(dp.pat_w, 1u);
  var row = p0 / width;
  var col = p0 % width;
  let dst = N_SUMS * b * n_chunks + chunk;

  if ((dp.flags & ROTATION_ONLY) != 0u) {
    var count = 0.0;
    var s_i = 0.0;
    var s_ii = 0.0;
    var s_ie = 0.0;
    var s_d = vec3<f32>(0.0);
    var s_id = vec3<f32>(0.0);
    var s_ed = vec3<f32>(0.0);
    var s_dd = vec3<f32>(0.0);   // xx, yy, zz
    var s_dx = vec3<f32>(0.0);   // xy, xz, yz
    for (var p = p0; p < p1; p++) {
      if (in_mask(row, col)) {
        let u = ray_of(b, row, col);
        let c = qrot(q, u / length(u));
        let g = grad_at(c);
        let e = patterns[pat + p];
        let d = cross(c, g.xyz);
        count += 1.0;
        s_i += g.w;
        s_ii += g.w * g.w;
        s_ie += g.w * e;
        s_d += d;
        s_id += g.w * d;
        s_ed += e * d;
        s_dd += d * d;
        s_dx += vec3<f32>(d.x * d.y, d.x * d.z, d.y * d.z);
      }
      col += 1u;
      if (col == width) {
        col = 0u;
        row += 1u;
      }
    }
    part[dst] = count;
    part[dst + n_chunks] = s_i;
    part[dst + 2u * n_chunks] = s_ii;
    part[dst + 3u * n_chunks] = s_ie;
    for (var k = 0u; k < 3u; k++) {
      part[dst + (7u + k) * n_chunks] = s_d[k];
      part[dst + (13u + k) * n_chunks] = s_id[k];
      part[dst + (19u + k) * n_chunks] = s_ed[k];
    }
    part[dst + 37u * n_chunks] = s_dd.x;
    part[dst + 38u * n_chunks] = s_dx.x;
    part[dst + 39u * n_chunks] = s_dx.y;
    part[dst + 40u * n_chunks] = s_dd.y;
    part[dst + 41u * n_chunks] = s_dx.z;
    part[dst + 42u * n_chunks] = s_dd.z;
    return;
  }

  // All six directions: the local array lives in memory.
  var acc: array<f32, 43>;
  for (var k = 0u; k < N_SUMS; k++) {
    acc[k] = 0.0;
  }
  for (var p = p0; p < p1; p++) {
    if (in_mask(row, col)) {
      let u = ray_of(b, row, col);
      let dist = length(u);
      let c = qrot(q, u / dist);
      let g = grad_at(c);
      let e = patterns[pat + p];
      let shift = qrot(qconj(q), g.xyz) / dist;
      let turn = cross(c, g.xyz);
      var d: array<f32, 6>;
      d[0] = shift.x;
      d[1] = shift.y;
      d[2] = shift.z;
      d[3] = turn.x;
      d[4] = turn.y;
      d[5] = turn.z;
      acc[0] += 1.0;
      acc[1] += g.w;
      acc[2] += g.w * g.w;
      acc[3] += g.w * e;
      var k = 22u;
      for (var i = 0u; i < 6u; i++) {
        acc[4u + i] += d[i];
        acc[10u + i] += g.w * d[i];
        acc[16u + i] += e * d[i];
        for (var j = i; j < 6u; j++) {
          acc[k] += d[i] * d[j];
          k += 1u;
        }
      }
    }
    col += 1u;
    if (col == width) {
      col = 0u;
      row += 1u;
    }
  }
  for (var k = 0u; k < N_SUMS; k++) {
    part[dst + k * n_chunks] = acc[k];
  }
}

// Whether sum i belongs to the detector shift (d0-d2), left 0 in rotation-only mode.
fn is_shift_sum(i: u32) -> bool {
  return (i >= 4u && i <= 6u) || (i >= 10u && i <= 12u) || (i >= 16u && i <= 18u) || (i >= 22u && i <= 36u);
}

@compute @workgroup_size(64)
fn sums_reduce(@builtin(workgroup_id) wid: vec3<u32>, @builtin(local_invocation_index) li: u32) {
  let tid = flat_id(wid, li, dp.grid_x, 64u);
  if (tid / N_SUMS >= dp.n_items) {
    return;
  }
  let i = tid % N_SUMS;
  if ((dp.flags & ROTATION_ONLY) != 0u && is_shift_sum(i)) {
    sums_out[tid] = 0.0;
    return;
  }
  let n_chunks = max(dp.n_chunks, 1u);
  let base = tid * n_chunks;
  var s = 0.0;
  for (var c = 0u; c < n_chunks; c++) {
    s += part_in[base + c];
  }
  sums_out[tid] = s;
}

// ---- Gauss-Newton refinement on the NCC ----
//
// State of item b, 24 floats at state[24 b]: 0-3 unused, 4-7 best
// orientation, 8 best NCC, 9 curvature scale mu, 10-12 gradient and 13-18
// Gauss-Newton matrix (xx xy xz yy yz zz) at the best point, 19 size of the
// last step that improved, 20 gain promised for the step being tried, 21 its
// size, 22 points accepted, 23 unused.

const LAST_PASS: u32 = 1u;

@group(0) @binding(8) var<storage, read> sums_in: array<f32>;
@group(0) @binding(9) var<storage, read_write> state: array<f32>;
@group(0) @binding(10) var<storage, read_write> poses_rw: array<vec4<f32>>;

@compute @workgroup_size(64)
fn refine_init(@builtin(workgroup_id) wid: vec3<u32>, @builtin(local_invocation_index) li: u32) {
  let b = flat_id(wid, li, dp.grid_x, 64u);
  if (b >= dp.n_items) {
    return;
  }
  let s = 24u * b;
  for (var k = 0u; k < 24u; k++) {
    state[s + k] = 0.0;
  }
  let q = poses_rw[2u * b + 1u];
  state[s + 4u] = q.x;
  state[s + 5u] = q.y;
  state[s + 6u] = q.z;
  state[s + 7u] = q.w;
  state[s + 8u] = -2.0;
  state[s + 9u] = dp.mask.w;
}

// Evaluates the orientation just summed, accepts it when its NCC is strictly
// higher than the best, rescales the curvature by how well the gain met its
// promise, and (except in the last pass) moves the pose to the next trial
// point: a Gauss-Newton step from the best point, bounded by num.y.
@compute @workgroup_size(64)
fn refine_step(@builtin(workgroup_id) wid: vec3<u32>, @builtin(local_invocation_index) li: u32) {
  let b = flat_id(wid, li, dp.grid_x, 64u);
  if (b >= dp.n_items) {
    return;
  }
  let o = N_SUMS * b;
  let s = 24u * b;
  let n = max(sums_in[o], 1.0);
  let mean = sums_in[o + 1u] / n;
  let v = sums_in[o + 2u] - n * mean * mean;
  var ncc = -2.0;
  var g = vec3<f32>(0.0);
  var h: array<f32, 6>;
  for (var k = 0u; k < 6u; k++) {
    h[k] = 0.0;
  }
  if (v > 1e-12) {
    let r = 1.0 / sqrt(v);
    ncc = sums_in[o + 3u] * r;
    let dsum = vec3<f32>(sums_in[o + 7u], sums_in[o + 8u], sums_in[o + 9u]);
    let a = (vec3<f32>(sums_in[o + 13u], sums_in[o + 14u], sums_in[o + 15u]) - mean * dsum) * r;
    let bb = vec3<f32>(sums_in[o + 19u], sums_in[o + 20u], sums_in[o + 21u]);
    g = (bb - ncc * a) * r;
    var k = 0u;
    for (var i = 0u; i < 3u; i++) {
      for (var j = i; j < 3u; j++) {
        h[k] = (sums_in[o + 37u + k] - dsum[i] * dsum[j] / n - a[i] * a[j]) * r * r;
        k += 1u;
      }
    }
  }
  var mu = state[s + 9u];
  let cur = poses_rw[2u * b + 1u];
  if (ncc > state[s + 8u]) {
    if (state[s + 22u] > 0.5 && state[s + 20u] > 1e-6) {
      let rho = (ncc - state[s + 8u]) / state[s + 20u];
      mu = clamp(mu * (2.0 - rho), mu / 3.0, 3.0 * mu);
    }
    state[s + 4u] = cur.x;
    state[s + 5u] = cur.y;
    state[s + 6u] = cur.z;
    state[s + 7u] = cur.w;
    state[s + 8u] = ncc;
    state[s + 10u] = g.x;
    state[s + 11u] = g.y;
    state[s + 12u] = g.z;
    for (var k = 0u; k < 6u; k++) {
      state[s + 13u + k] = h[k];
    }
    state[s + 19u] = state[s + 21u];
    state[s + 22u] += 1.0;
  } else {
    mu = 3.0 * mu;
  }
  mu = clamp(mu, dp.num.z, dp.num.w);
  state[s + 9u] = mu;

  let best = vec4<f32>(state[s + 4u], state[s + 5u], state[s + 6u], state[s + 7u]);
  if ((dp.flags & LAST_PASS) != 0u) {
    poses_rw[2u * b + 1u] = best;
    return;
  }
  let gb = vec3<f32>(state[s + 10u], state[s + 11u], state[s + 12u]);
  var xx = mu * state[s + 13u];
  let xy = mu * state[s + 14u];
  let xz = mu * state[s + 15u];
  var yy = mu * state[s + 16u];
  let yz = mu * state[s + 17u];
  var zz = mu * state[s + 18u];
  let jitter = 1e-6 * max(xx + yy + zz, 1e-20);
  xx += jitter;
  yy += jitter;
  zz += jitter;
  // Cramer's rule on the symmetric 3 x 3 system.
  let m00 = yy * zz - yz * yz;
  let m01 = xz * yz - xy * zz;
  let m02 = xy * yz - xz * yy;
  let det = xx * m00 + xy * m01 + xz * m02;
  var p = vec3<f32>(0.0);
  if (abs(det) >= 1e-30) {
    let m11 = xx * zz - xz * xz;
    let m12 = xy * xz - xx * yz;
    let m22 = xx * yy - xy * xy;
    p = vec3<f32>(m00 * gb.x + m01 * gb.y + m02 * gb.z,
                  m01 * gb.x + m11 * gb.y + m12 * gb.z,
                  m02 * gb.x + m12 * gb.y + m22 * gb.z) / det;
  }
  let len = length(p);
  if (len > dp.num.y) {
    p = p * (dp.num.y / len);
  }
  let hp = vec3<f32>(xx * p.x + xy * p.y + xz * p.z,
                     xy * p.x + yy * p.y + yz * p.z,
                     xz * p.x + yz * p.y + zz * p.z);
  state[s + 20u] = dot(gb, p) - 0.5 * dot(p, hp);
  state[s + 21u] = length(p);
  // No step tries the best pose itself: renormalising it would move it by
  // rounding, and a rounding-level gain would then be taken as a step.
  var trial = best;
  if (any(p != vec3<f32>(0.0))) {
    trial = qnormalize(qmul(qexp(p), best));
  }
  poses_rw[2u * b + 1u] = trial;
}

// ---- normalised mutual information ----

const NMI_WG: u32 = 256u;
const MAX_BINS: u32 = 32u;

@group(0) @binding(11) var<storage, read_write> score: array<f32>;

var<workgroup> hist: array<atomic<u32>, 1024>;
var<workgroup> scratch: array<vec4<f32>, 256>;
// The simulated values of the first NMI_KEEP pixels, kept from the extremes
// pass for the histogram pass (with hist and scratch this fills the 32 KiB
// of workgroup memory); pixels past them are simulated again.
const NMI_KEEP: u32 = 6144u;
var<workgroup> nmi_sim: array<f32, NMI_KEEP>;

// Sums the scratch words of the workgroup by halving; the total ends in
// scratch[0].
fn halve_sum(lid: u32) {
  for (var w = NMI_WG / 2u; w > 0u; w = w / 2u) {
    if (lid < w) {
      scratch[lid] += scratch[lid + w];
    }
    workgroupBarrier();
  }
}

fn plogp(x: f32) -> f32 {
  if (x > 0.0) {
    return -x * log(x);
  }
  return 0.0;
}

// Adds pixel x = (experimental, simulated) to its counter of the nb x nb
// histogram with extremes ext (minima xy, maxima zw) and scales k.
fn nmi_count(x: vec2<f32>, ext: vec4<f32>, k: vec2<f32>, nb: u32) {
  let ie = min(u32(floor((x.x - ext.x) * k.x)), nb - 1u);
  let i_s = min(u32(floor((x.y - ext.y) * k.y)), nb - 1u);
  atomicAdd(&hist[ie * nb + i_s], 1u);
}

// One workgroup per item: the NMI between the experimental pattern and the
// simulation at the item's orientation over the masked pixels, from an
// nb x nb joint histogram. Written to score[dict0 + b].
@compute @workgroup_size(256)
fn nmi(@builtin(workgroup_id) wid: vec3<u32>, @builtin(local_invocation_index) lid: u32) {
  let b = wid.y * dp.grid_x + wid.x;
  if (b >= dp.n_items) {
    return;
  }
  let n_pix = dp.pat_h * dp.pat_w;
  let width = max(dp.pat_w, 1u);
  let q = poses[2u * b + 1u];
  let pat = u32(poses[2u * b].w) * n_pix;
  let nb = clamp(dp.n_bins, 1u, MAX_BINS);

  var lo = vec2<f32>(3.0e38);
  var hi = vec2<f32>(-3.0e38);
  for (var p = lid; p < n_pix; p += NMI_WG) {
    let row = p / width;
    let col = p % width;
    if (in_mask(row, col)) {
      let u = ray_of(b, row, col);
      let x = vec2<f32>(patterns[pat + p], master_at(qrot(q, u / length(u))));
      if (p < NMI_KEEP) {
        nmi_sim[p] = x.y;
      }
      lo = min(lo, x);
      hi = max(hi, x);
    }
  }
  scratch[lid] = vec4<f32>(lo, hi);
  for (var k = lid; k < nb * nb; k += NMI_WG) {
    atomicStore(&hist[k], 0u);
  }
  workgroupBarrier();
  for (var w = NMI_WG / 2u; w > 0u; w = w / 2u) {
    if (lid < w) {
      let other = scratch[lid + w];
      scratch[lid] = vec4<f32>(min(scratch[lid].xy, other.xy), max(scratch[lid].zw, other.zw));
    }
    workgroupBarrier();
  }
  let ext = scratch[0];
  let k = f32(nb) / max(ext.zw - ext.xy, vec2<f32>(1e-20));
  workgroupBarrier();

  // The kept pixels first, then the rest simulated again.
  var p = lid;
  for (; p < min(n_pix, NMI_KEEP); p += NMI_WG) {
    if (in_mask(p / width, p % width)) {
      nmi_count(vec2<f32>(patterns[pat + p], nmi_sim[p]), ext, k, nb);
    }
  }
  for (; p < n_pix; p += NMI_WG) {
    let row = p / width;
    let col = p % width;
    if (in_mask(row, col)) {
      let u = ray_of(b, row, col);
      nmi_count(vec2<f32>(patterns[pat + p], master_at(qrot(q, u / length(u)))), ext, k, nb);
    }
  }
  workgroupBarrier();

  var joint = 0.0;
  var total = 0.0;
  for (var i = lid; i < nb * nb; i += NMI_WG) {
    let c = f32(atomicLoad(&hist[i]));
    joint += plogp(c);
    total += c;
  }
  var marg = 0.0;
  if (lid < nb) {
    var row_total = 0u;
    var col_total = 0u;
    for (var j = 0u; j < nb; j++) {
      row_total += atomicLoad(&hist[lid * nb + j]);
      col_total += atomicLoad(&hist[j * nb + lid]);
    }
    marg = plogp(f32(row_total)) + plogp(f32(col_total));
  }
  scratch[lid] = vec4<f32>(joint, total, marg, 0.0);
  workgroupBarrier();
  halve_sum(lid);
  if (lid == 0u) {
    let s = scratch[0];
    let t = max(s.y, 1.0);
    let h_joint = log(t) + s.x / t;
    let h_marg = 2.0 * log(t) + s.z / t;
    var value = 0.0;
    if (h_marg > 1e-12) {
      value = 2.0 * (h_marg - h_joint) / h_marg;
    }
    score[dp.dict0 + b] = value;
  }
}

// ---- result records ----

@group(0) @binding(14) var<storage, read> state_in: array<f32>;
@group(0) @binding(15) var<storage, read> score_in: array<f32>;
@group(0) @binding(16) var<storage, read_write> records: array<f32>;

// Record out0 + b: best orientation, best NCC, NMI, last improving step, 0.
@compute @workgroup_size(64)
fn collect(@builtin(workgroup_id) wid: vec3<u32>, @builtin(local_invocation_index) li: u32) {
  let b = flat_id(wid, li, dp.grid_x, 64u);
  if (b >= dp.n_items) {
    return;
  }
  let s = 24u * b;
  let r = 8u * (dp.out0 + b);
  for (var k = 0u; k < 4u; k++) {
    records[r + k] = state_in[s + 4u + k];
  }
  records[r + 4u] = state_in[s + 8u];
  records[r + 5u] = score_in[b];
  records[r + 6u] = state_in[s + 19u];
  records[r + 7u] = 0.0;
}

// ---- the orientation dictionary ----

// Dictionary orientations (w, x, y, z), one vec4 per entry.
@group(0) @binding(19) var<storage, read> dictionary: array<vec4<f32>>;
// Simulations of a chunk, read by the scoring.
@group(0) @binding(12) var<storage, read> dict_sims: array<f32>;
// Per experimental pattern: bits of the best score, then its entry.
@group(0) @binding(13) var<storage, read_write> best_rw: array<u32>;
@group(0) @binding(20) var<storage, read> best_in: array<u32>;

const LOWEST_SCORE: f32 = -3.4e38;

// Entry dict0 + e at the detector position t0, every pixel.
@compute @workgroup_size(256)
fn project_dict(@builtin(workgroup_id) wid: vec3<u32>, @builtin(local_invocation_index) li: u32) {
  let tid = flat_id(wid, li, dp.grid_x, 256u);
  let n_pix = dp.pat_h * dp.pat_w;
  if (tid >= dp.n_items * n_pix) {
    return;
  }
  let e = tid / n_pix;
  let p = tid % n_pix;
  let u = dp.c0.xyz * f32(p / dp.pat_w) + dp.c1.xyz * f32(p % dp.pat_w) + dp.t0.xyz;
  sims[tid] = master_at(qrot(dictionary[dp.dict0 + e], u / length(u)));
}

// Sum of scratch[*].x over the workgroup, left in scratch[0].x.
fn halve_x(lid: u32) {
  for (var s = 128u; s > 0u; s >>= 1u) {
    if (lid < s) {
      scratch[lid] += scratch[lid + s];
    }
    workgroupBarrier();
  }
}

// Makes each simulation of the chunk zero-mean and unit-norm under the mask,
// zero outside it; one workgroup per simulation.
@compute @workgroup_size(256)
fn sim_norm(@builtin(workgroup_id) wid: vec3<u32>, @builtin(local_invocation_index) lid: u32) {
  let b = wid.y * dp.grid_x + wid.x;
  if (b >= dp.n_items) {
    return;
  }
  let n_pix = dp.pat_h * dp.pat_w;
  let base = b * n_pix;
  var sum = 0.0;
  var count = 0.0;
  for (var i = lid; i < n_pix; i += 256u) {
    if (in_mask(i / dp.pat_w, i % dp.pat_w)) {
      sum += sims[base + i];
      count += 1.0;
    }
  }
  scratch[lid] = vec4<f32>(sum, count, 0.0, 0.0);
  workgroupBarrier();
  halve_x(lid);
  let total = scratch[0];
  workgroupBarrier();
  let mean = total.x / max(total.y, 1.0);
  var sq = 0.0;
  for (var i = lid; i < n_pix; i += 256u) {
    var v = 0.0;
    if (in_mask(i / dp.pat_w, i % dp.pat_w)) {
      v = sims[base + i] - mean;
    }
    sims[base + i] = v;
    sq += v * v;
  }
  scratch[lid] = vec4<f32>(sq, 0.0, 0.0, 0.0);
  workgroupBarrier();
  halve_x(lid);
  let r = 1.0 / sqrt(max(scratch[0].x, 1e-30));
  for (var i = lid; i < n_pix; i += 256u) {
    sims[base + i] *= r;
  }
}

// The best entry of the chunk for experimental patterns 8w to 8w + 7 (one
// workgroup each eight), folded into each one's best pair when strictly
// better. Every invocation scores two entries against the eight patterns per
// step, so each simulated value loaded serves eight products; each score is
// still summed over the pixels in order. Ties keep the smaller index, within
// the chunk and across chunks.
const DICT_E: u32 = 8u;
var<workgroup> dict_best: array<array<f32, DICT_E>, 256>;
var<workgroup> dict_at: array<array<u32, DICT_E>, 256>;

fn dict_keep(best: ptr<function, array<f32, DICT_E>>, at: ptr<function, array<u32, DICT_E>>, lo: vec4<f32>,
             hi: vec4<f32>, d: u32) {
  for (var j = 0u; j < DICT_E; j++) {
    var s = hi[j & 3u];
    if (j < 4u) {
      s = lo[j];
    }
    if (s > (*best)[j]) {
      (*best)[j] = s;
      (*at)[j] = d;
    }
  }
}

@compute @workgroup_size(256)
fn dict_score(@builtin(workgroup_id) wid: vec3<u32>, @builtin(local_invocation_index) lid: u32) {
  let e0 = (wid.y * dp.grid_x + wid.x) * DICT_E;
  if (e0 >= dp.n_exp) {
    return;
  }
  let n_pix = dp.pat_h * dp.pat_w;
  // Patterns past the last are scored as the first and never stored.
  var pat = array<u32, DICT_E>();
  for (var j = 0u; j < DICT_E; j++) {
    pat[j] = e0 * n_pix;
    if (e0 + j < dp.n_exp) {
      pat[j] = (e0 + j) * n_pix;
    }
  }
  let p0 = pat[0];
  let p1 = pat[1];
  let p2 = pat[2];
  let p3 = pat[3];
  let p4 = pat[4];
  let p5 = pat[5];
  let p6 = pat[6];
  let p7 = pat[7];
  var best = array<f32, DICT_E>();
  var best_d = array<u32, DICT_E>();
  for (var j = 0u; j < DICT_E; j++) {
    best[j] = LOWEST_SCORE;
    best_d[j] = 0xffffffffu;
  }
  for (var d = lid; d < dp.n_dict; d += 512u) {
    let d2 = d + 256u;
    let sim = d * n_pix;
    // The second entry of the step: past the chunk it repeats the first and
    // is not kept.
    var sim2 = sim;
    if (d2 < dp.n_dict) {
      sim2 = d2 * n_pix;
    }
    var s_lo = vec4<f32>(0.0);
    var s_hi = vec4<f32>(0.0);
    var t_lo = vec4<f32>(0.0);
    var t_hi = vec4<f32>(0.0);
    for (var i = 0u; i < n_pix; i++) {
      let a = dict_sims[sim + i];
      let b = dict_sims[sim2 + i];
      let x = vec4<f32>(patterns[p0 + i], patterns[p1 + i], patterns[p2 + i], patterns[p3 + i]);
      let y = vec4<f32>(patterns[p4 + i], patterns[p5 + i], patterns[p6 + i], patterns[p7 + i]);
      s_lo += x * a;
      s_hi += y * a;
      t_lo += x * b;
      t_hi += y * b;
    }
    dict_keep(&best, &best_d, s_lo, s_hi, d);
    if (d2 < dp.n_dict) {
      dict_keep(&best, &best_d, t_lo, t_hi, d2);
    }
  }
  dict_best[lid] = best;
  dict_at[lid] = best_d;
  workgroupBarrier();
  for (var h = 128u; h > 0u; h >>= 1u) {
    if (lid < h) {
      for (var j = 0u; j < DICT_E; j++) {
        let a = dict_best[lid][j];
        let b = dict_best[lid + h][j];
        if (b > a || (b == a && dict_at[lid + h][j] < dict_at[lid][j])) {
          dict_best[lid][j] = b;
          dict_at[lid][j] = dict_at[lid + h][j];
        }
      }
    }
    workgroupBarrier();
  }
  if (lid < DICT_E && e0 + lid < dp.n_exp) {
    let e = e0 + lid;
    let w = dict_best[0][lid];
    if (w > bitcast<f32>(best_rw[2u * e])) {
      best_rw[2u * e] = bitcast<u32>(w);
      best_rw[2u * e + 1u] = dp.dict0 + dict_at[0][lid];
    }
  }
}

// Starting poses from the dictionary: item b with the entry its best pair names.
@compute @workgroup_size(64)
fn seed_dict(@builtin(workgroup_id) wid: vec3<u32>, @builtin(local_invocation_index) li: u32) {
  let b = flat_id(wid, li, dp.grid_x, 64u);
  if (b >= dp.n_items) {
    return;
  }
  let last = arrayLength(&dictionary) - 1u;
  seed_poses[2u * b] = seed_items[b];
  seed_poses[2u * b + 1u] = dictionary[min(best_in[2u * b + 1u], last)];
}
