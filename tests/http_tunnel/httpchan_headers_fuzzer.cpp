// Any bytes as each of the three tunnel headers: no crash, no leak, no read
// outside the buffer; a decoder consumes exactly what it needs, and what it
// decoded encodes to its announced length and decodes back to the same
// fields, whose encoding is then stable.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "http_tunnel/httpchan_headers.h"

namespace {

void check(bool holds) {
  if (!holds) std::abort();
}

bool same_text(const char *a, const char *b) { return (a == nullptr) == (b == nullptr) && (!a || !std::strcmp(a, b)); }

// Per type: its routines, its field count, and field-by-field equality of
// the present fields (absent ones stay cleared).
template <typename T>
struct Header;

template <>
struct Header<httpchan_msg_header_t> {
  static constexpr int count = 2;
  static constexpr auto decode = xdr_decode_p_httpchan_msg_header_t;
  static constexpr auto encode = xdr_encode_httpchan_msg_header_t;
  static constexpr auto length = xdr_length_of_encoded_httpchan_msg_header_t;
  static constexpr auto release = xdr_free_p_httpchan_msg_header_t;
  static bool same(const httpchan_msg_header_t &a, const httpchan_msg_header_t &b) {
    return same_text(a.sender_id, b.sender_id) && a.sequence == b.sequence;
  }
  static bool strings_set(const httpchan_msg_header_t &h) { return !(h.mask & 1u) || h.sender_id; }
};

template <>
struct Header<httpchan_bunch_header_t> {
  static constexpr int count = 3;
  static constexpr auto decode = xdr_decode_p_httpchan_bunch_header_t;
  static constexpr auto encode = xdr_encode_httpchan_bunch_header_t;
  static constexpr auto length = xdr_length_of_encoded_httpchan_bunch_header_t;
  static constexpr auto release = xdr_free_p_httpchan_bunch_header_t;
  static bool same(const httpchan_bunch_header_t &a, const httpchan_bunch_header_t &b) {
    return same_text(a.section_name, b.section_name) && same_text(a.acceptor_name, b.acceptor_name) &&
           a.port == b.port;
  }
  static bool strings_set(const httpchan_bunch_header_t &h) {
    return (!(h.mask & 1u) || h.section_name) && (!(h.mask & 2u) || h.acceptor_name);
  }
};

template <>
struct Header<httpchan_dummy_header_t> {
  static constexpr int count = 1;
  static constexpr auto decode = xdr_decode_p_httpchan_dummy_header_t;
  static constexpr auto encode = xdr_encode_httpchan_dummy_header_t;
  static constexpr auto length = xdr_length_of_encoded_httpchan_dummy_header_t;
  static constexpr auto release = xdr_free_p_httpchan_dummy_header_t;
  static bool same(const httpchan_dummy_header_t &a, const httpchan_dummy_header_t &b) {
    return same_text(a.info_string, b.info_string);
  }
  static bool strings_set(const httpchan_dummy_header_t &h) { return !(h.mask & 1u) || h.info_string; }
};

// The shape every decoded structure has, whatever the wire said.
template <typename T>
void check_shape(const T &h) {
  using H = Header<T>;
  check(h.num_fields == H::count);
  check(h.fields_mask == &h.mask);
  check((h.mask & ~((1u << H::count) - 1u)) == 0);
  check(h.trailer == 1);
  check(H::strings_set(h));
}

// Heap buffers of exactly `size` bytes, so that a read past one is caught.
std::unique_ptr<char[]> buffer_of(std::size_t size) { return std::unique_ptr<char[]>(new char[size ? size : 1]); }

std::unique_ptr<char[]> copy_of(const void *data, std::size_t size) {
  auto copy = buffer_of(size);
  if (size) std::memcpy(copy.get(), data, size);
  return copy;
}

template <typename T>
void fuzz_one(const std::uint8_t *data, std::size_t size) {
  using H = Header<T>;
  auto input = copy_of(data, size);
  T *decoded = nullptr;
  int consumed = H::decode(input.get(), static_cast<int>(size), &decoded);
  if (consumed < 0) {
    H::release(&decoded);
    check(decoded == nullptr);
    return;
  }
  check(consumed > 0 && static_cast<std::size_t>(consumed) <= size && decoded != nullptr);
  check_shape(*decoded);

  // The same bytes cut before the end of the header are no header.
  T *cut = nullptr;
  check(H::decode(input.get(), consumed - 1, &cut) == -1);
  H::release(&cut);

  int announced = H::length(decoded);
  check(announced >= 8 && announced % 4 == 0);
  auto encoding = buffer_of(static_cast<std::size_t>(announced));
  check(H::encode(decoded, encoding.get(), announced) == announced);
  check(H::encode(decoded, encoding.get(), announced - 1) == -1);

  T *again = nullptr;
  check(H::decode(encoding.get(), announced, &again) == announced);
  check(again != nullptr);
  check_shape(*again);
  check(again->mask == decoded->mask);
  check(H::same(*decoded, *again));

  auto second = buffer_of(static_cast<std::size_t>(announced));
  check(H::encode(again, second.get(), announced) == announced);
  check(std::memcmp(encoding.get(), second.get(), static_cast<std::size_t>(announced)) == 0);

  H::release(&again);
  H::release(&decoded);
  check(again == nullptr && decoded == nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size > INT32_MAX) return 0;
  fuzz_one<httpchan_msg_header_t>(data, size);
  fuzz_one<httpchan_bunch_header_t>(data, size);
  fuzz_one<httpchan_dummy_header_t>(data, size);
  return 0;
}
