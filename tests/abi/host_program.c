/* A minimal host: includes the umbrella header, calls into the library the way
 * a host module does at the start of a hooked call, and checks the answers. */
#include <zarp.h>

#include <stdio.h>
#include <string.h>

int main(void) {
  zarp_set_tenant("user1");
  if (strcmp(zarp_get_cur_tenant(), "user1") != 0) {
    fprintf(stderr, "tenant not kept\n");
    return 1;
  }
  zarp_free_func_params_new();
  zarp_add_func_param_new("/home/user1/public_html/index.php", 33, NULL);
  if (zarp_get_params_new_numb() != 1) {
    fprintf(stderr, "parameter not stored\n");
    return 1;
  }
  printf("linked against libzarp: tenant %s, %d parameter\n", zarp_get_cur_tenant(),
         zarp_get_params_new_numb());
  return 0;
}
