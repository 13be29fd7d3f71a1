//!include prefix.wgsl

// nlpar: non-local pattern averaging over map neighbours.
//
// Cells are indices into one list (the batch, then ring after ring of the
// cells around it); nbr holds, per list cell, the list index of the cell at
// every offset of the wide window (2 reach + 1 per side), NONE where that
// cell lies outside the map or is not listed. A window of 2 radius + 1 per
// side, k slots, is what one pass averages over; d2 and the weights are
// kept per window slot, the shares per wide slot.

struct NlP {
  n: u32,       // cells this dispatch covers, a prefix of the list
  px: u32,      // pixels per pattern
  radius: u32,  // window radius R
  reach: u32,   // R x passes: radius of the wide window
  grid_x: u32,  // x workgroups of the folded dispatch
  out0: u32,    // average: the mean of cell c is pattern out0 + c of pout
  spread: u32,  // R x passes done; 0 while the patterns are the stored ones
  pad0: u32,
  num: vec4<f32>,  // 1/lambda^2, sqrt(px / 2), 0, 0
}

const NONE: u32 = 0xFFFFFFFFu;

@group(0) @binding(0) var<uniform> np: NlP;
@group(0) @binding(1) var<storage, read> pin: array<f32>;
@group(0) @binding(2) var<storage, read_write> pout: array<f32>;
@group(0) @binding(3) var<storage, read> nbr: array<u32>;
@group(0) @binding(4) var<storage, read_write> d2: array<f32>;
@group(0) @binding(5) var<storage, read> d2_in: array<f32>;
@group(0) @binding(6) var<storage, read_write> sig: array<f32>;
@group(0) @binding(7) var<storage, read> sig_in: array<f32>;
@group(0) @binding(8) var<storage, read_write> wts: array<f32>;
@group(0) @binding(9) var<storage, read> wts_in: array<f32>;
@group(0) @binding(10) var<storage, read> share_in: array<f32>;
@group(0) @binding(11) var<storage, read_write> share: array<f32>;

var<workgroup> red: array<f32, 256>;

// Non-zero weights of one cell and their neighbours (k is at most 17^2).
var<workgroup> avg_w: array<f32, 289>;
var<workgroup> avg_j: array<u32, 289>;
var<workgroup> avg_used: u32;

// Finite by the exponent bits: a compiler may assume that no NaN occurs
// and fold comparisons such as x == x.
fn finite(x: f32) -> bool {
  return (bitcast<u32>(x) & 0x7F800000u) != 0x7F800000u;
}

fn side() -> u32 {
  return 2u * np.radius + 1u;
}

fn slots() -> u32 {
  return side() * side();
}

fn wide_side() -> u32 {
  return 2u * np.reach + 1u;
}

fn wide_slots() -> u32 {
  return wide_side() * wide_side();
}

// Offset (dy, dx) of window slot q.
fn slot_offset(q: u32) -> vec2<i32> {
  let r = i32(np.radius);
  return vec2<i32>(i32(q / side()) - r, i32(q % side()) - r);
}

// Wide slot of offset o (|o| <= reach in both components).
fn wide(o: vec2<i32>) -> u32 {
  let r = i32(np.reach);
  return u32((o.x + r) * i32(wide_side()) + o.y + r);
}

// Offset of wide slot u.
fn wide_offset(u: u32) -> vec2<i32> {
  let r = i32(np.reach);
  return vec2<i32>(i32(u / wide_side()) - r, i32(u % wide_side()) - r);
}

fn within(o: vec2<i32>, limit: u32) -> bool {
  let l = i32(limit);
  return abs(o.x) <= l && abs(o.y) <= l;
}

// The list index whose distance row holds every distance of cell c: the
// cell's first entry. A cell listed twice in a batch gets only the distances
// to its later slots in its own row; those to its earlier slots are written
// into the row of its first entry, which its neighbours point to.
fn own_row(c: u32) -> u32 {
  return nbr[c * wide_slots() + wide(vec2<i32>(0, 0))];
}

// Mean squared difference of a cell and the neighbour at one of its later
// window slots, one workgroup per pair, written for both cells of the pair.
@compute @workgroup_size(256)
fn distance(@builtin(workgroup_id) wid: vec3<u32>, @builtin(local_invocation_index) li: u32) {
  let k = slots();
  let later = k / 2u;
  let pair = wid.y * np.grid_x + wid.x;
  let c = pair / later;
  let q = later + 1u + pair % later;
  var j = NONE;
  if (c < np.n) {
    j = nbr[c * wide_slots() + wide(slot_offset(q))];
  }
  var sum = 0.0;
  if (j != NONE) {
    let a = c * np.px;
    let b = j * np.px;
    for (var p = li; p < np.px; p = p + 256u) {
      let d = pin[a + p] - pin[b + p];
      sum = sum + d * d;
    }
  }
  red[li] = sum;
  workgroupBarrier();
  for (var step = 128u; step > 0u; step = step / 2u) {
    if (li < step) {
      red[li] = red[li] + red[li + step];
    }
    workgroupBarrier();
  }
  if (li == 0u && j != NONE) {
    let v = red[0] / f32(np.px);
    d2[c * k + q] = v;
    d2[j * k + (k - 1u - q)] = v;
  }
}

// Noise variance of a pattern: half the least finite distance to its eight
// immediate neighbours; 0 without one.
@compute @workgroup_size(64)
fn sigma(@builtin(workgroup_id) wid: vec3<u32>, @builtin(local_invocation_index) li: u32) {
  let c = flat_id(wid, li, np.grid_x, 64u);
  if (c >= np.n) {
    return;
  }
  let k = slots();
  let row = own_row(c);
  var least = 0.0;
  var found = false;
  for (var dy = -1; dy <= 1; dy = dy + 1) {
    for (var dx = -1; dx <= 1; dx = dx + 1) {
      if (dy == 0 && dx == 0) {
        continue;
      }
      let o = vec2<i32>(dy, dx);
      if (nbr[c * wide_slots() + wide(o)] == NONE) {
        continue;
      }
      let q = u32((dy + i32(np.radius)) * i32(side()) + dx + i32(np.radius));
      let d = d2_in[row * k + q];
      if (!finite(d)) {
        continue;
      }
      if (!found || d < least) {
        least = d;
        found = true;
      }
    }
  }
  sig[c] = 0.5 * max(least, 0.0);
}

// Noise variance expected in the difference of the patterns of cell c and
// its neighbour j at offset o, from the shares of both in the stored patterns.
fn expected(c: u32, j: u32, o: vec2<i32>) -> f32 {
  if (np.spread == 0u) {
    return sig_in[c] + sig_in[j];
  }
  let f = wide_slots();
  let extent = i32(np.spread + np.radius);
  var e = 0.0;
  for (var uy = -extent; uy <= extent; uy = uy + 1) {
    for (var ux = -extent; ux <= extent; ux = ux + 1) {
      let u = vec2<i32>(uy, ux);
      let a = nbr[c * f + wide(u)];
      if (a == NONE) {
        continue;
      }
      var mine = 0.0;
      if (within(u, np.spread)) {
        mine = share_in[c * f + wide(u)];
      }
      var theirs = 0.0;
      if (within(u - o, np.spread)) {
        theirs = share_in[j * f + wide(u - o)];
      }
      let d = mine - theirs;
      e = e + d * d * sig_in[a];
    }
  }
  return e;
}

// Weights of a cell's window: 1 up to the expected distance, then falling
// off exponentially; 0 for a missing neighbour or a distance that is not
// finite. Normalised with the cell's own weight 1.
@compute @workgroup_size(64)
fn weights(@builtin(workgroup_id) wid: vec3<u32>, @builtin(local_invocation_index) li: u32) {
  let c = flat_id(wid, li, np.grid_x, 64u);
  if (c >= np.n) {
    return;
  }
  let k = slots();
  let centre = k / 2u;
  let row = own_row(c);
  var total = 1.0;
  for (var q = 0u; q < k; q = q + 1u) {
    if (q == centre) {
      continue;
    }
    let o = slot_offset(q);
    let j = nbr[c * wide_slots() + wide(o)];
    var w = 0.0;
    if (j != NONE) {
      let d = d2_in[row * k + q];
      if (finite(d)) {
        let e = expected(c, j, o);
        if (d <= e) {
          w = 1.0;
        } else if (e > 0.0) {
          w = exp(-np.num.y * (d / e - 1.0) * np.num.x);
        }
      }
    }
    wts[c * k + q] = w;
    total = total + w;
  }
  for (var q = 0u; q < k; q = q + 1u) {
    if (q == centre) {
      wts[c * k + q] = 1.0 / total;
    } else {
      wts[c * k + q] = wts[c * k + q] / total;
    }
  }
}

// Weighted mean of a cell's window, pixel by pixel. A workgroup whose
// pixels all belong to one cell reads that cell's non-zero weights and their
// neighbours once into workgroup memory.
@compute @workgroup_size(256)
fn average(@builtin(workgroup_id) wid: vec3<u32>, @builtin(local_invocation_index) li: u32) {
  let first = (wid.y * np.grid_x + wid.x) * 256u;
  let c0 = first / np.px;
  let k = slots();
  if (c0 < np.n && (first + 255u) / np.px == c0) {
    if (li == 0u) {
      var used = 0u;
      for (var q = 0u; q < k; q = q + 1u) {
        let w = wts_in[c0 * k + q];
        if (w != 0.0) {
          avg_w[used] = w;
          avg_j[used] = nbr[c0 * wide_slots() + wide(slot_offset(q))];
          used = used + 1u;
        }
      }
      avg_used = used;
    }
    let used = workgroupUniformLoad(&avg_used);
    let p = (first + li) % np.px;
    var sum = 0.0;
    for (var i = 0u; i < used; i = i + 1u) {
      sum = sum + avg_w[i] * pin[avg_j[i] * np.px + p];
    }
    pout[(np.out0 + c0) * np.px + p] = sum;
    return;
  }
  let t = first + li;
  let c = t / np.px;
  if (c >= np.n) {
    return;
  }
  let p = t % np.px;
  var sum = 0.0;
  for (var q = 0u; q < k; q = q + 1u) {
    let w = wts_in[c * k + q];
    if (w != 0.0) {
      let j = nbr[c * wide_slots() + wide(slot_offset(q))];
      sum = sum + w * pin[j * np.px + p];
    }
  }
  pout[(np.out0 + c) * np.px + p] = sum;
}

// Share of every stored pattern of the wide window in a cell's new average:
// its weights over the shares its neighbours carried in.
@compute @workgroup_size(256)
fn shares(@builtin(workgroup_id) wid: vec3<u32>, @builtin(local_invocation_index) li: u32) {
  let t = flat_id(wid, li, np.grid_x, 256u);
  let f = wide_slots();
  let c = t / f;
  if (c >= np.n) {
    return;
  }
  let u = t % f;
  let uo = wide_offset(u);
  let k = slots();
  var sum = 0.0;
  for (var q = 0u; q < k; q = q + 1u) {
    let w = wts_in[c * k + q];
    if (w == 0.0) {
      continue;
    }
    let o = slot_offset(q);
    if (np.spread == 0u) {
      if (wide(o) == u) {
        sum = sum + w;
      }
    } else if (within(uo - o, np.spread)) {
      let j = nbr[c * f + wide(o)];
      sum = sum + w * share_in[j * f + wide(uo - o)];
    }
  }
  share[c * f + u] = sum;
}
