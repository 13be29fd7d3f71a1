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

// One step of Oja's rule: out = W + eta.x Y^T X. Each invocation makes four
// components at four neighbouring pixels, so every value read serves four
// products; each output still sums its rows in order. Neighbouring
// invocations take neighbouring components of the same pixels, so a
// workgroup reads few pixels of every row and the chunk streams from memory
// about once. Components and pixels past the end are read as the last ones
// and not written.
@compute @workgroup_size(64)
fn accumulate(@builtin(workgroup_id) wid: vec3<u32>, @builtin(local_invocation_index) li: u32) {
  let tid = flat_id(wid, li, pp.grid_x, 64u);
  let kq = (pp.k + 3u) / 4u;
  if (tid >= kq * ((pp.p + 3u) / 4u)) {
    return;
  }
  let c0 = (tid % kq) * 4u;
  let x0 = (tid / kq) * 4u;
  var cr: array<u32, 4>;
  var xr: array<u32, 4>;
  for (var j = 0u; j < 4u; j++) {
    cr[j] = min(c0 + j, pp.k - 1u);
    xr[j] = min(x0 + j, pp.p - 1u);
  }
  var acc: array<vec4<f32>, 4>;
  for (var j = 0u; j < 4u; j++) {
    acc[j] = vec4<f32>(0.0);
  }
  for (var i = 0u; i < pp.n; i++) {
    let yb = i * pp.k;
    let xb = i * pp.p;
    let x = vec4<f32>(pca_x[xb + xr[0]], pca_x[xb + xr[1]], pca_x[xb + xr[2]], pca_x[xb + xr[3]]);
    acc[0] += pca_y[yb + cr[0]] * x;
    acc[1] += pca_y[yb + cr[1]] * x;
    acc[2] += pca_y[yb + cr[2]] * x;
    acc[3] += pca_y[yb + cr[3]] * x;
  }
  for (var j = 0u; j < 4u; j++) {
    if (c0 + j < pp.k) {
      for (var m = 0u; m < 4u; m++) {
        if (x0 + m < pp.p) {
          let at = (c0 + j) * pp.p + x0 + m;
          pca_w_out[at] = pca_w[at] + pp.eta.x * acc[j][m];
        }
      }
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

// Y = X W^T: four rows against four components per invocation, so every
// value read serves four products. Rows and components past the end are
// read as the last ones and not written.
@compute @workgroup_size(64)
fn project(@builtin(workgroup_id) wid: vec3<u32>, @builtin(local_invocation_index) li: u32) {
  let tid = flat_id(wid, li, pp.grid_x, 64u);
  let kq = (pp.k + 3u) / 4u;
  if (tid >= ((pp.n + 3u) / 4u) * kq) {
    return;
  }
  let e0 = (tid / kq) * 4u;
  let c0 = (tid % kq) * 4u;
  var xr: array<u32, 4>;
  var wr: array<u32, 4>;
  for (var j = 0u; j < 4u; j++) {
    xr[j] = min(e0 + j, pp.n - 1u) * pp.p;
    wr[j] = min(c0 + j, pp.k - 1u) * pp.p;
  }
  var acc: array<vec4<f32>, 4>;
  for (var j = 0u; j < 4u; j++) {
    acc[j] = vec4<f32>(0.0);
  }
  for (var i = 0u; i < pp.p; i++) {
    let w = vec4<f32>(pca_w[wr[0] + i], pca_w[wr[1] + i], pca_w[wr[2] + i], pca_w[wr[3] + i]);
    acc[0] += pca_x[xr[0] + i] * w;
    acc[1] += pca_x[xr[1] + i] * w;
    acc[2] += pca_x[xr[2] + i] * w;
    acc[3] += pca_x[xr[3] + i] * w;
  }
  for (var j = 0u; j < 4u; j++) {
    if (e0 + j < pp.n) {
      for (var m = 0u; m < 4u; m++) {
        if (c0 + m < pp.k) {
          pca_y_out[(pp.row0 + e0 + j) * pp.k + c0 + m] = acc[j][m];
        }
      }
    }
  }
}

var<workgroup> near_v: array<f32, 2048>;
var<workgroup> near_i: array<u32, 2048>;

// The best dictionary entry by coefficients for eight patterns per
// workgroup, folded into their best pairs when strictly better; ties keep
// the smaller index. Each invocation scores four neighbouring entries at a
// time against the eight patterns (the scores as vec4 of four patterns),
// so every coefficient read serves eight products and every pattern value
// four; within an invocation entries are taken in increasing order and only
// a strictly greater score replaces, so its winner is its first best.
@compute @workgroup_size(256)
fn nearest(@builtin(workgroup_id) wid: vec3<u32>, @builtin(local_invocation_index) lid: u32) {
  let e0 = (wid.y * pp.grid_x + wid.x) * 8u;
  if (e0 >= pp.n) {
    return;
  }
  let last = pp.n - 1u;
  let ra = vec4<u32>(min(e0, last), min(e0 + 1u, last), min(e0 + 2u, last), min(e0 + 3u, last)) * pp.k;
  let rb = vec4<u32>(min(e0 + 4u, last), min(e0 + 5u, last), min(e0 + 6u, last), min(e0 + 7u, last)) * pp.k;
  var best_a = vec4<f32>(-3.4e38);
  var best_b = vec4<f32>(-3.4e38);
  var index_a = vec4<u32>(0xffffffffu);
  var index_b = vec4<u32>(0xffffffffu);
  let groups = (pp.n_dict + 3u) / 4u;
  let last_d = max(pp.n_dict, 1u) - 1u;
  for (var g = lid; g < groups; g += 256u) {
    let d0 = g * 4u;
    let x0 = min(d0, last_d) * pp.k;
    let x1 = min(d0 + 1u, last_d) * pp.k;
    let x2 = min(d0 + 2u, last_d) * pp.k;
    let x3 = min(d0 + 3u, last_d) * pp.k;
    var s0a = vec4<f32>(0.0);
    var s0b = vec4<f32>(0.0);
    var s1a = vec4<f32>(0.0);
    var s1b = vec4<f32>(0.0);
    var s2a = vec4<f32>(0.0);
    var s2b = vec4<f32>(0.0);
    var s3a = vec4<f32>(0.0);
    var s3b = vec4<f32>(0.0);
    for (var c = 0u; c < pp.k; c++) {
      let ya = vec4<f32>(pca_y[ra.x + c], pca_y[ra.y + c], pca_y[ra.z + c], pca_y[ra.w + c]);
      let yb = vec4<f32>(pca_y[rb.x + c], pca_y[rb.y + c], pca_y[rb.z + c], pca_y[rb.w + c]);
      let v0 = pca_x[x0 + c];
      let v1 = pca_x[x1 + c];
      let v2 = pca_x[x2 + c];
      let v3 = pca_x[x3 + c];
      s0a += v0 * ya;
      s0b += v0 * yb;
      s1a += v1 * ya;
      s1b += v1 * yb;
      s2a += v2 * ya;
      s2b += v2 * yb;
      s3a += v3 * ya;
      s3b += v3 * yb;
    }
    var ga = s0a > best_a;
    var gb = s0b > best_b;
    best_a = select(best_a, s0a, ga);
    best_b = select(best_b, s0b, gb);
    index_a = select(index_a, vec4<u32>(d0), ga);
    index_b = select(index_b, vec4<u32>(d0), gb);
    if (d0 + 1u < pp.n_dict) {
      ga = s1a > best_a;
      gb = s1b > best_b;
      best_a = select(best_a, s1a, ga);
      best_b = select(best_b, s1b, gb);
      index_a = select(index_a, vec4<u32>(d0 + 1u), ga);
      index_b = select(index_b, vec4<u32>(d0 + 1u), gb);
    }
    if (d0 + 2u < pp.n_dict) {
      ga = s2a > best_a;
      gb = s2b > best_b;
      best_a = select(best_a, s2a, ga);
      best_b = select(best_b, s2b, gb);
      index_a = select(index_a, vec4<u32>(d0 + 2u), ga);
      index_b = select(index_b, vec4<u32>(d0 + 2u), gb);
    }
    if (d0 + 3u < pp.n_dict) {
      ga = s3a > best_a;
      gb = s3b > best_b;
      best_a = select(best_a, s3a, ga);
      best_b = select(best_b, s3b, gb);
      index_a = select(index_a, vec4<u32>(d0 + 3u), ga);
      index_b = select(index_b, vec4<u32>(d0 + 3u), gb);
    }
  }
  for (var j = 0u; j < 4u; j++) {
    near_v[j * 256u + lid] = best_a[j];
    near_i[j * 256u + lid] = index_a[j];
    near_v[(j + 4u) * 256u + lid] = best_b[j];
    near_i[(j + 4u) * 256u + lid] = index_b[j];
  }
  workgroupBarrier();
  for (var h = 128u; h > 0u; h >>= 1u) {
    if (lid < h) {
      for (var j = 0u; j < 8u; j++) {
        let a = j * 256u + lid;
        let b = a + h;
        if (near_v[b] > near_v[a] || (near_v[b] == near_v[a] && near_i[b] < near_i[a])) {
          near_v[a] = near_v[b];
          near_i[a] = near_i[b];
        }
      }
    }
    workgroupBarrier();
  }
  if (lid < 8u && e0 + lid < pp.n) {
    let e = e0 + lid;
    let w = near_v[lid * 256u];
    if (w > bitcast<f32>(pca_best[2u * e])) {
      pca_best[2u * e] = bitcast<u32>(w);
      pca_best[2u * e + 1u] = pp.row0 + near_i[lid * 256u];
    }
  }
}
