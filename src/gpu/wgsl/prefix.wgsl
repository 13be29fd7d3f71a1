// ---- shared prefix: constants, quaternions, the equal-area square map ----
//
// A quaternion is a vec4<f32> holding (w, x, y, z) in its components
// x, y, z, w, in the order the host stores it. It rotates a vector v as
// q v q*. An orientation maps sample directions to crystal directions.

const PI: f32 = 3.14159265358979;
const TAU: f32 = 6.28318530717959;

// Hamilton product a b.
fn qmul(a: vec4<f32>, b: vec4<f32>) -> vec4<f32> {
  return vec4<f32>(
    a.x * b.x - a.y * b.y - a.z * b.z - a.w * b.w,
    a.x * b.y + a.y * b.x + a.z * b.w - a.w * b.z,
    a.x * b.z - a.y * b.w + a.z * b.x + a.w * b.y,
    a.x * b.w + a.y * b.z - a.z * b.y + a.w * b.x);
}

fn qconj(q: vec4<f32>) -> vec4<f32> {
  return vec4<f32>(q.x, -q.y, -q.z, -q.w);
}

// q v q* without building the products: with u the vector part of q and
// t = 2 (u x v), the rotated vector is v + w t + u x t.
fn qrot(q: vec4<f32>, v: vec3<f32>) -> vec3<f32> {
  let u = q.yzw;
  let t = 2.0 * cross(u, v);
  return v + q.x * t + cross(u, t);
}

// Unit quaternion along q; the identity for a zero quaternion.
fn qnormalize(q: vec4<f32>) -> vec4<f32> {
  let n = length(q);
  if (n > 0.0) {
    return q / n;
  }
  return vec4<f32>(1.0, 0.0, 0.0, 0.0);
}

// Unit quaternion of the rotation vector phi (axis times angle). Below an
// angle of 1e-3 the factor sin(theta/2)/theta is taken from its series.
fn qexp(phi: vec3<f32>) -> vec4<f32> {
  let theta2 = dot(phi, phi);
  let theta = sqrt(theta2);
  var k = 0.5 - theta2 / 48.0;
  if (theta > 0.001) {
    k = sin(0.5 * theta) / theta;
  }
  return vec4<f32>(cos(0.5 * theta), k * phi);
}

// Unit vector to equal-area square coordinates in [-1, 1]^2 of its own
// hemisphere (the caller picks the sheet by the sign of z). 1 - |z| is
// computed as (x^2 + y^2) / (1 + |z|), which keeps its digits near the pole.
fn sphere_to_square(v: vec3<f32>) -> vec2<f32> {
  let ax = abs(v.x);
  let ay = abs(v.y);
  let r = sqrt(max(0.5 * PI * (ax * ax + ay * ay) / (1.0 + abs(v.z)), 0.0));
  // One atan2 of the smaller over the larger coordinate serves both octants,
  // so lanes on either side of the diagonal do not run two of them.
  let x_major = ax >= ay;
  let small = select(ax, ay, x_major);
  let large = select(ay, ax, x_major);
  let a = (4.0 * r / PI) * atan2(small, max(large, 1e-30));
  let u = select(a, r, x_major);
  let w = select(r, a, x_major);
  let sc = 0.79788456080286536;  // 1 / sqrt(pi / 2)
  var s = vec2<f32>(u * sc, w * sc);
  if (v.x < 0.0) {
    s.x = -s.x;
  }
  if (v.y < 0.0) {
    s.y = -s.y;
  }
  return s;
}

// Bilinear footing of a direction on a pair of side x side sheets (the
// southern one after the northern): the offset of the top-left texel and the
// fractions along the row and between rows. The corner indices are clamped
// as integers, so any direction, NaN included, reads inside the sheets.
struct SheetTexel {
  base: u32,
  fx: f32,
  fy: f32,
}

fn sheet_texel(v: vec3<f32>, side: u32) -> SheetTexel {
  let last = f32(side - 1u);
  let s = sphere_to_square(v);
  let fj = clamp((s.x + 1.0) * 0.5 * last, 0.0, last);
  let fi = clamp((s.y + 1.0) * 0.5 * last, 0.0, last);
  let c0 = min(u32(fj), side - 2u);
  let r0 = min(u32(fi), side - 2u);
  var base = r0 * side + c0;
  if (v.z < 0.0) {
    base += side * side;
  }
  return SheetTexel(base, fj - f32(c0), fi - f32(r0));
}

// Flat index of an invocation in a dispatch folded into two dimensions:
// grid_x is the x count of workgroups the host dispatched.
fn flat_id(wid: vec3<u32>, local_index: u32, grid_x: u32, wg_size: u32) -> u32 {
  return (wid.y * grid_x + wid.x) * wg_size + local_index;
}

// ---- end of shared prefix ----
