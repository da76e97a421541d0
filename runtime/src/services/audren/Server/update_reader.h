#pragma once
// The update's read cursor: a record that does not fit the input fails the
// read instead of reading past it.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace vexa::audren {

// A little-endian field of an update record.
template <class T>
T field_at(const std::uint8_t* bytes, std::size_t offset) {
  T v;
  std::memcpy(&v, bytes + offset, sizeof v);
  return v;
}

class UpdateReader {
 public:
  explicit UpdateReader(std::span<const std::uint8_t> input) : in_(input) {}

  bool Read(void* to, std::uint64_t n) {
    if (!Peek(to, n, 0)) return false;
    pos_ += n;
    return true;
  }
  // Bytes at `offset` past the position, without consuming them.
  bool Peek(void* to, std::uint64_t n, std::uint64_t offset) const {
    if (offset > in_.size() || pos_ > in_.size() - offset || n > in_.size() - pos_ - offset) return false;
    std::memcpy(to, in_.data() + pos_ + offset, n);
    return true;
  }
  bool Skip(std::uint64_t n) { return Seek(pos_ + n); }
  bool Seek(std::uint64_t to) {
    if (to > in_.size()) return false;
    pos_ = to;
    return true;
  }
  std::uint64_t position() const { return pos_; }
  std::uint64_t size() const { return in_.size(); }

 private:
  std::span<const std::uint8_t> in_;
  std::uint64_t pos_ = 0;
};

}  // namespace vexa::audren
