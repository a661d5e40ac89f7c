// XDR of structures whose fields are optional. On the wire: an int field
// count, an unsigned presence mask (bit i for field i), then the present
// fields in order, each in its own XDR type. Field i is present when the
// count is greater than i and bit i is set.
//
// A structure describes itself with a table: its field count and, per field,
// the XDR routine and the field's offset. A second table of the same shape
// names each field's encoded-length routine.
#pragma once

#include <cstddef>

#include <rpc/types.h>
#include <rpc/xdr.h>

struct xdr_opt_field {
  xdrproc_t proc;      // xdr_wrapstring, xdr_u_hyper, xdr_int, ...
  std::size_t offset;  // of the field in the structure
};

struct xdr_opt_table {
  int num_fields;
  const xdr_opt_field *fields;
};

// One field's encoded length in bytes, or -1 when it cannot be encoded.
using xdr_opt_length_fn = int (*)(const void *field);

struct xdr_opt_length_field {
  xdr_opt_length_fn length;
  std::size_t offset;
};

struct xdr_opt_length_table {
  int num_fields;
  const xdr_opt_length_field *fields;
};

// Encodes, decodes or frees the present fields by the stream's direction.
// The count written is the smaller of num_fields and the table's, and the
// mask only carries the bits of those fields. A decode sets the mask bit of
// each field once that field has decoded, so a cut decode leaves a structure
// that the free direction releases whole; decoded strings are always fresh
// allocations, never written into a buffer the structure held. A decode
// fails on a negative count or on a present field the table does not know
// (it could not be skipped), and on a string longer than xdr_wrapstring
// takes (RPC_MAXDATASIZE, 9000 bytes), before anything is allocated for it.
// Non-zero on success.
bool_t xdr_opt_fields(XDR *xdrs, unsigned int *mask, int num_fields, const xdr_opt_table *table,
                      void *structure);

// The encoded length of the structure as xdr_opt_fields writes it, or -1
// when a present field cannot be encoded.
int xdr_length_of_encoded_optional_struct(const unsigned int *mask, int num_fields,
                                          const xdr_opt_length_table *table,
                                          const void *structure);

// Per-field lengths, for the length tables: `field` points to a char*, a
// u_quad_t or an int. A NULL string, or one longer than xdr_wrapstring
// takes, cannot be encoded (-1).
int xdr_length_of_encoded_wrapstring(const void *field);
int xdr_length_of_encoded_u_hyper(const void *field);
int xdr_length_of_encoded_int(const void *field);
