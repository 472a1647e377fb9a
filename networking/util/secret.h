#pragma once
// Storage for key material: overwritten with zeros when released. Copies are
// explicit (clone()), so a secret never multiplies by accident.

#include <sodium.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace networking {

inline void wipe(void* data, std::size_t size) {
    sodium_memzero(data, size);
}

template <std::size_t N>
class SecretBytes {
  public:
    SecretBytes() { bytes_.fill(0); }
    explicit SecretBytes(std::span<const std::uint8_t, N> from) {
        std::copy(from.begin(), from.end(), bytes_.begin());
    }
    ~SecretBytes() { wipe(bytes_.data(), N); }

    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    SecretBytes(SecretBytes&& other) noexcept : bytes_(other.bytes_) {
        wipe(other.bytes_.data(), N);
    }
    SecretBytes& operator=(SecretBytes&& other) noexcept {
        if (this != &other) {
            bytes_ = other.bytes_;
            wipe(other.bytes_.data(), N);
        }
        return *this;
    }

    SecretBytes clone() const { return SecretBytes(std::span<const std::uint8_t, N>(bytes_)); }

    std::uint8_t* data() { return bytes_.data(); }
    const std::uint8_t* data() const { return bytes_.data(); }
    static constexpr std::size_t size() { return N; }
    std::span<const std::uint8_t, N> view() const { return bytes_; }
    std::span<std::uint8_t, N> mut_view() { return bytes_; }

  private:
    std::array<std::uint8_t, N> bytes_;
};

// Text that holds a secret (a PEM private key, a configuration value carrying one).
class SecretString {
  public:
    SecretString() = default;
    explicit SecretString(std::string text) : text_(std::move(text)) {}
    ~SecretString() { clear(); }

    SecretString(const SecretString&) = delete;
    SecretString& operator=(const SecretString&) = delete;
    SecretString(SecretString&& other) noexcept : text_(std::move(other.text_)) { other.clear(); }
    SecretString& operator=(SecretString&& other) noexcept {
        if (this != &other) {
            clear();
            text_ = std::move(other.text_);
            other.clear();
        }
        return *this;
    }

    SecretString clone() const { return SecretString(std::string(text_)); }
    std::string_view view() const { return text_; }
    bool empty() const { return text_.empty(); }
    std::size_t size() const { return text_.size(); }

    void clear() {
        // Wipe the whole capacity: a moved-from or shrunk string may keep old bytes.
        if (text_.capacity() > 0) wipe(text_.data(), text_.capacity());
        text_.clear();
    }

  private:
    std::string text_;
};

}  // namespace networking
