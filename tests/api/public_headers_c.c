/* Compiled as C with -Wpedantic -Werror: the public headers are C headers. */
#include <stddef.h>

#include <conduo/conduo.h>
#include <conduo/response_loop.h>

int main(void) {
  ivo_response_loop_t *loop = ivo_response_loop_create();
  int failed = loop == NULL;
  conduo_pp_init();
  failed |= conduo_pt_init(loop) != 0;
  failed |= conduo_pt_uninit() != 0;
  conduo_pp_uninit();
  ivo_response_loop_destroy(loop);
  return failed;
}
