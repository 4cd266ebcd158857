/*
 * Holds the text building blocks that the renderings share. Numbers and JSON are formatted by
 * small stateless functions, while TextSink gathers pieces and passes them on in large chunks.
 * Prometheus text is appended to a caller's string, a gauge's header before its samples, and the
 * instance label can be worked into the finished text afterwards.
 */
#include "render/text.h"

#include <array>
#include <cmath>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "sys/text.h"

namespace velkaro {
namespace {

using Json = nlohmann::ordered_json;

}  // namespace

std::string compactJson(const nlohmann::ordered_json& j) {
    // An indent of -1 keeps the output on one line; the replace handler is needed because dump's
    // default throws on invalid UTF-8.
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string oneLine(std::string_view text) {
    return foldLines(text, " / ");
}

void appendGauge(std::string& out, std::string_view name, std::string_view help) {
    out += "# HELP ";
    out.append(name).append(" ").append(help).append("\n# TYPE ").append(name).append(" gauge\n");
}

void appendSample(std::string& out, std::string_view name, std::string_view value) {
    out.append(name).append(" ").append(value).append("\n");
}

std::string labelValue(std::string_view value) {
    std::string out;
    for (const char c : value) {
        // Only the backslash is added here; the character itself follows below. A line feed
        // instead becomes two characters and skips that step.
        if (c == '\\' || c == '"') out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out;
}

// Goes line by line: `x{a="b"} 1` gains `,backup_instance="n"` before its brace, `x{} 1` gains the
// label without a comma, and `x 1` gains a new pair of braces.
std::string withInstanceLabel(std::string_view text, std::string_view instance) {
    if (instance.empty()) return std::string(text);
    const std::string label = std::string(kInstanceLabel) + "=\"" + labelValue(instance) + "\"";
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (line.empty() || line.starts_with('#')) {
            out.append(line);
        } else if (const std::size_t close = line.find('}');
                   close != std::string_view::npos && close < line.find(' ')) {
            // Our own labels' values hold no '}' and no space, so the first '}' closes them.
            out.append(line.substr(0, close)).append(line[close - 1] == '{' ? "" : ",").append(label);
            out.append(line.substr(close));
        } else {
            const std::size_t name = line.find(' ');
            out.append(line.substr(0, name)).append("{").append(label).append("}");
            if (name != std::string_view::npos) out.append(line.substr(name));
        }
        // Put back only where the input had one, so a last line without a line end stays that way.
        if (end != std::string_view::npos) out += '\n';
    }
    return out;
}

void TextSink::add(std::string_view piece) {
    text += piece;
    // Tested after the append, so a piece is never split and a chunk may exceed 64 KiB. With no
    // drain set, everything stays in `text`.
    if (text.size() >= 65536 && drain) {
        drain(text);
        text.clear();
    }
}

// Must follow the last add, or a remainder below the threshold never reaches the drain.
void TextSink::finish() {
    if (drain && !text.empty()) drain(text);
    if (drain) text.clear();
}

std::string formatBytes(std::int64_t bytes) {
    constexpr std::array<const char*, 4> kUnits = {"KiB", "MiB", "GiB", "TiB"};
    if (bytes < 1024) return std::to_string(bytes) + " B";
    double value = static_cast<double>(bytes) / 1024;
    std::size_t unit = 0;
    // Stops at the last unit, so larger sizes keep growing in TiB; 1536 bytes never enter the loop
    // and give "1.5 KiB".
    while (value >= 1024 && unit + 1 < kUnits.size()) {
        value /= 1024;
        ++unit;
    }
    std::array<char, 32> text{};
    (void)std::snprintf(text.data(), text.size(), "%.1f %s", value, kUnits[unit]);
    return text.data();
}

std::string fixed(double value, int decimals) {
    char text[64];
    (void)std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

double millis(double seconds) {
    // 1.23456 becomes 1234.56, rounds to 1235 and yields 1.235.
    return std::round(seconds * 1000) / 1000;
}

std::string dumped(const nlohmann::ordered_json& j) {
    return compactJson(j) + "\n";
}

}  // namespace velkaro
