// The exported XDR routines of the HTTP tunnel's headers, called through
// libconduo.so and checked against a hand-written encoding.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "http_tunnel/httpchan_headers.h"
#include "xdr_wire.h"

namespace {

using test_support::XdrWire;

// The length is given because an encoding contains zero bytes. The -1 of a failed encode becomes a
// huge size, and the string constructor throws.
std::string encoded(int n, const char *buffer) { return std::string(buffer, static_cast<std::size_t>(n)); }

// For "abc" and 5 the encoding has 24 bytes: 4 for the field count, 4 for the mask, 4 for the
// string length, 3 characters with 1 byte of padding, and 8 for the sequence.
TEST(HttpchanHeaders, MessageHeaderRoundTripMatchesTheWireLayout) {
  httpchan_msg_header_t h;
  httpchan_msg_header_init(&h);
  EXPECT_EQ(h.num_fields, 2);
  // The pointer leads into the structure itself, so a plain copy of the structure would still
  // refer to the mask of the original.
  EXPECT_EQ(h.fields_mask, &h.mask);
  EXPECT_EQ(h.mask, 0u);
  EXPECT_EQ(h.trailer, 1);
  char id[] = "abc";
  ASSERT_EQ(httpchan_msg_header_set_sender_id(&h, id), 1);
  ASSERT_EQ(httpchan_msg_header_set_sequence(&h, 5), 1);

  char buffer[128];
  int written = xdr_encode_httpchan_msg_header_t(&h, buffer, sizeof buffer);
  EXPECT_EQ(encoded(written, buffer), XdrWire::msgHeader("abc", 5));
  EXPECT_EQ(written, xdr_length_of_encoded_httpchan_msg_header_t(&h));
  // The routines with _p_ take the address of a pointer to the structure, and must measure and
  // write the same bytes as the direct ones.
  httpchan_msg_header_t *hp = &h;
  EXPECT_EQ(xdr_length_of_encoded_p_httpchan_msg_header_t(&hp), written);
  char viaPointer[128];
  ASSERT_EQ(xdr_encode_p_httpchan_msg_header_t(&hp, viaPointer, sizeof viaPointer), written);
  EXPECT_EQ(encoded(written, viaPointer), encoded(written, buffer));

  httpchan_msg_header_t *d = nullptr;
  ASSERT_EQ(xdr_decode_p_httpchan_msg_header_t(buffer, written, &d), written);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->num_fields, 2);
  EXPECT_EQ(d->fields_mask, &d->mask);
  EXPECT_EQ(d->mask, 3u);
  EXPECT_EQ(d->trailer, 1);
  EXPECT_STREQ(d->sender_id, "abc");
  // The decoder allocates its own copy of the string, so the result does not depend on the
  // sender's storage and has to be freed.
  EXPECT_NE(d->sender_id, id);
  EXPECT_EQ(d->sequence, 5u);
  xdr_free_p_httpchan_msg_header_t(&d);
  EXPECT_EQ(d, nullptr);
}

TEST(HttpchanHeaders, SequenceKeepsAll64Bits) {
  // The first value needs both 32-bit halves, with 1 in the upper and 7 in the lower. Zero checks
  // a field that is present although its value equals the cleared default.
  for (u_quad_t sequence : {(1ull << 32) + 7, ~0ull, 0ull}) {
    httpchan_msg_header_t h;
    httpchan_msg_header_init(&h);
    char id[] = "x";
    httpchan_msg_header_set_sender_id(&h, id);
    httpchan_msg_header_set_sequence(&h, sequence);
    char buffer[64];
    int n = xdr_encode_httpchan_msg_header_t(&h, buffer, sizeof buffer);
    EXPECT_EQ(encoded(n, buffer), XdrWire::msgHeader("x", sequence));
    httpchan_msg_header_t *d = nullptr;
    ASSERT_EQ(xdr_decode_p_httpchan_msg_header_t(buffer, n, &d), n);
    EXPECT_EQ(d->sequence, sequence);
    xdr_free_p_httpchan_msg_header_t(&d);
  }
}

TEST(HttpchanHeaders, AbsentFieldDecodesAsDefault) {
  httpchan_bunch_header_t h;
  httpchan_bunch_header_init(&h);
  EXPECT_EQ(h.num_fields, 3);
  char section[] = "sect";
  httpchan_bunch_header_set_section_name(&h, section);
  httpchan_bunch_header_set_port(&h, -2);
  char buffer[64];
  int n = xdr_encode_httpchan_bunch_header_t(&h, buffer, sizeof buffer);
  // Mask 5 has bits 0 and 2 set. The absent acceptor name takes no space, so the port follows the
  // section name directly.
  EXPECT_EQ(encoded(n, buffer), XdrWire::opt(3, 5).str("sect").i32(-2).bytes);
  EXPECT_EQ(n, xdr_length_of_encoded_httpchan_bunch_header_t(&h));

  httpchan_bunch_header_t *d = nullptr;
  ASSERT_EQ(xdr_decode_p_httpchan_bunch_header_t(buffer, n, &d), n);
  EXPECT_STREQ(d->section_name, "sect");
  EXPECT_EQ(d->acceptor_name, nullptr);
  EXPECT_EQ(d->port, -2);
  EXPECT_EQ(d->mask, 5u);
  EXPECT_EQ(httpchan_field_present(d->num_fields, d->fields_mask, 0), 1);
  EXPECT_EQ(httpchan_field_present(d->num_fields, d->fields_mask, 1), 0);
  EXPECT_EQ(httpchan_field_present(d->num_fields, d->fields_mask, 2), 1);
  xdr_free_p_httpchan_bunch_header_t(&d);
}

TEST(HttpchanHeaders, FieldBeyondTheCountIsNeitherSetNorEncoded) {
  httpchan_msg_header_t h;
  httpchan_msg_header_init(&h);
  // Lowering the count makes the structure look like one of a type that has only the first field.
  h.num_fields = 1;
  EXPECT_EQ(httpchan_msg_header_set_sequence(&h, 9), 0);
  EXPECT_EQ(h.sequence, 0u);
  EXPECT_EQ(httpchan_field_present(h.num_fields, h.fields_mask, 1), 0);
  // A bit set by hand beyond the count counts as absent as well.
  h.mask |= 2;
  // A field counts as present only if its index is below the count and its bit is set.
  EXPECT_EQ(httpchan_field_present(h.num_fields, h.fields_mask, 1), 0);
  char id[] = "ab";
  ASSERT_EQ(httpchan_msg_header_set_sender_id(&h, id), 1);
  char buffer[64];
  int n = xdr_encode_httpchan_msg_header_t(&h, buffer, sizeof buffer);
  // The mask in memory is now 3, but 1 is written: bits beyond the count do not reach the wire.
  EXPECT_EQ(encoded(n, buffer), XdrWire::opt(1, 1).str("ab").bytes);
  EXPECT_EQ(n, xdr_length_of_encoded_httpchan_msg_header_t(&h));

  // A reader of the full type sees the sequence as absent.
  httpchan_msg_header_t *d = nullptr;
  ASSERT_EQ(xdr_decode_p_httpchan_msg_header_t(buffer, n, &d), n);
  EXPECT_EQ(d->mask, 1u);
  EXPECT_EQ(httpchan_field_present(d->num_fields, d->fields_mask, 1), 0);
  xdr_free_p_httpchan_msg_header_t(&d);
}

TEST(HttpchanHeaders, ShortBufferAndMissingStructureFailToEncode) {
  char info[] = "(-server_name=far)(-server_type=12)";
  httpchan_dummy_header_t h;
  httpchan_dummy_header_init(&h);
  EXPECT_EQ(h.num_fields, 1);
  httpchan_dummy_header_set_info_string(&h, info);
  int length = xdr_length_of_encoded_httpchan_dummy_header_t(&h);
  // The info string has 35 characters, padded to 36. With 4 bytes for its length and 8 for count
  // and mask this makes 48.
  ASSERT_EQ(length, static_cast<int>(XdrWire::opt(1, 1).str(info).bytes.size()));
  std::vector<char> buffer(static_cast<std::size_t>(length));
  EXPECT_EQ(xdr_encode_httpchan_dummy_header_t(&h, buffer.data(), length - 1), -1);
  EXPECT_EQ(xdr_encode_httpchan_dummy_header_t(&h, buffer.data(), length), length);

  EXPECT_EQ(xdr_encode_httpchan_dummy_header_t(nullptr, buffer.data(), length), -1);
  httpchan_dummy_header_t *none = nullptr;
  EXPECT_EQ(xdr_encode_p_httpchan_dummy_header_t(&none, buffer.data(), length), -1);
  // A present field without a value cannot be encoded, nor measured.
  h.info_string = nullptr;
  EXPECT_EQ(xdr_encode_httpchan_dummy_header_t(&h, buffer.data(), length), -1);
  EXPECT_EQ(xdr_length_of_encoded_httpchan_dummy_header_t(&h), -1);
}

TEST(HttpchanHeaders, CutDecodeFailsAndFreesWhole) {
  const std::string whole = XdrWire::msgHeader("sender-uuid", 77);
  // The whole header has 32 bytes. From a cut at 24 on, the sender id is complete and only the
  // sequence is missing, so the failed decode may leave an allocated string that the free has to
  // release.
  for (std::size_t cut = 0; cut < whole.size(); ++cut) {
    std::string bytes = whole.substr(0, cut);
    httpchan_msg_header_t *d = nullptr;
    EXPECT_EQ(xdr_decode_p_httpchan_msg_header_t(bytes.data(), static_cast<int>(cut), &d), -1) << cut;
    xdr_free_p_httpchan_msg_header_t(&d);  // the sanitizer build catches a leak
    EXPECT_EQ(d, nullptr) << cut;
  }
  httpchan_msg_header_t *none = nullptr;
  // Freeing must accept both a pointer that is already null and a null address.
  xdr_free_p_httpchan_msg_header_t(&none);
  EXPECT_EQ(none, nullptr);
  xdr_free_p_httpchan_msg_header_t(nullptr);
}

TEST(HttpchanHeaders, DecodesFromAnyAddressUpToTheLongestString) {
  // Within a larger message a header need not start on a word boundary.
  const std::string longest(9000, 'u');  // what libtirpc's xdr_wrapstring takes at most
  for (const std::string &id : {std::string("abcde"), longest}) {
    const std::string bytes = XdrWire::msgHeader(id, 42);
    for (std::size_t offset = 0; offset < 4; ++offset) {
      // The buffer ends exactly with the header, so a read beyond it can be caught by a sanitizer.
      // Offsets 1 to 3 put the header off a word boundary.
      std::vector<char> buffer(offset + bytes.size());
      std::memcpy(buffer.data() + offset, bytes.data(), bytes.size());
      httpchan_msg_header_t *d = nullptr;
      ASSERT_EQ(xdr_decode_p_httpchan_msg_header_t(buffer.data() + offset, static_cast<int>(bytes.size()), &d),
                static_cast<int>(bytes.size()))
          << offset;
      EXPECT_EQ(d->sender_id, id);
      EXPECT_EQ(d->sequence, 42u);
      xdr_free_p_httpchan_msg_header_t(&d);
      EXPECT_EQ(d, nullptr);
    }
  }
  // One byte more can be neither encoded nor measured.
  std::string tooLong(9001, 'u');
  httpchan_msg_header_t h;
  httpchan_msg_header_init(&h);
  httpchan_msg_header_set_sender_id(&h, tooLong.data());
  // The string would need 9016 bytes with its padding, length and the two leading words, so the
  // encode cannot fail for lack of space.
  std::vector<char> buffer(10000);
  EXPECT_EQ(xdr_encode_httpchan_msg_header_t(&h, buffer.data(), static_cast<int>(buffer.size())), -1);
  EXPECT_EQ(xdr_length_of_encoded_httpchan_msg_header_t(&h), -1);
}

TEST(HttpchanHeaders, HostileInputIsRefused) {
  struct Case {
    const char *what;
    std::string bytes;
  };
  // 0xfffffffe rounded up to a multiple of 4 wraps to 0 in 32 bits, so a check made after rounding
  // would miss it. The 9001 characters are all present and only the length limit refuses them. A
  // count of 3 with mask 4 marks field 2, while this type has only fields 0 and 1. The last case
  // stops after 8 + 4 + 2 bytes, without the two padding bytes.
  const Case cases[] = {
      {"string longer than the buffer", XdrWire::opt(2, 1).u32(0x7ffffff0u).raw("abcd").bytes},
      {"string length near 4 GiB", XdrWire::opt(2, 1).u32(0xfffffffeu).raw("abcd").bytes},
      {"string longer than any that encodes", XdrWire::opt(2, 1).str(std::string(9001, 'x')).u64(1).bytes},
      {"negative field count", XdrWire::opt(-1, 0).bytes},
      {"present field the type does not know", XdrWire::opt(3, 4).i32(1).bytes},
      {"padding missing", XdrWire::opt(2, 1).str("ab").bytes.substr(0, 14)},
  };
  for (const Case &c : cases) {
    std::string bytes = c.bytes;
    httpchan_msg_header_t *d = nullptr;
    EXPECT_EQ(xdr_decode_p_httpchan_msg_header_t(bytes.data(), static_cast<int>(bytes.size()), &d), -1)
        << c.what;
    xdr_free_p_httpchan_msg_header_t(&d);
  }
}

TEST(HttpchanHeaders, WriterWithFewerOrMoreFieldsIsRead) {
  // Fewer: the missing fields are absent. More, with the extra bits clear:
  // the known fields are read; bits beyond the writer's count mean nothing.
  struct Case {
    std::string bytes;
    unsigned mask;
  };
  // Bits at or above the writer's count are ignored: count 1 with mask 3 leaves 1, and count 0
  // leaves nothing even with all bits set. With count 5 and mask 3 both known fields are read and
  // the decoded mask is 3.
  const Case cases[] = {
      {XdrWire::opt(1, 3).str("id").bytes, 1u},
      {XdrWire::opt(5, 3).str("id").u64(8).bytes, 3u},
      {XdrWire::opt(0, 0xffffffffu).bytes, 0u},
  };
  for (const Case &c : cases) {
    std::string bytes = c.bytes;
    httpchan_msg_header_t *d = nullptr;
    ASSERT_EQ(xdr_decode_p_httpchan_msg_header_t(bytes.data(), static_cast<int>(bytes.size()), &d),
              static_cast<int>(bytes.size()));
    EXPECT_EQ(d->mask, c.mask);
    EXPECT_EQ(d->sender_id != nullptr, (c.mask & 1u) != 0);
    xdr_free_p_httpchan_msg_header_t(&d);
  }
}

// The same filter encodes, decodes or frees, depending on the operation in the XDR stream. The two
// filters must also leave the stream right behind their header, so that headers can follow one
// another.
TEST(HttpchanHeaders, FiltersFollowTheStreamDirection) {
  char info[] = "(-server_name=far)";
  httpchan_dummy_header_t h;
  httpchan_dummy_header_init(&h);
  httpchan_dummy_header_set_info_string(&h, info);
  httpchan_dummy_header_t *hp = &h;
  char buffer[512];
  XDR out;
  xdrmem_create(&out, buffer, sizeof buffer, XDR_ENCODE);
  ASSERT_TRUE(xdr_p_httpchan_dummy_header_t(&out, &hp));
  ASSERT_TRUE(_xdr_httpchan_dummy_header_t(&out, &h));  // a second copy behind the first
  // The position after both writes is the number of bytes used, and it limits the decoding stream
  // below to exactly these.
  u_int written = xdr_getpos(&out);
  xdr_destroy(&out);
  EXPECT_EQ(std::string(buffer, written), XdrWire::opt(1, 1).str(info).bytes + XdrWire::opt(1, 1).str(info).bytes);

  XDR in;
  xdrmem_create(&in, buffer, written, XDR_DECODE);
  // Starting from null makes the pointer filter allocate the structure, while the direct filter
  // below fills one that the caller provides and has initialised.
  httpchan_dummy_header_t *first = nullptr;
  ASSERT_TRUE(xdr_p_httpchan_dummy_header_t(&in, &first));
  httpchan_dummy_header_t second;
  httpchan_dummy_header_init(&second);
  ASSERT_TRUE(_xdr_httpchan_dummy_header_t(&in, &second));
  EXPECT_EQ(xdr_getpos(&in), written);
  xdr_destroy(&in);
  EXPECT_STREQ(first->info_string, info);
  EXPECT_STREQ(second.info_string, info);

  // xdr_free() runs the filter in its freeing mode. Here this releases the string and the
  // structure and clears the pointer.
  xdr_free(reinterpret_cast<xdrproc_t>(xdr_p_httpchan_dummy_header_t), &first);
  EXPECT_EQ(first, nullptr);
  // This structure lives on the stack, so only the string inside it is released and cleared.
  xdr_free(reinterpret_cast<xdrproc_t>(_xdr_httpchan_dummy_header_t), &second);
  EXPECT_EQ(second.info_string, nullptr);
}

}  // namespace
