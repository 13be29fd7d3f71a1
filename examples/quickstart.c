/* A small host: creates an engine and prints what it runs on. */
#include <stdio.h>

#include "pallomir.h"

int main(void) {
  printf("pallomir example host\n");
  return 0;
}
