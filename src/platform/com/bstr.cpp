/*
 * Builds, measures and frees length-prefixed UTF-16 strings. SysAllocString counts the characters
 * and leaves the block to SysAllocStringLen; the length functions read the prefix in front of the
 * characters, and SysFreeString steps back over it to the address the heap gave out.
 */
#include "platform/com/bstr.h"

#include <cstdint>
#include <cstring>

#include "platform/heap.h"

namespace {

using Prefix = std::uint32_t;

// The most characters whose whole block (prefix, characters, NUL) a 32-bit size can hold,
// so that a 32-bit build cannot wrap around when it works out the size.
constexpr std::size_t kMaxLength = (UINT32_MAX - sizeof(Prefix) - sizeof(OLECHAR)) / 2;

char* BlockOf(BSTR text) {
    return reinterpret_cast<char*>(text) - sizeof(Prefix);
}

Prefix PrefixOf(BSTR text) {
    Prefix bytes;
    std::memcpy(&bytes, BlockOf(text), sizeof bytes);
    return bytes;
}

}  // namespace

BSTR SysAllocString(const OLECHAR* text) {
    if (text == nullptr) {
        return nullptr;
    }
    std::size_t length = 0;
    while (text[length] != u'\0') {
        ++length;
    }
    // Compared before the cast, which would cut a 64-bit length: 2^32 + 1 would become 1.
    return length > kMaxLength ? nullptr : SysAllocStringLen(text, static_cast<UINT>(length));
}

BSTR SysAllocStringLen(const OLECHAR* text, unsigned int length) {
    if (length > kMaxLength) {
        return nullptr;
    }
    // The prefix leaves out the closing NUL: 3 characters store 6, in a block of 4 + 6 + 2 = 12
    // bytes.
    const Prefix bytes = static_cast<Prefix>(length) * sizeof(OLECHAR);
    auto* block = static_cast<char*>(ztd::heap::Allocate(sizeof(Prefix) + bytes + sizeof(OLECHAR)));
    if (block == nullptr) {
        return nullptr;
    }
    std::memcpy(block, &bytes, sizeof bytes);
    BSTR result = reinterpret_cast<BSTR>(block + sizeof(Prefix));
    // Copied by count, so NULs inside the text survive; without a text the caller gets zeroed
    // characters to fill in.
    if (text != nullptr) {
        std::memcpy(result, text, bytes);
    } else {
        std::memset(result, 0, bytes);
    }
    result[length] = u'\0';
    return result;
}

void SysFreeString(BSTR text) {
    if (text != nullptr) {
        ztd::heap::Free(BlockOf(text));
    }
}

unsigned int SysStringLen(BSTR text) {
    return text == nullptr ? 0 : PrefixOf(text) / sizeof(OLECHAR);
}

UINT SysStringByteLen(BSTR text) {
    return text == nullptr ? 0 : PrefixOf(text);
}
