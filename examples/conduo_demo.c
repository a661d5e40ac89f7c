/* conduo_demo: starts the library, passes messages through each transport,
 * printing one line for each, then runs a thread's loop with a timer. The
 * shared-memory and TCP runs start a second copy of this program as their
 * writer, the full-duplex run as the far side of its conversation. */
#include <pthread.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <conduo/conduo.h>
#include <conduo/response_loop.h>

/* POSIX leaves this declaration to the program; the spawned copies are given this process's
   environment through it. */
extern char **environ;

struct ticks {
  ivo_response_loop_t *loop;
  int count;
};

static int on_tick(void *arg) {
  struct ticks *t = arg;
  if (++t->count == 5) ivo_response_loop_stop(t->loop);
  return 0;
}

static int run_timer_demo(void) {
  ivo_response_loop_t *loop = ivo_response_loop_create();
  if (!loop) return fprintf(stderr, "cannot create a loop\n"), 1;
  if (conduo_pt_init(loop) != 0) return fprintf(stderr, "conduo_pt_init failed\n"), 1;

  struct ticks t = {loop, 0};
  ivo_response_handle_t timer = ivo_response_add_timer(loop, on_tick, &t, 10, 0);
  if (!timer) return fprintf(stderr, "cannot add a timer\n"), 1;
  ivo_response_loop_run(loop);
  ivo_response_remove_wait_object(timer);
  printf("%-24s a 10 ms timer ticked %d times, then stopped its loop\n", "loop:", t.count);

  conduo_pt_uninit();
  ivo_response_loop_destroy(loop);
  return 0;
}

/* Monotonic, so a change of the wall clock during a run cannot distort the elapsed times. */
static double seconds_now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

/* The library hands back as `what` the error data given at creation, so that argument must be a
   string wherever this callback is installed. */
static void print_error(void *what, int code, const char *text) {
  fprintf(stderr, "%s: error %d: %s\n", (const char *)what, code, text);
}

/* Link list: a second thread posts, this thread's loop receives. */
enum { kLinkListMessages = 1000000, kLinkListSize = 64 };

/* Shared by two threads without a lock: info is set before the poster starts and is all the poster
   reads, while received belongs to the loop's thread. */
struct link_list_run {
  ivo_response_loop_t *loop;
  conduo_server_t *server;
  const char *info;
  long received;
};

static int on_link_list_notify(void *arg) {
  struct link_list_run *run = arg;
  char *data;
  /* Leaves after two failed receives in a row, not after one. A message in between resets the
     count: miss, message, miss, miss ends at the fourth call. */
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
    /* Spins without a pause while the loop's thread drains the queue. Only -11 is retried; any
       other result moves on to the next message. */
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
  printf("Every server publishes an info string, the connection string that its clients open: its type, then\n"
         "where it is (for TCP the host and the port bound). The link-list server's: %s\n",
         run.info);

  double start = seconds_now();
  pthread_t poster;
  pthread_create(&poster, NULL, link_list_poster, &run);
  ivo_response_loop_run(run.loop);
  pthread_join(poster, NULL);
  double elapsed = seconds_now() - start;
  printf("%-24s %ld messages of %d bytes from a second thread in %.3f s, %.0f messages/s\n", "link list (type 6):",
         run.received, kLinkListSize, elapsed, run.received / elapsed);

  conduo_delete_server(run.server);
  conduo_pt_uninit();
  ivo_response_loop_destroy(run.loop);
  return run.received == kLinkListMessages ? 0 : 1;
}

/* Shared memory: a second process posts, this thread's loop receives. */
enum { kShmMessages = 5 };

/* The result becomes the exit status of the writer process, which run_shm_demo checks after
   waitpid. The first failed post ends the run. */
static int run_shm_writer(const char *info) {
  conduo_client_t *client = conduo_open_client(info, "shared-memory client", print_error);
  if (!client) return 1;
  int failed = 0;
  for (int i = 1; i <= kShmMessages && !failed; ++i) {
    char text[64];
    /* n leaves out the terminating NUL, so that byte is not sent: "message 1 from process 1234" is
       posted as 27 bytes. */
    int n = snprintf(text, sizeof text, "message %d from process %d", i, (int)getpid());
    failed = conduo_post_message(client, text, n) != 0;
  }
  conduo_close_client(client);
  return failed;
}

struct shm_run {
  ivo_response_loop_t *loop;
  conduo_server_t *server;
  int received;
  char last[64];
};

static int on_shm_notify(void *arg) {
  struct shm_run *run = arg;
  char *data;
  int n;
  while ((n = conduo_receive_message_ex(run->server, &data)) >= 0) {
    snprintf(run->last, sizeof run->last, "%.*s", n, data);
    if (++run->received == kShmMessages) ivo_response_loop_stop(run->loop);
  }
  return 0;
}

/* Ends the wait when the writer dies or posts too little; nothing else would stop the loop then.
   The shortfall in received marks the run as failed. */
static int on_shm_timeout(void *arg) {
  fprintf(stderr, "shared memory: the writer sent too little\n");
  ivo_response_loop_stop(((struct shm_run *)arg)->loop);
  return 0;
}

static int run_shm_demo(const char *self) {
  struct shm_run run = {ivo_response_loop_create(), NULL, 0, ""};
  conduo_pt_init(run.loop);
  run.server = conduo_create_server(2, NULL, 0, 0, &run, on_shm_notify, "shared-memory server", print_error);
  if (!run.server) return fprintf(stderr, "cannot create a shared-memory server\n"), 1;
  const char *info = conduo_get_server_info_string(run.server);

  char *args[] = {(char *)self, "shm-writer", (char *)info, NULL};
  pid_t writer;
  int failed = posix_spawn(&writer, self, NULL, NULL, args, environ) != 0;
  if (!failed) {
    ivo_response_handle_t timeout = ivo_response_add_timer(run.loop, on_shm_timeout, &run, 10000, 0);
    ivo_response_loop_run(run.loop);
    ivo_response_remove_wait_object(timeout);
    int status = 0;
    waitpid(writer, &status, 0);
    failed = !WIFEXITED(status) || WEXITSTATUS(status) != 0 || run.received != kShmMessages;
    printf("%-24s %d messages from process %d, the last \"%s\"\n", "shared memory (type 2):", run.received,
           (int)writer, run.last);
  }
  conduo_delete_server(run.server);
  conduo_pt_uninit();
  ivo_response_loop_destroy(run.loop);
  return failed;
}

/* TCP: a second process posts, this thread's loop receives. */
enum { kTcpMessages = 200000, kTcpSize = 100 };

static int run_tcp_writer(const char *info) {
  conduo_client_t *client = conduo_open_client(info, "TCP client", print_error);
  if (!client) return 1;
  char message[kTcpSize];
  memset(message, 't', sizeof message);
  int failed = 0;
  for (long i = 0; i < kTcpMessages && !failed; ++i) {
    /* The message number fills the first bytes, in native size and byte order. That works because
       the reader is the same program on the same machine. */
    memcpy(message, &i, sizeof i);
    failed = conduo_post_message(client, message, sizeof message) != 0;
  }
  conduo_close_client(client);
  return failed;
}

struct tcp_run {
  ivo_response_loop_t *loop;
  conduo_server_t *server;
  long received;
  long outOfOrder;
  double first;
};

static int on_tcp_notify(void *arg) {
  struct tcp_run *run = arg;
  char *data;
  int n;
  while ((n = conduo_receive_message_ex(run->server, &data)) >= 0) {
    long seq;
    memcpy(&seq, data, sizeof seq);
    /* Timing starts at the first message, so starting the writer process and connecting are not
       counted. */
    if (run->received == 0) run->first = seconds_now();
    /* The number expected is the count received so far. After a gap every later message counts
       too: 0, 1, 2, 4, 5 gives two out of order. */
    if (n != kTcpSize || seq != run->received) ++run->outOfOrder;
    if (++run->received == kTcpMessages) ivo_response_loop_stop(run->loop);
  }
  return 0;
}

static int on_tcp_timeout(void *arg) {
  fprintf(stderr, "TCP: the writer sent too little\n");
  ivo_response_loop_stop(((struct tcp_run *)arg)->loop);
  return 0;
}

static int run_tcp_demo(const char *self) {
  struct tcp_run run = {ivo_response_loop_create(), NULL, 0, 0, 0};
  conduo_pt_init(run.loop);
  run.server = conduo_create_server(0, "(-server_port=0)", 0, 0, &run, on_tcp_notify, "TCP server", print_error);
  if (!run.server) return fprintf(stderr, "cannot create a TCP server\n"), 1;
  const char *info = conduo_get_server_info_string(run.server);
  const char *port = strstr(info, "(-server_port="); /* the port the system chose */
  int portNumber = port ? atoi(port + strlen("(-server_port=")) : 0;

  char *args[] = {(char *)self, "tcp-writer", (char *)info, NULL};
  pid_t writer;
  int failed = posix_spawn(&writer, self, NULL, NULL, args, environ) != 0;
  if (!failed) {
    ivo_response_handle_t timeout = ivo_response_add_timer(run.loop, on_tcp_timeout, &run, 30000, 0);
    ivo_response_loop_run(run.loop);
    double elapsed = seconds_now() - run.first;
    ivo_response_remove_wait_object(timeout);
    int status = 0;
    waitpid(writer, &status, 0);
    failed = !WIFEXITED(status) || WEXITSTATUS(status) != 0 || run.received != kTcpMessages || run.outOfOrder != 0;
    printf("%-24s %ld messages of %d bytes from process %d to port %d in %.3f s, %.0f messages/s, %.1f MB/s\n",
           "TCP (type 0):", run.received, kTcpSize, (int)writer, portNumber, elapsed, run.received / elapsed,
           run.received * (kTcpSize + 4.0) / elapsed / 1e6);
  }
  conduo_delete_server(run.server);
  conduo_pt_uninit();
  ivo_response_loop_destroy(run.loop);
  return failed;
}

/* Full duplex: this process listens (primary server, then the secondary
 * client), a second process connects (primary client, then the secondary
 * server) and sends every message it receives back. Both directions share
 * one TCP connection. At most kFdWindow messages are under way at a time. */
enum { kFdMessages = 100000, kFdSize = 100, kFdWindow = 1000 };

struct fd_peer {
  ivo_response_loop_t *loop;
  conduo_server_t *server;
  conduo_client_t *client;
  int failed;
};

/* Posts each message back unchanged and in order, which is what lets the other side check the
   numbers. A failed post is remembered for the exit status and stops the loop. */
static int on_fd_peer_notify(void *arg) {
  struct fd_peer *peer = arg;
  char *data;
  int n;
  while ((n = conduo_receive_message_ex(peer->server, &data)) >= 0) {
    if (conduo_post_message(peer->client, data, n) != 0) {
      peer->failed = 1;
      ivo_response_loop_stop(peer->loop);
    }
  }
  return 0;
}

static void on_fd_peer_closed(void *arg, int code) {
  (void)code;
  ivo_response_loop_stop(((struct fd_peer *)arg)->loop);
}

/* The client must open first, since the secondary server is made from the same info string and
   shares its connection. If the client fails, server stays NULL, so the one test below covers
   both. */
static int run_fd_peer(const char *ia) {
  struct fd_peer peer = {ivo_response_loop_create(), NULL, NULL, 0};
  conduo_pt_init(peer.loop);
  peer.client = conduo_open_client(ia, "full-duplex primary client", print_error);
  if (peer.client)
    peer.server = conduo_create_server(8, ia, 0, 0, &peer, on_fd_peer_notify, "full-duplex secondary server",
                                       print_error);
  if (!peer.server) return 1;
  conduo_register_client_notification(peer.client, on_fd_peer_closed, &peer);
  printf("%s\n", conduo_get_server_info_string(peer.server));
  /* Stdout is a pipe here and so fully buffered. Without the flush the parent would sit in fgets
     while this process sits in its loop, each waiting for the other. */
  fflush(stdout);
  ivo_response_loop_run(peer.loop); /* until the listening side ends the connection */
  conduo_delete_server(peer.server);
  conduo_close_client(peer.client);
  conduo_pt_uninit();
  ivo_response_loop_destroy(peer.loop);
  return peer.failed;
}

/* sent - received is the number of messages under way. client stays NULL until pairing succeeds,
   and pairing is the timer that keeps trying until then. */
struct fd_run {
  ivo_response_loop_t *loop;
  conduo_server_t *server;
  conduo_client_t *client;
  const char *ib;
  long sent;
  long received;
  long outOfOrder;
  int failed;
  ivo_response_handle_t pairing;
};

static void fd_send_window(struct fd_run *run) {
  char message[kFdSize];
  memset(message, 'f', sizeof message);
  /* With 1000 sent and none back the loop stops; once 40 have returned it sends 40 more, up to
     1040. sent grows only after a successful post, so the numbers in the messages have no gaps. */
  while (run->sent < kFdMessages && run->sent - run->received < kFdWindow) {
    memcpy(message, &run->sent, sizeof run->sent);
    if (conduo_post_message(run->client, message, sizeof message) != 0) {
      run->failed = 1;
      ivo_response_loop_stop(run->loop);
      return;
    }
    ++run->sent;
  }
}

static int on_fd_notify(void *arg) {
  struct fd_run *run = arg;
  char *data;
  int n;
  while ((n = conduo_receive_message_ex(run->server, &data)) >= 0) {
    long seq;
    memcpy(&seq, data, sizeof seq);
    if (n != kFdSize || seq != run->received) ++run->outOfOrder;
    if (++run->received == kFdMessages) ivo_response_loop_stop(run->loop);
  }
  /* Refills after the queue is drained, so every echo just read has already made room in the
     window. Before pairing there is no client to post with. */
  if (run->client) fd_send_window(run);
  return 0;
}

/* The secondary client opens once the primary server has read the hello. */
static int on_fd_pairing(void *arg) {
  struct fd_run *run = arg;
  /* Tried on each timer tick. Failing is expected while the hello is still on its way, so no error
     callback is given and the timer simply tries again. */
  run->client = conduo_open_client(run->ib, NULL, NULL);
  if (!run->client) return 0;
  ivo_response_remove_wait_object(run->pairing);
  /* Tells run_fd_demo that the timer is already gone, so that it is not removed twice. */
  run->pairing = NULL;
  /* The first window has to be sent from here: later ones follow from notify calls, and those need
     echoes of messages already sent. */
  fd_send_window(run);
  return 0;
}

static int on_fd_timeout(void *arg) {
  fprintf(stderr, "full duplex: the conversation stopped\n");
  ivo_response_loop_stop(((struct fd_run *)arg)->loop);
  return 0;
}

static int run_fd_demo(const char *self) {
  struct fd_run run = {ivo_response_loop_create(), NULL, NULL, NULL, 0, 0, 0, 0, NULL};
  conduo_pt_init(run.loop);
  run.server = conduo_create_server(8, "(-server_port=0)", 0, 0, &run, on_fd_notify, "full-duplex server", print_error);
  if (!run.server) return fprintf(stderr, "cannot create a full-duplex server\n"), 1;
  const char *ia = conduo_get_server_info_string(run.server);

  int out[2];
  if (pipe(out) != 0) return 1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  char *args[] = {(char *)self, "fd-peer", (char *)ia, NULL};
  pid_t peer = -1;
  int failed = posix_spawn(&peer, self, &actions, NULL, args, environ) != 0;
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  char ib[1100] = "";
  FILE *fromPeer = fdopen(out[0], "r");
  if (!failed && (!fromPeer || !fgets(ib, sizeof ib, fromPeer))) failed = 1;
  if (fromPeer) fclose(fromPeer);
  if (!failed) {
    ib[strcspn(ib, "\n")] = '\0';
    run.ib = ib;
    run.pairing = ivo_response_add_timer(run.loop, on_fd_pairing, &run, 1, 0);
    ivo_response_handle_t timeout = ivo_response_add_timer(run.loop, on_fd_timeout, &run, 60000, 0);
    double start = seconds_now();
    ivo_response_loop_run(run.loop);
    double elapsed = seconds_now() - start;
    ivo_response_remove_wait_object(timeout);
    if (run.pairing) ivo_response_remove_wait_object(run.pairing);
    failed = run.failed || run.received != kFdMessages || run.outOfOrder != 0;
    printf("%-24s %ld messages of %d bytes to process %d and back over one connection in %.3f s, %.0f round "
           "trips/s\n", "full duplex (type 8):", run.received, kFdSize, (int)peer, elapsed, run.received / elapsed);
  }
  /* Ending the connection here tells the other process, which then exits. */
  if (run.client) conduo_close_client(run.client);
  conduo_delete_server(run.server);
  if (peer > 0) {
    int status = 0;
    waitpid(peer, &status, 0);
    failed |= !WIFEXITED(status) || WEXITSTATUS(status) != 0;
  }
  conduo_pt_uninit();
  ivo_response_loop_destroy(run.loop);
  return failed;
}

int main(int argc, char **argv) {
  conduo_pp_init();
  if (argc == 3 && (strcmp(argv[1], "shm-writer") == 0 || strcmp(argv[1], "tcp-writer") == 0)) {
    int failed = argv[1][0] == 's' ? run_shm_writer(argv[2]) : run_tcp_writer(argv[2]);
    conduo_pp_uninit();
    return failed;
  }
  if (argc == 3 && strcmp(argv[1], "fd-peer") == 0) {
    int failed = run_fd_peer(argv[2]);
    conduo_pp_uninit();
    return failed;
  }
  int failed = run_link_list_demo();
  failed |= run_shm_demo("/proc/self/exe");
  failed |= run_tcp_demo("/proc/self/exe");
  failed |= run_fd_demo("/proc/self/exe");
  failed |= run_timer_demo();
  conduo_pp_uninit();
  return failed;
}
