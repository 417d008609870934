// Every store operation meets an I/O fault at each of its calls to the file in turn (a read,
// write, sync, lock, truncate, size, existence check, delete or WAL-index call that fails),
// through the real SQLite engine in WAL and in rollback-journal mode. After a failed call
// the list and the file still hold what they held before, the file is sound, and a store
// opened on it again loads exactly that; after a call that succeeded both hold the change.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "io_faults/faulty_vfs.h"
#include "support/api_calls.h"
#include "support/api_fixture.h"
#include "support/temp_dir.h"
#include "ztd_schema.h"
#include "ztdatabase.h"

namespace {

using api_test::RecordsOf;
using api_test::ReportCapture;
using api_test::StatusOrThrew;
using faulty_vfs::Call;
using store_test::Entry;

// More calls than any operation makes on a file of four records: a loop that gets here is
// not ending.
constexpr std::int64_t kMaxCalls = 400;

std::int64_t g_iterations = 0;

std::string Bytes(std::size_t size, unsigned char seed) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>(seed + i * 7);
    }
    return bytes;
}

const unsigned char kNew[8] = {9, 8, 7, 6, 5, 4, 3, 2};
const std::string kNewBytes(reinterpret_cast<const char*>(kNew), sizeof kNew);

// The table each operation starts from; ann has two fingers, so that removing her takes two
// rows. Every row has a first template, without which the library does not load a row.
const std::vector<Entry> kSeed = {
    {1, "ann", 1, Bytes(300, 1), Bytes(40, 2), "first"},
    {2, "ann", 2, Bytes(200, 3), "", ""},
    {3, "ben", 1, Bytes(24, 6), Bytes(40, 4), "b"},
    {4, "cat", 3, Bytes(16, 5), "", "c"},
};

// ---- The file, seen through a connection of the test's own on the wrapped VFS ----

struct DatabaseClose {
    void operator()(sqlite3* db) const { sqlite3_close(db); }
};
using UniqueDatabase = std::unique_ptr<sqlite3, DatabaseClose>;

UniqueDatabase OpenRaw(const std::string& path, int flags) {
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &db, flags, faulty_vfs::UnderlyingName());
    UniqueDatabase owned(db);
    if (rc != SQLITE_OK) {
        throw std::runtime_error("cannot open " + path + ": " + sqlite3_errstr(rc));
    }
    return owned;
}

void Exec(sqlite3* db, const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
        const std::string text = error != nullptr ? error : sqlite3_errmsg(db);
        sqlite3_free(error);
        throw std::runtime_error(text + " in: " + sql);
    }
}

void BindBytes(sqlite3_stmt* statement, int column, const std::string& bytes) {
    if (bytes.empty()) {
        sqlite3_bind_null(statement, column);
    } else {
        sqlite3_bind_blob(statement, column, bytes.data(), static_cast<int>(bytes.size()),
                          SQLITE_TRANSIENT);
    }
}

// A file holding the table with kSeed, in `journalMode`.
void MakeSeedFile(const std::string& path, const std::string& journalMode) {
    UniqueDatabase db = OpenRaw(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    Exec(db.get(), ZTD_SQLITE_SCHEMA);
    Exec(db.get(), "PRAGMA journal_mode=" + journalMode);
    sqlite3_stmt* insert = nullptr;
    if (sqlite3_prepare_v2(db.get(), "INSERT INTO Fingerprints VALUES (?, ?, ?, ?, ?, ?)", -1,
                           &insert, nullptr) != SQLITE_OK) {
        throw std::runtime_error(sqlite3_errmsg(db.get()));
    }
    for (const Entry& entry : kSeed) {
        sqlite3_bind_int64(insert, 1, entry.serial);
        sqlite3_bind_text(insert, 2, entry.userID.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(insert, 3, entry.fingerIndex);
        BindBytes(insert, 4, entry.template1);
        BindBytes(insert, 5, entry.template2);
        sqlite3_bind_text(insert, 6, entry.memo.c_str(), -1, SQLITE_TRANSIENT);
        const int rc = sqlite3_step(insert);
        sqlite3_reset(insert);
        if (rc != SQLITE_DONE) {
            sqlite3_finalize(insert);
            throw std::runtime_error(sqlite3_errmsg(db.get()));
        }
    }
    sqlite3_finalize(insert);
}

std::string ColumnBytes(sqlite3_stmt* statement, int column) {
    const void* bytes = sqlite3_column_blob(statement, column);
    return bytes == nullptr
               ? std::string()
               : std::string(static_cast<const char*>(bytes),
                             static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
}

struct FileState {
    std::string integrity;  // what PRAGMA integrity_check says: "ok" for a sound file
    std::vector<Entry> rows;
};

// Opened afresh, as the next program would: a rollback that a hot journal calls for is made.
FileState ReadFile(const std::string& path) {
    UniqueDatabase db = OpenRaw(path, SQLITE_OPEN_READWRITE);
    FileState state;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db.get(), "PRAGMA integrity_check", -1, &statement, nullptr) !=
        SQLITE_OK) {
        throw std::runtime_error(std::string("integrity_check: ") + sqlite3_errmsg(db.get()));
    }
    while (sqlite3_step(statement) == SQLITE_ROW) {
        state.integrity += (state.integrity.empty() ? "" : "; ") + ColumnBytes(statement, 0);
    }
    sqlite3_finalize(statement);
    if (sqlite3_prepare_v2(db.get(),
                           "SELECT Serial, UserID, FingerIndex, Template1, Template2, Memo FROM "
                           "Fingerprints ORDER BY Serial",
                           -1, &statement, nullptr) != SQLITE_OK) {
        throw std::runtime_error(std::string("cannot read rows: ") + sqlite3_errmsg(db.get()));
    }
    int rc;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
        state.rows.push_back({sqlite3_column_int64(statement, 0), ColumnBytes(statement, 1),
                              sqlite3_column_int64(statement, 2), ColumnBytes(statement, 3),
                              ColumnBytes(statement, 4), ColumnBytes(statement, 5)});
    }
    sqlite3_finalize(statement);
    if (rc != SQLITE_DONE) {
        throw std::runtime_error(std::string("cannot read rows: ") + sqlite3_errstr(rc));
    }
    return state;
}

// ---- The operations and the faults ----

enum class Kind { kOpen, kChange, kClose };

struct Operation {
    const char* name;
    Kind kind;
    // Runs the call on *handle, or makes *handle (the open) from `connection`.
    std::function<int32_t(ZTD_HANDLE* handle, const std::string& connection)> run;
    // The table once the call has succeeded.
    std::function<std::vector<Entry>()> after;
    // Removes its rows one by one, each for good: a failure keeps the rows not yet removed.
    bool stepwise = false;
};

// The seed less the first rows, in order, of those that `after` no longer holds, as many as
// `list` lacks; the seed when `list` is no such state.
std::vector<Entry> StepsDone(const std::vector<Entry>& list, const std::vector<Entry>& after) {
    std::vector<Entry> state = kSeed;
    for (std::size_t i = 0; i < kSeed.size() && state.size() > list.size(); ++i) {
        bool kept = false;
        for (const Entry& entry : after) {
            kept = kept || entry == kSeed[i];
        }
        if (!kept) {
            state.erase(std::find(state.begin(), state.end(), kSeed[i]));
        }
    }
    return state == list ? state : kSeed;
}

std::vector<Entry> Without(const std::function<bool(const Entry&)>& gone) {
    std::vector<Entry> rows;
    for (const Entry& entry : kSeed) {
        if (!gone(entry)) {
            rows.push_back(entry);
        }
    }
    return rows;
}

std::vector<Entry> Changed(std::int64_t serial, const std::function<void(Entry&)>& change) {
    std::vector<Entry> rows = kSeed;
    for (Entry& entry : rows) {
        if (entry.serial == serial) {
            change(entry);
        }
    }
    return rows;
}

const std::vector<Operation>& Operations() {
    static const std::vector<Operation> operations = {
        {"Open", Kind::kOpen,
         [](ZTD_HANDLE* h, const std::string& connection) {
             return ZTD_Open(connection.c_str(), nullptr, nullptr, h);
         },
         [] { return kSeed; }},
        {"AddData", Kind::kChange,
         [](ZTD_HANDLE* h, const std::string&) {
             return ZTD_AddData(*h, "dan", 4, kNew, sizeof kNew, nullptr, 0, "new");
         },
         [] {
             std::vector<Entry> rows = kSeed;
             rows.push_back({5, "dan", 4, kNewBytes, "", "new"});
             return rows;
         }},
        {"UpdateDataBySerial", Kind::kChange,
         [](ZTD_HANDLE* h, const std::string&) {
             return ZTD_UpdateDataBySerial(*h, 3, nullptr, 0, kNew, sizeof kNew, "changed");
         },
         [] {
             return Changed(3, [](Entry& e) {
                 e.template2 = kNewBytes;
                 e.memo = "changed";
             });
         }},
        {"UpdateDataByUserInfo", Kind::kChange,
         [](ZTD_HANDLE* h, const std::string&) {
             return ZTD_UpdateDataByUserInfo(*h, "ann", 1, kNew, sizeof kNew, nullptr, 0, "");
         },
         [] {
             return Changed(1, [](Entry& e) {
                 e.template1 = kNewBytes;
                 e.memo = "";
             });
         }},
        {"RemoveDataBySerial", Kind::kChange,
         [](ZTD_HANDLE* h, const std::string&) { return ZTD_RemoveDataBySerial(*h, 3); },
         [] { return Without([](const Entry& e) { return e.serial == 3; }); }},
        {"RemoveDataByUserID", Kind::kChange,
         [](ZTD_HANDLE* h, const std::string&) { return ZTD_RemoveDataByUserID(*h, "ann"); },
         [] { return Without([](const Entry& e) { return e.userID == "ann"; }); }, true},
        {"RemoveAllData", Kind::kChange,
         [](ZTD_HANDLE* h, const std::string&) { return ZTD_RemoveAllData(*h); },
         [] { return std::vector<Entry>(); }},
        {"Close", Kind::kClose,
         [](ZTD_HANDLE* h, const std::string&) {
             const int32_t status = ZTD_Close(*h);
             if (status == ZTD_STATUS_OK) {
                 *h = nullptr;
             }
             return status;
         },
         [] { return kSeed; }},
    };
    return operations;
}

struct Fault {
    Call call;
    int error;
    const char* errorName;
    faulty_vfs::Persistence persistence = faulty_vfs::Persistence::kOnce;
};

constexpr faulty_vfs::Persistence kFromThenOn = faulty_vfs::Persistence::kFromThenOn;

const std::vector<Fault> kFaults = {
    {Call::kRead, SQLITE_IOERR_READ, "SQLITE_IOERR_READ"},
    {Call::kWrite, SQLITE_IOERR_WRITE, "SQLITE_IOERR_WRITE"},
    {Call::kWrite, SQLITE_FULL, "SQLITE_FULL"},
    // The disk stays full, and a bad sector stays bad: the engine's own rollback meets the
    // fault too.
    {Call::kWrite, SQLITE_FULL, "SQLITE_FULL from then on", kFromThenOn},
    {Call::kRead, SQLITE_IOERR_READ, "SQLITE_IOERR_READ from then on", kFromThenOn},
    {Call::kSync, SQLITE_IOERR_FSYNC, "SQLITE_IOERR_FSYNC"},
    {Call::kLock, SQLITE_IOERR_LOCK, "SQLITE_IOERR_LOCK"},
    {Call::kTruncate, SQLITE_IOERR_TRUNCATE, "SQLITE_IOERR_TRUNCATE"},
    {Call::kFileSize, SQLITE_IOERR_FSTAT, "SQLITE_IOERR_FSTAT"},
    {Call::kAccess, SQLITE_IOERR_ACCESS, "SQLITE_IOERR_ACCESS"},
    {Call::kDelete, SQLITE_IOERR_DELETE, "SQLITE_IOERR_DELETE"},
    {Call::kShmMap, SQLITE_IOERR_SHMMAP, "SQLITE_IOERR_SHMMAP"},
    {Call::kShmLock, SQLITE_IOERR_SHMLOCK, "SQLITE_IOERR_SHMLOCK"},
};

struct LastFailure {
    int32_t code = 0;
    std::string text;
};

LastFailure LastFailureOf(ZTD_HANDLE handle) {
    LastFailure last;
    char text[512] = "";
    EXPECT_EQ(ZTD_GetLastFailure(handle, &last.code, text, sizeof text), ZTD_STATUS_OK);
    last.text = text;
    return last;
}

// The file holds `rows`, is sound, and a store opened on it loads exactly `rows`.
void ExpectFileHolds(const std::string& path, const std::string& connection,
                     const std::vector<Entry>& rows) {
    const FileState file = ReadFile(path);
    EXPECT_EQ(file.integrity, "ok");
    EXPECT_EQ(file.rows, rows) << "the file";
    ZTD_HANDLE fresh = nullptr;
    const int32_t opened = ZTD_Open(connection.c_str(), nullptr, nullptr, &fresh);
    EXPECT_EQ(opened, ZTD_STATUS_OK) << "a store opened again on the file";
    if (fresh != nullptr) {
        if (opened == ZTD_STATUS_OK) {
            EXPECT_EQ(RecordsOf(fresh), rows) << "a store opened again on the file";
        }
        EXPECT_EQ(ZTD_Close(fresh), ZTD_STATUS_OK);
    }
}

// The store still writes every change through: a record added and removed again.
void ExpectStoreGoesOn(ZTD_HANDLE handle, const std::string& path) {
    ASSERT_EQ(ZTD_AddData(handle, "zed", 9, kNew, sizeof kNew, nullptr, 0, "later"), ZTD_STATUS_OK);
    const std::vector<Entry> added = RecordsOf(handle);
    EXPECT_EQ(added, ReadFile(path).rows) << "after an add";
    ASSERT_FALSE(added.empty());
    const auto serial = static_cast<int32_t>(added.back().serial);
    EXPECT_EQ(ZTD_RemoveDataBySerial(handle, serial), ZTD_STATUS_OK);
    EXPECT_EQ(RecordsOf(handle), ReadFile(path).rows) << "after a remove";
}

class IoFaultTest : public testing::TestWithParam<std::tuple<std::string, std::size_t>> {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(faulty_vfs::Install());
        ASSERT_EQ(ZTD_SetFailureMode(ZTD_FAILURE_STATUS), ZTD_STATUS_OK);
    }
    static void TearDownTestSuite() { ZTD_SetFailureMode(ZTD_FAILURE_EXCEPTION); }

    void SetUp() override {
        ASSERT_TRUE(faulty_vfs::IsDefault());
        seedPath_ = seedDir_.File("seed.db");
        MakeSeedFile(seedPath_, journalMode());
    }

    std::string journalMode() const { return std::get<0>(GetParam()); }
    const Operation& operation() const { return Operations()[std::get<1>(GetParam())]; }

    // One pass: a fresh copy of the seed file, the operation with the `nth` call of the
    // fault's kind failed, and every check. Returns whether the fault was hit; `calls`
    // receives the calls of each kind that the operation made.
    bool RunWithFault(const Fault& fault, std::int64_t nth, std::vector<std::int64_t>* calls) {
        const Operation& op = operation();
        TempDir dir;
        const std::string path = dir.File("fingerprints.db");
        std::filesystem::copy_file(seedPath_, path);
        const std::string connection = "Data Source=" + path + ";Journal Mode=" + journalMode();
        ReportCapture capture;

        ZTD_HANDLE handle = nullptr;
        if (op.kind != Kind::kOpen) {
            EXPECT_EQ(ZTD_Open(connection.c_str(), nullptr, nullptr, &handle), ZTD_STATUS_OK);
            if (handle == nullptr) {
                return false;
            }
            EXPECT_EQ(RecordsOf(handle), kSeed);
            EXPECT_EQ(capture.texts(), std::vector<std::string>());
        }

        faulty_vfs::Arm(fault.call, nth, fault.error, fault.persistence);
        const int32_t status = StatusOrThrew([&] { return op.run(&handle, connection); });
        faulty_vfs::Disarm();
        const bool hit = faulty_vfs::Hit();
        calls->clear();
        for (int kind = 0; kind < faulty_vfs::kCallKinds; ++kind) {
            calls->push_back(faulty_vfs::Count(static_cast<Call>(kind)));
        }
        const std::size_t reports = capture.texts().size();

        EXPECT_NE(status, api_test::kThrew) << "an exception left the library in status mode";
        if (!hit) {
            EXPECT_EQ(status, ZTD_STATUS_OK) << "a failure without a fault";
        }
        std::vector<Entry> expected = op.after();
        if (status != ZTD_STATUS_OK) {
            expected = kSeed;
            if (op.kind == Kind::kOpen) {
                EXPECT_TRUE(status == ZTD_STATUS_ERROR || status == ZTD_STATUS_DATABASE_FAILURE)
                    << status;
            } else {
                EXPECT_EQ(status, ZTD_STATUS_DATABASE_FAILURE);
            }
            EXPECT_EQ(reports, 1u) << "one report of the failure";
            if (handle == nullptr) {
                ADD_FAILURE() << "no handle after a failed call";
                return hit;
            }
            const LastFailure last = LastFailureOf(handle);
            EXPECT_LT(last.code, 0);
            EXPECT_NE(last.text, "");
            if (op.stepwise) {
                // Removed one row at a time: the rows removed before the fault stay removed.
                expected = StepsDone(RecordsOf(handle), op.after());
            }
            // The list as it was: empty after a failed open, the seed after anything else;
            // first of all, it is what the file holds.
            const std::vector<Entry> list = RecordsOf(handle);
            if (op.kind != Kind::kOpen) {
                EXPECT_EQ(list, ReadFile(path).rows) << "the list and the file after a failed "
                                                     << op.name << " (" << last.text << ")";
            }
            EXPECT_EQ(list, op.kind == Kind::kOpen ? std::vector<Entry>() : expected)
                << "the list after a failed " << op.name << " (" << last.text << ")";
        } else {
            EXPECT_EQ(reports, 0u) << (reports != 0 ? capture.texts()[0] : "");
            if (handle != nullptr) {
                EXPECT_EQ(RecordsOf(handle), expected) << "the list";
                EXPECT_EQ(LastFailureOf(handle).code, 0);
            }
        }
        ExpectFileHolds(path, connection, expected);

        if (status != ZTD_STATUS_OK) {
            if (op.kind == Kind::kOpen) {
                // The store whose open failed takes no change.
                EXPECT_EQ(ZTD_AddData(handle, "eve", 1, kNew, sizeof kNew, nullptr, 0, "x"),
                          ZTD_STATUS_DATABASE_FAILURE);
                EXPECT_EQ(ReadFile(path).rows, kSeed);
            } else {
                // The store goes on: the same call again, without the fault, writes through.
                EXPECT_EQ(op.run(&handle, connection), ZTD_STATUS_OK) << "the call again";
                if (handle != nullptr) {
                    EXPECT_EQ(RecordsOf(handle), op.after()) << "the list after the call again";
                }
                EXPECT_EQ(ReadFile(path).rows, op.after()) << "the file after the call again";
            }
        }
        if (hit && op.kind == Kind::kChange && handle != nullptr) {
            ExpectStoreGoesOn(handle, path);
        }
        if (handle != nullptr) {
            EXPECT_EQ(ZTD_Close(handle), ZTD_STATUS_OK);
        }
        EXPECT_EQ(capture.texts().size(), reports) << capture.texts().back();
        return hit;
    }

private:
    TempDir seedDir_;
    std::string seedPath_;
};

TEST_P(IoFaultTest, EachCallFailedInTurnLeavesListAndFileAgreeing) {
    const Operation& op = operation();
    std::int64_t iterations = 0;
    std::string summary;
    for (const Fault& fault : kFaults) {
        std::vector<std::int64_t> calls;
        std::int64_t nth = 1;
        for (;; ++nth) {
            SCOPED_TRACE(std::string(op.name) + ", Journal Mode=" + journalMode() + ", " +
                         faulty_vfs::NameOf(fault.call) + " number " + std::to_string(nth) +
                         " fails with " + fault.errorName);
            const bool hit = RunWithFault(fault, nth, &calls);
            ++iterations;
            if (!hit || HasFatalFailure()) {
                break;
            }
            if (nth == kMaxCalls) {
                ADD_FAILURE() << "still hitting the fault after " << kMaxCalls << " calls";
                break;
            }
        }
        summary += std::string(" ") + faulty_vfs::NameOf(fault.call) + "/" + fault.errorName + "=" +
                   std::to_string(calls[static_cast<std::size_t>(fault.call)]);
        if (op.kind == Kind::kChange && !calls.empty()) {
            // The fault sits under the library: each change writes and syncs its file.
            EXPECT_GT(calls[static_cast<std::size_t>(Call::kWrite)], 0) << op.name;
            EXPECT_GT(calls[static_cast<std::size_t>(Call::kSync)], 0) << op.name;
        }
    }
    g_iterations += iterations;
    RecordProperty("iterations", std::to_string(iterations));
    std::printf("%s, Journal Mode=%s: %lld iterations; calls:%s\n", op.name, journalMode().c_str(),
                static_cast<long long>(iterations), summary.c_str());
}

std::string CaseName(const testing::TestParamInfo<IoFaultTest::ParamType>& info) {
    return std::string(Operations()[std::get<1>(info.param)].name) + "_" + std::get<0>(info.param);
}

INSTANTIATE_TEST_SUITE_P(JournalModes, IoFaultTest,
                         testing::Combine(testing::Values(std::string("WAL"),
                                                          std::string("DELETE")),
                                          testing::Range<std::size_t>(0, Operations().size())),
                         CaseName);

// The total over every test that ran in this process.
class IterationTotal : public testing::Environment {
public:
    void TearDown() override {
        std::printf("fault-loop iterations in total: %lld\n", static_cast<long long>(g_iterations));
    }
};

testing::Environment* const kIterationTotal = testing::AddGlobalTestEnvironment(new IterationTotal);

}  // namespace
