#pragma once

// Faults and changes made real on the servers for as long as an object lives: a trigger that
// refuses a statement, a privilege taken from the program's account, a table under another
// name, a column of another type. Each destructor undoes its change, also when the test fails
// or throws, so that a failed test leaves nothing behind for the tests after it. A destructor
// that cannot undo its change says so on stderr (it cannot throw).

#include "admin.h"

#include <string>
#include <vector>

namespace hcs::test {

// The stock server refuses every `event` ("INSERT" or "UPDATE") on Norvelo.`table` with
// SQLSTATE 45000 and the message "rechazado", through a BEFORE trigger made as root.
class RejectTrigger {
public:
    RejectTrigger(StockAdmin& admin, const std::string& event, const std::string& table);
    ~RejectTrigger();
    RejectTrigger(const RejectTrigger&) = delete;
    RejectTrigger& operator=(const RejectTrigger&) = delete;

private:
    StockAdmin& admin_;
    std::string name_;
};

// The program's account (HCS_STOCK_USER at 127.0.0.1 and at localhost) loses `privileges`
// (e.g. "SELECT" or "INSERT, UPDATE") on every table of Norvelo it holds them on; they are
// granted back afterwards. A connection opened while the object lives has no such privilege.
class RevokedGrant {
public:
    RevokedGrant(StockAdmin& admin, const std::string& privileges);
    ~RevokedGrant();
    RevokedGrant(const RevokedGrant&) = delete;
    RevokedGrant& operator=(const RevokedGrant&) = delete;

private:
    void grant_back() noexcept;

    StockAdmin& admin_;
    std::vector<std::string> grants_; // the statements that give the privileges back
};

// The stock table Norvelo.`table` goes by the name Norvelo.`other`.
class RenamedStockTable {
public:
    RenamedStockTable(StockAdmin& admin, const std::string& table, const std::string& other);
    ~RenamedStockTable();
    RenamedStockTable(const RenamedStockTable&) = delete;
    RenamedStockTable& operator=(const RenamedStockTable&) = delete;

private:
    StockAdmin& admin_;
    std::string table_;
    std::string other_;
};

// Column Norvelo.`table`.`column` has the type `type` (e.g. "VARCHAR(32) NULL"). The
// destructor empties the table, which the tests empty before each case anyway, and gives the
// column back the type it had.
class ScopedColumnType {
public:
    ScopedColumnType(StockAdmin& admin, const std::string& table, const std::string& column,
                     const std::string& type);
    ~ScopedColumnType();
    ScopedColumnType(const ScopedColumnType&) = delete;
    ScopedColumnType& operator=(const ScopedColumnType&) = delete;

private:
    StockAdmin& admin_;
    std::string table_;
    std::string column_;
    std::string old_type_;
};

// The production stand-in's table `table` goes by the name `other`, so that every statement
// that names it fails on the server.
class RenamedPeerTable {
public:
    RenamedPeerTable(const std::string& table, const std::string& other);
    ~RenamedPeerTable();
    RenamedPeerTable(const RenamedPeerTable&) = delete;
    RenamedPeerTable& operator=(const RenamedPeerTable&) = delete;

private:
    std::string table_;
    std::string other_;
};

// The program's stock account at both hosts it connects from, as account names for a statement
// ('user'@'127.0.0.1', 'user'@'localhost').
std::vector<std::string> program_accounts();

// Statements `make` run as root for as long as the object lives, and `undo` run afterwards, also
// when the test fails or throws (a statement of `undo` that fails is said on stderr).
class ScopedStatements {
public:
    ScopedStatements(StockAdmin& admin, const std::vector<std::string>& make,
                     std::vector<std::string> undo);
    ~ScopedStatements();
    ScopedStatements(const ScopedStatements&) = delete;
    ScopedStatements& operator=(const ScopedStatements&) = delete;

private:
    StockAdmin& admin_;
    std::vector<std::string> undo_;
};

} // namespace hcs::test
