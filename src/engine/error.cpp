/*
 * Looks an ErrorCode up in a table built from the enum's own macro list, so indices match;
 * out-of-range values give "?".
 */
#include "engine/error.h"

#include <array>

namespace pm {
namespace {

constexpr std::array kErrorNames = {
    std::string_view{},
#define PM_NAME_ENTRY(name) std::string_view{#name},
    PM_ERROR_CODES(PM_NAME_ENTRY)
#undef PM_NAME_ENTRY
};

}  // namespace

std::string_view error_name(ErrorCode code) {
  auto index = static_cast<size_t>(code);
  return index < kErrorNames.size() ? kErrorNames[index] : std::string_view{"?"};
}

}  // namespace pm
