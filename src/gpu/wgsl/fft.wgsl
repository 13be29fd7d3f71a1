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

// The butterfly stages over the lpw lines of n points in fft_mem. Two
// radix-2 stages run fused on four points per invocation, so each pair of
// stages costs one pass over workgroup memory and one barrier; an odd last
// stage runs alone. Every invocation of the workgroup must call it with the
// same arguments. sign -1 is the forward transform. Indices come from shifts
// and masks: integer division does not vectorise on the CPU rasteriser.
fn fft_stages(li: u32, lpw: u32, n: u32, log2n: u32, tw_len: u32, sign: f32) {
  var st = 0u;
  for (; st + 1u < log2n; st = st + 2u) {
    let half = 1u << st;
    let quarter = n >> 2u;
    let ts0 = tw_len >> (st + 1u);
    let ts1 = tw_len >> (st + 2u);
    for (var e = li; e < lpw * quarter; e = e + FFT_WG) {
      let r = e & (quarter - 1u);
      let j = r & (half - 1u);
      let i0 = ((e >> (log2n - 2u)) << log2n) + ((r >> st) << (st + 2u)) + j;
      let i1 = i0 + half;
      let i2 = i1 + half;
      let i3 = i2 + half;
      let t0 = fft_tw[j * ts0];
      let w0 = vec2<f32>(t0.x, -sign * t0.y);
      let a0 = fft_mem[i0];
      let b0 = cmul(fft_mem[i1], w0);
      let a2 = fft_mem[i2];
      let b2 = cmul(fft_mem[i3], w0);
      let x0 = a0 + b0;
      let x1 = a0 - b0;
      let x2 = a2 + b2;
      let x3 = a2 - b2;
      let t1 = fft_tw[j * ts1];
      let t2 = fft_tw[(j + half) * ts1];
      let c0 = cmul(x2, vec2<f32>(t1.x, -sign * t1.y));
      let c1 = cmul(x3, vec2<f32>(t2.x, -sign * t2.y));
      fft_mem[i0] = x0 + c0;
      fft_mem[i2] = x0 - c0;
      fft_mem[i1] = x1 + c1;
      fft_mem[i3] = x1 - c1;
    }
    workgroupBarrier();
  }
  if (st < log2n) {
    let half = 1u << st;
    let halfn = n >> 1u;
    let tstep = tw_len >> (st + 1u);
    for (var e = li; e < lpw * halfn; e = e + FFT_WG) {
      let r = e & (halfn - 1u);
      let j = r & (half - 1u);
      let i0 = ((e >> (log2n - 1u)) << log2n) + ((r >> st) << (st + 1u)) + j;
      let i1 = i0 + half;
      let t = fft_tw[j * tstep];
      let w = vec2<f32>(t.x, -sign * t.y);
      let b = cmul(fft_mem[i1], w);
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
