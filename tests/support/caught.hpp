// The exception a callable throws, for tests that build error chains as the program does.
#pragma once

#include <exception>
#include <utility>

namespace kestovarn::test {

// What `fn` threw; none when it returned.
template <class F>
std::exception_ptr caught(F&& fn) {
    try {
        std::forward<F>(fn)();
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

}  // namespace kestovarn::test
