// Fuzzes the NFS mount-table matching. Input: mount table, a NUL byte, mount path (no NUL: the
// whole input is the table and the path is "/mnt/dados").
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "mount/nfs.h"
#include "sys/text.h"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

}  // namespace

// NOLINTNEXTLINE(readability-identifier-naming): the name libFuzzer looks for.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t nul = input.find('\0');
    const std::string_view table = input.substr(0, nul);
    const std::string path =
        nul == std::string_view::npos ? "/mnt/dados" : std::string(input.substr(nul + 1));

    const auto result = velkaro::matchNfsMount(table, path);
    if (result) {
        // A pass needs the path itself, a separator and an accepted type somewhere in the table.
        check(!path.empty());
        check(table.find(path) != std::string_view::npos);
        check(table.find(" - ") != std::string_view::npos);
        check(table.find("nfs") != std::string_view::npos);
    } else {
        check(result.error().text == "backup mount " + path + " is not mounted as NFS");
    }

    // Whatever came before, one well-formed NFS line for the path makes it pass, exactly when the
    // path is one field; a pass never turns into a failure by appending lines. A bare "-" is the
    // exception: after the root field it forms the first " - " and cuts the head short.
    const std::string extended =
        std::string(table) + "\n36 25 0:32 / " + path + " rw shared:7 - nfs4 srv:/ rw\n";
    const auto fields = velkaro::splitFields(path);
    const bool oneField = fields.size() == 1 && fields[0] == path && path != "-";
    check(velkaro::matchNfsMount(extended, path).has_value() == (oneField || result.has_value()));
    return 0;
}
