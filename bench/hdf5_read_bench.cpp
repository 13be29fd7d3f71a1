// Reads every pattern of two 2 GiB h5ebsd-style files (chunked with gzip
// level 4, and chunked uncompressed) through the library's HDF5 scan reader
// and through h5py, in the same run, and prints the times and their ratios.
//
// usage: hdf5_read_bench [work-dir] [MiB per file]
// The files are written once (by h5py) into work-dir and reused.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "io/cached_file.h"
#include "scan/hdf5_scan.h"

using namespace pm;

namespace {

constexpr uint32_t kSide = 256;         // patterns of 256 x 256 uint8
constexpr uint64_t kBatch = 512;        // cells per read, as an indexing batch

// Writes under a .part name and renames at the end, so an interrupted run leaves nothing at the
// final path that main would take for a finished file. The fixed seed makes the data repeatable. A
// chunk holds 8 patterns, so a batch of 512 covers 64 whole chunks.
const char* kWriter = R"(
import sys, os, h5py, numpy as np
path, n, side, compression = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
rng = np.random.default_rng(7)
y, x = np.mgrid[0:side, 0:side]
base = (96 + 60 * np.sin(x / 23.0) * np.cos(y / 31.0)).astype(np.int16)
with h5py.File(path + ".part", "w") as f:
    g = f.create_group("Scan 1/EBSD")
    h = g.create_group("Header")
    h["n_rows"] = [1]; h["n_columns"] = [n]
    d = g.create_group("Data").create_dataset(
        "patterns", shape=(n, side, side), dtype="u1", chunks=(8, side, side),
        compression="gzip" if compression == "gzip" else None,
        compression_opts=4 if compression == "gzip" else None)
    block = 1024
    for i in range(0, n, block):
        m = min(block, n - i)
        noise = rng.integers(-12, 13, size=(m, side, side), dtype=np.int16)
        d[i:i + m] = np.clip(base + noise + (i % 17), 0, 255).astype(np.uint8)
os.replace(path + ".part", path)
)";

// The timer starts after the imports, so interpreter start-up is not charged to h5py, but opening
// the file is. The slice loads the whole batch before one pixel of it is picked for the checksum.
const char* kReader = R"(
import sys, time, h5py
path, batch = sys.argv[1], int(sys.argv[2])
t = time.perf_counter()
total = 0
with h5py.File(path, "r") as f:
    d = f["Scan 1/EBSD/Data/patterns"]
    for i in range(0, d.shape[0], batch):
        total += int(d[i:i + batch][0, 0, 0])
print(time.perf_counter() - t, total)
)";

bool exists(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0;
}

std::string write_script(const std::string& dir, const char* name, const char* text) {
  std::string path = dir + "/" + name;
  // The temporary stream closes at the end of this statement, so the script is on disk before
  // Python is started on it.
  std::ofstream(path) << text;
  return path;
}

// Times opening, header parsing and all batches, the same span as the Python reader. Returns -1 on
// any failure, in which case checksum may be unset or partial.
double engine_seconds(const std::string& path, uint64_t& checksum) {
  auto t0 = std::chrono::steady_clock::now();
  Scan scan;
  auto file = open_cached(path);
  if (!file.ok()) return -1;
  scan.files.push_back(file.take());
  if (read_hdf5_scan(scan, {}) != ErrorCode::None) return -1;
  auto& patterns = *std::get<Hdf5PatternData>(scan.layout).patterns;
  uint64_t n = uint64_t{scan.header.rows} * scan.header.cols;
  uint64_t pb = pattern_bytes(scan.header);
  std::vector<uint64_t> cells(kBatch);
  std::vector<uint8_t> out(kBatch * pb);
  checksum = 0;
  for (uint64_t first = 0; first < n; first += kBatch) {
    // The last batch may be short, and only m cells are then requested; the default 32768 patterns
    // make exactly 64 full batches.
    uint64_t m = std::min(kBatch, n - first);
    for (uint64_t i = 0; i < m; ++i) cells[i] = first + i;
    if (patterns.read_row_list(cells.data(), m, out.data(), m * pb) != ErrorCode::None) return -1;
    // The first pixel of the batch's first pattern, the same byte the Python reader adds, so the
    // two sums can be compared.
    checksum += out[0];
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double h5py_seconds(const std::string& reader, const std::string& path, uint64_t& checksum) {
  std::string cmd = std::string(PALLOMIR_PYTHON) + " '" + reader + "' '" + path + "' " +
                    std::to_string(kBatch);
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  double s = -1;
  unsigned long long sum = 0;
  // A script that fails prints no result line, so fewer than two fields are parsed and the time
  // becomes -1.
  if (fscanf(p, "%lf %llu", &s, &sum) != 2) s = -1;
  pclose(p);
  checksum = sum;
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = argc > 1 ? argv[1] : "/tmp/pallomir_hdf5_bench";
  uint64_t mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 2048;
  mkdir(dir.c_str(), 0755);
  // A pattern takes 65536 bytes, so each MiB holds 16 of them and the default 2048 MiB gives
  // 32768.
  uint64_t n = mib * (1ull << 20) / (uint64_t{kSide} * kSide);
  std::string writer = write_script(dir, "write_patterns.py", kWriter);
  std::string reader = write_script(dir, "read_patterns.py", kReader);

  std::printf("hdf5_read_bench: %llu patterns of %u x %u uint8 (%llu MiB) per file, batches of %llu\n",
              static_cast<unsigned long long>(n), kSide, kSide, static_cast<unsigned long long>(mib),
              static_cast<unsigned long long>(kBatch));
  for (const char* kind : {"gzip", "plain"}) {
    // The pattern count is part of the name, so a run with another size writes its own file
    // instead of reusing this one.
    std::string path = dir + "/patterns_" + kind + "_" + std::to_string(n) + ".h5";
    if (!exists(path)) {
      std::string cmd = std::string(PALLOMIR_PYTHON) + " '" + writer + "' '" + path + "' " +
                        std::to_string(n) + " " + std::to_string(kSide) + " " + kind;
      if (std::system(cmd.c_str()) != 0) {
        std::printf("%s: writing failed\n", kind);
        return 1;
      }
    }
    // Each reader twice, alternating; the better time of each counts.
    double best_engine = 1e30, best_h5py = 1e30;
    uint64_t sum_engine = 0, sum_h5py = 0;
    for (int round = 0; round < 2; ++round) {
      double e = engine_seconds(path, sum_engine);
      double h = h5py_seconds(reader, path, sum_h5py);
      // Both readers report failure as a negative time, which must be caught here or it would win
      // the minimum below.
      if (e < 0 || h < 0) {
        std::printf("%s: reading failed\n", kind);
        return 1;
      }
      best_engine = std::min(best_engine, e);
      best_h5py = std::min(best_h5py, h);
    }
    // Counts uncompressed pixels, so the gzip rates are for decoded data, not for bytes read from
    // disk.
    double gib = static_cast<double>(n) * kSide * kSide / (1ull << 30);
    // A ratio above 1 means the engine was faster. The sums compared are those of the last round,
    // as each round overwrites them.
    std::printf("%-5s engine %.3f s (%.2f GiB/s)  h5py %.3f s (%.2f GiB/s)  h5py/engine %.2f  %s\n",
                kind, best_engine, gib / best_engine, best_h5py, gib / best_h5py,
                best_h5py / best_engine, sum_engine == sum_h5py ? "same data" : "DATA DIFFER");
  }
  return 0;
}
