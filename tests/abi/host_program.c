/* A minimal host: includes the umbrella header, calls into the library the way
 * a host module does at the start of a hooked call and on an SQL write, and
 * checks the answers. The calls reach objects that need the C++ runtime, libm
 * and libcrypto, so a static link shows whether its dependencies are complete.
 * Built with ZARP_EXPECTED_VERSION (the version its package file announced),
 * it also checks that the package file, the header and the library agree. */
#include <zarp.h>

#include <stdio.h>
#include <string.h>

int main(void) {
#ifdef ZARP_EXPECTED_VERSION
  if (strcmp(ZARP_VERSION_STRING, ZARP_EXPECTED_VERSION) != 0) {
    fprintf(stderr, "header version %s, package version %s\n", ZARP_VERSION_STRING,
            ZARP_EXPECTED_VERSION);
    return 1;
  }
#endif
  if (strcmp(zarp_version(), ZARP_VERSION_STRING) != 0) {
    fprintf(stderr, "library version %s, header version %s\n", zarp_version(), ZARP_VERSION_STRING);
    return 1;
  }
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
  static const char kStatement[] = "UPDATE t SET v='<script>'";
  if (zarp_db_markers_startup(NULL) != ZARP_MARKERS_NO_FILE ||
      zarp_sql_has_marker(kStatement, sizeof kStatement - 1) != 1) {
    fprintf(stderr, "built-in marker not found\n");
    return 1;
  }
  char digest[64];
  zarp_make_sha256_ex("abc", 3, digest);
  if (memcmp(digest, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", 64) != 0) {
    fprintf(stderr, "wrong SHA-256 digest\n");
    return 1;
  }
  printf("linked against libzarp %s: tenant %s, %d parameter\n", zarp_version(),
         zarp_get_cur_tenant(), zarp_get_params_new_numb());
  return 0;
}
