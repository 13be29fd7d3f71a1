// Pattern preparation throughput on this machine's device.
//
// For synthetic 8-bit patterns of 60 × 60 and 240 × 240 (10,240 by default,
// in batches of 256, installed with pm_set_patterns, default settings, the
// map-average background made before timing):
//   chain: prepare_batch of the binned variant, a 16-byte readback and
//          sync_gpu per batch;
//   copy:  the same fetch_patterns, write_buffer of the same raw bytes, the
//          prep/load kernel alone, the same readback and sync_gpu;
// and prints patterns/s of both and chain / copy, then each "prep/<entry>"
// label's share of the chain's GPU time from one more pass with timing on,
// CLAHE and band pass on.
//
// Read-ahead: the 240 × 240 patterns written as an EDAX up1 scan in a
// temporary folder, at binning 2, three wall times over all batches (the
// better of two rounds each):
// pre-read (each batch read and binned ahead outside the clock), inline
// (prepare_batch reads), and read-ahead (the next batch read and binned
// between flush_commands and sync_gpu), each split into its parts
// (prepare_batch, flush, read-ahead fill, sync wait), beside the host's
// reading and binning alone.
//
//   build/bench/prep_bench [patterns [read-ahead]]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "gpu/buffers.h"
#include "gpu/submit.h"
#include "pallomir.h"
#include "prep/batch.h"
#include "prep/binning.h"
#include "prep/pattern_cache.h"
#include "prep/prep_stage.h"
#include "prep/static_background.h"
#include "profile_report.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint64_t kBatch = 256;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// This thread's processor time in seconds: what host work takes from the
// cores that the software GPU's threads share, whatever else the machine runs.
double thread_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "prep_bench: %s failed\n", what);
    std::exit(1);
  }
}

void configure(PmEngine* handle, const std::string& json) {
  check(pm_configure(handle, json.data(), json.size()) == 0, json.c_str());
}

// Smooth bands over a gradient with per-pattern noise, 8-bit.
std::vector<uint8_t> synthetic(uint64_t count, uint32_t side) {
  const uint64_t px = uint64_t{side} * side;
  std::vector<uint8_t> out(count * px);
  std::vector<uint8_t> base(px);
  for (uint32_t y = 0; y < side; ++y) {
    for (uint32_t x = 0; x < side; ++x) {
      const double v = 70 + 60.0 * y / side + 40 * std::sin(0.2 * x + 0.05 * y) * std::cos(0.07 * y);
      base[uint64_t{y} * side + x] = static_cast<uint8_t>(v);
    }
  }
  uint64_t state = 0x9e3779b97f4a7c15u;
  for (uint64_t k = 0; k < count; ++k) {
    for (uint64_t j = 0; j < px; ++j) {
      state = state * 6364136223846793005u + 1442695040888963407u;
      out[k * px + j] = static_cast<uint8_t>(base[j] + (state >> 60));
    }
  }
  return out;
}

std::vector<uint64_t> batch_cells(uint64_t b) {
  std::vector<uint64_t> cells(kBatch);
  for (uint64_t i = 0; i < kBatch; ++i) cells[i] = b * kBatch + i;
  return cells;
}

void readback_and_sync(pm::Engine& e, uint32_t index, float* tail) {
  pm::schedule_readback(e.gpu, index, tail, 16);
  check(pm::sync_gpu(e.gpu) == pm::ErrorCode::None, "sync_gpu");
}

double chain_pass(pm::Engine& e, uint64_t batches) {
  const uint8_t binned = 0;
  float tail[4];
  auto t0 = Clock::now();
  for (uint64_t b = 0; b < batches; ++b) {
    const auto cells = batch_cells(b);
    check(pm::prepare_batch(e, cells.data(), kBatch, &binned, 1, true, false) == pm::ErrorCode::None, "prepare_batch");
    readback_and_sync(e, e.prep.variants[0].prepared.index, tail);
  }
  return seconds_since(t0);
}

double copy_pass(pm::Engine& e, uint64_t batches, uint32_t side) {
  pm::BufferSlot upload, image;
  float tail[4];
  auto t0 = Clock::now();
  for (uint64_t b = 0; b < batches; ++b) {
    const auto cells = batch_cells(b);
    auto raw = pm::fetch_patterns(e, cells.data(), kBatch, pm::kFetchBatch);
    check(raw.ok(), "fetch_patterns");
    pm::ensure_buffer(e.gpu, upload, raw.value().length);
    pm::ensure_buffer(e.gpu, image, kBatch * side * side * 4);
    pm::write_buffer(e.gpu, upload.index, raw.value().bytes, raw.value().length);
    pm::prep_load(e.prep.stage, upload, kBatch, side, side, pm::PixelType::U8, image);
    readback_and_sync(e, image.index, tail);
  }
  const double s = seconds_since(t0);
  pm::release_buffer_slot(e.gpu, upload);
  pm::release_buffer_slot(e.gpu, image);
  return s;
}

// Each "prep/<entry>" line of the timing report with its share of the total.
void print_shares(PmEngine* handle) {
  std::vector<bench::ProfileLine> lines;
  double total = 0;
  for (bench::ProfileLine& line : bench::profile_lines(bench::profile_report(handle))) {
    if (line.label.rfind("prep/", 0) != 0) continue;
    total += line.ms;
    lines.push_back(std::move(line));
  }
  std::printf("  GPU time by stage (all-on chain, %.1f ms in prep/ kernels):\n", total);
  for (const bench::ProfileLine& l : lines) {
    std::printf("    %-22s %5.1f %%\n", l.label.c_str(), total > 0 ? 100 * l.ms / total : 0.0);
  }
}

void chain_figures(PmEngine* handle, uint64_t patterns, uint32_t side) {
  pm::Engine& e = *pm::engine_from(handle);
  const auto data = synthetic(patterns, side);
  const uint32_t cols = static_cast<uint32_t>(patterns / kBatch);
  check(pm_set_patterns(handle, data.data(), data.size(), 0, static_cast<uint32_t>(kBatch), cols, side, side) == 0,
        "pm_set_patterns");
  configure(handle, R"({"clahe":false,"bandpass":false})");
  check(pm::prepare_static_background(e, pm::PatternVariant::Binned).ok(), "background");
  const uint64_t batches = patterns / kBatch;
  chain_pass(e, 1);  // pipelines built and buffers grown outside the clock
  copy_pass(e, 1, side);
  const double chain = chain_pass(e, batches);
  const double copy = copy_pass(e, batches, side);
  const double n = static_cast<double>(batches * kBatch);
  std::printf("%u x %u, %llu patterns in batches of %llu:\n", side, side, static_cast<unsigned long long>(n),
              static_cast<unsigned long long>(kBatch));
  std::printf("  chain %10.0f patterns/s   copy pass %10.0f patterns/s   chain / copy = 1/%.1f\n", n / chain,
              n / copy, chain / copy);
  configure(handle, R"({"clahe":true,"bandpass":true})");
  chain_pass(e, 1);
  pm_profile_report(handle, nullptr, 0);
  pm_profile(handle, 1);
  chain_pass(e, batches);
  pm_profile(handle, 0);
  print_shares(handle);
  configure(handle, R"({"clahe":false,"bandpass":false})");
  pm_close_scan(handle);
}

void write_up1(const std::string& path, const std::vector<uint8_t>& data, uint32_t rows, uint32_t cols, uint32_t side) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  check(f != nullptr, "creating the scan file");
  auto u32 = [&](uint32_t v) { std::fwrite(&v, 4, 1, f); };
  u32(3);
  u32(side);
  u32(side);
  u32(42);
  const uint8_t flag = 1, hex = 0;
  std::fwrite(&flag, 1, 1, f);
  u32(cols);
  u32(rows);
  std::fwrite(&hex, 1, 1, f);
  const double step = 1.0;
  std::fwrite(&step, 8, 1, f);
  std::fwrite(&step, 8, 1, f);
  check(std::fwrite(data.data(), 1, data.size(), f) == data.size(), "writing the scan file");
  std::fclose(f);
}

// Per-batch wall times of one run's parts, summed over its batches.
struct StepTimes {
  double prepare = 0;  // prepare_batch: fetch, bin, upload and recording
  double flush = 0;    // flush_commands before the read-ahead
  double fill = 0;     // fill_read_ahead of the next batch
  double fill_cpu = 0;  // the same, this thread's processor time
  double wait = 0;     // sync_gpu
  double total = 0;
};

StepTimes best_of(const StepTimes& a, const StepTimes& b) { return a.total <= b.total ? a : b; }

void print_parts(const char* name, const StepTimes& t, uint64_t batches) {
  const double ms = 1e3 / static_cast<double>(batches);
  std::printf("    %-10s prepare %6.2f  flush %5.2f  fill %6.2f (processor %5.2f)  wait %6.2f  = %6.2f ms a batch\n",
              name, t.prepare * ms, t.flush * ms, t.fill * ms, t.fill_cpu * ms, t.wait * ms, t.total * ms);
}

void read_ahead_figures(PmEngine* handle, uint64_t patterns, int rounds) {
  const uint32_t side = 240;
  pm::Engine& e = *pm::engine_from(handle);
  std::string dir = (std::filesystem::temp_directory_path() / "pm-prep-bench-XXXXXX").string();
  check(mkdtemp(dir.data()) != nullptr, "mkdtemp");
  const std::string path = dir + "/scan.up1";
  const uint64_t batches = patterns / kBatch;
  write_up1(path, synthetic(patterns, side), static_cast<uint32_t>(kBatch), static_cast<uint32_t>(batches), side);
  check(pm_open_scan(handle, path.data(), path.size()) == 0, "pm_open_scan");
  configure(handle, R"({"binning":2})");
  check(pm::prepare_static_background(e, pm::PatternVariant::Binned).ok(), "background");
  const uint8_t binned = 0;
  float tail[4];
  auto step = [&](uint64_t b, bool ahead, StepTimes& t) {
    const auto cells = batch_cells(b);
    auto t0 = Clock::now();
    check(pm::prepare_batch(e, cells.data(), kBatch, &binned, 1, true, false) == pm::ErrorCode::None, "prepare_batch");
    pm::schedule_readback(e.gpu, e.prep.variants[0].prepared.index, tail, 16);
    t.prepare += seconds_since(t0);
    if (ahead && b + 1 < batches) {
      t0 = Clock::now();
      pm::flush_commands(e.gpu);
      t.flush += seconds_since(t0);
      t0 = Clock::now();
      const double c0 = thread_seconds();
      const auto next = batch_cells(b + 1);
      pm::fill_read_ahead(e, next.data(), kBatch);
      t.fill_cpu += thread_seconds() - c0;
      t.fill += seconds_since(t0);
    }
    t0 = Clock::now();
    check(pm::sync_gpu(e.gpu) == pm::ErrorCode::None, "sync_gpu");
    t.wait += seconds_since(t0);
  };
  StepTimes warm;
  step(0, false, warm);

  // The host's reading and binning alone, the GPU idle.
  std::vector<float> out;
  double read = 1e300, bin = 1e300, fill = 1e300, fill_cpu = 1e300;
  {
    const uint64_t floats = kBatch * (side / 2) * (side / 2);
    out.resize(floats);
    for (int round = 0; round < 2; ++round) {
      double r = 0, s = 0;
      for (uint64_t b = 0; b < batches; ++b) {
        const auto cells = batch_cells(b);
        auto t0 = Clock::now();
        auto raw = pm::fetch_patterns(e, cells.data(), kBatch, 0);
        r += seconds_since(t0);
        check(raw.ok(), "fetch_patterns");
        t0 = Clock::now();
        check(pm::bin_patterns(raw.value().bytes, kBatch, side, side, 1, out.data(), floats, 2.0) ==
                  pm::ErrorCode::None,
              "bin_patterns");
        s += seconds_since(t0);
      }
      read = std::min(read, r);
      bin = std::min(bin, s);
      auto t0 = Clock::now();
      const double c0 = thread_seconds();
      for (uint64_t b = 0; b < batches; ++b) {
        const auto cells = batch_cells(b);
        pm::fill_read_ahead(e, cells.data(), kBatch);
      }
      fill_cpu = std::min(fill_cpu, thread_seconds() - c0);
      fill = std::min(fill, seconds_since(t0));
      pm::reset_read_ahead(e.read_ahead);
    }
  }

  // Each run in turn, `rounds` times, keeping the fastest: the machine is shared.
  StepTimes pre_read, inline_read, ahead;
  pre_read.total = inline_read.total = ahead.total = 1e300;
  for (int round = 0; round < rounds; ++round) {
    StepTimes t;
    for (uint64_t b = 0; b < batches; ++b) {
      const auto cells = batch_cells(b);
      pm::fill_read_ahead(e, cells.data(), kBatch);
      auto t0 = Clock::now();
      step(b, false, t);
      t.total += seconds_since(t0);
    }
    pre_read = best_of(pre_read, t);
    pm::reset_read_ahead(e.read_ahead);
    t = StepTimes{};
    auto t0 = Clock::now();
    for (uint64_t b = 0; b < batches; ++b) step(b, false, t);
    t.total = seconds_since(t0);
    inline_read = best_of(inline_read, t);
    t = StepTimes{};
    t0 = Clock::now();
    for (uint64_t b = 0; b < batches; ++b) step(b, true, t);
    t.total = seconds_since(t0);
    ahead = best_of(ahead, t);
    pm::reset_read_ahead(e.read_ahead);
  }
  // The same two steps paired batch by batch, in alternating order, each
  // from a filled read-ahead (the read-ahead step's own fill of the next
  // batch is timed, then replaced): both see the same load of a shared
  // machine, which the runs above, seconds apart, do not.
  double paired_pre = 0, paired_ahead = 0, round_lo = 1e300, round_hi = 0;
  for (int round = 0; round < rounds; ++round) {
    double pre = 0, with_ahead = 0;
    for (uint64_t b = 0; b < batches; ++b) {
      for (int k = 0; k < 2; ++k) {
        const bool ahead_step = (k == 0) == (b % 2 == 0);
        const auto cells = batch_cells(b);
        pm::fill_read_ahead(e, cells.data(), kBatch);
        StepTimes t;
        auto t0 = Clock::now();
        step(b, ahead_step, t);
        (ahead_step ? with_ahead : pre) += seconds_since(t0);
      }
    }
    pm::reset_read_ahead(e.read_ahead);
    paired_pre += pre;
    paired_ahead += with_ahead;
    round_lo = std::min(round_lo, with_ahead / pre);
    round_hi = std::max(round_hi, with_ahead / pre);
  }

  const double ms = 1e3 / static_cast<double>(batches);
  std::printf("read-ahead, EDAX up1 240 x 240 at binning 2, %llu batches of %llu:\n",
              static_cast<unsigned long long>(batches), static_cast<unsigned long long>(kBatch));
  std::printf("  host alone: read %.2f ms, bin %.2f ms, read-ahead fill %.2f ms (processor %.2f ms) a batch\n",
              read * ms, bin * ms, fill * ms, fill_cpu * ms);
  print_parts("pre-read", pre_read, batches);
  print_parts("inline", inline_read, batches);
  print_parts("read-ahead", ahead, batches);
  std::printf("  pre-read %.3f s   inline %.3f s   read-ahead %.3f s   read-ahead / pre-read = %.3f\n",
              pre_read.total, inline_read.total, ahead.total, ahead.total / pre_read.total);
  std::printf("  paired batch by batch, %d rounds: pre-read %.3f s   read-ahead %.3f s   read-ahead / pre-read = %.3f"
              " (rounds %.3f to %.3f)\n",
              rounds, paired_pre, paired_ahead, paired_ahead / paired_pre, round_lo, round_hi);
  pm_close_scan(handle);
  configure(handle, R"({"binning":1})");
  std::filesystem::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t patterns = 10240;
  if (argc > 1) patterns = std::strtoull(argv[1], nullptr, 10) / kBatch * kBatch;
  if (patterns < 2 * kBatch) patterns = 2 * kBatch;
  // "read-ahead" as the second argument runs only the read-ahead figures, in
  // five rounds instead of two.
  const bool only_read_ahead = argc > 2 && std::strcmp(argv[2], "read-ahead") == 0;
  PmEngine* handle = pm_create(PALLOMIR_WGPU_DIR);
  check(handle != nullptr, "pm_create");
  pm_profile(handle, 0);
  if (!only_read_ahead) {
    chain_figures(handle, patterns, 60);
    chain_figures(handle, patterns, 240);
  }
  read_ahead_figures(handle, patterns, only_read_ahead ? 5 : 2);
  pm_destroy(handle);
  return 0;
}
