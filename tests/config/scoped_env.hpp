// Test helper: a temporary data directory and environment variables set for one test,
// restored afterwards, so no test ever touches the real ~/.kestovarn.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace kestovarn::config::testing {

class ScopedEnv {
public:
    ScopedEnv() = default;
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv() {
        for (const auto& [name, value] : saved_) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }

    void set(const std::string& name, const std::string& value) {
        remember(name);
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    void unset(const std::string& name) {
        remember(name);
        ::unsetenv(name.c_str());
    }

private:
    void remember(const std::string& name) {
        if (saved_.contains(name)) return;
        const char* v = std::getenv(name.c_str());
        saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
    }
    std::map<std::string, std::optional<std::string>> saved_;
};

// A fresh directory under /tmp used as KESTOVARN_HOME (and HOME) for one test.
class DataDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/kvn-config-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        data_dir_ = root_ / "data";
        env_.set("KESTOVARN_HOME", data_dir_.string());
        env_.set("HOME", (root_ / "home").string());
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }

    std::filesystem::path config_path() const { return data_dir_ / "config.toml"; }

    void write_config(const std::string& text) const {
        std::filesystem::create_directories(data_dir_);
        std::ofstream(config_path(), std::ios::binary) << text;
    }

    static std::string read_file(const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    ScopedEnv env_;
    std::filesystem::path root_;
    std::filesystem::path data_dir_;
};

}  // namespace kestovarn::config::testing
