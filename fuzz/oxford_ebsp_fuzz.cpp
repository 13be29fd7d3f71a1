// Oxford ebsp reader on arbitrary bytes, with and without an imposed map shape.
#include "scan/oxford_ebsp.h"
#include "scan_fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  pm::fuzz::MemFile file(data, size);
  if (!file.ok()) return 0;
  for (int variant = 0; variant < 2; ++variant) {
    pm::Scan scan;
    if (!pm::fuzz::open_files(scan, {file.path()})) return 0;
    pm::ScanOpenOptions options;
    if (variant == 1 && size >= 2) {
      options.map_rows = data[size - 1] % 16;
      options.map_cols = data[size - 2] % 16;
    }
    if (pm::read_oxford_ebsp(scan, options) == pm::ErrorCode::None) pm::fuzz::read_some(scan);
  }
  return 0;
}
