// Kills a child that writes to an SQLite file through the library with SIGKILL at a random
// moment, round after round, and checks what the kill left: the file is sound, every change
// the child saw acknowledged is there, nothing else is (but the one change in flight, either
// way), and the library reads back exactly the table, twice.
//
// Usage: ztd_crash_check [--rounds N] [--seed S] [--dir DIR] [--keep] [--setting 1|2|3]
//                        [--max-delay-us U] [--max-rows R] [--stop] [--verbose]
//                        [--fault lose-wal|damage-pages]
// Exits 0 when every round held, 1 when one did not (what differed is printed, and the files
// as the kill left them are kept in DIR/failed-round-N), 2 when it could not run.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "crash_file.h"
#include "crash_list.h"
#include "crash_model.h"
#include "crash_records.h"
#include "crash_writer.h"
#include "ztdatabase.h"

namespace {

using crash::Message;
using Clock = std::chrono::steady_clock;

// The journal and sync settings that the rounds take in turn.
const char* const kSettings[] = {
    "Journal Mode=WAL;Synchronous=NORMAL",
    "Journal Mode=WAL;Synchronous=FULL",
    "Journal Mode=DELETE;Synchronous=FULL",
};
// Sets the length of kSettings, the upper bound of --setting and the size of the per-setting
// arrays in Figures, so it has to change whenever an entry is added to or taken from kSettings.
constexpr int kSettingCount = 3;

// The values here hold for each option not given on the command line. Check keeps a reference to
// this object, not a copy.
struct Options {
    long rounds = 1000;
    std::uint64_t seed = 1;
    std::string dir;
    bool keep = false;
    int setting = 0;  // 1 to 3 for one setting alone, 0 for all in turn
    long maxDelayUs = 50000;
    int maxRows = 300;
    bool stop = false;
    bool verbose = false;
    crash::Fault fault = crash::Fault::kNone;
};

// Ends the process, so callers need no path for a bad argument. Status 2 keeps "could not run"
// apart from 1, a round that failed.
[[noreturn]] void Usage(const char* problem) {
    std::fprintf(stderr,
                 "ztd_crash_check: %s\n"
                 "usage: ztd_crash_check [--rounds N] [--seed S] [--dir DIR] [--keep]\n"
                 "       [--setting 1|2|3] [--max-delay-us U] [--max-rows R] [--stop] "
                 "[--verbose]\n"
                 "       [--fault lose-wal|damage-pages]\n",
                 problem);
    std::exit(2);
}

// Reads the value that follows option argv[i] and moves `i` onto it, so that the loop in Parse
// goes on with the next option. Both bounds are allowed values.
long Number(int argc, char** argv, int& i, long low, long high) {
    if (i + 1 >= argc) {
        Usage((std::string(argv[i]) + " needs a value").c_str());
    }
    char* end = nullptr;
    // strtoll sets errno on overflow but never clears it, so an older error would otherwise pass
    // for a bad number.
    errno = 0;
    const long long value = std::strtoll(argv[++i], &end, 10);
    // `end` stops at the first character that is no digit: "10x" leaves it on the x and is
    // refused, and a text with no number leaves it at the start. After the ++i above, argv[i - 1]
    // is the option's name.
    if (errno != 0 || *end != '\0' || end == argv[i] || value < low || value > high) {
        Usage((std::string(argv[i - 1]) + " takes a whole number from " + std::to_string(low) +
               " to " + std::to_string(high))
                  .c_str());
    }
    return static_cast<long>(value);
}

Options Parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--rounds") {
            options.rounds = Number(argc, argv, i, 1, 100000000);
        } else if (argument == "--seed") {
            options.seed = static_cast<std::uint64_t>(Number(argc, argv, i, 0, LONG_MAX));
        } else if (argument == "--dir") {
            if (i + 1 >= argc) {
                Usage("--dir needs a folder");
            }
            options.dir = argv[++i];
        } else if (argument == "--keep") {
            options.keep = true;
        } else if (argument == "--setting") {
            options.setting = static_cast<int>(Number(argc, argv, i, 1, kSettingCount));
        } else if (argument == "--max-delay-us") {
            options.maxDelayUs = Number(argc, argv, i, 1, 10000000);
        } else if (argument == "--max-rows") {
            // The lower bound of 3 keeps a third of the limit, below which the writer favours
            // adds, at one record or more.
            options.maxRows = static_cast<int>(Number(argc, argv, i, 3, 100000));
        } else if (argument == "--stop") {
            options.stop = true;
        } else if (argument == "--verbose") {
            options.verbose = true;
        } else if (argument == "--fault") {
            const std::string fault = i + 1 < argc ? argv[++i] : "";
            if (fault == "lose-wal") {
                options.fault = crash::Fault::kLoseWal;
            } else if (fault == "damage-pages") {
                options.fault = crash::Fault::kDamagePages;
            } else {
                Usage("--fault takes lose-wal or damage-pages");
            }
        } else {
            Usage(("unknown argument " + argument).c_str());
        }
    }
    return options;
}

// Main installs this before the first round, so a forked child starts with it too. Failures are
// judged from the returned statuses instead.
void ZTD_CALL DiscardReport(void* /*context*/, const char* /*text*/) {}

// Where the kill found the child.
enum Landing { kBeforeOpen, kInOpen, kInChange, kInClose, kBetweenCalls, kLandings };
// Indexed by Landing, so the names must stay in the order of the enumerators; kLandings is their
// count and no landing itself.
const char* const kLandingNames[] = {"before its first open", "in an open", "in a change",
                                     "in a close", "between calls"};

// Totals over all rounds, failed ones included. They count different things: a round adds at most
// one to corruptions and childFailures, up to two to listMismatches, and as many as were found to
// lost, extra and callMismatches. Only failedRounds decides the result.
struct Figures {
    long rounds = 0;
    long failedRounds = 0;
    long acknowledged = 0;
    long refused = 0;
    // Counts changes alone; a kill during an open or a close shows up in landings only.
    long inFlight = 0;
    // Raised only in rounds whose table matched the replay, since otherwise nothing tells whether
    // the change was applied.
    long inFlightApplied = 0;
    long lost = 0;
    long extra = 0;
    long corruptions = 0;
    long listMismatches = 0;
    long callMismatches = 0;
    long childFailures = 0;
    long landings[kLandings] = {};
    long settingRounds[kSettingCount] = {};
    long settingAcknowledged[kSettingCount] = {};
};

// What the child sent, and how it ended.
struct ChildRun {
    // Raw bytes from the pipe, in the order read; one read may end in the middle of a message, so
    // Round splits them by the size of Message.
    std::string bytes;
    int waitStatus = 0;
    bool killed = false;  // it was still running when the delay was over
};

// Forks the writer, waits without a limit for its first message, collects output until the delay
// is over, kills it, then drains the pipe and reaps it. The order of the last steps matters: what
// the child wrote before it died is still in the pipe and belongs to what it saw acknowledged.
ChildRun RunChild(const crash::WriterSettings& settings, std::chrono::microseconds delay) {
    ChildRun run;
    int fds[2];
    if (pipe(fds) != 0) {
        std::perror("ztd_crash_check: pipe");
        std::exit(2);
    }
    // Text still buffered at the fork would be copied into the child, which could then print it a
    // second time.
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child < 0) {
        std::perror("ztd_crash_check: fork");
        std::exit(2);
    }
    if (child == 0) {
        close(fds[0]);
        // RunWriter does not return, so everything below runs in the parent alone.
        crash::RunWriter(fds[1], settings);
    }
    // The read end reports end of file only when no write end is open. With this one left open,
    // the draining loop below would wait forever after the child's death.
    close(fds[1]);
    char buffer[65536];
    bool ended = false;
    // The delay runs from the child's first message, sent as it begins to open the store: the
    // time a fork takes is no part of it.
    while (run.bytes.size() < sizeof(Message)) {
        const ssize_t got = read(fds[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // End of file here means that the child ended before it had sent one whole message;
        // `ended` then skips the timed loop.
        if (got <= 0) {
            ended = true;
            break;
        }
        run.bytes.append(buffer, static_cast<std::size_t>(got));
    }
    const Clock::time_point deadline = Clock::now() + delay;
    // Read while the child runs, so that it never waits on a full pipe.
    while (!ended) {
        // The time left is worked out anew on each pass, so output from the child or an
        // interrupted wait does not lengthen the delay.
        const auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) {
            break;
        }
        // ppoll takes seconds and nanoseconds apart: 1.5 s left is 1500000000 ns, which gives 1 s
        // and 500000000 ns. Its fine resolution matters because delays go down to 1 µs, where poll
        // counts in milliseconds.
        const long long nanoseconds =
            std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        const timespec wait{static_cast<time_t>(nanoseconds / 1000000000),
                            static_cast<long>(nanoseconds % 1000000000)};
        pollfd readable{fds[0], POLLIN, 0};
        // Zero is a timeout and a negative result an interruption; both go back to the check of
        // the deadline. A closed pipe also counts as ready, and the read then returns 0.
        if (ppoll(&readable, 1, &wait, nullptr) > 0) {
            const ssize_t got = read(fds[0], buffer, sizeof buffer);
            if (got <= 0) {
                ended = true;
                break;
            }
            run.bytes.append(buffer, static_cast<std::size_t>(got));
        }
    }
    // Sent even when the child has ended by itself. It has not been waited for yet, so its process
    // ID cannot have passed to another process.
    kill(child, SIGKILL);
    for (;;) {
        const ssize_t got = read(fds[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        run.bytes.append(buffer, static_cast<std::size_t>(got));
    }
    close(fds[0]);
    while (waitpid(child, &run.waitStatus, 0) < 0 && errno == EINTR) {
    }
    // Both halves are needed: `ended` catches a child that closed the pipe before the deadline,
    // and the wait status one that exited between the deadline and the kill.
    run.killed = !ended && WIFSIGNALED(run.waitStatus) && WTERMSIG(run.waitStatus) == SIGKILL;
    return run;
}

// Adds the quotes but escapes nothing; main turns away folders whose path holds a quote or a
// semicolon.
std::string Quoted(const std::string& path) {
    return "\"" + path + "\"";
}

// A delay that lands kills in the child's first open as well as in its later calls: a third
// spread evenly over the logarithm of 1 µs to 2 ms, the rest evenly up to the maximum.
std::chrono::microseconds KillDelay(std::mt19937_64& random, long maxDelayUs) {
    // One draw in three takes the short delays. Even over the logarithm means that about half of
    // them are below 45 µs, the square root of 2000, where an even spread up to 2 ms would put
    // about one in 45.
    if (std::uniform_int_distribution<int>(0, 2)(random) == 0) {
        const double exponent =
            std::uniform_real_distribution<double>(0.0, std::log(2000.0))(random);
        // exp(0) is 1, so the delay is at least 1 µs; the minimum keeps it within a smaller
        // --max-delay-us.
        return std::chrono::microseconds(
            std::min(maxDelayUs, static_cast<long>(std::exp(exponent))));
    }
    return std::chrono::microseconds(std::uniform_int_distribution<long>(1, maxDelayUs)(random));
}

// Runs all rounds on one database file. What a round leaves in the file is the starting point of
// the next, so rounds depend on those before them and must run in order, after Setup has
// succeeded.
class Check {
public:
    Check(const Options& options, std::string folder)
        : options_(options),
          folder_(std::move(folder)),
          path_(folder_ + "/crash.db"),
          random_(options.seed) {}

    // Makes the file that the rounds share. start_ is still empty at this point, so round 0 is
    // checked as if from a table without records.
    bool Setup() {
        std::string error;
        if (!crash::CreateFingerprintFile(path_, &error)) {
            std::fprintf(stderr, "ztd_crash_check: cannot make %s: %s\n", path_.c_str(),
                         error.c_str());
            return false;
        }
        return true;
    }

    // One round; false when it found a fault.
    bool Round(long round) {
        // --setting counts from 1 and kSettings from 0: --setting 2 gives index 1. Without it
        // round 4 also gives 1, as 4 % 3.
        const int setting =
            options_.setting > 0 ? options_.setting - 1 : static_cast<int>(round % kSettingCount);
        crash::WriterSettings writer;
        writer.connection =
            "Provider=SQLite;Data Source=" + Quoted(path_) + ";" + kSettings[setting];
        // The writer's seed and the delay come from the same generator, in this order. The same
        // options therefore give the same seeds and delays again, and one more draw in between
        // would change every later round; where a kill lands still depends on timing.
        writer.seed = random_();
        writer.maxRows = options_.maxRows;
        const std::chrono::microseconds delay = KillDelay(random_, options_.maxDelayUs);

        const ChildRun run = RunChild(writer, delay);
        // Works out what the table should hold from the state before the round and the child's
        // messages, without looking at the file.
        crash::Replay replay(start_, highest_);
        const std::size_t whole = run.bytes.size() / sizeof(Message);
        for (std::size_t i = 0; i < whole; ++i) {
            Message message;
            // Copied out because the bytes in a string need not be aligned for a Message.
            std::memcpy(&message, run.bytes.data() + i * sizeof message, sizeof message);
            replay.Take(message);
        }

        std::vector<std::string> faults;
        if (run.bytes.size() % sizeof(Message) != 0) {
            faults.push_back("the pipe held part of a message");
        }
        if (!run.killed) {
            ++figures_.childFailures;
            faults.push_back(
                "the child ended before the kill, " +
                (WIFEXITED(run.waitStatus)
                     ? "with exit status " + std::to_string(WEXITSTATUS(run.waitStatus))
                     : "by signal " + std::to_string(WTERMSIG(run.waitStatus))));
        }
        figures_.callMismatches += static_cast<long>(replay.problems().size());
        for (const std::string& problem : replay.problems()) {
            faults.push_back("call: " + problem);
        }
        // Judged by the count of whole messages, since a kill before the first one leaves the
        // replay nothing in flight.
        const Landing landing = LandingOf(replay, whole);
        ++figures_.landings[landing];
        if (landing == kInChange) {
            ++figures_.inFlight;
        }

        // Comes after the child's death and before the copy, so the kept files show the injected
        // fault as well.
        crash::InjectFault(path_, options_.fault);
        // As the kill left them, before anything opens them.
        const std::string snapshot = folder_ + "/last-kill";
        crash::CopyFiles(path_, snapshot);

        // An SQLite open may roll back a leftover journal or recover the WAL and so change the
        // files, which is why the copy is taken first. These rows are the reference for the rest
        // of the round.
        const crash::RawState raw = crash::ReadRaw(path_);
        // "ok" is SQLite's whole answer for a sound file. A read error and a bad answer together
        // still count as one corruption.
        if (!raw.error.empty() || raw.integrity != "ok") {
            ++figures_.corruptions;
            faults.push_back("file: integrity_check says \"" + raw.integrity + "\"" +
                             (raw.error.empty() ? "" : ", and " + raw.error));
        }
        const crash::Verdict verdict = crash::Compare(replay, raw.rows);
        if (verdict.matches) {
            figures_.inFlightApplied += verdict.inFlightApplied ? 1 : 0;
        } else {
            figures_.lost += verdict.lost;
            figures_.extra += verdict.extra;
            for (const std::string& line : verdict.differences) {
                faults.push_back("table: " + line);
            }
        }
        // Compares the lists with the rows in the file, not with the replay, so a lost write is
        // not reported a second time as a fault of the list.
        CheckLists(writer.connection, raw.rows, faults);

        ++figures_.rounds;
        ++figures_.settingRounds[setting];
        figures_.acknowledged += replay.acknowledgedChanges();
        figures_.settingAcknowledged[setting] += replay.acknowledgedChanges();
        figures_.refused += replay.refusedChanges();
        if (options_.verbose) {
            std::printf("round %ld (%s): kill after %lld us %s, %ld acknowledged, %zu rows%s\n",
                        round, kSettings[setting], static_cast<long long>(delay.count()),
                        kLandingNames[landing], replay.acknowledgedChanges(), raw.rows.size(),
                        verdict.inFlightApplied ? ", the change in flight applied" : "");
        }

        // The next round starts from what the file holds.
        start_ = raw.rows;
        // Neither source is enough alone. With rows up to 43 and 42 from the replay the result is
        // 43; with rows up to 40 it stays 42, though that record is gone. An empty table has no
        // last row to look at and counts as 0.
        highest_ = std::max(replay.highestSerial(),
                            raw.rows.empty() ? std::int64_t{0} : raw.rows.rbegin()->first);
        if (faults.empty()) {
            return true;
        }
        ++figures_.failedRounds;
        Report(round, setting, delay, replay, faults, snapshot);
        return false;
    }

    void PrintFigures(double seconds) const {
        const Figures& f = figures_;
        std::printf("crash check: seed %llu, %ld rounds in %.1f s, files in %s\n",
                    static_cast<unsigned long long>(options_.seed), f.rounds, seconds,
                    folder_.c_str());
        for (int i = 0; i < kSettingCount; ++i) {
            std::printf("  %-38s %6ld rounds, %8ld acknowledged writes\n", kSettings[i],
                        f.settingRounds[i], f.settingAcknowledged[i]);
        }
        std::printf("  kills landed:");
        for (int i = 0; i < kLandings; ++i) {
            std::printf("%s %ld %s", i == 0 ? "" : ",", f.landings[i], kLandingNames[i]);
        }
        std::printf("\n");
        std::printf("  acknowledged writes:  %ld (and %ld calls refused as the table called for)\n",
                    f.acknowledged, f.refused);
        std::printf("  changes in flight:    %ld, of which the file took %ld\n", f.inFlight,
                    f.inFlightApplied);
        std::printf("  lost writes:          %ld\n", f.lost);
        std::printf("  extra rows:           %ld\n", f.extra);
        std::printf("  corruptions:          %ld\n", f.corruptions);
        std::printf("  list mismatches:      %ld\n", f.listMismatches);
        std::printf("  call mismatches:      %ld\n", f.callMismatches);
        std::printf("  child failures:       %ld\n", f.childFailures);
        std::printf("%s: %ld of %ld rounds failed\n", f.failedRounds == 0 ? "PASS" : "FAIL",
                    f.failedRounds, f.rounds);
    }

    const Figures& figures() const { return figures_; }

private:
    // Sorts a kill by the call that was announced but had no result yet. The test for no messages
    // comes first, because such a run has nothing in flight either and would pass for a kill
    // between calls.
    static Landing LandingOf(const crash::Replay& replay, std::size_t messages) {
        if (messages == 0) {
            return kBeforeOpen;
        }
        const std::optional<Message>& flight = replay.inFlight();
        if (!flight) {
            return kBetweenCalls;
        }
        switch (flight->op) {
            case crash::Op::kOpen:
                return kInOpen;
            case crash::Op::kClose:
                return kInClose;
            // Every operation other than an open or a close counts as a change.
            default:
                return kInChange;
        }
    }

    // The library opens the file twice, the second time while the first store is open, and
    // each store's list must be the table in its order.
    void CheckLists(const std::string& connection, const crash::Table& table,
                    std::vector<std::string>& faults) {
        // Null marks a store that was never handed out, which the closing loop skips.
        ZTD_HANDLE stores[2] = {nullptr, nullptr};
        for (int i = 0; i < 2; ++i) {
            const std::int32_t status = ZTD_Open(connection.c_str(), nullptr, nullptr, &stores[i]);
            std::vector<crash::Row> list;
            std::string problem;
            if (status != ZTD_STATUS_OK) {
                char reason[256] = {};
                // A failed open may still hand out a store; it holds the reason for the failure
                // and has to be closed like the others.
                if (stores[i] != nullptr) {
                    ZTD_GetLastFailure(stores[i], nullptr, reason, sizeof reason);
                }
                problem = "ZTD_Open returned " + std::to_string(status) + ": " + reason;
            } else if (crash::ReadList(stores[i], &list, &problem)) {
                problem = crash::ListDifference(list, table);
            }
            // An empty text means that the list matched. A fault in the first store does not keep
            // the second from being checked.
            if (!problem.empty()) {
                ++figures_.listMismatches;
                faults.push_back("list of open " + std::to_string(i + 1) + ": " + problem);
            }
        }
        // Closing waits until both lists are read, so that the second open really meets a store
        // still in use.
        for (ZTD_HANDLE store : stores) {
            if (store != nullptr && ZTD_Close(store) != ZTD_STATUS_OK) {
                faults.push_back("ZTD_Close failed after the check");
            }
        }
    }

    // Keeps the snapshot of a failed round under the round's number and writes the faults both
    // beside it and to stderr.
    void Report(long round, int setting, std::chrono::microseconds delay,
                const crash::Replay& replay, const std::vector<std::string>& faults,
                const std::string& snapshot) {
        const std::string kept = folder_ + "/failed-round-" + std::to_string(round);
        std::error_code ignored;
        // A folder of the same name may be left from an earlier run in the same --dir, and a
        // rename onto a folder that is not empty fails.
        std::filesystem::remove_all(kept, ignored);
        // Moves the copy instead of duplicating it; the next round makes its own last-kill.
        std::filesystem::rename(snapshot, kept, ignored);
        std::string text = "round " + std::to_string(round) + " (seed " +
                           std::to_string(options_.seed) + ", " + kSettings[setting] +
                           ", kill after " + std::to_string(delay.count()) + " us) failed:\n";
        const std::optional<Message>& flight = replay.inFlight();
        text += "  in flight: " +
                (flight ? std::string(crash::OpName(flight->op)) + " (call " +
                              std::to_string(flight->sequence) + ")"
                        : std::string("nothing")) +
                "\n";
        // Every line in the report file; the first ones on the screen.
        constexpr std::size_t kShown = 20;
        std::string all = text;
        for (std::size_t i = 0; i < faults.size(); ++i) {
            all += "  " + faults[i] + "\n";
            if (i < kShown) {
                text += "  " + faults[i] + "\n";
            }
        }
        // With 25 faults, 20 are printed and the line says "5 more", while the report holds all
        // 25.
        if (faults.size() > kShown) {
            text += "  ... and " + std::to_string(faults.size() - kShown) + " more in " + kept +
                    "/report.txt\n";
        }
        const std::string where = "  the files as the kill left them: " + kept + "\n";
        std::fputs((text + where).c_str(), stderr);
        // Must follow the rename, which is what brings the folder `kept` into being.
        std::ofstream(kept + "/report.txt") << all << where;
    }

    // A reference, so the options must outlive the Check; in main both live until the end.
    const Options& options_;
    // Declared before path_, which the constructor builds from it: members are initialised in the
    // order of their declaration.
    const std::string folder_;
    const std::string path_;
    std::mt19937_64 random_;
    crash::Table start_;
    // Highest serial known so far, which can lie above every serial still in start_ once records
    // are removed.
    std::int64_t highest_ = 0;
    Figures figures_;
};

}  // namespace

int main(int argc, char** argv) {
    const Options options = Parse(argc, argv);
    ZTD_SetFailureMode(ZTD_FAILURE_STATUS);
    ZTD_SetMessageHandler(DiscardReport, nullptr);

    std::string folder = options.dir;
    const bool madeFolder = folder.empty();
    if (madeFolder) {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern =
            std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/ztd-crash.XXXXXX";
        // mkdtemp writes the name it chose over the X's in place, hence the pointer into the
        // string's own buffer.
        if (mkdtemp(&pattern[0]) == nullptr) {
            std::perror("ztd_crash_check: mkdtemp");
            return 2;
        }
        folder = pattern;
    } else {
        std::error_code error;
        std::filesystem::create_directories(folder, error);
        // Tests the error and not the return value, which is false also when the folder was there
        // already.
        if (error) {
            std::fprintf(stderr, "ztd_crash_check: cannot make %s: %s\n", folder.c_str(),
                         error.message().c_str());
            return 2;
        }
    }
    // Checked after the folder is known, so that it covers one under TMPDIR as well as one given
    // by --dir.
    if (folder.find_first_of("\"';") != std::string::npos) {
        Usage("the folder's path may not hold quotes or ';' (it goes into a connection string)");
    }

    Check check(options, folder);
    if (!check.Setup()) {
        return 2;
    }
    const Clock::time_point started = Clock::now();
    for (long round = 0; round < options.rounds; ++round) {
        // Round stands first in the condition, so it runs whether or not --stop is given; without
        // --stop, failed rounds are counted and the run goes on.
        if (!check.Round(round) && options.stop) {
            break;
        }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    check.PrintFigures(seconds);

    const bool passed = check.figures().failedRounds == 0;
    // Only a temporary folder made above is removed, and only after a clean pass. A folder named
    // by --dir stays, as does everything after a failure.
    if (passed && madeFolder && !options.keep) {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
    return passed ? 0 : 1;
}
