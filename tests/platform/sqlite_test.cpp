/*
 * Exercises the SQLite wrapper on a fresh database file in a temporary folder. Each test opens a
 * Connection through open_in, which also creates the four-column table t; it then prepares
 * statements, steps them, and reads rows or checks errors. The tests cover typed column reads on a
 * Row, rollback of a Transaction that was not committed, the codes and messages that failures
 * carry, and a second connection that waits for another's write lock.
 */
#include "platform/sqlite.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <future>
#include <thread>

#include "support/support.hpp"

namespace tamrel::sqlite {
namespace {

using tamrel::testing::TempDir;

// EXPECT is used instead of ASSERT because gtest's ASSERT macros only work in functions that
// return void.
Connection open_in(const TempDir& dir) {
    auto connection = Connection::open(dir / "test.sqlite");
    EXPECT_TRUE(connection) << connection.error().message;
    auto made = connection->execute("CREATE TABLE t (n INTEGER, r REAL, s TEXT, b BLOB)");
    EXPECT_TRUE(made) << made.error().message;
    return std::move(*connection);
}

// count(*) answers exactly one row, so single always has a row to read.
std::int64_t count_rows(Connection& connection) {
    auto statement = connection.prepare("SELECT count(*) FROM t");
    return *statement->single([](Row& row) { return row.integer(0); });
}

TEST(Sqlite, ReadsCheckTheStorageClass) {
    TempDir dir;
    auto connection = open_in(dir);
    ASSERT_TRUE(connection.execute("INSERT INTO t VALUES (7, 2.5, 'text', x'00ff')"));
    auto statement = connection.prepare("SELECT n, r, s, b, NULL FROM t");
    ASSERT_TRUE(statement);
    // step yields true when a row is ready to be read.
    ASSERT_TRUE(*statement->step());

    // The right class reads; NULL reads as absent only where absence is allowed.
    {
        Row row = statement->row();
        EXPECT_EQ(row.integer(0), 7);
        EXPECT_EQ(row.real(1), 2.5);
        EXPECT_EQ(row.text(2), "text");
        // The NULL literal in column 4 reads as nullopt through optional_text.
        EXPECT_EQ(row.optional_text(4), std::nullopt);
        EXPECT_FALSE(row.error());
    }
    struct Case {
        const char* name;
        std::function<void(Row&)> read;
        const char* message;
    };
    // Each message names the column index, its name in parentheses, the storage class found and
    // the one expected; the NULL literal's column is named NULL, and an index past the end has its
    // own wording.
    const Case cases[] = {
        {"text as integer", [](Row& row) { row.integer(2); }, "column 2 (s) holds TEXT where INTEGER was expected"},
        {"integer as text", [](Row& row) { row.text(0); }, "column 0 (n) holds INTEGER where TEXT was expected"},
        {"integer as real", [](Row& row) { row.real(0); }, "column 0 (n) holds INTEGER where REAL was expected"},
        {"blob as text", [](Row& row) { row.optional_text(3); }, "column 3 (b) holds BLOB where TEXT was expected"},
        {"null where required", [](Row& row) { row.integer(4); }, "column 4 (NULL) holds NULL where INTEGER was expected"},
        {"no such column", [](Row& row) { row.integer(9); }, "the statement has no column 9"},
    };
    for (const auto& c : cases) {
        // A fresh Row for each case, so each one starts with no error recorded.
        Row row = statement->row();
        c.read(row);
        ASSERT_TRUE(row.error()) << c.name;
        EXPECT_EQ(row.error()->message, c.message) << c.name;
        // These failures come from the wrapper's own type checks, so they carry kNotSqlite instead
        // of a SQLite result code.
        EXPECT_EQ(row.error()->code, kNotSqlite) << c.name;
        // The first failure is kept; later reads do not replace it.
        row.text(2);
        EXPECT_EQ(row.error()->message, c.message) << c.name;
    }
}

TEST(Sqlite, TransactionRollsBackUnlessCommitted) {
    TempDir dir;
    auto connection = open_in(dir);
    {
        // The transaction is dropped at the closing brace without a commit, so the insert of 1 is
        // rolled back.
        auto transaction = Transaction::begin(connection);
        ASSERT_TRUE(transaction);
        ASSERT_TRUE(connection.execute("INSERT INTO t (n) VALUES (1)"));
    }
    EXPECT_EQ(count_rows(connection), 0);

    // Rollback also happens when an exception unwinds through the transaction.
    EXPECT_THROW(
        {
            auto transaction = Transaction::begin(connection);
            ASSERT_TRUE(connection.execute("INSERT INTO t (n) VALUES (2)"));
            throw std::runtime_error("unwinding");
        },
        std::runtime_error);
    EXPECT_EQ(count_rows(connection), 0);
    // sqlite3_get_autocommit is nonzero only when no transaction is open on the connection.
    EXPECT_TRUE(sqlite3_get_autocommit(connection.handle())) << "no transaction is left open";

    {
        auto transaction = Transaction::begin(connection);
        ASSERT_TRUE(connection.execute("INSERT INTO t (n) VALUES (3)"));
        ASSERT_TRUE(transaction->commit());
    }
    EXPECT_EQ(count_rows(connection), 1);
}

TEST(Sqlite, FailuresCarryTheResultCodeAndMessage) {
    TempDir dir;
    auto connection = open_in(dir);
    auto missing = connection.prepare("SELECT * FROM nowhere");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().primary_code(), SQLITE_ERROR);
    EXPECT_EQ(missing.error().message, "no such table: nowhere");

    // execute runs several statements separated by semicolons.
    ASSERT_TRUE(connection.execute("CREATE UNIQUE INDEX one_n ON t (n); INSERT INTO t (n) VALUES (1)"));
    auto duplicate = connection.prepare("INSERT INTO t (n) VALUES (?1)");
    ASSERT_TRUE(duplicate->bind(1, std::int64_t{1}));
    auto ran = duplicate->run();
    ASSERT_FALSE(ran);
    // Extended codes count with their primary code.
    EXPECT_EQ(ran.error().code, SQLITE_CONSTRAINT_UNIQUE);
    EXPECT_EQ(ran.error().primary_code(), SQLITE_CONSTRAINT);

    auto statement = connection.prepare("SELECT n FROM t WHERE n = 42");
    auto none = statement->single([](Row& row) { return row.integer(0); });
    ASSERT_FALSE(none);
    // single fails with this message when the query answers no row at all.
    EXPECT_EQ(none.error().message, "the statement answered no row");
}

// Two processes (two Tamrel windows) share one index: a write that meets another connection's
// open write transaction waits for it instead of failing at once.
TEST(Sqlite, WriteWaitsForAnotherConnectionsTransaction) {
    TempDir dir;
    auto first = open_in(dir);
    // The WAL journal mode is stored in the database file, so the second connection, opened
    // afterwards, uses it as well.
    ASSERT_TRUE(first.execute("PRAGMA journal_mode = WAL"));
    auto second = Connection::open(dir / "test.sqlite");
    ASSERT_TRUE(second);
    // BEGIN IMMEDIATE takes the write lock at once, so the second connection's insert meets it.
    ASSERT_TRUE(first.execute("BEGIN IMMEDIATE; INSERT INTO t (n) VALUES (1)"));

    std::promise<void> waiting;
    // Joined on every way out, a failed assertion included: the writer then gives up after the
    // busy timeout.
    std::jthread writer([&] {
        // This only shows that the thread has started, not that it has reached execute; the sleep
        // below covers that gap.
        waiting.set_value();
        auto written = second->execute("INSERT INTO t (n) VALUES (2)");
        EXPECT_TRUE(written) << written.error().message;
    });
    waiting.get_future().wait();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let the writer meet the lock
    // The commit releases the lock, and the waiting insert then goes through.
    ASSERT_TRUE(first.execute("COMMIT"));
    writer.join();
    // Both rows are present: the waiting write was not lost.
    EXPECT_EQ(count_rows(first), 2);
}

}  // namespace
}  // namespace tamrel::sqlite
