const FFT_WG: u32 = 64u;
// fft: batched one-dimensional complex transforms along the lines of a
// buffer. The workgroup size of its line kernels is FFT_WG, which the first
// line declares so that a stage can build a variant of another size.
//
// A workgroup transforms lpw = 1024 / n lines of n points at once in
// workgroup memory: points are loaded in bit-reversed order within their
// line, then log2(n) radix-2 butterfly stages run in place.

struct FftP {
  n: u32,
  log2n: u32,
  keep: u32,
  n_lines: u32,
  stored: u32,
  grid_x: u32,
  tw_len: u32,
  pad0: u32,
  sign: f32,
  scale: f32,
  pad1: f32,
  pad2: f32,
}

@group(0) @binding(0) var<uniform> fp: FftP;
@group(0) @binding(1) var<storage, read_write> fft_data: array<vec2<f32>>;
@group(0) @binding(2) var<storage, read> fft_tw: array<vec2<f32>>;

var<workgroup> fft_mem: array<vec2<f32>, 1024>;

fn cmul(a: vec2<f32>, b: vec2<f32>) -> vec2<f32> {
  return vec2<f32>(a.x * b.x - a.y * b.y, a.x * b.y + a.y * b.x);
}

// p reversed over its low `bits` bits.
fn fft_bitrev(p: u32, bits: u32) -> u32 {
  if (bits == 0u) {
    return 0u;
  }
  return reverseBits(p) >> (32u - bits);
}

// Twiddle i of a stage stepping `step` through the table, conjugated for
// the forward transform.
fn fft_w(i: u32, step: u32, sign: f32) -> vec2<f32> {
  let t = fft_tw[i * step];
  return vec2<f32>(t.x, -sign * t.y);
}

// The butterfly stages over the lpw lines of n points in fft_mem. Three
// radix-2 stages run fused on eight points per invocation, so each group of
// stages costs one pass over workgroup memory and one barrier; the one or
// two stages left over run fused on four or alone on two points. The
// arithmetic per point is that of the plain radix-2 stages. Every invocation
// of the workgroup must call it with the same arguments. sign -1 is the
// forward transform. Indices come from shifts and masks: integer division
// does not vectorise on the CPU rasteriser.
fn fft_stages(li: u32, lpw: u32, n: u32, log2n: u32, tw_len: u32, sign: f32) {
  var st = 0u;
  for (; st + 2u < log2n; st = st + 3u) {
    let h = 1u << st;
    let eighth = n >> 3u;
    let ts0 = tw_len >> (st + 1u);
    let ts1 = tw_len >> (st + 2u);
    let ts2 = tw_len >> (st + 3u);
    for (var e = li; e < lpw * eighth; e = e + FFT_WG) {
      let r = e & (eighth - 1u);
      let j = r & (h - 1u);
      let i0 = ((e >> (log2n - 3u)) << log2n) + ((r >> st) << (st + 3u)) + j;
      let w0 = fft_w(j, ts0, sign);
      let b1 = cmul(fft_mem[i0 + h], w0);
      let b3 = cmul(fft_mem[i0 + 3u * h], w0);
      let b5 = cmul(fft_mem[i0 + 5u * h], w0);
      let b7 = cmul(fft_mem[i0 + 7u * h], w0);
      let a0 = fft_mem[i0];
      let a2 = fft_mem[i0 + 2u * h];
      let a4 = fft_mem[i0 + 4u * h];
      let a6 = fft_mem[i0 + 6u * h];
      let x0 = a0 + b1;
      let x1 = a0 - b1;
      let x2 = a2 + b3;
      let x3 = a2 - b3;
      let x4 = a4 + b5;
      let x5 = a4 - b5;
      let x6 = a6 + b7;
      let x7 = a6 - b7;
      let w1a = fft_w(j, ts1, sign);
      let w1b = fft_w(j + h, ts1, sign);
      let c2 = cmul(x2, w1a);
      let c3 = cmul(x3, w1b);
      let c6 = cmul(x6, w1a);
      let c7 = cmul(x7, w1b);
      let y0 = x0 + c2;
      let y2 = x0 - c2;
      let y1 = x1 + c3;
      let y3 = x1 - c3;
      let y4 = x4 + c6;
      let y6 = x4 - c6;
      let y5 = x5 + c7;
      let y7 = x5 - c7;
      let d4 = cmul(y4, fft_w(j, ts2, sign));
      let d5 = cmul(y5, fft_w(j + h, ts2, sign));
      let d6 = cmul(y6, fft_w(j + 2u * h, ts2, sign));
      let d7 = cmul(y7, fft_w(j + 3u * h, ts2, sign));
      fft_mem[i0] = y0 + d4;
      fft_mem[i0 + 4u * h] = y0 - d4;
      fft_mem[i0 + h] = y1 + d5;
      fft_mem[i0 + 5u * h] = y1 - d5;
      fft_mem[i0 + 2u * h] = y2 + d6;
      fft_mem[i0 + 6u * h] = y2 - d6;
      fft_mem[i0 + 3u * h] = y3 + d7;
      fft_mem[i0 + 7u * h] = y3 - d7;
    }
    workgroupBarrier();
  }
  if (st + 1u < log2n) {
    let h = 1u << st;
    let quarter = n >> 2u;
    let ts0 = tw_len >> (st + 1u);
    let ts1 = tw_len >> (st + 2u);
    for (var e = li; e < lpw * quarter; e = e + FFT_WG) {
      let r = e & (quarter - 1u);
      let j = r & (h - 1u);
      let i0 = ((e >> (log2n - 2u)) << log2n) + ((r >> st) << (st + 2u)) + j;
      let w0 = fft_w(j, ts0, sign);
      let a0 = fft_mem[i0];
      let b1 = cmul(fft_mem[i0 + h], w0);
      let a2 = fft_mem[i0 + 2u * h];
      let b3 = cmul(fft_mem[i0 + 3u * h], w0);
      let x0 = a0 + b1;
      let x1 = a0 - b1;
      let x2 = a2 + b3;
      let x3 = a2 - b3;
      let c2 = cmul(x2, fft_w(j, ts1, sign));
      let c3 = cmul(x3, fft_w(j + h, ts1, sign));
      fft_mem[i0] = x0 + c2;
      fft_mem[i0 + 2u * h] = x0 - c2;
      fft_mem[i0 + h] = x1 + c3;
      fft_mem[i0 + 3u * h] = x1 - c3;
    }
    workgroupBarrier();
  } else if (st < log2n) {
    let h = 1u << st;
    let halfn = n >> 1u;
    let tstep = tw_len >> (st + 1u);
    for (var e = li; e < lpw * halfn; e = e + FFT_WG) {
      let r = e & (halfn - 1u);
      let j = r & (h - 1u);
      let i0 = ((e >> (log2n - 1u)) << log2n) + ((r >> st) << (st + 1u)) + j;
      let i1 = i0 + h;
      let b = cmul(fft_mem[i1], fft_w(j, tstep, sign));
      let a = fft_mem[i0];
      fft_mem[i0] = a + b;
      fft_mem[i1] = a - b;
    }
    workgroupBarrier();
  }
}

// In place over n_lines lines, `stored` apart; only the first `keep` points
// of each line are written back, times `scale`.
@compute @workgroup_size(FFT_WG)
fn fft_lines(@builtin(workgroup_id) wid: vec3<u32>, @builtin(local_invocation_index) li: u32) {
  let n = fp.n;
  let lpw = 1024u / n;
  let first = (wid.y * fp.grid_x + wid.x) * lpw;
  let count = lpw * n;
  for (var e = li; e < count; e = e + FFT_WG) {
    let p = e & (n - 1u);
    let line = first + (e >> fp.log2n);
    var v = vec2<f32>(0.0, 0.0);
    if (line < fp.n_lines && p < fp.stored) {
      v = fft_data[line * fp.stored + p];
    }
    fft_mem[(e - p) + fft_bitrev(p, fp.log2n)] = v;
  }
  workgroupBarrier();
  fft_stages(li, lpw, n, fp.log2n, fp.tw_len, fp.sign);
  for (var e = li; e < count; e = e + FFT_WG) {
    let p = e & (n - 1u);
    let line = first + (e >> fp.log2n);
    if (line < fp.n_lines && p < fp.keep) {
      fft_data[line * fp.stored + p] = fft_mem[e] * fp.scale;
    }
  }
}
