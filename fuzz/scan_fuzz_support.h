// Shared by the scan reader fuzz targets: the input as an open file, and a
// read of some of the patterns of whatever scan the reader built.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "io/cached_file.h"
#include "scan/raw_patterns.h"
#include "scan/scan.h"

namespace pm::fuzz {

// An anonymous in-memory file holding bytes; closed on destruction.
class MemFile {
 public:
  MemFile(const uint8_t* data, size_t size) {
    fd_ = memfd_create("scan", MFD_CLOEXEC);
    size_t done = 0;
    while (fd_ >= 0 && done < size) {
      ssize_t n = ::write(fd_, data + done, size - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
  }
  ~MemFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  std::string path() const { return "/proc/self/fd/" + std::to_string(fd_); }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// A scan whose first files are the given paths, opened as scan opening does.
inline bool open_files(Scan& scan, const std::vector<std::string>& paths) {
  for (const std::string& p : paths) {
    auto f = open_cached(p);
    if (!f.ok()) return false;
    scan.files.push_back(f.take());
  }
  return true;
}

// Reads the first, a middle and the last cell together, then every cell in
// small batches, checking the reader's own rules hold.
inline void read_some(Scan& scan) {
  const ScanHeader& h = scan.header;
  uint64_t cells = uint64_t{h.rows} * h.cols;
  uint64_t pb = pattern_bytes(h);
  if (cells == 0 || pb == 0 || pb > (uint64_t{1} << 26)) return;
  std::vector<uint64_t> list = {0};
  if (cells > 2) list.push_back(cells / 2);
  if (cells > 1) list.push_back(cells - 1);
  std::vector<uint8_t> out(list.size() * pb);
  ErrorCode err = read_scan_patterns(scan, list.data(), list.size(), out.data(), out.size());
  if (err != ErrorCode::None && err != ErrorCode::EndOfFile && err != ErrorCode::ReadFailed) {
    std::fprintf(stderr, "unexpected %d\n", static_cast<int>(err));
    __builtin_trap();
  }
  // Out-of-range and repeated cells are refused before reading.
  uint64_t repeated[2] = {cells - 1, cells - 1};
  std::vector<uint8_t> two(2 * pb);
  if (read_scan_patterns(scan, repeated, 2, two.data(), two.size()) !=
      ErrorCode::CellsNotAscending) {
    __builtin_trap();
  }
  if (read_scan_patterns(scan, &cells, 1, two.data(), pb) != ErrorCode::OutOfRange) {
    __builtin_trap();
  }
  uint64_t batch_cells = cells < 64 ? cells : 64;
  std::vector<uint64_t> batch(batch_cells);
  for (uint64_t i = 0; i < batch_cells; ++i) batch[i] = i;
  std::vector<uint8_t> big(batch_cells * pb);
  (void)read_scan_patterns(scan, batch.data(), batch.size(), big.data(), big.size());
}

}  // namespace pm::fuzz
