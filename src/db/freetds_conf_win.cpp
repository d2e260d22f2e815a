#include "freetds_conf.h"

namespace hcs::db {

QString freetds_home() {
    return qEnvironmentVariable("USERPROFILE");
}

// Nothing on Windows: the dump file is left to FreeTDS as it makes it.
void make_dump_file_private() {}

} // namespace hcs::db
