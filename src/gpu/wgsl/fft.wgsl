const FFT_WG: u32 = 64u;
// fft: batched one-dimensional complex transforms along the lines of a
// buffer. The workgroup size of its line kernels is FFT_WG, which the first
// line declares so that a stage can build a variant of another size.
//
// A workgroup transforms lpw = 1024 / n lines of n points at once in
// workgroup memory: points are loaded in bit-reversed order within their
// line, then log2(n) radix-2 butterfly stages run in place. fft_mem holds
// 2048 points: the so3 spectrum puts up to eight lines of 256 points in one
// workgroup.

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

var<workgroup> fft_mem: array<vec2<f32>, 2048>;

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

// One pass of 4 fused radix-2 stages from stage st, 16 points per invocation;
// only points below lim within their line are stored.
fn fft_pass16(li: u32, lpw: u32, n: u32, log2n: u32, st: u32, tw_len: u32, sign: f32, lim: u32) {
  let h = 1u << st;
  let groups = n >> 4u;
  for (var e = li; e < lpw * groups; e = e + FFT_WG) {
    let r = e & (groups - 1u);
    let j = r & (h - 1u);
    let i0 = ((e >> (log2n - 4u)) << log2n) + ((r >> st) << (st + 4u)) + j;
    let pos0 = i0 & (n - 1u);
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
    if (pos0 < lim) {
      fft_mem[i0] = v0;
    }
    if (pos0 + h < lim) {
      fft_mem[i0 + h] = v1;
    }
    if (pos0 + 2u * h < lim) {
      fft_mem[i0 + 2u * h] = v2;
    }
    if (pos0 + 3u * h < lim) {
      fft_mem[i0 + 3u * h] = v3;
    }
    if (pos0 + 4u * h < lim) {
      fft_mem[i0 + 4u * h] = v4;
    }
    if (pos0 + 5u * h < lim) {
      fft_mem[i0 + 5u * h] = v5;
    }
    if (pos0 + 6u * h < lim) {
      fft_mem[i0 + 6u * h] = v6;
    }
    if (pos0 + 7u * h < lim) {
      fft_mem[i0 + 7u * h] = v7;
    }
    if (pos0 + 8u * h < lim) {
      fft_mem[i0 + 8u * h] = v8;
    }
    if (pos0 + 9u * h < lim) {
      fft_mem[i0 + 9u * h] = v9;
    }
    if (pos0 + 10u * h < lim) {
      fft_mem[i0 + 10u * h] = v10;
    }
    if (pos0 + 11u * h < lim) {
      fft_mem[i0 + 11u * h] = v11;
    }
    if (pos0 + 12u * h < lim) {
      fft_mem[i0 + 12u * h] = v12;
    }
    if (pos0 + 13u * h < lim) {
      fft_mem[i0 + 13u * h] = v13;
    }
    if (pos0 + 14u * h < lim) {
      fft_mem[i0 + 14u * h] = v14;
    }
    if (pos0 + 15u * h < lim) {
      fft_mem[i0 + 15u * h] = v15;
    }
  }
}

// One pass of 5 fused radix-2 stages from stage st, 32 points per invocation;
// only points below lim within their line are stored.
fn fft_pass32(li: u32, lpw: u32, n: u32, log2n: u32, st: u32, tw_len: u32, sign: f32, lim: u32) {
  let h = 1u << st;
  let groups = n >> 5u;
  for (var e = li; e < lpw * groups; e = e + FFT_WG) {
    let r = e & (groups - 1u);
    let j = r & (h - 1u);
    let i0 = ((e >> (log2n - 5u)) << log2n) + ((r >> st) << (st + 5u)) + j;
    let pos0 = i0 & (n - 1u);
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
    if (pos0 < lim) {
      fft_mem[i0] = v0;
    }
    if (pos0 + h < lim) {
      fft_mem[i0 + h] = v1;
    }
    if (pos0 + 2u * h < lim) {
      fft_mem[i0 + 2u * h] = v2;
    }
    if (pos0 + 3u * h < lim) {
      fft_mem[i0 + 3u * h] = v3;
    }
    if (pos0 + 4u * h < lim) {
      fft_mem[i0 + 4u * h] = v4;
    }
    if (pos0 + 5u * h < lim) {
      fft_mem[i0 + 5u * h] = v5;
    }
    if (pos0 + 6u * h < lim) {
      fft_mem[i0 + 6u * h] = v6;
    }
    if (pos0 + 7u * h < lim) {
      fft_mem[i0 + 7u * h] = v7;
    }
    if (pos0 + 8u * h < lim) {
      fft_mem[i0 + 8u * h] = v8;
    }
    if (pos0 + 9u * h < lim) {
      fft_mem[i0 + 9u * h] = v9;
    }
    if (pos0 + 10u * h < lim) {
      fft_mem[i0 + 10u * h] = v10;
    }
    if (pos0 + 11u * h < lim) {
      fft_mem[i0 + 11u * h] = v11;
    }
    if (pos0 + 12u * h < lim) {
      fft_mem[i0 + 12u * h] = v12;
    }
    if (pos0 + 13u * h < lim) {
      fft_mem[i0 + 13u * h] = v13;
    }
    if (pos0 + 14u * h < lim) {
      fft_mem[i0 + 14u * h] = v14;
    }
    if (pos0 + 15u * h < lim) {
      fft_mem[i0 + 15u * h] = v15;
    }
    if (pos0 + 16u * h < lim) {
      fft_mem[i0 + 16u * h] = v16;
    }
    if (pos0 + 17u * h < lim) {
      fft_mem[i0 + 17u * h] = v17;
    }
    if (pos0 + 18u * h < lim) {
      fft_mem[i0 + 18u * h] = v18;
    }
    if (pos0 + 19u * h < lim) {
      fft_mem[i0 + 19u * h] = v19;
    }
    if (pos0 + 20u * h < lim) {
      fft_mem[i0 + 20u * h] = v20;
    }
    if (pos0 + 21u * h < lim) {
      fft_mem[i0 + 21u * h] = v21;
    }
    if (pos0 + 22u * h < lim) {
      fft_mem[i0 + 22u * h] = v22;
    }
    if (pos0 + 23u * h < lim) {
      fft_mem[i0 + 23u * h] = v23;
    }
    if (pos0 + 24u * h < lim) {
      fft_mem[i0 + 24u * h] = v24;
    }
    if (pos0 + 25u * h < lim) {
      fft_mem[i0 + 25u * h] = v25;
    }
    if (pos0 + 26u * h < lim) {
      fft_mem[i0 + 26u * h] = v26;
    }
    if (pos0 + 27u * h < lim) {
      fft_mem[i0 + 27u * h] = v27;
    }
    if (pos0 + 28u * h < lim) {
      fft_mem[i0 + 28u * h] = v28;
    }
    if (pos0 + 29u * h < lim) {
      fft_mem[i0 + 29u * h] = v29;
    }
    if (pos0 + 30u * h < lim) {
      fft_mem[i0 + 30u * h] = v30;
    }
    if (pos0 + 31u * h < lim) {
      fft_mem[i0 + 31u * h] = v31;
    }
  }
}

// The butterfly stages over the lpw lines of n points in fft_mem. Four or
// five radix-2 stages run fused on 16 or 32 points per invocation, so each
// group of stages costs one pass over workgroup memory and one barrier
// (every access to workgroup memory is costly on the CPU rasteriser,
// arithmetic is not); the one to three stages left over run fused on eight
// or four, or alone on two points. The
// arithmetic per point is that of the plain radix-2 stages. Every invocation
// of the workgroup must call it with the same arguments. sign -1 is the
// forward transform. Only the first `keep` points of each line are needed
// afterwards: the last pass stores no other point. Indices come from shifts
// and masks: integer division does not vectorise on the CPU rasteriser.
fn fft_stages(li: u32, lpw: u32, n: u32, log2n: u32, tw_len: u32, sign: f32, keep: u32) {
  var st = 0u;
  for (; st + 3u < log2n;) {
    var lim = n;
    if (st + 4u + u32((log2n - st) % 5u == 0u) == log2n) {
      lim = keep;
    }
    if ((log2n - st) % 5u == 0u) {
      fft_pass32(li, lpw, n, log2n, st, tw_len, sign, lim);
      st = st + 5u;
    } else {
      fft_pass16(li, lpw, n, log2n, st, tw_len, sign, lim);
      st = st + 4u;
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
      if ((i0 & (n - 1u)) < keep) {
        fft_mem[i0] = y0 + d4;
      }
      if ((i0 & (n - 1u)) + 4u * h < keep) {
        fft_mem[i0 + 4u * h] = y0 - d4;
      }
      if ((i0 & (n - 1u)) + h < keep) {
        fft_mem[i0 + h] = y1 + d5;
      }
      if ((i0 & (n - 1u)) + 5u * h < keep) {
        fft_mem[i0 + 5u * h] = y1 - d5;
      }
      if ((i0 & (n - 1u)) + 2u * h < keep) {
        fft_mem[i0 + 2u * h] = y2 + d6;
      }
      if ((i0 & (n - 1u)) + 6u * h < keep) {
        fft_mem[i0 + 6u * h] = y2 - d6;
      }
      if ((i0 & (n - 1u)) + 3u * h < keep) {
        fft_mem[i0 + 3u * h] = y3 + d7;
      }
      if ((i0 & (n - 1u)) + 7u * h < keep) {
        fft_mem[i0 + 7u * h] = y3 - d7;
      }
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
      if ((i0 & (n - 1u)) < keep) {
        fft_mem[i0] = x0 + c2;
      }
      if ((i0 & (n - 1u)) + 2u * h < keep) {
        fft_mem[i0 + 2u * h] = x0 - c2;
      }
      if ((i0 & (n - 1u)) + h < keep) {
        fft_mem[i0 + h] = x1 + c3;
      }
      if ((i0 & (n - 1u)) + 3u * h < keep) {
        fft_mem[i0 + 3u * h] = x1 - c3;
      }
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
      if ((i0 & (n - 1u)) < keep) {
        fft_mem[i0] = a + b;
      }
      if ((i1 & (n - 1u)) < keep) {
        fft_mem[i1] = a - b;
      }
    }
    workgroupBarrier();
  }
}

// Point i of the workgroup's lines in bit-reversed order, read from the line
// buffer: 0 past the last line or past `stored`.
fn fft_gld(i: u32, first: u32) -> vec2<f32> {
  let line = first + (i >> fp.log2n);
  let src = fft_bitrev(i & (fp.n - 1u), fp.log2n);
  if (line < fp.n_lines && src < fp.stored) {
    return fft_data[line * fp.stored + src];
  }
  return vec2<f32>(0.0, 0.0);
}

// Stores point i of the workgroup's lines (natural order) times `scale` when
// it is one of the first `keep` of an existing line.
fn fft_gst(i: u32, first: u32, v: vec2<f32>) {
  let line = first + (i >> fp.log2n);
  let pos = i & (fp.n - 1u);
  if (line < fp.n_lines && pos < fp.keep) {
    fft_data[line * fp.stored + pos] = v * fp.scale;
  }
}

// 5 fused radix-2 stages from stage st, 32 points per invocation, read from the
// line buffer (bit-reversed) when src_g, else from workgroup memory, and
// stored to the line buffer (the first keep points, scaled) when dst_g.
fn fft_io32(li: u32, lpw: u32, first: u32, st: u32, src_g: bool, dst_g: bool) {
  let n = fp.n;
  let log2n = fp.log2n;
  let tw_len = fp.tw_len;
  let sign = fp.sign;
  let h = 1u << st;
  let groups = n >> 5u;
  for (var e = li; e < lpw * groups; e = e + FFT_WG) {
    let r = e & (groups - 1u);
    let j = r & (h - 1u);
    let i0 = ((e >> (log2n - 5u)) << log2n) + ((r >> st) << (st + 5u)) + j;
    var v0: vec2<f32>;
    var v1: vec2<f32>;
    var v2: vec2<f32>;
    var v3: vec2<f32>;
    var v4: vec2<f32>;
    var v5: vec2<f32>;
    var v6: vec2<f32>;
    var v7: vec2<f32>;
    var v8: vec2<f32>;
    var v9: vec2<f32>;
    var v10: vec2<f32>;
    var v11: vec2<f32>;
    var v12: vec2<f32>;
    var v13: vec2<f32>;
    var v14: vec2<f32>;
    var v15: vec2<f32>;
    var v16: vec2<f32>;
    var v17: vec2<f32>;
    var v18: vec2<f32>;
    var v19: vec2<f32>;
    var v20: vec2<f32>;
    var v21: vec2<f32>;
    var v22: vec2<f32>;
    var v23: vec2<f32>;
    var v24: vec2<f32>;
    var v25: vec2<f32>;
    var v26: vec2<f32>;
    var v27: vec2<f32>;
    var v28: vec2<f32>;
    var v29: vec2<f32>;
    var v30: vec2<f32>;
    var v31: vec2<f32>;
    if (src_g) {
      v0 = fft_gld(i0, first);
      v1 = fft_gld(i0 + h, first);
      v2 = fft_gld(i0 + 2u * h, first);
      v3 = fft_gld(i0 + 3u * h, first);
      v4 = fft_gld(i0 + 4u * h, first);
      v5 = fft_gld(i0 + 5u * h, first);
      v6 = fft_gld(i0 + 6u * h, first);
      v7 = fft_gld(i0 + 7u * h, first);
      v8 = fft_gld(i0 + 8u * h, first);
      v9 = fft_gld(i0 + 9u * h, first);
      v10 = fft_gld(i0 + 10u * h, first);
      v11 = fft_gld(i0 + 11u * h, first);
      v12 = fft_gld(i0 + 12u * h, first);
      v13 = fft_gld(i0 + 13u * h, first);
      v14 = fft_gld(i0 + 14u * h, first);
      v15 = fft_gld(i0 + 15u * h, first);
      v16 = fft_gld(i0 + 16u * h, first);
      v17 = fft_gld(i0 + 17u * h, first);
      v18 = fft_gld(i0 + 18u * h, first);
      v19 = fft_gld(i0 + 19u * h, first);
      v20 = fft_gld(i0 + 20u * h, first);
      v21 = fft_gld(i0 + 21u * h, first);
      v22 = fft_gld(i0 + 22u * h, first);
      v23 = fft_gld(i0 + 23u * h, first);
      v24 = fft_gld(i0 + 24u * h, first);
      v25 = fft_gld(i0 + 25u * h, first);
      v26 = fft_gld(i0 + 26u * h, first);
      v27 = fft_gld(i0 + 27u * h, first);
      v28 = fft_gld(i0 + 28u * h, first);
      v29 = fft_gld(i0 + 29u * h, first);
      v30 = fft_gld(i0 + 30u * h, first);
      v31 = fft_gld(i0 + 31u * h, first);
    } else {
      v0 = fft_mem[i0];
      v1 = fft_mem[i0 + h];
      v2 = fft_mem[i0 + 2u * h];
      v3 = fft_mem[i0 + 3u * h];
      v4 = fft_mem[i0 + 4u * h];
      v5 = fft_mem[i0 + 5u * h];
      v6 = fft_mem[i0 + 6u * h];
      v7 = fft_mem[i0 + 7u * h];
      v8 = fft_mem[i0 + 8u * h];
      v9 = fft_mem[i0 + 9u * h];
      v10 = fft_mem[i0 + 10u * h];
      v11 = fft_mem[i0 + 11u * h];
      v12 = fft_mem[i0 + 12u * h];
      v13 = fft_mem[i0 + 13u * h];
      v14 = fft_mem[i0 + 14u * h];
      v15 = fft_mem[i0 + 15u * h];
      v16 = fft_mem[i0 + 16u * h];
      v17 = fft_mem[i0 + 17u * h];
      v18 = fft_mem[i0 + 18u * h];
      v19 = fft_mem[i0 + 19u * h];
      v20 = fft_mem[i0 + 20u * h];
      v21 = fft_mem[i0 + 21u * h];
      v22 = fft_mem[i0 + 22u * h];
      v23 = fft_mem[i0 + 23u * h];
      v24 = fft_mem[i0 + 24u * h];
      v25 = fft_mem[i0 + 25u * h];
      v26 = fft_mem[i0 + 26u * h];
      v27 = fft_mem[i0 + 27u * h];
      v28 = fft_mem[i0 + 28u * h];
      v29 = fft_mem[i0 + 29u * h];
      v30 = fft_mem[i0 + 30u * h];
      v31 = fft_mem[i0 + 31u * h];
    }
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
    if (dst_g) {
      fft_gst(i0, first, v0);
      fft_gst(i0 + h, first, v1);
      fft_gst(i0 + 2u * h, first, v2);
      fft_gst(i0 + 3u * h, first, v3);
      fft_gst(i0 + 4u * h, first, v4);
      fft_gst(i0 + 5u * h, first, v5);
      fft_gst(i0 + 6u * h, first, v6);
      fft_gst(i0 + 7u * h, first, v7);
      fft_gst(i0 + 8u * h, first, v8);
      fft_gst(i0 + 9u * h, first, v9);
      fft_gst(i0 + 10u * h, first, v10);
      fft_gst(i0 + 11u * h, first, v11);
      fft_gst(i0 + 12u * h, first, v12);
      fft_gst(i0 + 13u * h, first, v13);
      fft_gst(i0 + 14u * h, first, v14);
      fft_gst(i0 + 15u * h, first, v15);
      fft_gst(i0 + 16u * h, first, v16);
      fft_gst(i0 + 17u * h, first, v17);
      fft_gst(i0 + 18u * h, first, v18);
      fft_gst(i0 + 19u * h, first, v19);
      fft_gst(i0 + 20u * h, first, v20);
      fft_gst(i0 + 21u * h, first, v21);
      fft_gst(i0 + 22u * h, first, v22);
      fft_gst(i0 + 23u * h, first, v23);
      fft_gst(i0 + 24u * h, first, v24);
      fft_gst(i0 + 25u * h, first, v25);
      fft_gst(i0 + 26u * h, first, v26);
      fft_gst(i0 + 27u * h, first, v27);
      fft_gst(i0 + 28u * h, first, v28);
      fft_gst(i0 + 29u * h, first, v29);
      fft_gst(i0 + 30u * h, first, v30);
      fft_gst(i0 + 31u * h, first, v31);
    } else {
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
      fft_mem[i0 + 16u * h] = v16;
      fft_mem[i0 + 17u * h] = v17;
      fft_mem[i0 + 18u * h] = v18;
      fft_mem[i0 + 19u * h] = v19;
      fft_mem[i0 + 20u * h] = v20;
      fft_mem[i0 + 21u * h] = v21;
      fft_mem[i0 + 22u * h] = v22;
      fft_mem[i0 + 23u * h] = v23;
      fft_mem[i0 + 24u * h] = v24;
      fft_mem[i0 + 25u * h] = v25;
      fft_mem[i0 + 26u * h] = v26;
      fft_mem[i0 + 27u * h] = v27;
      fft_mem[i0 + 28u * h] = v28;
      fft_mem[i0 + 29u * h] = v29;
      fft_mem[i0 + 30u * h] = v30;
      fft_mem[i0 + 31u * h] = v31;
    }
  }
}

// 4 fused radix-2 stages from stage st, 16 points per invocation, read from the
// line buffer (bit-reversed) when src_g, else from workgroup memory, and
// stored to the line buffer (the first keep points, scaled) when dst_g.
fn fft_io16(li: u32, lpw: u32, first: u32, st: u32, src_g: bool, dst_g: bool) {
  let n = fp.n;
  let log2n = fp.log2n;
  let tw_len = fp.tw_len;
  let sign = fp.sign;
  let h = 1u << st;
  let groups = n >> 4u;
  for (var e = li; e < lpw * groups; e = e + FFT_WG) {
    let r = e & (groups - 1u);
    let j = r & (h - 1u);
    let i0 = ((e >> (log2n - 4u)) << log2n) + ((r >> st) << (st + 4u)) + j;
    var v0: vec2<f32>;
    var v1: vec2<f32>;
    var v2: vec2<f32>;
    var v3: vec2<f32>;
    var v4: vec2<f32>;
    var v5: vec2<f32>;
    var v6: vec2<f32>;
    var v7: vec2<f32>;
    var v8: vec2<f32>;
    var v9: vec2<f32>;
    var v10: vec2<f32>;
    var v11: vec2<f32>;
    var v12: vec2<f32>;
    var v13: vec2<f32>;
    var v14: vec2<f32>;
    var v15: vec2<f32>;
    if (src_g) {
      v0 = fft_gld(i0, first);
      v1 = fft_gld(i0 + h, first);
      v2 = fft_gld(i0 + 2u * h, first);
      v3 = fft_gld(i0 + 3u * h, first);
      v4 = fft_gld(i0 + 4u * h, first);
      v5 = fft_gld(i0 + 5u * h, first);
      v6 = fft_gld(i0 + 6u * h, first);
      v7 = fft_gld(i0 + 7u * h, first);
      v8 = fft_gld(i0 + 8u * h, first);
      v9 = fft_gld(i0 + 9u * h, first);
      v10 = fft_gld(i0 + 10u * h, first);
      v11 = fft_gld(i0 + 11u * h, first);
      v12 = fft_gld(i0 + 12u * h, first);
      v13 = fft_gld(i0 + 13u * h, first);
      v14 = fft_gld(i0 + 14u * h, first);
      v15 = fft_gld(i0 + 15u * h, first);
    } else {
      v0 = fft_mem[i0];
      v1 = fft_mem[i0 + h];
      v2 = fft_mem[i0 + 2u * h];
      v3 = fft_mem[i0 + 3u * h];
      v4 = fft_mem[i0 + 4u * h];
      v5 = fft_mem[i0 + 5u * h];
      v6 = fft_mem[i0 + 6u * h];
      v7 = fft_mem[i0 + 7u * h];
      v8 = fft_mem[i0 + 8u * h];
      v9 = fft_mem[i0 + 9u * h];
      v10 = fft_mem[i0 + 10u * h];
      v11 = fft_mem[i0 + 11u * h];
      v12 = fft_mem[i0 + 12u * h];
      v13 = fft_mem[i0 + 13u * h];
      v14 = fft_mem[i0 + 14u * h];
      v15 = fft_mem[i0 + 15u * h];
    }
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
    if (dst_g) {
      fft_gst(i0, first, v0);
      fft_gst(i0 + h, first, v1);
      fft_gst(i0 + 2u * h, first, v2);
      fft_gst(i0 + 3u * h, first, v3);
      fft_gst(i0 + 4u * h, first, v4);
      fft_gst(i0 + 5u * h, first, v5);
      fft_gst(i0 + 6u * h, first, v6);
      fft_gst(i0 + 7u * h, first, v7);
      fft_gst(i0 + 8u * h, first, v8);
      fft_gst(i0 + 9u * h, first, v9);
      fft_gst(i0 + 10u * h, first, v10);
      fft_gst(i0 + 11u * h, first, v11);
      fft_gst(i0 + 12u * h, first, v12);
      fft_gst(i0 + 13u * h, first, v13);
      fft_gst(i0 + 14u * h, first, v14);
      fft_gst(i0 + 15u * h, first, v15);
    } else {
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
  }
}

// 3 fused radix-2 stages from stage st, 8 points per invocation, read from the
// line buffer (bit-reversed) when src_g, else from workgroup memory, and
// stored to the line buffer (the first keep points, scaled) when dst_g.
fn fft_io8(li: u32, lpw: u32, first: u32, st: u32, src_g: bool, dst_g: bool) {
  let n = fp.n;
  let log2n = fp.log2n;
  let tw_len = fp.tw_len;
  let sign = fp.sign;
  let h = 1u << st;
  let groups = n >> 3u;
  for (var e = li; e < lpw * groups; e = e + FFT_WG) {
    let r = e & (groups - 1u);
    let j = r & (h - 1u);
    let i0 = ((e >> (log2n - 3u)) << log2n) + ((r >> st) << (st + 3u)) + j;
    var v0: vec2<f32>;
    var v1: vec2<f32>;
    var v2: vec2<f32>;
    var v3: vec2<f32>;
    var v4: vec2<f32>;
    var v5: vec2<f32>;
    var v6: vec2<f32>;
    var v7: vec2<f32>;
    if (src_g) {
      v0 = fft_gld(i0, first);
      v1 = fft_gld(i0 + h, first);
      v2 = fft_gld(i0 + 2u * h, first);
      v3 = fft_gld(i0 + 3u * h, first);
      v4 = fft_gld(i0 + 4u * h, first);
      v5 = fft_gld(i0 + 5u * h, first);
      v6 = fft_gld(i0 + 6u * h, first);
      v7 = fft_gld(i0 + 7u * h, first);
    } else {
      v0 = fft_mem[i0];
      v1 = fft_mem[i0 + h];
      v2 = fft_mem[i0 + 2u * h];
      v3 = fft_mem[i0 + 3u * h];
      v4 = fft_mem[i0 + 4u * h];
      v5 = fft_mem[i0 + 5u * h];
      v6 = fft_mem[i0 + 6u * h];
      v7 = fft_mem[i0 + 7u * h];
    }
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
    if (dst_g) {
      fft_gst(i0, first, v0);
      fft_gst(i0 + h, first, v1);
      fft_gst(i0 + 2u * h, first, v2);
      fft_gst(i0 + 3u * h, first, v3);
      fft_gst(i0 + 4u * h, first, v4);
      fft_gst(i0 + 5u * h, first, v5);
      fft_gst(i0 + 6u * h, first, v6);
      fft_gst(i0 + 7u * h, first, v7);
    } else {
      fft_mem[i0] = v0;
      fft_mem[i0 + h] = v1;
      fft_mem[i0 + 2u * h] = v2;
      fft_mem[i0 + 3u * h] = v3;
      fft_mem[i0 + 4u * h] = v4;
      fft_mem[i0 + 5u * h] = v5;
      fft_mem[i0 + 6u * h] = v6;
      fft_mem[i0 + 7u * h] = v7;
    }
  }
}

// 2 fused radix-2 stages from stage st, 4 points per invocation, read from the
// line buffer (bit-reversed) when src_g, else from workgroup memory, and
// stored to the line buffer (the first keep points, scaled) when dst_g.
fn fft_io4(li: u32, lpw: u32, first: u32, st: u32, src_g: bool, dst_g: bool) {
  let n = fp.n;
  let log2n = fp.log2n;
  let tw_len = fp.tw_len;
  let sign = fp.sign;
  let h = 1u << st;
  let groups = n >> 2u;
  for (var e = li; e < lpw * groups; e = e + FFT_WG) {
    let r = e & (groups - 1u);
    let j = r & (h - 1u);
    let i0 = ((e >> (log2n - 2u)) << log2n) + ((r >> st) << (st + 2u)) + j;
    var v0: vec2<f32>;
    var v1: vec2<f32>;
    var v2: vec2<f32>;
    var v3: vec2<f32>;
    if (src_g) {
      v0 = fft_gld(i0, first);
      v1 = fft_gld(i0 + h, first);
      v2 = fft_gld(i0 + 2u * h, first);
      v3 = fft_gld(i0 + 3u * h, first);
    } else {
      v0 = fft_mem[i0];
      v1 = fft_mem[i0 + h];
      v2 = fft_mem[i0 + 2u * h];
      v3 = fft_mem[i0 + 3u * h];
    }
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
    if (dst_g) {
      fft_gst(i0, first, v0);
      fft_gst(i0 + h, first, v1);
      fft_gst(i0 + 2u * h, first, v2);
      fft_gst(i0 + 3u * h, first, v3);
    } else {
      fft_mem[i0] = v0;
      fft_mem[i0 + h] = v1;
      fft_mem[i0 + 2u * h] = v2;
      fft_mem[i0 + 3u * h] = v3;
    }
  }
}

// 1 fused radix-2 stage from stage st, 2 points per invocation, read from the
// line buffer (bit-reversed) when src_g, else from workgroup memory, and
// stored to the line buffer (the first keep points, scaled) when dst_g.
fn fft_io2(li: u32, lpw: u32, first: u32, st: u32, src_g: bool, dst_g: bool) {
  let n = fp.n;
  let log2n = fp.log2n;
  let tw_len = fp.tw_len;
  let sign = fp.sign;
  let h = 1u << st;
  let groups = n >> 1u;
  for (var e = li; e < lpw * groups; e = e + FFT_WG) {
    let r = e & (groups - 1u);
    let j = r & (h - 1u);
    let i0 = ((e >> (log2n - 1u)) << log2n) + ((r >> st) << (st + 1u)) + j;
    var v0: vec2<f32>;
    var v1: vec2<f32>;
    if (src_g) {
      v0 = fft_gld(i0, first);
      v1 = fft_gld(i0 + h, first);
    } else {
      v0 = fft_mem[i0];
      v1 = fft_mem[i0 + h];
    }
    let ts0 = tw_len >> (st + 1u);
    let w0_0 = fft_w(j, ts0, sign);
    let b0_0 = cmul(v1, w0_0);
    v1 = v0 - b0_0;
    v0 = v0 + b0_0;
    if (dst_g) {
      fft_gst(i0, first, v0);
      fft_gst(i0 + h, first, v1);
    } else {
      fft_mem[i0] = v0;
      fft_mem[i0 + h] = v1;
    }
  }
}


// In place over n_lines lines, `stored` apart; only the first `keep` points
// of each line are written back, times `scale`. The passes are those of
// fft_stages, but the first reads its points from the line buffer and the
// last writes them there, which saves a round trip through workgroup memory
// and a barrier at each end.
@compute @workgroup_size(FFT_WG)
fn fft_lines(@builtin(workgroup_id) wid: vec3<u32>, @builtin(local_invocation_index) li: u32) {
  let n = fp.n;
  let log2n = fp.log2n;
  let lpw = 1024u / n;
  let first = (wid.y * fp.grid_x + wid.x) * lpw;
  var st = 0u;
  for (; st < log2n;) {
    var s = log2n - st;
    if (s > 3u) {
      s = 4u + u32(s % 5u == 0u);
    }
    let last = st + s == log2n;
    if (s == 5u) {
      fft_io32(li, lpw, first, st, st == 0u, last);
    } else if (s == 4u) {
      fft_io16(li, lpw, first, st, st == 0u, last);
    } else if (s == 3u) {
      fft_io8(li, lpw, first, st, st == 0u, last);
    } else if (s == 2u) {
      fft_io4(li, lpw, first, st, st == 0u, last);
    } else {
      fft_io2(li, lpw, first, st, st == 0u, last);
    }
    st = st + s;
    if (!last) {
      workgroupBarrier();
    }
  }
}
