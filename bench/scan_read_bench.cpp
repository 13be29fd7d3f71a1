// Raw pattern reading from the page cache against a plain sequential pread.
//
// For each of the EDAX up1, Oxford ebsp and NORDIF formats, writes a scan of
// at least 1 GiB of patterns into a temporary folder, opens it as the engine
// does, warms the page cache, then reads every pattern in batches of
// neighbouring cells through read_scan_patterns and, in the same run, reads
// the file's bytes sequentially with pread in blocks of the batch size.
// Prints the throughput of both and their ratio (best of three passes each).
//
// Usage: scan_read_bench [pattern side [batch cells (default 256)]]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "scan/open_scan.h"
#include "scan/raw_patterns.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint64_t kTargetBytes = uint64_t{1} << 30;

struct Shape {
  uint32_t side;
  uint64_t pb;
  uint32_t rows, cols;
  uint64_t patterns() const { return uint64_t{rows} * cols; }
};

// Writes the file in 8 MiB pieces; each pattern's bytes come from fill.
class Writer {
 public:
  explicit Writer(const std::string& path) : out_(std::fopen(path.c_str(), "wb")) {
    if (out_ == nullptr) {
      std::perror(path.c_str());
      std::exit(1);
    }
  }
  ~Writer() { std::fclose(out_); }
  void bytes(const void* p, size_t n) {
    if (std::fwrite(p, 1, n, out_) != n) {
      std::perror("write");
      std::exit(1);
    }
  }
  Writer& u32(uint32_t v) { bytes(&v, 4); return *this; }
  Writer& u64(uint64_t v) { bytes(&v, 8); return *this; }
  Writer& f64(double v) { bytes(&v, 8); return *this; }
  Writer& u8(uint8_t v) { bytes(&v, 1); return *this; }

 private:
  std::FILE* out_;
};

std::vector<uint8_t> pattern_bytes_for(uint64_t k, uint64_t pb) {
  std::vector<uint8_t> p(pb);
  for (uint64_t j = 0; j < pb; ++j) p[j] = static_cast<uint8_t>(k * 31 + j);
  return p;
}

// Pattern data shared by every pattern except its first byte, so writing is fast.
void write_patterns(Writer& w, uint64_t k, std::vector<uint8_t>& buf) {
  buf[0] = static_cast<uint8_t>(k);
  w.bytes(buf.data(), buf.size());
}

void write_edax(const std::string& path, const Shape& s) {
  Writer w(path);
  w.u32(3).u32(s.side).u32(s.side).u32(42);
  w.u8(1).u32(s.cols).u32(s.rows).u8(0).f64(1.0).f64(1.0);
  auto buf = pattern_bytes_for(0, s.pb);
  for (uint64_t k = 0; k < s.patterns(); ++k) write_patterns(w, k, buf);
}

void write_nordif(const std::string& path, const std::string& settings, const Shape& s) {
  {
    Writer w(path);
    auto buf = pattern_bytes_for(0, s.pb);
    for (uint64_t k = 0; k < s.patterns(); ++k) write_patterns(w, k, buf);
  }
  std::string text = "[Acquisition settings]\r\nResolution\t" + std::to_string(s.side) + "x" +
                     std::to_string(s.side) + "\tpx\r\n[Area]\r\nNumber of samples\t" +
                     std::to_string(s.rows) + "x" + std::to_string(s.cols) + "\t#\r\n";
  Writer t(settings);
  t.bytes(text.data(), text.size());
}

void write_ebsp(const std::string& path, const Shape& s) {
  Writer w(path);
  const uint64_t n = s.patterns();
  const uint64_t rec = 16 + s.pb + 18;
  w.u64(static_cast<uint64_t>(int64_t{-2}));
  for (uint64_t k = 0; k < n; ++k) w.u64(8 + 8 * n + k * rec);
  auto buf = pattern_bytes_for(0, s.pb);
  for (uint64_t k = 0; k < n; ++k) {
    w.u32(0).u32(s.side).u32(s.side).u32(static_cast<uint32_t>(s.pb));
    write_patterns(w, k, buf);
    w.u8(1).f64(double(k % s.cols)).u8(1).f64(double(k / s.cols));
  }
}

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// One pass of every pattern in batches of neighbouring cells.
double engine_pass(pm::Scan& scan, uint64_t batch, std::vector<uint8_t>& out) {
  const uint64_t n = uint64_t{scan.header.rows} * scan.header.cols;
  const uint64_t pb = pm::pattern_bytes(scan.header);
  std::vector<uint64_t> cells(batch);
  auto t0 = Clock::now();
  for (uint64_t first = 0; first < n; first += batch) {
    uint64_t count = std::min(batch, n - first);
    for (uint64_t i = 0; i < count; ++i) cells[i] = first + i;
    pm::ErrorCode err = pm::read_scan_patterns(scan, cells.data(), count, out.data(), count * pb);
    if (err != pm::ErrorCode::None) {
      std::fprintf(stderr, "read failed: %s\n", std::string(pm::error_name(err)).c_str());
      std::exit(1);
    }
  }
  return seconds_since(t0);
}

// One pass of the same number of bytes, read front to back in blocks.
double pread_pass(const std::string& path, uint64_t offset, uint64_t bytes, uint64_t block,
                  std::vector<uint8_t>& out) {
  int fd = ::open(path.c_str(), O_RDONLY);
  auto t0 = Clock::now();
  for (uint64_t done = 0; done < bytes;) {
    uint64_t want = std::min(block, bytes - done);
    ssize_t got = ::pread(fd, out.data(), want, static_cast<off_t>(offset + done));
    if (got <= 0) {
      std::perror("pread");
      std::exit(1);
    }
    done += static_cast<uint64_t>(got);
  }
  double s = seconds_since(t0);
  ::close(fd);
  return s;
}

void bench(const char* name, const std::vector<std::string>& paths, const Shape& s,
           uint64_t data_offset, uint64_t batch) {
  std::vector<std::string_view> views(paths.begin(), paths.end());
  auto built = pm::build_scan(views, {});
  if (!built.ok()) {
    std::fprintf(stderr, "%s: open failed: %s\n", name,
                 std::string(pm::error_name(built.error())).c_str());
    std::exit(1);
  }
  pm::Scan& scan = *built.value();
  const uint64_t bytes = s.patterns() * s.pb;
  std::vector<uint8_t> out(batch * s.pb);

  // The page cache is warm after the writes; one pass of each makes sure.
  engine_pass(scan, batch, out);
  pread_pass(paths[0], data_offset, bytes, batch * s.pb, out);
  double best_engine = 1e30, best_plain = 1e30;
  for (int pass = 0; pass < 3; ++pass) {
    best_engine = std::min(best_engine, engine_pass(scan, batch, out));
    best_plain = std::min(best_plain, pread_pass(paths[0], data_offset, bytes, batch * s.pb, out));
  }
  const double gib = double(bytes) / double(uint64_t{1} << 30);
  std::printf("%-12s %6.2f GiB  engine %6.2f GiB/s  pread %6.2f GiB/s  ratio %.3f\n", name, gib,
              gib / best_engine, gib / best_plain, best_plain / best_engine);
  std::fflush(stdout);
}

// Writes, reads and removes the three scans for one pattern size.
int run(uint32_t side, uint64_t batch) {
  Shape s{};
  s.side = side;
  s.pb = uint64_t{s.side} * s.side;
  uint64_t n = (kTargetBytes + s.pb - 1) / s.pb;
  s.cols = 256;
  s.rows = static_cast<uint32_t>((n + s.cols - 1) / s.cols);

  char tmpl[] = "/tmp/pm-scan-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string dir = tmpl;
  std::printf("patterns of %u x %u 8-bit pixels, %u x %u map, batches of %llu cells\n", s.side,
              s.side, s.rows, s.cols, static_cast<unsigned long long>(batch));
  {
    std::string p = dir + "/scan.up1";
    write_edax(p, s);
    bench("EDAX up1", {p}, s, 42, batch);
    std::filesystem::remove(p);
  }
  {
    std::string p = dir + "/scan.ebsp";
    write_ebsp(p, s);
    // The plain read takes as many bytes as the patterns hold, from the
    // first record on.
    bench("Oxford ebsp", {p}, s, 8 + 8 * s.patterns(), batch);
    std::filesystem::remove(p);
  }
  {
    std::string p = dir + "/Pattern.dat", t = dir + "/Setting.txt";
    write_nordif(p, t, s);
    bench("NORDIF", {p, t}, s, 0, batch);
  }
  std::filesystem::remove_all(dir);
  return 0;
}

}  // namespace

// Without arguments: 256 × 256 patterns in batches of 256, then 60 × 60
// patterns in batches of 1024.
int main(int argc, char** argv) {
  if (argc > 1) {
    uint32_t side = static_cast<uint32_t>(std::atoi(argv[1]));
    uint64_t batch = argc > 2 ? static_cast<uint64_t>(std::atoll(argv[2])) : 256;
    if (side == 0 || batch == 0) {
      std::fprintf(stderr, "usage: scan_read_bench [pattern side] [batch cells]\n");
      return 2;
    }
    return run(side, batch);
  }
  if (int rc = run(256, 256)) return rc;
  return run(60, 1024);
}
