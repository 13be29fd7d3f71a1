/* Writing 8-bit RGBA images as PNG files (through libpng). */
#ifndef PALLOMIR_EXAMPLES_PNG_WRITER_H
#define PALLOMIR_EXAMPLES_PNG_WRITER_H

#include <stdint.h>

/* Writes width x height RGBA pixels (4 bytes each, row 0 at the top) to
 * path. Returns 0, or 1 when the file cannot be written. */
int write_rgba_png(const char* path, const uint8_t* rgba, uint32_t width, uint32_t height);

#endif
