/* Compiled as C with -Wpedantic -Werror: the public headers are C headers. */
#include <stddef.h>

#include <conduo/conduo.h>
#include <conduo/response_loop.h>

static int on_notify(void *data) {
  (void)data;
  return 0;
}

static void on_error(void *data, int code, const char *text) {
  (void)data;
  (void)code;
  (void)text;
}

static int on_connect(void *data, int event) {
  (void)data;
  return event;
}

int main(void) {
  ivo_response_loop_t *loop = ivo_response_loop_create();
  int failed = loop == NULL;
  int lengths[2] = {1, 2};
  void *parts[2] = {"x", "yz"};
  char *data = NULL;
  conduo_pp_init();
  failed |= conduo_pt_init(loop) != 0;
  /* The channel functions take their handles and callbacks as C declares them. */
  failed |= conduo_create_server(3, "", 0, 0, NULL, on_notify, NULL, on_error) != NULL;
  failed |= conduo_open_async_client("(-server_type=3)(-server_name=h)", NULL, on_error, NULL, on_connect, 0) != NULL;
  failed |= conduo_post_message_ex(NULL, 0, 2, lengths, parts) != -300;
  failed |= conduo_receive_message_ex(NULL, &data) != -300;
  failed |= conduo_get_max_msg_size_limit(NULL) != -300;
  failed |= conduo_pt_uninit() != 0;
  conduo_pp_uninit();
  ivo_response_loop_destroy(loop);
  return failed;
}
