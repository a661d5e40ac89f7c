/* A program outside the repository, built against an installed conduo. */
#include <conduo/conduo.h>
#include <conduo/response_loop.h>

int main(void) {
  ivo_response_loop_t *loop = ivo_response_loop_create();
  int failed = conduo_pp_init() != 0 || conduo_pt_init(loop) != 0;
  failed |= conduo_pt_uninit() != 0 || conduo_pp_uninit() != 0;
  ivo_response_loop_destroy(loop);
  return failed;
}
