// The connection strings of Microsoft's drivers, which no test here can connect with: the
// exact text each would get, and the README's copy of it.

#include "db/production.h"
#include "db/production_driver.h"

#include <fstream>
#include <gtest/gtest.h>
#include <set>
#include <sstream>
#include <string>

namespace hcs::test {
namespace {

// The README's example settings.
db::ProductionServer readme_server(const char* driver, db::Encryption encryption) {
    db::ProductionServer s;
    s.server = "sqlprod.example";
    s.port = 1433;
    s.user = "hcs_lector";
    s.password = "s3cr;et";
    s.catalog = "PRODUCCIONNORVELO";
    s.workstation_id = "ARCHIVO1";
    s.driver = driver;
    s.encryption = encryption;
    return s;
}

constexpr const char* kCommon = ";SERVER={sqlprod.example,1433};UID={hcs_lector};PWD={s3cr;et}"
                                ";DATABASE={PRODUCCIONNORVELO};WSID={ARCHIVO1};APP={actualiza_hcs}";

TEST(MicrosoftDrivers, EachDriverAndEncryptionGetsItsKeywords) {
    using E = db::Encryption;
    struct Case {
        const char* driver;
        E encryption;
        const char* tail;
    };
    const Case cases[] = {
        {"SQL Server", E::Off, ";Encrypt=no"},
        {"SQL Server", E::Request, ";Encrypt=no"},
        {"SQL Server", E::Require, ";Encrypt=yes;TrustServerCertificate=no"},
        {"SQL Server", E::RequireUnverified, ";Encrypt=yes;TrustServerCertificate=yes"},
        {"ODBC Driver 17 for SQL Server", E::Off, ";Encrypt=no"},
        {"ODBC Driver 17 for SQL Server", E::Request, ";Encrypt=no"},
        {"ODBC Driver 17 for SQL Server", E::Require, ";Encrypt=yes;TrustServerCertificate=no"},
        {"ODBC Driver 17 for SQL Server", E::RequireUnverified,
         ";Encrypt=yes;TrustServerCertificate=yes"},
        {"ODBC Driver 18 for SQL Server", E::Off, ";Encrypt=no"},
        {"ODBC Driver 18 for SQL Server", E::Request, ";Encrypt=no"},
        {"ODBC Driver 18 for SQL Server", E::Require, ";Encrypt=yes;TrustServerCertificate=no"},
        {"ODBC Driver 18 for SQL Server", E::RequireUnverified,
         ";Encrypt=yes;TrustServerCertificate=yes"},
        // Case of the name aside, and a driver the table does not know gets the newest one's.
        {"odbc driver 18 for sql server", E::Require, ";Encrypt=yes;TrustServerCertificate=no"},
        {"ODBC Driver 19 for SQL Server", E::Require, ";Encrypt=yes;TrustServerCertificate=no"},
    };
    std::set<std::string> covered;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.driver) + " encryption " +
                     std::to_string(static_cast<int>(c.encryption)));
        EXPECT_EQ(db::odbc_connection_string(readme_server(c.driver, c.encryption)),
                  std::string("DRIVER={") + c.driver + "}" + kCommon + c.tail);
        covered.insert(c.driver);
    }
    // Every driver of the program's table is among the cases.
    for (const db::MicrosoftDriver& d : db::kMicrosoftDrivers)
        EXPECT_TRUE(covered.count(d.name)) << d.name << " has no case here";
}

// "What is tested and what is not" gives the exact strings for the example settings.
TEST(MicrosoftDrivers, TheReadmeShowsTheStringsTheProgramSends) {
    std::ifstream in(HCS_README);
    ASSERT_TRUE(in) << HCS_README;
    std::stringstream text;
    text << in.rdbuf();
    std::set<std::string> lines;
    for (std::string line; std::getline(text, line);)
        lines.insert(line.substr(
            line.find_first_not_of(' ') == std::string::npos ? 0 : line.find_first_not_of(' ')));
    for (const auto& [driver, encryption] :
         {std::pair{"SQL Server", db::Encryption::Request},
          std::pair{"ODBC Driver 18 for SQL Server", db::Encryption::Require}}) {
        const std::string cs = db::odbc_connection_string(readme_server(driver, encryption));
        EXPECT_TRUE(lines.count(cs)) << "the README does not show, on a line of its own:\n" << cs;
    }
}

} // namespace
} // namespace hcs::test
