const FFT_WG: u32 = 64u;
// fft: batched one-dimensional complex transforms along the lines of a
// buffer. The workgroup size of its line kernels is FFT_WG, which the first
// line declares so that a stage can build a variant of another size.
//
// A workgroup transforms lpw = 1024 / n lines of n points at once in
// workgroup memory: points are loaded in bit-reversed order within their
// line, then log2(n) radix-2 butterfly stages run in place. fft_mem holds
// 2048 points: the so3 spectrum puts up to eight lines of 256 points in one
// workgroup. fft_lines transforms lines of 64 points, and pairs of lines of
// 32, in one invocation's registers instead. The line buffer is read and
// written as vec4: two neighbouring points an access.

struct FftP {
  n: u32,
  log2n: u32,
  keep: u32,
  n_lines: u32,
  stored: u32,
  grid_x: u32,
  tw_len: u32,
  // hz: when not 0, points hz to n - hz - 1 of every line are known zeros
  // and are read as 0 without a load (hz even, at most n / 2, and keep = n;
  // the so3 spectrum leaves those gamma cells unwritten).
  pad0: u32,
  sign: f32,
  scale: f32,
  pad1: f32,
  pad2: f32,
}

@group(0) @binding(0) var<uniform> fp: FftP;
@group(0) @binding(1) var<storage, read_write> fft_data: array<vec4<f32>>;
@group(0) @binding(2) var<storage, read> fft_tw: array<vec2<f32>>;

var<workgroup> fft_mem: array<vec2<f32>, 2048>;
// Rings of 256 or 512 points between the two passes of fft_lines: two
// points a vec4 (places q and q + n / 2 of a ring), 2048 points in all.
var<workgroup> fft_ring: array<vec4<f32>, 1024>;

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

// Whether point pos of a line lies in the middle [hz, n - hz) that
// FftP.pad0 = hz marks as known zeros, which are then not read.
fn fft_zero(pos: u32) -> bool {
  let hz = fp.pad0;
  return hz != 0u && pos >= hz && pos < fp.n - hz;
}

// Point i of the workgroup's lines in bit-reversed order, read from the line
// buffer (two points to a vec4, of which only this one is read): 0 past the
// last line, past `stored` or in the known-zero middle.
fn fft_gld(i: u32, first: u32) -> vec2<f32> {
  let line = first + (i >> fp.log2n);
  let src = fft_bitrev(i & (fp.n - 1u), fp.log2n);
  if (line < fp.n_lines && src < fp.stored && !fft_zero(src)) {
    let at = line * fp.stored + src;
    let c = (at & 1u) * 2u;
    return vec2<f32>(fft_data[at >> 1u][c], fft_data[at >> 1u][c + 1u]);
  }
  return vec2<f32>(0.0, 0.0);
}

// Stores point i of the workgroup's lines (natural order) times `scale` when
// it is one of the first `keep` of an existing line.
fn fft_gst(i: u32, first: u32, v: vec2<f32>) {
  let line = first + (i >> fp.log2n);
  let pos = i & (fp.n - 1u);
  if (line < fp.n_lines && pos < fp.keep) {
    let at = line * fp.stored + pos;
    let s = v * fp.scale;
    let c = (at & 1u) * 2u;
    fft_data[at >> 1u][c] = s.x;
    fft_data[at >> 1u][c + 1u] = s.y;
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


// 64 points in registers: one line of 64, or (pair) two lines of 32 one
// after the other. The 64 points are loaded two an access into their
// bit-reversed places, which puts a pair's lines on the even and the odd
// places, each in its own bit-reversed order. The radix-2 stages with
// constant twiddles follow; for a pair the first stage is left out and
// the others pair like places of one line with that line's twiddles. The
// points are stored two an access, a point past keep (of its line) stored
// back as it was loaded; pairs of points in the known-zero middle of a line
// are not loaded but taken as 0. b1 is the second line of a pair, absent when
// !has1 (then nothing of it is stored).
fn fft_line64(b0: u32, b1: u32, pair: bool, has1: bool) {
  let sg = -fp.sign;
  let w1 = vec2<f32>(0x1.fd88dap-1f, sg * -0x1.917a6cp-4f);
  let w2 = vec2<f32>(0x1.f6297cp-1f, sg * -0x1.8f8b84p-3f);
  let w3 = vec2<f32>(0x1.e9f416p-1f, sg * -0x1.294062p-2f);
  let w4 = vec2<f32>(0x1.d906bcp-1f, sg * -0x1.87de2ap-2f);
  let w5 = vec2<f32>(0x1.c38b3p-1f, sg * -0x1.e2b5d4p-2f);
  let w6 = vec2<f32>(0x1.a9b662p-1f, sg * -0x1.1c73b4p-1f);
  let w7 = vec2<f32>(0x1.8bc806p-1f, sg * -0x1.44cf32p-1f);
  let w8 = vec2<f32>(0x1.6a09e6p-1f, sg * -0x1.6a09e6p-1f);
  let w9 = vec2<f32>(0x1.44cf32p-1f, sg * -0x1.8bc806p-1f);
  let w10 = vec2<f32>(0x1.1c73b4p-1f, sg * -0x1.a9b662p-1f);
  let w11 = vec2<f32>(0x1.e2b5d4p-2f, sg * -0x1.c38b3p-1f);
  let w12 = vec2<f32>(0x1.87de2ap-2f, sg * -0x1.d906bcp-1f);
  let w13 = vec2<f32>(0x1.294062p-2f, sg * -0x1.e9f416p-1f);
  let w14 = vec2<f32>(0x1.8f8b84p-3f, sg * -0x1.f6297cp-1f);
  let w15 = vec2<f32>(0x1.917a6cp-4f, sg * -0x1.fd88dap-1f);
  let w16 = vec2<f32>(0x1.1a6264p-54f, sg * -0x1p+0f);
  let w17 = vec2<f32>(-0x1.917a6cp-4f, sg * -0x1.fd88dap-1f);
  let w18 = vec2<f32>(-0x1.8f8b84p-3f, sg * -0x1.f6297cp-1f);
  let w19 = vec2<f32>(-0x1.294062p-2f, sg * -0x1.e9f416p-1f);
  let w20 = vec2<f32>(-0x1.87de2ap-2f, sg * -0x1.d906bcp-1f);
  let w21 = vec2<f32>(-0x1.e2b5d4p-2f, sg * -0x1.c38b3p-1f);
  let w22 = vec2<f32>(-0x1.1c73b4p-1f, sg * -0x1.a9b662p-1f);
  let w23 = vec2<f32>(-0x1.44cf32p-1f, sg * -0x1.8bc806p-1f);
  let w24 = vec2<f32>(-0x1.6a09e6p-1f, sg * -0x1.6a09e6p-1f);
  let w25 = vec2<f32>(-0x1.8bc806p-1f, sg * -0x1.44cf32p-1f);
  let w26 = vec2<f32>(-0x1.a9b662p-1f, sg * -0x1.1c73b4p-1f);
  let w27 = vec2<f32>(-0x1.c38b3p-1f, sg * -0x1.e2b5d4p-2f);
  let w28 = vec2<f32>(-0x1.d906bcp-1f, sg * -0x1.87de2ap-2f);
  let w29 = vec2<f32>(-0x1.e9f416p-1f, sg * -0x1.294062p-2f);
  let w30 = vec2<f32>(-0x1.f6297cp-1f, sg * -0x1.8f8b84p-3f);
  let w31 = vec2<f32>(-0x1.fd88dap-1f, sg * -0x1.917a6cp-4f);
  let second = select(b0 + 16u, b1, pair);
  let mask = fp.n - 1u;
  var q0 = vec4<f32>(0.0);
  if (!fft_zero(0u & mask)) {
    q0 = fft_data[b0 + 0u];
  }
  var q1 = vec4<f32>(0.0);
  if (!fft_zero(2u & mask)) {
    q1 = fft_data[b0 + 1u];
  }
  var q2 = vec4<f32>(0.0);
  if (!fft_zero(4u & mask)) {
    q2 = fft_data[b0 + 2u];
  }
  var q3 = vec4<f32>(0.0);
  if (!fft_zero(6u & mask)) {
    q3 = fft_data[b0 + 3u];
  }
  var q4 = vec4<f32>(0.0);
  if (!fft_zero(8u & mask)) {
    q4 = fft_data[b0 + 4u];
  }
  var q5 = vec4<f32>(0.0);
  if (!fft_zero(10u & mask)) {
    q5 = fft_data[b0 + 5u];
  }
  var q6 = vec4<f32>(0.0);
  if (!fft_zero(12u & mask)) {
    q6 = fft_data[b0 + 6u];
  }
  var q7 = vec4<f32>(0.0);
  if (!fft_zero(14u & mask)) {
    q7 = fft_data[b0 + 7u];
  }
  var q8 = vec4<f32>(0.0);
  if (!fft_zero(16u & mask)) {
    q8 = fft_data[b0 + 8u];
  }
  var q9 = vec4<f32>(0.0);
  if (!fft_zero(18u & mask)) {
    q9 = fft_data[b0 + 9u];
  }
  var q10 = vec4<f32>(0.0);
  if (!fft_zero(20u & mask)) {
    q10 = fft_data[b0 + 10u];
  }
  var q11 = vec4<f32>(0.0);
  if (!fft_zero(22u & mask)) {
    q11 = fft_data[b0 + 11u];
  }
  var q12 = vec4<f32>(0.0);
  if (!fft_zero(24u & mask)) {
    q12 = fft_data[b0 + 12u];
  }
  var q13 = vec4<f32>(0.0);
  if (!fft_zero(26u & mask)) {
    q13 = fft_data[b0 + 13u];
  }
  var q14 = vec4<f32>(0.0);
  if (!fft_zero(28u & mask)) {
    q14 = fft_data[b0 + 14u];
  }
  var q15 = vec4<f32>(0.0);
  if (!fft_zero(30u & mask)) {
    q15 = fft_data[b0 + 15u];
  }
  var q16 = vec4<f32>(0.0);
  if (!fft_zero(32u & mask)) {
    q16 = fft_data[second + 0u];
  }
  var q17 = vec4<f32>(0.0);
  if (!fft_zero(34u & mask)) {
    q17 = fft_data[second + 1u];
  }
  var q18 = vec4<f32>(0.0);
  if (!fft_zero(36u & mask)) {
    q18 = fft_data[second + 2u];
  }
  var q19 = vec4<f32>(0.0);
  if (!fft_zero(38u & mask)) {
    q19 = fft_data[second + 3u];
  }
  var q20 = vec4<f32>(0.0);
  if (!fft_zero(40u & mask)) {
    q20 = fft_data[second + 4u];
  }
  var q21 = vec4<f32>(0.0);
  if (!fft_zero(42u & mask)) {
    q21 = fft_data[second + 5u];
  }
  var q22 = vec4<f32>(0.0);
  if (!fft_zero(44u & mask)) {
    q22 = fft_data[second + 6u];
  }
  var q23 = vec4<f32>(0.0);
  if (!fft_zero(46u & mask)) {
    q23 = fft_data[second + 7u];
  }
  var q24 = vec4<f32>(0.0);
  if (!fft_zero(48u & mask)) {
    q24 = fft_data[second + 8u];
  }
  var q25 = vec4<f32>(0.0);
  if (!fft_zero(50u & mask)) {
    q25 = fft_data[second + 9u];
  }
  var q26 = vec4<f32>(0.0);
  if (!fft_zero(52u & mask)) {
    q26 = fft_data[second + 10u];
  }
  var q27 = vec4<f32>(0.0);
  if (!fft_zero(54u & mask)) {
    q27 = fft_data[second + 11u];
  }
  var q28 = vec4<f32>(0.0);
  if (!fft_zero(56u & mask)) {
    q28 = fft_data[second + 12u];
  }
  var q29 = vec4<f32>(0.0);
  if (!fft_zero(58u & mask)) {
    q29 = fft_data[second + 13u];
  }
  var q30 = vec4<f32>(0.0);
  if (!fft_zero(60u & mask)) {
    q30 = fft_data[second + 14u];
  }
  var q31 = vec4<f32>(0.0);
  if (!fft_zero(62u & mask)) {
    q31 = fft_data[second + 15u];
  }
  var a0 = q0.xy;
  var a32 = q0.zw;
  var a16 = q1.xy;
  var a48 = q1.zw;
  var a8 = q2.xy;
  var a40 = q2.zw;
  var a24 = q3.xy;
  var a56 = q3.zw;
  var a4 = q4.xy;
  var a36 = q4.zw;
  var a20 = q5.xy;
  var a52 = q5.zw;
  var a12 = q6.xy;
  var a44 = q6.zw;
  var a28 = q7.xy;
  var a60 = q7.zw;
  var a2 = q8.xy;
  var a34 = q8.zw;
  var a18 = q9.xy;
  var a50 = q9.zw;
  var a10 = q10.xy;
  var a42 = q10.zw;
  var a26 = q11.xy;
  var a58 = q11.zw;
  var a6 = q12.xy;
  var a38 = q12.zw;
  var a22 = q13.xy;
  var a54 = q13.zw;
  var a14 = q14.xy;
  var a46 = q14.zw;
  var a30 = q15.xy;
  var a62 = q15.zw;
  var a1 = q16.xy;
  var a33 = q16.zw;
  var a17 = q17.xy;
  var a49 = q17.zw;
  var a9 = q18.xy;
  var a41 = q18.zw;
  var a25 = q19.xy;
  var a57 = q19.zw;
  var a5 = q20.xy;
  var a37 = q20.zw;
  var a21 = q21.xy;
  var a53 = q21.zw;
  var a13 = q22.xy;
  var a45 = q22.zw;
  var a29 = q23.xy;
  var a61 = q23.zw;
  var a3 = q24.xy;
  var a35 = q24.zw;
  var a19 = q25.xy;
  var a51 = q25.zw;
  var a11 = q26.xy;
  var a43 = q26.zw;
  var a27 = q27.xy;
  var a59 = q27.zw;
  var a7 = q28.xy;
  var a39 = q28.zw;
  var a23 = q29.xy;
  var a55 = q29.zw;
  var a15 = q30.xy;
  var a47 = q30.zw;
  var a31 = q31.xy;
  var a63 = q31.zw;
  let t0_0 = a1;
  let u0_0 = a0 - t0_0;
  a0 = select(a0 + t0_0, a0, pair);
  a1 = select(u0_0, a1, pair);
  let t0_2 = a3;
  let u0_2 = a2 - t0_2;
  a2 = select(a2 + t0_2, a2, pair);
  a3 = select(u0_2, a3, pair);
  let t0_4 = a5;
  let u0_4 = a4 - t0_4;
  a4 = select(a4 + t0_4, a4, pair);
  a5 = select(u0_4, a5, pair);
  let t0_6 = a7;
  let u0_6 = a6 - t0_6;
  a6 = select(a6 + t0_6, a6, pair);
  a7 = select(u0_6, a7, pair);
  let t0_8 = a9;
  let u0_8 = a8 - t0_8;
  a8 = select(a8 + t0_8, a8, pair);
  a9 = select(u0_8, a9, pair);
  let t0_10 = a11;
  let u0_10 = a10 - t0_10;
  a10 = select(a10 + t0_10, a10, pair);
  a11 = select(u0_10, a11, pair);
  let t0_12 = a13;
  let u0_12 = a12 - t0_12;
  a12 = select(a12 + t0_12, a12, pair);
  a13 = select(u0_12, a13, pair);
  let t0_14 = a15;
  let u0_14 = a14 - t0_14;
  a14 = select(a14 + t0_14, a14, pair);
  a15 = select(u0_14, a15, pair);
  let t0_16 = a17;
  let u0_16 = a16 - t0_16;
  a16 = select(a16 + t0_16, a16, pair);
  a17 = select(u0_16, a17, pair);
  let t0_18 = a19;
  let u0_18 = a18 - t0_18;
  a18 = select(a18 + t0_18, a18, pair);
  a19 = select(u0_18, a19, pair);
  let t0_20 = a21;
  let u0_20 = a20 - t0_20;
  a20 = select(a20 + t0_20, a20, pair);
  a21 = select(u0_20, a21, pair);
  let t0_22 = a23;
  let u0_22 = a22 - t0_22;
  a22 = select(a22 + t0_22, a22, pair);
  a23 = select(u0_22, a23, pair);
  let t0_24 = a25;
  let u0_24 = a24 - t0_24;
  a24 = select(a24 + t0_24, a24, pair);
  a25 = select(u0_24, a25, pair);
  let t0_26 = a27;
  let u0_26 = a26 - t0_26;
  a26 = select(a26 + t0_26, a26, pair);
  a27 = select(u0_26, a27, pair);
  let t0_28 = a29;
  let u0_28 = a28 - t0_28;
  a28 = select(a28 + t0_28, a28, pair);
  a29 = select(u0_28, a29, pair);
  let t0_30 = a31;
  let u0_30 = a30 - t0_30;
  a30 = select(a30 + t0_30, a30, pair);
  a31 = select(u0_30, a31, pair);
  let t0_32 = a33;
  let u0_32 = a32 - t0_32;
  a32 = select(a32 + t0_32, a32, pair);
  a33 = select(u0_32, a33, pair);
  let t0_34 = a35;
  let u0_34 = a34 - t0_34;
  a34 = select(a34 + t0_34, a34, pair);
  a35 = select(u0_34, a35, pair);
  let t0_36 = a37;
  let u0_36 = a36 - t0_36;
  a36 = select(a36 + t0_36, a36, pair);
  a37 = select(u0_36, a37, pair);
  let t0_38 = a39;
  let u0_38 = a38 - t0_38;
  a38 = select(a38 + t0_38, a38, pair);
  a39 = select(u0_38, a39, pair);
  let t0_40 = a41;
  let u0_40 = a40 - t0_40;
  a40 = select(a40 + t0_40, a40, pair);
  a41 = select(u0_40, a41, pair);
  let t0_42 = a43;
  let u0_42 = a42 - t0_42;
  a42 = select(a42 + t0_42, a42, pair);
  a43 = select(u0_42, a43, pair);
  let t0_44 = a45;
  let u0_44 = a44 - t0_44;
  a44 = select(a44 + t0_44, a44, pair);
  a45 = select(u0_44, a45, pair);
  let t0_46 = a47;
  let u0_46 = a46 - t0_46;
  a46 = select(a46 + t0_46, a46, pair);
  a47 = select(u0_46, a47, pair);
  let t0_48 = a49;
  let u0_48 = a48 - t0_48;
  a48 = select(a48 + t0_48, a48, pair);
  a49 = select(u0_48, a49, pair);
  let t0_50 = a51;
  let u0_50 = a50 - t0_50;
  a50 = select(a50 + t0_50, a50, pair);
  a51 = select(u0_50, a51, pair);
  let t0_52 = a53;
  let u0_52 = a52 - t0_52;
  a52 = select(a52 + t0_52, a52, pair);
  a53 = select(u0_52, a53, pair);
  let t0_54 = a55;
  let u0_54 = a54 - t0_54;
  a54 = select(a54 + t0_54, a54, pair);
  a55 = select(u0_54, a55, pair);
  let t0_56 = a57;
  let u0_56 = a56 - t0_56;
  a56 = select(a56 + t0_56, a56, pair);
  a57 = select(u0_56, a57, pair);
  let t0_58 = a59;
  let u0_58 = a58 - t0_58;
  a58 = select(a58 + t0_58, a58, pair);
  a59 = select(u0_58, a59, pair);
  let t0_60 = a61;
  let u0_60 = a60 - t0_60;
  a60 = select(a60 + t0_60, a60, pair);
  a61 = select(u0_60, a61, pair);
  let t0_62 = a63;
  let u0_62 = a62 - t0_62;
  a62 = select(a62 + t0_62, a62, pair);
  a63 = select(u0_62, a63, pair);
  let t1_0 = a2;
  a2 = a0 - t1_0;
  a0 = a0 + t1_0;
  let t1_1 = select(cmul(a3, w16), a3, pair);
  a3 = a1 - t1_1;
  a1 = a1 + t1_1;
  let t1_4 = a6;
  a6 = a4 - t1_4;
  a4 = a4 + t1_4;
  let t1_5 = select(cmul(a7, w16), a7, pair);
  a7 = a5 - t1_5;
  a5 = a5 + t1_5;
  let t1_8 = a10;
  a10 = a8 - t1_8;
  a8 = a8 + t1_8;
  let t1_9 = select(cmul(a11, w16), a11, pair);
  a11 = a9 - t1_9;
  a9 = a9 + t1_9;
  let t1_12 = a14;
  a14 = a12 - t1_12;
  a12 = a12 + t1_12;
  let t1_13 = select(cmul(a15, w16), a15, pair);
  a15 = a13 - t1_13;
  a13 = a13 + t1_13;
  let t1_16 = a18;
  a18 = a16 - t1_16;
  a16 = a16 + t1_16;
  let t1_17 = select(cmul(a19, w16), a19, pair);
  a19 = a17 - t1_17;
  a17 = a17 + t1_17;
  let t1_20 = a22;
  a22 = a20 - t1_20;
  a20 = a20 + t1_20;
  let t1_21 = select(cmul(a23, w16), a23, pair);
  a23 = a21 - t1_21;
  a21 = a21 + t1_21;
  let t1_24 = a26;
  a26 = a24 - t1_24;
  a24 = a24 + t1_24;
  let t1_25 = select(cmul(a27, w16), a27, pair);
  a27 = a25 - t1_25;
  a25 = a25 + t1_25;
  let t1_28 = a30;
  a30 = a28 - t1_28;
  a28 = a28 + t1_28;
  let t1_29 = select(cmul(a31, w16), a31, pair);
  a31 = a29 - t1_29;
  a29 = a29 + t1_29;
  let t1_32 = a34;
  a34 = a32 - t1_32;
  a32 = a32 + t1_32;
  let t1_33 = select(cmul(a35, w16), a35, pair);
  a35 = a33 - t1_33;
  a33 = a33 + t1_33;
  let t1_36 = a38;
  a38 = a36 - t1_36;
  a36 = a36 + t1_36;
  let t1_37 = select(cmul(a39, w16), a39, pair);
  a39 = a37 - t1_37;
  a37 = a37 + t1_37;
  let t1_40 = a42;
  a42 = a40 - t1_40;
  a40 = a40 + t1_40;
  let t1_41 = select(cmul(a43, w16), a43, pair);
  a43 = a41 - t1_41;
  a41 = a41 + t1_41;
  let t1_44 = a46;
  a46 = a44 - t1_44;
  a44 = a44 + t1_44;
  let t1_45 = select(cmul(a47, w16), a47, pair);
  a47 = a45 - t1_45;
  a45 = a45 + t1_45;
  let t1_48 = a50;
  a50 = a48 - t1_48;
  a48 = a48 + t1_48;
  let t1_49 = select(cmul(a51, w16), a51, pair);
  a51 = a49 - t1_49;
  a49 = a49 + t1_49;
  let t1_52 = a54;
  a54 = a52 - t1_52;
  a52 = a52 + t1_52;
  let t1_53 = select(cmul(a55, w16), a55, pair);
  a55 = a53 - t1_53;
  a53 = a53 + t1_53;
  let t1_56 = a58;
  a58 = a56 - t1_56;
  a56 = a56 + t1_56;
  let t1_57 = select(cmul(a59, w16), a59, pair);
  a59 = a57 - t1_57;
  a57 = a57 + t1_57;
  let t1_60 = a62;
  a62 = a60 - t1_60;
  a60 = a60 + t1_60;
  let t1_61 = select(cmul(a63, w16), a63, pair);
  a63 = a61 - t1_61;
  a61 = a61 + t1_61;
  let t2_0 = a4;
  a4 = a0 - t2_0;
  a0 = a0 + t2_0;
  let t2_1 = select(cmul(a5, w8), a5, pair);
  a5 = a1 - t2_1;
  a1 = a1 + t2_1;
  let t2_2 = cmul(a6, w16);
  a6 = a2 - t2_2;
  a2 = a2 + t2_2;
  let t2_3 = cmul(a7, select(w24, w16, pair));
  a7 = a3 - t2_3;
  a3 = a3 + t2_3;
  let t2_8 = a12;
  a12 = a8 - t2_8;
  a8 = a8 + t2_8;
  let t2_9 = select(cmul(a13, w8), a13, pair);
  a13 = a9 - t2_9;
  a9 = a9 + t2_9;
  let t2_10 = cmul(a14, w16);
  a14 = a10 - t2_10;
  a10 = a10 + t2_10;
  let t2_11 = cmul(a15, select(w24, w16, pair));
  a15 = a11 - t2_11;
  a11 = a11 + t2_11;
  let t2_16 = a20;
  a20 = a16 - t2_16;
  a16 = a16 + t2_16;
  let t2_17 = select(cmul(a21, w8), a21, pair);
  a21 = a17 - t2_17;
  a17 = a17 + t2_17;
  let t2_18 = cmul(a22, w16);
  a22 = a18 - t2_18;
  a18 = a18 + t2_18;
  let t2_19 = cmul(a23, select(w24, w16, pair));
  a23 = a19 - t2_19;
  a19 = a19 + t2_19;
  let t2_24 = a28;
  a28 = a24 - t2_24;
  a24 = a24 + t2_24;
  let t2_25 = select(cmul(a29, w8), a29, pair);
  a29 = a25 - t2_25;
  a25 = a25 + t2_25;
  let t2_26 = cmul(a30, w16);
  a30 = a26 - t2_26;
  a26 = a26 + t2_26;
  let t2_27 = cmul(a31, select(w24, w16, pair));
  a31 = a27 - t2_27;
  a27 = a27 + t2_27;
  let t2_32 = a36;
  a36 = a32 - t2_32;
  a32 = a32 + t2_32;
  let t2_33 = select(cmul(a37, w8), a37, pair);
  a37 = a33 - t2_33;
  a33 = a33 + t2_33;
  let t2_34 = cmul(a38, w16);
  a38 = a34 - t2_34;
  a34 = a34 + t2_34;
  let t2_35 = cmul(a39, select(w24, w16, pair));
  a39 = a35 - t2_35;
  a35 = a35 + t2_35;
  let t2_40 = a44;
  a44 = a40 - t2_40;
  a40 = a40 + t2_40;
  let t2_41 = select(cmul(a45, w8), a45, pair);
  a45 = a41 - t2_41;
  a41 = a41 + t2_41;
  let t2_42 = cmul(a46, w16);
  a46 = a42 - t2_42;
  a42 = a42 + t2_42;
  let t2_43 = cmul(a47, select(w24, w16, pair));
  a47 = a43 - t2_43;
  a43 = a43 + t2_43;
  let t2_48 = a52;
  a52 = a48 - t2_48;
  a48 = a48 + t2_48;
  let t2_49 = select(cmul(a53, w8), a53, pair);
  a53 = a49 - t2_49;
  a49 = a49 + t2_49;
  let t2_50 = cmul(a54, w16);
  a54 = a50 - t2_50;
  a50 = a50 + t2_50;
  let t2_51 = cmul(a55, select(w24, w16, pair));
  a55 = a51 - t2_51;
  a51 = a51 + t2_51;
  let t2_56 = a60;
  a60 = a56 - t2_56;
  a56 = a56 + t2_56;
  let t2_57 = select(cmul(a61, w8), a61, pair);
  a61 = a57 - t2_57;
  a57 = a57 + t2_57;
  let t2_58 = cmul(a62, w16);
  a62 = a58 - t2_58;
  a58 = a58 + t2_58;
  let t2_59 = cmul(a63, select(w24, w16, pair));
  a63 = a59 - t2_59;
  a59 = a59 + t2_59;
  let t3_0 = a8;
  a8 = a0 - t3_0;
  a0 = a0 + t3_0;
  let t3_1 = select(cmul(a9, w4), a9, pair);
  a9 = a1 - t3_1;
  a1 = a1 + t3_1;
  let t3_2 = cmul(a10, w8);
  a10 = a2 - t3_2;
  a2 = a2 + t3_2;
  let t3_3 = cmul(a11, select(w12, w8, pair));
  a11 = a3 - t3_3;
  a3 = a3 + t3_3;
  let t3_4 = cmul(a12, w16);
  a12 = a4 - t3_4;
  a4 = a4 + t3_4;
  let t3_5 = cmul(a13, select(w20, w16, pair));
  a13 = a5 - t3_5;
  a5 = a5 + t3_5;
  let t3_6 = cmul(a14, w24);
  a14 = a6 - t3_6;
  a6 = a6 + t3_6;
  let t3_7 = cmul(a15, select(w28, w24, pair));
  a15 = a7 - t3_7;
  a7 = a7 + t3_7;
  let t3_16 = a24;
  a24 = a16 - t3_16;
  a16 = a16 + t3_16;
  let t3_17 = select(cmul(a25, w4), a25, pair);
  a25 = a17 - t3_17;
  a17 = a17 + t3_17;
  let t3_18 = cmul(a26, w8);
  a26 = a18 - t3_18;
  a18 = a18 + t3_18;
  let t3_19 = cmul(a27, select(w12, w8, pair));
  a27 = a19 - t3_19;
  a19 = a19 + t3_19;
  let t3_20 = cmul(a28, w16);
  a28 = a20 - t3_20;
  a20 = a20 + t3_20;
  let t3_21 = cmul(a29, select(w20, w16, pair));
  a29 = a21 - t3_21;
  a21 = a21 + t3_21;
  let t3_22 = cmul(a30, w24);
  a30 = a22 - t3_22;
  a22 = a22 + t3_22;
  let t3_23 = cmul(a31, select(w28, w24, pair));
  a31 = a23 - t3_23;
  a23 = a23 + t3_23;
  let t3_32 = a40;
  a40 = a32 - t3_32;
  a32 = a32 + t3_32;
  let t3_33 = select(cmul(a41, w4), a41, pair);
  a41 = a33 - t3_33;
  a33 = a33 + t3_33;
  let t3_34 = cmul(a42, w8);
  a42 = a34 - t3_34;
  a34 = a34 + t3_34;
  let t3_35 = cmul(a43, select(w12, w8, pair));
  a43 = a35 - t3_35;
  a35 = a35 + t3_35;
  let t3_36 = cmul(a44, w16);
  a44 = a36 - t3_36;
  a36 = a36 + t3_36;
  let t3_37 = cmul(a45, select(w20, w16, pair));
  a45 = a37 - t3_37;
  a37 = a37 + t3_37;
  let t3_38 = cmul(a46, w24);
  a46 = a38 - t3_38;
  a38 = a38 + t3_38;
  let t3_39 = cmul(a47, select(w28, w24, pair));
  a47 = a39 - t3_39;
  a39 = a39 + t3_39;
  let t3_48 = a56;
  a56 = a48 - t3_48;
  a48 = a48 + t3_48;
  let t3_49 = select(cmul(a57, w4), a57, pair);
  a57 = a49 - t3_49;
  a49 = a49 + t3_49;
  let t3_50 = cmul(a58, w8);
  a58 = a50 - t3_50;
  a50 = a50 + t3_50;
  let t3_51 = cmul(a59, select(w12, w8, pair));
  a59 = a51 - t3_51;
  a51 = a51 + t3_51;
  let t3_52 = cmul(a60, w16);
  a60 = a52 - t3_52;
  a52 = a52 + t3_52;
  let t3_53 = cmul(a61, select(w20, w16, pair));
  a61 = a53 - t3_53;
  a53 = a53 + t3_53;
  let t3_54 = cmul(a62, w24);
  a62 = a54 - t3_54;
  a54 = a54 + t3_54;
  let t3_55 = cmul(a63, select(w28, w24, pair));
  a63 = a55 - t3_55;
  a55 = a55 + t3_55;
  let t4_0 = a16;
  a16 = a0 - t4_0;
  a0 = a0 + t4_0;
  let t4_1 = select(cmul(a17, w2), a17, pair);
  a17 = a1 - t4_1;
  a1 = a1 + t4_1;
  let t4_2 = cmul(a18, w4);
  a18 = a2 - t4_2;
  a2 = a2 + t4_2;
  let t4_3 = cmul(a19, select(w6, w4, pair));
  a19 = a3 - t4_3;
  a3 = a3 + t4_3;
  let t4_4 = cmul(a20, w8);
  a20 = a4 - t4_4;
  a4 = a4 + t4_4;
  let t4_5 = cmul(a21, select(w10, w8, pair));
  a21 = a5 - t4_5;
  a5 = a5 + t4_5;
  let t4_6 = cmul(a22, w12);
  a22 = a6 - t4_6;
  a6 = a6 + t4_6;
  let t4_7 = cmul(a23, select(w14, w12, pair));
  a23 = a7 - t4_7;
  a7 = a7 + t4_7;
  let t4_8 = cmul(a24, w16);
  a24 = a8 - t4_8;
  a8 = a8 + t4_8;
  let t4_9 = cmul(a25, select(w18, w16, pair));
  a25 = a9 - t4_9;
  a9 = a9 + t4_9;
  let t4_10 = cmul(a26, w20);
  a26 = a10 - t4_10;
  a10 = a10 + t4_10;
  let t4_11 = cmul(a27, select(w22, w20, pair));
  a27 = a11 - t4_11;
  a11 = a11 + t4_11;
  let t4_12 = cmul(a28, w24);
  a28 = a12 - t4_12;
  a12 = a12 + t4_12;
  let t4_13 = cmul(a29, select(w26, w24, pair));
  a29 = a13 - t4_13;
  a13 = a13 + t4_13;
  let t4_14 = cmul(a30, w28);
  a30 = a14 - t4_14;
  a14 = a14 + t4_14;
  let t4_15 = cmul(a31, select(w30, w28, pair));
  a31 = a15 - t4_15;
  a15 = a15 + t4_15;
  let t4_32 = a48;
  a48 = a32 - t4_32;
  a32 = a32 + t4_32;
  let t4_33 = select(cmul(a49, w2), a49, pair);
  a49 = a33 - t4_33;
  a33 = a33 + t4_33;
  let t4_34 = cmul(a50, w4);
  a50 = a34 - t4_34;
  a34 = a34 + t4_34;
  let t4_35 = cmul(a51, select(w6, w4, pair));
  a51 = a35 - t4_35;
  a35 = a35 + t4_35;
  let t4_36 = cmul(a52, w8);
  a52 = a36 - t4_36;
  a36 = a36 + t4_36;
  let t4_37 = cmul(a53, select(w10, w8, pair));
  a53 = a37 - t4_37;
  a37 = a37 + t4_37;
  let t4_38 = cmul(a54, w12);
  a54 = a38 - t4_38;
  a38 = a38 + t4_38;
  let t4_39 = cmul(a55, select(w14, w12, pair));
  a55 = a39 - t4_39;
  a39 = a39 + t4_39;
  let t4_40 = cmul(a56, w16);
  a56 = a40 - t4_40;
  a40 = a40 + t4_40;
  let t4_41 = cmul(a57, select(w18, w16, pair));
  a57 = a41 - t4_41;
  a41 = a41 + t4_41;
  let t4_42 = cmul(a58, w20);
  a58 = a42 - t4_42;
  a42 = a42 + t4_42;
  let t4_43 = cmul(a59, select(w22, w20, pair));
  a59 = a43 - t4_43;
  a43 = a43 + t4_43;
  let t4_44 = cmul(a60, w24);
  a60 = a44 - t4_44;
  a44 = a44 + t4_44;
  let t4_45 = cmul(a61, select(w26, w24, pair));
  a61 = a45 - t4_45;
  a45 = a45 + t4_45;
  let t4_46 = cmul(a62, w28);
  a62 = a46 - t4_46;
  a46 = a46 + t4_46;
  let t4_47 = cmul(a63, select(w30, w28, pair));
  a63 = a47 - t4_47;
  a47 = a47 + t4_47;
  let t5_0 = a32;
  a32 = a0 - t5_0;
  a0 = a0 + t5_0;
  let t5_1 = select(cmul(a33, w1), a33, pair);
  a33 = a1 - t5_1;
  a1 = a1 + t5_1;
  let t5_2 = cmul(a34, w2);
  a34 = a2 - t5_2;
  a2 = a2 + t5_2;
  let t5_3 = cmul(a35, select(w3, w2, pair));
  a35 = a3 - t5_3;
  a3 = a3 + t5_3;
  let t5_4 = cmul(a36, w4);
  a36 = a4 - t5_4;
  a4 = a4 + t5_4;
  let t5_5 = cmul(a37, select(w5, w4, pair));
  a37 = a5 - t5_5;
  a5 = a5 + t5_5;
  let t5_6 = cmul(a38, w6);
  a38 = a6 - t5_6;
  a6 = a6 + t5_6;
  let t5_7 = cmul(a39, select(w7, w6, pair));
  a39 = a7 - t5_7;
  a7 = a7 + t5_7;
  let t5_8 = cmul(a40, w8);
  a40 = a8 - t5_8;
  a8 = a8 + t5_8;
  let t5_9 = cmul(a41, select(w9, w8, pair));
  a41 = a9 - t5_9;
  a9 = a9 + t5_9;
  let t5_10 = cmul(a42, w10);
  a42 = a10 - t5_10;
  a10 = a10 + t5_10;
  let t5_11 = cmul(a43, select(w11, w10, pair));
  a43 = a11 - t5_11;
  a11 = a11 + t5_11;
  let t5_12 = cmul(a44, w12);
  a44 = a12 - t5_12;
  a12 = a12 + t5_12;
  let t5_13 = cmul(a45, select(w13, w12, pair));
  a45 = a13 - t5_13;
  a13 = a13 + t5_13;
  let t5_14 = cmul(a46, w14);
  a46 = a14 - t5_14;
  a14 = a14 + t5_14;
  let t5_15 = cmul(a47, select(w15, w14, pair));
  a47 = a15 - t5_15;
  a15 = a15 + t5_15;
  let t5_16 = cmul(a48, w16);
  a48 = a16 - t5_16;
  a16 = a16 + t5_16;
  let t5_17 = cmul(a49, select(w17, w16, pair));
  a49 = a17 - t5_17;
  a17 = a17 + t5_17;
  let t5_18 = cmul(a50, w18);
  a50 = a18 - t5_18;
  a18 = a18 + t5_18;
  let t5_19 = cmul(a51, select(w19, w18, pair));
  a51 = a19 - t5_19;
  a19 = a19 + t5_19;
  let t5_20 = cmul(a52, w20);
  a52 = a20 - t5_20;
  a20 = a20 + t5_20;
  let t5_21 = cmul(a53, select(w21, w20, pair));
  a53 = a21 - t5_21;
  a21 = a21 + t5_21;
  let t5_22 = cmul(a54, w22);
  a54 = a22 - t5_22;
  a22 = a22 + t5_22;
  let t5_23 = cmul(a55, select(w23, w22, pair));
  a55 = a23 - t5_23;
  a23 = a23 + t5_23;
  let t5_24 = cmul(a56, w24);
  a56 = a24 - t5_24;
  a24 = a24 + t5_24;
  let t5_25 = cmul(a57, select(w25, w24, pair));
  a57 = a25 - t5_25;
  a25 = a25 + t5_25;
  let t5_26 = cmul(a58, w26);
  a58 = a26 - t5_26;
  a26 = a26 + t5_26;
  let t5_27 = cmul(a59, select(w27, w26, pair));
  a59 = a27 - t5_27;
  a27 = a27 + t5_27;
  let t5_28 = cmul(a60, w28);
  a60 = a28 - t5_28;
  a28 = a28 + t5_28;
  let t5_29 = cmul(a61, select(w29, w28, pair));
  a61 = a29 - t5_29;
  a29 = a29 + t5_29;
  let t5_30 = cmul(a62, w30);
  a62 = a30 - t5_30;
  a30 = a30 + t5_30;
  let t5_31 = cmul(a63, select(w31, w30, pair));
  a63 = a31 - t5_31;
  a31 = a31 + t5_31;
  let keep = fp.keep;
  let scale = fp.scale;
  fft_data[b0 + 0u] = vec4<f32>(select(q0.xy, select(a0, a0, pair) * scale, (0u & mask) < keep), select(q0.zw, select(a1, a2, pair) * scale, (1u & mask) < keep));
  fft_data[b0 + 1u] = vec4<f32>(select(q1.xy, select(a2, a4, pair) * scale, (2u & mask) < keep), select(q1.zw, select(a3, a6, pair) * scale, (3u & mask) < keep));
  fft_data[b0 + 2u] = vec4<f32>(select(q2.xy, select(a4, a8, pair) * scale, (4u & mask) < keep), select(q2.zw, select(a5, a10, pair) * scale, (5u & mask) < keep));
  fft_data[b0 + 3u] = vec4<f32>(select(q3.xy, select(a6, a12, pair) * scale, (6u & mask) < keep), select(q3.zw, select(a7, a14, pair) * scale, (7u & mask) < keep));
  fft_data[b0 + 4u] = vec4<f32>(select(q4.xy, select(a8, a16, pair) * scale, (8u & mask) < keep), select(q4.zw, select(a9, a18, pair) * scale, (9u & mask) < keep));
  fft_data[b0 + 5u] = vec4<f32>(select(q5.xy, select(a10, a20, pair) * scale, (10u & mask) < keep), select(q5.zw, select(a11, a22, pair) * scale, (11u & mask) < keep));
  fft_data[b0 + 6u] = vec4<f32>(select(q6.xy, select(a12, a24, pair) * scale, (12u & mask) < keep), select(q6.zw, select(a13, a26, pair) * scale, (13u & mask) < keep));
  fft_data[b0 + 7u] = vec4<f32>(select(q7.xy, select(a14, a28, pair) * scale, (14u & mask) < keep), select(q7.zw, select(a15, a30, pair) * scale, (15u & mask) < keep));
  fft_data[b0 + 8u] = vec4<f32>(select(q8.xy, select(a16, a32, pair) * scale, (16u & mask) < keep), select(q8.zw, select(a17, a34, pair) * scale, (17u & mask) < keep));
  fft_data[b0 + 9u] = vec4<f32>(select(q9.xy, select(a18, a36, pair) * scale, (18u & mask) < keep), select(q9.zw, select(a19, a38, pair) * scale, (19u & mask) < keep));
  fft_data[b0 + 10u] = vec4<f32>(select(q10.xy, select(a20, a40, pair) * scale, (20u & mask) < keep), select(q10.zw, select(a21, a42, pair) * scale, (21u & mask) < keep));
  fft_data[b0 + 11u] = vec4<f32>(select(q11.xy, select(a22, a44, pair) * scale, (22u & mask) < keep), select(q11.zw, select(a23, a46, pair) * scale, (23u & mask) < keep));
  fft_data[b0 + 12u] = vec4<f32>(select(q12.xy, select(a24, a48, pair) * scale, (24u & mask) < keep), select(q12.zw, select(a25, a50, pair) * scale, (25u & mask) < keep));
  fft_data[b0 + 13u] = vec4<f32>(select(q13.xy, select(a26, a52, pair) * scale, (26u & mask) < keep), select(q13.zw, select(a27, a54, pair) * scale, (27u & mask) < keep));
  fft_data[b0 + 14u] = vec4<f32>(select(q14.xy, select(a28, a56, pair) * scale, (28u & mask) < keep), select(q14.zw, select(a29, a58, pair) * scale, (29u & mask) < keep));
  fft_data[b0 + 15u] = vec4<f32>(select(q15.xy, select(a30, a60, pair) * scale, (30u & mask) < keep), select(q15.zw, select(a31, a62, pair) * scale, (31u & mask) < keep));
  if (has1 || !pair) {
    fft_data[second + 0u] = vec4<f32>(select(q16.xy, select(a32, a1, pair) * scale, (32u & mask) < keep), select(q16.zw, select(a33, a3, pair) * scale, (33u & mask) < keep));
    fft_data[second + 1u] = vec4<f32>(select(q17.xy, select(a34, a5, pair) * scale, (34u & mask) < keep), select(q17.zw, select(a35, a7, pair) * scale, (35u & mask) < keep));
    fft_data[second + 2u] = vec4<f32>(select(q18.xy, select(a36, a9, pair) * scale, (36u & mask) < keep), select(q18.zw, select(a37, a11, pair) * scale, (37u & mask) < keep));
    fft_data[second + 3u] = vec4<f32>(select(q19.xy, select(a38, a13, pair) * scale, (38u & mask) < keep), select(q19.zw, select(a39, a15, pair) * scale, (39u & mask) < keep));
    fft_data[second + 4u] = vec4<f32>(select(q20.xy, select(a40, a17, pair) * scale, (40u & mask) < keep), select(q20.zw, select(a41, a19, pair) * scale, (41u & mask) < keep));
    fft_data[second + 5u] = vec4<f32>(select(q21.xy, select(a42, a21, pair) * scale, (42u & mask) < keep), select(q21.zw, select(a43, a23, pair) * scale, (43u & mask) < keep));
    fft_data[second + 6u] = vec4<f32>(select(q22.xy, select(a44, a25, pair) * scale, (44u & mask) < keep), select(q22.zw, select(a45, a27, pair) * scale, (45u & mask) < keep));
    fft_data[second + 7u] = vec4<f32>(select(q23.xy, select(a46, a29, pair) * scale, (46u & mask) < keep), select(q23.zw, select(a47, a31, pair) * scale, (47u & mask) < keep));
    fft_data[second + 8u] = vec4<f32>(select(q24.xy, select(a48, a33, pair) * scale, (48u & mask) < keep), select(q24.zw, select(a49, a35, pair) * scale, (49u & mask) < keep));
    fft_data[second + 9u] = vec4<f32>(select(q25.xy, select(a50, a37, pair) * scale, (50u & mask) < keep), select(q25.zw, select(a51, a39, pair) * scale, (51u & mask) < keep));
    fft_data[second + 10u] = vec4<f32>(select(q26.xy, select(a52, a41, pair) * scale, (52u & mask) < keep), select(q26.zw, select(a53, a43, pair) * scale, (53u & mask) < keep));
    fft_data[second + 11u] = vec4<f32>(select(q27.xy, select(a54, a45, pair) * scale, (54u & mask) < keep), select(q27.zw, select(a55, a47, pair) * scale, (55u & mask) < keep));
    fft_data[second + 12u] = vec4<f32>(select(q28.xy, select(a56, a49, pair) * scale, (56u & mask) < keep), select(q28.zw, select(a57, a51, pair) * scale, (57u & mask) < keep));
    fft_data[second + 13u] = vec4<f32>(select(q29.xy, select(a58, a53, pair) * scale, (58u & mask) < keep), select(q29.zw, select(a59, a55, pair) * scale, (59u & mask) < keep));
    fft_data[second + 14u] = vec4<f32>(select(q30.xy, select(a60, a57, pair) * scale, (60u & mask) < keep), select(q30.zw, select(a61, a59, pair) * scale, (61u & mask) < keep));
    fft_data[second + 15u] = vec4<f32>(select(q31.xy, select(a62, a61, pair) * scale, (62u & mask) < keep), select(q31.zw, select(a63, a63, pair) * scale, (63u & mask) < keep));
  }
}

// The first four radix-2 stages of rings of n = 256 or 512 points, lpw
// rings a workgroup: work item (ring, g) transforms the groups g and
// g + n / 32 of 16 bit-reversed places, whose sources are neighbours, so
// each vec4 of the line buffer gives one point of each. The twiddles of
// these stages are constants (the table's values). The two groups go to
// fft_ring side by side, place 16 g + t of the ring as one vec4.
fn fft_ring_first(li: u32, first: u32, lpw: u32) {
  let sg = -fp.sign;
  let r64 = vec2<f32>(0x1.d906bcp-1f, sg * -0x1.87de2ap-2f);
  let r128 = vec2<f32>(0x1.6a09e6p-1f, sg * -0x1.6a09e6p-1f);
  let r192 = vec2<f32>(0x1.87de2ap-2f, sg * -0x1.d906bcp-1f);
  let r256 = vec2<f32>(0x1.1a6264p-54f, sg * -0x1p+0f);
  let r320 = vec2<f32>(-0x1.87de2ap-2f, sg * -0x1.d906bcp-1f);
  let r384 = vec2<f32>(-0x1.6a09e6p-1f, sg * -0x1.6a09e6p-1f);
  let r448 = vec2<f32>(-0x1.d906bcp-1f, sg * -0x1.87de2ap-2f);
  let log2h = fp.log2n - 5u;
  let half = 1u << log2h;
  let quarter = fp.n >> 4u;
  for (var e = li; e < lpw * half; e = e + FFT_WG) {
    let r = e >> log2h;
    let g = e & (half - 1u);
    let line = first + r;
    if (line >= fp.n_lines) {
      continue;
    }
    // Sources quarter * bitrev4(t) + bitrev(g): even, so g + half reads the
    // odd neighbour. Known zeros (FftP.pad0, even) come as 0 in pairs.
    let bg = fft_bitrev(g, fp.log2n - 4u);
    let src = (line * fp.stored + bg) >> 1u;
    let qs = quarter >> 1u;
    let q0 = select(fft_data[src], vec4<f32>(0.0), fft_zero(bg));
    let q1 = select(fft_data[src + 8u * qs], vec4<f32>(0.0), fft_zero(bg + 8u * quarter));
    let q2 = select(fft_data[src + 4u * qs], vec4<f32>(0.0), fft_zero(bg + 4u * quarter));
    let q3 = select(fft_data[src + 12u * qs], vec4<f32>(0.0), fft_zero(bg + 12u * quarter));
    let q4 = select(fft_data[src + 2u * qs], vec4<f32>(0.0), fft_zero(bg + 2u * quarter));
    let q5 = select(fft_data[src + 10u * qs], vec4<f32>(0.0), fft_zero(bg + 10u * quarter));
    let q6 = select(fft_data[src + 6u * qs], vec4<f32>(0.0), fft_zero(bg + 6u * quarter));
    let q7 = select(fft_data[src + 14u * qs], vec4<f32>(0.0), fft_zero(bg + 14u * quarter));
    let q8 = select(fft_data[src + 1u * qs], vec4<f32>(0.0), fft_zero(bg + 1u * quarter));
    let q9 = select(fft_data[src + 9u * qs], vec4<f32>(0.0), fft_zero(bg + 9u * quarter));
    let q10 = select(fft_data[src + 5u * qs], vec4<f32>(0.0), fft_zero(bg + 5u * quarter));
    let q11 = select(fft_data[src + 13u * qs], vec4<f32>(0.0), fft_zero(bg + 13u * quarter));
    let q12 = select(fft_data[src + 3u * qs], vec4<f32>(0.0), fft_zero(bg + 3u * quarter));
    let q13 = select(fft_data[src + 11u * qs], vec4<f32>(0.0), fft_zero(bg + 11u * quarter));
    let q14 = select(fft_data[src + 7u * qs], vec4<f32>(0.0), fft_zero(bg + 7u * quarter));
    let q15 = select(fft_data[src + 15u * qs], vec4<f32>(0.0), fft_zero(bg + 15u * quarter));
    var a0 = q0.xy;
    var a1 = q1.xy;
    var a2 = q2.xy;
    var a3 = q3.xy;
    var a4 = q4.xy;
    var a5 = q5.xy;
    var a6 = q6.xy;
    var a7 = q7.xy;
    var a8 = q8.xy;
    var a9 = q9.xy;
    var a10 = q10.xy;
    var a11 = q11.xy;
    var a12 = q12.xy;
    var a13 = q13.xy;
    var a14 = q14.xy;
    var a15 = q15.xy;
    var b0 = q0.zw;
    var b1 = q1.zw;
    var b2 = q2.zw;
    var b3 = q3.zw;
    var b4 = q4.zw;
    var b5 = q5.zw;
    var b6 = q6.zw;
    var b7 = q7.zw;
    var b8 = q8.zw;
    var b9 = q9.zw;
    var b10 = q10.zw;
    var b11 = q11.zw;
    var b12 = q12.zw;
    var b13 = q13.zw;
    var b14 = q14.zw;
    var b15 = q15.zw;
    let ta0_0 = a1;
    a1 = a0 - ta0_0;
    a0 = a0 + ta0_0;
    let ta0_2 = a3;
    a3 = a2 - ta0_2;
    a2 = a2 + ta0_2;
    let ta0_4 = a5;
    a5 = a4 - ta0_4;
    a4 = a4 + ta0_4;
    let ta0_6 = a7;
    a7 = a6 - ta0_6;
    a6 = a6 + ta0_6;
    let ta0_8 = a9;
    a9 = a8 - ta0_8;
    a8 = a8 + ta0_8;
    let ta0_10 = a11;
    a11 = a10 - ta0_10;
    a10 = a10 + ta0_10;
    let ta0_12 = a13;
    a13 = a12 - ta0_12;
    a12 = a12 + ta0_12;
    let ta0_14 = a15;
    a15 = a14 - ta0_14;
    a14 = a14 + ta0_14;
    let ta1_0 = a2;
    a2 = a0 - ta1_0;
    a0 = a0 + ta1_0;
    let ta1_1 = cmul(a3, r256);
    a3 = a1 - ta1_1;
    a1 = a1 + ta1_1;
    let ta1_4 = a6;
    a6 = a4 - ta1_4;
    a4 = a4 + ta1_4;
    let ta1_5 = cmul(a7, r256);
    a7 = a5 - ta1_5;
    a5 = a5 + ta1_5;
    let ta1_8 = a10;
    a10 = a8 - ta1_8;
    a8 = a8 + ta1_8;
    let ta1_9 = cmul(a11, r256);
    a11 = a9 - ta1_9;
    a9 = a9 + ta1_9;
    let ta1_12 = a14;
    a14 = a12 - ta1_12;
    a12 = a12 + ta1_12;
    let ta1_13 = cmul(a15, r256);
    a15 = a13 - ta1_13;
    a13 = a13 + ta1_13;
    let ta2_0 = a4;
    a4 = a0 - ta2_0;
    a0 = a0 + ta2_0;
    let ta2_1 = cmul(a5, r128);
    a5 = a1 - ta2_1;
    a1 = a1 + ta2_1;
    let ta2_2 = cmul(a6, r256);
    a6 = a2 - ta2_2;
    a2 = a2 + ta2_2;
    let ta2_3 = cmul(a7, r384);
    a7 = a3 - ta2_3;
    a3 = a3 + ta2_3;
    let ta2_8 = a12;
    a12 = a8 - ta2_8;
    a8 = a8 + ta2_8;
    let ta2_9 = cmul(a13, r128);
    a13 = a9 - ta2_9;
    a9 = a9 + ta2_9;
    let ta2_10 = cmul(a14, r256);
    a14 = a10 - ta2_10;
    a10 = a10 + ta2_10;
    let ta2_11 = cmul(a15, r384);
    a15 = a11 - ta2_11;
    a11 = a11 + ta2_11;
    let ta3_0 = a8;
    a8 = a0 - ta3_0;
    a0 = a0 + ta3_0;
    let ta3_1 = cmul(a9, r64);
    a9 = a1 - ta3_1;
    a1 = a1 + ta3_1;
    let ta3_2 = cmul(a10, r128);
    a10 = a2 - ta3_2;
    a2 = a2 + ta3_2;
    let ta3_3 = cmul(a11, r192);
    a11 = a3 - ta3_3;
    a3 = a3 + ta3_3;
    let ta3_4 = cmul(a12, r256);
    a12 = a4 - ta3_4;
    a4 = a4 + ta3_4;
    let ta3_5 = cmul(a13, r320);
    a13 = a5 - ta3_5;
    a5 = a5 + ta3_5;
    let ta3_6 = cmul(a14, r384);
    a14 = a6 - ta3_6;
    a6 = a6 + ta3_6;
    let ta3_7 = cmul(a15, r448);
    a15 = a7 - ta3_7;
    a7 = a7 + ta3_7;
    let tb0_0 = b1;
    b1 = b0 - tb0_0;
    b0 = b0 + tb0_0;
    let tb0_2 = b3;
    b3 = b2 - tb0_2;
    b2 = b2 + tb0_2;
    let tb0_4 = b5;
    b5 = b4 - tb0_4;
    b4 = b4 + tb0_4;
    let tb0_6 = b7;
    b7 = b6 - tb0_6;
    b6 = b6 + tb0_6;
    let tb0_8 = b9;
    b9 = b8 - tb0_8;
    b8 = b8 + tb0_8;
    let tb0_10 = b11;
    b11 = b10 - tb0_10;
    b10 = b10 + tb0_10;
    let tb0_12 = b13;
    b13 = b12 - tb0_12;
    b12 = b12 + tb0_12;
    let tb0_14 = b15;
    b15 = b14 - tb0_14;
    b14 = b14 + tb0_14;
    let tb1_0 = b2;
    b2 = b0 - tb1_0;
    b0 = b0 + tb1_0;
    let tb1_1 = cmul(b3, r256);
    b3 = b1 - tb1_1;
    b1 = b1 + tb1_1;
    let tb1_4 = b6;
    b6 = b4 - tb1_4;
    b4 = b4 + tb1_4;
    let tb1_5 = cmul(b7, r256);
    b7 = b5 - tb1_5;
    b5 = b5 + tb1_5;
    let tb1_8 = b10;
    b10 = b8 - tb1_8;
    b8 = b8 + tb1_8;
    let tb1_9 = cmul(b11, r256);
    b11 = b9 - tb1_9;
    b9 = b9 + tb1_9;
    let tb1_12 = b14;
    b14 = b12 - tb1_12;
    b12 = b12 + tb1_12;
    let tb1_13 = cmul(b15, r256);
    b15 = b13 - tb1_13;
    b13 = b13 + tb1_13;
    let tb2_0 = b4;
    b4 = b0 - tb2_0;
    b0 = b0 + tb2_0;
    let tb2_1 = cmul(b5, r128);
    b5 = b1 - tb2_1;
    b1 = b1 + tb2_1;
    let tb2_2 = cmul(b6, r256);
    b6 = b2 - tb2_2;
    b2 = b2 + tb2_2;
    let tb2_3 = cmul(b7, r384);
    b7 = b3 - tb2_3;
    b3 = b3 + tb2_3;
    let tb2_8 = b12;
    b12 = b8 - tb2_8;
    b8 = b8 + tb2_8;
    let tb2_9 = cmul(b13, r128);
    b13 = b9 - tb2_9;
    b9 = b9 + tb2_9;
    let tb2_10 = cmul(b14, r256);
    b14 = b10 - tb2_10;
    b10 = b10 + tb2_10;
    let tb2_11 = cmul(b15, r384);
    b15 = b11 - tb2_11;
    b11 = b11 + tb2_11;
    let tb3_0 = b8;
    b8 = b0 - tb3_0;
    b0 = b0 + tb3_0;
    let tb3_1 = cmul(b9, r64);
    b9 = b1 - tb3_1;
    b1 = b1 + tb3_1;
    let tb3_2 = cmul(b10, r128);
    b10 = b2 - tb3_2;
    b2 = b2 + tb3_2;
    let tb3_3 = cmul(b11, r192);
    b11 = b3 - tb3_3;
    b3 = b3 + tb3_3;
    let tb3_4 = cmul(b12, r256);
    b12 = b4 - tb3_4;
    b4 = b4 + tb3_4;
    let tb3_5 = cmul(b13, r320);
    b13 = b5 - tb3_5;
    b5 = b5 + tb3_5;
    let tb3_6 = cmul(b14, r384);
    b14 = b6 - tb3_6;
    b6 = b6 + tb3_6;
    let tb3_7 = cmul(b15, r448);
    b15 = b7 - tb3_7;
    b7 = b7 + tb3_7;
    let dst = r * (fp.n >> 1u) + 16u * g;
    fft_ring[dst + 0u] = vec4<f32>(a0, b0);
    fft_ring[dst + 1u] = vec4<f32>(a1, b1);
    fft_ring[dst + 2u] = vec4<f32>(a2, b2);
    fft_ring[dst + 3u] = vec4<f32>(a3, b3);
    fft_ring[dst + 4u] = vec4<f32>(a4, b4);
    fft_ring[dst + 5u] = vec4<f32>(a5, b5);
    fft_ring[dst + 6u] = vec4<f32>(a6, b6);
    fft_ring[dst + 7u] = vec4<f32>(a7, b7);
    fft_ring[dst + 8u] = vec4<f32>(a8, b8);
    fft_ring[dst + 9u] = vec4<f32>(a9, b9);
    fft_ring[dst + 10u] = vec4<f32>(a10, b10);
    fft_ring[dst + 11u] = vec4<f32>(a11, b11);
    fft_ring[dst + 12u] = vec4<f32>(a12, b12);
    fft_ring[dst + 13u] = vec4<f32>(a13, b13);
    fft_ring[dst + 14u] = vec4<f32>(a14, b14);
    fft_ring[dst + 15u] = vec4<f32>(a15, b15);
  }
}

// The last 5 radix-2 stages of rings of 512 points after fft_ring_first:
// work item (ring, j) transforms column j (places 16 g + j, g < 32) and
// stores its points below keep.
fn fft_ring_last32(li: u32, first: u32, lpw: u32) {
  let tw_len = fp.tw_len;
  let sign = fp.sign;
  for (var e = li; e < lpw * 16u; e = e + FFT_WG) {
    let r = e >> 4u;
    let j = e & 15u;
    let at = r * 256u + j;
    let u0 = fft_ring[at + 0u];
    let u1 = fft_ring[at + 16u];
    let u2 = fft_ring[at + 32u];
    let u3 = fft_ring[at + 48u];
    let u4 = fft_ring[at + 64u];
    let u5 = fft_ring[at + 80u];
    let u6 = fft_ring[at + 96u];
    let u7 = fft_ring[at + 112u];
    let u8 = fft_ring[at + 128u];
    let u9 = fft_ring[at + 144u];
    let u10 = fft_ring[at + 160u];
    let u11 = fft_ring[at + 176u];
    let u12 = fft_ring[at + 192u];
    let u13 = fft_ring[at + 208u];
    let u14 = fft_ring[at + 224u];
    let u15 = fft_ring[at + 240u];
    var c0 = u0.xy;
    var c16 = u0.zw;
    var c1 = u1.xy;
    var c17 = u1.zw;
    var c2 = u2.xy;
    var c18 = u2.zw;
    var c3 = u3.xy;
    var c19 = u3.zw;
    var c4 = u4.xy;
    var c20 = u4.zw;
    var c5 = u5.xy;
    var c21 = u5.zw;
    var c6 = u6.xy;
    var c22 = u6.zw;
    var c7 = u7.xy;
    var c23 = u7.zw;
    var c8 = u8.xy;
    var c24 = u8.zw;
    var c9 = u9.xy;
    var c25 = u9.zw;
    var c10 = u10.xy;
    var c26 = u10.zw;
    var c11 = u11.xy;
    var c27 = u11.zw;
    var c12 = u12.xy;
    var c28 = u12.zw;
    var c13 = u13.xy;
    var c29 = u13.zw;
    var c14 = u14.xy;
    var c30 = u14.zw;
    var c15 = u15.xy;
    var c31 = u15.zw;
    let ts0 = tw_len >> 5u;
    let wc0_0 = fft_w(j, ts0, sign);
    let bc0_0 = cmul(c1, wc0_0);
    c1 = c0 - bc0_0;
    c0 = c0 + bc0_0;
    let bc0_2 = cmul(c3, wc0_0);
    c3 = c2 - bc0_2;
    c2 = c2 + bc0_2;
    let bc0_4 = cmul(c5, wc0_0);
    c5 = c4 - bc0_4;
    c4 = c4 + bc0_4;
    let bc0_6 = cmul(c7, wc0_0);
    c7 = c6 - bc0_6;
    c6 = c6 + bc0_6;
    let bc0_8 = cmul(c9, wc0_0);
    c9 = c8 - bc0_8;
    c8 = c8 + bc0_8;
    let bc0_10 = cmul(c11, wc0_0);
    c11 = c10 - bc0_10;
    c10 = c10 + bc0_10;
    let bc0_12 = cmul(c13, wc0_0);
    c13 = c12 - bc0_12;
    c12 = c12 + bc0_12;
    let bc0_14 = cmul(c15, wc0_0);
    c15 = c14 - bc0_14;
    c14 = c14 + bc0_14;
    let bc0_16 = cmul(c17, wc0_0);
    c17 = c16 - bc0_16;
    c16 = c16 + bc0_16;
    let bc0_18 = cmul(c19, wc0_0);
    c19 = c18 - bc0_18;
    c18 = c18 + bc0_18;
    let bc0_20 = cmul(c21, wc0_0);
    c21 = c20 - bc0_20;
    c20 = c20 + bc0_20;
    let bc0_22 = cmul(c23, wc0_0);
    c23 = c22 - bc0_22;
    c22 = c22 + bc0_22;
    let bc0_24 = cmul(c25, wc0_0);
    c25 = c24 - bc0_24;
    c24 = c24 + bc0_24;
    let bc0_26 = cmul(c27, wc0_0);
    c27 = c26 - bc0_26;
    c26 = c26 + bc0_26;
    let bc0_28 = cmul(c29, wc0_0);
    c29 = c28 - bc0_28;
    c28 = c28 + bc0_28;
    let bc0_30 = cmul(c31, wc0_0);
    c31 = c30 - bc0_30;
    c30 = c30 + bc0_30;
    let ts1 = tw_len >> 6u;
    let wc1_0 = fft_w(j, ts1, sign);
    let bc1_0 = cmul(c2, wc1_0);
    c2 = c0 - bc1_0;
    c0 = c0 + bc1_0;
    let bc1_4 = cmul(c6, wc1_0);
    c6 = c4 - bc1_4;
    c4 = c4 + bc1_4;
    let bc1_8 = cmul(c10, wc1_0);
    c10 = c8 - bc1_8;
    c8 = c8 + bc1_8;
    let bc1_12 = cmul(c14, wc1_0);
    c14 = c12 - bc1_12;
    c12 = c12 + bc1_12;
    let bc1_16 = cmul(c18, wc1_0);
    c18 = c16 - bc1_16;
    c16 = c16 + bc1_16;
    let bc1_20 = cmul(c22, wc1_0);
    c22 = c20 - bc1_20;
    c20 = c20 + bc1_20;
    let bc1_24 = cmul(c26, wc1_0);
    c26 = c24 - bc1_24;
    c24 = c24 + bc1_24;
    let bc1_28 = cmul(c30, wc1_0);
    c30 = c28 - bc1_28;
    c28 = c28 + bc1_28;
    let wc1_1 = fft_w(j + 16u, ts1, sign);
    let bc1_1 = cmul(c3, wc1_1);
    c3 = c1 - bc1_1;
    c1 = c1 + bc1_1;
    let bc1_5 = cmul(c7, wc1_1);
    c7 = c5 - bc1_5;
    c5 = c5 + bc1_5;
    let bc1_9 = cmul(c11, wc1_1);
    c11 = c9 - bc1_9;
    c9 = c9 + bc1_9;
    let bc1_13 = cmul(c15, wc1_1);
    c15 = c13 - bc1_13;
    c13 = c13 + bc1_13;
    let bc1_17 = cmul(c19, wc1_1);
    c19 = c17 - bc1_17;
    c17 = c17 + bc1_17;
    let bc1_21 = cmul(c23, wc1_1);
    c23 = c21 - bc1_21;
    c21 = c21 + bc1_21;
    let bc1_25 = cmul(c27, wc1_1);
    c27 = c25 - bc1_25;
    c25 = c25 + bc1_25;
    let bc1_29 = cmul(c31, wc1_1);
    c31 = c29 - bc1_29;
    c29 = c29 + bc1_29;
    let ts2 = tw_len >> 7u;
    let wc2_0 = fft_w(j, ts2, sign);
    let bc2_0 = cmul(c4, wc2_0);
    c4 = c0 - bc2_0;
    c0 = c0 + bc2_0;
    let bc2_8 = cmul(c12, wc2_0);
    c12 = c8 - bc2_8;
    c8 = c8 + bc2_8;
    let bc2_16 = cmul(c20, wc2_0);
    c20 = c16 - bc2_16;
    c16 = c16 + bc2_16;
    let bc2_24 = cmul(c28, wc2_0);
    c28 = c24 - bc2_24;
    c24 = c24 + bc2_24;
    let wc2_1 = fft_w(j + 16u, ts2, sign);
    let bc2_1 = cmul(c5, wc2_1);
    c5 = c1 - bc2_1;
    c1 = c1 + bc2_1;
    let bc2_9 = cmul(c13, wc2_1);
    c13 = c9 - bc2_9;
    c9 = c9 + bc2_9;
    let bc2_17 = cmul(c21, wc2_1);
    c21 = c17 - bc2_17;
    c17 = c17 + bc2_17;
    let bc2_25 = cmul(c29, wc2_1);
    c29 = c25 - bc2_25;
    c25 = c25 + bc2_25;
    let wc2_2 = fft_w(j + 32u, ts2, sign);
    let bc2_2 = cmul(c6, wc2_2);
    c6 = c2 - bc2_2;
    c2 = c2 + bc2_2;
    let bc2_10 = cmul(c14, wc2_2);
    c14 = c10 - bc2_10;
    c10 = c10 + bc2_10;
    let bc2_18 = cmul(c22, wc2_2);
    c22 = c18 - bc2_18;
    c18 = c18 + bc2_18;
    let bc2_26 = cmul(c30, wc2_2);
    c30 = c26 - bc2_26;
    c26 = c26 + bc2_26;
    let wc2_3 = fft_w(j + 48u, ts2, sign);
    let bc2_3 = cmul(c7, wc2_3);
    c7 = c3 - bc2_3;
    c3 = c3 + bc2_3;
    let bc2_11 = cmul(c15, wc2_3);
    c15 = c11 - bc2_11;
    c11 = c11 + bc2_11;
    let bc2_19 = cmul(c23, wc2_3);
    c23 = c19 - bc2_19;
    c19 = c19 + bc2_19;
    let bc2_27 = cmul(c31, wc2_3);
    c31 = c27 - bc2_27;
    c27 = c27 + bc2_27;
    let ts3 = tw_len >> 8u;
    let wc3_0 = fft_w(j, ts3, sign);
    let bc3_0 = cmul(c8, wc3_0);
    c8 = c0 - bc3_0;
    c0 = c0 + bc3_0;
    let bc3_16 = cmul(c24, wc3_0);
    c24 = c16 - bc3_16;
    c16 = c16 + bc3_16;
    let wc3_1 = fft_w(j + 16u, ts3, sign);
    let bc3_1 = cmul(c9, wc3_1);
    c9 = c1 - bc3_1;
    c1 = c1 + bc3_1;
    let bc3_17 = cmul(c25, wc3_1);
    c25 = c17 - bc3_17;
    c17 = c17 + bc3_17;
    let wc3_2 = fft_w(j + 32u, ts3, sign);
    let bc3_2 = cmul(c10, wc3_2);
    c10 = c2 - bc3_2;
    c2 = c2 + bc3_2;
    let bc3_18 = cmul(c26, wc3_2);
    c26 = c18 - bc3_18;
    c18 = c18 + bc3_18;
    let wc3_3 = fft_w(j + 48u, ts3, sign);
    let bc3_3 = cmul(c11, wc3_3);
    c11 = c3 - bc3_3;
    c3 = c3 + bc3_3;
    let bc3_19 = cmul(c27, wc3_3);
    c27 = c19 - bc3_19;
    c19 = c19 + bc3_19;
    let wc3_4 = fft_w(j + 64u, ts3, sign);
    let bc3_4 = cmul(c12, wc3_4);
    c12 = c4 - bc3_4;
    c4 = c4 + bc3_4;
    let bc3_20 = cmul(c28, wc3_4);
    c28 = c20 - bc3_20;
    c20 = c20 + bc3_20;
    let wc3_5 = fft_w(j + 80u, ts3, sign);
    let bc3_5 = cmul(c13, wc3_5);
    c13 = c5 - bc3_5;
    c5 = c5 + bc3_5;
    let bc3_21 = cmul(c29, wc3_5);
    c29 = c21 - bc3_21;
    c21 = c21 + bc3_21;
    let wc3_6 = fft_w(j + 96u, ts3, sign);
    let bc3_6 = cmul(c14, wc3_6);
    c14 = c6 - bc3_6;
    c6 = c6 + bc3_6;
    let bc3_22 = cmul(c30, wc3_6);
    c30 = c22 - bc3_22;
    c22 = c22 + bc3_22;
    let wc3_7 = fft_w(j + 112u, ts3, sign);
    let bc3_7 = cmul(c15, wc3_7);
    c15 = c7 - bc3_7;
    c7 = c7 + bc3_7;
    let bc3_23 = cmul(c31, wc3_7);
    c31 = c23 - bc3_23;
    c23 = c23 + bc3_23;
    let ts4 = tw_len >> 9u;
    let wc4_0 = fft_w(j, ts4, sign);
    let bc4_0 = cmul(c16, wc4_0);
    c16 = c0 - bc4_0;
    c0 = c0 + bc4_0;
    let wc4_1 = fft_w(j + 16u, ts4, sign);
    let bc4_1 = cmul(c17, wc4_1);
    c17 = c1 - bc4_1;
    c1 = c1 + bc4_1;
    let wc4_2 = fft_w(j + 32u, ts4, sign);
    let bc4_2 = cmul(c18, wc4_2);
    c18 = c2 - bc4_2;
    c2 = c2 + bc4_2;
    let wc4_3 = fft_w(j + 48u, ts4, sign);
    let bc4_3 = cmul(c19, wc4_3);
    c19 = c3 - bc4_3;
    c3 = c3 + bc4_3;
    let wc4_4 = fft_w(j + 64u, ts4, sign);
    let bc4_4 = cmul(c20, wc4_4);
    c20 = c4 - bc4_4;
    c4 = c4 + bc4_4;
    let wc4_5 = fft_w(j + 80u, ts4, sign);
    let bc4_5 = cmul(c21, wc4_5);
    c21 = c5 - bc4_5;
    c5 = c5 + bc4_5;
    let wc4_6 = fft_w(j + 96u, ts4, sign);
    let bc4_6 = cmul(c22, wc4_6);
    c22 = c6 - bc4_6;
    c6 = c6 + bc4_6;
    let wc4_7 = fft_w(j + 112u, ts4, sign);
    let bc4_7 = cmul(c23, wc4_7);
    c23 = c7 - bc4_7;
    c7 = c7 + bc4_7;
    let wc4_8 = fft_w(j + 128u, ts4, sign);
    let bc4_8 = cmul(c24, wc4_8);
    c24 = c8 - bc4_8;
    c8 = c8 + bc4_8;
    let wc4_9 = fft_w(j + 144u, ts4, sign);
    let bc4_9 = cmul(c25, wc4_9);
    c25 = c9 - bc4_9;
    c9 = c9 + bc4_9;
    let wc4_10 = fft_w(j + 160u, ts4, sign);
    let bc4_10 = cmul(c26, wc4_10);
    c26 = c10 - bc4_10;
    c10 = c10 + bc4_10;
    let wc4_11 = fft_w(j + 176u, ts4, sign);
    let bc4_11 = cmul(c27, wc4_11);
    c27 = c11 - bc4_11;
    c11 = c11 + bc4_11;
    let wc4_12 = fft_w(j + 192u, ts4, sign);
    let bc4_12 = cmul(c28, wc4_12);
    c28 = c12 - bc4_12;
    c12 = c12 + bc4_12;
    let wc4_13 = fft_w(j + 208u, ts4, sign);
    let bc4_13 = cmul(c29, wc4_13);
    c29 = c13 - bc4_13;
    c13 = c13 + bc4_13;
    let wc4_14 = fft_w(j + 224u, ts4, sign);
    let bc4_14 = cmul(c30, wc4_14);
    c30 = c14 - bc4_14;
    c14 = c14 + bc4_14;
    let wc4_15 = fft_w(j + 240u, ts4, sign);
    let bc4_15 = cmul(c31, wc4_15);
    c31 = c15 - bc4_15;
    c15 = c15 + bc4_15;
    // Points 16 g + j of the ring; fft_gst keeps those below keep.
    let pt = (r << fp.log2n) + j;
    fft_gst(pt + 0u, first, c0);
    fft_gst(pt + 16u, first, c1);
    fft_gst(pt + 32u, first, c2);
    fft_gst(pt + 48u, first, c3);
    fft_gst(pt + 64u, first, c4);
    fft_gst(pt + 80u, first, c5);
    fft_gst(pt + 96u, first, c6);
    fft_gst(pt + 112u, first, c7);
    fft_gst(pt + 128u, first, c8);
    fft_gst(pt + 144u, first, c9);
    fft_gst(pt + 160u, first, c10);
    fft_gst(pt + 176u, first, c11);
    fft_gst(pt + 192u, first, c12);
    fft_gst(pt + 208u, first, c13);
    fft_gst(pt + 224u, first, c14);
    fft_gst(pt + 240u, first, c15);
    fft_gst(pt + 256u, first, c16);
    fft_gst(pt + 272u, first, c17);
    fft_gst(pt + 288u, first, c18);
    fft_gst(pt + 304u, first, c19);
    fft_gst(pt + 320u, first, c20);
    fft_gst(pt + 336u, first, c21);
    fft_gst(pt + 352u, first, c22);
    fft_gst(pt + 368u, first, c23);
    fft_gst(pt + 384u, first, c24);
    fft_gst(pt + 400u, first, c25);
    fft_gst(pt + 416u, first, c26);
    fft_gst(pt + 432u, first, c27);
    fft_gst(pt + 448u, first, c28);
    fft_gst(pt + 464u, first, c29);
    fft_gst(pt + 480u, first, c30);
    fft_gst(pt + 496u, first, c31);
  }
}

// The last 4 radix-2 stages of rings of 256 points after fft_ring_first:
// work item (ring, j) transforms column j (places 16 g + j, g < 16) and
// stores its points below keep.
fn fft_ring_last16(li: u32, first: u32, lpw: u32) {
  let tw_len = fp.tw_len;
  let sign = fp.sign;
  for (var e = li; e < lpw * 16u; e = e + FFT_WG) {
    let r = e >> 4u;
    let j = e & 15u;
    let at = r * 128u + j;
    let u0 = fft_ring[at + 0u];
    let u1 = fft_ring[at + 16u];
    let u2 = fft_ring[at + 32u];
    let u3 = fft_ring[at + 48u];
    let u4 = fft_ring[at + 64u];
    let u5 = fft_ring[at + 80u];
    let u6 = fft_ring[at + 96u];
    let u7 = fft_ring[at + 112u];
    var c0 = u0.xy;
    var c8 = u0.zw;
    var c1 = u1.xy;
    var c9 = u1.zw;
    var c2 = u2.xy;
    var c10 = u2.zw;
    var c3 = u3.xy;
    var c11 = u3.zw;
    var c4 = u4.xy;
    var c12 = u4.zw;
    var c5 = u5.xy;
    var c13 = u5.zw;
    var c6 = u6.xy;
    var c14 = u6.zw;
    var c7 = u7.xy;
    var c15 = u7.zw;
    let ts0 = tw_len >> 5u;
    let wc0_0 = fft_w(j, ts0, sign);
    let bc0_0 = cmul(c1, wc0_0);
    c1 = c0 - bc0_0;
    c0 = c0 + bc0_0;
    let bc0_2 = cmul(c3, wc0_0);
    c3 = c2 - bc0_2;
    c2 = c2 + bc0_2;
    let bc0_4 = cmul(c5, wc0_0);
    c5 = c4 - bc0_4;
    c4 = c4 + bc0_4;
    let bc0_6 = cmul(c7, wc0_0);
    c7 = c6 - bc0_6;
    c6 = c6 + bc0_6;
    let bc0_8 = cmul(c9, wc0_0);
    c9 = c8 - bc0_8;
    c8 = c8 + bc0_8;
    let bc0_10 = cmul(c11, wc0_0);
    c11 = c10 - bc0_10;
    c10 = c10 + bc0_10;
    let bc0_12 = cmul(c13, wc0_0);
    c13 = c12 - bc0_12;
    c12 = c12 + bc0_12;
    let bc0_14 = cmul(c15, wc0_0);
    c15 = c14 - bc0_14;
    c14 = c14 + bc0_14;
    let ts1 = tw_len >> 6u;
    let wc1_0 = fft_w(j, ts1, sign);
    let bc1_0 = cmul(c2, wc1_0);
    c2 = c0 - bc1_0;
    c0 = c0 + bc1_0;
    let bc1_4 = cmul(c6, wc1_0);
    c6 = c4 - bc1_4;
    c4 = c4 + bc1_4;
    let bc1_8 = cmul(c10, wc1_0);
    c10 = c8 - bc1_8;
    c8 = c8 + bc1_8;
    let bc1_12 = cmul(c14, wc1_0);
    c14 = c12 - bc1_12;
    c12 = c12 + bc1_12;
    let wc1_1 = fft_w(j + 16u, ts1, sign);
    let bc1_1 = cmul(c3, wc1_1);
    c3 = c1 - bc1_1;
    c1 = c1 + bc1_1;
    let bc1_5 = cmul(c7, wc1_1);
    c7 = c5 - bc1_5;
    c5 = c5 + bc1_5;
    let bc1_9 = cmul(c11, wc1_1);
    c11 = c9 - bc1_9;
    c9 = c9 + bc1_9;
    let bc1_13 = cmul(c15, wc1_1);
    c15 = c13 - bc1_13;
    c13 = c13 + bc1_13;
    let ts2 = tw_len >> 7u;
    let wc2_0 = fft_w(j, ts2, sign);
    let bc2_0 = cmul(c4, wc2_0);
    c4 = c0 - bc2_0;
    c0 = c0 + bc2_0;
    let bc2_8 = cmul(c12, wc2_0);
    c12 = c8 - bc2_8;
    c8 = c8 + bc2_8;
    let wc2_1 = fft_w(j + 16u, ts2, sign);
    let bc2_1 = cmul(c5, wc2_1);
    c5 = c1 - bc2_1;
    c1 = c1 + bc2_1;
    let bc2_9 = cmul(c13, wc2_1);
    c13 = c9 - bc2_9;
    c9 = c9 + bc2_9;
    let wc2_2 = fft_w(j + 32u, ts2, sign);
    let bc2_2 = cmul(c6, wc2_2);
    c6 = c2 - bc2_2;
    c2 = c2 + bc2_2;
    let bc2_10 = cmul(c14, wc2_2);
    c14 = c10 - bc2_10;
    c10 = c10 + bc2_10;
    let wc2_3 = fft_w(j + 48u, ts2, sign);
    let bc2_3 = cmul(c7, wc2_3);
    c7 = c3 - bc2_3;
    c3 = c3 + bc2_3;
    let bc2_11 = cmul(c15, wc2_3);
    c15 = c11 - bc2_11;
    c11 = c11 + bc2_11;
    let ts3 = tw_len >> 8u;
    let wc3_0 = fft_w(j, ts3, sign);
    let bc3_0 = cmul(c8, wc3_0);
    c8 = c0 - bc3_0;
    c0 = c0 + bc3_0;
    let wc3_1 = fft_w(j + 16u, ts3, sign);
    let bc3_1 = cmul(c9, wc3_1);
    c9 = c1 - bc3_1;
    c1 = c1 + bc3_1;
    let wc3_2 = fft_w(j + 32u, ts3, sign);
    let bc3_2 = cmul(c10, wc3_2);
    c10 = c2 - bc3_2;
    c2 = c2 + bc3_2;
    let wc3_3 = fft_w(j + 48u, ts3, sign);
    let bc3_3 = cmul(c11, wc3_3);
    c11 = c3 - bc3_3;
    c3 = c3 + bc3_3;
    let wc3_4 = fft_w(j + 64u, ts3, sign);
    let bc3_4 = cmul(c12, wc3_4);
    c12 = c4 - bc3_4;
    c4 = c4 + bc3_4;
    let wc3_5 = fft_w(j + 80u, ts3, sign);
    let bc3_5 = cmul(c13, wc3_5);
    c13 = c5 - bc3_5;
    c5 = c5 + bc3_5;
    let wc3_6 = fft_w(j + 96u, ts3, sign);
    let bc3_6 = cmul(c14, wc3_6);
    c14 = c6 - bc3_6;
    c6 = c6 + bc3_6;
    let wc3_7 = fft_w(j + 112u, ts3, sign);
    let bc3_7 = cmul(c15, wc3_7);
    c15 = c7 - bc3_7;
    c7 = c7 + bc3_7;
    // Points 16 g + j of the ring; fft_gst keeps those below keep.
    let pt = (r << fp.log2n) + j;
    fft_gst(pt + 0u, first, c0);
    fft_gst(pt + 16u, first, c1);
    fft_gst(pt + 32u, first, c2);
    fft_gst(pt + 48u, first, c3);
    fft_gst(pt + 64u, first, c4);
    fft_gst(pt + 80u, first, c5);
    fft_gst(pt + 96u, first, c6);
    fft_gst(pt + 112u, first, c7);
    fft_gst(pt + 128u, first, c8);
    fft_gst(pt + 144u, first, c9);
    fft_gst(pt + 160u, first, c10);
    fft_gst(pt + 176u, first, c11);
    fft_gst(pt + 192u, first, c12);
    fft_gst(pt + 208u, first, c13);
    fft_gst(pt + 224u, first, c14);
    fft_gst(pt + 240u, first, c15);
  }
}

// In place over n_lines lines, `stored` apart; only the first `keep` points
// of each line are written back, times `scale`. The passes are those of
// fft_stages, but the first reads its points from the line buffer and the
// last writes them there, which saves a round trip through workgroup memory
// and a barrier at each end. Lines of 64 points, and pairs of lines of 32,
// are transformed in registers instead, one an invocation (FFT_WG a
// workgroup, no workgroup memory nor barrier; `stored` even). Lines of 256
// and 512 points (the sphere's rings) take two passes, 16 and then n / 16
// points an invocation with one exchange through fft_ring, 2048 / n lines a
// workgroup, read as vec4 (`stored` even).
@compute @workgroup_size(FFT_WG)
fn fft_lines(@builtin(workgroup_id) wid: vec3<u32>, @builtin(local_invocation_index) li: u32) {
  let n = fp.n;
  let log2n = fp.log2n;
  let group = wid.y * fp.grid_x + wid.x;
  if (n == 32u || n == 64u) {
    let pair = n == 32u;
    let chunk = group * FFT_WG + li;
    let line0 = select(chunk, 2u * chunk, pair);
    if (line0 < fp.n_lines) {
      let has1 = line0 + 1u < fp.n_lines;
      let b0 = (line0 * fp.stored) >> 1u;
      let b1 = select(b0, ((line0 + 1u) * fp.stored) >> 1u, has1);
      fft_line64(b0, b1, pair, has1);
    }
    return;
  }
  if (n == 256u || n == 512u) {
    let lpw = 2048u >> log2n;
    let first = group * lpw;
    fft_ring_first(li, first, lpw);
    workgroupBarrier();
    if (n == 512u) {
      fft_ring_last32(li, first, lpw);
    } else {
      fft_ring_last16(li, first, lpw);
    }
    return;
  }
  let lpw = 1024u / n;
  let first = group * lpw;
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
