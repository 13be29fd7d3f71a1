// Pattern simulation throughput: back-to-back pm_simulate calls of 4096
// patterns of 60 × 60 and of 512 of 240 × 240 at seeded random orientations
// from the real nickel master, end to end into host memory, each for at
// least 2 s after a warm-up (masters and pipelines built). Beside each, the
// time per pattern of a single-threaded CPU projection of the same patterns
// timed in the same run, and the ratio; then the time of the default toy
// scan.
//
//   build/bench/sim_bench [nickel master path]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/random.h"
#include "pallomir.h"
#include "prep/detector_model.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::vector<float> random_orientations(size_t n, uint64_t seed) {
  pm::RandomGenerator rng = pm::RandomGenerator::seeded(seed);
  std::vector<float> q;
  for (size_t i = 0; i < n; ++i) {
    double v[4], l = 0;
    for (double& x : v) l += (x = rng.normal()) * x;
    for (double x : v) q.push_back(static_cast<float>(x / std::sqrt(l)));
  }
  return q;
}

// The same projection on the CPU in 32-bit floats: ray, rotation, equal-area
// square, bilinear lookup.
struct CpuProjection {
  const std::vector<float>& master;
  uint32_t side;
  pm::DetectorModel model;

  float lookup(float x, float y, float z) const {
    const float ax = std::fabs(x), ay = std::fabs(y);
    const float r = std::sqrt(std::max(1.5707963f * (ax * ax + ay * ay) / (1 + std::fabs(z)), 0.0f));
    float u = r, w = r;
    if (ax >= ay) {
      w = (4 * r / 3.1415927f) * std::atan2(ay, std::max(ax, 1e-30f));
    } else {
      u = (4 * r / 3.1415927f) * std::atan2(ax, std::max(ay, 1e-30f));
    }
    const float sc = 0.7978846f;
    u = x < 0 ? -u * sc : u * sc;
    w = y < 0 ? -w * sc : w * sc;
    const float last = static_cast<float>(side - 1);
    const float fj = std::clamp((u + 1) * 0.5f * last, 0.0f, last), fi = std::clamp((w + 1) * 0.5f * last, 0.0f, last);
    const uint32_t c0 = std::min(static_cast<uint32_t>(fj), side - 2), r0 = std::min(static_cast<uint32_t>(fi), side - 2);
    const size_t b = size_t{r0} * side + c0 + (z < 0 ? size_t{side} * side : 0);
    const float fx = fj - c0, fy = fi - r0;
    const float top = master[b] + (master[b + 1] - master[b]) * fx;
    const float bottom = master[b + side] + (master[b + side + 1] - master[b + side]) * fx;
    return top + (bottom - top) * fy;
  }

  void project(const float t[3], const float* q, float* out) const {
    for (uint32_t row = 0; row < model.height; ++row) {
      for (uint32_t col = 0; col < model.width; ++col) {
        float v[3];
        for (int i = 0; i < 3; ++i) v[i] = model.c0[i] * row + model.c1[i] * col + t[i];
        const float n = 1 / std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
        for (float& x : v) x *= n;
        // q v q*: v + w t + u × t with t = 2 u × v.
        const float ux = q[1], uy = q[2], uz = q[3];
        const float tx = 2 * (uy * v[2] - uz * v[1]), ty = 2 * (uz * v[0] - ux * v[2]), tz = 2 * (ux * v[1] - uy * v[0]);
        const float x = v[0] + q[0] * tx + (uy * tz - uz * ty);
        const float y = v[1] + q[0] * ty + (uz * tx - ux * tz);
        const float z = v[2] + q[0] * tz + (ux * ty - uy * tx);
        *out++ = lookup(x, y, z);
      }
    }
  }
};

struct Size {
  uint32_t side;
  uint32_t n;
  uint32_t rows, cols;
};

}  // namespace

int main(int argc, char** argv) {
  const std::string master = argc > 1 ? argv[1]
                                      : std::string(PALLOMIR_TESTDATA) +
                                            "/emsoft_ebsd_master_pattern/ni_mc_mp_20kv_uint8_gzip_opts9.h5";
  PmEngine* handle = pm_create(PALLOMIR_WGPU_DIR);
  if (handle == nullptr) {
    std::fprintf(stderr, "pm_create failed\n");
    return 1;
  }
  if (pm_add_phase(handle, master.data(), master.size()) < 0) {
    std::fprintf(stderr, "cannot load the master %s\n", master.c_str());
    pm_destroy(handle);
    return 1;
  }
  pm::Engine& engine = *pm::engine_from(handle);
  const Size sizes[] = {{60, 4096, 64, 64}, {240, 512, 16, 32}};
  for (const Size& s : sizes) {
    const size_t pixels = size_t{s.side} * s.side;
    std::vector<uint8_t> stored(size_t{s.n} * pixels, 0);
    if (pm_set_patterns(handle, stored.data(), stored.size(), 0, s.rows, s.cols, s.side, s.side) != 0) return 1;
    std::vector<uint64_t> cells(s.n);
    for (uint32_t i = 0; i < s.n; ++i) cells[i] = i;
    const std::vector<float> q = random_orientations(s.n, 17);
    std::vector<float> out(size_t{s.n} * pixels);
    // Warm-up: the filtered master and the pipeline are built here.
    if (pm_simulate(handle, 0, cells.data(), q.data(), s.n, 0, out.data(), out.size()) != 0) return 1;
    uint64_t calls = 0;
    const Clock::time_point start = Clock::now();
    double elapsed = 0;
    do {
      if (pm_simulate(handle, 0, cells.data(), q.data(), s.n, 0, out.data(), out.size()) != 0) return 1;
      ++calls;
      elapsed = seconds_since(start);
    } while (elapsed < 2.0);
    const double gpu_rate = calls * s.n / elapsed;

    // The CPU projection of the first patterns, single-threaded.
    pm::Result<pm::DetectorModel> model = pm::detector_uniform(engine, pm::PatternVariant::Binned);
    if (!model.ok()) return 1;
    const CpuProjection cpu{engine.phases[0].masters[0].host, engine.phases[0].masters[0].side, model.value()};
    std::vector<float> cpu_out(pixels);
    uint32_t done = 0;
    double worst = 0;
    const Clock::time_point cpu_start = Clock::now();
    do {
      const uint32_t i = done % s.n;
      auto t = pm::pattern_centre_shift(engine, engine.geometry, cells[i], pm::PatternVariant::Binned);
      cpu.project(t.value().data(), &q[4 * i], cpu_out.data());
      for (size_t p = 0; p < pixels; ++p) worst = std::max(worst, double(std::fabs(cpu_out[p] - out[i * pixels + p])));
      ++done;
    } while (seconds_since(cpu_start) < 1.0 || done < 16);
    const double cpu_per_pattern = seconds_since(cpu_start) / done;
    std::printf("%4u x %-4u: GPU %9.0f patterns/s (%llu calls of %u); CPU reference %8.3f ms/pattern "
                "(%.0f patterns/s); GPU/CPU %.1f; largest difference %.2g\n",
                s.side, s.side, gpu_rate, static_cast<unsigned long long>(calls), s.n, cpu_per_pattern * 1e3,
                1 / cpu_per_pattern, gpu_rate * cpu_per_pattern, worst);
  }

  // The default toy scan, end to end.
  pm_close_scan(handle);
  const uint64_t n = 48 * 64;
  std::vector<float> q(4 * n);
  std::vector<int32_t> phases(n), grains(n);
  const Clock::time_point toy_start = Clock::now();
  if (pm_synthesize(handle, q.data(), phases.data(), grains.data(), n) != 0) return 1;
  std::printf("default toy scan (48 x 64 of 60 x 60): %.3f s\n", seconds_since(toy_start));
  pm_destroy(handle);
  return 0;
}
