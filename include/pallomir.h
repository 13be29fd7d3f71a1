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

/* ---- GPU tools --------------------------------------------------------- */

/* Hands out module `index` (0 fft, 1 prep, 2 sphere, 3 so3, 4 detector,
 * 5 mastersph, 6 pca, 7 nlpar) of the WGSL catalogue. Needs no engine.
 * Returns the length of the module text in bytes, or 0 for an index outside
 * 0..7 (nothing is written then). The name is written as min(name_cap - 1,
 * name length) bytes plus a NUL (nothing when name_cap is 0). The text is
 * copied, without a NUL, only when `text` is given and text_cap holds all of
 * it; otherwise only its length is returned. */
PM_API uint64_t pm_shader(int32_t index, char* name, uint64_t name_cap, char* text, uint64_t text_cap);

#ifdef __cplusplus
}
#endif

#endif /* PALLOMIR_H */
