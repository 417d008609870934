/*
 * Reads the store through the library's own calls and checks the result against a table keyed by
 * serial. ReadList turns each record into a Row, the shape the raw table also has, and stops at
 * the first call that fails. ListDifference then walks the list and the table in step, so the
 * order counts as well as the content.
 */
#include "crash_list.h"

#include <cstdint>

namespace crash {

bool ReadList(ZTD_HANDLE store, std::vector<Row>* rows, std::string* error) {
    std::int32_t count = -1;
    std::int32_t status = ZTD_GetDataNumber(store, &count);
    if (status != ZTD_STATUS_OK) {
        *error = "ZTD_GetDataNumber returned " + std::to_string(status);
        return false;
    }
    // Cleared only once the count is known: when the count fails, the caller's rows stay as they
    // were, and a later failure leaves the records read up to then.
    rows->clear();
    for (std::int32_t i = 0; i < count; ++i) {
        std::int32_t serial = 0;
        std::int32_t fingerIndex = 0;
        char userID[ZTD_USER_ID_BUFFER_SIZE] = {};
        char memo[ZTD_MEMO_BUFFER_SIZE] = {};
        unsigned char template1[ZTD_TEMPLATE_BUFFER_SIZE];
        unsigned char template2[ZTD_TEMPLATE_BUFFER_SIZE];
        std::uint32_t template1Size = 0;
        std::uint32_t template2Size = 0;
        status = ZTD_GetDataByIndex(store, i, &serial, userID, &fingerIndex, template1,
                                    &template1Size, template2, &template2Size, memo);
        // The sizes are checked before the assigns below read that many bytes out of the fixed
        // buffers.
        if (status != ZTD_STATUS_OK || template1Size > sizeof template1 ||
            template2Size > sizeof template2) {
            *error = "ZTD_GetDataByIndex(" + std::to_string(i) + ") returned " +
                     std::to_string(status) + " with template sizes " +
                     std::to_string(template1Size) + " and " + std::to_string(template2Size);
            return false;
        }
        Row row;
        row.serial = serial;
        row.userID = userID;
        row.fingerIndex = fingerIndex;
        row.template1.assign(reinterpret_cast<const char*>(template1), template1Size);
        row.template2.assign(reinterpret_cast<const char*>(template2), template2Size);
        row.memo = memo;
        rows->push_back(row);
    }
    return true;
}

std::string ListDifference(const std::vector<Row>& list, const Table& table) {
    auto expected = table.begin();
    // With serials 1, 2, 3 in the table and 1, 3 in the list, record 1 is reported as serial 3
    // against the table's 2, not as a missing row.
    for (std::size_t i = 0; i < list.size(); ++i, ++expected) {
        if (expected == table.end()) {
            return "the list has " + std::to_string(list.size()) + " records, the table " +
                   std::to_string(table.size()) + "; the first extra is " + Describe(list[i]);
        }
        if (list[i] != expected->second) {
            return "record " + std::to_string(i) + " is " + Describe(list[i]) + ", the table's " +
                   Describe(expected->second) + " (" + WhatDiffers(list[i], expected->second) + ")";
        }
    }
    // The whole list has matched by here, so what remains of the table is a missing tail.
    if (expected != table.end()) {
        return "the list has " + std::to_string(list.size()) + " records, the table " +
               std::to_string(table.size()) + "; the first missing is " +
               Describe(expected->second);
    }
    return std::string();
}

}  // namespace crash
