// NORDIF settings text on arbitrary bytes, against a pattern file of nine
// 60 × 60 patterns; also the "<a>x<b>" parser on the input itself.
#include "scan/nordif.h"
#include "scan_fuzz_support.h"

#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)pm::parse_wxh(text.substr(0, 64));

  static const std::vector<uint8_t> patterns(9 * 60 * 60, 0x55);
  pm::fuzz::MemFile pattern_file(patterns.data(), patterns.size());
  pm::fuzz::MemFile settings(data, size);
  if (!pattern_file.ok() || !settings.ok()) return 0;
  pm::Scan scan;
  if (!pm::fuzz::open_files(scan, {pattern_file.path(), settings.path()})) return 0;
  if (pm::read_nordif_settings(scan, {}) == pm::ErrorCode::None) pm::fuzz::read_some(scan);
  return 0;
}
