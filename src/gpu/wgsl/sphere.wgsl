//!include prefix.wgsl

// sphere: spherical transform of patterns (back projection onto the
// sphere and the associated Legendre tables).
//
// The grid holds, per item, p rings of 2p longitudes as (value, window)
// pairs; after window_center and the ring FFTs the first B points of each
// ring are its spectrum, which legendre contracts into coefficients.

struct SphP {
  n_items: u32,
  n_theta: u32,
  n_phi: u32,
  bw: u32,
  pat_h: u32,
  pat_w: u32,
  n_pairs: u32,
  grid_x: u32,
  flags: u32,
  pad0: u32,
  pad1: u32,
  pad2: u32,
  c0: vec4<f32>,
  c1: vec4<f32>,
  c2: vec4<f32>,
  mask: vec4<f32>,
}

@group(0) @binding(0) var<uniform> sp: SphP;
@group(0) @binding(1) var<storage, read> sph_items: array<vec4<f32>>;
@group(0) @binding(2) var<storage, read> sph_patterns: array<f32>;
@group(0) @binding(3) var<storage, read> sph_rings: array<vec2<f32>>;
@group(0) @binding(4) var<storage, read_write> sph_grid: array<vec2<f32>>;
// The grid seen two points at a time (backproject, window_center).
@group(0) @binding(4) var<storage, read_write> sph_grid2: array<vec4<f32>>;
@group(0) @binding(5) var<storage, read> sph_wplm: array<f32>;
@group(0) @binding(6) var<storage, read> sph_pairs: array<u32>;
@group(0) @binding(7) var<storage, read_write> sph_coef: array<vec2<f32>>;
@group(0) @binding(8) var<storage, read_write> sph_stats: array<vec4<f32>>;

var<workgroup> sph_sums: array<vec2<f32>, 256>;
// backproject's per-invocation window sums (x, y) with the bits of the
// first and the last q whose pair of longitudes (2q, 2q + 1) it found
// inside the window (z > w when none).
var<workgroup> sph_band_sums: array<vec4<f32>, 256>;

// backproject and window_center split each item into bands of about 8192
// points (whole rings, sph_band() of them), one workgroup per band; the
// partial window sums of the bands sit in the grid buffer after the items'
// grids, 16 bytes each, with the band's span of longitudes inside the window.
fn sph_band() -> u32 {
  return clamp(8192u / sp.n_phi, 1u, sp.n_theta);
}

fn sph_segments() -> u32 {
  return (sp.n_theta + sph_band() - 1u) / sph_band();
}

// As an index of sph_grid2: (sum of value*weight, sum of window*weight, the
// bits of the first and the last q whose pair of longitudes (2q, 2q + 1)
// has a point inside the window on any of the band's rings; first > last
// when the band has none).
fn sph_partial_at(b: u32, s: u32) -> u32 {
  return sp.n_items * sp.n_theta * sp.n_phi / 2u + b * sph_segments() + s;
}

// Each grid direction is followed to the detector plane. Only hits in front
// of the source count: the plane must lie ahead (dot(c2, t) > 0) and the ray
// must point at it, else a detector behind the source would land on the
// antipodes of its own rays. Returns (value, window).
fn sph_point(d: vec3<f32>, tv: vec3<f32>, nt: f32, image: u32) -> vec2<f32> {
  let nd = dot(sp.c2.xyz, d);
  if (!(nd > 1e-4 && nt > 0.0)) {
    return vec2<f32>(0.0, 0.0);
  }
  let h = (nt / nd) * d - tv;
  let row = dot(sp.c0.xyz, h);
  let col = dot(sp.c1.xyz, h);
  var inside = row >= 0.0 && row <= f32(sp.pat_h) - 1.0 && col >= 0.0 && col <= f32(sp.pat_w) - 1.0;
  if (inside && sp.mask.z > 0.0) {
    let dr = row - sp.mask.x;
    let dc = col - sp.mask.y;
    inside = dr * dr + dc * dc <= sp.mask.z;
  }
  if (!inside) {
    return vec2<f32>(0.0, 0.0);
  }
  var value = 1.0;
  if ((sp.flags & 4u) == 0u) {
    let r0 = min(u32(floor(row)), sp.pat_h - 2u);
    let q0 = min(u32(floor(col)), sp.pat_w - 2u);
    let fr = row - f32(r0);
    let fq = col - f32(q0);
    let at = image + r0 * sp.pat_w + q0;
    let top = sph_patterns[at] * (1.0 - fq) + sph_patterns[at + 1u] * fq;
    let bottom = sph_patterns[at + sp.pat_w] * (1.0 - fq) + sph_patterns[at + sp.pat_w + 1u] * fq;
    value = top * (1.0 - fr) + bottom * fr;
  }
  return vec2<f32>(value, 1.0);
}

// An invocation keeps two neighbouring longitudes (their cos and sin) over
// a stride of the band's rings and stores both points at once; the band's
// window sums are gathered on the way.
@compute @workgroup_size(256)
fn backproject(@builtin(workgroup_id) wid: vec3<u32>, @builtin(local_invocation_index) li: u32) {
  let segments = sph_segments();
  let g = wid.y * sp.grid_x + wid.x;
  let b = g / segments;
  if (b >= sp.n_items) {
    return;
  }
  let seg = g % segments;
  let band = sph_band();
  let y_end = min((seg + 1u) * band, sp.n_theta);
  let base = b * sp.n_theta * sp.n_phi;
  let item = sph_items[b];
  let tv = item.xyz;
  let nt = dot(sp.c2.xyz, tv);
  let image = u32(item.w) * sp.pat_h * sp.pat_w;
  // lanes invocations share a ring; rows rings are done at once.
  let half_phi = sp.n_phi / 2u;
  let lanes = min(half_phi, 256u);
  let rows = 256u / lanes;
  var acc = vec2<f32>(0.0, 0.0);
  var first = 0xffffffffu;
  var last = 0u;
  if (li < rows * lanes) {
    for (var q = li % lanes; q < half_phi; q = q + lanes) {
      let k = 2u * q;
      let phi0 = TAU * f32(k) / f32(sp.n_phi);
      let phi1 = TAU * f32(k + 1u) / f32(sp.n_phi);
      let c0 = cos(phi0);
      let s0 = sin(phi0);
      let c1 = cos(phi1);
      let s1 = sin(phi1);
      for (var y = seg * band + li / lanes; y < y_end; y = y + rows) {
        let ring = sph_rings[y];
        let ct = ring.x;
        let st = sqrt(max(1.0 - ct * ct, 0.0));
        let out0 = sph_point(vec3<f32>(st * c0, st * s0, ct), tv, nt, image);
        let out1 = sph_point(vec3<f32>(st * c1, st * s1, ct), tv, nt, image);
        acc = acc + vec2<f32>(out0.x * ring.y, out0.y * ring.y) + vec2<f32>(out1.x * ring.y, out1.y * ring.y);
        sph_grid2[(base + y * sp.n_phi + k) / 2u] = vec4<f32>(out0, out1);
        if (out0.y > 0.0 || out1.y > 0.0) {
          first = min(first, q);
          last = max(last, q);
        }
      }
    }
  }
  // Halving, as sph_reduce adds its sums.
  sph_band_sums[li] = vec4<f32>(acc, bitcast<f32>(first), bitcast<f32>(last));
  workgroupBarrier();
  for (var s = 128u; s > 0u; s = s >> 1u) {
    if (li < s) {
      let a = sph_band_sums[li];
      let c = sph_band_sums[li + s];
      let span = vec2<u32>(min(bitcast<u32>(a.z), bitcast<u32>(c.z)), max(bitcast<u32>(a.w), bitcast<u32>(c.w)));
      sph_band_sums[li] = vec4<f32>(a.xy + c.xy, bitcast<vec2<f32>>(span));
    }
    workgroupBarrier();
  }
  if (li == 0u) {
    sph_grid2[sph_partial_at(b, seg)] = sph_band_sums[0];
  }
}

// Halving sum of sph_sums into element 0; every invocation calls it.
fn sph_reduce(li: u32) {
  for (var s = 128u; s > 0u; s = s >> 1u) {
    if (li < s) {
      sph_sums[li] = sph_sums[li] + sph_sums[li + s];
    }
    workgroupBarrier();
  }
}

// One workgroup per band of an item: the window-weighted mean (flag 1) is
// removed inside the window and the window flags cleared, which leaves
// ((value - mean) * window, 0) at every point. Every band adds the item's
// partial sums in the same order, so all use the same mean; the first
// stores the window area and the mean.
@compute @workgroup_size(256)
fn window_center(@builtin(workgroup_id) wid: vec3<u32>, @builtin(local_invocation_index) li: u32) {
  let segments = sph_segments();
  let g = wid.y * sp.grid_x + wid.x;
  let b = g / segments;
  if (b >= sp.n_items) {
    return;
  }
  let seg = g % segments;
  if (li == 0u) {
    var total = vec2<f32>(0.0, 0.0);
    for (var s = 0u; s < segments; s = s + 1u) {
      total = total + sph_grid2[sph_partial_at(b, s)].xy;
    }
    var mean = 0.0;
    if ((sp.flags & 1u) != 0u) {
      mean = total.x / max(total.y, 1e-20);
    }
    sph_sums[0] = vec2<f32>(mean, 0.0);
    if (seg == 0u) {
      sph_stats[b] = vec4<f32>(total.y * TAU / f32(sp.n_phi), mean, 0.0, 0.0);
    }
  }
  workgroupBarrier();
  let mean = sph_sums[0].x;
  // Points outside the window already hold (0, 0), their centred value: only
  // the band's span of longitudes is visited, in pairs (rings have an even
  // number of points, so a band starts on a pair).
  let span = bitcast<vec2<u32>>(sph_grid2[sph_partial_at(b, seg)].zw);
  if (span.x > span.y) {
    return;
  }
  let band = sph_band();
  let half_phi = sp.n_phi / 2u;
  let y0 = seg * band;
  let width = span.y - span.x + 1u;
  let count = (min(y0 + band, sp.n_theta) - y0) * width;
  let first = (b * sp.n_theta + y0) * half_phi + span.x;
  for (var e = li; e < count; e = e + 256u) {
    let at = first + (e / width) * half_phi + e % width;
    let v = sph_grid2[at];
    sph_grid2[at] = vec4<f32>((v.x - mean) * v.y, 0.0, (v.z - mean) * v.w, 0.0);
  }
}

// legendre: a_lm = sum over the northern rings y of wplm[y][pair] times
// (ring y + s*its mirror), s = -1 when l + m is odd. An invocation does a
// block of LEG_L consecutive l of one m for LEG_K = 4 items, so each table
// value loaded serves four items and each pair of ring values the whole
// block; an accumulator holds one l of a pair of items (the pair's first
// in xy, its second in zw), a0_* the first pair and a1_* the second.
// Blocks are numbered row by row: row j holds l = m + LEG_L*j ... for every
// m < B - LEG_L*j.
const LEG_L: u32 = 8u;
const LEG_K: u32 = 4u;

// Stores the first `count` of a block's eight coefficients from `out`: of
// the accumulators' first item (h = 0) or their second (h = 1).
fn sph_store_block(out: u32, count: u32, h: u32, c0: vec4<f32>, c1: vec4<f32>, c2: vec4<f32>, c3: vec4<f32>,
                   c4: vec4<f32>, c5: vec4<f32>, c6: vec4<f32>, c7: vec4<f32>) {
  sph_coef[out] = select(c0.xy, c0.zw, h == 1u);
  if (count > 1u) {
    sph_coef[out + 1u] = select(c1.xy, c1.zw, h == 1u);
  }
  if (count > 2u) {
    sph_coef[out + 2u] = select(c2.xy, c2.zw, h == 1u);
  }
  if (count > 3u) {
    sph_coef[out + 3u] = select(c3.xy, c3.zw, h == 1u);
  }
  if (count > 4u) {
    sph_coef[out + 4u] = select(c4.xy, c4.zw, h == 1u);
  }
  if (count > 5u) {
    sph_coef[out + 5u] = select(c5.xy, c5.zw, h == 1u);
  }
  if (count > 6u) {
    sph_coef[out + 6u] = select(c6.xy, c6.zw, h == 1u);
  }
  if (count > 7u) {
    sph_coef[out + 7u] = select(c7.xy, c7.zw, h == 1u);
  }
}

@compute @workgroup_size(256)
fn legendre(@builtin(workgroup_id) wid: vec3<u32>, @builtin(local_invocation_index) li: u32) {
  let t = flat_id(wid, li, sp.grid_x, 256u);
  let B = sp.bw;
  let rows = (B + LEG_L - 1u) / LEG_L;
  let blocks = rows * B - LEG_L * rows * (rows - 1u) / 2u;
  let groups = (sp.n_items + LEG_K - 1u) / LEG_K;
  if (t >= groups * blocks) {
    return;
  }
  let b0 = LEG_K * (t / blocks);
  var m = t % blocks;
  var j = 0u;
  loop {
    let width = B - LEG_L * j;
    if (m < width) {
      break;
    }
    m = m - width;
    j = j + 1u;
  }
  let l0 = m + LEG_L * j;
  let count = min(LEG_L, B - l0);
  let pair0 = m * B - (m * (m - 1u)) / 2u + LEG_L * j;
  let last_pair = sp.n_pairs - 1u;
  let p1 = min(pair0 + 1u, last_pair);
  let p2 = min(pair0 + 2u, last_pair);
  let p3 = min(pair0 + 3u, last_pair);
  let p4 = min(pair0 + 4u, last_pair);
  let p5 = min(pair0 + 5u, last_pair);
  let p6 = min(pair0 + 6u, last_pair);
  let p7 = min(pair0 + 7u, last_pair);
  let per_item = sp.n_theta * sp.n_phi;
  let span = (sp.n_theta - 1u) * sp.n_phi;
  // Items past the end read the first item's rings and store nothing.
  let base0 = b0 * per_item + m;
  var base1 = base0;
  if (b0 + 1u < sp.n_items) {
    base1 = base0 + per_item;
  }
  var base2 = base0;
  if (b0 + 2u < sp.n_items) {
    base2 = base0 + 2u * per_item;
  }
  var base3 = base0;
  if (b0 + 3u < sp.n_items) {
    base3 = base0 + 3u * per_item;
  }
  // Block members alternate between the sum and the difference of a ring
  // and its mirror, starting with the sum: l0 + m = 2m + LEG_L*j is even.
  var a0_0 = vec4<f32>(0.0);
  var a0_1 = vec4<f32>(0.0);
  var a0_2 = vec4<f32>(0.0);
  var a0_3 = vec4<f32>(0.0);
  var a0_4 = vec4<f32>(0.0);
  var a0_5 = vec4<f32>(0.0);
  var a0_6 = vec4<f32>(0.0);
  var a0_7 = vec4<f32>(0.0);
  var a1_0 = vec4<f32>(0.0);
  var a1_1 = vec4<f32>(0.0);
  var a1_2 = vec4<f32>(0.0);
  var a1_3 = vec4<f32>(0.0);
  var a1_4 = vec4<f32>(0.0);
  var a1_5 = vec4<f32>(0.0);
  var a1_6 = vec4<f32>(0.0);
  var a1_7 = vec4<f32>(0.0);
  for (var y = 0u; y < sp.n_theta / 2u; y = y + 1u) {
    let north = y * sp.n_phi;
    let south = span - north;
    let row = y * sp.n_pairs;
    let w0 = sph_wplm[row + pair0];
    let w1 = sph_wplm[row + p1];
    let w2 = sph_wplm[row + p2];
    let w3 = sph_wplm[row + p3];
    let w4 = sph_wplm[row + p4];
    let w5 = sph_wplm[row + p5];
    let w6 = sph_wplm[row + p6];
    let w7 = sph_wplm[row + p7];
    let n0 = vec4<f32>(sph_grid[base0 + north], sph_grid[base1 + north]);
    let s0 = vec4<f32>(sph_grid[base0 + south], sph_grid[base1 + south]);
    let e0 = n0 + s0;
    let o0 = n0 - s0;
    let n1 = vec4<f32>(sph_grid[base2 + north], sph_grid[base3 + north]);
    let s1 = vec4<f32>(sph_grid[base2 + south], sph_grid[base3 + south]);
    let e1 = n1 + s1;
    let o1 = n1 - s1;
    a0_0 = a0_0 + w0 * e0;
    a0_1 = a0_1 + w1 * o0;
    a0_2 = a0_2 + w2 * e0;
    a0_3 = a0_3 + w3 * o0;
    a0_4 = a0_4 + w4 * e0;
    a0_5 = a0_5 + w5 * o0;
    a0_6 = a0_6 + w6 * e0;
    a0_7 = a0_7 + w7 * o0;
    a1_0 = a1_0 + w0 * e1;
    a1_1 = a1_1 + w1 * o1;
    a1_2 = a1_2 + w2 * e1;
    a1_3 = a1_3 + w3 * o1;
    a1_4 = a1_4 + w4 * e1;
    a1_5 = a1_5 + w5 * o1;
    a1_6 = a1_6 + w6 * e1;
    a1_7 = a1_7 + w7 * o1;
  }
  let out0 = b0 * sp.n_pairs + pair0;
  sph_store_block(out0, count, 0u, a0_0, a0_1, a0_2, a0_3, a0_4, a0_5, a0_6, a0_7);
  if (b0 + 1u < sp.n_items) {
    sph_store_block(out0 + sp.n_pairs, count, 1u, a0_0, a0_1, a0_2, a0_3, a0_4, a0_5, a0_6, a0_7);
  }
  if (b0 + 2u < sp.n_items) {
    sph_store_block(out0 + 2u * sp.n_pairs, count, 0u, a1_0, a1_1, a1_2, a1_3, a1_4, a1_5, a1_6, a1_7);
  }
  if (b0 + 3u < sp.n_items) {
    sph_store_block(out0 + 3u * sp.n_pairs, count, 1u, a1_0, a1_1, a1_2, a1_3, a1_4, a1_5, a1_6, a1_7);
  }
}

// One workgroup per item: the harmonic norm, and with flag 2 unit norm.
@compute @workgroup_size(256)
fn sh_norm(@builtin(workgroup_id) wid: vec3<u32>, @builtin(local_invocation_index) li: u32) {
  let b = wid.y * sp.grid_x + wid.x;
  if (b >= sp.n_items) {
    return;
  }
  let base = b * sp.n_pairs;
  var e = 0.0;
  for (var i = li; i < sp.n_pairs; i = i + 256u) {
    let a = sph_coef[base + i];
    var k = 2.0;
    if ((sph_pairs[i] >> 16u) == 0u) {
      k = 1.0;
    }
    e = e + k * dot(a, a);
  }
  sph_sums[li] = vec2<f32>(e, 0.0);
  workgroupBarrier();
  sph_reduce(li);
  let nrm = sqrt(max(sph_sums[0].x, 1e-30));
  if ((sp.flags & 2u) != 0u) {
    for (var i = li; i < sp.n_pairs; i = i + 256u) {
      sph_coef[base + i] = sph_coef[base + i] / nrm;
    }
  }
  if (li == 0u) {
    sph_stats[b].z = nrm;
    sph_stats[b].w = sph_coef[base].x;
  }
}
