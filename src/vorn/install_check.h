// What -check looks for once connected: that the pass's tables and columns
// exist and that the account may read them and link rows. The server
// itself judges each, by preparing (never running) a statement that needs
// just that one thing, so every way a grant can reach the account (global,
// database, table, column, a role, a wildcard database name) counts as it
// will count in the pass.
#pragma once

#include <string>
#include <vector>

#include "conn/db.h"

namespace tavrick::vorn {

// One text per missing thing (a table, a column, a grant on a table or a
// column, or a check the server could not answer), each naming it and
// ending with the server's own error; empty when the pass has all it
// needs.
std::vector<std::string> MissingForThePass(conn::Db& db);

}  // namespace tavrick::vorn
