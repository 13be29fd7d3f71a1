/* A small host: creates an engine, prints what it runs on and its settings,
 * loads the master patterns named, and opens the scan named (or, with none,
 * synthesises the default toy scan from the masters, or without masters
 * installs a small pattern set made here) and describes it.
 * Usage: quickstart [--wgpu=DIR] [--calibrate] [--master=FILE ...] [scan file [second file ...]]
 * With --calibrate and a phase, the pattern centre is searched on the
 * opened scan and printed before and after with the search's scores.
 * Each master (an EMsoft HDF5 master file or an .npz archive) becomes a phase.
 * DIR holds libwgpu_native.so; the scan files are passed to pm_open_scan as
 * newline-separated paths (a NORDIF pattern file takes its settings text as
 * the second file). */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "pallomir.h"

#ifndef PALLOMIR_WGPU_DIR
#define PALLOMIR_WGPU_DIR ""
#endif

static const char* kPixelTypes[] = {"uint8", "uint16", "float32"};

/* Prints the error the last failing call recorded. */
static int report_failure(PmEngine* engine) {
  char buf[1024];
  uint64_t n = pm_error(engine, buf, sizeof buf);
  fprintf(stderr, "%.*s\n", (int)n, buf);
  return 1;
}

/* Prints the format and shape of the engine's pattern source. */
static void describe_source(PmEngine* engine) {
  char buf[64];
  uint64_t n = pm_scan_format(engine, buf, sizeof buf);
  PmScanInfo info;
  pm_scan_info(engine, &info);
  printf("format: %.*s\n", (int)n, buf);
  printf("map: %u rows x %u columns\n", info.rows, info.cols);
  printf("patterns: %u x %u pixels, %s\n", info.pattern_height, info.pattern_width,
         info.pixel_type < 3 ? kPixelTypes[info.pixel_type] : "?");
}

/* Installs a 3 x 3 map of 60 x 60 8-bit patterns made here (bands of
 * varying slope over a smooth background) as the pattern source. */
static int install_patterns(PmEngine* engine) {
  enum { kRows = 3, kCols = 3, kSide = 60 };
  static uint8_t data[kRows * kCols * kSide * kSide];
  for (int cell = 0; cell < kRows * kCols; ++cell) {
    for (int y = 0; y < kSide; ++y) {
      for (int x = 0; x < kSide; ++x) {
        int band = ((x + (cell + 1) * y) / 6) % 2;
        data[(cell * kSide + y) * kSide + x] = (uint8_t)(80 + x / 2 + y / 3 + 40 * band);
      }
    }
  }
  if (pm_set_patterns(engine, data, sizeof data, 0, kRows, kCols, kSide, kSide) != 0) {
    return report_failure(engine);
  }
  describe_source(engine);
  return 0;
}

/* Synthesises the toy scan of the settings (48 x 64 patterns of 60 x 60 by
 * default) from the phases, installs it as the pattern source and describes
 * it; its log line comes with the events. */
static int synthesize_toy_scan(PmEngine* engine) {
  const uint64_t n = 48 * 64;
  float* orientations = malloc(n * 4 * sizeof(float));
  int32_t* phases = malloc(n * sizeof(int32_t));
  int32_t* grains = malloc(n * sizeof(int32_t));
  int status = 0;
  if (orientations == NULL || phases == NULL || grains == NULL) {
    status = 1;
  } else if (pm_synthesize(engine, orientations, phases, grains, n) != 0) {
    status = report_failure(engine);
  } else {
    describe_source(engine);
  }
  free(orientations);
  free(phases);
  free(grains);
  return status;
}

/* Opens the scan named by paths[0..count) and prints its format and shape. */
static int open_scan(PmEngine* engine, char** paths, int count) {
  size_t len = 0;
  for (int i = 0; i < count; ++i) len += strlen(paths[i]) + 1;
  char* text = malloc(len + 1);
  if (text == NULL) return 1;
  size_t at = 0;
  for (int i = 0; i < count; ++i) {
    size_t n = strlen(paths[i]);
    memcpy(text + at, paths[i], n);
    at += n;
    text[at++] = '\n';
  }
  int32_t rc = pm_open_scan(engine, text, at);
  free(text);
  if (rc != 0) return report_failure(engine);
  describe_source(engine);
  return 0;
}

/* Adds the master file at path as a phase and prints what it holds. */
static int add_master(PmEngine* engine, const char* path) {
  int32_t index = pm_add_phase(engine, path, strlen(path));
  if (index < 0) return report_failure(engine);
  PmPhaseInfo info;
  if (pm_phase_info(engine, (uint32_t)index, &info) != 0) return 1;
  printf("phase %d: %s, master %u x %u px, point group %u, space group %u, Laue class %u, %g kV\n",
         index, info.name, info.side, info.side, info.point_group, info.space_group,
         info.laue_class, info.voltage);
  return 0;
}

/* Prints the queued event lines (the phase log lines among them). */
static void print_events(PmEngine* engine) {
  char buf[4096];
  uint64_t n;
  while ((n = pm_events(engine, buf, sizeof buf)) > 0) printf("%.*s", (int)n, buf);
}

/* Searches the pattern centre on the open scan and prints the outcome. */
static int calibrate(PmEngine* engine) {
  PmPcFitResult pc;
  if (pm_fit_pc(engine, &pc) != 0) return report_failure(engine);
  printf("pattern centre %.5f %.5f %.5f -> %.5f %.5f %.5f, mean score %.4f (was %.4f), %u samples, "
         "%u candidates%s\n",
         pc.pc_x_before, pc.pc_y_before, pc.pc_z_before, pc.pc_x, pc.pc_y, pc.pc_z, pc.score, pc.start_score,
         pc.samples, pc.evaluated, pc.at_border ? ", peak on the border" : "");
  return 0;
}

int main(int argc, char** argv) {
  const char* wgpu = PALLOMIR_WGPU_DIR;
  int first = 1;
  if (argc > 1 && strncmp(argv[1], "--wgpu=", 7) == 0) {
    wgpu = argv[1] + 7;
    first = 2;
  }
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

  /* The WGSL modules the library carries: name and text length. */
  printf("shaders:");
  for (int32_t i = 0; pm_shader(i, NULL, 0, NULL, 0) != 0; ++i) {
    char name[16];
    uint64_t bytes = pm_shader(i, name, sizeof name, NULL, 0);
    printf(" %s (%llu bytes)", name, (unsigned long long)bytes);
  }
  printf("\n");

  /* The settings object: ask for its length, then fetch it whole. */
  uint64_t len = pm_settings(engine, NULL, 0);
  char* settings = malloc(len ? len : 1);
  if (settings != NULL) {
    pm_settings(engine, settings, len);
    printf("settings: %.*s\n", (int)len, settings);
    free(settings);
  }

  int status = 0;
  int want_calibration = 0;
  if (argc > first && strcmp(argv[first], "--calibrate") == 0) {
    want_calibration = 1;
    ++first;
  }
  while (argc > first && strncmp(argv[first], "--master=", 9) == 0) {
    status |= add_master(engine, argv[first] + 9);
    ++first;
  }
  if (argc > first) {
    status |= open_scan(engine, argv + first, argc - first);
  } else if (pm_phase_count(engine) > 0) {
    status |= synthesize_toy_scan(engine);
  } else {
    status |= install_patterns(engine);
  }
  if (want_calibration && status == 0 && pm_phase_count(engine) > 0) status |= calibrate(engine);
  print_events(engine);

  pm_destroy(engine);
  return status;
}
