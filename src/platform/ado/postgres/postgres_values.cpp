// Reading PostgreSQL values from results: the binary form of the types the provider knows,
// and the text form that commands return.
#include "postgres_values.h"

#include <cstddef>
#include <cstdlib>
#include <string>

namespace ztd::ado {

namespace {

// Folds the bytes most significant first, the order in which the server sends binary integers, so
// the host's own byte order plays no part: 00 00 01 02 becomes 258. The cast to unsigned char
// keeps a byte of 0x80 or above from being sign-extended over the bits already gathered.
std::uint64_t BigEndian(const char* data, int size) {
    std::uint64_t value = 0;
    for (int i = 0; i < size; ++i) {
        value = (value << 8) | static_cast<unsigned char>(data[i]);
    }
    return value;
}

[[noreturn]] void ThrowUnreadable(Oid type) {
    throw ProviderError(E_UNEXPECTED, "The server sent a value of type " + std::to_string(type) +
                                          " in a form the provider does not read.");
}

// One value of a binary-format result, into `value`, whose buffer is reused.
void ReadBinaryInto(const PGresult* result, int row, int column, Value& value) {
    // The Value may still hold the previous row's content, so kind, integer and bytes are each set
    // again on the paths that return; without this line a text or NULL value would keep an old
    // number.
    value.integer = 0;
    // NULL is tested first because libpq gives a NULL field as an empty string of length 0, which
    // would otherwise read as empty text.
    if (PQgetisnull(result, row, column)) {
        value.kind = Value::Kind::Null;
        value.bytes.clear();
        return;
    }
    const char* data = PQgetvalue(result, row, column);
    const int size = PQgetlength(result, row, column);
    const Oid type = PQftype(result, column);
    auto integer = [&](int expected, bool isSigned) {
        if (size != expected) {
            ThrowUnreadable(type);
        }
        const std::uint64_t bits = BigEndian(data, size);
        value.kind = Value::Kind::Integer;
        value.bytes.clear();
        // An oid or a boolean has no sign: FF FF FF FF is 4294967295 as an oid but -1 as an int4.
        if (!isSigned) {
            value.integer = static_cast<std::int64_t>(bits);
        } else if (size == 8) {
            value.integer = static_cast<std::int64_t>(bits);
        } else {
            // Sign-extend the narrower two's complement value.
            const std::uint64_t sign = std::uint64_t{1} << (size * 8 - 1);
            // Flipping the sign bit and subtracting its weight extends the sign: the int2 FF FE is
            // 65534, the flip gives 32766, and less 32768 that is -2. A positive 5 becomes 32773
            // and then 5 again. Eight bytes are taken above, where the bits already are the value.
            value.integer =
                static_cast<std::int64_t>((bits ^ sign)) - static_cast<std::int64_t>(sign);
        }
    };
    switch (type) {
        case kInt8Oid:
            integer(8, true);
            break;
        case kInt4Oid:
            integer(4, true);
            break;
        case kInt2Oid:
            integer(2, true);
            break;
        case kOidOid:
            integer(4, false);
            break;
        case kBoolOid:
            integer(1, false);
            break;
        case kByteaOid:
            value.kind = Value::Kind::Binary;
            // The explicit length keeps zero bytes inside the value.
            value.bytes.assign(data, static_cast<std::size_t>(size));
            break;
        case kTextOid:
        case kVarcharOid:
        case kBpcharOid:
        case kNameOid:
        case kCharOid:
            value.kind = Value::Kind::Text;
            value.bytes.assign(data, static_cast<std::size_t>(size));
            break;
        default:
            ThrowUnreadable(type);
    }
}

}  // namespace

// Core::Lookup gives columns of these types an int8 parameter. Oid and bool also read as Integer
// values but are left out, so the server infers their parameter type.
bool IsIntegerType(Oid type) {
    return type == kInt2Oid || type == kInt4Oid || type == kInt8Oid;
}

// Must list the same types as the switch in ReadBinaryInto: one listed here but not handled there
// would throw on its first value that is not NULL.
bool IsReadableType(Oid type) {
    switch (type) {
        case kBoolOid:
        case kByteaOid:
        case kCharOid:
        case kNameOid:
        case kInt8Oid:
        case kInt2Oid:
        case kInt4Oid:
        case kTextOid:
        case kOidOid:
        case kBpcharOid:
        case kVarcharOid:
            return true;
        default:
            return false;
    }
}

Value ReadBinary(const PGresult* result, int row, int column) {
    Value value;
    ReadBinaryInto(result, row, column, value);
    return value;
}

Value ReadText(const PGresult* result, int row, int column) {
    Value value;
    // A new Value is already of kind Null.
    if (PQgetisnull(result, row, column)) {
        return value;
    }
    const char* text = PQgetvalue(result, row, column);
    switch (PQftype(result, column)) {
        case kInt8Oid:
        case kInt4Oid:
        case kInt2Oid:
        case kOidOid:
            value.kind = Value::Kind::Integer;
            // 64 bits hold the largest oid, 4294967295, as a positive number.
            value.integer = std::strtoll(text, nullptr, 10);
            break;
        case kBoolOid:
            value.kind = Value::Kind::Integer;
            value.integer = text[0] == 't' ? 1 : 0;
            break;
        case kByteaOid: {
            std::size_t size = 0;
            // The text form of bytea is escaped. libpq decodes it into a buffer of its own, which
            // PQfreemem must release, and reports the length separately because the bytes may
            // include zeros.
            unsigned char* bytes =
                PQunescapeBytea(reinterpret_cast<const unsigned char*>(text), &size);
            if (bytes == nullptr) {
                throw ProviderError(E_OUTOFMEMORY, "Out of memory.");
            }
            value.kind = Value::Kind::Binary;
            value.bytes.assign(reinterpret_cast<const char*>(bytes), size);
            PQfreemem(bytes);
            break;
        }
        default:
            // Text, and numbers, dates and the rest as the server prints them: the layer has
            // no other kinds.
            value.kind = Value::Kind::Text;
            value.bytes.assign(text, static_cast<std::size_t>(PQgetlength(result, row, column)));
            break;
    }
    return value;
}

void ReadBinaryRowInto(const PGresult* result, int row, Row& values) {
    const int count = PQnfields(result);
    // While the column count stays the same this keeps the elements, and with them the string
    // buffers that ReadBinaryInto fills again.
    values.resize(static_cast<std::size_t>(count));
    for (int column = 0; column < count; ++column) {
        ReadBinaryInto(result, row, column, values[static_cast<std::size_t>(column)]);
    }
}

Row ReadBinaryRow(const PGresult* result, int row) {
    Row values;
    ReadBinaryRowInto(result, row, values);
    return values;
}

}  // namespace ztd::ado
