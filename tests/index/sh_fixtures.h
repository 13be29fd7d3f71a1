// Synthetic masters for the spherical-harmonic tests: equal-area sheets of a
// real function given by its coefficients f_lm (m >= 0), built with the
// standard library's associated Legendre functions as an independent
// reference.
#pragma once

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "index/sh_plan.h"
#include "index/spherical_stage.h"
#include "phase/lambert.h"

namespace pm_test {

struct ShTerm {
  uint32_t l, m;
  std::complex<double> c;
};

// Orthonormal latitude factor with the Condon-Shortley sign.
inline double ylm_latitude(uint32_t l, uint32_t m, double x) {
  const double pi = 3.141592653589793;
  double ratio = 1;
  for (uint32_t k = l - m + 1; k <= l + m; ++k) ratio /= k;
  const double norm = std::sqrt((2.0 * l + 1) / (4 * pi) * ratio);
  return (m % 2 ? -1.0 : 1.0) * norm * std::assoc_legendre(l, m, x);
}

inline double sh_value(const std::vector<ShTerm>& terms, const pm::Vec3& d) {
  const double phi = std::atan2(d.y, d.x);
  double v = 0;
  for (const ShTerm& t : terms) {
    const double p = ylm_latitude(t.l, t.m, std::clamp(d.z, -1.0, 1.0));
    if (t.m == 0) {
      v += t.c.real() * p;
    } else {
      v += 2 * p * (t.c * std::polar(1.0, t.m * phi)).real();
    }
  }
  return v;
}

// Two sheets of side × side (northern first), standardised like a phase's.
inline std::vector<float> sheets_from_terms(const std::vector<ShTerm>& terms, uint32_t side) {
  std::vector<float> sheets(2 * size_t{side} * side);
  for (int h = 0; h < 2; ++h) {
    for (uint32_t i = 0; i < side; ++i) {
      for (uint32_t j = 0; j < side; ++j) {
        const double u = 2.0 * j / (side - 1) - 1, v = 2.0 * i / (side - 1) - 1;
        const pm::Vec3 d = pm::lambert_inverse(u, v, h == 0);
        sheets[(size_t(h) * side + i) * side + j] = static_cast<float>(sh_value(terms, d));
      }
    }
  }
  pm::standardize(sheets.data(), sheets.size());
  return sheets;
}

// f(d) from coefficients with m >= 0 of a real function, the latitude
// factors by the standard orthonormal recurrences.
inline double sh_eval(const std::vector<std::complex<double>>& f, uint32_t B, const pm::Vec3& d) {
  const double pi = 3.141592653589793;
  const double z = std::clamp(d.z, -1.0, 1.0), s = std::sqrt(std::max(0.0, 1 - z * z));
  const double phi = std::atan2(d.y, d.x);
  double pmm = 1 / std::sqrt(4 * pi), v = 0;
  for (uint32_t m = 0; m < B; ++m) {
    if (m > 0) pmm *= -std::sqrt((2.0 * m + 1) / (2.0 * m)) * s;
    const std::complex<double> e = std::polar(m == 0 ? 1.0 : 2.0, m * phi);
    auto add = [&](uint32_t l, double plm) { v += plm * (f[pm::sh_pair(m, l, B)] * e).real(); };
    double p0 = pmm;
    add(m, p0);
    if (m + 1 >= B) continue;
    double p1 = z * std::sqrt(2.0 * m + 3) * pmm;
    add(m + 1, p1);
    for (uint32_t l = m + 2; l < B; ++l) {
      const double dl = l, dm = m;
      const double pl = std::sqrt((4 * dl * dl - 1) / (dl * dl - dm * dm)) *
                        (z * p1 - std::sqrt(((dl - 1) * (dl - 1) - dm * dm) / (4 * (dl - 1) * (dl - 1) - 1)) * p0);
      add(l, pl);
      p0 = p1;
      p1 = pl;
    }
  }
  return v;
}

struct TestDetector {
  pm::DetectorModel window;
  float t[3];
};

// A detector tilted about two axes, its centre `z` heights from the source
// (negative: behind it).
inline TestDetector make_detector(uint32_t h, uint32_t w, double z, bool mask) {
  const double a = 0.35, b = -0.2;
  const double R[3][3] = {{std::cos(b), std::sin(a) * std::sin(b), std::cos(a) * std::sin(b)},
                          {0, std::cos(a), -std::sin(a)},
                          {-std::sin(b), std::sin(a) * std::cos(b), std::cos(a) * std::cos(b)}};
  TestDetector d;
  const double row0 = 0.45 * h, col0 = 0.52 * w, L = z * h;
  for (int i = 0; i < 3; ++i) {
    d.window.c0[i] = float(R[i][0]);
    d.window.c1[i] = float(R[i][1]);
    d.window.c2[i] = float(R[i][2]);
    d.t[i] = float(-row0 * R[i][0] - col0 * R[i][1] + L * R[i][2]);
  }
  d.window.height = h;
  d.window.width = w;
  if (mask) {
    d.window.mask[0] = 0.5f * (h - 1);
    d.window.mask[1] = 0.5f * (w - 1);
    d.window.mask[2] = 0.2f * h * h;
  }
  return d;
}

inline void add_phase(pm::Engine& engine, std::vector<float> sheets, uint32_t side) {
  pm::Phase phase;
  phase.name = "synthetic";
  phase.sheets = std::move(sheets);
  phase.side = side;
  engine.phases.push_back(std::move(phase));
}

// The plan of B over the engine's phases, each master at generation
// `generation` (its raw sheets stand for the filtered host copy).
inline pm::Result<pm::ShPlan*> plan_for_phases(pm::Engine& engine, uint32_t B, uint8_t variant = 0,
                                               uint32_t generation = 1) {
  std::vector<pm::MasterSource> masters;
  for (const pm::Phase& p : engine.phases) masters.push_back({p.sheets.data(), p.side, generation});
  return pm::sh_plan_update(engine.sh_plans, engine.gpu, engine.events, B, variant, engine.settings.wg_fft,
                            masters.data(), masters.size());
}

inline std::string take_events(pm::Engine& engine) {
  std::string s = engine.events.bytes;
  engine.events.bytes.clear();
  return s;
}

}  // namespace pm_test
