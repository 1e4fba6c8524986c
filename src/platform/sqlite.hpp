// A thin RAII layer over the SQLite C API: a connection, prepared statements whose column reads
// check the value's storage class (the C API would convert silently), and a transaction that rolls
// back unless it was committed. Failures carry SQLite's result code and its message, read at once
// from the connection (the caller holds whatever lock guards it); the caller words them.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

struct sqlite3;
struct sqlite3_stmt;

namespace tamrel::sqlite {

// How long a statement waits for another connection's write lock before it fails.
inline constexpr int kBusyTimeoutMs = 5000;

// SQLITE_BUSY: another connection held the lock for longer than the busy timeout.
inline constexpr int kBusy = 5;

// While one lives, the waits of this thread's connections for another connection's write lock
// end as soon as `keep_waiting` answers false (it is asked between two tries, every millisecond or
// two), instead of only at the busy timeout: a job that is cancelled while another window holds
// the index stops waiting at once.
class WaitsEndWhen {
public:
    explicit WaitsEndWhen(const std::function<bool()>* keep_waiting);
    ~WaitsEndWhen();
    WaitsEndWhen(const WaitsEndWhen&) = delete;
    WaitsEndWhen& operator=(const WaitsEndWhen&) = delete;

private:
    const std::function<bool()>* previous_;
};

// Failures that are not an SQLite result code: no row where one was required, a value of another
// storage class than the reader expects.
inline constexpr int kNotSqlite = -1;

struct Error {
    int code = kNotSqlite;  // the SQLite (extended) result code, or kNotSqlite
    std::string message;

    // The low 8 bits: every extended code counts with its primary code.
    int primary_code() const { return code == kNotSqlite ? code : (code & 0xff); }
};

template <typename T>
using Outcome = std::expected<T, Error>;

class Statement;

class Connection {
public:
    // Opens read-write, creating the file; URI names allowed; no per-connection mutex (the
    // owner serialises every call).
    static Outcome<Connection> open(const std::filesystem::path& path);
    // The same for a file that must exist already; never creates one.
    static Outcome<Connection> open_existing(const std::filesystem::path& path);

    Connection(Connection&&) noexcept = default;
    Connection& operator=(Connection&&) noexcept = default;

    // Runs statements separated by semicolons, ignoring any rows they answer.
    Outcome<void> execute(const std::string& sql);
    Outcome<Statement> prepare(std::string_view sql);
    // Rows changed by the last finished INSERT, UPDATE or DELETE.
    std::int64_t changes() const;

    Error last_error() const;
    sqlite3* handle() const { return db_.get(); }

private:
    struct Closer {
        void operator()(sqlite3* db) const;
    };
    explicit Connection(sqlite3* db) : db_(db) {}
    static Outcome<Connection> open_with(const std::filesystem::path& path, int flags);
    std::unique_ptr<sqlite3, Closer> db_;
};

// The values of the row a statement stands on. A failed read records the first failure and
// answers a placeholder; the caller asks `error()` before it trusts any value.
class Row {
public:
    std::int64_t integer(int column);
    std::optional<std::int64_t> optional_integer(int column);
    bool boolean(int column) { return integer(column) != 0; }
    double real(int column);
    std::optional<double> optional_real(int column);
    std::string text(int column);
    // The text without a copy; valid until the statement steps again or is reset.
    std::string_view text_view(int column);
    std::optional<std::string> optional_text(int column);

    const std::optional<Error>& error() const { return error_; }

private:
    friend class Statement;
    explicit Row(sqlite3_stmt* statement) : statement_(statement) {}
    // Whether the column holds a value of the storage class, or (when allowed) NULL.
    bool check(int column, int storage_class, bool null_allowed);

    sqlite3_stmt* statement_;
    std::optional<Error> error_;
};

class Statement {
public:
    Statement(Statement&&) noexcept = default;
    Statement& operator=(Statement&&) noexcept = default;

    // Parameters are numbered from 1, as ?1, ?2, ... in the text.
    Outcome<void> bind(int index, std::int64_t value);
    Outcome<void> bind(int index, double value);
    Outcome<void> bind(int index, std::string_view value);
    Outcome<void> bind_null(int index);
    Outcome<void> bind(int index, const std::optional<std::int64_t>& value);
    Outcome<void> bind(int index, const std::optional<double>& value);
    Outcome<void> bind(int index, const std::optional<std::string>& value);
    Outcome<void> bind(int index, const char* value) { return bind(index, std::string_view(value)); }
    Outcome<void> bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }

    // Advances to the next row: true when the statement stands on a row, false when it is done.
    Outcome<bool> step();
    // Steps until the statement is done (rows are skipped).
    Outcome<void> run();
    // The statement's one row, read by `read`; no row is a failure.
    template <typename Reader>
    auto single(Reader&& read) -> Outcome<decltype(read(std::declval<Row&>()))>;
    Row row() { return Row(statement_.get()); }
    // Makes the statement ready to run again; bound values stay.
    void reset();

private:
    friend class Connection;
    struct Finalizer {
        void operator()(sqlite3_stmt* statement) const;
    };
    Statement(sqlite3* db, sqlite3_stmt* statement) : db_(db), statement_(statement) {}
    Outcome<void> bound(int result);

    sqlite3* db_;
    std::unique_ptr<sqlite3_stmt, Finalizer> statement_;
};

template <typename Reader>
auto Statement::single(Reader&& read) -> Outcome<decltype(read(std::declval<Row&>()))> {
    auto stepped = step();
    if (!stepped) return std::unexpected(std::move(stepped.error()));
    if (!*stepped) return std::unexpected(Error{kNotSqlite, "the statement answered no row"});
    Row current = row();
    auto value = read(current);
    if (current.error()) return std::unexpected(*current.error());
    return value;
}

// A transaction that is rolled back when it goes out of scope without `commit`, also while an
// exception unwinds. A failed rollback is ignored: SQLite has then ended it already.
class Transaction {
public:
    // Deferred: takes no lock until its first statement; for reads only. A deferred transaction
    // that reads and then writes cannot wait for another connection's write (SQLite refuses it at
    // once with "database is locked"), so every transaction that may write begins as `immediate`:
    // it takes the write lock first, waiting up to the busy timeout for it.
    static Outcome<Transaction> begin(Connection& connection);
    static Outcome<Transaction> begin_immediate(Connection& connection);
    Transaction(Transaction&& other) noexcept : connection_(std::exchange(other.connection_, nullptr)) {}
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    Transaction& operator=(Transaction&&) = delete;
    ~Transaction();

    Outcome<void> commit();

private:
    explicit Transaction(Connection& connection) : connection_(&connection) {}
    static Outcome<Transaction> begin_with(Connection& connection, const char* sql);
    Connection* connection_;
};

}  // namespace tamrel::sqlite
