/* A small host that indexes a scan end to end.
 *
 * Usage: quickstart [--wgpu=DIR] [--settings=JSON] [--method=spherical|dictionary|pca] [--grid=N] [--nlpar]
 *                   [--tune] [--calibrate]
 *                   [--master=FILE ...] [scan file [second file ...]] [--out=OUT]
 *
 * With no scan: adds the nickel master of ../shared/testdata when it is
 * there, else a small cubic master computed here (Kikuchi bands of a few
 * low-index plane families) and written as an .npz archive into a temporary
 * directory; synthesises the toy scan of the settings, indexes it step by
 * step and compares the orientations with the toy's truth. With masters
 * named and no scan, the toy scan is made from those masters.
 * With a scan: adds the masters named, opens the scan (newline-separated
 * paths, as pm_open_scan takes them) and indexes it.
 * DIR holds libwgpu_native.so; JSON is applied with pm_configure first,
 * then the indexing method and the dictionary grid given;
 * PALLOMIR_SAMPLES in the environment names another sample folder.
 * After indexing, OUT (quickstart-out when run with no arguments at all)
 * receives the scan's .ang and .ctf, its IPF-Z map and each phase's IPF key
 * as PNG images (the toy scan's files are named toy.*).
 * With --calibrate and a phase, the pattern centre is first searched on the
 * opened scan and the detector pose fitted from there, before indexing; both
 * are printed before and after with their scores. */
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "pallomir.h"
#include "result_files.h"

#ifndef PALLOMIR_WGPU_DIR
#define PALLOMIR_WGPU_DIR ""
#endif
#ifndef PALLOMIR_TESTDATA
#define PALLOMIR_TESTDATA "../shared/testdata"
#endif

static const char kNickelMaster[] = "/emsoft_ebsd_master_pattern/ni_mc_mp_20kv_uint8_gzip_opts9.h5";

static int report_failure(PmEngine* engine, const char* what) {
  char buf[1024];
  uint64_t n = pm_error(engine, buf, sizeof buf);
  fprintf(stderr, "%s failed: %.*s\n", what, (int)n, buf);
  return 1;
}

static double now_seconds(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + 1e-9 * (double)t.tv_nsec;
}

/* Prints the log lines among the queued events; progress lines are counted
 * by the caller from pm_index_status instead. */
static const char* kPixelTypes[] = {"uint8", "uint16", "float32"};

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

static void print_logs(PmEngine* engine) {
  char buf[8192];
  uint64_t n;
  while ((n = pm_events(engine, buf, sizeof buf)) > 0) {
    const char* line = buf;
    const char* end = buf + n;
    while (line < end) {
      const char* next = memchr(line, '\n', (size_t)(end - line));
      size_t len = next ? (size_t)(next - line) : (size_t)(end - line);
      if (len > 0 && memmem(line, len, "\"kind\":\"log\"", 12) != NULL) printf("%.*s\n", (int)len, line);
      line += len + 1;
    }
  }
}

static int add_master(PmEngine* engine, const char* path) {
  int32_t index = pm_add_phase(engine, path, strlen(path));
  if (index < 0) return report_failure(engine, "pm_add_phase");
  return 0;
}

/* ---- the embedded master: a .npz archive of the fundamental sector ---- */

static uint32_t crc32_of(const uint8_t* p, size_t n) {
  uint32_t c = 0xffffffffu;
  for (size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
  }
  return ~c;
}

static void put16(FILE* f, uint32_t v) {
  fputc((int)(v & 0xff), f);
  fputc((int)((v >> 8) & 0xff), f);
}
static void put32(FILE* f, uint32_t v) {
  put16(f, v & 0xffff);
  put16(f, v >> 16);
}

/* One .npy file in memory: header padded to 64 bytes, then the data. */
typedef struct {
  char name[32];
  uint8_t* bytes;
  size_t size;
  uint32_t crc;
  uint32_t offset;
} NpyEntry;

static int make_npy(NpyEntry* e, const char* name, const char* descr, const char* shape, const void* data,
                    size_t data_size) {
  char header[256];
  int len = snprintf(header, sizeof header, "{'descr': '%s', 'fortran_order': False, 'shape': %s, }", descr, shape);
  size_t total = 10 + (size_t)len + 1;
  size_t padded = (total + 63) / 64 * 64;
  e->size = padded + data_size;
  e->bytes = malloc(e->size);
  if (e->bytes == NULL) return 1;
  memcpy(e->bytes, "\x93NUMPY\x01\x00", 8);
  uint32_t hl = (uint32_t)(padded - 10);
  e->bytes[8] = (uint8_t)(hl & 0xff);
  e->bytes[9] = (uint8_t)(hl >> 8);
  memset(e->bytes + 10, ' ', padded - 10);
  memcpy(e->bytes + 10, header, (size_t)len);
  e->bytes[padded - 1] = '\n';
  memcpy(e->bytes + padded, data, data_size);
  snprintf(e->name, sizeof e->name, "%s.npy", name);
  e->crc = crc32_of(e->bytes, e->size);
  return 0;
}

/* Writes the entries as a stored (uncompressed) zip archive. */
static int write_zip(const char* path, NpyEntry* entries, int count) {
  FILE* f = fopen(path, "wb");
  if (f == NULL) return 1;
  uint32_t at = 0;
  for (int i = 0; i < count; ++i) {
    NpyEntry* e = &entries[i];
    size_t nl = strlen(e->name);
    e->offset = at;
    put32(f, 0x04034b50u);
    put16(f, 20);
    put16(f, 0);
    put16(f, 0);
    put16(f, 0);
    put16(f, 0x21);
    put32(f, e->crc);
    put32(f, (uint32_t)e->size);
    put32(f, (uint32_t)e->size);
    put16(f, (uint32_t)nl);
    put16(f, 0);
    fwrite(e->name, 1, nl, f);
    fwrite(e->bytes, 1, e->size, f);
    at += (uint32_t)(30 + nl + e->size);
  }
  uint32_t directory = at, directory_size = 0;
  for (int i = 0; i < count; ++i) {
    NpyEntry* e = &entries[i];
    size_t nl = strlen(e->name);
    put32(f, 0x02014b50u);
    put16(f, 20);
    put16(f, 20);
    put16(f, 0);
    put16(f, 0);
    put16(f, 0);
    put16(f, 0x21);
    put32(f, e->crc);
    put32(f, (uint32_t)e->size);
    put32(f, (uint32_t)e->size);
    put16(f, (uint32_t)nl);
    put16(f, 0);
    put16(f, 0);
    put16(f, 0);
    put16(f, 0);
    put32(f, 0);
    put32(f, e->offset);
    fwrite(e->name, 1, nl, f);
    directory_size += (uint32_t)(46 + nl);
  }
  put32(f, 0x06054b50u);
  put16(f, 0);
  put16(f, 0);
  put16(f, (uint32_t)count);
  put16(f, (uint32_t)count);
  put32(f, directory_size);
  put32(f, directory);
  put16(f, 0);
  return fclose(f) != 0;
}

/* The unit vector of square equal-area coordinates (u, v) in [-1, 1]^2 on
 * the northern hemisphere. */
static void equal_area_inverse(double u, double v, double d[3]) {
  const double s = sqrt(M_PI / 2);
  double a = fabs(v) * s, b = fabs(u) * s;
  double m = a > b ? a : b;
  double t = m == 0 ? 0 : M_PI * (a < b ? a : b) / (4 * m);
  double r = (2 * m / M_PI) * sqrt(fmax(0, M_PI - m * m));
  double x = b >= a ? r * cos(t) : r * sin(t);
  double y = b >= a ? r * sin(t) : r * cos(t);
  if (u < 0) x = -x;
  if (v < 0) y = -y;
  double z = 1 - 2 * m * m / M_PI;
  double n = sqrt(x * x + y * y + z * z);
  d[0] = x / n;
  d[1] = y / n;
  d[2] = z / n;
}

/* Kikuchi bands of the fcc plane families {111}, {200}, {220} and {311}
 * (a = 0.352 nm) at 20 kV: each plane gives a band as wide as its Bragg
 * angle, brighter inside, with strength falling with the plane's index. */
static double band_intensity(const double d[3]) {
  static const int families[4][3] = {{1, 1, 1}, {2, 0, 0}, {2, 2, 0}, {3, 1, 1}};
  static const double strength[4] = {1.0, 0.8, 0.5, 0.35};
  const double lambda = 0.008588, a = 0.352;  /* nm */
  double value = 0;
  for (int f = 0; f < 4; ++f) {
    const int* h = families[f];
    /* Every signed permutation of the family, each plane once (n and -n
     * give the same band). */
    static const int perms[6][3] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
    double seen[48][3];
    int count = 0;
    for (int p = 0; p < 6; ++p) {
      for (int s = 0; s < 8; ++s) {
        double n[3];
        for (int k = 0; k < 3; ++k) n[k] = h[perms[p][k]] * ((s >> k) & 1 ? -1.0 : 1.0);
        int dup = 0;
        for (int q = 0; q < count && !dup; ++q) {
          dup = (seen[q][0] == n[0] && seen[q][1] == n[1] && seen[q][2] == n[2]) ||
                (seen[q][0] == -n[0] && seen[q][1] == -n[1] && seen[q][2] == -n[2]);
        }
        if (dup) continue;
        memcpy(seen[count++], n, sizeof n);
        double len = sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
        double sin_bragg = lambda * len / (2 * a);
        double c = fabs(n[0] * d[0] + n[1] * d[1] + n[2] * d[2]) / len;
        double edge = (c - sin_bragg) / (0.25 * sin_bragg);
        value += strength[f] / (1 + exp(edge * 4));
      }
    }
  }
  return value;
}

/* Writes the embedded master into dir/cubic.npz; returns 0 on success. */
static int write_embedded_master(const char* path) {
  enum { kHalf = 60, kSide = 2 * kHalf + 1 };
  float* values = malloc(sizeof(float) * kSide * kSide);
  int32_t* kij = malloc(sizeof(int32_t) * 3 * kSide * kSide);
  if (values == NULL || kij == NULL) {
    free(values);
    free(kij);
    return 1;
  }
  size_t n = 0;
  /* The sector 0 <= y <= x <= z of the northern sheet. */
  for (int r = 0; r < kSide; ++r) {
    for (int c = 0; c < kSide; ++c) {
      double d[3];
      equal_area_inverse(2.0 * c / (kSide - 1) - 1, 2.0 * r / (kSide - 1) - 1, d);
      if (!(d[1] >= -1e-9 && d[0] - d[1] >= -1e-9 && d[2] - d[0] >= -1e-9)) continue;
      values[n] = (float)band_intensity(d);
      kij[3 * n] = c - kHalf;
      kij[3 * n + 1] = r - kHalf;
      kij[3 * n + 2] = 1;
      ++n;
    }
  }
  double ops[48][3][3];
  int count = 0;
  static const int perms[6][3] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
  for (int p = 0; p < 6; ++p) {
    for (int s = 0; s < 8; ++s) {
      memset(ops[count], 0, sizeof ops[count]);
      for (int row = 0; row < 3; ++row) ops[count][row][perms[p][row]] = (s >> row) & 1 ? -1.0 : 1.0;
      ++count;
    }
  }
  const double r2 = sqrt(0.5);
  const double normals[3][3] = {{0, 1, 0}, {r2, -r2, 0}, {-r2, 0, r2}};
  char meta[96];
  int meta_len = snprintf(meta, sizeof meta, "{\"halfw\": %d, \"space_group\": 225, \"voltage_kv\": 20.0}", kHalf);

  NpyEntry entries[5];
  memset(entries, 0, sizeof entries);
  char shape[64], descr[16];
  int failed = 0;
  snprintf(shape, sizeof shape, "(%zu,)", n);
  failed |= make_npy(&entries[0], "fundamental_sector", "<f4", shape, values, n * sizeof(float));
  snprintf(shape, sizeof shape, "(%zu, 3)", n);
  failed |= make_npy(&entries[1], "fundamental_kij", "<i4", shape, kij, n * 3 * sizeof(int32_t));
  failed |= make_npy(&entries[2], "pg_operators", "<f8", "(48, 3, 3)", ops, sizeof ops);
  failed |= make_npy(&entries[3], "fs_normals", "<f8", "(3, 3)", normals, sizeof normals);
  snprintf(descr, sizeof descr, "|S%d", meta_len);
  failed |= make_npy(&entries[4], "meta_json", descr, "()", meta, (size_t)meta_len);
  if (!failed) failed = write_zip(path, entries, 5);
  for (int i = 0; i < 5; ++i) free(entries[i].bytes);
  free(values);
  free(kij);
  return failed;
}

/* ---- indexing ---------------------------------------------------------- */

/* With --tune, the GPU settings are tuned by this host's clock before
 * indexing. */
static int tune_first = 0;

/* With --calibrate, the pattern centre and the detector pose are fitted on
 * the open scan before indexing. */
static int calibrate_first = 0;
static int calibrate(PmEngine* engine);

/* The tuner's loop: time each trial, report it, until the report says it is
 * over; then print the chosen values. Returns 0, or 1. */
static int tune(PmEngine* engine) {
  if (pm_tune_begin(engine) != 0) return report_failure(engine, "pm_tune_begin");
  int32_t going = 1;
  while (going) {
    double start = now_seconds();
    int32_t rc = pm_tune_trial(engine);
    double seconds = now_seconds() - start;
    if (rc != 0) report_failure(engine, "pm_tune_trial");
    going = pm_tune_report(engine, rc == 0 ? seconds : -1.0);
  }
  print_logs(engine);
  char text[4096];
  uint64_t len = pm_settings(engine, text, sizeof text);
  if (len > sizeof text - 1) len = sizeof text - 1;
  text[len] = '\0';
  static const char* const keys[] = {"\"batch\":", "\"refine_pixels\":", "\"wg_refine\":", "\"wg_fft\":"};
  printf("tuned:");
  for (int i = 0; i < 4; ++i) {
    const char* at = strstr(text, keys[i]);
    size_t key_len = strlen(keys[i]);
    if (at) printf(" %.*s %lu", (int)(key_len - 3), keys[i] + 1, strtoul(at + key_len, NULL, 10));
  }
  printf("\n");
  return 0;
}

/* Begins a run and steps it to the end, printing progress; returns 0 and
 * the seconds taken, or 1. */
static int index_run(PmEngine* engine, double* seconds) {
  if (calibrate_first && pm_phase_count(engine) > 0 && calibrate(engine) != 0) return 1;
  if (tune_first && tune(engine) != 0) return 1;
  double start = now_seconds();
  if (pm_index_begin(engine) != 0) return report_failure(engine, "pm_index_begin");
  int64_t left;
  PmIndexStatus st;
  do {
    left = pm_index_step(engine);
    if (left < 0) return report_failure(engine, "pm_index_step");
    pm_index_status(engine, &st);
    printf("indexing: sweep %u of %u, %llu of %llu patterns\n", st.sweep + 1, st.sweeps,
           (unsigned long long)st.position, (unsigned long long)st.length);
    print_logs(engine);
  } while (left > 0);
  *seconds = now_seconds() - start;
  print_logs(engine);
  pm_index_status(engine, &st);
  printf("indexed: %llu cells in %.2f s, %.1f patterns/s, %.1f %% accepted\n",
         (unsigned long long)st.cells_at_begin, *seconds,
         *seconds > 0 ? (double)st.cells_at_begin / *seconds : 0.0,
         st.cells_at_begin ? 100.0 * (double)st.accepted / (double)st.cells_at_begin : 0.0);
  return 0;
}

/* The toy road: synthesise, index, compare with the truth. */
static int toy_road(PmEngine* engine) {
  char text[4096];
  uint64_t len = pm_settings(engine, text, sizeof text);
  if (len > sizeof text - 1) len = sizeof text - 1;
  text[len] = '\0';
  /* The toy's size comes from the settings. */
  uint64_t rows = 48, cols = 64;
  const char* at = strstr(text, "\"toy_rows\":");
  if (at) rows = strtoull(at + 11, NULL, 10);
  at = strstr(text, "\"toy_cols\":");
  if (at) cols = strtoull(at + 11, NULL, 10);
  uint64_t n = rows * cols;
  float* truth = malloc(sizeof(float) * 4 * n);
  int32_t* phases = malloc(sizeof(int32_t) * n);
  int32_t* grains = malloc(sizeof(int32_t) * n);
  float* found = malloc(sizeof(float) * 4 * n);
  int32_t* found_phase = malloc(sizeof(int32_t) * n);
  int status = 1;
  if (truth && phases && grains && found && found_phase) {
    if (pm_synthesize(engine, truth, phases, grains, n) != 0) {
      status = report_failure(engine, "pm_synthesize");
    } else {
      print_logs(engine);
      describe_source(engine);
      double seconds = 0;
      status = index_run(engine, &seconds);
      if (status == 0 && (pm_results(engine, 0, found, sizeof(float) * 4 * n) < 0 ||
                          pm_results(engine, 3, found_phase, sizeof(int32_t) * n) < 0)) {
        status = report_failure(engine, "pm_results");
      }
      if (status == 0) {
        /* The stored orientations against the truth, under the true phase's
         * symmetry; a cell given another phase counts as wrong. */
        uint64_t within = 0, counted = 0;
        double sum = 0;
        for (uint64_t i = 0; i < n; ++i) {
          if (phases[i] < 0) continue;
          ++counted;
          if (found_phase[i] != phases[i]) continue;
          double e = pm_disorientation(engine, (uint32_t)phases[i], &found[4 * i], &truth[4 * i]) * 180.0 / M_PI;
          if (e <= 1.0) {
            ++within;
            sum += e;
          }
        }
        printf("accuracy: %.2f %% of %llu cells within 1 deg, mean error %.4f deg\n",
               counted ? 100.0 * (double)within / (double)counted : 0.0, (unsigned long long)counted,
               within ? sum / (double)within : 0.0);
      }
    }
  }
  free(truth);
  free(phases);
  free(grains);
  free(found);
  free(found_phase);
  return status;
}

static int scan_road(PmEngine* engine, char** paths, int count) {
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
  if (rc != 0) return report_failure(engine, "pm_open_scan");
  print_logs(engine);
  describe_source(engine);
  double seconds = 0;
  return index_run(engine, &seconds);
}

/* Searches the pattern centre on the open scan, then fits the detector pose
 * from there, and prints both outcomes. */
static int calibrate(PmEngine* engine) {
  PmPcFitResult pc;
  if (pm_fit_pc(engine, &pc) != 0) return report_failure(engine, "pm_fit_pc");
  printf("pattern centre %.5f %.5f %.5f -> %.5f %.5f %.5f, mean score %.4f (was %.4f), %u samples, "
         "%u candidates%s\n",
         pc.pc_x_before, pc.pc_y_before, pc.pc_z_before, pc.pc_x, pc.pc_y, pc.pc_z, pc.score, pc.start_score,
         pc.samples, pc.evaluated, pc.at_border ? ", peak on the border" : "");
  print_logs(engine);
  PmPoseFitResult pose;
  if (pm_fit_pose(engine, &pose) != 0) return report_failure(engine, "pm_fit_pose");
  const double deg = 180.0 / 3.14159265358979323846;
  printf("detector pose: pattern centre %.5f %.5f %.5f -> %.5f %.5f %.5f, "
         "rotation %.3f %.3f %.3f -> %.3f %.3f %.3f degrees, pixel size %.2f -> %.2f um\n",
         pose.pc_x_before, pose.pc_y_before, pose.pc_z_before, pose.pc_x, pose.pc_y, pose.pc_z,
         pose.rotation_x_before * deg, pose.rotation_y_before * deg, pose.rotation_z_before * deg,
         pose.rotation_x * deg, pose.rotation_y * deg, pose.rotation_z * deg, pose.pixel_size_before,
         pose.pixel_size);
  printf("  mean NCC %.4f (was %.4f), %u samples, %u iterations, %d accepted%s\n", pose.ncc, pose.ncc_before,
         pose.samples, pose.iterations, pose.accepted, pose.converged ? ", converged" : "");
  print_logs(engine);
  return 0;
}

int main(int argc, char** argv) {
  const char* wgpu = PALLOMIR_WGPU_DIR;
  int first = 1;
  const int no_arguments = argc == 1;
  const char* out_dir = take_out_dir(&argc, argv);
  if (out_dir == NULL && no_arguments) out_dir = "quickstart-out";
  char text[1024];
  if (argc > first && strncmp(argv[first], "--wgpu=", 7) == 0) wgpu = argv[first++] + 7;

  printf("pallomir %s\n", pm_version());
  PmEngine* engine = pm_create(wgpu);
  if (engine == NULL) {
    uint64_t n = pm_create_error(text, sizeof text);
    fprintf(stderr, "pm_create failed: %.*s\n", (int)n, text);
    return 1;
  }
  uint64_t n = pm_adapter(engine, text, sizeof text);
  printf("adapter: %.*s\n", (int)n, text);

  int status = 0;
  if (argc > first && strncmp(argv[first], "--settings=", 11) == 0) {
    const char* json = argv[first++] + 11;
    if (pm_configure(engine, json, strlen(json)) != 0) status = report_failure(engine, "pm_configure");
  }
  while (status == 0 && argc > first &&
         (strncmp(argv[first], "--method=", 9) == 0 || strncmp(argv[first], "--grid=", 7) == 0)) {
    char json[128];
    if (argv[first][2] == 'm') {
      snprintf(json, sizeof json, "{\"method\":\"%.64s\"}", argv[first] + 9);
    } else {
      snprintf(json, sizeof json, "{\"dict_grid\":%.16s}", argv[first] + 7);
    }
    if (pm_configure(engine, json, strlen(json)) != 0) status = report_failure(engine, "pm_configure");
    ++first;
  }
  /* --nlpar averages each pattern with its map neighbours before indexing;
   * the run then logs its averaging report, printed with the other logs. */
  if (status == 0 && argc > first && strcmp(argv[first], "--nlpar") == 0) {
    static const char nlpar_on[] = "{\"nlpar\":true}";
    if (pm_configure(engine, nlpar_on, sizeof nlpar_on - 1) != 0) status = report_failure(engine, "pm_configure");
    ++first;
  }
  if (argc > first && strcmp(argv[first], "--tune") == 0) {
    tune_first = 1;
    ++first;
  }
  if (argc > first && strcmp(argv[first], "--calibrate") == 0) {
    calibrate_first = 1;
    ++first;
  }
  int masters = 0;
  while (status == 0 && argc > first && strncmp(argv[first], "--master=", 9) == 0) {
    status |= add_master(engine, argv[first] + 9);
    ++first;
    ++masters;
  }
  char dir[] = "/tmp/quickstart-XXXXXX";
  char npz[sizeof dir + 16] = "";
  if (status == 0 && argc > first) {
    status = masters > 0 ? scan_road(engine, argv + first, argc - first) : 1;
    if (masters == 0) fprintf(stderr, "a scan needs --master=<master file>\n");
  } else if (status == 0) {
    if (masters == 0) {
      /* PALLOMIR_SAMPLES, when set, names another sample folder. */
      const char* samples = getenv("PALLOMIR_SAMPLES");
      char nickel[1024];
      snprintf(nickel, sizeof nickel, "%s%s", samples && *samples ? samples : PALLOMIR_TESTDATA, kNickelMaster);
      if (access(nickel, R_OK) == 0) {
        printf("master: %s\n", nickel);
        status = add_master(engine, nickel);
      } else if (mkdtemp(dir) == NULL) {
        status = 1;
      } else {
        snprintf(npz, sizeof npz, "%s/cubic.npz", dir);
        printf("master: a small cubic master computed here, %s\n", npz);
        status = write_embedded_master(npz) ? 1 : add_master(engine, npz);
      }
    }
    if (status == 0) status = toy_road(engine);
  }
  if (status == 0 && out_dir != NULL) {
    char stem[256] = "toy";
    if (argc > first) scan_stem(argv[first], stem, sizeof stem);
    status = write_result_files(engine, out_dir, stem);
  }
  print_logs(engine);
  if (npz[0] != '\0') {
    unlink(npz);
    rmdir(dir);
  }
  pm_destroy(engine);
  return status;
}
