// Synthetic masters for the spherical-harmonic tests: equal-area sheets of a
// real function given by its coefficients f_lm (m >= 0), built with the
// standard library's associated Legendre functions as an independent
// reference.
#pragma once

#include <cmath>
#include <complex>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "index/sh_plan.h"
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
