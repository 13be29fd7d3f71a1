//!include prefix.wgsl

// mastersph: preparation of the master sphere (blur, symmetrisation and
// gradient). Every kernel runs one invocation per sheet pixel of both sheets
// (2 side^2, northern sheet first) and works on directions, so filters act
// alike in every direction of the sphere rather than on the flat sheets.

struct MsP {
  side: u32,
  grid_x: u32,
  radius: u32,  // sphere_blur: lattice points on each side of the centre
  n_ops: u32,   // symmetrize: operators in mops
  k: vec4<f32>, // sphere_blur: lattice step (rad), 1/(2 sigma^2); gradient: step (rad) in .x
}

@group(0) @binding(0) var<uniform> ms: MsP;
@group(0) @binding(1) var<storage, read> msrc: array<f32>;
@group(0) @binding(2) var<storage, read_write> mdst: array<f32>;
@group(0) @binding(3) var<storage, read> mops: array<vec4<f32>>;
@group(0) @binding(4) var<storage, read_write> mgrad: array<vec4<f32>>;

// Equal-area square coordinates p in [-1, 1]^2 to the unit direction of that
// hemisphere (z negated for the southern sheet).
fn square_to_sphere(p: vec2<f32>, south: bool) -> vec3<f32> {
  let a = 1.2533141373155003;  // sqrt(pi / 2)
  let xa = abs(p.x) * a;
  let ya = abs(p.y) * a;
  let xn = max(xa, ya);
  let yn = min(xa, ya);
  var d = vec3<f32>(0.0, 0.0, 1.0);
  if (xn > 0.0) {
    let r = (2.0 * xn / PI) * sqrt(max(PI - xn * xn, 0.0));
    let angle = PI * yn / (4.0 * xn);
    var hx = r * cos(angle);
    var hy = r * sin(angle);
    if (xa < ya) {
      let t = hx;
      hx = hy;
      hy = t;
    }
    if (p.x < 0.0) {
      hx = -hx;
    }
    if (p.y < 0.0) {
      hy = -hy;
    }
    d = normalize(vec3<f32>(hx, hy, 1.0 - 2.0 * xn * xn / PI));
  }
  if (south) {
    d.z = -d.z;
  }
  return d;
}

// Direction of sheet pixel t (row-major, southern sheet from side^2 on).
fn pixel_dir(t: u32) -> vec3<f32> {
  let side = ms.side;
  let plane = side * side;
  let i = t % plane;
  let row = i / side;
  let col = i % side;
  let scale = 2.0 / f32(side - 1u);
  let p = vec2<f32>(f32(col) * scale - 1.0, f32(row) * scale - 1.0);
  return square_to_sphere(p, t >= plane);
}

// Bilinear lookup of msrc in direction v; any direction, NaN included,
// reads inside the sheets.
fn msrc_at(v: vec3<f32>) -> f32 {
  let k = sheet_texel(v, ms.side);
  let side = ms.side;
  let top = mix(msrc[k.base], msrc[k.base + 1u], k.fx);
  let bottom = mix(msrc[k.base + side], msrc[k.base + side + 1u], k.fx);
  return mix(top, bottom, k.fy);
}

// Two unit vectors spanning the tangent plane at d.
fn tangent_1(d: vec3<f32>) -> vec3<f32> {
  var reference = vec3<f32>(1.0, 0.0, 0.0);
  if (abs(d.x) > 0.8) {
    reference = vec3<f32>(0.0, 1.0, 0.0);
  }
  return normalize(cross(d, reference));
}

// Gaussian average over a (2 radius + 1)^2 lattice in the tangent plane.
@compute @workgroup_size(256)
fn sphere_blur(@builtin(workgroup_id) wid: vec3<u32>, @builtin(local_invocation_index) li: u32) {
  let t = flat_id(wid, li, ms.grid_x, 256u);
  if (t >= 2u * ms.side * ms.side) {
    return;
  }
  let d = pixel_dir(t);
  let e1 = tangent_1(d);
  let e2 = cross(d, e1);
  let r = i32(ms.radius);
  var sum = 0.0;
  var weights = 0.0;
  for (var i = -r; i <= r; i = i + 1) {
    for (var j = -r; j <= r; j = j + 1) {
      let a = f32(i) * ms.k.x;
      let b = f32(j) * ms.k.x;
      let w = exp(-(a * a + b * b) * ms.k.y);
      sum = sum + w * msrc_at(normalize(d + a * e1 + b * e2));
      weights = weights + w;
    }
  }
  mdst[t] = sum / weights;
}

// Mean of the master over the operators' images of each pixel's direction.
@compute @workgroup_size(256)
fn symmetrize(@builtin(workgroup_id) wid: vec3<u32>, @builtin(local_invocation_index) li: u32) {
  let t = flat_id(wid, li, ms.grid_x, 256u);
  if (t >= 2u * ms.side * ms.side) {
    return;
  }
  let d = pixel_dir(t);
  var sum = 0.0;
  for (var g = 0u; g < ms.n_ops; g = g + 1u) {
    let m = vec3<f32>(dot(mops[3u * g].xyz, d), dot(mops[3u * g + 1u].xyz, d), dot(mops[3u * g + 2u].xyz, d));
    sum = sum + msrc_at(normalize(m));
  }
  mdst[t] = sum / f32(max(ms.n_ops, 1u));
}

// Gradient on the sphere by central differences along the two tangents, with
// the pixel's own value beside it.
@compute @workgroup_size(256)
fn gradient(@builtin(workgroup_id) wid: vec3<u32>, @builtin(local_invocation_index) li: u32) {
  let t = flat_id(wid, li, ms.grid_x, 256u);
  if (t >= 2u * ms.side * ms.side) {
    return;
  }
  let c = pixel_dir(t);
  let e1 = tangent_1(c);
  let e2 = cross(c, e1);
  let h = ms.k.x;
  let g1 = (msrc_at(normalize(c + h * e1)) - msrc_at(normalize(c - h * e1))) / (2.0 * h);
  let g2 = (msrc_at(normalize(c + h * e2)) - msrc_at(normalize(c - h * e2))) / (2.0 * h);
  mgrad[t] = vec4<f32>(g1 * e1 + g2 * e2, msrc[t]);
}
