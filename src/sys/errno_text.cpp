#include "sys/errno_text.h"

#include <cstring>

namespace velkaro {

std::string errnoText(int err) {
    // The C library's own description (thread-safe, unlike strerror), in the lower case in
    // which the platform shows it inside messages.
    const char* described = err == 0 ? nullptr : ::strerrordesc_np(err);
    if (described == nullptr) return "errno " + std::to_string(err);
    std::string text = described;
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

Error pathError(std::string_view op, std::string_view path, int err) {
    std::string text;
    text.reserve(op.size() + path.size() + 40);
    text.append(op).append(" ").append(path).append(": ").append(errnoText(err));
    return Error{std::move(text), nullptr, err};
}

Error renameError(std::string_view from, std::string_view to, int err) {
    std::string text = "rename ";
    text.append(from).append(" ").append(to).append(": ").append(errnoText(err));
    return Error{std::move(text), nullptr, err};
}

Error syscallError(std::string_view call, int err) {
    return Error{std::string(call) + ": " + errnoText(err), nullptr, err};
}

}  // namespace velkaro
