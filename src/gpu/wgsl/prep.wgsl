//!include prefix.wgsl

// prep: pattern preprocessing (background, contrast stretch, CLAHE,
// normalisation) and the separable blurs.

// Uniform record of every entry point (96 bytes). Fields a pass does not
// read hold neutral values.
struct PrepP {
  n: u32,       // images
  h: u32,       // image height
  w: u32,       // image width
  grid_x: u32,  // x workgroups of the folded dispatch
  pixel: u32,   // load: 0 8-bit, 1 16-bit, 2 32-bit float
  op: u32,      // combine: 0 subtract, 1 divide
  tiles: u32,   // CLAHE tiles per side
  bins: u32,    // CLAHE histogram levels
  radius: u32,  // blur taps on each side
  pad_h: u32,   // CLAHE rows of reflected padding
  pad_w: u32,   // CLAHE columns of reflected padding
  tile_h: u32,
  tile_w: u32,
  bin: u32,     // wide blur box side
  cpad: u32,    // wide blur margin cells
  pad2: u32,
  k: vec4<f32>,     // blur 1/(2 sigma^2) in x, CLAHE clip in y, spread 1/(2 s^2) in z
  mask: vec4<f32>,  // centre row, centre column, squared radius (<= 0: none)
}

@group(0) @binding(0) var<uniform> pp: PrepP;
@group(0) @binding(1) var<storage, read> raw: array<u32>;
@group(0) @binding(2) var<storage, read_write> img: array<f32>;
@group(0) @binding(3) var<storage, read> src: array<f32>;
@group(0) @binding(4) var<storage, read> other: array<f32>;
@group(0) @binding(5) var<storage, read_write> hist: array<atomic<u32>>;
@group(0) @binding(6) var<storage, read_write> cdf: array<f32>;
@group(0) @binding(7) var<storage, read> cdf_in: array<f32>;
// Pairs of (weighted sum of values, sum of weights or pixel count).
@group(0) @binding(8) var<storage, read> cin: array<vec2<f32>>;
@group(0) @binding(9) var<storage, read_write> cout: array<vec2<f32>>;

var<workgroup> red_a: array<f32, 256>;
var<workgroup> red_b: array<f32, 256>;

fn flat256(wid: vec3<u32>, li: u32) -> u32 {
  return flat_id(wid, li, pp.grid_x, 256u);
}

// Raw samples to floats: bytes, halves or float words of little-endian words.
@compute @workgroup_size(256)
fn load(@builtin(workgroup_id) wid: vec3<u32>, @builtin(local_invocation_index) li: u32) {
  let t = flat256(wid, li);
  if (t >= pp.n * pp.h * pp.w) {
    return;
  }
  var v: f32;
  if (pp.pixel == 0u) {
    v = f32((raw[t / 4u] >> (8u * (t % 4u))) & 0xFFu);
  } else if (pp.pixel == 1u) {
    v = f32((raw[t / 2u] >> (16u * (t % 2u))) & 0xFFFFu);
  } else {
    v = bitcast<f32>(raw[t]);
  }
  img[t] = v;
}

// Subtracts one background image from every image.
@compute @workgroup_size(256)
fn background(@builtin(workgroup_id) wid: vec3<u32>, @builtin(local_invocation_index) li: u32) {
  let t = flat256(wid, li);
  let px = pp.h * pp.w;
  if (t >= pp.n * px) {
    return;
  }
  img[t] = img[t] - other[t % px];
}

// img = src - other, or src / other with the divisor floored at 1e-6.
@compute @workgroup_size(256)
fn combine(@builtin(workgroup_id) wid: vec3<u32>, @builtin(local_invocation_index) li: u32) {
  let t = flat256(wid, li);
  if (t >= pp.n * pp.h * pp.w) {
    return;
  }
  if (pp.op == 1u) {
    img[t] = src[t] / max(other[t], 1e-6);
  } else {
    img[t] = src[t] - other[t];
  }
}

// Minimum into red_a[0] and maximum into red_b[0] of what each invocation
// put in its slot, by halving. Every invocation of the workgroup calls it.
fn reduce_min_max(li: u32) {
  workgroupBarrier();
  for (var s = 128u; s > 0u; s = s >> 1u) {
    if (li < s) {
      red_a[li] = min(red_a[li], red_a[li + s]);
      red_b[li] = max(red_b[li], red_b[li + s]);
    }
    workgroupBarrier();
  }
}

// Sums of both slots into red_a[0] and red_b[0], by halving.
fn reduce_sums(li: u32) {
  workgroupBarrier();
  for (var s = 128u; s > 0u; s = s >> 1u) {
    if (li < s) {
      red_a[li] = red_a[li] + red_a[li + s];
      red_b[li] = red_b[li] + red_b[li + s];
    }
    workgroupBarrier();
  }
}

// Stretches each image (one workgroup each) to [0, 1]; a constant image
// becomes zeros.
@compute @workgroup_size(256)
fn stretch(@builtin(workgroup_id) wid: vec3<u32>, @builtin(local_invocation_index) li: u32) {
  let b = wid.y * pp.grid_x + wid.x;
  let px = pp.h * pp.w;
  let live = b < pp.n;
  var lo = 3.4e38;
  var hi = -3.4e38;
  if (live) {
    for (var i = li; i < px; i = i + 256u) {
      let v = img[b * px + i];
      lo = min(lo, v);
      hi = max(hi, v);
    }
  }
  red_a[li] = lo;
  red_b[li] = hi;
  reduce_min_max(li);
  let mn = red_a[0];
  let k = 1.0 / max(red_b[0] - mn, 1e-20);
  if (!live) {
    return;
  }
  for (var i = li; i < px; i = i + 256u) {
    img[b * px + i] = (img[b * px + i] - mn) * k;
  }
}

// Index into m source pixels of padded index i (padding of `pad` at the
// start), reflected about the edges and clamped.
fn reflect_index(i: u32, m: u32, pad: u32) -> u32 {
  if (m <= 1u) {
    return 0u;
  }
  var x = i32(i) - i32(pad);
  if (x < 0) {
    x = -x;
  }
  if (x >= i32(m)) {
    x = 2 * i32(m) - 2 - x;
  }
  return u32(clamp(x, 0, i32(m) - 1));
}

// Per-tile histograms of the padded images, one invocation per padded pixel.
@compute @workgroup_size(256)
fn clahe_hist(@builtin(workgroup_id) wid: vec3<u32>, @builtin(local_invocation_index) li: u32) {
  let t = flat256(wid, li);
  let ph = pp.h + pp.pad_h;
  let pw = pp.w + pp.pad_w;
  if (t >= pp.n * ph * pw) {
    return;
  }
  let b = t / (ph * pw);
  let r = t % (ph * pw);
  let py = r / pw;
  let px = r % pw;
  let sy = reflect_index(py, pp.h, pp.pad_h);
  let sx = reflect_index(px, pp.w, pp.pad_w);
  let v = clamp(src[(b * pp.h + sy) * pp.w + sx], 0.0, 1.0);
  let top = f32(pp.bins - 1u);
  let level = u32(clamp(v * top, 0.0, top));
  let tile = (py / pp.tile_h) * pp.tiles + px / pp.tile_w;
  atomicAdd(&hist[(b * pp.tiles * pp.tiles + tile) * pp.bins + level], 1u);
}

// Clipped, redistributed cumulative histogram of each tile.
@compute @workgroup_size(64)
fn clahe_cdf(@builtin(workgroup_id) wid: vec3<u32>, @builtin(local_invocation_index) li: u32) {
  let t = flat_id(wid, li, pp.grid_x, 64u);
  if (t >= pp.n * pp.tiles * pp.tiles) {
    return;
  }
  let base = t * pp.bins;
  let bins = f32(pp.bins);
  let voxels = f32(max(pp.tile_h * pp.tile_w, 1u));
  let limit = max(pp.k.y * voxels / bins, 1.0);
  var kept = 0.0;
  for (var i = 0u; i < pp.bins; i = i + 1u) {
    kept = kept + min(f32(atomicLoad(&hist[base + i])), limit);
  }
  let cut = voxels - kept;
  let rest = trunc(cut - bins * floor(cut / bins));
  let share = (cut - rest) / bins;
  var sum = 0.0;
  for (var i = 0u; i < pp.bins; i = i + 1u) {
    sum = sum + min(f32(atomicLoad(&hist[base + i])), limit) + share;
    if (f32(i) < rest) {
      sum = sum + 1.0;
    }
    cdf[base + i] = clamp(sum / voxels, 0.0, 1.0);
  }
}

// The tile's mapping of value v, interpolated between histogram levels.
fn clahe_map(b: u32, tile: u32, b0: u32, fb: f32) -> f32 {
  let base = (b * pp.tiles * pp.tiles + tile) * pp.bins + b0;
  let c0 = cdf_in[base];
  return c0 + (cdf_in[base + 1u] - c0) * fb;
}

// Maps each pixel through the four nearest tiles' CDFs, mixed bilinearly.
@compute @workgroup_size(256)
fn clahe_apply(@builtin(workgroup_id) wid: vec3<u32>, @builtin(local_invocation_index) li: u32) {
  let t = flat256(wid, li);
  let px = pp.h * pp.w;
  if (t >= pp.n * px) {
    return;
  }
  let b = t / px;
  let row = (t % px) / pp.w;
  let col = t % pp.w;
  let v = clamp(src[t], 0.0, 1.0);
  let last = f32(pp.tiles - 1u);
  let gy = (f32(row) + 0.5) / f32(pp.h) * last;
  let gx = (f32(col) + 0.5) / f32(pp.w) * last;
  let y0 = u32(floor(gy));
  let x0 = u32(floor(gx));
  let y1 = min(y0 + 1u, pp.tiles - 1u);
  let x1 = min(x0 + 1u, pp.tiles - 1u);
  let fy = gy - f32(y0);
  let fx = gx - f32(x0);
  let bf = v * f32(pp.bins - 1u);
  let b0f = clamp(floor(bf), 0.0, f32(pp.bins - 2u));
  let b0 = u32(b0f);
  let fb = bf - b0f;
  let top = mix(clahe_map(b, y0 * pp.tiles + x0, b0, fb), clahe_map(b, y0 * pp.tiles + x1, b0, fb), fx);
  let bottom = mix(clahe_map(b, y1 * pp.tiles + x0, b0, fb), clahe_map(b, y1 * pp.tiles + x1, b0, fb), fx);
  img[t] = mix(top, bottom, fy);
}

fn prep_in_mask(i: u32) -> bool {
  if (pp.mask.z <= 0.0) {
    return true;
  }
  let dr = f32(i / pp.w) - pp.mask.x;
  let dc = f32(i % pp.w) - pp.mask.y;
  return dr * dr + dc * dc <= pp.mask.z;
}

// Zero mean and unit norm under the mask, zero outside; one workgroup per
// image.
@compute @workgroup_size(256)
fn normalize(@builtin(workgroup_id) wid: vec3<u32>, @builtin(local_invocation_index) li: u32) {
  let b = wid.y * pp.grid_x + wid.x;
  let px = pp.h * pp.w;
  let live = b < pp.n;
  var sum = 0.0;
  var count = 0.0;
  if (live) {
    for (var i = li; i < px; i = i + 256u) {
      if (prep_in_mask(i)) {
        sum = sum + img[b * px + i];
        count = count + 1.0;
      }
    }
  }
  red_a[li] = sum;
  red_b[li] = count;
  reduce_sums(li);
  let mean = red_a[0] / max(red_b[0], 1.0);
  workgroupBarrier();
  var ss = 0.0;
  if (live) {
    for (var i = li; i < px; i = i + 256u) {
      var v = 0.0;
      if (prep_in_mask(i)) {
        v = img[b * px + i] - mean;
      }
      img[b * px + i] = v;
      ss = ss + v * v;
    }
  }
  red_a[li] = ss;
  red_b[li] = 0.0;
  reduce_sums(li);
  let scale = inverseSqrt(max(red_a[0], 1e-30));
  if (!live) {
    return;
  }
  for (var i = li; i < px; i = i + 256u) {
    img[b * px + i] = img[b * px + i] * scale;
  }
}

// ---- Gaussian blurs ----

// Taps exp(-d^2 k.x) of the direct blur for d = 0 ... radius, made once per
// workgroup (the direct path never reaches past 36).
const MAX_TAPS: u32 = 64u;
var<workgroup> taps: array<f32, 64>;

fn fill_taps(li: u32) {
  for (var d = li; d <= min(pp.radius, MAX_TAPS - 1u); d = d + 256u) {
    taps[d] = exp(-f32(d * d) * pp.k.x);
  }
  workgroupBarrier();
}

fn tap(d: i32) -> f32 {
  let a = u32(abs(d));
  if (a < MAX_TAPS) {
    return taps[a];
  }
  return exp(-f32(a * a) * pp.k.x);
}

// Direct blur along rows: taps out to `radius`, renormalised at the edges.
@compute @workgroup_size(256)
fn blur_rows(@builtin(workgroup_id) wid: vec3<u32>, @builtin(local_invocation_index) li: u32) {
  fill_taps(li);
  let t = flat256(wid, li);
  if (t >= pp.n * pp.h * pp.w) {
    return;
  }
  let line = t / pp.w;
  let col = i32(t % pp.w);
  let r = i32(pp.radius);
  let d0 = max(-r, -col);
  let d1 = min(r, i32(pp.w) - 1 - col);
  var sum = 0.0;
  var weight = 0.0;
  for (var d = d0; d <= d1; d = d + 1) {
    let g = tap(d);
    sum = sum + g * src[line * pp.w + u32(col + d)];
    weight = weight + g;
  }
  img[t] = sum / weight;
}

// Direct blur along columns.
@compute @workgroup_size(256)
fn blur_cols(@builtin(workgroup_id) wid: vec3<u32>, @builtin(local_invocation_index) li: u32) {
  fill_taps(li);
  let t = flat256(wid, li);
  let px = pp.h * pp.w;
  if (t >= pp.n * px) {
    return;
  }
  let base = (t / px) * px + t % pp.w;
  let row = i32((t % px) / pp.w);
  let r = i32(pp.radius);
  let d0 = max(-r, -row);
  let d1 = min(r, i32(pp.h) - 1 - row);
  var sum = 0.0;
  var weight = 0.0;
  for (var d = d0; d <= d1; d = d + 1) {
    let g = tap(d);
    sum = sum + g * src[base + u32(row + d) * pp.w];
    weight = weight + g;
  }
  img[t] = sum / weight;
}

// Pixel span [lo, hi) of coarse cell j (a margin index: it may lie before or
// past the image) along an axis of m pixels; cells starting inside the image
// are cut at m.
fn cell_span(j: i32, m: u32) -> vec2<f32> {
  let s = i32(pp.bin);
  let lo = j * s;
  var hi = lo + s;
  if (lo >= 0 && lo < i32(m)) {
    hi = min(hi, i32(m));
  }
  return vec2<f32>(f32(lo), f32(hi));
}

fn cell_centre(j: i32, m: u32) -> f32 {
  let span = cell_span(j, m);
  return (span.x + span.y - 1.0) * 0.5;
}

fn cell_width(j: i32, m: u32) -> f32 {
  let span = cell_span(j, m);
  return span.y - span.x;
}

// Sum and pixel count of each box of bin x bin pixels: [n][hs][ws].
@compute @workgroup_size(256)
fn box_sum(@builtin(workgroup_id) wid: vec3<u32>, @builtin(local_invocation_index) li: u32) {
  let t = flat256(wid, li);
  let s = pp.bin;
  let ws = (pp.w + s - 1u) / s;
  let hs = (pp.h + s - 1u) / s;
  if (t >= pp.n * hs * ws) {
    return;
  }
  let b = t / (hs * ws);
  let i = (t % (hs * ws)) / ws;
  let j = t % ws;
  let r1 = min((i + 1u) * s, pp.h);
  let c1 = min((j + 1u) * s, pp.w);
  var sum = 0.0;
  for (var r = i * s; r < r1; r = r + 1u) {
    for (var c = j * s; c < c1; c = c + 1u) {
      sum = sum + src[(b * pp.h + r) * pp.w + c];
    }
  }
  cout[t] = vec2<f32>(sum, f32((r1 - i * s) * (c1 - j * s)));
}

// Coarse blur along rows: [n][hs][ws] to [n][hs][wp] with the margin.
@compute @workgroup_size(256)
fn coarse_rows(@builtin(workgroup_id) wid: vec3<u32>, @builtin(local_invocation_index) li: u32) {
  let t = flat256(wid, li);
  let s = pp.bin;
  let ws = (pp.w + s - 1u) / s;
  let hs = (pp.h + s - 1u) / s;
  let wp = ws + 2u * pp.cpad;
  if (t >= pp.n * hs * wp) {
    return;
  }
  let line = t / wp;
  let c = cell_centre(i32(t % wp) - i32(pp.cpad), pp.w);
  let reach = f32(pp.radius);
  let j0 = max(i32(floor((c - reach) / f32(s))), 0);
  let j1 = min(i32(floor((c + reach) / f32(s))), i32(ws) - 1);
  var acc = vec2<f32>(0.0, 0.0);
  for (var j = j0; j <= j1; j = j + 1) {
    let d = cell_centre(j, pp.w) - c;
    acc = acc + exp(-d * d * pp.k.x) * cin[line * ws + u32(j)];
  }
  cout[t] = acc;
}

// Coarse blur along columns: [n][hs][wp] to [n][hp][wp].
@compute @workgroup_size(256)
fn coarse_cols(@builtin(workgroup_id) wid: vec3<u32>, @builtin(local_invocation_index) li: u32) {
  let t = flat256(wid, li);
  let s = pp.bin;
  let ws = (pp.w + s - 1u) / s;
  let hs = (pp.h + s - 1u) / s;
  let wp = ws + 2u * pp.cpad;
  let hp = hs + 2u * pp.cpad;
  if (t >= pp.n * hp * wp) {
    return;
  }
  let b = t / (hp * wp);
  let col = t % wp;
  let c = cell_centre(i32((t % (hp * wp)) / wp) - i32(pp.cpad), pp.h);
  let reach = f32(pp.radius);
  let i0 = max(i32(floor((c - reach) / f32(s))), 0);
  let i1 = min(i32(floor((c + reach) / f32(s))), i32(hs) - 1);
  var acc = vec2<f32>(0.0, 0.0);
  for (var i = i0; i <= i1; i = i + 1) {
    let d = cell_centre(i, pp.h) - c;
    acc = acc + exp(-d * d * pp.k.x) * cin[(b * hs + u32(i)) * wp + col];
  }
  cout[t] = acc;
}

// Spreads the coarse cells back over the pixels of each row: [n][hp][wp] to
// [n][hp][w]. One invocation per box of a line loads the 2 cpad + 1 cells
// its pixels share and writes each of them.
@compute @workgroup_size(256)
fn spread_rows(@builtin(workgroup_id) wid: vec3<u32>, @builtin(local_invocation_index) li: u32) {
  let t = flat256(wid, li);
  let s = pp.bin;
  let ws = (pp.w + s - 1u) / s;
  let hs = (pp.h + s - 1u) / s;
  let wp = ws + 2u * pp.cpad;
  let hp = hs + 2u * pp.cpad;
  if (t >= pp.n * hp * ws) {
    return;
  }
  let line = t / ws;
  let o = t % ws;
  let taps = min(2u * pp.cpad, 6u);
  var cells: array<vec2<f32>, 7>;
  for (var u = 0u; u <= taps; u = u + 1u) {
    cells[u] = cin[line * wp + o + u];
  }
  let x1 = min((o + 1u) * s, pp.w);
  for (var x = o * s; x < x1; x = x + 1u) {
    var acc = vec2<f32>(0.0, 0.0);
    for (var u = 0u; u <= taps; u = u + 1u) {
      let j = i32(o + u) - i32(pp.cpad);
      let d = f32(x) - cell_centre(j, pp.w);
      acc = acc + cell_width(j, pp.w) * exp(-d * d * pp.k.z) * cells[u];
    }
    cout[line * pp.w + x] = acc;
  }
}

// Spreads along the columns and divides the weighted sum by the weight:
// [n][hp][w] to the images. One invocation per box of a column.
@compute @workgroup_size(256)
fn spread_cols(@builtin(workgroup_id) wid: vec3<u32>, @builtin(local_invocation_index) li: u32) {
  let t = flat256(wid, li);
  let s = pp.bin;
  let hs = (pp.h + s - 1u) / s;
  let hp = hs + 2u * pp.cpad;
  if (t >= pp.n * hs * pp.w) {
    return;
  }
  let b = t / (hs * pp.w);
  let o = (t % (hs * pp.w)) / pp.w;
  let x = t % pp.w;
  let taps = min(2u * pp.cpad, 6u);
  var cells: array<vec2<f32>, 7>;
  for (var u = 0u; u <= taps; u = u + 1u) {
    cells[u] = cin[(b * hp + o + u) * pp.w + x];
  }
  let y1 = min((o + 1u) * s, pp.h);
  for (var y = o * s; y < y1; y = y + 1u) {
    var acc = vec2<f32>(0.0, 0.0);
    for (var u = 0u; u <= taps; u = u + 1u) {
      let i = i32(o + u) - i32(pp.cpad);
      let d = f32(y) - cell_centre(i, pp.h);
      acc = acc + cell_width(i, pp.h) * exp(-d * d * pp.k.z) * cells[u];
    }
    img[(b * pp.h + y) * pp.w + x] = acc.x / acc.y;
  }
}
