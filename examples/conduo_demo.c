/* conduo_demo: starts the library, runs a thread's loop with a timer, then
 * passes messages through each transport, printing what it did. */
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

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

static double seconds_now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

static void print_error(void *what, int code, const char *text) {
  fprintf(stderr, "%s: error %d: %s\n", (const char *)what, code, text);
}

/* Link list: a second thread posts, this thread's loop receives. */
enum { kLinkListMessages = 1000000, kLinkListSize = 64 };

struct link_list_run {
  ivo_response_loop_t *loop;
  conduo_server_t *server;
  const char *info;
  long received;
};

static int on_link_list_notify(void *arg) {
  struct link_list_run *run = arg;
  char *data;
  for (int misses = 0; misses < 2;) {
    if (conduo_receive_message_ex(run->server, &data) < 0) {
      ++misses;
      continue;
    }
    misses = 0;
    if (++run->received == kLinkListMessages) ivo_response_loop_stop(run->loop);
  }
  return 0;
}

static void *link_list_poster(void *arg) {
  struct link_list_run *run = arg;
  conduo_client_t *client = conduo_open_client(run->info, "link-list client", print_error);
  if (!client) return NULL;
  char message[kLinkListSize];
  memset(message, 'm', sizeof message);
  for (long i = 0; i < kLinkListMessages; ++i) {
    while (conduo_post_message(client, message, sizeof message) == -11) {
      /* the queue is full: the message was not taken, post it again */
    }
  }
  conduo_close_client(client);
  return NULL;
}

static int run_link_list_demo(void) {
  struct link_list_run run = {ivo_response_loop_create(), NULL, NULL, 0};
  conduo_pt_init(run.loop);
  run.server = conduo_create_server(6, NULL, 0, 0, &run, on_link_list_notify, "link-list server", print_error);
  if (!run.server) return fprintf(stderr, "cannot create a link-list server\n"), 1;
  run.info = conduo_get_server_info_string(run.server);
  printf("link list: server %s\n", run.info);

  double start = seconds_now();
  pthread_t poster;
  pthread_create(&poster, NULL, link_list_poster, &run);
  ivo_response_loop_run(run.loop);
  pthread_join(poster, NULL);
  double elapsed = seconds_now() - start;
  printf("link list: %ld messages of %d bytes from another thread in %.3f s, %.0f messages/s\n", run.received,
         kLinkListSize, elapsed, run.received / elapsed);

  conduo_delete_server(run.server);
  conduo_pt_uninit();
  ivo_response_loop_destroy(run.loop);
  return run.received == kLinkListMessages ? 0 : 1;
}

int main(void) {
  conduo_pp_init();
  printf("conduo started\n");
  int failed = run_timer_demo();
  failed |= run_link_list_demo();
  conduo_pp_uninit();
  printf("conduo stopped\n");
  return failed;
}
