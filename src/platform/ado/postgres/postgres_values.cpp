// Reading PostgreSQL values from results: the binary form of the types the provider knows,
// and the text form that commands return.
#include "postgres_values.h"

#include <cstddef>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace ztd::ado {

namespace {

// Reads `size` bytes, most significant first, as PostgreSQL sends integers in binary form: the
// bytes 01 02 give 1 * 256 + 2 = 258. The cast to unsigned char keeps a byte of 0x80 or more from
// being sign-extended over the bits already gathered.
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

// How a column's values read in binary form; `kind` Null for a type the provider does not
// read.
BinaryColumn ColumnOf(Oid type) {
    // `width` matters to integers alone: ViewOf refuses an integer whose size differs from it, so
    // a case for another integer type must set it.
    BinaryColumn column{type, Value::Kind::Integer, 0, true};
    switch (type) {
        case kInt8Oid:
            column.width = 8;
            break;
        case kInt4Oid:
            column.width = 4;
            break;
        case kInt2Oid:
            column.width = 2;
            break;
        case kOidOid:
            column.width = 4;
            column.isSigned = false;
            break;
        case kBoolOid:
            column.width = 1;
            column.isSigned = false;
            break;
        case kByteaOid:
            column.kind = Value::Kind::Binary;
            break;
        case kTextOid:
        case kVarcharOid:
        case kBpcharOid:
        case kNameOid:
        case kCharOid:
            column.kind = Value::Kind::Text;
            break;
        default:
            // Marking the type instead of throwing lets a result with such a column be described,
            // and its NULLs be read.
            column.kind = Value::Kind::Null;
            break;
    }
    return column;
}

// Value `row` of `result`'s column `index`, which reads as `how` says; valid while the result
// lives.
ValueView ViewOf(const BinaryColumn& how, const PGresult* result, int row, int index) {
    ValueView view;
    // Tested before the kind, so that a NULL in a column of an unreadable type gives the default
    // view and no error.
    if (PQgetisnull(result, row, index)) {
        return view;
    }
    const char* data = PQgetvalue(result, row, index);
    const int size = PQgetlength(result, row, index);
    switch (how.kind) {
        case Value::Kind::Integer: {
            // Past this check `size` is 1, 2, 4 or 8, so the shifts below stay within 64 bits.
            if (size != how.width) {
                ThrowUnreadable(how.type);
            }
            const std::uint64_t bits = BigEndian(data, size);
            view.kind = Value::Kind::Integer;
            // An 8-byte value already fills the result, and an unsigned one needs only its leading
            // zeros: the oid 4294967295 stays positive.
            if (!how.isSigned || size == 8) {
                view.integer = static_cast<std::int64_t>(bits);
            } else {
                // Sign-extend the narrower two's complement value.
                const std::uint64_t sign = std::uint64_t{1} << (size * 8 - 1);
                // For the int2 value -2, bits are 0xFFFE and sign is 0x8000: the XOR gives 32766,
                // and 32766 - 32768 = -2. A positive 5 becomes 32773 and returns to 5.
                view.integer =
                    static_cast<std::int64_t>((bits ^ sign)) - static_cast<std::int64_t>(sign);
            }
            break;
        }
        case Value::Kind::Binary:
        case Value::Kind::Text:
            view.kind = how.kind;
            // Points into the result's own memory without a copy; the size travels with it because
            // binary data may hold zero bytes.
            view.data = data;
            view.size = static_cast<std::size_t>(size);
            break;
        case Value::Kind::Null:
            ThrowUnreadable(how.type);
    }
    return view;
}

// One value of a binary-format result, into `value`, whose buffer is reused.
void ReadBinaryInto(const PGresult* result, int row, int column, Value& value) {
    ViewOf(ColumnOf(PQftype(result, column)), result, row, column).CopyTo(value);
}

}  // namespace

// An oid column does not count as an integer here, so Core::Lookup leaves its parameter's type to
// the server.
bool IsIntegerType(Oid type) {
    return type == kInt2Oid || type == kInt4Oid || type == kInt8Oid;
}

// Must list the same types as ColumnOf: Core::ReadBack casts the others to text, so a type named
// only here would be selected as it is and then refused by ViewOf.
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

// For results in text format. Known types give the same kinds as ReadBinary, but an unknown type
// comes back as text instead of an error.
Value ReadText(const PGresult* result, int row, int column) {
    Value value;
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
            value.integer = std::strtoll(text, nullptr, 10);
            break;
        case kBoolOid:
            value.kind = Value::Kind::Integer;
            // The server prints booleans as "t" or "f"; they become 1 or 0, as in the binary form.
            value.integer = text[0] == 't' ? 1 : 0;
            break;
        case kByteaOid: {
            std::size_t size = 0;
            // libpq decodes the printed form into a buffer it allocates, which must go back
            // through PQfreemem once the bytes are copied.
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
    // Values already in the row are kept and overwritten, so their buffers serve again. A throw
    // part-way leaves the row half replaced, which is why Core reads into `spare` first.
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

// Must run before View or ViewOne. It looks each column's type up once for the whole scan, and
// works on a result without rows too.
void BinaryRowReader::Describe(const PGresult* result) {
    const int count = PQnfields(result);
    std::vector<BinaryColumn> columns;
    columns.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        columns.push_back(
            ColumnOf(PQftype(result, i)));  // a Null kind is refused when a value comes
    }
    // Replaced only once complete, so a failure above leaves the earlier description in place.
    columns_ = std::move(columns);
}

// `column` counts from 0 and must be below the number of columns described.
ValueView BinaryRowReader::ViewOne(const PGresult* result, int row, std::size_t column) const {
    return ViewOf(columns_[column], result, row, static_cast<int>(column));
}

void BinaryRowReader::View(const PGresult* result, int row, std::vector<ValueView>& views) const {
    // With another count, values would be read by a different column's description or past the
    // last one.
    if (static_cast<std::size_t>(PQnfields(result)) != columns_.size()) {
        throw ProviderError(E_UNEXPECTED, "The server changed the columns of a scan part-way.");
    }
    views.resize(columns_.size());
    for (std::size_t column = 0; column < columns_.size(); ++column) {
        views[column] = ViewOne(result, row, column);
    }
}

}  // namespace ztd::ado
