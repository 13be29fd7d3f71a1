// Feeds arbitrary bytes to the HDF5 reader as a file: superblock, groups,
// dataset headers, row reads of small datasets, values and the scan opener.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <deque>
#include <string>
#include <variant>
#include <vector>

#include "io/hdf5.h"
#include "scan/hdf5_scan.h"

using namespace pm;

namespace {

constexpr size_t kMaxObjects = 64;
// Bounds the buffers sized from file contents, so that a huge declared row cannot exhaust memory.
constexpr uint64_t kMaxReadBytes = 1 << 20;

// Reads one dataset by several routes. Read results are ignored, because damaged input may fail
// anywhere; only the header and row size must be good to go on.
void exercise_dataset(Hdf5File& h5, uint64_t object) {
  Hdf5Dataset ds;
  if (hdf5_read_dataset_header(h5, object, ds) != ErrorCode::None) return;
  double values[64];
  (void)hdf5_read_f64(h5, ds, values, 64);
  std::string text;
  (void)hdf5_read_string(h5, object, text);
  auto rb = hdf5_row_bytes(ds);
  // A scalar has no first dimension, so dims[0] may be used only after this test.
  if (!rb.ok() || ds.rank == 0) return;
  uint64_t rows = std::min<uint64_t>(ds.dims[0], 16);
  // With at most 16 rows, a row limit of 65536 bytes keeps the buffer within 1 MiB.
  if (rb.value() == 0 || rb.value() > kMaxReadBytes / 16) return;
  std::vector<uint8_t> out(rows * rb.value());
  (void)hdf5_read_rows(h5, ds, 0, rows, out.data(), out.size());
  if (ds.dims[0] >= 3) {
    // Rows 0 and 2 leave a gap, so the list read is not one contiguous run. Three or more rows
    // mean the buffer already has space for these two.
    uint64_t list[] = {0, 2};
    (void)hdf5_read_row_list(h5, ds, list, 2, out.data(), 2 * rb.value());
  }
}

// Walks the groups breadth first, a bounded number of objects.
void walk(Hdf5File& h5) {
  std::deque<uint64_t> queue{h5.root};
  size_t visited = 0;
  // Visited objects are not remembered, so links that form a cycle would requeue them forever; the
  // count of 64 ends the walk.
  while (!queue.empty() && visited++ < kMaxObjects) {
    uint64_t object = queue.front();
    queue.pop_front();
    auto group = hdf5_is_group(h5, object);
    if (!group.ok()) continue;
    if (!group.value()) {
      exercise_dataset(h5, object);
      continue;
    }
    std::vector<std::string> names;
    if (hdf5_list_children(h5, object, names) != ErrorCode::None) continue;
    for (const std::string& name : names) {
      (void)hdf5_scalar_at(h5, object, name);
      auto child = hdf5_find_link(h5, object, name);
      // A lookup can succeed and still yield kHdf5Undefined, which is no object to visit.
      if (child.ok() && child.value() != kHdf5Undefined) queue.push_back(child.value());
    }
  }
}

// Reads the first and last rows of an opened scan's pattern dataset when small.
void read_scan_rows(Scan& scan) {
  auto* data = std::get_if<Hdf5PatternData>(&scan.layout);
  if (!data || !data->patterns) return;
  // The cast relies on the scan having come from read_hdf5_scan, as it does at the only call.
  auto* patterns = static_cast<Hdf5ScanPatterns*>(data->patterns.get());
  auto rb = hdf5_row_bytes(patterns->ds);
  if (!rb.ok() || rb.value() == 0 || rb.value() > kMaxReadBytes || patterns->ds.dims[0] == 0) return;
  std::vector<uint8_t> out(2 * rb.value());
  uint64_t last = patterns->ds.dims[0] - 1;
  (void)patterns->read_rows(0, 1, out.data(), rb.value());
  // With a single row, first and last would be the same; this keeps the list ascending and free of
  // repeats.
  if (last > 0) {
    uint64_t list[] = {0, last};
    (void)patterns->read_row_list(list, 2, out.data(), out.size());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fd = memfd_create("hdf5_fuzz", 0);
  if (fd < 0) return 0;
  size_t done = 0;
  // write may take only part of the data, so it repeats. On an error the shorter file is still
  // tried.
  while (done < size) {
    ssize_t n = write(fd, data + done, size - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  // The path leads through the descriptor, so fd has to stay open until both opens below are done.
  std::string path = "/proc/self/fd/" + std::to_string(fd);
  auto file = open_cached(path);
  if (file.ok()) {
    CachedFile cf = file.take();
    Hdf5File h5;
    if (hdf5_open(cf, h5) == ErrorCode::None) walk(h5);
    close_cached(cf);

    Scan scan;
    // The first handle is closed by now, so the scan reader gets its own, which is moved into the
    // scan.
    auto again = open_cached(path);
    if (again.ok()) {
      scan.files.push_back(again.take());
      if (read_hdf5_scan(scan, {}) == ErrorCode::None) read_scan_rows(scan);
    }
  }
  close(fd);
  return 0;
}
