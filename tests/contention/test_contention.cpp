// Several writers on one SQLite file at the same time, each through a store of its own: in
// forked processes and on threads, with the file in WAL and in rollback-journal (DELETE)
// mode, and the default busy timeout. Every change must succeed, however long it waits for
// its turn within the timeout, and the file must end up holding exactly what the writers were
// told they had written. Each case prints how many calls failed and the longest wait.
//
// ZTD_CONTENTION_WRITERS (default 4) and ZTD_CONTENTION_CHANGES (changes per writer, default
// 300) make a longer run by hand, e.g. with --gtest_repeat=20.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "contention/writer.h"
#include "support/api_fixture.h"
#include "support/temp_dir.h"
#include "ztdatabase.h"

namespace {

using contention::Record;
using contention::WriterResult;
using contention::WriterSetup;

int Setting(const char* name, int fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && std::atoi(value) > 0 ? std::atoi(value) : fallback;
}

enum class Writers { kProcesses, kThreads };

struct Case {
    const char* name;
    Writers writers;
    const char* journalMode;  // named in the connection string, and the file's own
};

// Names the case in test lists instead of its bytes.
void PrintTo(const Case& tested, std::ostream* out) {
    *out << tested.name;
}

const Case kCases[] = {
    {"ProcessesWal", Writers::kProcesses, "WAL"},
    {"ProcessesDelete", Writers::kProcesses, "DELETE"},
    {"ThreadsWal", Writers::kThreads, "WAL"},
    {"ThreadsDelete", Writers::kThreads, "DELETE"},
};

void ZTD_CALL PrintReport(void*, const char* text) {
    std::fprintf(stderr, "report: %s\n", text);
}

// Each writer in a forked process of its own; they all start once every store is open. A
// child runs no gtest code and ends with _exit, leaving its result in a file.
std::vector<WriterResult> RunInProcesses(const std::vector<WriterSetup>& setups,
                                         const TempDir& dir) {
    int ready[2];
    int start[2];
    if (pipe(ready) != 0 || pipe(start) != 0) {
        ADD_FAILURE() << "pipe failed";
        return {};
    }
    std::vector<pid_t> children;
    for (std::size_t i = 0; i < setups.size(); ++i) {
        const pid_t pid = fork();
        if (pid == 0) {
            close(start[1]);
            close(ready[0]);
            WriterSetup setup = setups[i];
            setup.opened = [&] {
                char byte = 0;
                (void)!write(ready[1], "r", 1);
                (void)!read(start[0], &byte, 1);  // returns at end of file: the start
            };
            const WriterResult result = contention::RunWriter(setup);
            std::ofstream out(dir.File("writer-" + std::to_string(i) + ".txt"));
            out << contention::Serialize(result);
            out.close();
            _exit(out ? 0 : 3);
        }
        if (pid < 0) {
            ADD_FAILURE() << "fork failed";
            break;
        }
        children.push_back(pid);
    }
    close(ready[1]);
    close(start[0]);
    for (std::size_t opened = 0; opened < children.size(); ++opened) {
        char byte = 0;
        if (read(ready[0], &byte, 1) != 1) {
            ADD_FAILURE() << "a writer ended before its store was open";
            break;
        }
    }
    close(start[1]);
    close(ready[0]);

    std::vector<WriterResult> results;
    for (std::size_t i = 0; i < children.size(); ++i) {
        int status = 0;
        waitpid(children[i], &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            ADD_FAILURE() << "writer " << i << " ended with wait status " << status;
            continue;
        }
        std::ifstream in(dir.File("writer-" + std::to_string(i) + ".txt"));
        std::stringstream text;
        text << in.rdbuf();
        results.push_back(contention::Deserialize(text.str()));
    }
    return results;
}

// Each writer on a thread with a store of its own; they start once every store is open.
std::vector<WriterResult> RunOnThreads(std::vector<WriterSetup> setups) {
    std::mutex openCloseLock;
    std::mutex lock;
    std::condition_variable allOpen;
    std::size_t opened = 0;
    std::vector<WriterResult> results(setups.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < setups.size(); ++i) {
        setups[i].openCloseLock = &openCloseLock;
        setups[i].opened = [&] {
            std::unique_lock<std::mutex> guard(lock);
            if (++opened == setups.size()) {
                allOpen.notify_all();
            }
            allOpen.wait(guard, [&] { return opened == setups.size(); });
        };
    }
    for (std::size_t i = 0; i < setups.size(); ++i) {
        threads.emplace_back(
            [&setups, &results, i] { results[i] = contention::RunWriter(setups[i]); });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    return results;
}

std::vector<Record> FileRecords(const std::string& path) {
    std::vector<Record> records;
    for (const api_test::FileRow& row : api_test::ReadRows(path)) {
        Record record;
        record.serial = static_cast<int32_t>(row.serial);
        record.userID = row.userID;
        record.fingerIndex = static_cast<int32_t>(row.fingerIndex);
        record.template1.assign(row.template1.begin(), row.template1.end());
        record.template2.assign(row.template2.begin(), row.template2.end());
        record.memo = row.memo;
        records.push_back(std::move(record));
    }
    return records;
}

void SortBySerial(std::vector<Record>* records) {
    std::sort(records->begin(), records->end(),
              [](const Record& a, const Record& b) { return a.serial < b.serial; });
}

// The records of `a` that are not in `b`, described one by one.
std::string Missing(const std::vector<Record>& a, const std::vector<Record>& b) {
    std::string text;
    for (const Record& record : a) {
        if (std::find(b.begin(), b.end(), record) == b.end()) {
            text += "\n  " + contention::Describe(record);
        }
    }
    return text;
}

class Contention : public testing::TestWithParam<Case> {
protected:
    static void SetUpTestSuite() {
        // Every failure comes back as a status, in the children as well.
        ASSERT_EQ(ZTD_SetFailureMode(ZTD_FAILURE_STATUS), ZTD_STATUS_OK);
        ZTD_SetMessageHandler(&PrintReport, nullptr);
    }
};

TEST_P(Contention, EveryWriterGetsItsTurnAndTheFileHoldsWhatWasAcknowledged) {
    const Case& c = GetParam();
    const int writers = Setting("ZTD_CONTENTION_WRITERS", 4);
    const int changes = Setting("ZTD_CONTENTION_CHANGES", 300);
    TempDir dir;
    const std::string path = dir.File("shared.db");
    api_test::CreateFingerprintFile(path);
    api_test::ExecuteSql(path, std::string("PRAGMA journal_mode=") + c.journalMode);
    const std::string connection =
        api_test::ConnectionString(path) + ";Journal Mode=" + c.journalMode;

    std::vector<WriterSetup> setups(static_cast<std::size_t>(writers));
    for (int i = 0; i < writers; ++i) {
        setups[static_cast<std::size_t>(i)].connectionString = connection;
        setups[static_cast<std::size_t>(i)].writer = i;
        setups[static_cast<std::size_t>(i)].changes = changes;
    }
    const std::vector<WriterResult> results =
        c.writers == Writers::kProcesses ? RunInProcesses(setups, dir) : RunOnThreads(setups);
    ASSERT_EQ(results.size(), setups.size());

    int calls = 0;
    int failedCalls = 0;
    int64_t longestWait = 0;
    std::vector<Record> acknowledged;
    for (const WriterResult& result : results) {
        calls += result.calls;
        failedCalls += result.failedCalls;
        longestWait = std::max(longestWait, result.longestWaitMicros);
        acknowledged.insert(acknowledged.end(), result.acknowledged.begin(),
                            result.acknowledged.end());
        for (const std::string& failure : result.failures) {
            ADD_FAILURE() << failure;
        }
    }
    std::printf(
        "[ measured ] %s: %d writers x %d changes: %d calls, %d failed, longest wait "
        "%.1f ms\n",
        c.name, writers, changes, calls, failedCalls, static_cast<double>(longestWait) / 1000.0);
    EXPECT_EQ(calls, writers * changes);

    std::vector<Record> table = FileRecords(path);
    SortBySerial(&acknowledged);
    EXPECT_TRUE(table == acknowledged)
        << table.size() << " rows in the file, " << acknowledged.size()
        << " records acknowledged.\nAcknowledged, not in the file:" << Missing(acknowledged, table)
        << "\nIn the file, never acknowledged:" << Missing(table, acknowledged);

    ZTD_HANDLE fresh = nullptr;
    ASSERT_EQ(ZTD_Open(connection.c_str(), nullptr, nullptr, &fresh), ZTD_STATUS_OK);
    std::vector<std::string> failures;
    std::vector<Record> loaded = contention::ListOf(fresh, &failures);
    EXPECT_EQ(ZTD_Close(fresh), ZTD_STATUS_OK);
    EXPECT_TRUE(failures.empty()) << failures.front();
    SortBySerial(&loaded);
    EXPECT_TRUE(loaded == table) << "a store opened afterwards loads " << loaded.size()
                                 << " records of the file's " << table.size() << ":"
                                 << Missing(table, loaded)
                                 << "\nand more:" << Missing(loaded, table);
}

INSTANTIATE_TEST_SUITE_P(Writers, Contention, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& tested) {
                             return tested.param.name;
                         });

}  // namespace
