/*
 * Builds, caches and frees the tables of each bandwidth and the coefficient data of each phase,
 * computing on the host in double precision before uploading. Control enters at sh_plan_update,
 * which finds a plan or has build_sh_plan make one, then calls build_phase_harmonics for entries
 * whose generation or variant is out of date. That step samples the master, transforms it, imposes
 * the symmetry it detects, transforms the square and uploads two volumes. It reads the plan's
 * wigner_host, so the plan must be complete first. Plans own their entries' buffers, which need
 * the session to be released.
 */
#include "index/sh_plan.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <string>

#include "engine/events.h"
#include "gpu/buffers.h"
#include "phase/lambert.h"

namespace pm {

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kTau = 6.283185307179586;

// A new stage buffer of `bytes` (rounded up to 16, at least 16) holding
// `data`; OutOfMemory when it cannot be made.
ErrorCode make_buffer(GpuSession& session, BufferSlot& slot, const void* data, uint64_t bytes) {
  ensure_buffer(session, slot, bytes);
  if (slot.index == 0) return ErrorCode::OutOfMemory;
  write_buffer(session, slot.index, data, bytes);
  return ErrorCode::None;
}

// Reduces a rotation order to a power of two that divides it, so that p / fold stays exact. Order
// 6 gives 2: its nonzero m are multiples of 6 and so still even. Order 3 gives 1, because 3 does
// not divide a power of two.
uint32_t fold_of(uint32_t order) {
  if (order == 4) return 4;
  if (order == 2 || order == 6) return 2;
  return 1;
}

}  // namespace

// B = 8 needs 15 and gets the minimum of 16, B = 9 needs 17 and gets 32, and B = 256 needs 511 and
// gets 512.
uint32_t sh_ring_count(uint32_t B) {
  uint32_t p = 16;
  while (p < 2 * B - 1) p *= 2;
  return p;
}

Result<LegendreTables> legendre_tables(uint32_t B, uint32_t N, uint32_t L) {
  LegendreTables t;
  try {
    t.nodes.assign(N, 0.0);
    t.weights.assign(N, 0.0);
    t.plm.assign(static_cast<size_t>(sh_pair_count(B)) * N, 0.0);
  } catch (const std::bad_alloc&) {
    return ErrorCode::OutOfMemory;
  }
  t.bandwidth = B;
  t.rings = N;
  t.longitudes = L;
  if (N == 1) {
    t.nodes[0] = 0;
    t.weights[0] = 2;
  } else {
    // Newton's method runs for the northern half alone, and each root x also supplies -x with the
    // same weight. The starting guesses fall as i grows, so ring 0 is the northernmost. For odd N
    // the middle ring is its own mirror and is written twice.
    for (uint32_t i = 0; i < (N + 1) / 2; ++i) {
      double x = std::cos(kPi * (i + 0.75) / (N + 0.5));
      double dp = 0;
      for (int step = 0; step < 100; ++step) {
        double p0 = 1, p1 = x;
        for (uint32_t k = 2; k <= N; ++k) {
          const double pk = ((2.0 * k - 1) * x * p1 - (k - 1.0) * p0) / k;
          p0 = p1;
          p1 = pk;
        }
        // Derivative of the Legendre polynomial from its last two degrees. It divides by x² - 1,
        // which is nonzero because the roots lie strictly inside (-1, 1).
        dp = N * (x * p1 - p0) / (x * x - 1);
        const double dx = p1 / dp;
        x -= dx;
        // Rounding can keep the step above this bound, so the loop also stops after 100 rounds.
        if (std::fabs(dx) < 1e-16) break;
      }
      // P'_N at the final node.
      double p0 = 1, p1 = x;
      // The derivative from the loop belongs to the point before the last update, and the weight
      // needs it at the final x, so the recurrence runs once more.
      for (uint32_t k = 2; k <= N; ++k) {
        const double pk = ((2.0 * k - 1) * x * p1 - (k - 1.0) * p0) / k;
        p0 = p1;
        p1 = pk;
      }
      dp = N * (x * p1 - p0) / (x * x - 1);
      const double w = 2 / ((1 - x * x) * dp * dp);
      t.nodes[i] = x;
      t.weights[i] = w;
      t.nodes[N - 1 - i] = -x;
      t.weights[N - 1 - i] = w;
    }
  }
  for (uint32_t r = 0; r < N; ++r) {
    const double x = t.nodes[r];
    // The clamp keeps rounding from handing a negative number to the square root, which would
    // spread NaN through the whole ring.
    const double s2 = std::max(1 - x * x, 0.0);
    double pmm = 0;
    for (uint32_t m = 0; m < B; ++m) {
      // The diagonal value of order m comes from that of order m - 1, so pmm must survive from one
      // turn to the next and m must rise without gaps. The minus sign is the Condon-Shortley
      // phase, which the sign rules for negative orders further down rely on.
      pmm = m == 0 ? 0.28209479177387814 : -std::sqrt((2.0 * m + 1) / (2.0 * m)) * std::sqrt(s2) * pmm;
      double* col = &t.plm[0];
      col[static_cast<size_t>(sh_pair(m, m, B)) * N + r] = pmm;
      // The last order has no degree above its diagonal. For B = 8, sh_pair(7, 8, 8) would be 36,
      // which is already the pair count, so the write below would run past the table.
      if (m + 1 >= B) continue;
      double prev2 = pmm;
      double prev1 = x * std::sqrt(2.0 * m + 3) * pmm;
      col[static_cast<size_t>(sh_pair(m, m + 1, B)) * N + r] = prev1;
      // Climbs in degree at fixed order from the two values before it; l > m keeps the divisor in
      // a positive. For m = 0, l = 2 at x = 1, a = 1.9365 and b = 0.5774 turn 0.2821 and 0.4886
      // into 0.6308.
      for (uint32_t l = m + 2; l < B; ++l) {
        const double dl = l, dm = m;
        const double a = std::sqrt((4 * dl * dl - 1) / (dl * dl - dm * dm));
        const double b = std::sqrt(((dl - 1) * (dl - 1) - dm * dm) / (4 * (dl - 1) * (dl - 1) - 1));
        const double v = a * (x * prev1 - b * prev2);
        col[static_cast<size_t>(sh_pair(m, l, B)) * N + r] = v;
        prev2 = prev1;
        prev1 = v;
      }
    }
  }
  return t;
}

void free_legendre_tables(LegendreTables& tables) { tables = LegendreTables{}; }

// Works in two passes: a direct Fourier sum along each ring for orders 0 to B - 1, then a
// Gauss-weighted sum over the rings for each pair. Samples are real, so negative orders are left
// out as conjugates of the positive ones. On failure out is emptied.
ErrorCode sh_forward_transform(const LegendreTables& t, const double* samples, std::vector<ComplexD>& out) {
  const uint32_t B = t.bandwidth, N = t.rings, L = t.longitudes;
  std::vector<double> cs, sn;
  std::vector<ComplexD> ring_spectra;
  try {
    out.assign(sh_pair_count(B), ComplexD(0, 0));
    cs.resize(L);
    sn.resize(L);
    ring_spectra.assign(static_cast<size_t>(N) * B, ComplexD(0, 0));
  } catch (const std::bad_alloc&) {
    out.clear();
    return ErrorCode::OutOfMemory;
  }
  for (uint32_t k = 0; k < L; ++k) {
    cs[k] = std::cos(kTau * k / L);
    sn[k] = std::sin(kTau * k / L);
  }
  // The longitude step is folded in here, which makes the ring spectra integrals over longitude;
  // the ring weights then complete the integral over the sphere.
  const double scale = kTau / L;
  for (uint32_t r = 0; r < N; ++r) {
    const double* ring = samples + static_cast<size_t>(r) * L;
    for (uint32_t m = 0; m < B; ++m) {
      double re = 0, im = 0;
      uint64_t e = 0;
      for (uint32_t k = 0; k < L; ++k) {
        re += ring[k] * cs[e];
        im -= ring[k] * sn[e];
        // Keeps e equal to m·k mod L so that the angle is looked up instead of computed. With L =
        // 32 and m = 7, k = 4 reads entry 28 and k = 5 reads 35 - 32 = 3.
        e += m;
        if (e >= L) e %= L;
      }
      ring_spectra[static_cast<size_t>(r) * B + m] = ComplexD(re * scale, im * scale);
    }
  }
  for (uint32_t m = 0; m < B; ++m) {
    for (uint32_t l = m; l < B; ++l) {
      const size_t pair = sh_pair(m, l, B);
      const double* plm = &t.plm[pair * N];
      ComplexD sum(0, 0);
      for (uint32_t r = 0; r < N; ++r) sum += t.weights[r] * plm[r] * ring_spectra[static_cast<size_t>(r) * B + m];
      out[pair] = sum;
    }
  }
  return ErrorCode::None;
}

// Evaluates each value as a Jacobi polynomial at 0 times a factorial ratio, for b <= a, and gets
// the other half by symmetry. At π/2 the polynomial's argument is cos(π/2) = 0, so the term in x
// drops out of the recurrence.
Result<std::vector<double>> wigner_half_pi(uint32_t B) {
  std::vector<double> d, lf;
  try {
    d.assign(static_cast<size_t>(B) * B * B, 0.0);
    lf.assign(2 * static_cast<size_t>(B) + 2, 0.0);
  } catch (const std::bad_alloc&) {
    return ErrorCode::OutOfMemory;
  }
  // Logarithms of factorials: the factorials themselves overflow a double above 170!, while l + a
  // reaches 2B - 2, or 510 at B = 256.
  for (size_t k = 1; k < lf.size(); ++k) lf[k] = lf[k - 1] + std::log(static_cast<double>(k));
  auto at = [&](uint32_t a, uint32_t b, uint32_t l) -> double& {
    return d[(static_cast<size_t>(a) + static_cast<size_t>(b) * B) * B + l];
  };
  for (uint32_t a = 0; a < B; ++a) {
    for (uint32_t b = 0; b <= a; ++b) {
      const double al = static_cast<double>(a) - b, be = static_cast<double>(a) + b;
      double p2 = 0, p1 = 0;
      for (uint32_t k = 0; a + k < B; ++k) {
        double pk;
        if (k == 0) {
          pk = 1;
        } else if (k == 1) {
          // Degree 1 has its own case because the general formula would divide by zero at a = 0,
          // where 2k + al + be - 2 vanishes.
          pk = (al - be) / 2;
        } else {
          const double dk = k;
          pk = (p1 * (al * al - be * be) * (2 * dk + al + be - 1) -
                p2 * 2 * (dk + al - 1) * (dk + be - 1) * (2 * dk + al + be)) /
               (2 * dk * (dk + al + be) * (2 * dk + al + be - 2));
        }
        p2 = p1;
        p1 = pk;
        const uint32_t l = a + k;
        // For a = 1, b = 0, l = 1 this is 1 · 1/2 · √(2!·0!/(1!·1!)) = 0.7071.
        const double v = pk * std::ldexp(1.0, -static_cast<int>(a)) *
                         std::exp((lf[l + a] + lf[l - a] - lf[l + b] - lf[l - b]) / 2);
        at(a, b, l) = v;
        // Swapping the indices changes the sign when a - b is odd, so D[0][1][1] is -0.7071. On
        // the diagonal the same value is written again.
        at(b, a, l) = ((a - b) % 2 == 0) ? v : -v;
      }
    }
  }
  return d;
}

Result<std::vector<ComplexF>> so3_coefficient_volume(uint32_t B, const std::vector<ComplexD>& f,
                                                     const std::vector<double>& wigner, uint32_t fold) {
  // Orders that are not multiples of the fold get no slot, so f must already be zero there. For B
  // = 8 and fold 4, mu_max is 1 and the orders kept are -4, 0 and 4.
  const uint32_t mu_max = (B - 1) / fold;
  const uint32_t mc = 2 * mu_max + 1;
  std::vector<ComplexF> v;
  try {
    v.assign(static_cast<size_t>(B) * so3_slot_count(mu_max) * B, ComplexF(0, 0));
  } catch (const std::bad_alloc&) {
    return ErrorCode::OutOfMemory;
  }
  static const ComplexD kIPow[4] = {{1, 0}, {0, 1}, {-1, 0}, {0, -1}};
  for (uint32_t u = 0; u < mc; ++u) {
    const int32_t mu = static_cast<int32_t>(u) - static_cast<int32_t>(mu_max);
    const int32_t m = mu * static_cast<int32_t>(fold);
    const size_t slot = so3_slot(mu);
    const uint32_t am = static_cast<uint32_t>(m < 0 ? -m : m);
    // This is i to the power -m. The remainder of a negative number is negative in C++, hence the
    // added 4: m = 1 gives index 3, which is -i.
    const ComplexD phase = kIPow[((-m) % 4 + 4) % 4];
    for (uint32_t l = am; l < B; ++l) {
      ComplexD flm = f[sh_pair(am, l, B)];
      // Negative orders are not stored; for a real function they are the conjugate of the positive
      // order, negated when m is odd.
      if (m < 0) {
        flm = std::conj(flm);
        if (am % 2) flm = -flm;
      }
      const ComplexD factor = phase * flm;
      for (uint32_t k = 0; k <= l; ++k) {
        double dv = wigner[(static_cast<size_t>(am) + static_cast<size_t>(k) * B) * B + l];
        // The table has no negative rows either. Row -am equals row am up to the sign (-1)^(k +
        // l).
        if (m < 0 && (k + l) % 2) dv = -dv;
        const ComplexD value = factor * dv;
        // For B = 8, mu = -1, l = 2, k = 1 the slot is 3, so the index is ((1·8 + 2)·8 + 1)·2 + 1
        // = 163. Entries with k > l keep the zero from the assignment above.
        v[(((slot / 2) * B + l) * B + k) * 2 + slot % 2] =
            ComplexF(static_cast<float>(value.real()), static_cast<float>(value.imag()));
      }
    }
  }
  return v;
}

// Adds up the power that each candidate symmetry forbids and accepts the symmetry when that share
// is below 1e-5 of the total. Degree 0 is skipped: a constant fits every symmetry, and its power
// would only loosen the tolerance.
ShSymmetry detect_sh_symmetry(const std::vector<ComplexD>& f, uint32_t B) {
  double total = 0, s6 = 0, s4 = 0, s3 = 0, s2 = 0, smirror = 0, sinv = 0;
  for (uint32_t m = 0; m < B; ++m) {
    for (uint32_t l = m; l < B; ++l) {
      if (l == 0) continue;
      // Orders above 0 count twice, since each also stands for its negative partner.
      const double power = (m == 0 ? 1.0 : 2.0) * std::norm(f[sh_pair(m, l, B)]);
      total += power;
      if (m % 6) s6 += power;
      if (m % 4) s4 += power;
      if (m % 3) s3 += power;
      if (m % 2) s2 += power;
      if ((l + m) % 2) smirror += power;
      if (l % 2) sinv += power;
    }
  }
  ShSymmetry s;
  // A NaN total is not above 0 either: order 1, no flags.
  if (!(total > 0)) return s;
  const double eps = 1e-5 * total;
  // The highest order is tried first because a six-fold pattern also passes the tests for 3 and 2,
  // and a four-fold one passes the test for 2.
  s.order = s6 < eps ? 6 : s4 < eps ? 4 : s3 < eps ? 3 : s2 < eps ? 2 : 1;
  s.mirror = smirror < eps;
  s.inversion = sinv < eps;
  return s;
}

// Makes the near-zero coefficients exactly zero, so later steps can skip orders and degrees
// without losing anything. The order must be at least 1, as it is used as a divisor;
// sh_phase_symmetry reports 0 for a phase it has not found.
void impose_sh_symmetry(std::vector<ComplexD>& f, uint32_t B, const ShSymmetry& s) {
  for (uint32_t m = 0; m < B; ++m) {
    for (uint32_t l = m; l < B; ++l) {
      const bool lm_odd = (l - m) % 2 != 0, l_odd = l % 2 != 0;
      bool zero = m % s.order != 0;
      if (s.mirror && s.inversion) {
        zero = zero || lm_odd || l_odd;
      } else if (s.mirror) {
        zero = zero || lm_odd;
      } else if (s.inversion) {
        zero = zero || l_odd;
      }
      if (zero) f[sh_pair(m, l, B)] = ComplexD(0, 0);
    }
  }
}

namespace {

// The entry's host work: sampled master, coefficients, symmetry, square.
ErrorCode master_coefficients(uint32_t B, const float* sheets, uint32_t side, std::vector<ComplexD>& f,
                              std::vector<ComplexD>& f_square, ShSymmetry& symmetry) {
  const uint32_t q = std::max<uint32_t>(512, 4 * B);
  {
    // The enclosing block frees this table and the samples before the second set is made. At B =
    // 256 the latitude factors alone are 32896 × 1024 doubles, or 257 MiB.
    Result<LegendreTables> t = legendre_tables(B, q, 2 * q);
    if (!t.ok()) return t.error();
    std::vector<double> samples;
    std::vector<double> cs, sn;
    try {
      samples.resize(static_cast<size_t>(q) * 2 * q);
      cs.resize(2 * q);
      sn.resize(2 * q);
    } catch (const std::bad_alloc&) {
      return ErrorCode::OutOfMemory;
    }
    for (uint32_t k = 0; k < 2 * q; ++k) {
      const double phi = kTau * k / (2.0 * q);
      cs[k] = std::cos(phi);
      sn[k] = std::sin(phi);
    }
    for (uint32_t r = 0; r < q; ++r) {
      const double x = t.value().nodes[r];
      const double s = std::sqrt(std::max(1 - x * x, 0.0));
      for (uint32_t k = 0; k < 2 * q; ++k) {
        samples[static_cast<size_t>(r) * 2 * q + k] = master_value(sheets, side, Vec3{s * cs[k], s * sn[k], x});
      }
    }
    PM_TRY(sh_forward_transform(t.value(), samples.data(), f));
  }
  symmetry = detect_sh_symmetry(f, B);
  // Must come before the squaring, so that the square is computed from the symmetric master and
  // shares its symmetry.
  impose_sh_symmetry(f, B, symmetry);

  // The square reaches degree 2B - 2, and its product with a harmonic reaches 3B - 3. A Gauss rule
  // of 2B rings is exact up to degree 4B - 1, and 4B longitudes keep these orders from aliasing:
  // for B = 8 that is 21 against 31 and 32.
  const uint32_t N = 2 * B, L = 4 * B;
  Result<LegendreTables> t = legendre_tables(B, N, L);
  if (!t.ok()) return t.error();
  std::vector<double> values;
  std::vector<ComplexD> fm;
  try {
    values.resize(static_cast<size_t>(N) * L);
    fm.resize(B);
  } catch (const std::bad_alloc&) {
    return ErrorCode::OutOfMemory;
  }
  const LegendreTables& tab = t.value();
  for (uint32_t r = 0; r < N; ++r) {
    for (uint32_t m = 0; m < B; ++m) {
      ComplexD sum(0, 0);
      for (uint32_t l = m; l < B; ++l) {
        const size_t pair = sh_pair(m, l, B);
        sum += f[pair] * tab.plm[pair * N + r];
      }
      fm[m] = sum;
    }
    for (uint32_t k = 0; k < L; ++k) {
      // Rebuilds the real value from m >= 0: order 0 once, then twice the real part of each higher
      // order, which accounts for its conjugate partner.
      double v = fm[0].real();
      for (uint32_t m = 1; m < B; ++m) {
        const double phi = kTau * static_cast<double>((static_cast<uint64_t>(m) * k) % L) / L;
        v += 2 * (fm[m].real() * std::cos(phi) - fm[m].imag() * std::sin(phi));
      }
      values[static_cast<size_t>(r) * L + k] = v * v;
    }
  }
  return sh_forward_transform(tab, values.data(), f_square);
}

}  // namespace

ErrorCode build_phase_harmonics(const ShPlan& plan, GpuSession& session, EventQueue& events,
                                uint32_t phase_index, const float* sheets, uint32_t side, PhaseHarmonics& entry) {
  entry = PhaseHarmonics{};
  const uint32_t B = plan.bandwidth, p = plan.p;
  // Work goes into a local entry that is moved out once both volumes exist, so an error leaves the
  // caller's entry empty and not valid.
  PhaseHarmonics e;
  ShSymmetry symmetry;
  ErrorCode err = master_coefficients(B, sheets, side, e.f, e.f_square, symmetry);
  if (err != ErrorCode::None) return err;
  e.bandwidth = B;
  e.order = symmetry.order;
  e.mirror = symmetry.mirror ? 1 : 0;
  e.inversion = symmetry.inversion ? 1 : 0;
  e.fold = fold_of(symmetry.order);
  e.nc = p / e.fold;
  e.mu_max = (B - 1) / e.fold;
  e.mc = 2 * e.mu_max + 1;
  // With inversion the odd degrees have been zeroed, so a step of 2 loses nothing.
  e.l_step = symmetry.inversion ? 2 : 1;

  // A volume or a one-window denominator table larger than one storage
  // binding could never be bound by the correlation: refuse it now, before
  // any buffer is made, rather than fail at a later sync point.
  const uint64_t volume_bytes = static_cast<uint64_t>(B) * B * so3_slot_count(e.mu_max) * 8;
  // At B = 256, p = 512 and fold 1 the volume takes 256 MiB and this table 257 MiB; fold 2 halves
  // both. A limit of 0 turns the check off.
  const uint64_t table_bytes = static_cast<uint64_t>(p / 2 + 1) * e.nc * p * 4;
  const uint64_t limit = session.limits.max_storage_buffer_binding_size;
  if (limit != 0 && (volume_bytes > limit || table_bytes > limit)) return ErrorCode::OutOfMemory;

  for (int which = 0; which < 2; ++which) {
    Result<std::vector<ComplexF>> volume =
        so3_coefficient_volume(B, which == 0 ? e.f : e.f_square, plan.wigner_host, e.fold);
    err = volume.ok() ? make_buffer(session, which == 0 ? e.volume_f : e.volume_f2, volume.value().data(),
                                    volume.value().size() * sizeof(ComplexF))
                      : volume.error();
    // The second volume can fail after the first has its buffer, and the local entry does not
    // reach the caller, so both slots are released here.
    if (err != ErrorCode::None) {
      release_buffer_slot(session, e.volume_f);
      release_buffer_slot(session, e.volume_f2);
      return err;
    }
  }
  e.valid = 1;
  entry = std::move(e);

  // The log line is dropped, never the entry, when its text cannot be had.
  try {
    std::string text = "phase " + std::to_string(phase_index) + ": bandwidth " + std::to_string(B) +
                       ", rotation order " + std::to_string(entry.order) + " about z";
    if (entry.mirror) text += ", mirror";
    if (entry.inversion) text += ", inversion";
    push_log(events, text);
  } catch (const std::bad_alloc&) {
  }
  return ErrorCode::None;
}

Result<ShPlan*> build_sh_plan(GpuSession& session, uint32_t B) {
  ShPlan* plan = new (std::nothrow) ShPlan();
  if (plan == nullptr) return ErrorCode::OutOfMemory;
  // Every error after the allocation goes through here, so that buffers already made are released
  // along with the plan.
  auto fail = [&](ErrorCode error) -> Result<ShPlan*> {
    destroy_sh_plan(plan, session);
    return error;
  };
  const uint32_t p = sh_ring_count(B);
  const uint32_t pairs = sh_pair_count(B);
  plan->bandwidth = B;
  plan->p = p;
  plan->pair_count = pairs;

  Result<LegendreTables> tables = legendre_tables(B, p, 2 * p);
  if (!tables.ok()) return fail(tables.error());
  const LegendreTables& t = tables.value();
  try {
    std::vector<float> rings(2 * static_cast<size_t>(p));
    for (uint32_t r = 0; r < p; ++r) {
      rings[2 * r] = static_cast<float>(t.nodes[r]);
      rings[2 * r + 1] = static_cast<float>(t.weights[r]);
    }
    ErrorCode err = make_buffer(session, plan->rings, rings.data(), rings.size() * 4);
    if (err != ErrorCode::None) return fail(err);

    // Holds the northern p / 2 rings. The nodes are symmetric, so a southern factor is the
    // northern one times (-1)^(l + m). The ring weight and longitude step are multiplied in.
    std::vector<float> wplm(static_cast<size_t>(p / 2) * pairs);
    const double dphi = kTau / (2.0 * p);
    for (uint32_t y = 0; y < p / 2; ++y) {
      for (uint32_t pair = 0; pair < pairs; ++pair) {
        wplm[static_cast<size_t>(y) * pairs + pair] =
            static_cast<float>(t.weights[y] * t.plm[static_cast<size_t>(pair) * p + y] * dphi);
      }
    }
    err = make_buffer(session, plan->legendre, wplm.data(), wplm.size() * 4);
    if (err != ErrorCode::None) return fail(err);

    std::vector<uint32_t> pair_table(pairs);
    for (uint32_t m = 0; m < B; ++m) {
      // Order 3, degree 5 packs to 3·65536 + 5 = 196613. Both numbers stay below B <= 256 and fit
      // their 16 bits.
      for (uint32_t l = m; l < B; ++l) pair_table[sh_pair(m, l, B)] = (m << 16) | l;
    }
    err = make_buffer(session, plan->pairs, pair_table.data(), pair_table.size() * 4);
    if (err != ErrorCode::None) return fail(err);

    Result<std::vector<double>> wigner = wigner_half_pi(B);
    if (!wigner.ok()) return fail(wigner.error());
    // Kept in double precision for the plan's lifetime, because so3_coefficient_volume reads it
    // whenever a phase entry is built.
    plan->wigner_host = wigner.take();
    // Rows a = 2c and 2c + 1 side by side, so that the spectrum reads the
    // values of both lines of an m' pair at once; a row B (odd B) is zero.
    std::vector<float> wigner_gpu(static_cast<size_t>(B + 1) / 2 * 2 * B * B);
    for (uint32_t a = 0; a < B; ++a) {
      for (uint32_t b = 0; b < B; ++b) {
        for (uint32_t l = 0; l < B; ++l) {
          wigner_gpu[(((static_cast<size_t>(a) / 2) * B + l) * B + b) * 2 + a % 2] =
              static_cast<float>(plan->wigner_host[(static_cast<size_t>(a) + static_cast<size_t>(b) * B) * B + l]);
        }
      }
    }
    err = make_buffer(session, plan->wigner, wigner_gpu.data(), wigner_gpu.size() * 4);
    if (err != ErrorCode::None) return fail(err);

    // The spectrum kernel (so3.wgsl) holds entries 32 m of this table as
    // constants in its first butterfly stages; they must stay equal.
    std::vector<float> tw(2 * kTwiddleCount);
    for (uint32_t i = 0; i < kTwiddleCount; ++i) {
      const double a = -kTau * i / kTwiddleCount;
      tw[2 * i] = static_cast<float>(std::cos(a));
      tw[2 * i + 1] = static_cast<float>(std::sin(a));
    }
    err = make_buffer(session, plan->twiddles, tw.data(), tw.size() * 4);
    if (err != ErrorCode::None) return fail(err);
  } catch (const std::bad_alloc&) {
    return fail(ErrorCode::OutOfMemory);
  }
  return plan;
}

void free_phase_harmonics(ShPlan& plan, GpuSession& session, size_t phase_index) {
  if (phase_index >= plan.phases.size()) return;
  PhaseHarmonics& e = plan.phases[phase_index];
  // Entries that are not valid hold no buffers, since a failed build releases its own. The reset
  // below clears the flag, which makes a second call on the same entry harmless, and also drops
  // the denominator key together with its buffer.
  if (e.valid) {
    release_buffer_slot(session, e.volume_f);
    release_buffer_slot(session, e.volume_f2);
    release_buffer_slot(session, e.denominators);
  }
  e = PhaseHarmonics{};
}

void destroy_sh_plan(ShPlan* plan, GpuSession& session) {
  if (plan == nullptr) return;
  for (size_t i = 0; i < plan->phases.size(); ++i) free_phase_harmonics(*plan, session, i);
  for (BufferSlot* slot : {&plan->rings, &plan->legendre, &plan->pairs, &plan->wigner, &plan->twiddles}) {
    release_buffer_slot(session, *slot);
  }
  delete plan;
}

// Keeps the plans and their bandwidth tables, so the next update has just the phase entries to
// rebuild.
void clear_sh_plan_entries(ShPlanCache& cache, GpuSession& session) {
  for (ShPlan* plan : cache.plans) {
    for (size_t i = 0; i < plan->phases.size(); ++i) free_phase_harmonics(*plan, session, i);
    plan->phases.clear();
  }
}

void destroy_sh_plans(ShPlanCache& cache, GpuSession& session) {
  for (ShPlan* plan : cache.plans) destroy_sh_plan(plan, session);
  cache.plans.clear();
  cache.plans.shrink_to_fit();
  cache.current = nullptr;
}

// May evict, build and rebuild, in that order. Pointers to a plan obtained earlier can therefore
// dangle after this call if their bandwidth was the one evicted.
Result<ShPlan*> sh_plan_update(ShPlanCache& cache, GpuSession& session, EventQueue& events, uint32_t B,
                               uint8_t variant, uint32_t wg_fft, const MasterSource* masters, size_t count) {
  if (B < kShMinBandwidth || B > kShMaxBandwidth) return ErrorCode::OutOfRange;
  ShPlan* plan = nullptr;
  for (ShPlan* cached : cache.plans) {
    if (cached->bandwidth == B) plan = cached;
  }
  if (plan == nullptr) {
    try {
      // Reserving first means the push_back below cannot throw and leak the plan just built.
      cache.plans.reserve(kMaxShPlans);
    } catch (const std::bad_alloc&) {
      return ErrorCode::OutOfMemory;
    }
    // Evicts the plan with the smallest stamp before building, so its GPU memory is given up
    // first. The last plan fills the gap, so the order of the list carries no meaning. If the
    // build then fails, the cache is simply one plan smaller.
    if (cache.plans.size() >= kMaxShPlans) {
      size_t oldest = 0;
      for (size_t i = 1; i < cache.plans.size(); ++i) {
        if (cache.plans[i]->stamp < cache.plans[oldest]->stamp) oldest = i;
      }
      ShPlan* evicted = cache.plans[oldest];
      cache.plans[oldest] = cache.plans.back();
      cache.plans.pop_back();
      if (cache.current == evicted) cache.current = nullptr;
      destroy_sh_plan(evicted, session);
    }
    Result<ShPlan*> built = build_sh_plan(session, B);
    if (!built.ok()) return built.error();
    plan = built.value();
    cache.plans.push_back(plan);  // capacity reserved above
  }
  // The counter rises with each use, so a larger stamp means more recent; eviction and
  // sh_phase_symmetry both depend on this.
  plan->stamp = ++cache.uses;
  cache.current = plan;
  cache.wg_fft = wg_fft;
  try {
    // Grows but does not shrink, and happens before the loop because the loop holds references
    // into the vector.
    if (plan->phases.size() < count) plan->phases.resize(count);
  } catch (const std::bad_alloc&) {
    return ErrorCode::OutOfMemory;
  }
  for (size_t i = 0; i < count; ++i) {
    PhaseHarmonics& e = plan->phases[i];
    if (e.valid && e.variant == variant && e.generation == masters[i].generation) continue;
    if (e.valid) free_phase_harmonics(*plan, session, i);
    PM_TRY(build_phase_harmonics(*plan, session, events, static_cast<uint32_t>(i), masters[i].sheets,
                                 masters[i].side, e));
    // Recorded after a successful build, because build_phase_harmonics resets the whole entry,
    // these two fields included.
    e.generation = masters[i].generation;
    e.variant = variant;
  }
  return plan;
}

ShSymmetry sh_phase_symmetry(const ShPlanCache& cache, size_t phase_index, bool* found) {
  ShSymmetry s{0, false, false};
  uint64_t best = 0;
  *found = false;
  for (const ShPlan* plan : cache.plans) {
    // Plans older than the best match so far are passed over. The best stamp moves up after the
    // validity check, so a newer plan without a valid entry does not hide an older one that has
    // it.
    if (plan->stamp < best || phase_index >= plan->phases.size()) continue;
    const PhaseHarmonics& e = plan->phases[phase_index];
    if (!e.valid) continue;
    best = plan->stamp;
    s.order = e.order;
    s.mirror = (e.mirror & 1) != 0;
    s.inversion = (e.inversion & 1) != 0;
    *found = true;
  }
  return s;
}

}  // namespace pm
