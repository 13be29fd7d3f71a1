#include <cstring>

#include "engine/engine.h"
#include "engine/process_texts.h"

namespace pm {
namespace {

bool append(char* out, size_t& len, size_t cap, std::string_view part) {
  if (len + part.size() > cap) return false;
  std::memcpy(out + len, part.data(), part.size());
  len += part.size();
  return true;
}

}  // namespace

void record_error(Engine& engine, std::string_view operation, ErrorCode error) {
  char* out = engine.error_text;
  size_t len = 0;
  bool fits = append(out, len, kErrorTextCapacity, operation);
  // The detail is published only by pm_open_scan and belongs to its failure:
  // another operation failing with UnsupportedHdf5 (a master file read by
  // pm_add_phase) records the plain form, never a detail an earlier scan left.
  std::string detail = error == ErrorCode::UnsupportedHdf5 && operation == "open_scan"
                           ? unsupported_detail()
                           : std::string{};
  if (!detail.empty()) {
    fits = fits &&
           append(out, len, kErrorTextCapacity,
                  ": this HDF5 file uses a feature the reader does not cover: ") &&
           append(out, len, kErrorTextCapacity, detail);
  } else {
    fits = fits && append(out, len, kErrorTextCapacity, ": ") &&
           append(out, len, kErrorTextCapacity, error_name(error));
  }
  engine.error_len = fits ? len : 0;
}

}  // namespace pm
