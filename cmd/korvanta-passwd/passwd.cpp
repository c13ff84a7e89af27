#include "passwd.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string_view>

#include "base/error.h"
#include "base/format.h"

namespace korvanta::passwd {

namespace {

constexpr std::size_t kMaxEnvLine = 64 * 1024;

std::string_view trim(std::string_view s, std::string_view chars = " \t\r\n\v\f") {
  auto b = s.find_first_not_of(chars);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(chars);
  return s.substr(b, e - b + 1);
}

// One byte from fd; false at the end of input.
bool readByte(int fd, char& c) {
  for (;;) {
    ssize_t n = ::read(fd, &c, 1);
    if (n == 1) return true;
    if (n == 0) return false;
    if (errno != EINTR) throw base::Error(std::strerror(errno));
  }
}

// One line from the terminal without echo; the line feed is not kept.
std::string terminalLine(const char* prompt) {
  std::fputs(prompt, stdout);
  std::fflush(stdout);
  termios saved{};
  if (tcgetattr(STDIN_FILENO, &saved) != 0) throw base::Error(std::strerror(errno));
  termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ICANON | ISIG;
  quiet.c_iflag |= ICRNL;
  if (tcsetattr(STDIN_FILENO, TCSANOW, &quiet) != 0) throw base::Error(std::strerror(errno));
  std::string line;
  bool eof = false;
  try {
    char c;
    for (;;) {
      if (!readByte(STDIN_FILENO, c)) {
        eof = true;
        break;
      }
      if (c == '\n') break;
      line.push_back(c);
    }
  } catch (...) {
    tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    std::fputs("\n", stdout);
    throw;
  }
  tcsetattr(STDIN_FILENO, TCSANOW, &saved);
  std::fputs("\n", stdout);
  std::fflush(stdout);
  if (eof && line.empty()) throw base::Error("EOF");
  return line;
}

}  // namespace

std::optional<std::string> envFileDSN(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > kMaxEnvLine) return std::nullopt;
    std::string_view l = trim(line);
    if (l.empty() || l.front() == '#') continue;
    auto eq = l.find('=');
    if (eq == std::string_view::npos) continue;
    if (trim(l.substr(0, eq)) != "KORVANTA_DSN") continue;
    return std::string(trim(trim(l.substr(eq + 1)), "\"'"));
  }
  return std::nullopt;
}

std::string defaultDSN(const char* envValue, const std::string& envFile) {
  if (envValue != nullptr && *envValue != '\0') return envValue;
  if (auto v = envFileDSN(envFile); v && !v->empty()) return *v;
  return kBuiltinDSN;
}

std::string passwordLine(int fd) {
  std::string buf;
  char c;
  while (buf.size() < kMaxPasswordLine + 1 && readByte(fd, c)) {
    buf.push_back(c);
    if (c == '\n') break;
  }
  if (buf.size() > kMaxPasswordLine) throw base::Error("слишком длинная строка пароля");
  if (buf.empty()) throw base::Error("EOF");
  if (buf.back() == '\n') buf.pop_back();
  if (!buf.empty() && buf.back() == '\r') buf.pop_back();
  return buf;
}

std::string readPassword() {
  if (!::isatty(STDIN_FILENO)) return passwordLine(STDIN_FILENO);
  std::string first = terminalLine("новый пароль: ");
  std::string second = terminalLine("повторите: ");
  if (first != second) throw base::Error("пароли не совпадают");
  return first;
}

std::size_t countChars(const std::string& s) {
  std::size_t n = 0;
  for (std::string_view rest = s; !rest.empty(); ++n) {
    rest.remove_prefix(static_cast<std::size_t>(base::decode_rune(rest).width));
  }
  return n;
}

}  // namespace korvanta::passwd
