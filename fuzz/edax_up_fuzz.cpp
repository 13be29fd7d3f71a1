// EDAX up1/up2 reader on arbitrary bytes, as up1 and as up2, with and without
// an imposed map shape.
#include "scan/edax_up.h"
#include "scan_fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  pm::fuzz::MemFile file(data, size);
  if (!file.ok()) return 0;
  for (int variant = 0; variant < 4; ++variant) {
    pm::Scan scan;
    if (!pm::fuzz::open_files(scan, {file.path()})) return 0;
    pm::ScanOpenOptions options;
    if (variant >= 2 && size >= 2) {
      options.map_rows = data[0] % 16;
      options.map_cols = data[1] % 16;
    }
    if (pm::read_edax_scan(scan, options, variant % 2 == 1) == pm::ErrorCode::None) {
      pm::fuzz::read_some(scan);
    }
  }
  return 0;
}
