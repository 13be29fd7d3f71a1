//!include prefix.wgsl

// pca: the PCA basis of an orientation dictionary and projections onto it.

struct PcaP {
  n: u32,       // rows of X: patterns
  p: u32,       // pixels per pattern
  k: u32,       // components
  grid_x: u32,  // the folded x count
  row0: u32,    // project: first output row; nearest: first entry bound
  n_dict: u32,  // nearest: entries bound
  pad0: u32,
  pad1: u32,
  eta: vec4<f32>,  // accumulate: x = learning rate / n
}

@group(0) @binding(0) var<uniform> pp: PcaP;
// Rows of p pixels (patterns), or of k coefficients (nearest's dictionary).
@group(0) @binding(1) var<storage, read> pca_x: array<f32>;
// The basis: k rows of p floats.
@group(0) @binding(2) var<storage, read> pca_w: array<f32>;
@group(0) @binding(3) var<storage, read_write> pca_y_out: array<f32>;
@group(0) @binding(4) var<storage, read> pca_y: array<f32>;
@group(0) @binding(5) var<storage, read_write> pca_w_out: array<f32>;
@group(0) @binding(6) var<storage, read_write> pca_gram: array<f32>;
@group(0) @binding(7) var<storage, read> pca_inv: array<f32>;
@group(0) @binding(8) var<storage, read_write> pca_best: array<u32>;

// One step of Oja's rule: out = W + eta.x Y^T X. Each invocation makes 16
// components at 8 neighbouring pixels, so every value read serves 8 or 16
// products (reads cost far more than products on this device); each output
// still sums its rows in order. Neighbouring invocations take neighbouring
// components of the same pixels, so a workgroup reads few pixels of every
// row and the chunk streams from memory about once. Components and pixels
// past the end are read as the last ones and not written.
@compute @workgroup_size(64)
fn accumulate(@builtin(workgroup_id) wid: vec3<u32>, @builtin(local_invocation_index) li: u32) {
  let tid = flat_id(wid, li, pp.grid_x, 64u);
  let kq = (pp.k + 15u) / 16u;
  if (tid >= kq * ((pp.p + 7u) / 8u)) {
    return;
  }
  let k = pp.k;
  let p = pp.p;
  let cbase = (tid % kq) * 16u;
  let xbase = (tid / kq) * 8u;
  let c0 = min(cbase, k - 1u);
  let c1 = min(cbase + 1u, k - 1u);
  let c2 = min(cbase + 2u, k - 1u);
  let c3 = min(cbase + 3u, k - 1u);
  let c4 = min(cbase + 4u, k - 1u);
  let c5 = min(cbase + 5u, k - 1u);
  let c6 = min(cbase + 6u, k - 1u);
  let c7 = min(cbase + 7u, k - 1u);
  let c8 = min(cbase + 8u, k - 1u);
  let c9 = min(cbase + 9u, k - 1u);
  let c10 = min(cbase + 10u, k - 1u);
  let c11 = min(cbase + 11u, k - 1u);
  let c12 = min(cbase + 12u, k - 1u);
  let c13 = min(cbase + 13u, k - 1u);
  let c14 = min(cbase + 14u, k - 1u);
  let c15 = min(cbase + 15u, k - 1u);
  let x0 = min(xbase, p - 1u);
  let x1 = min(xbase + 1u, p - 1u);
  let x2 = min(xbase + 2u, p - 1u);
  let x3 = min(xbase + 3u, p - 1u);
  let x4 = min(xbase + 4u, p - 1u);
  let x5 = min(xbase + 5u, p - 1u);
  let x6 = min(xbase + 6u, p - 1u);
  let x7 = min(xbase + 7u, p - 1u);
  let zero = vec4<f32>(0.0);
  var s0 = Near16(zero, zero, zero, zero);
  var s1 = s0; var s2 = s0; var s3 = s0; var s4 = s0; var s5 = s0; var s6 = s0; var s7 = s0;
  for (var i = 0u; i < pp.n; i++) {
    let yb = i * k;
    let xb = i * p;
    let y = Near16(vec4<f32>(pca_y[yb + c0], pca_y[yb + c1], pca_y[yb + c2], pca_y[yb + c3]),
                   vec4<f32>(pca_y[yb + c4], pca_y[yb + c5], pca_y[yb + c6], pca_y[yb + c7]),
                   vec4<f32>(pca_y[yb + c8], pca_y[yb + c9], pca_y[yb + c10], pca_y[yb + c11]),
                   vec4<f32>(pca_y[yb + c12], pca_y[yb + c13], pca_y[yb + c14], pca_y[yb + c15]));
    s0 = near_step(s0, pca_x[xb + x0], y);
    s1 = near_step(s1, pca_x[xb + x1], y);
    s2 = near_step(s2, pca_x[xb + x2], y);
    s3 = near_step(s3, pca_x[xb + x3], y);
    s4 = near_step(s4, pca_x[xb + x4], y);
    s5 = near_step(s5, pca_x[xb + x5], y);
    s6 = near_step(s6, pca_x[xb + x6], y);
    s7 = near_step(s7, pca_x[xb + x7], y);
  }
  accumulate_store(cbase, xbase, s0);
  accumulate_store(cbase, xbase + 1u, s1);
  accumulate_store(cbase, xbase + 2u, s2);
  accumulate_store(cbase, xbase + 3u, s3);
  accumulate_store(cbase, xbase + 4u, s4);
  accumulate_store(cbase, xbase + 5u, s5);
  accumulate_store(cbase, xbase + 6u, s6);
  accumulate_store(cbase, xbase + 7u, s7);
}

// Pixel px of the 16 components from c0 (those below k): W + eta.x s.
fn accumulate_store(c0: u32, px: u32, s: Near16) {
  if (px >= pp.p) {
    return;
  }
  for (var j = 0u; j < 16u; j++) {
    if (c0 + j < pp.k) {
      let at = (c0 + j) * pp.p + px;
      pca_w_out[at] = pca_w[at] + pp.eta.x * near_at(s, j);
    }
  }
}

// Value j (0 to 15) of s.
fn near_at(s: Near16, j: u32) -> f32 {
  switch (j / 4u) {
    case 0u: {
      return s.a[j % 4u];
    }
    case 1u: {
      return s.b[j % 4u];
    }
    case 2u: {
      return s.c[j % 4u];
    }
    default: {
      return s.d[j % 4u];
    }
  }
}

// Gram matrix of the basis rows, a 4 x 4 block of it per invocation.
@compute @workgroup_size(64)
fn gram(@builtin(workgroup_id) wid: vec3<u32>, @builtin(local_invocation_index) li: u32) {
  let tid = flat_id(wid, li, pp.grid_x, 64u);
  let kq = (pp.k + 3u) / 4u;
  if (tid >= kq * kq) {
    return;
  }
  let a0 = (tid / kq) * 4u;
  let b0 = (tid % kq) * 4u;
  var ar: array<u32, 4>;
  var br: array<u32, 4>;
  for (var j = 0u; j < 4u; j++) {
    ar[j] = min(a0 + j, pp.k - 1u) * pp.p;
    br[j] = min(b0 + j, pp.k - 1u) * pp.p;
  }
  var acc: array<vec4<f32>, 4>;
  for (var j = 0u; j < 4u; j++) {
    acc[j] = vec4<f32>(0.0);
  }
  for (var i = 0u; i < pp.p; i++) {
    let b = vec4<f32>(pca_w[br[0] + i], pca_w[br[1] + i], pca_w[br[2] + i], pca_w[br[3] + i]);
    acc[0] += pca_w[ar[0] + i] * b;
    acc[1] += pca_w[ar[1] + i] * b;
    acc[2] += pca_w[ar[2] + i] * b;
    acc[3] += pca_w[ar[3] + i] * b;
  }
  for (var j = 0u; j < 4u; j++) {
    if (a0 + j < pp.k) {
      for (var m = 0u; m < 4u; m++) {
        if (b0 + m < pp.k) {
          pca_gram[(a0 + j) * pp.k + b0 + m] = acc[j][m];
        }
      }
    }
  }
}

// out = L^-1 W, row c from the rows j <= c: four rows at four neighbouring
// pixels per invocation. The factor is zero above its diagonal, so the rows
// j of the block past a row's own add nothing to it.
@compute @workgroup_size(64)
fn rotate(@builtin(workgroup_id) wid: vec3<u32>, @builtin(local_invocation_index) li: u32) {
  let tid = flat_id(wid, li, pp.grid_x, 64u);
  let pq = (pp.p + 3u) / 4u;
  if (tid >= ((pp.k + 3u) / 4u) * pq) {
    return;
  }
  let c0 = (tid / pq) * 4u;
  let x0 = (tid % pq) * 4u;
  var cr: array<u32, 4>;
  var xr: array<u32, 4>;
  for (var j = 0u; j < 4u; j++) {
    cr[j] = min(c0 + j, pp.k - 1u) * pp.k;
    xr[j] = min(x0 + j, pp.p - 1u);
  }
  var acc: array<vec4<f32>, 4>;
  for (var j = 0u; j < 4u; j++) {
    acc[j] = vec4<f32>(0.0);
  }
  let last = min(c0 + 3u, pp.k - 1u);
  for (var j = 0u; j <= last; j++) {
    let wb = j * pp.p;
    let w = vec4<f32>(pca_w[wb + xr[0]], pca_w[wb + xr[1]], pca_w[wb + xr[2]], pca_w[wb + xr[3]]);
    acc[0] += pca_inv[cr[0] + j] * w;
    acc[1] += pca_inv[cr[1] + j] * w;
    acc[2] += pca_inv[cr[2] + j] * w;
    acc[3] += pca_inv[cr[3] + j] * w;
  }
  for (var j = 0u; j < 4u; j++) {
    if (c0 + j < pp.k) {
      for (var m = 0u; m < 4u; m++) {
        if (x0 + m < pp.p) {
          pca_w_out[(c0 + j) * pp.p + x0 + m] = acc[j][m];
        }
      }
    }
  }
}

// Y = X W^T: each invocation makes 8 rows against 16 components, so every
// value read serves 8 or 16 products; each output sums its p products in
// order. Small workgroups keep a batch's few blocks spread over the
// device's threads. Rows and components past the end are read as the last
// ones and not written.
@compute @workgroup_size(16)
fn project(@builtin(workgroup_id) wid: vec3<u32>, @builtin(local_invocation_index) li: u32) {
  let tid = flat_id(wid, li, pp.grid_x, 16u);
  let kq = (pp.k + 15u) / 16u;
  if (tid >= ((pp.n + 7u) / 8u) * kq) {
    return;
  }
  let p = pp.p;
  let e0 = (tid / kq) * 8u;
  let c0 = (tid % kq) * 16u;
  let w0 = min(c0, pp.k - 1u) * p;
  let w1 = min(c0 + 1u, pp.k - 1u) * p;
  let w2 = min(c0 + 2u, pp.k - 1u) * p;
  let w3 = min(c0 + 3u, pp.k - 1u) * p;
  let w4 = min(c0 + 4u, pp.k - 1u) * p;
  let w5 = min(c0 + 5u, pp.k - 1u) * p;
  let w6 = min(c0 + 6u, pp.k - 1u) * p;
  let w7 = min(c0 + 7u, pp.k - 1u) * p;
  let w8 = min(c0 + 8u, pp.k - 1u) * p;
  let w9 = min(c0 + 9u, pp.k - 1u) * p;
  let w10 = min(c0 + 10u, pp.k - 1u) * p;
  let w11 = min(c0 + 11u, pp.k - 1u) * p;
  let w12 = min(c0 + 12u, pp.k - 1u) * p;
  let w13 = min(c0 + 13u, pp.k - 1u) * p;
  let w14 = min(c0 + 14u, pp.k - 1u) * p;
  let w15 = min(c0 + 15u, pp.k - 1u) * p;
  let x0 = min(e0, pp.n - 1u) * p;
  let x1 = min(e0 + 1u, pp.n - 1u) * p;
  let x2 = min(e0 + 2u, pp.n - 1u) * p;
  let x3 = min(e0 + 3u, pp.n - 1u) * p;
  let x4 = min(e0 + 4u, pp.n - 1u) * p;
  let x5 = min(e0 + 5u, pp.n - 1u) * p;
  let x6 = min(e0 + 6u, pp.n - 1u) * p;
  let x7 = min(e0 + 7u, pp.n - 1u) * p;
  let zero = vec4<f32>(0.0);
  var s0 = Near16(zero, zero, zero, zero);
  var s1 = s0; var s2 = s0; var s3 = s0; var s4 = s0; var s5 = s0; var s6 = s0; var s7 = s0;
  for (var i = 0u; i < p; i++) {
    let w = Near16(vec4<f32>(pca_w[w0 + i], pca_w[w1 + i], pca_w[w2 + i], pca_w[w3 + i]),
                   vec4<f32>(pca_w[w4 + i], pca_w[w5 + i], pca_w[w6 + i], pca_w[w7 + i]),
                   vec4<f32>(pca_w[w8 + i], pca_w[w9 + i], pca_w[w10 + i], pca_w[w11 + i]),
                   vec4<f32>(pca_w[w12 + i], pca_w[w13 + i], pca_w[w14 + i], pca_w[w15 + i]));
    s0 = near_step(s0, pca_x[x0 + i], w);
    s1 = near_step(s1, pca_x[x1 + i], w);
    s2 = near_step(s2, pca_x[x2 + i], w);
    s3 = near_step(s3, pca_x[x3 + i], w);
    s4 = near_step(s4, pca_x[x4 + i], w);
    s5 = near_step(s5, pca_x[x5 + i], w);
    s6 = near_step(s6, pca_x[x6 + i], w);
    s7 = near_step(s7, pca_x[x7 + i], w);
  }
  project_store(e0 + 0u, c0, s0);
  project_store(e0 + 1u, c0, s1);
  project_store(e0 + 2u, c0, s2);
  project_store(e0 + 3u, c0, s3);
  project_store(e0 + 4u, c0, s4);
  project_store(e0 + 5u, c0, s5);
  project_store(e0 + 6u, c0, s6);
  project_store(e0 + 7u, c0, s7);
}

// Row e's 16 components from c0 (those below k), when e is a row.
fn project_store(e: u32, c0: u32, s: Near16) {
  if (e >= pp.n) {
    return;
  }
  for (var j = 0u; j < 16u; j++) {
    if (c0 + j < pp.k) {
      pca_y_out[(pp.row0 + e) * pp.k + c0 + j] = near_at(s, j);
    }
  }
}

// nearest: every pattern's best dictionary entry by coefficients. On this
// device a value read from memory costs far more than a product, so each
// invocation keeps the scores of 16 entries against 16 patterns in
// registers and every value read serves 16 products. A workgroup takes a
// tile of 16 patterns by NEAR_TILE entries; each tile's winners go to
// pca_wins, and nearest_fold takes the tiles in order into the best pairs.
// Each score sums its k products in order, as a plain loop would.
const NEAR_ROWS: u32 = 16u;  // patterns per workgroup
const NEAR_TILE: u32 = 2048u;  // entries per workgroup: 64 invocations x 16 x 2 passes

@group(0) @binding(9) var<storage, read_write> pca_wins: array<u32>;

// One entry's scores against the 16 patterns, or the 16 patterns' values
// of one component.
struct Near16 {
  a: vec4<f32>,
  b: vec4<f32>,
  c: vec4<f32>,
  d: vec4<f32>,
}

// The best scores so far of the 16 patterns and their entries.
struct NearBest {
  v: Near16,
  ia: vec4<u32>,
  ib: vec4<u32>,
  ic: vec4<u32>,
  id: vec4<u32>,
}

fn near_step(s: Near16, v: f32, y: Near16) -> Near16 {
  return Near16(s.a + v * y.a, s.b + v * y.b, s.c + v * y.c, s.d + v * y.d);
}

// Entry d replaces a pattern's best only when strictly greater (and valid).
fn near_keep(best: NearBest, s: Near16, d: u32, valid: bool) -> NearBest {
  let ok = vec4<bool>(valid);
  let ga = ok & (s.a > best.v.a);
  let gb = ok & (s.b > best.v.b);
  let gc = ok & (s.c > best.v.c);
  let gd = ok & (s.d > best.v.d);
  let dv = vec4<u32>(d);
  return NearBest(Near16(select(best.v.a, s.a, ga), select(best.v.b, s.b, gb), select(best.v.c, s.c, gc),
                         select(best.v.d, s.d, gd)),
                  select(best.ia, dv, ga), select(best.ib, dv, gb), select(best.ic, dv, gc), select(best.id, dv, gd));
}

var<workgroup> near_v: array<f32, 1024>;
var<workgroup> near_i: array<u32, 1024>;

// Workgroup (pattern tile, entry tile), entry tiles innermost. Rows past
// n - 1 and entries past the tile's end are read as the last ones; the
// latter never win. Every invocation runs the same number of passes.
@compute @workgroup_size(64)
fn nearest(@builtin(workgroup_id) wid: vec3<u32>, @builtin(local_invocation_index) lid: u32) {
  let tiles = (pp.n_dict + NEAR_TILE - 1u) / NEAR_TILE;
  let flat = wid.y * pp.grid_x + wid.x;
  let tile = flat % tiles;
  let e0 = (flat / tiles) * NEAR_ROWS;
  if (e0 >= pp.n) {
    return;
  }
  let last = pp.n - 1u;
  let k = pp.k;
  let r0 = min(e0, last) * k;
  let r1 = min(e0 + 1u, last) * k;
  let r2 = min(e0 + 2u, last) * k;
  let r3 = min(e0 + 3u, last) * k;
  let r4 = min(e0 + 4u, last) * k;
  let r5 = min(e0 + 5u, last) * k;
  let r6 = min(e0 + 6u, last) * k;
  let r7 = min(e0 + 7u, last) * k;
  let r8 = min(e0 + 8u, last) * k;
  let r9 = min(e0 + 9u, last) * k;
  let r10 = min(e0 + 10u, last) * k;
  let r11 = min(e0 + 11u, last) * k;
  let r12 = min(e0 + 12u, last) * k;
  let r13 = min(e0 + 13u, last) * k;
  let r14 = min(e0 + 14u, last) * k;
  let r15 = min(e0 + 15u, last) * k;
  let low = vec4<f32>(-3.4e38);
  let none = vec4<u32>(0xffffffffu);
  var best = NearBest(Near16(low, low, low, low), none, none, none, none);
  let d_first = tile * NEAR_TILE;
  let d_end = min(d_first + NEAR_TILE, pp.n_dict);
  let last_d = d_end - 1u;
  let zero = vec4<f32>(0.0);
  for (var half = 0u; half < NEAR_TILE / 1024u; half++) {
    let d0 = d_first + half * 1024u + lid * 16u;
    let x0 = min(d0, last_d) * k;
    let x1 = min(d0 + 1u, last_d) * k;
    let x2 = min(d0 + 2u, last_d) * k;
    let x3 = min(d0 + 3u, last_d) * k;
    let x4 = min(d0 + 4u, last_d) * k;
    let x5 = min(d0 + 5u, last_d) * k;
    let x6 = min(d0 + 6u, last_d) * k;
    let x7 = min(d0 + 7u, last_d) * k;
    let x8 = min(d0 + 8u, last_d) * k;
    let x9 = min(d0 + 9u, last_d) * k;
    let x10 = min(d0 + 10u, last_d) * k;
    let x11 = min(d0 + 11u, last_d) * k;
    let x12 = min(d0 + 12u, last_d) * k;
    let x13 = min(d0 + 13u, last_d) * k;
    let x14 = min(d0 + 14u, last_d) * k;
    let x15 = min(d0 + 15u, last_d) * k;
    var s0 = Near16(zero, zero, zero, zero);
    var s1 = s0; var s2 = s0; var s3 = s0; var s4 = s0; var s5 = s0; var s6 = s0; var s7 = s0;
    var s8 = s0; var s9 = s0; var s10 = s0; var s11 = s0; var s12 = s0; var s13 = s0; var s14 = s0; var s15 = s0;
    for (var c = 0u; c < k; c++) {
      let y = Near16(vec4<f32>(pca_y[r0 + c], pca_y[r1 + c], pca_y[r2 + c], pca_y[r3 + c]),
                     vec4<f32>(pca_y[r4 + c], pca_y[r5 + c], pca_y[r6 + c], pca_y[r7 + c]),
                     vec4<f32>(pca_y[r8 + c], pca_y[r9 + c], pca_y[r10 + c], pca_y[r11 + c]),
                     vec4<f32>(pca_y[r12 + c], pca_y[r13 + c], pca_y[r14 + c], pca_y[r15 + c]));
      s0 = near_step(s0, pca_x[x0 + c], y);
      s1 = near_step(s1, pca_x[x1 + c], y);
      s2 = near_step(s2, pca_x[x2 + c], y);
      s3 = near_step(s3, pca_x[x3 + c], y);
      s4 = near_step(s4, pca_x[x4 + c], y);
      s5 = near_step(s5, pca_x[x5 + c], y);
      s6 = near_step(s6, pca_x[x6 + c], y);
      s7 = near_step(s7, pca_x[x7 + c], y);
      s8 = near_step(s8, pca_x[x8 + c], y);
      s9 = near_step(s9, pca_x[x9 + c], y);
      s10 = near_step(s10, pca_x[x10 + c], y);
      s11 = near_step(s11, pca_x[x11 + c], y);
      s12 = near_step(s12, pca_x[x12 + c], y);
      s13 = near_step(s13, pca_x[x13 + c], y);
      s14 = near_step(s14, pca_x[x14 + c], y);
      s15 = near_step(s15, pca_x[x15 + c], y);
    }
    // In increasing entry order, so each invocation keeps its first best.
    best = near_keep(best, s0, d0, d0 < d_end);
    best = near_keep(best, s1, d0 + 1u, d0 + 1u < d_end);
    best = near_keep(best, s2, d0 + 2u, d0 + 2u < d_end);
    best = near_keep(best, s3, d0 + 3u, d0 + 3u < d_end);
    best = near_keep(best, s4, d0 + 4u, d0 + 4u < d_end);
    best = near_keep(best, s5, d0 + 5u, d0 + 5u < d_end);
    best = near_keep(best, s6, d0 + 6u, d0 + 6u < d_end);
    best = near_keep(best, s7, d0 + 7u, d0 + 7u < d_end);
    best = near_keep(best, s8, d0 + 8u, d0 + 8u < d_end);
    best = near_keep(best, s9, d0 + 9u, d0 + 9u < d_end);
    best = near_keep(best, s10, d0 + 10u, d0 + 10u < d_end);
    best = near_keep(best, s11, d0 + 11u, d0 + 11u < d_end);
    best = near_keep(best, s12, d0 + 12u, d0 + 12u < d_end);
    best = near_keep(best, s13, d0 + 13u, d0 + 13u < d_end);
    best = near_keep(best, s14, d0 + 14u, d0 + 14u < d_end);
    best = near_keep(best, s15, d0 + 15u, d0 + 15u < d_end);
  }
  for (var j = 0u; j < 4u; j++) {
    near_v[j * 64u + lid] = best.v.a[j];
    near_i[j * 64u + lid] = best.ia[j];
    near_v[(j + 4u) * 64u + lid] = best.v.b[j];
    near_i[(j + 4u) * 64u + lid] = best.ib[j];
    near_v[(j + 8u) * 64u + lid] = best.v.c[j];
    near_i[(j + 8u) * 64u + lid] = best.ic[j];
    near_v[(j + 12u) * 64u + lid] = best.v.d[j];
    near_i[(j + 12u) * 64u + lid] = best.id[j];
  }
  workgroupBarrier();
  // Halving: the larger value wins, on equal values the smaller entry.
  for (var h = 32u; h > 0u; h >>= 1u) {
    if (lid < h) {
      for (var j = 0u; j < 16u; j++) {
        let a = j * 64u + lid;
        let b = a + h;
        if (near_v[b] > near_v[a] || (near_v[b] == near_v[a] && near_i[b] < near_i[a])) {
          near_v[a] = near_v[b];
          near_i[a] = near_i[b];
        }
      }
    }
    workgroupBarrier();
  }
  if (lid < 16u && e0 + lid < pp.n) {
    let at = 2u * ((e0 + lid) * tiles + tile);
    pca_wins[at] = bitcast<u32>(near_v[lid * 64u]);
    pca_wins[at + 1u] = near_i[lid * 64u];
  }
}

// Per pattern, the tiles' winners in entry order (a later tile only when
// strictly greater), folded into the best pair when strictly greater.
@compute @workgroup_size(64)
fn nearest_fold(@builtin(workgroup_id) wid: vec3<u32>, @builtin(local_invocation_index) li: u32) {
  let e = flat_id(wid, li, pp.grid_x, 64u);
  if (e >= pp.n) {
    return;
  }
  let tiles = (pp.n_dict + NEAR_TILE - 1u) / NEAR_TILE;
  var v = -3.4e38;
  var index = 0u;
  for (var t = 0u; t < tiles; t++) {
    let at = 2u * (e * tiles + t);
    let w = bitcast<f32>(pca_wins[at]);
    if (w > v) {
      v = w;
      index = pca_wins[at + 1u];
    }
  }
  if (v > bitcast<f32>(pca_best[2u * e])) {
    pca_best[2u * e] = bitcast<u32>(v);
    pca_best[2u * e + 1u] = pp.row0 + index;
  }
}
