// The parts of korvanta-passwd that are its own: where the connection
// string comes from and how the new password is read.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace korvanta::passwd {

inline constexpr const char* kBuiltinDSN = "postgres://korvanta@localhost:55432/korvanta";
inline constexpr const char* kEnvFile = "/etc/korvanta/server.env";
// Longest piped password line, line feed excluded.
inline constexpr std::size_t kMaxPasswordLine = 4096;
inline constexpr std::size_t kMinPasswordChars = 8;

// The value of the first KORVANTA_DSN line of an environment file (blanks
// around key and value and every leading and trailing quote removed),
// possibly empty; nothing when the file cannot be read, has no such line or
// has a line over 64 KiB before it.
std::optional<std::string> envFileDSN(const std::string& path);

// KORVANTA_DSN from the environment when not empty, else from the
// environment file when not empty, else the built-in default.
std::string defaultDSN(const char* envValue, const std::string& envFile);

// One piped line from fd: up to and including the first line feed, at most
// kMaxPasswordLine + 1 bytes consumed; one trailing line feed and then one
// carriage return removed. Throws base::Error "EOF" on empty input and
// "слишком длинная строка пароля" past the limit.
std::string passwordLine(int fd);

// From a terminal: asked twice without echo ("пароли не совпадают" when the
// two differ); otherwise passwordLine of standard input.
std::string readPassword();

// Characters of a UTF-8 text; a byte that is not valid UTF-8 counts as one.
std::size_t countChars(const std::string& s);

}  // namespace korvanta::passwd
