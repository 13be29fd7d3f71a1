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

// Items whose lines share one (m', iq) in a spectrum workgroup: the master
// and Wigner values are loaded once for all of them.
const SPEC_G: u32 = 8u;

// Items per group of spectrum lines: a power of two dividing 1024 / p, at
// most SPEC_G and at most the item count.
fn so3_spec_group(p: u32, n: u32) -> u32 {
  return min(min(1024u / p, SPEC_G), 1u << firstLeadingBit(max(n, 1u)));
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
// item share one transform line, ordered ((c * nc + iq) * nbp + b) with the
// item count padded to a multiple of the group size G. The products of the
// master volume with the pattern's coefficients and the Wigner table are
// built along k in workgroup memory for G items at once. Of the two lines
// of a pair one is even in k and the other odd (their parities differ by
// m'), so the first is put in the real and the second in the imaginary
// part of one sequence, whose transform Z gives both back:
// Z(j) + Z(-j) and Z(j) - Z(-j) are twice the even line's transform and 2i
// times the odd one's.
@compute @workgroup_size(FFT_WG)
fn spectrum(@builtin(workgroup_id) wid: vec3<u32>, @builtin(local_invocation_index) li: u32) {
  let p = fp.n;
  let L = so.bw;
  let nc = so.nc;
  let n = so.n_items;
  let lpw = 1024u / p;
  let G = so3_spec_group(p, n);
  let nbp = (n + G - 1u) / G * G;
  let first = (wid.y * fp.grid_x + wid.x) * lpw;
  let nb = so.nb;
  let pairs = (L + 1u) / 2u;
  // Lines whose |mu| exceeds mu_max (and padding lines) hold only zeros: a
  // workgroup with no other line stores its zeros and transforms nothing.
  var live = false;
  for (var grp = 0u; grp < lpw / G; grp = grp + 1u) {
    let line0 = first + grp * G;
    let pair = line0 / nbp;
    if (pair / nc < pairs && line0 % nbp < n && so3_abs_mu(pair % nc, nc) <= so.mu_max) {
      live = true;
    }
  }
  if (!live) {
    for (var e = li; e < lpw * nb; e = e + FFT_WG) {
      let line = first + e / nb;
      let pair = line / nbp;
      let b = line % nbp;
      let ma = 2u * (pair / nc);
      let iq = pair % nc;
      let j = e % nb;
      if (ma < L && b < n) {
        so_spec[((b * nb + j) * L + ma) * nc + iq] = vec2<f32>(0.0, 0.0);
        if (ma + 1u < L) {
          so_spec[((b * nb + j) * L + ma + 1u) * nc + iq] = vec2<f32>(0.0, 0.0);
        }
      }
    }
    return;
  }
  for (var e = li; e < lpw * p; e = e + FFT_WG) {
    let k = e & (p - 1u);
    if (k >= L && k <= p - L) {
      fft_mem[(e - k) + fft_bitrev(k, fp.log2n)] = vec2<f32>(0.0, 0.0);
    }
  }
  let groups = lpw / G;
  for (var e = li; e < groups * L; e = e + FFT_WG) {
    let grp = e / L;
    let k = e % L;
    let line0 = first + grp * G;
    let pair = line0 / nbp;
    let b0 = line0 % nbp;
    let ma = 2u * (pair / nc);
    let mb = ma + 1u;
    let iq = pair % nc;
    var acc_a = array<vec2<f32>, SPEC_G>();
    var acc_b = array<vec2<f32>, SPEC_G>();
    // Odd in k: the line with m' + |m| odd (one of the two, or neither when
    // both are zero).
    var odd_a = false;
    var odd_b = false;
    var ra = 0u;
    var rb = 0u;
    if (ma < L && b0 < n) {
      var mu = i32(iq);
      if (iq >= (nc + 1u) / 2u) {
        mu = i32(iq) - i32(nc);
      }
      let amu = u32(abs(mu));
      if (amu <= so.mu_max) {
        let am = amu * so.fold;
        // From the first line's start; the second line's terms start at
        // l >= mb, where its Wigner rows begin.
        var l = max(k & ~15u, max(ma, am));
        if (so.l_step == 2u) {
          l = (l + 1u) & ~1u;
        }
        let cnt = min(G, n - b0);
        let wbase = u32(mu + i32(so.mu_max)) * L;
        let ga = b0 * so.n_pairs + ma * L - ma * (ma + 1u) / 2u;
        let gb = b0 * so.n_pairs + mb * L - mb * (mb + 1u) / 2u;
        for (; l < L; l = l + so.l_step) {
          let w = so_master[(wbase + l) * L + k];
          let wda = w * so_wigner[(ma * L + l) * L + k];
          for (var i = 0u; i < SPEC_G; i = i + 1u) {
            if (i < cnt) {
              let g = so_coef[ga + i * so.n_pairs + l];
              acc_a[i] = acc_a[i] + cmul(wda, vec2<f32>(g.x, -g.y));
            }
          }
          if (l >= mb) {
            let wdb = w * so_wigner[(mb * L + l) * L + k];
            for (var i = 0u; i < SPEC_G; i = i + 1u) {
              if (i < cnt) {
                let g = so_coef[gb + i * so.n_pairs + l];
                acc_b[i] = acc_b[i] + cmul(wdb, vec2<f32>(g.x, -g.y));
              }
            }
          }
        }
        ra = ma % 4u;
        rb = mb % 4u;
        odd_a = ((ma + am) & 1u) != 0u;
        odd_b = !odd_a;
      }
    }
    for (var i = 0u; i < SPEC_G; i = i + 1u) {
      if (i >= G) {
        break;
      }
      let off = grp * G + i;
      let sa = so3_turn(acc_a[i], ra);
      let sb = so3_turn(acc_b[i], rb);
      fft_mem[off * p + fft_bitrev(k, fp.log2n)] = sa + vec2<f32>(-sb.y, sb.x);
      if (k > 0u) {
        var ma_k = sa;
        if (odd_a) {
          ma_k = -sa;
        }
        var mb_k = sb;
        if (odd_b) {
          mb_k = -sb;
        }
        fft_mem[off * p + fft_bitrev(p - k, fp.log2n)] = ma_k + vec2<f32>(-mb_k.y, mb_k.x);
      }
    }
  }
  workgroupBarrier();
  fft_stages(li, lpw, p, fp.log2n, fp.tw_len, fp.sign, p);
  for (var e = li; e < lpw * nb; e = e + FFT_WG) {
    let off = e / nb;
    let j = e % nb;
    let line = first + off;
    let pair = line / nbp;
    let b = line % nbp;
    let ma = 2u * (pair / nc);
    let iq = pair % nc;
    if (ma < L && b < n) {
      let z = fft_mem[off * p + j];
      let zr = fft_mem[off * p + ((p - j) & (p - 1u))];
      let sum = 0.5 * (z + zr);
      let dif = 0.5 * (z - zr);
      // The even line's transform is the half sum, the odd one's the half
      // difference divided by i.
      var xa = sum;
      var xb = vec2<f32>(dif.y, -dif.x);
      if (so3_abs_mu(iq, nc) <= so.mu_max && ((ma + so3_abs_mu(iq, nc) * so.fold) & 1u) != 0u) {
        xa = dif;
        xb = vec2<f32>(sum.y, -sum.x);
      }
      so_spec[((b * nb + j) * L + ma) * nc + iq] = xa;
      if (ma + 1u < L) {
        so_spec[((b * nb + j) * L + ma + 1u) * nc + iq] = xb;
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

// Scans points s0, s0 + step, ... below h of line `off`, even alpha before
// odd, keeping the first strictly larger value times its reciprocal
// denominator.
fn so3_scan(off: u32, s0: u32, step: u32, rbase: u32, v: ptr<function, f32>, ia: ptr<function, u32>) {
  let h = fp.n;
  for (var s = s0; s < h; s = s + step) {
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
        so3_scan(off, 0u, 1u, rbase, &v, &ia);
        so_cand_v[line] = v;
        so_cand_i[line] = (line % nbc) * p + ia;
      }
    }
  } else {
    // segs invocations share a line, invocation seg taking the points seg,
    // seg + segs, ...: neighbouring invocations read neighbouring values.
    // Each keeps its first largest value; of the segments' values the
    // largest wins and, on equal values, the smaller alpha index, which is
    // the line's first largest value.
    let segs = FFT_WG / lpw;
    let off = li / segs;
    let seg = li % segs;
    let line = first + off;
    var v = NEG_INF;
    var ia = 0u;
    if (line < fp.n_lines) {
      let rbase = ((line / nbc) / div * nbc + line % nbc) * p;
      so3_scan(off, seg, segs, rbase, &v, &ia);
    }
    so_seg_v[li] = v;
    so_seg_i[li] = ia;
    workgroupBarrier();
    if (seg == 0u && line < fp.n_lines) {
      var bv = so_seg_v[li];
      var bi = so_seg_i[li];
      for (var s = 1u; s < segs; s = s + 1u) {
        let sv = so_seg_v[li + s];
        let si = so_seg_i[li + s];
        if (sv > bv || (sv == bv && si < bi)) {
          bv = sv;
          bi = si;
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
