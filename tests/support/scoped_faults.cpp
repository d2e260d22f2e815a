#include "scoped_faults.h"

#include "test_env.h"

#include <exception>
#include <iostream>
#include <sstream>
#include <stdexcept>

namespace hcs::test {

namespace {

// Destructors call this, so an error must stop here: an exception leaving a destructor during a
// test's own unwinding would end the process.
void undo(const char* what, const auto& action) noexcept {
    try {
        action();
    } catch (const std::exception& e) {
        std::cerr << "could not undo " << what << ": " << e.what() << '\n';
    }
}

} // namespace

// The name is built from both arguments, for example Norvelo.hcs_test_reject_INSERT_logs, so two
// live objects for the same event and table would clash.
RejectTrigger::RejectTrigger(StockAdmin& admin, const std::string& event, const std::string& table)
    : admin_(admin), name_("Norvelo.hcs_test_reject_" + event + "_" + table) {
    admin_.exec("CREATE TRIGGER " + name_ + " BEFORE " + event + " ON Norvelo." + table +
                " FOR EACH ROW SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'rechazado'");
}

RejectTrigger::~RejectTrigger() {
    undo("a reject trigger", [&] { admin_.exec("DROP TRIGGER IF EXISTS " + name_); });
}

RevokedGrant::RevokedGrant(StockAdmin& admin, const std::string& privileges) : admin_(admin) {
    const std::string user = env("HCS_STOCK_USER").value_or("");
    try {
        std::stringstream list(privileges);
        for (std::string privilege; std::getline(list, privilege, ',');) {
            // "INSERT, UPDATE" splits into "INSERT" and " UPDATE"; the blanks are cut because the
            // name is compared with the server's list of privileges.
            privilege.erase(0, privilege.find_first_not_of(' '));
            privilege.erase(privilege.find_last_not_of(' ') + 1);
            // The server treats one user at two hosts as two accounts. Both must hold the
            // privilege, as revoke() throws for one that does not.
            for (const char* host : {"127.0.0.1", "localhost"})
                for (std::string& grant :
                     admin_.revoke(privilege, sql_literal(user) + "@" + sql_literal(host)))
                    grants_.push_back(std::move(grant)); // granted back from here on
        }
    } catch (...) {
        // The destructor will not run after a throw here, so whatever was already collected is
        // granted back now.
        grant_back();
        throw;
    }
}

void RevokedGrant::grant_back() noexcept {
    // Each statement has its own undo(), so one that fails does not keep the rest from running.
    for (const std::string& grant : grants_)
        undo("a revoked grant", [&] { admin_.exec(grant); });
    grants_.clear();
}

RevokedGrant::~RevokedGrant() {
    grant_back();
}

RenamedStockTable::RenamedStockTable(StockAdmin& admin, const std::string& table,
                                     const std::string& other)
    : admin_(admin), table_(table), other_(other) {
    admin_.exec("RENAME TABLE Norvelo." + table_ + " TO Norvelo." + other_);
}

RenamedStockTable::~RenamedStockTable() {
    undo("a renamed stock table",
         [&] { admin_.exec("RENAME TABLE Norvelo." + other_ + " TO Norvelo." + table_); });
}

ScopedColumnType::ScopedColumnType(StockAdmin& admin, const std::string& table,
                                   const std::string& column, const std::string& type)
    : admin_(admin), table_(table), column_(column) {
    const auto rows = admin_.query(
        "SELECT COLUMN_TYPE, IS_NULLABLE FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = "
        "'Norvelo' AND TABLE_NAME = " +
        sql_literal(table) + " AND COLUMN_NAME = " + sql_literal(column));
    if (rows.empty() || !rows[0][0] || !rows[0][1])
        throw std::runtime_error("no column Norvelo." + table + "." + column);
    // MODIFY takes a full column definition, so the nullability is kept with the type, for example
    // "varchar(32) NULL".
    old_type_ = *rows[0][0] + (*rows[0][1] == "YES" ? " NULL" : " NOT NULL");
    admin_.exec("ALTER TABLE Norvelo." + table_ + " MODIFY " + column_ + " " + type);
}

ScopedColumnType::~ScopedColumnType() {
    undo("a changed column type", [&] {
        // Rows written under the changed type might not fit the old one and make the ALTER fail,
        // so they go first.
        admin_.exec("DELETE FROM Norvelo." + table_);
        admin_.exec("ALTER TABLE Norvelo." + table_ + " MODIFY " + column_ + " " + old_type_);
    });
}

RenamedPeerTable::RenamedPeerTable(const std::string& table, const std::string& other)
    : table_(table), other_(other) {
    peer_control("sql ALTER TABLE " + table_ + " RENAME TO " + other_);
}

RenamedPeerTable::~RenamedPeerTable() {
    undo("a renamed production table",
         [&] { peer_control("sql ALTER TABLE " + other_ + " RENAME TO " + table_); });
}

std::vector<std::string> program_accounts() {
    const std::string user = env("HCS_STOCK_USER").value_or("");
    return {sql_literal(user) + "@" + sql_literal("127.0.0.1"),
            sql_literal(user) + "@" + sql_literal("localhost")};
}

ScopedStatements::ScopedStatements(StockAdmin& admin, const std::vector<std::string>& make,
                                   std::vector<std::string> undo)
    : admin_(admin), undo_(std::move(undo)) {
    for (const std::string& statement : make)
        admin_.exec(statement);
}

// Runs the statements in the order given, not reversed, and uses each one's text as its label on
// stderr.
ScopedStatements::~ScopedStatements() {
    for (const std::string& statement : undo_)
        undo(statement.c_str(), [&] { admin_.exec(statement); });
}

} // namespace hcs::test
