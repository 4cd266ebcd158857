// The environment that the companion's children get: the process's own, less every variable that
// may carry a database password (the URLs the companion and the backup read, PGPASSWORD). A child
// that connects gets its connection through a service file instead (pg/connection.h).
#pragma once

#include <string>
#include <vector>

namespace velkaro {

std::vector<std::string> toolEnvironment();

}  // namespace velkaro
