/* A small host: creates an engine and prints what it runs on.
 * Usage: quickstart [directory of libwgpu_native.so] */
#include <stdio.h>

#include "pallomir.h"

#ifndef PALLOMIR_WGPU_DIR
#define PALLOMIR_WGPU_DIR ""
#endif

int main(int argc, char** argv) {
  const char* wgpu = argc > 1 ? argv[1] : PALLOMIR_WGPU_DIR;
  char text[1024];

  printf("pallomir %s\n", pm_version());
  PmEngine* engine = pm_create(wgpu);
  if (engine == NULL) {
    uint64_t n = pm_create_error(text, sizeof text);
    fprintf(stderr, "pm_create failed: %.*s\n", (int)n, text);
    return 1;
  }
  uint64_t n = pm_adapter(engine, text, sizeof text);
  printf("adapter: %.*s\n", (int)n, text);

  pm_destroy(engine);
  return 0;
}
