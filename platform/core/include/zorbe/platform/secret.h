// Secret: bytes (usually a token) held in memory that is overwritten with
// zeros when released: on destruction, on assignment over it, on clear(),
// and in the source of a move. The value is read only through expose(), so
// that every use is visible in the code; streaming or formatting a Secret
// prints "[redacted]", never the value.
//
// The storage is one heap block that never grows, so no copy of the value
// is left behind in freed memory by reallocation or small-string buffers.
// Copying a Secret makes a second wiped copy; prefer moving.
//
// Thread-safety: like a std::string. Const members may be called
// concurrently; anything else needs external synchronisation.

#ifndef ZORBE_PLATFORM_SECRET_H_
#define ZORBE_PLATFORM_SECRET_H_

#include <cstddef>
#include <format>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

namespace zorbe::platform {

// Overwrites `n` bytes at `p` with zeros in a way the compiler may not
// remove.
void secure_zero(void* p, std::size_t n);

class Secret {
 public:
  Secret() = default;
  // Copies `value`.
  explicit Secret(std::string_view value);
  explicit Secret(const char* value) : Secret(std::string_view(value)) {}
  // Takes the text and wipes the string it came from.
  explicit Secret(std::string&& value);
  Secret(const Secret& other);
  Secret& operator=(const Secret& other);
  Secret(Secret&& other) noexcept;
  Secret& operator=(Secret&& other) noexcept;
  ~Secret();

  std::string_view expose() const { return std::string_view(data_.get(), size_); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Wipes and releases the value.
  void clear();

  // Constant-time over the shorter length: no early exit at the first
  // differing byte.
  friend bool operator==(const Secret& a, const Secret& b);

 private:
  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
};

// Prints "[redacted]".
std::ostream& operator<<(std::ostream& os, const Secret& s);

}  // namespace zorbe::platform

template <>
struct std::formatter<zorbe::platform::Secret> : std::formatter<std::string_view> {
  auto format(const zorbe::platform::Secret&, std::format_context& ctx) const {
    return std::formatter<std::string_view>::format("[redacted]", ctx);
  }
};

#endif  // ZORBE_PLATFORM_SECRET_H_
