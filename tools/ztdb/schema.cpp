/*
 * Creates the empty fingerprint table, either as a new SQLite file or in a database reached
 * through PostgreSQL or ODBC. The SQLite path builds a complete database under a temporary name
 * and renames it over the target as its last step. The PostgreSQL path sends its drops and the
 * schema as one transactional script, and the ODBC path brackets the same work with explicit
 * transaction calls. The first two share a small connection wrapper that turns engine errors into
 * Failure with the password hidden, while ODBC talks to the provider directly and converts its
 * errors itself. Connection strings are parsed before a connection is opened, so a malformed one
 * ends as a usage error.
 */
#include "schema.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "connection.h"
#include "db/ado_calls.h"
#include "db/failure_reason.h"
#include "exit_codes.h"
#include "platform/ado/ado.h"
#include "platform/ado/connection_string.h"
#include "platform/ado/errors.h"
#include "platform/ado/hresults.h"
#include "platform/ado/names.h"
#if defined(ZTD_HAVE_ODBC)
#include "platform/ado/odbc/odbc_connection_string.h"
#endif
#include "platform/ado/provider.h"
#include "platform/com/text_conversion.h"
#include "ztd_schema.h"

namespace ztdb {

namespace {

using ztd::ado::ConnectionString;

// lstat looks at the name itself, so a symbolic link counts as existing even when its target does
// not. That matches the later rename, which replaces the link and not the file it points to.
bool Exists(const std::string& path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0;
}

// Removes the temporary file (and any journal SQLite left) unless the rename consumed it.
class TemporaryFile {
public:
    // The name is the target plus a suffix, which puts the file in the target's own folder. The
    // final rename needs this, because rename cannot move a file to another file system.
    explicit TemporaryFile(const std::string& target) {
        std::string pattern = target + ".tmp-XXXXXX";
        // mkstemp writes the chosen name over the X's in place, so it needs a writable copy that
        // ends in a null byte.
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        const int fd = mkstemp(buffer.data());
        if (fd < 0) {
            throw Failure(kExitFile,
                          "cannot create a file next to " + target + ": " + std::strerror(errno));
        }
        // Only the name is needed from here on. The empty file stays on disk and keeps the name
        // reserved until the provider opens it by path.
        close(fd);
        path_ = buffer.data();
    }
    // The empty suffix stands for the file itself. Results are ignored, since the companion files
    // usually do not exist, and an empty path_ means that there is nothing left to remove.
    ~TemporaryFile() {
        if (!path_.empty()) {
            for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
                std::remove((path_ + suffix).c_str());
            }
        }
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    const std::string& path() const { return path_; }
    // Call this only once the rename has succeeded; before that, it would leave the temporary file
    // behind.
    void Release() { path_.clear(); }

private:
    std::string path_;
};

// The engine's reason, as the library keeps it for ZTD_GetLastFailure, with any trace of the
// password hidden.
std::string ReasonOf(const _com_error& error, const char* password) {
    const std::string line = ztd::ado::WithoutPassword(FailureReason(error), password);
    return line.empty() ? "no reason given" : line;
}

// An interface released when its holder goes, by a return or by an exception.
struct Releaser {
    // unique_ptr does not call its deleter for a null pointer, so `object` needs no check here.
    void operator()(IUnknown* object) const { object->Release(); }
};
template <typename Interface>
using Owned = std::unique_ptr<Interface, Releaser>;

// Takes over the interface that `call` hands out through its pointer argument.
template <typename Interface, typename Call>
Owned<Interface> Take(Call&& call) {
    // Ownership starts only when `call` returns. If it throws, `raw` is dropped without a release,
    // so `call` must hand out an interface only on success. The holder can be null, which is why
    // FirstRow passes its pointers through Required.
    Interface* raw = nullptr;
    call(&raw);
    return Owned<Interface>(raw);
}

// A connection of the library's data-access layer, as the store makes one, closed on every
// way out. Each failure ends the command with exit code 3, "cannot <what>: <the reason>".
class LayerConnection {
public:
    LayerConnection(const std::string& connectionString, const char* user, const char* password,
                    const char* what)
        : password_(password) {
        Guarded(what, [&] {
            ztd::ado::_Connection* created = nullptr;
            CreateObject(ztd::ado::CLSID_Connection, ztd::ado::IID__Connection, created);
            // The holder takes the object before Open is tried, so a failed Open still releases
            // it: the constructor then throws, and members already built are destroyed.
            connection_.reset(created);
            const CallText text(connectionString);
            const CallText login(user);
            const CallText secret(password);
            CheckMethod(connection_->Open(text, login, secret, ztd::ado::adConnectUnspecified),
                        connection_.get(), ztd::ado::IID_Connection15);
        });
    }
    LayerConnection(const LayerConnection&) = delete;
    LayerConnection& operator=(const LayerConnection&) = delete;

    // Runs `sql`, every statement of it, in one call.
    void Execute(const char* sql, const char* what) {
        Guarded(what, [&] {
            const CallText text(sql);
            CheckMethod(connection_->Execute(text, nullptr, ztd::ado::adExecuteNoRecords, nullptr),
                        connection_.get(), ztd::ado::IID_Connection15);
        });
    }

    // The texts of the first row of the first statement of `sql` that returns rows; empty
    // when it returns none.
    std::vector<std::string> FirstRow(const std::string& sql, const char* what) {
        std::vector<std::string> texts;
        Guarded(what, [&] {
            const CallText text(sql);
            const auto rows = Take<ztd::ado::_Recordset>([&](ztd::ado::_Recordset** out) {
                CheckMethod(connection_->Execute(text, nullptr, ztd::ado::adCmdText, out),
                            connection_.get(), ztd::ado::IID_Connection15);
            });
            VARIANT_BOOL eof = VARIANT_FALSE;
            CheckMethod(Required(rows.get())->get_EOF(&eof), rows.get(), ztd::ado::IID_Recordset15);
            // No row at all: this return leaves only the lambda, and the caller gets the empty
            // list.
            if (eof != VARIANT_FALSE) {
                return;
            }
            const auto fields = Take<ztd::ado::Fields>([&](ztd::ado::Fields** out) {
                CheckMethod(rows->get_Fields(out), rows.get(), ztd::ado::IID_Recordset15);
            });
            LONG count = 0;
            CheckMethod(Required(fields.get())->get_Count(&count), fields.get(),
                        ztd::ado::IID_Fields15);
            for (LONG i = 0; i < count; ++i) {
                // A 32-bit integer index picks the column by position, counted from 0; a text
                // index would pick it by name.
                VARIANT index;
                VariantInit(&index);
                index.vt = VT_I4;
                index.lVal = i;
                const auto field = Take<ztd::ado::Field>([&](ztd::ado::Field** out) {
                    CheckMethod(fields->get_Item(index, out), fields.get(), ztd::ado::IID_Fields15);
                });
                VARIANT value;
                VariantInit(&value);
                CheckMethod(Required(field.get())->get_Value(&value), field.get(),
                            ztd::ado::IID_Field20);
                // A value that is not text, such as a NULL, becomes "" and is not skipped, so the
                // list has one entry for each column and callers can rely on its size and
                // positions.
                texts.push_back(value.vt == VT_BSTR ? NarrowFromWide(value.bstrVal) : "");
                VariantClear(&value);
            }
        });
        return texts;
    }

    // An explicit close can report its failure as a Failure; the release in the destructor has no
    // way to.
    void Close(const char* what) {
        Guarded(what, [&] {
            CheckMethod(connection_->Close(), connection_.get(), ztd::ado::IID_Connection15);
        });
    }

private:
    // Only _com_error is translated. Other exceptions, a Failure among them, pass through
    // unchanged.
    template <typename Body>
    void Guarded(const char* what, Body&& body) {
        try {
            body();
        } catch (const _com_error& error) {
            throw Failure(kExitDatabase,
                          std::string("cannot ") + what + ": " + ReasonOf(error, password_));
        }
    }

    // A pointer, not a copy: the caller's text must outlive this object, because each later
    // failure reads it to hide the password. It is set before the constructor body runs, so a
    // failure to open can use it too.
    const char* password_;
    Owned<ztd::ado::_Connection> connection_;
};

}  // namespace

// The match is exact and case-sensitive: "sqlite" is found, "SQLite" is refused.
std::string SchemaText(const std::string& engine) {
    if (engine == "sqlite") {
        return ZTD_SQLITE_SCHEMA;
    }
    if (engine == "postgresql") {
        return ZTD_POSTGRES_SCHEMA;
    }
    throw Failure(kExitUsage, "unknown engine '" + engine + "': give sqlite or postgresql");
}

void CreateDatabase(const std::string& path, bool force, const std::string& journalMode) {
    const std::string companions[] = {path + "-wal", path + "-shm"};
    if (!force) {
        // The companions are checked even when the database itself is absent, so a leftover
        // "x.db-wal" alone is enough to refuse "x.db".
        for (const std::string& existing : {path, companions[0], companions[1]}) {
            if (Exists(existing)) {
                throw Failure(kExitStatus, existing + " exists; use --force to replace it");
            }
        }
    }

    // Declared outside the block that holds the connection, so on a failure the connection is
    // released first and the files are removed after it.
    TemporaryFile temporary(path);
    {
        // The provider opens only a file that exists: the temporary one, empty until now.
        // The journal mode is kept in the file header, so every later connection uses it too.
        const std::string connectionString =
            ConnectionString::Parse(SqliteConnectionString(temporary.path()))
                .With("Journal Mode", journalMode)
                .Text();
        LayerConnection db(connectionString, nullptr, nullptr, "create database");
        db.Execute(ZTD_SQLITE_SCHEMA, "create database");
        // This must come before the rename. In WAL mode, committed pages can still sit in the
        // "-wal" file beside the temporary name, and SQLite folds them into the main file when the
        // last connection closes. The rename moves the main file alone.
        db.Close("create database");
    }

    if (force) {
        for (const std::string& companion : companions) {
            // The old companions go before the new file takes the name; otherwise the new database
            // would briefly stand beside a log that belongs to the old one. A companion that does
            // not exist is no error.
            if (std::remove(companion.c_str()) != 0 && errno != ENOENT) {
                throw Failure(kExitFile,
                              "cannot remove " + companion + ": " + std::strerror(errno));
            }
        }
    }
    // rename replaces an existing file in one step.
    if (std::rename(temporary.path().c_str(), path.c_str()) != 0) {
        throw Failure(kExitFile, "cannot create " + path + ": " + std::strerror(errno));
    }
    temporary.Release();
}

// ---- PostgreSQL ----

namespace {

// It does not return, so callers may use the parsed settings straight after the check without an
// else branch.
[[noreturn]] void BadConnectionString(const std::string& problem) {
    throw Failure(kExitUsage, "connection string: " + problem);
}

// The message gives the segment's number or the key, not the value. For example, a problem in
// segment 2 without an equals sign reads: segment 2 has no "=".
std::string ProblemText(const ConnectionString::Problem& problem) {
    using Kind = ConnectionString::Problem::Kind;
    const std::string segment = "segment " + std::to_string(problem.segment);
    switch (problem.kind) {
        case Kind::kNoEquals:
            return segment + " has no \"=\"";
        case Kind::kEmptyKey:
            return segment + " has an empty key";
        case Kind::kUnterminatedQuote:
            return "the quoted value of \"" + problem.key + "\" does not end";
        case Kind::kTextAfterQuote:
            break;
    }
    return "text follows the quoted value of \"" + problem.key + "\"";
}

// The library would refuse the same values; checked here, they are a usage error.
void CheckSettings(const ConnectionString& settings) {
    if (const std::optional<std::string> unknown = settings.FirstUnknownKey(
            {"Provider", "Host", "Port", "Database", "Initial Catalog", "User ID", "SSL Mode",
             "Connect Timeout", "Application Name"})) {
        BadConnectionString("unknown key \"" + *unknown + "\" for PostgreSQL");
    }
    const std::optional<std::string> database = settings.Get("Database");
    const std::optional<std::string> catalog = settings.Get("Initial Catalog");
    // Both keys may be given when their values are identical. The comparison is case-sensitive, so
    // "Main" and "main" count as two databases.
    if (database && catalog && *database != *catalog) {
        BadConnectionString("\"Database\" and \"Initial Catalog\" name two databases");
    }
    // INT_MAX / 1000 is 2147483 with a 32-bit int, the largest timeout that can be multiplied by
    // 1000 without overflow.
    const struct {
        const char* key;
        long long low;
        long long high;
    } numbers[] = {{"Port", 1, 65535}, {"Connect Timeout", 0, INT_MAX / 1000}};
    for (const auto& number : numbers) {
        try {
            // Called only for the exception it throws on a bad value; the number itself is not
            // used here.
            settings.GetWholeNumber(number.key, number.low, number.high, "a whole number");
        } catch (const ztd::ado::ProviderError&) {
            BadConnectionString(std::string("the value of \"") + number.key +
                                "\" is not a whole number from " + std::to_string(number.low) +
                                " to " + std::to_string(number.high));
        }
    }
    try {
        settings.GetChoice("SSL Mode",
                           {"disable", "allow", "prefer", "require", "verify-ca", "verify-full"});
    } catch (const ztd::ado::ProviderError&) {
        BadConnectionString(
            "\"SSL Mode\" is none of disable, allow, prefer, require, verify-ca, verify-full");
    }
}

}  // namespace

std::string CreatePostgresTable(const std::string& connectionString, const char* user,
                                const char* password, bool force) {
    ConnectionString::Problem problem;
    const std::optional<ConnectionString> settings =
        ConnectionString::TryParse(connectionString, problem);
    if (!settings) {
        BadConnectionString(ProblemText(problem));
    }
    const std::optional<std::string> provider = settings->Get("Provider");
    if (!provider || !ztd::ado::SameName(*provider, "PostgreSQL")) {
        throw Failure(kExitUsage,
                      "init --connection creates the table on PostgreSQL: the connection string "
                      "needs Provider=PostgreSQL (for an SQLite file, give its PATH)");
    }
    CheckSettings(*settings);

    // An application name in the string wins; "ztdb" only fills the gap.
    LayerConnection db(
        settings->With("Application Name", settings->Get("Application Name").value_or("ztdb"))
            .Text(),
        user, password, "connect to PostgreSQL");
    // The name as the library writes it, unquoted, resolved through the search path.
    if (!force) {
        // to_regclass gives NULL for an unknown name, and a comparison with NULL matches no row,
        // so a missing table yields an empty list and not an error.
        const std::vector<std::string> existing = db.FirstRow(
            "SELECT n.nspname FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace"
            " WHERE c.oid = to_regclass('Fingerprints')",
            "look for the table");
        if (!existing.empty()) {
            throw Failure(kExitStatus, "the table Fingerprints exists in schema " +
                                           existing.front() +
                                           "; use --force to drop and recreate it");
        }
    }
    // One transaction, in one command: a failure anywhere leaves the database as it was. A
    // store that is writing holds the table; the lock timeout gives up instead of waiting for
    // ever.
    const std::string script = std::string("BEGIN; SET LOCAL lock_timeout = '10s'; ") +
                               (force ? "DROP TABLE IF EXISTS Fingerprints; DROP TABLE IF EXISTS "
                                        "Fingerprints_Changes; DROP FUNCTION IF EXISTS "
                                        "Fingerprints_Note_Changes(); DROP FUNCTION IF EXISTS "
                                        "Fingerprints_Changes_Dropped(); "
                                      : "") +
                               ZTD_POSTGRES_SCHEMA +
                               " SELECT current_database(), current_schema(); COMMIT";
    // FirstRow runs the whole script and returns the row of its closing SELECT, which is read
    // inside the transaction. A database "ztd" with schema "public" gives two texts, returned as
    // "ztd.public".
    const std::vector<std::string> where =
        db.FirstRow(script, force ? "drop and create the table" : "create the table");
    if (where.size() != 2) {
        throw Failure(kExitDatabase, "cannot find the table: the server did not say where it is");
    }
    return where[0] + "." + where[1];
}

// ---- Through ODBC ----

bool NamesOdbc(const std::string& connectionString) {
#if defined(ZTD_HAVE_ODBC)
    ConnectionString::Problem problem;
    const std::optional<ConnectionString> settings =
        ConnectionString::TryParse(connectionString, problem);
    // A string that does not parse answers false here and raises nothing; CreatePostgresTable
    // parses it again and reports the problem.
    return settings && ztd::ado::NamesOdbc(*settings);
#else
    (void)connectionString;
    return false;
#endif
}

std::string CreateTableThroughOdbc(const std::string& connectionString, const char* user,
                                   const char* password, bool force) {
    ConnectionString::Problem problem;
    const std::optional<ConnectionString> settings =
        ConnectionString::TryParse(connectionString, problem);
    if (!settings) {
        BadConnectionString(ProblemText(problem));
    }
    // Returns the Failure instead of throwing it, so that each `throw` stays visible where it
    // happens.
    const auto failed = [password](const char* what, const ztd::ado::ProviderError& error) {
        return Failure(kExitDatabase, std::string("cannot ") + what + ": " +
                                          ztd::ado::WithoutPassword(error.description(), password));
    };
    std::unique_ptr<ztd::ado::ProviderConnection> db;
    try {
        // This has its own try block so that the message speaks of connecting and not of creating
        // the table.
        db = ztd::ado::OpenProviderConnection(*settings, user, password);
    } catch (const ztd::ado::ProviderError& error) {
        throw failed("connect through ODBC", error);
    }
    // The provider names the engine behind the driver, and so the schema file to run.
    const std::string engine = db->SchemaName();
    if (engine.empty()) {
        throw Failure(kExitUsage,
                      "init through ODBC creates the table on SQLite or PostgreSQL; this "
                      "connection reaches another engine");
    }
    const bool postgres = engine == "postgresql";
    try {
        if (!force) {
            // Opening the table is the probe. Success leaves this true, and only kNoSuchTable
            // makes it false. Any other error is thrown on to the outer handler, so an unreadable
            // table is not taken for a missing one.
            bool exists = true;
            try {
                db->OpenTable("Fingerprints");
            } catch (const ztd::ado::ProviderError& error) {
                if (error.hr() != ztd::ado::kNoSuchTable) {
                    throw;
                }
                exists = false;
            }
            if (exists) {
                throw Failure(kExitStatus,
                              "the table Fingerprints exists; use --force to drop and recreate it");
            }
        }
        // One transaction: a failure anywhere leaves the database as it was.
        db->BeginTransaction();
        try {
            if (force) {
                // On PostgreSQL the change table and the functions are objects of their own and
                // must be dropped by name. The tables go first, because PostgreSQL refuses to drop
                // a function that a trigger still uses. SQLite drops a table's triggers along with
                // it.
                db->Execute(postgres ? "DROP TABLE IF EXISTS Fingerprints; DROP TABLE IF EXISTS "
                                       "Fingerprints_Changes; DROP FUNCTION IF EXISTS "
                                       "Fingerprints_Note_Changes(); DROP FUNCTION IF EXISTS "
                                       "Fingerprints_Changes_Dropped()"
                                     : "DROP TABLE IF EXISTS Fingerprints",
                            false, nullptr);
            }
            db->Execute(SchemaText(engine), false, nullptr);
            db->CommitTransaction();
        } catch (...) {
            // The transaction may already be over when the error arrives, so the rollback runs
            // only if one is still open.
            if (db->InTransaction()) {
                try {
                    db->RollbackTransaction();
                } catch (const ztd::ado::ProviderError&) {
                    // The engine discards it with the connection.
                }
            }
            // The inner handler has ended by now, so this rethrows the first error, not one from
            // the rollback.
            throw;
        }
        // SQLite has no server-side database and schema to name, so the engine alone is the
        // answer.
        if (!postgres) {
            return engine;
        }
        ztd::ado::CommandResult where;
        db->Execute("SELECT current_database(), current_schema()", true, &where);
        if (where.rows.size() != 1 || where.rows[0].size() != 2) {
            throw Failure(kExitDatabase,
                          "cannot find the table: the server did not say where it is");
        }
        return engine + " " + where.rows[0][0].bytes + "." + where.rows[0][1].bytes;
    } catch (const ztd::ado::ProviderError& error) {
        // Provider errors from the probe, the transaction and the final query all end here. A
        // Failure is another type and passes by, so the refusal of an existing table keeps its own
        // exit code.
        throw failed(force ? "drop and create the table" : "create the table", error);
    }
}

}  // namespace ztdb
