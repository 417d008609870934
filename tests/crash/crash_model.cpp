/*
 * Works out what the table must hold after a run of calls and judges a found table by it.
 * Replay::Take pairs each kAbout with the kDone of the same sequence, predicts the status with
 * StatusFor and changes its table only when prediction and answer agree on success. Compare sets
 * the found table against that result and, if they differ, tries again with the one unanswered
 * call applied to a copy. StatusFor has to come before Apply, which relies on the row being there.
 */
#include "crash_model.h"

#include <utility>

namespace crash {

namespace {

bool IsChange(Op op) {
    return op != Op::kOpen && op != Op::kClose;
}

std::string Target(const Message& about) {
    if (about.op == Op::kUpdateBySerial || about.op == Op::kRemoveBySerial) {
        return "serial " + std::to_string(about.serial);
    }
    return std::string(about.userID) + "/" + std::to_string(about.fingerIndex);
}

// A call by serial looks up the key; the others, adds included, scan for the user ID and finger,
// because the map is not ordered by them. The first match is taken, so a pair is expected at most
// once.
Table::iterator Find(Table& table, const Message& about) {
    if (about.op == Op::kUpdateBySerial || about.op == Op::kRemoveBySerial) {
        return table.find(about.serial);
    }
    const Row wanted = RowOf(about);
    for (auto it = table.begin(); it != table.end(); ++it) {
        if (it->second.userID == wanted.userID && it->second.fingerIndex == wanted.fingerIndex) {
            return it;
        }
    }
    return table.end();
}

// The status that the call of `about` gives on `table`.
std::int32_t StatusFor(Table& table, const Message& about) {
    const bool found = Find(table, about) != table.end();
    switch (about.op) {
        case Op::kAdd:
            // An add needs the pair to be free, where updates and removals need it to exist.
            return found ? ZTD_STATUS_SAME_FINGER_EXISTS : ZTD_STATUS_OK;
        case Op::kUpdateBySerial:
        case Op::kUpdateByUserInfo:
        case Op::kRemoveBySerial:
        case Op::kRemoveByUserInfo:
            return found ? ZTD_STATUS_OK : ZTD_STATUS_ERROR;
        case Op::kOpen:
        case Op::kClose:
            break;
    }
    return ZTD_STATUS_OK;
}

// Makes the change of `about`, which StatusFor lets succeed, to `table` (a new record gets
// `newSerial`). `row` receives the added or updated row, or the removed one.
void Apply(Table& table, const Message& about, std::int64_t newSerial, Row* row) {
    const Row inputs = RowOf(about);
    // Updates and removals dereference this without a check, so a call that StatusFor refuses must
    // not get here. An add does not use it.
    const auto found = Find(table, about);
    switch (about.op) {
        case Op::kAdd: {
            Row added = inputs;
            // The serial comes from the answer, or from Compare's guess, not from the inputs.
            added.serial = newSerial;
            *row = added;
            table[newSerial] = added;
            return;
        }
        case Op::kUpdateBySerial:
        case Op::kUpdateByUserInfo: {
            Row& updated = found->second;
            // No template and no memo keep what is stored; an empty memo empties it.
            if (!inputs.template1.empty()) {
                updated.template1 = inputs.template1;
            }
            if (!inputs.template2.empty()) {
                updated.template2 = inputs.template2;
            }
            if (about.memoGiven != 0) {
                updated.memo = inputs.memo;
            }
            *row = updated;
            return;
        }
        case Op::kRemoveBySerial:
        case Op::kRemoveByUserInfo:
            *row = found->second;
            // The copy into `row` has to come first, as erasing invalidates `found`.
            table.erase(found);
            return;
        case Op::kOpen:
        case Op::kClose:
            return;
    }
}

}  // namespace

Replay::Replay(Table start, std::int64_t highestSerial)
    : table_(std::move(start)), highest_(highestSerial) {
    // The larger of the carried serial and the rows' own wins: 10 carried in with a row 12 present
    // gives 12, so the next add must get at least 13.
    for (const auto& entry : table_) {
        highest_ = std::max(highest_, entry.first);
    }
}

void Replay::Take(const Message& message) {
    if (message.kind == Kind::kAbout) {
        if (pending_) {
            problems_.push_back(std::string("call ") + std::to_string(message.sequence) + " (" +
                                OpName(message.op) + ") began before call " +
                                std::to_string(pending_->sequence) + " ended");
        }
        // Replaces a call still pending, so after an overlap only the newer call can be answered.
        pending_ = message;
        return;
    }
    if (!pending_ || pending_->sequence != message.sequence) {
        problems_.push_back("an answer to call " + std::to_string(message.sequence) +
                            ", which was not in progress");
        // The pending call is dropped as well, so Compare will not try it as the change in flight.
        pending_.reset();
        return;
    }
    const Message about = *pending_;
    pending_.reset();
    const std::string call = std::string(OpName(about.op)) +
                             (IsChange(about.op) ? " of " + Target(about) : std::string()) +
                             " (call " + std::to_string(about.sequence) + ")";
    if (!IsChange(about.op)) {
        if (message.status != ZTD_STATUS_OK) {
            problems_.push_back(call + " returned " + std::to_string(message.status) + ": " +
                                message.memo);
        }
        return;
    }
    const Row answered = RowOf(message);
    // Serials must rise even after removals: if 12 was handed out and its row removed, a second 12
    // is still reported. The replay goes on with the row all the same.
    if (about.op == Op::kAdd && message.status == ZTD_STATUS_OK && answered.serial <= highest_) {
        problems_.push_back(call + " was given serial " + std::to_string(answered.serial) +
                            ", not above " + std::to_string(highest_) + " handed out before");
    }
    // Predicted before Apply runs; after it, a successful add would already look like a finger
    // that exists.
    const std::int32_t status = StatusFor(table_, about);
    if (status != message.status) {
        problems_.push_back(call + " returned " + std::to_string(message.status) +
                            (message.status == ZTD_STATUS_OK
                                 ? std::string()
                                 : std::string(" (") + message.memo + ")") +
                            " where the table calls for " + std::to_string(status));
        // On a disagreement the table stays as it was, whichever side succeeded, and later calls
        // are judged without this change.
        return;
    }
    if (status != ZTD_STATUS_OK) {
        ++refused_;
        return;
    }
    ++acknowledged_;
    Row expected;
    Apply(table_, about, answered.serial, &expected);
    if (about.op == Op::kAdd) {
        // A serial already reported as too low must not bring the mark down.
        highest_ = std::max(highest_, answered.serial);
    }
    const bool removal = about.op == Op::kRemoveBySerial || about.op == Op::kRemoveByUserInfo;
    // The answer to a removal carries the serial but no other field of the row, so only that is
    // compared.
    if (removal ? answered.serial != expected.serial : answered != expected) {
        problems_.push_back(call + " answered " + Describe(answered) + "; its inputs give " +
                            Describe(expected) + " (" + WhatDiffers(answered, expected) + ")");
    }
}

// The counters are added to, not reset, so the caller starts them at zero. A row that differs
// counts as lost, not extra: expected serials 1 and 2 against a changed 1 and a new 3 give two
// lost and one extra.
std::vector<std::string> Differences(const Table& expected, const Table& found, long* lost,
                                     long* extra) {
    std::vector<std::string> lines;
    for (const auto& entry : expected) {
        const auto there = found.find(entry.first);
        if (there == found.end()) {
            lines.push_back("missing: " + Describe(entry.second));
            ++*lost;
        } else if (there->second != entry.second) {
            lines.push_back("differs (" + WhatDiffers(there->second, entry.second) + "): " +
                            Describe(there->second) + " instead of " + Describe(entry.second));
            ++*lost;
        }
    }
    for (const auto& entry : found) {
        if (expected.count(entry.first) == 0) {
            lines.push_back("extra: " + Describe(entry.second));
            ++*extra;
        }
    }
    return lines;
}

Verdict Compare(const Replay& replay, const Table& found) {
    Verdict best;
    best.lost = 0;
    best.differences = Differences(replay.acknowledged(), found, &best.lost, &best.extra);
    if (best.differences.empty()) {
        best.matches = true;
        best.table = found;
        return best;
    }
    const std::optional<Message>& flight = replay.inFlight();
    if (!flight || !IsChange(flight->op)) {
        return best;
    }
    // The change in flight may have reached the file. A new record's serial is the file's to
    // choose: the one row the acknowledgements do not explain, above every earlier serial.
    std::int64_t newSerial = replay.highestSerial() + 1;
    // Serials ascend, so this takes the lowest candidate and further ones remain as extra rows.
    // With 12 the highest so far and a found 15, the guess is 15; with no candidate it stays 13,
    // and an add in flight then shows as missing.
    for (const auto& entry : found) {
        if (replay.acknowledged().count(entry.first) == 0 && entry.first > replay.highestSerial()) {
            newSerial = entry.first;
            break;
        }
    }
    Table applied = replay.acknowledged();
    // A call that the table would refuse changes nothing, so the first comparison stands.
    if (StatusFor(applied, *flight) != ZTD_STATUS_OK) {
        return best;
    }
    Row row;
    Apply(applied, *flight, newSerial, &row);
    Verdict withFlight;
    withFlight.inFlightApplied = true;
    withFlight.differences = Differences(applied, found, &withFlight.lost, &withFlight.extra);
    if (withFlight.differences.empty()) {
        withFlight.matches = true;
        withFlight.table = found;
        return withFlight;
    }
    // Neither table matches, so the shorter list of differences is reported; a tie goes to the one
    // without the change in flight.
    return withFlight.differences.size() < best.differences.size() ? withFlight : best;
}

}  // namespace crash
