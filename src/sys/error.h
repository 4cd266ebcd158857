// Errors are values. An Error carries one complete, human-readable text; when it wraps another
// error, that error's text stands verbatim inside the new text and stays reachable as `cause`.
// Every fallible operation returns Result<T>: the value, or exactly one Error. `kind` tells the
// few failures that callers must treat apart; wrapping keeps the cause's kind.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace velkaro {

enum class ErrorKind : std::uint8_t {
    other,
    noIdentity,  // no key at hand opens the encrypted data: not damage, the data may be sound
    damage,      // the bytes were read and proved wrong: size, digest, authentication, pg_restore --list
    usage,       // the command line or its settings are wrong (exit status 2), not the data or the store
};

struct Error {
    std::string text;
    std::shared_ptr<const Error> cause;
    int code = 0;  // the errno of the failed system call, for callers that must tell reasons apart
    ErrorKind kind = ErrorKind::other;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string text) {
    return std::unexpected(Error{std::move(text), nullptr});
}

inline std::unexpected<Error> fail(ErrorKind kind, std::string text) {
    return std::unexpected(Error{.text = std::move(text), .cause = nullptr, .code = 0, .kind = kind});
}

// "<prefix>: <cause>" or, with a detail, "<prefix>: <cause>: <detail>"; the cause stays reachable.
inline Error wrap(std::string_view prefix, Error cause) {
    std::string text = std::string(prefix) + ": " + cause.text;
    const ErrorKind kind = cause.kind;
    return Error{.text = std::move(text),
                 .cause = std::make_shared<const Error>(std::move(cause)),
                 .code = 0,
                 .kind = kind};
}

inline Error wrap(std::string_view prefix, Error cause, std::string_view detail) {
    Error e = wrap(prefix, std::move(cause));
    e.text += ": ";
    e.text += detail;
    return e;
}

}  // namespace velkaro

// Returns the error of a failed Result to the caller; otherwise yields its value, so a step
// reads `Fd fd = VELKARO_TRY(openFile(...));`. A statement expression, which GCC and clang
// both take under -Wpedantic when marked as an extension. Use it as a whole initializer or
// statement, never among other arguments or members of a braced list: returning from there
// skips the destructors of what was already built (a leak the sanitizers report).
#define VELKARO_TRY(expr)                                                                   \
    __extension__({                                                                         \
        auto velkaroTryResult = (expr);                                                     \
        if (!velkaroTryResult) return std::unexpected(std::move(velkaroTryResult).error()); \
        *std::move(velkaroTryResult);                                                       \
    })
