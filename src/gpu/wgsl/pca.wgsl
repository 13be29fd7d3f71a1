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

// accumulate with the rows read four values at a time (k and p multiples of
// four), which costs this device fewer reads; the same sums in the same
// order.
@compute @workgroup_size(64)
fn accumulate4(@builtin(workgroup_id) wid: vec3<u32>, @builtin(local_invocation_index) li: u32) {
  let tid = flat_id(wid, li, pp.grid_x, 64u);
  let kq = (pp.k + 15u) / 16u;
  if (tid >= kq * ((pp.p + 7u) / 8u)) {
    return;
  }
  let k4 = pp.k / 4u;
  let p4 = pp.p / 4u;
  let cbase = (tid % kq) * 16u;
  let xbase = (tid / kq) * 8u;
  // Quads of components and of pixels; those past the end are read as the
  // last quad (their values are not written).
  let c0 = min(cbase / 4u, k4 - 1u);
  let c1 = min(cbase / 4u + 1u, k4 - 1u);
  let c2 = min(cbase / 4u + 2u, k4 - 1u);
  let c3 = min(cbase / 4u + 3u, k4 - 1u);
  let x0 = min(xbase / 4u, p4 - 1u);
  let x1 = min(xbase / 4u + 1u, p4 - 1u);
  let zero = vec4<f32>(0.0);
  var s0 = Near16(zero, zero, zero, zero);
  var s1 = s0; var s2 = s0; var s3 = s0; var s4 = s0; var s5 = s0; var s6 = s0; var s7 = s0;
  for (var i = 0u; i < pp.n; i++) {
    let yb = i * k4;
    let xb = i * p4;
    let y = Near16(pca_y4[yb + c0], pca_y4[yb + c1], pca_y4[yb + c2], pca_y4[yb + c3]);
    let xa = pca_x4[xb + x0];
    let xc = pca_x4[xb + x1];
    s0 = near_step(s0, xa.x, y);
    s1 = near_step(s1, xa.y, y);
    s2 = near_step(s2, xa.z, y);
    s3 = near_step(s3, xa.w, y);
    s4 = near_step(s4, xc.x, y);
    s5 = near_step(s5, xc.y, y);
    s6 = near_step(s6, xc.z, y);
    s7 = near_step(s7, xc.w, y);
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
// order. Workgroups of eight keep a batch's few blocks spread over the
// device's threads. Rows and components past the end are read as the last
// ones and not written.
@compute @workgroup_size(8)
fn project(@builtin(workgroup_id) wid: vec3<u32>, @builtin(local_invocation_index) li: u32) {
  let tid = flat_id(wid, li, pp.grid_x, 8u);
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

// project with the rows read four pixels at a time (p a multiple of four),
// which costs this device fewer reads; the same sums in the same order.
@compute @workgroup_size(8)
fn project4(@builtin(workgroup_id) wid: vec3<u32>, @builtin(local_invocation_index) li: u32) {
  let tid = flat_id(wid, li, pp.grid_x, 8u);
  let kq = (pp.k + 15u) / 16u;
  if (tid >= ((pp.n + 7u) / 8u) * kq) {
    return;
  }
  let p4 = pp.p / 4u;
  let e0 = (tid / kq) * 8u;
  let c0 = (tid % kq) * 16u;
  let w0 = min(c0, pp.k - 1u) * p4;
  let w1 = min(c0 + 1u, pp.k - 1u) * p4;
  let w2 = min(c0 + 2u, pp.k - 1u) * p4;
  let w3 = min(c0 + 3u, pp.k - 1u) * p4;
  let w4 = min(c0 + 4u, pp.k - 1u) * p4;
  let w5 = min(c0 + 5u, pp.k - 1u) * p4;
  let w6 = min(c0 + 6u, pp.k - 1u) * p4;
  let w7 = min(c0 + 7u, pp.k - 1u) * p4;
  let w8 = min(c0 + 8u, pp.k - 1u) * p4;
  let w9 = min(c0 + 9u, pp.k - 1u) * p4;
  let w10 = min(c0 + 10u, pp.k - 1u) * p4;
  let w11 = min(c0 + 11u, pp.k - 1u) * p4;
  let w12 = min(c0 + 12u, pp.k - 1u) * p4;
  let w13 = min(c0 + 13u, pp.k - 1u) * p4;
  let w14 = min(c0 + 14u, pp.k - 1u) * p4;
  let w15 = min(c0 + 15u, pp.k - 1u) * p4;
  let x0 = min(e0, pp.n - 1u) * p4;
  let x1 = min(e0 + 1u, pp.n - 1u) * p4;
  let x2 = min(e0 + 2u, pp.n - 1u) * p4;
  let x3 = min(e0 + 3u, pp.n - 1u) * p4;
  let x4 = min(e0 + 4u, pp.n - 1u) * p4;
  let x5 = min(e0 + 5u, pp.n - 1u) * p4;
  let x6 = min(e0 + 6u, pp.n - 1u) * p4;
  let x7 = min(e0 + 7u, pp.n - 1u) * p4;
  let zero = vec4<f32>(0.0);
  var s0 = Near16(zero, zero, zero, zero);
  var s1 = s0; var s2 = s0; var s3 = s0; var s4 = s0; var s5 = s0; var s6 = s0; var s7 = s0;
  for (var i = 0u; i < p4; i++) {
    let b0 = pca_w4[w0 + i];
    let b1 = pca_w4[w1 + i];
    let b2 = pca_w4[w2 + i];
    let b3 = pca_w4[w3 + i];
    let b4 = pca_w4[w4 + i];
    let b5 = pca_w4[w5 + i];
    let b6 = pca_w4[w6 + i];
    let b7 = pca_w4[w7 + i];
    let b8 = pca_w4[w8 + i];
    let b9 = pca_w4[w9 + i];
    let b10 = pca_w4[w10 + i];
    let b11 = pca_w4[w11 + i];
    let b12 = pca_w4[w12 + i];
    let b13 = pca_w4[w13 + i];
    let b14 = pca_w4[w14 + i];
    let b15 = pca_w4[w15 + i];
    let wx = Near16(vec4<f32>(b0.x, b1.x, b2.x, b3.x), vec4<f32>(b4.x, b5.x, b6.x, b7.x),
                     vec4<f32>(b8.x, b9.x, b10.x, b11.x), vec4<f32>(b12.x, b13.x, b14.x, b15.x));
    let wy = Near16(vec4<f32>(b0.y, b1.y, b2.y, b3.y), vec4<f32>(b4.y, b5.y, b6.y, b7.y),
                     vec4<f32>(b8.y, b9.y, b10.y, b11.y), vec4<f32>(b12.y, b13.y, b14.y, b15.y));
    let wz = Near16(vec4<f32>(b0.z, b1.z, b2.z, b3.z), vec4<f32>(b4.z, b5.z, b6.z, b7.z),
                     vec4<f32>(b8.z, b9.z, b10.z, b11.z), vec4<f32>(b12.z, b13.z, b14.z, b15.z));
    let ww = Near16(vec4<f32>(b0.w, b1.w, b2.w, b3.w), vec4<f32>(b4.w, b5.w, b6.w, b7.w),
                     vec4<f32>(b8.w, b9.w, b10.w, b11.w), vec4<f32>(b12.w, b13.w, b14.w, b15.w));
    let v0 = pca_x4[x0 + i];
    s0 = near_step(near_step(near_step(near_step(s0, v0.x, wx), v0.y, wy), v0.z, wz), v0.w, ww);
    let v1 = pca_x4[x1 + i];
    s1 = near_step(near_step(near_step(near_step(s1, v1.x, wx), v1.y, wy), v1.z, wz), v1.w, ww);
    let v2 = pca_x4[x2 + i];
    s2 = near_step(near_step(near_step(near_step(s2, v2.x, wx), v2.y, wy), v2.z, wz), v2.w, ww);
    let v3 = pca_x4[x3 + i];
    s3 = near_step(near_step(near_step(near_step(s3, v3.x, wx), v3.y, wy), v3.z, wz), v3.w, ww);
    let v4 = pca_x4[x4 + i];
    s4 = near_step(near_step(near_step(near_step(s4, v4.x, wx), v4.y, wy), v4.z, wz), v4.w, ww);
    let v5 = pca_x4[x5 + i];
    s5 = near_step(near_step(near_step(near_step(s5, v5.x, wx), v5.y, wy), v5.z, wz), v5.w, ww);
    let v6 = pca_x4[x6 + i];
    s6 = near_step(near_step(near_step(near_step(s6, v6.x, wx), v6.y, wy), v6.z, wz), v6.w, ww);
    let v7 = pca_x4[x7 + i];
    s7 = near_step(near_step(near_step(near_step(s7, v7.x, wx), v7.y, wy), v7.z, wz), v7.w, ww);
  }
  project_store(e0, c0, s0);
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
// nearest4's views of the dictionary's coefficients and the patterns';
// project4's and accumulate4's of X and of the basis or Y.
@group(0) @binding(10) var<storage, read> pca_x4: array<vec4<f32>>;
@group(0) @binding(11) var<storage, read> pca_y4: array<vec4<f32>>;
@group(0) @binding(12) var<storage, read> pca_w4: array<vec4<f32>>;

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

// The workgroup's 64 candidates per pattern, halved: the larger value wins,
// on equal values the smaller entry; the tile's winners go to pca_wins.
fn near_store(best: NearBest, lid: u32, e0: u32, tile: u32, tiles: u32) {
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
  near_store(best, lid, e0, tile, tiles);
}

// nearest with each row read four components at a time (k a multiple of
// four), which costs this device fewer reads; the same sums in the same
// order.
@compute @workgroup_size(64)
fn nearest4(@builtin(workgroup_id) wid: vec3<u32>, @builtin(local_invocation_index) lid: u32) {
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
    for (var c = 0u; c < k / 4u; c++) {
      // Four components of each row, taken in order.
      let y0 = pca_y4[r0 / 4u + c];
      let y1 = pca_y4[r1 / 4u + c];
      let y2 = pca_y4[r2 / 4u + c];
      let y3 = pca_y4[r3 / 4u + c];
      let y4 = pca_y4[r4 / 4u + c];
      let y5 = pca_y4[r5 / 4u + c];
      let y6 = pca_y4[r6 / 4u + c];
      let y7 = pca_y4[r7 / 4u + c];
      let y8 = pca_y4[r8 / 4u + c];
      let y9 = pca_y4[r9 / 4u + c];
      let y10 = pca_y4[r10 / 4u + c];
      let y11 = pca_y4[r11 / 4u + c];
      let y12 = pca_y4[r12 / 4u + c];
      let y13 = pca_y4[r13 / 4u + c];
      let y14 = pca_y4[r14 / 4u + c];
      let y15 = pca_y4[r15 / 4u + c];
      let yx = Near16(vec4<f32>(y0.x, y1.x, y2.x, y3.x), vec4<f32>(y4.x, y5.x, y6.x, y7.x),
                      vec4<f32>(y8.x, y9.x, y10.x, y11.x), vec4<f32>(y12.x, y13.x, y14.x, y15.x));
      let yy = Near16(vec4<f32>(y0.y, y1.y, y2.y, y3.y), vec4<f32>(y4.y, y5.y, y6.y, y7.y),
                      vec4<f32>(y8.y, y9.y, y10.y, y11.y), vec4<f32>(y12.y, y13.y, y14.y, y15.y));
      let yz = Near16(vec4<f32>(y0.z, y1.z, y2.z, y3.z), vec4<f32>(y4.z, y5.z, y6.z, y7.z),
                      vec4<f32>(y8.z, y9.z, y10.z, y11.z), vec4<f32>(y12.z, y13.z, y14.z, y15.z));
      let yw = Near16(vec4<f32>(y0.w, y1.w, y2.w, y3.w), vec4<f32>(y4.w, y5.w, y6.w, y7.w),
                      vec4<f32>(y8.w, y9.w, y10.w, y11.w), vec4<f32>(y12.w, y13.w, y14.w, y15.w));
      let v0 = pca_x4[x0 / 4u + c];
      s0 = near_step(near_step(near_step(near_step(s0, v0.x, yx), v0.y, yy), v0.z, yz), v0.w, yw);
      let v1 = pca_x4[x1 / 4u + c];
      s1 = near_step(near_step(near_step(near_step(s1, v1.x, yx), v1.y, yy), v1.z, yz), v1.w, yw);
      let v2 = pca_x4[x2 / 4u + c];
      s2 = near_step(near_step(near_step(near_step(s2, v2.x, yx), v2.y, yy), v2.z, yz), v2.w, yw);
      let v3 = pca_x4[x3 / 4u + c];
      s3 = near_step(near_step(near_step(near_step(s3, v3.x, yx), v3.y, yy), v3.z, yz), v3.w, yw);
      let v4 = pca_x4[x4 / 4u + c];
      s4 = near_step(near_step(near_step(near_step(s4, v4.x, yx), v4.y, yy), v4.z, yz), v4.w, yw);
      let v5 = pca_x4[x5 / 4u + c];
      s5 = near_step(near_step(near_step(near_step(s5, v5.x, yx), v5.y, yy), v5.z, yz), v5.w, yw);
      let v6 = pca_x4[x6 / 4u + c];
      s6 = near_step(near_step(near_step(near_step(s6, v6.x, yx), v6.y, yy), v6.z, yz), v6.w, yw);
      let v7 = pca_x4[x7 / 4u + c];
      s7 = near_step(near_step(near_step(near_step(s7, v7.x, yx), v7.y, yy), v7.z, yz), v7.w, yw);
      let v8 = pca_x4[x8 / 4u + c];
      s8 = near_step(near_step(near_step(near_step(s8, v8.x, yx), v8.y, yy), v8.z, yz), v8.w, yw);
      let v9 = pca_x4[x9 / 4u + c];
      s9 = near_step(near_step(near_step(near_step(s9, v9.x, yx), v9.y, yy), v9.z, yz), v9.w, yw);
      let v10 = pca_x4[x10 / 4u + c];
      s10 = near_step(near_step(near_step(near_step(s10, v10.x, yx), v10.y, yy), v10.z, yz), v10.w, yw);
      let v11 = pca_x4[x11 / 4u + c];
      s11 = near_step(near_step(near_step(near_step(s11, v11.x, yx), v11.y, yy), v11.z, yz), v11.w, yw);
      let v12 = pca_x4[x12 / 4u + c];
      s12 = near_step(near_step(near_step(near_step(s12, v12.x, yx), v12.y, yy), v12.z, yz), v12.w, yw);
      let v13 = pca_x4[x13 / 4u + c];
      s13 = near_step(near_step(near_step(near_step(s13, v13.x, yx), v13.y, yy), v13.z, yz), v13.w, yw);
      let v14 = pca_x4[x14 / 4u + c];
      s14 = near_step(near_step(near_step(near_step(s14, v14.x, yx), v14.y, yy), v14.z, yz), v14.w, yw);
      let v15 = pca_x4[x15 / 4u + c];
      s15 = near_step(near_step(near_step(near_step(s15, v15.x, yx), v15.y, yy), v15.z, yz), v15.w, yw);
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
  near_store(best, lid, e0, tile, tiles);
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
