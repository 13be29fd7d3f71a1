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

// The butterfly stages over the lpw lines of n points in fft_mem. Four
// radix-2 stages run fused on sixteen points per invocation, so each group
// of stages costs one pass over workgroup memory and one barrier (every
// access to workgroup memory is costly on the CPU rasteriser, arithmetic is
// not); the one to three stages left over run fused on eight or four, or
// alone on two points. The
// arithmetic per point is that of the plain radix-2 stages. Every invocation
// of the workgroup must call it with the same arguments. sign -1 is the
// forward transform. Indices come from shifts and masks: integer division
// does not vectorise on the CPU rasteriser.
fn fft_stages(li: u32, lpw: u32, n: u32, log2n: u32, tw_len: u32, sign: f32) {
  var st = 0u;
  for (; st + 3u < log2n; st = st + 4u) {
    let h = 1u << st;
    let sixteenth = n >> 4u;
    for (var e = li; e < lpw * sixteenth; e = e + FFT_WG) {
      let r = e & (sixteenth - 1u);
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
      fft_mem[i0] = v0;
      fft_mem[i0 + h] = v1;
      fft_mem[i0 + 2u * h] = v2;
      fft_mem[i0 + 3u * h] = v3;
      fft_mem[i0 + 4u * h] = v4;
      fft_mem[i0 + 5u * h] = v5;
      fft_mem[i0 + 6u * h] = v6;
      fft_mem[i0 + 7u * h] = v7;
      fft_mem[i0 + 8u * h] = v8;
      fft_mem[i0 + 9u * h] = v9;
      fft_mem[i0 + 10u * h] = v10;
      fft_mem[i0 + 11u * h] = v11;
      fft_mem[i0 + 12u * h] = v12;
      fft_mem[i0 + 13u * h] = v13;
      fft_mem[i0 + 14u * h] = v14;
      fft_mem[i0 + 15u * h] = v15;
    }
    workgroupBarrier();
  }
  if (st + 2u < log2n) {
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
    st = st + 3u;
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
