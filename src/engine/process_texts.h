// The two texts shared by every engine of the process: why the last
// pm_create failed, and the detail of the last unsupported HDF5 feature met
// while a scan was opened. Writes and copies are guarded by one lock so that
// engines driven from different threads do not tear them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pm {

inline constexpr size_t kCreationTextCapacity = 512;

void set_creation_error(std::string_view text);
void clear_creation_error();
size_t copy_creation_error(char* buf, size_t cap);

void set_unsupported_detail(std::string_view detail);
void clear_unsupported_detail();
// A copy of the current detail ("" when none is published).
std::string unsupported_detail();

}  // namespace pm
