/*
 * Encodes, decodes, measures and frees the three header structures with one set of templates, each
 * driven by a per-type table of fields. Encoding, decoding and freeing all pass through filter,
 * which hands the structure's own field count and mask pointer to the table-driven XDR routine;
 * length does the same with the length table. A structure must therefore be initialised before any
 * other routine sees it, and the decoder does this itself for the one it allocates. The exported
 * functions at the end only bind these templates to C names.
 */
#include "http_tunnel/httpchan_headers.h"

#include <cstddef>

#include "platform/memory.h"
#include "platform/xdr_opt.h"

namespace {

// Per type: its field count, its field table and its length table.
template <typename T>
struct Fields;

// An entry's position is its field number in both tables, in the setters' constants and in the
// mask. Here sequence is entry 1, so its bit has the value 2. Reordering one table alone would
// make the computed length disagree with what is encoded.
template <>
struct Fields<httpchan_msg_header_t> {
  static constexpr int count = 2;
  // xdr_wrapstring takes only the stream and the string's address, so it fits a table of uniform
  // filters; xdr_string would also need a maximum length.
  static inline const xdr_opt_field xdr[] = {
      {reinterpret_cast<xdrproc_t>(xdr_wrapstring), offsetof(httpchan_msg_header_t, sender_id)},
      {reinterpret_cast<xdrproc_t>(xdr_u_hyper), offsetof(httpchan_msg_header_t, sequence)},
  };
  static inline const xdr_opt_length_field length[] = {
      {xdr_length_of_encoded_wrapstring, offsetof(httpchan_msg_header_t, sender_id)},
      {xdr_length_of_encoded_u_hyper, offsetof(httpchan_msg_header_t, sequence)},
  };
};

template <>
struct Fields<httpchan_bunch_header_t> {
  static constexpr int count = 3;
  static inline const xdr_opt_field xdr[] = {
      {reinterpret_cast<xdrproc_t>(xdr_wrapstring), offsetof(httpchan_bunch_header_t, section_name)},
      {reinterpret_cast<xdrproc_t>(xdr_wrapstring), offsetof(httpchan_bunch_header_t, acceptor_name)},
      {reinterpret_cast<xdrproc_t>(xdr_int), offsetof(httpchan_bunch_header_t, port)},
  };
  static inline const xdr_opt_length_field length[] = {
      {xdr_length_of_encoded_wrapstring, offsetof(httpchan_bunch_header_t, section_name)},
      {xdr_length_of_encoded_wrapstring, offsetof(httpchan_bunch_header_t, acceptor_name)},
      {xdr_length_of_encoded_int, offsetof(httpchan_bunch_header_t, port)},
  };
};

template <>
struct Fields<httpchan_dummy_header_t> {
  static constexpr int count = 1;
  static inline const xdr_opt_field xdr[] = {
      {reinterpret_cast<xdrproc_t>(xdr_wrapstring), offsetof(httpchan_dummy_header_t, info_string)},
  };
  static inline const xdr_opt_length_field length[] = {
      {xdr_length_of_encoded_wrapstring, offsetof(httpchan_dummy_header_t, info_string)},
  };
};

template <typename T>
const xdr_opt_table kXdrTable{Fields<T>::count, Fields<T>::xdr};
template <typename T>
const xdr_opt_length_table kLengthTable{Fields<T>::count, Fields<T>::length};

// Overwrites the structure without freeing strings it may hold, so a decoded one must be freed
// first. h must not be null.
template <typename T>
void init(T *h) {
  *h = T{};
  h->num_fields = Fields<T>::count;
  // The pointer aims into this very structure. A plain assignment to another structure copies the
  // address, and the copy would then still read the presence bits of the original.
  h->fields_mask = &h->mask;
  h->trailer = 1;
}

// Marks the field present whatever the value is, a null string included. There is no way here to
// clear a bit again short of a new init.
template <typename T, typename V>
int set_field(T *h, int field, V T::*member, V value) {
  // Field numbers start at 0, so a count equal to the number is already too small: with num_fields
  // 2, setting port (field 2) is refused and the structure stays unchanged.
  if (h == nullptr || h->num_fields <= field) return 0;
  h->*member = value;
  // For port this ors in 1 << 2 = 4; a bunch header with its three fields set has mask 7. The bit
  // goes into the structure's own mask, which filter sees through fields_mask.
  h->mask |= 1u << field;
  return 1;
}

template <typename T>
bool_t filter(XDR *xdrs, T *s) {
  if (s == nullptr) return FALSE;
  return xdr_opt_fields(xdrs, s->fields_mask, s->num_fields, &kXdrTable<T>, s);
}

// Handles a pointer to a structure without writing any null marker to the stream, so encoding a
// null pointer fails instead of producing an empty value.
template <typename T>
bool_t filter_p(XDR *xdrs, T **pp) {
  if (xdrs == nullptr || pp == nullptr) return FALSE;
  switch (xdrs->x_op) {
    case XDR_ENCODE:
      return filter(xdrs, *pp);
    case XDR_DECODE: {
      *pp = static_cast<T *>(qaw_malloc(sizeof(T)));
      if (*pp == nullptr) return FALSE;
      // Must come before the filter, which reads the field count and mask pointer from the
      // structure. The cleared string pointers also matter: XDR string decoding allocates its own
      // memory only when it finds null there.
      init(*pp);
      // After a failure *pp still holds the structure with whatever was decoded so far; the caller
      // frees it with free_p.
      return filter(xdrs, *pp);
    }
    case XDR_FREE:
      if (*pp == nullptr) return TRUE;
      // The strings go first, while the structure that points to them still exists. If that fails,
      // the structure is kept and *pp stays set.
      if (!filter(xdrs, *pp)) return FALSE;
      qaw_free(*pp);
      *pp = nullptr;
      return TRUE;
  }
  return FALSE;
}

// Runs one filter on a memory stream over the buffer: the bytes written or
// consumed, or -1.
template <typename F>
int on_memory(char *buffer, int size, xdr_op op, F run) {
  // A negative size would become a huge unsigned one in the cast below and remove the stream's
  // bound.
  if (buffer == nullptr || size < 0) return -1;
  XDR xdrs;
  xdrmem_create(&xdrs, buffer, static_cast<u_int>(size), op);
  // The position counts from the start of the buffer, so it is the number of bytes used and may be
  // less than size. It has to be read before the stream is destroyed.
  int result = run(&xdrs) ? static_cast<int>(xdr_getpos(&xdrs)) : -1;
  xdr_destroy(&xdrs);
  return result;
}

template <typename T>
int encode(T *s, char *buffer, int size) {
  if (s == nullptr) return -1;
  return on_memory(buffer, size, XDR_ENCODE, [s](XDR *x) { return filter(x, s); });
}

template <typename T>
int encode_p(T **pp, char *buffer, int size) {
  if (pp == nullptr || *pp == nullptr) return -1;
  return on_memory(buffer, size, XDR_ENCODE, [pp](XDR *x) { return filter_p(x, pp); });
}

template <typename T>
int decode_p(char *buffer, int size, T **pp) {
  // Cleared before anything can fail, so after a refused buffer free_p finds null and does
  // nothing. A structure that *pp pointed to before is not freed.
  if (pp == nullptr) return -1;
  *pp = nullptr;
  return on_memory(buffer, size, XDR_DECODE, [pp](XDR *x) { return filter_p(x, pp); });
}

template <typename T>
bool_t filter_p_proc(XDR *xdrs, T **pp) {
  return filter_p(xdrs, pp);
}

template <typename T>
void free_p(T **pp) {
  if (pp == nullptr || *pp == nullptr) return;
  // xdr_free calls the filter with a stream in XDR_FREE direction, which leads to the freeing
  // branch of filter_p; that branch also sets *pp to null.
  xdr_free(reinterpret_cast<xdrproc_t>(filter_p_proc<T>), pp);
}

template <typename T>
int length(const T *s) {
  if (s == nullptr) return -1;
  // Uses the same count and mask as filter, so the result follows the fields that are set at this
  // moment; setting another one later makes it stale.
  return xdr_length_of_encoded_optional_struct(s->fields_mask, s->num_fields, &kLengthTable<T>, s);
}

}  // namespace

extern "C" {

void httpchan_msg_header_init(httpchan_msg_header_t *h) { init(h); }
void httpchan_bunch_header_init(httpchan_bunch_header_t *h) { init(h); }
void httpchan_dummy_header_init(httpchan_dummy_header_t *h) { init(h); }

int httpchan_msg_header_set_sender_id(httpchan_msg_header_t *h, char *sender_id) {
  return set_field(h, 0, &httpchan_msg_header_t::sender_id, sender_id);
}
int httpchan_msg_header_set_sequence(httpchan_msg_header_t *h, u_quad_t sequence) {
  return set_field(h, 1, &httpchan_msg_header_t::sequence, sequence);
}
int httpchan_bunch_header_set_section_name(httpchan_bunch_header_t *h, char *section_name) {
  return set_field(h, 0, &httpchan_bunch_header_t::section_name, section_name);
}
int httpchan_bunch_header_set_acceptor_name(httpchan_bunch_header_t *h, char *acceptor_name) {
  return set_field(h, 1, &httpchan_bunch_header_t::acceptor_name, acceptor_name);
}
int httpchan_bunch_header_set_port(httpchan_bunch_header_t *h, int port) {
  return set_field(h, 2, &httpchan_bunch_header_t::port, port);
}
int httpchan_dummy_header_set_info_string(httpchan_dummy_header_t *h, char *info_string) {
  return set_field(h, 0, &httpchan_dummy_header_t::info_string, info_string);
}

int httpchan_field_present(int num_fields, const unsigned int *fields_mask, int field) {
  // The limit of 32 keeps the shift below within the width of the mask. With num_fields 3 and mask
  // 5, fields 0 and 2 are present and field 1 is not.
  if (fields_mask == nullptr || field < 0 || field >= 32 || num_fields <= field) return 0;
  return (*fields_mask >> field) & 1u;
}

// The pointer variant of the length checks pp itself and leaves a null *pp to length, so both
// cases answer -1.
#define HTTPCHAN_DEFINE_ROUTINES(T)                                                        \
  bool_t _xdr_##T(XDR *xdrs, T *s) { return filter(xdrs, s); }                             \
  bool_t xdr_p_##T(XDR *xdrs, T **pp) { return filter_p(xdrs, pp); }                       \
  int xdr_encode_##T(T *s, char *buffer, int size) { return encode(s, buffer, size); }      \
  int xdr_encode_p_##T(T **pp, char *buffer, int size) { return encode_p(pp, buffer, size); } \
  int xdr_decode_p_##T(char *buffer, int size, T **pp) { return decode_p(buffer, size, pp); } \
  void xdr_free_p_##T(T **pp) { free_p(pp); }                                              \
  int xdr_length_of_encoded_##T(T *s) { return length(s); }                                \
  int xdr_length_of_encoded_p_##T(T **pp) { return pp ? length(*pp) : -1; }

HTTPCHAN_DEFINE_ROUTINES(httpchan_msg_header_t)
HTTPCHAN_DEFINE_ROUTINES(httpchan_bunch_header_t)
HTTPCHAN_DEFINE_ROUTINES(httpchan_dummy_header_t)

#undef HTTPCHAN_DEFINE_ROUTINES

}  // extern "C"
