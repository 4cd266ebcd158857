// The run's clean-up list: actions registered as resources are taken, run latest first on
// every way out. An action may own what it releases (a descriptor, say). Their own failures
// are theirs to ignore; nothing here reports one.
#pragma once

#include <functional>
#include <utility>
#include <vector>

namespace velkaro {

struct Cleanups {
    std::vector<std::move_only_function<void()>> actions;

    Cleanups() = default;
    Cleanups(const Cleanups&) = delete;
    Cleanups& operator=(const Cleanups&) = delete;
    ~Cleanups() { runAll(); }

    void push(std::move_only_function<void()> action) { actions.push_back(std::move(action)); }

    void runAll() {
        while (!actions.empty()) {
            std::move_only_function<void()> action = std::move(actions.back());
            actions.pop_back();
            action();
        }
    }
};

}  // namespace velkaro
