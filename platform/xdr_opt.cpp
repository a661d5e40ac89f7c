#include "platform/xdr_opt.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include <rpc/clnt.h>  // rpc_com.h needs CLIENT
#include <rpc/rpc_com.h>

namespace {

constexpr int kMaskBits = 32;
// libtirpc's xdr_wrapstring refuses longer strings in every direction.
constexpr u_int kMaxString = RPC_MAXDATASIZE;

// The fields both the caller's count and the table know, within the mask.
int known_fields(int num_fields, int table_fields) {
  int n = num_fields < table_fields ? num_fields : table_fields;
  if (n < 0) n = 0;
  return n < kMaskBits ? n : kMaskBits;
}

unsigned int low_bits(int n) { return n >= kMaskBits ? ~0u : (1u << n) - 1u; }

bool is_present(unsigned int mask, int i) { return (mask >> i) & 1u; }

bool is_string(const xdr_opt_field &f) { return f.proc == reinterpret_cast<xdrproc_t>(xdr_wrapstring); }

void *field_at(void *structure, std::size_t offset) {
  return static_cast<char *>(structure) + offset;
}

// A string as xdr_wrapstring decodes it, but always into a fresh buffer and
// only up to the longest string xdr_wrapstring encodes and frees, so that a
// forged length reserves no more than that.
bool_t decode_bounded_string(XDR *xdrs, char **out) {
  u_int size = 0;
  if (!xdr_u_int(xdrs, &size) || size > kMaxString) return FALSE;
  // malloc, not qaw_malloc: xdr_wrapstring frees it in the free direction.
  char *text = static_cast<char *>(std::malloc(size + 1));
  if (text == nullptr) return FALSE;
  if (!xdr_opaque(xdrs, text, size)) {
    std::free(text);
    return FALSE;
  }
  text[size] = '\0';
  *out = text;
  return TRUE;
}

bool_t decode_fields(XDR *xdrs, unsigned int *mask, int num_fields, const xdr_opt_table *table,
                     void *structure) {
  *mask = 0;
  int wire_count = 0;
  u_int wire_mask = 0;
  if (!xdr_int(xdrs, &wire_count) || !xdr_u_int(xdrs, &wire_mask)) return FALSE;
  if (wire_count < 0) return FALSE;
  if (wire_count < kMaskBits) wire_mask &= low_bits(wire_count);
  int n = known_fields(num_fields, table->num_fields);
  if (wire_mask & ~low_bits(n)) return FALSE;  // a field we cannot skip
  for (int i = 0; i < n; ++i) {
    if (!is_present(wire_mask, i)) continue;
    const xdr_opt_field &f = table->fields[i];
    void *field = field_at(structure, f.offset);
    bool_t ok = is_string(f) ? decode_bounded_string(xdrs, static_cast<char **>(field))
                    : f.proc(xdrs, field);
    if (!ok) return FALSE;
    *mask |= 1u << i;
  }
  return TRUE;
}

}  // namespace

bool_t xdr_opt_fields(XDR *xdrs, unsigned int *mask, int num_fields, const xdr_opt_table *table,
                      void *structure) {
  if (xdrs == nullptr || mask == nullptr || table == nullptr || structure == nullptr) return FALSE;
  if (xdrs->x_op == XDR_DECODE) return decode_fields(xdrs, mask, num_fields, table, structure);

  int n = known_fields(num_fields, table->num_fields);
  unsigned int present = *mask & low_bits(n);
  if (xdrs->x_op == XDR_ENCODE) {
    u_int wire_mask = present;
    if (!xdr_int(xdrs, &n) || !xdr_u_int(xdrs, &wire_mask)) return FALSE;
  } else if (xdrs->x_op != XDR_FREE) {
    return FALSE;
  }
  for (int i = 0; i < n; ++i) {
    if (!is_present(present, i)) continue;
    const xdr_opt_field &f = table->fields[i];
    void *field = field_at(structure, f.offset);
    // A present string without a value cannot be encoded and has nothing to
    // free; the stream never sees it (some builds' xdr_string reads it first).
    if (is_string(f) && *static_cast<char **>(field) == nullptr) {
      if (xdrs->x_op == XDR_ENCODE) return FALSE;
      continue;
    }
    if (!f.proc(xdrs, field)) return FALSE;
  }
  return TRUE;
}

int xdr_length_of_encoded_optional_struct(const unsigned int *mask, int num_fields,
                                          const xdr_opt_length_table *table,
                                          const void *structure) {
  if (mask == nullptr || table == nullptr || structure == nullptr) return -1;
  int n = known_fields(num_fields, table->num_fields);
  long long total = 2 * BYTES_PER_XDR_UNIT;  // count and mask
  for (int i = 0; i < n; ++i) {
    if (!is_present(*mask, i)) continue;
    const xdr_opt_length_field &f = table->fields[i];
    int length = f.length(static_cast<const char *>(structure) + f.offset);
    if (length < 0) return -1;
    total += length;
    if (total > INT_MAX) return -1;
  }
  return static_cast<int>(total);
}

int xdr_length_of_encoded_wrapstring(const void *field) {
  const char *text = *static_cast<char *const *>(field);
  if (text == nullptr) return -1;
  std::size_t size = std::strlen(text);
  if (size > kMaxString) return -1;
  return BYTES_PER_XDR_UNIT + static_cast<int>(RNDUP(size));
}

int xdr_length_of_encoded_u_hyper(const void *) { return 2 * BYTES_PER_XDR_UNIT; }

int xdr_length_of_encoded_int(const void *) { return BYTES_PER_XDR_UNIT; }
