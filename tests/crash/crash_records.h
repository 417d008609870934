// What the writing child tells the checking parent through the pipe, and the rows that both
// sides compare: one fixed-size message per event, small enough that a write of it is atomic
// (a SIGKILL cannot leave half of one in the pipe).
#pragma once

#include <limits.h>

#include <cstdint>
#include <string>

#include "ztdatabase.h"

namespace crash {

// One row of the Fingerprints table, in the shape that both the raw table and the library's
// list give. An absent template is empty, and so is a NULL memo.
struct Row {
    std::int64_t serial = 0;
    std::string userID;
    std::int32_t fingerIndex = 0;
    std::string template1;
    std::string template2;
    std::string memo;

    bool operator==(const Row& other) const {
        return serial == other.serial && userID == other.userID &&
               fingerIndex == other.fingerIndex && template1 == other.template1 &&
               template2 == other.template2 && memo == other.memo;
    }
    bool operator!=(const Row& other) const { return !(*this == other); }
};

// "serial 12 (u042/3): 2 + 517 template bytes, memo of 40"
std::string Describe(const Row& row);
// Which fields of `found` differ from `expected` ("memo, template 2"), empty when none.
std::string WhatDiffers(const Row& found, const Row& expected);

enum class Op : std::uint32_t {
    kOpen,  // ZTD_Open, at the start and on a reopen; no change to the table
    kClose,
    kAdd,
    kUpdateBySerial,
    kUpdateByUserInfo,
    kRemoveBySerial,
    kRemoveByUserInfo,
};

const char* OpName(Op op);

enum class Kind : std::uint32_t {
    kAbout,  // the call is about to be made, with its inputs
    kDone,   // the call returned `status`; when ZTD_STATUS_OK, with the resulting row
};

struct Message {
    Kind kind = Kind::kAbout;
    Op op = Op::kOpen;
    std::uint32_t sequence = 0;  // the same for a call's kAbout and kDone
    std::int32_t status = 0;
    std::int32_t serial = 0;
    std::int32_t fingerIndex = 0;
    std::uint32_t memoGiven = 0;      // 0: the call's memo was null
    std::uint32_t template1Size = 0;  // 0: no template (null pointer)
    std::uint32_t template2Size = 0;
    char userID[ZTD_USER_ID_BUFFER_SIZE] = {};
    // For a failed open or close, the library's reason instead.
    char memo[ZTD_MEMO_BUFFER_SIZE] = {};
    unsigned char template1[ZTD_TEMPLATE_BUFFER_SIZE] = {};
    unsigned char template2[ZTD_TEMPLATE_BUFFER_SIZE] = {};
};
static_assert(sizeof(Message) <= PIPE_BUF, "a message must reach the pipe in one atomic write");

// The row that a kDone of a change carries, or the inputs of its kAbout (serial 0 when the call
// names none).
Row RowOf(const Message& message);

}  // namespace crash
