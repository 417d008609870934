// ztd_bench: the library against the raw engine doing the same work, at several sizes.
//
// Machines here are shared and noisy, so no absolute time is a result: each measurement runs
// library, raw, library, raw, ... in the same process, and the ratio reported is the median
// of the pairs' ratios. The library is used through its public header only.
#include <malloc.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../tests/support/postgres_required.h"
#include "engine.h"
#include "ztdatabase.h"

// Times the library's calls against a hand-written engine path and prints Markdown tables on
// stdout, with progress on stderr. `main` turns the command line into an `Options`, `Main` calls
// `RunEngine` for SQLite and then for a named PostgreSQL server, and `RunEngine` creates a
// database per size, runs each chosen group over it and destroys it. The runs share a `Context`,
// whose `Draw` must come before each repetition because it picks the rows that both sides touch.
// Groups put their changes back, or write different bytes next time, so later ones find the rows
// they expect. Memory is measured in a second process started from the same executable.
extern char** environ;

namespace bench {

// Builds row `i` from its number alone, so a caller can recompute a stored row's user and finger
// without reading the database. Row 123 is user12 with finger 3, and no two rows share that pair.
// Elsewhere the row's serial is taken to be `i + 1`. `variant` changes the template bytes but not
// the key or the memo.
SampleRow MakeSample(std::int64_t i, int variant) {
    SampleRow row;
    row.userID = "user" + std::to_string(i / 10);
    row.fingerIndex = static_cast<std::int32_t>(i % 10);
    row.template1.resize(500);
    row.template2.resize(600);
    // The multiplication spreads neighbouring row numbers over the 32 bits that the cast keeps, so
    // adjacent rows do not start from adjacent seeds. The variant is mixed in by XOR, which gives
    // two variants of one row different seeds.
    std::uint32_t x =
        static_cast<std::uint32_t>(i * 2654435761u) ^ static_cast<std::uint32_t>(variant);
    for (char& c : row.template1) {
        x = x * 1664525u + 1013904223u;
        // The top byte is taken because the low bits of a generator that wraps at 32 bits repeat
        // after short periods.
        c = static_cast<char>(x >> 24);
    }
    for (char& c : row.template2) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    char memo[31];
    std::snprintf(memo, sizeof memo, "memo of record %014lld", static_cast<long long>(i));
    row.memo = memo;  // 30 bytes
    return row;
}

// A row to insert beside the loaded ones. The prefix takes the place of "user", so its user and
// finger cannot match a loaded row's: `k` = 123 with "add" gives add12, finger 3. Callers that add
// rows to one table at the same time pass different prefixes.
SampleRow MakeAddition(std::int64_t k, const char* prefix) {
    SampleRow row = MakeSample(k, 7);
    row.userID = prefix + std::to_string(k / 10);
    return row;
}

// Releases records with `std::free`, so whoever fills the list must have allocated each one with
// the malloc family. The list is emptied as well, which leaves no dangling pointers behind for a
// caller that still holds it.
void FreeRecords(std::vector<RawRecord*>& records) {
    for (RawRecord* record : records) {
        std::free(record);
    }
    records.clear();
}

namespace {

// The raw baseline copies and scans these records, and the memory report multiplies their size by
// the record count. A change of the size would shift what those figures are compared with, so it
// stops the build here.
static_assert(sizeof(RawRecord) == 2232, "the library's record layout");

const unsigned char* Bytes(const std::string& s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}
std::uint32_t Size(const std::string& s) {
    return static_cast<std::uint32_t>(s.size());
}

// Turns a failed call into an exception that reaches `main` and ends the run. Without it, a call
// that returns early with an error would be timed as a very fast success.
void Check(int32_t status, const char* what) {
    if (status != ZTD_STATUS_OK) {
        throw std::runtime_error(std::string(what) + " returned " + std::to_string(status));
    }
}

// Wall time of one call of `work`, on a clock that never jumps back when the system time is
// adjusted. An exception from `work` passes through, and no time is returned.
template <typename F>
double Seconds(F&& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Takes its argument by value because it sorts it, and callers still need their times in
// repetition order to pair them. An empty list gives 0, and an even count gives the mean of the
// middle two: 4, 1, 3, 2 gives 2.5.
double Median(std::vector<double> values) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// What the command line chose. `ops` counts the changes that each side makes per repetition, so a
// changing workload touches twice as many rows as `ops` says.
struct Options {
    bool smoke = false;
    bool million = true;
    int reps = 5;
    int ops = 200;
    int lookups = 500;
    std::string folder = ".";
    std::string only;                  // runs only the workloads whose name holds this text
    std::vector<std::int64_t> sizes;   // instead of the usual ones
    std::optional<PgServer> postgres;  // the PostgreSQL half runs on this server
    std::string postgresSkipped;       // why it does not, when it was asked for
};

// Whether --only leaves the workload of this name in.
bool Selected(const Options& options, const char* name) {
    // A plain, case-sensitive substring test: "remove" selects "remove by serial". An empty filter
    // selects everything.
    return options.only.empty() || std::string(name).find(options.only) != std::string::npos;
}

// Everything one size's runs share: keys drawn per repetition, buffers for the template list.
struct Context {
    // Not owned: the engine must outlive the context.
    Engine* engine = nullptr;
    std::int64_t rows = 0;
    int ops = 0;
    int lookups = 0;
    // Also read by `Interleaved`, to decide which side takes the first block.
    int rep = 0;
    // Rows that the library and the raw baseline change: two disjoint sets spread over the
    // list alike (alternate members of one even spread), each in random order, so that both
    // sides run on the same file at once and neither meets the other's rows.
    std::vector<std::int64_t> librarySerials;
    // Holds serials, which count from 1, while `lookupRows` holds row numbers, which count from 0.
    // Row `i` has serial `i + 1`.
    std::vector<std::int64_t> rawSerials;
    std::vector<SampleRow> libraryUpdates;
    std::vector<SampleRow> rawUpdates;
    std::vector<SampleRow> libraryAdditions;
    std::vector<SampleRow> rawAdditions;
    std::vector<std::int64_t> lookupSerials;
    std::vector<std::int64_t> lookupRows;  // rows whose user and finger are looked up
    std::vector<unsigned char> templateBytes;
    // One pointer per slot into `templateBytes`, so that vector must not be resized without
    // rebuilding these pointers.
    std::vector<unsigned char*> templateList;
    std::vector<std::uint32_t> templateSizes;
    std::vector<std::int32_t> templateSerials;

    // Chooses the rows for one repetition. Call it before any run, since the runs index these
    // lists up to `ops` and `lookups` without checking their length.
    void Draw(int repetition) {
        rep = repetition;
        // Seeded from the size and the repetition alone, so each group gets the same rows in the
        // same repetition, and the library and raw runs of a pair answer the same lookups.
        std::mt19937_64 random(static_cast<std::uint64_t>(rows) * 1000003u +
                               static_cast<std::uint64_t>(repetition));
        // Places 2 × `ops` serials evenly over the table. With 100,000 rows and 200 ops the stride
        // is 250 and the offset 0 to 249, so the last serial is at most 1 + 249 + 399 × 250 =
        // 100,000, still inside the table.
        const std::int64_t stride = rows / (2 * ops);
        const std::int64_t offset =
            std::uniform_int_distribution<std::int64_t>(0, stride - 1)(random);
        librarySerials.clear();
        rawSerials.clear();
        // Even members go to the library and odd ones to the raw side, which keeps the two sets
        // disjoint.
        for (int k = 0; k < 2 * ops; ++k) {
            (k % 2 == 0 ? librarySerials : rawSerials).push_back(1 + offset + k * stride);
        }
        // The two lists are shuffled apart from each other, so neither side walks the table in key
        // order.
        std::shuffle(librarySerials.begin(), librarySerials.end(), random);
        std::shuffle(rawSerials.begin(), rawSerials.end(), random);
        // Each side writes bytes that differ from what the rows hold: the engine skips a
        // write that would leave a page as it was, and would then have nothing to commit.
        libraryUpdates.clear();
        rawUpdates.clear();
        for (int k = 0; k < ops; ++k) {
            // Serial minus 1 is the row number that `MakeSample` expects. The variant is
            // `repetition + 1`, so a row drawn again in a later repetition still gets new bytes.
            libraryUpdates.push_back(MakeSample(librarySerials[k] - 1, repetition + 1));
            rawUpdates.push_back(MakeSample(rawSerials[k] - 1, repetition + 1));
        }
        // Built once per context: the added rows are deleted after each repetition, so the same
        // ones can be inserted again. Both sides add the same fingers and templates and differ
        // just in the user's prefix.
        if (libraryAdditions.empty()) {
            for (int k = 0; k < ops; ++k) {
                libraryAdditions.push_back(MakeAddition(k, "add"));
                rawAdditions.push_back(MakeAddition(k, "raw"));
            }
        }
        std::uniform_int_distribution<std::int64_t> anyRow(0, rows - 1);
        lookupSerials.clear();
        lookupRows.clear();
        for (int k = 0; k < lookups; ++k) {
            // Lookups are drawn independently and may repeat a row. The `+ 1` turns a row number
            // into a serial, so each one exists in the table.
            lookupSerials.push_back(anyRow(random) + 1);
            lookupRows.push_back(anyRow(random));
        }
    }

    // Makes two slots of 1,024 bytes for each row, as a row has at most two templates: 1,000 rows
    // need 2,000 slots, or 2,048,000 bytes. Both sides call it before their timed parts, because
    // either may be the first to run.
    void PrepareTemplateBuffers() {
        const std::size_t slots = static_cast<std::size_t>(rows) * 2;
        // The slots are already there from an earlier repetition and are overwritten in place.
        if (templateList.size() == slots) {
            return;
        }
        templateBytes.assign(slots * 1024, 0);  // touched now, so no page faults are timed
        templateList.resize(slots);
        for (std::size_t i = 0; i < slots; ++i) {
            // Safe to take addresses here because `templateBytes` already has its final size.
            templateList[i] = templateBytes.data() + i * 1024;
        }
        templateSizes.assign(slots, 0);
        templateSerials.assign(slots, 0);
    }

    // Both sides' serials together, for putting back what a removing repetition took out in one
    // call.
    std::vector<std::int64_t> AllChangedSerials() const {
        std::vector<std::int64_t> all = librarySerials;
        all.insert(all.end(), rawSerials.begin(), rawSerials.end());
        return all;
    }
};

// Opens a store on the engine's current database and throws if that fails. The caller owns the
// handle and must pass it to `ZTD_Close`.
ZTD_HANDLE OpenStore(const Context& c) {
    ZTD_HANDLE handle = nullptr;
    if (ZTD_Open(c.engine->ConnectionString().c_str(), nullptr, c.engine->Password(), &handle) !=
        ZTD_STATUS_OK) {
        // A failed open may still have set the handle, so it is closed before the exception
        // leaves.
        if (handle != nullptr) {
            ZTD_Close(handle);
        }
        throw std::runtime_error("ZTD_Open failed");
    }
    return handle;
}

// An open as the open row times it: the store loads every row, then goes.
double TimeOpen(const Context& c) {
    // The time covers the open and the close together, as the raw side's time covers both loading
    // its records and freeing them.
    return Seconds([&] { ZTD_Close(OpenStore(c)); });
}

// Output buffers of one lookup.
struct Outputs {
    int32_t serial;
    // Room for 50 characters and the terminating null.
    char userID[51];
    int32_t finger;
    unsigned char template1[1024];
    uint32_t size1;
    unsigned char template2[1024];
    uint32_t size2;
    char memo[101];
};

// The raw side's copy of a found record, as the library's lookups copy out.
void CopyOut(const RawRecord& r, Outputs& out, bool withUser) {
    // The lookup by user and finger skips these two fields: the caller already has them, and the
    // library's call for that lookup has no outputs for them either.
    if (withUser) {
        std::memcpy(out.userID, r.userID, std::strlen(r.userID) + 1);
        out.finger = r.fingerIndex;
    }
    // Templates are copied by their stored size, since they are binary and may contain zero bytes.
    // The user and the memo are copied as C strings, with their null.
    std::memcpy(out.template1, r.template1, r.template1Size);
    out.size1 = r.template1Size;
    std::memcpy(out.template2, r.template2, r.template2Size);
    out.size2 = r.template2Size;
    std::memcpy(out.memo, r.memo, std::strlen(r.memo) + 1);
}

// ---- The workloads: each run returns one time per measurement of its group ----

using Run = std::function<std::vector<double>(Context&)>;

// One row of the results table. `target` is the highest ratio of library time to raw time that
// counts as met. `name` is also the key under which the times are stored, so it must differ from
// that of every other measurement.
struct Measurement {
    const char* name;
    const char* library;
    const char* raw;
    double target;
    const char* unit;                           // what one "per" value is for
    // Called while printing with a context in which `rows`, `ops` and `lookups` are set and
    // nothing else. It must not use the engine or the drawn keys.
    std::function<double(const Context&)> per;  // how many of those one run does
    double growthTarget = 0;  // most the cost per unit may grow with N; 0 for no target
};

// The library's and the raw baseline's times of one repetition, one per measurement.
struct PairTimes {
    // Times are matched to the group's measurements by position, so their order and number must
    // agree.
    std::vector<double> library;
    std::vector<double> raw;
};
using PairedRun = std::function<PairTimes(Context&)>;

// A group runs either as separate library and raw runs, alternated by the caller, or as one
// paired run that interleaves both itself.
struct Group {
    // The first measurement's name decides whether `--only` selects the whole group.
    std::vector<Measurement> measurements;
    Run library;
    Run raw;
    // When this is set it is used instead of `library` and `raw`, which are then left empty.
    PairedRun paired;
};

// Changes per turn. A smaller block would bring the sides closer together in time, but would put
// more of the clock's own cost into each measured change.
constexpr int kBlock = 10;

// Opens the store and a raw connection on the same file, then runs `ops` operations of each
// in blocks of kBlock, the side that goes first alternating block by block; `restore` then
// undoes both sides' changes, untimed.
template <typename LibraryOp, typename RawOp, typename Restore>
PairTimes Interleaved(Context& c, LibraryOp libraryOp, RawOp rawOp, Restore restore) {
    // Both are opened before any timing starts, so the times contain the changes alone.
    ZTD_HANDLE store = OpenStore(c);
    std::unique_ptr<RawConnection> connection = c.engine->Connect();
    double library = 0;
    double raw = 0;
    // With 200 ops this makes 20 blocks, in 10 of which the library goes first.
    for (int first = 0, block = 0; first < c.ops; first += kBlock, ++block) {
        // Shortens the last block when `ops` is not a multiple of 10: with 25 ops it covers
        // operations 20 to 24.
        const int last = std::min(c.ops, first + kBlock);
        const auto libraryBlock = [&] {
            library += Seconds([&] {
                for (int k = first; k < last; ++k) {
                    libraryOp(store, k);
                }
            });
        };
        const auto rawBlock = [&] {
            raw += Seconds([&] {
                for (int k = first; k < last; ++k) {
                    rawOp(*connection, k);
                }
            });
        };
        // Adding the repetition evens out an odd number of blocks. With 3 blocks the library goes
        // first in blocks 0 and 2 of repetition 0, and in block 1 alone of repetition 1.
        if ((block + c.rep) % 2 == 0) {
            libraryBlock();
            rawBlock();
        } else {
            rawBlock();
            libraryBlock();
        }
    }
    // The store goes before `restore` runs, so it does not see the rows being put back underneath
    // it.
    ZTD_Close(store);
    restore(*connection);
    // Each side's blocks are summed into one time, as a paired group has a single measurement.
    return PairTimes{{library}, {raw}};
}

// Builds the table of workloads. Their order here is the order in which they run and are printed.
// They share one database per size, so a workload that changes rows has to leave serials 1 to N in
// place for those after it.
std::vector<Group> MakeGroups() {
    std::vector<Group> groups;
    auto perRow = [](const Context& c) { return static_cast<double>(c.rows); };
    auto perOp = [](const Context& c) { return static_cast<double>(c.ops); };
    auto perLookup = [](const Context& c) { return static_cast<double>(c.lookups); };
    // Each sample row has two non-empty templates, so 1,000 rows count as 2,000.
    auto perTemplate = [](const Context& c) { return static_cast<double>(c.rows * 2); };

    groups.push_back({{{"open: load every row", "ZTD_Open ... ZTD_Close",
                        "COUNT(*), one SELECT pass into heap records", 1.05, "row", perRow}},
                      [](Context& c) { return std::vector<double>{TimeOpen(c)}; },
                      [](Context& c) {
                          // Connecting, loading, freeing and closing the connection all fall
                          // inside the timed call, to match a library time that spans the open and
                          // the close.
                          return std::vector<double>{Seconds([&] {
                              std::vector<RawRecord*> records;
                              auto connection = c.engine->Connect();
                              connection->Load(records);
                              FreeRecords(records);
                          })};
                      },
                      {}});

    // Changes: the library's store and the raw connection are open on the same file at once
    // and take turns in blocks of a few operations, so that a drift of the machine's speed
    // weighs on both sides alike; each block's order alternates too.
    groups.push_back(
        {{{"add", "ZTD_AddData", "prepared INSERT, autocommit, key read back", 1.05, "op", perOp,
           1.5}},
         {},
         {},
         [](Context& c) {
             return Interleaved(
                 c,
                 [&c](ZTD_HANDLE store, int k) {
                     // The row was built by `Draw`, so the cost of making it stays out of the
                     // measurement.
                     const SampleRow& row = c.libraryAdditions[static_cast<std::size_t>(k)];
                     Check(ZTD_AddData(store, row.userID.c_str(), row.fingerIndex,
                                       Bytes(row.template1), Size(row.template1),
                                       Bytes(row.template2), Size(row.template2), row.memo.c_str()),
                           "ZTD_AddData");
                 },
                 [&c](RawConnection& connection, int k) {
                     // The loaded rows hold serials 1 to N, so a new key must be larger. The check
                     // proves that the raw side really fetched the key, which is part of the work
                     // being compared.
                     if (connection.Insert(c.rawAdditions[static_cast<std::size_t>(k)]) <= c.rows) {
                         throw std::runtime_error("the insert's key was not read back");
                     }
                 },
                 [&c](RawConnection& connection) { connection.DeleteAbove(c.rows); });
         }});

    // Needs no restore: updated rows keep their new templates, and the next repetition writes
    // another variant over whatever it draws. Serials, users and fingers stay as they were for the
    // lookups that follow.
    groups.push_back(
        {{{"update by serial", "ZTD_UpdateDataBySerial", "prepared UPDATE ... WHERE Serial=?", 1.10,
           "op", perOp, 1.5}},
         {},
         {},
         [](Context& c) {
             return Interleaved(
                 c,
                 [&c](ZTD_HANDLE store, int k) {
                     const auto i = static_cast<std::size_t>(k);
                     const SampleRow& row = c.libraryUpdates[i];
                     // Serials are 64-bit in the benchmark and 32-bit in the library's interface.
                     // The cast loses nothing at the usual sizes, which end at 1,000,000.
                     Check(ZTD_UpdateDataBySerial(store, static_cast<int32_t>(c.librarySerials[i]),
                                                  Bytes(row.template1), Size(row.template1),
                                                  Bytes(row.template2), Size(row.template2),
                                                  row.memo.c_str()),
                           "ZTD_UpdateDataBySerial");
                 },
                 [&c](RawConnection& connection, int k) {
                     const auto i = static_cast<std::size_t>(k);
                     connection.UpdateBySerial(c.rawSerials[i], c.rawUpdates[i]);
                 },
                 [](RawConnection&) {});
         }});

    // Both sides' removed rows are put back after the timing. A later repetition or group draws
    // from the full range of serials and would otherwise ask for rows that are gone.
    groups.push_back(
        {{{"remove by serial", "ZTD_RemoveDataBySerial", "prepared DELETE ... WHERE Serial=?", 1.10,
           "op", perOp, 1.5}},
         {},
         {},
         [](Context& c) {
             return Interleaved(
                 c,
                 [&c](ZTD_HANDLE store, int k) {
                     Check(ZTD_RemoveDataBySerial(
                               store,
                               static_cast<int32_t>(c.librarySerials[static_cast<std::size_t>(k)])),
                           "ZTD_RemoveDataBySerial");
                 },
                 [&c](RawConnection& connection, int k) {
                     // Deletes from the raw side's own half of the drawn serials, so it never
                     // meets a row that the library has already removed.
                     connection.DeleteBySerial(c.rawSerials[static_cast<std::size_t>(k)]);
                 },
                 [&c](RawConnection& connection) { connection.Restore(c.AllChangedSerials()); });
         }});

    // Four read-only measurements that share one open store on the library's side and one loaded
    // list on the raw side, as opening for each would cost far more than the reads. They are
    // selected together. Both functions must push their four times in the order of the
    // measurements.
    groups.push_back(
        {{{"template list", "ZTD_GetTemplateNumber + ZTD_GetTemplateListWithSerial",
           "memcpy of the same bytes", 1.5, "template", perTemplate},
          {"lookup by serial", "ZTD_GetDataBySerial", "linear scan of heap records", 1.5, "lookup",
           perLookup},
          {"lookup by user and finger", "ZTD_GetDataByUserInfo", "linear scan of heap records", 1.5,
           "lookup", perLookup},
          // A read through the handle table and the call's checks costs more than indexing an
          // array however the list is laid out: the flat array that the blocks replaced read
          // at 1.6 to 1.7 times this baseline at 1,000 rows. The target holds the blocks within
          // 1.25 times of that.
          {"read by position", "ZTD_GetDataByIndex", "array of heap records, indexed", 2.0,
           "lookup", perLookup}},
         [](Context& c) {
             // Done before the clock starts, so neither the allocation nor its page faults are
             // timed.
             c.PrepareTemplateBuffers();
             ZTD_HANDLE store = OpenStore(c);
             std::vector<double> times;
             times.push_back(Seconds([&] {
                 // The count is asked for inside the timed part because a caller needs it to size
                 // its buffers before fetching the list.
                 int32_t count = 0;
                 Check(ZTD_GetTemplateNumber(store, &count), "ZTD_GetTemplateNumber");
                 // The list call is given no capacity, so this has to hold before it writes: 1,000
                 // rows leave room for 2,000 templates.
                 if (static_cast<std::size_t>(count) > c.templateList.size()) {
                     throw std::runtime_error("more templates than rows allow");
                 }
                 Check(ZTD_GetTemplateListWithSerial(store, c.templateList.data(),
                                                     c.templateSizes.data(),
                                                     c.templateSerials.data()),
                       "ZTD_GetTemplateListWithSerial");
             }));
             Outputs out;
             times.push_back(Seconds([&] {
                 for (const std::int64_t serial : c.lookupSerials) {
                     Check(ZTD_GetDataBySerial(store, static_cast<int32_t>(serial), out.userID,
                                               &out.finger, out.template1, &out.size1,
                                               out.template2, &out.size2, out.memo),
                           "ZTD_GetDataBySerial");
                 }
             }));
             // The keys are made before the clock starts, because `MakeSample` also generates
             // 1,100 template bytes for each of them.
             std::vector<SampleRow> keys;
             for (const std::int64_t row : c.lookupRows) {
                 keys.push_back(MakeSample(row));
             }
             times.push_back(Seconds([&] {
                 for (const SampleRow& key : keys) {
                     Check(ZTD_GetDataByUserInfo(store, key.userID.c_str(), key.fingerIndex,
                                                 out.template1, &out.size1, out.template2,
                                                 &out.size2, out.memo),
                           "ZTD_GetDataByUserInfo");
                 }
             }));
             times.push_back(Seconds([&] {
                 for (const std::int64_t row : c.lookupRows) {
                     // Takes a position counted from 0, so row numbers are passed without the `+
                     // 1` that serials need.
                     Check(ZTD_GetDataByIndex(store, static_cast<int32_t>(row), &out.serial,
                                              out.userID, &out.finger, out.template1, &out.size1,
                                              out.template2, &out.size2, out.memo),
                           "ZTD_GetDataByIndex");
                 }
             }));
             ZTD_Close(store);
             return times;
         },
         [](Context& c) {
             c.PrepareTemplateBuffers();
             std::vector<RawRecord*> records;
             // The connection is a temporary that closes at the end of this statement. The records
             // are heap copies that stay valid until `FreeRecords`, and nothing after this line
             // touches the database.
             c.engine->Connect()->Load(records);
             std::vector<double> times;
             times.push_back(Seconds([&] {
                 // Counts the slots filled. It runs ahead of the record's position, since a record
                 // can fill two slots, and it does not move for an empty template.
                 std::size_t j = 0;
                 for (const RawRecord* r : records) {
                     if (r->template1Size != 0) {
                         std::memcpy(c.templateList[j], r->template1, r->template1Size);
                         c.templateSizes[j] = r->template1Size;
                         // The increment belongs on the last of the three statements: all three
                         // arrays must use the same slot before it moves on.
                         c.templateSerials[j++] = r->serial;
                     }
                     if (r->template2Size != 0) {
                         std::memcpy(c.templateList[j], r->template2, r->template2Size);
                         c.templateSizes[j] = r->template2Size;
                         c.templateSerials[j++] = r->serial;
                     }
                 }
             }));
             Outputs out;
             times.push_back(Seconds([&] {
                 for (const std::int64_t serial : c.lookupSerials) {
                     // The baseline has no index, so its cost grows with the row's position: a
                     // lookup among 1,000 records compares about 500 serials on average.
                     const RawRecord* found = nullptr;
                     for (const RawRecord* r : records) {
                         if (r->serial == serial) {
                             found = r;
                             break;
                         }
                     }
                     // The serials were drawn from rows that exist, so a miss means that the load
                     // or an earlier restore went wrong.
                     if (found == nullptr) {
                         throw std::runtime_error("raw lookup found nothing");
                     }
                     CopyOut(*found, out, true);
                 }
             }));
             std::vector<SampleRow> keys;
             for (const std::int64_t row : c.lookupRows) {
                 keys.push_back(MakeSample(row));
             }
             times.push_back(Seconds([&] {
                 for (const SampleRow& key : keys) {
                     const RawRecord* found = nullptr;
                     for (const RawRecord* r : records) {
                         // The integer is compared first, so nine records in ten are rejected
                         // without a string comparison.
                         if (r->fingerIndex == key.fingerIndex &&
                             std::strcmp(r->userID, key.userID.c_str()) == 0) {
                             found = r;
                             break;
                         }
                     }
                     if (found == nullptr) {
                         throw std::runtime_error("raw lookup found nothing");
                     }
                     CopyOut(*found, out, false);
                 }
             }));
             times.push_back(Seconds([&] {
                 for (const std::int64_t row : c.lookupRows) {
                     // Relies on the load returning the rows in serial order with none missing, so
                     // that a row number is also an index.
                     const RawRecord& r = *records[static_cast<std::size_t>(row)];
                     out.serial = r.serial;
                     CopyOut(r, out, true);
                 }
             }));
             // The records are plain pointers in a vector and would not be freed with it.
             FreeRecords(records);
             return times;
         },
         {}});
    return groups;
}

// ---- Memory, measured in a child that only loads ----

long ReadStatusKilobytes(const char* field) {
    // Reads one numeric field of this process's status. For a line such as "VmHWM:   5120 kB" the
    // number parser skips the blanks and stops before the unit, giving 5120. The colon in the
    // prefix keeps a longer field name from matching. Returns -1 when the field is not there.
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(status, line)) {
        if (line.compare(0, prefix.size(), prefix) == 0) {
            return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
        }
    }
    return -1;
}

// The body of the second process: it opens the store, prints one line of three numbers for
// `MeasureMemory`, and exits. VmHWM is a process's highest resident size so far and does not fall
// when memory is freed, so the benchmark's own process would report its earlier workloads instead
// of this load.
int MemoryChild(const char* connectionString) {
    // The password, if any, comes on standard input: a command line is anyone's to read.
    std::string password;
    std::getline(std::cin, password);
    // Taken before the open, to show how much of the peak the process had without any records.
    const long before = ReadStatusKilobytes("VmHWM");
    ZTD_HANDLE store = nullptr;
    // The parent sends an empty line when there is no password, and that is passed on as null
    // rather than as an empty string.
    if (ZTD_Open(connectionString, nullptr, password.empty() ? nullptr : password.c_str(),
                 &store) != ZTD_STATUS_OK) {
        return 1;
    }
    int32_t count = 0;
    ZTD_GetDataNumber(store, &count);
    const long peak = ReadStatusKilobytes("VmHWM");
    // The order of the three numbers is what the parent parses. Nothing else may be printed to
    // standard output before them.
    std::printf("%ld %ld %d\n", before, peak, count);
    ZTD_Close(store);
    return 0;
}

// `records` stays 0 when memory was not measured, and `RunEngine` then prints no memory report.
struct MemoryResult {
    long beforeKb = 0;
    long peakKb = 0;
    int records = 0;
};

// Starts this executable again as the memory child, hands it the password through one pipe and
// reads its line of figures through another. The engine's database must still exist, because the
// child opens it by its connection string. Any failure along the way throws.
MemoryResult MeasureMemory(const Engine& engine) {
    int pipeEnds[2];
    int inputEnds[2];
    if (pipe(pipeEnds) != 0) {
        throw std::runtime_error("pipe failed");
    }
    if (pipe(inputEnds) != 0) {
        close(pipeEnds[0]);
        close(pipeEnds[1]);
        throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard output becomes the first pipe and its standard input the second. The
    // actions run in the child in the order they are added here. It also closes its copies of the
    // two ends that belong to the parent.
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipeEnds[0]);
    posix_spawn_file_actions_adddup2(&actions, inputEnds[0], STDIN_FILENO);
    posix_spawn_file_actions_addclose(&actions, inputEnds[1]);
    std::string self = "/proc/self/exe";
    std::string flag = "--memory-child";
    std::string text = engine.ConnectionString();
    // The argument array takes pointers to non-const characters, so the texts live in local
    // strings that remain until the spawn has returned.
    char* argv[] = {self.data(), flag.data(), text.data(), nullptr};
    pid_t child = 0;
    const int rc = posix_spawn(&child, "/proc/self/exe", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its copy of the write end. While any copy is open the read loop below
    // would never see the end of the output and would wait forever.
    close(pipeEnds[1]);
    close(inputEnds[0]);
    if (rc != 0) {
        close(pipeEnds[0]);
        close(inputEnds[1]);
        throw std::runtime_error("cannot start the memory child");
    }
    // A line far shorter than a pipe holds, so the write does not wait for the child.
    const std::string password =
        std::string(engine.Password() != nullptr ? engine.Password() : "") + "\n";
    // The outcome is kept and judged later, after the child has been read to its end and waited
    // for.
    const bool written = write(inputEnds[1], password.data(), password.size()) ==
                         static_cast<ssize_t>(password.size());
    close(inputEnds[1]);
    std::string output;
    char buffer[256];
    ssize_t got = 0;
    // A read may return part of the line, so the pieces are joined until the child closes its end
    // by exiting.
    while ((got = read(pipeEnds[0], buffer, sizeof buffer)) > 0) {
        output.append(buffer, static_cast<std::size_t>(got));
    }
    close(pipeEnds[0]);
    int status = 0;
    // Collects the child's exit status, which also keeps it from staying behind as a zombie.
    waitpid(child, &status, 0);
    MemoryResult result;
    std::istringstream in(output);
    // Accepts the figures when the password was fully written, three numbers came back and the
    // child exited normally with 0.
    if (!written || !(in >> result.beforeKb >> result.peakKb >> result.records) ||
        !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error("the memory child failed");
    }
    return result;
}

// ---- Running and printing ----

struct Series {
    // One entry per repetition. Entry `i` here and entry `i` in `raw` come from the same
    // repetition and form a pair.
    std::vector<double> library;
    std::vector<double> raw;
};

// Fixed-point text with the given number of decimals: 1.256 with 2 decimals gives "1.26".
std::string Format(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// A time per unit in a readable scale.
std::string Per(double seconds) {
    // Milliseconds are the largest unit: 0.0025 gives "2.500 ms", 0.0000032 gives "3.20 µs", and
    // 12 seconds gives "12000.000 ms".
    if (seconds >= 1e-3) {
        return Format(seconds * 1e3, 3) + " ms";
    }
    if (seconds >= 1e-6) {
        return Format(seconds * 1e6, 2) + " µs";
    }
    return Format(seconds * 1e9, 1) + " ns";
}

// Groups the digits of a count of zero or more in threes. It works from the right, so an inserted
// comma never shifts a position still to come: 1234567 becomes 1234,567 and then 1,234,567.
std::string Thousands(std::int64_t n) {
    std::string digits = std::to_string(n);
    for (int i = static_cast<int>(digits.size()) - 3; i > 0; i -= 3) {
        digits.insert(static_cast<std::size_t>(i), ",");
    }
    return digits;
}

// Sizes whose database would take longer than this to create are left out (the largest one
// on a slow server); the estimate scales the previous size's creation.
constexpr double kMostCreateSeconds = 600;

// How far a change's growth with N may exceed the raw engine's own growth.
constexpr double kMostGrowthOverRaw = 0.2;

// ---- Refresh: station B brings its store in line after station A changed the table ----

// The size the refresh runs at: 100,000 records, or the largest size below that when it does
// not run (the smoke run's 1,000).
constexpr std::int64_t kRefreshRows = 100000;

// The 1,000 changes that station A makes before one refresh: a mix of what stations do.
constexpr int kManyAdds = 400;
// This and the number of adds must each stay twice the number of removals. `RefreshRepetition`
// relies on that, and `MeasureRefresh` checks it at compile time.
constexpr int kManyUpdates = 400;
constexpr int kManyRemovals = 200;

// A refresh that finds nothing changed takes microseconds: it is timed over batches of calls
// that take about this long each, alternating with batches of the raw engine's question.
constexpr double kBatchSeconds = 0.01;
// An odd number, so the median is the value of one actual pair of batches.
constexpr int kBatches = 7;

// Most that a refresh that finds nothing changed may take: on SQLite, where it asks the
// file's counters, a time; on a server, one round trip with room for the machine's noise.
constexpr double kMostQuietSeconds = 5e-6;
constexpr double kMostQuietRoundTrips = 1.5;

// The refresh is not one of the groups, but `--only` is matched against this name in the same way.
const char kRefreshName[] = "refresh";

// Picks the one size at which the refresh is measured. Sizes 1,000 to 1,000,000 give 100,000. With
// 200,000 and 500,000 none is small enough, so the smallest, 200,000, is taken. `planned` must not
// be empty.
std::int64_t RefreshRows(const std::vector<std::int64_t>& planned) {
    std::int64_t rows = 0;
    for (const std::int64_t size : planned) {
        if (size <= kRefreshRows) {
            rows = std::max(rows, size);
        }
    }
    return rows > 0 ? rows : *std::min_element(planned.begin(), planned.end());
}

// Per repetition: times of one refresh (a no-change one and the raw question per call) and
// of a fresh open.
struct RefreshSeries {
    // Seconds per call, not per batch. Each list of times gets one entry per repetition, and
    // `PrintRefresh` pairs them with `open` by position.
    std::vector<double> quiet;
    std::vector<double> ping;
    std::vector<double> quietOverPing;  // the median of the repetition's pairs of batches
    std::vector<double> afterAdd;
    std::vector<double> afterUpdate;
    std::vector<double> afterMany;
    // Each repetition adds exactly one entry, before or after its other work depending on whether
    // its number is even.
    std::vector<double> open;
    long quietCalls = 0;  // per batch, in the last repetition
    long pingCalls = 0;
};

// Times one refresh and checks that it reported exactly the changes made. A refresh that missed
// some would be fast for the wrong reason.
double TimedRefresh(ZTD_HANDLE store, int32_t expected) {
    // Starts at a value that no caller expects, so a call that leaves it unset cannot pass for "no
    // changes".
    int32_t changes = -1;
    const double seconds = Seconds([&] { Check(ZTD_Refresh(store, &changes), "ZTD_Refresh"); });
    if (changes != expected) {
        throw std::runtime_error("ZTD_Refresh found " + std::to_string(changes) +
                                 " changes, where " + std::to_string(expected) + " were made");
    }
    return seconds;
}

// Average time of one call over a loop of them, for calls too short to time singly. `calls` must
// be at least 1.
template <typename Call>
double PerCall(long calls, Call call) {
    return Seconds([&] {
               for (long i = 0; i < calls; ++i) {
                   call();
               }
           }) /
           static_cast<double>(calls);
}

// How many calls take about kBatchSeconds, found by doubling; the calls warm what they use.
// The quickest of three tries at the last count sets it: one slow call (a server's wakeup,
// another process) would otherwise make every batch small.
template <typename Call>
long CallsPerBatch(Call call) {
    long calls = 1;
    // Stops once a loop takes a quarter of a batch, 2.5 ms, which is long enough to measure. The
    // limit of 4,194,304 calls ends the doubling even if the calls seem to take no time.
    while (PerCall(calls, call) * static_cast<double>(calls) < kBatchSeconds / 4 &&
           calls < (1L << 22)) {
        calls *= 2;
    }
    const double perCall = std::min(PerCall(calls, call), PerCall(calls, call));
    // At 2 µs a call this gives 0.01 / 0.000002 = 5,000 calls. A call slower than a whole batch
    // would give 0 and is raised to 1, and the floor of one nanosecond prevents a division by
    // zero.
    return std::max(1L, static_cast<long>(kBatchSeconds / std::max(perCall, 1e-9)));
}

// One checked add through the given handle. `RefreshRepetition` uses it for station A's changes,
// outside any timing.
void AddAt(ZTD_HANDLE store, const SampleRow& row) {
    Check(ZTD_AddData(store, row.userID.c_str(), row.fingerIndex, Bytes(row.template1),
                      Size(row.template1), Bytes(row.template2), Size(row.template2),
                      row.memo.c_str()),
          "ZTD_AddData");
}

// Replaces the templates and the memo of the row with this serial. The user and finger in `row`
// are not passed on.
void UpdateAt(ZTD_HANDLE store, std::int64_t serial, const SampleRow& row) {
    Check(ZTD_UpdateDataBySerial(store, static_cast<int32_t>(serial), Bytes(row.template1),
                                 Size(row.template1), Bytes(row.template2), Size(row.template2),
                                 row.memo.c_str()),
          "ZTD_UpdateDataBySerial");
}

// A fresh open, as a station that has just started makes it: the memory that the stores
// before it freed goes back to the system first, or the open would find the pages of its
// records already mapped and take half the time, by what the heap happened to keep.
double TimeFreshOpen(const Context& c) {
    malloc_trim(0);
    return TimeOpen(c);
}

// One repetition: stations A and B open the table; B's refreshes are timed, each after what A
// changed untimed just before; the raw side then puts the rows back. The fresh open runs
// before the stations in even repetitions and after them in odd ones.
void RefreshRepetition(Context& c, int rep, RefreshSeries& series) {
    std::mt19937_64 random(static_cast<std::uint64_t>(c.rows) * 7919u +
                           static_cast<std::uint64_t>(rep));
    // Distinct rows for the one update, then the updates and removals of the 1,000 changes.
    const int needed = 1 + kManyUpdates + kManyRemovals;
    // At 100,000 rows the stride is 166, so the last serial is at most 1 + 165 + 600 × 166 =
    // 99,766. At 1,000 rows the stride is 1 and the offset 0, which picks serials 1 to 601.
    // Smaller tables would not have enough distinct rows.
    const std::int64_t stride = c.rows / needed;
    const std::int64_t offset = std::uniform_int_distribution<std::int64_t>(0, stride - 1)(random);
    std::vector<std::int64_t> serials;
    for (int k = 0; k < needed; ++k) {
        serials.push_back(1 + offset + k * stride);
    }
    std::shuffle(serials.begin(), serials.end(), random);
    // The variant grows with the repetition, so a row picked again in a later one gets different
    // templates.
    const auto update = [&](int k) {
        return MakeSample(serials[static_cast<std::size_t>(k)] - 1, rep + 1);
    };

    if (rep % 2 == 0) {
        series.open.push_back(TimeFreshOpen(c));
    }
    ZTD_HANDLE a = OpenStore(c);
    ZTD_HANDLE b = OpenStore(c);
    std::unique_ptr<RawConnection> raw = c.engine->Connect();
    // Confirms that B starts in line with the table, and takes the cost of B's first refresh out
    // of the timings below.
    TimedRefresh(b, 0);

    int32_t changes = 0;
    // The check inside the loop costs one comparison. It makes sure that each timed call really
    // was one that found nothing.
    const auto quietCall = [&] {
        Check(ZTD_Refresh(b, &changes), "ZTD_Refresh");
        if (changes != 0) {
            throw std::runtime_error("a refresh found changes where none were made");
        }
    };
    const auto pingCall = [&] { raw->Ping(); };
    // Batch sizes are found anew in each repetition, separately for the two calls, so that both
    // kinds of batch take about the same time even if one call is far slower.
    series.quietCalls = CallsPerBatch(quietCall);
    series.pingCalls = CallsPerBatch(pingCall);
    std::vector<double> quiet;
    std::vector<double> ping;
    std::vector<double> ratios;
    for (int batch = 0; batch < kBatches; ++batch) {
        const auto quietBatch = [&] { quiet.push_back(PerCall(series.quietCalls, quietCall)); };
        const auto pingBatch = [&] { ping.push_back(PerCall(series.pingCalls, pingCall)); };
        if ((batch + rep) % 2 == 0) {
            quietBatch();
            pingBatch();
        } else {
            pingBatch();
            quietBatch();
        }
        // The two batches just run lie side by side in time, so a slow spell of the machine tends
        // to affect both and mostly cancels in their ratio.
        ratios.push_back(quiet.back() / ping.back());
    }
    series.quiet.push_back(Median(quiet));
    series.ping.push_back(Median(ping));
    series.quietOverPing.push_back(Median(ratios));

    // Addition 0 is used here and additions 1 to 400 in the loop below, so no user and finger is
    // added twice.
    AddAt(a, MakeAddition(0, "refresh"));
    series.afterAdd.push_back(TimedRefresh(b, 1));
    UpdateAt(a, serials[0], update(0));
    series.afterUpdate.push_back(TimedRefresh(b, 1));

    // Two adds and two updates to each removal, spread through the 1,000 changes.
    std::vector<std::int64_t> removed;
    for (int k = 0; k < kManyRemovals; ++k) {
        for (int j = 0; j < 2; ++j) {
            AddAt(a, MakeAddition(1 + 2 * k + j, "refresh"));
            // Runs from 1 for the first pass to 400 for the last (1 + 2 × 199 + 1), which leaves
            // out entry 0, already updated above.
            const int u = 1 + 2 * k + j;
            UpdateAt(a, serials[static_cast<std::size_t>(u)], update(u));
        }
        // Entries 401 to 600, which no update touched. As no row is both updated and removed, the
        // 1,000 changes fall on 1,000 different rows.
        const std::int64_t serial = serials[static_cast<std::size_t>(1 + kManyUpdates + k)];
        Check(ZTD_RemoveDataBySerial(a, static_cast<int32_t>(serial)), "ZTD_RemoveDataBySerial");
        removed.push_back(serial);
    }
    series.afterMany.push_back(TimedRefresh(b, kManyAdds + kManyUpdates + kManyRemovals));

    // Both stations close before the raw side puts the table back, so neither has a view of rows
    // that change underneath it.
    ZTD_Close(b);
    ZTD_Close(a);
    // Added rows have serials above N and go by that alone. Removed rows are written back, and
    // updated ones keep their new templates.
    raw->DeleteAbove(c.rows);
    raw->Restore(removed);
    // Closes the raw connection now, so that the fresh open below runs with no other connection of
    // this repetition still open, as it does in even repetitions.
    raw.reset();
    if (rep % 2 == 1) {
        series.open.push_back(TimeFreshOpen(c));
    }
    // Prints each repetition's raw figures when the variable is set to anything. They go to
    // standard error, so the tables on standard output stay unchanged.
    if (std::getenv("ZTD_BENCH_PAIRS") != nullptr) {
        std::cerr << "refresh " << c.rows << " repetition " << rep << ": "
                  << series.quiet.back() * 1e6 << " µs / " << series.ping.back() * 1e6 << " µs; "
                  << series.afterAdd.back() * 1e3 << ", " << series.afterUpdate.back() * 1e3 << ", "
                  << series.afterMany.back() * 1e3 << " ms / open " << series.open.back() * 1e3
                  << " ms\n";
    }
}

RefreshSeries MeasureRefresh(Context& c, int reps) {
    // If the constants fell out of step, the loop would make a different number of changes than
    // the refresh is told to expect, and each repetition would throw.
    static_assert(kManyAdds == 2 * kManyRemovals && kManyUpdates == 2 * kManyRemovals,
                  "the loop above makes two adds and two updates to each removal");
    RefreshSeries series;
    for (int rep = 0; rep < reps; ++rep) {
        RefreshRepetition(c, rep, series);
    }
    return series;
}

// A ratio far below 1 with two significant digits, so that it does not print as 0.00.
std::string Ratio(double value) {
    // Zero and negative values have no logarithm, so they take the plain form.
    if (value >= 0.01 || value <= 0) {
        return Format(value, 2);
    }
    // For 0.00234 the logarithm is about -2.6, its floor is -3, and 1 + 3 = 4 decimals give
    // "0.0023".
    const int decimals = 1 - static_cast<int>(std::floor(std::log10(value)));
    return Format(value, decimals);
}

struct RatioSummary {
    double median;
    double low;
    double high;
};

// The list must not be empty, since the smallest and largest entries are read through iterators
// into it.
RatioSummary Summary(const std::vector<double>& ratios) {
    const auto range = std::minmax_element(ratios.begin(), ratios.end());
    return {Median(ratios), *range.first, *range.second};
}

// Divides entry by entry, so both lists must be in repetition order. Taking the ratio inside each
// repetition and the median afterwards keeps a slow repetition from distorting the result, as it
// slows both of its times.
RatioSummary Ratios(const std::vector<double>& top, const std::vector<double>& bottom) {
    std::vector<double> ratios;
    for (std::size_t i = 0; i < top.size() && i < bottom.size(); ++i) {
        ratios.push_back(top[i] / bottom[i]);
    }
    return Summary(ratios);
}

void PrintRefresh(const Engine& engine, std::int64_t rows, const RefreshSeries& s) {
    // Decides which limit applies. Without a round trip the quiet refresh is held to an absolute
    // time in the first table, and with one it is held to a multiple of the ping in the second.
    // The other table's target cells stay empty.
    const bool server = engine.PingIsRoundTrip();
    const std::string mix = Thousands(kManyAdds + kManyUpdates + kManyRemovals) + " changes (" +
                            std::to_string(kManyAdds) + " adds, " + std::to_string(kManyUpdates) +
                            " updates, " + std::to_string(kManyRemovals) + " removals)";
    std::cout << "\nZTD_Refresh at station B, a store of " << Thousands(rows)
              << " records, timed alone after station A (a second handle on the same table) "
                 "made its changes untimed. The fresh open is ZTD_Open ... ZTD_Close of the same "
              << Thousands(rows)
              << " records, as the open row times it, with the memory of earlier stores handed "
                 "back to the system, as a station that has just started finds it. Medians over "
              << s.open.size()
              << " repetitions; refresh / open is the median of the repetitions' ratios, whose "
                 "range is shown. A refresh that finds nothing changed is timed over batches of "
                 "about "
              << Thousands(s.quietCalls) << " calls, each beside a batch of "
              << Thousands(s.pingCalls)
              << " raw questions; refresh / raw is the median over the repetitions of each "
                 "one's median over its "
              << kBatches << " pairs of batches.\n\n"
              << "| refresh at station B | changes | ZTD_Refresh | fresh open | refresh / open | "
                 "range | target | meets |\n|---|---:|---:|---:|---:|---:|---:|---|\n";
    const double open = Median(s.open);
    const auto row = [&](const std::string& name, int changes, const std::vector<double>& times,
                         const std::string& target, const std::string& meets) {
        // Each time is divided by the fresh open of its own repetition, not by the overall median
        // that the neighbouring column shows.
        const RatioSummary r = Ratios(times, s.open);
        std::cout << "| " << name << " | " << Thousands(changes) << " | " << Per(Median(times))
                  << " | " << Per(open) << " | " << Ratio(r.median) << " | " << Ratio(r.low) << "–"
                  << Ratio(r.high) << " | " << target << " | " << meets << " |\n";
    };
    const double quiet = Median(s.quiet);
    row("nothing changed", 0, s.quiet, server ? "" : "≤ " + Per(kMostQuietSeconds),
        server ? "" : (quiet <= kMostQuietSeconds ? "yes" : "**no**"));
    row("after 1 add by station A", 1, s.afterAdd, "", "");
    row("after 1 update by station A", 1, s.afterUpdate, "", "");
    row("after " + mix + " by station A", kManyAdds + kManyUpdates + kManyRemovals, s.afterMany, "",
        "");

    const RatioSummary r = Summary(s.quietOverPing);
    std::cout << "\n| nothing changed, against the raw engine's cheapest question | ZTD_Refresh | "
                 "raw | refresh / raw | range | target | meets |\n"
                 "|---|---:|---:|---:|---:|---:|---|\n"
              << "| " << engine.PingName() << " | " << Per(quiet) << " | " << Per(Median(s.ping))
              << " | " << Format(r.median, 2) << " | " << Format(r.low, 2) << "–"
              << Format(r.high, 2) << " | "
              << (server ? "≤ " + Format(kMostQuietRoundTrips, 2) + " round trips" : std::string())
              << " | "
              << (server ? (r.median <= kMostQuietRoundTrips ? "yes" : "**no**") : std::string())
              << " |\n";
}

void PrintMemory(const MemoryResult& memory) {
    // The record count is the child's own: 100,000 records of 2,232 bytes are 223,200,000 bytes,
    // printed as 212.9 MiB. The peak covers the whole process, so the ratio also includes what it
    // held before the open.
    const double recordBytes = static_cast<double>(memory.records) * sizeof(RawRecord);
    const double peak = static_cast<double>(memory.peakKb) * 1024.0;
    const double peakRatio = recordBytes > 0 ? peak / recordBytes : 0;
    std::cout << "\nPeak resident memory after loading " << Thousands(memory.records)
              << " records (VmHWM of a child that only opens the store): "
              << Format(peak / 1048576.0, 1) << " MiB, against " << Thousands(memory.records)
              << " × " << sizeof(RawRecord) << " bytes = " << Format(recordBytes / 1048576.0, 1)
              << " MiB: " << Format(peakRatio, 3)
              << "× (target ≤ 1.10: " << (peakRatio <= 1.10 ? "yes" : "no")
              << "); the process itself held "
              << Format(static_cast<double>(memory.beforeKb) / 1024.0, 1)
              << " MiB before the open.\n";
}

// Runs every size on `engine` and prints its tables.
void RunEngine(const Options& options, Engine& engine) {
    std::vector<Group> groups = MakeGroups();

    // A list from `--sizes` replaces the defaults, also in a smoke run.
    std::vector<std::int64_t> planned = {1000};
    if (!options.sizes.empty()) {
        planned = options.sizes;
    } else if (!options.smoke) {
        planned = {1000, 10000, 100000};
        if (options.million) {
            planned.push_back(1000000);
        }
    }
    // Memory is measured at this one size, and just when it is among the planned sizes and no
    // `--only` filter is set.
    const std::int64_t memorySize = options.smoke ? 1000 : 100000;
    const std::int64_t refreshRows = RefreshRows(planned);
    const bool refreshSelected = Selected(options, kRefreshName);
    bool anyGroup = false;
    for (const Group& group : groups) {
        // With no group selected, no database is made except for the size that the refresh needs.
        anyGroup = anyGroup || Selected(options, group.measurements[0].name);
    }

    std::cout << "ztd_bench: " << engine.Name() << ", " << options.reps
              << " alternating repetitions (library, raw, library, raw, ...), " << options.ops
              << " changes and " << options.lookups << " lookups of each kind per run, "
              << std::thread::hardware_concurrency() << " cores\n\n";

    // Per size and measurement name: the library's and the raw baseline's times.
    std::map<std::int64_t, std::map<std::string, Series>> results;
    MemoryResult memory;
    std::vector<std::int64_t> sizes;  // those that ran
    std::vector<std::string> leftOut;
    // Carried from one size to the next for the estimate. The first size has nothing to scale
    // from, so its estimate is 0 and it is never left out.
    double lastCreate = 0;
    std::int64_t lastRows = 0;
    RefreshSeries refresh;
    for (const std::int64_t rows : planned) {
        const bool refreshHere = refreshSelected && rows == refreshRows;
        if (!anyGroup && !refreshHere) {
            continue;  // nothing asked for runs at this size: its database is not made
        }
        // The largest size runs fewer repetitions: creating and reading it takes long.
        const bool largest = rows > 100000;
        const int reps = largest ? std::min(options.reps, 3) : options.reps;
        // Assumes that creation time grows in line with the rows: 70 s for 100,000 rows predicts
        // 700 s for 1,000,000, which is above the limit of 600 s.
        const double estimate =
            lastRows > 0 ? lastCreate * static_cast<double>(rows) / static_cast<double>(lastRows)
                         : 0;
        if (largest && estimate > kMostCreateSeconds) {
            leftOut.push_back("N = " + Thousands(rows) + " was left out: creating its " +
                              engine.Name() + " database would take about " + Format(estimate, 0) +
                              " s (more than " + Format(kMostCreateSeconds, 0) + " s).");
            std::cerr << "== " << Thousands(rows) << " rows: left out\n";
            continue;
        }
        std::cerr << "== " << Thousands(rows) << " rows: creating the " << engine.Name()
                  << " database\n";
        lastCreate = Seconds([&] { engine.Create(options.folder, rows); });
        lastRows = rows;
        sizes.push_back(rows);
        std::cerr << "   created in " << Format(lastCreate, 1) << " s\n";
        // A new context for each size, because its serials, additions and template buffers belong
        // to one row count.
        Context context;
        context.engine = &engine;
        context.rows = rows;
        context.ops = options.ops;
        context.lookups = options.lookups;
        for (Group& group : groups) {
            if (!Selected(options, group.measurements[0].name)) {
                continue;
            }
            // `std::endl` flushes, so the name is visible while the workload runs.
            std::cerr << "   " << group.measurements[0].name << " ..." << std::endl;
            for (int rep = 0; rep < reps; ++rep) {
                // Redrawn for each group as well as each repetition. The seed makes the rows the
                // same as for other groups at this repetition number.
                context.Draw(rep);
                // Library first in even repetitions, raw first in odd ones (A B B A ...), so
                // that whatever one run leaves behind weighs on both sides alike.
                std::vector<double> lib;
                std::vector<double> raw;
                if (group.paired) {
                    PairTimes times = group.paired(context);
                    lib = std::move(times.library);
                    raw = std::move(times.raw);
                } else if (rep % 2 == 0) {
                    lib = group.library(context);
                    raw = group.raw(context);
                } else {
                    raw = group.raw(context);
                    lib = group.library(context);
                }
                // Time `m` of each side belongs to measurement `m`. Both are appended together,
                // which keeps the two lists paired by repetition.
                for (std::size_t m = 0; m < group.measurements.size(); ++m) {
                    Series& series = results[rows][group.measurements[m].name];
                    series.library.push_back(lib[m]);
                    series.raw.push_back(raw[m]);
                }
            }
        }
        // Runs after the groups and before the database is destroyed. It uses the row count and
        // the engine from the context, not the keys that `Draw` left in it.
        if (refreshHere) {
            std::cerr << "   " << kRefreshName << " ..." << std::endl;
            refresh = MeasureRefresh(context, reps);
        }
        // The child opens the same database, so this also has to come before `Destroy`.
        if (rows == memorySize && options.only.empty()) {
            memory = MeasureMemory(engine);
        }
        engine.Destroy();
    }
    for (const std::string& line : leftOut) {
        std::cout << line << "\n\n";
    }

    if (anyGroup) {
        std::cout << "| workload | N | library | raw baseline | library / raw | pairs' range | "
                     "target | meets |\n"
                  << "|---|---:|---:|---:|---:|---:|---:|---|\n";
    }
    for (const Group& group : groups) {
        for (const Measurement& m : group.measurements) {
            for (const std::int64_t rows : sizes) {
                // No times under this name means that the filter left its group out.
                if (results[rows].count(m.name) == 0) {
                    continue;
                }
                const Series& s = results[rows][m.name];
                // Filled just as far as `per` needs.
                Context c;
                c.rows = rows;
                c.ops = options.ops;
                c.lookups = options.lookups;
                const double per = m.per(c);
                std::vector<double> ratios;
                for (std::size_t i = 0; i < s.library.size(); ++i) {
                    // One ratio per repetition. The table shows their median, which can differ
                    // from the quotient of the two medians printed beside it.
                    ratios.push_back(s.library[i] / s.raw[i]);
                    if (std::getenv("ZTD_BENCH_PAIRS") != nullptr) {
                        std::cerr << m.name << " " << rows << " pair " << i << ": "
                                  << s.library[i] * 1e3 << " ms / " << s.raw[i] * 1e3 << " ms\n";
                    }
                }
                const double ratio = Median(ratios);
                const auto range = std::minmax_element(ratios.begin(), ratios.end());
                std::cout << "| " << m.name << " | " << Thousands(rows) << " | "
                          << Per(Median(s.library) / per) << "/" << m.unit << " | "
                          << Per(Median(s.raw) / per) << "/" << m.unit << " | " << Format(ratio, 2)
                          << " | " << Format(*range.first, 2) << "–" << Format(*range.second, 2)
                          << " | ≤ " << Format(m.target, 2) << " | "
                          << (ratio <= m.target ? "yes" : "**no**") << " |\n";
            }
        }
    }
    if (anyGroup) {
        std::cout << "\nThe library and raw columns are medians per unit over the repetitions; "
                     "library / raw is the median of the ratios of the alternating pairs, whose "
                     "lowest and highest the range shows.\n";
    }

    // Growth needs at least two sizes that actually ran. Sizes that were left out do not count.
    if (sizes.size() > 1 && anyGroup) {
        std::cout << "\nHow the library's cost per unit grows with N (median per unit; growth "
                     "against N = 1,000):\n\n| operation | per |";
        for (const std::int64_t rows : sizes) {
            std::cout << " N = " << Thousands(rows) << " |";
        }
        for (std::size_t i = 1; i < sizes.size(); ++i) {
            std::cout << " growth to " << Thousands(sizes[i]) << " |";
        }
        std::cout << " target | meets |\n|---|---|";
        // One column per size and one growth column for each size after the first: 4 sizes give 4
        // + 3 = 7.
        for (std::size_t i = 0; i < sizes.size() * 2 - 1; ++i) {
            std::cout << "---:|";
        }
        std::cout << "---:|---|\n";
        for (const Group& group : groups) {
            for (const Measurement& m : group.measurements) {
                if (results[sizes[0]].count(m.name) == 0) {
                    continue;
                }
                // The raw baseline of a change runs at every size: its row shows how much of
                // the library's growth is the engine's own, and the library's may exceed it
                // by at most kMostGrowthOverRaw.
                const auto perUnit = [&](bool raw) {
                    std::vector<double> values;
                    for (const std::int64_t rows : sizes) {
                        Context c;
                        c.rows = rows;
                        c.ops = options.ops;
                        c.lookups = options.lookups;
                        const Series& series = results[rows][m.name];
                        // Dividing by the units of that size makes the sizes comparable: a load
                        // that takes ten times as long for ten times the rows shows no growth.
                        values.push_back(Median(raw ? series.raw : series.library) / m.per(c));
                    }
                    return values;
                };
                const std::vector<double> library = perUnit(false);
                // Groups that are not paired get the library's own values here, so the comparison
                // below always holds for them and no second row is printed.
                const std::vector<double> rawValues = group.paired ? perUnit(true) : library;
                for (const bool raw : {false, true}) {
                    if (raw && !group.paired) {
                        continue;
                    }
                    const std::vector<double>& values = raw ? rawValues : library;
                    std::cout << "| " << m.name << (raw ? " (raw baseline)" : "") << " | " << m.unit
                              << " |";
                    for (const double value : values) {
                        std::cout << " " << Per(value) << " |";
                    }
                    double worst = 0;
                    bool besideRaw = true;
                    for (std::size_t i = 1; i < values.size(); ++i) {
                        // Compared with the first size that ran, not with the size just before.
                        const double growth = values[i] / values[0];
                        worst = std::max(worst, growth);
                        // Checked at each size. If the library grows 1.30 times where the raw
                        // engine grows 1.05 times, the limit is 1.05 + 0.2 = 1.25 and the row
                        // fails, though 1.30 is within a growth target of 1.5.
                        besideRaw =
                            besideRaw && growth <= rawValues[i] / rawValues[0] + kMostGrowthOverRaw;
                        std::cout << " " << Format(growth, 2) << "× |";
                    }
                    if (m.growthTarget > 0 && !raw) {
                        const bool meets = worst <= m.growthTarget && (!group.paired || besideRaw);
                        std::cout << " ≤ " << Format(m.growthTarget, 1) << "×"
                                  << (group.paired ? ", ≤ raw + " + Format(kMostGrowthOverRaw, 1)
                                                   : std::string())
                                  << " | " << (meets ? "yes" : "**no**") << " |\n";
                    } else {
                        std::cout << " | |\n";
                    }
                }
            }
        }
        std::cout << "\nWhat grows with N: a removal closes up one block of at most 1,024 "
                     "record pointers and moves the start of each later block (RemoveFromList), "
                     "about √N steps; a read by position finds its block by a binary search. "
                     "The template list and a load are linear by nature. Lookups by serial and "
                     "by user and finger are hash lookups; they grow only with cache misses.\n";
    }

    if (memory.records != 0) {
        PrintMemory(memory);
    }
    // Filled once per repetition, so it is empty exactly when the refresh was not measured.
    if (!refresh.open.empty()) {
        PrintRefresh(engine, refreshRows, refresh);
    }
}

// SQLite always; PostgreSQL after it when a server was named.
int Main(const Options& options) {
    // The engine is a temporary that lives until the call returns, so its destructor has run
    // before the next engine is made.
    RunEngine(options, *MakeSqliteEngine());
#if defined(ZTD_BENCH_POSTGRES)
    if (options.postgres) {
        std::cout << "\n";
        RunEngine(options, *MakePostgresEngine(*options.postgres));
        return 0;
    }
#else
    if (options.postgres) {
        // A server was asked for but this build cannot reach one. That is reported on the output,
        // and the run still ends with 0.
        std::cout
            << "\nPostgreSQL half skipped: built without PostgreSQL (ZTD_WITH_POSTGRES=OFF)\n";
        return 0;
    }
#endif
    // Reached when no server was set. The reason, if there is one, comes from
    // `TakeServerFromEnvironment`.
    if (!options.postgresSkipped.empty()) {
        std::cout << "\nPostgreSQL half skipped: " << options.postgresSkipped << "\n";
    }
    return 0;
}

void Usage() {
    std::cerr
        << "usage: ztd_bench [--smoke] [--no-million] [--reps N] [--ops N] [--lookups N]"
           " [--dir FOLDER] [--only TEXT] [--sizes LIST]\n"
           "                 [--pg-host HOST [--pg-port PORT] [--pg-database NAME]"
           " [--pg-user NAME] [--pg-password-file FILE]] [--pg-from-env]\n"
           "  --smoke       1,000 rows, one repetition: proves the benchmark runs\n"
           "  --no-million  skip the 1,000,000-row size (quicker)\n"
           "  --dir FOLDER  where the SQLite database files go (default: the current folder)\n"
           "  --only TEXT   only the workloads whose name holds TEXT (e.g. add, remove,\n"
           "                refresh); only the sizes they run at are made\n"
           "  --sizes LIST  row counts instead of the usual ones, e.g. 1000,100000\n"
           "SQLite always runs. With a PostgreSQL server the same workloads run on it\n"
           "afterwards, in a schema of the benchmark's own that it drops at the end:\n"
           "  --pg-host HOST           the server (port 5432 unless --pg-port is given;\n"
           "                           libpq's defaults for an unset database and user)\n"
           "  --pg-password-file FILE  the password is the first line of FILE\n"
           "  --pg-from-env            the server that scripts/test.sh names in\n"
           "                           ZTD_TEST_PG_HOST, _PORT, _DATABASE, _USER and\n"
           "                           _PASSWORD_FILE; PostgreSQL is skipped when unset\n";
}

// The first line of `path`: a password file's secret.
std::string ReadFirstLine(const std::string& path) {
    std::ifstream file(path);
    std::string line;
    // An empty file counts as unreadable, while an empty first line is accepted and returned as an
    // empty string. The newline is not part of the result.
    if (!file || !std::getline(file, line)) {
        throw std::runtime_error("cannot read " + path);
    }
    return line;
}

// An unset variable and an empty one look the same to the callers, and both mean "not given".
std::string Env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// The server that scripts/test.sh starts for the tests, when it names one.
void TakeServerFromEnvironment(Options& options) {
    // The host decides whether a server was named at all, so the other variables are ignored
    // without it.
    if (Env("ZTD_TEST_PG_HOST").empty()) {
        options.postgresSkipped =
            "ZTD_TEST_PG_HOST is not set (scripts/test.sh starts a server and sets it).";
        // Where PostgreSQL is required, a missing server ends the run with an error instead of a
        // note that half of it was skipped.
        if (ZtdTestPostgresRequired()) {
            throw std::runtime_error(options.postgresSkipped + " " ZTD_TEST_REQUIRE_POSTGRES_HINT);
        }
        return;
    }
    PgServer server{Env("ZTD_TEST_PG_HOST"), Env("ZTD_TEST_PG_PORT"), Env("ZTD_TEST_PG_DATABASE"),
                    Env("ZTD_TEST_PG_USER"), ""};
    if (!Env("ZTD_TEST_PG_PASSWORD_FILE").empty()) {
        server.password = ReadFirstLine(Env("ZTD_TEST_PG_PASSWORD_FILE"));
    }
    options.postgres = server;
}

// The message handler passed to the library. The text goes to standard error, so it cannot land
// inside the tables.
void ReportToStderr(void*, const char* text) {
    std::cerr << "ztdatabase: " << text << "\n";
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
    // Checked before the normal options, which do not know this flag. The child returns from here
    // without setting the message handler.
    if (argc == 3 && std::strcmp(argv[1], "--memory-child") == 0) {
        return bench::MemoryChild(argv[2]);
    }
    bench::Options options;
    std::optional<bench::PgServer> named;  // by the --pg-* options
    std::string passwordFile;
    bool fromEnvironment = false;
    // Creates the server entry the first time any `--pg-*` value arrives, so those options can
    // come in any order. Whether a host was among them is checked after the loop.
    const auto server = [&named]() -> bench::PgServer& { return named ? *named : named.emplace(); };
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        // Options apply from left to right: `--smoke --reps 3` runs three repetitions, and `--reps
        // 3 --smoke` runs one.
        if (arg == "--smoke") {
            options.smoke = true;
            options.million = false;
            options.reps = 1;
        } else if (arg == "--no-million") {
            options.million = false;
        } else if (arg == "--reps" && hasValue) {
            // Text that is not a number reads as 0 and becomes 1, so each workload runs at least
            // once and no median is taken of an empty list.
            options.reps = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--ops" && hasValue) {
            options.ops = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--lookups" && hasValue) {
            options.lookups = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--only" && hasValue) {
            options.only = argv[++i];
        } else if (arg == "--sizes" && hasValue) {
            std::istringstream list(argv[++i]);
            std::string size;
            while (std::getline(list, size, ',')) {
                // Sizes below 1,000 are raised to 1,000. The refresh needs 601 distinct rows, and
                // the default 200 ops need 400.
                options.sizes.push_back(std::max<std::int64_t>(1000, std::atoll(size.c_str())));
            }
        } else if (arg == "--dir" && hasValue) {
            options.folder = argv[++i];
        } else if (arg == "--pg-host" && hasValue) {
            server().host = argv[++i];
        } else if (arg == "--pg-port" && hasValue) {
            server().port = argv[++i];
        } else if (arg == "--pg-database" && hasValue) {
            server().database = argv[++i];
        } else if (arg == "--pg-user" && hasValue) {
            server().user = argv[++i];
        } else if (arg == "--pg-password-file" && hasValue) {
            passwordFile = argv[++i];
        } else if (arg == "--pg-from-env") {
            fromEnvironment = true;
        } else {
            // An option that needs a value but is the last argument also ends up here, because its
            // `hasValue` test failed.
            bench::Usage();
            return 2;
        }
    }
    // Rejects `--pg-*` options without a host, a password file given alone, and a mix of named
    // options with `--pg-from-env`. Bad usage returns 2, which tells it apart from a failed run's
    // 1.
    if ((named || !passwordFile.empty()) && (!named || named->host.empty() || fromEnvironment)) {
        std::cerr << "ztd_bench: the --pg-* options need --pg-host, and go without "
                     "--pg-from-env\n";
        return 2;
    }
    // Set before the first library call, so that messages from the first open are shown too.
    ZTD_SetMessageHandler(&bench::ReportToStderr, nullptr);
    try {
        if (fromEnvironment) {
            bench::TakeServerFromEnvironment(options);
        } else if (named) {
            if (named->port.empty()) {
                named->port = "5432";
            }
            if (!passwordFile.empty()) {
                // The password is read from a file and never taken as an argument. This happens
                // inside the `try`, so an unreadable file is reported like any other failure.
                named->password = bench::ReadFirstLine(passwordFile);
            }
            options.postgres = named;
        }
        // Returns 0 once the tables are printed, even when a target was missed: the "meets" column
        // is the one place that shows it.
        return bench::Main(options);
    } catch (const std::exception& error) {
        std::cerr << "ztd_bench: " << error.what() << "\n";
    } catch (...) {
        // Catches whatever does not derive from `std::exception`, so that it still ends in a
        // message and the exit code 1.
        std::cerr << "ztd_bench: the library ended a call with its exception\n";
    }
    return 1;
}
