/*
 * Encodes the caller's pixels row by row through libpng into a newly truncated file; a failure
 * midway leaves a partial file behind.
 */
#include "png_writer.h"

#include <png.h>
#include <stdio.h>

int write_rgba_png(const char* path, const uint8_t* rgba, uint32_t width, uint32_t height) {
  if (width == 0 || height == 0) return 1;
  FILE* f = fopen(path, "wb");
  if (f == NULL) return 1;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, NULL, NULL, NULL);
  png_infop info = png ? png_create_info_struct(png) : NULL;
  if (info == NULL) {
    png_destroy_write_struct(&png, NULL);
    fclose(f);
    return 1;
  }
  /* libpng reports write errors by jumping back here. */
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    fclose(f);
    return 1;
  }
  png_init_io(png, f);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  /* Widening y first keeps the offset from wrapping at 32 bits: row 20000 of a 60000-wide image
     starts at byte 4800000000. */
  for (uint32_t y = 0; y < height; ++y) png_write_row(png, (png_const_bytep)(rgba + (size_t)y * width * 4));
  png_write_end(png, NULL);
  png_destroy_write_struct(&png, &info);
  /* Buffered bytes may be written only here, so a failed close also returns 1. */
  return fclose(f) != 0;
}
