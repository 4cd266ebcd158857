#include "restore/check_sql.h"

#include <optional>

#include "sys/fs.h"
#include "sys/text.h"

// Written by hand: no library here splits SQL. It follows the server's own lexical rules for
// what can hide a ";": comments, strings, quoted identifiers and dollar quotes.

namespace velkaro {
namespace {

// A character that may continue an identifier or keyword (bytes of multi-byte UTF-8 included).
bool isIdentChar(char c) {
    const auto u = static_cast<unsigned char>(c);
    return isAsciiLetter(u) || isAsciiDigit(u) || c == '_' || c == '$' || u >= 0x80;
}

// The tag of a dollar quote ("$$" or "$tag$") starting at text[i], or none.
std::optional<std::string_view> dollarTag(std::string_view text, std::size_t i) {
    if (i > 0 && isIdentChar(text[i - 1])) return std::nullopt;  // "a$b$" is one identifier
    std::size_t j = i + 1;
    while (j < text.size() && text[j] != '$' && isIdentChar(text[j]))
        ++j;
    if (j >= text.size() || text[j] != '$') return std::nullopt;
    if (j > i + 1 && isAsciiDigit(static_cast<unsigned char>(text[i + 1]))) return std::nullopt;  // $1
    return text.substr(i, j - i + 1);
}

// The end of a quoted run opened by `quote` at text[i]: a doubled quote stays inside, and with
// `backslashes` (E'' strings) a backslash escapes the next byte. text.size() when unterminated.
std::size_t quotedEnd(std::string_view text, std::size_t i, char quote, bool backslashes) {
    for (std::size_t j = i + 1; j < text.size(); ++j) {
        if (backslashes && text[j] == '\\') {
            ++j;
        } else if (text[j] == quote) {
            if (j + 1 < text.size() && text[j + 1] == quote) {
                ++j;
                continue;
            }
            return j + 1;
        }
    }
    return text.size();
}

// The end of a block comment opened at text[i]; they nest. None when unterminated.
std::optional<std::size_t> blockCommentEnd(std::string_view text, std::size_t i) {
    int depth = 0;
    while (i + 1 < text.size()) {
        if (text[i] == '/' && text[i + 1] == '*') {
            ++depth;
            i += 2;
        } else if (text[i] == '*' && text[i + 1] == '/') {
            i += 2;
            if (--depth == 0) return i;
        } else {
            ++i;
        }
    }
    return std::nullopt;
}

// An E'' string starts at text[i]: "E'" or "e'" where the E begins a token.
bool isEscapeString(std::string_view text, std::size_t i) {
    return (text[i] == 'E' || text[i] == 'e') && i + 1 < text.size() && text[i + 1] == '\'' &&
           (i == 0 || !isIdentChar(text[i - 1]));
}

}  // namespace

Result<std::vector<std::string>> splitStatements(std::string_view text) {
    std::vector<std::string> statements;
    std::string current;      // the statement so far, comments left out
    bool hasContent = false;  // anything but space and comments since the last ";"
    std::size_t i = 0;
    const auto number = [&] { return std::to_string(statements.size() + 1); };
    while (i < text.size()) {
        const char c = text[i];
        if (c == '-' && text.substr(i, 2) == "--") {
            i = std::min(text.find('\n', i), text.size());
            continue;
        }
        if (c == '/' && text.substr(i, 2) == "/*") {
            const std::optional<std::size_t> end = blockCommentEnd(text, i);
            if (!end) return fail("statement " + number() + " does not end with ';'");
            current += ' ';  // a comment separates tokens as a space does
            i = *end;
            continue;
        }
        std::size_t end = i + 1;
        if (isEscapeString(text, i)) {
            end = quotedEnd(text, i + 1, '\'', true);
        } else if (c == '\'' || c == '"') {
            end = quotedEnd(text, i, c, false);
        } else if (c == '$') {
            if (const auto tag = dollarTag(text, i)) {
                const std::size_t close = text.find(*tag, i + tag->size());
                end = close == std::string_view::npos ? text.size() : close + tag->size();
            }
        } else if (isIdentChar(c)) {
            // A whole word at once, so that a "$" or "e'" inside it is not taken for a quote.
            while (end < text.size() && isIdentChar(text[end]))
                ++end;
        } else if (c == ';') {
            if (!hasContent) return fail("statement " + number() + " is empty");
            statements.emplace_back(trimSpace(current));
            current.clear();
            hasContent = false;
            ++i;
            continue;
        }
        const std::string_view piece = text.substr(i, end - i);
        current += piece;
        if (!trimSpace(piece).empty()) hasContent = true;
        i = end;
    }
    if (hasContent) return fail("statement " + number() + " does not end with ';'");
    return statements;
}

Result<std::vector<std::string>> loadCheckSql(const std::string& path) {
    const std::string text = VELKARO_TRY(readWholeFile(path));
    auto statements = splitStatements(text);
    if (!statements) return fail(path + ": " + statements.error().text);
    return statements;
}

}  // namespace velkaro
