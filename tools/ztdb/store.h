// The open store and the library calls on it. The library runs in status mode: every call
// goes through one check that turns ZTD_STATUS_DATABASE_FAILURE into
// Failure(kExitDatabase, "cannot <what> <key>: <the engine's reason>"). Should a call still
// end with the library's unnamed exception, the same check catches it and fails the same way.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "connection.h"
#include "ztdatabase.h"

namespace ztdb {

struct Record {
    std::int32_t serial = 0;
    std::string user;
    std::int32_t finger = 0;
    std::vector<std::uint8_t> template1;  // empty: no template
    std::vector<std::uint8_t> template2;
    std::string memo;
};

struct TemplateEntry {
    std::int32_t serial = 0;
    std::vector<std::uint8_t> bytes;
};

// A template or memo for an update: `keep` leaves the stored value as it is.
struct TemplateChange {
    bool keep = true;
    std::vector<std::uint8_t> bytes;
};
struct MemoChange {
    bool keep = true;
    std::string text;
};

// Puts the library in status mode and takes over its reports, so that none reaches the
// library's default (standard error, unformatted). Called once at start-up.
void SetUpLibrary();

// With `shown` (--verbose), prints each of the library's reports to standard error as
// "ztdb: <text>"; otherwise they are dropped, the one-line failure telling enough.
void ShowReports(bool shown);

// Drops the library's reports for its life, for a call whose failure is met again by the
// calls that follow it, which report it then.
class QuietReports {
public:
    QuietReports();
    ~QuietReports();
    QuietReports(const QuietReports&) = delete;
    QuietReports& operator=(const QuietReports&) = delete;

private:
    bool shown_;
};

// The library's message for a status, e.g. "ERROR: Same finger exists".
std::string StatusText(std::int32_t status);

class Store {
public:
    // How a command opens the database: to read only, the store refuses changes and the
    // open changes nothing, so that a command that only reads works on a read-only file.
    enum class Access { kReadWrite, kRead };

    // Opens the database the options name; Failure(kExitUsage) for bad options,
    // Failure(kExitDatabase) when it cannot be opened, with the engine's reason.
    static Store Open(const DatabaseOptions& options, Access access = Access::kReadWrite);

    Store(Store&& other) noexcept;
    Store& operator=(Store&&) = delete;
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;
    ~Store();

    // Closes the store, reporting a failure (the destructor only closes quietly).
    void Close();

    // Every call throws Failure(kExitDatabase) for a failure of the database layer.
    // The changing calls return the library's other statuses.
    std::int32_t Add(const Record& record);
    // What became of each record of AddAll.
    enum class Added { kYes, kSameFingerExists, kSerialTaken, kInvalid };
    // Adds the records inside the open transaction (Begin) as Add would add each in turn, a
    // record keeping its serial when it is not 0 (all keep theirs, or none does), with one
    // round trip for many on a server. A failure of the database throws
    // Failure(kExitDatabase) "cannot add <what>: ...", with none of them added.
    std::vector<Added> AddAll(const std::vector<Record>& records, const std::string& what);
    std::int32_t UpdateBySerial(std::int32_t serial, const TemplateChange& template1,
                                const TemplateChange& template2, const MemoChange& memo);
    std::int32_t UpdateByUserInfo(const std::string& user, std::int32_t finger,
                                  const TemplateChange& template1, const TemplateChange& template2,
                                  const MemoChange& memo);
    std::int32_t RemoveBySerial(std::int32_t serial);
    std::int32_t RemoveByUserId(const std::string& user);
    std::int32_t RemoveByUserInfo(const std::string& user, std::int32_t finger);
    std::int32_t RemoveAll();

    // The lookups return the status and fill `record` only on ZTD_STATUS_OK.
    std::int32_t GetBySerial(std::int32_t serial, Record& record);
    std::int32_t GetByUserInfo(const std::string& user, std::int32_t finger, Record& record);

    // These throw Failure(kExitStatus) for a status other than OK.
    std::int32_t RecordCount();
    std::int32_t TemplateCount();
    std::vector<Record> AllRecords();
    std::vector<TemplateEntry> Templates();
    // Brings the records in line with the table that other stations change; returns how many
    // records were added, changed or removed.
    std::int32_t Refresh();

    // The changes between Begin and Commit reach the table as one transaction; Rollback takes
    // them back, in the table and in the records. A refusal throws Failure(kExitStatus), a
    // failure of the database Failure(kExitDatabase).
    void Begin();
    void Commit();
    void Rollback();

private:
    explicit Store(ZTD_HANDLE handle) : handle_(handle) {}

    ZTD_HANDLE handle_;
};

}  // namespace ztdb
