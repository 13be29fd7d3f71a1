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
@group(0) @binding(8) var<storage, read> so_rden: array<f32>;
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

// Lines (m', iq, item b) in pairs: m' = 2c and 2c + 1 with the same iq and
// item share one transform line, ordered ((c * n + b) * nc + s) for the
// line slot s of so3_slot_iq. A workgroup holds 2048 / p lines (all of
// fft_mem). Its lines run over consecutive slots of one (c, b) when
// nc >= 2048 / p, so its stores along j fill neighbouring gamma cells, two
// at a time, and the lines past the slot count come last and are not
// transformed. The products of the master volume with the pattern's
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
  let first = (wid.y * fp.grid_x + wid.x) * lpw;
  let nb = so.nb;
  let ns = so3_slot_count(so.mu_max);
  // Spectrum cells, in pairs, from one j to the next and one m' to the next.
  let jstep = L * nc / 2u;
  let mstep = nc / 2u;
  if (n == 0u) {
    return;
  }
  for (var o = li; o < npw; o = o + FFT_WG) {
    let line = first + 2u * o;
    let s = line % nc;
    let b = (line / nc) % n;
    let ma = 2u * ((line / nc) / n);
    var flags = 0u;
    if (ma < L) {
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
  // (c, b) and their slots start at first % nc; otherwise the workgroup
  // holds whole items, whose slot 0 is live. A workgroup with no live line
  // stores its zeros and transforms nothing.
  let c0 = (first / nc) / n;
  let s0 = first % nc;
  if (2u * c0 >= L || s0 >= ns) {
    for (var e = li; e < npw * nb; e = e + FFT_WG) {
      let line = so_line[e & (npw - 1u)];
      let at = line.x + (e >> (log2lpw - 1u)) * jstep;
      if ((line.y & LINE_VALID) != 0u) {
        so_spec4[at] = vec4<f32>(0.0);
        if ((line.y & LINE_SECOND) != 0u) {
          so_spec4[at + mstep] = vec4<f32>(0.0);
        }
      }
    }
    return;
  }
  // Lines to transform: those of the first ns slots, which come first.
  var n_fft = lpw;
  if (nc >= lpw) {
    n_fft = min(ns - s0, lpw);
  }
  // The points L <= k <= p - L stay zero (p >= 2L).
  let zeros = p + 1u - 2u * L;
  for (var o = 0u; o < n_fft; o = o + 1u) {
    for (var e = li; e < zeros; e = e + FFT_WG) {
      fft_mem[o * p + fft_bitrev(L + e, fp.log2n)] = vec2<f32>(0.0, 0.0);
    }
  }
  // R is a multiple of 4 (nc >= 4 and lpw >= 4), and so is every group's
  // first slot.
  let R = min(min(lpw, nc), SPEC_G);
  let LL = L * L;
  for (var g = 0u; g < n_fft; g = g + R) {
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
          let off = (g + r) * p;
          // Odd in k: the line with m' + |m| odd (one of the two; a line
          // past mu_max holds zeros and is never read back).
          let am = so3_slot_mu(sg + r);
          let odd_a = ((ma + am * so.fold) & 1u) != 0u;
          let sa = so3_turn(acc_a[r], ra);
          let sb = so3_turn(acc_b[r], rb);
          fft_mem[off + fft_bitrev(k, fp.log2n)] = sa + vec2<f32>(-sb.y, sb.x);
          if (k > 0u) {
            var ma_k = sa;
            var mb_k = -sb;
            if (odd_a) {
              ma_k = -sa;
              mb_k = sb;
            }
            fft_mem[off + fft_bitrev(p - k, fp.log2n)] = ma_k + vec2<f32>(-mb_k.y, mb_k.x);
          }
        }
      }
    }
  }
  workgroupBarrier();
  fft_stages(li, n_fft, p, fp.log2n, fp.tw_len, fp.sign, p);
  for (var e = li; e < npw * nb; e = e + FFT_WG) {
    let op = e & (npw - 1u);
    let j = e >> (log2lpw - 1u);
    let line = so_line[op];
    if ((line.y & LINE_VALID) != 0u) {
      // (even line, odd line) of the pair's first and second gamma cells.
      var x0 = vec4<f32>(0.0);
      var x1 = vec4<f32>(0.0);
      let jr = (p - j) & (p - 1u);
      if ((line.y & LINE_LIVE) != 0u) {
        let off = 2u * op * p;
        x0 = so_unpair(fft_mem[off + j], fft_mem[off + jr], (line.y & LINE_SWAP) != 0u);
      }
      if ((line.y & (LINE_LIVE << 2u)) != 0u) {
        let off = (2u * op + 1u) * p;
        x1 = so_unpair(fft_mem[off + j], fft_mem[off + jr], (line.y & (LINE_SWAP << 2u)) != 0u);
      }
      let at = line.x + j * jstep;
      so_spec4[at] = vec4<f32>(x0.xy, x1.xy);
      if ((line.y & LINE_SECOND) != 0u) {
        so_spec4[at + mstep] = vec4<f32>(x0.zw, x1.zw);
      }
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

// Takes alpha indices 2 pos and 2 pos + 1 of point z, scored by their
// reciprocal denominators, when strictly larger than the best so far.
fn so3_take(z: vec2<f32>, rbase: u32, pos: u32, v: ptr<function, f32>, ia: ptr<function, u32>) {
  let a = z.x * so_rden[rbase + 2u * pos];
  if (a > *v) {
    *v = a;
    *ia = 2u * pos;
  }
  let c = z.y * so_rden[rbase + 2u * pos + 1u];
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


// The best normalised correlation of every line (item, j, iq). The passes
// are those of fft_stages, but the last one scores its points as it makes
// them: each group of points keeps its first largest value, and the groups
// of a line are combined, the largest value winning and, on equal values,
// the smaller alpha index, so the line's first largest value wins.
@compute @workgroup_size(FFT_WG)
fn a_peak(@builtin(workgroup_id) wid: vec3<u32>, @builtin(local_invocation_index) li: u32) {
  let h = fp.n;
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
  return r * so_rden[(window * nbc + j * nc + iq) * p + ia];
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
