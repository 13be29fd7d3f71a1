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

#ifdef __cplusplus
}
#endif

#endif /* PALLOMIR_H */
