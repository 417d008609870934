// The ztdb tool, run as a separate program on real files in a temporary folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "support/temp_dir.h"
#include "support/test_database.h"
#include "ztd_schema.h"
#include "ztdatabase.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// What one finished run of ztdb left behind. code stays -1 when the program did not exit by
// itself, because a signal ended it or the fork failed, so it matches none of the exit codes that
// the tests expect. out and err hold the whole of the two streams.
struct Result {
    int code = -1;
    std::string out;
    std::string err;

    // getline drops the line break and gives no extra line for a final one: "a\nb\n" gives two
    // lines and an empty text none. A check for one line of error therefore also catches a second
    // message.
    std::vector<std::string> ErrLines() const {
        std::vector<std::string> lines;
        std::istringstream in(err);
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }
};

// Reads the whole file in binary mode, so NULs and line breaks come through as they are. A file
// that cannot be opened reads as an empty string, not as an error; a test for which the difference
// matters has to check that the file exists.
std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Bytes ReadBytes(const std::string& path) {
    const std::string text = ReadText(path);
    return Bytes(text.begin(), text.end());
}

// Replaces what the file held. The stream is a local, so it is flushed and closed on return, which
// the tests need because they start ztdb on the file straight afterwards.
void WriteText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

void WriteBytes(const std::string& path, const Bytes& bytes) {
    WriteText(path, std::string(bytes.begin(), bytes.end()));
}

// Bytes that differ from record to record: `size` bytes counting up from `start`.
Bytes Pattern(std::size_t size, std::uint8_t start) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        // The cast keeps the low eight bits, so the values wrap: from start 1 they run 1, 8, 15
        // and so on. Since 7 and 256 share no factor, all 256 byte values come up before the
        // pattern repeats.
        bytes[i] = static_cast<std::uint8_t>(start + i * 7);
    }
    return bytes;
}

// A record as export shows it, without the serial that each database gives itself.
struct Exported {
    std::string user;
    int finger = 0;
    // The templates stay JSON values, so that null for no template and a base64 text remain
    // different when two records are compared.
    nlohmann::json template1;
    nlohmann::json template2;
    std::string memo;

    // Orders by user and finger alone. That pair is unique within a store, so sorting gives one
    // definite order for the records of an export, whatever serials they have.
    bool operator<(const Exported& other) const {
        return std::tie(user, finger) < std::tie(other.user, other.finger);
    }
    // Unlike the ordering, equality looks at the templates and the memo too, so two exports
    // compare equal only when the contents match as well as the keys.
    bool operator==(const Exported& other) const {
        return user == other.user && finger == other.finger && template1 == other.template1 &&
               template2 == other.template2 && memo == other.memo;
    }
};

// Turns the text of an export, one JSON object per line, into records that can be compared across
// databases. A line that is not JSON, or that lacks one of the fields read here, throws, and
// GoogleTest reports the exception as a failure of the test.
std::vector<Exported> ParseExport(const std::string& text) {
    std::vector<Exported> records;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        const nlohmann::json object = nlohmann::json::parse(line);
        // The serial has to be there and be an integer, but its value is dropped here, because two
        // databases may number the same records differently.
        EXPECT_TRUE(object.at("serial").is_number_integer()) << line;
        records.push_back({object.at("user").get<std::string>(), object.at("finger").get<int>(),
                           object.at("template1"), object.at("template2"),
                           object.at("memo").get<std::string>()});
    }
    // Serial order can differ between a store and its copy, so the records are put into key order
    // before anyone compares them.
    std::sort(records.begin(), records.end());
    return records;
}

// Starts ztdb with `args` and the standard streams on these files; returns its pid.
pid_t Spawn(const std::vector<std::string>& args, const std::string& inPath,
            const std::string& outPath, const std::string& errPath,
            const std::vector<std::pair<std::string, std::string>>& environment,
            const std::string& workingDirectory = "",
            const std::function<void()>& inChild = nullptr) {
    // execv wants pointers to writable, NUL-terminated strings. They point into program and
    // copies, which must therefore not change or go out of scope until the fork; the child then
    // has its own copy of that memory. copies is filled completely before the first pointer into
    // it is taken, as a growing vector would move its strings.
    std::vector<char*> argv;
    std::string program = ZTDB_PATH;
    argv.push_back(program.data());
    std::vector<std::string> copies(args);
    for (std::string& arg : copies) {
        argv.push_back(arg.data());
    }
    // The null pointer marks the end of the arguments for execv.
    argv.push_back(nullptr);

    // The parent gets the child's pid, or -1 when the fork fails, and returns it without waiting.
    // The caller has to collect the child with waitpid, or it stays behind as a zombie.
    const pid_t pid = fork();
    if (pid == 0) {
        // The stream files are opened before the change of folder, so relative paths mean what
        // they mean to the test. The output files are emptied first, so nothing of an earlier run
        // is read as this one's.
        const int in = open(inPath.c_str(), O_RDONLY);
        const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 ||
            dup2(err, 2) < 0) {
            // _exit and not exit: the child is a copy of the test program and must not run its
            // exit handlers or write out its buffered output a second time. 127 is no exit code
            // that a test here expects of ztdb, so a failed start shows up as a failure.
            _exit(127);
        }
        // The variables are added to the environment inherited from the test, and the 1 lets them
        // replace a variable that is already set.
        for (const auto& [name, value] : environment) {
            setenv(name.c_str(), value.c_str(), 1);
        }
        if (!workingDirectory.empty() && chdir(workingDirectory.c_str()) != 0) {
            _exit(127);
        }
        // The hook runs in the child just before the program is replaced. What it sets must
        // survive execv, as resource limits and ignored signals do; a signal handler would not.
        if (inChild) {
            inChild();
        }
        // execv returns only when it fails, so the _exit after it is reached just when ztdb could
        // not be started.
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

// Base of the tests that run the tool. Each test has a temporary folder of its own, where its
// databases, template files and the streams of its runs go. Run waits for ztdb to end and copies
// the streams into the Result, so an earlier Result stays valid when the next run overwrites the
// stream files.
class ZtdbTest : public testing::Test {
protected:
    // Runs ztdb with `args`; standard input comes from `input` (a file, not a terminal).
    Result Run(const std::vector<std::string>& args, const std::string& input = "",
               const std::vector<std::pair<std::string, std::string>>& environment = {},
               const std::string& workingDirectory = "") {
        // The names begin with a dot so that a test that lists the folder can tell the stream
        // files from what ztdb made.
        const std::string inPath = dir_.File(".stdin");
        const std::string outPath = dir_.File(".stdout");
        const std::string errPath = dir_.File(".stderr");
        // Standard input is a file even when it is empty, so the tool never waits here for someone
        // to type and sees an input that is not a terminal.
        WriteText(inPath, input);
        const pid_t pid = Spawn(args, inPath, outPath, errPath, environment, workingDirectory);
        Result result;
        int status = 0;
        // Only a normal exit sets the code. A child ended by a signal leaves it at -1, and so does
        // a fork that gave no pid.
        if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
            result.code = WEXITSTATUS(status);
        }
        result.out = ReadText(outPath);
        result.err = ReadText(errPath);
        return result;
    }

    // Runs a command that must succeed.
    Result Ok(const std::vector<std::string>& args) {
        // The check is an EXPECT and the result is returned either way, so a command that fails is
        // reported with its arguments and its error text, and the test goes on with whatever
        // output there is.
        Result result = Run(args);
        EXPECT_EQ(result.code, 0) << "ztdb " << ::testing::PrintToString(args) << "\n"
                                  << result.err;
        return result;
    }

    // Makes the database through ztdb init itself, not from a prepared file, so the tests work on
    // the table that the tool creates. Returns the full path, which the commands take after --db.
    std::string NewDatabase(const std::string& name) {
        const std::string path = dir_.File(name);
        Ok({"init", path});
        return path;
    }

    // Writes the bytes to a file in the test's folder and returns its path. The same name used
    // twice overwrites the earlier file, so a template that is needed later must have a name of
    // its own.
    std::string TemplateFile(const std::string& name, const Bytes& bytes) {
        const std::string path = dir_.File(name);
        WriteBytes(path, bytes);
        return path;
    }

    // Asks the tool for the number of records, in a new process that loads the file afresh. 9 is
    // the length of "records: ", and atoi stops at the line break after the digits: "records: 3\n"
    // gives 3. Without that label in the output the result is -1, which no real count equals.
    int Count(const std::string& db) {
        const Result result = Ok({"count", "--db", db});
        const std::size_t at = result.out.find("records: ");
        return at == std::string::npos ? -1 : std::atoi(result.out.c_str() + at + 9);
    }

    TempDir dir_;
};

// Runs SQL on a file directly, for what only SQLite can show.
class Sqlite {
public:
    // Opens without SQLITE_OPEN_CREATE, so a path that does not exist fails here instead of giving
    // a new, empty database that later checks would misread.
    explicit Sqlite(const std::string& path) {
        EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    }
    // Closing a connection also rolls back a transaction that is still open on it, so dropping the
    // object releases a lock that a test took with it.
    ~Sqlite() { sqlite3_close(db_); }
    // Copying is ruled out because the object owns the connection, and two copies would close it
    // twice.
    Sqlite(const Sqlite&) = delete;
    Sqlite& operator=(const Sqlite&) = delete;

    // Runs one or more statements and returns SQLite's status instead of checking it, because
    // several tests expect a statement to be refused. It stops at the first statement that fails.
    int Execute(const std::string& sql) {
        return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr);
    }

    // The first column of every row.
    std::vector<std::string> Column(const std::string& sql, int column = 0) {
        std::vector<std::string> values;
        sqlite3_stmt* statement = nullptr;
        // -1 makes SQLite read the text up to its NUL. When the statement cannot be prepared, it
        // stays null: the loop below is then skipped, and sqlite3_finalize does nothing with a
        // null pointer.
        EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr), SQLITE_OK) << sql;
        while (statement != nullptr && sqlite3_step(statement) == SQLITE_ROW) {
            const unsigned char* text = sqlite3_column_text(statement, column);
            // A NULL in the column is returned as an empty string, so a query that has to tell the
            // two apart must do so in SQL, as RawRows does with quote().
            values.emplace_back(text != nullptr ? reinterpret_cast<const char*>(text) : "");
        }
        sqlite3_finalize(statement);
        return values;
    }

private:
    sqlite3* db_ = nullptr;
};

// The command with --verbose before its name, or after its last argument.
std::vector<std::string> WithVerbose(std::vector<std::string> args, bool first) {
    // The arguments are taken by value, so the caller's vector stays without the option. Trying
    // both positions shows that --verbose is accepted before the command as well as behind its
    // arguments.
    args.insert(first ? args.begin() : args.end(), "--verbose");
    return args;
}

// How a failure of the database ends a command: exit code 3, nothing on standard output, and
// standard error exactly `err`, whose last line names the operation and gives the engine's
// reason. With --verbose, the library's full report, beginning with `report`, comes just
// before that last line.
void ExpectDatabaseFailure(const Result& plain, const Result& verbose, const std::string& err,
                           const std::string& report) {
    EXPECT_EQ(plain.code, 3) << plain.err;
    EXPECT_EQ(plain.err, err);
    EXPECT_EQ(plain.out, "");
    EXPECT_EQ(verbose.code, 3) << verbose.err;
    EXPECT_EQ(verbose.out, "");
    // An assertion, because the next line subtracts 2 from the size and would wrap round on a
    // shorter text.
    ASSERT_GE(err.size(), 2u);
    // The search starts before the final line break and so finds the one that ends the line before
    // the last. For "a\nbc\n", of 5 bytes, it starts at 3, finds 1 and gives 2, which splits the
    // text into "a\n" and "bc\n". Without an earlier break rfind gives npos, and adding 1 to that
    // gives 0.
    const std::size_t lastLine = err.rfind('\n', err.size() - 2) + 1;  // 0 for a single line
    const std::string before = err.substr(0, lastLine);
    const std::string last = err.substr(lastLine);
    EXPECT_EQ(verbose.err.rfind(before + "ztdb: " + report, 0), 0u) << verbose.err;
    // Longer than the three known pieces together, so the report has text after its opening words
    // and before the last line.
    EXPECT_GT(verbose.err.size(), before.size() + report.size() + last.size()) << verbose.err;
    // The smaller of the two sizes is subtracted, so an error text shorter than expected fails the
    // comparison instead of making substr throw.
    EXPECT_EQ(verbose.err.substr(verbose.err.size() - std::min(verbose.err.size(), last.size())),
              last)
        << verbose.err;
}

TEST_F(ZtdbTest, InitCreatesTheTableWithItsConstraintsInWalMode) {
    const std::string db = NewDatabase("fp.db");

    // Nothing else is left in the folder: the temporary file was renamed into place.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
        const std::string name = entry.path().filename().string();
        // The stream files of Run lie in the same folder and begin with a dot, so they are left
        // out.
        if (name[0] != '.') {
            names.push_back(name);
        }
    }
    EXPECT_EQ(names, std::vector<std::string>{"fp.db"});

    Sqlite sql(db);
    // Column 1 of table_info is the column's name. The rows come in the order of the table's
    // columns, so the comparison covers the order as well as the names.
    EXPECT_EQ(sql.Column("PRAGMA table_info(Fingerprints)", 1),
              (std::vector<std::string>{"Serial", "UserID", "FingerIndex", "Template1", "Template2",
                                        "Memo"}));
    EXPECT_EQ(sql.Column("PRAGMA journal_mode"), std::vector<std::string>{"wal"});

    // The UNIQUE constraint is an index over exactly UserID and FingerIndex.
    std::vector<std::vector<std::string>> uniqueIndexColumns;
    // index_list gives an index's name in column 1 and its unique flag in column 2. The two
    // queries return the rows in the same order, so position i of both lists belongs to one index.
    const auto indexes = sql.Column("PRAGMA index_list(Fingerprints)", 1);
    const auto unique = sql.Column("PRAGMA index_list(Fingerprints)", 2);
    for (std::size_t i = 0; i < indexes.size(); ++i) {
        if (unique[i] == "1") {
            // Column 2 of index_info is the name of the indexed column. The names are collected in
            // index order, which makes UserID the leading one in the comparison below.
            uniqueIndexColumns.push_back(sql.Column("PRAGMA index_info('" + indexes[i] + "')", 2));
        }
    }
    EXPECT_EQ(uniqueIndexColumns,
              (std::vector<std::vector<std::string>>{{"UserID", "FingerIndex"}}));

    struct Insert {
        const char* what;
        const char* values;
        int result;
    };
    // The rows go in one after another on the same table, so some depend on those before: the
    // second is refused only because the first is there. Each limit is tried at its largest
    // allowed size and one byte beyond, so a limit that is off by one shows either way.
    const Insert inserts[] = {
        {"first record", "('u', 1, NULL, NULL, NULL)", SQLITE_OK},
        {"same user and finger", "('u', 1, NULL, NULL, 'again')", SQLITE_CONSTRAINT},
        {"same user, other finger", "('u', 2, NULL, NULL, NULL)", SQLITE_OK},
        {"user ID of 50 bytes", "(printf('%.50c', 'x'), 1, NULL, NULL, NULL)", SQLITE_OK},
        {"user ID of 51 bytes", "(printf('%.51c', 'x'), 1, NULL, NULL, NULL)", SQLITE_CONSTRAINT},
        {"template of 1024 bytes", "('t', 1, zeroblob(1024), zeroblob(1024), NULL)", SQLITE_OK},
        {"template1 of 1025 bytes", "('t', 2, zeroblob(1025), NULL, NULL)", SQLITE_CONSTRAINT},
        {"template2 of 1025 bytes", "('t', 3, NULL, zeroblob(1025), NULL)", SQLITE_CONSTRAINT},
        {"memo of 100 bytes", "('m', 1, NULL, NULL, printf('%.100c', 'x'))", SQLITE_OK},
        {"memo of 101 bytes", "('m', 2, NULL, NULL, printf('%.101c', 'x'))", SQLITE_CONSTRAINT},
        {"no user ID", "(NULL, 1, NULL, NULL, NULL)", SQLITE_CONSTRAINT},
    };
    for (const Insert& insert : inserts) {
        // Only the primary result code is compared. sqlite3_exec returns SQLITE_CONSTRAINT for a
        // broken UNIQUE, CHECK or NOT NULL rule alike, so the description of the row says which
        // one is meant.
        EXPECT_EQ(sql.Execute(std::string("INSERT INTO Fingerprints (UserID, FingerIndex, "
                                          "Template1, Template2, Memo) VALUES ") +
                              insert.values),
                  insert.result)
            << insert.what;
    }
}

// The engine keeps the statement that made the table as it was written: the schema file's.
// WAL unless asked otherwise; a file on a network share is made in DELETE mode, and keeps it
// when the library opens it.
TEST_F(ZtdbTest, InitMakesTheJournalModeAsked) {
    struct Case {
        std::vector<std::string> options;
        int code;
        const char* mode;
    };
    // The name of the mode is accepted in any case, and SQLite reports it in lower case. A null
    // mode marks an option that ztdb refuses as bad usage; there, no file may be made.
    const Case cases[] = {
        {{}, 0, "wal"},
        {{"--journal-mode", "DELETE"}, 0, "delete"},
        {{"--journal-mode", "delete"}, 0, "delete"},
        {{"--journal-mode", "WAL"}, 0, "wal"},
        {{"--journal-mode", "MEMORY"}, 2, nullptr},
    };
    int n = 0;
    for (const Case& c : cases) {
        // The number keeps the files apart, so each case creates a database and none meets an
        // existing one.
        const std::string db = dir_.File("mode" + std::to_string(++n) + ".db");
        std::vector<std::string> args = {"init", db};
        args.insert(args.end(), c.options.begin(), c.options.end());
        SCOPED_TRACE(testing::PrintToString(args));
        EXPECT_EQ(Run(args).code, c.code);
        if (c.mode == nullptr) {
            EXPECT_FALSE(std::filesystem::exists(db));
            continue;
        }
        // The add opens the file through the library and writes to it before the mode is read. A
        // mode that held for the creating connection alone, or that the library changed on
        // opening, would show here.
        EXPECT_EQ(Run({"add", "--db", db, "--user", "u", "--finger", "1", "--memo", "m"}).code, 0);
        EXPECT_EQ(Sqlite(db).Column("PRAGMA journal_mode"), std::vector<std::string>{c.mode});
    }
}

TEST_F(ZtdbTest, InitMakesTheTableOfTheSchemaFile) {
    const std::string schema = ZTD_SQLITE_SCHEMA;
    // The stored statement begins at CREATE TABLE and ends without its semicolon, so the comments
    // ahead of the table and everything from the last ';' on are cut off the schema text before
    // the comparison.
    const std::size_t begin = schema.find("CREATE TABLE");
    const std::size_t end = schema.rfind(';');
    ASSERT_NE(begin, std::string::npos);
    ASSERT_NE(end, std::string::npos);
    // init and demo both create a database, so both are checked against the same schema text. The
    // command's name also gives each its own file.
    for (const std::vector<std::string>& init :
         {std::vector<std::string>{"init"}, std::vector<std::string>{"demo"}}) {
        SCOPED_TRACE(init[0]);
        const std::string db = dir_.File(init[0] + ".db");
        std::vector<std::string> args = init;
        args.push_back(db);
        Ok(args);
        Sqlite sql(db);
        EXPECT_EQ(sql.Column("SELECT sql FROM sqlite_schema WHERE name = 'Fingerprints'"),
                  std::vector<std::string>{schema.substr(begin, end - begin)});
        // Nothing else but what AUTOINCREMENT and UNIQUE make.
        EXPECT_EQ(sql.Column("SELECT name FROM sqlite_schema ORDER BY name"),
                  (std::vector<std::string>{"Fingerprints", "sqlite_autoindex_Fingerprints_1",
                                            "sqlite_sequence"}));
    }
}

TEST_F(ZtdbTest, InitRefusesAnExistingFileUnlessForced) {
    const std::string db = dir_.File("fp.db");
    // The file is not even a database, so the refusal must rest on its presence and not on what it
    // holds. Its text is compared afterwards to show that it was not touched.
    WriteText(db, "not a database");

    Result refused = Run({"init", db});
    EXPECT_EQ(refused.code, 1);
    ASSERT_EQ(refused.ErrLines().size(), 1u) << refused.err;
    EXPECT_NE(refused.err.find("exists"), std::string::npos) << refused.err;
    EXPECT_EQ(ReadText(db), "not a database");

    // A journal left without its database would be applied to the new file.
    const std::string lone = dir_.File("lone.db");
    WriteText(lone + "-wal", "stale");
    // The database file itself does not exist here; the journal beside it is reason enough to
    // refuse. The next check makes sure that the refused init left no database behind.
    EXPECT_EQ(Run({"init", lone}).code, 1);
    EXPECT_FALSE(std::filesystem::exists(lone));

    // --force has to clear away the old journal files along with the database. SQLite would
    // otherwise find files beside the new database that do not belong to it. The count at the end
    // shows that the new file opens and is empty.
    WriteText(db + "-wal", "stale");
    WriteText(db + "-shm", "stale");
    Ok({"init", db, "--force"});
    EXPECT_FALSE(std::filesystem::exists(db + "-wal"));
    EXPECT_FALSE(std::filesystem::exists(db + "-shm"));
    EXPECT_EQ(Count(db), 0);
}

TEST_F(ZtdbTest, ExportImportAndExportAgainKeepEveryRecord) {
    const std::string first = NewDatabase("first.db");
    struct Input {
        std::string user;
        int finger;
        Bytes template1;
        Bytes template2;
        std::string memo;
    };
    // One template holds all 256 byte values, so a byte that is lost or altered on the way through
    // base64 shows up.
    Bytes everyByte(256);
    for (int i = 0; i < 256; ++i) {
        everyByte[i] = static_cast<std::uint8_t>(i);
    }
    // Chosen for the edges: both templates, one of either, or none; a user ID and a memo beyond
    // ASCII; quotes and a backslash that JSON must escape; the largest size of 1024 bytes and the
    // largest finger. No user ID holds a space, which the parsing of the list below relies on.
    const std::vector<Input> inputs = {
        {"alice", 0, Pattern(512, 1), Pattern(480, 2), "right thumb"},
        {"alice", 1, Pattern(1024, 3), {}, ""},
        {"bob", 2, {}, Pattern(3, 4), "only the second"},
        {"bob", 7, {}, {}, "no templates"},
        {"J\xc3\xbcrgen", 9, everyByte, Pattern(1, 5), "say \"hi\"; then\\go \xe2\x9c\x93"},
        {"carol", 2147483647, Pattern(2, 6), Pattern(1023, 7), "largest finger"},
    };
    // An option is left out when its value is empty, so the record gets what ztdb stores for a
    // missing template or memo. The index goes into the file names, since each template needs a
    // file of its own.
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        std::vector<std::string> args = {"add",
                                         "--db",
                                         first,
                                         "--user",
                                         inputs[i].user,
                                         "--finger",
                                         std::to_string(inputs[i].finger)};
        if (!inputs[i].template1.empty()) {
            args.insert(args.end(), {"--template1",
                                     TemplateFile("t1-" + std::to_string(i), inputs[i].template1)});
        }
        if (!inputs[i].template2.empty()) {
            args.insert(args.end(), {"--template2",
                                     TemplateFile("t2-" + std::to_string(i), inputs[i].template2)});
        }
        if (!inputs[i].memo.empty()) {
            args.insert(args.end(), {"--memo", inputs[i].memo});
        }
        Ok(args);
    }

    // One line per record after the heading, each with its user, finger and sizes.
    const Result list = Ok({"list", "--db", first});
    std::vector<std::string> lines;
    std::istringstream in(list.out);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    ASSERT_EQ(lines.size(), inputs.size() + 1) << list.out;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        // Splitting at white space works for the first five columns because none of these users
        // has a space in the ID. The serial is read only to get past it, and the memo that follows
        // is not read.
        std::istringstream fields(lines[i + 1]);
        std::string serial, user, finger, size1, size2;
        fields >> serial >> user >> finger >> size1 >> size2;
        EXPECT_EQ(user, inputs[i].user);
        EXPECT_EQ(finger, std::to_string(inputs[i].finger));
        EXPECT_EQ(size1, std::to_string(inputs[i].template1.size()));
        EXPECT_EQ(size2, std::to_string(inputs[i].template2.size()));
    }

    const std::string exportFile = dir_.File("first.jsonl");
    Ok({"export", "--db", first, exportFile});
    const std::vector<Exported> original = ParseExport(ReadText(exportFile));
    ASSERT_EQ(original.size(), inputs.size());

    // The import goes into a separate database, so nothing of the first one can help the copy
    // along.
    const std::string second = NewDatabase("second.db");
    const Result imported = Ok({"import", "--db", second, exportFile});
    EXPECT_NE(imported.out.find("imported 6 records"), std::string::npos) << imported.out;
    const Result again = Ok({"export", "--db", second, "-"});
    // ParseExport leaves the serials out and sorts by user and finger, so this compares the
    // contents of the two stores.
    EXPECT_EQ(ParseExport(again.out), original);

    // The bytes themselves survive, checked apart from base64 in either direction.
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const std::string out1 = dir_.File("out1"), out2 = dir_.File("out2");
        Ok({"get", "--db", second, "--user", inputs[i].user, "--finger",
            std::to_string(inputs[i].finger), "--template1-out", out1, "--template2-out", out2});
        // For a record without a template the expected bytes are empty, and get still succeeds.
        // Since the same two output files are used in each round, it also has to replace what the
        // round before wrote.
        EXPECT_EQ(ReadBytes(out1), inputs[i].template1) << inputs[i].user;
        EXPECT_EQ(ReadBytes(out2), inputs[i].template2) << inputs[i].user;
        const Result json = Ok({"get", "--db", second, "--user", inputs[i].user, "--finger",
                                std::to_string(inputs[i].finger), "--json"});
        EXPECT_EQ(nlohmann::json::parse(json.out).at("memo"), inputs[i].memo);
    }
}

// The library takes any bytes for a user ID or memo; export carries those that JSON text
// cannot as their bytes, and import brings them back unchanged.
TEST_F(ZtdbTest, ExportCarriesTextThatIsNotUtf8AsItsBytes) {
    // 0xe9 on its own and the pair 0xff 0xfe are not valid UTF-8, so JSON text cannot hold these
    // two values. The record "plain" has a memo that is valid UTF-8 beyond ASCII and must stay
    // readable text.
    const std::string first = NewDatabase("first.db");
    Ok({"add", "--db", first, "--user", "caf\xe9", "--finger", "1", "--memo", "m\xff\xfe"});
    Ok({"add", "--db", first, "--user", "plain", "--finger", "2", "--memo", "\xc3\xa9t\xc3\xa9"});
    const std::string exported = Ok({"export", "--db", first, "-"}).out;
    std::vector<nlohmann::json> objects;
    std::istringstream in(exported);
    for (std::string line; std::getline(in, line);) {
        objects.push_back(nlohmann::json::parse(line));
    }
    ASSERT_EQ(objects.size(), 2u);
    // The readable field is absent, not merely empty: a record has either user or user_base64. The
    // import refuses a line that gives both.
    EXPECT_EQ(objects[0].count("user"), 0u);
    EXPECT_EQ(objects[0]["user_base64"], "Y2Fm6Q==");
    EXPECT_EQ(objects[0]["memo_base64"], "bf/+");
    EXPECT_EQ(objects[1]["user"], "plain");
    EXPECT_EQ(objects[1]["memo"], "\xc3\xa9t\xc3\xa9");
    EXPECT_EQ(objects[1].count("memo_base64"), 0u);

    const std::string second = NewDatabase("second.db");
    // The export's own output is the input here, so both fields in base64 go back through the
    // import just as the tool wrote them.
    const Result imported = Run({"import", "--db", second, "-"}, exported);
    EXPECT_EQ(imported.code, 0) << imported.err;
    const std::string again = Ok({"export", "--db", second, "-"}).out;
    // The same records, their serials apart.
    std::vector<nlohmann::json> back;
    std::istringstream againIn(again);
    for (std::string line; std::getline(againIn, line);) {
        back.push_back(nlohmann::json::parse(line));
    }
    ASSERT_EQ(back.size(), objects.size());
    for (std::size_t i = 0; i < back.size(); ++i) {
        // The serial is taken out of both sides before the comparison. Everything else must match
        // field for field, including which of the two forms a text was written in.
        back[i].erase("serial");
        objects[i].erase("serial");
        EXPECT_EQ(back[i], objects[i]);
    }
}

TEST_F(ZtdbTest, ExportWritesStandardBase64AndNullForNoTemplate) {
    const std::string db = NewDatabase("fp.db");
    // Inputs of one, two and three bytes cover the three possible endings of base64: "TQ==" with
    // two padding characters, "TWE=" with one and "TWFu" with none.
    Ok({"add", "--db", db, "--user", "u", "--finger", "1", "--template1", TemplateFile("m", {'M'}),
        "--template2", TemplateFile("ma", {'M', 'a'})});
    // 0xfb 0xff is chosen because it encodes to '+' and '/', the two characters that differ in the
    // URL-safe alphabet.
    Ok({"add", "--db", db, "--user", "u", "--finger", "2", "--template1",
        TemplateFile("man", {'M', 'a', 'n'}), "--template2", TemplateFile("ff", {0xfb, 0xff})});
    Ok({"add", "--db", db, "--user", "u", "--finger", "3"});
    const Result result = Ok({"export", "--db", db, "-"});
    std::vector<nlohmann::json> objects;
    std::istringstream in(result.out);
    for (std::string line; std::getline(in, line);) {
        objects.push_back(nlohmann::json::parse(line));
    }
    ASSERT_EQ(objects.size(), 3u);
    EXPECT_EQ(objects[0]["template1"], "TQ==");
    EXPECT_EQ(objects[0]["template2"], "TWE=");
    EXPECT_EQ(objects[1]["template1"], "TWFu");
    EXPECT_EQ(objects[1]["template2"], "+/8=");
    // A record without templates has the fields all the same, as null, while its missing memo is
    // an empty string.
    EXPECT_TRUE(objects[2]["template1"].is_null());
    EXPECT_TRUE(objects[2]["template2"].is_null());
    EXPECT_EQ(objects[2]["memo"], "");
}

// Export writes beside its file and renames over it at the end: the file is replaced whole,
// keeping who may read it, or stays as it was when the export fails part way; no temporary
// file is left either way.
TEST_F(ZtdbTest, ExportReplacesItsFileWholeOrLeavesItAsItWas) {
    const std::string db = NewDatabase("fp.db");
    std::string lines;
    // 300 lines with 800 base64 characters each make an export of more than 240,000 bytes, far
    // beyond the limit of 64 KiB set below, so the export has written a good part before it fails.
    for (int finger = 0; finger < 300; ++finger) {
        lines += R"({"user":"u","finger":)" + std::to_string(finger) + R"(,"template1":")" +
                 std::string(800, 'A') + "\"}\n";
    }
    WriteText(dir_.File("in.jsonl"), lines);
    Ok({"import", "--db", db, dir_.File("in.jsonl")});

    const std::string folder = dir_.File("out");
    std::filesystem::create_directory(folder);
    const std::string target = folder + "/records.jsonl";
    WriteText(target, "old\n");
    // 0640 differs from the 0600 that a new file gets, so the checks can tell a kept mode from a
    // fresh one.
    chmod(target.c_str(), 0640);
    // Gives the names in the folder in sorted order, because a directory is listed in no
    // particular order. A temporary file that was left behind would appear as an extra name.
    const auto folderHolds = [&folder] {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    };
    const auto modeOf = [](const std::string& path) {
        struct stat info {};
        // The mask leaves the permission bits and drops the file type. A file that is missing
        // gives 0, which none of the expected modes equals.
        return stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
    };

    // Writes fail beyond 64 KiB, some way into the export (SIGXFSZ ignored, so that they fail
    // with EFBIG instead of ending the program).
    const pid_t pid = Spawn({"export", "--db", db, target}, "/dev/null", dir_.File(".stdout"),
                            dir_.File(".stderr"), {}, "", [] {
                                // The limit holds for each file that the process writes. The short
                                // error message on standard error therefore still fits, and only
                                // the export itself runs into it.
                                const rlimit limit{64 * 1024, 64 * 1024};
                                setrlimit(RLIMIT_FSIZE, &limit);
                                signal(SIGXFSZ, SIG_IGN);
                            });
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // An assertion, because WEXITSTATUS means something only for a process that exited, not for
    // one that a signal ended.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 4);
    EXPECT_EQ(ReadText(dir_.File(".stderr")),
              "ztdb: cannot write " + target + ": " + std::strerror(EFBIG) + "\n");
    // The old contents, the old mode and a folder with that one file show together that the failed
    // export worked on another file and removed it again.
    EXPECT_EQ(ReadText(target), "old\n");
    EXPECT_EQ(modeOf(target), 0640u);
    EXPECT_EQ(folderHolds(), std::vector<std::string>{"records.jsonl"});

    Ok({"export", "--db", db, target});
    EXPECT_EQ(ParseExport(ReadText(target)).size(), 300u);
    // The new contents come in a new file put in place by a rename, so the mode of the old file
    // has to be carried over explicitly; a rename alone would leave the mode of the temporary
    // file.
    EXPECT_EQ(modeOf(target), 0640u);
    // A new file is its owner's alone.
    Ok({"export", "--db", db, folder + "/new.jsonl"});
    EXPECT_EQ(modeOf(folder + "/new.jsonl"), 0600u);
    EXPECT_EQ(folderHolds(), (std::vector<std::string>{"new.jsonl", "records.jsonl"}));
}

TEST_F(ZtdbTest, ImportRefusesBadLinesByNumberAndAddsNoneOrWithSkipBadTheRest) {
    const std::string db = NewDatabase("fp.db");
    Ok({"add", "--db", db, "--user", "present", "--finger", "1"});

    struct Line {
        std::string text;
        std::string refusal;  // empty: added
    };
    // 1364 characters are 341 groups of four and give 1023 bytes; "AAA=" adds two more. That makes
    // 1025, one beyond the limit, in base64 that is otherwise valid.
    const std::string tooLong = std::string(1364, 'A') + "AAA=";  // 1025 bytes
    // The position in this list is the line's number in the file, less one. Both a blank line and
    // an accepted one have an empty refusal, but the blank line adds no record; it still counts in
    // the numbering. The second line is a duplicate of the first within the file, the third of a
    // record that the store already held.
    const std::vector<Line> lines = {
        {R"({"serial":5,"user":"a","finger":1,"template1":"TWFu","template2":null,"memo":"m"})",
         ""},
        {R"({"user":"a","finger":1})", "ERROR: Same finger exists"},
        {R"({"user":"present","finger":1})", "ERROR: Same finger exists"},
        {"this is not JSON", "not valid JSON"},
        {"[1, 2]", "not a JSON object"},
        {R"({"finger":1})", "\"user\""},
        {R"({"user":"b","finger":"1"})", "\"finger\""},
        {R"({"user":"b","finger":-1})", "\"finger\""},
        {R"({"user":"b","finger":2147483648})", "\"finger\""},
        {R"({"user":"b","finger":1,"template1":"TWF"})", "template1 is not valid base64"},
        {R"({"user":"b","finger":1,"template2":"T@Fu"})", "template2 is not valid base64"},
        {R"({"user":"b","finger":1,"template1":"TWF="})", "template1 is not valid base64"},
        {R"({"user":"b","finger":1,"template1":")" + tooLong + "\"}", "1025 bytes"},
        {R"({"user":")" + std::string(51, 'u') + R"(","finger":1})", "user ID is 51 bytes"},
        {R"({"user":"b","finger":1,"memo":")" + std::string(101, 'm') + "\"}", "memo is 101"},
        {"", ""},
        {R"({"user":"b","finger":2,"template2":"AAEC","memo":null})", ""},
        // A text's bytes, for one that is not UTF-8 ("caf\xe9").
        {R"({"user_base64":"Y2Fm6Q==","finger":3})", ""},
        {R"({"user":"b","user_base64":"Yg==","finger":4})", "not both"},
        {R"({"user_base64":"@@","finger":5})", "\"user_base64\" is not valid base64"},
        {R"({"user":"b","finger":6,"memo_base64":7})", "\"memo_base64\" must be base64 text"},
        // A number beyond any double is refused as the line's, not the import's, failure.
        {R"({"user":"b","finger":1e400})", "not valid JSON"},
        {R"({"serial":0,"user":"b","finger":8})",
         "\"serial\" must be an integer from 1 to 2147483647"},
        // Longer than any record's line: refused without being held whole.
        {R"({"user":"b","finger":7,"memo":")" + std::string(200000, 'm') + "\"}",
         "longer than 65536 bytes"},
    };
    std::string file;
    for (const Line& line : lines) {
        file += line.text + "\n";
    }
    WriteText(dir_.File("in.jsonl"), file);

    // By default the import is all or nothing: each refused line is told, then nothing stays.
    const Result none = Run({"import", "--db", db, dir_.File("in.jsonl")});
    // The refused import ends with 1, and its error text has one line per refused line and the
    // summary: 20 + 1 = 21. The first line is valid, yet the count stays at 1, the record that was
    // there before.
    EXPECT_EQ(none.code, 1);
    ASSERT_FALSE(none.ErrLines().empty());
    EXPECT_EQ(none.ErrLines().back(),
              "ztdb: imported nothing: refused 20 lines (--skip-bad imports the others)");
    EXPECT_EQ(none.ErrLines().size(), 21u);
    EXPECT_EQ(Count(db), 1);

    const Result result = Run({"import", "--db", db, "--skip-bad", dir_.File("in.jsonl")});
    // The code is 1 here as well, though records were added: a script can tell from it that some
    // lines were refused.
    EXPECT_EQ(result.code, 1);
    const std::vector<std::string> err = result.ErrLines();
    // next walks through the messages while i walks through the lines of the file. It moves only
    // for a line with a refusal, so a message for an accepted line, or one out of order, breaks
    // the match.
    std::size_t next = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].refusal.empty()) {
            continue;
        }
        // An assertion, because err[next] must not be read beyond the last message.
        ASSERT_LT(next, err.size()) << result.err;
        const std::string prefix = "ztdb: line " + std::to_string(i + 1) + ": ";
        EXPECT_EQ(err[next].rfind(prefix, 0), 0u) << err[next];
        EXPECT_NE(err[next].find(lines[i].refusal), std::string::npos) << err[next];
        ++next;
    }
    // Then the summary, and nothing else.
    ASSERT_EQ(err.size(), next + 1) << result.err;
    EXPECT_NE(err.back().find("imported 3 records; refused 20 lines"), std::string::npos)
        << err.back();

    // The record that was there and the three accepted lines. The two gets that follow look for
    // the user given in base64 and for the template whose bytes are 0, 1 and 2.
    EXPECT_EQ(Count(db), 4);
    Ok({"get", "--db", db, "--user", "caf\xe9", "--finger", "3"});
    const std::string out = dir_.File("t");
    Ok({"get", "--db", db, "--user", "b", "--finger", "2", "--template2-out", out});
    EXPECT_EQ(ReadBytes(out), (Bytes{0, 1, 2}));
}

TEST_F(ZtdbTest, ImportReadsStandardInput) {
    const std::string db = NewDatabase("fp.db");
    // The first line ends in CRLF and the last has no line break at all. Both must be read as
    // whole records.
    const Result result = Run({"import", "--db", db, "-"},
                              "{\"user\":\"a\",\"finger\":1}\r\n{\"user\":\"a\",\"finger\":2}");
    EXPECT_EQ(result.code, 0) << result.err;
    EXPECT_EQ(Count(db), 2);
}

// The serials of `list --json` output, in list order.
std::vector<std::int64_t> SerialsListed(const std::string& out) {
    // `list --json` prints one object per line, unlike `--format json`, which prints a single
    // array, so each line is parsed by itself.
    std::vector<std::int64_t> serials;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        serials.push_back(nlohmann::json::parse(line).at("serial").get<std::int64_t>());
    }
    return serials;
}

// Each line keeps the serial it names, a line without one gets the database's, and an add
// afterwards comes after them all. Into a store that holds records, a serial it holds is a
// refused line, unless --renumber gives every record a new serial.
TEST_F(ZtdbTest, ImportKeepsEachSerialAndRefusesTakenOnesUnlessRenumbered) {
    const std::string db = NewDatabase("fp.db");
    const std::string first = dir_.File("first.jsonl");
    // The serials are neither consecutive nor in ascending order, and the last line names none. It
    // gets 10, one more than the largest so far, though the line before it brought 5.
    WriteText(first,
              "{\"serial\":4,\"user\":\"a\",\"finger\":1}\n"
              "{\"serial\":9,\"user\":\"b\",\"finger\":1}\n"
              "{\"serial\":5,\"user\":\"c\",\"finger\":1}\n"
              "{\"user\":\"d\",\"finger\":1}\n");
    EXPECT_EQ(Ok({"import", "--db", db, first}).out, "imported 4 records\n");
    // The list comes in serial order and not in the order of the file, where 9 stood before 5.
    EXPECT_EQ(SerialsListed(Ok({"list", "--db", db, "--json"}).out),
              (std::vector<std::int64_t>{4, 5, 9, 10}));
    Ok({"add", "--db", db, "--user", "e", "--finger", "1"});
    EXPECT_EQ(SerialsListed(Ok({"list", "--db", db, "--json"}).out).back(), 11);

    const std::string second = dir_.File("second.jsonl");
    // Serial 5 is taken by a record of the store. Serial 20 is free at the first line, but the
    // third asks for it again within the same import, so both kinds of clash are covered.
    WriteText(second,
              "{\"serial\":20,\"user\":\"x\",\"finger\":1}\n"
              "{\"serial\":5,\"user\":\"y\",\"finger\":1}\n"
              "{\"serial\":20,\"user\":\"z\",\"finger\":1}\n");
    const Result refused = Run({"import", "--db", db, second});
    EXPECT_EQ(refused.code, 1);
    const std::string taken = " is taken in this store (--renumber gives the records new serials)";
    EXPECT_EQ(refused.ErrLines(),
              (std::vector<std::string>{
                  "ztdb: line 2: serial 5" + taken, "ztdb: line 3: serial 20" + taken,
                  "ztdb: imported nothing: refused 2 lines (--skip-bad imports the others)"}));
    EXPECT_EQ(Count(db), 5);

    // The first line is added now, so 20 joins the list. The third is still refused, since by then
    // the first has taken its serial.
    const Result skipped = Run({"import", "--db", db, "--skip-bad", second});
    EXPECT_EQ(skipped.code, 1);
    EXPECT_EQ(skipped.ErrLines().back(), "ztdb: imported 1 record; refused 2 lines");
    EXPECT_EQ(SerialsListed(Ok({"list", "--db", db, "--json"}).out),
              (std::vector<std::int64_t>{4, 5, 9, 10, 11, 20}));

    // New users under serials that are all taken now: --renumber imports them.
    const std::string third = dir_.File("third.jsonl");
    // The users are new and only the serials clash, so the import without --renumber is refused
    // for the serials alone. With it the two records get 21 and 22, after the largest serial in
    // the store.
    WriteText(third,
              "{\"serial\":4,\"user\":\"p\",\"finger\":1}\n"
              "{\"serial\":20,\"user\":\"q\",\"finger\":1}\n");
    EXPECT_EQ(Run({"import", "--db", db, third}).code, 1);
    EXPECT_EQ(Ok({"import", "--db", db, "--renumber", third}).out, "imported 2 records\n");
    EXPECT_EQ(SerialsListed(Ok({"list", "--db", db, "--json"}).out),
              (std::vector<std::int64_t>{4, 5, 9, 10, 11, 20, 21, 22}));
}

TEST_F(ZtdbTest, GetUpdateAndRemoveFindTheRightRecords) {
    const std::string db = NewDatabase("fp.db");
    const Bytes first = Pattern(600, 1);
    const Bytes second = Pattern(450, 2);
    Ok({"add", "--db", db, "--user", "ann", "--finger", "1", "--template1",
        TemplateFile("a1", first), "--template2", TemplateFile("a2", second), "--memo", "old"});
    Ok({"add", "--db", db, "--user", "ann", "--finger", "2"});
    Ok({"add", "--db", db, "--user", "ben", "--finger", "1"});
    Ok({"add", "--db", db, "--user", "cy", "--finger", "4"});

    // The serial that get by user reports is the one get by serial finds.
    const nlohmann::json byUser = nlohmann::json::parse(
        Ok({"get", "--db", db, "--user", "ann", "--finger", "1", "--json"}).out);
    // The serial is taken from the tool's own answer instead of being assumed, and is used from
    // here on to address this record.
    const std::string serial = std::to_string(byUser.at("serial").get<int>());
    const nlohmann::json bySerial =
        nlohmann::json::parse(Ok({"get", "--db", db, "--serial", serial, "--json"}).out);
    EXPECT_EQ(bySerial, byUser);
    EXPECT_EQ(bySerial.at("memo"), "old");

    // Each call starts a new ztdb that loads the file afresh, so it returns what was stored and
    // not what an earlier command still had in memory. The templates read next are the reference
    // for the updates that follow.
    auto get = [&](const std::string& which) {
        return nlohmann::json::parse(Ok({"get", "--db", db, "--serial", serial, "--json"}).out)
            .at(which);
    };
    const nlohmann::json template1 = get("template1");
    const nlohmann::json template2 = get("template2");

    // Memo by serial: the templates stay.
    Ok({"update", "--db", db, "--serial", serial, "--memo", "new"});
    EXPECT_EQ(get("memo"), "new");
    EXPECT_EQ(get("template1"), template1);
    EXPECT_EQ(get("template2"), template2);

    // Template 2 by user and finger: template 1 and the memo stay.
    const Bytes replacement = Pattern(300, 9);
    // Only the second template is given. What the command does not name has to keep its value,
    // which the checks of template 1 and the memo confirm.
    Ok({"update", "--db", db, "--user", "ann", "--finger", "1", "--template2",
        TemplateFile("r", replacement)});
    const std::string out = dir_.File("out");
    Ok({"get", "--db", db, "--serial", serial, "--template2-out", out});
    EXPECT_EQ(ReadBytes(out), replacement);
    EXPECT_EQ(get("template1"), template1);
    EXPECT_EQ(get("memo"), "new");

    // An empty memo empties it.
    Ok({"update", "--db", db, "--serial", serial, "--memo", ""});
    EXPECT_EQ(get("memo"), "");

    struct Missing {
        std::vector<std::string> args;
        std::string message;
    };
    // Each command names something that is not there, or in the last case something that is. The
    // message tells which way of addressing was used: by serial, by user and finger, or by user
    // alone.
    const Missing missing[] = {
        {{"get", "--serial", "999"}, "ztdb: ERROR: no record with serial 999"},
        {{"get", "--user", "ann", "--finger", "3"},
         "ztdb: ERROR: no record with user 'ann' finger 3"},
        {{"update", "--serial", "999", "--memo", "x"}, "ztdb: ERROR: no record with serial 999"},
        {{"update", "--user", "zed", "--finger", "1", "--memo", "x"},
         "ztdb: ERROR: no record with user 'zed' finger 1"},
        {{"remove", "--serial", "999"}, "ztdb: ERROR: no record with serial 999"},
        {{"remove", "--user", "ann", "--finger", "3"},
         "ztdb: ERROR: no record with user 'ann' finger 3"},
        {{"remove", "--user", "zed"}, "ztdb: ERROR: no record of user 'zed'"},
        {{"add", "--user", "ann", "--finger", "2"}, "ztdb: ERROR: Same finger exists"},
    };
    for (const Missing& m : missing) {
        std::vector<std::string> args = m.args;
        // Inserted behind the command's name, which has to stay the first argument.
        args.insert(args.begin() + 1, {"--db", db});
        const Result result = Run(args);
        EXPECT_EQ(result.code, 1) << m.message;
        EXPECT_EQ(result.ErrLines(), std::vector<std::string>{m.message}) << result.err;
    }
    // None of the refused commands, the add among them, may have changed the number of records.
    EXPECT_EQ(Count(db), 4);

    struct Removal {
        std::vector<std::string> args;
        std::string output;
        int remaining;
    };
    // The removals build on each other and go down from four records. The serial belongs to ann's
    // finger 1, so removing the user ann afterwards finds only her finger 2. The last clear runs
    // on an empty store, which is a success with 0 records, whereas removing a missing record is
    // refused.
    const Removal removals[] = {
        {{"--serial", serial}, "removed 1 record\n", 3},
        {{"--user", "ben", "--finger", "1"}, "removed 1 record\n", 2},
        {{"--user", "ann"}, "removed 1 record\n", 1},
        {{"--all", "--yes"}, "removed 1 record\n", 0},
        {{"--all", "--yes"}, "removed 0 records\n", 0},
    };
    for (const Removal& removal : removals) {
        std::vector<std::string> args = {"remove", "--db", db};
        args.insert(args.end(), removal.args.begin(), removal.args.end());
        EXPECT_EQ(Ok(args).out, removal.output) << removal.args[0];
        EXPECT_EQ(Count(db), removal.remaining) << removal.args[0];
    }
}

TEST_F(ZtdbTest, RemovingAUserTakesEveryFingerAndNoOtherUser) {
    const std::string db = NewDatabase("fp.db");
    for (const char* finger : {"0", "3", "9"}) {
        Ok({"add", "--db", db, "--user", "ann", "--finger", finger});
    }
    // The IDs ann and Ann differ in case only. The record that is left shows that the removal
    // compares them exactly.
    Ok({"add", "--db", db, "--user", "Ann", "--finger", "0"});
    EXPECT_EQ(Ok({"remove", "--db", db, "--user", "ann"}).out, "removed 3 records\n");
    EXPECT_EQ(Count(db), 1);
}

TEST_F(ZtdbTest, CountAndTemplatesShowTheTemplateList) {
    const std::string db = NewDatabase("fp.db");
    // Nine bytes, one byte and 700 bytes cover the ways a template is shown. The record of b has
    // none, so it counts as a record but gives no row in the template list.
    Ok({"add", "--db", db, "--user", "a", "--finger", "1", "--template1",
        TemplateFile("x", {0xde, 0xad, 0xbe, 0xef, 1, 2, 3, 4, 5}), "--template2",
        TemplateFile("y", {0xab})});
    Ok({"add", "--db", db, "--user", "b", "--finger", "1"});
    Ok({"add", "--db", db, "--user", "c", "--finger", "1", "--template2",
        TemplateFile("z", Pattern(700, 0))});
    EXPECT_EQ(Ok({"count", "--db", db}).out, "records: 3\ntemplates: 3\n");

    const Result result = Ok({"templates", "--db", db});
    std::vector<std::vector<std::string>> rows;
    std::istringstream in(result.out);
    // Cuts the table into fields at white space, which gives rows to compare without depending on
    // the widths of the columns. The first row is the heading.
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::vector<std::string> row;
        for (std::string field; fields >> field;) {
            row.push_back(field);
        }
        rows.push_back(row);
    }
    ASSERT_EQ(rows.size(), 4u) << result.out;
    const std::string serialA = std::to_string(
        nlohmann::json::parse(Ok({"get", "--db", db, "--user", "a", "--finger", "1", "--json"}).out)
            .at("serial")
            .get<int>());
    const std::string serialC = std::to_string(
        nlohmann::json::parse(Ok({"get", "--db", db, "--user", "c", "--finger", "1", "--json"}).out)
            .at("serial")
            .get<int>());
    // The first eight bytes are shown in hexadecimal, and the dots mark the ninth as cut off. The
    // single byte of the next row is shown whole. The two rows share a serial because they are the
    // two templates of one record, numbered 0 and 1 in the list.
    EXPECT_EQ(rows[1], (std::vector<std::string>{"0", serialA, "9", "deadbeef01020304..."}));
    EXPECT_EQ(rows[2], (std::vector<std::string>{"1", serialA, "1", "ab"}));
    EXPECT_EQ(rows[3][0], "2");
    EXPECT_EQ(rows[3][1], serialC);
    EXPECT_EQ(rows[3][2], "700");
}

// The commands that only read open the database read-only: on a read-only file in either
// journal mode they work, and nothing in the file or beside it changes (which proves it
// where root would write a read-only file all the same).
TEST_F(ZtdbTest, ReadingCommandsWorkOnAReadOnlyFileAndChangeNothing) {
    for (const char* journalMode : {"WAL", "DELETE"}) {
        SCOPED_TRACE(journalMode);
        const std::string folder = dir_.File(std::string("ro-") + journalMode);
        std::filesystem::create_directory(folder);
        const std::string db = folder + "/fp.db";
        Ok({"init", "--journal-mode", journalMode, db});
        Ok({"add", "--db", db, "--user", "a", "--finger", "1", "--template1",
            TemplateFile("t", {1, 2, 3}), "--memo", "kept"});
        // perms::replace is the default, so this leaves the three read permissions and removes all
        // the others, the owner's right to write among them.
        std::filesystem::permissions(db, std::filesystem::perms::owner_read |
                                             std::filesystem::perms::group_read |
                                             std::filesystem::perms::others_read);
        // Each entry is a name with its time of last change. A new file beside the database, such
        // as a journal, changes the list as much as a write to the database does.
        const auto listing = [&] {
            std::vector<std::string> files;
            for (const auto& entry : std::filesystem::directory_iterator(folder)) {
                files.push_back(entry.path().filename().string() + " " +
                                std::to_string(entry.last_write_time().time_since_epoch().count()));
            }
            std::sort(files.begin(), files.end());
            return files;
        };
        // Taken after the setup has written everything and before the first reading command, so a
        // difference later on can come only from the commands under test.
        const std::vector<std::string> before = listing();
        const std::string bytes = ReadText(db);

        EXPECT_NE(Ok({"list", "--db", db}).out.find("kept"), std::string::npos);
        EXPECT_NE(Ok({"get", "--db", db, "--user", "a", "--finger", "1"}).out.find("kept"),
                  std::string::npos);
        EXPECT_EQ(Ok({"count", "--db", db}).out, "records: 1\ntemplates: 1\n");
        EXPECT_NE(Ok({"templates", "--db", db}).out.find("010203"), std::string::npos);
        EXPECT_NE(Ok({"export", "--db", db, "-"}).out.find("\"memo\":\"kept\""), std::string::npos);
        // A connection string of its own is opened read-only too.
        EXPECT_NE(
            Ok({"list", "--connection", "Data Source=" + db + ";Mode=ReadWrite"}).out.find("kept"),
            std::string::npos);

        // Names and times are the same and so are the bytes: the second check catches a write that
        // a coarse clock would hide.
        EXPECT_EQ(listing(), before);
        EXPECT_EQ(ReadText(db), bytes);
    }
}

TEST_F(ZtdbTest, BadInputGivesOneLineAndChangesNothing) {
    const std::string db = NewDatabase("fp.db");
    Ok({"add", "--db", db, "--user", "taken", "--finger", "1"});
    // One byte beyond the limit for a template. The other names below either exist as a folder or
    // do not exist at all, so that the cases get different errors from the file system.
    const std::string oversize = TemplateFile("big", Bytes(1025, 1));
    const std::string missingFile = dir_.File("no-such-template");
    std::filesystem::create_directory(dir_.File("folder"));
    const std::string missingDb = dir_.File("missing.db");

    struct Case {
        const char* what;
        std::vector<std::string> args;  // "DB" stands for the database path
        int code;
        std::string message;
    };
    // The exit codes sort the failures: 2 for bad usage, 3 for a database that cannot be opened, 4
    // for a file that cannot be read or written. For several cases the message is only the part
    // that identifies the failure.
    const std::vector<Case> cases = {
        {"missing database file",
         {"count", "--db", missingDb},
         3,
         "ztdb: cannot open database: " + missingDb + ": no such file"},
        {"database is a folder", {"list", "--db", dir_.File("folder")}, 3, "not a regular file"},
        {"finger not a number",
         {"add", "--db", "DB", "--user", "u", "--finger", "abc"},
         2,
         "ztdb: finger must be an integer from 0 to 2147483647, not 'abc'"},
        {"negative finger", {"add", "--db", "DB", "--user", "u", "--finger", "-1"}, 2, "not '-1'"},
        {"finger past 32 bits",
         {"add", "--db", "DB", "--user", "u", "--finger", "2147483648"},
         2,
         "not '2147483648'"},
        {"fractional finger",
         {"get", "--db", "DB", "--user", "u", "--finger", "1.5"},
         2,
         "not '1.5'"},
        {"empty finger", {"add", "--db", "DB", "--user", "u", "--finger", ""}, 2, "not ''"},
        {"serial not a number",
         {"get", "--db", "DB", "--serial", "x1"},
         2,
         "serial must be an integer"},
        {"missing template file",
         {"add", "--db", "DB", "--user", "u", "--finger", "1", "--template1", missingFile},
         4,
         "ztdb: cannot read template file: " + missingFile},
        {"template file is a folder",
         {"update", "--db", "DB", "--serial", "1", "--template2", dir_.File("folder")},
         4,
         "cannot read template file"},
        {"template over 1024 bytes",
         {"add", "--db", "DB", "--user", "u", "--finger", "1", "--template2", oversize},
         2,
         "larger than 1024 bytes"},
        {"user ID of 51 bytes",
         {"add", "--db", "DB", "--user", std::string(51, 'u'), "--finger", "1"},
         2,
         "ztdb: user ID is 51 bytes; at most 50 are allowed"},
        {"user ID of 26 two-byte letters",
         {"get", "--db", "DB", "--user",
          [] {
              // 26 letters of two bytes each make 52 bytes, beyond the limit of 50, although there
              // are far fewer than 50 letters. The limit counts bytes.
              std::string s;
              for (int i = 0; i < 26; ++i) s += "\xc3\xa9";
              return s;
          }(),
          "--finger", "1"},
         2,
         "user ID is 52 bytes"},
        {"memo of 101 bytes",
         {"update", "--db", "DB", "--serial", "1", "--memo", std::string(101, 'm')},
         2,
         "ztdb: memo is 101 bytes; at most 100 are allowed"},
        {"no database", {"list"}, 2, "no database given"},
        {"two databases", {"list", "--db", "DB", "--connection", "Data Source=x"}, 2, "excludes"},
        {"password in the connection string",
         {"count", "--connection", "Data Source=x; pwd = 'a;b'"},
         2,
         "must not hold a password"},
        {"password variable not set",
         {"count", "--connection", "Data Source=DB", "--password-env", "ZTDB_TEST_UNSET"},
         2,
         "environment variable ZTDB_TEST_UNSET is not set"},
        {"nothing to update", {"update", "--db", "DB", "--serial", "1"}, 2, "nothing to update"},
        {"serial with user",
         {"remove", "--db", "DB", "--serial", "1", "--user", "u"},
         2,
         "excludes"},
        {"finger without user", {"get", "--db", "DB", "--finger", "1"}, 2, "--user"},
        {"unknown command", {"frobnicate"}, 2, "frobnicate"},
        {"no command", {}, 2, "a command is required"},
        {"init in a missing folder", {"init", dir_.File("no/such/fp.db")}, 4, "cannot create"},
        {"import file missing", {"import", "--db", "DB", missingFile}, 4, "cannot read"},
        {"export to a folder", {"export", "--db", "DB", dir_.File("folder")}, 4, "cannot write"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        for (std::string& arg : args) {
            // Only an argument that is exactly "DB" is replaced. A "DB" inside a longer argument,
            // as in "Data Source=DB", stays, which is enough there because that command ends at
            // the missing variable before any file is needed.
            if (arg == "DB") {
                arg = db;
            }
        }
        const Result result = Run(args);
        EXPECT_EQ(result.code, c.code) << c.what << "\n" << result.err;
        ASSERT_EQ(result.ErrLines().size(), 1u) << c.what << "\n" << result.err;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << c.what << "\n" << result.err;
        EXPECT_EQ(result.out, "") << c.what;
    }
    // A reading command on a missing file must not make one, as an ordinary SQLite open would.
    EXPECT_FALSE(std::filesystem::exists(missingDb));
    // After all the cases the store holds its one record unchanged, so none of the refused
    // commands wrote anything. The two nulls are the templates.
    EXPECT_EQ(ParseExport(Ok({"export", "--db", db, "-"}).out),
              (std::vector<Exported>{{"taken", 1, nullptr, nullptr, ""}}));
}

TEST_F(ZtdbTest, ValuesAtTheLimitsAreAccepted) {
    const std::string db = NewDatabase("fp.db");
    std::string twoByteUser;
    // 25 letters of two bytes each give exactly 50 bytes, the counterpart of the 26 letters that
    // are refused above.
    for (int i = 0; i < 25; ++i) {
        twoByteUser += "\xc3\xa9";
    }
    const std::string full = TemplateFile("full", Pattern(1024, 3));
    // The values sit right on the limits: 50 bytes of user ID, counted both in one-byte and in
    // two-byte letters, fingers 0 and 2147483647, a memo of 100 bytes and two templates of 1024.
    const std::vector<std::vector<std::string>> adds = {
        {"--user", std::string(50, 'u'), "--finger", "0"},
        {"--user", twoByteUser, "--finger", "2147483647"},
        {"--user", "m", "--finger", "1", "--memo", std::string(100, 'm')},
        {"--user", "t", "--finger", "1", "--template1", full, "--template2", full},
    };
    for (const auto& add : adds) {
        std::vector<std::string> args = {"add", "--db", db};
        args.insert(args.end(), add.begin(), add.end());
        Ok(args);
    }
    EXPECT_EQ(Count(db), 4);
}

TEST_F(ZtdbTest, RemoveAllNeedsYesWhenInputIsNotATerminal) {
    const std::string db = NewDatabase("fp.db");
    Ok({"add", "--db", db, "--user", "u", "--finger", "1"});
    // Even a "y" from a pipe is no answer: only a terminal can confirm.
    for (const char* input : {"", "y\n"}) {
        const Result result = Run({"remove", "--db", db, "--all"}, input);
        // 5 is the code for a confirmation that is missing, apart from the 2 of bad usage, and the
        // one line of error names the option that would give it.
        EXPECT_EQ(result.code, 5);
        ASSERT_EQ(result.ErrLines().size(), 1u) << result.err;
        EXPECT_NE(result.err.find("--yes"), std::string::npos) << result.err;
    }
    EXPECT_EQ(Count(db), 1);
}

TEST_F(ZtdbTest, DatabasePathsWithSeparatorsAndQuotesOpen) {
    // Each name holds something that means something in a connection string: a separator, quotes
    // of both kinds, blanks at the ends, or a text that looks like a setting. A path given with
    // --db must reach SQLite as it is.
    const char* names[] = {"semi;colon.db", "dou\"ble\"\".db", "it's.db", " blank ends .db ",
                           "Provider=Other;x.db"};
    for (const char* name : names) {
        const std::string db = NewDatabase(name);
        // The name is stored as the memo too, so reading it back shows that the record came from
        // the file that was meant. With one record the whole output is a single JSON object.
        Ok({"add", "--db", db, "--user", "u", "--finger", "1", "--memo", name});
        const Result result = Ok({"list", "--db", db, "--json"});
        EXPECT_EQ(nlohmann::json::parse(result.out).at("memo"), name);
    }
}

TEST_F(ZtdbTest, PasswordComesFromTheEnvironmentAndIsNeverShown) {
    const std::string db = NewDatabase("fp.db");
    const std::string secret = "Hunter2-in-env";
    const std::vector<std::pair<std::string, std::string>> env = {{"ZTDB_TEST_SECRET", secret}};
    // The variable's name is on the command line and its value only in the child's environment.
    // The path is put in quotes inside the connection string, where ztdb has to parse it.
    const Result opened = Run({"count", "--connection", "Data Source=\"" + db + "\"", "--db-user",
                               "admin", "--password-env", "ZTDB_TEST_SECRET"},
                              "", env);
    EXPECT_EQ(opened.code, 0) << opened.err;
    EXPECT_EQ(opened.out, "records: 0\ntemplates: 0\n");

    // A path that does not exist makes the open fail, so the error message is covered as well as
    // the successful run.
    const Result failed = Run({"count", "--connection", "Data Source=" + dir_.File("none.db"),
                               "--password-env", "ZTDB_TEST_SECRET"},
                              "", env);
    EXPECT_EQ(failed.code, 3);
    EXPECT_EQ(failed.err,
              "ztdb: cannot open the database of the connection string: unable to open database "
              "file\n");
    // Both streams of both runs are searched for the value.
    for (const Result* result : {&opened, &failed}) {
        EXPECT_EQ(result->out.find(secret), std::string::npos);
        EXPECT_EQ(result->err.find(secret), std::string::npos);
    }
}

// Real faults on a real file. Each case starts from a new file holding 1001/1 (serial 1),
// 1001/2 (serial 2) and 2002/6 (serial 3), and runs without and with --verbose.
TEST_F(ZtdbTest, ADatabaseFailureEndsTheCommandWithOneLineAndTheEngineReason) {
    // RAISE(ABORT) undoes the one statement and passes the text on as the error, so the message
    // that ztdb prints must end in these words.
    const std::string refuseInserts =
        "CREATE TRIGGER refuse BEFORE INSERT ON Fingerprints "
        "BEGIN SELECT RAISE(ABORT, 'station is read-only'); END;";
    // Refuses only user 1001, so an import can add other records before it comes to the line that
    // fails.
    const std::string refuse1001 =
        "CREATE TRIGGER refuse BEFORE INSERT ON Fingerprints WHEN NEW.UserID = '1001' "
        "BEGIN SELECT RAISE(ABORT, 'station is read-only'); END;";
    // WAL lets the store read the file while this connection keeps every writer out.
    const std::string lock = "BEGIN EXCLUSIVE";
    // SQLite does not object when a table that a trigger names is dropped, but the next update
    // runs the trigger and fails. This gives an error from inside the engine that is neither a
    // lock nor a refusal.
    const std::string auditGone =
        "CREATE TABLE Audit (Serial INTEGER); CREATE TRIGGER audit AFTER UPDATE ON Fingerprints "
        "BEGIN INSERT INTO Audit VALUES (NEW.Serial); END; DROP TABLE Audit;";
    const std::string tableGone = "DROP TABLE Fingerprints; CREATE TABLE Stations (Name TEXT);";
    // Line 2 is refused as it always is; line 4 stops the import, so line 5 is never added,
    // and nothing of it stays: the import is one transaction.
    const std::string import = dir_.File("in.jsonl");
    WriteText(import,
              "{\"user\":\"3003\",\"finger\":1}\n{\"user\":\"1001\",\"finger\":1}\n\n"
              "{\"user\":\"1001\",\"finger\":6}\n{\"user\":\"3004\",\"finger\":1}\n");
    // The form is "serial user/finger memo", as the query after each run builds it. An empty memo
    // leaves the blank at the end.
    const std::vector<std::string> seeded = {"1 1001/1 front desk", "2 1001/2 ", "3 2002/6 "};

    struct Fault {
        const char* what;
        std::string contents;  // the file's bytes instead of the seeded database, when given
        std::string arrange;   // SQL on a raw connection; a transaction it begins lasts the run
        std::vector<std::string> args;  // <DB>: the file; <CONN>: --connection with 100 ms busy
        std::string err;                // the whole of standard error; <DB>: the file
        const char* report;             // how the library's report begins
        // Without a value the rows are not looked at, because the table is gone, holds the extra
        // row that cannot be loaded, or never existed in the file.
        std::optional<std::vector<std::string>> rows;  // the table's rows afterwards
    };
    const std::vector<Fault> faults = {
        {"an insert trigger that raises",
         "",
         refuseInserts,
         {"add", "--db", "<DB>", "--user", "1001", "--finger", "6", "--memo", "front desk"},
         "ztdb: cannot add 1001/6: station is read-only\n",
         "Database Add Error: ",
         seeded},
        {"the trigger stops an import at its line",
         "",
         refuse1001,
         {"import", "--db", "<DB>", import},
         "ztdb: line 2: ERROR: Same finger exists\n"
         "ztdb: line 4: cannot add 1001/6: station is read-only\n",
         "Database Add Error: ",
         seeded},
        {"a lock past the busy timeout: add",
         "",
         lock,
         {"add", "<CONN>", "--user", "1001", "--finger", "6"},
         "ztdb: cannot add 1001/6: database is locked\n",
         "Database Add Error: ",
         seeded},
        {"a lock past the busy timeout: update by serial",
         "",
         lock,
         {"update", "<CONN>", "--serial", "1", "--memo", "x"},
         "ztdb: cannot update serial 1: database is locked\n",
         "Database Update Error: ",
         seeded},
        {"a lock past the busy timeout: update by user and finger",
         "",
         lock,
         {"update", "<CONN>", "--user", "1001", "--finger", "1", "--memo", "x"},
         "ztdb: cannot update 1001/1: database is locked\n",
         "Database Update Error: ",
         seeded},
        {"a lock past the busy timeout: remove by serial",
         "",
         lock,
         {"remove", "<CONN>", "--serial", "3"},
         "ztdb: cannot remove serial 3: database is locked\n",
         "Database Remove Error: ",
         seeded},
        {"a lock past the busy timeout: remove by user and finger",
         "",
         lock,
         {"remove", "<CONN>", "--user", "1001", "--finger", "2"},
         "ztdb: cannot remove 1001/2: database is locked\n",
         "Database Remove Error: ",
         seeded},
        {"a lock past the busy timeout: remove a user",
         "",
         lock,
         {"remove", "<CONN>", "--user", "1001"},
         "ztdb: cannot remove user 1001: database is locked\n",
         "Database Remove Error: ",
         seeded},
        {"a lock past the busy timeout: remove all",
         "",
         lock,
         {"remove", "<CONN>", "--all", "--yes"},
         "ztdb: cannot remove every record: database is locked\n",
         "Database Clear Error: ",
         seeded},
        {"a table that an update trigger writes was dropped",
         "",
         auditGone,
         {"update", "--db", "<DB>", "--serial", "1", "--memo", "x"},
         "ztdb: cannot update serial 1: no such table: main.Audit\n",
         "Database Update Error: ",
         seeded},
        {"Fingerprints dropped",
         "",
         "DROP TABLE Fingerprints",
         {"list", "--db", "<DB>"},
         "ztdb: cannot open database: <DB>: no such table: Fingerprints\n",
         "Database Open Error: ",
         std::nullopt},
        {"a file with no Fingerprints table, through a connection string",
         "",
         tableGone,
         {"count", "<CONN>"},
         "ztdb: cannot open the database of the connection string: no such table: "
         "Fingerprints\n",
         "Database Open Error: ",
         std::nullopt},
        {"a row that the store cannot load",
         "",
         "INSERT INTO Fingerprints (UserID, FingerIndex, Template1) VALUES ('4004', 1, NULL)",
         {"list", "--db", "<DB>"},
         "ztdb: cannot open database: <DB>: Data Reading Error: the row with Serial 4: "
         "column 4 (template 1) is NULL\n",
         "Database Open Error: ",
         std::nullopt},
        {"a file that is no database",
         std::string(4096, 'j'),
         "",
         {"get", "--db", "<DB>", "--serial", "1"},
         "ztdb: cannot open database: <DB>: file is not a database\n",
         "Database Open Error: ",
         std::nullopt},
    };
    for (std::size_t i = 0; i < faults.size(); ++i) {
        const Fault& fault = faults[i];
        SCOPED_TRACE(fault.what);
        const std::string db = dir_.File("fault" + std::to_string(i) + ".db");
        std::vector<std::string> args;
        for (const std::string& arg : fault.args) {
            // The one placeholder becomes two arguments. The short busy timeout makes a locked
            // file fail within 100 ms, and the connection string puts the path in quotes.
            if (arg == "<CONN>") {
                args.insert(args.end(),
                            {"--connection", "Data Source=\"" + db + "\";Busy Timeout=100"});
            } else {
                args.push_back(arg == "<DB>" ? db : arg);
            }
        }
        std::string err = fault.err;
        // Replaces the placeholder until none is found. The loop ends because the path that is put
        // in does not contain the placeholder itself.
        for (std::size_t at; (at = err.find("<DB>")) != std::string::npos;) {
            err.replace(at, 4, db);
        }

        Result runs[2];
        // The plain and the verbose run each get the fault set up anew on a fresh database, so
        // what the first run did cannot change what the second one meets.
        for (int verbose = 0; verbose < 2; ++verbose) {
            // Declared inside the loop and outside the if, because a lock that arrange takes lasts
            // as long as this connection. It has to stay open while ztdb runs and be gone before
            // the next round's init replaces the file.
            std::unique_ptr<Sqlite> sql;
            if (fault.contents.empty()) {
                Ok({"init", db, "--force"});
                sql = std::make_unique<Sqlite>(db);
                // Template1 is given in all three rows, since the store cannot load a row where it
                // is NULL, which is a fault of its own in the list above.
                ASSERT_EQ(sql->Execute("INSERT INTO Fingerprints (UserID, FingerIndex, Template1, "
                                       "Memo) VALUES ('1001', 1, x'01', 'front desk'), "
                                       "('1001', 2, x'02', ''), ('2002', 6, x'03', '')"),
                          SQLITE_OK);
                ASSERT_EQ(sql->Execute(fault.arrange), SQLITE_OK);
            } else {
                WriteText(db, fault.contents);
            }
            // Even cases put --verbose before the command and odd ones behind the arguments, so
            // both positions are covered without more runs.
            runs[verbose] = Run(verbose == 1 ? WithVerbose(args, i % 2 == 0) : args);
            if (fault.rows) {
                // The status is not checked: where the fault opened no transaction, SQLite answers
                // with an error that does not matter here.
                sql->Execute("ROLLBACK");  // the lock, where there is one
                EXPECT_EQ(sql->Column("SELECT Serial || ' ' || UserID || '/' || FingerIndex ||"
                                      " ' ' || coalesce(Memo, '') FROM Fingerprints"),
                          *fault.rows);
            }
        }
        ExpectDatabaseFailure(runs[0], runs[1], err, fault.report);
    }
}

TEST_F(ZtdbTest, DemoRunsOnANewFileAndRefusesAnExistingOne) {
    const std::string db = dir_.File("demo.db");
    const Result demo = Ok({"demo", db});
    // The demo shows a refused duplicate as part of its normal course, so the message is on
    // standard output, while standard error stays empty and the exit code is 0.
    EXPECT_NE(demo.out.find("ERROR: Same finger exists"), std::string::npos) << demo.out;
    EXPECT_EQ(demo.err, "");
    // The store it leaves: one record removed from the enrolled ones, one updated.
    const std::vector<Exported> records = ParseExport(Ok({"export", "--db", db, "-"}).out);
    EXPECT_EQ(records.size(), 6u);
    EXPECT_EQ(std::count_if(records.begin(), records.end(),
                            [](const Exported& r) { return r.memo == "re-enrolled"; }),
              1);

    const Result again = Run({"demo", db});
    // The second run meets the file of the first and is refused with 1, like init on an existing
    // file, until --force is given.
    EXPECT_EQ(again.code, 1);
    EXPECT_EQ(again.ErrLines().size(), 1u) << again.err;
    Ok({"demo", db, "--force"});

    // Without a path it makes its file in the current folder.
    std::filesystem::create_directory(dir_.File("work"));
    // Run's fourth argument is the folder that ztdb starts in. It was created just before, because
    // the child exits with 127 if it cannot change to it.
    const Result here = Run({"demo"}, "", {}, dir_.File("work"));
    EXPECT_EQ(here.code, 0) << here.err;
    EXPECT_TRUE(std::filesystem::exists(dir_.File("work/ztdb-demo.db")));
}

// RFC 4180 as the tool writes it: every record ends in CRLF, a quoted field may hold commas,
// quotes (doubled) and line breaks. Nothing for text that breaks those rules.
std::optional<std::vector<std::vector<std::string>>> ParseCsv(const std::string& text) {
    // Reads one field per turn of the outer loop. row collects the fields up to the line break and
    // then moves to rows. The tests use this reader instead of comparing text, so that they check
    // the values and not the choice of which fields to quote.
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> row;
    std::string field;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == '"') {
            // Starts behind the opening quote. The loop has no end condition of its own: it leaves
            // at the closing quote, or returns when the text runs out first.
            for (++i;; ++i) {
                if (i >= text.size()) {
                    return std::nullopt;  // the quote does not end
                }
                if (text[i] == '"') {
                    // Two quotes in a row stand for one. The extra step skips the second, and the
                    // loop's own step moves on to the character after it, so "x""y" in quotes
                    // gives x"y.
                    if (i + 1 < text.size() && text[i + 1] == '"') {
                        field += '"';
                        ++i;
                        continue;
                    }
                    ++i;
                    break;
                }
                field += text[i];
            }
        } else {
            // An unquoted field ends at a comma, at either half of a line break or at the end of
            // the text. It may be empty, as after the last comma of a record.
            while (i < text.size() && text[i] != ',' && text[i] != '\r' && text[i] != '\n') {
                if (text[i] == '"') {
                    return std::nullopt;  // a quote in an unquoted field
                }
                field += text[i++];
            }
        }
        row.push_back(field);
        field.clear();
        // A comma means that another field follows in the same row, so the outer loop goes on
        // without closing the row.
        if (i < text.size() && text[i] == ',') {
            ++i;
            continue;
        }
        // Behind a field that no comma follows there must be CRLF. This also refuses text that
        // goes on after a closing quote and a last record without a line break, since compare then
        // finds fewer than two characters.
        if (text.compare(i, 2, "\r\n") != 0) {
            return std::nullopt;  // a record that does not end in CRLF
        }
        i += 2;
        rows.push_back(row);
        row.clear();
    }
    return rows;
}

TEST_F(ZtdbTest, ParseCsvOfTheTestReadsRfc4180AndRefusesTheRest) {
    using Rows = std::vector<std::vector<std::string>>;
    // The quoted field holds a comma, a doubled quote and a line break, and the empty field after
    // the last comma has to be kept.
    EXPECT_EQ(ParseCsv("a,b\r\n\"x,\"\"y\"\"\r\nz\",\r\n"),
              (Rows{{"a", "b"}, {"x,\"y\"\r\nz", ""}}));
    // In turn: no line break at the end, a bare LF, a quote that is not closed, a quote inside an
    // unquoted field, and text behind a closing quote.
    for (const char* bad : {"a,b", "a\n", "\"a\r\n", "a\"b\r\n", "\"a\"b\r\n"}) {
        EXPECT_FALSE(ParseCsv(bad).has_value()) << bad;
    }
}

// Each format of each reading command on one small store: table is the default's bytes, json
// parses to export's fields and encodings, csv parses back to the same values, the memo with
// a comma, a quote and a line break among them.
TEST_F(ZtdbTest, FormatsOfListGetCountAndTemplates) {
    const std::string db = NewDatabase("fp.db");
    const std::string memo = "front, \"main\" desk\nsecond line";
    Ok({"add", "--db", db, "--user", "ann", "--finger", "6", "--template1",
        TemplateFile("t1", {0xde, 0xad, 0xbe, 0xef}), "--memo", memo});
    Ok({"add", "--db", db, "--user", "ben", "--finger", "2", "--template2",
        TemplateFile("t2", {0xfb, 0xff})});
    // A new file gives serials from 1.
    const nlohmann::json ann = {{"serial", 1},          {"user", "ann"},
                                {"finger", 6},          {"template1", "3q2+7w=="},
                                {"template2", nullptr}, {"memo", memo}};
    // The missing template is null in JSON and an empty field in CSV, and the same goes for ann's
    // second template. The cases below state both forms.
    const nlohmann::json ben = {{"serial", 2},          {"user", "ben"},       {"finger", 2},
                                {"template1", nullptr}, {"template2", "+/8="}, {"memo", ""}};
    using Rows = std::vector<std::vector<std::string>>;
    const std::vector<std::string> recordHeader = {"serial",    "user",      "finger",
                                                   "template1", "template2", "memo"};

    struct Case {
        std::vector<std::string> command;  // the command and its arguments, before --db
        nlohmann::json json;
        Rows csv;  // with the header row
    };
    // list gives an array of records, while get and count give a single object. In the template
    // list a record without a first template does not leave a gap: ben's second template is
    // element 1, right after ann's.
    const std::vector<Case> cases = {
        {{"list"},
         nlohmann::json::array({ann, ben}),
         {recordHeader,
          {"1", "ann", "6", "3q2+7w==", "", memo},
          {"2", "ben", "2", "", "+/8=", ""}}},
        {{"get", "--user", "ann", "--finger", "6"},
         ann,
         {recordHeader, {"1", "ann", "6", "3q2+7w==", "", memo}}},
        {{"get", "--serial", "2"}, ben, {recordHeader, {"2", "ben", "2", "", "+/8=", ""}}},
        {{"count"}, {{"records", 2}, {"templates", 2}}, {{"records", "templates"}, {"2", "2"}}},
        {{"templates"},
         nlohmann::json::array(
             {{{"element", 0}, {"serial", 1}, {"size", 4}, {"template", "3q2+7w=="}},
              {{"element", 1}, {"serial", 2}, {"size", 2}, {"template", "+/8="}}}),
         {{"element", "serial", "size", "template"},
          {"0", "1", "4", "3q2+7w=="},
          {"1", "2", "2", "+/8="}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command[0] + (c.command.size() > 1 ? " " + c.command[1] : ""));
        // Puts --db behind the command and the format at the end, and requires an empty standard
        // error in addition to the exit code 0 that Ok checks.
        const auto run = [&](const std::vector<std::string>& format) {
            std::vector<std::string> args = c.command;
            args.insert(args.begin() + 1, {"--db", db});
            args.insert(args.end(), format.begin(), format.end());
            const Result result = Ok(args);
            EXPECT_EQ(result.err, "");
            return result.out;
        };
        // The run without the option is the reference, so an explicit table has to match it byte
        // for byte.
        const std::string table = run({});
        EXPECT_EQ(run({"--format", "table"}), table);

        const std::string json = run({"--format", "json"});
        ASSERT_FALSE(json.empty());
        EXPECT_EQ(json.back(), '\n');
        // The comparison is of parsed values, so it does not depend on spaces or on the order of
        // the fields. The order is checked separately on the text below.
        EXPECT_EQ(nlohmann::json::parse(json), c.json) << json;

        const std::string csv = run({"--format", "csv"});
        EXPECT_EQ(ParseCsv(csv), std::optional<Rows>(c.csv)) << csv;
    }

    // The records' JSON is export's, field for field and in its order.
    std::vector<nlohmann::json> exported;
    std::istringstream in(Ok({"export", "--db", db, "-"}).out);
    for (std::string line; std::getline(in, line);) {
        exported.push_back(nlohmann::json::parse(line));
    }
    const nlohmann::json listed =
        nlohmann::json::parse(Ok({"list", "--db", db, "--format", "json"}).out);
    EXPECT_EQ(listed, nlohmann::json(exported));
    // nlohmann::json sorts its keys, so the parsed comparison above cannot show the order that was
    // printed. This looks at the text: position 2 is right behind the opening "[{", and serial is
    // followed by user.
    EXPECT_EQ(Ok({"list", "--db", db, "--format", "json"}).out.find("\"serial\":1,\"user\""), 2u);

    // A store without records: an empty array, or the header row alone.
    const std::string empty = NewDatabase("empty.db");
    struct Empty {
        std::vector<std::string> args;
        std::string out;
    };
    // count differs from the two lists: on an empty store it still has a row, or an object, with
    // zeros.
    const std::vector<Empty> empties = {
        {{"list", "--format", "json"}, "[]\n"},
        {{"templates", "--format", "json"}, "[]\n"},
        {{"list", "--format", "csv"}, "serial,user,finger,template1,template2,memo\r\n"},
        {{"templates", "--format", "csv"}, "element,serial,size,template\r\n"},
        {{"count", "--format", "csv"}, "records,templates\r\n0,0\r\n"},
        {{"count", "--format", "json"}, "{\"records\":0,\"templates\":0}\n"},
    };
    for (const Empty& e : empties) {
        std::vector<std::string> args = e.args;
        args.insert(args.begin() + 1, {"--db", empty});
        EXPECT_EQ(Ok(args).out, e.out) << e.args[0] << " " << e.args[2];
    }
}

TEST_F(ZtdbTest, FormatRefusesWhatItCannotPrint) {
    const std::string db = NewDatabase("fp.db");
    Ok({"add", "--db", db, "--user", "u", "--finger", "1"});
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // Only the lower-case names are accepted, and an empty one is refused too. --json together
    // with --format is refused even where both ask for the same. A template on standard output
    // cannot share the stream with a formatted record.
    const std::vector<Case> cases = {
        {{"list", "--format", "xml"}, "ztdb: --format must be table, json or csv, not 'xml'"},
        {{"count", "--format", "JSON"}, "not 'JSON'"},
        {{"templates", "--format", ""}, "not ''"},
        {{"get", "--serial", "1", "--format", "yaml"}, "not 'yaml'"},
        {{"list", "--json", "--format", "csv"}, "excludes"},
        {{"get", "--serial", "1", "--json", "--format", "json"}, "excludes"},
        {{"get", "--serial", "1", "--template1-out", "-", "--format", "csv"},
         "a template written to standard output"},
        {{"get", "--serial", "1", "--template2-out", "-", "--json"},
         "a template written to standard output"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        // Inserted behind the command's name, so the options under test stay as they are written
        // in the case.
        args.insert(args.begin() + 1, {"--db", db});
        const Result result = Run(args);
        EXPECT_EQ(result.code, 2) << ::testing::PrintToString(c.args) << "\n" << result.err;
        ASSERT_EQ(result.ErrLines().size(), 1u) << result.err;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
        // The refusal has to come before any record is printed, not after part of the output.
        EXPECT_EQ(result.out, "");
    }
}

// "-" is standard output or input for every file a command names; a database file is not.
TEST_F(ZtdbTest, DashStandsForStandardInputAndOutput) {
    const std::string first = NewDatabase("first.db");
    Bytes template1 = Pattern(300, 1);
    template1[0] = 0;  // a NUL and every other byte get through unchanged
    template1[1] = 0xff;
    template1[2] = '\n';
    const Bytes template2 = Pattern(1024, 9);

    // Templates from standard input, one per command.
    const std::string bytes1(template1.begin(), template1.end());
    // The template is the whole of standard input, so its NUL, 0xff and line break must not end it
    // or be changed. The memo has a comma, quotes and a line break for the export further down.
    Result added = Run({"add", "--db", first, "--user", "ann", "--finger", "1", "--template1", "-",
                        "--memo", "a, \"b\"\nc"},
                       bytes1);
    EXPECT_EQ(added.code, 0) << added.err;
    // A separate command, because standard input can carry one template only; the refusals below
    // cover asking for both at once.
    Result updated = Run({"update", "--db", first, "--serial", "1", "--template2", "-"},
                         std::string(template2.begin(), template2.end()));
    EXPECT_EQ(updated.code, 0) << updated.err;
    Ok({"add", "--db", first, "--user", "ben", "--finger", "2"});

    // A template to standard output has it to itself.
    struct Out {
        std::vector<std::string> args;
        Bytes bytes;
    };
    const std::string file = dir_.File("t2.out");
    // The third case sends the other template to a file at the same time, which is read after the
    // loop. The fourth asks for a template that the record does not have: that is a success with
    // no bytes at all.
    const std::vector<Out> outs = {
        {{"--serial", "1", "--template1-out", "-"}, template1},
        {{"--user", "ann", "--finger", "1", "--template2-out", "-"}, template2},
        {{"--serial", "1", "--template1-out", "-", "--template2-out", file}, template1},
        {{"--serial", "2", "--template1-out", "-"}, {}},
    };
    for (const Out& out : outs) {
        std::vector<std::string> args = {"get", "--db", first};
        args.insert(args.end(), out.args.begin(), out.args.end());
        const Result result = Ok(args);
        // Exactly the template's bytes, without a heading or a final line break, so the output can
        // be redirected to a file as it is.
        EXPECT_EQ(Bytes(result.out.begin(), result.out.end()), out.bytes)
            << ::testing::PrintToString(out.args);
        EXPECT_EQ(result.err, "");
    }
    EXPECT_EQ(ReadBytes(file), template2);

    // export - into import -, as a pipe would carry it.
    const Result exported = Ok({"export", "--db", first, "-"});
    EXPECT_EQ(exported.err, "");
    const std::string second = NewDatabase("second.db");
    // The text that the export printed is handed over unchanged as standard input.
    const Result imported = Run({"import", "--db", second, "-"}, exported.out);
    EXPECT_EQ(imported.code, 0) << imported.err;
    EXPECT_EQ(imported.out, "imported 2 records\n");
    EXPECT_EQ(ParseExport(Ok({"export", "--db", second, "-"}).out), ParseExport(exported.out));
    EXPECT_EQ(ParseExport(exported.out).front().memo, "a, \"b\"\nc");

    // What "-" cannot be.
    struct Refusal {
        std::vector<std::string> args;
        std::string message;
    };
    const std::vector<Refusal> refusals = {
        {{"add", "--db", first, "--user", "cy", "--finger", "1", "--template1", "-", "--template2",
          "-"},
         "--template1 and --template2 cannot both read standard input"},
        {{"update", "--db", first, "--serial", "1", "--template1", "-", "--template2", "-"},
         "--template1 and --template2 cannot both read standard input"},
        {{"get", "--db", first, "--serial", "1", "--template1-out", "-", "--template2-out", "-"},
         "cannot both be standard output"},
        {{"list", "--db", "-"}, "--db cannot be standard input or output"},
        {{"import", "--db", "-", "-"}, "--db cannot be standard input or output"},
        {{"init", "-"}, "cannot be standard input or output"},
        {{"demo", "-"}, "cannot be standard input or output"},
        {{"add", "--db", first, "--user", "cy", "--finger", "1", "--template1", "-"},
         "the template on standard input is larger than 1024 bytes"},
    };
    for (const Refusal& refusal : refusals) {
        // Every case gets 1025 bytes on standard input. Only the last one depends on them, where
        // the template is one byte too large; the others must be refused for their arguments
        // alone.
        const Result result = Run(refusal.args, std::string(1025, 'x'));
        EXPECT_EQ(result.code, 2) << ::testing::PrintToString(refusal.args) << "\n" << result.err;
        ASSERT_EQ(result.ErrLines().size(), 1u) << result.err;
        EXPECT_NE(result.err.find(refusal.message), std::string::npos) << result.err;
        EXPECT_EQ(result.out, "");
    }
    // A command that took "-" for a file name would leave such a file, either in the test's folder
    // or in the one that the test runs in.
    EXPECT_FALSE(std::filesystem::exists(dir_.File("-")));
    EXPECT_FALSE(std::filesystem::exists("-"));
    EXPECT_EQ(Count(first), 2);
}

// A file that cannot be opened, read or written is named with the system's reason.
TEST_F(ZtdbTest, FileErrorsNameTheFileAndTheSystemsReason) {
    const std::string db = NewDatabase("fp.db");
    Ok({"add", "--db", db, "--user", "u", "--finger", "1", "--template1",
        TemplateFile("t", {1, 2, 3})});
    const std::string missing = dir_.File("no/such/folder/out");
    const std::string folder = dir_.File("folder");
    std::filesystem::create_directory(folder);
    // The reason is taken from strerror and not written out, because its wording depends on the
    // system's C library.
    const std::string noEntry = std::strerror(ENOENT);
    const std::string isFolder = std::strerror(EISDIR);

    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string err;  // the whole of standard error
    };
    // Each command meets a missing file or folder and most of them a folder where a file is
    // needed. The whole error text is compared, so the path has to appear as it was given,
    // followed by the system's words.
    const std::vector<Case> cases = {
        {"export into a missing folder",
         {"export", "--db", db, missing},
         "ztdb: cannot write " + missing + ": " + noEntry + "\n"},
        {"export onto a folder",
         {"export", "--db", db, folder},
         "ztdb: cannot write " + folder + ": " + isFolder + "\n"},
        {"template out into a missing folder",
         {"get", "--db", db, "--serial", "1", "--template1-out", missing},
         "ztdb: cannot write " + missing + ": " + noEntry + "\n"},
        {"template out onto a folder",
         {"get", "--db", db, "--serial", "1", "--template2-out", folder},
         "ztdb: cannot write " + folder + ": " + isFolder + "\n"},
        {"import of a missing file",
         {"import", "--db", db, missing},
         "ztdb: cannot read " + missing + ": " + noEntry + "\n"},
        {"import of a folder",
         {"import", "--db", db, folder},
         "ztdb: cannot read " + folder + ": " + isFolder + "\n"},
        {"template of a missing file",
         {"add", "--db", db, "--user", "v", "--finger", "1", "--template1", missing},
         "ztdb: cannot read template file: " + missing + ": " + noEntry + "\n"},
        {"init in a missing folder",
         {"init", missing},
         "ztdb: cannot create a file next to " + missing + ": " + noEntry + "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Result result = Run(c.args);
        EXPECT_EQ(result.code, 4) << result.err;
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(result.out, "");
    }
    // The add with the missing template file must not have stored a record without it.
    EXPECT_EQ(Count(db), 1);
}

// schema prints the schema file of the engine, the text that init runs.
TEST_F(ZtdbTest, SchemaPrintsTheSchemaFileOfEachEngine) {
    // The files are read from the folder that the build names, and the expected text is therefore
    // the source itself. That each holds the table's statement rules out comparing against a file
    // that was not found and read as empty.
    const std::string sqlite = ReadText(std::string(ZTDB_SCHEMA_DIR) + "/sqlite.sql");
    const std::string postgres = ReadText(std::string(ZTDB_SCHEMA_DIR) + "/postgres.sql");
    ASSERT_NE(sqlite.find("CREATE TABLE Fingerprints"), std::string::npos);
    ASSERT_NE(postgres.find("CREATE TABLE Fingerprints"), std::string::npos);
    // If the two were equal, the cases below could not show that --engine chooses between them.
    ASSERT_NE(sqlite, postgres);
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    // sqlite is the default. The last two cases cover the form with an equals sign and the option
    // --verbose ahead of the command, which must add nothing to the output.
    const std::vector<Case> cases = {
        {{"schema"}, sqlite},
        {{"schema", "--engine", "sqlite"}, sqlite},
        {{"schema", "--engine", "postgresql"}, postgres},
        {{"schema", "--engine=postgresql"}, postgres},
        {{"--verbose", "schema", "--engine", "postgresql"}, postgres},
    };
    for (const Case& c : cases) {
        const Result result = Ok(c.args);
        EXPECT_EQ(result.out, c.out) << ::testing::PrintToString(c.args);
        EXPECT_EQ(result.err, "");
    }
    // What it prints makes the same table as init.
    EXPECT_EQ(Ok({"schema"}).out, std::string(ZTD_SQLITE_SCHEMA));
    EXPECT_EQ(Ok({"schema", "--engine", "postgresql"}).out, std::string(ZTD_POSTGRES_SCHEMA));

    // The engine's name is matched exactly: neither the shorter postgres nor SQLite in mixed case
    // is accepted. An option without its value and a name without the option are bad usage too.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"schema", "--engine", "mysql"},
          std::vector<std::string>{"schema", "--engine", "postgres"},
          std::vector<std::string>{"schema", "--engine", "SQLite"},
          std::vector<std::string>{"schema", "--engine", ""},
          std::vector<std::string>{"schema", "--engine"},
          std::vector<std::string>{"schema", "sqlite"}}) {
        const Result result = Run(args);
        EXPECT_EQ(result.code, 2) << ::testing::PrintToString(args) << "\n" << result.err;
        EXPECT_EQ(result.ErrLines().size(), 1u) << result.err;
        EXPECT_EQ(result.out, "");
    }
    EXPECT_EQ(Run({"schema", "--engine", "mysql"}).err,
              "ztdb: unknown engine 'mysql': give sqlite or postgresql\n");
}

// ---- watch: a ztdb that runs beside the changes that the test makes ----

std::vector<std::string> Lines(const std::string& text) {
    // getline drops the line breaks, and a final one gives no extra empty line.
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// A ztdb watch started in the background, its standard streams in files of its own. One
// that is still running when it is dropped is killed.
class Watcher {
public:
    // The paths are kept because the files are read again and again while the watch runs. Their
    // names are fixed, so two watches at the same time in one folder would write over each other;
    // the tests hold one at a time.
    Watcher(const TempDir& dir, const std::vector<std::string>& args,
            const std::vector<std::pair<std::string, std::string>>& environment = {})
        : outPath_(dir.File(".watch.stdout")), errPath_(dir.File(".watch.stderr")) {
        // Gone until the new watch makes them: what an earlier one wrote must not be read as
        // this one's.
        std::filesystem::remove(outPath_);
        // With the old file gone, Err() reads as empty until the new process opens its own, so a
        // wait cannot be satisfied by the last watch's message.
        std::filesystem::remove(errPath_);
        std::vector<std::string> command = {"watch"};
        command.insert(command.end(), args.begin(), args.end());
        pid_ = Spawn(command, "/dev/null", outPath_, errPath_, environment);
    }
    // A test that fails early leaves through here with the watch still running. SIGKILL cannot be
    // ignored, and the waitpid collects the process. pid_ is -1 once Wait has collected it, or
    // when the fork failed.
    ~Watcher() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    // Two copies would both end and collect the same process.
    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;

    std::string Out() const { return ReadText(outPath_); }
    std::string Err() const { return ReadText(errPath_); }

    // Waits until `done` holds. The bound of a minute only keeps a broken watch from hanging
    // the test; it measures nothing.
    static bool WaitUntil(const std::function<bool()>& done) {
        // steady_clock is not moved by changes to the system's time, so the bound holds whatever
        // happens to the wall clock.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) {
                return false;
            }
            // A short pause between looks, so the waiting test does not keep a processor busy that
            // the watch could use.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    // Reads the whole file on each look, so it does not matter whether the text came in one write
    // or in several.
    bool WaitForErr(const std::string& text) const {
        return WaitUntil([&] { return Err().find(text) != std::string::npos; });
    }

    // The first message comes once the records are read: changes after it are the watch's.
    bool WaitUntilWatching() const { return WaitForErr("; Ctrl+C to stop\n"); }

    // Counts line breaks and not lines, so a line that is only half written does not count yet. It
    // asks for at least the given number, as more may have arrived between two looks.
    bool WaitForOutLines(std::size_t count) const {
        return WaitUntil([&] {
            const std::string out = Out();
            return static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n')) >= count;
        });
    }

    void Signal(int signal) const { kill(pid_, signal); }

    // The exit code once the watch has ended by itself; -1 when a signal ended it or it had
    // to be killed.
    int Wait() {
        int status = 0;
        // WNOHANG makes waitpid return 0 while the process still runs, so the loop can give up at
        // its bound. Once it returns the pid, the process is collected and status is set.
        const bool ended = WaitUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; });
        if (!ended) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        // The pid may be given to another process from now on, so the destructor must not send a
        // signal to it.
        pid_ = -1;
        return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    std::string outPath_;
    std::string errPath_;
    pid_t pid_ = -1;
};

// Builds the first message of a watch. One record is in the singular and 0 takes the plural: 0
// records in fp.db at 20 ms gives "ztdb: watching 0 records in fp.db every 20 ms; Ctrl+C to stop"
// with a line break.
std::string WatchingLine(std::size_t records, const std::string& where, int intervalMs) {
    return "ztdb: watching " + std::to_string(records) +
           (records == 1 ? " record in " : " records in ") + where + " every " +
           std::to_string(intervalMs) + " ms; Ctrl+C to stop\n";
}

// The table shows the time with a space and without a zone; JSON and CSV have a T and the distance
// from UTC.
const std::regex kTableTime(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)");
const std::regex kIsoTime(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)");

// A table line with its time checked and taken off.
std::string TableWithoutTime(const std::string& line) {
    const std::size_t width = 19;  // 2027-01-03 11:20:01
    // The length is checked first, because substr and compare need the 19 characters of the time
    // and the two blanks behind it.
    EXPECT_TRUE(line.size() > width + 2 && std::regex_match(line.substr(0, width), kTableTime) &&
                line.compare(width, 2, "  ") == 0)
        << line;
    // A line too short to hold a time is returned whole, so the comparison that follows shows what
    // was printed.
    return line.size() > width + 2 ? line.substr(width + 2) : line;
}

// A JSON line with its time checked and taken off, its other fields in their order.
std::string JsonWithoutTime(const std::string& line) {
    // An ordered object keeps the fields as they were printed, so dump() gives back their order
    // for the comparison. The plain json type would sort them.
    nlohmann::ordered_json object = nlohmann::ordered_json::parse(line);
    // The time has to be the first field. It is checked for its form only, since its value differs
    // from run to run.
    EXPECT_EQ(object.begin().key(), "time") << line;
    EXPECT_TRUE(std::regex_match(object.value("time", std::string()), kIsoTime)) << line;
    object.erase("time");
    return object.dump();
}

// Records 1 to 3 are there before the watch starts; then, in serial order, so that however
// the watch's looks fall between them they give the same lines in the same order: record 1's
// memo is changed, record 2 removed, record 3's user and finger changed in SQL (which ztdb
// itself cannot do), and record 4 added.
TEST_F(ZtdbTest, WatchPrintsEachChangeOnceInEachFormat) {
    // Has a line break, quotes and a comma, which the three formats escape in different ways.
    const std::string memo = "line one\nline \"two\", end";
    struct Case {
        std::string format;
        std::vector<std::string> lines;  // without the time
    };
    // For a change, the values are those after it and "fields" names what differs. For a removal,
    // they are the last values that the record had. Lines of other events have no "fields" in the
    // table and in JSON.
    const std::vector<Case> cases = {
        {"table",
         {"changed  serial 1  user \"ann\"  finger 6  template1 none  template2 none  memo "
          "\"line one\\nline \\\"two\\\", end\"  fields memo",
          "removed  serial 2  user \"ben\"  finger 2  template1 4 bytes  template2 none  memo "
          "\"\"",
          "changed  serial 3  user \"cyd\"  finger 4  template1 none  template2 none  memo "
          "\"desk\"  fields user,finger",
          "added    serial 4  user \"dan\"  finger 1  template1 3 bytes  template2 2 bytes  "
          "memo \"\""}},
        {"json",
         {R"({"event":"changed","serial":1,"user":"ann","finger":6,"template1":null,)"
          R"("template2":null,"memo":"line one\nline \"two\", end","fields":["memo"]})",
          R"({"event":"removed","serial":2,"user":"ben","finger":2,"template1":"3q2+7w==",)"
          R"("template2":null,"memo":""})",
          R"({"event":"changed","serial":3,"user":"cyd","finger":4,"template1":null,)"
          R"("template2":null,"memo":"desk","fields":["user","finger"]})",
          R"({"event":"added","serial":4,"user":"dan","finger":1,"template1":"AQID",)"
          R"("template2":"BAU=","memo":""})"}},
        // Compared as rows below.
        {"csv", {}},
    };
    using Rows = std::vector<std::vector<std::string>>;
    // "T" stands for a time that has been checked and replaced. The last column is empty for an
    // event that is not a change, and two changed fields are joined by a comma, which forces
    // quotes in the CSV text.
    const Rows csvRows = {
        {"time", "event", "serial", "user", "finger", "template1", "template2", "memo", "fields"},
        {"T", "changed", "1", "ann", "6", "", "", memo, "memo"},
        {"T", "removed", "2", "ben", "2", "3q2+7w==", "", "", ""},
        {"T", "changed", "3", "cyd", "4", "", "", "desk", "user,finger"},
        {"T", "added", "4", "dan", "1", "AQID", "BAU=", "", ""},
    };
    const std::string t1 = TemplateFile("t1", {0xde, 0xad, 0xbe, 0xef});
    const std::string t3 = TemplateFile("t3", {1, 2, 3});
    const std::string t4 = TemplateFile("t4", {4, 5});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        // A database for each format, so the serials start from 1 and the same lines are expected
        // every time.
        const std::string db = NewDatabase(c.format + ".db");
        Ok({"add", "--db", db, "--user", "ann", "--finger", "6"});
        Ok({"add", "--db", db, "--user", "ben", "--finger", "2", "--template1", t1});
        Ok({"add", "--db", db, "--user", "cid", "--finger", "3", "--memo", "desk"});

        Watcher watch(dir_,
                      {"--db", db, "--interval", "20", "--changes", "4", "--format", c.format});
        // Changes made before the watch has read the records would be part of its starting point
        // and never be printed.
        ASSERT_TRUE(watch.WaitUntilWatching()) << watch.Err();
        Ok({"update", "--db", db, "--serial", "1", "--memo", memo});
        Ok({"remove", "--db", db, "--serial", "2"});
        {
            // The block closes this connection before the next command, so it does not stay open
            // beside the ztdb runs that follow.
            Sqlite sql(db);
            EXPECT_EQ(sql.Execute("UPDATE Fingerprints SET UserID = 'cyd', FingerIndex = 4"
                                  " WHERE Serial = 3"),
                      SQLITE_OK);
        }
        Ok({"add", "--db", db, "--user", "dan", "--finger", "1", "--template1", t3, "--template2",
            t4});
        // The watch ends by itself after its fourth change, and the exit code shows that it was
        // not stopped by the bound of a minute.
        EXPECT_EQ(watch.Wait(), 0) << watch.Err();
        // Comparing the whole of standard error shows that the watch reported no outage while
        // other programs wrote to the file.
        EXPECT_EQ(watch.Err(), WatchingLine(3, db, 20));

        const std::string out = watch.Out();
        if (c.format == "csv") {
            std::optional<Rows> rows = ParseCsv(out);
            ASSERT_TRUE(rows.has_value()) << out;
            // Starts behind the heading. The time in each row is checked and then replaced, so
            // that the rows can be compared as a whole.
            for (std::size_t i = 1; i < rows->size(); ++i) {
                EXPECT_TRUE(std::regex_match((*rows)[i][0], kIsoTime)) << (*rows)[i][0];
                (*rows)[i][0] = "T";
            }
            EXPECT_EQ(*rows, csvRows) << out;
            continue;
        }
        std::vector<std::string> lines;
        for (const std::string& line : Lines(out)) {
            lines.push_back(c.format == "json" ? JsonWithoutTime(line) : TableWithoutTime(line));
        }
        EXPECT_EQ(lines, c.lines) << out;
    }
}

// Rows that one transaction adds reach the watch in one look; it still stops at the count.
TEST_F(ZtdbTest, WatchStopsAtTheAskedNumberOfChangesWithinOneLook) {
    const std::string db = NewDatabase("fp.db");
    Watcher watch(dir_, {"--db", db, "--interval", "20", "--changes", "2", "--format", "json"});
    ASSERT_TRUE(watch.WaitUntilWatching()) << watch.Err();
    Sqlite sql(db);
    // One transaction makes the three rows visible at the same moment, so the watch cannot see the
    // first two alone. Template1 is given because a row without it cannot be loaded.
    EXPECT_EQ(sql.Execute("BEGIN; INSERT INTO Fingerprints (UserID, FingerIndex, Template1)"
                          " VALUES ('a', 1, X'01'), ('b', 1, X'02'), ('c', 1, X'03'); COMMIT"),
              SQLITE_OK);
    EXPECT_EQ(watch.Wait(), 0) << watch.Err();
    std::vector<std::string> users;
    for (const std::string& line : Lines(watch.Out())) {
        const nlohmann::json object = nlohmann::json::parse(line);
        EXPECT_EQ(object.at("event"), "added") << line;
        users.push_back(object.at("user").get<std::string>());
    }
    // The two changes shown are the first in serial order. The third was seen in the same look but
    // is beyond the count that was asked for.
    EXPECT_EQ(users, (std::vector<std::string>{"a", "b"}));
}

// Each line is on standard output as soon as it is seen, and a signal ends the watch with 0
// and the store closed: the last connection to close a WAL file removes its -wal file.
TEST_F(ZtdbTest, WatchShowsEachLineAtOnceAndEndsCleanlyOnASignal) {
    for (const int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(strsignal(signal));
        const std::string db = NewDatabase(std::to_string(signal) + ".db");
        Watcher watch(dir_, {"--db", db, "--interval", "20"});
        // The watch must be running its loop before the signal is sent; a signal during its start
        // would test something else.
        ASSERT_TRUE(watch.WaitUntilWatching()) << watch.Err();
        Ok({"add", "--db", db, "--user", "ann", "--finger", "1"});
        // The watch has no limit on changes here and is still running, so the line can only be in
        // the file if it was written out right away and not kept in a buffer until the end.
        ASSERT_TRUE(watch.WaitForOutLines(1)) << watch.Out();
        // Without this check the last one would prove nothing, as the file might never have been
        // there.
        ASSERT_TRUE(std::filesystem::exists(db + "-wal"));
        watch.Signal(signal);
        // Wait gives -1 for a process that a signal ended, so 0 shows that the watch handled the
        // signal and left by its normal way out.
        EXPECT_EQ(watch.Wait(), 0) << watch.Err();
        const std::vector<std::string> lines = Lines(watch.Out());
        ASSERT_EQ(lines.size(), 1u) << watch.Out();
        EXPECT_EQ(TableWithoutTime(lines[0]),
                  "added    serial 1  user \"ann\"  finger 1  template1 none  template2 none  "
                  "memo \"\"");
        EXPECT_EQ(watch.Err(), WatchingLine(0, db, 20));
        EXPECT_FALSE(std::filesystem::exists(db + "-wal"));
    }
}

TEST_F(ZtdbTest, WatchEndsAfterItsDuration) {
    const std::string db = NewDatabase("fp.db");
    // The interval's upper limit: the duration cuts the wait short.
    Watcher watch(dir_,
                  {"--db", db, "--duration", "1", "--interval", "3600000", "--format", "csv"});
    // With a pause of an hour between looks, a watch that finished its pause first would run into
    // the bound of a minute in Wait and give -1.
    EXPECT_EQ(watch.Wait(), 0) << watch.Err();
    // The heading is printed even though nothing changed.
    EXPECT_EQ(watch.Out(), "time,event,serial,user,finger,template1,template2,memo,fields\r\n");
    EXPECT_EQ(watch.Err(), WatchingLine(0, db, 3600000));
}

// A database that stops answering is told once, however many looks fail; the watch goes on,
// tells when it answers again, and then shows what changed meanwhile.
TEST_F(ZtdbTest, WatchTellsAnOutageOnceAndGoesOnAfterIt) {
    struct Case {
        const char* what;
        bool byPath;  // --db, else --connection
        std::string reason;
        std::function<void(const std::string& db)> fail;
        std::function<void(const std::string& db)> mend;  // and adds user "new"
    };
    // Declared outside the cases because one function takes the lock and the other releases it,
    // with the watch running in between.
    std::unique_ptr<Sqlite> locker;
    const std::vector<Case> cases = {
        {"file moved away", true, "cannot open database: DB: no such file",
         [&](const std::string& db) { std::filesystem::rename(db, db + ".away"); },
         [&](const std::string& db) {
             // The record is added while the file is away under its other name, so the watch finds
             // the file and the new record together when it returns.
             Ok({"add", "--db", db + ".away", "--user", "new", "--finger", "1"});
             std::filesystem::rename(db + ".away", db);
         }},
        {"file locked by another connection", false, "database is locked",
         [&](const std::string& db) {
             locker = std::make_unique<Sqlite>(db);
             // The record is written inside the transaction that keeps the watch out, and the
             // COMMIT that ends the outage is also what makes it visible. The transaction has to
             // stay open until then.
             EXPECT_EQ(locker->Execute("BEGIN EXCLUSIVE; INSERT INTO Fingerprints (UserID,"
                                       " FingerIndex, Template1) VALUES ('new', 1, X'')"),
                       SQLITE_OK);
         },
         [&](const std::string&) {
             EXPECT_EQ(locker->Execute("COMMIT"), SQLITE_OK);
             locker.reset();
         }},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        const std::string db = dir_.File("outage" + std::to_string(i) + ".db");
        // DELETE: a writer then keeps readers out, and no -wal file stays behind a move.
        Ok({"init", db, "--journal-mode", "DELETE"});
        // Without a busy timeout a look at the locked file fails at once instead of waiting for
        // the lock.
        const std::string connection = "Provider=SQLite;Data Source=\"" + db + "\";Busy Timeout=0";
        std::vector<std::string> args = {"--interval", "20", "--changes", "1"};
        args.insert(args.begin(), {c.byPath ? "--db" : "--connection", c.byPath ? db : connection});
        // Where the connection string leads, without its other settings.
        const std::string where = c.byPath ? db : "Provider=SQLite;Data Source=" + db;

        Watcher watch(dir_, args);
        ASSERT_TRUE(watch.WaitUntilWatching()) << watch.Err();
        c.fail(db);
        // mend must not run before the outage has been told, or the watch might miss it altogether
        // and print two lines fewer.
        ASSERT_TRUE(watch.WaitForErr("trying again")) << watch.Err();
        // Looks enough for a watch that repeated itself to show it.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // Ends the outage and adds the one record that --changes 1 is waiting for, so the watch
        // stops after showing it.
        c.mend(db);
        EXPECT_EQ(watch.Wait(), 0) << watch.Err();

        std::string reason = c.reason;
        // A reason with "DB" in it names the file by a path known only now; the reason of the
        // locked file has no such part and stays as it is.
        if (const std::size_t at = reason.find("DB"); at != std::string::npos) {
            reason.replace(at, 2, db);
        }
        const std::vector<std::string> err = Lines(watch.Err());
        // The start, the outage and the recovery make three lines. A watch that reported each
        // failed look would have printed many more during the pause.
        ASSERT_EQ(err.size(), 3u) << watch.Err();
        EXPECT_EQ(err[0] + "\n", WatchingLine(0, where, 20));
        EXPECT_NE(err[1].find(reason), std::string::npos) << err[1];
        EXPECT_EQ(err[1].rfind("ztdb: cannot ", 0), 0u) << err[1];
        const std::string still = "; still watching, trying again every 20 ms";
        // The smaller of the two sizes keeps the position within the line, so a short line fails
        // the comparison instead of making substr throw.
        EXPECT_EQ(err[1].substr(err[1].size() - std::min(err[1].size(), still.size())), still);
        EXPECT_EQ(err[2], "ztdb: the database answers again; watching 1 record in " + where);
        const std::vector<std::string> out = Lines(watch.Out());
        ASSERT_EQ(out.size(), 1u) << watch.Out();
        // Only the beginning is compared, because the two ways of adding the record differ in the
        // template: one gives none, the other an empty one.
        EXPECT_EQ(TableWithoutTime(out[0]).rfind("added    serial 1  user \"new\"  finger 1  ", 0),
                  0u)
            << out[0];
    }
}

TEST_F(ZtdbTest, WatchRefusesBadOptions) {
    const std::string db = NewDatabase("fp.db");
    const std::string missing = dir_.File("missing.db");
    struct Case {
        std::vector<std::string> args;  // after watch --db DB, unless they name a database
        int code;
        std::string message;
    };
    const std::string interval =
        "ztdb: --interval must be a number of milliseconds from 10 to "
        "3600000, not ";
    // The values lie just outside the range, or are not whole numbers: 9 and 3600001 are the
    // neighbours of the limits 10 and 3600000. All of them have to be refused before the watch
    // starts, as the run would otherwise not end by itself.
    const std::vector<Case> cases = {
        {{"--interval", "0"}, 2, interval + "'0'"},
        {{"--interval", "9"}, 2, interval + "'9'"},
        {{"--interval", "3600001"}, 2, interval + "'3600001'"},
        {{"--interval", "-5"}, 2, interval + "'-5'"},
        {{"--interval", "1.5"}, 2, interval + "'1.5'"},
        {{"--interval", "1s"}, 2, interval + "'1s'"},
        {{"--interval", ""}, 2, interval + "''"},
        {{"--changes", "0"}, 2, "ztdb: --changes must be an integer from 1 to 2147483647, not '0'"},
        {{"--changes", "many"}, 2, "not 'many'"},
        {{"--duration", "0"}, 2, "ztdb: --duration must be a number of seconds from 1 to"},
        {{"--duration", "2147483648"}, 2, "not '2147483648'"},
        {{"--format", "xml"}, 2, "ztdb: --format must be table, json or csv, not 'xml'"},
        {{"--json"}, 2, "--json"},
        {{"extra"}, 2, "extra"},
    };
    const std::vector<Case> databases = {
        {{}, 2, "ztdb: no database given: use --db PATH or --connection STRING"},
        {{"--db", missing}, 3, "ztdb: cannot open database: " + missing + ": no such file"},
        {{"--db", "-"}, 2, "--db cannot be standard input or output"},
        {{"--connection", "Provider=SQLite;Data Source=" + db + ";Password=x"},
         2,
         "must not hold a password"},
    };
    // The two lists need different arguments: the first is about the options and gets a valid
    // --db, while the second is about the database and brings its own or none.
    for (const bool named : {false, true}) {
        for (const Case& c : named ? databases : cases) {
            std::vector<std::string> args = {"watch"};
            if (!named) {
                args.insert(args.end(), {"--db", db});
            }
            args.insert(args.end(), c.args.begin(), c.args.end());
            const Result result = Run(args);
            EXPECT_EQ(result.code, c.code) << ::testing::PrintToString(args) << "\n" << result.err;
            ASSERT_EQ(result.ErrLines().size(), 1u) << result.err;
            EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
            EXPECT_EQ(result.out, "");
        }
    }
    // Watching a path that does not exist must not create a database there.
    EXPECT_FALSE(std::filesystem::exists(missing));
}

// ---- PostgreSQL: init on a server, then the record commands through --connection ----
#if defined(ZTD_HAVE_POSTGRES)

// Each case has a schema of its own on the server that scripts/test.sh started; ztdb reaches
// it through PGOPTIONS, which the database sets and ztdb inherits (see PostgresDatabase).
class ZtdbPostgresTest : public ZtdbTest {
protected:
    // The tool takes the name of a variable and not the password itself, so this name is what
    // appears on the command line.
    static constexpr const char* kPasswordVariable = "ZTDB_TEST_PG_PASSWORD";

    void SetUp() override {
        ZTD_SKIP_UNLESS_ENGINE_RUNS(store_test::Engine::kPostgres);
        // The schema starts without the table, because making it is what the tests ask of init.
        db_ = std::make_unique<store_test::PostgresDatabase>(*store_test::SharedPgServer(),
                                                             /*withTable=*/false);
    }

    // Runs ztdb with the password in the variable that --password-env names.
    Result RunPg(const std::vector<std::string>& args, const std::string& password = "") {
        // An empty password stands for the right one, so that only the test of a wrong password
        // has to give its own.
        return Run(args, "", {{kPasswordVariable, password.empty() ? db_->Password() : password}});
    }

    // Runs ztdb with `args` and --connection <the test's database> --password-env.
    Result OnServer(std::vector<std::string> args) {
        // The options go behind the command's name: {"add", "--user", "ann"} becomes add,
        // --connection, the string, --password-env, the variable, --user, ann. args must therefore
        // not be empty.
        args.insert(args.begin() + 1,
                    {"--connection", db_->ConnectionString(), "--password-env", kPasswordVariable});
        return RunPg(args);
    }

    Result OkOnServer(const std::vector<std::string>& args) {
        // The EXPECT reports a failure with the command's error text and lets the test go on, as
        // Ok does for the runs on files.
        Result result = OnServer(args);
        EXPECT_EQ(result.code, 0) << "ztdb " << ::testing::PrintToString(args) << "\n"
                                  << result.err;
        return result;
    }

    std::unique_ptr<store_test::PostgresDatabase> db_;
};

TEST_F(ZtdbPostgresTest, InitCreatesTheTableWithItsConstraintsOnTheServer) {
    const Result init = OkOnServer({"init"});
    // The message names the database and the schema, which tells where the table went when the
    // server holds several.
    EXPECT_EQ(init.out, "created table Fingerprints in " + db_->server().database + "." +
                            db_->schema() + "\n");
    EXPECT_EQ(init.err, "");
    ASSERT_TRUE(db_->HasTable());
    EXPECT_EQ(
        db_->Text("SELECT string_agg(column_name || ' ' || data_type, ', ' ORDER BY"
                  " ordinal_position) FROM information_schema.columns WHERE table_schema = '" +
                  db_->schema() + "' AND table_name = 'fingerprints'"),
        "serial integer, userid character varying, fingerindex integer, template1 bytea,"
        " template2 bytea, memo character varying");
    // The serial is the table's identity and key; the UNIQUE constraint covers exactly
    // UserID and FingerIndex.
    EXPECT_EQ(db_->Text("SELECT attidentity FROM pg_attribute WHERE attrelid ="
                        " 'fingerprints'::regclass AND attname = 'serial'"),
              "d");
    // 'p' is the primary key and 'u' a unique constraint. pg_get_constraintdef writes a constraint
    // out with its columns, so the check covers which columns they are and their order.
    EXPECT_EQ(db_->Text("SELECT string_agg(contype::text || ':' || pg_get_constraintdef(oid), '; '"
                        " ORDER BY contype) FROM pg_constraint WHERE conrelid ="
                        " 'fingerprints'::regclass AND contype IN ('p', 'u')"),
              "p:PRIMARY KEY (serial); u:UNIQUE (userid, fingerindex)");

    struct Insert {
        const char* what;
        std::string values;
        const char* sqlstate;  // empty: accepted
    };
    // The codes are the SQLSTATE values of PostgreSQL: 23505 for a duplicate, 22001 for a text too
    // long for its type, 23514 for a failed check and 23502 for a missing value. The column's type
    // counts characters and the check counts bytes, so 51 letters x fail by the type, while 26
    // two-byte letters, 52 bytes, pass the type and fail the check.
    const Insert inserts[] = {
        {"first record", "('u', 1, NULL, NULL, NULL)", ""},
        {"same user and finger", "('u', 1, NULL, NULL, 'again')", "23505"},
        {"same user, other finger", "('u', 2, NULL, NULL, NULL)", ""},
        {"user ID of 50 bytes", "(repeat('x', 50), 1, NULL, NULL, NULL)", ""},
        {"user ID of 51 bytes", "(repeat('x', 51), 1, NULL, NULL, NULL)", "22001"},
        {"user ID of 25 two-byte letters", "(repeat('\xc3\xa9', 25), 1, NULL, NULL, NULL)", ""},
        {"user ID of 26 two-byte letters", "(repeat('\xc3\xa9', 26), 1, NULL, NULL, NULL)",
         "23514"},
        {"templates of 1024 bytes",
         "('t', 1, decode(repeat('00', 1024), 'hex'), decode(repeat('00', 1024), 'hex'), NULL)",
         ""},
        {"template1 of 1025 bytes", "('t', 2, decode(repeat('00', 1025), 'hex'), NULL, NULL)",
         "23514"},
        {"template2 of 1025 bytes", "('t', 3, NULL, decode(repeat('00', 1025), 'hex'), NULL)",
         "23514"},
        {"memo of 100 bytes", "('m', 1, NULL, NULL, repeat('x', 100))", ""},
        {"memo of 101 bytes", "('m', 2, NULL, NULL, repeat('x', 101))", "22001"},
        {"memo of 51 two-byte letters", "('m', 3, NULL, NULL, repeat('\xc3\xa9', 51))", "23514"},
        {"no user ID", "(NULL, 1, NULL, NULL, NULL)", "23502"},
        {"no finger index", "('n', NULL, NULL, NULL, NULL)", "23502"},
    };
    for (const Insert& insert : inserts) {
        EXPECT_EQ(db_->RefusalOf("INSERT INTO Fingerprints (UserID, FingerIndex, Template1,"
                                 " Template2, Memo) VALUES " +
                                 insert.values),
                  insert.sqlstate)
            << insert.what;
    }
}

// The table that init makes and the one that the schema file makes are the same, column by
// column and constraint by constraint.
TEST_F(ZtdbPostgresTest, InitMakesTheTableOfTheSchemaFile) {
    // Writes the table out as text from the server's catalog: the columns with type, NOT NULL and
    // identity, the constraints, the number of relations in its schema and the triggers.
    // Everything is sorted, so two tables made alike give the same text.
    const auto describe = [this] {
        return db_->Text(
                   "SELECT string_agg(attname || ' ' || format_type(atttypid, atttypmod) ||"
                   " CASE WHEN attnotnull THEN ' not null' ELSE '' END || ' identity:' ||"
                   " attidentity::text, ', ' ORDER BY attnum) FROM pg_attribute WHERE attrelid ="
                   " 'fingerprints'::regclass AND attnum > 0 AND NOT attisdropped") +
               "\n" +
               db_->Text(
                   "SELECT string_agg(contype::text || ':' || pg_get_constraintdef(oid),"
                   " '; ' ORDER BY contype, pg_get_constraintdef(oid)) FROM pg_constraint"
                   " WHERE conrelid = 'fingerprints'::regclass") +
               "\n" +
               db_->Text(
                   "SELECT count(*) FROM pg_class WHERE relnamespace = (SELECT"
                   " relnamespace FROM pg_class WHERE oid = 'fingerprints'::regclass)") +
               "\n" +
               db_->Text(
                   "SELECT string_agg(tgname || ':' || tgenabled::text, ', ' ORDER BY tgname)"
                   " FROM pg_trigger WHERE tgrelid = 'fingerprints'::regclass AND NOT"
                   " tgisinternal");
    };
    OkOnServer({"init"});
    const std::string byInit = describe();
    // The schema text creates the table itself and needs the one that init made out of the way.
    db_->DropTable();
    db_->Exec(ZTD_POSTGRES_SCHEMA);
    EXPECT_EQ(describe(), byInit);
    // Comparing the two descriptions would also succeed if both were wrong in the same way, so
    // some known parts are looked for in one of them.
    EXPECT_NE(byInit.find("userid character varying(50) not null"), std::string::npos) << byInit;
    // The change log's triggers, firing always.
    EXPECT_NE(byInit.find("fingerprints_added:A, fingerprints_changed:A, fingerprints_emptied:A, "
                          "fingerprints_removed:A"),
              std::string::npos)
        << byInit;
}

TEST_F(ZtdbPostgresTest, InitThenAddListAndGetGoThroughTheConnection) {
    OkOnServer({"init"});
    // 700 bytes of a pattern, so the length can be checked in SQL and the bytes through get
    // further down.
    const Bytes template1 = Pattern(700, 3);
    OkOnServer({"add", "--user", "ann", "--finger", "6", "--template1",
                TemplateFile("t1", template1), "--memo", "front desk"});
    OkOnServer({"add", "--user", "ben", "--finger", "2"});
    const Result duplicate = OnServer({"add", "--user", "ann", "--finger", "6"});
    EXPECT_EQ(duplicate.code, 1);
    EXPECT_EQ(duplicate.ErrLines(), std::vector<std::string>{"ztdb: ERROR: Same finger exists"});

    // What the store wrote is in the table, and what ztdb lists is what a new store loads.
    EXPECT_EQ(db_->Count("UserID = 'ann' AND FingerIndex = 6 AND length(Template1) = 700 AND"
                         " coalesce(length(Template2), 0) = 0 AND Memo = 'front desk'"),
              1);
    std::vector<std::string> lines;
    std::istringstream in(OkOnServer({"list", "--json"}).out);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    ASSERT_EQ(lines.size(), 2u);
    const nlohmann::json first = nlohmann::json::parse(lines[0]);
    EXPECT_EQ(first.at("user"), "ann");
    EXPECT_EQ(first.at("finger"), 6);
    // `list --json` gives the size of a template and not its contents; those come from get.
    EXPECT_EQ(first.at("template1_size"), 700);
    EXPECT_EQ(first.at("memo"), "front desk");
    EXPECT_EQ(nlohmann::json::parse(lines[1]).at("user"), "ben");

    const std::string out1 = dir_.File("out1");
    OkOnServer({"get", "--user", "ann", "--finger", "6", "--template1-out", out1});
    // The template has gone through the server's bytea column and comes back byte for byte.
    EXPECT_EQ(ReadBytes(out1), template1);
    EXPECT_EQ(OkOnServer({"count"}).out, "records: 2\ntemplates: 1\n");
    EXPECT_EQ(OkOnServer({"remove", "--user", "ben"}).out, "removed 1 record\n");
    EXPECT_EQ(db_->Count(), 1);
}

// An encoder of the test's own, so that the import is given base64 that ztdb did not produce. Each
// round takes three bytes, or what is left, and gives four characters.
std::string Base64(const std::string& bytes) {
    static const char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
        std::uint32_t group = 0;
        for (std::size_t k = 0; k < 3; ++k) {
            // Missing bytes count as zero, so the 24 bits are complete. The cast to an unsigned
            // byte keeps values from 0x80 up from spreading their sign over the upper bits.
            group = group << 8 | (k < n ? static_cast<std::uint8_t>(bytes[i + k]) : 0u);
        }
        for (std::size_t k = 0; k < 4; ++k) {
            // n bytes give n + 1 characters, and the rest is padding. A single 'M' is 0x4d, its
            // first six bits give T and the next six, filled with zeros, give Q, so the result is
            // "TQ==".
            text += k <= n ? kAlphabet[(group >> (18 - 6 * k)) & 63] : '=';
        }
    }
    return text;
}

// Every row of an SQLite file's table, each column as SQLite quotes it with its type.
std::vector<std::string> RawRows(const std::string& path) {
    // quote() writes blobs in hexadecimal and NULL as a word, so an empty template and a missing
    // one look different. The casts to BLOB show the exact bytes of the texts, and typeof shows
    // whether they were stored as text.
    Sqlite file(path);
    return file.Column(
        "SELECT Serial || ' ' || quote(CAST(UserID AS BLOB)) || ' ' || typeof(UserID) || ' ' ||"
        " FingerIndex || ' ' || quote(Template1) || ' ' || quote(Template2) || ' ' ||"
        " quote(CAST(Memo AS BLOB)) || ' ' || typeof(Memo) FROM Fingerprints ORDER BY Serial");
}

// SQLite -> export -> PostgreSQL -> export -> SQLite: the files and the stores are the same,
// byte for byte and serial for serial, whatever texts the server holds (any UTF-8, control
// characters, quotes) and whatever the templates hold; more records than one round trip
// carries; and the server's next serial comes after them. A text that is not UTF-8, which an
// SQLite store may hold, is one that the server refuses: that import stops at its line.
TEST_F(ZtdbPostgresTest, ARoundTripThroughTheServerKeepsEveryByteAndSerial) {
    // A small generator with a fixed start, so each run has the same 2,500 records and a failure
    // can be repeated.
    std::uint32_t state = 12345;
    const auto next = [&state] {
        state = state * 1103515245u + 12345u;
        // The low bits of such a generator repeat after a few steps, so they are shifted out
        // before the value is used.
        return state >> 8;
    };
    const auto bytes = [&next](std::size_t size) {
        std::string value(size, '\0');
        for (char& byte : value) {
            byte = static_cast<char>(next() & 0xff);
        }
        return value;
    };
    // UTF-8 of up to `limit` bytes, from characters of one to four bytes and controls.
    const auto text = [&next](std::size_t limit) {
        static const char* const kPieces[] = {"a",
                                              "Z",
                                              " ",
                                              "\"",
                                              "\\",
                                              "\x01",
                                              "\x1f",
                                              "\x7f",
                                              "\xc3\xa9",
                                              "\xe2\x82\xac",
                                              "\xf0\x9f\x98\x80"};
        std::string value;
        for (std::size_t n = next() % 40; n > 0; --n) {
            const std::string piece = kPieces[next() % std::size(kPieces)];
            // Stops before a character that would not fit, so the limit in bytes is kept and no
            // character is cut in two.
            if (value.size() + piece.size() > limit) {
                break;
            }
            value += piece;
        }
        return value;
    };
    std::string lines;
    for (int i = 0; i < 2500; ++i) {
        nlohmann::ordered_json line;
        line["serial"] = 1 + 3 * i;  // with gaps, as removals leave them
        // The number in front makes the user ID different for each record, so random fingers
        // cannot cause duplicates. At most 4 digits and 40 bytes of text stay within the limit of
        // 50.
        line["user"] = std::to_string(i) + text(40);
        line["finger"] = static_cast<int>(next() % 10);
        line["template1"] = Base64(bytes(1 + next() % 1024));
        // Each fifth record has null here, and the others have 0 to 1024 bytes, so an empty
        // template occurs beside a missing one. The first template has at least one byte.
        line["template2"] = i % 5 == 0 ? nlohmann::ordered_json()
                                       : nlohmann::ordered_json(Base64(bytes(next() % 1025)));
        line["memo"] = text(100);
        lines += line.dump() + "\n";
    }
    const std::string source = dir_.File("source.jsonl");
    WriteText(source, lines);
    const std::string first = NewDatabase("first.db");
    Ok({"import", "--db", first, source});

    // Three exports, one from each store along the way. Export writes in serial order and keeps
    // the serials, so the files can be compared as plain text.
    const std::string fromFirst = dir_.File("first.jsonl");
    const std::string fromServer = dir_.File("server.jsonl");
    const std::string fromLast = dir_.File("last.jsonl");
    Ok({"export", "--db", first, fromFirst});
    OkOnServer({"init"});
    EXPECT_EQ(OkOnServer({"import", fromFirst}).out, "imported 2500 records\n");
    OkOnServer({"export", fromServer});
    const std::string last = NewDatabase("last.db");
    Ok({"import", "--db", last, fromServer});
    Ok({"export", "--db", last, fromLast});

    const std::string exported = ReadText(fromFirst);
    EXPECT_EQ(std::count(exported.begin(), exported.end(), '\n'), 2500);
    // EXPECT_TRUE with == and not EXPECT_EQ, so a difference does not print files of several
    // megabytes.
    EXPECT_TRUE(ReadText(fromServer) == exported) << "the server's export differs";
    EXPECT_TRUE(ReadText(fromLast) == exported) << "the last file's export differs";
    // Equal exports could still hide a difference that the export itself does not show, such as
    // the type a value is stored with, so the rows of the two SQLite files are compared too.
    const std::vector<std::string> rows = RawRows(first);
    ASSERT_EQ(rows.size(), 2500u);
    EXPECT_TRUE(RawRows(last) == rows) << "the last file's rows differ";

    // The server gives the next add a serial after the largest it was given.
    OkOnServer({"add", "--user", "after", "--finger", "1"});
    // The last record has the serial 1 + 3 * 2499 = 7498. The serials were given by the import, so
    // the server's own counter must have been moved past them.
    EXPECT_EQ(db_->Count("UserID = 'after' AND Serial > 7498"), 1);

    const std::string latin1 = dir_.File("latin1.jsonl");
    WriteText(latin1,
              "{\"serial\":9001,\"user\":\"fine\",\"finger\":1}\n"
              "{\"serial\":9002,\"user_base64\":\"Y2Fm6Q==\",\"finger\":1}\n");
    const Result refused = OnServer({"import", latin1});
    // The code is 3, a failure of the database, and not 1, a refused line: the server itself turns
    // the text down.
    EXPECT_EQ(refused.code, 3);
    EXPECT_EQ(refused.err.rfind("ztdb: line 2: cannot add caf\xe9/1: ", 0), 0u) << refused.err;
    EXPECT_EQ(db_->Count(), 2501);
}

TEST_F(ZtdbPostgresTest, InitRefusesAnExistingTableUnlessForced) {
    OkOnServer({"init"});
    OkOnServer({"add", "--user", "kept", "--finger", "1"});

    const Result refused = OnServer({"init"});
    EXPECT_EQ(refused.code, 1);
    ASSERT_EQ(refused.ErrLines().size(), 1u) << refused.err;
    EXPECT_EQ(refused.err, "ztdb: the table Fingerprints exists in schema " + db_->schema() +
                               "; use --force to drop and recreate it\n");
    // A refused init prints nothing on standard output, so nothing there can be mistaken for a
    // success.
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(db_->Count("UserID = 'kept'"), 1);

    OkOnServer({"init", "--force"});
    ASSERT_TRUE(db_->HasTable());
    EXPECT_EQ(db_->Count(), 0);
    // The new table gives serials from 1 again and takes the same record.
    OkOnServer({"add", "--user", "kept", "--finger", "1"});
    // The table was dropped and made anew, not merely emptied, so the counter of its serials
    // starts again.
    EXPECT_EQ(db_->Text("SELECT Serial FROM Fingerprints"), "1");
}

// Real faults on the server. Each case starts from a new table holding 1001/1 (serial 1),
// 1001/2 (serial 2) and 2002/6 (serial 3), and runs without and with --verbose.
TEST_F(ZtdbPostgresTest, ADatabaseFailureEndsTheCommandWithOneLineAndTheServerReason) {
    // Another session keeps every writer out while readers go on.
    const std::string lock = "BEGIN; LOCK TABLE Fingerprints IN EXCLUSIVE MODE";
    const std::string import = dir_.File("in.jsonl");
    WriteText(import, "{\"user\":\"1001\",\"finger\":1}\n{\"user\":\"3003\",\"finger\":1}\n");
    // The three rows in serial order, each as "serial user/finger memo" and joined by a comma. The
    // blanks before the second comma and at the end come from the empty memos.
    const std::string seeded = "1 1001/1 front desk, 2 1001/2 , 3 2002/6 ";

    struct Fault {
        const char* what;
        std::string arrange;   // SQL on the raw connection; a transaction it begins lasts the run
        std::string settings;  // of ztdb's session, through PGOPTIONS
        std::vector<std::string> args;
        std::string err;                  // the whole of standard error
        const char* report;               // how the library's report begins
        std::optional<std::string> rows;  // the table's rows afterwards
    };
    // The trigger, the lock and the dropped table are set up on the test's own connection, the
    // time limit for locks and the read-only mode in the session of ztdb. Either way the server's
    // own words must end the error line.
    const std::vector<Fault> faults = {
        {"an insert trigger that raises",
         "CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN RAISE EXCEPTION "
         "'station is read-only'; END$$; CREATE TRIGGER refuse BEFORE INSERT ON Fingerprints "
         "FOR EACH ROW EXECUTE FUNCTION refuse()",
         "",
         {"add", "--user", "1001", "--finger", "6"},
         "ztdb: cannot add 1001/6: station is read-only\n",
         "Database Add Error: ",
         seeded},
        {"a lock past lock_timeout: update",
         lock,
         "-c lock_timeout=100",
         {"update", "--serial", "3", "--memo", "x"},
         "ztdb: cannot update serial 3: canceling statement due to lock timeout\n",
         "Database Update Error: ",
         seeded},
        {"a lock past lock_timeout: remove a user",
         lock,
         "-c lock_timeout=100",
         {"remove", "--user", "1001"},
         "ztdb: cannot remove user 1001: canceling statement due to lock timeout\n",
         "Database Remove Error: ",
         seeded},
        {"a read-only session: remove",
         "",
         "-c default_transaction_read_only=on",
         {"remove", "--serial", "3"},
         "ztdb: cannot remove serial 3: cannot execute DELETE in a read-only transaction\n",
         "Database Remove Error: ",
         seeded},
        {"a read-only session: import",
         "",
         "-c default_transaction_read_only=on",
         {"import", import},
         "ztdb: line 1: ERROR: Same finger exists\n"
         "ztdb: line 2: cannot add 3003/1: cannot execute INSERT in a read-only transaction\n",
         "Database Add Error: ",
         seeded},
        {"the table dropped",
         "DROP TABLE Fingerprints",
         "",
         {"list"},
         "ztdb: cannot open the database of the connection string: relation \"fingerprints\" "
         "does not exist\n",
         "Database Open Error: ",
         std::nullopt},
    };
    for (std::size_t i = 0; i < faults.size(); ++i) {
        const Fault& fault = faults[i];
        SCOPED_TRACE(fault.what);
        Result runs[2];
        for (int verbose = 0; verbose < 2; ++verbose) {
            OkOnServer({"init", "--force"});
            // The trigger's function outlives the table that init dropped.
            db_->Exec("DROP FUNCTION IF EXISTS refuse() CASCADE");
            // The table is new, so the serials are 1, 2 and 3, which the commands and the expected
            // rows use.
            db_->Exec(
                "INSERT INTO Fingerprints (UserID, FingerIndex, Template1, Memo) VALUES"
                " ('1001', 1, '\\x01', 'front desk'), ('1001', 2, '\\x02', ''),"
                " ('2002', 6, '\\x03', '')");
            if (!fault.arrange.empty()) {
                db_->Exec(fault.arrange);
            }
            // The arguments are put together here and not by OnServer, because some cases need
            // another variable in the environment beside the password.
            std::vector<std::string> args = {fault.args[0], "--connection", db_->ConnectionString(),
                                             "--password-env", kPasswordVariable};
            args.insert(args.end(), fault.args.begin() + 1, fault.args.end());
            std::vector<std::pair<std::string, std::string>> env = {
                {kPasswordVariable, db_->Password()}};
            if (!fault.settings.empty()) {
                // This replaces the PGOPTIONS that ztdb would inherit, so the database's own
                // options are repeated in front. Without them ztdb would not look in the schema of
                // this test.
                env.emplace_back("PGOPTIONS", db_->Options() + " " + fault.settings);
            }
            runs[verbose] = Run(verbose == 1 ? WithVerbose(args, i % 2 == 0) : args, "", env);
            // Only an arrangement that began a transaction needs to be ended here. The lock has to
            // be gone before the next round drops the table.
            if (fault.arrange.rfind("BEGIN", 0) == 0) {
                db_->Exec("ROLLBACK");
            }
            if (fault.rows) {
                EXPECT_EQ(db_->Text("SELECT string_agg(Serial || ' ' || UserID || '/' ||"
                                    " FingerIndex || ' ' || coalesce(Memo, ''), ', ' ORDER BY"
                                    " Serial) FROM Fingerprints"),
                          *fault.rows);
            }
        }
        ExpectDatabaseFailure(runs[0], runs[1], fault.err, fault.report);
    }
}

TEST_F(ZtdbPostgresTest, InitTakesEachSettingAsAValueOfItsOwn) {
    const store_test::PgServer& server = db_->server();
    // The true host and port of the server, so that a case with a wrong setting fails for that
    // setting and not for want of a server.
    const std::string host = "Host=" + server.host + ";Port=" + server.port + ";";
    struct Case {
        const char* what;
        std::string connection;
        std::vector<std::string> extra;  // options after --connection STRING
        std::string password;            // empty: the right one
        int code;
        std::string message;  // in the one line of standard error; empty for success
    };
    // A string that cannot be accepted ends with 2, before any connection; a connection that the
    // server refuses ends with 3. The values that look like further settings check that each value
    // is passed on as one piece: taken apart, they would lead to another host.
    const std::vector<Case> cases = {
        {"no provider",
         host + "Database=" + server.database,
         {},
         "",
         2,
         "needs Provider=PostgreSQL"},
        {"the SQLite provider",
         "Provider=SQLite;Data Source=x.db",
         {},
         "",
         2,
         "needs Provider=PostgreSQL"},
        {"password in the string",
         "Provider=PostgreSQL;" + host + "Password='Hunter2;x'",
         {},
         "",
         2,
         "must not hold a password"},
        {"unknown key",
         "Provider=PostgreSQL;" + host + "Colour=Hunter2",
         {},
         "",
         2,
         "unknown key \"Colour\""},
        {"port out of range",
         "Provider=PostgreSQL;Host=x;Port=65536",
         {},
         "",
         2,
         "\"Port\" is not a whole number from 1 to 65535"},
        {"SSL mode unknown",
         "Provider=PostgreSQL;" + host + "SSL Mode=Hunter2",
         {},
         "",
         2,
         "\"SSL Mode\" is none of"},
        {"two databases",
         "Provider=PostgreSQL;" + host + "Database=a;Initial Catalog=b",
         {},
         "",
         2,
         "name two databases"},
        {"unterminated quote",
         "Provider=PostgreSQL;" + host + "Database='Hunter2",
         {},
         "",
         2,
         "does not end"},
        {"password variable not set",
         "Provider=PostgreSQL;" + host,
         {"--password-env", "ZTDB_TEST_UNSET"},
         "",
         2,
         "environment variable ZTDB_TEST_UNSET is not set"},
        {"wrong password",
         store_test::PgSettings(server),
         {},
         "wrong-Hunter2",
         3,
         "password authentication failed"},
        {"database name that looks like settings",
         "Provider=PostgreSQL;" + host + "User ID=" + server.user + ";Database='" +
             server.database + " host=elsewhere port=1'",
         {},
         "",
         3,
         "does not exist"},
        {"Initial Catalog and an application name that looks like settings",
         "Provider=PostgreSQL;" + host + "User ID=" + server.user + ";Initial Catalog=" +
             server.database + ";Application Name='x dbname=postgres host=elsewhere'",
         {},
         "",
         0,
         ""},
        {"--db-user before the string's user",
         "Provider=PostgreSQL;" + host + "Database=" + server.database + ";User ID=nobody",
         {"--db-user", server.user},
         "",
         0,
         ""},
        {"the string's own SSL mode and timeout, in any case",
         store_test::PgSettings(server) + ";ssl mode=DISABLE;CONNECT TIMEOUT=5",
         {},
         "",
         0,
         ""},
    };
    db_->ConnectionString();  // the test's schema for every run
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = {"init", "--connection", c.connection};
        // The usual password option is left out when the case brings its own, so that the option
        // is given once.
        if (std::find(c.extra.begin(), c.extra.end(), "--password-env") == c.extra.end()) {
            args.insert(args.end(), {"--password-env", kPasswordVariable});
        }
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const Result result = RunPg(args, c.password);
        EXPECT_EQ(result.code, c.code) << result.err;
        // The cases put a marker word into places where someone might have typed a password by
        // mistake. The message may name the key but not repeat the value.
        EXPECT_EQ(result.err.find("Hunter2"), std::string::npos) << result.err;
        EXPECT_EQ(result.out.find(db_->Password()), std::string::npos);
        EXPECT_EQ(result.err.find(db_->Password()), std::string::npos);
        if (c.code == 0) {
            EXPECT_EQ(result.err, "");
            EXPECT_TRUE(db_->HasTable());
            // The next case must start without a table, whether it is meant to succeed or to be
            // refused.
            db_->DropTable();
        } else {
            EXPECT_EQ(result.ErrLines().size(), 1u) << result.err;
            EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
            EXPECT_EQ(result.out, "");
            // A refused or failed init leaves no table behind.
            EXPECT_FALSE(db_->HasTable());
        }
    }
}

// An existing target refuses init with the same exit code on either engine, the one of a
// refusal (1), and --force still replaces it.
TEST_F(ZtdbPostgresTest, InitOnAnExistingTargetGivesTheSameCodeOnEitherEngine) {
    OkOnServer({"init"});
    const std::string file = NewDatabase("fp.db");
    const std::string journal = dir_.File("journal.db");
    // A journal alone, without a database file, is also something that init refuses to write over.
    WriteText(journal + "-wal", "stale");
    const std::string demo = dir_.File("demo.db");
    Ok({"demo", demo});

    struct Case {
        const char* what;
        std::vector<std::string> args;
        bool onServer;
    };
    const std::vector<Case> cases = {
        {"PostgreSQL table", {"init"}, true},
        {"SQLite file", {"init", file}, false},
        {"SQLite journal without its file", {"init", journal}, false},
        {"demo file", {"demo", demo}, false},
    };
    std::vector<int> codes;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Result result = c.onServer ? OnServer(c.args) : Run(c.args);
        // The codes are collected so that they can be compared with each other after the loop, in
        // addition to the check against 1.
        codes.push_back(result.code);
        EXPECT_EQ(result.code, 1) << result.err;
        ASSERT_EQ(result.ErrLines().size(), 1u) << result.err;
        EXPECT_NE(result.err.find("exists"), std::string::npos) << result.err;
        EXPECT_NE(result.err.find("--force"), std::string::npos) << result.err;
        if (c.args[0] == "init") {  // the demo has shown its first heading
            EXPECT_EQ(result.out, "");
        }
    }
    // All of them equal the first one, whatever engine the command ran on.
    EXPECT_EQ(std::count(codes.begin(), codes.end(), codes.front()), codes.size());
    EXPECT_TRUE(db_->HasTable());

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = c.args;
        args.push_back("--force");
        const Result result = c.onServer ? OnServer(args) : Run(args);
        EXPECT_EQ(result.code, 0) << result.err;
    }
    // After --force the table and both files are new and empty. The demo's file is not counted,
    // since the demo fills it.
    EXPECT_EQ(db_->Count(), 0);
    EXPECT_EQ(Count(file), 0);
    EXPECT_EQ(Count(journal), 0);
}

// schema --engine postgresql prints what makes the server's table, as init makes it.
TEST_F(ZtdbPostgresTest, SchemaOfPostgresqlMakesTheTableOnTheServer) {
    const Result schema = Ok({"schema", "--engine", "postgresql"});
    // The printed text is run as it is, on a schema without the table. It has to be complete by
    // itself, and the add and count that follow show that ztdb can work with the result.
    db_->Exec(schema.out);
    ASSERT_TRUE(db_->HasTable());
    OkOnServer({"add", "--user", "ann", "--finger", "1", "--memo", "m"});
    EXPECT_EQ(OkOnServer({"count", "--format", "json"}).out, "{\"records\":1,\"templates\":0}\n");
}

// The server ends the watch's connection: the watch tells it once, connects again and shows
// what was added meanwhile. The password shows nowhere.
TEST_F(ZtdbPostgresTest, WatchConnectsAgainAfterTheServerEndsItsConnection) {
    OkOnServer({"init"});
    OkOnServer({"add", "--user", "ann", "--finger", "6"});
    // Names the watch's own connection, which the server is then told to end.
    const std::string application = "watch " + db_->schema();
    Watcher watch(
        dir_,
        {"--connection", db_->ConnectionString("Application Name=" + application), "--password-env",
         kPasswordVariable, "--interval", "20", "--changes", "2", "--format", "json"},
        {{kPasswordVariable, db_->Password()}});
    // Once this holds, the connection to be ended exists and ann is part of the starting point,
    // not a change.
    ASSERT_TRUE(watch.WaitUntilWatching()) << watch.Err();
    OkOnServer({"add", "--user", "ben", "--finger", "2", "--memo", "front"});
    // Waiting for ben's line makes sure that the first change was shown over the old connection,
    // before that is ended.
    ASSERT_TRUE(watch.WaitForOutLines(1)) << watch.Err();
    // The count shows that exactly one session had this name and was told to end, so the test did
    // not hit some other connection or none.
    EXPECT_EQ(db_->Text("SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity"
                        " WHERE application_name = '" +
                        application + "'"),
              "1");
    // Added while the watch has no connection or is just making a new one. It must be shown in
    // either case, as the second and last change that the watch is asked for.
    OkOnServer({"add", "--user", "cid", "--finger", "3"});
    EXPECT_EQ(watch.Wait(), 0) << watch.Err();

    std::vector<std::string> lines;
    for (const std::string& line : Lines(watch.Out())) {
        lines.push_back(JsonWithoutTime(line));
    }
    EXPECT_EQ(lines, (std::vector<std::string>{
                         R"({"event":"added","serial":2,"user":"ben","finger":2,"template1":null,)"
                         R"("template2":null,"memo":"front"})",
                         R"({"event":"added","serial":3,"user":"cid","finger":3,"template1":null,)"
                         R"("template2":null,"memo":""})"}));
    const store_test::PgServer& server = db_->server();
    // Where the watch says it is looking: host, port and database. The user and the application
    // name are left out of the message.
    const std::string where = "Provider=PostgreSQL;Host=" + server.host + ";Port=" + server.port +
                              ";Database=" + server.database;
    const std::vector<std::string> err = Lines(watch.Err());
    ASSERT_EQ(err.size(), 3u) << watch.Err();
    EXPECT_EQ(err[0] + "\n", WatchingLine(1, where, 20));
    EXPECT_EQ(err[1].rfind("ztdb: cannot refresh the records: ", 0), 0u) << err[1];
    // With 2 or 3 records, as the new connection comes before or after cid's.
    const std::string back = "ztdb: the database answers again; watching ";
    const std::string records = " records in " + where;
    EXPECT_EQ(err[2].rfind(back, 0), 0u) << err[2];
    // The number of records may be 2 or 3, so it is not compared. The length allows exactly one
    // character for it between the two known parts.
    EXPECT_EQ(err[2].size(), back.size() + 1 + records.size()) << err[2];
    EXPECT_NE(err[2].find(records, back.size()), std::string::npos) << err[2];
    EXPECT_EQ(watch.Err().find(db_->Password()), std::string::npos) << watch.Err();
    EXPECT_EQ(watch.Out().find(db_->Password()), std::string::npos);
}

#endif  // ZTD_HAVE_POSTGRES

// --version names the library's version, the one the header states, and nothing else.
TEST_F(ZtdbTest, VersionPrintsTheLibrarysVersion) {
    const Result result = Ok({"--version"});
    // The whole output is compared, so the name, one blank, the version and a line break are all
    // that may be printed.
    EXPECT_EQ(result.out, std::string("ztdb ") + ZTD_VERSION_STRING + "\n");
    EXPECT_EQ(result.err, "");
}

}  // namespace

// ---- Through ODBC: init makes the table of the engine that the driver reaches ----

class ZtdbOdbcTest : public ZtdbTest, public testing::WithParamInterface<store_test::Engine> {
protected:
    // A variable of its own for the tests through ODBC; it goes to ztdb only when the database has
    // a password.
    static constexpr const char* kPasswordVariable = "ZTDB_TEST_ODBC_PASSWORD";

    void SetUp() override {
        ZTD_SKIP_UNLESS_ENGINE_RUNS(GetParam());
        db_ = store_test::NewTestDatabase(GetParam(), dir_, "odbc.db");
        // The tests here start from a database without the table, which init is to create.
        db_->DropTable();
    }
    // Lets go of the database here, before the base class removes the folder that its file may lie
    // in.
    void TearDown() override { db_.reset(); }

    // Runs ztdb with `args` and --connection <the ODBC string of the test's database>.
    Result OnDatabase(std::vector<std::string> args) {
        args.insert(args.begin() + 1, {"--connection", db_->ConnectionString()});
        std::vector<std::pair<std::string, std::string>> environment;
        // A null password means that the database needs none, and then neither the option nor the
        // variable is given. Position 3 is right behind the command, --connection and its string.
        if (db_->Password() != nullptr) {
            args.insert(args.begin() + 3, {"--password-env", kPasswordVariable});
            environment.emplace_back(kPasswordVariable, db_->Password());
        }
        return Run(args, "", environment);
    }

    std::unique_ptr<store_test::TestDatabase> db_;
};

INSTANTIATE_TEST_SUITE_P(Engines, ZtdbOdbcTest,
                         testing::Values(store_test::Engine::kOdbcSqlite,
                                         store_test::Engine::kOdbcPostgres),
                         store_test::EngineName);

TEST_P(ZtdbOdbcTest, InitCreatesTheTableOfTheEngineThatTheDriverReaches) {
    const Result init = OnDatabase({"init"});
    ASSERT_EQ(init.code, 0) << init.err;
    // The parameter names the way through ODBC; EngineBehind gives the engine that the driver
    // leads to, which decides what init must report and create.
    const bool postgres = store_test::EngineBehind(GetParam()) == store_test::Engine::kPostgres;
    const std::string expected = "created table Fingerprints through ODBC on " +
                                 std::string(postgres ? "postgresql " : "sqlite");
    // Only the beginning is compared, because further details may follow the name of the engine.
    EXPECT_EQ(init.out.substr(0, expected.size()), expected) << init.out;
    EXPECT_EQ(init.err, "");
    ASSERT_TRUE(db_->HasTable());
    // The engine's own schema: its limits hold, and PostgreSQL's change log came along.
    EXPECT_NE(OnDatabase({"add", "--user", std::string(51, 'u'), "--finger", "1"}).code, 0);
    ASSERT_EQ(OnDatabase({"add", "--user", "kept", "--finger", "1"}).code, 0);
    EXPECT_EQ(db_->Count("UserID = 'kept'"), 1);
#if defined(ZTD_HAVE_POSTGRES)
    if (postgres) {
        // The cast to a reference throws if the database is of another type, which ends the test
        // with a failure. One row in the table of changes stands for the one add that was
        // accepted.
        EXPECT_EQ(dynamic_cast<store_test::PostgresDatabase&>(*db_).Text(
                      "SELECT count(*) FROM Fingerprints_Changes"),
                  "1");
    }
#endif

    // Once made, it is kept unless forced.
    const Result refused = OnDatabase({"init"});
    EXPECT_EQ(refused.code, 1);
    // Unlike the message for a direct PostgreSQL connection, this one does not name a schema.
    EXPECT_EQ(refused.err,
              "ztdb: the table Fingerprints exists; use --force to drop and recreate it\n");
    EXPECT_EQ(db_->Count(), 1);
    // --force drops the table with its record, so the count afterwards is 0.
    ASSERT_EQ(OnDatabase({"init", "--force"}).code, 0);
    EXPECT_TRUE(db_->HasTable());
    EXPECT_EQ(db_->Count(), 0);
}
