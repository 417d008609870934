#include "store.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "api/record_batches.h"
#include "exit_codes.h"
#include "input_checks.h"
#include "platform/ado/connection_string.h"

namespace ztdb {

namespace {

// Shared by PrintReport and ShowReports; it starts as false, so reports are dropped until
// ShowReports(true) runs.
bool reportsShown = false;

void ZTD_CALL PrintReport(void* /*context*/, const char* text) {
    if (!reportsShown) {
        return;
    }
    std::string message;
    // A null text is read as an empty one. Looking at p[1] stays in bounds because p[0] is not the
    // terminator here. Only a '\r' directly before '\n' is dropped, so "a\r\nb\r\n" becomes
    // "a\nb\n", and the loop below trims it to "a\nb".
    for (const char* p = text != nullptr ? text : ""; *p != '\0'; ++p) {
        if (p[0] == '\r' && p[1] == '\n') {
            continue;
        }
        message += *p;
    }
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) {
        message.pop_back();
    }
    std::fprintf(stderr, "ztdb: %s\n", message.c_str());
    std::fflush(stderr);
}

// What the last failed call on `handle` says went wrong, on one line.
std::string ReasonOf(ZTD_HANDLE handle) {
    // A null handle, or a lookup that does not succeed, leaves the text empty, and the fixed
    // sentence at the end is returned instead. A caller therefore never gets an empty reason.
    char text[4096] = {};
    if (handle == nullptr ||
        ZTD_GetLastFailure(handle, nullptr, text, static_cast<std::int32_t>(sizeof text)) !=
            ZTD_STATUS_OK) {
        text[0] = '\0';
    }
    std::string reason(text, strnlen(text, sizeof text));
    // The reason becomes part of a one-line message, so line breaks turn into spaces: "disk
    // full\r\n" becomes "disk full" with two trailing spaces, which are then trimmed.
    for (char& c : reason) {
        if (c == '\r' || c == '\n') {
            c = ' ';
        }
    }
    while (!reason.empty() && reason.back() == ' ') {
        reason.pop_back();
    }
    return reason.empty() ? "the database layer failed without saying why" : reason;
}

// Joins the parts into one line: "add 1001/6" and "disk full" give "cannot add 1001/6: disk full".
// That is why each caller words `what` as a verb phrase.
Failure DatabaseFailure(const std::string& what, const std::string& reason) {
    return Failure(kExitDatabase, "cannot " + what + ": " + reason);
}

// Runs one library call on `handle` (taken by reference: ZTD_Open sets it during the call).
// A failure of the database layer ends the command with the engine's reason. The exception
// is not expected in status mode, but if one comes, only `catch (...)` can stop it.
template <typename Call>
std::int32_t Checked(const ZTD_HANDLE& handle, const std::string& what, Call call) {
    std::int32_t status = ZTD_STATUS_OK;
    try {
        status = call();
    } catch (...) {
        throw DatabaseFailure(what, ReasonOf(handle));
    }
    // Only this status is turned into an exception here. The others, such as a refused duplicate,
    // are returned for the caller to judge.
    if (status == ZTD_STATUS_DATABASE_FAILURE) {
        throw DatabaseFailure(what, ReasonOf(handle));
    }
    return status;
}

// "1001/6": user 1001, finger 6.
std::string KeyOf(const std::string& user, std::int32_t finger) {
    return user + "/" + std::to_string(finger);
}

std::string SerialKey(std::int32_t serial) {
    return "serial " + std::to_string(serial);
}

// Usually wrapped around Checked, so database failures have already been thrown and what arrives
// here is another status. It ends with kExitStatus and the library's own text rather than with
// kExitDatabase.
void CheckOk(std::int32_t status) {
    if (status != ZTD_STATUS_OK) {
        throw Failure(kExitStatus, StatusText(status));
    }
}

// Reads a text that the library wrote into a buffer of `size` bytes, even without its NUL.
std::string TextOf(const char* buffer, std::size_t size) {
    return std::string(buffer, strnlen(buffer, size));
}

// The bytes of a template that the library wrote, with a size it must not exceed.
std::vector<std::uint8_t> TemplateOf(const unsigned char* buffer, std::uint32_t size) {
    // The size is tested before the copy, since a larger one would read past the fixed array
    // behind `buffer`. A size of 0 gives an empty vector, which a Record takes as no template.
    if (size > kMaxTemplateBytes) {
        throw Failure(kExitDatabase,
                      "the library returned a template of " + std::to_string(size) + " bytes");
    }
    return std::vector<std::uint8_t>(buffer, buffer + size);
}

// Output buffers of one record, as large as the library's outputs.
struct RecordBuffers {
    // Everything starts at zero, so a field that a call does not write turns into 0, an empty text
    // or an empty template. The text buffers have one byte more than the longest text, for its
    // NUL.
    std::int32_t serial = 0;
    char user[kMaxUserIdBytes + 1] = {};
    std::int32_t finger = 0;
    unsigned char template1[kMaxTemplateBytes] = {};
    std::uint32_t template1Size = 0;
    unsigned char template2[kMaxTemplateBytes] = {};
    std::uint32_t template2Size = 0;
    char memo[kMaxMemoBytes + 1] = {};

    Record ToRecord() const {
        Record record;
        record.serial = serial;
        record.user = TextOf(user, sizeof user);
        record.finger = finger;
        record.template1 = TemplateOf(template1, template1Size);
        record.template2 = TemplateOf(template2, template2Size);
        record.memo = TextOf(memo, sizeof memo);
        return record;
    }
};

// An absent template goes to the library as a null pointer with size 0. The pointer refers to the
// vector's own memory, so the vector must outlive the call and stay unchanged during it.
const unsigned char* DataOrNull(const std::vector<std::uint8_t>& bytes) {
    return bytes.empty() ? nullptr : bytes.data();
}

std::uint32_t SizeOf(const std::vector<std::uint8_t>& bytes) {
    return static_cast<std::uint32_t>(bytes.size());
}

const unsigned char* DataOrNull(const TemplateChange& change) {
    return change.keep ? nullptr : DataOrNull(change.bytes);
}

// Tests the same flag as DataOrNull, so that pointer and size agree: bytes left over in a change
// marked `keep` are never passed on.
std::uint32_t SizeOf(const TemplateChange& change) {
    return change.keep ? 0 : SizeOf(change.bytes);
}

// Null stands for keeping the memo. An empty new text still gives a non-null pointer to "", so
// clearing a memo differs from leaving it alone.
const char* TextOrNull(const MemoChange& change) {
    return change.keep ? nullptr : change.text.c_str();
}

}  // namespace

void SetUpLibrary() {
    // Should the library refuse, a failure still ends in the exception, which Checked catches.
    ZTD_SetFailureMode(ZTD_FAILURE_STATUS);
    // The context is null because PrintReport ignores it and reads the file's own flag.
    ZTD_SetMessageHandler(&PrintReport, nullptr);
}

void ShowReports(bool shown) {
    reportsShown = shown;
}

QuietReports::QuietReports() : shown_(reportsShown) {
    reportsShown = false;
}

QuietReports::~QuietReports() {
    reportsShown = shown_;
}

std::string StatusText(std::int32_t status) {
    // Room for 25 characters and a NUL, which "ERROR: Same finger exists" fills exactly.
    char text[26] = {};
    ZTD_GetErrorString(status, text);
    return TextOf(text, sizeof text);
}

Store Store::Open(const DatabaseOptions& options, Access access) {
    std::string connectionString;
    if (options.hasDb && options.hasConnection) {
        throw Failure(kExitUsage, "give either --db or --connection, not both");
    }
    if (options.hasDb) {
        struct stat info {};
        if (stat(options.dbPath.c_str(), &info) != 0) {
            throw Failure(kExitDatabase,
                          "cannot open database: " + options.dbPath + ": no such file");
        }
        if (!S_ISREG(info.st_mode)) {
            throw Failure(kExitDatabase,
                          "cannot open database: " + options.dbPath + ": not a regular file");
        }
        connectionString = SqliteConnectionString(options.dbPath);
    } else if (options.hasConnection) {
        if (SetsPassword(options.connectionString)) {
            throw Failure(kExitUsage,
                          "the connection string must not hold a password: put it in an "
                          "environment variable and name that with --password-env");
        }
        connectionString = options.connectionString;
    } else {
        throw Failure(kExitUsage, "no database given: use --db PATH or --connection STRING");
    }
    if (access == Access::kRead) {
        // A command that only reads opens so whatever the string says.
        ztd::ado::ConnectionString::Problem problem;
        if (const std::optional<ztd::ado::ConnectionString> settings =
                ztd::ado::ConnectionString::TryParse(connectionString, problem)) {
            connectionString = settings->With("Mode", "Read").Text();
        }
    }

    const char* password = nullptr;
    if (options.hasPasswordEnv) {
        password = std::getenv(options.passwordEnv.c_str());
        if (password == nullptr) {
            throw Failure(kExitUsage,
                          "environment variable " + options.passwordEnv + " is not set");
        }
    }
    const char* user = options.hasDbUser ? options.dbUser.c_str() : nullptr;

    // On failure the library hands out a closed store all the same, whose last failure says
    // why; the destructor releases it.
    Store store(nullptr);
    const std::string what = options.hasDb ? "open database: " + options.dbPath
                                           : "open the database of the connection string";
    const std::int32_t status = Checked(store.handle_, what, [&] {
        return ZTD_Open(connectionString.c_str(), user, password, &store.handle_);
    });
    if (status != ZTD_STATUS_OK) {
        throw DatabaseFailure(what, ReasonOf(store.handle_));
    }
    return store;
}

// Emptying the source leaves one owner, so the handle is closed once and not again by the
// moved-from store.
Store::Store(Store&& other) noexcept : handle_(other.handle_) {
    other.handle_ = nullptr;
}

Store::~Store() {
    if (handle_ != nullptr) {
        // A destructor is noexcept by default, so an exception leaving it would terminate the
        // program, even while another failure is being reported.
        try {
            ZTD_Close(handle_);
        } catch (...) {
            // A destructor has nobody to tell.
        }
    }
}

void Store::Close() {
    if (handle_ != nullptr) {
        // A close that fails frees nothing and keeps the handle; the destructor tries again.
        CheckOk(Checked(handle_, "close the database", [&] { return ZTD_Close(handle_); }));
        // Reached only after a successful close. The null makes a second Close, and the
        // destructor, do nothing.
        handle_ = nullptr;
    }
}

// The key in the message names the record by user and finger, because its serial is not known
// before the library assigns one.
std::int32_t Store::Add(const Record& record) {
    return Checked(handle_, "add " + KeyOf(record.user, record.finger), [&] {
        return ZTD_AddData(handle_, record.user.c_str(), record.finger,
                           DataOrNull(record.template1), SizeOf(record.template1),
                           DataOrNull(record.template2), SizeOf(record.template2),
                           record.memo.c_str());
    });
}

std::vector<Store::Added> Store::AddAll(const std::vector<Record>& records,
                                        const std::string& what) {
    std::vector<ztd::api::NewRecord> rows;
    rows.reserve(records.size());
    for (const Record& record : records) {
        rows.push_back({record.serial, record.user.c_str(), record.finger,
                        DataOrNull(record.template1), SizeOf(record.template1),
                        DataOrNull(record.template2), SizeOf(record.template2),
                        record.memo.c_str()});
    }
    std::vector<ztd::api::AddOutcome> outcomes(records.size());
    CheckOk(Checked(handle_, "add " + what, [&] {
        return ztd::api::AddRecords(handle_, rows.data(), static_cast<std::int32_t>(rows.size()),
                                    outcomes.data());
    }));
    std::vector<Added> added;
    added.reserve(outcomes.size());
    for (const ztd::api::AddOutcome outcome : outcomes) {
        switch (outcome) {
            case ztd::api::AddOutcome::kAdded:
                added.push_back(Added::kYes);
                break;
            case ztd::api::AddOutcome::kSameFingerExists:
                added.push_back(Added::kSameFingerExists);
                break;
            case ztd::api::AddOutcome::kSerialTaken:
                added.push_back(Added::kSerialTaken);
                break;
            case ztd::api::AddOutcome::kInvalid:
                added.push_back(Added::kInvalid);
                break;
        }
    }
    return added;
}

std::int32_t Store::UpdateBySerial(std::int32_t serial, const TemplateChange& template1,
                                   const TemplateChange& template2, const MemoChange& memo) {
    return Checked(handle_, "update " + SerialKey(serial), [&] {
        return ZTD_UpdateDataBySerial(handle_, serial, DataOrNull(template1), SizeOf(template1),
                                      DataOrNull(template2), SizeOf(template2), TextOrNull(memo));
    });
}

std::int32_t Store::UpdateByUserInfo(const std::string& user, std::int32_t finger,
                                     const TemplateChange& template1,
                                     const TemplateChange& template2, const MemoChange& memo) {
    return Checked(handle_, "update " + KeyOf(user, finger), [&] {
        return ZTD_UpdateDataByUserInfo(handle_, user.c_str(), finger, DataOrNull(template1),
                                        SizeOf(template1), DataOrNull(template2), SizeOf(template2),
                                        TextOrNull(memo));
    });
}

std::int32_t Store::RemoveBySerial(std::int32_t serial) {
    return Checked(handle_, "remove " + SerialKey(serial),
                   [&] { return ZTD_RemoveDataBySerial(handle_, serial); });
}

std::int32_t Store::RemoveByUserId(const std::string& user) {
    return Checked(handle_, "remove user " + user,
                   [&] { return ZTD_RemoveDataByUserID(handle_, user.c_str()); });
}

std::int32_t Store::RemoveByUserInfo(const std::string& user, std::int32_t finger) {
    return Checked(handle_, "remove " + KeyOf(user, finger),
                   [&] { return ZTD_RemoveDataByUserInfo(handle_, user.c_str(), finger); });
}

std::int32_t Store::RemoveAll() {
    return Checked(handle_, "remove every record", [&] { return ZTD_RemoveAllData(handle_); });
}

std::int32_t Store::GetBySerial(std::int32_t serial, Record& record) {
    RecordBuffers buffers;
    const std::int32_t status = Checked(handle_, "read " + SerialKey(serial), [&] {
        return ZTD_GetDataBySerial(handle_, serial, buffers.user, &buffers.finger,
                                   buffers.template1, &buffers.template1Size, buffers.template2,
                                   &buffers.template2Size, buffers.memo);
    });
    if (status == ZTD_STATUS_OK) {
        // The call does not return the serial it was asked for, so it is filled in from the
        // argument before the conversion.
        buffers.serial = serial;
        record = buffers.ToRecord();
    }
    return status;
}

std::int32_t Store::GetByUserInfo(const std::string& user, std::int32_t finger, Record& record) {
    // The lookup by user does not give the serial; the list does, so find it there.
    RecordBuffers buffers;
    const std::int32_t status = Checked(handle_, "read " + KeyOf(user, finger), [&] {
        return ZTD_GetDataByUserInfo(handle_, user.c_str(), finger, buffers.template1,
                                     &buffers.template1Size, buffers.template2,
                                     &buffers.template2Size, buffers.memo);
    });
    if (status != ZTD_STATUS_OK) {
        return status;
    }
    Record found = buffers.ToRecord();
    found.user = user;
    found.finger = finger;
    found.serial = 0;
    // Reads the whole list, templates included, so the cost grows with the database. The serial
    // stays 0 if no listed record matches.
    for (const Record& listed : AllRecords()) {
        if (listed.user == user && listed.finger == finger) {
            found.serial = listed.serial;
            break;
        }
    }
    // Assigned last, so that an exception while listing leaves the caller's record untouched.
    record = found;
    return status;
}

std::int32_t Store::RecordCount() {
    std::int32_t count = 0;
    CheckOk(
        Checked(handle_, "count the records", [&] { return ZTD_GetDataNumber(handle_, &count); }));
    return count;
}

std::int32_t Store::TemplateCount() {
    std::int32_t count = 0;
    CheckOk(Checked(handle_, "count the templates",
                    [&] { return ZTD_GetTemplateNumber(handle_, &count); }));
    return count;
}

std::vector<Record> Store::AllRecords() {
    const std::int32_t count = RecordCount();
    std::vector<Record> records;
    // A negative count would become a huge size in the cast, so it is taken as 0; the loop then
    // does not run either.
    records.reserve(static_cast<std::size_t>(count > 0 ? count : 0));
    for (std::int32_t index = 0; index < count; ++index) {
        // Fresh buffers on each turn keep one record's values from showing up in the next.
        RecordBuffers buffers;
        CheckOk(Checked(handle_, "read the record at index " + std::to_string(index), [&] {
            return ZTD_GetDataByIndex(handle_, index, &buffers.serial, buffers.user,
                                      &buffers.finger, buffers.template1, &buffers.template1Size,
                                      buffers.template2, &buffers.template2Size, buffers.memo);
        }));
        records.push_back(buffers.ToRecord());
    }
    return records;
}

std::vector<TemplateEntry> Store::Templates() {
    const std::int32_t count = TemplateCount();
    const std::size_t size = static_cast<std::size_t>(count > 0 ? count : 0);
    // One block holds all templates, and entry i starts at i * kMaxTemplateBytes; with three
    // entries the pointers are at 0, 1 and 2 times that size. The block must not be resized
    // afterwards, or the pointers would dangle.
    std::vector<unsigned char> storage(size * kMaxTemplateBytes);
    std::vector<unsigned char*> buffers(size);
    for (std::size_t i = 0; i < size; ++i) {
        buffers[i] = storage.data() + i * kMaxTemplateBytes;
    }
    std::vector<std::uint32_t> sizes(size);
    std::vector<std::int32_t> serials(size);
    // With no templates the vectors are empty and their data() may be null, so the library is not
    // called.
    if (size > 0) {
        CheckOk(Checked(handle_, "read the template list", [&] {
            return ZTD_GetTemplateListWithSerial(handle_, buffers.data(), sizes.data(),
                                                 serials.data());
        }));
    }
    std::vector<TemplateEntry> entries(size);
    // The three arrays run in parallel: index i gives the bytes, the size and the serial of the
    // same template.
    for (std::size_t i = 0; i < size; ++i) {
        entries[i].serial = serials[i];
        entries[i].bytes = TemplateOf(buffers[i], sizes[i]);
    }
    return entries;
}

void Store::Begin() {
    CheckOk(Checked(handle_, "begin a transaction", [&] { return ZTD_BeginTransaction(handle_); }));
}

void Store::Commit() {
    CheckOk(
        Checked(handle_, "commit the transaction", [&] { return ZTD_CommitTransaction(handle_); }));
}

void Store::Rollback() {
    CheckOk(Checked(handle_, "roll the transaction back",
                    [&] { return ZTD_RollbackTransaction(handle_); }));
}

std::int32_t Store::Refresh() {
    std::int32_t changes = 0;
    CheckOk(
        Checked(handle_, "refresh the records", [&] { return ZTD_Refresh(handle_, &changes); }));
    return changes;
}

}  // namespace ztdb
