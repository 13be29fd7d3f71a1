/* pallomir: indexing of electron backscatter diffraction patterns on the GPU.
 *
 * Plain C interface. Every export except pm_create, pm_create_error,
 * pm_version and pm_shader takes the engine handle first. A failing export
 * records "<operation>: <ErrorName>" (read it with pm_error) and returns -1
 * in its result type. Output buffers belong to the caller and come with
 * their capacity in bytes; no output text is NUL-terminated unless said. */
#ifndef PALLOMIR_H
#define PALLOMIR_H

#include <stddef.h>
#include <stdint.h>

#if defined(PALLOMIR_BUILDING)
#define PM_API __attribute__((visibility("default")))
#else
#define PM_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct PmEngine PmEngine;

/* ---- engine ---------------------------------------------------------- */

/* ---- scans ----------------------------------------------------------- */

/* What pm_scan_info reports about the current pattern source (48 bytes, this
 * layout). Every field is 0 when no source is installed. */
typedef struct PmScanInfo {
  uint32_t rows;                  /* map rows */
  uint32_t cols;                  /* map columns */
  uint32_t pattern_height;        /* pixels */
  uint32_t pattern_width;         /* pixels */
  uint32_t pixel_type;            /* 0 uint8, 1 uint16, 2 float32 */
  uint32_t has_static_background; /* 1 when the scan file stores one */
  uint32_t has_pattern_centre;    /* 1 when the source states a pattern centre */
  uint32_t format;                /* scan format code, 100 for patterns in memory */
  double voltage;                 /* kV, 0 when not stated */
  double size;                    /* bytes of the first file, or of the patterns in memory */
} PmScanInfo;

#ifdef __cplusplus
}
#endif

#endif /* PALLOMIR_H */
