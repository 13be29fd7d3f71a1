/*
 * Turns an engine's indexed scan into files in one folder: two texts, a map image and a key image
 * per phase. The entry function runs the writers in a fixed order and stops at the first that
 * returns nonzero, leaving earlier files in place. Each writer asks the engine for data, builds a
 * path with join, writes it and prints the path; failures go to stderr through two helpers that
 * return 1, so their result doubles as the status. The two functions for arguments and stems are
 * independent of the engine and supply the folder and stem.
 */
#include "result_files.h"

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "png_writer.h"

enum { kKeySize = 256, kMapSide = 256 };

/* The result points into the argv string itself, so it is not to be freed. When the option is
   repeated the last one wins, and "--out=" alone gives an empty string rather than NULL. */
const char* take_out_dir(int* argc, char** argv) {
  const char* dir = NULL;
  int kept = 1;
  for (int i = 1; i < *argc; ++i) {
    if (strncmp(argv[i], "--out=", 6) == 0) {
      dir = argv[i] + 6;
    } else {
      argv[kept++] = argv[i];
    }
  }
  /* kept is at most the old *argc, so this store stays within argv, whose last slot is already the
     NULL terminator. */
  argv[kept] = NULL;
  *argc = kept;
  return dir;
}

/* "/data/scan.01.up2" gives "scan.01", since only the last dot counts. A leading dot is not taken
   as an extension, so ".hidden" stays whole, and a path ending in '/' gives "scan". Long stems are
   cut to cap - 1 bytes; cap must be at least 1. */
void scan_stem(const char* path, char* out, size_t cap) {
  const char* base = strrchr(path, '/');
  base = base ? base + 1 : path;
  const char* dot = strrchr(base, '.');
  size_t n = dot && dot != base ? (size_t)(dot - base) : strlen(base);
  if (n == 0) base = "scan", n = 4;
  if (n >= cap) n = cap - 1;
  memcpy(out, base, n);
  out[n] = '\0';
}

static int fail(const char* what, const char* path) {
  fprintf(stderr, "%s failed: %s\n", what, path);
  return 1;
}

/* Must run before another engine call can replace the message. The returned length is the print
   precision, so buf need not end in a zero byte. */
static int engine_fail(PmEngine* engine, const char* what) {
  char buf[1024];
  uint64_t n = pm_error(engine, buf, sizeof buf);
  fprintf(stderr, "%s failed: %.*s\n", what, (int)n, buf);
  return 1;
}

/* dir/name into a fresh string, or NULL. */
static char* join(const char* dir, const char* name) {
  size_t a = strlen(dir), b = strlen(name);
  /* The two extra bytes hold the slash and the terminator; the second memcpy brings the terminator
     along with b + 1. The caller frees the result. */
  char* p = malloc(a + b + 2);
  if (p == NULL) return NULL;
  memcpy(p, dir, a);
  p[a] = '/';
  memcpy(p + a + 1, name, b + 1);
  return p;
}

/* Exports twice: a call without a buffer yields the length, or a negative value on failure, and a
   second fills the buffer. */
static int write_text(PmEngine* engine, uint32_t kind, const char* dir, const char* stem, const char* ext) {
  int64_t len = pm_export(engine, kind, NULL, 0);
  if (len < 0) return engine_fail(engine, "pm_export");
  /* An empty export still asks for one byte, so that NULL can only mean that the allocation
     failed. */
  char* text = malloc(len > 0 ? (size_t)len : 1);
  if (text == NULL) return fail("allocating the text of", ext);
  int status = 0;
  /* A different length on the second call counts as failure, because the buffer was sized for the
     first. */
  if (pm_export(engine, kind, text, (uint64_t)len) != len) {
    status = engine_fail(engine, "pm_export");
  } else {
    char name[300];
    snprintf(name, sizeof name, "%s%s", stem, ext);
    char* path = join(dir, name);
    FILE* f = path ? fopen(path, "wb") : NULL;
    if (f == NULL || fwrite(text, 1, (size_t)len, f) != (size_t)len) status = 1;
    /* Buffered bytes may reach the disk only at fclose, so its result decides success too. The
       file is closed even after a short write. */
    if (f != NULL && fclose(f) != 0) status = 1;
    if (status) fail("writing", path ? path : name);
    else printf("wrote: %s\n", path);
    free(path);
  }
  free(text);
  return status;
}

/* The IPF-Z map with each cell drawn as a square block, so that the longer
 * side is at least kMapSide pixels. */
static int write_map(PmEngine* engine, const char* dir, const char* stem) {
  PmScanInfo info;
  pm_scan_info(engine, &info);
  const uint64_t rows = info.rows, cols = info.cols;
  if (rows == 0 || cols == 0) return fail("drawing the map of", stem);
  const uint64_t longer = rows > cols ? rows : cols;
  /* Rounds up so the longer side reaches kMapSide: 100 cells give (256 + 99) / 100 = 3, hence 300
     pixels. With 256 cells or more each cell is one pixel. */
  const uint64_t block = longer >= kMapSide ? 1 : (kMapSide + longer - 1) / longer;
  const uint64_t width = cols * block, height = rows * block;
  /* Blocks are wider than a pixel only on maps under kMapSide cells a side,
   * so the image is never larger than the cell map beyond that. */
  if (width > UINT32_MAX || height > UINT32_MAX || rows * cols > SIZE_MAX / 4 || width * height > SIZE_MAX / 4) {
    return fail("drawing the map of", stem);
  }
  uint8_t* cells = malloc((size_t)(rows * cols * 4));
  uint8_t* image = malloc((size_t)(width * height * 4));
  int status = 0;
  if (cells == NULL || image == NULL) {
    status = fail("allocating the map of", stem);
  } else if (pm_map(engine, 2, cells, rows * cols * 4) != 0) {
    status = engine_fail(engine, "pm_map");
  } else {
    for (uint64_t y = 0; y < height; ++y) {
      const uint8_t* row = cells + (y / block) * cols * 4;
      uint8_t* out = image + y * width * 4;
      /* Dividing by block maps a pixel back to its cell: with block 3, pixels 0 to 2 copy cell 0
         and pixel 3 starts cell 1. */
      for (uint64_t x = 0; x < width; ++x) memcpy(out + x * 4, row + (x / block) * 4, 4);
    }
    char name[300];
    snprintf(name, sizeof name, "%s_ipf_z.png", stem);
    char* path = join(dir, name);
    if (path == NULL || write_rgba_png(path, image, (uint32_t)width, (uint32_t)height) != 0) {
      status = fail("writing", path ? path : name);
    } else {
      printf("wrote: %s\n", path);
    }
    free(path);
  }
  free(cells);
  free(image);
  return status;
}

/* A phase name made safe as a file name: bytes other than letters, digits,
 * '.', '-' and '_' become '_'; an empty (or dot-only) name becomes phaseN. */
static void phase_file_name(const char* name, uint32_t index, char* out, size_t cap) {
  size_t n = 0;
  int plain = 0;
  for (; name[n] != '\0' && n + 1 < cap; ++n) {
    char c = name[n];
    int ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
             c == '-' || c == '_';
    out[n] = ok ? c : '_';
    if (c != '.') plain = 1;
  }
  out[n] = '\0';
  if (!plain) snprintf(out, cap, "phase%u", index);
}

static int write_keys(PmEngine* engine, const char* dir) {
  const uint32_t count = pm_phase_count(engine);
  /* One buffer serves all phases, since every key has the same size and is written out before the
     next is drawn. */
  uint8_t* image = malloc((size_t)kKeySize * kKeySize * 4);
  if (image == NULL) return fail("allocating", "the IPF key");
  int status = 0;
  for (uint32_t p = 0; p < count && status == 0; ++p) {
    PmPhaseInfo info;
    PmIpfKeyBox box;
    if (pm_phase_info(engine, p, &info) != 0) {
      status = engine_fail(engine, "pm_phase_info");
      break;
    }
    if (pm_ipf_key(engine, p, kKeySize, 0, image, (uint64_t)kKeySize * kKeySize * 4, &box) != 0) {
      status = engine_fail(engine, "pm_ipf_key");
      break;
    }
    char stem[80], name[128];
    phase_file_name(info.name, p, stem, sizeof stem);
    /* Two phases of one name get their index appended to the later one. */
    for (uint32_t q = 0; q < p; ++q) {
      PmPhaseInfo other;
      char other_stem[80];
      if (pm_phase_info(engine, q, &other) != 0) continue;
      phase_file_name(other.name, q, other_stem, sizeof other_stem);
      /* Names are compared after cleaning, so "a b" and "a_b" also clash. A second "Ni" at index 1
         becomes "Ni-1". */
      if (strcmp(other_stem, stem) == 0) {
        size_t len = strlen(stem);
        /* Cutting at 60 characters leaves room in the 80 bytes for the dash, up to ten digits and
           the terminator, so the index is never lost. */
        snprintf(stem + (len > 60 ? 60 : len), sizeof stem - (len > 60 ? 60 : len), "-%u", p);
        break;
      }
    }
    snprintf(name, sizeof name, "%s_ipf_key.png", stem);
    char* path = join(dir, name);
    if (path == NULL || write_rgba_png(path, image, kKeySize, kKeySize) != 0) {
      status = fail("writing", path ? path : name);
    } else {
      printf("wrote: %s\n", path);
    }
    free(path);
  }
  free(image);
  return status;
}

int write_result_files(PmEngine* engine, const char* dir, const char* stem) {
  /* An existing folder is fine. mkdir makes only the last component, so the parent must already
     exist. */
  if (mkdir(dir, 0777) != 0 && errno != EEXIST) return fail("creating the folder", dir);
  int status = write_text(engine, 0, dir, stem, ".ang");
  if (status == 0) status = write_text(engine, 1, dir, stem, ".ctf");
  if (status == 0) status = write_map(engine, dir, stem);
  if (status == 0) status = write_keys(engine, dir);
  return status;
}
