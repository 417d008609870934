// The text conversions of the BSTR twins on fuzzed UTF-16: unpaired surrogates, embedded
// NULs, odd byte counts, long texts. The conversions must agree with a plain UTF-8 encoder
// written here, replacing each unpaired surrogate with U+FFFD as the header says, and round
// trip where the header promises it; the twins must take a BSTR up to its first NUL, refuse a
// text past the narrow limits, hand back what was stored in a new BSTR (an empty one on
// failure), and write nothing past a buffer.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "guarded_buffer.h"
#include "platform/com/com_error.h"
#include "platform/com/text_conversion.h"
#include "platform/win32/codepage.h"
#include "sqlite_scratch.h"
#include "ztdatabase.h"

namespace {

void Require(bool holds, const char* what) {
    if (!holds) {
        std::fprintf(stderr, "fuzz_bstr_text: %s\n", what);
        std::abort();
    }
}

bool IsHigh(char16_t unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}
bool IsLow(char16_t unit) {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

// The text with each unpaired surrogate replaced by U+FFFD: what a round trip through UTF-8
// gives back.
std::u16string Repaired(const std::u16string& text) {
    std::u16string repaired;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (IsHigh(text[i]) && i + 1 < text.size() && IsLow(text[i + 1])) {
            repaired += text[i];
            repaired += text[++i];
        } else if (IsHigh(text[i]) || IsLow(text[i])) {
            repaired += u'\xFFFD';
        } else {
            repaired += text[i];
        }
    }
    return repaired;
}

// UTF-8 of a repaired text, NULs included.
std::string Utf8(const std::u16string& text) {
    const std::u16string repaired = Repaired(text);
    std::string bytes;
    for (std::size_t i = 0; i < repaired.size(); ++i) {
        char32_t c = repaired[i];
        if (IsHigh(repaired[i])) {
            c = 0x10000 + ((c - 0xD800) << 10) + (repaired[++i] - 0xDC00u);
        }
        if (c < 0x80) {
            bytes += static_cast<char>(c);
        } else if (c < 0x800) {
            bytes += static_cast<char>(0xC0 | (c >> 6));
            bytes += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            bytes += static_cast<char>(0xE0 | (c >> 12));
            bytes += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            bytes += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            bytes += static_cast<char>(0xF0 | (c >> 18));
            bytes += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            bytes += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            bytes += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return bytes;
}

// The part of a text that a BSTR input gives: up to its first NUL.
std::u16string UpToNul(const std::u16string& text) {
    return text.substr(0, text.find(u'\0'));
}

// UTF-16 units from the input, two bytes each; an odd last byte becomes a unit of its own.
std::u16string Units(FuzzedDataProvider& data, std::size_t maxBytes) {
    const std::string bytes = data.ConsumeRandomLengthString(maxBytes);
    std::u16string units;
    for (std::size_t i = 0; i < bytes.size(); i += 2) {
        const auto low = static_cast<unsigned char>(bytes[i]);
        const unsigned high = i + 1 < bytes.size() ? static_cast<unsigned char>(bytes[i + 1]) : 0;
        units += static_cast<char16_t>(low | (high << 8));
    }
    return units;
}

// A BSTR that frees itself; its units may hold NULs.
class Bstr {
public:
    explicit Bstr(const std::optional<std::u16string>& text)
        : value_(text ? SysAllocStringLen(text->data(), static_cast<unsigned>(text->size()))
                      : nullptr) {
        Require(!text || value_ != nullptr, "SysAllocStringLen failed");
    }
    ~Bstr() { SysFreeString(value_); }
    Bstr(const Bstr&) = delete;
    Bstr& operator=(const Bstr&) = delete;
    BSTR get() const { return value_; }

private:
    BSTR value_;
};

// A BSTR output variable, preset to a marker that the twin must replace.
class BstrOut {
public:
    BstrOut() : marker_(SysAllocString(u"marker")), value_(marker_) {}
    ~BstrOut() {
        if (value_ != marker_) {
            SysFreeString(value_);
        }
        SysFreeString(marker_);
    }
    BstrOut(const BstrOut&) = delete;
    BstrOut& operator=(const BstrOut&) = delete;
    BSTR* variable() { return &value_; }

    // The text handed out: always a new BSTR.
    std::u16string Text() const {
        Require(value_ != marker_ && value_ != nullptr, "a BSTR output was not given a new BSTR");
        return std::u16string(value_, SysStringLen(value_));
    }

private:
    BSTR marker_;
    BSTR value_;
};

// The conversion functions directly, both directions, on the text with its NULs and up to
// the first one, with buffers too small and of the exact size.
void CheckWideToNarrow(const std::u16string& text) {
    const std::u16string terminated = UpToNul(text);
    Require(NarrowFromWide(terminated.c_str()) == Utf8(terminated), "NarrowFromWide differs");
    Require(WideFromNarrow(NarrowFromWide(terminated.c_str()).c_str()) == Repaired(terminated),
            "a wide text does not round trip");
    if (text.empty()) {
        return;
    }
    const int count = static_cast<int>(text.size());
    const std::string expected = Utf8(text);
    const int need =
        WideCharToMultiByte(CP_ACP, 0, text.data(), count, nullptr, 0, nullptr, nullptr);
    Require(need == static_cast<int>(expected.size()), "WideCharToMultiByte counts other bytes");
    GuardedBuffer small(expected.size() - 1);
    Require(WideCharToMultiByte(CP_ACP, 0, text.data(), count, small.as<char>(), need - 1, nullptr,
                                nullptr) == 0 ||
                need == 1,
            "WideCharToMultiByte filled a buffer too small");
    Require(need == 1 || small.Untouched(), "WideCharToMultiByte wrote into a buffer too small");
    GuardedBuffer exact(expected.size());
    Require(WideCharToMultiByte(CP_ACP, 0, text.data(), count, exact.as<char>(), need, nullptr,
                                nullptr) == need,
            "WideCharToMultiByte failed with the size it asked for");
    exact.CheckGuard("WideCharToMultiByte");
    Require(std::memcmp(exact.data(), expected.data(), expected.size()) == 0,
            "WideCharToMultiByte wrote other bytes");
    // Refusing ill-formed text: refused exactly when it has an unpaired surrogate.
    const bool wellFormed = Repaired(text) == text || text.find(u'\xFFFD') != std::u16string::npos
                                ? Repaired(text) == text
                                : false;
    const int strict = WideCharToMultiByte(CP_ACP, WC_ERR_INVALID_CHARS, text.data(), count,
                                           nullptr, 0, nullptr, nullptr);
    Require((strict != 0) == wellFormed, "WC_ERR_INVALID_CHARS refused other text");
}

void CheckNarrowToWide(const std::string& bytes) {
    const std::string terminated = bytes.substr(0, bytes.find('\0'));
    const std::u16string wide = WideFromNarrow(terminated.c_str());
    Require(Repaired(wide) == wide, "WideFromNarrow made an unpaired surrogate");
    const std::string narrow = NarrowFromWide(wide.c_str());
    Require(NarrowFromWide(WideFromNarrow(narrow.c_str()).c_str()) == narrow,
            "the narrow form of a converted text does not round trip");
    const bool valid = terminated.empty() ||
                       MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, terminated.data(),
                                           static_cast<int>(terminated.size()), nullptr, 0) > 0;
    Require(!valid || narrow == terminated, "valid UTF-8 does not round trip");
    Require(valid || wide.find(u'\xFFFD') != std::u16string::npos,
            "ill-formed UTF-8 converted without a U+FFFD");
    if (bytes.empty()) {
        return;
    }
    const int count = static_cast<int>(bytes.size());
    const int need = MultiByteToWideChar(CP_ACP, 0, bytes.data(), count, nullptr, 0);
    Require(need > 0, "MultiByteToWideChar failed to count");
    GuardedBuffer small((static_cast<std::size_t>(need) - 1) * sizeof(WCHAR));
    if (need > 1) {
        Require(
            MultiByteToWideChar(CP_ACP, 0, bytes.data(), count, small.as<WCHAR>(), need - 1) == 0 &&
                small.Untouched(),
            "MultiByteToWideChar wrote into a buffer too small");
    }
    GuardedBuffer exact(static_cast<std::size_t>(need) * sizeof(WCHAR));
    Require(MultiByteToWideChar(CP_ACP, 0, bytes.data(), count, exact.as<WCHAR>(), need) == need,
            "MultiByteToWideChar failed with the size it asked for");
    exact.CheckGuard("MultiByteToWideChar");
}

std::int32_t ExpectedAdd(const std::optional<std::u16string>& user,
                         const std::optional<std::u16string>& memo, bool exists) {
    if (!user || Utf8(UpToNul(*user)).size() > ZTD_USER_ID_BUFFER_SIZE - 1 ||
        (memo && Utf8(UpToNul(*memo)).size() > ZTD_MEMO_BUFFER_SIZE - 1)) {
        return ZTD_STATUS_INVALID_PARAMETERS;
    }
    return exists ? ZTD_STATUS_SAME_FINGER_EXISTS : ZTD_STATUS_OK;
}

// A user ID or memo as stored and handed back: up to the NUL, repaired, through UTF-8.
std::u16string Stored(const std::optional<std::u16string>& text) {
    return text ? Repaired(UpToNul(*text)) : std::u16string();
}

void CheckRecordTwins(ZTD_HANDLE handle, FuzzedDataProvider& data) {
    std::vector<std::pair<std::u16string, std::int32_t>> added;
    while (data.remaining_bytes() > 0 && added.size() < 8) {
        std::optional<std::u16string> user;
        std::optional<std::u16string> memo;
        if (data.ConsumeIntegralInRange<int>(0, 7) != 0) {
            user = Units(data, 140);
        }
        if (data.ConsumeBool()) {
            memo = Units(data, 260);
        }
        const auto finger = data.ConsumeIntegralInRange<std::int32_t>(0, 3);
        bool exists = false;
        for (const auto& record : added) {
            exists = exists || (user && record.first == Stored(user) && record.second == finger);
        }
        const Bstr userText(user);
        const Bstr memoText(memo);
        const std::int32_t status =
            ZTD_AddData_B(handle, userText.get(), finger, nullptr, 0, nullptr, 0, memoText.get());
        Require(status == ExpectedAdd(user, memo, exists), "ZTD_AddData_B ended otherwise");
        if (status == ZTD_STATUS_OK) {
            added.emplace_back(Stored(user), finger);
        }

        // Read back by user info: the memo as stored, or an empty BSTR when nothing is found.
        BstrOut memoOut;
        GuardedBuffer t1(ZTD_TEMPLATE_BUFFER_SIZE);
        std::uint32_t size1 = 7;
        const std::int32_t found =
            ZTD_GetDataByUserInfo_B(handle, userText.get(), finger, t1.as<unsigned char>(), &size1,
                                    nullptr, nullptr, memoOut.variable());
        // Found when a record of the user's finger is there, whether this add made it or not.
        const bool shouldFind = status == ZTD_STATUS_OK ||
                                status == ZTD_STATUS_SAME_FINGER_EXISTS ||
                                (exists && Utf8(UpToNul(*user)).size() < ZTD_USER_ID_BUFFER_SIZE);
        Require((found == ZTD_STATUS_OK) == shouldFind, "ZTD_GetDataByUserInfo_B missed a record");
        Require(t1.Untouched(), "a read wrote a template that no record has");
        if (status == ZTD_STATUS_OK) {
            Require(memoOut.Text() == Stored(memo), "the memo did not come back as stored");
        } else if (!shouldFind) {
            Require(memoOut.Text().empty(), "a failed read handed out a text");
        }
    }

    // Each record by index and by serial: the user ID as stored.
    std::int32_t count = 0;
    Require(ZTD_GetDataNumber(handle, &count) == ZTD_STATUS_OK &&
                count == static_cast<std::int32_t>(added.size()),
            "the store counts other records");
    for (std::int32_t i = 0; i <= count; ++i) {
        BstrOut user;
        BstrOut memo;
        std::int32_t serial = -1;
        std::int32_t finger = -1;
        const std::int32_t status =
            ZTD_GetDataByIndex_B(handle, i, &serial, user.variable(), &finger, nullptr, nullptr,
                                 nullptr, nullptr, memo.variable());
        if (i == count) {
            Require(status == ZTD_STATUS_INVALID_PARAMETERS && user.Text().empty() &&
                        memo.Text().empty(),
                    "a read past the list handed out a text");
            break;
        }
        Require(
            status == ZTD_STATUS_OK && user.Text() == added[i].first && finger == added[i].second,
            "ZTD_GetDataByIndex_B gave another record");
        BstrOut bySerial;
        Require(ZTD_GetDataBySerial_B(handle, serial, bySerial.variable(), nullptr, nullptr,
                                      nullptr, nullptr, nullptr, nullptr) == ZTD_STATUS_OK &&
                    bySerial.Text() == added[i].first,
                "ZTD_GetDataBySerial_B gave another user ID");
    }
    BstrOut missing;
    Require(ZTD_GetDataBySerial_B(handle, -1, missing.variable(), nullptr, nullptr, nullptr,
                                  nullptr, nullptr, nullptr) == ZTD_STATUS_ERROR &&
                missing.Text().empty(),
            "a missing serial handed out a text");
}

void CheckErrorString(std::int32_t status) {
    GuardedBuffer narrow(ZTD_STATUS_MESSAGE_BUFFER_SIZE);
    const std::int32_t result = ZTD_GetErrorString(status, narrow.as<char>());
    narrow.CheckGuard("ZTD_GetErrorString");
    BstrOut wide;
    Require(ZTD_GetErrorString_B(status, wide.variable()) == result &&
                wide.Text() == WideFromNarrow(narrow.as<char>()),
            "ZTD_GetErrorString_B differs from its narrow twin");
    Require(ZTD_GetErrorString_B(status, nullptr) == result,
            "ZTD_GetErrorString_B without a variable ended otherwise");
}

// ZTD_Open_B with fuzzed texts of any length. The keys written last keep it on the scratch
// file and on SQLite whatever the fuzzed part says (a later key replaces an earlier one), so
// no other file or server is ever opened; a NUL in the fuzzed part would cut them off, so it
// comes only after them, where the twin must stop reading.
void CheckOpen(FuzzedDataProvider& data) {
    std::u16string fuzzed = Units(data, 600);
    for (char16_t& unit : fuzzed) {
        unit = unit == u'\0' ? u' ' : unit;
    }
    const std::string& scratch = SqliteScratch::Instance().connectionString();
    std::u16string text = u"Provider=SQLite;" + fuzzed + u";" + WideFromNarrow(scratch.c_str()) +
                          u";Busy Timeout=100";
    text += data.ConsumeBool() ? u'\0' + Units(data, 40) : std::u16string();
    const std::optional<std::u16string> user =
        data.ConsumeBool() ? std::optional<std::u16string>(Units(data, 300)) : std::nullopt;
    const std::optional<std::u16string> password =
        data.ConsumeBool() ? std::optional<std::u16string>(Units(data, 300)) : std::nullopt;
    const Bstr textB(text);
    const Bstr userB(user);
    const Bstr passwordB(password);
    ZTD_HANDLE handle = nullptr;
    const std::int32_t status = ZTD_Open_B(textB.get(), userB.get(), passwordB.get(), &handle);
    Require(status == ZTD_STATUS_OK || status == ZTD_STATUS_ERROR ||
                status == ZTD_STATUS_DATABASE_FAILURE,
            "ZTD_Open_B ended with another status");
    Require(handle != nullptr, "ZTD_Open_B gave no store to release");
    Require(ZTD_Close(handle) == ZTD_STATUS_OK, "ZTD_Close after ZTD_Open_B failed");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    StartQuietStore();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    FuzzedDataProvider data(bytes, size);
    switch (data.ConsumeIntegralInRange<int>(0, 3)) {
        case 0: {
            const std::u16string text = Units(data, 4096);
            CheckWideToNarrow(text);
            std::string narrow;
            for (const char16_t unit : text) {
                narrow += static_cast<char>(unit & 0xFF);
                narrow += static_cast<char>(unit >> 8);
            }
            CheckNarrowToWide(narrow);
            break;
        }
        case 1: {
            SqliteScratch::Instance().Clear();
            ZTD_HANDLE handle = nullptr;
            Require(ZTD_Open(SqliteScratch::Instance().connectionString().c_str(), nullptr, nullptr,
                             &handle) == ZTD_STATUS_OK,
                    "ZTD_Open of the scratch file failed");
            CheckRecordTwins(handle, data);
            Require(ZTD_Close(handle) == ZTD_STATUS_OK, "ZTD_Close failed");
            break;
        }
        case 2:
            CheckErrorString(data.ConsumeIntegral<std::int32_t>());
            break;
        default:
            CheckOpen(data);
            break;
    }
    return 0;
}
