#include "ctl/check_sql.h"

#include <optional>

#include "sys/fs.h"
#include "sys/text.h"

// Written by hand: no library here splits SQL, and only ";", quotes and comments matter.

namespace velkaro {
namespace {

// The tag of a dollar quote ("$$" or "$tag$") starting at text[i], or none.
std::optional<std::string_view> dollarTag(std::string_view text, std::size_t i) {
    std::size_t j = i + 1;
    while (j < text.size() && (isAsciiLetter(static_cast<unsigned char>(text[j])) ||
                               isAsciiDigit(static_cast<unsigned char>(text[j])) || text[j] == '_'))
        ++j;
    if (j >= text.size() || text[j] != '$') return std::nullopt;
    if (j > i + 1 && isAsciiDigit(static_cast<unsigned char>(text[i + 1]))) return std::nullopt;  // $1
    return text.substr(i, j - i + 1);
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
        std::size_t end = i + 1;
        if (c == '\'' || c == '"') {
            // A doubled quote inside stays inside; E'' strings' backslashes are left to the server.
            end = i + 1;
            for (;;) {
                end = text.find(c, end);
                if (end == std::string_view::npos) {
                    end = text.size();
                    break;
                }
                ++end;
                if (end < text.size() && text[end] == c) {
                    ++end;
                    continue;
                }
                break;
            }
        } else if (c == '$') {
            if (const auto tag = dollarTag(text, i)) {
                const std::size_t close = text.find(*tag, i + tag->size());
                end = close == std::string_view::npos ? text.size() : close + tag->size();
            }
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
