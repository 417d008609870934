// The data-access objects over real SQLite files.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "platform/ado/ado.h"
#include "platform/ado/binding.h"
#include "platform/ado/hresults.h"
#include "platform/ado/provider.h"
#include "platform/com/com_error.h"
#include "platform/com/text_conversion.h"
#include "support/temp_dir.h"

namespace {

using namespace ztd::ado;

// Exercises the provider's connection, recordset, field and row-binding objects against a real
// SQLite file and checks the results through a second, plain SQLite connection. The fixture
// creates the table on the raw connection, then a test opens the provider's connection and usually
// a recordset bound to one shared row object. From then on, moves, finds and adds refill that row,
// so tests read its members instead of asking for fields. Failures are checked by HRESULT and by
// the thread's error information. A test must open the connection or table before using those
// pointers, which start null.
constexpr const char* kSchema =
    "CREATE TABLE Fingerprints (Serial INTEGER PRIMARY KEY AUTOINCREMENT, UserID TEXT NOT NULL,"
    " FingerIndex INTEGER NOT NULL, Template1 BLOB, Template2 BLOB, Memo TEXT,"
    " UNIQUE (UserID, FingerIndex));";

// A bound row of the fingerprint table's shape.
class TestRow : public CADORecordBinding {
public:
    // The table gives offsets into this object, so the row has to stay at the same address while a
    // recordset is bound to it.
    const ADO_BINDING_ENTRY* GetADOBindingEntries() override { return kEntries; }

    std::int32_t serial = 0;
    // The statuses start at 99, a value no test expects, so a status that the provider failed to
    // write cannot pass for adFldOK.
    ULONG serialStatus = 99;
    // 50 characters and the terminating NUL; the binding entry repeats the 51, so change both
    // together.
    char userID[51] = {};
    ULONG userIDStatus = 99;
    ULONG userIDLength = 0;
    std::int32_t fingerIndex = 0;
    ULONG fingerIndexStatus = 99;
    unsigned char template1[1024] = {};
    ULONG template1Status = 99;
    ULONG template1Length = 0;
    unsigned char template2[1024] = {};
    ULONG template2Status = 99;
    ULONG template2Length = 0;
    char memo[101] = {};
    ULONG memoStatus = 99;
    ULONG memoLength = 0;

    // Fills the row as input for AddNew or Update. Lengths are set as well as bytes, because
    // templates may hold zero bytes and have no terminator. Each template must fit its 1024-byte
    // buffer, while the two texts are cut to fit by snprintf. The serial's value is left alone, so
    // a test can put a decoy there.
    void Set(const char* user, std::int32_t finger, const std::string& t1, const std::string& t2,
             const char* text) {
        std::snprintf(userID, sizeof userID, "%s", user);
        userIDLength = static_cast<ULONG>(std::strlen(userID));
        fingerIndex = finger;
        std::memcpy(template1, t1.data(), t1.size());
        template1Length = static_cast<ULONG>(t1.size());
        std::memcpy(template2, t2.data(), t2.size());
        template2Length = static_cast<ULONG>(t2.size());
        std::snprintf(memo, sizeof memo, "%s", text);
        memoLength = static_cast<ULONG>(std::strlen(memo));
        // Marks every column as present, so an empty template goes in as a value of length 0 and
        // not as NULL.
        serialStatus = userIDStatus = fingerIndexStatus = template1Status = template2Status =
            memoStatus = adFldOK;
    }

private:
    // One entry per column, numbered from 1 in the column order of kSchema, and ended by the entry
    // numbered 0. The last member of an entry says whether the column may be written: FALSE for
    // the serial, TRUE for the rest. Integers have no length member, hence their 0 in that place.
    static const ADO_BINDING_ENTRY kEntries[];
};

// Binding tables take member offsets in a class with a vtable, as the binding model does.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
const ADO_BINDING_ENTRY TestRow::kEntries[] = {
    {1, adInteger, 0, 0, 0, offsetof(TestRow, serial), offsetof(TestRow, serialStatus), 0, 0,
     FALSE},
    {2, adChar, 0, 0, 51, offsetof(TestRow, userID), offsetof(TestRow, userIDStatus),
     offsetof(TestRow, userIDLength), 0, TRUE},
    {3, adInteger, 0, 0, 0, offsetof(TestRow, fingerIndex), offsetof(TestRow, fingerIndexStatus), 0,
     0, TRUE},
    {4, adBinary, 0, 0, 1024, offsetof(TestRow, template1), offsetof(TestRow, template1Status),
     offsetof(TestRow, template1Length), 0, TRUE},
    {5, adBinary, 0, 0, 1024, offsetof(TestRow, template2), offsetof(TestRow, template2Status),
     offsetof(TestRow, template2Length), 0, TRUE},
    {6, adChar, 0, 0, 101, offsetof(TestRow, memo), offsetof(TestRow, memoStatus),
     offsetof(TestRow, memoLength), 0, TRUE},
    {0, adEmpty, 0, 0, 0, 0, 0, 0, 0, FALSE},
};
#pragma GCC diagnostic pop

// Owns one BSTR for the length of a call.
class Text {
public:
    // The length comes from the converted string, so SysAllocStringLen does not have to look for a
    // terminator.
    explicit Text(const std::string& narrow) {
        const OleString wide = WideFromNarrow(narrow.c_str());
        bstr_ = SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
    }
    ~Text() { SysFreeString(bstr_); }
    // A copy would hold the same BSTR and free it a second time.
    Text(const Text&) = delete;
    Text& operator=(const Text&) = delete;
    // Lends the BSTR without giving it up. A temporary Text passed as an argument lives until the
    // full expression ends, which covers the call; anything that keeps the pointer longer needs a
    // named Text.
    operator BSTR() const { return bstr_; }

private:
    BSTR bstr_;
};

// Takes over the BSTR and frees it, so the caller must not use it again. Null gives "<null>",
// which keeps a missing text apart from an empty one; SysFreeString accepts null.
std::string TakeText(BSTR text) {
    std::string narrow = text != nullptr ? NarrowFromWide(text) : "<null>";
    SysFreeString(text);
    return narrow;
}

// What the thread's error information says about the last failure.
struct Reported {
    std::string source;
    std::string description;
};

// By COM's rules, fetching the error information also clears it for the thread, so a test that
// needs both source and description calls this once and keeps the result. The placeholder texts
// remain when there was nothing to fetch, which makes a later comparison fail readably.
Reported TakeErrorInfo() {
    IErrorInfo* info = nullptr;
    Reported reported{"<no error info>", "<no error info>"};
    if (GetErrorInfo(0, &info) == S_OK) {
        BSTR text = nullptr;
        info->GetSource(&text);
        reported.source = TakeText(text);
        // The variable can be used again because TakeText has already freed the source text.
        info->GetDescription(&text);
        reported.description = TakeText(text);
        info->Release();
    }
    return reported;
}

// Creates an object the way a COM client does: ask for IUnknown, run it, then query for the wanted
// interface. The checks are EXPECT because ASSERT cannot be used in a function that returns a
// value. The caller owns the one reference returned.
template <typename Interface>
Interface* Create(REFCLSID clsid, REFIID iid) {
    IUnknown* unknown = nullptr;
    EXPECT_EQ(ztd::ado::CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_IUnknown,
                                         reinterpret_cast<void**>(&unknown)),
              S_OK);
    EXPECT_EQ(ztd::ado::OleRun(unknown), S_OK);
    Interface* object = nullptr;
    EXPECT_EQ(unknown->QueryInterface(iid, reinterpret_cast<void**>(&object)), S_OK);
    // Drops only the first reference; the one that QueryInterface added keeps the object alive.
    unknown->Release();
    return object;
}

// The Text that lends the BSTR must outlive the variant.
VARIANT BstrVariant(BSTR text) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = text;  // borrowed: never cleared
    return v;
}

// COM's way of passing an omitted optional argument. The Find calls give it as the start position,
// so the search begins at the current row.
VARIANT MissingVariant() {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_ERROR;
    v.scode = DISP_E_PARAMNOTFOUND;
    return v;
}

class AdoTest : public testing::Test {
protected:
    void SetUp() override {
        path_ = dir_.File("fingerprints.db");
        // Opening it here also creates the file, which the provider will not do for a missing one.
        ASSERT_EQ(sqlite3_open(path_.c_str(), &raw_), SQLITE_OK);
        Raw(kSchema);
    }

    void TearDown() override {
        if (recordset_ != nullptr) {
            recordset_->Release();
        }
        if (binding_ != nullptr) {
            binding_->Release();
        }
        if (keyed_ != nullptr) {
            keyed_->Release();
        }
        if (connection_ != nullptr) {
            connection_->Release();
        }
        sqlite3_close(raw_);
    }

    // Runs SQL on a separate connection of the test's own.
    void Raw(const std::string& sql) {
        char* message = nullptr;
        // A failed ASSERT leaves only this helper; the calling test goes on with the failure
        // recorded.
        ASSERT_EQ(sqlite3_exec(raw_, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK)
            << (message != nullptr ? message : "");
    }

    std::int64_t RawCount(const std::string& where = "1") {
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(raw_, ("SELECT COUNT(*) FROM Fingerprints WHERE " + where).c_str(), -1,
                           &statement, nullptr);
        sqlite3_step(statement);
        const std::int64_t count = sqlite3_column_int64(statement, 0);
        sqlite3_finalize(statement);
        return count;
    }

    // Adds rows user0, user1 and so on in one transaction, which spares a commit per row. On a
    // fresh table the serials run from 1, so i = 12 gives serial 13, user12 and finger 2.
    // Template2 is an empty blob, not NULL.
    void InsertRaw(int rows) {
        Raw("BEGIN");
        for (int i = 0; i < rows; ++i) {
            Raw("INSERT INTO Fingerprints (UserID, FingerIndex, Template1, Template2, Memo) "
                "VALUES ('user" +
                std::to_string(i) + "', " + std::to_string(i % 10) + ", x'0102', x'', 'memo')");
        }
        Raw("COMMIT");
    }

    // Stores the object before opening it, so that after a failed open a test can still call it
    // and TearDown can release it. Call it once per test, as a second call would overwrite the
    // pointer.
    HRESULT OpenConnection(const std::string& text) {
        connection_ = Create<_Connection>(CLSID_Connection, IID__Connection);
        return connection_->Open(Text(text), nullptr, nullptr, adConnectUnspecified);
    }

    void OpenTable(CursorTypeEnum cursor) {
        ASSERT_EQ(OpenConnection("Data Source=" + path_), S_OK);
        recordset_ = Create<_Recordset>(CLSID_Recordset, IID__Recordset);
        ASSERT_EQ(recordset_->put_CursorLocation(adUseServer), S_OK);
        Text table("Fingerprints");
        VARIANT active;
        VariantInit(&active);
        active.vt = VT_DISPATCH;
        active.pdispVal = connection_;
        ASSERT_EQ(recordset_->Open(BstrVariant(table), active, cursor, adLockOptimistic,
                                   adCmdTableDirect),
                  S_OK)
            << TakeErrorInfo().description;
        ASSERT_EQ(
            recordset_->QueryInterface(IID_IADORecordBinding, reinterpret_cast<void**>(&binding_)),
            S_OK);
        ASSERT_EQ(binding_->BindToRecordset(&row_), S_OK);
        ASSERT_EQ(recordset_->QueryInterface(IID_IKeyedChanges, reinterpret_cast<void**>(&keyed_)),
                  S_OK);
    }

    // Find reports a missing row this way and not by its return value, so a search is checked with
    // FindSerial and then AtEnd.
    bool AtEnd() {
        VARIANT_BOOL eof = VARIANT_FALSE;
        EXPECT_EQ(recordset_->get_EOF(&eof), S_OK);
        return eof != VARIANT_FALSE;
    }

    // S_OK means only that the search ran. It goes forward from the current row, so a test that
    // wants the whole table calls MoveFirst before it.
    HRESULT FindSerial(std::int64_t serial) {
        Text criterion("Serial=" + std::to_string(serial));
        return recordset_->Find(criterion, 0, adSearchForward, MissingVariant());
    }

    // The current row's value of column `name` as text ("<null>" for NULL), read through
    // Fields as any reader of the row would.
    std::string CurrentValue(const char* name) {
        Fields* fields = nullptr;
        EXPECT_EQ(recordset_->get_Fields(&fields), S_OK);
        if (fields == nullptr) {
            return "<no fields>";
        }
        Text column(name);
        Field* field = nullptr;
        EXPECT_EQ(fields->get_Item(BstrVariant(column), &field), S_OK);
        fields->Release();
        if (field == nullptr) {
            return "<no field>";
        }
        VARIANT value;
        VariantInit(&value);
        const HRESULT hr = field->get_Value(&value);
        field->Release();
        if (hr != S_OK) {
            return "<no current row>";
        }
        std::string text = "<null>";
        if (value.vt == VT_I8) {
            text = std::to_string(value.llVal);
        } else if (value.vt == VT_BSTR) {
            text = NarrowFromWide(value.bstrVal);
        }
        VariantClear(&value);
        return text;
    }

    // Serials of the members from the first on, as a walk of the recordset meets them.
    std::vector<std::int32_t> Walk() {
        std::vector<std::int32_t> serials;
        EXPECT_EQ(recordset_->MoveFirst(), S_OK);
        while (!AtEnd()) {
            serials.push_back(row_.serial);
            EXPECT_EQ(recordset_->MoveNext(), S_OK);
        }
        return serials;
    }

    TempDir dir_;
    std::string path_;
    sqlite3* raw_ = nullptr;
    _Connection* connection_ = nullptr;
    _Recordset* recordset_ = nullptr;
    IADORecordBinding* binding_ = nullptr;
    IKeyedChanges* keyed_ = nullptr;
    // The recordset writes into this object; as a member it is destroyed only after TearDown has
    // released the recordset.
    TestRow row_;
};

TEST_F(AdoTest, CountQueryGivesSixtyFourBitCount) {
    InsertRaw(3);
    ASSERT_EQ(OpenConnection("Data Source=" + path_), S_OK);
    _Recordset* result = nullptr;
    ASSERT_EQ(connection_->Execute(Text("SELECT COUNT(*) AS RS FROM Fingerprints"), nullptr,
                                   adCmdText, &result),
              S_OK);
    ASSERT_NE(result, nullptr);
    Fields* fields = nullptr;
    ASSERT_EQ(result->get_Fields(&fields), S_OK);
    Text name("rs");  // names match in any case
    VARIANT index = BstrVariant(name);
    Field* field = nullptr;
    ASSERT_EQ(fields->get_Item(index, &field), S_OK);
    VARIANT value;
    VariantInit(&value);
    ASSERT_EQ(field->get_Value(&value), S_OK);
    EXPECT_EQ(value.vt, VT_I8);
    EXPECT_EQ(value.llVal, 3);
    BSTR fieldName = nullptr;
    ASSERT_EQ(field->get_Name(&fieldName), S_OK);
    EXPECT_EQ(TakeText(fieldName), "RS");

    Text missing("Nope");
    Field* none = nullptr;
    EXPECT_EQ(fields->get_Item(BstrVariant(missing), &none), kItemNotFound);
    EXPECT_EQ(none, nullptr);
    field->Release();
    fields->Release();
    result->Release();
}

TEST_F(AdoTest, ExecuteWithoutRecordsHandsOutNone) {
    InsertRaw(4);
    ASSERT_EQ(OpenConnection("Data Source=" + path_), S_OK);
    // Starts as a non-null junk pointer, so the null check below proves that Execute itself
    // cleared it.
    _Recordset* result = reinterpret_cast<_Recordset*>(&result);
    ASSERT_EQ(connection_->Execute(Text("DELETE FROM Fingerprints"), nullptr,
                                   adCmdText | adExecuteNoRecords, &result),
              S_OK);
    EXPECT_EQ(result, nullptr);
    EXPECT_EQ(RawCount(), 0);
}

TEST_F(AdoTest, ForwardOnlyPassReadsEveryRowWithStatuses) {
    const std::string longUser(60, 'u');
    // The serials have gaps, so they must come from the column and not from counting rows. Between
    // them the rows cover NULL, empty, ordinary and overlong values.
    Raw("INSERT INTO Fingerprints VALUES (7, 'alice', 1, x'A1A2A3', NULL, NULL);"
        "INSERT INTO Fingerprints VALUES (9, '" +
        longUser +
        "', 2, x'B1', x'B2B2', 'second');"
        "INSERT INTO Fingerprints VALUES (12, 'carol', 3, NULL, x'', '');");
    OpenTable(adOpenForwardOnly);

    // Each move overwrites row_, so the values are copied out before the next MoveNext.
    struct Seen {
        std::int32_t serial;
        std::string user;
        ULONG userStatus;
        ULONG userLength;
        ULONG template1Status;
        ULONG template1Length;
        ULONG template2Status;
        ULONG memoStatus;
        std::string memo;
    };
    std::vector<Seen> seen;
    while (!AtEnd()) {
        seen.push_back({row_.serial, row_.userID, row_.userIDStatus, row_.userIDLength,
                        row_.template1Status, row_.template1Length, row_.template2Status,
                        row_.memoStatus, row_.memo});
        ASSERT_EQ(recordset_->MoveNext(), S_OK);
    }
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].serial, 7);
    EXPECT_EQ(seen[0].user, "alice");
    EXPECT_EQ(seen[0].template1Length, 3u);
    EXPECT_EQ(seen[0].template2Status, adFldNull);
    EXPECT_EQ(seen[0].memoStatus, adFldNull);
    EXPECT_EQ(seen[0].memo, "");
    // Too long for 51 bytes: cut to 50 with its NUL, flagged.
    EXPECT_EQ(seen[1].userStatus, adFldTruncated);
    EXPECT_EQ(seen[1].user, longUser.substr(0, 50));
    EXPECT_EQ(seen[1].userLength, 50u);
    EXPECT_EQ(seen[1].memo, "second");
    EXPECT_EQ(seen[2].template1Status, adFldNull);
    EXPECT_EQ(seen[2].template2Status, adFldOK);  // an empty value is not NULL
    EXPECT_EQ(seen[2].memoStatus, adFldOK);

    EXPECT_EQ(recordset_->MoveNext(), kNoCurrentRecord);  // past the end
    // A forward-only cursor cannot go back, not even to the first row.
    EXPECT_EQ(recordset_->MoveFirst(), kFeatureNotAvailable);
}

// A forward-only pass shows each row where the engine holds it, whole (nothing cut to a
// field's size), and only while it is the current row.
TEST_F(AdoTest, ForwardOnlyPassShowsTheRowAsTheEngineHoldsIt) {
    Raw("INSERT INTO Fingerprints VALUES (7, 'alice', 1, zeroblob(1500), NULL, 'm');"
        "INSERT INTO Fingerprints VALUES (9, 'bob', 2, x'B1', x'B2B2', NULL);");
    OpenTable(adOpenForwardOnly);
    IRowViews* views = nullptr;
    ASSERT_EQ(recordset_->QueryInterface(IID_IRowViews, reinterpret_cast<void**>(&views)), S_OK);
    struct Seen {
        std::int64_t serial;
        std::string user;
        std::size_t template1Size;
        Value::Kind template2;
        Value::Kind memo;
    };
    std::vector<Seen> seen;
    while (!AtEnd()) {
        RowView row;
        ASSERT_EQ(views->CurrentView(&row), S_OK);
        ASSERT_EQ(row.size, 6u);
        seen.push_back({row.at(0).integer, std::string(row.at(1).data, row.at(1).size),
                        row.at(3).size, row.at(4).kind, row.at(5).kind});
        ASSERT_EQ(recordset_->MoveNext(), S_OK);
    }
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].serial, 7);
    EXPECT_EQ(seen[0].user, "alice");
    EXPECT_EQ(seen[0].template1Size, 1500u);  // the bound row holds 1024 of it
    EXPECT_EQ(seen[0].template2, Value::Kind::Null);
    EXPECT_EQ(seen[1].serial, 9);
    EXPECT_EQ(seen[1].memo, Value::Kind::Null);

    RowView row;
    EXPECT_EQ(views->CurrentView(&row), kNoCurrentRecord);  // past the end
    EXPECT_EQ(views->CurrentView(nullptr), E_POINTER);
    views->Release();
}

TEST_F(AdoTest, KeysetRecordsetShowsNoEngineRow) {
    InsertRaw(1);
    OpenTable(adOpenKeyset);
    IRowViews* views = nullptr;
    ASSERT_EQ(recordset_->QueryInterface(IID_IRowViews, reinterpret_cast<void**>(&views)), S_OK);
    RowView row;
    EXPECT_EQ(views->CurrentView(&row), kFeatureNotAvailable);
    EXPECT_EQ(TakeErrorInfo().description,
              "Only a forward-only recordset shows its row as the engine holds it.");
    views->Release();
}

TEST_F(AdoTest, OverlongBinaryIsCutAtItsBuffer) {
    // 1500 bytes against a buffer of 1024: the first 1024 are kept and the status says so.
    Raw("INSERT INTO Fingerprints VALUES (1, 'big', 1, zeroblob(1500), NULL, NULL);");
    OpenTable(adOpenForwardOnly);
    EXPECT_EQ(row_.template1Status, adFldTruncated);
    EXPECT_EQ(row_.template1Length, 1024u);
    EXPECT_EQ(row_.template2Status, adFldNull);  // the neighbour was not overwritten
}

TEST_F(AdoTest, AddNewReadsBackTheSerialAndWritesOnlyModifiableColumns) {
    // Serial 41 is taken beforehand, so AUTOINCREMENT gives the next row 42 and the test can tell
    // a generated serial from the 41 left in the row object.
    Raw("INSERT INTO Fingerprints VALUES (41, 'old', 1, x'01', NULL, '');");
    OpenTable(adOpenKeyset);
    row_.Set("bob", 4, std::string(600, '\x5A'), "", "front desk");
    row_.serial = 41;  // column 1 is never written: the database picks the serial
    ASSERT_EQ(binding_->AddNew(&row_), S_OK) << TakeErrorInfo().description;
    EXPECT_EQ(row_.serial, 42);
    EXPECT_EQ(row_.serialStatus, adFldOK);
    EXPECT_EQ(RawCount("Serial = 42 AND UserID = 'bob' AND length(Template1) = 600 AND "
                       "Template2 = x'' AND Memo = 'front desk'"),
              1);
    // The added row has become the current one, which is why the Update below changes serial 42.
    EXPECT_FALSE(AtEnd());

    // Update writes the current row's columns 2 to 6 only.
    row_.Set("bob", 4, "\x01\x02", "\x03", "moved");
    // Another decoy: had the update written column 1, the row would have moved to serial 999.
    row_.serial = 999;
    ASSERT_EQ(binding_->Update(&row_), S_OK);
    EXPECT_EQ(RawCount("Serial = 42 AND Template1 = x'0102' AND Template2 = x'03' AND "
                       "Memo = 'moved'"),
              1);
    EXPECT_EQ(RawCount("Serial = 999"), 0);
}

TEST_F(AdoTest, FindOnKeysetAfterDeletesAndAdds) {
    InsertRaw(5);  // serials 1 to 5
    OpenTable(adOpenKeyset);
    EXPECT_EQ(row_.serial, 1);

    ASSERT_EQ(FindSerial(3), S_OK);
    ASSERT_FALSE(AtEnd());
    EXPECT_EQ(row_.serial, 3);
    ASSERT_EQ(recordset_->Delete(adAffectCurrent), S_OK);
    EXPECT_EQ(RawCount("Serial = 3"), 0);
    // Deleting leaves no current row until the next move, so a repeated delete touches nothing
    // else.
    EXPECT_EQ(recordset_->Delete(adAffectCurrent), kNoCurrentRecord);  // already gone

    ASSERT_EQ(recordset_->MoveFirst(), S_OK);
    ASSERT_EQ(FindSerial(3), S_OK);
    EXPECT_TRUE(AtEnd());  // deleted members are not found

    row_.Set("new", 1, "\x07", "", "");
    ASSERT_EQ(binding_->AddNew(&row_), S_OK);
    const std::int32_t added = row_.serial;
    // AUTOINCREMENT goes on from the highest serial, 5, and does not fill the gap at 3.
    EXPECT_EQ(added, 6);
    // AddNew made the new row current, so go back to the start to show that Find reaches it from
    // there, as a member of the keyset.
    ASSERT_EQ(recordset_->MoveFirst(), S_OK);
    ASSERT_EQ(FindSerial(added), S_OK);
    ASSERT_FALSE(AtEnd());
    EXPECT_EQ(std::string(row_.userID), "new");

    // Forward from the current row: serial 2 lies behind it now.
    ASSERT_EQ(FindSerial(2), S_OK);
    EXPECT_TRUE(AtEnd());
    ASSERT_EQ(recordset_->MoveFirst(), S_OK);
    ASSERT_EQ(FindSerial(2), S_OK);
    EXPECT_EQ(row_.serial, 2);

    // The walk skips the deleted member.
    ASSERT_EQ(recordset_->MoveFirst(), S_OK);
    std::vector<std::int32_t> serials;
    while (!AtEnd()) {
        serials.push_back(row_.serial);
        ASSERT_EQ(recordset_->MoveNext(), S_OK);
    }
    // Serial 3 was deleted, and 6 joined at the end because this recordset added it.
    EXPECT_EQ(serials, (std::vector<std::int32_t>{1, 2, 4, 5, 6}));
}

// The set of keys is fixed when the table is opened, but the rows behind them are read later.
// Serial 4, added afterwards by the raw connection, is therefore not found, and serial 2, deleted
// there, is passed over.
TEST_F(AdoTest, KeysetIgnoresRowsAddedByOthersAndSkipsRowsTheyDeleted) {
    InsertRaw(3);
    OpenTable(adOpenKeyset);
    Raw("INSERT INTO Fingerprints (UserID, FingerIndex) VALUES ('other', 1);");
    Raw("DELETE FROM Fingerprints WHERE Serial = 2;");
    ASSERT_EQ(FindSerial(4), S_OK);
    EXPECT_TRUE(AtEnd());
    ASSERT_EQ(recordset_->MoveFirst(), S_OK);
    ASSERT_EQ(FindSerial(2), S_OK);
    EXPECT_TRUE(AtEnd());
    ASSERT_EQ(recordset_->MoveFirst(), S_OK);
    ASSERT_EQ(recordset_->MoveNext(), S_OK);
    // One step from serial 1 lands on 3, as 2 is gone.
    EXPECT_EQ(row_.serial, 3);
}

// Find takes one integer column, an equals sign and a whole number, and nothing after it.
// UserID='user0' is refused although such a row exists, and "Serial=1 OR 1=1" and "Serial=1x" are
// refused for their tails. The description must quote the criterion.
TEST_F(AdoTest, FindRefusesOtherCriteria) {
    InsertRaw(1);
    OpenTable(adOpenKeyset);
    for (const char* criterion :
         {"UserID='user0'", "Serial>1", "Serial=", "Nope=1", "Serial=1 OR 1=1", "Serial=1x"}) {
        EXPECT_EQ(recordset_->Find(Text(criterion), 0, adSearchForward, MissingVariant()),
                  kInvalidArgument)
            << criterion;
        EXPECT_NE(TakeErrorInfo().description.find(criterion), std::string::npos);
    }
    // Letter case and surrounding spaces do not matter.
    EXPECT_EQ(recordset_->Find(Text(" serial = 1 "), 0, adSearchForward, MissingVariant()), S_OK);
    EXPECT_FALSE(AtEnd());
}

TEST_F(AdoTest, EmptyTableIsAtEndAndFindsNothing) {
    OpenTable(adOpenKeyset);
    EXPECT_TRUE(AtEnd());
    // Moving to the first row of an empty table succeeds and leaves the recordset at its end.
    EXPECT_EQ(recordset_->MoveFirst(), S_OK);
    EXPECT_EQ(FindSerial(1), S_OK);
    EXPECT_TRUE(AtEnd());
}

// A change by serial writes or deletes the row of that serial whatever the table's key is:
// where Serial is the rowid the change is one statement, elsewhere it finds the rowid first.
// The rows go in as serials 3, 1, 2, so that a table whose rowid is not the serial has
// rowid 1 on serial 3, rowid 2 on serial 1: a change made by rowid would hit the wrong row.
TEST_F(AdoTest, KeyedChangesPickTheRowOfTheSerialWhateverTheTableIsKeyedBy) {
    struct Case {
        const char* name;
        const char* serial;  // the Serial column's definition
    };
    const Case cases[] = {
        {"Serial is the rowid", "Serial INTEGER PRIMARY KEY AUTOINCREMENT"},
        {"a primary key that is not INTEGER", "Serial INT PRIMARY KEY"},
        // Not a name of the rowid, by an old quirk of the engine.
        {"INTEGER PRIMARY KEY DESC", "Serial INTEGER PRIMARY KEY DESC"},
        {"no key at all", "Serial INTEGER"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (keyed_ != nullptr) {
            keyed_->Release();
            keyed_ = nullptr;
            binding_->Release();
            binding_ = nullptr;
            recordset_->Release();
            recordset_ = nullptr;
            connection_->Release();
            connection_ = nullptr;
        }
        Raw(std::string("DROP TABLE Fingerprints; CREATE TABLE Fingerprints (") + c.serial +
            ", UserID TEXT NOT NULL, FingerIndex INTEGER NOT NULL, Template1 BLOB,"
            " Template2 BLOB, Memo TEXT);"
            "INSERT INTO Fingerprints VALUES (3, 'c', 1, x'03', NULL, 'c');"
            "INSERT INTO Fingerprints VALUES (1, 'a', 1, x'01', NULL, 'a');"
            "INSERT INTO Fingerprints VALUES (2, 'b', 1, x'02', NULL, 'b');");
        OpenTable(adOpenKeyset);

        row_.Set("a", 1, "\x11", "\x12", "one");
        ASSERT_EQ(keyed_->UpdateWhere(1, 1, &row_), S_OK) << TakeErrorInfo().description;
        EXPECT_EQ(RawCount("Serial = 1 AND Memo = 'one' AND Template1 = x'11'"), 1);
        EXPECT_EQ(RawCount("Memo = 'one'"), 1);
        ASSERT_EQ(keyed_->DeleteWhere(1, 2), S_OK) << TakeErrorInfo().description;
        EXPECT_EQ(RawCount("Serial = 2"), 0);
        EXPECT_EQ(RawCount(), 2);

        // Gone from the table: neither change finds it, and neither is a failure.
        Raw("DELETE FROM Fingerprints WHERE Serial = 3");
        EXPECT_EQ(keyed_->UpdateWhere(1, 3, &row_), S_FALSE);
        EXPECT_EQ(keyed_->DeleteWhere(1, 3), S_FALSE);
        // Never in it, and deleted here before.
        EXPECT_EQ(keyed_->UpdateWhere(1, 99, &row_), S_FALSE);
        EXPECT_EQ(keyed_->DeleteWhere(1, 2), S_FALSE);
        EXPECT_EQ(RawCount(), 1);
        EXPECT_EQ(Walk(), std::vector<std::int32_t>{1});
    }
}

// On a column other than the key the first member that holds the value is changed, as Find
// from the first row would make it current, and only that one.
TEST_F(AdoTest, KeyedChangesOnAnotherColumnTakeTheFirstMatchingMember) {
    InsertRaw(4);  // finger indexes 0, 1, 2, 3
    Raw("UPDATE Fingerprints SET FingerIndex = 7 WHERE Serial IN (2, 4)");
    OpenTable(adOpenKeyset);
    row_.Set("user1", 7, "\x05", "", "first seven");
    ASSERT_EQ(keyed_->UpdateWhere(3, 7, &row_), S_OK) << TakeErrorInfo().description;
    EXPECT_EQ(RawCount("Memo = 'first seven'"), 1);
    EXPECT_EQ(RawCount("Serial = 2 AND Memo = 'first seven' AND UserID = 'user1'"), 1);
    // The first one gone, the next one is the first.
    Raw("DELETE FROM Fingerprints WHERE Serial = 2");
    ASSERT_EQ(keyed_->DeleteWhere(3, 7), S_OK) << TakeErrorInfo().description;
    EXPECT_EQ(RawCount("FingerIndex = 7"), 0);
    EXPECT_EQ(RawCount(), 2);
    EXPECT_EQ(keyed_->DeleteWhere(3, 7), S_FALSE);
}

// The changes do not move the recordset; the current row, when it is the one changed, holds
// what the table holds now.
TEST_F(AdoTest, KeyedChangeOfTheCurrentRowLeavesNoStaleValues) {
    InsertRaw(3);
    OpenTable(adOpenKeyset);
    ASSERT_EQ(FindSerial(2), S_OK);
    ASSERT_EQ(CurrentValue("Serial"), "2");

    row_.Set("user1", 1, "\x01", "", "fresh");
    ASSERT_EQ(keyed_->UpdateWhere(1, 2, &row_), S_OK);
    EXPECT_EQ(CurrentValue("Memo"), "fresh");
    row_.Set("user2", 2, "\x01", "", "elsewhere");
    ASSERT_EQ(keyed_->UpdateWhere(1, 3, &row_), S_OK);
    EXPECT_EQ(CurrentValue("Serial"), "2");
    EXPECT_EQ(CurrentValue("Memo"), "fresh");

    ASSERT_EQ(keyed_->DeleteWhere(1, 2), S_OK);
    EXPECT_EQ(CurrentValue("Memo"), "<no current row>");
    EXPECT_EQ(binding_->Update(&row_), kNoCurrentRecord);
    EXPECT_EQ(recordset_->Delete(adAffectCurrent), kNoCurrentRecord);
    ASSERT_EQ(recordset_->MoveNext(), S_OK);
    EXPECT_EQ(row_.serial, 3);
    EXPECT_EQ(std::string(row_.memo), "elsewhere");

    // A row that another connection added after the open is no member, as for Find.
    Raw("INSERT INTO Fingerprints (UserID, FingerIndex, Memo) VALUES ('other', 1, 'theirs')");
    EXPECT_EQ(keyed_->UpdateWhere(1, 4, &row_), S_FALSE);
    EXPECT_EQ(keyed_->DeleteWhere(1, 4), S_FALSE);
    EXPECT_EQ(RawCount("Serial = 4 AND Memo = 'theirs'"), 1);
    EXPECT_EQ(Walk(), (std::vector<std::int32_t>{1, 3}));
}

TEST_F(AdoTest, KeyedChangesRefuseAColumnThatIsNotThere) {
    InsertRaw(1);
    OpenTable(adOpenKeyset);
    for (const LONG ordinal : {0, -1, 7}) {
        SCOPED_TRACE(ordinal);
        EXPECT_EQ(keyed_->UpdateWhere(ordinal, 1, &row_), kInvalidArgument);
        EXPECT_NE(TakeErrorInfo().description.find("ordinal " + std::to_string(ordinal)),
                  std::string::npos);
        EXPECT_EQ(keyed_->DeleteWhere(ordinal, 1), kInvalidArgument);
    }
    EXPECT_EQ(keyed_->UpdateWhere(1, 1, nullptr), E_POINTER);
    EXPECT_EQ(RawCount("Memo = 'memo'"), 1);
}

// The name picks the operation in the test body as well as the test's suffix, so it must be
// "insert" or "update"; anything else runs the delete.
struct TriggerCase {
    const char* name;
    const char* trigger;
};

class AdoTriggerTest : public AdoTest, public testing::WithParamInterface<TriggerCase> {};

// A trigger makes the engine refuse the change: the call fails with error information
// holding the engine's own message, and the table is unchanged.
TEST_P(AdoTriggerTest, EngineRefusalBecomesHresultWithDescription) {
    InsertRaw(2);
    Raw(GetParam().trigger);
    OpenTable(adOpenKeyset);
    HRESULT hr = S_OK;
    row_.Set("x", 9, "\x01", "", "");
    const std::string change = GetParam().name;
    if (change == "insert") {
        hr = binding_->AddNew(&row_);
    } else if (change == "update") {
        row_.Set("user0", 0, "\x09", "", "changed");
        hr = binding_->Update(&row_);
    } else if (change == "update_by_serial") {
        row_.Set("user1", 1, "\x09", "", "changed");
        hr = keyed_->UpdateWhere(1, 2, &row_);
    } else if (change == "delete_by_serial") {
        hr = keyed_->DeleteWhere(1, 2);
    } else {
        hr = recordset_->Delete(adAffectCurrent);
    }
    EXPECT_EQ(hr, kIntegrityViolation);
    const Reported reported = TakeErrorInfo();
    EXPECT_EQ(reported.source, "ZTDatabase SQLite provider");
    EXPECT_NE(reported.description.find("refused by trigger"), std::string::npos)
        << reported.description;
    EXPECT_EQ(RawCount(), 2);
    EXPECT_EQ(RawCount("Memo = 'changed'"), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, AdoTriggerTest,
    testing::Values(TriggerCase{"insert",
                                "CREATE TRIGGER t BEFORE INSERT ON Fingerprints BEGIN "
                                "SELECT RAISE(ABORT, 'insert refused by trigger'); END;"},
                    TriggerCase{"update",
                                "CREATE TRIGGER t BEFORE UPDATE ON Fingerprints BEGIN "
                                "SELECT RAISE(ABORT, 'update refused by trigger'); END;"},
                    TriggerCase{"delete",
                                "CREATE TRIGGER t BEFORE DELETE ON Fingerprints BEGIN "
                                "SELECT RAISE(ABORT, 'delete refused by trigger'); END;"},
                    TriggerCase{"update_by_serial",
                                "CREATE TRIGGER t BEFORE UPDATE ON Fingerprints BEGIN "
                                "SELECT RAISE(ABORT, 'update refused by trigger'); END;"},
                    TriggerCase{"delete_by_serial",
                                "CREATE TRIGGER t BEFORE DELETE ON Fingerprints BEGIN "
                                "SELECT RAISE(ABORT, 'delete refused by trigger'); END;"}),
    [](const testing::TestParamInfo<TriggerCase>& param) { return std::string(param.param.name); });

// The drop happens on the other connection after the keyset was opened, so the recordset learns of
// it only when it next goes to the table.
TEST_F(AdoTest, DroppedTableFailsTheNextRowOperation) {
    InsertRaw(2);
    OpenTable(adOpenKeyset);
    Raw("DROP TABLE Fingerprints;");
    EXPECT_EQ(FindSerial(2), kNoSuchTable);
    EXPECT_NE(TakeErrorInfo().description.find("no such table"), std::string::npos);
}

TEST_F(AdoTest, FailedMethodRaisesComErrorWithItsErrorInfo) {
    ASSERT_EQ(OpenConnection("Data Source=" + path_), S_OK);
    // The misspelt keyword makes SQLite report a syntax error, and no result pointer is needed for
    // a statement that fails.
    const HRESULT hr = connection_->Execute(Text("SELEKT 1"), nullptr, adCmdText, nullptr);
    ASSERT_EQ(hr, kErrorsInCommand);
    try {
        // Throws a _com_error that carries the thread's error information, so nothing may fetch
        // that information between the failed call and this one.
        _com_issue_errorex(hr, connection_, IID_Connection15);
    } catch (const _com_error& error) {
        EXPECT_EQ(error.Error(), kErrorsInCommand);
        ASSERT_TRUE(error.Description().has_value());
        EXPECT_NE(error.Description()->find("syntax error"), std::string::npos)
            << *error.Description();
        EXPECT_EQ(error.Source(), std::optional<std::string>("ZTDatabase SQLite provider"));
    }
}

// Each connection string carries a marker as a value, and the test checks that the marker stays
// out of the error text.
struct OpenFailureCase {
    const char* connection;  // {path} stands for the database file's folder
    HRESULT hr;
    const char* named;  // a text the description must name
};

// Printed by name: gtest would print the case's bytes, padding (uninitialized) included.
void PrintTo(const OpenFailureCase& c, std::ostream* out) {
    *out << c.connection;
}

// Inherits the fixture's SetUp, so fingerprints.db exists while missing.db does not.
class AdoOpenFailureTest : public AdoTest, public testing::WithParamInterface<OpenFailureCase> {};

TEST_P(AdoOpenFailureTest, FailsWithNamedCauseAndNoValue) {
    std::string text = GetParam().connection;
    const auto at = text.find("{path}");
    if (at != std::string::npos) {
        // 6 is the length of "{path}".
        text.replace(at, 6, dir_.path());
    }
    EXPECT_EQ(OpenConnection(text), GetParam().hr);
    const Reported reported = TakeErrorInfo();
    EXPECT_NE(reported.description.find(GetParam().named), std::string::npos)
        << reported.description;
    // An error may name the key at fault, such as Colour, but must not repeat its value.
    EXPECT_EQ(reported.description.find("s3cret"), std::string::npos) << reported.description;
    // SQLite can create a missing file when it opens one, so this checks that a failed open left
    // none behind.
    EXPECT_FALSE(std::filesystem::exists(dir_.File("missing.db")));
    // A closed connection refuses commands.
    EXPECT_EQ(connection_->Execute(Text("SELECT 1"), nullptr, adCmdText, nullptr), kObjectClosed);
}

// In order: an unknown provider, an unknown key, a file that is not there (Win32 error 2, file not
// found) and a quote that is never closed.
INSTANTIATE_TEST_SUITE_P(
    Strings, AdoOpenFailureTest,
    testing::Values(OpenFailureCase{"Provider=Oracle;Password=s3cret", kProviderNotFound, "Oracle"},
                    OpenFailureCase{"Data Source={path}/fingerprints.db;Colour=s3cret",
                                    kBadConnectionString, "Colour"},
                    OpenFailureCase{"Data Source={path}/missing.db;Password=s3cret",
                                    HRESULT_FROM_WIN32(2), "open"},
                    OpenFailureCase{"Data Source=\"unterminated;Password=s3cret",
                                    kBadConnectionString, "Unterminated"}));

TEST_F(AdoTest, ObjectsRefuseUseWhenClosed) {
    OpenTable(adOpenKeyset);
    EXPECT_EQ(connection_->Close(), S_OK);
    EXPECT_EQ(connection_->Close(), kObjectClosed);
    EXPECT_EQ(recordset_->MoveFirst(), kObjectClosed);
    EXPECT_EQ(recordset_->Close(), S_OK);
    EXPECT_EQ(recordset_->Close(), kObjectClosed);
    VARIANT_BOOL eof;
    EXPECT_EQ(recordset_->get_EOF(&eof), kObjectClosed);
    EXPECT_EQ(binding_->AddNew(&row_), kObjectClosed);
    EXPECT_EQ(keyed_->UpdateWhere(1, 1, &row_), kObjectClosed);
    EXPECT_EQ(keyed_->DeleteWhere(1, 1), kObjectClosed);
}

TEST_F(AdoTest, ForwardOnlyRecordsetCannotChangeRows) {
    InsertRaw(1);
    OpenTable(adOpenForwardOnly);
    EXPECT_EQ(binding_->AddNew(&row_), kFeatureNotAvailable);
    EXPECT_EQ(recordset_->Delete(adAffectCurrent), kFeatureNotAvailable);
    EXPECT_EQ(keyed_->UpdateWhere(1, 1, &row_), kFeatureNotAvailable);
    EXPECT_EQ(keyed_->DeleteWhere(1, 1), kFeatureNotAvailable);
    EXPECT_EQ(RawCount(), 1);
}

TEST(AdoClasses, UnknownClassAndInterface) {
    // Points at itself so that it starts non-null; both failures must set it to null.
    void* object = &object;
    EXPECT_EQ(
        ztd::ado::CoCreateInstance(IID_IErrorInfo, nullptr, CLSCTX_ALL, IID_IUnknown, &object),
        REGDB_E_CLASSNOTREG);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(
        ztd::ado::CoCreateInstance(CLSID_Connection, nullptr, CLSCTX_ALL, IID__Recordset, &object),
        E_NOINTERFACE);
    EXPECT_EQ(object, nullptr);
}

}  // namespace
