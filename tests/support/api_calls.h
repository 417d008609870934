// What tests of the exported interface share: whether a call ended with a status or with an
// exception, and a store's records as its callers read them.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "support/test_database.h"
#include "ztdatabase.h"

namespace api_test {

// Puts the process in a failure mode for the life of the object; back to the default after.
class FailureMode {
public:
    explicit FailureMode(int32_t mode) { EXPECT_EQ(ZTD_SetFailureMode(mode), ZTD_STATUS_OK); }
    ~FailureMode() { ZTD_SetFailureMode(ZTD_FAILURE_EXCEPTION); }
    FailureMode(const FailureMode&) = delete;
    FailureMode& operator=(const FailureMode&) = delete;
};

// What a call gives when it ends with an exception instead of a status.
constexpr int32_t kThrew = 0x7EEEEEEE;
// Runs `call` and returns its status, or kThrew when it throws.
template <typename Call>
int32_t StatusOrThrew(Call&& call) {
    try {
        return call();
    } catch (...) {
        return kThrew;
    }
}

// `size` bytes that start at `seed` and differ from one to the next, for templates. Out of
// line: inlined into a test body, GCC 12's -O3 sees an overflow that is not there.
std::vector<unsigned char> Bytes(std::size_t size, unsigned char seed);

// Every record of a store in list order, read with ZTD_GetDataByIndex.
inline std::vector<store_test::Entry> RecordsOf(ZTD_HANDLE handle) {
    int32_t count = 0;
    EXPECT_EQ(ZTD_GetDataNumber(handle, &count), ZTD_STATUS_OK);
    std::vector<store_test::Entry> records;
    for (int32_t index = 0; index < count; ++index) {
        int32_t serial = 0;
        char user[51] = "";
        int32_t finger = 0;
        unsigned char template1[1024];
        uint32_t size1 = 0;
        unsigned char template2[1024];
        uint32_t size2 = 0;
        char memo[101] = "";
        EXPECT_EQ(ZTD_GetDataByIndex(handle, index, &serial, user, &finger, template1, &size1,
                                     template2, &size2, memo),
                  ZTD_STATUS_OK);
        records.push_back({serial, user, finger,
                           std::string(reinterpret_cast<const char*>(template1), size1),
                           std::string(reinterpret_cast<const char*>(template2), size2), memo});
    }
    return records;
}

}  // namespace api_test
