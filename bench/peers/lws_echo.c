// Minimal WebSocket echo server on libwebsockets (Debian libwebsockets-dev), a peer for bench/ws_echo.sh.
// Each connection keeps a queue of whole messages: fragments are gathered until the last one, and the message goes
// back as one frame of the type it came as, when the socket is writable. No compression.
// Usage: lws_echo PORT [THREADS, default 1]
#include <libwebsockets.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>

struct message {
  struct message* next;
  size_t len;
  int binary;
  unsigned char data[];  // LWS_PRE bytes of room, then the payload
};

struct session {
  struct message* head;
  struct message* tail;
  unsigned char* partial;  // the message being gathered (LWS_PRE bytes of room first)
  size_t partial_len, partial_cap;
};

static volatile int interrupted;

static void on_signal(int sig) {
  (void)sig;
  interrupted = 1;
}

static int append(struct session* s, const void* in, size_t len) {
  if (s->partial_len + len > s->partial_cap) {
    size_t cap = s->partial_cap ? s->partial_cap : 4096;
    while (cap < s->partial_len + len) cap *= 2;
    unsigned char* p = realloc(s->partial, LWS_PRE + cap);
    if (!p) return -1;
    s->partial = p;
    s->partial_cap = cap;
  }
  memcpy(s->partial + LWS_PRE + s->partial_len, in, len);
  s->partial_len += len;
  return 0;
}

static int callback(struct lws* wsi, enum lws_callback_reasons reason, void* user, void* in, size_t len) {
  struct session* s = user;
  switch (reason) {
    case LWS_CALLBACK_RECEIVE: {
      if (append(s, in, len)) return -1;
      if (!lws_is_final_fragment(wsi)) break;
      struct message* m = malloc(sizeof *m + LWS_PRE + s->partial_len);
      if (!m) return -1;
      m->next = NULL;
      m->len = s->partial_len;
      m->binary = lws_frame_is_binary(wsi);
      memcpy(m->data + LWS_PRE, s->partial + LWS_PRE, s->partial_len);
      s->partial_len = 0;
      if (s->tail) s->tail->next = m;
      else s->head = m;
      s->tail = m;
      lws_callback_on_writable(wsi);
      break;
    }
    case LWS_CALLBACK_SERVER_WRITEABLE: {
      struct message* m = s->head;
      if (!m) break;
      if (lws_write(wsi, m->data + LWS_PRE, m->len, m->binary ? LWS_WRITE_BINARY : LWS_WRITE_TEXT) < (int)m->len)
        return -1;
      s->head = m->next;
      if (!s->head) s->tail = NULL;
      free(m);
      if (s->head) lws_callback_on_writable(wsi);
      break;
    }
    case LWS_CALLBACK_CLOSED:
      while (s->head) {
        struct message* m = s->head;
        s->head = m->next;
        free(m);
      }
      s->tail = NULL;
      free(s->partial);
      s->partial = NULL;
      break;
    default:
      break;
  }
  return 0;
}

static const struct lws_protocols protocols[] = {
    {"echo", callback, sizeof(struct session), 65536, 0, NULL, 0},
    {NULL, NULL, 0, 0, 0, NULL, 0},
};

int main(int argc, char** argv) {
  if (argc < 2) {
    lwsl_err("usage: lws_echo PORT [THREADS]\n");
    return 2;
  }
  lws_set_log_level(LLL_ERR, NULL);
  signal(SIGINT, on_signal);
  signal(SIGTERM, on_signal);
  struct lws_context_creation_info info;
  memset(&info, 0, sizeof info);
  info.port = atoi(argv[1]);
  info.iface = "127.0.0.1";
  info.protocols = protocols;
  info.count_threads = argc > 2 ? (unsigned)atoi(argv[2]) : 1;
  info.options = LWS_SERVER_OPTION_DISABLE_IPV6;
  struct lws_context* context = lws_create_context(&info);
  if (!context) return 1;
  // Debian's build of the library serves from one thread (LWS_MAX_SMP 1).
  if (info.count_threads > 1) {
    lwsl_err("lws_echo: this build of libwebsockets serves from one thread\n");
    lws_context_destroy(context);
    return 2;
  }
  while (!interrupted && lws_service(context, 0) >= 0) {
  }
  lws_context_destroy(context);
  return 0;
}
