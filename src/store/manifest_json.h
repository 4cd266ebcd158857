// Reading a manifest back from its JSON text, as retention needs it.
// Hand-written: the JSON libraries at hand refuse lone surrogates or huge numbers, or take \f as space.
//
// A text decodes when it is exactly one JSON value (RFC 8259) with only space, tab, LF and CR
// around and between tokens, and that value is null (every field empty) or an object whose
// members created_at, archive and sha256 hold a string or null, and whose member bytes holds an
// integer within int64 written without fraction or exponent, or null. Member names match those
// keys ignoring ASCII letter case, after unescaping; the last occurrence of a key counts, and
// null or absence leaves its field empty. Other members are ignored whatever valid JSON they
// hold, nested to any depth (the reader keeps its nesting on the heap, not the call stack).
// Decoded strings are UTF-8: lone surrogate escapes and malformed bytes read as U+FFFD.
// roles_sha256 and roles_bytes, which a run with its roles file adds, are read as sha256 and
// bytes are, but never decide whether the text decodes: a value of another kind reads as one
// that no file matches ("-", -1).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "store/manifest.h"

namespace velkaro {

// The record, or nullopt when the text does not decode.
std::optional<manifest> decodeManifest(std::string_view json);

// The same into `out`, reusing the storage of its strings; false when the text does not decode
// (`out` then holds no meaningful record).
bool decodeManifestInto(std::string_view json, manifest& out);

// A decoded record whose strings are views: into `json` itself when the text is laid out
// exactly as encodeManifest writes it with plain values (what every run writes, so a large
// directory is read without a copy), otherwise into `spare`, which the general reading fills.
struct ManifestView {
    std::string_view createdAt;
    std::string_view archive;
    std::int64_t bytes = 0;
    std::string_view sha256;
};

// The same decision as decodeManifestInto; `out` is valid while `json` and `spare` are.
bool decodeManifestView(std::string_view json, ManifestView& out, manifest& spare);

}  // namespace velkaro
