// The database URL split: takes the password out of a PostgreSQL connection URL so that it can
// travel in the environment of the dump program instead of on its command line.
// On success: the URL written back without any password (lower-case scheme, user name alone,
// "password" query parameters removed, query re-encoded in sorted canonical form) and the
// password, empty when the URL carries none. A non-empty "password" query parameter wins over
// the password in the user information.
// On failure (unreadable text, scheme other than postgres/postgresql, empty host, or no user
// information but a raw "@" in the path, the fragment or a query key, which is what a password
// with an unescaped "/", "#" or "?" turns into): the one error
// "DATABASE_URL must be a PostgreSQL URL with a host", which never quotes the input.
#pragma once

#include <string>
#include <string_view>

#include "sys/error.h"

namespace velkaro {

struct PgTarget {
    std::string connString;  // the URL without any password, in its canonical written form
    std::string password;    // possibly empty
    std::string shown;       // connString without the key's passphrase (sslpassword) too: what may be printed
};

Result<PgTarget> pgConnWithoutPassword(std::string_view text);

// The likely reason why pgConnWithoutPassword refuses `url` (already without white space around
// it), as a hint for every command that takes a URL: "it names a Unix socket or no host, ...:
// use TCP to 127.0.0.1 on the database host (...)", a password character to percent-encode, or
// a scheme that is not postgres:// or postgresql://. It never quotes the URL.
std::string urlRefusedBecause(std::string_view url);

// `text` (a message that may quote what an operator typed) with every password that it may hold
// replaced by "****": the one in a URL's user information ("://user:****@"), even one that
// needed escaping, and the value of each "password=" and "sslpassword=" keyword or query
// parameter. Errs on the side of hiding too much.
std::string hidePasswords(std::string_view text);

}  // namespace velkaro
