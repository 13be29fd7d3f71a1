/* Compiled as strict C: the public header must stand on its own in C. */
#include "pallomir.h"

int pallomir_header_check_c(void);

int pallomir_header_check_c(void) {
  const char* version = pm_version();
  uint64_t n = pm_create_error((char*)0, 0);
  PmEngine* none = (PmEngine*)0;
  pm_destroy(none);
  return version[0] == '0' && n == 0;
}
