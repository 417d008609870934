/*
 * Creates a new SQLite database and takes a Store through enrolling, a refused duplicate, an
 * update, a removal and the final lists, printing each step under a heading. The steps build on
 * each other: alice's finger 1, bob's finger 2 and carol's finger 4 must be enrolled before the
 * later steps use them. Require stops the walk at the first status that is not OK, except for the
 * duplicate, where OK is the failure.
 */
#include "demo.h"

#include <cstdint>
#include <iostream>
#include <vector>

#include "commands.h"
#include "exit_codes.h"
#include "schema.h"
#include "store.h"

namespace ztdb {

namespace {

// Stand-in template bytes: a fixed xorshift sequence per user, finger and template, so that
// every run shows the same sizes and bytes.
std::vector<std::uint8_t> DemoTemplate(const std::string& user, std::int32_t finger, int which) {
    std::uint32_t state = 2166136261u;
    // Unsigned 32-bit arithmetic wraps the same way everywhere, and the cast to unsigned char
    // keeps bytes above 127 from depending on whether char is signed. Both are needed for a
    // repeatable seed.
    for (char c : user) {
        state = (state ^ static_cast<unsigned char>(c)) * 16777619u;
    }
    state ^= static_cast<std::uint32_t>(finger) * 2654435761u + static_cast<std::uint32_t>(which);
    // Zero must not be the starting state: shifting and xoring 0 gives 0 again, so each template
    // byte would be 0.
    if (state == 0) {
        state = 1;
    }
    auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    };
    // The remainder is 0 to 200, so a template has 400 to 600 bytes. This first draw sets the
    // length; the following ones fill the bytes, each from the top 8 bits of the state.
    std::vector<std::uint8_t> bytes(400 + next() % 201);
    for (std::uint8_t& byte : bytes) {
        byte = static_cast<std::uint8_t>(next() >> 24);
    }
    return bytes;
}

struct Enrollment {
    const char* user;
    std::int32_t finger;
    bool twoTemplates;
    const char* memo;
};

void Heading(const std::string& text) {
    std::cout << "\n== " << text << '\n';
}

// Passes no key, so the message is the status text alone.
void Require(std::int32_t status) {
    if (status != ZTD_STATUS_OK) {
        throw StatusFailure(status, nullptr);
    }
}

}  // namespace

int RunDemo(const std::string& path, bool force) {
    Heading("Creating " + path);
    CreateDatabase(path, force);
    std::cout << "new SQLite database with the empty Fingerprints table\n";

    DatabaseOptions options;
    options.dbPath = path;
    options.hasDb = true;
    Store store = Store::Open(options);
    std::cout << "opened: " << store.RecordCount() << " records\n";

    Heading("Enrolling");
    const Enrollment enrollments[] = {
        {"alice", 0, false, "right thumb"}, {"alice", 1, true, "right index"},
        {"alice", 6, false, "left index"},  {"bob", 1, true, "right index"},
        {"bob", 2, false, "right middle"},  {"carol", 3, false, "right ring"},
        {"carol", 4, true, "right little"},
    };
    for (const Enrollment& enrollment : enrollments) {
        Record record;
        record.user = enrollment.user;
        record.finger = enrollment.finger;
        record.template1 = DemoTemplate(record.user, record.finger, 1);
        if (enrollment.twoTemplates) {
            record.template2 = DemoTemplate(record.user, record.finger, 2);
        }
        record.memo = enrollment.memo;
        Require(store.Add(record));
        Record stored;
        // Read back because Add returns only a status, and the line below shows the serial the
        // store holds.
        Require(store.GetByUserInfo(record.user, record.finger, stored));
        std::cout << "enrolled " << record.user << " finger " << record.finger << " as serial "
                  << stored.serial << ": " << record.template1.size() << " bytes";
        if (!record.template2.empty()) {
            std::cout << " + " << record.template2.size() << " bytes";
        }
        std::cout << '\n';
    }

    Heading("Enrolling alice finger 1 again");
    Record duplicate;
    duplicate.user = "alice";
    duplicate.finger = 1;
    duplicate.template1 = DemoTemplate("alice", 1, 3);
    // Not wrapped in Require, since a refusal is the expected result here. Any status but OK
    // counts as one, and OK ends the demo with a Failure.
    const std::int32_t duplicateStatus = store.Add(duplicate);
    if (duplicateStatus == ZTD_STATUS_OK) {
        throw Failure(kExitStatus, "the library accepted a second record for alice finger 1");
    }
    std::cout << "refused by the library: " << StatusText(duplicateStatus) << '\n';

    Heading("Updating bob finger 2: new first template and memo");
    // Enrollment used 1 and 2 as the last argument and the duplicate used 3, so 4 seeds a
    // different sequence for the new template.
    TemplateChange newTemplate{false, DemoTemplate("bob", 2, 4)};
    Require(store.UpdateByUserInfo("bob", 2, newTemplate, TemplateChange{},
                                   MemoChange{false, "re-enrolled"}));
    Record updated;
    Require(store.GetByUserInfo("bob", 2, updated));
    std::cout << "serial " << updated.serial << " now has " << updated.template1.size()
              << " bytes of template 1 and memo '" << updated.memo << "'\n";

    Heading("Removing carol finger 4");
    // The serial is looked up first, while the record still exists, because the removal goes by
    // serial and the demo assumes no particular number.
    Record removed;
    Require(store.GetByUserInfo("carol", 4, removed));
    Require(store.RemoveBySerial(removed.serial));
    std::cout << "removed serial " << removed.serial << '\n';

    Heading("Records");
    // Read after all the changes: seven records were enrolled and one removed, so carol's finger 4
    // no longer appears.
    PrintRecordTable(store.AllRecords());

    Heading("Template list");
    PrintTemplateTable(store.Templates());
    std::cout << store.RecordCount() << " records, " << store.TemplateCount() << " templates\n";

    store.Close();
    Heading("Closed");
    std::cout << "the database stays at " << path << "; look at it with: ztdb list --db " << path
              << '\n';
    return kExitOk;
}

}  // namespace ztdb
