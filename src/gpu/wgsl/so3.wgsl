const FFT_WG: u32 = 64u;
//!include prefix.wgsl
//!include-body fft.wgsl

// so3: correlation of spherical spectra over the rotation group, with the
// peak search over the correlation volume. The lines above carry the fft
// kernels, sized by the FFT_WG of the first line.
//
// For a pattern g and a master f, rho(alpha, beta, gamma) is transformed
// along beta (k) first in `spectrum`, along gamma (m) by a line FFT of nc
// points, and along alpha (m') last as a real transform done by a complex
// FFT of half the length in `a_peak` and `a_volume`. Volume cells are
// ((j * nc + iq) * p + ia) for beta = 2 pi j / p (j <= p / 2),
// gamma = 2 pi iq / p (iq < nc) and alpha = 2 pi ia / p.

struct SoP {
  n_items: u32,
  bw: u32,
  n: u32,
  nc: u32,
  mc: u32,
  mu_max: u32,
  fold: u32,
  l_step: u32,
  n_pairs: u32,
  grid_x: u32,
  rden_div: u32,
  nb: u32,
  log2nc: u32,
  pad0: u32,
  pad1: u32,
  pad2: u32,
}

@group(0) @binding(3) var<uniform> so: SoP;
// The master volume with line slots 2t and 2t + 1 side by side, and the
// Wigner table with rows 2c and 2c + 1 side by side (see sh_plan.h).
@group(0) @binding(4) var<storage, read> so_master: array<vec4<f32>>;
@group(0) @binding(5) var<storage, read> so_wigner: array<vec2<f32>>;
@group(0) @binding(6) var<storage, read> so_coef: array<vec2<f32>>;
@group(0) @binding(7) var<storage, read_write> so_spec: array<vec2<f32>>;
// The spectrum as pairs of neighbouring gamma cells, for the spectrum
// kernel's stores (the only binding 7 that kernel uses).
@group(0) @binding(7) var<storage, read_write> so_spec4: array<vec4<f32>>;
@group(0) @binding(8) var<storage, read> so_rden: array<vec4<f32>>;
@group(0) @binding(9) var<storage, read_write> so_cand_v: array<f32>;
@group(0) @binding(10) var<storage, read_write> so_cand_i: array<u32>;
@group(0) @binding(11) var<storage, read_write> so_best: array<u32>;
@group(0) @binding(12) var<storage, read_write> so_volume: array<f32>;
@group(0) @binding(13) var<storage, read> so_vol_f: array<f32>;
@group(0) @binding(14) var<storage, read> so_vol_f2: array<f32>;
@group(0) @binding(15) var<storage, read> so_wstats: array<f32>;
@group(0) @binding(16) var<storage, read_write> so_rden_out: array<f32>;
@group(0) @binding(17) var<storage, read_write> so_peaks: array<vec4<f32>>;

const NEG_INF: f32 = -3.4028234e38;

var<workgroup> so_seg_v: array<f32, 512>;
var<workgroup> so_seg_i: array<u32, 512>;
var<workgroup> so_red_v: array<f32, 256>;
var<workgroup> so_red_i: array<u32, 256>;

// Lines of one spectrum group: they share the pair of m' lines and the item,
// so each Wigner pair and coefficient loaded serves all of them.
const SPEC_G: u32 = 16u;

// Per pair of lines of a spectrum workgroup (neighbouring gamma cells of
// one item and m' pair): the first spectrum cell, counted in pairs of cells,
// and the flags; a LIVE or SWAP flag is shifted by 2 for the pair's second
// line.
var<workgroup> so_line: array<vec2<u32>, 64>;
const LINE_VALID: u32 = 1u;
const LINE_SECOND: u32 = 2u;
const LINE_LIVE: u32 = 4u;
const LINE_SWAP: u32 = 8u;

// The gamma slot iq of line slot s. Slots come in blocks of four by |mu|:
// block u holds mu = 2u, 2u + 1, -(2u + 2), -(2u + 1), that is
// iq = 2u, 2u + 1, nc - 2u - 2, nc - 2u - 1, so an even slot and the next
// hold neighbouring gamma cells and the lines of a workgroup have nearly
// the same |mu| (and so the same start of their sums over l). The blocks
// below so3_slot_count hold every |mu| <= mu_max; the lines of the others,
// and of the few slots past mu_max in the last of those, hold only zeros.
fn so3_slot_iq(s: u32, nc: u32) -> u32 {
  let u2 = (s >> 2u) * 2u;
  let r = s & 3u;
  if (r < 2u) {
    return u2 + r;
  }
  return nc + r - u2 - 4u;
}

// |mu| of line slot s.
fn so3_slot_mu(s: u32) -> u32 {
  let u2 = (s >> 2u) * 2u;
  let r = s & 3u;
  if (r == 0u) {
    return u2;
  } else if (r == 2u) {
    return u2 + 2u;
  }
  return u2 + 1u;
}

// The slots of the blocks that hold some |mu| <= mu_max.
fn so3_slot_count(mu_max: u32) -> u32 {
  return 4u * (mu_max / 2u + 1u);
}

// The values at j of the m' = 2c and 2c + 1 lines of a transformed sequence
// from its points z = Z(j) and zr = Z(-j): the half sum is the even line's
// transform and the half difference divided by i the odd one's; the m' = 2c
// line is the odd one when swap.
fn so_unpair(z: vec2<f32>, zr: vec2<f32>, swap: bool) -> vec4<f32> {
  let sum = 0.5 * (z + zr);
  let dif = 0.5 * (z - zr);
  if (swap) {
    return vec4<f32>(dif, sum.y, -sum.x);
  }
  return vec4<f32>(sum, dif.y, -dif.x);
}

// sum times i^r.
fn so3_turn(sum: vec2<f32>, r: u32) -> vec2<f32> {
  if (r == 1u) {
    return vec2<f32>(-sum.y, sum.x);
  } else if (r == 2u) {
    return -sum;
  } else if (r == 3u) {
    return vec2<f32>(sum.y, -sum.x);
  }
  return sum;
}

// The first five butterfly stages along k of the workgroup's first n_lines
// lines, as fft_pass32 does them from stage 0, 32 points an invocation: the
// butterflies of a_peak's register paths (so3_bfly32), whose constant
// twiddles are those of the forward transform, the only one the spectrum
// runs.
fn so3_spec_pass32(li: u32, n_lines: u32, log2n: u32) {
  for (var e = li; e < n_lines << (log2n - 5u); e = e + FFT_WG) {
    let i0 = e << 5u;
    var v0 = fft_mem[i0 + 0u];
    var v1 = fft_mem[i0 + 1u];
    var v2 = fft_mem[i0 + 2u];
    var v3 = fft_mem[i0 + 3u];
    var v4 = fft_mem[i0 + 4u];
    var v5 = fft_mem[i0 + 5u];
    var v6 = fft_mem[i0 + 6u];
    var v7 = fft_mem[i0 + 7u];
    var v8 = fft_mem[i0 + 8u];
    var v9 = fft_mem[i0 + 9u];
    var v10 = fft_mem[i0 + 10u];
    var v11 = fft_mem[i0 + 11u];
    var v12 = fft_mem[i0 + 12u];
    var v13 = fft_mem[i0 + 13u];
    var v14 = fft_mem[i0 + 14u];
    var v15 = fft_mem[i0 + 15u];
    var v16 = fft_mem[i0 + 16u];
    var v17 = fft_mem[i0 + 17u];
    var v18 = fft_mem[i0 + 18u];
    var v19 = fft_mem[i0 + 19u];
    var v20 = fft_mem[i0 + 20u];
    var v21 = fft_mem[i0 + 21u];
    var v22 = fft_mem[i0 + 22u];
    var v23 = fft_mem[i0 + 23u];
    var v24 = fft_mem[i0 + 24u];
    var v25 = fft_mem[i0 + 25u];
    var v26 = fft_mem[i0 + 26u];
    var v27 = fft_mem[i0 + 27u];
    var v28 = fft_mem[i0 + 28u];
    var v29 = fft_mem[i0 + 29u];
    var v30 = fft_mem[i0 + 30u];
    var v31 = fft_mem[i0 + 31u];
    let z = so3_bfly32(So3Points32(v0, v1, v2, v3, v4, v5, v6, v7, v8, v9, v10, v11, v12, v13, v14, v15, v16, v17, v18, v19, v20, v21, v22, v23, v24, v25, v26, v27, v28, v29, v30, v31));
    fft_mem[i0 + 0u] = z.v0;
    fft_mem[i0 + 1u] = z.v1;
    fft_mem[i0 + 2u] = z.v2;
    fft_mem[i0 + 3u] = z.v3;
    fft_mem[i0 + 4u] = z.v4;
    fft_mem[i0 + 5u] = z.v5;
    fft_mem[i0 + 6u] = z.v6;
    fft_mem[i0 + 7u] = z.v7;
    fft_mem[i0 + 8u] = z.v8;
    fft_mem[i0 + 9u] = z.v9;
    fft_mem[i0 + 10u] = z.v10;
    fft_mem[i0 + 11u] = z.v11;
    fft_mem[i0 + 12u] = z.v12;
    fft_mem[i0 + 13u] = z.v13;
    fft_mem[i0 + 14u] = z.v14;
    fft_mem[i0 + 15u] = z.v15;
    fft_mem[i0 + 16u] = z.v16;
    fft_mem[i0 + 17u] = z.v17;
    fft_mem[i0 + 18u] = z.v18;
    fft_mem[i0 + 19u] = z.v19;
    fft_mem[i0 + 20u] = z.v20;
    fft_mem[i0 + 21u] = z.v21;
    fft_mem[i0 + 22u] = z.v22;
    fft_mem[i0 + 23u] = z.v23;
    fft_mem[i0 + 24u] = z.v24;
    fft_mem[i0 + 25u] = z.v25;
    fft_mem[i0 + 26u] = z.v26;
    fft_mem[i0 + 27u] = z.v27;
    fft_mem[i0 + 28u] = z.v28;
    fft_mem[i0 + 29u] = z.v29;
    fft_mem[i0 + 30u] = z.v30;
    fft_mem[i0 + 31u] = z.v31;
  }
}

// Stores the spectrum cells at j of a pair of lines (gamma cells s and
// s + 1) from their transforms z = Z(j) and zr = Z(p - j); a line that is
// not live stores zeros.
fn so3_spec_put(line: vec2<u32>, j: u32, z0: vec2<f32>, z0r: vec2<f32>, z1: vec2<f32>, z1r: vec2<f32>) {
  var x0 = vec4<f32>(0.0);
  var x1 = vec4<f32>(0.0);
  if ((line.y & LINE_LIVE) != 0u) {
    x0 = so_unpair(z0, z0r, (line.y & LINE_SWAP) != 0u);
  }
  if ((line.y & (LINE_LIVE << 2u)) != 0u) {
    x1 = so_unpair(z1, z1r, (line.y & (LINE_SWAP << 2u)) != 0u);
  }
  let at = line.x + j * (so.bw * so.nc / 2u);
  so_spec4[at] = vec4<f32>(x0.xy, x1.xy);
  if ((line.y & LINE_SECOND) != 0u) {
    so_spec4[at + so.nc / 2u] = vec4<f32>(x0.zw, x1.zw);
  }
}

// The spectrum's last butterfly stages along k, past the first five done by
// so3_spec_pass32, run in registers together with the unpairing and the
// stores. After stage 4 the points a + 32 m of a line (m < p / 32) form an
// independent transform whose outputs are Z(a + 32 m). An invocation takes
// the pair of lines op and the tasks a = u and b = 32 - u (a = 0 and b = 16
// for u = 0) of both lines: the points p - j of the outputs j of one task
// are in the other (for u = 0 in the same task), so every cell j <= p / 2
// is stored from registers. The butterflies and twiddles are those of
// fft_stages, so the values do not change.
struct So3Spec8 {
  v0: vec2<f32>,
  v1: vec2<f32>,
  v2: vec2<f32>,
  v3: vec2<f32>,
  v4: vec2<f32>,
  v5: vec2<f32>,
  v6: vec2<f32>,
  v7: vec2<f32>,
}

struct So3Points4 {
  v0: vec2<f32>,
  v1: vec2<f32>,
  v2: vec2<f32>,
  v3: vec2<f32>,
}

// The twiddles of stages 5, 6 and 7 for task a (v7 unused).
fn so3_spec_tw8(a: u32) -> So3Spec8 {
  let tw = fp.tw_len;
  let s = fp.sign;
  return So3Spec8(fft_w(a, tw >> 6u, s), fft_w(a, tw >> 7u, s), fft_w(a + 32u, tw >> 7u, s),
                  fft_w(a, tw >> 8u, s), fft_w(a + 32u, tw >> 8u, s), fft_w(a + 64u, tw >> 8u, s),
                  fft_w(a + 96u, tw >> 8u, s), vec2<f32>(0.0));
}

// Task at (the line's offset plus a) of a 256-point line: stages 5 to 7.
fn so3_spec_task8(at: u32, w: So3Spec8) -> So3Spec8 {
  var v0 = fft_mem[at];
  var v1 = fft_mem[at + 32u];
  var v2 = fft_mem[at + 64u];
  var v3 = fft_mem[at + 96u];
  var v4 = fft_mem[at + 128u];
  var v5 = fft_mem[at + 160u];
  var v6 = fft_mem[at + 192u];
  var v7 = fft_mem[at + 224u];
  let b0 = cmul(v1, w.v0);
  v1 = v0 - b0;
  v0 = v0 + b0;
  let b2 = cmul(v3, w.v0);
  v3 = v2 - b2;
  v2 = v2 + b2;
  let b4 = cmul(v5, w.v0);
  v5 = v4 - b4;
  v4 = v4 + b4;
  let b6 = cmul(v7, w.v0);
  v7 = v6 - b6;
  v6 = v6 + b6;
  let c0 = cmul(v2, w.v1);
  v2 = v0 - c0;
  v0 = v0 + c0;
  let c1 = cmul(v3, w.v2);
  v3 = v1 - c1;
  v1 = v1 + c1;
  let c4 = cmul(v6, w.v1);
  v6 = v4 - c4;
  v4 = v4 + c4;
  let c5 = cmul(v7, w.v2);
  v7 = v5 - c5;
  v5 = v5 + c5;
  let d0 = cmul(v4, w.v3);
  v4 = v0 - d0;
  v0 = v0 + d0;
  let d1 = cmul(v5, w.v4);
  v5 = v1 - d1;
  v1 = v1 + d1;
  let d2 = cmul(v6, w.v5);
  v6 = v2 - d2;
  v2 = v2 + d2;
  let d3 = cmul(v7, w.v6);
  v7 = v3 - d3;
  v3 = v3 + d3;
  return So3Spec8(v0, v1, v2, v3, v4, v5, v6, v7);
}

// The twiddles of stages 5 and 6 for task a (v3 unused).
fn so3_spec_tw4(a: u32) -> So3Points4 {
  let tw = fp.tw_len;
  let s = fp.sign;
  return So3Points4(fft_w(a, tw >> 6u, s), fft_w(a, tw >> 7u, s), fft_w(a + 32u, tw >> 7u, s), vec2<f32>(0.0));
}

// Task at of a 128-point line in fft_mem: stages 5 and 6 over the points
// at + 32 r, with the twiddle w.v0 in stage 5 and w.v1, w.v2 in stage 6
// (w.v3 unused), for the spectrum's tail.
fn so3_spec_task4(at: u32, w: So3Points4) -> So3Points4 {
  var v0 = fft_mem[at];
  var v1 = fft_mem[at + 32u];
  var v2 = fft_mem[at + 64u];
  var v3 = fft_mem[at + 96u];
  let b0 = cmul(v1, w.v0);
  v1 = v0 - b0;
  v0 = v0 + b0;
  let b2 = cmul(v3, w.v0);
  v3 = v2 - b2;
  v2 = v2 + b2;
  let c0 = cmul(v2, w.v1);
  v2 = v0 - c0;
  v0 = v0 + c0;
  let c1 = cmul(v3, w.v2);
  v3 = v1 - c1;
  v1 = v1 + c1;
  return So3Points4(v0, v1, v2, v3);
}

// Task at of a 64-point line: stage 5 (v2 and v3 unused).
fn so3_spec_task2(at: u32, w: vec2<f32>) -> So3Points4 {
  let v0 = fft_mem[at];
  let b0 = cmul(fft_mem[at + 32u], w);
  return So3Points4(v0 + b0, v0 - b0, vec2<f32>(0.0), vec2<f32>(0.0));
}

// The task's partner for u = 0: p - 32 m is point 32 (G - m) of the same
// task, that is z rotated by one.
fn so3_spec_rot8(z: So3Spec8) -> So3Spec8 {
  return So3Spec8(z.v1, z.v2, z.v3, z.v4, z.v5, z.v6, z.v7, z.v0);
}

fn so3_spec_pick8(first: bool, x: So3Spec8, y: So3Spec8) -> So3Spec8 {
  return So3Spec8(select(y.v0, x.v0, first), select(y.v1, x.v1, first), select(y.v2, x.v2, first),
                  select(y.v3, x.v3, first), select(y.v4, x.v4, first), select(y.v5, x.v5, first),
                  select(y.v6, x.v6, first), select(y.v7, x.v7, first));
}

fn so3_spec_pick4(first: bool, x: So3Points4, y: So3Points4) -> So3Points4 {
  return So3Points4(select(y.v0, x.v0, first), select(y.v1, x.v1, first), select(y.v2, x.v2, first),
                  select(y.v3, x.v3, first));
}

// Lines of p = 32 << log2g points (log2g <= 3) after so3_spec_pass32: the
// workgroup's first npw pairs of lines.
fn so3_spec_tail(li: u32, npw: u32, log2npw: u32, p: u32, log2g: u32) {
  for (var e = li; e < npw * 16u; e = e + FFT_WG) {
    let op = e & (npw - 1u);
    let u = e >> log2npw;
    let line = so_line[op];
    if ((line.y & LINE_VALID) == 0u) {
      continue;
    }
    let a = u;
    let z = u == 0u;
    let b = select(32u - u, 16u, z);
    let o0 = 2u * op * p;
    let o1 = o0 + p;
    if (log2g == 3u) {
      let wa = so3_spec_tw8(a);
      let wb = so3_spec_tw8(b);
      let a0 = so3_spec_task8(o0 + a, wa);
      let b0 = so3_spec_task8(o0 + b, wb);
      let a1 = so3_spec_task8(o1 + a, wa);
      let b1 = so3_spec_task8(o1 + b, wb);
      // Partners: of a's outputs j = a + 32 q the points 7 - q of pa, of
      // b's those of pb.
      let pa0 = so3_spec_pick8(z, so3_spec_rot8(a0), b0);
      let pa1 = so3_spec_pick8(z, so3_spec_rot8(a1), b1);
      let pb0 = so3_spec_pick8(z, b0, a0);
      let pb1 = so3_spec_pick8(z, b1, a1);
      so3_spec_put(line, a, a0.v0, pa0.v7, a1.v0, pa1.v7);
      so3_spec_put(line, a + 32u, a0.v1, pa0.v6, a1.v1, pa1.v6);
      so3_spec_put(line, a + 64u, a0.v2, pa0.v5, a1.v2, pa1.v5);
      so3_spec_put(line, a + 96u, a0.v3, pa0.v4, a1.v3, pa1.v4);
      so3_spec_put(line, b, b0.v0, pb0.v7, b1.v0, pb1.v7);
      so3_spec_put(line, b + 32u, b0.v1, pb0.v6, b1.v1, pb1.v6);
      so3_spec_put(line, b + 64u, b0.v2, pb0.v5, b1.v2, pb1.v5);
      so3_spec_put(line, b + 96u, b0.v3, pb0.v4, b1.v3, pb1.v4);
      if (z) {
        so3_spec_put(line, 128u, a0.v4, a0.v4, a1.v4, a1.v4);
      }
    } else if (log2g == 2u) {
      let wa = so3_spec_tw4(a);
      let wb = so3_spec_tw4(b);
      let a0 = so3_spec_task4(o0 + a, wa);
      let b0 = so3_spec_task4(o0 + b, wb);
      let a1 = so3_spec_task4(o1 + a, wa);
      let b1 = so3_spec_task4(o1 + b, wb);
      let ra0 = So3Points4(a0.v1, a0.v2, a0.v3, a0.v0);
      let ra1 = So3Points4(a1.v1, a1.v2, a1.v3, a1.v0);
      let pa0 = so3_spec_pick4(z, ra0, b0);
      let pa1 = so3_spec_pick4(z, ra1, b1);
      let pb0 = so3_spec_pick4(z, b0, a0);
      let pb1 = so3_spec_pick4(z, b1, a1);
      so3_spec_put(line, a, a0.v0, pa0.v3, a1.v0, pa1.v3);
      so3_spec_put(line, a + 32u, a0.v1, pa0.v2, a1.v1, pa1.v2);
      so3_spec_put(line, b, b0.v0, pb0.v3, b1.v0, pb1.v3);
      so3_spec_put(line, b + 32u, b0.v1, pb0.v2, b1.v1, pb1.v2);
      if (z) {
        so3_spec_put(line, 64u, a0.v2, a0.v2, a1.v2, a1.v2);
      }
    } else if (log2g == 1u) {
      let wa = fft_w(a, fp.tw_len >> 6u, fp.sign);
      let wb = fft_w(b, fp.tw_len >> 6u, fp.sign);
      let a0 = so3_spec_task2(o0 + a, wa);
      let b0 = so3_spec_task2(o0 + b, wb);
      let a1 = so3_spec_task2(o1 + a, wa);
      let b1 = so3_spec_task2(o1 + b, wb);
      so3_spec_put(line, a, a0.v0, select(b0.v1, a0.v0, z), a1.v0, select(b1.v1, a1.v0, z));
      so3_spec_put(line, b, b0.v0, select(a0.v1, b0.v1, z), b1.v0, select(a1.v1, b1.v1, z));
      if (z) {
        so3_spec_put(line, 32u, a0.v1, a0.v1, a1.v1, a1.v1);
      }
    } else {
      // One point a task: Z(a) pairs with Z(32 - a), Z(0) and Z(16) with
      // themselves.
      let a0 = fft_mem[o0 + a];
      let b0 = fft_mem[o0 + b];
      let a1 = fft_mem[o1 + a];
      let b1 = fft_mem[o1 + b];
      so3_spec_put(line, a, a0, select(b0, a0, z), a1, select(b1, a1, z));
      if (z) {
        so3_spec_put(line, 16u, b0, b0, b1, b1);
      }
    }
  }
}

// Puts the sums at k of the two lines of a transform line (m' = 2c in acc_a,
// 2c + 1 in acc_b) at its points k and p - k, turned by i^ra and i^rb: the
// first line in the real part, the second in the imaginary part. Odd in k:
// the line with m' + |m| odd, the first when odd_a (a line past mu_max
// holds zeros and is never read back).
fn so3_spec_point(off: u32, k: u32, acc_a: vec2<f32>, acc_b: vec2<f32>, ra: u32, rb: u32, odd_a: bool) {
  let sa = so3_turn(acc_a, ra);
  let sb = so3_turn(acc_b, rb);
  fft_mem[off + fft_bitrev(k, fp.log2n)] = sa + vec2<f32>(-sb.y, sb.x);
  if (k > 0u) {
    var ma_k = sa;
    var mb_k = -sb;
    if (odd_a) {
      ma_k = -sa;
      mb_k = sb;
    }
    fft_mem[off + fft_bitrev(fp.n - k, fp.log2n)] = ma_k + vec2<f32>(-mb_k.y, mb_k.x);
  }
}

// The products of a workgroup that holds slots s0 .. s0 + live - 1 (live a
// multiple of 4) of the m' pair c of items b0 and b0 + 1, in groups of 4
// slots of both items: per l an invocation loads four coefficients, one
// Wigner pair and the master values of the 4 slots in two vec4, each of
// which serves four lines, into 16 sums (measured here: as fast as groups
// of 8 slots with 32 sums, and faster than 16 slots of one item). Without a
// second item (b0 + 1 = n) the second half repeats b0's sums and is not
// stored. Line (h, q) of item b0 + h and slot s0 + q is the workgroup's line
// 4 (q / 2) + 2 h + q % 2, so the lines of a pair of slots share their
// so_line entry as elsewhere and the live lines of both items come first.
fn so3_spec_products2(li: u32, s0: u32, live: u32, b0: u32, c: u32) {
  let p = fp.n;
  let L = so.bw;
  let LL = L * L;
  let ma = 2u * c;
  let mb = ma + 1u;
  let b1 = min(b0 + 1u, so.n_items - 1u);
  let ga0 = b0 * so.n_pairs + ma * L - ma * (ma + 1u) / 2u;
  let gb0 = b0 * so.n_pairs + mb * L - mb * (mb + 1u) / 2u;
  let ga1 = ga0 + (b1 - b0) * so.n_pairs;
  let gb1 = gb0 + (b1 - b0) * so.n_pairs;
  let ra = ma % 4u;
  let rb = mb % 4u;
  let wrow = c * LL;
  for (var q = 0u; q < live; q = q + 4u) {
    let sg = s0 + q;
    // Slot sg has the least |mu| of the group.
    let am0 = (sg / 2u) * so.fold;
    let mrow = (sg / 2u) * LL;
    for (var kb = 0u; kb < L; kb = kb + FFT_WG) {
      let k = kb + li;
      if (k < L) {
        var acc_a0 = array<vec2<f32>, 4>();
        var acc_b0 = array<vec2<f32>, 4>();
        var acc_a1 = array<vec2<f32>, 4>();
        var acc_b1 = array<vec2<f32>, 4>();
        // As in the single-item groups: terms below a line's own start are
        // exact zeros, the second line's terms start at l >= mb.
        var l = max(k & ~15u, max(ma, am0));
        if (so.l_step == 2u) {
          l = (l + 1u) & ~1u;
        }
        for (; l < L; l = l + so.l_step) {
          let ca0 = so_coef[ga0 + l];
          let ca1 = so_coef[ga1 + l];
          var cb0 = vec2<f32>(0.0, 0.0);
          var cb1 = vec2<f32>(0.0, 0.0);
          if (l >= mb) {
            cb0 = so_coef[gb0 + l];
            cb1 = so_coef[gb1 + l];
          }
          let d = so_wigner[wrow + l * L + k];
          let ua0 = d.x * vec2<f32>(ca0.x, -ca0.y);
          let ub0 = d.y * vec2<f32>(cb0.x, -cb0.y);
          let ua1 = d.x * vec2<f32>(ca1.x, -ca1.y);
          let ub1 = d.y * vec2<f32>(cb1.x, -cb1.y);
          for (var t = 0u; t < 2u; t = t + 1u) {
            let w = so_master[mrow + t * LL + l * L + k];
            acc_a0[2u * t] = acc_a0[2u * t] + cmul(w.xy, ua0);
            acc_b0[2u * t] = acc_b0[2u * t] + cmul(w.xy, ub0);
            acc_a1[2u * t] = acc_a1[2u * t] + cmul(w.xy, ua1);
            acc_b1[2u * t] = acc_b1[2u * t] + cmul(w.xy, ub1);
            acc_a0[2u * t + 1u] = acc_a0[2u * t + 1u] + cmul(w.zw, ua0);
            acc_b0[2u * t + 1u] = acc_b0[2u * t + 1u] + cmul(w.zw, ub0);
            acc_a1[2u * t + 1u] = acc_a1[2u * t + 1u] + cmul(w.zw, ua1);
            acc_b1[2u * t + 1u] = acc_b1[2u * t + 1u] + cmul(w.zw, ub1);
          }
        }
        for (var r = 0u; r < 4u; r = r + 1u) {
          let am = so3_slot_mu(sg + r);
          let odd_a = ((ma + am * so.fold) & 1u) != 0u;
          let o = 4u * ((q + r) >> 1u) + (r & 1u);
          so3_spec_point(o * p, k, acc_a0[r], acc_b0[r], ra, rb, odd_a);
          so3_spec_point((o + 2u) * p, k, acc_a1[r], acc_b1[r], ra, rb, odd_a);
        }
      }
    }
  }
}

// Lines (m', iq, item b) in pairs: m' = 2c and 2c + 1 with the same iq and
// item share one transform line, ordered ((c * n + b) * nc + s) for the
// line slot s of so3_slot_iq. A workgroup holds 2048 / p lines (all of
// fft_mem). Its lines run over consecutive slots of one (c, b) when
// nc >= 2048 / p, so its stores along j fill neighbouring gamma cells, two
// at a time, and the lines past the slot count come last and are not
// transformed; when those are 16 lines or more, the workgroup instead takes
// half of them from each of two neighbouring items b (even) and b + 1 (see
// so3_spec_products2), the workgroups running over (c, b / 2, block of
// slots). The products of the master volume with the pattern's
// coefficients and the Wigner table are built along k in workgroup memory,
// groups of up to SPEC_G lines at once: per l an invocation loads the two
// coefficients, the Wigner values of both m' as one vec2 and the master
// values of two slots per vec4, for 2 SPEC_G complex products. Of the two
// lines of a pair one is even in k and the other odd (their parities differ
// by m'), so the first is put in the real and the second in the imaginary
// part of one sequence, whose transform Z gives both back: Z(j) + Z(-j) and
// Z(j) - Z(-j) are twice the even line's transform and 2i times the odd
// one's.
@compute @workgroup_size(FFT_WG)
fn spectrum(@builtin(workgroup_id) wid: vec3<u32>, @builtin(local_invocation_index) li: u32) {
  let p = fp.n;
  let L = so.bw;
  let nc = so.nc;
  let n = so.n_items;
  let lpw = 2048u >> fp.log2n;
  let log2lpw = 11u - fp.log2n;
  // Pairs of lines (slots 2t and 2t + 1) per workgroup.
  let npw = lpw / 2u;
  let wg = wid.y * fp.grid_x + wid.x;
  let first = wg * lpw;
  let nb = so.nb;
  let ns = so3_slot_count(so.mu_max);
  if (n == 0u) {
    return;
  }
  // The workgroup's first line: pair c0, item b0, slot s0.
  let paired = nc >= lpw && lpw >= 16u;
  let spi = lpw / 2u;
  var c0 = (first / nc) / n;
  var b0 = (first / nc) % n;
  var s0 = first % nc;
  if (paired) {
    let blocks = nc / spi;
    let r = wg / blocks;
    let np2 = (n + 1u) / 2u;
    c0 = r / np2;
    b0 = 2u * (r % np2);
    s0 = (wg % blocks) * spi;
  }
  for (var o = li; o < npw; o = o + FFT_WG) {
    var s = s0 + 2u * (o >> 1u);
    var b = b0 + (o & 1u);
    var ma = 2u * c0;
    if (!paired) {
      let line = first + 2u * o;
      s = line % nc;
      b = (line / nc) % n;
      ma = 2u * ((line / nc) / n);
    }
    var flags = 0u;
    // Slots from ns on are gamma cells hz <= iq < nc - hz, which the gamma
    // FFT that follows takes as zeros without reading them (FftP.pad0) and
    // then writes: they are not stored.
    if (ma < L && b < n && s < ns) {
      flags = LINE_VALID;
      for (var h = 0u; h < 2u; h = h + 1u) {
        let am = so3_slot_mu(s + h);
        if (am <= so.mu_max) {
          flags = flags | (LINE_LIVE << (2u * h));
          // The even line's transform is the half sum, the odd one's the
          // half difference divided by i.
          if (((ma + am * so.fold) & 1u) != 0u) {
            flags = flags | (LINE_SWAP << (2u * h));
          }
        }
      }
      if (ma + 1u < L) {
        flags = flags | LINE_SECOND;
      }
    }
    so_line[o] = vec2<u32>(((b * nb * L + ma) * nc + so3_slot_iq(s, nc)) / 2u, flags);
  }
  workgroupBarrier();
  // The first line decides: with nc >= lpw all lines of the workgroup share
  // c and their slots start at s0; otherwise the workgroup holds whole
  // items, whose slot 0 is live. A workgroup with no live line stores
  // nothing.
  if (2u * c0 >= L || s0 >= ns) {
    return;
  }
  // Lines to transform: those of the first ns slots, which come first.
  var n_fft = lpw;
  if (paired) {
    n_fft = 2u * min(ns - s0, spi);
  } else if (nc >= lpw) {
    n_fft = min(ns - s0, lpw);
  }
  // The points L <= k <= p - L stay zero (p >= 2L).
  let zeros = p + 1u - 2u * L;
  for (var o = 0u; o < n_fft; o = o + 1u) {
    for (var e = li; e < zeros; e = e + FFT_WG) {
      fft_mem[o * p + fft_bitrev(L + e, fp.log2n)] = vec2<f32>(0.0, 0.0);
    }
  }
  if (paired) {
    so3_spec_products2(li, s0, n_fft / 2u, b0, c0);
  }
  // R is a multiple of 4 (nc >= 4 and lpw >= 4), and so is every group's
  // first slot.
  let R = min(min(lpw, nc), SPEC_G);
  let LL = L * L;
  for (var g = 0u; g < select(n_fft, 0u, paired); g = g + R) {
    let line0 = first + g;
    let sg = line0 % nc;
    let b = (line0 / nc) % n;
    let c = (line0 / nc) / n;
    let ma = 2u * c;
    let mb = ma + 1u;
    // Slot sg has the least |mu| of the group.
    let am0 = (sg / 2u) * so.fold;
    let ga = b * so.n_pairs + ma * L - ma * (ma + 1u) / 2u;
    let gb = b * so.n_pairs + mb * L - mb * (mb + 1u) / 2u;
    let ra = ma % 4u;
    let rb = mb % 4u;
    let wrow = c * LL;
    let mrow = (sg / 2u) * LL;
    for (var kb = 0u; kb < L; kb = kb + FFT_WG) {
      let k = kb + li;
      if (k < L) {
        var acc_a = array<vec2<f32>, SPEC_G>();
        var acc_b = array<vec2<f32>, SPEC_G>();
        // From the group's start; terms below a line's own start (l < |m| or
        // l < k) are exact zeros of the master table. The second line's
        // terms start at l >= mb, where its Wigner rows begin.
        var l = max(k & ~15u, max(ma, am0));
        if (so.l_step == 2u) {
          l = (l + 1u) & ~1u;
        }
        for (; l < L; l = l + so.l_step) {
          let ca = so_coef[ga + l];
          var cb = vec2<f32>(0.0, 0.0);
          if (l >= mb) {
            cb = so_coef[gb + l];
          }
          let d = so_wigner[wrow + l * L + k];
          let ua = d.x * vec2<f32>(ca.x, -ca.y);
          let ub = d.y * vec2<f32>(cb.x, -cb.y);
          for (var t = 0u; t < SPEC_G / 2u; t = t + 1u) {
            if (2u * t < R && sg + 2u * t < ns) {
              let w = so_master[mrow + t * LL + l * L + k];
              acc_a[2u * t] = acc_a[2u * t] + cmul(w.xy, ua);
              acc_b[2u * t] = acc_b[2u * t] + cmul(w.xy, ub);
              acc_a[2u * t + 1u] = acc_a[2u * t + 1u] + cmul(w.zw, ua);
              acc_b[2u * t + 1u] = acc_b[2u * t + 1u] + cmul(w.zw, ub);
            }
          }
        }
        for (var r = 0u; r < SPEC_G; r = r + 1u) {
          if (r >= R) {
            break;
          }
          let am = so3_slot_mu(sg + r);
          let odd_a = ((ma + am * so.fold) & 1u) != 0u;
          so3_spec_point((g + r) * p, k, acc_a[r], acc_b[r], ra, rb, odd_a);
        }
      }
    }
  }
  workgroupBarrier();
  // Lines of 32 to 256 points: five stages in one pass, the others in
  // registers with the stores. Lines of 16 and 512 points (B <= 256 keeps
  // p <= 512) take a pass of four stages in workgroup memory, from stage 0
  // or after the first five, and are unpaired from there.
  if (fp.log2n >= 5u) {
    so3_spec_pass32(li, n_fft, fp.log2n);
    workgroupBarrier();
    if (fp.log2n <= 8u) {
      so3_spec_tail(li, npw, log2lpw - 1u, p, fp.log2n - 5u);
      return;
    }
  }
  fft_pass16(li, n_fft, p, fp.log2n, select(0u, 5u, fp.log2n > 4u), fp.tw_len, fp.sign, p);
  workgroupBarrier();
  for (var e = li; e < npw * nb; e = e + FFT_WG) {
    let op = e & (npw - 1u);
    let j = e >> (log2lpw - 1u);
    let line = so_line[op];
    if ((line.y & LINE_VALID) != 0u) {
      let jr = (p - j) & (p - 1u);
      let o0 = 2u * op * p;
      let o1 = o0 + p;
      so3_spec_put(line, j, fft_mem[o0 + j], fft_mem[o0 + jr], fft_mem[o1 + j], fft_mem[o1 + jr]);
    }
  }
}

// Loads the lines (item, j, iq) along m' for the half-length real transform
// along alpha, then transforms them: point s of a line holds rho at alpha
// index 2s (real part) and 2s + 1 (imaginary part). Points q and h - q are
// made from the same two spectrum values, so one invocation loads the pair
// once and makes both. so3_alpha_load stores the points, so3_alpha_lines
// also transforms them.
fn so3_alpha_load(li: u32, first: u32, lpw: u32) {
  let h = fp.n;
  let L = so.bw;
  let nc = so.nc;
  let tstep = fp.tw_len / (2u * h);
  let half = h / 2u;
  for (var e = li; e < lpw * (half + 1u); e = e + FFT_WG) {
    let off = e / (half + 1u);
    let q = e % (half + 1u);
    let r = h - q;
    let line = first + off;
    var vq = vec2<f32>(0.0, 0.0);
    var vr = vec2<f32>(0.0, 0.0);
    if (line < fp.n_lines) {
      let base = (line / nc) * L * nc + line % nc;
      if (q < L) {
        vq = so_spec[base + q * nc];
      }
      if (q > 0u && r < L) {
        vr = so_spec[base + r * nc];
      }
    }
    // z_q from X = V[q] (real at q = 0) and Y = conj(V[h - q]).
    var x = vq;
    if (q == 0u) {
      x.y = 0.0;
    }
    let y = vec2<f32>(vr.x, -vr.y);
    let wd = cmul(fft_tw[q * tstep], x - y);
    fft_mem[off * h + fft_bitrev(q, fp.log2n)] = x + y + vec2<f32>(-wd.y, wd.x);
    // z_{h - q} from X = V[h - q] and Y = conj(V[q]).
    if (q > 0u && q < half) {
      let y2 = vec2<f32>(vq.x, -vq.y);
      let wd2 = cmul(fft_tw[r * tstep], vr - y2);
      fft_mem[off * h + fft_bitrev(r, fp.log2n)] = vr + y2 + vec2<f32>(-wd2.y, wd2.x);
    }
  }
}

fn so3_alpha_lines(li: u32, first: u32, lpw: u32) {
  so3_alpha_load(li, first, lpw);
  workgroupBarrier();
  fft_stages(li, lpw, fp.n, fp.log2n, fp.tw_len, fp.sign, fp.n);
}

// Reciprocal denominator i of the table, which is read four values at a time
// where the alpha indices allow it.
fn so3_rden_at(i: u32) -> f32 {
  return so_rden[i / 4u][i % 4u];
}

// Takes alpha indices ia ... ia + 3 of the neighbouring points z0 and z1,
// scored by the four reciprocal denominators r, in order when strictly
// larger than the best so far.
fn so3_take4(z0: vec2<f32>, z1: vec2<f32>, r: vec4<f32>, ia: u32, v: ptr<function, f32>, i: ptr<function, u32>) {
  let a0 = z0.x * r.x;
  if (a0 > *v) {
    *v = a0;
    *i = ia;
  }
  let a1 = z0.y * r.y;
  if (a1 > *v) {
    *v = a1;
    *i = ia + 1u;
  }
  let a2 = z1.x * r.z;
  if (a2 > *v) {
    *v = a2;
    *i = ia + 2u;
  }
  let a3 = z1.y * r.w;
  if (a3 > *v) {
    *v = a3;
    *i = ia + 3u;
  }
}

// Takes alpha indices 2 pos and 2 pos + 1 of point z, scored by their
// reciprocal denominators, when strictly larger than the best so far.
fn so3_take(z: vec2<f32>, rbase: u32, pos: u32, v: ptr<function, f32>, ia: ptr<function, u32>) {
  let a = z.x * so3_rden_at(rbase + 2u * pos);
  if (a > *v) {
    *v = a;
    *ia = 2u * pos;
  }
  let c = z.y * so3_rden_at(rbase + 2u * pos + 1u);
  if (c > *v) {
    *v = c;
    *ia = 2u * pos + 1u;
  }
}

// The last pass of a_peak's transform when it fuses 5 stages (32 points per
// invocation): the points are scored as they come out of the butterflies
// (so3_take, positions ascending) and each group's first best value and
// alpha index go to so_seg at the group's index.
fn so3_peak_pass32(li: u32, lpw: u32, first: u32, st: u32) {
  let n = fp.n;
  let log2n = fp.log2n;
  let tw_len = fp.tw_len;
  let sign = fp.sign;
  let h = 1u << st;
  let groups = n >> 5u;
  let nbc = so.nb * so.nc;
  let div = max(so.rden_div, 1u);
  for (var e = li; e < lpw * groups; e = e + FFT_WG) {
    let r = e & (groups - 1u);
    let j = r & (h - 1u);
    let i0 = ((e >> (log2n - 5u)) << log2n) + ((r >> st) << (st + 5u)) + j;
    var v0 = fft_mem[i0];
    var v1 = fft_mem[i0 + h];
    var v2 = fft_mem[i0 + 2u * h];
    var v3 = fft_mem[i0 + 3u * h];
    var v4 = fft_mem[i0 + 4u * h];
    var v5 = fft_mem[i0 + 5u * h];
    var v6 = fft_mem[i0 + 6u * h];
    var v7 = fft_mem[i0 + 7u * h];
    var v8 = fft_mem[i0 + 8u * h];
    var v9 = fft_mem[i0 + 9u * h];
    var v10 = fft_mem[i0 + 10u * h];
    var v11 = fft_mem[i0 + 11u * h];
    var v12 = fft_mem[i0 + 12u * h];
    var v13 = fft_mem[i0 + 13u * h];
    var v14 = fft_mem[i0 + 14u * h];
    var v15 = fft_mem[i0 + 15u * h];
    var v16 = fft_mem[i0 + 16u * h];
    var v17 = fft_mem[i0 + 17u * h];
    var v18 = fft_mem[i0 + 18u * h];
    var v19 = fft_mem[i0 + 19u * h];
    var v20 = fft_mem[i0 + 20u * h];
    var v21 = fft_mem[i0 + 21u * h];
    var v22 = fft_mem[i0 + 22u * h];
    var v23 = fft_mem[i0 + 23u * h];
    var v24 = fft_mem[i0 + 24u * h];
    var v25 = fft_mem[i0 + 25u * h];
    var v26 = fft_mem[i0 + 26u * h];
    var v27 = fft_mem[i0 + 27u * h];
    var v28 = fft_mem[i0 + 28u * h];
    var v29 = fft_mem[i0 + 29u * h];
    var v30 = fft_mem[i0 + 30u * h];
    var v31 = fft_mem[i0 + 31u * h];
    let ts0 = tw_len >> (st + 1u);
    let w0_0 = fft_w(j, ts0, sign);
    let b0_0 = cmul(v1, w0_0);
    v1 = v0 - b0_0;
    v0 = v0 + b0_0;
    let b0_2 = cmul(v3, w0_0);
    v3 = v2 - b0_2;
    v2 = v2 + b0_2;
    let b0_4 = cmul(v5, w0_0);
    v5 = v4 - b0_4;
    v4 = v4 + b0_4;
    let b0_6 = cmul(v7, w0_0);
    v7 = v6 - b0_6;
    v6 = v6 + b0_6;
    let b0_8 = cmul(v9, w0_0);
    v9 = v8 - b0_8;
    v8 = v8 + b0_8;
    let b0_10 = cmul(v11, w0_0);
    v11 = v10 - b0_10;
    v10 = v10 + b0_10;
    let b0_12 = cmul(v13, w0_0);
    v13 = v12 - b0_12;
    v12 = v12 + b0_12;
    let b0_14 = cmul(v15, w0_0);
    v15 = v14 - b0_14;
    v14 = v14 + b0_14;
    let b0_16 = cmul(v17, w0_0);
    v17 = v16 - b0_16;
    v16 = v16 + b0_16;
    let b0_18 = cmul(v19, w0_0);
    v19 = v18 - b0_18;
    v18 = v18 + b0_18;
    let b0_20 = cmul(v21, w0_0);
    v21 = v20 - b0_20;
    v20 = v20 + b0_20;
    let b0_22 = cmul(v23, w0_0);
    v23 = v22 - b0_22;
    v22 = v22 + b0_22;
    let b0_24 = cmul(v25, w0_0);
    v25 = v24 - b0_24;
    v24 = v24 + b0_24;
    let b0_26 = cmul(v27, w0_0);
    v27 = v26 - b0_26;
    v26 = v26 + b0_26;
    let b0_28 = cmul(v29, w0_0);
    v29 = v28 - b0_28;
    v28 = v28 + b0_28;
    let b0_30 = cmul(v31, w0_0);
    v31 = v30 - b0_30;
    v30 = v30 + b0_30;
    let ts1 = tw_len >> (st + 2u);
    let w1_0 = fft_w(j, ts1, sign);
    let w1_1 = fft_w(j + h, ts1, sign);
    let b1_0 = cmul(v2, w1_0);
    v2 = v0 - b1_0;
    v0 = v0 + b1_0;
    let b1_1 = cmul(v3, w1_1);
    v3 = v1 - b1_1;
    v1 = v1 + b1_1;
    let b1_4 = cmul(v6, w1_0);
    v6 = v4 - b1_4;
    v4 = v4 + b1_4;
    let b1_5 = cmul(v7, w1_1);
    v7 = v5 - b1_5;
    v5 = v5 + b1_5;
    let b1_8 = cmul(v10, w1_0);
    v10 = v8 - b1_8;
    v8 = v8 + b1_8;
    let b1_9 = cmul(v11, w1_1);
    v11 = v9 - b1_9;
    v9 = v9 + b1_9;
    let b1_12 = cmul(v14, w1_0);
    v14 = v12 - b1_12;
    v12 = v12 + b1_12;
    let b1_13 = cmul(v15, w1_1);
    v15 = v13 - b1_13;
    v13 = v13 + b1_13;
    let b1_16 = cmul(v18, w1_0);
    v18 = v16 - b1_16;
    v16 = v16 + b1_16;
    let b1_17 = cmul(v19, w1_1);
    v19 = v17 - b1_17;
    v17 = v17 + b1_17;
    let b1_20 = cmul(v22, w1_0);
    v22 = v20 - b1_20;
    v20 = v20 + b1_20;
    let b1_21 = cmul(v23, w1_1);
    v23 = v21 - b1_21;
    v21 = v21 + b1_21;
    let b1_24 = cmul(v26, w1_0);
    v26 = v24 - b1_24;
    v24 = v24 + b1_24;
    let b1_25 = cmul(v27, w1_1);
    v27 = v25 - b1_25;
    v25 = v25 + b1_25;
    let b1_28 = cmul(v30, w1_0);
    v30 = v28 - b1_28;
    v28 = v28 + b1_28;
    let b1_29 = cmul(v31, w1_1);
    v31 = v29 - b1_29;
    v29 = v29 + b1_29;
    let ts2 = tw_len >> (st + 3u);
    let w2_0 = fft_w(j, ts2, sign);
    let w2_1 = fft_w(j + h, ts2, sign);
    let w2_2 = fft_w(j + 2u * h, ts2, sign);
    let w2_3 = fft_w(j + 3u * h, ts2, sign);
    let b2_0 = cmul(v4, w2_0);
    v4 = v0 - b2_0;
    v0 = v0 + b2_0;
    let b2_1 = cmul(v5, w2_1);
    v5 = v1 - b2_1;
    v1 = v1 + b2_1;
    let b2_2 = cmul(v6, w2_2);
    v6 = v2 - b2_2;
    v2 = v2 + b2_2;
    let b2_3 = cmul(v7, w2_3);
    v7 = v3 - b2_3;
    v3 = v3 + b2_3;
    let b2_8 = cmul(v12, w2_0);
    v12 = v8 - b2_8;
    v8 = v8 + b2_8;
    let b2_9 = cmul(v13, w2_1);
    v13 = v9 - b2_9;
    v9 = v9 + b2_9;
    let b2_10 = cmul(v14, w2_2);
    v14 = v10 - b2_10;
    v10 = v10 + b2_10;
    let b2_11 = cmul(v15, w2_3);
    v15 = v11 - b2_11;
    v11 = v11 + b2_11;
    let b2_16 = cmul(v20, w2_0);
    v20 = v16 - b2_16;
    v16 = v16 + b2_16;
    let b2_17 = cmul(v21, w2_1);
    v21 = v17 - b2_17;
    v17 = v17 + b2_17;
    let b2_18 = cmul(v22, w2_2);
    v22 = v18 - b2_18;
    v18 = v18 + b2_18;
    let b2_19 = cmul(v23, w2_3);
    v23 = v19 - b2_19;
    v19 = v19 + b2_19;
    let b2_24 = cmul(v28, w2_0);
    v28 = v24 - b2_24;
    v24 = v24 + b2_24;
    let b2_25 = cmul(v29, w2_1);
    v29 = v25 - b2_25;
    v25 = v25 + b2_25;
    let b2_26 = cmul(v30, w2_2);
    v30 = v26 - b2_26;
    v26 = v26 + b2_26;
    let b2_27 = cmul(v31, w2_3);
    v31 = v27 - b2_27;
    v27 = v27 + b2_27;
    let ts3 = tw_len >> (st + 4u);
    let w3_0 = fft_w(j, ts3, sign);
    let w3_1 = fft_w(j + h, ts3, sign);
    let w3_2 = fft_w(j + 2u * h, ts3, sign);
    let w3_3 = fft_w(j + 3u * h, ts3, sign);
    let w3_4 = fft_w(j + 4u * h, ts3, sign);
    let w3_5 = fft_w(j + 5u * h, ts3, sign);
    let w3_6 = fft_w(j + 6u * h, ts3, sign);
    let w3_7 = fft_w(j + 7u * h, ts3, sign);
    let b3_0 = cmul(v8, w3_0);
    v8 = v0 - b3_0;
    v0 = v0 + b3_0;
    let b3_1 = cmul(v9, w3_1);
    v9 = v1 - b3_1;
    v1 = v1 + b3_1;
    let b3_2 = cmul(v10, w3_2);
    v10 = v2 - b3_2;
    v2 = v2 + b3_2;
    let b3_3 = cmul(v11, w3_3);
    v11 = v3 - b3_3;
    v3 = v3 + b3_3;
    let b3_4 = cmul(v12, w3_4);
    v12 = v4 - b3_4;
    v4 = v4 + b3_4;
    let b3_5 = cmul(v13, w3_5);
    v13 = v5 - b3_5;
    v5 = v5 + b3_5;
    let b3_6 = cmul(v14, w3_6);
    v14 = v6 - b3_6;
    v6 = v6 + b3_6;
    let b3_7 = cmul(v15, w3_7);
    v15 = v7 - b3_7;
    v7 = v7 + b3_7;
    let b3_16 = cmul(v24, w3_0);
    v24 = v16 - b3_16;
    v16 = v16 + b3_16;
    let b3_17 = cmul(v25, w3_1);
    v25 = v17 - b3_17;
    v17 = v17 + b3_17;
    let b3_18 = cmul(v26, w3_2);
    v26 = v18 - b3_18;
    v18 = v18 + b3_18;
    let b3_19 = cmul(v27, w3_3);
    v27 = v19 - b3_19;
    v19 = v19 + b3_19;
    let b3_20 = cmul(v28, w3_4);
    v28 = v20 - b3_20;
    v20 = v20 + b3_20;
    let b3_21 = cmul(v29, w3_5);
    v29 = v21 - b3_21;
    v21 = v21 + b3_21;
    let b3_22 = cmul(v30, w3_6);
    v30 = v22 - b3_22;
    v22 = v22 + b3_22;
    let b3_23 = cmul(v31, w3_7);
    v31 = v23 - b3_23;
    v23 = v23 + b3_23;
    let ts4 = tw_len >> (st + 5u);
    let w4_0 = fft_w(j, ts4, sign);
    let w4_1 = fft_w(j + h, ts4, sign);
    let w4_2 = fft_w(j + 2u * h, ts4, sign);
    let w4_3 = fft_w(j + 3u * h, ts4, sign);
    let w4_4 = fft_w(j + 4u * h, ts4, sign);
    let w4_5 = fft_w(j + 5u * h, ts4, sign);
    let w4_6 = fft_w(j + 6u * h, ts4, sign);
    let w4_7 = fft_w(j + 7u * h, ts4, sign);
    let w4_8 = fft_w(j + 8u * h, ts4, sign);
    let w4_9 = fft_w(j + 9u * h, ts4, sign);
    let w4_10 = fft_w(j + 10u * h, ts4, sign);
    let w4_11 = fft_w(j + 11u * h, ts4, sign);
    let w4_12 = fft_w(j + 12u * h, ts4, sign);
    let w4_13 = fft_w(j + 13u * h, ts4, sign);
    let w4_14 = fft_w(j + 14u * h, ts4, sign);
    let w4_15 = fft_w(j + 15u * h, ts4, sign);
    let b4_0 = cmul(v16, w4_0);
    v16 = v0 - b4_0;
    v0 = v0 + b4_0;
    let b4_1 = cmul(v17, w4_1);
    v17 = v1 - b4_1;
    v1 = v1 + b4_1;
    let b4_2 = cmul(v18, w4_2);
    v18 = v2 - b4_2;
    v2 = v2 + b4_2;
    let b4_3 = cmul(v19, w4_3);
    v19 = v3 - b4_3;
    v3 = v3 + b4_3;
    let b4_4 = cmul(v20, w4_4);
    v20 = v4 - b4_4;
    v4 = v4 + b4_4;
    let b4_5 = cmul(v21, w4_5);
    v21 = v5 - b4_5;
    v5 = v5 + b4_5;
    let b4_6 = cmul(v22, w4_6);
    v22 = v6 - b4_6;
    v6 = v6 + b4_6;
    let b4_7 = cmul(v23, w4_7);
    v23 = v7 - b4_7;
    v7 = v7 + b4_7;
    let b4_8 = cmul(v24, w4_8);
    v24 = v8 - b4_8;
    v8 = v8 + b4_8;
    let b4_9 = cmul(v25, w4_9);
    v25 = v9 - b4_9;
    v9 = v9 + b4_9;
    let b4_10 = cmul(v26, w4_10);
    v26 = v10 - b4_10;
    v10 = v10 + b4_10;
    let b4_11 = cmul(v27, w4_11);
    v27 = v11 - b4_11;
    v11 = v11 + b4_11;
    let b4_12 = cmul(v28, w4_12);
    v28 = v12 - b4_12;
    v12 = v12 + b4_12;
    let b4_13 = cmul(v29, w4_13);
    v29 = v13 - b4_13;
    v13 = v13 + b4_13;
    let b4_14 = cmul(v30, w4_14);
    v30 = v14 - b4_14;
    v14 = v14 + b4_14;
    let b4_15 = cmul(v31, w4_15);
    v31 = v15 - b4_15;
    v15 = v15 + b4_15;
    let line = first + (e >> (log2n - 5u));
    var bv = NEG_INF;
    var bi = 0u;
    if (line < fp.n_lines) {
      let rbase = ((line / nbc) / div * nbc + line % nbc) * 2u * n;
      let pos0 = i0 & (n - 1u);
      so3_take(v0, rbase, pos0, &bv, &bi);
      so3_take(v1, rbase, pos0 + h, &bv, &bi);
      so3_take(v2, rbase, pos0 + 2u * h, &bv, &bi);
      so3_take(v3, rbase, pos0 + 3u * h, &bv, &bi);
      so3_take(v4, rbase, pos0 + 4u * h, &bv, &bi);
      so3_take(v5, rbase, pos0 + 5u * h, &bv, &bi);
      so3_take(v6, rbase, pos0 + 6u * h, &bv, &bi);
      so3_take(v7, rbase, pos0 + 7u * h, &bv, &bi);
      so3_take(v8, rbase, pos0 + 8u * h, &bv, &bi);
      so3_take(v9, rbase, pos0 + 9u * h, &bv, &bi);
      so3_take(v10, rbase, pos0 + 10u * h, &bv, &bi);
      so3_take(v11, rbase, pos0 + 11u * h, &bv, &bi);
      so3_take(v12, rbase, pos0 + 12u * h, &bv, &bi);
      so3_take(v13, rbase, pos0 + 13u * h, &bv, &bi);
      so3_take(v14, rbase, pos0 + 14u * h, &bv, &bi);
      so3_take(v15, rbase, pos0 + 15u * h, &bv, &bi);
      so3_take(v16, rbase, pos0 + 16u * h, &bv, &bi);
      so3_take(v17, rbase, pos0 + 17u * h, &bv, &bi);
      so3_take(v18, rbase, pos0 + 18u * h, &bv, &bi);
      so3_take(v19, rbase, pos0 + 19u * h, &bv, &bi);
      so3_take(v20, rbase, pos0 + 20u * h, &bv, &bi);
      so3_take(v21, rbase, pos0 + 21u * h, &bv, &bi);
      so3_take(v22, rbase, pos0 + 22u * h, &bv, &bi);
      so3_take(v23, rbase, pos0 + 23u * h, &bv, &bi);
      so3_take(v24, rbase, pos0 + 24u * h, &bv, &bi);
      so3_take(v25, rbase, pos0 + 25u * h, &bv, &bi);
      so3_take(v26, rbase, pos0 + 26u * h, &bv, &bi);
      so3_take(v27, rbase, pos0 + 27u * h, &bv, &bi);
      so3_take(v28, rbase, pos0 + 28u * h, &bv, &bi);
      so3_take(v29, rbase, pos0 + 29u * h, &bv, &bi);
      so3_take(v30, rbase, pos0 + 30u * h, &bv, &bi);
      so3_take(v31, rbase, pos0 + 31u * h, &bv, &bi);
    }
    so_seg_v[e] = bv;
    so_seg_i[e] = bi;
  }
}

// The last pass of a_peak's transform when it fuses 4 stages (16 points per
// invocation): the points are scored as they come out of the butterflies
// (so3_take, positions ascending) and each group's first best value and
// alpha index go to so_seg at the group's index.
fn so3_peak_pass16(li: u32, lpw: u32, first: u32, st: u32) {
  let n = fp.n;
  let log2n = fp.log2n;
  let tw_len = fp.tw_len;
  let sign = fp.sign;
  let h = 1u << st;
  let groups = n >> 4u;
  let nbc = so.nb * so.nc;
  let div = max(so.rden_div, 1u);
  for (var e = li; e < lpw * groups; e = e + FFT_WG) {
    let r = e & (groups - 1u);
    let j = r & (h - 1u);
    let i0 = ((e >> (log2n - 4u)) << log2n) + ((r >> st) << (st + 4u)) + j;
    var v0 = fft_mem[i0];
    var v1 = fft_mem[i0 + h];
    var v2 = fft_mem[i0 + 2u * h];
    var v3 = fft_mem[i0 + 3u * h];
    var v4 = fft_mem[i0 + 4u * h];
    var v5 = fft_mem[i0 + 5u * h];
    var v6 = fft_mem[i0 + 6u * h];
    var v7 = fft_mem[i0 + 7u * h];
    var v8 = fft_mem[i0 + 8u * h];
    var v9 = fft_mem[i0 + 9u * h];
    var v10 = fft_mem[i0 + 10u * h];
    var v11 = fft_mem[i0 + 11u * h];
    var v12 = fft_mem[i0 + 12u * h];
    var v13 = fft_mem[i0 + 13u * h];
    var v14 = fft_mem[i0 + 14u * h];
    var v15 = fft_mem[i0 + 15u * h];
    let ts0 = tw_len >> (st + 1u);
    let w0_0 = fft_w(j, ts0, sign);
    let b0_0 = cmul(v1, w0_0);
    v1 = v0 - b0_0;
    v0 = v0 + b0_0;
    let b0_2 = cmul(v3, w0_0);
    v3 = v2 - b0_2;
    v2 = v2 + b0_2;
    let b0_4 = cmul(v5, w0_0);
    v5 = v4 - b0_4;
    v4 = v4 + b0_4;
    let b0_6 = cmul(v7, w0_0);
    v7 = v6 - b0_6;
    v6 = v6 + b0_6;
    let b0_8 = cmul(v9, w0_0);
    v9 = v8 - b0_8;
    v8 = v8 + b0_8;
    let b0_10 = cmul(v11, w0_0);
    v11 = v10 - b0_10;
    v10 = v10 + b0_10;
    let b0_12 = cmul(v13, w0_0);
    v13 = v12 - b0_12;
    v12 = v12 + b0_12;
    let b0_14 = cmul(v15, w0_0);
    v15 = v14 - b0_14;
    v14 = v14 + b0_14;
    let ts1 = tw_len >> (st + 2u);
    let w1_0 = fft_w(j, ts1, sign);
    let w1_1 = fft_w(j + h, ts1, sign);
    let b1_0 = cmul(v2, w1_0);
    v2 = v0 - b1_0;
    v0 = v0 + b1_0;
    let b1_1 = cmul(v3, w1_1);
    v3 = v1 - b1_1;
    v1 = v1 + b1_1;
    let b1_4 = cmul(v6, w1_0);
    v6 = v4 - b1_4;
    v4 = v4 + b1_4;
    let b1_5 = cmul(v7, w1_1);
    v7 = v5 - b1_5;
    v5 = v5 + b1_5;
    let b1_8 = cmul(v10, w1_0);
    v10 = v8 - b1_8;
    v8 = v8 + b1_8;
    let b1_9 = cmul(v11, w1_1);
    v11 = v9 - b1_9;
    v9 = v9 + b1_9;
    let b1_12 = cmul(v14, w1_0);
    v14 = v12 - b1_12;
    v12 = v12 + b1_12;
    let b1_13 = cmul(v15, w1_1);
    v15 = v13 - b1_13;
    v13 = v13 + b1_13;
    let ts2 = tw_len >> (st + 3u);
    let w2_0 = fft_w(j, ts2, sign);
    let w2_1 = fft_w(j + h, ts2, sign);
    let w2_2 = fft_w(j + 2u * h, ts2, sign);
    let w2_3 = fft_w(j + 3u * h, ts2, sign);
    let b2_0 = cmul(v4, w2_0);
    v4 = v0 - b2_0;
    v0 = v0 + b2_0;
    let b2_1 = cmul(v5, w2_1);
    v5 = v1 - b2_1;
    v1 = v1 + b2_1;
    let b2_2 = cmul(v6, w2_2);
    v6 = v2 - b2_2;
    v2 = v2 + b2_2;
    let b2_3 = cmul(v7, w2_3);
    v7 = v3 - b2_3;
    v3 = v3 + b2_3;
    let b2_8 = cmul(v12, w2_0);
    v12 = v8 - b2_8;
    v8 = v8 + b2_8;
    let b2_9 = cmul(v13, w2_1);
    v13 = v9 - b2_9;
    v9 = v9 + b2_9;
    let b2_10 = cmul(v14, w2_2);
    v14 = v10 - b2_10;
    v10 = v10 + b2_10;
    let b2_11 = cmul(v15, w2_3);
    v15 = v11 - b2_11;
    v11 = v11 + b2_11;
    let ts3 = tw_len >> (st + 4u);
    let w3_0 = fft_w(j, ts3, sign);
    let w3_1 = fft_w(j + h, ts3, sign);
    let w3_2 = fft_w(j + 2u * h, ts3, sign);
    let w3_3 = fft_w(j + 3u * h, ts3, sign);
    let w3_4 = fft_w(j + 4u * h, ts3, sign);
    let w3_5 = fft_w(j + 5u * h, ts3, sign);
    let w3_6 = fft_w(j + 6u * h, ts3, sign);
    let w3_7 = fft_w(j + 7u * h, ts3, sign);
    let b3_0 = cmul(v8, w3_0);
    v8 = v0 - b3_0;
    v0 = v0 + b3_0;
    let b3_1 = cmul(v9, w3_1);
    v9 = v1 - b3_1;
    v1 = v1 + b3_1;
    let b3_2 = cmul(v10, w3_2);
    v10 = v2 - b3_2;
    v2 = v2 + b3_2;
    let b3_3 = cmul(v11, w3_3);
    v11 = v3 - b3_3;
    v3 = v3 + b3_3;
    let b3_4 = cmul(v12, w3_4);
    v12 = v4 - b3_4;
    v4 = v4 + b3_4;
    let b3_5 = cmul(v13, w3_5);
    v13 = v5 - b3_5;
    v5 = v5 + b3_5;
    let b3_6 = cmul(v14, w3_6);
    v14 = v6 - b3_6;
    v6 = v6 + b3_6;
    let b3_7 = cmul(v15, w3_7);
    v15 = v7 - b3_7;
    v7 = v7 + b3_7;
    let line = first + (e >> (log2n - 4u));
    var bv = NEG_INF;
    var bi = 0u;
    if (line < fp.n_lines) {
      let rbase = ((line / nbc) / div * nbc + line % nbc) * 2u * n;
      let pos0 = i0 & (n - 1u);
      so3_take(v0, rbase, pos0, &bv, &bi);
      so3_take(v1, rbase, pos0 + h, &bv, &bi);
      so3_take(v2, rbase, pos0 + 2u * h, &bv, &bi);
      so3_take(v3, rbase, pos0 + 3u * h, &bv, &bi);
      so3_take(v4, rbase, pos0 + 4u * h, &bv, &bi);
      so3_take(v5, rbase, pos0 + 5u * h, &bv, &bi);
      so3_take(v6, rbase, pos0 + 6u * h, &bv, &bi);
      so3_take(v7, rbase, pos0 + 7u * h, &bv, &bi);
      so3_take(v8, rbase, pos0 + 8u * h, &bv, &bi);
      so3_take(v9, rbase, pos0 + 9u * h, &bv, &bi);
      so3_take(v10, rbase, pos0 + 10u * h, &bv, &bi);
      so3_take(v11, rbase, pos0 + 11u * h, &bv, &bi);
      so3_take(v12, rbase, pos0 + 12u * h, &bv, &bi);
      so3_take(v13, rbase, pos0 + 13u * h, &bv, &bi);
      so3_take(v14, rbase, pos0 + 14u * h, &bv, &bi);
      so3_take(v15, rbase, pos0 + 15u * h, &bv, &bi);
    }
    so_seg_v[e] = bv;
    so_seg_i[e] = bi;
  }
}

// The last pass of a_peak's transform when it fuses 3 stages (8 points per
// invocation): the points are scored as they come out of the butterflies
// (so3_take, positions ascending) and each group's first best value and
// alpha index go to so_seg at the group's index.
fn so3_peak_pass8(li: u32, lpw: u32, first: u32, st: u32) {
  let n = fp.n;
  let log2n = fp.log2n;
  let tw_len = fp.tw_len;
  let sign = fp.sign;
  let h = 1u << st;
  let groups = n >> 3u;
  let nbc = so.nb * so.nc;
  let div = max(so.rden_div, 1u);
  for (var e = li; e < lpw * groups; e = e + FFT_WG) {
    let r = e & (groups - 1u);
    let j = r & (h - 1u);
    let i0 = ((e >> (log2n - 3u)) << log2n) + ((r >> st) << (st + 3u)) + j;
    var v0 = fft_mem[i0];
    var v1 = fft_mem[i0 + h];
    var v2 = fft_mem[i0 + 2u * h];
    var v3 = fft_mem[i0 + 3u * h];
    var v4 = fft_mem[i0 + 4u * h];
    var v5 = fft_mem[i0 + 5u * h];
    var v6 = fft_mem[i0 + 6u * h];
    var v7 = fft_mem[i0 + 7u * h];
    let ts0 = tw_len >> (st + 1u);
    let w0_0 = fft_w(j, ts0, sign);
    let b0_0 = cmul(v1, w0_0);
    v1 = v0 - b0_0;
    v0 = v0 + b0_0;
    let b0_2 = cmul(v3, w0_0);
    v3 = v2 - b0_2;
    v2 = v2 + b0_2;
    let b0_4 = cmul(v5, w0_0);
    v5 = v4 - b0_4;
    v4 = v4 + b0_4;
    let b0_6 = cmul(v7, w0_0);
    v7 = v6 - b0_6;
    v6 = v6 + b0_6;
    let ts1 = tw_len >> (st + 2u);
    let w1_0 = fft_w(j, ts1, sign);
    let w1_1 = fft_w(j + h, ts1, sign);
    let b1_0 = cmul(v2, w1_0);
    v2 = v0 - b1_0;
    v0 = v0 + b1_0;
    let b1_1 = cmul(v3, w1_1);
    v3 = v1 - b1_1;
    v1 = v1 + b1_1;
    let b1_4 = cmul(v6, w1_0);
    v6 = v4 - b1_4;
    v4 = v4 + b1_4;
    let b1_5 = cmul(v7, w1_1);
    v7 = v5 - b1_5;
    v5 = v5 + b1_5;
    let ts2 = tw_len >> (st + 3u);
    let w2_0 = fft_w(j, ts2, sign);
    let w2_1 = fft_w(j + h, ts2, sign);
    let w2_2 = fft_w(j + 2u * h, ts2, sign);
    let w2_3 = fft_w(j + 3u * h, ts2, sign);
    let b2_0 = cmul(v4, w2_0);
    v4 = v0 - b2_0;
    v0 = v0 + b2_0;
    let b2_1 = cmul(v5, w2_1);
    v5 = v1 - b2_1;
    v1 = v1 + b2_1;
    let b2_2 = cmul(v6, w2_2);
    v6 = v2 - b2_2;
    v2 = v2 + b2_2;
    let b2_3 = cmul(v7, w2_3);
    v7 = v3 - b2_3;
    v3 = v3 + b2_3;
    let line = first + (e >> (log2n - 3u));
    var bv = NEG_INF;
    var bi = 0u;
    if (line < fp.n_lines) {
      let rbase = ((line / nbc) / div * nbc + line % nbc) * 2u * n;
      let pos0 = i0 & (n - 1u);
      so3_take(v0, rbase, pos0, &bv, &bi);
      so3_take(v1, rbase, pos0 + h, &bv, &bi);
      so3_take(v2, rbase, pos0 + 2u * h, &bv, &bi);
      so3_take(v3, rbase, pos0 + 3u * h, &bv, &bi);
      so3_take(v4, rbase, pos0 + 4u * h, &bv, &bi);
      so3_take(v5, rbase, pos0 + 5u * h, &bv, &bi);
      so3_take(v6, rbase, pos0 + 6u * h, &bv, &bi);
      so3_take(v7, rbase, pos0 + 7u * h, &bv, &bi);
    }
    so_seg_v[e] = bv;
    so_seg_i[e] = bi;
  }
}

// The last pass of a_peak's transform when it fuses 2 stages (4 points per
// invocation): the points are scored as they come out of the butterflies
// (so3_take, positions ascending) and each group's first best value and
// alpha index go to so_seg at the group's index.
fn so3_peak_pass4(li: u32, lpw: u32, first: u32, st: u32) {
  let n = fp.n;
  let log2n = fp.log2n;
  let tw_len = fp.tw_len;
  let sign = fp.sign;
  let h = 1u << st;
  let groups = n >> 2u;
  let nbc = so.nb * so.nc;
  let div = max(so.rden_div, 1u);
  for (var e = li; e < lpw * groups; e = e + FFT_WG) {
    let r = e & (groups - 1u);
    let j = r & (h - 1u);
    let i0 = ((e >> (log2n - 2u)) << log2n) + ((r >> st) << (st + 2u)) + j;
    var v0 = fft_mem[i0];
    var v1 = fft_mem[i0 + h];
    var v2 = fft_mem[i0 + 2u * h];
    var v3 = fft_mem[i0 + 3u * h];
    let ts0 = tw_len >> (st + 1u);
    let w0_0 = fft_w(j, ts0, sign);
    let b0_0 = cmul(v1, w0_0);
    v1 = v0 - b0_0;
    v0 = v0 + b0_0;
    let b0_2 = cmul(v3, w0_0);
    v3 = v2 - b0_2;
    v2 = v2 + b0_2;
    let ts1 = tw_len >> (st + 2u);
    let w1_0 = fft_w(j, ts1, sign);
    let w1_1 = fft_w(j + h, ts1, sign);
    let b1_0 = cmul(v2, w1_0);
    v2 = v0 - b1_0;
    v0 = v0 + b1_0;
    let b1_1 = cmul(v3, w1_1);
    v3 = v1 - b1_1;
    v1 = v1 + b1_1;
    let line = first + (e >> (log2n - 2u));
    var bv = NEG_INF;
    var bi = 0u;
    if (line < fp.n_lines) {
      let rbase = ((line / nbc) / div * nbc + line % nbc) * 2u * n;
      let pos0 = i0 & (n - 1u);
      so3_take(v0, rbase, pos0, &bv, &bi);
      so3_take(v1, rbase, pos0 + h, &bv, &bi);
      so3_take(v2, rbase, pos0 + 2u * h, &bv, &bi);
      so3_take(v3, rbase, pos0 + 3u * h, &bv, &bi);
    }
    so_seg_v[e] = bv;
    so_seg_i[e] = bi;
  }
}

// The last pass of a_peak's transform when it fuses 1 stage (2 points per
// invocation): the points are scored as they come out of the butterflies
// (so3_take, positions ascending) and each group's first best value and
// alpha index go to so_seg at the group's index.
fn so3_peak_pass2(li: u32, lpw: u32, first: u32, st: u32) {
  let n = fp.n;
  let log2n = fp.log2n;
  let tw_len = fp.tw_len;
  let sign = fp.sign;
  let h = 1u << st;
  let groups = n >> 1u;
  let nbc = so.nb * so.nc;
  let div = max(so.rden_div, 1u);
  for (var e = li; e < lpw * groups; e = e + FFT_WG) {
    let r = e & (groups - 1u);
    let j = r & (h - 1u);
    let i0 = ((e >> (log2n - 1u)) << log2n) + ((r >> st) << (st + 1u)) + j;
    var v0 = fft_mem[i0];
    var v1 = fft_mem[i0 + h];
    let ts0 = tw_len >> (st + 1u);
    let w0_0 = fft_w(j, ts0, sign);
    let b0_0 = cmul(v1, w0_0);
    v1 = v0 - b0_0;
    v0 = v0 + b0_0;
    let line = first + (e >> (log2n - 1u));
    var bv = NEG_INF;
    var bi = 0u;
    if (line < fp.n_lines) {
      let rbase = ((line / nbc) / div * nbc + line % nbc) * 2u * n;
      let pos0 = i0 & (n - 1u);
      so3_take(v0, rbase, pos0, &bv, &bi);
      so3_take(v1, rbase, pos0 + h, &bv, &bi);
    }
    so_seg_v[e] = bv;
    so_seg_i[e] = bi;
  }
}


// The 32 points of a line that one invocation of a_peak's register paths
// transforms.
struct So3Points32 {
  v0: vec2<f32>,
  v1: vec2<f32>,
  v2: vec2<f32>,
  v3: vec2<f32>,
  v4: vec2<f32>,
  v5: vec2<f32>,
  v6: vec2<f32>,
  v7: vec2<f32>,
  v8: vec2<f32>,
  v9: vec2<f32>,
  v10: vec2<f32>,
  v11: vec2<f32>,
  v12: vec2<f32>,
  v13: vec2<f32>,
  v14: vec2<f32>,
  v15: vec2<f32>,
  v16: vec2<f32>,
  v17: vec2<f32>,
  v18: vec2<f32>,
  v19: vec2<f32>,
  v20: vec2<f32>,
  v21: vec2<f32>,
  v22: vec2<f32>,
  v23: vec2<f32>,
  v24: vec2<f32>,
  v25: vec2<f32>,
  v26: vec2<f32>,
  v27: vec2<f32>,
  v28: vec2<f32>,
  v29: vec2<f32>,
  v30: vec2<f32>,
  v31: vec2<f32>,
}

// The first five radix-2 stages of a_peak's register paths over their 32
// points, in the bit-reversed order they are loaded in; the twiddles of these
// stages are the same for every line length.
fn so3_bfly32(z: So3Points32) -> So3Points32 {
  var v0 = z.v0;
  var v1 = z.v1;
  var v2 = z.v2;
  var v3 = z.v3;
  var v4 = z.v4;
  var v5 = z.v5;
  var v6 = z.v6;
  var v7 = z.v7;
  var v8 = z.v8;
  var v9 = z.v9;
  var v10 = z.v10;
  var v11 = z.v11;
  var v12 = z.v12;
  var v13 = z.v13;
  var v14 = z.v14;
  var v15 = z.v15;
  var v16 = z.v16;
  var v17 = z.v17;
  var v18 = z.v18;
  var v19 = z.v19;
  var v20 = z.v20;
  var v21 = z.v21;
  var v22 = z.v22;
  var v23 = z.v23;
  var v24 = z.v24;
  var v25 = z.v25;
  var v26 = z.v26;
  var v27 = z.v27;
  var v28 = z.v28;
  var v29 = z.v29;
  var v30 = z.v30;
  var v31 = z.v31;
  let b0_0 = cmul(v1, vec2<f32>(1.0, -0.0));
  v1 = v0 - b0_0;
  v0 = v0 + b0_0;
  let b0_2 = cmul(v3, vec2<f32>(1.0, -0.0));
  v3 = v2 - b0_2;
  v2 = v2 + b0_2;
  let b0_4 = cmul(v5, vec2<f32>(1.0, -0.0));
  v5 = v4 - b0_4;
  v4 = v4 + b0_4;
  let b0_6 = cmul(v7, vec2<f32>(1.0, -0.0));
  v7 = v6 - b0_6;
  v6 = v6 + b0_6;
  let b0_8 = cmul(v9, vec2<f32>(1.0, -0.0));
  v9 = v8 - b0_8;
  v8 = v8 + b0_8;
  let b0_10 = cmul(v11, vec2<f32>(1.0, -0.0));
  v11 = v10 - b0_10;
  v10 = v10 + b0_10;
  let b0_12 = cmul(v13, vec2<f32>(1.0, -0.0));
  v13 = v12 - b0_12;
  v12 = v12 + b0_12;
  let b0_14 = cmul(v15, vec2<f32>(1.0, -0.0));
  v15 = v14 - b0_14;
  v14 = v14 + b0_14;
  let b0_16 = cmul(v17, vec2<f32>(1.0, -0.0));
  v17 = v16 - b0_16;
  v16 = v16 + b0_16;
  let b0_18 = cmul(v19, vec2<f32>(1.0, -0.0));
  v19 = v18 - b0_18;
  v18 = v18 + b0_18;
  let b0_20 = cmul(v21, vec2<f32>(1.0, -0.0));
  v21 = v20 - b0_20;
  v20 = v20 + b0_20;
  let b0_22 = cmul(v23, vec2<f32>(1.0, -0.0));
  v23 = v22 - b0_22;
  v22 = v22 + b0_22;
  let b0_24 = cmul(v25, vec2<f32>(1.0, -0.0));
  v25 = v24 - b0_24;
  v24 = v24 + b0_24;
  let b0_26 = cmul(v27, vec2<f32>(1.0, -0.0));
  v27 = v26 - b0_26;
  v26 = v26 + b0_26;
  let b0_28 = cmul(v29, vec2<f32>(1.0, -0.0));
  v29 = v28 - b0_28;
  v28 = v28 + b0_28;
  let b0_30 = cmul(v31, vec2<f32>(1.0, -0.0));
  v31 = v30 - b0_30;
  v30 = v30 + b0_30;
  let b1_0 = cmul(v2, vec2<f32>(1.0, -0.0));
  v2 = v0 - b1_0;
  v0 = v0 + b1_0;
  let b1_1 = cmul(v3, vec2<f32>(6.123234262925839e-17, -1.0));
  v3 = v1 - b1_1;
  v1 = v1 + b1_1;
  let b1_4 = cmul(v6, vec2<f32>(1.0, -0.0));
  v6 = v4 - b1_4;
  v4 = v4 + b1_4;
  let b1_5 = cmul(v7, vec2<f32>(6.123234262925839e-17, -1.0));
  v7 = v5 - b1_5;
  v5 = v5 + b1_5;
  let b1_8 = cmul(v10, vec2<f32>(1.0, -0.0));
  v10 = v8 - b1_8;
  v8 = v8 + b1_8;
  let b1_9 = cmul(v11, vec2<f32>(6.123234262925839e-17, -1.0));
  v11 = v9 - b1_9;
  v9 = v9 + b1_9;
  let b1_12 = cmul(v14, vec2<f32>(1.0, -0.0));
  v14 = v12 - b1_12;
  v12 = v12 + b1_12;
  let b1_13 = cmul(v15, vec2<f32>(6.123234262925839e-17, -1.0));
  v15 = v13 - b1_13;
  v13 = v13 + b1_13;
  let b1_16 = cmul(v18, vec2<f32>(1.0, -0.0));
  v18 = v16 - b1_16;
  v16 = v16 + b1_16;
  let b1_17 = cmul(v19, vec2<f32>(6.123234262925839e-17, -1.0));
  v19 = v17 - b1_17;
  v17 = v17 + b1_17;
  let b1_20 = cmul(v22, vec2<f32>(1.0, -0.0));
  v22 = v20 - b1_20;
  v20 = v20 + b1_20;
  let b1_21 = cmul(v23, vec2<f32>(6.123234262925839e-17, -1.0));
  v23 = v21 - b1_21;
  v21 = v21 + b1_21;
  let b1_24 = cmul(v26, vec2<f32>(1.0, -0.0));
  v26 = v24 - b1_24;
  v24 = v24 + b1_24;
  let b1_25 = cmul(v27, vec2<f32>(6.123234262925839e-17, -1.0));
  v27 = v25 - b1_25;
  v25 = v25 + b1_25;
  let b1_28 = cmul(v30, vec2<f32>(1.0, -0.0));
  v30 = v28 - b1_28;
  v28 = v28 + b1_28;
  let b1_29 = cmul(v31, vec2<f32>(6.123234262925839e-17, -1.0));
  v31 = v29 - b1_29;
  v29 = v29 + b1_29;
  let b2_0 = cmul(v4, vec2<f32>(1.0, -0.0));
  v4 = v0 - b2_0;
  v0 = v0 + b2_0;
  let b2_1 = cmul(v5, vec2<f32>(0.7071067690849304, -0.7071067690849304));
  v5 = v1 - b2_1;
  v1 = v1 + b2_1;
  let b2_2 = cmul(v6, vec2<f32>(6.123234262925839e-17, -1.0));
  v6 = v2 - b2_2;
  v2 = v2 + b2_2;
  let b2_3 = cmul(v7, vec2<f32>(-0.7071067690849304, -0.7071067690849304));
  v7 = v3 - b2_3;
  v3 = v3 + b2_3;
  let b2_8 = cmul(v12, vec2<f32>(1.0, -0.0));
  v12 = v8 - b2_8;
  v8 = v8 + b2_8;
  let b2_9 = cmul(v13, vec2<f32>(0.7071067690849304, -0.7071067690849304));
  v13 = v9 - b2_9;
  v9 = v9 + b2_9;
  let b2_10 = cmul(v14, vec2<f32>(6.123234262925839e-17, -1.0));
  v14 = v10 - b2_10;
  v10 = v10 + b2_10;
  let b2_11 = cmul(v15, vec2<f32>(-0.7071067690849304, -0.7071067690849304));
  v15 = v11 - b2_11;
  v11 = v11 + b2_11;
  let b2_16 = cmul(v20, vec2<f32>(1.0, -0.0));
  v20 = v16 - b2_16;
  v16 = v16 + b2_16;
  let b2_17 = cmul(v21, vec2<f32>(0.7071067690849304, -0.7071067690849304));
  v21 = v17 - b2_17;
  v17 = v17 + b2_17;
  let b2_18 = cmul(v22, vec2<f32>(6.123234262925839e-17, -1.0));
  v22 = v18 - b2_18;
  v18 = v18 + b2_18;
  let b2_19 = cmul(v23, vec2<f32>(-0.7071067690849304, -0.7071067690849304));
  v23 = v19 - b2_19;
  v19 = v19 + b2_19;
  let b2_24 = cmul(v28, vec2<f32>(1.0, -0.0));
  v28 = v24 - b2_24;
  v24 = v24 + b2_24;
  let b2_25 = cmul(v29, vec2<f32>(0.7071067690849304, -0.7071067690849304));
  v29 = v25 - b2_25;
  v25 = v25 + b2_25;
  let b2_26 = cmul(v30, vec2<f32>(6.123234262925839e-17, -1.0));
  v30 = v26 - b2_26;
  v26 = v26 + b2_26;
  let b2_27 = cmul(v31, vec2<f32>(-0.7071067690849304, -0.7071067690849304));
  v31 = v27 - b2_27;
  v27 = v27 + b2_27;
  let b3_0 = cmul(v8, vec2<f32>(1.0, -0.0));
  v8 = v0 - b3_0;
  v0 = v0 + b3_0;
  let b3_1 = cmul(v9, vec2<f32>(0.9238795042037964, -0.3826834261417389));
  v9 = v1 - b3_1;
  v1 = v1 + b3_1;
  let b3_2 = cmul(v10, vec2<f32>(0.7071067690849304, -0.7071067690849304));
  v10 = v2 - b3_2;
  v2 = v2 + b3_2;
  let b3_3 = cmul(v11, vec2<f32>(0.3826834261417389, -0.9238795042037964));
  v11 = v3 - b3_3;
  v3 = v3 + b3_3;
  let b3_4 = cmul(v12, vec2<f32>(6.123234262925839e-17, -1.0));
  v12 = v4 - b3_4;
  v4 = v4 + b3_4;
  let b3_5 = cmul(v13, vec2<f32>(-0.3826834261417389, -0.9238795042037964));
  v13 = v5 - b3_5;
  v5 = v5 + b3_5;
  let b3_6 = cmul(v14, vec2<f32>(-0.7071067690849304, -0.7071067690849304));
  v14 = v6 - b3_6;
  v6 = v6 + b3_6;
  let b3_7 = cmul(v15, vec2<f32>(-0.9238795042037964, -0.3826834261417389));
  v15 = v7 - b3_7;
  v7 = v7 + b3_7;
  let b3_16 = cmul(v24, vec2<f32>(1.0, -0.0));
  v24 = v16 - b3_16;
  v16 = v16 + b3_16;
  let b3_17 = cmul(v25, vec2<f32>(0.9238795042037964, -0.3826834261417389));
  v25 = v17 - b3_17;
  v17 = v17 + b3_17;
  let b3_18 = cmul(v26, vec2<f32>(0.7071067690849304, -0.7071067690849304));
  v26 = v18 - b3_18;
  v18 = v18 + b3_18;
  let b3_19 = cmul(v27, vec2<f32>(0.3826834261417389, -0.9238795042037964));
  v27 = v19 - b3_19;
  v19 = v19 + b3_19;
  let b3_20 = cmul(v28, vec2<f32>(6.123234262925839e-17, -1.0));
  v28 = v20 - b3_20;
  v20 = v20 + b3_20;
  let b3_21 = cmul(v29, vec2<f32>(-0.3826834261417389, -0.9238795042037964));
  v29 = v21 - b3_21;
  v21 = v21 + b3_21;
  let b3_22 = cmul(v30, vec2<f32>(-0.7071067690849304, -0.7071067690849304));
  v30 = v22 - b3_22;
  v22 = v22 + b3_22;
  let b3_23 = cmul(v31, vec2<f32>(-0.9238795042037964, -0.3826834261417389));
  v31 = v23 - b3_23;
  v23 = v23 + b3_23;
  let b4_0 = cmul(v16, vec2<f32>(1.0, -0.0));
  v16 = v0 - b4_0;
  v0 = v0 + b4_0;
  let b4_1 = cmul(v17, vec2<f32>(0.9807852506637573, -0.19509032368659973));
  v17 = v1 - b4_1;
  v1 = v1 + b4_1;
  let b4_2 = cmul(v18, vec2<f32>(0.9238795042037964, -0.3826834261417389));
  v18 = v2 - b4_2;
  v2 = v2 + b4_2;
  let b4_3 = cmul(v19, vec2<f32>(0.8314695954322815, -0.5555702447891235));
  v19 = v3 - b4_3;
  v3 = v3 + b4_3;
  let b4_4 = cmul(v20, vec2<f32>(0.7071067690849304, -0.7071067690849304));
  v20 = v4 - b4_4;
  v4 = v4 + b4_4;
  let b4_5 = cmul(v21, vec2<f32>(0.5555702447891235, -0.8314695954322815));
  v21 = v5 - b4_5;
  v5 = v5 + b4_5;
  let b4_6 = cmul(v22, vec2<f32>(0.3826834261417389, -0.9238795042037964));
  v22 = v6 - b4_6;
  v6 = v6 + b4_6;
  let b4_7 = cmul(v23, vec2<f32>(0.19509032368659973, -0.9807852506637573));
  v23 = v7 - b4_7;
  v7 = v7 + b4_7;
  let b4_8 = cmul(v24, vec2<f32>(6.123234262925839e-17, -1.0));
  v24 = v8 - b4_8;
  v8 = v8 + b4_8;
  let b4_9 = cmul(v25, vec2<f32>(-0.19509032368659973, -0.9807852506637573));
  v25 = v9 - b4_9;
  v9 = v9 + b4_9;
  let b4_10 = cmul(v26, vec2<f32>(-0.3826834261417389, -0.9238795042037964));
  v26 = v10 - b4_10;
  v10 = v10 + b4_10;
  let b4_11 = cmul(v27, vec2<f32>(-0.5555702447891235, -0.8314695954322815));
  v27 = v11 - b4_11;
  v11 = v11 + b4_11;
  let b4_12 = cmul(v28, vec2<f32>(-0.7071067690849304, -0.7071067690849304));
  v28 = v12 - b4_12;
  v12 = v12 + b4_12;
  let b4_13 = cmul(v29, vec2<f32>(-0.8314695954322815, -0.5555702447891235));
  v29 = v13 - b4_13;
  v13 = v13 + b4_13;
  let b4_14 = cmul(v30, vec2<f32>(-0.9238795042037964, -0.3826834261417389));
  v30 = v14 - b4_14;
  v14 = v14 + b4_14;
  let b4_15 = cmul(v31, vec2<f32>(-0.9807852506637573, -0.19509032368659973));
  v31 = v15 - b4_15;
  v15 = v15 + b4_15;
  return So3Points32(v0, v1, v2, v3, v4, v5, v6, v7, v8, v9, v10, v11, v12, v13, v14, v15,
                     v16, v17, v18, v19, v20, v21, v22, v23, v24, v25, v26, v27, v28, v29, v30, v31);
}

// a_peak for lines of 32 points: one invocation per line, the whole
// transform in registers with the twiddles as constants.
fn so3_peak_line32(wid: vec3<u32>, li: u32) {
  let lpw = FFT_WG;
  let off = li;
  let rk = 0u;
  let line = (wid.y * fp.grid_x + wid.x) * lpw + off;
  let lc = min(line, fp.n_lines - 1u);
  let L = so.bw;
  let nc = so.nc;
  let base = (lc / nc) * L * nc + lc % nc;
  var x0 = vec2<f32>(0.0, 0.0);
  if (0u < L) {
    x0 = so_spec[base + (0u) * nc];
  }
  var x1 = vec2<f32>(0.0, 0.0);
  if (1u < L) {
    x1 = so_spec[base + (1u) * nc];
  }
  var x2 = vec2<f32>(0.0, 0.0);
  if (2u < L) {
    x2 = so_spec[base + (2u) * nc];
  }
  var x3 = vec2<f32>(0.0, 0.0);
  if (3u < L) {
    x3 = so_spec[base + (3u) * nc];
  }
  var x4 = vec2<f32>(0.0, 0.0);
  if (4u < L) {
    x4 = so_spec[base + (4u) * nc];
  }
  var x5 = vec2<f32>(0.0, 0.0);
  if (5u < L) {
    x5 = so_spec[base + (5u) * nc];
  }
  var x6 = vec2<f32>(0.0, 0.0);
  if (6u < L) {
    x6 = so_spec[base + (6u) * nc];
  }
  var x7 = vec2<f32>(0.0, 0.0);
  if (7u < L) {
    x7 = so_spec[base + (7u) * nc];
  }
  var x8 = vec2<f32>(0.0, 0.0);
  if (8u < L) {
    x8 = so_spec[base + (8u) * nc];
  }
  var x9 = vec2<f32>(0.0, 0.0);
  if (9u < L) {
    x9 = so_spec[base + (9u) * nc];
  }
  var x10 = vec2<f32>(0.0, 0.0);
  if (10u < L) {
    x10 = so_spec[base + (10u) * nc];
  }
  var x11 = vec2<f32>(0.0, 0.0);
  if (11u < L) {
    x11 = so_spec[base + (11u) * nc];
  }
  var x12 = vec2<f32>(0.0, 0.0);
  if (12u < L) {
    x12 = so_spec[base + (12u) * nc];
  }
  var x13 = vec2<f32>(0.0, 0.0);
  if (13u < L) {
    x13 = so_spec[base + (13u) * nc];
  }
  var x14 = vec2<f32>(0.0, 0.0);
  if (14u < L) {
    x14 = so_spec[base + (14u) * nc];
  }
  var x15 = vec2<f32>(0.0, 0.0);
  if (15u < L) {
    x15 = so_spec[base + (15u) * nc];
  }
  var x16 = vec2<f32>(0.0, 0.0);
  if (16u < L) {
    x16 = so_spec[base + (16u) * nc];
  }
  var x17 = vec2<f32>(0.0, 0.0);
  if (17u < L) {
    x17 = so_spec[base + (17u) * nc];
  }
  var x18 = vec2<f32>(0.0, 0.0);
  if (18u < L) {
    x18 = so_spec[base + (18u) * nc];
  }
  var x19 = vec2<f32>(0.0, 0.0);
  if (19u < L) {
    x19 = so_spec[base + (19u) * nc];
  }
  var x20 = vec2<f32>(0.0, 0.0);
  if (20u < L) {
    x20 = so_spec[base + (20u) * nc];
  }
  var x21 = vec2<f32>(0.0, 0.0);
  if (21u < L) {
    x21 = so_spec[base + (21u) * nc];
  }
  var x22 = vec2<f32>(0.0, 0.0);
  if (22u < L) {
    x22 = so_spec[base + (22u) * nc];
  }
  var x23 = vec2<f32>(0.0, 0.0);
  if (23u < L) {
    x23 = so_spec[base + (23u) * nc];
  }
  var x24 = vec2<f32>(0.0, 0.0);
  if (24u < L) {
    x24 = so_spec[base + (24u) * nc];
  }
  var x25 = vec2<f32>(0.0, 0.0);
  if (25u < L) {
    x25 = so_spec[base + (25u) * nc];
  }
  var x26 = vec2<f32>(0.0, 0.0);
  if (26u < L) {
    x26 = so_spec[base + (26u) * nc];
  }
  var x27 = vec2<f32>(0.0, 0.0);
  if (27u < L) {
    x27 = so_spec[base + (27u) * nc];
  }
  var x28 = vec2<f32>(0.0, 0.0);
  if (28u < L) {
    x28 = so_spec[base + (28u) * nc];
  }
  var x29 = vec2<f32>(0.0, 0.0);
  if (29u < L) {
    x29 = so_spec[base + (29u) * nc];
  }
  var x30 = vec2<f32>(0.0, 0.0);
  if (30u < L) {
    x30 = so_spec[base + (30u) * nc];
  }
  var x31 = vec2<f32>(0.0, 0.0);
  if (31u < L) {
    x31 = so_spec[base + (31u) * nc];
  }
  let y0 = vec2<f32>(0.0, 0.0);
  var y1 = x31;
  y1.y = -y1.y;
  var y2 = x30;
  y2.y = -y2.y;
  var y3 = x29;
  y3.y = -y3.y;
  var y4 = x28;
  y4.y = -y4.y;
  var y5 = x27;
  y5.y = -y5.y;
  var y6 = x26;
  y6.y = -y6.y;
  var y7 = x25;
  y7.y = -y7.y;
  var y8 = x24;
  y8.y = -y8.y;
  var y9 = x23;
  y9.y = -y9.y;
  var y10 = x22;
  y10.y = -y10.y;
  var y11 = x21;
  y11.y = -y11.y;
  var y12 = x20;
  y12.y = -y12.y;
  var y13 = x19;
  y13.y = -y13.y;
  var y14 = x18;
  y14.y = -y14.y;
  var y15 = x17;
  y15.y = -y15.y;
  var y16 = x16;
  y16.y = -y16.y;
  var y17 = x15;
  y17.y = -y17.y;
  var y18 = x14;
  y18.y = -y18.y;
  var y19 = x13;
  y19.y = -y19.y;
  var y20 = x12;
  y20.y = -y20.y;
  var y21 = x11;
  y21.y = -y21.y;
  var y22 = x10;
  y22.y = -y22.y;
  var y23 = x9;
  y23.y = -y23.y;
  var y24 = x8;
  y24.y = -y24.y;
  var y25 = x7;
  y25.y = -y25.y;
  var y26 = x6;
  y26.y = -y26.y;
  var y27 = x5;
  y27.y = -y27.y;
  var y28 = x4;
  y28.y = -y28.y;
  var y29 = x3;
  y29.y = -y29.y;
  var y30 = x2;
  y30.y = -y30.y;
  var y31 = x1;
  y31.y = -y31.y;
  x0.y = 0.0;
  let d0 = cmul(vec2<f32>(1.0, -0.0), x0 - y0);
  var v0 = x0 + y0 + vec2<f32>(-d0.y, d0.x);
  let d1 = cmul(vec2<f32>(6.123234262925839e-17, -1.0), x16 - y16);
  var v1 = x16 + y16 + vec2<f32>(-d1.y, d1.x);
  let d2 = cmul(vec2<f32>(0.7071067690849304, -0.7071067690849304), x8 - y8);
  var v2 = x8 + y8 + vec2<f32>(-d2.y, d2.x);
  let d3 = cmul(vec2<f32>(-0.7071067690849304, -0.7071067690849304), x24 - y24);
  var v3 = x24 + y24 + vec2<f32>(-d3.y, d3.x);
  let d4 = cmul(vec2<f32>(0.9238795042037964, -0.3826834261417389), x4 - y4);
  var v4 = x4 + y4 + vec2<f32>(-d4.y, d4.x);
  let d5 = cmul(vec2<f32>(-0.3826834261417389, -0.9238795042037964), x20 - y20);
  var v5 = x20 + y20 + vec2<f32>(-d5.y, d5.x);
  let d6 = cmul(vec2<f32>(0.3826834261417389, -0.9238795042037964), x12 - y12);
  var v6 = x12 + y12 + vec2<f32>(-d6.y, d6.x);
  let d7 = cmul(vec2<f32>(-0.9238795042037964, -0.3826834261417389), x28 - y28);
  var v7 = x28 + y28 + vec2<f32>(-d7.y, d7.x);
  let d8 = cmul(vec2<f32>(0.9807852506637573, -0.19509032368659973), x2 - y2);
  var v8 = x2 + y2 + vec2<f32>(-d8.y, d8.x);
  let d9 = cmul(vec2<f32>(-0.19509032368659973, -0.9807852506637573), x18 - y18);
  var v9 = x18 + y18 + vec2<f32>(-d9.y, d9.x);
  let d10 = cmul(vec2<f32>(0.5555702447891235, -0.8314695954322815), x10 - y10);
  var v10 = x10 + y10 + vec2<f32>(-d10.y, d10.x);
  let d11 = cmul(vec2<f32>(-0.8314695954322815, -0.5555702447891235), x26 - y26);
  var v11 = x26 + y26 + vec2<f32>(-d11.y, d11.x);
  let d12 = cmul(vec2<f32>(0.8314695954322815, -0.5555702447891235), x6 - y6);
  var v12 = x6 + y6 + vec2<f32>(-d12.y, d12.x);
  let d13 = cmul(vec2<f32>(-0.5555702447891235, -0.8314695954322815), x22 - y22);
  var v13 = x22 + y22 + vec2<f32>(-d13.y, d13.x);
  let d14 = cmul(vec2<f32>(0.19509032368659973, -0.9807852506637573), x14 - y14);
  var v14 = x14 + y14 + vec2<f32>(-d14.y, d14.x);
  let d15 = cmul(vec2<f32>(-0.9807852506637573, -0.19509032368659973), x30 - y30);
  var v15 = x30 + y30 + vec2<f32>(-d15.y, d15.x);
  let d16 = cmul(vec2<f32>(0.9951847195625305, -0.0980171412229538), x1 - y1);
  var v16 = x1 + y1 + vec2<f32>(-d16.y, d16.x);
  let d17 = cmul(vec2<f32>(-0.0980171412229538, -0.9951847195625305), x17 - y17);
  var v17 = x17 + y17 + vec2<f32>(-d17.y, d17.x);
  let d18 = cmul(vec2<f32>(0.6343932747840881, -0.7730104327201843), x9 - y9);
  var v18 = x9 + y9 + vec2<f32>(-d18.y, d18.x);
  let d19 = cmul(vec2<f32>(-0.7730104327201843, -0.6343932747840881), x25 - y25);
  var v19 = x25 + y25 + vec2<f32>(-d19.y, d19.x);
  let d20 = cmul(vec2<f32>(0.8819212913513184, -0.4713967442512512), x5 - y5);
  var v20 = x5 + y5 + vec2<f32>(-d20.y, d20.x);
  let d21 = cmul(vec2<f32>(-0.4713967442512512, -0.8819212913513184), x21 - y21);
  var v21 = x21 + y21 + vec2<f32>(-d21.y, d21.x);
  let d22 = cmul(vec2<f32>(0.290284663438797, -0.9569403529167175), x13 - y13);
  var v22 = x13 + y13 + vec2<f32>(-d22.y, d22.x);
  let d23 = cmul(vec2<f32>(-0.9569403529167175, -0.290284663438797), x29 - y29);
  var v23 = x29 + y29 + vec2<f32>(-d23.y, d23.x);
  let d24 = cmul(vec2<f32>(0.9569403529167175, -0.290284663438797), x3 - y3);
  var v24 = x3 + y3 + vec2<f32>(-d24.y, d24.x);
  let d25 = cmul(vec2<f32>(-0.290284663438797, -0.9569403529167175), x19 - y19);
  var v25 = x19 + y19 + vec2<f32>(-d25.y, d25.x);
  let d26 = cmul(vec2<f32>(0.4713967442512512, -0.8819212913513184), x11 - y11);
  var v26 = x11 + y11 + vec2<f32>(-d26.y, d26.x);
  let d27 = cmul(vec2<f32>(-0.8819212913513184, -0.4713967442512512), x27 - y27);
  var v27 = x27 + y27 + vec2<f32>(-d27.y, d27.x);
  let d28 = cmul(vec2<f32>(0.7730104327201843, -0.6343932747840881), x7 - y7);
  var v28 = x7 + y7 + vec2<f32>(-d28.y, d28.x);
  let d29 = cmul(vec2<f32>(-0.6343932747840881, -0.7730104327201843), x23 - y23);
  var v29 = x23 + y23 + vec2<f32>(-d29.y, d29.x);
  let d30 = cmul(vec2<f32>(0.0980171412229538, -0.9951847195625305), x15 - y15);
  var v30 = x15 + y15 + vec2<f32>(-d30.y, d30.x);
  let d31 = cmul(vec2<f32>(-0.9951847195625305, -0.0980171412229538), x31 - y31);
  var v31 = x31 + y31 + vec2<f32>(-d31.y, d31.x);
  let z = so3_bfly32(So3Points32(v0, v1, v2, v3, v4, v5, v6, v7, v8, v9, v10, v11, v12, v13, v14, v15,
                                  v16, v17, v18, v19, v20, v21, v22, v23, v24, v25, v26, v27, v28, v29, v30, v31));
  v0 = z.v0;
  v1 = z.v1;
  v2 = z.v2;
  v3 = z.v3;
  v4 = z.v4;
  v5 = z.v5;
  v6 = z.v6;
  v7 = z.v7;
  v8 = z.v8;
  v9 = z.v9;
  v10 = z.v10;
  v11 = z.v11;
  v12 = z.v12;
  v13 = z.v13;
  v14 = z.v14;
  v15 = z.v15;
  v16 = z.v16;
  v17 = z.v17;
  v18 = z.v18;
  v19 = z.v19;
  v20 = z.v20;
  v21 = z.v21;
  v22 = z.v22;
  v23 = z.v23;
  v24 = z.v24;
  v25 = z.v25;
  v26 = z.v26;
  v27 = z.v27;
  v28 = z.v28;
  v29 = z.v29;
  v30 = z.v30;
  v31 = z.v31;
  let nbc = so.nb * nc;
  let rbase = ((lc / nbc) / max(so.rden_div, 1u) * nbc + lc % nbc) * 64u;
  var bv = NEG_INF;
  var bi = 0u;
  let r0 = so_rden[(rbase + 0u) / 4u];
  so3_take4(v0, v1, r0, 0u, &bv, &bi);
  let r2 = so_rden[(rbase + 4u) / 4u];
  so3_take4(v2, v3, r2, 4u, &bv, &bi);
  let r4 = so_rden[(rbase + 8u) / 4u];
  so3_take4(v4, v5, r4, 8u, &bv, &bi);
  let r6 = so_rden[(rbase + 12u) / 4u];
  so3_take4(v6, v7, r6, 12u, &bv, &bi);
  let r8 = so_rden[(rbase + 16u) / 4u];
  so3_take4(v8, v9, r8, 16u, &bv, &bi);
  let r10 = so_rden[(rbase + 20u) / 4u];
  so3_take4(v10, v11, r10, 20u, &bv, &bi);
  let r12 = so_rden[(rbase + 24u) / 4u];
  so3_take4(v12, v13, r12, 24u, &bv, &bi);
  let r14 = so_rden[(rbase + 28u) / 4u];
  so3_take4(v14, v15, r14, 28u, &bv, &bi);
  let r16 = so_rden[(rbase + 32u) / 4u];
  so3_take4(v16, v17, r16, 32u, &bv, &bi);
  let r18 = so_rden[(rbase + 36u) / 4u];
  so3_take4(v18, v19, r18, 36u, &bv, &bi);
  let r20 = so_rden[(rbase + 40u) / 4u];
  so3_take4(v20, v21, r20, 40u, &bv, &bi);
  let r22 = so_rden[(rbase + 44u) / 4u];
  so3_take4(v22, v23, r22, 44u, &bv, &bi);
  let r24 = so_rden[(rbase + 48u) / 4u];
  so3_take4(v24, v25, r24, 48u, &bv, &bi);
  let r26 = so_rden[(rbase + 52u) / 4u];
  so3_take4(v26, v27, r26, 52u, &bv, &bi);
  let r28 = so_rden[(rbase + 56u) / 4u];
  so3_take4(v28, v29, r28, 56u, &bv, &bi);
  let r30 = so_rden[(rbase + 60u) / 4u];
  so3_take4(v30, v31, r30, 60u, &bv, &bi);
  if (line < fp.n_lines) {
    so_cand_v[line] = bv;
    so_cand_i[line] = (line % nbc) * 64u + bi;
  }
}

// a_peak for lines of 64 points: one invocation per line, the whole
// transform in registers with the twiddles as constants (so3_bfly32 on each
// half, then the last stage), so nothing goes through workgroup memory; the
// values are scored in ascending alpha order, keeping the first largest.
fn so3_peak_line64(wid: vec3<u32>, li: u32) {
  let line = (wid.y * fp.grid_x + wid.x) * FFT_WG + li;
  let lc = min(line, fp.n_lines - 1u);
  let L = so.bw;
  let nc = so.nc;
  let base = (lc / nc) * L * nc + lc % nc;
  var x0 = vec2<f32>(0.0, 0.0);
  if (0u < L) {
    x0 = so_spec[base + 0u * nc];
  }
  var x1 = vec2<f32>(0.0, 0.0);
  if (1u < L) {
    x1 = so_spec[base + 1u * nc];
  }
  var x2 = vec2<f32>(0.0, 0.0);
  if (2u < L) {
    x2 = so_spec[base + 2u * nc];
  }
  var x3 = vec2<f32>(0.0, 0.0);
  if (3u < L) {
    x3 = so_spec[base + 3u * nc];
  }
  var x4 = vec2<f32>(0.0, 0.0);
  if (4u < L) {
    x4 = so_spec[base + 4u * nc];
  }
  var x5 = vec2<f32>(0.0, 0.0);
  if (5u < L) {
    x5 = so_spec[base + 5u * nc];
  }
  var x6 = vec2<f32>(0.0, 0.0);
  if (6u < L) {
    x6 = so_spec[base + 6u * nc];
  }
  var x7 = vec2<f32>(0.0, 0.0);
  if (7u < L) {
    x7 = so_spec[base + 7u * nc];
  }
  var x8 = vec2<f32>(0.0, 0.0);
  if (8u < L) {
    x8 = so_spec[base + 8u * nc];
  }
  var x9 = vec2<f32>(0.0, 0.0);
  if (9u < L) {
    x9 = so_spec[base + 9u * nc];
  }
  var x10 = vec2<f32>(0.0, 0.0);
  if (10u < L) {
    x10 = so_spec[base + 10u * nc];
  }
  var x11 = vec2<f32>(0.0, 0.0);
  if (11u < L) {
    x11 = so_spec[base + 11u * nc];
  }
  var x12 = vec2<f32>(0.0, 0.0);
  if (12u < L) {
    x12 = so_spec[base + 12u * nc];
  }
  var x13 = vec2<f32>(0.0, 0.0);
  if (13u < L) {
    x13 = so_spec[base + 13u * nc];
  }
  var x14 = vec2<f32>(0.0, 0.0);
  if (14u < L) {
    x14 = so_spec[base + 14u * nc];
  }
  var x15 = vec2<f32>(0.0, 0.0);
  if (15u < L) {
    x15 = so_spec[base + 15u * nc];
  }
  var x16 = vec2<f32>(0.0, 0.0);
  if (16u < L) {
    x16 = so_spec[base + 16u * nc];
  }
  var x17 = vec2<f32>(0.0, 0.0);
  if (17u < L) {
    x17 = so_spec[base + 17u * nc];
  }
  var x18 = vec2<f32>(0.0, 0.0);
  if (18u < L) {
    x18 = so_spec[base + 18u * nc];
  }
  var x19 = vec2<f32>(0.0, 0.0);
  if (19u < L) {
    x19 = so_spec[base + 19u * nc];
  }
  var x20 = vec2<f32>(0.0, 0.0);
  if (20u < L) {
    x20 = so_spec[base + 20u * nc];
  }
  var x21 = vec2<f32>(0.0, 0.0);
  if (21u < L) {
    x21 = so_spec[base + 21u * nc];
  }
  var x22 = vec2<f32>(0.0, 0.0);
  if (22u < L) {
    x22 = so_spec[base + 22u * nc];
  }
  var x23 = vec2<f32>(0.0, 0.0);
  if (23u < L) {
    x23 = so_spec[base + 23u * nc];
  }
  var x24 = vec2<f32>(0.0, 0.0);
  if (24u < L) {
    x24 = so_spec[base + 24u * nc];
  }
  var x25 = vec2<f32>(0.0, 0.0);
  if (25u < L) {
    x25 = so_spec[base + 25u * nc];
  }
  var x26 = vec2<f32>(0.0, 0.0);
  if (26u < L) {
    x26 = so_spec[base + 26u * nc];
  }
  var x27 = vec2<f32>(0.0, 0.0);
  if (27u < L) {
    x27 = so_spec[base + 27u * nc];
  }
  var x28 = vec2<f32>(0.0, 0.0);
  if (28u < L) {
    x28 = so_spec[base + 28u * nc];
  }
  var x29 = vec2<f32>(0.0, 0.0);
  if (29u < L) {
    x29 = so_spec[base + 29u * nc];
  }
  var x30 = vec2<f32>(0.0, 0.0);
  if (30u < L) {
    x30 = so_spec[base + 30u * nc];
  }
  var x31 = vec2<f32>(0.0, 0.0);
  if (31u < L) {
    x31 = so_spec[base + 31u * nc];
  }
  var x32 = vec2<f32>(0.0, 0.0);
  if (32u < L) {
    x32 = so_spec[base + 32u * nc];
  }
  var x33 = vec2<f32>(0.0, 0.0);
  if (33u < L) {
    x33 = so_spec[base + 33u * nc];
  }
  var x34 = vec2<f32>(0.0, 0.0);
  if (34u < L) {
    x34 = so_spec[base + 34u * nc];
  }
  var x35 = vec2<f32>(0.0, 0.0);
  if (35u < L) {
    x35 = so_spec[base + 35u * nc];
  }
  var x36 = vec2<f32>(0.0, 0.0);
  if (36u < L) {
    x36 = so_spec[base + 36u * nc];
  }
  var x37 = vec2<f32>(0.0, 0.0);
  if (37u < L) {
    x37 = so_spec[base + 37u * nc];
  }
  var x38 = vec2<f32>(0.0, 0.0);
  if (38u < L) {
    x38 = so_spec[base + 38u * nc];
  }
  var x39 = vec2<f32>(0.0, 0.0);
  if (39u < L) {
    x39 = so_spec[base + 39u * nc];
  }
  var x40 = vec2<f32>(0.0, 0.0);
  if (40u < L) {
    x40 = so_spec[base + 40u * nc];
  }
  var x41 = vec2<f32>(0.0, 0.0);
  if (41u < L) {
    x41 = so_spec[base + 41u * nc];
  }
  var x42 = vec2<f32>(0.0, 0.0);
  if (42u < L) {
    x42 = so_spec[base + 42u * nc];
  }
  var x43 = vec2<f32>(0.0, 0.0);
  if (43u < L) {
    x43 = so_spec[base + 43u * nc];
  }
  var x44 = vec2<f32>(0.0, 0.0);
  if (44u < L) {
    x44 = so_spec[base + 44u * nc];
  }
  var x45 = vec2<f32>(0.0, 0.0);
  if (45u < L) {
    x45 = so_spec[base + 45u * nc];
  }
  var x46 = vec2<f32>(0.0, 0.0);
  if (46u < L) {
    x46 = so_spec[base + 46u * nc];
  }
  var x47 = vec2<f32>(0.0, 0.0);
  if (47u < L) {
    x47 = so_spec[base + 47u * nc];
  }
  var x48 = vec2<f32>(0.0, 0.0);
  if (48u < L) {
    x48 = so_spec[base + 48u * nc];
  }
  var x49 = vec2<f32>(0.0, 0.0);
  if (49u < L) {
    x49 = so_spec[base + 49u * nc];
  }
  var x50 = vec2<f32>(0.0, 0.0);
  if (50u < L) {
    x50 = so_spec[base + 50u * nc];
  }
  var x51 = vec2<f32>(0.0, 0.0);
  if (51u < L) {
    x51 = so_spec[base + 51u * nc];
  }
  var x52 = vec2<f32>(0.0, 0.0);
  if (52u < L) {
    x52 = so_spec[base + 52u * nc];
  }
  var x53 = vec2<f32>(0.0, 0.0);
  if (53u < L) {
    x53 = so_spec[base + 53u * nc];
  }
  var x54 = vec2<f32>(0.0, 0.0);
  if (54u < L) {
    x54 = so_spec[base + 54u * nc];
  }
  var x55 = vec2<f32>(0.0, 0.0);
  if (55u < L) {
    x55 = so_spec[base + 55u * nc];
  }
  var x56 = vec2<f32>(0.0, 0.0);
  if (56u < L) {
    x56 = so_spec[base + 56u * nc];
  }
  var x57 = vec2<f32>(0.0, 0.0);
  if (57u < L) {
    x57 = so_spec[base + 57u * nc];
  }
  var x58 = vec2<f32>(0.0, 0.0);
  if (58u < L) {
    x58 = so_spec[base + 58u * nc];
  }
  var x59 = vec2<f32>(0.0, 0.0);
  if (59u < L) {
    x59 = so_spec[base + 59u * nc];
  }
  var x60 = vec2<f32>(0.0, 0.0);
  if (60u < L) {
    x60 = so_spec[base + 60u * nc];
  }
  var x61 = vec2<f32>(0.0, 0.0);
  if (61u < L) {
    x61 = so_spec[base + 61u * nc];
  }
  var x62 = vec2<f32>(0.0, 0.0);
  if (62u < L) {
    x62 = so_spec[base + 62u * nc];
  }
  var x63 = vec2<f32>(0.0, 0.0);
  if (63u < L) {
    x63 = so_spec[base + 63u * nc];
  }
  x0.y = 0.0;
  let y0 = vec2<f32>(0.0, 0.0);
  let d0 = cmul(vec2<f32>(1.0, -0.0), x0 - y0);
  var v0 = x0 + y0 + vec2<f32>(-d0.y, d0.x);
  let y32 = vec2<f32>(x32.x, -x32.y);
  let d1 = cmul(vec2<f32>(6.123234262925839e-17, -1.0), x32 - y32);
  var v1 = x32 + y32 + vec2<f32>(-d1.y, d1.x);
  let y16 = vec2<f32>(x48.x, -x48.y);
  let d2 = cmul(vec2<f32>(0.7071067690849304, -0.7071067690849304), x16 - y16);
  var v2 = x16 + y16 + vec2<f32>(-d2.y, d2.x);
  let y48 = vec2<f32>(x16.x, -x16.y);
  let d3 = cmul(vec2<f32>(-0.7071067690849304, -0.7071067690849304), x48 - y48);
  var v3 = x48 + y48 + vec2<f32>(-d3.y, d3.x);
  let y8 = vec2<f32>(x56.x, -x56.y);
  let d4 = cmul(vec2<f32>(0.9238795042037964, -0.3826834261417389), x8 - y8);
  var v4 = x8 + y8 + vec2<f32>(-d4.y, d4.x);
  let y40 = vec2<f32>(x24.x, -x24.y);
  let d5 = cmul(vec2<f32>(-0.3826834261417389, -0.9238795042037964), x40 - y40);
  var v5 = x40 + y40 + vec2<f32>(-d5.y, d5.x);
  let y24 = vec2<f32>(x40.x, -x40.y);
  let d6 = cmul(vec2<f32>(0.3826834261417389, -0.9238795042037964), x24 - y24);
  var v6 = x24 + y24 + vec2<f32>(-d6.y, d6.x);
  let y56 = vec2<f32>(x8.x, -x8.y);
  let d7 = cmul(vec2<f32>(-0.9238795042037964, -0.3826834261417389), x56 - y56);
  var v7 = x56 + y56 + vec2<f32>(-d7.y, d7.x);
  let y4 = vec2<f32>(x60.x, -x60.y);
  let d8 = cmul(vec2<f32>(0.9807852506637573, -0.19509032368659973), x4 - y4);
  var v8 = x4 + y4 + vec2<f32>(-d8.y, d8.x);
  let y36 = vec2<f32>(x28.x, -x28.y);
  let d9 = cmul(vec2<f32>(-0.19509032368659973, -0.9807852506637573), x36 - y36);
  var v9 = x36 + y36 + vec2<f32>(-d9.y, d9.x);
  let y20 = vec2<f32>(x44.x, -x44.y);
  let d10 = cmul(vec2<f32>(0.5555702447891235, -0.8314695954322815), x20 - y20);
  var v10 = x20 + y20 + vec2<f32>(-d10.y, d10.x);
  let y52 = vec2<f32>(x12.x, -x12.y);
  let d11 = cmul(vec2<f32>(-0.8314695954322815, -0.5555702447891235), x52 - y52);
  var v11 = x52 + y52 + vec2<f32>(-d11.y, d11.x);
  let y12 = vec2<f32>(x52.x, -x52.y);
  let d12 = cmul(vec2<f32>(0.8314695954322815, -0.5555702447891235), x12 - y12);
  var v12 = x12 + y12 + vec2<f32>(-d12.y, d12.x);
  let y44 = vec2<f32>(x20.x, -x20.y);
  let d13 = cmul(vec2<f32>(-0.5555702447891235, -0.8314695954322815), x44 - y44);
  var v13 = x44 + y44 + vec2<f32>(-d13.y, d13.x);
  let y28 = vec2<f32>(x36.x, -x36.y);
  let d14 = cmul(vec2<f32>(0.19509032368659973, -0.9807852506637573), x28 - y28);
  var v14 = x28 + y28 + vec2<f32>(-d14.y, d14.x);
  let y60 = vec2<f32>(x4.x, -x4.y);
  let d15 = cmul(vec2<f32>(-0.9807852506637573, -0.19509032368659973), x60 - y60);
  var v15 = x60 + y60 + vec2<f32>(-d15.y, d15.x);
  let y2 = vec2<f32>(x62.x, -x62.y);
  let d16 = cmul(vec2<f32>(0.9951847195625305, -0.0980171412229538), x2 - y2);
  var v16 = x2 + y2 + vec2<f32>(-d16.y, d16.x);
  let y34 = vec2<f32>(x30.x, -x30.y);
  let d17 = cmul(vec2<f32>(-0.0980171412229538, -0.9951847195625305), x34 - y34);
  var v17 = x34 + y34 + vec2<f32>(-d17.y, d17.x);
  let y18 = vec2<f32>(x46.x, -x46.y);
  let d18 = cmul(vec2<f32>(0.6343932747840881, -0.7730104327201843), x18 - y18);
  var v18 = x18 + y18 + vec2<f32>(-d18.y, d18.x);
  let y50 = vec2<f32>(x14.x, -x14.y);
  let d19 = cmul(vec2<f32>(-0.7730104327201843, -0.6343932747840881), x50 - y50);
  var v19 = x50 + y50 + vec2<f32>(-d19.y, d19.x);
  let y10 = vec2<f32>(x54.x, -x54.y);
  let d20 = cmul(vec2<f32>(0.8819212913513184, -0.4713967442512512), x10 - y10);
  var v20 = x10 + y10 + vec2<f32>(-d20.y, d20.x);
  let y42 = vec2<f32>(x22.x, -x22.y);
  let d21 = cmul(vec2<f32>(-0.4713967442512512, -0.8819212913513184), x42 - y42);
  var v21 = x42 + y42 + vec2<f32>(-d21.y, d21.x);
  let y26 = vec2<f32>(x38.x, -x38.y);
  let d22 = cmul(vec2<f32>(0.290284663438797, -0.9569403529167175), x26 - y26);
  var v22 = x26 + y26 + vec2<f32>(-d22.y, d22.x);
  let y58 = vec2<f32>(x6.x, -x6.y);
  let d23 = cmul(vec2<f32>(-0.9569403529167175, -0.290284663438797), x58 - y58);
  var v23 = x58 + y58 + vec2<f32>(-d23.y, d23.x);
  let y6 = vec2<f32>(x58.x, -x58.y);
  let d24 = cmul(vec2<f32>(0.9569403529167175, -0.290284663438797), x6 - y6);
  var v24 = x6 + y6 + vec2<f32>(-d24.y, d24.x);
  let y38 = vec2<f32>(x26.x, -x26.y);
  let d25 = cmul(vec2<f32>(-0.290284663438797, -0.9569403529167175), x38 - y38);
  var v25 = x38 + y38 + vec2<f32>(-d25.y, d25.x);
  let y22 = vec2<f32>(x42.x, -x42.y);
  let d26 = cmul(vec2<f32>(0.4713967442512512, -0.8819212913513184), x22 - y22);
  var v26 = x22 + y22 + vec2<f32>(-d26.y, d26.x);
  let y54 = vec2<f32>(x10.x, -x10.y);
  let d27 = cmul(vec2<f32>(-0.8819212913513184, -0.4713967442512512), x54 - y54);
  var v27 = x54 + y54 + vec2<f32>(-d27.y, d27.x);
  let y14 = vec2<f32>(x50.x, -x50.y);
  let d28 = cmul(vec2<f32>(0.7730104327201843, -0.6343932747840881), x14 - y14);
  var v28 = x14 + y14 + vec2<f32>(-d28.y, d28.x);
  let y46 = vec2<f32>(x18.x, -x18.y);
  let d29 = cmul(vec2<f32>(-0.6343932747840881, -0.7730104327201843), x46 - y46);
  var v29 = x46 + y46 + vec2<f32>(-d29.y, d29.x);
  let y30 = vec2<f32>(x34.x, -x34.y);
  let d30 = cmul(vec2<f32>(0.0980171412229538, -0.9951847195625305), x30 - y30);
  var v30 = x30 + y30 + vec2<f32>(-d30.y, d30.x);
  let y62 = vec2<f32>(x2.x, -x2.y);
  let d31 = cmul(vec2<f32>(-0.9951847195625305, -0.0980171412229538), x62 - y62);
  var v31 = x62 + y62 + vec2<f32>(-d31.y, d31.x);
  let y1 = vec2<f32>(x63.x, -x63.y);
  let d32 = cmul(vec2<f32>(0.9987954497337341, -0.049067676067352295), x1 - y1);
  var v32 = x1 + y1 + vec2<f32>(-d32.y, d32.x);
  let y33 = vec2<f32>(x31.x, -x31.y);
  let d33 = cmul(vec2<f32>(-0.049067676067352295, -0.9987954497337341), x33 - y33);
  var v33 = x33 + y33 + vec2<f32>(-d33.y, d33.x);
  let y17 = vec2<f32>(x47.x, -x47.y);
  let d34 = cmul(vec2<f32>(0.6715589761734009, -0.7409511208534241), x17 - y17);
  var v34 = x17 + y17 + vec2<f32>(-d34.y, d34.x);
  let y49 = vec2<f32>(x15.x, -x15.y);
  let d35 = cmul(vec2<f32>(-0.7409511208534241, -0.6715589761734009), x49 - y49);
  var v35 = x49 + y49 + vec2<f32>(-d35.y, d35.x);
  let y9 = vec2<f32>(x55.x, -x55.y);
  let d36 = cmul(vec2<f32>(0.903989315032959, -0.4275550842285156), x9 - y9);
  var v36 = x9 + y9 + vec2<f32>(-d36.y, d36.x);
  let y41 = vec2<f32>(x23.x, -x23.y);
  let d37 = cmul(vec2<f32>(-0.4275550842285156, -0.903989315032959), x41 - y41);
  var v37 = x41 + y41 + vec2<f32>(-d37.y, d37.x);
  let y25 = vec2<f32>(x39.x, -x39.y);
  let d38 = cmul(vec2<f32>(0.3368898630142212, -0.9415440559387207), x25 - y25);
  var v38 = x25 + y25 + vec2<f32>(-d38.y, d38.x);
  let y57 = vec2<f32>(x7.x, -x7.y);
  let d39 = cmul(vec2<f32>(-0.9415440559387207, -0.3368898630142212), x57 - y57);
  var v39 = x57 + y57 + vec2<f32>(-d39.y, d39.x);
  let y5 = vec2<f32>(x59.x, -x59.y);
  let d40 = cmul(vec2<f32>(0.9700312614440918, -0.24298018217086792), x5 - y5);
  var v40 = x5 + y5 + vec2<f32>(-d40.y, d40.x);
  let y37 = vec2<f32>(x27.x, -x27.y);
  let d41 = cmul(vec2<f32>(-0.24298018217086792, -0.9700312614440918), x37 - y37);
  var v41 = x37 + y37 + vec2<f32>(-d41.y, d41.x);
  let y21 = vec2<f32>(x43.x, -x43.y);
  let d42 = cmul(vec2<f32>(0.5141027569770813, -0.8577286005020142), x21 - y21);
  var v42 = x21 + y21 + vec2<f32>(-d42.y, d42.x);
  let y53 = vec2<f32>(x11.x, -x11.y);
  let d43 = cmul(vec2<f32>(-0.8577286005020142, -0.5141027569770813), x53 - y53);
  var v43 = x53 + y53 + vec2<f32>(-d43.y, d43.x);
  let y13 = vec2<f32>(x51.x, -x51.y);
  let d44 = cmul(vec2<f32>(0.803207516670227, -0.5956993103027344), x13 - y13);
  var v44 = x13 + y13 + vec2<f32>(-d44.y, d44.x);
  let y45 = vec2<f32>(x19.x, -x19.y);
  let d45 = cmul(vec2<f32>(-0.5956993103027344, -0.803207516670227), x45 - y45);
  var v45 = x45 + y45 + vec2<f32>(-d45.y, d45.x);
  let y29 = vec2<f32>(x35.x, -x35.y);
  let d46 = cmul(vec2<f32>(0.1467304676771164, -0.9891765117645264), x29 - y29);
  var v46 = x29 + y29 + vec2<f32>(-d46.y, d46.x);
  let y61 = vec2<f32>(x3.x, -x3.y);
  let d47 = cmul(vec2<f32>(-0.9891765117645264, -0.1467304676771164), x61 - y61);
  var v47 = x61 + y61 + vec2<f32>(-d47.y, d47.x);
  let y3 = vec2<f32>(x61.x, -x61.y);
  let d48 = cmul(vec2<f32>(0.9891765117645264, -0.1467304676771164), x3 - y3);
  var v48 = x3 + y3 + vec2<f32>(-d48.y, d48.x);
  let y35 = vec2<f32>(x29.x, -x29.y);
  let d49 = cmul(vec2<f32>(-0.1467304676771164, -0.9891765117645264), x35 - y35);
  var v49 = x35 + y35 + vec2<f32>(-d49.y, d49.x);
  let y19 = vec2<f32>(x45.x, -x45.y);
  let d50 = cmul(vec2<f32>(0.5956993103027344, -0.803207516670227), x19 - y19);
  var v50 = x19 + y19 + vec2<f32>(-d50.y, d50.x);
  let y51 = vec2<f32>(x13.x, -x13.y);
  let d51 = cmul(vec2<f32>(-0.803207516670227, -0.5956993103027344), x51 - y51);
  var v51 = x51 + y51 + vec2<f32>(-d51.y, d51.x);
  let y11 = vec2<f32>(x53.x, -x53.y);
  let d52 = cmul(vec2<f32>(0.8577286005020142, -0.5141027569770813), x11 - y11);
  var v52 = x11 + y11 + vec2<f32>(-d52.y, d52.x);
  let y43 = vec2<f32>(x21.x, -x21.y);
  let d53 = cmul(vec2<f32>(-0.5141027569770813, -0.8577286005020142), x43 - y43);
  var v53 = x43 + y43 + vec2<f32>(-d53.y, d53.x);
  let y27 = vec2<f32>(x37.x, -x37.y);
  let d54 = cmul(vec2<f32>(0.24298018217086792, -0.9700312614440918), x27 - y27);
  var v54 = x27 + y27 + vec2<f32>(-d54.y, d54.x);
  let y59 = vec2<f32>(x5.x, -x5.y);
  let d55 = cmul(vec2<f32>(-0.9700312614440918, -0.24298018217086792), x59 - y59);
  var v55 = x59 + y59 + vec2<f32>(-d55.y, d55.x);
  let y7 = vec2<f32>(x57.x, -x57.y);
  let d56 = cmul(vec2<f32>(0.9415440559387207, -0.3368898630142212), x7 - y7);
  var v56 = x7 + y7 + vec2<f32>(-d56.y, d56.x);
  let y39 = vec2<f32>(x25.x, -x25.y);
  let d57 = cmul(vec2<f32>(-0.3368898630142212, -0.9415440559387207), x39 - y39);
  var v57 = x39 + y39 + vec2<f32>(-d57.y, d57.x);
  let y23 = vec2<f32>(x41.x, -x41.y);
  let d58 = cmul(vec2<f32>(0.4275550842285156, -0.903989315032959), x23 - y23);
  var v58 = x23 + y23 + vec2<f32>(-d58.y, d58.x);
  let y55 = vec2<f32>(x9.x, -x9.y);
  let d59 = cmul(vec2<f32>(-0.903989315032959, -0.4275550842285156), x55 - y55);
  var v59 = x55 + y55 + vec2<f32>(-d59.y, d59.x);
  let y15 = vec2<f32>(x49.x, -x49.y);
  let d60 = cmul(vec2<f32>(0.7409511208534241, -0.6715589761734009), x15 - y15);
  var v60 = x15 + y15 + vec2<f32>(-d60.y, d60.x);
  let y47 = vec2<f32>(x17.x, -x17.y);
  let d61 = cmul(vec2<f32>(-0.6715589761734009, -0.7409511208534241), x47 - y47);
  var v61 = x47 + y47 + vec2<f32>(-d61.y, d61.x);
  let y31 = vec2<f32>(x33.x, -x33.y);
  let d62 = cmul(vec2<f32>(0.049067676067352295, -0.9987954497337341), x31 - y31);
  var v62 = x31 + y31 + vec2<f32>(-d62.y, d62.x);
  let y63 = vec2<f32>(x1.x, -x1.y);
  let d63 = cmul(vec2<f32>(-0.9987954497337341, -0.049067676067352295), x63 - y63);
  var v63 = x63 + y63 + vec2<f32>(-d63.y, d63.x);
  let z0 = so3_bfly32(So3Points32(v0, v1, v2, v3, v4, v5, v6, v7, v8, v9, v10, v11, v12, v13, v14, v15, v16, v17, v18, v19, v20, v21, v22, v23, v24, v25, v26, v27, v28, v29, v30, v31));
  let z1 = so3_bfly32(So3Points32(v32, v33, v34, v35, v36, v37, v38, v39, v40, v41, v42, v43, v44, v45, v46, v47, v48, v49, v50, v51, v52, v53, v54, v55, v56, v57, v58, v59, v60, v61, v62, v63));
  var a0 = z0.v0;
  var a1 = z0.v1;
  var a2 = z0.v2;
  var a3 = z0.v3;
  var a4 = z0.v4;
  var a5 = z0.v5;
  var a6 = z0.v6;
  var a7 = z0.v7;
  var a8 = z0.v8;
  var a9 = z0.v9;
  var a10 = z0.v10;
  var a11 = z0.v11;
  var a12 = z0.v12;
  var a13 = z0.v13;
  var a14 = z0.v14;
  var a15 = z0.v15;
  var a16 = z0.v16;
  var a17 = z0.v17;
  var a18 = z0.v18;
  var a19 = z0.v19;
  var a20 = z0.v20;
  var a21 = z0.v21;
  var a22 = z0.v22;
  var a23 = z0.v23;
  var a24 = z0.v24;
  var a25 = z0.v25;
  var a26 = z0.v26;
  var a27 = z0.v27;
  var a28 = z0.v28;
  var a29 = z0.v29;
  var a30 = z0.v30;
  var a31 = z0.v31;
  var a32 = z1.v0;
  var a33 = z1.v1;
  var a34 = z1.v2;
  var a35 = z1.v3;
  var a36 = z1.v4;
  var a37 = z1.v5;
  var a38 = z1.v6;
  var a39 = z1.v7;
  var a40 = z1.v8;
  var a41 = z1.v9;
  var a42 = z1.v10;
  var a43 = z1.v11;
  var a44 = z1.v12;
  var a45 = z1.v13;
  var a46 = z1.v14;
  var a47 = z1.v15;
  var a48 = z1.v16;
  var a49 = z1.v17;
  var a50 = z1.v18;
  var a51 = z1.v19;
  var a52 = z1.v20;
  var a53 = z1.v21;
  var a54 = z1.v22;
  var a55 = z1.v23;
  var a56 = z1.v24;
  var a57 = z1.v25;
  var a58 = z1.v26;
  var a59 = z1.v27;
  var a60 = z1.v28;
  var a61 = z1.v29;
  var a62 = z1.v30;
  var a63 = z1.v31;
  let c5_32 = cmul(a32, vec2<f32>(1.0, -0.0));
  a32 = a0 - c5_32;
  a0 = a0 + c5_32;
  let c5_33 = cmul(a33, vec2<f32>(0.9951847195625305, -0.0980171412229538));
  a33 = a1 - c5_33;
  a1 = a1 + c5_33;
  let c5_34 = cmul(a34, vec2<f32>(0.9807852506637573, -0.19509032368659973));
  a34 = a2 - c5_34;
  a2 = a2 + c5_34;
  let c5_35 = cmul(a35, vec2<f32>(0.9569403529167175, -0.290284663438797));
  a35 = a3 - c5_35;
  a3 = a3 + c5_35;
  let c5_36 = cmul(a36, vec2<f32>(0.9238795042037964, -0.3826834261417389));
  a36 = a4 - c5_36;
  a4 = a4 + c5_36;
  let c5_37 = cmul(a37, vec2<f32>(0.8819212913513184, -0.4713967442512512));
  a37 = a5 - c5_37;
  a5 = a5 + c5_37;
  let c5_38 = cmul(a38, vec2<f32>(0.8314695954322815, -0.5555702447891235));
  a38 = a6 - c5_38;
  a6 = a6 + c5_38;
  let c5_39 = cmul(a39, vec2<f32>(0.7730104327201843, -0.6343932747840881));
  a39 = a7 - c5_39;
  a7 = a7 + c5_39;
  let c5_40 = cmul(a40, vec2<f32>(0.7071067690849304, -0.7071067690849304));
  a40 = a8 - c5_40;
  a8 = a8 + c5_40;
  let c5_41 = cmul(a41, vec2<f32>(0.6343932747840881, -0.7730104327201843));
  a41 = a9 - c5_41;
  a9 = a9 + c5_41;
  let c5_42 = cmul(a42, vec2<f32>(0.5555702447891235, -0.8314695954322815));
  a42 = a10 - c5_42;
  a10 = a10 + c5_42;
  let c5_43 = cmul(a43, vec2<f32>(0.4713967442512512, -0.8819212913513184));
  a43 = a11 - c5_43;
  a11 = a11 + c5_43;
  let c5_44 = cmul(a44, vec2<f32>(0.3826834261417389, -0.9238795042037964));
  a44 = a12 - c5_44;
  a12 = a12 + c5_44;
  let c5_45 = cmul(a45, vec2<f32>(0.290284663438797, -0.9569403529167175));
  a45 = a13 - c5_45;
  a13 = a13 + c5_45;
  let c5_46 = cmul(a46, vec2<f32>(0.19509032368659973, -0.9807852506637573));
  a46 = a14 - c5_46;
  a14 = a14 + c5_46;
  let c5_47 = cmul(a47, vec2<f32>(0.0980171412229538, -0.9951847195625305));
  a47 = a15 - c5_47;
  a15 = a15 + c5_47;
  let c5_48 = cmul(a48, vec2<f32>(6.123234262925839e-17, -1.0));
  a48 = a16 - c5_48;
  a16 = a16 + c5_48;
  let c5_49 = cmul(a49, vec2<f32>(-0.0980171412229538, -0.9951847195625305));
  a49 = a17 - c5_49;
  a17 = a17 + c5_49;
  let c5_50 = cmul(a50, vec2<f32>(-0.19509032368659973, -0.9807852506637573));
  a50 = a18 - c5_50;
  a18 = a18 + c5_50;
  let c5_51 = cmul(a51, vec2<f32>(-0.290284663438797, -0.9569403529167175));
  a51 = a19 - c5_51;
  a19 = a19 + c5_51;
  let c5_52 = cmul(a52, vec2<f32>(-0.3826834261417389, -0.9238795042037964));
  a52 = a20 - c5_52;
  a20 = a20 + c5_52;
  let c5_53 = cmul(a53, vec2<f32>(-0.4713967442512512, -0.8819212913513184));
  a53 = a21 - c5_53;
  a21 = a21 + c5_53;
  let c5_54 = cmul(a54, vec2<f32>(-0.5555702447891235, -0.8314695954322815));
  a54 = a22 - c5_54;
  a22 = a22 + c5_54;
  let c5_55 = cmul(a55, vec2<f32>(-0.6343932747840881, -0.7730104327201843));
  a55 = a23 - c5_55;
  a23 = a23 + c5_55;
  let c5_56 = cmul(a56, vec2<f32>(-0.7071067690849304, -0.7071067690849304));
  a56 = a24 - c5_56;
  a24 = a24 + c5_56;
  let c5_57 = cmul(a57, vec2<f32>(-0.7730104327201843, -0.6343932747840881));
  a57 = a25 - c5_57;
  a25 = a25 + c5_57;
  let c5_58 = cmul(a58, vec2<f32>(-0.8314695954322815, -0.5555702447891235));
  a58 = a26 - c5_58;
  a26 = a26 + c5_58;
  let c5_59 = cmul(a59, vec2<f32>(-0.8819212913513184, -0.4713967442512512));
  a59 = a27 - c5_59;
  a27 = a27 + c5_59;
  let c5_60 = cmul(a60, vec2<f32>(-0.9238795042037964, -0.3826834261417389));
  a60 = a28 - c5_60;
  a28 = a28 + c5_60;
  let c5_61 = cmul(a61, vec2<f32>(-0.9569403529167175, -0.290284663438797));
  a61 = a29 - c5_61;
  a29 = a29 + c5_61;
  let c5_62 = cmul(a62, vec2<f32>(-0.9807852506637573, -0.19509032368659973));
  a62 = a30 - c5_62;
  a30 = a30 + c5_62;
  let c5_63 = cmul(a63, vec2<f32>(-0.9951847195625305, -0.0980171412229538));
  a63 = a31 - c5_63;
  a31 = a31 + c5_63;
  let nbc = so.nb * nc;
  let rq = ((lc / nbc) / max(so.rden_div, 1u) * nbc + lc % nbc) * 32u;
  var bv = NEG_INF;
  var bi = 0u;
  so3_take4(a0, a1, so_rden[rq + 0u], 0u, &bv, &bi);
  so3_take4(a2, a3, so_rden[rq + 1u], 4u, &bv, &bi);
  so3_take4(a4, a5, so_rden[rq + 2u], 8u, &bv, &bi);
  so3_take4(a6, a7, so_rden[rq + 3u], 12u, &bv, &bi);
  so3_take4(a8, a9, so_rden[rq + 4u], 16u, &bv, &bi);
  so3_take4(a10, a11, so_rden[rq + 5u], 20u, &bv, &bi);
  so3_take4(a12, a13, so_rden[rq + 6u], 24u, &bv, &bi);
  so3_take4(a14, a15, so_rden[rq + 7u], 28u, &bv, &bi);
  so3_take4(a16, a17, so_rden[rq + 8u], 32u, &bv, &bi);
  so3_take4(a18, a19, so_rden[rq + 9u], 36u, &bv, &bi);
  so3_take4(a20, a21, so_rden[rq + 10u], 40u, &bv, &bi);
  so3_take4(a22, a23, so_rden[rq + 11u], 44u, &bv, &bi);
  so3_take4(a24, a25, so_rden[rq + 12u], 48u, &bv, &bi);
  so3_take4(a26, a27, so_rden[rq + 13u], 52u, &bv, &bi);
  so3_take4(a28, a29, so_rden[rq + 14u], 56u, &bv, &bi);
  so3_take4(a30, a31, so_rden[rq + 15u], 60u, &bv, &bi);
  so3_take4(a32, a33, so_rden[rq + 16u], 64u, &bv, &bi);
  so3_take4(a34, a35, so_rden[rq + 17u], 68u, &bv, &bi);
  so3_take4(a36, a37, so_rden[rq + 18u], 72u, &bv, &bi);
  so3_take4(a38, a39, so_rden[rq + 19u], 76u, &bv, &bi);
  so3_take4(a40, a41, so_rden[rq + 20u], 80u, &bv, &bi);
  so3_take4(a42, a43, so_rden[rq + 21u], 84u, &bv, &bi);
  so3_take4(a44, a45, so_rden[rq + 22u], 88u, &bv, &bi);
  so3_take4(a46, a47, so_rden[rq + 23u], 92u, &bv, &bi);
  so3_take4(a48, a49, so_rden[rq + 24u], 96u, &bv, &bi);
  so3_take4(a50, a51, so_rden[rq + 25u], 100u, &bv, &bi);
  so3_take4(a52, a53, so_rden[rq + 26u], 104u, &bv, &bi);
  so3_take4(a54, a55, so_rden[rq + 27u], 108u, &bv, &bi);
  so3_take4(a56, a57, so_rden[rq + 28u], 112u, &bv, &bi);
  so3_take4(a58, a59, so_rden[rq + 29u], 116u, &bv, &bi);
  so3_take4(a60, a61, so_rden[rq + 30u], 120u, &bv, &bi);
  so3_take4(a62, a63, so_rden[rq + 31u], 124u, &bv, &bi);
  if (line < fp.n_lines) {
    so_cand_v[line] = bv;
    so_cand_i[line] = (line % nbc) * 128u + bi;
  }
}

// Takes alpha indices ia and ia + 1 of point z, scored by the reciprocal
// denominators r, when strictly larger than the best so far.
fn so3_take2(z: vec2<f32>, r: vec2<f32>, ia: u32, v: ptr<function, f32>, i: ptr<function, u32>) {
  let a0 = z.x * r.x;
  if (a0 > *v) {
    *v = a0;
    *i = ia;
  }
  let a1 = z.y * r.y;
  if (a1 > *v) {
    *v = a1;
    *i = ia + 1u;
  }
}

// Point n of pass c of a 128-point line: the radix-4 fold
// sum_k (-i)^(c k) z(n + 32 k) of a = z(n), b = z(n + 32), c2 = z(n + 64),
// d = z(n + 96).
fn so3_fold4_sum(a: vec2<f32>, b: vec2<f32>, c2: vec2<f32>, d: vec2<f32>, c: u32) -> vec2<f32> {
  let p = a + c2;
  let m = a - c2;
  let u = b + d;
  let v = b - d;
  return select(select(select(m + vec2<f32>(-v.y, v.x), p - u, c == 2u), m + vec2<f32>(v.y, -v.x), c == 1u), p + u, c == 0u);
}

// The fold times w^(c n), given as w1 = w^n, w2 = w^(2n), w3 = w^(3n).
fn so3_fold4(a: vec2<f32>, b: vec2<f32>, c2: vec2<f32>, d: vec2<f32>, c: u32, w1: vec2<f32>, w2: vec2<f32>,
             w3: vec2<f32>) -> vec2<f32> {
  return cmul(so3_fold4_sum(a, b, c2, d, c), select(select(select(w3, w2, c == 2u), w1, c == 1u), vec2<f32>(1.0, -0.0), c == 0u));
}

// a_peak for lines of 128 points: one invocation per line, in four passes
// that are each a 32-point transform in registers (so3_bfly32). With the
// line's points z_q and w = exp(-2 pi i / 128), pass c folds them into
// y_n = w^(c n) sum_k (-i)^(c k) z_{n + 32 k} (n < 32), whose transform
// holds the line's points 4s + c: alpha indices 8s + 2c and 8s + 2c + 1.
// Each pass keeps its first largest value; the passes are combined, the
// largest value winning and, on equal values, the smaller alpha index. The
// four denominators read in an even pass serve the next pass too.
fn so3_peak_line128(wid: vec3<u32>, li: u32) {
  let line = (wid.y * fp.grid_x + wid.x) * FFT_WG + li;
  let lc = min(line, fp.n_lines - 1u);
  let L = so.bw;
  let nc = so.nc;
  let base = (lc / nc) * L * nc + lc % nc;
  // h = 128 only at p = 256, so L > 64: V[q] for q <= 64 is always loaded.
  var x0 = so_spec[base];
  x0.y = 0.0;
  let x64 = so_spec[base + 64u * nc];
  let y0 = vec2<f32>(0.0, 0.0);
  let d0 = x0 - y0;
  let z0 = x0 + y0 + vec2<f32>(-d0.y, d0.x);
  let y64 = vec2<f32>(x64.x, -x64.y);
  let d64 = cmul(vec2<f32>(6.123234262925839e-17, -1.0), x64 - y64);
  let z64 = x64 + y64 + vec2<f32>(-d64.y, d64.x);
  let x1 = so_spec[base + 1u * nc];
  let x63 = so_spec[base + 63u * nc];
  var x65 = vec2<f32>(0.0, 0.0);
  if (65u < L) {
    x65 = so_spec[base + 65u * nc];
  }
  var x127 = vec2<f32>(0.0, 0.0);
  if (127u < L) {
    x127 = so_spec[base + 127u * nc];
  }
  let y1 = vec2<f32>(x127.x, -x127.y);
  let d1 = cmul(vec2<f32>(0.99969881772995, -0.024541229009628296), x1 - y1);
  let z1 = x1 + y1 + vec2<f32>(-d1.y, d1.x);
  let y63 = vec2<f32>(x65.x, -x65.y);
  let d63 = cmul(vec2<f32>(0.024541229009628296, -0.99969881772995), x63 - y63);
  let z63 = x63 + y63 + vec2<f32>(-d63.y, d63.x);
  let y65 = vec2<f32>(x63.x, -x63.y);
  let d65 = cmul(vec2<f32>(-0.024541229009628296, -0.99969881772995), x65 - y65);
  let z65 = x65 + y65 + vec2<f32>(-d65.y, d65.x);
  let y127 = vec2<f32>(x1.x, -x1.y);
  let d127 = cmul(vec2<f32>(-0.99969881772995, -0.024541229009628296), x127 - y127);
  let z127 = x127 + y127 + vec2<f32>(-d127.y, d127.x);
  let x2 = so_spec[base + 2u * nc];
  let x62 = so_spec[base + 62u * nc];
  var x66 = vec2<f32>(0.0, 0.0);
  if (66u < L) {
    x66 = so_spec[base + 66u * nc];
  }
  var x126 = vec2<f32>(0.0, 0.0);
  if (126u < L) {
    x126 = so_spec[base + 126u * nc];
  }
  let y2 = vec2<f32>(x126.x, -x126.y);
  let d2 = cmul(vec2<f32>(0.9987954497337341, -0.049067676067352295), x2 - y2);
  let z2 = x2 + y2 + vec2<f32>(-d2.y, d2.x);
  let y62 = vec2<f32>(x66.x, -x66.y);
  let d62 = cmul(vec2<f32>(0.049067676067352295, -0.9987954497337341), x62 - y62);
  let z62 = x62 + y62 + vec2<f32>(-d62.y, d62.x);
  let y66 = vec2<f32>(x62.x, -x62.y);
  let d66 = cmul(vec2<f32>(-0.049067676067352295, -0.9987954497337341), x66 - y66);
  let z66 = x66 + y66 + vec2<f32>(-d66.y, d66.x);
  let y126 = vec2<f32>(x2.x, -x2.y);
  let d126 = cmul(vec2<f32>(-0.9987954497337341, -0.049067676067352295), x126 - y126);
  let z126 = x126 + y126 + vec2<f32>(-d126.y, d126.x);
  let x3 = so_spec[base + 3u * nc];
  let x61 = so_spec[base + 61u * nc];
  var x67 = vec2<f32>(0.0, 0.0);
  if (67u < L) {
    x67 = so_spec[base + 67u * nc];
  }
  var x125 = vec2<f32>(0.0, 0.0);
  if (125u < L) {
    x125 = so_spec[base + 125u * nc];
  }
  let y3 = vec2<f32>(x125.x, -x125.y);
  let d3 = cmul(vec2<f32>(0.9972904324531555, -0.0735645666718483), x3 - y3);
  let z3 = x3 + y3 + vec2<f32>(-d3.y, d3.x);
  let y61 = vec2<f32>(x67.x, -x67.y);
  let d61 = cmul(vec2<f32>(0.0735645666718483, -0.9972904324531555), x61 - y61);
  let z61 = x61 + y61 + vec2<f32>(-d61.y, d61.x);
  let y67 = vec2<f32>(x61.x, -x61.y);
  let d67 = cmul(vec2<f32>(-0.0735645666718483, -0.9972904324531555), x67 - y67);
  let z67 = x67 + y67 + vec2<f32>(-d67.y, d67.x);
  let y125 = vec2<f32>(x3.x, -x3.y);
  let d125 = cmul(vec2<f32>(-0.9972904324531555, -0.0735645666718483), x125 - y125);
  let z125 = x125 + y125 + vec2<f32>(-d125.y, d125.x);
  let x4 = so_spec[base + 4u * nc];
  let x60 = so_spec[base + 60u * nc];
  var x68 = vec2<f32>(0.0, 0.0);
  if (68u < L) {
    x68 = so_spec[base + 68u * nc];
  }
  var x124 = vec2<f32>(0.0, 0.0);
  if (124u < L) {
    x124 = so_spec[base + 124u * nc];
  }
  let y4 = vec2<f32>(x124.x, -x124.y);
  let d4 = cmul(vec2<f32>(0.9951847195625305, -0.0980171412229538), x4 - y4);
  let z4 = x4 + y4 + vec2<f32>(-d4.y, d4.x);
  let y60 = vec2<f32>(x68.x, -x68.y);
  let d60 = cmul(vec2<f32>(0.0980171412229538, -0.9951847195625305), x60 - y60);
  let z60 = x60 + y60 + vec2<f32>(-d60.y, d60.x);
  let y68 = vec2<f32>(x60.x, -x60.y);
  let d68 = cmul(vec2<f32>(-0.0980171412229538, -0.9951847195625305), x68 - y68);
  let z68 = x68 + y68 + vec2<f32>(-d68.y, d68.x);
  let y124 = vec2<f32>(x4.x, -x4.y);
  let d124 = cmul(vec2<f32>(-0.9951847195625305, -0.0980171412229538), x124 - y124);
  let z124 = x124 + y124 + vec2<f32>(-d124.y, d124.x);
  let x5 = so_spec[base + 5u * nc];
  let x59 = so_spec[base + 59u * nc];
  var x69 = vec2<f32>(0.0, 0.0);
  if (69u < L) {
    x69 = so_spec[base + 69u * nc];
  }
  var x123 = vec2<f32>(0.0, 0.0);
  if (123u < L) {
    x123 = so_spec[base + 123u * nc];
  }
  let y5 = vec2<f32>(x123.x, -x123.y);
  let d5 = cmul(vec2<f32>(0.9924795627593994, -0.12241067737340927), x5 - y5);
  let z5 = x5 + y5 + vec2<f32>(-d5.y, d5.x);
  let y59 = vec2<f32>(x69.x, -x69.y);
  let d59 = cmul(vec2<f32>(0.12241067737340927, -0.9924795627593994), x59 - y59);
  let z59 = x59 + y59 + vec2<f32>(-d59.y, d59.x);
  let y69 = vec2<f32>(x59.x, -x59.y);
  let d69 = cmul(vec2<f32>(-0.12241067737340927, -0.9924795627593994), x69 - y69);
  let z69 = x69 + y69 + vec2<f32>(-d69.y, d69.x);
  let y123 = vec2<f32>(x5.x, -x5.y);
  let d123 = cmul(vec2<f32>(-0.9924795627593994, -0.12241067737340927), x123 - y123);
  let z123 = x123 + y123 + vec2<f32>(-d123.y, d123.x);
  let x6 = so_spec[base + 6u * nc];
  let x58 = so_spec[base + 58u * nc];
  var x70 = vec2<f32>(0.0, 0.0);
  if (70u < L) {
    x70 = so_spec[base + 70u * nc];
  }
  var x122 = vec2<f32>(0.0, 0.0);
  if (122u < L) {
    x122 = so_spec[base + 122u * nc];
  }
  let y6 = vec2<f32>(x122.x, -x122.y);
  let d6 = cmul(vec2<f32>(0.9891765117645264, -0.1467304676771164), x6 - y6);
  let z6 = x6 + y6 + vec2<f32>(-d6.y, d6.x);
  let y58 = vec2<f32>(x70.x, -x70.y);
  let d58 = cmul(vec2<f32>(0.1467304676771164, -0.9891765117645264), x58 - y58);
  let z58 = x58 + y58 + vec2<f32>(-d58.y, d58.x);
  let y70 = vec2<f32>(x58.x, -x58.y);
  let d70 = cmul(vec2<f32>(-0.1467304676771164, -0.9891765117645264), x70 - y70);
  let z70 = x70 + y70 + vec2<f32>(-d70.y, d70.x);
  let y122 = vec2<f32>(x6.x, -x6.y);
  let d122 = cmul(vec2<f32>(-0.9891765117645264, -0.1467304676771164), x122 - y122);
  let z122 = x122 + y122 + vec2<f32>(-d122.y, d122.x);
  let x7 = so_spec[base + 7u * nc];
  let x57 = so_spec[base + 57u * nc];
  var x71 = vec2<f32>(0.0, 0.0);
  if (71u < L) {
    x71 = so_spec[base + 71u * nc];
  }
  var x121 = vec2<f32>(0.0, 0.0);
  if (121u < L) {
    x121 = so_spec[base + 121u * nc];
  }
  let y7 = vec2<f32>(x121.x, -x121.y);
  let d7 = cmul(vec2<f32>(0.9852776527404785, -0.1709618866443634), x7 - y7);
  let z7 = x7 + y7 + vec2<f32>(-d7.y, d7.x);
  let y57 = vec2<f32>(x71.x, -x71.y);
  let d57 = cmul(vec2<f32>(0.1709618866443634, -0.9852776527404785), x57 - y57);
  let z57 = x57 + y57 + vec2<f32>(-d57.y, d57.x);
  let y71 = vec2<f32>(x57.x, -x57.y);
  let d71 = cmul(vec2<f32>(-0.1709618866443634, -0.9852776527404785), x71 - y71);
  let z71 = x71 + y71 + vec2<f32>(-d71.y, d71.x);
  let y121 = vec2<f32>(x7.x, -x7.y);
  let d121 = cmul(vec2<f32>(-0.9852776527404785, -0.1709618866443634), x121 - y121);
  let z121 = x121 + y121 + vec2<f32>(-d121.y, d121.x);
  let x8 = so_spec[base + 8u * nc];
  let x56 = so_spec[base + 56u * nc];
  var x72 = vec2<f32>(0.0, 0.0);
  if (72u < L) {
    x72 = so_spec[base + 72u * nc];
  }
  var x120 = vec2<f32>(0.0, 0.0);
  if (120u < L) {
    x120 = so_spec[base + 120u * nc];
  }
  let y8 = vec2<f32>(x120.x, -x120.y);
  let d8 = cmul(vec2<f32>(0.9807852506637573, -0.19509032368659973), x8 - y8);
  let z8 = x8 + y8 + vec2<f32>(-d8.y, d8.x);
  let y56 = vec2<f32>(x72.x, -x72.y);
  let d56 = cmul(vec2<f32>(0.19509032368659973, -0.9807852506637573), x56 - y56);
  let z56 = x56 + y56 + vec2<f32>(-d56.y, d56.x);
  let y72 = vec2<f32>(x56.x, -x56.y);
  let d72 = cmul(vec2<f32>(-0.19509032368659973, -0.9807852506637573), x72 - y72);
  let z72 = x72 + y72 + vec2<f32>(-d72.y, d72.x);
  let y120 = vec2<f32>(x8.x, -x8.y);
  let d120 = cmul(vec2<f32>(-0.9807852506637573, -0.19509032368659973), x120 - y120);
  let z120 = x120 + y120 + vec2<f32>(-d120.y, d120.x);
  let x9 = so_spec[base + 9u * nc];
  let x55 = so_spec[base + 55u * nc];
  var x73 = vec2<f32>(0.0, 0.0);
  if (73u < L) {
    x73 = so_spec[base + 73u * nc];
  }
  var x119 = vec2<f32>(0.0, 0.0);
  if (119u < L) {
    x119 = so_spec[base + 119u * nc];
  }
  let y9 = vec2<f32>(x119.x, -x119.y);
  let d9 = cmul(vec2<f32>(0.9757021069526672, -0.21910123527050018), x9 - y9);
  let z9 = x9 + y9 + vec2<f32>(-d9.y, d9.x);
  let y55 = vec2<f32>(x73.x, -x73.y);
  let d55 = cmul(vec2<f32>(0.21910123527050018, -0.9757021069526672), x55 - y55);
  let z55 = x55 + y55 + vec2<f32>(-d55.y, d55.x);
  let y73 = vec2<f32>(x55.x, -x55.y);
  let d73 = cmul(vec2<f32>(-0.21910123527050018, -0.9757021069526672), x73 - y73);
  let z73 = x73 + y73 + vec2<f32>(-d73.y, d73.x);
  let y119 = vec2<f32>(x9.x, -x9.y);
  let d119 = cmul(vec2<f32>(-0.9757021069526672, -0.21910123527050018), x119 - y119);
  let z119 = x119 + y119 + vec2<f32>(-d119.y, d119.x);
  let x10 = so_spec[base + 10u * nc];
  let x54 = so_spec[base + 54u * nc];
  var x74 = vec2<f32>(0.0, 0.0);
  if (74u < L) {
    x74 = so_spec[base + 74u * nc];
  }
  var x118 = vec2<f32>(0.0, 0.0);
  if (118u < L) {
    x118 = so_spec[base + 118u * nc];
  }
  let y10 = vec2<f32>(x118.x, -x118.y);
  let d10 = cmul(vec2<f32>(0.9700312614440918, -0.24298018217086792), x10 - y10);
  let z10 = x10 + y10 + vec2<f32>(-d10.y, d10.x);
  let y54 = vec2<f32>(x74.x, -x74.y);
  let d54 = cmul(vec2<f32>(0.24298018217086792, -0.9700312614440918), x54 - y54);
  let z54 = x54 + y54 + vec2<f32>(-d54.y, d54.x);
  let y74 = vec2<f32>(x54.x, -x54.y);
  let d74 = cmul(vec2<f32>(-0.24298018217086792, -0.9700312614440918), x74 - y74);
  let z74 = x74 + y74 + vec2<f32>(-d74.y, d74.x);
  let y118 = vec2<f32>(x10.x, -x10.y);
  let d118 = cmul(vec2<f32>(-0.9700312614440918, -0.24298018217086792), x118 - y118);
  let z118 = x118 + y118 + vec2<f32>(-d118.y, d118.x);
  let x11 = so_spec[base + 11u * nc];
  let x53 = so_spec[base + 53u * nc];
  var x75 = vec2<f32>(0.0, 0.0);
  if (75u < L) {
    x75 = so_spec[base + 75u * nc];
  }
  var x117 = vec2<f32>(0.0, 0.0);
  if (117u < L) {
    x117 = so_spec[base + 117u * nc];
  }
  let y11 = vec2<f32>(x117.x, -x117.y);
  let d11 = cmul(vec2<f32>(0.9637760519981384, -0.2667127549648285), x11 - y11);
  let z11 = x11 + y11 + vec2<f32>(-d11.y, d11.x);
  let y53 = vec2<f32>(x75.x, -x75.y);
  let d53 = cmul(vec2<f32>(0.2667127549648285, -0.9637760519981384), x53 - y53);
  let z53 = x53 + y53 + vec2<f32>(-d53.y, d53.x);
  let y75 = vec2<f32>(x53.x, -x53.y);
  let d75 = cmul(vec2<f32>(-0.2667127549648285, -0.9637760519981384), x75 - y75);
  let z75 = x75 + y75 + vec2<f32>(-d75.y, d75.x);
  let y117 = vec2<f32>(x11.x, -x11.y);
  let d117 = cmul(vec2<f32>(-0.9637760519981384, -0.2667127549648285), x117 - y117);
  let z117 = x117 + y117 + vec2<f32>(-d117.y, d117.x);
  let x12 = so_spec[base + 12u * nc];
  let x52 = so_spec[base + 52u * nc];
  var x76 = vec2<f32>(0.0, 0.0);
  if (76u < L) {
    x76 = so_spec[base + 76u * nc];
  }
  var x116 = vec2<f32>(0.0, 0.0);
  if (116u < L) {
    x116 = so_spec[base + 116u * nc];
  }
  let y12 = vec2<f32>(x116.x, -x116.y);
  let d12 = cmul(vec2<f32>(0.9569403529167175, -0.290284663438797), x12 - y12);
  let z12 = x12 + y12 + vec2<f32>(-d12.y, d12.x);
  let y52 = vec2<f32>(x76.x, -x76.y);
  let d52 = cmul(vec2<f32>(0.290284663438797, -0.9569403529167175), x52 - y52);
  let z52 = x52 + y52 + vec2<f32>(-d52.y, d52.x);
  let y76 = vec2<f32>(x52.x, -x52.y);
  let d76 = cmul(vec2<f32>(-0.290284663438797, -0.9569403529167175), x76 - y76);
  let z76 = x76 + y76 + vec2<f32>(-d76.y, d76.x);
  let y116 = vec2<f32>(x12.x, -x12.y);
  let d116 = cmul(vec2<f32>(-0.9569403529167175, -0.290284663438797), x116 - y116);
  let z116 = x116 + y116 + vec2<f32>(-d116.y, d116.x);
  let x13 = so_spec[base + 13u * nc];
  let x51 = so_spec[base + 51u * nc];
  var x77 = vec2<f32>(0.0, 0.0);
  if (77u < L) {
    x77 = so_spec[base + 77u * nc];
  }
  var x115 = vec2<f32>(0.0, 0.0);
  if (115u < L) {
    x115 = so_spec[base + 115u * nc];
  }
  let y13 = vec2<f32>(x115.x, -x115.y);
  let d13 = cmul(vec2<f32>(0.949528157711029, -0.3136817514896393), x13 - y13);
  let z13 = x13 + y13 + vec2<f32>(-d13.y, d13.x);
  let y51 = vec2<f32>(x77.x, -x77.y);
  let d51 = cmul(vec2<f32>(0.3136817514896393, -0.949528157711029), x51 - y51);
  let z51 = x51 + y51 + vec2<f32>(-d51.y, d51.x);
  let y77 = vec2<f32>(x51.x, -x51.y);
  let d77 = cmul(vec2<f32>(-0.3136817514896393, -0.949528157711029), x77 - y77);
  let z77 = x77 + y77 + vec2<f32>(-d77.y, d77.x);
  let y115 = vec2<f32>(x13.x, -x13.y);
  let d115 = cmul(vec2<f32>(-0.949528157711029, -0.3136817514896393), x115 - y115);
  let z115 = x115 + y115 + vec2<f32>(-d115.y, d115.x);
  let x14 = so_spec[base + 14u * nc];
  let x50 = so_spec[base + 50u * nc];
  var x78 = vec2<f32>(0.0, 0.0);
  if (78u < L) {
    x78 = so_spec[base + 78u * nc];
  }
  var x114 = vec2<f32>(0.0, 0.0);
  if (114u < L) {
    x114 = so_spec[base + 114u * nc];
  }
  let y14 = vec2<f32>(x114.x, -x114.y);
  let d14 = cmul(vec2<f32>(0.9415440559387207, -0.3368898630142212), x14 - y14);
  let z14 = x14 + y14 + vec2<f32>(-d14.y, d14.x);
  let y50 = vec2<f32>(x78.x, -x78.y);
  let d50 = cmul(vec2<f32>(0.3368898630142212, -0.9415440559387207), x50 - y50);
  let z50 = x50 + y50 + vec2<f32>(-d50.y, d50.x);
  let y78 = vec2<f32>(x50.x, -x50.y);
  let d78 = cmul(vec2<f32>(-0.3368898630142212, -0.9415440559387207), x78 - y78);
  let z78 = x78 + y78 + vec2<f32>(-d78.y, d78.x);
  let y114 = vec2<f32>(x14.x, -x14.y);
  let d114 = cmul(vec2<f32>(-0.9415440559387207, -0.3368898630142212), x114 - y114);
  let z114 = x114 + y114 + vec2<f32>(-d114.y, d114.x);
  let x15 = so_spec[base + 15u * nc];
  let x49 = so_spec[base + 49u * nc];
  var x79 = vec2<f32>(0.0, 0.0);
  if (79u < L) {
    x79 = so_spec[base + 79u * nc];
  }
  var x113 = vec2<f32>(0.0, 0.0);
  if (113u < L) {
    x113 = so_spec[base + 113u * nc];
  }
  let y15 = vec2<f32>(x113.x, -x113.y);
  let d15 = cmul(vec2<f32>(0.9329928159713745, -0.3598950505256653), x15 - y15);
  let z15 = x15 + y15 + vec2<f32>(-d15.y, d15.x);
  let y49 = vec2<f32>(x79.x, -x79.y);
  let d49 = cmul(vec2<f32>(0.3598950505256653, -0.9329928159713745), x49 - y49);
  let z49 = x49 + y49 + vec2<f32>(-d49.y, d49.x);
  let y79 = vec2<f32>(x49.x, -x49.y);
  let d79 = cmul(vec2<f32>(-0.3598950505256653, -0.9329928159713745), x79 - y79);
  let z79 = x79 + y79 + vec2<f32>(-d79.y, d79.x);
  let y113 = vec2<f32>(x15.x, -x15.y);
  let d113 = cmul(vec2<f32>(-0.9329928159713745, -0.3598950505256653), x113 - y113);
  let z113 = x113 + y113 + vec2<f32>(-d113.y, d113.x);
  let x16 = so_spec[base + 16u * nc];
  let x48 = so_spec[base + 48u * nc];
  var x80 = vec2<f32>(0.0, 0.0);
  if (80u < L) {
    x80 = so_spec[base + 80u * nc];
  }
  var x112 = vec2<f32>(0.0, 0.0);
  if (112u < L) {
    x112 = so_spec[base + 112u * nc];
  }
  let y16 = vec2<f32>(x112.x, -x112.y);
  let d16 = cmul(vec2<f32>(0.9238795042037964, -0.3826834261417389), x16 - y16);
  let z16 = x16 + y16 + vec2<f32>(-d16.y, d16.x);
  let y48 = vec2<f32>(x80.x, -x80.y);
  let d48 = cmul(vec2<f32>(0.3826834261417389, -0.9238795042037964), x48 - y48);
  let z48 = x48 + y48 + vec2<f32>(-d48.y, d48.x);
  let y80 = vec2<f32>(x48.x, -x48.y);
  let d80 = cmul(vec2<f32>(-0.3826834261417389, -0.9238795042037964), x80 - y80);
  let z80 = x80 + y80 + vec2<f32>(-d80.y, d80.x);
  let y112 = vec2<f32>(x16.x, -x16.y);
  let d112 = cmul(vec2<f32>(-0.9238795042037964, -0.3826834261417389), x112 - y112);
  let z112 = x112 + y112 + vec2<f32>(-d112.y, d112.x);
  let x17 = so_spec[base + 17u * nc];
  let x47 = so_spec[base + 47u * nc];
  var x81 = vec2<f32>(0.0, 0.0);
  if (81u < L) {
    x81 = so_spec[base + 81u * nc];
  }
  var x111 = vec2<f32>(0.0, 0.0);
  if (111u < L) {
    x111 = so_spec[base + 111u * nc];
  }
  let y17 = vec2<f32>(x111.x, -x111.y);
  let d17 = cmul(vec2<f32>(0.91420978307724, -0.40524131059646606), x17 - y17);
  let z17 = x17 + y17 + vec2<f32>(-d17.y, d17.x);
  let y47 = vec2<f32>(x81.x, -x81.y);
  let d47 = cmul(vec2<f32>(0.40524131059646606, -0.91420978307724), x47 - y47);
  let z47 = x47 + y47 + vec2<f32>(-d47.y, d47.x);
  let y81 = vec2<f32>(x47.x, -x47.y);
  let d81 = cmul(vec2<f32>(-0.40524131059646606, -0.91420978307724), x81 - y81);
  let z81 = x81 + y81 + vec2<f32>(-d81.y, d81.x);
  let y111 = vec2<f32>(x17.x, -x17.y);
  let d111 = cmul(vec2<f32>(-0.91420978307724, -0.40524131059646606), x111 - y111);
  let z111 = x111 + y111 + vec2<f32>(-d111.y, d111.x);
  let x18 = so_spec[base + 18u * nc];
  let x46 = so_spec[base + 46u * nc];
  var x82 = vec2<f32>(0.0, 0.0);
  if (82u < L) {
    x82 = so_spec[base + 82u * nc];
  }
  var x110 = vec2<f32>(0.0, 0.0);
  if (110u < L) {
    x110 = so_spec[base + 110u * nc];
  }
  let y18 = vec2<f32>(x110.x, -x110.y);
  let d18 = cmul(vec2<f32>(0.903989315032959, -0.4275550842285156), x18 - y18);
  let z18 = x18 + y18 + vec2<f32>(-d18.y, d18.x);
  let y46 = vec2<f32>(x82.x, -x82.y);
  let d46 = cmul(vec2<f32>(0.4275550842285156, -0.903989315032959), x46 - y46);
  let z46 = x46 + y46 + vec2<f32>(-d46.y, d46.x);
  let y82 = vec2<f32>(x46.x, -x46.y);
  let d82 = cmul(vec2<f32>(-0.4275550842285156, -0.903989315032959), x82 - y82);
  let z82 = x82 + y82 + vec2<f32>(-d82.y, d82.x);
  let y110 = vec2<f32>(x18.x, -x18.y);
  let d110 = cmul(vec2<f32>(-0.903989315032959, -0.4275550842285156), x110 - y110);
  let z110 = x110 + y110 + vec2<f32>(-d110.y, d110.x);
  let x19 = so_spec[base + 19u * nc];
  let x45 = so_spec[base + 45u * nc];
  var x83 = vec2<f32>(0.0, 0.0);
  if (83u < L) {
    x83 = so_spec[base + 83u * nc];
  }
  var x109 = vec2<f32>(0.0, 0.0);
  if (109u < L) {
    x109 = so_spec[base + 109u * nc];
  }
  let y19 = vec2<f32>(x109.x, -x109.y);
  let d19 = cmul(vec2<f32>(0.89322429895401, -0.4496113359928131), x19 - y19);
  let z19 = x19 + y19 + vec2<f32>(-d19.y, d19.x);
  let y45 = vec2<f32>(x83.x, -x83.y);
  let d45 = cmul(vec2<f32>(0.4496113359928131, -0.89322429895401), x45 - y45);
  let z45 = x45 + y45 + vec2<f32>(-d45.y, d45.x);
  let y83 = vec2<f32>(x45.x, -x45.y);
  let d83 = cmul(vec2<f32>(-0.4496113359928131, -0.89322429895401), x83 - y83);
  let z83 = x83 + y83 + vec2<f32>(-d83.y, d83.x);
  let y109 = vec2<f32>(x19.x, -x19.y);
  let d109 = cmul(vec2<f32>(-0.89322429895401, -0.4496113359928131), x109 - y109);
  let z109 = x109 + y109 + vec2<f32>(-d109.y, d109.x);
  let x20 = so_spec[base + 20u * nc];
  let x44 = so_spec[base + 44u * nc];
  var x84 = vec2<f32>(0.0, 0.0);
  if (84u < L) {
    x84 = so_spec[base + 84u * nc];
  }
  var x108 = vec2<f32>(0.0, 0.0);
  if (108u < L) {
    x108 = so_spec[base + 108u * nc];
  }
  let y20 = vec2<f32>(x108.x, -x108.y);
  let d20 = cmul(vec2<f32>(0.8819212913513184, -0.4713967442512512), x20 - y20);
  let z20 = x20 + y20 + vec2<f32>(-d20.y, d20.x);
  let y44 = vec2<f32>(x84.x, -x84.y);
  let d44 = cmul(vec2<f32>(0.4713967442512512, -0.8819212913513184), x44 - y44);
  let z44 = x44 + y44 + vec2<f32>(-d44.y, d44.x);
  let y84 = vec2<f32>(x44.x, -x44.y);
  let d84 = cmul(vec2<f32>(-0.4713967442512512, -0.8819212913513184), x84 - y84);
  let z84 = x84 + y84 + vec2<f32>(-d84.y, d84.x);
  let y108 = vec2<f32>(x20.x, -x20.y);
  let d108 = cmul(vec2<f32>(-0.8819212913513184, -0.4713967442512512), x108 - y108);
  let z108 = x108 + y108 + vec2<f32>(-d108.y, d108.x);
  let x21 = so_spec[base + 21u * nc];
  let x43 = so_spec[base + 43u * nc];
  var x85 = vec2<f32>(0.0, 0.0);
  if (85u < L) {
    x85 = so_spec[base + 85u * nc];
  }
  var x107 = vec2<f32>(0.0, 0.0);
  if (107u < L) {
    x107 = so_spec[base + 107u * nc];
  }
  let y21 = vec2<f32>(x107.x, -x107.y);
  let d21 = cmul(vec2<f32>(0.8700869679450989, -0.49289819598197937), x21 - y21);
  let z21 = x21 + y21 + vec2<f32>(-d21.y, d21.x);
  let y43 = vec2<f32>(x85.x, -x85.y);
  let d43 = cmul(vec2<f32>(0.49289819598197937, -0.8700869679450989), x43 - y43);
  let z43 = x43 + y43 + vec2<f32>(-d43.y, d43.x);
  let y85 = vec2<f32>(x43.x, -x43.y);
  let d85 = cmul(vec2<f32>(-0.49289819598197937, -0.8700869679450989), x85 - y85);
  let z85 = x85 + y85 + vec2<f32>(-d85.y, d85.x);
  let y107 = vec2<f32>(x21.x, -x21.y);
  let d107 = cmul(vec2<f32>(-0.8700869679450989, -0.49289819598197937), x107 - y107);
  let z107 = x107 + y107 + vec2<f32>(-d107.y, d107.x);
  let x22 = so_spec[base + 22u * nc];
  let x42 = so_spec[base + 42u * nc];
  var x86 = vec2<f32>(0.0, 0.0);
  if (86u < L) {
    x86 = so_spec[base + 86u * nc];
  }
  var x106 = vec2<f32>(0.0, 0.0);
  if (106u < L) {
    x106 = so_spec[base + 106u * nc];
  }
  let y22 = vec2<f32>(x106.x, -x106.y);
  let d22 = cmul(vec2<f32>(0.8577286005020142, -0.5141027569770813), x22 - y22);
  let z22 = x22 + y22 + vec2<f32>(-d22.y, d22.x);
  let y42 = vec2<f32>(x86.x, -x86.y);
  let d42 = cmul(vec2<f32>(0.5141027569770813, -0.8577286005020142), x42 - y42);
  let z42 = x42 + y42 + vec2<f32>(-d42.y, d42.x);
  let y86 = vec2<f32>(x42.x, -x42.y);
  let d86 = cmul(vec2<f32>(-0.5141027569770813, -0.8577286005020142), x86 - y86);
  let z86 = x86 + y86 + vec2<f32>(-d86.y, d86.x);
  let y106 = vec2<f32>(x22.x, -x22.y);
  let d106 = cmul(vec2<f32>(-0.8577286005020142, -0.5141027569770813), x106 - y106);
  let z106 = x106 + y106 + vec2<f32>(-d106.y, d106.x);
  let x23 = so_spec[base + 23u * nc];
  let x41 = so_spec[base + 41u * nc];
  var x87 = vec2<f32>(0.0, 0.0);
  if (87u < L) {
    x87 = so_spec[base + 87u * nc];
  }
  var x105 = vec2<f32>(0.0, 0.0);
  if (105u < L) {
    x105 = so_spec[base + 105u * nc];
  }
  let y23 = vec2<f32>(x105.x, -x105.y);
  let d23 = cmul(vec2<f32>(0.8448535799980164, -0.5349976420402527), x23 - y23);
  let z23 = x23 + y23 + vec2<f32>(-d23.y, d23.x);
  let y41 = vec2<f32>(x87.x, -x87.y);
  let d41 = cmul(vec2<f32>(0.5349976420402527, -0.8448535799980164), x41 - y41);
  let z41 = x41 + y41 + vec2<f32>(-d41.y, d41.x);
  let y87 = vec2<f32>(x41.x, -x41.y);
  let d87 = cmul(vec2<f32>(-0.5349976420402527, -0.8448535799980164), x87 - y87);
  let z87 = x87 + y87 + vec2<f32>(-d87.y, d87.x);
  let y105 = vec2<f32>(x23.x, -x23.y);
  let d105 = cmul(vec2<f32>(-0.8448535799980164, -0.5349976420402527), x105 - y105);
  let z105 = x105 + y105 + vec2<f32>(-d105.y, d105.x);
  let x24 = so_spec[base + 24u * nc];
  let x40 = so_spec[base + 40u * nc];
  var x88 = vec2<f32>(0.0, 0.0);
  if (88u < L) {
    x88 = so_spec[base + 88u * nc];
  }
  var x104 = vec2<f32>(0.0, 0.0);
  if (104u < L) {
    x104 = so_spec[base + 104u * nc];
  }
  let y24 = vec2<f32>(x104.x, -x104.y);
  let d24 = cmul(vec2<f32>(0.8314695954322815, -0.5555702447891235), x24 - y24);
  let z24 = x24 + y24 + vec2<f32>(-d24.y, d24.x);
  let y40 = vec2<f32>(x88.x, -x88.y);
  let d40 = cmul(vec2<f32>(0.5555702447891235, -0.8314695954322815), x40 - y40);
  let z40 = x40 + y40 + vec2<f32>(-d40.y, d40.x);
  let y88 = vec2<f32>(x40.x, -x40.y);
  let d88 = cmul(vec2<f32>(-0.5555702447891235, -0.8314695954322815), x88 - y88);
  let z88 = x88 + y88 + vec2<f32>(-d88.y, d88.x);
  let y104 = vec2<f32>(x24.x, -x24.y);
  let d104 = cmul(vec2<f32>(-0.8314695954322815, -0.5555702447891235), x104 - y104);
  let z104 = x104 + y104 + vec2<f32>(-d104.y, d104.x);
  let x25 = so_spec[base + 25u * nc];
  let x39 = so_spec[base + 39u * nc];
  var x89 = vec2<f32>(0.0, 0.0);
  if (89u < L) {
    x89 = so_spec[base + 89u * nc];
  }
  var x103 = vec2<f32>(0.0, 0.0);
  if (103u < L) {
    x103 = so_spec[base + 103u * nc];
  }
  let y25 = vec2<f32>(x103.x, -x103.y);
  let d25 = cmul(vec2<f32>(0.8175848126411438, -0.5758081674575806), x25 - y25);
  let z25 = x25 + y25 + vec2<f32>(-d25.y, d25.x);
  let y39 = vec2<f32>(x89.x, -x89.y);
  let d39 = cmul(vec2<f32>(0.5758081674575806, -0.8175848126411438), x39 - y39);
  let z39 = x39 + y39 + vec2<f32>(-d39.y, d39.x);
  let y89 = vec2<f32>(x39.x, -x39.y);
  let d89 = cmul(vec2<f32>(-0.5758081674575806, -0.8175848126411438), x89 - y89);
  let z89 = x89 + y89 + vec2<f32>(-d89.y, d89.x);
  let y103 = vec2<f32>(x25.x, -x25.y);
  let d103 = cmul(vec2<f32>(-0.8175848126411438, -0.5758081674575806), x103 - y103);
  let z103 = x103 + y103 + vec2<f32>(-d103.y, d103.x);
  let x26 = so_spec[base + 26u * nc];
  let x38 = so_spec[base + 38u * nc];
  var x90 = vec2<f32>(0.0, 0.0);
  if (90u < L) {
    x90 = so_spec[base + 90u * nc];
  }
  var x102 = vec2<f32>(0.0, 0.0);
  if (102u < L) {
    x102 = so_spec[base + 102u * nc];
  }
  let y26 = vec2<f32>(x102.x, -x102.y);
  let d26 = cmul(vec2<f32>(0.803207516670227, -0.5956993103027344), x26 - y26);
  let z26 = x26 + y26 + vec2<f32>(-d26.y, d26.x);
  let y38 = vec2<f32>(x90.x, -x90.y);
  let d38 = cmul(vec2<f32>(0.5956993103027344, -0.803207516670227), x38 - y38);
  let z38 = x38 + y38 + vec2<f32>(-d38.y, d38.x);
  let y90 = vec2<f32>(x38.x, -x38.y);
  let d90 = cmul(vec2<f32>(-0.5956993103027344, -0.803207516670227), x90 - y90);
  let z90 = x90 + y90 + vec2<f32>(-d90.y, d90.x);
  let y102 = vec2<f32>(x26.x, -x26.y);
  let d102 = cmul(vec2<f32>(-0.803207516670227, -0.5956993103027344), x102 - y102);
  let z102 = x102 + y102 + vec2<f32>(-d102.y, d102.x);
  let x27 = so_spec[base + 27u * nc];
  let x37 = so_spec[base + 37u * nc];
  var x91 = vec2<f32>(0.0, 0.0);
  if (91u < L) {
    x91 = so_spec[base + 91u * nc];
  }
  var x101 = vec2<f32>(0.0, 0.0);
  if (101u < L) {
    x101 = so_spec[base + 101u * nc];
  }
  let y27 = vec2<f32>(x101.x, -x101.y);
  let d27 = cmul(vec2<f32>(0.7883464097976685, -0.6152315735816956), x27 - y27);
  let z27 = x27 + y27 + vec2<f32>(-d27.y, d27.x);
  let y37 = vec2<f32>(x91.x, -x91.y);
  let d37 = cmul(vec2<f32>(0.6152315735816956, -0.7883464097976685), x37 - y37);
  let z37 = x37 + y37 + vec2<f32>(-d37.y, d37.x);
  let y91 = vec2<f32>(x37.x, -x37.y);
  let d91 = cmul(vec2<f32>(-0.6152315735816956, -0.7883464097976685), x91 - y91);
  let z91 = x91 + y91 + vec2<f32>(-d91.y, d91.x);
  let y101 = vec2<f32>(x27.x, -x27.y);
  let d101 = cmul(vec2<f32>(-0.7883464097976685, -0.6152315735816956), x101 - y101);
  let z101 = x101 + y101 + vec2<f32>(-d101.y, d101.x);
  let x28 = so_spec[base + 28u * nc];
  let x36 = so_spec[base + 36u * nc];
  var x92 = vec2<f32>(0.0, 0.0);
  if (92u < L) {
    x92 = so_spec[base + 92u * nc];
  }
  var x100 = vec2<f32>(0.0, 0.0);
  if (100u < L) {
    x100 = so_spec[base + 100u * nc];
  }
  let y28 = vec2<f32>(x100.x, -x100.y);
  let d28 = cmul(vec2<f32>(0.7730104327201843, -0.6343932747840881), x28 - y28);
  let z28 = x28 + y28 + vec2<f32>(-d28.y, d28.x);
  let y36 = vec2<f32>(x92.x, -x92.y);
  let d36 = cmul(vec2<f32>(0.6343932747840881, -0.7730104327201843), x36 - y36);
  let z36 = x36 + y36 + vec2<f32>(-d36.y, d36.x);
  let y92 = vec2<f32>(x36.x, -x36.y);
  let d92 = cmul(vec2<f32>(-0.6343932747840881, -0.7730104327201843), x92 - y92);
  let z92 = x92 + y92 + vec2<f32>(-d92.y, d92.x);
  let y100 = vec2<f32>(x28.x, -x28.y);
  let d100 = cmul(vec2<f32>(-0.7730104327201843, -0.6343932747840881), x100 - y100);
  let z100 = x100 + y100 + vec2<f32>(-d100.y, d100.x);
  let x29 = so_spec[base + 29u * nc];
  let x35 = so_spec[base + 35u * nc];
  var x93 = vec2<f32>(0.0, 0.0);
  if (93u < L) {
    x93 = so_spec[base + 93u * nc];
  }
  var x99 = vec2<f32>(0.0, 0.0);
  if (99u < L) {
    x99 = so_spec[base + 99u * nc];
  }
  let y29 = vec2<f32>(x99.x, -x99.y);
  let d29 = cmul(vec2<f32>(0.7572088241577148, -0.6531728506088257), x29 - y29);
  let z29 = x29 + y29 + vec2<f32>(-d29.y, d29.x);
  let y35 = vec2<f32>(x93.x, -x93.y);
  let d35 = cmul(vec2<f32>(0.6531728506088257, -0.7572088241577148), x35 - y35);
  let z35 = x35 + y35 + vec2<f32>(-d35.y, d35.x);
  let y93 = vec2<f32>(x35.x, -x35.y);
  let d93 = cmul(vec2<f32>(-0.6531728506088257, -0.7572088241577148), x93 - y93);
  let z93 = x93 + y93 + vec2<f32>(-d93.y, d93.x);
  let y99 = vec2<f32>(x29.x, -x29.y);
  let d99 = cmul(vec2<f32>(-0.7572088241577148, -0.6531728506088257), x99 - y99);
  let z99 = x99 + y99 + vec2<f32>(-d99.y, d99.x);
  let x30 = so_spec[base + 30u * nc];
  let x34 = so_spec[base + 34u * nc];
  var x94 = vec2<f32>(0.0, 0.0);
  if (94u < L) {
    x94 = so_spec[base + 94u * nc];
  }
  var x98 = vec2<f32>(0.0, 0.0);
  if (98u < L) {
    x98 = so_spec[base + 98u * nc];
  }
  let y30 = vec2<f32>(x98.x, -x98.y);
  let d30 = cmul(vec2<f32>(0.7409511208534241, -0.6715589761734009), x30 - y30);
  let z30 = x30 + y30 + vec2<f32>(-d30.y, d30.x);
  let y34 = vec2<f32>(x94.x, -x94.y);
  let d34 = cmul(vec2<f32>(0.6715589761734009, -0.7409511208534241), x34 - y34);
  let z34 = x34 + y34 + vec2<f32>(-d34.y, d34.x);
  let y94 = vec2<f32>(x34.x, -x34.y);
  let d94 = cmul(vec2<f32>(-0.6715589761734009, -0.7409511208534241), x94 - y94);
  let z94 = x94 + y94 + vec2<f32>(-d94.y, d94.x);
  let y98 = vec2<f32>(x30.x, -x30.y);
  let d98 = cmul(vec2<f32>(-0.7409511208534241, -0.6715589761734009), x98 - y98);
  let z98 = x98 + y98 + vec2<f32>(-d98.y, d98.x);
  let x31 = so_spec[base + 31u * nc];
  let x33 = so_spec[base + 33u * nc];
  var x95 = vec2<f32>(0.0, 0.0);
  if (95u < L) {
    x95 = so_spec[base + 95u * nc];
  }
  var x97 = vec2<f32>(0.0, 0.0);
  if (97u < L) {
    x97 = so_spec[base + 97u * nc];
  }
  let y31 = vec2<f32>(x97.x, -x97.y);
  let d31 = cmul(vec2<f32>(0.7242470979690552, -0.6895405650138855), x31 - y31);
  let z31 = x31 + y31 + vec2<f32>(-d31.y, d31.x);
  let y33 = vec2<f32>(x95.x, -x95.y);
  let d33 = cmul(vec2<f32>(0.6895405650138855, -0.7242470979690552), x33 - y33);
  let z33 = x33 + y33 + vec2<f32>(-d33.y, d33.x);
  let y95 = vec2<f32>(x33.x, -x33.y);
  let d95 = cmul(vec2<f32>(-0.6895405650138855, -0.7242470979690552), x95 - y95);
  let z95 = x95 + y95 + vec2<f32>(-d95.y, d95.x);
  let y97 = vec2<f32>(x31.x, -x31.y);
  let d97 = cmul(vec2<f32>(-0.7242470979690552, -0.6895405650138855), x97 - y97);
  let z97 = x97 + y97 + vec2<f32>(-d97.y, d97.x);
  let x32 = so_spec[base + 32u * nc];
  var x96 = vec2<f32>(0.0, 0.0);
  if (96u < L) {
    x96 = so_spec[base + 96u * nc];
  }
  let y32 = vec2<f32>(x96.x, -x96.y);
  let d32 = cmul(vec2<f32>(0.7071067690849304, -0.7071067690849304), x32 - y32);
  let z32 = x32 + y32 + vec2<f32>(-d32.y, d32.x);
  let y96 = vec2<f32>(x32.x, -x32.y);
  let d96 = cmul(vec2<f32>(-0.7071067690849304, -0.7071067690849304), x96 - y96);
  let z96 = x96 + y96 + vec2<f32>(-d96.y, d96.x);
  let nbc = so.nb * nc;
  let rq = ((lc / nbc) / max(so.rden_div, 1u) * nbc + lc % nbc) * 64u;
  var bv = NEG_INF;
  var bi = 0u;
  var n0 = vec2<f32>(0.0, 0.0);
  var n1 = vec2<f32>(0.0, 0.0);
  var n2 = vec2<f32>(0.0, 0.0);
  var n3 = vec2<f32>(0.0, 0.0);
  var n4 = vec2<f32>(0.0, 0.0);
  var n5 = vec2<f32>(0.0, 0.0);
  var n6 = vec2<f32>(0.0, 0.0);
  var n7 = vec2<f32>(0.0, 0.0);
  var n8 = vec2<f32>(0.0, 0.0);
  var n9 = vec2<f32>(0.0, 0.0);
  var n10 = vec2<f32>(0.0, 0.0);
  var n11 = vec2<f32>(0.0, 0.0);
  var n12 = vec2<f32>(0.0, 0.0);
  var n13 = vec2<f32>(0.0, 0.0);
  var n14 = vec2<f32>(0.0, 0.0);
  var n15 = vec2<f32>(0.0, 0.0);
  var n16 = vec2<f32>(0.0, 0.0);
  var n17 = vec2<f32>(0.0, 0.0);
  var n18 = vec2<f32>(0.0, 0.0);
  var n19 = vec2<f32>(0.0, 0.0);
  var n20 = vec2<f32>(0.0, 0.0);
  var n21 = vec2<f32>(0.0, 0.0);
  var n22 = vec2<f32>(0.0, 0.0);
  var n23 = vec2<f32>(0.0, 0.0);
  var n24 = vec2<f32>(0.0, 0.0);
  var n25 = vec2<f32>(0.0, 0.0);
  var n26 = vec2<f32>(0.0, 0.0);
  var n27 = vec2<f32>(0.0, 0.0);
  var n28 = vec2<f32>(0.0, 0.0);
  var n29 = vec2<f32>(0.0, 0.0);
  var n30 = vec2<f32>(0.0, 0.0);
  var n31 = vec2<f32>(0.0, 0.0);
  for (var c = 0u; c < 4u; c = c + 1u) {
    let f0 = so3_fold4_sum(z0, z32, z64, z96, c);
    let f1 = so3_fold4(z1, z33, z65, z97, c, vec2<f32>(0.9987954497337341, -0.049067676067352295), vec2<f32>(0.9951847195625305, -0.0980171412229538), vec2<f32>(0.9891765117645264, -0.1467304676771164));
    let f2 = so3_fold4(z2, z34, z66, z98, c, vec2<f32>(0.9951847195625305, -0.0980171412229538), vec2<f32>(0.9807852506637573, -0.19509032368659973), vec2<f32>(0.9569403529167175, -0.290284663438797));
    let f3 = so3_fold4(z3, z35, z67, z99, c, vec2<f32>(0.9891765117645264, -0.1467304676771164), vec2<f32>(0.9569403529167175, -0.290284663438797), vec2<f32>(0.903989315032959, -0.4275550842285156));
    let f4 = so3_fold4(z4, z36, z68, z100, c, vec2<f32>(0.9807852506637573, -0.19509032368659973), vec2<f32>(0.9238795042037964, -0.3826834261417389), vec2<f32>(0.8314695954322815, -0.5555702447891235));
    let f5 = so3_fold4(z5, z37, z69, z101, c, vec2<f32>(0.9700312614440918, -0.24298018217086792), vec2<f32>(0.8819212913513184, -0.4713967442512512), vec2<f32>(0.7409511208534241, -0.6715589761734009));
    let f6 = so3_fold4(z6, z38, z70, z102, c, vec2<f32>(0.9569403529167175, -0.290284663438797), vec2<f32>(0.8314695954322815, -0.5555702447891235), vec2<f32>(0.6343932747840881, -0.7730104327201843));
    let f7 = so3_fold4(z7, z39, z71, z103, c, vec2<f32>(0.9415440559387207, -0.3368898630142212), vec2<f32>(0.7730104327201843, -0.6343932747840881), vec2<f32>(0.5141027569770813, -0.8577286005020142));
    let f8 = so3_fold4(z8, z40, z72, z104, c, vec2<f32>(0.9238795042037964, -0.3826834261417389), vec2<f32>(0.7071067690849304, -0.7071067690849304), vec2<f32>(0.3826834261417389, -0.9238795042037964));
    let f9 = so3_fold4(z9, z41, z73, z105, c, vec2<f32>(0.903989315032959, -0.4275550842285156), vec2<f32>(0.6343932747840881, -0.7730104327201843), vec2<f32>(0.24298018217086792, -0.9700312614440918));
    let f10 = so3_fold4(z10, z42, z74, z106, c, vec2<f32>(0.8819212913513184, -0.4713967442512512), vec2<f32>(0.5555702447891235, -0.8314695954322815), vec2<f32>(0.0980171412229538, -0.9951847195625305));
    let f11 = so3_fold4(z11, z43, z75, z107, c, vec2<f32>(0.8577286005020142, -0.5141027569770813), vec2<f32>(0.4713967442512512, -0.8819212913513184), vec2<f32>(-0.049067676067352295, -0.9987954497337341));
    let f12 = so3_fold4(z12, z44, z76, z108, c, vec2<f32>(0.8314695954322815, -0.5555702447891235), vec2<f32>(0.3826834261417389, -0.9238795042037964), vec2<f32>(-0.19509032368659973, -0.9807852506637573));
    let f13 = so3_fold4(z13, z45, z77, z109, c, vec2<f32>(0.803207516670227, -0.5956993103027344), vec2<f32>(0.290284663438797, -0.9569403529167175), vec2<f32>(-0.3368898630142212, -0.9415440559387207));
    let f14 = so3_fold4(z14, z46, z78, z110, c, vec2<f32>(0.7730104327201843, -0.6343932747840881), vec2<f32>(0.19509032368659973, -0.9807852506637573), vec2<f32>(-0.4713967442512512, -0.8819212913513184));
    let f15 = so3_fold4(z15, z47, z79, z111, c, vec2<f32>(0.7409511208534241, -0.6715589761734009), vec2<f32>(0.0980171412229538, -0.9951847195625305), vec2<f32>(-0.5956993103027344, -0.803207516670227));
    let f16 = so3_fold4(z16, z48, z80, z112, c, vec2<f32>(0.7071067690849304, -0.7071067690849304), vec2<f32>(6.123234262925839e-17, -1.0), vec2<f32>(-0.7071067690849304, -0.7071067690849304));
    let f17 = so3_fold4(z17, z49, z81, z113, c, vec2<f32>(0.6715589761734009, -0.7409511208534241), vec2<f32>(-0.0980171412229538, -0.9951847195625305), vec2<f32>(-0.803207516670227, -0.5956993103027344));
    let f18 = so3_fold4(z18, z50, z82, z114, c, vec2<f32>(0.6343932747840881, -0.7730104327201843), vec2<f32>(-0.19509032368659973, -0.9807852506637573), vec2<f32>(-0.8819212913513184, -0.4713967442512512));
    let f19 = so3_fold4(z19, z51, z83, z115, c, vec2<f32>(0.5956993103027344, -0.803207516670227), vec2<f32>(-0.290284663438797, -0.9569403529167175), vec2<f32>(-0.9415440559387207, -0.3368898630142212));
    let f20 = so3_fold4(z20, z52, z84, z116, c, vec2<f32>(0.5555702447891235, -0.8314695954322815), vec2<f32>(-0.3826834261417389, -0.9238795042037964), vec2<f32>(-0.9807852506637573, -0.19509032368659973));
    let f21 = so3_fold4(z21, z53, z85, z117, c, vec2<f32>(0.5141027569770813, -0.8577286005020142), vec2<f32>(-0.4713967442512512, -0.8819212913513184), vec2<f32>(-0.9987954497337341, -0.049067676067352295));
    let f22 = so3_fold4(z22, z54, z86, z118, c, vec2<f32>(0.4713967442512512, -0.8819212913513184), vec2<f32>(-0.5555702447891235, -0.8314695954322815), vec2<f32>(-0.9951847195625305, 0.0980171412229538));
    let f23 = so3_fold4(z23, z55, z87, z119, c, vec2<f32>(0.4275550842285156, -0.903989315032959), vec2<f32>(-0.6343932747840881, -0.7730104327201843), vec2<f32>(-0.9700312614440918, 0.24298018217086792));
    let f24 = so3_fold4(z24, z56, z88, z120, c, vec2<f32>(0.3826834261417389, -0.9238795042037964), vec2<f32>(-0.7071067690849304, -0.7071067690849304), vec2<f32>(-0.9238795042037964, 0.3826834261417389));
    let f25 = so3_fold4(z25, z57, z89, z121, c, vec2<f32>(0.3368898630142212, -0.9415440559387207), vec2<f32>(-0.7730104327201843, -0.6343932747840881), vec2<f32>(-0.8577286005020142, 0.5141027569770813));
    let f26 = so3_fold4(z26, z58, z90, z122, c, vec2<f32>(0.290284663438797, -0.9569403529167175), vec2<f32>(-0.8314695954322815, -0.5555702447891235), vec2<f32>(-0.7730104327201843, 0.6343932747840881));
    let f27 = so3_fold4(z27, z59, z91, z123, c, vec2<f32>(0.24298018217086792, -0.9700312614440918), vec2<f32>(-0.8819212913513184, -0.4713967442512512), vec2<f32>(-0.6715589761734009, 0.7409511208534241));
    let f28 = so3_fold4(z28, z60, z92, z124, c, vec2<f32>(0.19509032368659973, -0.9807852506637573), vec2<f32>(-0.9238795042037964, -0.3826834261417389), vec2<f32>(-0.5555702447891235, 0.8314695954322815));
    let f29 = so3_fold4(z29, z61, z93, z125, c, vec2<f32>(0.1467304676771164, -0.9891765117645264), vec2<f32>(-0.9569403529167175, -0.290284663438797), vec2<f32>(-0.4275550842285156, 0.903989315032959));
    let f30 = so3_fold4(z30, z62, z94, z126, c, vec2<f32>(0.0980171412229538, -0.9951847195625305), vec2<f32>(-0.9807852506637573, -0.19509032368659973), vec2<f32>(-0.290284663438797, 0.9569403529167175));
    let f31 = so3_fold4(z31, z63, z95, z127, c, vec2<f32>(0.049067676067352295, -0.9987954497337341), vec2<f32>(-0.9951847195625305, -0.0980171412229538), vec2<f32>(-0.1467304676771164, 0.9891765117645264));
    let a = so3_bfly32(So3Points32(f0, f16, f8, f24, f4, f20, f12, f28, f2, f18, f10, f26, f6, f22, f14, f30, f1, f17, f9, f25, f5, f21, f13, f29, f3, f19, f11, f27, f7, f23, f15, f31));
    let odd = (c & 1u) == 1u;
    let ia2 = 2u * c;
    var cv = NEG_INF;
    var ci = 0u;
    var h0 = n0;
    var h1 = n1;
    var h2 = n2;
    var h3 = n3;
    var h4 = n4;
    var h5 = n5;
    var h6 = n6;
    var h7 = n7;
    var h8 = n8;
    var h9 = n9;
    var h10 = n10;
    var h11 = n11;
    var h12 = n12;
    var h13 = n13;
    var h14 = n14;
    var h15 = n15;
    var h16 = n16;
    var h17 = n17;
    var h18 = n18;
    var h19 = n19;
    var h20 = n20;
    var h21 = n21;
    var h22 = n22;
    var h23 = n23;
    var h24 = n24;
    var h25 = n25;
    var h26 = n26;
    var h27 = n27;
    var h28 = n28;
    var h29 = n29;
    var h30 = n30;
    var h31 = n31;
    if (!odd) {
      let k0 = so_rden[rq + 0u + (c >> 1u)];
      h0 = k0.xy;
      n0 = k0.zw;
      let k1 = so_rden[rq + 2u + (c >> 1u)];
      h1 = k1.xy;
      n1 = k1.zw;
      let k2 = so_rden[rq + 4u + (c >> 1u)];
      h2 = k2.xy;
      n2 = k2.zw;
      let k3 = so_rden[rq + 6u + (c >> 1u)];
      h3 = k3.xy;
      n3 = k3.zw;
      let k4 = so_rden[rq + 8u + (c >> 1u)];
      h4 = k4.xy;
      n4 = k4.zw;
      let k5 = so_rden[rq + 10u + (c >> 1u)];
      h5 = k5.xy;
      n5 = k5.zw;
      let k6 = so_rden[rq + 12u + (c >> 1u)];
      h6 = k6.xy;
      n6 = k6.zw;
      let k7 = so_rden[rq + 14u + (c >> 1u)];
      h7 = k7.xy;
      n7 = k7.zw;
      let k8 = so_rden[rq + 16u + (c >> 1u)];
      h8 = k8.xy;
      n8 = k8.zw;
      let k9 = so_rden[rq + 18u + (c >> 1u)];
      h9 = k9.xy;
      n9 = k9.zw;
      let k10 = so_rden[rq + 20u + (c >> 1u)];
      h10 = k10.xy;
      n10 = k10.zw;
      let k11 = so_rden[rq + 22u + (c >> 1u)];
      h11 = k11.xy;
      n11 = k11.zw;
      let k12 = so_rden[rq + 24u + (c >> 1u)];
      h12 = k12.xy;
      n12 = k12.zw;
      let k13 = so_rden[rq + 26u + (c >> 1u)];
      h13 = k13.xy;
      n13 = k13.zw;
      let k14 = so_rden[rq + 28u + (c >> 1u)];
      h14 = k14.xy;
      n14 = k14.zw;
      let k15 = so_rden[rq + 30u + (c >> 1u)];
      h15 = k15.xy;
      n15 = k15.zw;
      let k16 = so_rden[rq + 32u + (c >> 1u)];
      h16 = k16.xy;
      n16 = k16.zw;
      let k17 = so_rden[rq + 34u + (c >> 1u)];
      h17 = k17.xy;
      n17 = k17.zw;
      let k18 = so_rden[rq + 36u + (c >> 1u)];
      h18 = k18.xy;
      n18 = k18.zw;
      let k19 = so_rden[rq + 38u + (c >> 1u)];
      h19 = k19.xy;
      n19 = k19.zw;
      let k20 = so_rden[rq + 40u + (c >> 1u)];
      h20 = k20.xy;
      n20 = k20.zw;
      let k21 = so_rden[rq + 42u + (c >> 1u)];
      h21 = k21.xy;
      n21 = k21.zw;
      let k22 = so_rden[rq + 44u + (c >> 1u)];
      h22 = k22.xy;
      n22 = k22.zw;
      let k23 = so_rden[rq + 46u + (c >> 1u)];
      h23 = k23.xy;
      n23 = k23.zw;
      let k24 = so_rden[rq + 48u + (c >> 1u)];
      h24 = k24.xy;
      n24 = k24.zw;
      let k25 = so_rden[rq + 50u + (c >> 1u)];
      h25 = k25.xy;
      n25 = k25.zw;
      let k26 = so_rden[rq + 52u + (c >> 1u)];
      h26 = k26.xy;
      n26 = k26.zw;
      let k27 = so_rden[rq + 54u + (c >> 1u)];
      h27 = k27.xy;
      n27 = k27.zw;
      let k28 = so_rden[rq + 56u + (c >> 1u)];
      h28 = k28.xy;
      n28 = k28.zw;
      let k29 = so_rden[rq + 58u + (c >> 1u)];
      h29 = k29.xy;
      n29 = k29.zw;
      let k30 = so_rden[rq + 60u + (c >> 1u)];
      h30 = k30.xy;
      n30 = k30.zw;
      let k31 = so_rden[rq + 62u + (c >> 1u)];
      h31 = k31.xy;
      n31 = k31.zw;
    }
    so3_take2(a.v0, h0, 0u + ia2, &cv, &ci);
    so3_take2(a.v1, h1, 8u + ia2, &cv, &ci);
    so3_take2(a.v2, h2, 16u + ia2, &cv, &ci);
    so3_take2(a.v3, h3, 24u + ia2, &cv, &ci);
    so3_take2(a.v4, h4, 32u + ia2, &cv, &ci);
    so3_take2(a.v5, h5, 40u + ia2, &cv, &ci);
    so3_take2(a.v6, h6, 48u + ia2, &cv, &ci);
    so3_take2(a.v7, h7, 56u + ia2, &cv, &ci);
    so3_take2(a.v8, h8, 64u + ia2, &cv, &ci);
    so3_take2(a.v9, h9, 72u + ia2, &cv, &ci);
    so3_take2(a.v10, h10, 80u + ia2, &cv, &ci);
    so3_take2(a.v11, h11, 88u + ia2, &cv, &ci);
    so3_take2(a.v12, h12, 96u + ia2, &cv, &ci);
    so3_take2(a.v13, h13, 104u + ia2, &cv, &ci);
    so3_take2(a.v14, h14, 112u + ia2, &cv, &ci);
    so3_take2(a.v15, h15, 120u + ia2, &cv, &ci);
    so3_take2(a.v16, h16, 128u + ia2, &cv, &ci);
    so3_take2(a.v17, h17, 136u + ia2, &cv, &ci);
    so3_take2(a.v18, h18, 144u + ia2, &cv, &ci);
    so3_take2(a.v19, h19, 152u + ia2, &cv, &ci);
    so3_take2(a.v20, h20, 160u + ia2, &cv, &ci);
    so3_take2(a.v21, h21, 168u + ia2, &cv, &ci);
    so3_take2(a.v22, h22, 176u + ia2, &cv, &ci);
    so3_take2(a.v23, h23, 184u + ia2, &cv, &ci);
    so3_take2(a.v24, h24, 192u + ia2, &cv, &ci);
    so3_take2(a.v25, h25, 200u + ia2, &cv, &ci);
    so3_take2(a.v26, h26, 208u + ia2, &cv, &ci);
    so3_take2(a.v27, h27, 216u + ia2, &cv, &ci);
    so3_take2(a.v28, h28, 224u + ia2, &cv, &ci);
    so3_take2(a.v29, h29, 232u + ia2, &cv, &ci);
    so3_take2(a.v30, h30, 240u + ia2, &cv, &ci);
    so3_take2(a.v31, h31, 248u + ia2, &cv, &ci);
    if (cv > bv || (cv == bv && ci < bi)) {
      bv = cv;
      bi = ci;
    }
  }
  if (line < fp.n_lines) {
    so_cand_v[line] = bv;
    so_cand_i[line] = (line % nbc) * 256u + bi;
  }
}


// The best normalised correlation of every line (item, j, iq). Lines of 32,
// 64 and 128 points go to so3_peak_line32/64/128, which run the same
// butterflies in registers; the host sizes their dispatch by
// a_peak_lines_per_workgroup. For other lengths the passes are those of
// fft_stages, but the last one scores its points as it makes them: each
// group of points keeps its first largest value, and the groups of a line
// are combined, the largest value winning and, on equal values, the smaller
// alpha index, so the line's first largest value wins.
@compute @workgroup_size(FFT_WG)
fn a_peak(@builtin(workgroup_id) wid: vec3<u32>, @builtin(local_invocation_index) li: u32) {
  let h = fp.n;
  if (fp.n_lines == 0u) {
    return;
  }
  if (h == 32u) {
    so3_peak_line32(wid, li);
    return;
  }
  if (h == 64u) {
    so3_peak_line64(wid, li);
    return;
  }
  if (h == 128u) {
    so3_peak_line128(wid, li);
    return;
  }
  let log2n = fp.log2n;
  let lpw = 1024u / h;
  let first = (wid.y * fp.grid_x + wid.x) * lpw;
  so3_alpha_load(li, first, lpw);
  workgroupBarrier();
  var st = 0u;
  var s = log2n;
  for (; log2n - st > 3u;) {
    s = 4u + u32((log2n - st) % 5u == 0u);
    if (st + s == log2n) {
      break;
    }
    if (s == 5u) {
      fft_pass32(li, lpw, h, log2n, st, fp.tw_len, fp.sign, h);
    } else {
      fft_pass16(li, lpw, h, log2n, st, fp.tw_len, fp.sign, h);
    }
    workgroupBarrier();
    st = st + s;
    s = log2n - st;
  }
  if (s == 5u) {
    so3_peak_pass32(li, lpw, first, st);
  } else if (s == 4u) {
    so3_peak_pass16(li, lpw, first, st);
  } else if (s == 3u) {
    so3_peak_pass8(li, lpw, first, st);
  } else if (s == 2u) {
    so3_peak_pass4(li, lpw, first, st);
  } else {
    so3_peak_pass2(li, lpw, first, st);
  }
  workgroupBarrier();
  let groups = h >> s;
  let nbc = so.nb * so.nc;
  for (var off = li; off < lpw; off = off + FFT_WG) {
    let line = first + off;
    if (line < fp.n_lines) {
      var bv = so_seg_v[off * groups];
      var bi = so_seg_i[off * groups];
      for (var g = 1u; g < groups; g = g + 1u) {
        let gv = so_seg_v[off * groups + g];
        let gi = so_seg_i[off * groups + g];
        if (gv > bv || (gv == bv && gi < bi)) {
          bv = gv;
          bi = gi;
        }
      }
      so_cand_v[line] = bv;
      so_cand_i[line] = (line % nbc) * 2u * h + bi;
    }
  }
}

// Every correlation value of the lines, for the denominators.
@compute @workgroup_size(FFT_WG)
fn a_volume(@builtin(workgroup_id) wid: vec3<u32>, @builtin(local_invocation_index) li: u32) {
  let h = fp.n;
  let lpw = 1024u / h;
  let first = (wid.y * fp.grid_x + wid.x) * lpw;
  so3_alpha_lines(li, first, lpw);
  for (var e = li; e < lpw * h; e = e + FFT_WG) {
    let off = e >> fp.log2n;
    let s = e & (h - 1u);
    let line = first + off;
    if (line < fp.n_lines) {
      let z = fft_mem[off * h + s];
      so_volume[line * 2u * h + 2u * s] = z.x;
      so_volume[line * 2u * h + 2u * s + 1u] = z.y;
    }
  }
}

// Reciprocal standard deviation of the master under the window at every
// cell; 0 where the master is flat under it.
@compute @workgroup_size(256)
fn rden_build(@builtin(workgroup_id) wid: vec3<u32>, @builtin(local_invocation_index) li: u32) {
  let t = flat_id(wid, li, so.grid_x, 256u);
  let per_window = so.nb * so.nc * so.n;
  if (t >= so.n_items * per_window) {
    return;
  }
  let area = max(so_wstats[4u * (t / per_window)], 1e-12);
  let m = so_vol_f[t];
  let v = so_vol_f2[t] - m * m / area;
  var r = 0.0;
  if (v > 1e-6 * area) {
    r = 1.0 / sqrt(v);
  }
  so_rden_out[t] = r;
}

// One workgroup per item: the best of its line candidates, ties to the
// smaller volume index.
@compute @workgroup_size(256)
fn peak_reduce(@builtin(workgroup_id) wid: vec3<u32>, @builtin(local_invocation_index) li: u32) {
  let b = wid.y * so.grid_x + wid.x;
  if (b >= so.n_items) {
    return;
  }
  let count = so.nb * so.nc;
  var v = NEG_INF;
  var idx = 0xffffffffu;
  for (var c = li; c < count; c = c + 256u) {
    let cv = so_cand_v[b * count + c];
    if (cv > v || idx == 0xffffffffu) {
      v = cv;
      idx = so_cand_i[b * count + c];
    }
  }
  so_red_v[li] = v;
  so_red_i[li] = idx;
  workgroupBarrier();
  for (var s = 128u; s > 0u; s = s >> 1u) {
    if (li < s) {
      let ov = so_red_v[li + s];
      let oi = so_red_i[li + s];
      let mv = so_red_v[li];
      let mi = so_red_i[li];
      if (ov > mv || (ov == mv && oi < mi) || (mi == 0xffffffffu && oi != 0xffffffffu)) {
        so_red_v[li] = ov;
        so_red_i[li] = oi;
      }
    }
    workgroupBarrier();
  }
  if (li == 0u) {
    so_best[2u * b] = bitcast<u32>(so_red_v[0]);
    so_best[2u * b + 1u] = so_red_i[0];
  }
}

// The normalised correlation of item b at one cell, summed directly.
fn so3_cell(b: u32, j: u32, iq: u32, ia: u32) -> f32 {
  let p = so.n;
  let L = so.bw;
  let nc = so.nc;
  let base = (b * so.nb + j) * L * nc + iq;
  var r = so_spec[base].x;
  for (var mp = 1u; mp < L; mp = mp + 1u) {
    let th = TAU * f32((mp * ia) % p) / f32(p);
    let v = so_spec[base + mp * nc];
    r = r + 2.0 * (v.x * cos(th) + v.y * sin(th));
  }
  let nbc = so.nb * nc;
  let window = b / max(so.rden_div, 1u);
  return r * so3_rden_at((window * nbc + j * nc + iq) * p + ia);
}

fn so3_parabola(lo: f32, mid: f32, hi: f32) -> f32 {
  let den = lo - 2.0 * mid + hi;
  if (den >= -1e-12) {
    return 0.0;
  }
  return clamp(0.5 * (lo - hi) / den, -0.5, 0.5);
}

// One invocation per item: the best cell refined by parabolas and turned
// into an orientation with w >= 0.
@compute @workgroup_size(64)
fn peak_finish(@builtin(workgroup_id) wid: vec3<u32>, @builtin(local_invocation_index) li: u32) {
  let b = flat_id(wid, li, so.grid_x, 64u);
  if (b >= so.n_items) {
    return;
  }
  let p = so.n;
  let nc = so.nc;
  let index = so_best[2u * b + 1u];
  let vbest = bitcast<f32>(so_best[2u * b]);
  let ia = index % p;
  let iq = (index / p) % nc;
  let j = min(index / (p * nc), so.nb - 1u);
  let da = so3_parabola(so3_cell(b, j, iq, (ia + p - 1u) % p), vbest, so3_cell(b, j, iq, (ia + 1u) % p));
  let dg = so3_parabola(so3_cell(b, j, (iq + nc - 1u) % nc, ia), vbest, so3_cell(b, j, (iq + 1u) % nc, ia));
  var db = 0.0;
  if (j > 0u && j < p / 2u) {
    db = so3_parabola(so3_cell(b, j - 1u, iq, ia), vbest, so3_cell(b, j + 1u, iq, ia));
  }
  let step = TAU / f32(p);
  let alpha = (f32(ia) + da) * step;
  let beta = (f32(j) + db) * step;
  let gamma = (f32(iq) + dg) * step;
  let qa = vec4<f32>(cos(0.5 * alpha), 0.0, 0.0, sin(0.5 * alpha));
  let qb = vec4<f32>(cos(0.5 * beta), 0.0, sin(0.5 * beta), 0.0);
  let qg = vec4<f32>(cos(0.5 * gamma), 0.0, 0.0, sin(0.5 * gamma));
  var q = qconj(qmul(qa, qmul(qb, qg)));
  if (q.x < 0.0) {
    q = -q;
  }
  so_peaks[2u * b] = q;
  so_peaks[2u * b + 1u] = vec4<f32>(vbest, alpha, beta, gamma);
}
