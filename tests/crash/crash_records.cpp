/*
 * Turns the fixed buffers of a message into a Row that can be compared by value, and puts rows,
 * their differences and the kinds of call into words for the reports.
 */
#include "crash_records.h"

#include <cstring>

namespace crash {

// Templates and memo appear by size alone, so two rows with different content can read the same;
// WhatDiffers then names the field.
std::string Describe(const Row& row) {
    return "serial " + std::to_string(row.serial) + " (" + row.userID + "/" +
           std::to_string(row.fingerIndex) + "): " + std::to_string(row.template1.size()) + " + " +
           std::to_string(row.template2.size()) + " template bytes, memo of " +
           std::to_string(row.memo.size());
}

std::string WhatDiffers(const Row& found, const Row& expected) {
    std::string fields;
    // The separator goes before each name but the first, which is known by `fields` still being
    // empty.
    const auto note = [&fields](bool differs, const char* field) {
        if (differs) {
            fields += (fields.empty() ? "" : ", ");
            fields += field;
        }
    };
    note(found.serial != expected.serial, "serial");
    note(found.userID != expected.userID, "user ID");
    note(found.fingerIndex != expected.fingerIndex, "finger index");
    note(found.template1 != expected.template1, "template 1");
    note(found.template2 != expected.template2, "template 2");
    note(found.memo != expected.memo, "memo");
    return fields;
}

const char* OpName(Op op) {
    switch (op) {
        case Op::kOpen:
            return "open";
        case Op::kClose:
            return "close";
        case Op::kAdd:
            return "add";
        case Op::kUpdateBySerial:
            return "update by serial";
        case Op::kUpdateByUserInfo:
            return "update by user info";
        case Op::kRemoveBySerial:
            return "remove by serial";
        case Op::kRemoveByUserInfo:
            return "remove by user info";
    }
    return "?";
}

Row RowOf(const Message& message) {
    Row row;
    row.serial = message.serial;
    // strnlen stops at the end of the array even when no terminator is there.
    row.userID.assign(message.userID, strnlen(message.userID, sizeof message.userID));
    row.fingerIndex = message.fingerIndex;
    // The length comes from the size field, as a template may contain zero bytes. The modulo keeps
    // it within the array: the full buffer size stays as it is, one more wraps to 0.
    row.template1.assign(reinterpret_cast<const char*>(message.template1),
                         message.template1Size % (ZTD_TEMPLATE_BUFFER_SIZE + 1));
    row.template2.assign(reinterpret_cast<const char*>(message.template2),
                         message.template2Size % (ZTD_TEMPLATE_BUFFER_SIZE + 1));
    row.memo.assign(message.memo, strnlen(message.memo, sizeof message.memo));
    return row;
}

}  // namespace crash
