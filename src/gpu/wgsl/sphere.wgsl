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
@group(0) @binding(5) var<storage, read> sph_wplm: array<f32>;
@group(0) @binding(6) var<storage, read> sph_pairs: array<u32>;
@group(0) @binding(7) var<storage, read_write> sph_coef: array<vec2<f32>>;
@group(0) @binding(8) var<storage, read_write> sph_stats: array<vec4<f32>>;

var<workgroup> sph_sums: array<vec2<f32>, 256>;

// Each grid direction is followed to the detector plane. Only hits in front
// of the source count: the plane must lie ahead (dot(c2, t) > 0) and the ray
// must point at it, else a detector behind the source would land on the
// antipodes of its own rays.
@compute @workgroup_size(256)
fn backproject(@builtin(workgroup_id) wid: vec3<u32>, @builtin(local_invocation_index) li: u32) {
  let t = flat_id(wid, li, sp.grid_x, 256u);
  let per_item = sp.n_theta * sp.n_phi;
  if (t >= sp.n_items * per_item) {
    return;
  }
  let b = t / per_item;
  let r = t % per_item;
  let y = r / sp.n_phi;
  let ct = sph_rings[y].x;
  let st = sqrt(max(1.0 - ct * ct, 0.0));
  let phi = TAU * f32(r % sp.n_phi) / f32(sp.n_phi);
  let d = vec3<f32>(st * cos(phi), st * sin(phi), ct);
  let item = sph_items[b];
  let tv = item.xyz;
  let nd = dot(sp.c2.xyz, d);
  let nt = dot(sp.c2.xyz, tv);
  var out = vec2<f32>(0.0, 0.0);
  if (nd > 1e-4 && nt > 0.0) {
    let h = (nt / nd) * d - tv;
    let row = dot(sp.c0.xyz, h);
    let col = dot(sp.c1.xyz, h);
    let last_row = f32(sp.pat_h) - 1.0;
    let last_col = f32(sp.pat_w) - 1.0;
    var inside = row >= 0.0 && row <= last_row && col >= 0.0 && col <= last_col;
    if (inside && sp.mask.z > 0.0) {
      let dr = row - sp.mask.x;
      let dc = col - sp.mask.y;
      inside = dr * dr + dc * dc <= sp.mask.z;
    }
    if (inside) {
      var value = 1.0;
      if ((sp.flags & 4u) == 0u) {
        let r0 = min(u32(floor(row)), sp.pat_h - 2u);
        let q0 = min(u32(floor(col)), sp.pat_w - 2u);
        let fr = row - f32(r0);
        let fq = col - f32(q0);
        let base = u32(item.w) * sp.pat_h * sp.pat_w + r0 * sp.pat_w + q0;
        let top = sph_patterns[base] * (1.0 - fq) + sph_patterns[base + 1u] * fq;
        let bottom = sph_patterns[base + sp.pat_w] * (1.0 - fq) + sph_patterns[base + sp.pat_w + 1u] * fq;
        value = top * (1.0 - fr) + bottom * fr;
      }
      out = vec2<f32>(value, 1.0);
    }
  }
  sph_grid[t] = out;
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

// One workgroup per item: the window-weighted mean (flag 1) is removed and
// everything outside the window zeroed.
@compute @workgroup_size(256)
fn window_center(@builtin(workgroup_id) wid: vec3<u32>, @builtin(local_invocation_index) li: u32) {
  let b = wid.y * sp.grid_x + wid.x;
  if (b >= sp.n_items) {
    return;
  }
  let per_item = sp.n_theta * sp.n_phi;
  let base = b * per_item;
  var acc = vec2<f32>(0.0, 0.0);
  for (var e = li; e < per_item; e = e + 256u) {
    let g = sph_grid[base + e];
    let w = sph_rings[e / sp.n_phi].y;
    acc = acc + vec2<f32>(g.x * g.y * w, g.y * w);
  }
  sph_sums[li] = acc;
  workgroupBarrier();
  sph_reduce(li);
  let total = sph_sums[0];
  var mean = 0.0;
  if ((sp.flags & 1u) != 0u) {
    mean = total.x / max(total.y, 1e-20);
  }
  for (var e = li; e < per_item; e = e + 256u) {
    let g = sph_grid[base + e];
    sph_grid[base + e] = vec2<f32>((g.x - mean) * g.y, 0.0);
  }
  if (li == 0u) {
    sph_stats[b] = vec4<f32>(total.y * TAU / f32(sp.n_phi), mean, 0.0, 0.0);
  }
}

// One invocation per (item, pair): a ring and its mirror in the equator are
// contracted together with the northern half of the weighted table.
@compute @workgroup_size(256)
fn legendre(@builtin(workgroup_id) wid: vec3<u32>, @builtin(local_invocation_index) li: u32) {
  let t = flat_id(wid, li, sp.grid_x, 256u);
  if (t >= sp.n_items * sp.n_pairs) {
    return;
  }
  let b = t / sp.n_pairs;
  let pair = t % sp.n_pairs;
  let pm = sph_pairs[pair];
  let m = pm >> 16u;
  let l = pm & 0xffffu;
  let base = b * sp.n_theta * sp.n_phi + m;
  let last = base + (sp.n_theta - 1u) * sp.n_phi;
  var s = 1.0;
  if (((l + m) & 1u) != 0u) {
    s = -1.0;
  }
  var acc = vec2<f32>(0.0, 0.0);
  for (var y = 0u; y < sp.n_theta / 2u; y = y + 1u) {
    acc = acc + sph_wplm[y * sp.n_pairs + pair] * (sph_grid[base + y * sp.n_phi] + s * sph_grid[last - y * sp.n_phi]);
  }
  sph_coef[b * sp.n_pairs + pair] = acc;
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
