// The program's entry: every role (client commands, node daemon, remote helper) starts here.
#include <csignal>
#include <cstdio>
#include <string_view>

#include "common/version.hpp"

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    if (argc >= 2) {
        std::string_view arg = argv[1];
        if (arg == "-V" || arg == "--version") {
            std::printf("kestovarn %s\n", kestovarn::common::version.data());
            return 0;
        }
    }
    std::fprintf(stderr, "Usage: kestovarn [OPTIONS] <COMMAND>\n");
    return 2;
}
