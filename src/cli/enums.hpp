// The value enumerations of the command line: one enum per closed word list, declared in
// the order of its words (variant i is word i), with the word table that the parser
// matches and that help and errors list. Matching is exact and case-sensitive.
#pragma once

#include <cstdint>
#include <string_view>

#include "cli/parser.hpp"
#include "config/words.hpp"
#include "records/words.hpp"

namespace kestovarn::cli {

// The program's shared choices, declared with the records in the same word order.
using records::ConnectMode;
using records::DeployPolicy;
using records::RemotePlatform;
using records::RouteDirection;
using records::TransportMode;
using records::WorkloadHint;

// Choices of the command line only.
enum class PersistMode : std::uint8_t { None, Auto, Systemd, Nohup, Launchd, Schtasks };
// Same words, distinct types: a service scope never fills a daemon scope field.
enum class ServiceScope : std::uint8_t { Auto, User, System };
enum class DaemonCommandScope : std::uint8_t { Auto, User, System };
enum class DaemonScope : std::uint8_t { User, System, Session };

// The word list of enumeration E; its address is E's type identity in parse results.
template <class E>
struct EnumWords;

#define KVN_CLI_ENUM_WORDS(Type)                \
    template <>                                 \
    struct EnumWords<Type> {                    \
        static const EnumSpec spec;             \
    }

KVN_CLI_ENUM_WORDS(RemotePlatform);
KVN_CLI_ENUM_WORDS(TransportMode);
KVN_CLI_ENUM_WORDS(DeployPolicy);
KVN_CLI_ENUM_WORDS(ConnectMode);
KVN_CLI_ENUM_WORDS(RouteDirection);
KVN_CLI_ENUM_WORDS(WorkloadHint);
KVN_CLI_ENUM_WORDS(PersistMode);
KVN_CLI_ENUM_WORDS(ServiceScope);
KVN_CLI_ENUM_WORDS(DaemonCommandScope);
KVN_CLI_ENUM_WORDS(DaemonScope);

#undef KVN_CLI_ENUM_WORDS

template <class E>
const EnumSpec* enum_spec() {
    return &EnumWords<E>::spec;
}

template <class E>
std::string_view to_word(E value) {
    return EnumWords<E>::spec.words[static_cast<std::size_t>(value)];
}

}  // namespace kestovarn::cli
