// libFuzzer target: the config.toml loader (toml++ and the document reader with its kind
// and range checks). Failures are the reader's errors only; a document that reads must
// write a text that reads back to an equal model and writes the same text again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "config/document.hpp"

namespace c = kestovarn::config;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    c::ConfigFile config;
    try {
        config = c::decode_config_toml(text);
        c::check_schema_version(config.schema_version);
    } catch (const kestovarn::common::Error&) {
        return 0;
    }
    std::string written;
    try {
        written = c::encode_config_toml(config);
    } catch (const kestovarn::common::Error& e) {
        if (std::string_view(e.what()) != "path contains invalid UTF-8 characters") __builtin_trap();
        return 0;
    }
    c::ConfigFile again;
    try {
        again = c::decode_config_toml(written);
    } catch (const kestovarn::common::Error&) {
        __builtin_trap();
    }
    if (!(again == config) || c::encode_config_toml(again) != written) __builtin_trap();
    return 0;
}
