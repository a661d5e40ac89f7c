/* A first conduo program: a link-list server and its client in one thread.
 * The client posts one message; the server's notify callback takes it,
 * prints it and stops the loop. */
#include <stdio.h>
#include <string.h>

#include <conduo/conduo.h>
#include <conduo/response_loop.h>

struct app {
  ivo_response_loop_t *loop;
  conduo_server_t *server;
  int received;
};

/* Called by the loop when messages may be waiting: take them until -11. */
static int on_notify(void *arg) {
  struct app *app = arg;
  char *data;
  int n;
  while ((n = conduo_receive_message_ex(app->server, &data)) >= 0) {
    printf("received \"%.*s\"\n", n, data);
    ++app->received;
    ivo_response_loop_stop(app->loop);
  }
  return 0;
}

static void on_error(void *what, int code, const char *text) {
  fprintf(stderr, "%s: error %d: %s\n", (const char *)what, code, text);
}

int main(void) {
  struct app app = {ivo_response_loop_create(), NULL, 0};
  if (!app.loop) return 1;
  conduo_pp_init();         /* start the library */
  conduo_pt_init(app.loop); /* this thread's channels run on app.loop */

  /* Type 6, the link list; its info string is what a client opens. */
  app.server = conduo_create_server(6, NULL, 0, 0, &app, on_notify, "server", on_error);
  conduo_client_t *client = NULL;
  if (app.server) client = conduo_open_client(conduo_get_server_info_string(app.server), "client", on_error);

  const char *message = "hello, conduo";
  if (client && conduo_post_message(client, message, (int)strlen(message)) == 0)
    ivo_response_loop_run(app.loop); /* until on_notify stops it */

  /* Stop in the reverse order: channels, thread, library, loop. */
  conduo_close_client(client);
  conduo_delete_server(app.server);
  conduo_pt_uninit();
  conduo_pp_uninit();
  ivo_response_loop_destroy(app.loop);
  return app.received == 1 ? 0 : 1;
}
