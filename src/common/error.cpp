#include "common/error.hpp"

#include <cstring>
#include <fmt/format.h>

#include "common/io_error.hpp"

namespace kestovarn::common {

namespace {

class OsError : public Error {
public:
    explicit OsError(int code) : Error(os_error_text(code)), code_(code) {}
    int code() const noexcept { return code_; }

private:
    int code_;
};

void collect(const std::exception& e, std::vector<std::string>& out) {
    // A library's system error would show Boost's "[system:N at <header>]" form.
    if (const auto* system = dynamic_cast<const boost::system::system_error*>(&e)) {
        out.push_back(system_error_text(*system));
    } else {
        out.emplace_back(e.what());
    }
    try {
        std::rethrow_if_nested(e);
    } catch (const std::exception& inner) {
        collect(inner, out);
    } catch (...) {
        out.emplace_back("unknown error");
    }
}

// Calls `visit` with each error of the chain, outermost first, until it returns true.
template <class F>
bool any_in_chain(const std::exception& e, F&& visit) {
    if (visit(e)) return true;
    try {
        std::rethrow_if_nested(e);
    } catch (const std::exception& inner) {
        return any_in_chain(inner, visit);
    } catch (...) {
    }
    return false;
}

template <class F>
auto with_exception(std::exception_ptr ptr, F&& fn) -> decltype(fn(std::declval<const std::exception&>())) {
    if (!ptr) return {};
    try {
        std::rethrow_exception(ptr);
    } catch (const std::exception& e) {
        return fn(e);
    } catch (...) {
        return {};
    }
}

// Appends `text` with every line after the first indented by `indent` spaces.
void append_indented(std::string& out, std::string_view text, std::size_t indent) {
    std::size_t start = 0;
    bool first = true;
    while (true) {
        auto nl = text.find('\n', start);
        auto line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (!first) {
            out += '\n';
            out.append(indent, ' ');
        }
        out += line;
        first = false;
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
}

}  // namespace

void rethrow_with_context(std::string message) {
    std::throw_with_nested(Error(std::move(message)));
}

void rethrow_with_class(FailureClass failure, std::string message) {
    std::throw_with_nested(ClassifiedError(failure, std::move(message)));
}

std::optional<FailureClass> failure_of(const std::exception& e) {
    std::optional<FailureClass> found;
    any_in_chain(e, [&](const std::exception& x) {
        if (const auto* classified = dynamic_cast<const ClassifiedError*>(&x)) found = classified->failure();
        return found.has_value();
    });
    return found;
}

std::optional<FailureClass> failure_of(std::exception_ptr ptr) {
    return with_exception(ptr, [](const std::exception& e) { return failure_of(e); });
}

bool has_failure(const std::exception& e, FailureClass failure) {
    return any_in_chain(e, [&](const std::exception& x) {
        const auto* classified = dynamic_cast<const ClassifiedError*>(&x);
        return classified && classified->failure() == failure;
    });
}

bool has_failure(std::exception_ptr ptr, FailureClass failure) {
    return with_exception(ptr, [&](const std::exception& e) { return has_failure(e, failure); });
}

void throw_with_cause(std::string message, std::string_view cause) {
    throw_with_cause(std::move(message), Error(std::string(cause)));
}

void throw_errno(int code, std::string context) { throw_with_cause(std::move(context), OsError(code)); }

std::string os_error_text(int code) {
    return fmt::format("{} (os error {})", std::strerror(code), code);
}

std::vector<std::string> error_chain(const std::exception& e) {
    std::vector<std::string> out;
    collect(e, out);
    return out;
}

std::vector<std::string> error_chain(std::exception_ptr ptr) {
    try {
        std::rethrow_exception(ptr);
    } catch (const std::exception& e) {
        return error_chain(e);
    } catch (...) {
        return {"unknown error"};
    }
}

std::string error_line(const std::exception& e) {
    auto chain = error_chain(e);
    std::string out;
    for (std::size_t i = 0; i < chain.size(); ++i) {
        if (i) out += ": ";
        out += chain[i];
    }
    return out;
}

std::string error_line(std::exception_ptr ptr) {
    try {
        std::rethrow_exception(ptr);
    } catch (const std::exception& e) {
        return error_line(e);
    } catch (...) {
        return "unknown error";
    }
}

std::string format_error_report(const std::vector<std::string>& chain) {
    std::string out;
    if (chain.empty()) return out;
    out += chain.front();
    if (chain.size() == 1) return out;
    out += "\n\nCaused by:";
    if (chain.size() == 2) {
        out += "\n    ";
        append_indented(out, chain[1], 4);
        return out;
    }
    for (std::size_t i = 1; i < chain.size(); ++i) {
        out += fmt::format("\n{:>5}: ", i - 1);
        append_indented(out, chain[i], 7);
    }
    return out;
}

std::string format_error_report(const std::exception& e) {
    return format_error_report(error_chain(e));
}

}  // namespace kestovarn::common
