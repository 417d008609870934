// What the provider suites share: values to write, rows described for comparison, and the
// error a provider call raises.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/ado/provider.h"

namespace provider_test {

// An HRESULT as 0x%08X, so that a mismatch reads as the code it is.
std::string Hex(HRESULT hr);

ztd::ado::Value Null();
ztd::ado::Value Int(std::int64_t n);
ztd::ado::Value Txt(const std::string& text);
ztd::ado::Value Blob(const std::string& bytes);

// "null", "int 5", "text 'a'" or "blob [0aff]".
std::string Describe(const ztd::ado::Value& value);
std::vector<std::string> Describe(const ztd::ado::Row& row);

// The five columns that the store writes.
std::vector<ztd::ado::ColumnWrite> Record(const std::string& user, std::int64_t finger,
                                          ztd::ado::Value t1 = Null(), ztd::ado::Value t2 = Null(),
                                          ztd::ado::Value memo = Null());
// The row that Record(...) stores under `serial`.
std::vector<std::string> Stored(std::int64_t serial,
                                const std::vector<ztd::ado::ColumnWrite>& record);

// Three records, users in reverse order, so that the UNIQUE index's order is not the table's.
extern const std::vector<std::vector<ztd::ado::ColumnWrite>> kRecords;

// Inserts `records` into `table` in order; their keys.
std::vector<std::int64_t> InsertAll(ztd::ado::TableAccess& table,
                                    const std::vector<std::vector<ztd::ado::ColumnWrite>>& records);

// The error that `action` raises; a failure of the test when it raises none.
template <typename Action>
ztd::ado::ProviderError ErrorOf(Action&& action) {
    try {
        action();
    } catch (const ztd::ado::ProviderError& error) {
        return error;
    }
    ADD_FAILURE() << "no ProviderError was raised";
    return ztd::ado::ProviderError(S_OK, "");
}

void ExpectError(const ztd::ado::ProviderError& error, HRESULT hr, const std::string& part);

// The keys of a full scan, in the order it gives them.
std::vector<std::int64_t> ScannedKeys(ztd::ado::TableAccess& table);

// Each read and write of a table, by name, for the cases where the table or the engine
// changes underneath; the writes touch key 1 or none.
std::vector<std::pair<const char*, std::function<void(ztd::ado::TableAccess&)>>> EveryAccess();

}  // namespace provider_test
