// Arbitrary bytes as a settings object: the record either takes the whole
// change or keeps every bit, always satisfies its ranges, and what it writes
// reads back to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/settings.h"
#include "engine/settings_json.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  // Start from a record that differs from the defaults, so that "unchanged"
  // and "reset to defaults" cannot be confused.
  pm::Settings settings;
  check(pm::apply_settings_json(settings, R"({"batch":100,"bp_coarse":20,"method":"pca","pc_span":"nan"})") ==
        pm::ErrorCode::None);
  const pm::Settings before = settings;

  pm::ErrorCode err = pm::apply_settings_json(settings, text);
  if (err != pm::ErrorCode::None) {
    check(pm::settings_identical(settings, before));
    return 0;
  }
  check(pm::check_settings(settings) == pm::ErrorCode::None);

  pm::Result<std::string> written = pm::settings_to_json(settings);
  check(written.ok());
  pm::Settings back;
  check(pm::apply_settings_json(back, written.value()) == pm::ErrorCode::None);
  pm::Result<std::string> again = pm::settings_to_json(back);
  check(again.ok() && again.value() == written.value());
  return 0;
}
