// Exports of the results family.
#include <cstring>
#include <new>

#include "engine/engine.h"
#include "pallomir.h"
#include "results/result_text.h"

using namespace pm;

extern "C" {

// ---- result texts ----

PM_API int64_t pm_export(PmEngine* handle, uint32_t kind, char* out, uint64_t cap) {
  Engine& engine = *engine_from(handle);
  Result<ResultText> built = write_result_text(engine, kind);
  if (!built.ok()) {
    record_error(engine, "export", built.error());
    return -1;
  }
  const ResultText& text = built.value();
  if (out != nullptr && cap >= text.length) std::memcpy(out, text.bytes.get(), text.length);
  return static_cast<int64_t>(text.length);
}

}  // extern "C"
