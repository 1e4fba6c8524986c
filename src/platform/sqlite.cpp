/*
 * Wraps SQLite's C API in owning handles and Outcome results. A Connection owns the database
 * handle, and a Statement owns a prepared statement and keeps the raw connection handle to word
 * its errors. Row reads typed columns and records the first mismatch, and a Transaction rolls back
 * when destroyed unless it was committed. Each connection gets a busy handler that retries a
 * locked database at short intervals, and WaitsEndWhen lets a thread supply a predicate that cuts
 * that waiting short.
 */
#include "platform/sqlite.hpp"

#include <sqlite3.h>

#include <chrono>
#include <climits>
#include <thread>

namespace tamrel::sqlite {

namespace {

// Names the storage classes in mismatch messages; SQLITE_FLOAT is worded REAL, as SQL spells it.
const char* storage_class_name(int storage_class) {
    switch (storage_class) {
        case SQLITE_INTEGER: return "INTEGER";
        case SQLITE_FLOAT: return "REAL";
        case SQLITE_TEXT: return "TEXT";
        case SQLITE_BLOB: return "BLOB";
        case SQLITE_NULL: return "NULL";
        default: return "unknown";
    }
}

Error error_of(sqlite3* db, int result) {
    // The connection's message belongs to its last failed call; fall back to the code's own text
    // when the connection has none (for example when it could not be allocated).
    const char* message = db ? sqlite3_errmsg(db) : nullptr;
    // sqlite3_errstr needs no connection, so even a null handle yields a message.
    return Error{result, message ? message : sqlite3_errstr(result)};
}

// How a connection waits for another one's write lock: it tries again every millisecond or two for
// up to the busy timeout. SQLite's own handler sleeps up to a tenth of a second between two tries,
// and so mostly misses the short pause that another window's long write leaves between two of its
// turns. A thread waits for one lock at a time, so the start of its wait is the thread's own.
thread_local const std::function<bool()>* keep_waiting_here = nullptr;

// Returning 0 makes SQLite give up with SQLITE_BUSY, and 1 makes it try again. tries counts the
// calls within the current wait from 0, so the start time is reset at each new wait.
int wait_for_lock(void*, int tries) {
    thread_local std::chrono::steady_clock::time_point waiting_since;
    const auto now = std::chrono::steady_clock::now();
    if (tries == 0) waiting_since = now;
    if (now - waiting_since >= std::chrono::milliseconds(kBusyTimeoutMs)) return 0;
    // A registered predicate that answers false ends the wait early, just like the timeout.
    if (keep_waiting_here && !(*keep_waiting_here)()) return 0;
    // The first ten tries sleep 1 ms and later ones 2 ms: about 10 ms for the first ten, then
    // roughly 500 tries a second.
    std::this_thread::sleep_for(std::chrono::milliseconds(tries < 10 ? 1 : 2));
    return 1;
}

}  // namespace

// Saves the thread's previous predicate and installs this one; the destructor restores the saved
// one, so these scopes nest. The function is not owned and must outlive the object.
WaitsEndWhen::WaitsEndWhen(const std::function<bool()>* keep_waiting) : previous_(keep_waiting_here) {
    keep_waiting_here = keep_waiting;
}

WaitsEndWhen::~WaitsEndWhen() { keep_waiting_here = previous_; }

// sqlite3_close_v2 defers the actual close until the statements still alive are finalized.
void Connection::Closer::operator()(sqlite3* db) const { sqlite3_close_v2(db); }

Outcome<Connection> Connection::open(const std::filesystem::path& path) {
    // With SQLITE_OPEN_NOMUTEX, SQLite does not serialize calls on the connection, so it must be
    // used by one thread at a time.
    return open_with(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
}

Outcome<Connection> Connection::open_existing(const std::filesystem::path& path) {
    // Without SQLITE_OPEN_CREATE, a missing file fails with SQLITE_CANTOPEN instead of being
    // created as an empty database.
    return open_with(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
}

Outcome<Connection> Connection::open_with(const std::filesystem::path& path, int flags) {
    sqlite3* db = nullptr;
    const int result = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    // sqlite3_open_v2 can return a handle even when it fails; error_of reads that handle's message
    // before the Connection closes it.
    Connection connection(db);  // closes the handle on every path, also when opening failed
    if (result != SQLITE_OK) return std::unexpected(error_of(db, result));
    // Extended codes give every later error its detail, e.g. SQLITE_BUSY_SNAPSHOT rather than
    // plain SQLITE_BUSY.
    sqlite3_extended_result_codes(db, 1);
    // Another Tamrel window may be writing the same index at this moment: wait for its short
    // transaction rather than failing the user's command with "database is locked".
    sqlite3_busy_handler(db, wait_for_lock, nullptr);
    return connection;
}

Outcome<void> Connection::execute(const std::string& sql) {
    char* message = nullptr;
    // sqlite3_exec runs each statement in the text in turn and stops at the first failure; the
    // statements before it stay applied.
    const int result = sqlite3_exec(db_.get(), sql.c_str(), nullptr, nullptr, &message);
    if (result == SQLITE_OK) return {};
    // SQLite allocates the message; it is released with sqlite3_free only after the Error has been
    // built from it.
    Error error{result, message ? message : sqlite3_errmsg(db_.get())};
    sqlite3_free(message);
    return std::unexpected(std::move(error));
}

Outcome<Statement> Connection::prepare(std::string_view sql) {
    // The length is passed as an int, so longer text is refused before the cast.
    if (sql.size() > static_cast<std::size_t>(INT_MAX)) return std::unexpected(Error{SQLITE_TOOBIG, "statement too long"});
    sqlite3_stmt* statement = nullptr;
    const int result = sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &statement, nullptr);
    // Wrapped before the result is checked, so that a statement left by a failed prepare is
    // finalized.
    Statement prepared(db_.get(), statement);
    if (result != SQLITE_OK) return std::unexpected(error_of(db_.get(), result));
    // Empty text, or text holding only comments or white space, prepares without error to a null
    // statement; it is refused here so callers get a statement they can run.
    if (!statement) return std::unexpected(Error{kNotSqlite, "the statement text holds no statement"});
    return prepared;
}

// The number of rows changed by the most recent INSERT, UPDATE or DELETE on this connection.
std::int64_t Connection::changes() const { return sqlite3_changes64(db_.get()); }

// Pairs the extended code of the connection's last call with its message.
Error Connection::last_error() const { return error_of(db_.get(), sqlite3_extended_errcode(db_.get())); }

void Statement::Finalizer::operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }

Outcome<void> Statement::bound(int result) {
    if (result == SQLITE_OK) return {};
    return std::unexpected(error_of(db_, result));
}

Outcome<void> Statement::bind(int index, std::int64_t value) {
    return bound(sqlite3_bind_int64(statement_.get(), index, value));
}

Outcome<void> Statement::bind(int index, double value) {
    return bound(sqlite3_bind_double(statement_.get(), index, value));
}

Outcome<void> Statement::bind(int index, std::string_view value) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so `value` need not outlive the binding.
    return bound(sqlite3_bind_text64(statement_.get(), index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Outcome<void> Statement::bind_null(int index) { return bound(sqlite3_bind_null(statement_.get(), index)); }

Outcome<void> Statement::bind(int index, const std::optional<std::int64_t>& value) {
    return value ? bind(index, *value) : bind_null(index);
}

Outcome<void> Statement::bind(int index, const std::optional<double>& value) {
    return value ? bind(index, *value) : bind_null(index);
}

Outcome<void> Statement::bind(int index, const std::optional<std::string>& value) {
    return value ? bind(index, std::string_view(*value)) : bind_null(index);
}

Outcome<bool> Statement::step() {
    const int result = sqlite3_step(statement_.get());
    if (result == SQLITE_ROW) return true;
    if (result == SQLITE_DONE) return false;
    return std::unexpected(error_of(db_, result));
}

// Steps until SQLITE_DONE, discarding any rows, and stops at the first error.
Outcome<void> Statement::run() {
    for (;;) {
        auto stepped = step();
        if (!stepped) return std::unexpected(std::move(stepped.error()));
        if (!*stepped) return {};
    }
}

// Lets the statement run again; sqlite3_reset keeps the current bindings.
void Statement::reset() { sqlite3_reset(statement_.get()); }

// Answers true only when the column holds exactly the expected class, with no coercion. false
// means either an allowed NULL, with no error recorded, or a failure stored in error_. Once error_
// is set, every later read fails, so the first fault is the one kept.
bool Row::check(int column, int storage_class, bool null_allowed) {
    if (error_) return false;
    if (column < 0 || column >= sqlite3_column_count(statement_)) {
        error_ = Error{kNotSqlite, "the statement has no column " + std::to_string(column)};
        return false;
    }
    const int found = sqlite3_column_type(statement_, column);
    if (found == storage_class) return true;
    if (found == SQLITE_NULL && null_allowed) return false;
    error_ = Error{kNotSqlite, std::string("column ") + std::to_string(column) + " (" +
                                   sqlite3_column_name(statement_, column) + ") holds " + storage_class_name(found) +
                                   " where " + storage_class_name(storage_class) + " was expected"};
    return false;
}

std::int64_t Row::integer(int column) {
    // A failed check yields 0; the fault is visible only through the Row's recorded error.
    return check(column, SQLITE_INTEGER, false) ? sqlite3_column_int64(statement_, column) : 0;
}

std::optional<std::int64_t> Row::optional_integer(int column) {
    if (!check(column, SQLITE_INTEGER, true)) return std::nullopt;
    return sqlite3_column_int64(statement_, column);
}

double Row::real(int column) { return check(column, SQLITE_FLOAT, false) ? sqlite3_column_double(statement_, column) : 0.0; }

std::optional<double> Row::optional_real(int column) {
    if (!check(column, SQLITE_FLOAT, true)) return std::nullopt;
    return sqlite3_column_double(statement_, column);
}

std::string Row::text(int column) {
    if (!check(column, SQLITE_TEXT, false)) return {};
    // sqlite3_column_text is called before sqlite3_column_bytes, so the byte count is that of the
    // UTF-8 text.
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
    return std::string(bytes, static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)));
}

std::string_view Row::text_view(int column) {
    if (!check(column, SQLITE_TEXT, false)) return {};
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
    // The view points into SQLite's buffer and holds only until the statement is stepped, reset or
    // finalized.
    return std::string_view(bytes, static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)));
}

std::optional<std::string> Row::optional_text(int column) {
    if (!check(column, SQLITE_TEXT, true)) return std::nullopt;
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
    return std::string(bytes, static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)));
}

// BEGIN DEFERRED takes no lock until the first read or write.
Outcome<Transaction> Transaction::begin(Connection& connection) { return begin_with(connection, "BEGIN DEFERRED"); }

Outcome<Transaction> Transaction::begin_immediate(Connection& connection) {
    // BEGIN IMMEDIATE takes the write lock at once, so any busy wait happens here and not in the
    // middle of the transaction.
    return begin_with(connection, "BEGIN IMMEDIATE");
}

Outcome<Transaction> Transaction::begin_with(Connection& connection, const char* sql) {
    auto begun = connection.execute(sql);
    if (!begun) return std::unexpected(std::move(begun.error()));
    return Transaction(connection);
}

Transaction::~Transaction() {
    // Rolls back only while a transaction is still open; SQLite can roll back by itself after some
    // errors, which turns autocommit back on. A failed ROLLBACK is ignored.
    if (connection_ && !sqlite3_get_autocommit(connection_->handle())) (void)connection_->execute("ROLLBACK");
}

Outcome<void> Transaction::commit() {
    auto committed = connection_->execute("COMMIT");
    if (!committed) return committed;  // still open: the destructor rolls it back
    // Dropping the connection keeps the destructor from touching it after the commit.
    connection_ = nullptr;
    return {};
}

}  // namespace tamrel::sqlite
