// Feeds arbitrary bytes to the age reader under a fixed identity and traps when the outcome
// depends on how the input was cut into pieces, or when more plaintext comes out than went in.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "age/keys.h"
#include "age/stream.h"

namespace {

using velkaro::Result;
using velkaro::age::Decryptor;
using velkaro::age::Identity;
using velkaro::age::Sink;

void check(bool ok) {
    if (!ok) __builtin_trap();
}

// The seeds in corpus/age_reader_fuzz are encrypted to this identity's recipient
// (age1 of 32 bytes of 0x42).
Identity fixedIdentity() {
    Identity identity;
    identity.secretKey.bytes.fill(0x42);
    return identity;
}

struct Outcome {
    bool ok = false;
    std::string error;
    std::string plain;
};

Outcome decryptInPieces(std::span<const unsigned char> input, std::size_t piece) {
    Outcome outcome;
    Decryptor decryptor({fixedIdentity()});
    const Sink sink = [&outcome](std::span<const unsigned char> data) -> Result<void> {
        outcome.plain.append(reinterpret_cast<const char*>(data.data()), data.size());
        return {};
    };
    Result<void> done;
    while (done && !input.empty()) {
        const std::size_t n = piece < input.size() ? piece : input.size();
        done = decryptor.update(input.first(n), sink);
        input = input.subspan(n);
    }
    if (done) done = decryptor.finish(sink);
    outcome.ok = done.has_value();
    if (!done) outcome.error = done.error().text;
    return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const unsigned char> input(data, size);
    const Outcome whole = decryptInPieces(input, size == 0 ? 1 : size);
    check(whole.plain.size() <= size);
    check(whole.ok || whole.error.starts_with("age: "));
    // The piece size comes from the input itself, so the fuzzer can steer it.
    const std::size_t piece = size == 0 ? 1 : 1 + (data[size / 2] * 257U + data[size - 1]) % 70000;
    const Outcome cut = decryptInPieces(input, piece);
    // Each chunk comes out once the next byte shows it is not the last, however the bytes arrive.
    check(cut.ok == whole.ok && cut.error == whole.error && cut.plain == whole.plain);
    return 0;
}
