// An output buffer of the size that the header documents, followed by guard bytes: a write
// past the size that stays inside the guard is caught here, one past it by AddressSanitizer.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

class GuardedBuffer {
public:
    static constexpr unsigned char kFill = 0xA5;
    static constexpr std::size_t kGuard = 32;

    explicit GuardedBuffer(std::size_t size) : size_(size), bytes_(size + kGuard, kFill) {}

    template <typename T>
    T* as() {
        return reinterpret_cast<T*>(bytes_.data());
    }
    const unsigned char* data() const { return bytes_.data(); }
    std::size_t size() const { return size_; }

    // True while no byte of the buffer has been written (all still the fill).
    bool Untouched() const {
        for (const unsigned char byte : bytes_) {
            if (byte != kFill) {
                return false;
            }
        }
        return true;
    }

    // Aborts, naming `call`, when a guard byte has been written.
    void CheckGuard(const char* call) const {
        for (std::size_t i = size_; i < bytes_.size(); ++i) {
            if (bytes_[i] != kFill) {
                std::fprintf(stderr, "%s wrote byte %zu of a %zu-byte buffer\n", call, i, size_);
                std::abort();
            }
        }
    }

private:
    std::size_t size_;
    std::vector<unsigned char> bytes_;
};
