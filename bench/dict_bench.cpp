// Dictionary indexing throughput on this machine's device.
//
// Plain: the nickel master, a toy scan of 32 x 32 cells of 60 x 60
// patterns, grid 45 (30,443 entries), refine off, caches warmed by one call;
// one pm_index_cells_by call of the 1,024 cells with the dictionary method,
// as comparisons/s (1,024 x 30,443 a call), beside a register-blocked WGSL
// matrix product of the same shapes (1,024 x 3,600 by 3,600 x 30,443, in
// the dictionary's chunks of entries so each operand fits one binding) run
// through the engine's GPU runtime in the same process; then the GPU time
// shares of the three dictionary kernels from one more call with timing on.
//
// PCA: a toy of 100 x 100 cells of 60 x 60 patterns, k 256, grid 45, refine
// off: the learning timed apart (with the GPU time shares of its kernels),
// then pm_index_begin and steps to the end as patterns/s, with the shares
// of cells that lie within one grid step of the truth and, of the first
// 1,024, whose PCA seed is the plain seed, beside the plain dictionary's
// patterns/s on those cells, and beside a WGSL matrix product of the
// nearest-entry search's shapes (1,024 x k by k x 30,443) timed in the same
// run, as patterns/s. The toy side, k and the number
// of cells compared with plain can be given for a smaller run.
//
//   build/bench/dict_bench [--no-pca | --pca-only] [--side=N] [--k=N] [--cells=N]
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "gpu/buffers.h"
#include "gpu/dispatch.h"
#include "gpu/pipelines.h"
#include "gpu/submit.h"
#include "pallomir.h"
#include "profile_report.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kGrid = 45;
constexpr uint64_t kCells = 1024;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "dict_bench: %s failed\n", what);
    std::exit(1);
  }
}

void configure(PmEngine* handle, const std::string& json) {
  check(pm_configure(handle, json.data(), json.size()) == 0, json.c_str());
}

// C (m x n) = A (m x k) B^T (n x k), four rows of each per invocation.
const char* kMatmul = R"(
struct MmP { m: u32, n: u32, k: u32, grid_x: u32 }
@group(0) @binding(0) var<uniform> mp: MmP;
@group(0) @binding(1) var<storage, read> a: array<vec4<f32>>;
@group(0) @binding(2) var<storage, read> b: array<vec4<f32>>;
@group(0) @binding(3) var<storage, read_write> c: array<f32>;
@compute @workgroup_size(64)
fn main(@builtin(workgroup_id) wid: vec3<u32>, @builtin(local_invocation_index) li: u32) {
  let tid = (wid.y * mp.grid_x + wid.x) * 64u + li;
  let nb = (mp.n + 3u) / 4u;
  if (tid >= ((mp.m + 3u) / 4u) * nb) { return; }
  let i0 = (tid / nb) * 4u;
  let j0 = (tid % nb) * 4u;
  let k4 = mp.k / 4u;
  var ar: array<u32, 4>;
  var br: array<u32, 4>;
  for (var q = 0u; q < 4u; q++) {
    ar[q] = min(i0 + q, mp.m - 1u) * k4;
    br[q] = min(j0 + q, mp.n - 1u) * k4;
  }
  var acc: array<vec4<f32>, 4>;
  for (var q = 0u; q < 4u; q++) { acc[q] = vec4<f32>(0.0); }
  for (var kk = 0u; kk < k4; kk++) {
    let b0 = b[br[0] + kk];
    let b1 = b[br[1] + kk];
    let b2 = b[br[2] + kk];
    let b3 = b[br[3] + kk];
    for (var q = 0u; q < 4u; q++) {
      let x = a[ar[q] + kk];
      acc[q] += vec4<f32>(dot(x, b0), dot(x, b1), dot(x, b2), dot(x, b3));
    }
  }
  for (var q = 0u; q < 4u; q++) {
    if (i0 + q < mp.m) {
      for (var r = 0u; r < 4u; r++) {
        if (j0 + r < mp.n) { c[(i0 + q) * mp.n + j0 + r] = acc[q][r]; }
      }
    }
  }
}
)";

// Seconds of the matrix product of m rows against n rows of k floats, the
// n rows in chunks of `chunk`.
double matmul_seconds(pm::Engine& e, uint32_t m, uint32_t n, uint32_t k, uint32_t chunk) {
  pm::GpuSession& s = e.gpu;
  pm::BufferSlot a, b, c;
  std::vector<float> host(uint64_t{std::max(m, chunk)} * k);
  for (size_t i = 0; i < host.size(); ++i) host[i] = std::sin(0.001 * i);
  pm::ensure_buffer(s, a, uint64_t{m} * k * 4);
  pm::ensure_buffer(s, b, uint64_t{chunk} * k * 4);
  pm::ensure_buffer(s, c, uint64_t{m} * chunk * 4);
  check(a.index && b.index && c.index, "matmul buffers");
  pm::write_buffer(s, a.index, host.data(), uint64_t{m} * k * 4);
  pm::write_buffer(s, b.index, host.data(), uint64_t{chunk} * k * 4);
  pm::Result<int32_t> pipeline = pm::pipeline_for(s, "bench/matmul", kMatmul, "main");
  check(pipeline.ok(), "matmul pipeline");
  float probe = 0;
  auto run = [&] {
    for (uint32_t f = 0; f < n; f += chunk) {
      const uint32_t rows = std::min(chunk, n - f);
      struct {
        uint32_t m, n, k, grid_x;
      } p{m, rows, k, 0};
      const pm::DispatchGrid g = pm::fold_workgroups(((uint64_t{m} + 3) / 4 * ((rows + 3) / 4) + 63) / 64);
      p.grid_x = g.grid_x;
      const pm::BindEntry entries[] = {pm::push_uniform(s, &p, sizeof p), {1, a.index, 0, 0}, {2, b.index, 0, 0},
                                       {3, c.index, 0, 0}};
      pm::record_dispatch(s, pipeline.value(), g.x, g.y, entries, 4);
    }
    pm::schedule_readback(s, c.index, &probe, 4);
    check(pm::sync_gpu(s) == pm::ErrorCode::None, "matmul");
  };
  run();  // compile and warm
  const Clock::time_point t0 = Clock::now();
  run();
  const double t = seconds_since(t0);
  for (pm::BufferSlot* slot : {&a, &b, &c}) pm::release_buffer_slot(s, *slot);
  return t;
}

std::vector<float> index_by(PmEngine* h, uint32_t method, const std::vector<uint64_t>& cells) {
  std::vector<float> out(cells.size() * 8);
  if (pm_index_cells_by(h, cells.data(), cells.size(), method, 64, kGrid, out.data(), out.size()) != 0) {
    char text[512];
    const uint64_t n = pm_error(h, text, sizeof text);
    std::fprintf(stderr, "dict_bench: %.*s\n", int(n), text);
    std::exit(1);
  }
  return out;
}

void print_shares(PmEngine* handle, std::initializer_list<const char*> labels) {
  const std::string report = bench::profile_report(handle);
  for (const char* label : labels) {
    const size_t at = report.find(label);
    if (at == std::string::npos) continue;
    const size_t start = report.rfind('\n', at) == std::string::npos ? 0 : report.rfind('\n', at) + 1;
    std::printf("    %s\n", report.substr(start, report.find('\n', at) - start).c_str());
  }
}

}  // namespace

// The value of "--name=N" among the arguments, else `fallback`.
uint64_t argument(int argc, char** argv, const char* name, uint64_t fallback) {
  const size_t n = std::strlen(name);
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], name, n) == 0 && argv[i][n] == '=') return std::strtoull(argv[i] + n + 1, nullptr, 10);
  }
  return fallback;
}

bool flag(int argc, char** argv, const char* name) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return true;
  }
  return false;
}

void plain_bench(PmEngine* h) {
  configure(h, R"({"toy_rows":32,"toy_cols":32,"toy_grains":64,"toy_spread_deg":1,"refine":false})");
  std::vector<float> truth(kCells * 4);
  std::vector<int32_t> phases(kCells), grains(kCells);
  check(pm_synthesize(h, truth.data(), phases.data(), grains.data(), kCells) == 0, "pm_synthesize");
  std::vector<uint64_t> cells(kCells);
  for (uint64_t i = 0; i < kCells; ++i) cells[i] = i;

  pm::Engine& e = *pm::engine_from(h);
  index_by(h, 1, cells);  // warm: dictionary, masters, pipelines
  Clock::time_point t0 = Clock::now();
  const std::vector<float> plain = index_by(h, 1, cells);
  const double t_dict = seconds_since(t0);
  const uint64_t entries = e.phases[0].dictionary.current.count();
  const double comparisons = double(kCells) * entries;
  const uint32_t chunk = static_cast<uint32_t>(std::min<uint64_t>(entries, (uint64_t{64} << 20) / (3600 * 4)));
  const double t_mm = matmul_seconds(e, kCells, static_cast<uint32_t>(entries), 3600, chunk);
  std::printf("dictionary, %llu cells x %llu entries of 60 x 60:\n", (unsigned long long)kCells,
              (unsigned long long)entries);
  std::printf("  dictionary %.3g comparisons/s (%.2f s)   matmul %.3g products/s (%.2f s)   ratio %.2f\n",
              comparisons / t_dict, t_dict, comparisons / t_mm, t_mm, t_mm / t_dict);
  pm_profile_report(h, nullptr, 0);
  pm_profile(h, 1);
  index_by(h, 1, cells);
  pm_profile(h, 0);
  print_shares(h, {"detector/project_dict", "detector/sim_norm", "detector/dict_score"});
}

// A side x side toy indexed by "pca" from pm_index_begin to the end, the
// learning (one pm_index_cells_by call that builds the basis) timed apart;
// the first `compare` cells are also indexed by the plain dictionary.
void pca_bench(PmEngine* h, uint64_t side, uint64_t k, uint64_t compare) {
  const uint64_t n = side * side;
  compare = std::min(compare, n);
  configure(h, "{\"toy_rows\":" + std::to_string(side) + ",\"toy_cols\":" + std::to_string(side) +
                   ",\"toy_grains\":64,\"toy_spread_deg\":1,\"refine\":false,\"method\":\"pca\",\"dict_grid\":" +
                   std::to_string(kGrid) + ",\"pca_components\":" + std::to_string(k) + "}");
  std::vector<float> truth(n * 4);
  std::vector<int32_t> phases(n), grains(n);
  check(pm_synthesize(h, truth.data(), phases.data(), grains.data(), n) == 0, "pm_synthesize");
  std::vector<uint64_t> cells(compare);
  for (uint64_t i = 0; i < compare; ++i) cells[i] = i;

  pm_profile_report(h, nullptr, 0);
  pm_profile(h, 1);
  Clock::time_point t0 = Clock::now();
  std::vector<float> out(8);
  check(pm_index_cells_by(h, cells.data(), 1, 2, 64, kGrid, out.data(), 8) == 0, "PCA learning");
  const double t_learn = seconds_since(t0);
  pm_profile(h, 0);
  std::printf("PCA, %llu x %llu toy of 60 x 60 patterns, k %llu: learning %.1f s\n", (unsigned long long)side,
              (unsigned long long)side, (unsigned long long)k, t_learn);
  print_shares(h, {"pca/project", "pca/accumulate", "pca/gram", "pca/rotate", "detector/project_dict",
                   "detector/sim_norm"});

  // Baseline: the matrix product of the nearest-entry search's shapes (1,024
  // patterns' coefficients against every entry's), as patterns/s, timed just
  // before and just after the run (this machine's load changes quickly).
  pm::Engine& e = *pm::engine_from(h);
  const uint64_t entries = e.phases[0].dictionary.current.count();
  const uint32_t rows = 1024;
  const uint32_t chunk = static_cast<uint32_t>(std::min<uint64_t>(entries, (uint64_t{64} << 20) / (rows * 4)));
  auto matmul = [&] { return matmul_seconds(e, rows, static_cast<uint32_t>(entries), static_cast<uint32_t>(k), chunk); };
  const double t_mm_before = matmul();

  // Timing passes cost time of their own: on only when the report is asked for.
  const bool report = std::getenv("DICT_BENCH_REPORT") != nullptr;
  pm_profile_report(h, nullptr, 0);
  pm_profile(h, report ? 1 : 0);
  t0 = Clock::now();
  check(pm_index_begin(h) == 0, "pm_index_begin");
  for (;;) {
    const int64_t left = pm_index_step(h);
    check(left >= 0, "pm_index_step");
    if (left == 0) break;
  }
  const double t_run = seconds_since(t0);
  pm_profile(h, 0);
  const double t_mm = (t_mm_before + matmul()) / 2;
  if (report) {
    std::printf("%s\n", bench::profile_report(h).c_str());
  }
  std::vector<float> seeded(n * 4);
  check(pm_results(h, 0, seeded.data(), seeded.size() * 4) == int64_t(n * 4), "pm_results");
  t0 = Clock::now();
  const std::vector<float> plain = index_by(h, 1, cells);
  const double t_plain = seconds_since(t0);
  const double s = std::pow(M_PI, 2.0 / 3.0) / kGrid;
  uint64_t same = 0, within = 0;
  for (uint64_t i = 0; i < n; ++i) within += pm_disorientation(h, 0, &seeded[4 * i], &truth[4 * i]) <= s;
  for (uint64_t i = 0; i < compare; ++i) same += pm_disorientation(h, 0, &seeded[4 * i], &plain[8 * i]) < 1e-5;
  std::printf("  run of %llu cells: %.0f patterns/s (%.1f s); %.1f %% of the first %llu share the plain seed, "
              "%.1f %% within one grid step\n",
              (unsigned long long)n, n / t_run, t_run, 100.0 * same / std::max<uint64_t>(compare, 1),
              (unsigned long long)compare, 100.0 * within / n);
  std::printf("  plain dictionary on those %llu cells: %.0f patterns/s (%.1f s)\n", (unsigned long long)compare,
              compare / t_plain, t_plain);
  std::printf("  PCA %.0f patterns/s   matmul %u x %llu by %llu x %llu (mean of before and after): %.0f patterns/s "
              "(%.2f s)   ratio %.2f\n",
              n / t_run,
              rows, (unsigned long long)k, (unsigned long long)k, (unsigned long long)entries, rows / t_mm, t_mm,
              (n / t_run) / (rows / t_mm));
}

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  PmEngine* h = pm_create(PALLOMIR_WGPU_DIR);
  check(h != nullptr, "pm_create");
  const std::string master = std::string(PALLOMIR_TESTDATA) + "/emsoft_ebsd_master_pattern/ni_mc_mp_20kv_uint8_gzip_opts9.h5";
  check(pm_add_phase(h, master.data(), master.size()) >= 0, "the nickel master");
  if (!flag(argc, argv, "--pca-only")) plain_bench(h);
  if (!flag(argc, argv, "--no-pca")) {
    pca_bench(h, argument(argc, argv, "--side", 100), argument(argc, argv, "--k", 256),
              argument(argc, argv, "--cells", kCells));
  }
  pm_destroy(h);
  return 0;
}
