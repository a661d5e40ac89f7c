/* conduo_demo: starts the library, runs a thread's loop with a timer, then
 * passes messages from a second process through a shared-memory channel,
 * and stops again, printing what it did. */
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <conduo/conduo.h>
#include <conduo/response_loop.h>

extern char **environ;

enum { kShmMessages = 5 };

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

static void print_error(void *data, int code, const char *text) {
  (void)data;
  fprintf(stderr, "error %d: %s\n", code, text);
}

/* The second process: opens a client on the server's info string and posts. */
static int run_shm_writer(const char *info) {
  conduo_client_t *client = conduo_open_client(info, NULL, print_error);
  if (!client) return 1;
  int failed = 0;
  for (int i = 1; i <= kShmMessages && !failed; ++i) {
    char text[64];
    int n = snprintf(text, sizeof text, "message %d from process %d", i, (int)getpid());
    failed = conduo_post_message(client, text, n) != 0;
  }
  conduo_close_client(client);
  return failed;
}

struct shm_receiver {
  ivo_response_loop_t *loop;
  conduo_server_t *server;
  int received;
};

static int on_shm_messages(void *arg) {
  struct shm_receiver *r = arg;
  char *data;
  int n;
  while ((n = conduo_receive_message_ex(r->server, &data)) >= 0) {
    printf("shared memory: received \"%.*s\"\n", n, data);
    if (++r->received == kShmMessages) ivo_response_loop_stop(r->loop);
  }
  return 0;
}

static int on_shm_timeout(void *arg) {
  fprintf(stderr, "shared memory: the writer sent too little\n");
  ivo_response_loop_stop(((struct shm_receiver *)arg)->loop);
  return 0;
}

/* This process serves; a copy of this program started as the writer posts. */
static int run_shm_demo(const char *self) {
  ivo_response_loop_t *loop = ivo_response_loop_create();
  if (!loop || conduo_pt_init(loop) != 0) return fprintf(stderr, "cannot start the thread\n"), 1;
  struct shm_receiver r = {loop, NULL, 0};
  r.server = conduo_create_server(2, "", 0, 0, &r, on_shm_messages, NULL, print_error);
  if (!r.server) return fprintf(stderr, "cannot create the shared-memory server\n"), 1;
  const char *info = conduo_get_server_info_string(r.server);
  printf("shared memory: server %s\n", info);

  char *args[] = {(char *)self, "shm-writer", (char *)info, NULL};
  pid_t writer;
  int failed = posix_spawn(&writer, self, NULL, NULL, args, environ) != 0;
  if (!failed) {
    ivo_response_handle_t timeout = ivo_response_add_timer(loop, on_shm_timeout, &r, 10000, 0);
    ivo_response_loop_run(loop);
    ivo_response_remove_wait_object(timeout);
    int status = 0;
    waitpid(writer, &status, 0);
    failed = !WIFEXITED(status) || WEXITSTATUS(status) != 0 || r.received != kShmMessages;
    printf("shared memory: %d messages from process %d\n", r.received, (int)writer);
  }
  conduo_delete_server(r.server);
  conduo_pt_uninit();
  ivo_response_loop_destroy(loop);
  return failed;
}

int main(int argc, char **argv) {
  conduo_pp_init();
  int failed;
  if (argc == 3 && strcmp(argv[1], "shm-writer") == 0) {
    failed = run_shm_writer(argv[2]);
  } else {
    printf("conduo started\n");
    failed = run_timer_demo() || run_shm_demo("/proc/self/exe");
    printf("conduo stopped\n");
  }
  conduo_pp_uninit();
  return failed;
}
