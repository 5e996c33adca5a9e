#include "common/jce_field_writer.h"

#include <cstdio>
#include <limits>
#include <new>

namespace qov {

void JceFieldWriter::grow(size_t n) {
  constexpr size_t kMax = std::numeric_limits<size_t>::max();
  if (n > kMax - length_) throw std::bad_alloc();
  const size_t needed = length_ + n;
  // Doubling keeps appends amortised constant per byte.
  const size_t new_capacity = needed <= kMax / 2 ? 2 * needed : needed;
  // Allocate first: a failed allocation leaves the block and its bytes as they were.
  char* block = new char[new_capacity];
  if (length_ > 0) std::memcpy(block, data_, length_);
  if (data_ != inline_block_) delete[] data_;
  data_ = block;
  capacity_ = new_capacity;
}

void JceFieldWriter::throwStringSize(size_t size, uint8_t tag) {
  char message[128];
  std::snprintf(message, sizeof(message), "invalid string size, tag: %d, size: %u", tag,
                static_cast<unsigned>(size));
  throw JceDecodeInvalidValue(message);
}

}  // namespace qov
