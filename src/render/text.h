// What every rendering shares: a sink that text is collected in and drained from, JSON on one
// line, a reason on one line, byte counts for people, and the pieces of the Prometheus text format
// that every textfile we write is made of. Nothing here prints.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace velkaro {

// Collects text; hands what has collected to `drain` whenever it passes 64 KiB and at `finish`,
// so that a listing of many archives is never held whole.
struct TextSink {
    std::string text;
    std::function<void(std::string_view)> drain;

    void add(std::string_view piece);
    void finish();
};

// JSON on one line (no line end). Invalid UTF-8 (a file name may hold any bytes) is written as
// U+FFFD instead of failing.
std::string compactJson(const nlohmann::ordered_json& j);

// One line whatever a reason holds: line breaks become " / ", other control characters spaces.
std::string oneLine(std::string_view text);

// A Prometheus gauge's "# HELP" and "# TYPE" lines, and one of its samples (`name` with its labels).
void appendGauge(std::string& out, std::string_view name, std::string_view help);
void appendSample(std::string& out, std::string_view name, std::string_view value);

// The label that names the instance (VELKARO_INSTANCE_NAME) on every series; not "instance",
// which Prometheus sets on every scraped series to the target it scraped.
constexpr std::string_view kInstanceLabel = "backup_instance";

// `value` as the text format quotes a label value: '\\', '"' and a line feed escaped.
std::string labelValue(std::string_view value);

// Prometheus text with kInstanceLabel="<instance>" added to every sample line (after the
// sample's own labels), the comments as they are; `text` unchanged when `instance` is empty.
// Every series of one textfile then tells its instance apart from another's on the same host.
std::string withInstanceLabel(std::string_view text, std::string_view instance);

// "512 B", "1.5 KiB", "3.2 MiB", "1.1 GiB".
std::string formatBytes(std::int64_t bytes);

// `value` with `decimals` digits after the point: "1.20".
std::string fixed(double value, int decimals);

// Seconds to the millisecond, for JSON: finer is noise.
double millis(double seconds);

// A result's JSON: compactJson and a line end.
std::string dumped(const nlohmann::ordered_json& j);

}  // namespace velkaro
