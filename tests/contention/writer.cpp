/*
 * Drives a single store through a fixed sequence of adds, updates and removals while keeping an
 * in-memory copy of what each successful call should have left. RunWriter opens the store, waits
 * in the setup's callback, lets Writer make the changes and compare the store's list with the
 * copy, then closes the store. The copy changes only after a call returned ZTD_STATUS_OK, so at
 * the end it is what the shared file is expected to hold for this writer. Problems are collected
 * as lines of text instead of being asserted. Serialize and Deserialize carry the result between
 * processes as whitespace-separated words.
 */
#include "contention/writer.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <map>
#include <sstream>
#include <utility>

namespace contention {

namespace {

using Key = std::pair<std::string, int32_t>;  // user ID and finger

// A template that differs with every writer and change, in sizes from 1 to 1024 bytes.
std::string Template(int writer, int change, int which) {
    // Writer 2, change 7, which 1 gives 1 + (259 + 22 + 1) % 1024 = 283 bytes. The leading 1 keeps
    // a template from being empty, which matters because Bytes turns an empty string into a null
    // pointer.
    const std::size_t size = 1 + static_cast<std::size_t>(change * 37 + writer * 11 + which) % 1024;
    std::string bytes(size, '\0');
    // `which` affects only the length, not the bytes: the two templates of one add share their
    // content up to the shorter length.
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>(
            (i * 13 + static_cast<std::size_t>(writer) * 7 + static_cast<std::size_t>(change)) %
            256);
    }
    return bytes;
}

// An absent template goes to the API as a null pointer with size 0, as happens for the second
// template of an add with an odd change number.
const unsigned char* Bytes(const std::string& text) {
    return text.empty() ? nullptr : reinterpret_cast<const unsigned char*>(text.data());
}

uint32_t Size(const std::string& text) {
    return static_cast<uint32_t>(text.size());
}

// Makes any bytes safe to read back with `>>`, since spaces, newlines and zero bytes become
// digits: "A\n" turns into "x410a" and an empty string into "x".
std::string Hex(const std::string& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out = "x";  // never empty, so that a field is always there
    // Reading the bytes as unsigned keeps the shift result between 0 and 15; a negative char would
    // index outside kDigits.
    for (unsigned char byte : bytes) {
        out += kDigits[byte >> 4];
        out += kDigits[byte & 15];
    }
    return out;
}

// Reverses Hex. It starts at index 1 to skip the leading x, so "x" gives an empty string, and
// takes two digits per byte.
std::string Unhex(const std::string& text) {
    std::string out;
    for (std::size_t i = 1; i + 1 < text.size(); i += 2) {
        out += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
    }
    return out;
}

// Without a mutex in the setup, as for writers in processes of their own, the call runs unguarded.
// The changes themselves never go through here, so that writers on threads really compete for the
// file.
template <typename Call>
int32_t WithOpenCloseLock(const WriterSetup& setup, Call call) {
    if (setup.openCloseLock == nullptr) {
        return call();
    }
    std::lock_guard<std::mutex> lock(*setup.openCloseLock);
    return call();
}

class Writer {
public:
    Writer(const WriterSetup& setup, ZTD_HANDLE handle) : setup_(setup), handle_(handle) {}

    // With 300 changes, numbers 0 to 149 add and the rest alter or remove. When the removals have
    // emptied live_, the next change adds again, since ChangeOne needs a record to pick. Each pass
    // makes exactly one timed call, so result_.calls ends equal to setup_.changes, which the test
    // checks.
    void Run() {
        const int adds = std::max(1, setup_.changes / 2);
        for (int change = 0; change < setup_.changes; ++change) {
            if (change < adds || live_.empty()) {
                Add(change);
            } else {
                ChangeOne(change);
            }
        }
    }

    // Must run before the store is closed, because it reads the list through the handle, and only
    // once, because it moves the result out.
    WriterResult Finish() {
        for (auto& entry : live_) {
            result_.acknowledged.push_back(entry.second);
        }
        // live_ is ordered by user ID and finger, the store's list by its own order; sorting both
        // by serial makes them comparable element by element.
        std::sort(result_.acknowledged.begin(), result_.acknowledged.end(),
                  [](const Record& a, const Record& b) { return a.serial < b.serial; });
        // The store loaded an empty table and no one else touches its records: its list is
        // exactly what it acknowledged.
        std::vector<Record> list = ListOf(handle_, &result_.failures);
        std::sort(list.begin(), list.end(),
                  [](const Record& a, const Record& b) { return a.serial < b.serial; });
        // Both directions are searched, so that a record with differing content shows up twice:
        // once as listed and once as acknowledged.
        if (list != result_.acknowledged) {
            std::ostringstream text;
            text << "writer " << setup_.writer << ": its list holds " << list.size()
                 << " records, it acknowledged " << result_.acknowledged.size();
            for (const Record& record : list) {
                if (std::find(result_.acknowledged.begin(), result_.acknowledged.end(), record) ==
                    result_.acknowledged.end()) {
                    text << "; listed, not acknowledged: " << Describe(record);
                }
            }
            for (const Record& record : result_.acknowledged) {
                if (std::find(list.begin(), list.end(), record) == list.end()) {
                    text << "; acknowledged, not listed: " << Describe(record);
                }
            }
            result_.failures.push_back(text.str());
        }
        return std::move(result_);
    }

private:
    // Times one change; true when it returned ZTD_STATUS_OK, else records why.
    template <typename Call>
    bool Change(const char* name, int change, const Record& target, Call call) {
        // The steady clock cannot jump when the system time is set, so the measured wait covers
        // just the call, including any time spent waiting for the file.
        const auto start = std::chrono::steady_clock::now();
        const int32_t status = call();
        const auto waited = std::chrono::duration_cast<std::chrono::microseconds>(
                                std::chrono::steady_clock::now() - start)
                                .count();
        ++result_.calls;
        result_.longestWaitMicros = std::max<int64_t>(result_.longestWaitMicros, waited);
        if (status == ZTD_STATUS_OK) {
            return true;
        }
        ++result_.failedCalls;
        int32_t code = 0;
        char text[1024] = "";
        // Fetched before any other call on this handle, so that the text belongs to the change
        // that just failed.
        ZTD_GetLastFailure(handle_, &code, text, sizeof text);
        char line[1400];
        // snprintf cuts an overlong line instead of overrunning the buffer; 1400 leaves room for
        // the 1024-byte failure text and the words before it.
        std::snprintf(line, sizeof line,
                      "writer %d change %d: %s on %s/%d gave %d after %lld ms: 0x%08x %s",
                      setup_.writer, change, name, target.userID.c_str(), target.fingerIndex,
                      static_cast<int>(status), static_cast<long long>(waited / 1000),
                      static_cast<unsigned>(code), text);
        result_.failures.emplace_back(line);
        return false;
    }

    // Change 7 of writer 2 adds finger 1 of user "w2-2", as 7 / 3 = 2 and 7 % 3 = 1. Three
    // consecutive changes thus fill one user, and since change numbers only grow, a user and
    // finger pair is never added twice, even after a removal.
    void Add(int change) {
        Record record;
        record.userID = "w" + std::to_string(setup_.writer) + "-" + std::to_string(change / 3);
        record.fingerIndex = change % 3;
        record.template1 = Template(setup_.writer, change, 1);
        if (change % 2 == 0) {
            record.template2 = Template(setup_.writer, change, 2);
        }
        record.memo = "added by " + std::to_string(setup_.writer) + " in " + std::to_string(change);
        if (!Change("ZTD_AddData", change, record, [&] {
                return ZTD_AddData(handle_, record.userID.c_str(), record.fingerIndex,
                                   Bytes(record.template1), Size(record.template1),
                                   Bytes(record.template2), Size(record.template2),
                                   record.memo.c_str());
            })) {
            return;
        }
        // The add call hands back no serial, yet later changes by serial and the final comparison
        // need it, so it is looked up before the record enters live_.
        record.serial = SerialOf(record);
        live_[{record.userID, record.fingerIndex}] = record;
    }

    // An update or a removal of one of its records, chosen by a fixed sequence.
    void ChangeOne(int change) {
        // Unsigned arithmetic wraps, so the sequence repeats exactly for the same writer number.
        // For writer 0 the first value is 1103527590: shifted by 4 and taken modulo 5 it gives 4,
        // the removal of a whole user; shifted by 8 and taken modulo 150 live records it picks
        // entry 104.
        next_ = next_ * 1103515245u + 12345u + static_cast<unsigned>(setup_.writer);
        // live_ must not be empty here, or the modulo would divide by zero; Run sees to that. The
        // shifts skip the lowest bits, which repeat quickly in a generator of this kind.
        auto target = std::next(live_.begin(), static_cast<long>((next_ >> 8) % live_.size()));
        // A reference into the map, so updates below change the expected record in place. It
        // dangles once `target` is erased, so nothing may use it after that.
        Record& record = target->second;
        switch ((next_ >> 4) % 5) {
            case 0: {  // new first template and memo; the second is kept
                const std::string template1 = Template(setup_.writer, change, 3);
                const std::string memo = "updated in " + std::to_string(change);
                // The expected record is altered only on success; after a failed call it still
                // describes what the file should hold.
                if (Change("ZTD_UpdateDataByUserInfo", change, record, [&] {
                        return ZTD_UpdateDataByUserInfo(handle_, record.userID.c_str(),
                                                        record.fingerIndex, Bytes(template1),
                                                        Size(template1), nullptr, 0, memo.c_str());
                    })) {
                    record.template1 = template1;
                    record.memo = memo;
                }
                break;
            }
            case 1: {  // new second template, empty memo; the first is kept
                const std::string template2 = Template(setup_.writer, change, 4);
                if (Change("ZTD_UpdateDataBySerial", change, record, [&] {
                        return ZTD_UpdateDataBySerial(handle_, record.serial, nullptr, 0,
                                                      Bytes(template2), Size(template2), "");
                    })) {
                    record.template2 = template2;
                    record.memo.clear();
                }
                break;
            }
            case 2:
                if (Change("ZTD_RemoveDataByUserInfo", change, record, [&] {
                        return ZTD_RemoveDataByUserInfo(handle_, record.userID.c_str(),
                                                        record.fingerIndex);
                    })) {
                    live_.erase(target);
                }
                break;
            case 3:
                if (Change("ZTD_RemoveDataBySerial", change, record,
                           [&] { return ZTD_RemoveDataBySerial(handle_, record.serial); })) {
                    live_.erase(target);
                }
                break;
            default: {  // every finger of the user
                // A copy, because the loop below erases the very record that the name comes from
                // while still comparing against it.
                const std::string user = record.userID;
                if (Change("ZTD_RemoveDataByUserID", change, record,
                           [&] { return ZTD_RemoveDataByUserID(handle_, user.c_str()); })) {
                    for (auto it = live_.begin(); it != live_.end();) {
                        // erase returns the following entry, which keeps the iteration valid while
                        // entries disappear.
                        it = it->first.first == user ? live_.erase(it) : std::next(it);
                    }
                }
                break;
            }
        }
    }

    // The serial that the database gave the record just added: the list's last entry of it.
    int32_t SerialOf(const Record& record) {
        int32_t count = 0;
        ZTD_GetDataNumber(handle_, &count);
        // Searches from the end, where a fresh record is expected. If the count could not be read
        // it stays 0, the loop is skipped and the failure below is recorded.
        for (int32_t index = count - 1; index >= 0; --index) {
            int32_t serial = 0;
            int32_t finger = -1;
            char user[ZTD_USER_ID_BUFFER_SIZE] = "";
            // The null arguments leave out the templates, their sizes and the memo, since user and
            // finger are enough to identify the record.
            if (ZTD_GetDataByIndex(handle_, index, &serial, user, &finger, nullptr, nullptr,
                                   nullptr, nullptr, nullptr) == ZTD_STATUS_OK &&
                record.userID == user && record.fingerIndex == finger) {
                return serial;
            }
        }
        result_.failures.push_back(
            "writer " + std::to_string(setup_.writer) +
            ": the record just added is not in its list: " + Describe(record));
        return 0;
    }

    // Held by reference, so the setup must outlive this object; the handle is likewise borrowed,
    // and RunWriter closes it.
    const WriterSetup& setup_;
    ZTD_HANDLE handle_;
    // What the successful changes have left so far. Its fixed order makes the entry chosen by
    // ChangeOne repeatable.
    std::map<Key, Record> live_;
    unsigned next_ = 1;
    WriterResult result_;
};

}  // namespace

// Compares the full template bytes and the serial, so a record that was stored under another
// number or with altered content counts as different.
bool operator==(const Record& a, const Record& b) {
    return a.serial == b.serial && a.userID == b.userID && a.fingerIndex == b.fingerIndex &&
           a.template1 == b.template1 && a.template2 == b.template2 && a.memo == b.memo;
}

// Gives, for example, #12 w2-2/1 (283+0 bytes, memo "added by 2 in 7"). Templates appear by size
// only, so two records that differ just in template bytes read the same.
std::string Describe(const Record& record) {
    return "#" + std::to_string(record.serial) + " " + record.userID + "/" +
           std::to_string(record.fingerIndex) + " (" + std::to_string(record.template1.size()) +
           "+" + std::to_string(record.template2.size()) + " bytes, memo \"" + record.memo + "\")";
}

std::vector<Record> ListOf(ZTD_HANDLE handle, std::vector<std::string>* failures) {
    std::vector<Record> list;
    int32_t count = -1;
    if (ZTD_GetDataNumber(handle, &count) != ZTD_STATUS_OK) {
        failures->push_back("ZTD_GetDataNumber failed");
        return list;
    }
    for (int32_t index = 0; index < count; ++index) {
        Record record;
        char user[ZTD_USER_ID_BUFFER_SIZE] = "";
        char memo[ZTD_MEMO_BUFFER_SIZE] = "";
        unsigned char template1[ZTD_TEMPLATE_BUFFER_SIZE];
        unsigned char template2[ZTD_TEMPLATE_BUFFER_SIZE];
        uint32_t size1 = 0;
        uint32_t size2 = 0;
        const int32_t status =
            ZTD_GetDataByIndex(handle, index, &record.serial, user, &record.fingerIndex, template1,
                               &size1, template2, &size2, memo);
        if (status != ZTD_STATUS_OK) {
            failures->push_back("ZTD_GetDataByIndex(" + std::to_string(index) + ") gave " +
                                std::to_string(status));
            // An unreadable entry is reported and left out; the remaining ones are still read, so
            // one failure does not hide the rest.
            continue;
        }
        record.userID = user;
        // The size is passed explicitly because template bytes may include zeros, at which a plain
        // C string would end.
        record.template1.assign(reinterpret_cast<const char*>(template1), size1);
        record.template2.assign(reinterpret_cast<const char*>(template2), size2);
        record.memo = memo;
        list.push_back(std::move(record));
    }
    return list;
}

WriterResult RunWriter(const WriterSetup& setup) {
    WriterResult result;
    ZTD_HANDLE handle = nullptr;
    const int32_t status = WithOpenCloseLock(
        setup, [&] { return ZTD_Open(setup.connectionString.c_str(), nullptr, nullptr, &handle); });
    if (status != ZTD_STATUS_OK) {
        char text[1024] = "";
        // A failed open may still have produced a handle; its failure text has to be read before
        // the handle is closed.
        if (handle != nullptr) {
            ZTD_GetLastFailure(handle, nullptr, text, sizeof text);
            WithOpenCloseLock(setup, [&] { return ZTD_Close(handle); });
        }
        result.failures.push_back("writer " + std::to_string(setup.writer) + ": ZTD_Open gave " +
                                  std::to_string(status) + ": " + text);
        if (setup.opened) {
            setup.opened();  // the others must not wait for it
        }
        return result;
    }
    // Called after the open-close lock is released. On threads this callback blocks until every
    // writer has opened, so holding the lock here would keep the others from opening and stall
    // them all.
    if (setup.opened) {
        setup.opened();
    }
    Writer writer(setup, handle);
    writer.Run();
    result = writer.Finish();
    const int32_t closed = WithOpenCloseLock(setup, [&] { return ZTD_Close(handle); });
    if (closed != ZTD_STATUS_OK) {
        result.failures.push_back("writer " + std::to_string(setup.writer) + ": ZTD_Close gave " +
                                  std::to_string(closed));
    }
    return result;
}

// Writes one line per item, with the counts first. Free text and bytes pass through Hex, so each
// field stays a single word and an empty memo still takes its place.
std::string Serialize(const WriterResult& result) {
    std::ostringstream out;
    out << "counts " << result.calls << ' ' << result.failedCalls << ' ' << result.longestWaitMicros
        << '\n';
    for (const std::string& failure : result.failures) {
        out << "failure " << Hex(failure) << '\n';
    }
    for (const Record& record : result.acknowledged) {
        out << "record " << record.serial << ' ' << Hex(record.userID) << ' ' << record.fingerIndex
            << ' ' << Hex(record.template1) << ' ' << Hex(record.template2) << ' '
            << Hex(record.memo) << '\n';
    }
    return out.str();
}

// Reads the fields in the order Serialize writes them; the two must change together. Empty text
// gives a default result with zero calls, which the test's call count then exposes.
WriterResult Deserialize(const std::string& text) {
    WriterResult result;
    std::istringstream in(text);
    std::string kind;
    while (in >> kind) {
        if (kind == "counts") {
            in >> result.calls >> result.failedCalls >> result.longestWaitMicros;
        } else if (kind == "failure") {
            std::string hex;
            in >> hex;
            result.failures.push_back(Unhex(hex));
        } else if (kind == "record") {
            Record record;
            std::string user, template1, template2, memo;
            in >> record.serial >> user >> record.fingerIndex >> template1 >> template2 >> memo;
            record.userID = Unhex(user);
            record.template1 = Unhex(template1);
            record.template2 = Unhex(template2);
            record.memo = Unhex(memo);
            result.acknowledged.push_back(std::move(record));
        } else {
            // The number of fields after an unknown word is not known, so reading stops here and
            // keeps what was parsed before it.
            result.failures.push_back("unreadable result from a writer: " + kind);
            break;
        }
    }
    return result;
}

}  // namespace contention
