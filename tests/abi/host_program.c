/* A minimal host: includes the umbrella header and calls into the library. */
#include <zarp.h>

#include <stdio.h>

int main(void) {
  printf("linked against libzarp\n");
  return 0;
}
