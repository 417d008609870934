#include "support/api_calls.h"

namespace api_test {

std::vector<unsigned char> Bytes(std::size_t size, unsigned char seed) {
    std::vector<unsigned char> bytes(size);
    std::size_t i = 0;
    for (unsigned char& byte : bytes) {
        byte = static_cast<unsigned char>(seed + i++ * 7);
    }
    return bytes;
}

}  // namespace api_test
