/*
 * Declares the command line with CLI11, lets the parser fill one shared set of option texts, and
 * turns the chosen subcommand into a call of the function that does its work. Rules between
 * options are given to the parser as far as it can express them; the remaining checks and the
 * conversions to numbers, keys and formats happen after parsing, in a small view of the chosen
 * command. That view reads the same texts and asks the parser which options were really given, so
 * a default can be told from a choice. Parser errors become the usage exit code here, while
 * Failure exceptions travel on to the caller.
 */
#include "cli.h"

#include <CLI/CLI.hpp>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <string>

#include "commands.h"
#include "demo.h"
#include "exit_codes.h"
#include "input_checks.h"
#include "output_format.h"
#include "schema.h"
#include "transfer.h"
#include "watch.h"
#include "ztdatabase.h"

namespace ztdb {

namespace {

// Every option text; only the chosen subcommand's are filled.
struct Arguments {
    // init binds the connection, login and password variable fields itself; the record commands
    // bind them through AddDatabaseOptions. The has... members are not set by the parser but by
    // ChosenCommand::Database.
    DatabaseOptions db;
    // Shared by init and demo, which is possible because one command at most is parsed. It stays
    // empty when no PATH is given, which init refuses and demo takes as a wish for its default.
    std::string path;
    bool force = false;
    bool json = false;
    // Numbers stay text here, so that CLI11 accepts any word and the tool's own parse functions
    // judge the range and word the error.
    std::string serial;
    std::string user;
    std::string finger;
    std::string template1;
    std::string template2;
    std::string memo;
    std::string template1Out;
    std::string template2Out;
    bool all = false;
    bool yes = false;
    bool skipBad = false;
    bool renumber = false;
    std::string file;
    // The parser writes to a field only when its option is given, so these initial values are the
    // defaults. They must be texts that the later checks accept, since a default takes the same
    // way as a given value.
    std::string format = "table";
    std::string engine = "sqlite";
    std::string journalMode = "WAL";
    std::string interval = "1000";
    std::string changes;
    std::string duration;
};

// --format, and the command's footer saying what json and csv print for it.
CLI::Option* AddFormatOption(CLI::App* command, Arguments& args, const std::string& json,
                             const std::string& csv) {
    // The texts in json and csv land after a nine column margin, so their continuation lines must
    // begin with nine spaces. The csv text gets a semicolon and a line end added here, and the
    // json text a line end, so neither should bring its own.
    command->footer(
        "Formats (--format):\n"
        "  table  for people, the default\n"
        "  json   " +
        json +
        "\n"
        "  csv    RFC 4180: " +
        csv +
        ";\n"
        "         CRLF line ends; a field holding a comma, a quote or a line break is quoted,\n"
        "         its quotes doubled\n");
    // The type name only changes the help. An unknown format passes the parser and is judged
    // later, by ParseOutputFormat.
    return command
        ->add_option("--format", args.format, "output format: table, json or csv (see below)")
        ->type_name("FORMAT");
}

// What json and csv hold for records: export's fields, in export's encodings.
const char kRecordsJson[] =
    "the fields of export:\n"
    "         serial, user, finger, template1 and template2 (base64, null for none),\n"
    "         memo; text that is not UTF-8 shows U+FFFD";
const char kRecordsCsv[] =
    "the header row serial,user,finger,template1,template2,memo,\n"
    "         templates in base64 (empty for none)";

// An SQLite file is opened by name: standard input or output cannot stand in for it.
void CheckNotStandardStream(const std::string& path, const char* what) {
    // The comparison is with the whole text, so ./- passes and names a real file. An empty path
    // passes too, which demo relies on for its default.
    if (path == "-") {
        throw Failure(kExitUsage, std::string(what) +
                                      " cannot be standard input or output: name the file "
                                      "(./- for a file called -)");
    }
}

// The parser can refuse --db together with --connection, but nothing here demands one of them:
// that case is left to ChosenCommand::Database, which can name both choices in its message.
void AddDatabaseOptions(CLI::App* command, Arguments& args) {
    auto* db =
        command->add_option("--db", args.db.dbPath, "SQLite database file")->type_name("PATH");
    auto* connection = command
                           ->add_option("--connection", args.db.connectionString,
                                        "connection string instead of --db (without a password)")
                           ->type_name("STRING");
    // An exclusion in CLI11 works in both directions, so it is declared once. A need is one-way:
    // --db-user asks for --connection, but a connection may do without a login name.
    db->excludes(connection);
    // Not --user: that names the record's user ID in get, add, update and remove.
    command->add_option("--db-user", args.db.dbUser, "database login name (with --connection)")
        ->type_name("NAME")
        ->needs(connection);
    command
        ->add_option("--password-env", args.db.passwordEnv,
                     "environment variable that holds the database password")
        ->type_name("VAR")
        ->needs(connection);
}

// --serial N, or --user U with --finger F. `fingerOptional` lets --user stand alone.
void AddKeyOptions(CLI::App* command, Arguments& args, bool fingerOptional) {
    auto* serial =
        command->add_option("--serial", args.serial, "the record's serial")->type_name("N");
    auto* user =
        command->add_option("--user", args.user, "user ID (at most 50 bytes)")->type_name("USER");
    auto* finger = command->add_option("--finger", args.finger, "finger index (0 to 2147483647)")
                       ->type_name("F");
    // A serial alone names a record, so it shuts out both parts of the other key. Giving no key at
    // all still parses, and is refused later by Key or, for remove, by the choice of target.
    serial->excludes(user)->excludes(finger);
    finger->needs(user);
    // With both needs set, --user and --finger come together or not at all. Without the second
    // one, --user alone stays valid, which remove uses for all records of a user.
    if (!fingerOptional) {
        user->needs(finger);
    }
}

void AddTemplateOptions(CLI::App* command, Arguments& args) {
    command
        ->add_option("--template1", args.template1,
                     "file with the first template (<= 1024 bytes; - for standard input)")
        ->type_name("FILE");
    command
        ->add_option("--template2", args.template2,
                     "file with the second template (<= 1024 bytes; - for standard input)")
        ->type_name("FILE");
    command->add_option("--memo", args.memo, "memo text (at most 100 bytes)")->type_name("TEXT");
}

// The chosen command's options, checked and converted as they are asked for.
class ChosenCommand {
public:
    // Keeps a pointer and a reference, not copies, so the parsed App and the Arguments must
    // outlive this object. In RunCommandLine all three are locals, and this one is made last.
    ChosenCommand(CLI::App* command, Arguments& args) : command_(command), args_(args) {}

    // Counts uses on the command line, so a default such as "table" reads as not given. CLI11
    // throws for a name the command has not registered, so ask only for options that every command
    // reaching the call has.
    bool Given(const char* option) const { return command_->count(option) > 0; }

    // Opens nothing: it returns a copy of the options with the has... flags set, which tell an
    // option left out from one given with an empty text. It does not suit init, which has no --db
    // to look up.
    DatabaseOptions Database() const {
        DatabaseOptions db = args_.db;
        db.hasDb = Given("--db");
        db.hasConnection = Given("--connection");
        db.hasDbUser = Given("--db-user");
        db.hasPasswordEnv = Given("--password-env");
        if (!db.hasDb && !db.hasConnection) {
            throw Failure(kExitUsage, "no database given: use --db PATH or --connection STRING");
        }
        if (db.hasDb) {
            CheckNotStandardStream(db.dbPath, "--db");
        }
        return db;
    }

    // With --serial it returns at once, leaving user and finger as RecordKey makes them; the
    // parser has already refused a mix. The test below also catches a lone --user, which remove
    // lets through the parser, so remove must not come here with one.
    RecordKey Key() const {
        RecordKey key;
        if (Given("--serial")) {
            key.bySerial = true;
            key.serial = ParseNonNegativeInt32(args_.serial, "serial");
            return key;
        }
        if (!Given("--user") || !Given("--finger")) {
            throw Failure(kExitUsage, "give --serial N, or --user USER with --finger F");
        }
        key.user = UserId();
        key.finger = ParseNonNegativeInt32(args_.finger, "finger");
        return key;
    }

    std::string UserId() const {
        CheckUserId(args_.user);
        return args_.user;
    }

    // Only list and get have --json, hence the lookup that gives null instead of throwing. The two
    // options exclude each other in the parser, so --json never overrides a given --format.
    OutputFormat Format() const {
        const CLI::Option* json = command_->get_option_no_throw("--json");
        if (json != nullptr && json->count() > 0) {
            return OutputFormat::kJson;
        }
        return ParseOutputFormat(args_.format);
    }

    // Standard input can give one template only.
    void CheckOneTemplateFromInput() const {
        if (Given("--template1") && Given("--template2") && args_.template1 == "-" &&
            args_.template2 == "-") {
            throw Failure(kExitUsage,
                          "--template1 and --template2 cannot both read standard input");
        }
    }

    // Reads the file at once, so a call can fail, and can use up standard input. An option left
    // out returns the default change; a given one clears keep even if the file turns out empty.
    // The option name and the text must belong together.
    TemplateChange Template(const char* option, const std::string& file) const {
        TemplateChange change;
        if (Given(option)) {
            change.keep = false;
            change.bytes = ReadTemplateFile(file);
        }
        return change;
    }

    // A given but empty memo still clears keep, so it differs from no --memo at all. For add only
    // the text matters, for update both members do.
    MemoChange Memo() const {
        MemoChange change;
        if (Given("--memo")) {
            CheckMemo(args_.memo);
            change.keep = false;
            change.text = args_.memo;
        }
        return change;
    }

private:
    CLI::App* command_;
    Arguments& args_;
};

// "ztdb 0.1.0": the version of the library as built, which the tool runs on.
std::string VersionText() {
    // The number packs three parts with three decimal digits for each of the last two: 1002003
    // gives 1002003 / 1000000 = 1, then 1002 % 1000 = 2, then 3, so "ztdb 1.2.3". The 0.1.0 above
    // is the number 1000.
    const int32_t number = ZTD_GetVersion();
    return "ztdb " + std::to_string(number / 1000000) + "." + std::to_string(number / 1000 % 1000) +
           "." + std::to_string(number % 1000);
}

}  // namespace

// Works in three stages: declare the commands, parse, then run the branch of the chosen one. Its
// result is the process exit code from the command function; a Failure thrown after parsing is not
// caught here, so the caller must handle it.
int RunCommandLine(int argc, char** argv) {
    CLI::App app{
        "ztdb: administration of a ZTDatabase fingerprint store.\n"
        "Record commands take the database as --db PATH (an SQLite file) or as\n"
        "--connection STRING with --db-user NAME; a password is only read from the\n"
        "environment variable that --password-env names.",
        "ztdb"};
    // At most one; none is caught after parsing, so that an unknown word is named as such
    // instead of "a subcommand is required".
    app.require_subcommand(0, 1);
    // Options of ztdb itself go before or after the command name: each command hands the
    // options it does not know on to ztdb (set before the commands are made, which copy it).
    app.fallthrough();
    // The function itself is passed, not its result, so the library is asked for its version only
    // when the flag is used.
    app.set_version_flag("--version", VersionText, "print the version and exit");
    bool verbose = false;
    app.add_flag("--verbose", verbose,
                 "also print the library's full report of each database failure");
    // The options keep references to these fields, so args has to stay in place until parsing and
    // the chosen command are done.
    Arguments args;

    auto* init = app.add_subcommand(
        "init", "create an SQLite database with the empty table, or the table on PostgreSQL");
    auto* initPath = init->add_option("PATH", args.path, "the new database file (not -)");
    auto* initConnection =
        init->add_option("--connection", args.db.connectionString,
                         "a PostgreSQL connection string (without a password): create the table "
                         "there instead of a file")
            ->type_name("STRING");
    initPath->excludes(initConnection);
    init->add_option("--db-user", args.db.dbUser, "database login name (with --connection)")
        ->type_name("NAME")
        ->needs(initConnection);
    init->add_option("--password-env", args.db.passwordEnv,
                     "environment variable that holds the database password")
        ->type_name("VAR")
        ->needs(initConnection);
    // The transform replaces the given text with the matching list entry, so "wal" reaches
    // CreateDatabase as "WAL". A plain check would accept the same words but leave their case as
    // typed.
    init->add_option("--journal-mode", args.journalMode,
                     "the new file's journal mode: WAL (the default) for a file on this "
                     "machine's own disk; DELETE for a file on a network share that several "
                     "stations open, where WAL is unsafe (it needs memory that all of them "
                     "share)")
        ->type_name("WAL|DELETE")
        ->transform(CLI::IsMember({"WAL", "DELETE"}, CLI::ignore_case))
        ->excludes(initConnection);
    init->add_flag("--force", args.force,
                   "replace an existing file (and its -wal/-shm), or drop and recreate an "
                   "existing table; without it, an existing one ends init with exit code 1");

    auto* list = app.add_subcommand("list", "one line per record");
    AddDatabaseOptions(list, args);
    // Not a short form of --format json here: the flag prints one object per line, the format one
    // array. They therefore exclude each other, and ListRecords is told of the flag besides the
    // format.
    auto* listJson =
        list->add_flag("--json", args.json,
                       "print JSON Lines: one object per record with serial, user, finger, "
                       "template1_size, template2_size and memo");
    AddFormatOption(list, args,
                    std::string("one array of objects, one per record, with ") + kRecordsJson,
                    std::string(kRecordsCsv) + ", then one row per record")
        ->excludes(listJson);

    auto* count = app.add_subcommand("count", "the number of records and templates");
    AddDatabaseOptions(count, args);
    AddFormatOption(count, args, "one object: {\"records\":N,\"templates\":N}",
                    "the header row records,templates, then one row of the two numbers");

    auto* get = app.add_subcommand("get", "show one record");
    AddDatabaseOptions(get, args);
    AddKeyOptions(get, args, false);
    get->add_option("--template1-out", args.template1Out,
                    "write the first template to FILE (-: standard output, which then holds "
                    "those bytes alone)")
        ->type_name("FILE");
    get->add_option("--template2-out", args.template2Out,
                    "write the second template to FILE (-: standard output, which then holds "
                    "those bytes alone)")
        ->type_name("FILE");
    auto* getJson = get->add_flag("--json", args.json,
                                  "print the record as JSON with base64 templates (--format json)");
    AddFormatOption(get, args, std::string("one object with ") + kRecordsJson,
                    std::string(kRecordsCsv) + ", then the record's row")
        ->excludes(getJson);

    auto* add = app.add_subcommand("add", "add a record (the database gives its serial)");
    AddDatabaseOptions(add, args);
    // AddKeyOptions does not fit: a new record has no serial to be named by, and both user and
    // finger must be there, which the parser can demand by itself.
    add->add_option("--user", args.user, "user ID (at most 50 bytes)")
        ->type_name("USER")
        ->required();
    add->add_option("--finger", args.finger, "finger index (0 to 2147483647)")
        ->type_name("F")
        ->required();
    AddTemplateOptions(add, args);

    auto* update = app.add_subcommand(
        "update", "replace templates or memo of a record (an empty file keeps the template)");
    AddDatabaseOptions(update, args);
    AddKeyOptions(update, args, false);
    AddTemplateOptions(update, args);

    auto* remove = app.add_subcommand(
        "remove", "remove a record, all records of a user (--user without --finger), or all");
    AddDatabaseOptions(remove, args);
    AddKeyOptions(remove, args, true);
    auto* all = remove->add_flag("--all", args.all, "remove every record");
    // These exclusions go by name, and CLI11 looks the names up at once, so AddKeyOptions has to
    // run before this line.
    all->excludes("--serial")->excludes("--user")->excludes("--finger");
    remove->add_flag("--yes", args.yes, "do not ask before --all")->needs(all);

    auto* templates =
        app.add_subcommand("templates", "the template list: element, serial, size, first bytes");
    AddDatabaseOptions(templates, args);
    AddFormatOption(templates, args,
                    "one array of objects, one per template, with element, serial, size\n"
                    "         and template (the whole template in base64)",
                    "the header row element,serial,size,template, then one row per\n"
                    "         template, the template in base64");

    auto* exportCommand =
        app.add_subcommand("export", "write every record as JSON Lines (FILE - for stdout)");
    AddDatabaseOptions(exportCommand, args);
    exportCommand->add_option("FILE", args.file, "output file, or - for standard output")
        ->required();

    auto* importCommand = app.add_subcommand(
        "import", "add the records of a JSON Lines file (FILE - for stdin), all or nothing");
    AddDatabaseOptions(importCommand, args);
    importCommand->add_option("FILE", args.file, "input file, or - for standard input")->required();
    importCommand->add_flag("--skip-bad", args.skipBad,
                            "import the good lines when some are refused, instead of none");
    importCommand->add_flag("--renumber", args.renumber,
                            "give every record a new serial from the database, instead of the one "
                            "its line names (which must not be taken in the store)");

    auto* demo = app.add_subcommand("demo", "run a walk through on a new database");
    demo->add_option("PATH", args.path,
                     std::string("the new database (default ./") + kDemoDefaultPath + "; not -)");
    demo->add_flag("--force", args.force, "replace an existing file");

    auto* schemaCommand = app.add_subcommand(
        "schema", "print the SQL that init runs to create the table (schema/<engine>.sql)");
    schemaCommand
        ->add_option("--engine", args.engine, "the engine whose table is shown (default sqlite)")
        ->type_name("sqlite|postgresql");

    auto* watch = app.add_subcommand(
        "watch", "print each record that other stations add, change or remove, as it happens");
    AddDatabaseOptions(watch, args);
    watch
        ->add_option("--interval", args.interval,
                     "milliseconds between two looks at the table (" +
                         std::to_string(kMinWatchIntervalMs) + " to " +
                         std::to_string(kMaxWatchIntervalMs) + "; default 1000)")
        ->type_name("MS");
    watch->add_option("--changes", args.changes, "exit after N change lines")->type_name("N");
    watch->add_option("--duration", args.duration, "exit after SECONDS")->type_name("SECONDS");
    AddFormatOption(watch, args,
                    "JSON Lines: one object per change with time, event (added,\n"
                    "         changed or removed), then " +
                        std::string(kRecordsJson) +
                        ",\n"
                        "         and for a change fields, the names of the fields that differ",
                    "the header row time,event,serial,user,finger,template1,template2,\n"
                    "         memo,fields, then one row per change, templates in base64");
    // AddFormatOption has set this command's footer already, and setting one replaces the old. The
    // old text is therefore read and appended here, and this call has to stay after
    // AddFormatOption.
    watch->footer(
        "Each line is printed as the change is seen, with the time it was seen: a removed\n"
        "record as it was, an added or changed one as it is. Without --changes or --duration\n"
        "it runs until SIGINT (Ctrl+C) or SIGTERM, and then exits with 0. When the database\n"
        "stops answering, the error is told once on standard error; it keeps trying at every\n"
        "interval, opening the database anew, and tells when it answers again. Messages go to\n"
        "standard error; standard output holds only the changes.\n\n" +
        watch->get_footer());

    // Set last: subcommands copy the footer when they are made, and it belongs to ztdb --help.
    app.footer(ExitCodeHelp());

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        // CLI11 reports help and version requests as exceptions too, with the success code.
        // app.exit prints their text and returns 0; all real errors get the tool's own message and
        // exit code instead of CLI11's numbers.
        if (error.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) {
            return app.exit(error);  // --help
        }
        std::cerr << "ztdb: " << error.what() << " (see ztdb --help)\n";
        return kExitUsage;
    }

    // Comes after parsing, because verbose is not known before, and ahead of every command, so
    // that the setting holds for their first database call.
    ShowReports(verbose);

    if (app.get_subcommands().empty()) {
        throw Failure(kExitUsage, "a command is required (see ztdb --help)");
    }
    CLI::App* chosen = app.get_subcommands().front();
    const ChosenCommand with(chosen, args);
    if (chosen == init) {
        if (with.Given("--connection")) {
            // Checked before anything connects. A password in the connection string would stand on
            // the command line; the environment variable keeps it off there.
            if (SetsPassword(args.db.connectionString)) {
                throw Failure(kExitUsage,
                              "the connection string must not hold a password: put it in an "
                              "environment variable and name that with --password-env");
            }
            // Null means that no --password-env was given. A variable that is set but empty gives
            // an empty password instead, and one that is not set is an error, not a silent login
            // without password.
            const char* password = nullptr;
            if (with.Given("--password-env")) {
                password = std::getenv(args.db.passwordEnv.c_str());
                if (password == nullptr) {
                    throw Failure(kExitUsage,
                                  "environment variable " + args.db.passwordEnv + " is not set");
                }
            }
            if (NamesOdbc(args.db.connectionString)) {
                // The login name is likewise null unless --db-user was given, so that a missing
                // name is not passed on as an empty one.
                const std::string made = CreateTableThroughOdbc(
                    args.db.connectionString,
                    with.Given("--db-user") ? args.db.dbUser.c_str() : nullptr, password,
                    args.force);
                std::cout << "created table Fingerprints through ODBC on " << made << '\n';
                return kExitOk;
            }
            const std::string where = CreatePostgresTable(
                args.db.connectionString,
                with.Given("--db-user") ? args.db.dbUser.c_str() : nullptr, password, args.force);
            std::cout << "created table Fingerprints in " << where << '\n';
            return kExitOk;
        }
        if (!with.Given("PATH")) {
            throw Failure(kExitUsage, "init needs the new file's PATH, or --connection STRING");
        }
        CheckNotStandardStream(args.path, "the database PATH");
        CreateDatabase(args.path, args.force, args.journalMode);
        std::cout << "created " << args.path << '\n';
        return kExitOk;
    }
    if (chosen == schemaCommand) {
        std::cout << SchemaText(args.engine);
        return kExitOk;
    }
    if (chosen == demo) {
        CheckNotStandardStream(args.path, "the database PATH");
        return RunDemo(args.path.empty() ? kDemoDefaultPath : args.path, args.force);
    }
    if (chosen == list) {
        // Taken before the call, not inside it: C++ does not fix the order in which arguments are
        // evaluated, so this settles that a bad format is reported ahead of a missing database.
        const OutputFormat format = with.Format();
        return ListRecords(with.Database(), args.json, format);
    }
    if (chosen == count) {
        const OutputFormat format = with.Format();
        return CountRecords(with.Database(), format);
    }
    if (chosen == get) {
        const RecordKey key = with.Key();
        const OutputFormat format = with.Format();
        const bool toOutput = args.template1Out == "-" || args.template2Out == "-";
        if (args.template1Out == "-" && args.template2Out == "-") {
            throw Failure(kExitUsage,
                          "--template1-out and --template2-out cannot both be standard output");
        }
        // Asks whether the options were given, not what they hold: the default "table" is no
        // conflict, but an explicit --format table is refused like any other.
        if (toOutput && (with.Given("--format") || with.Given("--json"))) {
            throw Failure(kExitUsage,
                          "a template written to standard output leaves no room for --format or "
                          "--json");
        }
        return GetRecord(with.Database(), key, args.template1Out, args.template2Out, format);
    }
    if (chosen == add) {
        // Must come before the two Template calls, which read at once: otherwise the first could
        // drain standard input before the clash is noticed. update keeps the same order.
        with.CheckOneTemplateFromInput();
        Record record;
        record.user = with.UserId();
        record.finger = ParseNonNegativeInt32(args.finger, "finger");
        record.template1 = with.Template("--template1", args.template1).bytes;
        record.template2 = with.Template("--template2", args.template2).bytes;
        record.memo = with.Memo().text;
        return AddRecord(with.Database(), record);
    }
    if (chosen == update) {
        const RecordKey key = with.Key();
        with.CheckOneTemplateFromInput();
        const TemplateChange template1 = with.Template("--template1", args.template1);
        const TemplateChange template2 = with.Template("--template2", args.template2);
        const MemoChange memo = with.Memo();
        // All three changes still at keep means that no option was given. An empty template file
        // counts as given and passes this test.
        if (template1.keep && template2.keep && memo.keep) {
            throw Failure(kExitUsage, "nothing to update: give --template1, --template2 or --memo");
        }
        return UpdateRecord(with.Database(), key, template1, template2, memo);
    }
    if (chosen == remove) {
        RemoveTarget target;
        // The parser has ruled out a key beside --all, so the order matters only below: --user
        // with --finger has to be tested before --user alone, or one finger's removal would become
        // that of the whole user.
        if (args.all) {
            target.kind = RemoveTarget::Kind::kAll;
            target.yes = args.yes;
        } else if (with.Given("--serial")) {
            target.kind = RemoveTarget::Kind::kSerial;
            target.key = with.Key();
        } else if (with.Given("--user") && with.Given("--finger")) {
            target.kind = RemoveTarget::Kind::kUserFinger;
            target.key = with.Key();
        } else if (with.Given("--user")) {
            target.kind = RemoveTarget::Kind::kUser;
            // Fills the user directly, because Key would refuse a user without a finger.
            target.key.user = with.UserId();
        } else {
            throw Failure(kExitUsage,
                          "give --serial N, --user USER [--finger F], or --all to remove");
        }
        return RemoveRecords(with.Database(), target);
    }
    if (chosen == templates) {
        const OutputFormat format = with.Format();
        return ListTemplates(with.Database(), format);
    }
    if (chosen == watch) {
        WatchOptions options;
        options.format = with.Format();
        options.intervalMs =
            ParseInt32InRange(args.interval, "--interval", "a number of milliseconds",
                              kMinWatchIntervalMs, kMaxWatchIntervalMs);
        // No practical limit, just the largest value that fits, 2147483647. Running without end is
        // a different case: then the option is not given and the member keeps the value
        // WatchOptions starts with.
        const std::int32_t unlimited = std::numeric_limits<std::int32_t>::max();
        if (with.Given("--changes")) {
            options.changes =
                ParseInt32InRange(args.changes, "--changes", "an integer", 1, unlimited);
        }
        if (with.Given("--duration")) {
            options.durationSeconds =
                ParseInt32InRange(args.duration, "--duration", "a number of seconds", 1, unlimited);
        }
        return WatchRecords(with.Database(), options);
    }
    if (chosen == exportCommand) {
        return ExportRecords(with.Database(), args.file);
    }
    // import has no test of its own: whatever matched no branch above ends here. A new subcommand
    // therefore needs its branch before this line, or it would run as an import.
    return ImportRecords(with.Database(), args.file, args.skipBad, args.renumber);
}

}  // namespace ztdb
