/*
 * Builds the scan description for a pattern file read as bare 8-bit samples from its first byte.
 * The shape comes from a tab-separated settings text, if there is one, and then from the caller's
 * options, which win. A setting that does not parse leaves its field alone, so the checks at the
 * end, which run after both sources, decide whether the shape is usable.
 */
#include "scan/nordif.h"

#include <charconv>
#include <cmath>
#include <new>
#include <stdexcept>
#include <string>

#include "scan/checked_size.h"

namespace pm {
namespace {

// Bounds the buffer for the settings text; anything beyond it in a longer file is not read.
constexpr uint64_t kMaxSettingsBytes = 1048576;

// The result is a view into s, so it lives no longer than that text. A string made only of chars
// gives an empty view.
std::string_view trim(std::string_view s, std::string_view chars) {
  size_t b = s.find_first_not_of(chars);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(chars);
  return s.substr(b, e - b + 1);
}

// A whole decimal integer: optional '+', digits with '_' allowed between
// them, and '-' only in front of a zero.
std::optional<uint32_t> parse_u32(std::string_view s) {
  // Examples: "1_000" gives 1000 and "-0" gives 0, while "-5", "_5" and "5_" give nothing.
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s.front() == '_' || s.back() == '_') return std::nullopt;
  uint64_t value = 0;
  for (char c : s) {
    if (c == '_') continue;
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    // Tested after each digit, so the 64-bit value stays far from wrapping however long the text
    // is.
    if (value > UINT32_MAX) return std::nullopt;
  }
  if (negative && value != 0) return std::nullopt;
  return static_cast<uint32_t>(value);
}

// A whole decimal floating-point number; anything after it fails, and so do
// the words "inf", "infinity" and "nan", which state no number.
std::optional<double> parse_decimal(std::string_view s) {
  // std::from_chars takes no leading '+', so it is removed here. A second sign is refused, or
  // "+-5" would pass as -5.
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // The number must use up the whole text: "20.5" passes, "20.5 kV" does not.
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::pair<uint32_t, uint32_t>> parse_wxh(std::string_view text) {
  // Splits at the first 'x', so "60x80" gives 60 and 80, and "60x80x2" fails because 'x' is not a
  // digit.
  size_t x = text.find('x');
  if (x == std::string_view::npos) return std::nullopt;
  auto a = parse_u32(trim(text.substr(0, x), " "));
  auto b = parse_u32(trim(text.substr(x + 1), " "));
  if (!a || !b) return std::nullopt;
  return std::pair{*a, *b};
}

void parse_nordif_settings(std::string_view text, ScanHeader& header) {
  std::string_view section;
  size_t pos = 0;
  while (pos < text.size()) {
    // Either character ends a line, so "\r\n" yields an extra empty line, which is skipped below.
    size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (line.empty()) continue;
    if (line[0] == '[') {
      section = trim(line, " \t[]");
      continue;
    }
    size_t tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    std::string_view key = line.substr(0, tab);
    std::string_view rest = line.substr(tab + 1);
    // Only the text up to the next tab is the value, so a further column, such as a unit, does not
    // spoil the number.
    std::string_view value = trim(rest.substr(0, rest.find('\t')), " ");

    auto set_number = [&](double& field) {
      if (auto d = parse_decimal(value)) field = *d;
    };
    if (section == "Microscope") {
      if (key == "Accelerating voltage") set_number(header.voltage);
      if (key == "Tilt angle") set_number(header.sample_tilt);
    } else if (section == "Detector angles") {
      if (key == "Elevation") set_number(header.camera_elevation);
    } else if (section == "Acquisition settings") {
      if (key == "Resolution") {
        if (auto wh = parse_wxh(value)) {
          // The first number is the width here, but the row count under "Number of samples" below.
          header.width = wh->first;
          header.height = wh->second;
        }
      }
    } else if (section == "Area") {
      if (key == "Number of samples") {
        if (auto rc = parse_wxh(value)) {
          header.rows = rc->first;
          header.cols = rc->second;
        }
      } else if (key == "Step size") {
        // One step is stated, and it serves both directions.
        if (auto d = parse_decimal(value)) header.step_x = header.step_y = *d;
      }
    }
  }
}

ErrorCode read_nordif_settings(Scan& scan, const ScanOpenOptions& options) {
  ScanHeader& header = scan.header;
  header.pixel_type = PixelType::U8;
  scan.format = ScanFormat::Nordif;
  scan.layout = FixedRecords{0};

  if (scan.files.size() >= 2) {
    CachedFile& settings = scan.files[1];
    uint64_t n = settings.size < kMaxSettingsBytes ? settings.size : kMaxSettingsBytes;
    std::string text;
    try {
      text.resize(n);
    } catch (const std::bad_alloc&) {
      return ErrorCode::OutOfMemory;
    }
    PM_TRY(read_cached(settings, 0, text.data(), n));
    parse_nordif_settings(text, header);
  }

  // Each pair of options replaces the settings only when both its numbers are given.
  if (options.map_rows != 0 && options.map_cols != 0) {
    header.rows = options.map_rows;
    header.cols = options.map_cols;
  }
  if (options.pattern_height != 0 && options.pattern_width != 0) {
    header.height = options.pattern_height;
    header.width = options.pattern_width;
  }
  if (header.rows == 0 || header.height == 0) return ErrorCode::ScanShapeUnknown;
  // One byte per sample makes this product the bytes needed: 60 × 60 patterns on a 100 × 150 map
  // need 54,000,000. A longer file is accepted.
  auto needed = checked_mul(header.height, header.width, header.rows, header.cols);
  if (!needed || *needed > scan.files[0].size) return ErrorCode::ScanShapeMismatch;
  return ErrorCode::None;
}

}  // namespace pm
