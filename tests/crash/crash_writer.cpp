/*
 * Makes a random run of opens, closes, adds, updates and removals on the store and reports each
 * through a file descriptor, with a kAbout before the call and a kDone after it. That order is
 * what makes a kill checkable: it leaves at most one announced call without an answer. The list
 * known_ mirrors the store's records so that calls can aim at existing ones; Open refills it, and
 * successful adds and removals keep it in step.
 */
#include "crash_writer.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "crash_records.h"
#include "ztdatabase.h"

namespace crash {

namespace {

// Drops the text: what the parent needs to know goes through the pipe.
void ZTD_CALL DiscardReport(void* /*context*/, const char* /*text*/) {}

// Far more calls than any kill delay leaves time for.
constexpr long kMaxCalls = 10000000;
// With the fingers this gives 1500 pairs, so a randomly chosen add can also hit one already
// enrolled.
constexpr int kUsers = 150;
constexpr int kFingers = 10;

class Writer {
public:
    Writer(int fd, const WriterSettings& settings)
        : fd_(fd), settings_(settings), random_(settings.seed) {}

    [[noreturn]] void Run() {
        Open();
        for (long call = 0; call < kMaxCalls; ++call) {
            const int roll = Percent();
            // About 2 rounds in 100 close and reopen the store, so that kills can also fall into
            // those calls.
            if (roll < 2) {
                Close();
                Open();
                continue;
            }
            const int rows = static_cast<int>(known_.size());
            // The shares steer the number of rows. With maxRows 90, fewer than 30 rows give 60%
            // adds, 10% removals and 30% updates; 30 to 90 rows give 35, 25 and 40; above 90 it is
            // 10, 60 and 30. The table therefore grows from empty and shrinks again once past the
            // limit.
            const int addShare = rows < settings_.maxRows / 3 ? 60
                                 : rows > settings_.maxRows   ? 10
                                                              : 35;
            const int removeShare = rows < settings_.maxRows / 3 ? 10
                                    : rows > settings_.maxRows   ? 60
                                                                 : 25;
            const int pick = Percent();
            if (pick < addShare) {
                Add();
            } else if (pick < addShare + removeShare) {
                Remove(Percent() < 50 ? Op::kRemoveBySerial : Op::kRemoveByUserInfo);
            } else {
                Update(Percent() < 50 ? Op::kUpdateBySerial : Op::kUpdateByUserInfo);
            }
        }
        Close();
        // Runs no atexit handlers and flushes no stdio buffers, such as a forked process inherits
        // from its parent.
        _exit(0);
    }

private:
    struct Known {
        std::int32_t serial;
        std::string userID;
        std::int32_t fingerIndex;
    };

    int Percent() { return std::uniform_int_distribution<int>(0, 99)(random_); }
    int Between(int low, int high) {
        return std::uniform_int_distribution<int>(low, high)(random_);
    }

    void Send(const Message& message) {
        const char* data = reinterpret_cast<const char*>(&message);
        std::size_t left = sizeof message;
        // An interrupted write is tried again, and a short one goes on from where it stopped.
        while (left > 0) {
            const ssize_t written = write(fd_, data, left);
            if (written < 0 && errno == EINTR) {
                continue;
            }
            if (written <= 0) {
                // With the pipe gone nothing can be reported, so the exit code is the only sign
                // left.
                _exit(2);
            }
            data += written;
            left -= static_cast<std::size_t>(written);
        }
    }

    Message About(Op op) {
        Message message;
        message.kind = Kind::kAbout;
        message.op = op;
        // Incremented first, so calls are numbered from 1; Done copies the number, by which the
        // parent pairs the two messages.
        message.sequence = ++sequence_;
        return message;
    }

    // The kDone of `about`, with the library's reason when the call failed.
    Message Done(const Message& about, std::int32_t status) {
        Message message;
        message.kind = Kind::kDone;
        message.op = about.op;
        message.sequence = about.sequence;
        message.status = status;
        // Without a handle there is nothing to ask for a reason, and the memo stays empty.
        if (status != ZTD_STATUS_OK && store_ != nullptr) {
            ZTD_GetLastFailure(store_, nullptr, message.memo, sizeof message.memo);
        }
        return message;
    }

    void Open() {
        const Message about = About(Op::kOpen);
        Send(about);
        const std::int32_t status =
            ZTD_Open(settings_.connection.c_str(), nullptr, nullptr, &store_);
        Send(Done(about, status));
        // The answer has been sent by now, so the parent learns of the failure before the process
        // ends.
        if (status != ZTD_STATUS_OK) {
            _exit(2);
        }
        // Refilled from the store on each open, because a file from an earlier run may already
        // hold records.
        known_.clear();
        std::int32_t count = 0;
        ZTD_GetDataNumber(store_, &count);
        for (std::int32_t i = 0; i < count; ++i) {
            // The string serves as a buffer of the full ID size and is cut at the first NUL
            // afterwards; the padding would otherwise count as part of the ID.
            Known record{0, std::string(ZTD_USER_ID_BUFFER_SIZE, '\0'), 0};
            ZTD_GetDataByIndex(store_, i, &record.serial, &record.userID[0], &record.fingerIndex,
                               nullptr, nullptr, nullptr, nullptr, nullptr);
            record.userID.resize(std::strlen(record.userID.c_str()));
            known_.push_back(record);
        }
    }

    void Close() {
        const Message about = About(Op::kClose);
        Send(about);
        const std::int32_t status = ZTD_Close(store_);
        Send(Done(about, status));
        if (status != ZTD_STATUS_OK) {
            _exit(2);
        }
        // Cleared so that Done does not ask a closed handle for a reason if the reopen fails.
        store_ = nullptr;
    }

    std::string NewUserID() {
        char text[16];
        std::snprintf(text, sizeof text, "u%03d", Between(0, kUsers - 1));
        return text;
    }

    // Fills the user ID and finger of `message` with a record that exists, or now and then with
    // one that does not; returns the known record's place, or -1.
    int Target(Message& message) {
        if (known_.empty() || Percent() < 8) {
            // The pool has no "x" users: no record matches.
            std::snprintf(message.userID, sizeof message.userID, "x%03d", Between(0, 999));
            message.fingerIndex = Between(0, kFingers - 1);
            // At most 10000000 calls are made, so serials that start low do not climb to this
            // range.
            message.serial = 1000000000 + Between(0, 1000);
            return -1;
        }
        // Both the serial and the user ID with finger are filled in, so one pick serves either
        // kind of call; the caller clears the half that its call does not take.
        const int place = Between(0, static_cast<int>(known_.size()) - 1);
        const Known& record = known_[static_cast<std::size_t>(place)];
        std::snprintf(message.userID, sizeof message.userID, "%s", record.userID.c_str());
        message.fingerIndex = record.fingerIndex;
        message.serial = record.serial;
        return place;
    }

    // A template of 1 to 1024 random bytes, or (when `mayBeNone`) now and then none.
    std::uint32_t RandomTemplate(unsigned char* bytes, bool mayBeNone) {
        if (mayBeNone && Percent() < 20) {
            return 0;
        }
        // The full size gets a share of its own, as an even draw would seldom reach the limit.
        const int size =
            Percent() < 10 ? ZTD_TEMPLATE_BUFFER_SIZE : Between(1, ZTD_TEMPLATE_BUFFER_SIZE);
        for (int i = 0; i < size; ++i) {
            bytes[i] = static_cast<unsigned char>(Between(0, 255));
        }
        return static_cast<std::uint32_t>(size);
    }

    // A null memo (memoGiven 0), an empty one, or up to 100 printable characters.
    void RandomMemo(Message& message) {
        const int roll = Percent();
        if (roll < 20) {
            message.memoGiven = 0;
            return;
        }
        message.memoGiven = 1;
        // Rolls 20 to 29 give an empty memo and 30 to 99 one of at least a single character. The
        // upper bound leaves room for the terminator.
        const int length = roll < 30 ? 0 : Between(1, ZTD_MEMO_BUFFER_SIZE - 1);
        for (int i = 0; i < length; ++i) {
            message.memo[i] = static_cast<char>(Between(' ', '~'));
        }
        message.memo[length] = '\0';
    }

    // Size 0 becomes a null pointer, which on an update means that the stored template is kept.
    static const unsigned char* Bytes(const unsigned char* bytes, std::uint32_t size) {
        return size == 0 ? nullptr : bytes;
    }
    static const char* Memo(const Message& message) {
        return message.memoGiven != 0 ? message.memo : nullptr;
    }

    // The record with `serial` as the library's list now has it, in a kDone.
    void ReadBack(std::int32_t serial, Message& done) {
        done.serial = serial;
        // Read from the store instead of copied from the inputs, so that the parent compares what
        // the library really holds.
        if (ZTD_GetDataBySerial(store_, serial, done.userID, &done.fingerIndex, done.template1,
                                &done.template1Size, done.template2, &done.template2Size,
                                done.memo) != ZTD_STATUS_OK) {
            done.serial = -1;  // the parent will find that no row matches
        }
    }

    void Add() {
        Message about = About(Op::kAdd);
        // Now and then a finger already enrolled, which is refused. A missing target's "x" user
        // is never added: its ID must stay free for the calls that aim to miss.
        if (!known_.empty() && Percent() < 8 && Target(about) >= 0) {
            about.serial = 0;
        } else {
            // Also reached when Target chose to miss; its "x" user is overwritten here.
            std::snprintf(about.userID, sizeof about.userID, "%s", NewUserID().c_str());
            about.fingerIndex = Between(0, kFingers - 1);
        }
        about.template1Size = RandomTemplate(about.template1, true);
        about.template2Size = RandomTemplate(about.template2, true);
        RandomMemo(about);
        // The inputs must be complete by now: the parent replays the call from this message alone.
        Send(about);
        const std::int32_t status = ZTD_AddData(
            store_, about.userID, about.fingerIndex, Bytes(about.template1, about.template1Size),
            about.template1Size, Bytes(about.template2, about.template2Size), about.template2Size,
            Memo(about));
        Message done = Done(about, status);
        if (status == ZTD_STATUS_OK) {
            // The add call hands back no serial, so it is read from the end of the list, which is
            // in serial order with the newest record last. Appending to known_ keeps the same
            // order there.
            std::int32_t count = 0;
            ZTD_GetDataNumber(store_, &count);
            std::int32_t serial = -1;
            ZTD_GetDataByIndex(store_, count - 1, &serial, nullptr, nullptr, nullptr, nullptr,
                               nullptr, nullptr, nullptr);
            ReadBack(serial, done);
            known_.push_back(Known{serial, about.userID, about.fingerIndex});
        }
        // Sent after the read-back, so a kill in between leaves an add that is stored but
        // unanswered, which the parent treats as in flight.
        Send(done);
    }

    void Update(Op op) {
        Message about = About(op);
        const int place = Target(about);
        // The message is to show just what the call is given, so the unused half is cleared;
        // `place` still tells which record was meant.
        if (op == Op::kUpdateByUserInfo) {
            about.serial = 0;
        } else {
            about.userID[0] = '\0';
            about.fingerIndex = 0;
        }
        about.template1Size = RandomTemplate(about.template1, true);
        about.template2Size = RandomTemplate(about.template2, true);
        RandomMemo(about);
        Send(about);
        const std::int32_t status =
            op == Op::kUpdateBySerial
                ? ZTD_UpdateDataBySerial(
                      store_, about.serial, Bytes(about.template1, about.template1Size),
                      about.template1Size, Bytes(about.template2, about.template2Size),
                      about.template2Size, Memo(about))
                : ZTD_UpdateDataByUserInfo(store_, about.userID, about.fingerIndex,
                                           Bytes(about.template1, about.template1Size),
                                           about.template1Size,
                                           Bytes(about.template2, about.template2Size),
                                           about.template2Size, Memo(about));
        Message done = Done(about, status);
        if (status == ZTD_STATUS_OK) {
            // A place of -1 means that the call was aimed to miss and must not be used as an
            // index. An update leaves serial, user ID and finger alone, so known_ needs no change.
            ReadBack(place >= 0 ? known_[static_cast<std::size_t>(place)].serial : -1, done);
        }
        Send(done);
    }

    void Remove(Op op) {
        Message about = About(op);
        const int place = Target(about);
        if (op == Op::kRemoveByUserInfo) {
            about.serial = 0;
        } else {
            about.userID[0] = '\0';
            about.fingerIndex = 0;
        }
        Send(about);
        const std::int32_t status =
            op == Op::kRemoveBySerial
                ? ZTD_RemoveDataBySerial(store_, about.serial)
                : ZTD_RemoveDataByUserInfo(store_, about.userID, about.fingerIndex);
        Message done = Done(about, status);
        if (status == ZTD_STATUS_OK) {
            // Taken from known_ before the erase below, since the store no longer has the row to
            // read back.
            done.serial = place >= 0 ? known_[static_cast<std::size_t>(place)].serial : -1;
            if (place >= 0) {
                // Later entries move down one place, which keeps the order; a refused removal
                // leaves known_ untouched.
                known_.erase(known_.begin() + place);
            }
        }
        Send(done);
    }

    const int fd_;
    // Held by reference, so the settings must outlive the writer.
    const WriterSettings& settings_;
    std::mt19937_64 random_;
    ZTD_HANDLE store_ = nullptr;
    std::uint32_t sequence_ = 0;
    std::vector<Known> known_;
};

}  // namespace

void RunWriter(int fd, const WriterSettings& settings) {
    // Both are set before Run, so that they already hold for the first open.
    ZTD_SetFailureMode(ZTD_FAILURE_STATUS);
    ZTD_SetMessageHandler(DiscardReport, nullptr);
    Writer(fd, settings).Run();
}

}  // namespace crash
