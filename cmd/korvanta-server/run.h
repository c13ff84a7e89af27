// Start-up, serving and shut-down of korvanta-server.
#pragma once

namespace korvanta::server {

inline constexpr const char* kVersion = "2.0.4";

// The whole life of the server; answers the process's exit status.
int run(int argc, char** argv);

}  // namespace korvanta::server
