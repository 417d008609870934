// The PostgreSQL value codec: the types the provider knows, values read from results in
// binary or text form, and the parameters that take values to a statement.
#pragma once

#include <libpq-fe.h>

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "platform/ado/hresults.h"
#include "platform/ado/provider.h"

namespace ztd::ado {

// Type OIDs fixed in every PostgreSQL release.
constexpr Oid kBoolOid = 16;
constexpr Oid kByteaOid = 17;
constexpr Oid kCharOid = 18;
constexpr Oid kNameOid = 19;
constexpr Oid kInt8Oid = 20;
constexpr Oid kInt2Oid = 21;
constexpr Oid kInt4Oid = 23;
constexpr Oid kTextOid = 25;
constexpr Oid kOidOid = 26;
constexpr Oid kBpcharOid = 1042;
constexpr Oid kVarcharOid = 1043;

constexpr int kTextFormat = 0;
constexpr int kBinaryFormat = 1;

bool IsIntegerType(Oid type);

// Types whose binary form the provider reads; a column of any other type is selected as text.
bool IsReadableType(Oid type);

// One value of a binary-format result.
Value ReadBinary(const PGresult* result, int row, int column);

// One value of a text-format result, as commands return them.
Value ReadText(const PGresult* result, int row, int column);

// Row `row` of a binary-format result into `values`, whose buffers are reused: a scan that
// reads every row into the same Row allocates nothing per row.
void ReadBinaryRowInto(const PGresult* result, int row, Row& values);

Row ReadBinaryRow(const PGresult* result, int row);

// How the values of a binary result's column read.
struct BinaryColumn {
    Oid type;
    Value::Kind kind;  // Null: a type the provider does not read
    int width;         // of an integer, in bytes
    bool isSigned;
};

// Reads the rows of one statement's binary results as views into them. How each column
// reads is taken once, from the statement's first result; the results after it (single rows,
// or batches of a cursor over the same columns) must have the same columns.
class BinaryRowReader {
public:
    bool described() const { return !columns_.empty(); }
    // Takes the columns from `result`.
    void Describe(const PGresult* result);
    // Row `row` of `result`, valid while the result lives. Throws for a value in a form the
    // provider does not read.
    void View(const PGresult* result, int row, std::vector<ValueView>& views) const;
    // Only column `column` of row `row`.
    ValueView ViewOne(const PGresult* result, int row, std::size_t column) const;

private:
    std::vector<BinaryColumn> columns_;
};

// The parameters of one statement. Values are passed as they are, never spliced into SQL:
// integers and text in text form (the server converts them to the column's type), bytes in
// binary form, so that nothing needs escaping and an empty value stays empty, not NULL.
class Parameters {
public:
    void Add(const Value& value) {
        switch (value.kind) {
            case Value::Kind::Null:
                Push(nullptr, 0, kTextFormat);
                break;
            case Value::Kind::Integer:
                storage_.push_back(std::to_string(value.integer));
                Push(storage_.back().c_str(), 0, kTextFormat);
                break;
            case Value::Kind::Text:
                if (value.bytes.find('\0') != std::string::npos) {
                    throw ProviderError(kIntegrityViolation,
                                        "A text value holds a NUL character, which PostgreSQL "
                                        "text cannot store.");
                }
                Push(value.bytes.c_str(), 0, kTextFormat);
                break;
            case Value::Kind::Binary:
                Push(value.bytes.data(), static_cast<int>(value.bytes.size()), kBinaryFormat);
                break;
        }
    }

    // An integer for a parameter declared int8: eight bytes, most significant first.
    void AddInt8(std::int64_t number) {
        std::string bytes(8, '\0');
        auto bits = static_cast<std::uint64_t>(number);
        for (int i = 7; i >= 0; --i) {
            bytes[static_cast<std::size_t>(i)] = static_cast<char>(bits & 0xFF);
            bits >>= 8;
        }
        storage_.push_back(std::move(bytes));
        Push(storage_.back().data(), 8, kBinaryFormat);
    }

    int count() const { return static_cast<int>(values_.size()); }
    const char* const* values() const { return values_.data(); }
    const int* lengths() const { return lengths_.data(); }
    const int* formats() const { return formats_.data(); }

private:
    void Push(const char* data, int length, int format) {
        values_.push_back(data);
        lengths_.push_back(length);
        formats_.push_back(format);
    }

    std::deque<std::string> storage_;  // a deque keeps earlier strings in place
    std::vector<const char*> values_;
    std::vector<int> lengths_;
    std::vector<int> formats_;
};

}  // namespace ztd::ado
