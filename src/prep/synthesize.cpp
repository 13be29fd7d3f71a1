/*
 * Builds a toy scan in a fixed order: checks, memory and grain draws, then a zero-filled set
 * installed as the source, then cell assignment, rendering, mixing and the final installation.
 * synthesize_scan drives it, while Synthesis holds the pattern floats and the per-cell
 * orientations and phases that render reads and finish relies on. Grains, spreads and blanks share
 * one generator and the counts use another, so the order of draws is part of the result. render
 * must come before finish, because finish takes its scale from the simulated values.
 */
#include "prep/synthesize.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "engine/engine.h"
#include "engine/events.h"
#include "engine/number_format.h"
#include "prep/simulate.h"
#include "scan/checked_size.h"
#include "scan/scan_source.h"

namespace pm {
namespace {

constexpr double kDegToRad = 0.017453292519943295;
constexpr uint64_t kBatchPixels = 4194304;  // about 16 MiB of floats a rendering batch
constexpr size_t kLogCapacity = 768;

struct ToyGrain {
  double x = 0;  // along columns, in cells
  double y = 0;  // along rows
  double q[4] = {1, 0, 0, 0};
  int32_t phase = 0;
};

// Step 4: grain centres, orientations and phases from the main generator.
std::vector<ToyGrain> draw_grains(RandomGenerator& rng, const Settings& s, uint64_t count, uint64_t phase_count) {
  std::vector<ToyGrain> grains(count);
  for (ToyGrain& g : grains) {
    g.x = rng.uniform() * s.toy_cols;
    g.y = rng.uniform() * s.toy_rows;
    double z[4];
    // Four independent normal deviates have no preferred direction in four dimensions, so
    // normalising them gives uniformly distributed rotations.
    for (double& v : z) v = rng.normal();
    const double length = std::sqrt(z[0] * z[0] + z[1] * z[1] + z[2] * z[2] + z[3] * z[3]);
    if (length > 0) {
      const double sign = z[0] < 0 ? -1 : 1;
      for (int i = 0; i < 4; ++i) g.q[i] = sign * z[i] / length;
    } else {
      for (int i = 0; i < 4; ++i) g.q[i] = z[i];
    }
    g.phase = static_cast<int32_t>(rng.below(phase_count));
  }
  return grains;
}

// d ⊗ q for a random rotation vector of RMS angle spread_deg, normalised with
// w >= 0.
void spread_orientation(RandomGenerator& rng, double spread_deg, double q[4]) {
  // Three components of deviation sigma give an RMS length of sqrt(3) sigma, hence the division: a
  // spread of 1 degree gives sigma = 0.01745 / 1.732 = 0.01008 radians.
  const double sigma = spread_deg * kDegToRad / 1.7320508075688772;
  double w[3];
  for (double& v : w) v = sigma * rng.normal();
  const double theta = std::sqrt(w[0] * w[0] + w[1] * w[1] + w[2] * w[2]);
  // sin(theta / 2) / theta is 0 / 0 without rotation, so small angles use the first two series
  // terms, 1/2 - theta^2 / 48.
  const double k = theta >= 1e-6 ? std::sin(theta / 2) / theta : 0.5 - theta * theta / 48;
  const double d[4] = {std::cos(theta / 2), k * w[0], k * w[1], k * w[2]};
  double r[4] = {d[0] * q[0] - d[1] * q[1] - d[2] * q[2] - d[3] * q[3],
                 d[0] * q[1] + d[1] * q[0] + d[2] * q[3] - d[3] * q[2],
                 d[0] * q[2] - d[1] * q[3] + d[2] * q[0] + d[3] * q[1],
                 d[0] * q[3] + d[1] * q[2] - d[2] * q[1] + d[3] * q[0]};
  const double length = std::sqrt(r[0] * r[0] + r[1] * r[1] + r[2] * r[2] + r[3] * r[3]);
  const double sign = r[0] < 0 ? -1 : 1;
  for (int i = 0; i < 4; ++i) q[i] = length > 0 ? sign * r[i] / length : r[i];
}

std::string toy_log_text(const Settings& s, uint64_t grains, size_t phases, uint64_t blank) {
  std::string text = "toy scan: " + std::to_string(s.toy_rows) + " \u00d7 " + std::to_string(s.toy_cols) +
                     " patterns of " + std::to_string(s.toy_height) + " \u00d7 " + std::to_string(s.toy_width) +
                     ", " + std::to_string(grains) + " grains of " + std::to_string(phases) + " phase(s), " +
                     std::to_string(blank) + " blank cells, contrast ";
  append_fixed(text, s.toy_contrast, 2);
  text += ", ";
  append_fixed(text, s.toy_counts, 4);
  text += " electrons a pixel, seed " + std::to_string(s.toy_seed);
  if (text.size() > kLogCapacity) text.resize(kLogCapacity);
  return text;
}

// The engine and the settings are borrowed, so both must outlive this object. pattern() is usable
// only until patterns is moved into the engine.
struct Synthesis {
  Engine& engine;
  const Settings& s;
  uint64_t n;
  uint64_t pixels;  // height × width
  std::unique_ptr<uint8_t[]> patterns;  // n × pixels floats
  std::vector<float> cell_q;            // 4 per cell
  std::vector<int32_t> cell_phase;

  float* pattern(uint64_t cell) { return reinterpret_cast<float*>(patterns.get()) + cell * pixels; }

  // Step 6: every non-blank cell simulated, phase by phase, in batches.
  ErrorCode render() {
    // Patterns of 60 × 60 pixels give 4194304 / 3600 = 1165 a batch; a pattern larger than the
    // whole allowance still gets a batch of one.
    const uint64_t batch = std::max<uint64_t>(1, kBatchPixels / pixels);
    // The simulated patterns must have the stored size. Full gives that at any binning, and at
    // binning 1 the binned variant has the same size.
    const PatternVariant variant = s.binning != 1 ? PatternVariant::Full : PatternVariant::Binned;
    std::vector<uint64_t> cells;
    std::vector<float> q, sims;
    try {
      const uint64_t most = std::min(batch, n);
      // Reserved once for the largest batch, so the push_back and insert calls below never
      // reallocate and cannot throw outside this try block.
      cells.reserve(most);
      q.reserve(4 * most);
      sims.resize(most * pixels);
    } catch (const std::bad_alloc&) {
      return ErrorCode::OutOfMemory;
    }
    uint64_t done = 0;
    for (size_t p = 0; p < engine.phases.size(); ++p) {
      uint64_t next = 0;
      while (true) {
        cells.clear();
        q.clear();
        for (; next < n && cells.size() < batch; ++next) {
          if (cell_phase[next] != static_cast<int32_t>(p)) continue;
          cells.push_back(next);
          q.insert(q.end(), &cell_q[4 * next], &cell_q[4 * next] + 4);
        }
        if (cells.empty()) break;
        // Polled before each batch, so a cancelled call gives up before simulating the next one.
        if (engine.cancel.load()) return ErrorCode::Cancelled;
        const uint64_t m = cells.size();
        PM_TRY(simulate_patterns(engine, static_cast<uint32_t>(p), cells.data(), m, q.data(), 4 * m, variant,
                                 sims.data(), m * pixels));
        for (uint64_t i = 0; i < m; ++i) std::memcpy(pattern(cells[i]), &sims[i * pixels], pixels * sizeof(float));
        done += m;
        try {
          push_progress(engine, "synthesize", done, n);
        } catch (const std::bad_alloc&) {
          // A progress event that cannot be queued is dropped.
        }
      }
    }
    return ErrorCode::None;
  }

  // Steps 7 to 9: scale, mix with the background and draw the counts.
  void finish(const std::vector<double>& profile) {
    // One minimum and one mean over every simulated pixel of the scan, not per pattern, keep the
    // brightness differences between patterns.
    double sum = 0, minimum = INFINITY;
    uint64_t values = 0;
    for (uint64_t c = 0; c < n; ++c) {
      if (cell_phase[c] < 0) continue;
      const float* v = pattern(c);
      for (uint64_t j = 0; j < pixels; ++j) {
        sum += v[j];
        minimum = std::min(minimum, static_cast<double>(v[j]));
      }
      values += pixels;
    }
    const double mean = values > 0 ? sum / static_cast<double>(values) : 0;
    // Maps the minimum to 0 and the mean to 1: with minimum 2 and mean 6, k is 0.25 and a value of
    // 10 becomes 2. k stays 0 when nothing was simulated or the values are all equal, which avoids
    // a division by zero.
    const double k = values > 0 && minimum < mean ? 1 / (mean - minimum) : 0;
    // A separate generator for the counts lets the noise seed change without moving grains or
    // blanks. A seed of 0 derives one from toy_seed, and the exclusive or makes it differ from the
    // main generator's seed.
    const uint64_t noise_seed = s.toy_noise_seed != 0 ? s.toy_noise_seed : (uint64_t{s.toy_seed} ^ 0x9e3779b97f4a7c15);
    RandomGenerator noise = RandomGenerator::seeded(noise_seed);
    const double kappa = s.toy_contrast, counts = s.toy_counts;
    for (uint64_t c = 0; c < n; ++c) {
      float* v = pattern(c);
      const bool scaled = cell_phase[c] >= 0 && k != 0;
      for (uint64_t j = 0; j < pixels; ++j) {
        // Blank cells take the mean level 1, so they show the background without a pattern.
        const double sv = scaled ? k * (v[j] - minimum) : 1.0;
        // With contrast 0.3, profile 1 and sv 2 the mix is 0.7 + 0.6 = 1.3; at 10 counts a pixel
        // the Poisson mean is then 13. Counts of 0 or less store the mix itself, without noise.
        const double m = (1 - kappa) * profile[j] + kappa * sv;
        v[j] = static_cast<float>(counts <= 0 ? m : poisson_deviate(noise, counts * m));
      }
    }
  }
};

// A zero-filled array of `bytes` bytes, or null.
std::unique_ptr<uint8_t[]> zeroed_bytes(uint64_t bytes) {
  if (bytes > SIZE_MAX) return nullptr;
  return std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[static_cast<size_t>(bytes)]());
}

}  // namespace

double poisson_deviate(RandomGenerator& rng, double lambda) {
  if (!(lambda > 0)) return 0;
  if (lambda < 10) {
    const double limit = std::exp(-lambda);
    double p = rng.uniform();
    double k = 0;
    // Counts how many uniforms can be multiplied in before the product falls to exp(-lambda); that
    // count is Poisson distributed.
    while (p > limit) {
      k += 1;
      p *= rng.uniform();
    }
    return k;
  }
  const double b = 0.931 + 2.53 * std::sqrt(lambda);
  const double a = -0.059 + 0.02483 * b;
  const double inv_alpha = 1.1239 + 1.1328 / (b - 3.4);
  const double v_r = 0.9277 - 3.6224 / (b - 2);
  const double log_lambda = std::log(lambda);
  while (true) {
    const double u = rng.uniform() - 0.5;
    const double v = rng.uniform();
    const double us = 0.5 - std::fabs(u);
    // Decided on the double: at u = -0.5 the expression is -inf.
    const double k = std::trunc((2 * a / us + b) * u + lambda + 0.43);
    if (us >= 0.07 && v <= v_r) return k;
    // Also discards the -inf of u = -0.5 before the test below would divide by us = 0.
    if (k < 0 || (us < 0.013 && v > us)) continue;
    // The exact test, in logarithms because exp(-lambda) and k! leave the range of a double for
    // large means; lgamma(k + 1) is log k!.
    if (std::log(v) + std::log(inv_alpha) - std::log(a / (us * us) + b) <=
        -lambda + k * log_lambda - std::lgamma(k + 1)) {
      return k;
    }
  }
}

std::vector<double> background_profile(uint32_t height, uint32_t width, double sigma) {
  const size_t pixels = size_t{height} * width;
  std::vector<double> profile(pixels, 1.0);
  if (sigma == 0 || pixels == 0) return profile;
  const double spread = sigma * width;
  const double two_s2 = 2 * spread * spread;
  auto squared = [&](size_t p) {
    const double di = (p / width) + 0.5 - height / 2.0, dj = (p % width) + 0.5 - width / 2.0;
    return di * di + dj * dj;
  };
  double sum = 0;
  for (size_t p = 0; p < pixels; ++p) sum += profile[p] = std::exp(-squared(p) / two_s2);
  if (!(sum > 0) || !std::isfinite(sum)) {
    // Every exponential underflowed: the same profile, from the nearest pixel.
    double nearest = INFINITY;
    for (size_t p = 0; p < pixels; ++p) nearest = std::min(nearest, squared(p));
    sum = 0;
    for (size_t p = 0; p < pixels; ++p) {
      // Taking the same amount off every exponent multiplies the whole profile by one factor,
      // which the scaling to mean 1 removes.
      const double d = squared(p) - nearest;
      // A d of 0 is handled apart because two_s2 may itself have underflowed to 0, and 0 / 0 would
      // be NaN.
      sum += profile[p] = d == 0 ? 1.0 : std::exp(-d / two_s2);
    }
  }
  const double scale = static_cast<double>(pixels) / sum;
  for (double& v : profile) v *= scale;
  return profile;
}

ErrorCode synthesize_scan(Engine& engine, float* orientations, int32_t* phases, int32_t* grains, uint64_t n) {
  engine.cancel.store(false);
  const Settings s = engine.settings;
  if (engine.phases.empty()) return ErrorCode::NoPhases;
  if (n != uint64_t{s.toy_rows} * s.toy_cols) return ErrorCode::BadLength;
  if (n > 0 && (orientations == nullptr || phases == nullptr || grains == nullptr)) return ErrorCode::BadLength;
  if (s.toy_rows == 0 || s.toy_cols == 0 || s.toy_height == 0 || s.toy_width == 0) return ErrorCode::BadShape;
  const uint64_t pixels = uint64_t{s.toy_height} * s.toy_width;
  const auto bytes = checked_mul(n, pixels, 4, 1);
  if (!bytes) return ErrorCode::OutOfMemory;

  Synthesis work{engine, s, n, pixels, zeroed_bytes(*bytes), {}, {}};
  // A second full-size array, since the engine takes ownership of the one installed first while
  // work still fills the other.
  std::unique_ptr<uint8_t[]> zero_set = zeroed_bytes(*bytes);
  std::vector<ToyGrain> toy;
  std::vector<double> profile;
  RandomGenerator rng = RandomGenerator::seeded(s.toy_seed);
  const uint64_t grain_count = std::min<uint64_t>(s.toy_grains, n);
  if (!work.patterns || !zero_set) return ErrorCode::OutOfMemory;
  try {
    work.cell_q.resize(4 * n);
    work.cell_phase.resize(n);
    toy = draw_grains(rng, s, grain_count, engine.phases.size());
    profile = background_profile(s.toy_height, s.toy_width, s.toy_background_sigma);
  } catch (const std::bad_alloc&) {
    return ErrorCode::OutOfMemory;
  }

  // The toy set replaces the source before rendering: simulations take their
  // pattern shape from it.
  PM_TRY(install_pattern_set(engine, std::move(zero_set), *bytes, PixelType::F32, s.toy_rows, s.toy_cols,
                             s.toy_height, s.toy_width));

  // Step 5: each cell's grain, orientation and phase.
  uint64_t blank = 0;
  for (uint64_t cell = 0; cell < n; ++cell) {
    const double cx = (cell % s.toy_cols) + 0.5, cy = (cell / s.toy_cols) + 0.5;
    uint64_t best = 0;
    double best_d = INFINITY;
    for (uint64_t g = 0; g < toy.size(); ++g) {
      const double d = (cx - toy[g].x) * (cx - toy[g].x) + (cy - toy[g].y) * (cy - toy[g].y);
      // Strictly less, so of two equally near centres the lower grain index wins.
      if (d < best_d) {
        best_d = d;
        best = g;
      }
    }
    double q[4];
    std::memcpy(q, toy[best].q, sizeof q);
    // Both draws are made only when their setting is above 0, spread before blank; adding or
    // reordering a draw changes the cells that follow.
    if (s.toy_spread_deg > 0) spread_orientation(rng, s.toy_spread_deg, q);
    int32_t phase = toy[best].phase;
    if (s.toy_blank > 0 && rng.uniform() < s.toy_blank) phase = -1;
    if (phase < 0) ++blank;
    for (int i = 0; i < 4; ++i) work.cell_q[4 * cell + i] = orientations[4 * cell + i] = static_cast<float>(q[i]);
    work.cell_phase[cell] = phases[cell] = phase;
    // Blank cells still report the grain and orientation they would have had.
    grains[cell] = static_cast<int32_t>(best);
  }

  // The caller's outputs are complete by now, so a cancelled or failed rendering leaves them
  // filled.
  PM_TRY(work.render());
  work.finish(profile);
  PM_TRY(install_pattern_set(engine, std::move(work.patterns), *bytes, PixelType::F32, s.toy_rows, s.toy_cols,
                             s.toy_height, s.toy_width));
  try {
    push_log(engine, toy_log_text(s, grain_count, engine.phases.size(), blank));
  } catch (const std::bad_alloc&) {
    // A log that cannot be queued is dropped.
  }
  return ErrorCode::None;
}

}  // namespace pm
