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

// The butterfly stages over the lpw lines of n points in fft_mem, each
// followed by a barrier. Every invocation of the workgroup must call it with
// the same arguments. sign -1 is the forward transform.
fn fft_stages(li: u32, lpw: u32, n: u32, log2n: u32, tw_len: u32, sign: f32) {
  let halfn = n / 2u;
  let total = lpw * halfn;
  for (var st = 0u; st < log2n; st = st + 1u) {
    let half = 1u << st;
    let tstep = tw_len >> (st + 1u);
    for (var e = li; e < total; e = e + FFT_WG) {
      let r = e % halfn;
      let j = r % half;
      let i0 = (e / halfn) * n + (r / half) * 2u * half + j;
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
    let p = e % n;
    let line = first + e / n;
    var v = vec2<f32>(0.0, 0.0);
    if (line < fp.n_lines && p < fp.stored) {
      v = fft_data[line * fp.stored + p];
    }
    fft_mem[(e - p) + fft_bitrev(p, fp.log2n)] = v;
  }
  workgroupBarrier();
  fft_stages(li, lpw, n, fp.log2n, fp.tw_len, fp.sign);
  for (var e = li; e < count; e = e + FFT_WG) {
    let p = e % n;
    let line = first + e / n;
    if (line < fp.n_lines && p < fp.keep) {
      fft_data[line * fp.stored + p] = fft_mem[e] * fp.scale;
    }
  }
}
