/* conduo_demo: starts the library, runs a thread's loop with a timer, and
 * stops again, printing what it did. */
#include <stdio.h>

#include <conduo/conduo.h>
#include <conduo/response_loop.h>

struct ticks {
  ivo_response_loop_t *loop;
  int count;
};

static int on_tick(void *arg) {
  struct ticks *t = arg;
  printf("timer: tick %d\n", ++t->count);
  if (t->count == 5) ivo_response_loop_stop(t->loop);
  return 0;
}

static int run_timer_demo(void) {
  ivo_response_loop_t *loop = ivo_response_loop_create();
  if (!loop) return fprintf(stderr, "cannot create a loop\n"), 1;
  if (conduo_pt_init(loop) != 0) return fprintf(stderr, "conduo_pt_init failed\n"), 1;
  printf("thread started with its loop\n");

  struct ticks t = {loop, 0};
  ivo_response_handle_t timer = ivo_response_add_timer(loop, on_tick, &t, 10, 0);
  if (!timer) return fprintf(stderr, "cannot add a timer\n"), 1;
  ivo_response_loop_run(loop);
  ivo_response_remove_wait_object(timer);
  printf("loop stopped after %d ticks of 10 ms\n", t.count);

  conduo_pt_uninit();
  ivo_response_loop_destroy(loop);
  printf("thread stopped\n");
  return 0;
}

int main(void) {
  conduo_pp_init();
  printf("conduo started\n");
  int failed = run_timer_demo();
  conduo_pp_uninit();
  printf("conduo stopped\n");
  return failed;
}
