#include "passwd.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/error.h"

namespace korvanta::passwd {
namespace {

// A pipe holding data, closed for writing; the read end is returned.
int pipeWith(const std::string& data) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  EXPECT_EQ(::write(fds[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
  ::close(fds[1]);
  return fds[0];
}

TEST(PasswordLine, Table) {
  struct Case {
    const char* name;
    std::string input;
    std::string want;  // empty with an error
    const char* error;
  };
  const Case cases[] = {
      {"line feed", "пароль\n", "пароль", nullptr},
      {"crlf", "secret12\r\n", "secret12", nullptr},
      {"only one cr removed", "secret12\r\r\n", "secret12\r", nullptr},
      {"inner blanks kept", "  a b  \n", "  a b  ", nullptr},
      {"no line feed", "secret12", "secret12", nullptr},
      {"empty line", "\n", "", nullptr},
      {"4095 and lf", std::string(4095, 'x') + "\n", std::string(4095, 'x'), nullptr},
      {"4096 at end of input", std::string(4096, 'x'), std::string(4096, 'x'), nullptr},
      {"4096 and lf", std::string(4096, 'x') + "\n", "", "слишком длинная строка пароля"},
      {"empty input", "", "", "EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = pipeWith(c.input);
    if (c.error) {
      try {
        passwordLine(fd);
        ADD_FAILURE() << "no error";
      } catch (const base::Error& e) {
        EXPECT_STREQ(e.what(), c.error);
      }
    } else {
      EXPECT_EQ(passwordLine(fd), c.want);
    }
    ::close(fd);
  }
}

TEST(PasswordLine, ConsumesOnlyItsLine) {
  int fd = pipeWith("first\nsecond\n");
  EXPECT_EQ(passwordLine(fd), "first");
  EXPECT_EQ(passwordLine(fd), "second");
  ::close(fd);
}

TEST(PasswordChars, CountsCodePoints) {
  EXPECT_EQ(countChars(""), 0u);
  EXPECT_EQ(countChars("abcdefgh"), 8u);
  EXPECT_EQ(countChars("пароль"), 6u);       // 12 bytes
  EXPECT_EQ(countChars("абвг"), 4u);         // 8 bytes: too short for the tool
  EXPECT_EQ(countChars("\xff\xfe" "ab"), 4u);  // invalid bytes count one each
}

class EnvFile : public ::testing::Test {
 protected:
  std::string write(const std::string& text) {
    std::ofstream(path_, std::ios::binary) << text;
    return path_;
  }
  void TearDown() override { std::filesystem::remove(path_); }
  std::string path_ = (std::filesystem::temp_directory_path() /
                       ("korvanta-passwd-env-" + std::to_string(::getpid())))
                          .string();
};

TEST_F(EnvFile, Lines) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"plain", "KORVANTA_DSN=postgres://a@h/db\n", "postgres://a@h/db"},
      {"blanks and quotes", "  KORVANTA_DSN = 'host=h dbname=d'  \n", "host=h dbname=d"},
      {"double quotes", "KORVANTA_DSN=\"\"x\"'\n", "x"},
      {"first line decides, even empty", "KORVANTA_DSN=\nKORVANTA_DSN=later\n",
       std::string()},
      {"comment", "# KORVANTA_DSN=no\nKORVANTA_DSN=yes\n", "yes"},
      {"export prefix not recognised", "export KORVANTA_DSN=no\n", std::nullopt},
      {"line without equals skipped", "KORVANTA_DSN\nKORVANTA_DSN=v\n", "v"},
      {"other keys", "KORVANTA_LISTEN=:1\nKORVANTA_DSNX=y\n", std::nullopt},
      {"overlong line ends reading",
       "X=" + std::string(70000, 'a') + "\nKORVANTA_DSN=v\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(envFileDSN(write(c.text)), c.want);
  }
  EXPECT_EQ(envFileDSN(path_ + ".missing"), std::nullopt);
}

TEST_F(EnvFile, DefaultOrder) {
  write("KORVANTA_DSN=from-file\n");
  EXPECT_EQ(defaultDSN("from-env", path_), "from-env");
  EXPECT_EQ(defaultDSN("", path_), "from-file");
  EXPECT_EQ(defaultDSN(nullptr, path_), "from-file");
  write("KORVANTA_DSN=\n");
  EXPECT_EQ(defaultDSN(nullptr, path_), kBuiltinDSN);
  EXPECT_EQ(defaultDSN(nullptr, path_ + ".missing"), kBuiltinDSN);
}

}  // namespace
}  // namespace korvanta::passwd
