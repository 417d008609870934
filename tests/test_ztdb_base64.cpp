// ztdb's base64: only canonical padded text decodes, and every byte string comes back.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base64.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(ZtdbBase64, DecodesCanonicalText) {
    const struct {
        std::string text;
        Bytes bytes;
    } cases[] = {
        {"", {}},
        {"TQ==", {'M'}},
        {"TWE=", {'M', 'a'}},
        {"TWFu", {'M', 'a', 'n'}},
        {"TWFuTQ==", {'M', 'a', 'n', 'M'}},
        {"+/8=", {0xfb, 0xff}},
        {"AAAA", {0, 0, 0}},
        {"////", {0xff, 0xff, 0xff}},
    };
    for (const auto& c : cases) {
        Bytes bytes = {9, 9, 9, 9, 9, 9, 9};  // what the vector held before is replaced
        ASSERT_TRUE(ztdb::DecodeBase64(c.text, bytes)) << c.text;
        EXPECT_EQ(bytes, c.bytes) << c.text;
    }
}

TEST(ZtdbBase64, RefusesAnyOtherText) {
    const std::string cases[] = {
        "TWF",       // not a whole group
        "TQ",        // no padding
        "TQ=",       // padding cut short
        "TWF=",      // bits after the last byte that are not zero
        "TR==",      // the same with one byte
        "TQ==TQ==",  // padding before the end
        "TW=u",      // padding inside a group
        "T===",      // more padding than a group may have
        "====",      // padding alone
        "TWFu====",  // a group of padding
        " TWFu",     // blanks and line ends
        "TW u",
        "TWFu\n",
        "-_8=",  // the URL alphabet
        std::string("TW\0u", 4),
        "TWF\xc3\xa9",
    };
    for (const std::string& text : cases) {
        Bytes bytes;
        EXPECT_FALSE(ztdb::DecodeBase64(text, bytes)) << text;
    }
}

TEST(ZtdbBase64, EveryByteStringComesBack) {
    for (std::size_t size = 0; size <= 260; ++size) {
        Bytes bytes(size);
        for (std::size_t i = 0; i < size; ++i) {
            bytes[i] = static_cast<std::uint8_t>(255 - i * 13);
        }
        const std::string text = ztdb::EncodeBase64(bytes);
        EXPECT_EQ(text.size(), (size + 2) / 3 * 4);
        Bytes back;
        ASSERT_TRUE(ztdb::DecodeBase64(text, back)) << text;
        EXPECT_EQ(back, bytes) << text;
    }
}

}  // namespace
