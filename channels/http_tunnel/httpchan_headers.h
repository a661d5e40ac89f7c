/*
 * The three headers of the HTTP tunnel's request bodies, in XDR with
 * optional fields: a message record's sender and sequence number, a
 * request's target on the web-server side, and a registration's text.
 *
 * Each structure carries its field count, a pointer to its presence mask
 * (its own `mask`), the fields and the mask; field i is present when
 * num_fields > i and bit i of the mask is set. Strings of a structure that a
 * decoder filled belong to it and go with the free routines.
 *
 * The routines keep no state and may be called from any thread. They are
 * exported from libconduo.so for programs that read or write these headers.
 */
#ifndef CONDUO_HTTPCHAN_HEADERS_H
#define CONDUO_HTTPCHAN_HEADERS_H

#include <rpc/types.h>
#include <rpc/xdr.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HTTPCHAN_API __attribute__((visibility("default")))

typedef struct httpchan_msg_header_t {
  int num_fields;             /* 2 */
  unsigned int *fields_mask;  /* &mask */
  char *sender_id;            /* field 0 */
  u_quad_t sequence;          /* field 1 */
  unsigned int mask;
  int trailer;                /* 1 after initialisation */
} httpchan_msg_header_t;

typedef struct httpchan_bunch_header_t {
  int num_fields;             /* 3 */
  unsigned int *fields_mask;
  char *section_name;         /* field 0 */
  char *acceptor_name;        /* field 1 */
  int port;                   /* field 2 */
  unsigned int mask;
  int trailer;
} httpchan_bunch_header_t;

typedef struct httpchan_dummy_header_t {
  int num_fields;             /* 1 */
  unsigned int *fields_mask;
  char *info_string;          /* field 0 */
  unsigned int mask;
  int trailer;
} httpchan_dummy_header_t;

/* Initialisation: the type's field count, the mask pointer aimed at the
 * structure's own mask, every field and the mask cleared, trailer 1. */
HTTPCHAN_API void httpchan_msg_header_init(httpchan_msg_header_t *h);
HTTPCHAN_API void httpchan_bunch_header_init(httpchan_bunch_header_t *h);
HTTPCHAN_API void httpchan_dummy_header_init(httpchan_dummy_header_t *h);

/* Setting a field stores the value and sets its bit, only when the
 * structure's num_fields knows the field: 1 when set, 0 when not. Strings
 * are stored as given, not copied. */
HTTPCHAN_API int httpchan_msg_header_set_sender_id(httpchan_msg_header_t *h, char *sender_id);
HTTPCHAN_API int httpchan_msg_header_set_sequence(httpchan_msg_header_t *h, u_quad_t sequence);
HTTPCHAN_API int httpchan_bunch_header_set_section_name(httpchan_bunch_header_t *h, char *section_name);
HTTPCHAN_API int httpchan_bunch_header_set_acceptor_name(httpchan_bunch_header_t *h, char *acceptor_name);
HTTPCHAN_API int httpchan_bunch_header_set_port(httpchan_bunch_header_t *h, int port);
HTTPCHAN_API int httpchan_dummy_header_set_info_string(httpchan_dummy_header_t *h, char *info_string);

/* Field i is present: num_fields > i and bit i set. */
HTTPCHAN_API int httpchan_field_present(int num_fields, const unsigned int *fields_mask, int field);

/* For each type T, eight routines: the XDR filters of a structure and of a
 * pointer to one (encode, decode or free by the stream's direction; non-zero
 * on success), encoding into a buffer and decoding from one (bytes written
 * or consumed, or -1), freeing a decoded structure (*pp becomes NULL), and
 * the encoded length. */
#define HTTPCHAN_DECLARE_ROUTINES(T)                                             \
  HTTPCHAN_API bool_t _xdr_##T(XDR *xdrs, T *s);                                 \
  HTTPCHAN_API bool_t xdr_p_##T(XDR *xdrs, T **pp);                              \
  HTTPCHAN_API int xdr_encode_##T(T *s, char *buffer, int size);                 \
  HTTPCHAN_API int xdr_encode_p_##T(T **pp, char *buffer, int size);             \
  HTTPCHAN_API int xdr_decode_p_##T(char *buffer, int size, T **pp);             \
  HTTPCHAN_API void xdr_free_p_##T(T **pp);                                      \
  HTTPCHAN_API int xdr_length_of_encoded_##T(T *s);                              \
  HTTPCHAN_API int xdr_length_of_encoded_p_##T(T **pp);

HTTPCHAN_DECLARE_ROUTINES(httpchan_msg_header_t)
HTTPCHAN_DECLARE_ROUTINES(httpchan_bunch_header_t)
HTTPCHAN_DECLARE_ROUTINES(httpchan_dummy_header_t)

#undef HTTPCHAN_DECLARE_ROUTINES

#ifdef __cplusplus
}
#endif

#endif
