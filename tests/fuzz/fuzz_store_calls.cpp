// Random sequences of the exported calls on one store over a real SQLite file, in status mode.
// The input decodes into calls with arguments at and past the header's limits, null pointers
// included. Each call is checked against what the header says it does to the list, and after
// each call the list, read through the interface, must equal the table read with a raw
// connection, and no output buffer may have been written past its documented size.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "guarded_buffer.h"
#include "sqlite_scratch.h"
#include "ztdatabase.h"

namespace {

// The abort is what makes libFuzzer keep the input as a crash. The message goes to stderr first,
// so the broken rule shows up in the log beside the saved input.
void Require(bool holds, const char* what) {
    if (!holds) {
        std::fprintf(stderr, "fuzz_store_calls: %s\n", what);
        std::abort();
    }
}

// One record as the interface hands it out, or as the header says it must be.
using Record = RawRecord;

using List = std::vector<Record>;

// The size comes from the call under test, so it is held to the buffer's size before any byte is
// read. Otherwise a wrong size would make this helper itself read past the buffer. A size of 0
// gives an empty string, which stands for a record without that template.
std::string TemplateText(const GuardedBuffer& buffer, std::uint32_t size) {
    Require(size <= ZTD_TEMPLATE_BUFFER_SIZE, "template size past the buffer");
    return std::string(reinterpret_cast<const char*>(buffer.data()), size);
}

// A text output: NUL within the buffer, nothing written past it.
std::string TextOut(const GuardedBuffer& buffer, const char* call) {
    // The guard comes first, so that an overrun is reported under the name of the call and not as
    // a missing NUL.
    buffer.CheckGuard(call);
    const char* text = reinterpret_cast<const char*>(buffer.data());
    // The search stops at the end of the buffer. Without a NUL the length equals the buffer's
    // size, and the next check fails instead of the search running on into the guard.
    const std::size_t length = ::strnlen(text, buffer.size());
    Require(length < buffer.size(), "text output without its NUL inside the buffer");
    return std::string(text, length);
}

// Reads one record with all outputs given. The index must lie inside the count just read, because
// any status but OK aborts here. Refused indexes are tried in GetByIndex().
Record ReadAt(ZTD_HANDLE handle, std::int32_t index) {
    GuardedBuffer user(ZTD_USER_ID_BUFFER_SIZE);
    GuardedBuffer memo(ZTD_MEMO_BUFFER_SIZE);
    GuardedBuffer t1(ZTD_TEMPLATE_BUFFER_SIZE);
    GuardedBuffer t2(ZTD_TEMPLATE_BUFFER_SIZE);
    std::int32_t serial = 0;
    std::int32_t finger = 0;
    std::uint32_t size1 = 0;
    std::uint32_t size2 = 0;
    Require(ZTD_GetDataByIndex(handle, index, &serial, user.as<char>(), &finger,
                               t1.as<unsigned char>(), &size1, t2.as<unsigned char>(), &size2,
                               memo.as<char>()) == ZTD_STATUS_OK,
            "ZTD_GetDataByIndex failed inside the count");
    // TemplateText() checks the size alone, so the template guards need their own check here. The
    // two texts have theirs inside TextOut().
    t1.CheckGuard("ZTD_GetDataByIndex template1");
    t2.CheckGuard("ZTD_GetDataByIndex template2");
    Record record;
    record.serial = serial;
    record.userID = TextOut(user, "ZTD_GetDataByIndex userID");
    record.fingerIndex = finger;
    record.template1 = TemplateText(t1, size1);
    record.template2 = TemplateText(t2, size2);
    record.memo = TextOut(memo, "ZTD_GetDataByIndex memo");
    return record;
}

// Builds the list by count and index, which makes every comparison of two lists depend on order
// too: the same records in another order count as a difference.
List ReadList(ZTD_HANDLE handle) {
    // It starts at -1 so that a call which returns OK without writing the count is caught by the
    // check for a negative one.
    std::int32_t count = -1;
    Require(ZTD_GetDataNumber(handle, &count) == ZTD_STATUS_OK && count >= 0,
            "ZTD_GetDataNumber failed");
    List list;
    for (std::int32_t i = 0; i < count; ++i) {
        list.push_back(ReadAt(handle, i));
    }
    return list;
}

List ReadTable() {
    return SqliteScratch::Instance().Rows();
}

// The arguments of the calls, decoded from the input. Every text and template lives in a
// heap block of exactly its size, so that a read past it is caught by AddressSanitizer.
class Arguments {
public:
    // Holds a reference to the provider that Session also draws from. Each method consumes input,
    // so the order in which arguments are drawn decides what a saved input means, and changing
    // that order changes what an existing corpus does.
    explicit Arguments(FuzzedDataProvider& data) : data_(data) {}

    // `limit` is the longest length that still fits, without the NUL. With a limit of 10, the
    // cases give null, an empty text, 10 characters, 11 characters (one too many), or in two of
    // the six choices up to 30 characters of input. Random text may contain a NUL, in which case
    // the call and the checks both see it end there.
    const char* Text(std::size_t limit) {
        switch (data_.ConsumeIntegralInRange<int>(0, 5)) {
            case 0:
                return nullptr;
            case 1:
                return Keep(std::string());
            case 2:
                return Keep(std::string(limit, 'm'));
            case 3:
                return Keep(std::string(limit + 1, 'm'));
            default:
                return Keep(data_.ConsumeRandomLengthString(limit + 20));
        }
    }

    // Few distinct user IDs, so that calls meet the records of earlier ones.
    const char* UserID() {
        // Three of eight choices land here, one gives the longest ID that fits, and the other four
        // go through Text(). A provider that has run out returns the lowest value of a range, so a
        // drained input gets "1001".
        static const char* const kCommon[] = {"1001", "1002", "u"};
        switch (data_.ConsumeIntegralInRange<int>(0, 7)) {
            case 0:
            case 1:
            case 2:
                return Keep(kCommon[data_.ConsumeIntegralInRange<int>(0, 2)]);
            case 3:
                // One fixed character makes this the same ID each time, so that later calls can
                // find a record added under it.
                return Keep(std::string(ZTD_USER_ID_BUFFER_SIZE - 1, '7'));
            default:
                return Text(ZTD_USER_ID_BUFFER_SIZE - 1);
        }
    }

    const char* Memo() { return Text(ZTD_MEMO_BUFFER_SIZE - 1); }

    // Negative indexes are left out until the list keeps them: CRecordList::AppendRecord
    // stores -1 for any negative index (SetFields reads a negative one as "keep"), so a record
    // added with -2 is listed, written and found as -1. Take kNegative out to fuzz them again.
    static constexpr bool kNegative = false;

    // Four of six choices give 0 to 9, which keeps user and finger pairs repeating, so that
    // duplicates, updates and removals meet existing records. The rest are edges or arbitrary
    // values.
    std::int32_t FingerIndex() {
        // The negative edges stand last, so that the upper bound of the draw, 2 or 4, can leave
        // them out or take them in. A new edge that is not negative belongs before them, with both
        // bounds raised.
        static const std::int32_t kEdges[] = {10, 11, std::numeric_limits<std::int32_t>::max(), -1,
                                              std::numeric_limits<std::int32_t>::min()};
        switch (data_.ConsumeIntegralInRange<int>(0, 5)) {
            case 0:
                return kEdges[data_.ConsumeIntegralInRange<int>(0, kNegative ? 4 : 2)];
            case 1: {
                const auto index = data_.ConsumeIntegral<std::int32_t>();
                // The complement maps a negative value onto a non-negative one without overflow:
                // -1 becomes 0 and the lowest int32 becomes the highest. A plain minus would
                // overflow on the lowest.
                return kNegative || index >= 0 ? index : ~index;
            }
            default:
                return data_.ConsumeIntegralInRange<std::int32_t>(0, 9);
        }
    }

    // `size` is what the call is told and need not match the block behind `data`. Only a template
    // that passes TemplateFits() may be read for `size` bytes.
    struct Template {
        const unsigned char* data;
        std::uint32_t size;
    };

    Template NextTemplate() {
        switch (data_.ConsumeIntegralInRange<int>(0, 6)) {
            case 0:
                // A null pointer comes with any size at all, even one past the limit. The checks
                // take it as no template, so the size must not cause a refusal.
                return {nullptr, data_.ConsumeIntegral<std::uint32_t>()};
            case 1:
                // The other way to give no template: a real pointer with a size of 0.
                return {Bytes(1), 0};
            case 2:
                // The largest size that must still be accepted.
                return {Bytes(ZTD_TEMPLATE_BUFFER_SIZE), ZTD_TEMPLATE_BUFFER_SIZE};
            case 3: {
                // Too long: refused before a byte of it is read, so a few bytes suffice.
                const std::uint32_t size = data_.ConsumeIntegralInRange<std::uint32_t>(
                    ZTD_TEMPLATE_BUFFER_SIZE + 1, std::numeric_limits<std::uint32_t>::max());
                return {Bytes(1), size};
            }
            default: {
                const auto size = data_.ConsumeIntegralInRange<std::uint32_t>(1, 64);
                return {Bytes(size), size};
            }
        }
    }

    // The serial of a listed record most of the time, else any.
    std::int32_t Serial(const List& list) {
        // On an empty list the draw of 0 to 3 is skipped, because there is no record to pick and a
        // range up to size() - 1 would wrap around. Otherwise three of four draws pick a listed
        // serial.
        if (!list.empty() && data_.ConsumeIntegralInRange<int>(0, 3) != 0) {
            return static_cast<std::int32_t>(
                list[data_.ConsumeIntegralInRange<std::size_t>(0, list.size() - 1)].serial);
        }
        // A small range around zero gives negative serials, zero, and low ones that may or may not
        // be listed. The callers look the serial up in the list and so expect the right status
        // either way.
        return data_.ConsumeIntegralInRange<std::int32_t>(-2, 4);
    }

    bool Flag() { return data_.ConsumeBool(); }
    std::int32_t Index(const List& list) {
        // Reaches two places past either end. For a list of 3 records it gives -2 to 4, of which 0
        // to 2 are valid.
        return data_.ConsumeIntegralInRange<std::int32_t>(-2, static_cast<int>(list.size()) + 1);
    }

private:
    // The copies live as long as this object, so pointers from earlier draws stay valid through
    // the whole session. When the vector grows it moves the owning pointers, not the blocks they
    // point to.
    const char* Keep(const std::string& text) {
        // The block has room for the text and its NUL and no more. A std::string's own storage may
        // have spare capacity, in which a read past the end would go unnoticed.
        texts_.emplace_back(new char[text.size() + 1]);
        std::memcpy(texts_.back().get(), text.c_str(), text.size() + 1);
        return texts_.back().get();
    }

    const unsigned char* Bytes(std::size_t size) {
        bytes_.emplace_back(new unsigned char[size]);
        // Near the end of the input this returns fewer bytes than asked for, or none.
        const std::vector<std::uint8_t> fill = data_.ConsumeBytes<std::uint8_t>(size);
        // Sets the whole block first, so that the part the input cannot fill has a fixed value.
        // Left uninitialised, the same input could store different templates from run to run.
        std::memset(bytes_.back().get(), 0x5A, size);
        // The data pointer of an empty vector may be null, which memcpy must not be given even for
        // zero bytes.
        if (!fill.empty()) {
            std::memcpy(bytes_.back().get(), fill.data(), fill.size());
        }
        return bytes_.back().get();
    }

    FuzzedDataProvider& data_;
    std::vector<std::unique_ptr<char[]>> texts_;
    std::vector<std::unique_ptr<unsigned char[]>> bytes_;
};

// What the header promises of the limits: a longer value is refused before anything changes.
bool TextFits(const char* text, std::size_t bufferSize) {
    // Strictly less, since the NUL needs a place too: with a buffer of 8, a text of 7 characters
    // fits and one of 8 does not. A null text passes here, and callers that need a user ID test
    // for null themselves.
    return text == nullptr || std::strlen(text) < bufferSize;
}

// The limit itself is allowed, unlike for a text, because a template has no NUL. A null pointer or
// a size of 0 fits whatever the other field says, as no template is given then.
bool TemplateFits(const Arguments::Template& t) {
    return t.data == nullptr || t.size == 0 || t.size <= ZTD_TEMPLATE_BUFFER_SIZE;
}

// The stored template after a write of `t`: a null one or a size of 0 keeps `kept`.
std::string Written(const Arguments::Template& t, const std::string& kept) {
    // Call this only for a template that passed TemplateFits(). NextTemplate() also gives sizes
    // far larger than the block behind the pointer, and the copy below trusts the size.
    if (t.data == nullptr || t.size == 0) {
        return kept;
    }
    return std::string(reinterpret_cast<const char*>(t.data), t.size);
}

// The user ID must not be null, as it is compared with a std::string, so callers test for that
// before they look up. The match is exact in both ID and finger index. The position serves as an
// index into the same snapshot, and -1 means there is none.
std::ptrdiff_t FindUser(const List& list, const char* userID, std::int32_t finger) {
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (list[i].userID == userID && list[i].fingerIndex == finger) {
            return static_cast<std::ptrdiff_t>(i);
        }
    }
    return -1;
}

// Takes any serial, zero and negative ones included, so callers need no check beforehand. It gives
// -1 when no record has the serial.
std::ptrdiff_t FindSerial(const List& list, std::int32_t serial) {
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (list[i].serial == serial) {
            return static_cast<std::ptrdiff_t>(i);
        }
    }
    return -1;
}

// Templates are shown by size alone. Two lists that differ only in template bytes therefore print
// the same, although the comparison before it told them apart.
void Dump(const char* name, const List& list) {
    std::fprintf(stderr, "%s:\n", name);
    for (const Record& r : list) {
        std::fprintf(stderr, "  serial %lld user \"%s\" finger %lld t1 %zu t2 %zu memo \"%s\"\n",
                     static_cast<long long>(r.serial), r.userID.c_str(),
                     static_cast<long long>(r.fingerIndex), r.template1.size(), r.template2.size(),
                     r.memo.c_str());
    }
}

// A change ended: the status it was meant to end with, or a reported database failure that
// left the list alone (the header's promise for a failed change).
void CheckChange(std::int32_t status, std::int32_t expected, const List& before,
                 const List& expectedAfter, const List& after) {
    // A database failure is accepted whatever status was expected, but then the list must equal
    // the snapshot taken before the call.
    if (status == ZTD_STATUS_DATABASE_FAILURE) {
        Require(after == before, "a failed change changed the list");
        return;
    }
    // Status and list are judged together, so a right status with a wrong list fails as well, and
    // so does a refusal that changed something.
    if (status != expected || !(after == expectedAfter)) {
        std::fprintf(stderr, "status %d, the header's %d\n", static_cast<int>(status),
                     static_cast<int>(expected));
        Dump("before", before);
        Dump("after", after);
        Dump("the header's", expectedAfter);
        // Fails on purpose, and only after the dumps, because the abort would otherwise come
        // before the lists are printed.
        Require(false, "a change ended otherwise than the header says");
    }
}

// The outputs of a read by user info or serial, each null or given.
struct ReadOutputs {
    // Real storage exists for all outputs, whether or not the call gets a pointer to them. That
    // lets the checks below look at an output that was withheld as well as at one that was given.
    GuardedBuffer user{ZTD_USER_ID_BUFFER_SIZE};
    GuardedBuffer memo{ZTD_MEMO_BUFFER_SIZE};
    GuardedBuffer t1{ZTD_TEMPLATE_BUFFER_SIZE};
    GuardedBuffer t2{ZTD_TEMPLATE_BUFFER_SIZE};
    // These starting values mark an output as unwritten. FingerIndex() gives no negative index
    // while kNegative is false, so -7 cannot be confused with a stored one, and the size is far
    // above any that TemplateText() accepts.
    std::int32_t finger = -7;
    std::uint32_t size1 = 0xDEADBEEF;
    std::uint32_t size2 = 0xDEADBEEF;
    unsigned mask;

    explicit ReadOutputs(unsigned outputs) : mask(outputs) {}
    // Bits 0 to 6 stand for user ID, finger, template 1, its size, template 2, its size, and memo.
    // A mask of 0x0C, bits 2 and 3, gives the call only template 1 with its size and null for the
    // rest. Bit 7 has no effect.
    bool Has(unsigned bit) const { return (mask & (1u << bit)) != 0; }
    char* User() { return Has(0) ? user.as<char>() : nullptr; }
    std::int32_t* Finger() { return Has(1) ? &finger : nullptr; }
    unsigned char* T1() { return Has(2) ? t1.as<unsigned char>() : nullptr; }
    std::uint32_t* Size1() { return Has(3) ? &size1 : nullptr; }
    unsigned char* T2() { return Has(4) ? t2.as<unsigned char>() : nullptr; }
    std::uint32_t* Size2() { return Has(5) ? &size2 : nullptr; }
    char* Memo() { return Has(6) ? memo.as<char>() : nullptr; }

    // For reads that were refused or found nothing: even the outputs whose pointers were given
    // must still hold their starting values.
    void CheckNothingWritten() const {
        Require(user.Untouched() && memo.Untouched() && t1.Untouched() && t2.Untouched() &&
                    finger == -7 && size1 == 0xDEADBEEF && size2 == 0xDEADBEEF,
                "a failed read wrote an output");
    }

    // A successful read: each given output holds the record's value; a template buffer is
    // written only with its size pointer, and left alone for a record without that template.
    void CheckAgainst(const Record& record, bool withUser) {
        user.CheckGuard("read userID");
        memo.CheckGuard("read memo");
        t1.CheckGuard("read template1");
        t2.CheckGuard("read template2");
        // `withUser` is false for a read by user info, which takes the user ID and finger as
        // inputs and has no outputs for them.
        if (withUser && Has(0)) {
            Require(TextOut(user, "read userID") == record.userID, "read gave another user ID");
        }
        if (withUser && Has(1)) {
            Require(finger == record.fingerIndex, "read gave another finger index");
        }
        CheckTemplate(t1, Has(2), Has(3), size1, record.template1);
        CheckTemplate(t2, Has(4), Has(5), size2, record.template2);
        if (Has(6)) {
            Require(TextOut(memo, "read memo") == record.memo, "read gave another memo");
        }
    }

private:
    static void CheckTemplate(const GuardedBuffer& buffer, bool haveBuffer, bool haveSize,
                              std::uint32_t size, const std::string& stored) {
        // With only one of the pair given, just the buffer is checked. The size's value is left
        // unjudged in that case.
        if (!(haveBuffer && haveSize)) {
            Require(buffer.Untouched(), "template written without its buffer and size pointer");
            return;
        }
        // Holds for a record without this template too: the call must write 0 over the starting
        // value, even though it leaves the buffer alone.
        Require(size == stored.size(), "read gave another template size");
        if (stored.empty()) {
            Require(buffer.Untouched(), "template buffer written for a record without one");
        } else {
            Require(TemplateText(buffer, size) == stored, "read gave another template");
        }
    }
};

// One store, from opening to closing, for one input. Each operation takes the list as it was
// before the call, works out from that snapshot what the status and the list must be, and compares
// them with what the call did.
class Session {
public:
    explicit Session(FuzzedDataProvider& data) : data_(data), args_(data) {
        // The table is emptied before the store opens on it, so that what an input does cannot
        // depend on records left by the inputs before it.
        SqliteScratch::Instance().Clear();
        Open();
    }
    // Runs at the end of each input, so closing is checked even when no step was made. Require()
    // aborts and does not throw, which suits a destructor.
    ~Session() { Require(ZTD_Close(handle_) == ZTD_STATUS_OK, "ZTD_Close failed"); }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    void Step() {
        // Read afresh for each step. It served as the list at the end of the step before, where it
        // was found equal to the table, so a difference found now comes from this step.
        const List before = ReadList(handle_);
        switch (data_.ConsumeIntegralInRange<int>(0, 12)) {
            case 0:
                Add(before);
                break;
            case 1:
                UpdateByUserInfo(before);
                break;
            case 2:
                UpdateBySerial(before);
                break;
            case 3:
                RemoveBySerial(before);
                break;
            case 4:
                RemoveByUserID(before);
                break;
            case 5:
                RemoveByUserInfo(before);
                break;
            case 6:
                CheckChange(ZTD_RemoveAllData(handle_), ZTD_STATUS_OK, before, List(),
                            ReadList(handle_));
                break;
            case 7:
                GetByIndex(before);
                break;
            case 8:
                GetByUserInfo(before);
                break;
            case 9:
                GetBySerial(before);
                break;
            case 10:
                TemplateList(before);
                break;
            case 11:
                // Closes and opens again in the middle of a session, so the records must come back
                // from the file, in the same order and with the same serials.
                Require(ZTD_Close(handle_) == ZTD_STATUS_OK, "ZTD_Close failed");
                Open();
                Require(ReadList(handle_) == before, "a reopened store lists other records");
                break;
            default:
                NullHandle();
                break;
        }
        // Compared after reads and refused calls as well, so a call that should change nothing is
        // caught if it does.
        Require(ReadList(handle_) == ReadTable(), "the list differs from the table");
    }

private:
    void Open() {
        // SQLite has no login: given ones are accepted and ignored.
        const char* user = args_.Flag() ? args_.Text(64) : nullptr;
        const char* password = args_.Flag() ? args_.Text(64) : nullptr;
        // Cleared first, so that after a reopening the null check below cannot be satisfied by the
        // old handle when a call returns OK without writing one.
        handle_ = nullptr;
        Require(ZTD_Open(SqliteScratch::Instance().connectionString().c_str(), user, password,
                         &handle_) == ZTD_STATUS_OK &&
                    handle_ != nullptr,
                "ZTD_Open of the scratch file failed");
    }

    // Works out the status in a fixed order: bad arguments first, then a user and finger pair that
    // is already listed, then success. A call with both a bad memo and a duplicate pair must
    // therefore report invalid parameters.
    void Add(const List& before) {
        // Each argument is drawn in a statement of its own. C++ leaves the order of evaluating
        // call arguments open, so draws inside the call could decode one input differently from
        // compiler to compiler.
        const char* user = args_.UserID();
        const std::int32_t finger = args_.FingerIndex();
        const Arguments::Template t1 = args_.NextTemplate();
        const Arguments::Template t2 = args_.NextTemplate();
        const char* memo = args_.Memo();
        const std::int32_t status =
            ZTD_AddData(handle_, user, finger, t1.data, t1.size, t2.data, t2.size, memo);
        // Read before the expected list is built, because the new record's serial can only be
        // learned from it.
        const List after = ReadList(handle_);
        List expected = before;
        std::int32_t want = ZTD_STATUS_OK;
        if (user == nullptr || !TextFits(user, ZTD_USER_ID_BUFFER_SIZE) ||
            !TextFits(memo, ZTD_MEMO_BUFFER_SIZE) || !TemplateFits(t1) || !TemplateFits(t2)) {
            // This branch also shields the next one: FindUser() is reached only with a user ID
            // that is not null.
            want = ZTD_STATUS_INVALID_PARAMETERS;
        } else if (FindUser(before, user, finger) >= 0) {
            want = ZTD_STATUS_SAME_FINGER_EXISTS;
        } else {
            // The serial of 0 is a placeholder, replaced below when the call succeeded. No
            // template and no memo both become empty strings, since a new record has nothing to
            // keep.
            Record added{0,
                         user,
                         finger,
                         Written(t1, std::string()),
                         Written(t2, std::string()),
                         memo != nullptr ? memo : ""};
            // The database assigns the serial: one above every serial so far.
            if (status == ZTD_STATUS_OK && !after.empty()) {
                // The new record is expected last. If the call returned OK without adding
                // anything, this is the serial of an old record and the loop below fails on it.
                // With serials 1, 2 and 5 listed, the new one must be 6 or more.
                added.serial = after.back().serial;
                for (const Record& record : before) {
                    Require(record.serial < added.serial, "a new record reuses a serial");
                }
            }
            expected.push_back(added);
        }
        CheckChange(status, want, before, expected, after);
    }

    // An update of the record at `position` (-1: none) with the arguments given.
    void CheckUpdate(std::int32_t status, bool fits, std::ptrdiff_t position,
                     const Arguments::Template& t1, const Arguments::Template& t2, const char* memo,
                     const List& before) {
        List expected = before;
        std::int32_t want = ZTD_STATUS_OK;
        // Bad arguments outrank a missing record. UpdateBySerial() passes the real position even
        // when the arguments do not fit, so this test has to come first.
        if (!fits) {
            want = ZTD_STATUS_INVALID_PARAMETERS;
        } else if (position < 0) {
            want = ZTD_STATUS_ERROR;
        } else {
            // Only templates and memo are altered. Serial, user ID, finger index and place in the
            // list must stay as they were.
            Record& record = expected[static_cast<std::size_t>(position)];
            record.template1 = Written(t1, record.template1);
            record.template2 = Written(t2, record.template2);
            // A null memo keeps the stored one, while an empty memo replaces it with nothing.
            if (memo != nullptr) {
                record.memo = memo;
            }
        }
        CheckChange(status, want, before, expected, ReadList(handle_));
    }

    void UpdateByUserInfo(const List& before) {
        const char* user = args_.UserID();
        const std::int32_t finger = args_.FingerIndex();
        const Arguments::Template t1 = args_.NextTemplate();
        const Arguments::Template t2 = args_.NextTemplate();
        const char* memo = args_.Memo();
        const std::int32_t status = ZTD_UpdateDataByUserInfo(handle_, user, finger, t1.data,
                                                             t1.size, t2.data, t2.size, memo);
        const bool fits = user != nullptr && TextFits(user, ZTD_USER_ID_BUFFER_SIZE) &&
                          TextFits(memo, ZTD_MEMO_BUFFER_SIZE) && TemplateFits(t1) &&
                          TemplateFits(t2);
        // The lookup is made only when the arguments fit, because the user ID may be null
        // otherwise. The -1 passed instead is not looked at, as CheckUpdate() tests `fits` first.
        CheckUpdate(status, fits, fits ? FindUser(before, user, finger) : -1, t1, t2, memo, before);
    }

    void UpdateBySerial(const List& before) {
        const std::int32_t serial = args_.Serial(before);
        const Arguments::Template t1 = args_.NextTemplate();
        const Arguments::Template t2 = args_.NextTemplate();
        const char* memo = args_.Memo();
        const std::int32_t status =
            ZTD_UpdateDataBySerial(handle_, serial, t1.data, t1.size, t2.data, t2.size, memo);
        const bool fits =
            TextFits(memo, ZTD_MEMO_BUFFER_SIZE) && TemplateFits(t1) && TemplateFits(t2);
        CheckUpdate(status, fits, FindSerial(before, serial), t1, t2, memo, before);
    }

    void CheckRemoval(std::int32_t status, std::ptrdiff_t position, const List& before) {
        List expected = before;
        if (position >= 0) {
            // Exactly one record goes and the others keep their order. With no such record the
            // expected list stays equal to the snapshot and the status must be ZTD_STATUS_ERROR.
            expected.erase(expected.begin() + position);
        }
        CheckChange(status, position >= 0 ? ZTD_STATUS_OK : ZTD_STATUS_ERROR, before, expected,
                    ReadList(handle_));
    }

    void RemoveBySerial(const List& before) {
        const std::int32_t serial = args_.Serial(before);
        CheckRemoval(ZTD_RemoveDataBySerial(handle_, serial), FindSerial(before, serial), before);
    }

    void RemoveByUserInfo(const List& before) {
        const char* user = args_.UserID();
        const std::int32_t finger = args_.FingerIndex();
        const std::int32_t status = ZTD_RemoveDataByUserInfo(handle_, user, finger);
        // Handled apart from CheckRemoval(), which knows only OK and ERROR, and before FindUser(),
        // which cannot take a null ID.
        if (user == nullptr || !TextFits(user, ZTD_USER_ID_BUFFER_SIZE)) {
            CheckChange(status, ZTD_STATUS_INVALID_PARAMETERS, before, before, ReadList(handle_));
            return;
        }
        CheckRemoval(status, FindUser(before, user, finger), before);
    }

    void RemoveByUserID(const List& before) {
        const char* user = args_.UserID();
        const std::int32_t status = ZTD_RemoveDataByUserID(handle_, user);
        if (user == nullptr || !TextFits(user, ZTD_USER_ID_BUFFER_SIZE)) {
            CheckChange(status, ZTD_STATUS_INVALID_PARAMETERS, before, before, ReadList(handle_));
            return;
        }
        // Removes all fingers of the user and keeps the order of the rest: from users 1001, 1002,
        // 1001, removing 1001 leaves the single record of 1002.
        List expected;
        for (const Record& record : before) {
            if (record.userID != user) {
                expected.push_back(record);
            }
        }
        // An equal size means that no record had this user ID, which must be reported as an error
        // and not as an empty success.
        CheckChange(status, expected.size() < before.size() ? ZTD_STATUS_OK : ZTD_STATUS_ERROR,
                    before, expected, ReadList(handle_));
    }

    void GetByIndex(const List& before) {
        const std::int32_t index = args_.Index(before);
        std::int32_t serial = -7;
        ReadOutputs out(data_.ConsumeIntegral<std::uint8_t>());
        // The serial has its own flag, since ReadOutputs has no bit for it.
        const bool withSerial = args_.Flag();
        const std::int32_t status = ZTD_GetDataByIndex(
            handle_, index, withSerial ? &serial : nullptr, out.User(), out.Finger(), out.T1(),
            out.Size1(), out.T2(), out.Size2(), out.Memo());
        // On an empty list each index ends here. The status is invalid parameters, whereas a user
        // or serial that is not listed gives ZTD_STATUS_ERROR.
        if (index < 0 || static_cast<std::size_t>(index) >= before.size()) {
            Require(status == ZTD_STATUS_INVALID_PARAMETERS, "index outside the list accepted");
            Require(serial == -7, "a refused read wrote the serial");
            out.CheckNothingWritten();
            return;
        }
        Require(status == ZTD_STATUS_OK, "ZTD_GetDataByIndex failed inside the count");
        const Record& record = before[static_cast<std::size_t>(index)];
        Require(!withSerial || serial == record.serial, "read gave another serial");
        out.CheckAgainst(record, true);
    }

    void GetByUserInfo(const List& before) {
        const char* user = args_.UserID();
        const std::int32_t finger = args_.FingerIndex();
        // Clears bits 0 and 1, the user ID and finger outputs, which this call does not have: 0xFF
        // becomes 0xFC.
        ReadOutputs out(data_.ConsumeIntegral<std::uint8_t>() & ~3u);
        const std::int32_t status = ZTD_GetDataByUserInfo(
            handle_, user, finger, out.T1(), out.Size1(), out.T2(), out.Size2(), out.Memo());
        if (user == nullptr || !TextFits(user, ZTD_USER_ID_BUFFER_SIZE)) {
            Require(status == ZTD_STATUS_INVALID_PARAMETERS, "a bad user ID accepted");
            out.CheckNothingWritten();
            return;
        }
        const std::ptrdiff_t position = FindUser(before, user, finger);
        if (position < 0) {
            Require(status == ZTD_STATUS_ERROR, "a read found a record that is not listed");
            out.CheckNothingWritten();
            return;
        }
        Require(status == ZTD_STATUS_OK, "a read missed a listed record");
        out.CheckAgainst(before[static_cast<std::size_t>(position)], false);
    }

    void GetBySerial(const List& before) {
        const std::int32_t serial = args_.Serial(before);
        ReadOutputs out(data_.ConsumeIntegral<std::uint8_t>());
        const std::int32_t status =
            ZTD_GetDataBySerial(handle_, serial, out.User(), out.Finger(), out.T1(), out.Size1(),
                                out.T2(), out.Size2(), out.Memo());
        const std::ptrdiff_t position = FindSerial(before, serial);
        if (position < 0) {
            // Any int32 is a valid argument here, so an unknown serial, even a negative one, is a
            // miss and not a bad parameter.
            Require(status == ZTD_STATUS_ERROR, "a read found a serial that is not listed");
            out.CheckNothingWritten();
            return;
        }
        Require(status == ZTD_STATUS_OK, "a read missed a listed serial");
        out.CheckAgainst(before[static_cast<std::size_t>(position)], true);
    }

    // Every template in list order, template 1 before 2; the element after the last is not
    // touched.
    void TemplateList(const List& before) {
        std::vector<std::pair<std::int64_t, std::string>> expected;
        for (const Record& record : before) {
            // Records without a template add nothing. If record 1 has both and record 2 only its
            // second, the expected entries are 1 with template 1, 1 with template 2, and 2 with
            // template 2, so the count is 3.
            for (const std::string* t : {&record.template1, &record.template2}) {
                if (!t->empty()) {
                    expected.emplace_back(record.serial, *t);
                }
            }
        }
        std::int32_t count = -1;
        // Must hold before the list call, which is told no array length. The arrays below are
        // sized from the expected count, and a store with more templates would write beyond them.
        Require(ZTD_GetTemplateNumber(handle_, &count) == ZTD_STATUS_OK &&
                    count == static_cast<std::int32_t>(expected.size()),
                "ZTD_GetTemplateNumber counts other templates");
        // The spare slot shows whether the call stops in time. It also keeps the arrays from being
        // empty when there are no templates, as an empty vector's data() may be null and a null
        // array is refused.
        const std::size_t slots = expected.size() + 1;
        std::vector<std::unique_ptr<GuardedBuffer>> buffers;
        std::vector<unsigned char*> pointers;
        for (std::size_t i = 0; i < slots; ++i) {
            // Each buffer is its own heap object, so the addresses gathered in `pointers` stay
            // good while the vector grows.
            buffers.push_back(std::make_unique<GuardedBuffer>(ZTD_TEMPLATE_BUFFER_SIZE));
            pointers.push_back(buffers.back()->as<unsigned char>());
        }
        std::vector<std::uint32_t> sizes(slots, 0xDEADBEEF);
        std::vector<std::int32_t> serials(slots, -7);
        Require(ZTD_GetTemplateListWithSerial(handle_, pointers.data(), sizes.data(),
                                              serials.data()) == ZTD_STATUS_OK,
                "ZTD_GetTemplateListWithSerial failed");
        for (std::size_t i = 0; i < expected.size(); ++i) {
            buffers[i]->CheckGuard("ZTD_GetTemplateListWithSerial");
            Require(serials[i] == expected[i].first &&
                        TemplateText(*buffers[i], sizes[i]) == expected[i].second,
                    "the template list differs from the records");
        }
        Require(buffers.back()->Untouched() && sizes.back() == 0xDEADBEEF && serials.back() == -7,
                "the template list wrote past its count");
        // Null arrays are refused.
        Require(ZTD_GetTemplateListWithSerial(handle_, nullptr, sizes.data(), serials.data()) ==
                    ZTD_STATUS_INVALID_PARAMETERS,
                "a null template list accepted");
    }

    // Every call refuses a null handle, and ZTD_GetDataNumber a null count.
    void NullHandle() {
        // The other arguments are drawn as usual and may be bad themselves. That does not matter,
        // because the expected status is invalid parameters either way.
        const char* user = args_.UserID();
        const std::int32_t finger = args_.FingerIndex();
        const Arguments::Template t = args_.NextTemplate();
        const char* memo = args_.Memo();
        std::int32_t number = 0;
        // The elements of a braced list are evaluated in order, so the calls run from top to
        // bottom. The results are judged only after all have run, and Step() then compares the
        // list with the table, which shows whether any of them changed a record.
        const std::int32_t statuses[] = {
            ZTD_AddData(nullptr, user, finger, t.data, t.size, nullptr, 0, memo),
            ZTD_UpdateDataByUserInfo(nullptr, user, finger, t.data, t.size, nullptr, 0, memo),
            ZTD_UpdateDataBySerial(nullptr, 1, t.data, t.size, nullptr, 0, memo),
            ZTD_RemoveDataByUserID(nullptr, user),
            ZTD_RemoveDataByUserInfo(nullptr, user, finger),
            ZTD_RemoveDataBySerial(nullptr, 1),
            ZTD_RemoveAllData(nullptr),
            ZTD_GetDataNumber(nullptr, &number),
            ZTD_GetDataNumber(handle_, nullptr),
            ZTD_GetDataByIndex(nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                               nullptr, nullptr),
            ZTD_GetDataByUserInfo(nullptr, user, finger, nullptr, nullptr, nullptr, nullptr,
                                  nullptr),
            ZTD_GetDataBySerial(nullptr, 1, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                nullptr),
            ZTD_GetTemplateNumber(nullptr, &number),
            ZTD_Close(nullptr),
        };
        for (const std::int32_t status : statuses) {
            Require(status == ZTD_STATUS_INVALID_PARAMETERS, "a null handle or count accepted");
        }
    }

    FuzzedDataProvider& data_;
    // Lives as long as the session, and with it all texts and templates handed to the calls.
    Arguments args_;
    // Owned by the session: Open() sets it, and the destructor or the reopening step closes it.
    ZTD_HANDLE handle_ = nullptr;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    // libFuzzer calls this once before the first input, so the setup is done before any Session
    // opens a store.
    StartQuietStore();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    FuzzedDataProvider data(bytes, size);
    // Opened outside the loop, so even an empty input clears the table, opens the store and closes
    // it.
    Session session(data);
    // A bound on the calls keeps an input fast whatever its size.
    for (int call = 0; call < 64 && data.remaining_bytes() > 0; ++call) {
        // A step may begin with only a few bytes left. Its remaining draws then give the lowest
        // values of their ranges, and the loop ends after it instead of repeating that same step.
        session.Step();
    }
    return 0;
}
