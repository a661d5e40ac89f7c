/*
 * Converts a frame's length between an int32_t and its 4 wire bytes through an in-memory XDR
 * stream, so a length of 258 travels as 00 00 01 02.
 */
#include "socket/message_frame.h"

#include <rpc/xdr.h>

void frame_length_encode(int32_t length, char out[kFrameLengthSize]) {
  XDR xdr;
  xdrmem_create(&xdr, out, kFrameLengthSize, XDR_ENCODE);
  int value = length;
  xdr_int(&xdr, &value);  // 4 bytes always fit
  xdr_destroy(&xdr);
}

int32_t frame_length_decode(const char in[kFrameLengthSize]) {
  char copy[kFrameLengthSize] = {in[0], in[1], in[2], in[3]};  // the stream takes a writable buffer
  XDR xdr;
  xdrmem_create(&xdr, copy, kFrameLengthSize, XDR_DECODE);
  int value = 0;
  xdr_int(&xdr, &value);
  xdr_destroy(&xdr);
  return value;
}
