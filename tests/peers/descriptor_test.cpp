// The live descriptor refuses a path it cannot write as UTF-8: a null document would be
// adopted by a reader as an empty peer.
#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "support/process.hpp"

namespace {

using namespace std::chrono_literals;
using kestovarn::test::Process;
using kestovarn::test::TempDir;

TEST(LiveDescriptor, ARoutesPathThatIsNotUtf8FailsTheRequest) {
    TempDir dir;
    const auto socket = (std::filesystem::path(dir.path()) / "control.sock").string();
    const auto home = (std::filesystem::path(dir.path()) / "home").string();
    Process daemon({KVN_BINARY, "node", "daemon", "--control", "unix://" + socket, "--routes-path",
                    (std::filesystem::path(dir.path()) / "routes-\xff.json").string(), "--no-route-autostart"},
                   (std::filesystem::path(dir.path()) / "daemon.log").string(), {{"KESTOVARN_HOME", home}, {"HOME", home}});
    nlohmann::json reply;
    for (int i = 0; i < 100; ++i) {
        auto r = kestovarn::test::run({KVN_BINARY, "node", "control", "--endpoint", "unix://" + socket, "send",
                                       R"({"api_version":1,"cmd":"descriptor"})"},
                                      10s, {}, {{"KESTOVARN_HOME", home}, {"HOME", home}});
        reply = nlohmann::json::parse(r.out, nullptr, false);
        if (reply.is_object()) break;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(reply["ok"], false) << reply.dump();
    EXPECT_EQ(reply["error"], "path contains invalid UTF-8 characters") << reply.dump();
}

}  // namespace
