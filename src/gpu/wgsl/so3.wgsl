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
@group(0) @binding(4) var<storage, read> so_master: array<vec2<f32>>;
@group(0) @binding(5) var<storage, read> so_wigner: array<f32>;
@group(0) @binding(6) var<storage, read> so_coef: array<vec2<f32>>;
@group(0) @binding(7) var<storage, read_write> so_spec: array<vec2<f32>>;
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

var<workgroup> so_seg_v: array<f32, 256>;
var<workgroup> so_seg_i: array<u32, 256>;
var<workgroup> so_red_v: array<f32, 256>;
var<workgroup> so_red_i: array<u32, 256>;

// Lines of one spectrum group: they share the pair of m' lines and the item,
// so each Wigner value and coefficient loaded serves all of them.
const SPEC_G: u32 = 8u;

// Per line of a spectrum workgroup: its first spectrum cell and its flags.
var<workgroup> so_line: array<vec2<u32>, 64>;
const LINE_VALID: u32 = 1u;
const LINE_LIVE: u32 = 2u;
const LINE_SECOND: u32 = 4u;
const LINE_SWAP: u32 = 8u;

// The gamma slot iq of line slot s. Slots are ordered by |mu|: s = 0 is
// mu = 0, odd s is mu = (s + 1) / 2 and even s is mu = -s / 2, so the mc
// slots below mc hold |mu| <= mu_max and the lines of a workgroup have
// nearly the same |mu| (and so the same start of their sums over l). The
// slots at or past mc take the remaining gamma slots in order: their lines
// hold only zeros.
fn so3_slot_iq(s: u32, nc: u32, mu_max: u32, mc: u32) -> u32 {
  if (s >= mc) {
    return s - mc + mu_max + 1u;
  }
  if ((s & 1u) != 0u) {
    return (s + 1u) / 2u;
  }
  if (s == 0u) {
    return 0u;
  }
  return nc - s / 2u;
}

// |mu| of the gamma slot iq: slots at or past (nc + 1) / 2 hold negative mu.
fn so3_abs_mu(iq: u32, nc: u32) -> u32 {
  if (iq >= (nc + 1u) / 2u) {
    return nc - iq;
  }
  return iq;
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
// line slot s of so3_slot_iq. A workgroup's lines run over consecutive
// slots of one (c, b) when nc >= 1024 / p, so its stores along j fill
// neighbouring gamma cells, and the lines past mu_max come last and are not
// transformed. The products of the master volume with the pattern's
// coefficients and the Wigner table are built along k in workgroup memory,
// groups of up to SPEC_G lines at once. Of the two lines of a pair one is
// even in k and the other odd (their parities differ by m'), so the first
// is put in the real and the second in the imaginary part of one sequence,
// whose transform Z gives both back: Z(j) + Z(-j) and Z(j) - Z(-j) are
// twice the even line's transform and 2i times the odd one's.
@compute @workgroup_size(FFT_WG)
fn spectrum(@builtin(workgroup_id) wid: vec3<u32>, @builtin(local_invocation_index) li: u32) {
  let p = fp.n;
  let L = so.bw;
  let nc = so.nc;
  let n = so.n_items;
  let mc = so.mc;
  let lpw = 1024u / p;
  let log2lpw = 10u - fp.log2n;
  let first = (wid.y * fp.grid_x + wid.x) * lpw;
  let nb = so.nb;
  if (n == 0u) {
    return;
  }
  for (var o = li; o < lpw; o = o + FFT_WG) {
    let line = first + o;
    let s = line % nc;
    let b = (line / nc) % n;
    let ma = 2u * ((line / nc) / n);
    let iq = so3_slot_iq(s, nc, so.mu_max, mc);
    var flags = 0u;
    if (ma < L) {
      flags = LINE_VALID;
      if (s < mc) {
        flags = flags | LINE_LIVE;
        // The even line's transform is the half sum, the odd one's the half
        // difference divided by i.
        if (((ma + so3_abs_mu(iq, nc) * so.fold) & 1u) != 0u) {
          flags = flags | LINE_SWAP;
        }
      }
      if (ma + 1u < L) {
        flags = flags | LINE_SECOND;
      }
    }
    so_line[o] = vec2<u32>((b * nb * L + ma) * nc + iq, flags);
  }
  workgroupBarrier();
  // The first line decides: with nc >= lpw all lines of the workgroup share
  // (c, b) and their slots start at first % nc; otherwise the workgroup
  // holds whole items, whose slot 0 is live. A workgroup with no live line
  // stores its zeros and transforms nothing.
  let c0 = (first / nc) / n;
  let s0 = first % nc;
  if (2u * c0 >= L || s0 >= mc) {
    for (var e = li; e < lpw * nb; e = e + FFT_WG) {
      let line = so_line[e & (lpw - 1u)];
      let at = line.x + (e >> log2lpw) * L * nc;
      if ((line.y & LINE_VALID) != 0u) {
        so_spec[at] = vec2<f32>(0.0, 0.0);
        if ((line.y & LINE_SECOND) != 0u) {
          so_spec[at + nc] = vec2<f32>(0.0, 0.0);
        }
      }
    }
    return;
  }
  // Lines to transform: the live ones, which come first.
  var n_fft = lpw;
  if (nc >= lpw) {
    n_fft = min(mc - s0, lpw);
  }
  for (var e = li; e < n_fft * p; e = e + FFT_WG) {
    let k = e & (p - 1u);
    if (k >= L && k <= p - L) {
      fft_mem[(e - k) + fft_bitrev(k, fp.log2n)] = vec2<f32>(0.0, 0.0);
    }
  }
  let R = min(min(lpw, nc), SPEC_G);
  for (var g = 0u; g < n_fft; g = g + R) {
    let line0 = first + g;
    let sg = line0 % nc;
    let b = (line0 / nc) % n;
    let ma = 2u * ((line0 / nc) / n);
    let mb = ma + 1u;
    // Slot sg has the least |mu| of the group.
    let am0 = ((sg + 1u) / 2u) * so.fold;
    let ga = b * so.n_pairs + ma * L - ma * (ma + 1u) / 2u;
    let gb = b * so.n_pairs + mb * L - mb * (mb + 1u) / 2u;
    let ra = ma % 4u;
    let rb = mb % 4u;
    for (var k = li; k < L; k = k + FFT_WG) {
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
        let ua = so_wigner[(ma * L + l) * L + k] * vec2<f32>(ca.x, -ca.y);
        var ub = vec2<f32>(0.0, 0.0);
        if (l >= mb) {
          let cb = so_coef[gb + l];
          ub = so_wigner[(mb * L + l) * L + k] * vec2<f32>(cb.x, -cb.y);
        }
        for (var r = 0u; r < SPEC_G; r = r + 1u) {
          if (r < R && sg + r < mc) {
            let s = sg + r;
            var row = so.mu_max + (s + 1u) / 2u;
            if ((s & 1u) == 0u) {
              row = so.mu_max - s / 2u;
            }
            let w = so_master[(row * L + l) * L + k];
            acc_a[r] = acc_a[r] + cmul(w, ua);
            acc_b[r] = acc_b[r] + cmul(w, ub);
          }
        }
      }
      for (var r = 0u; r < SPEC_G; r = r + 1u) {
        if (r >= R) {
          break;
        }
        let off = (g + r) * p;
        // Odd in k: the line with m' + |m| odd (one of the two, or neither
        // when the line is past mu_max).
        let s = sg + r;
        let live = s < mc;
        let odd_a = live && ((ma + ((s + 1u) / 2u) * so.fold) & 1u) != 0u;
        let odd_b = live && !odd_a;
        let sa = so3_turn(acc_a[r], ra);
        let sb = so3_turn(acc_b[r], rb);
        fft_mem[off + fft_bitrev(k, fp.log2n)] = sa + vec2<f32>(-sb.y, sb.x);
        if (k > 0u) {
          var ma_k = sa;
          if (odd_a) {
            ma_k = -sa;
          }
          var mb_k = sb;
          if (odd_b) {
            mb_k = -sb;
          }
          fft_mem[off + fft_bitrev(p - k, fp.log2n)] = ma_k + vec2<f32>(-mb_k.y, mb_k.x);
        }
      }
    }
  }
  workgroupBarrier();
  fft_stages(li, n_fft, p, fp.log2n, fp.tw_len, fp.sign, p);
  for (var e = li; e < lpw * nb; e = e + FFT_WG) {
    let off = e & (lpw - 1u);
    let j = e >> log2lpw;
    let line = so_line[off];
    if ((line.y & LINE_VALID) != 0u) {
      var xa = vec2<f32>(0.0, 0.0);
      var xb = vec2<f32>(0.0, 0.0);
      if ((line.y & LINE_LIVE) != 0u) {
        let z = fft_mem[off * p + j];
        let zr = fft_mem[off * p + ((p - j) & (p - 1u))];
        let sum = 0.5 * (z + zr);
        let dif = 0.5 * (z - zr);
        xa = sum;
        xb = vec2<f32>(dif.y, -dif.x);
        if ((line.y & LINE_SWAP) != 0u) {
          xa = dif;
          xb = vec2<f32>(sum.y, -sum.x);
        }
      }
      let at = line.x + j * L * nc;
      so_spec[at] = xa;
      if ((line.y & LINE_SECOND) != 0u) {
        so_spec[at + nc] = xb;
      }
    }
  }
}

// Loads the lines (item, j, iq) along m' for the half-length real transform
// along alpha, then transforms them: point s of a line holds rho at alpha
// index 2s (real part) and 2s + 1 (imaginary part). Points q and h - q are
// made from the same two spectrum values, so one invocation loads the pair
// once and makes both.
fn so3_alpha_lines(li: u32, first: u32, lpw: u32) {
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
  workgroupBarrier();
  fft_stages(li, lpw, h, fp.log2n, fp.tw_len, fp.sign, h);
}

// Scans points [s0, s1) of line `off`, even alpha before odd, keeping the
// first strictly larger value times its reciprocal denominator.
fn so3_scan(off: u32, s0: u32, s1: u32, rbase: u32, v: ptr<function, f32>, ia: ptr<function, u32>) {
  let h = fp.n;
  for (var s = s0; s < s1; s = s + 1u) {
    let z = fft_mem[off * h + s];
    let a = z.x * so_rden[rbase + 2u * s];
    if (a > *v) {
      *v = a;
      *ia = 2u * s;
    }
    let c = z.y * so_rden[rbase + 2u * s + 1u];
    if (c > *v) {
      *v = c;
      *ia = 2u * s + 1u;
    }
  }
}

// The best normalised correlation of every line (item, j, iq).
@compute @workgroup_size(FFT_WG)
fn a_peak(@builtin(workgroup_id) wid: vec3<u32>, @builtin(local_invocation_index) li: u32) {
  let h = fp.n;
  let p = 2u * h;
  let lpw = 1024u / h;
  let first = (wid.y * fp.grid_x + wid.x) * lpw;
  so3_alpha_lines(li, first, lpw);
  let nbc = so.nb * so.nc;
  let div = max(so.rden_div, 1u);
  if (lpw >= FFT_WG) {
    for (var off = li; off < lpw; off = off + FFT_WG) {
      let line = first + off;
      if (line < fp.n_lines) {
        let rbase = ((line / nbc) / div * nbc + line % nbc) * p;
        var v = NEG_INF;
        var ia = 0u;
        so3_scan(off, 0u, h, rbase, &v, &ia);
        so_cand_v[line] = v;
        so_cand_i[line] = (line % nbc) * p + ia;
      }
    }
  } else {
    let segs = FFT_WG / lpw;
    let len = h / segs;
    let off = li / segs;
    let seg = li % segs;
    let line = first + off;
    var v = NEG_INF;
    var ia = 0u;
    if (line < fp.n_lines) {
      let rbase = ((line / nbc) / div * nbc + line % nbc) * p;
      so3_scan(off, seg * len, seg * len + len, rbase, &v, &ia);
    }
    so_seg_v[li] = v;
    so_seg_i[li] = ia;
    workgroupBarrier();
    if (seg == 0u && line < fp.n_lines) {
      var bv = so_seg_v[li];
      var bi = so_seg_i[li];
      for (var s = 1u; s < segs; s = s + 1u) {
        if (so_seg_v[li + s] > bv) {
          bv = so_seg_v[li + s];
          bi = so_seg_i[li + s];
        }
      }
      so_cand_v[line] = bv;
      so_cand_i[line] = (line % nbc) * p + bi;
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
