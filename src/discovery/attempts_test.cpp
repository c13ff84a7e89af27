#include "discovery/attempts.h"

#include <gtest/gtest.h>

namespace korvanta::discovery {
namespace {

TEST(Attempts, HidePassword) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"rtsp://admin:secret@10.0.0.1:554/cam", "rtsp://admin:•••@10.0.0.1:554/cam"},
      {"rtsp://admin:@host/x", "rtsp://admin:•••@host/x"},
      {"rtsp://a:b@c@host?x=1", "rtsp://a:•••@host?x=1"},  // the last "@" ends it
      {"rtsp://admin@host/x", "rtsp://admin@host/x"},
      {"rtsp://host/p@th:x", "rtsp://host/p@th:x"},
      {"admin:secret@host", "admin:secret@host"},
  };
  for (const auto& c : cases) EXPECT_EQ(hidePassword(c.in), c.want) << c.in;
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(Attempts, Verdicts) {
  auto with = [](std::vector<std::string> errs) {
    std::vector<Attempt> out;
    for (auto& e : errs) out.push_back({"u", "s", false, e});
    return out;
  };
  struct Case {
    std::vector<Attempt> attempts;
    std::string want;
  } cases[] = {
      {{}, "нечего проверять: адреса потоков неизвестны"},
      {with({"RTSP 401 Unauthorized", "connection refused"}), "неверный логин или пароль"},
      // The stream client's own refusal text.
      {with({"DESCRIBE: камера ответила 404 Not Found",
             "DESCRIBE: камера отказала в доступе: неверное имя пользователя или пароль"}),
       "неверный логин или пароль"},
      {with({"dial: connection refused", "i/o Timeout", "no route to host"}),
       "камера не отвечает"},
      {with({"refused", "поток не получен: ни одного кадра", "refused"}),
       "видео не найдено, перебрано адресов: 3"},
  };
  for (const auto& c : cases) EXPECT_EQ(verdict(c.attempts), c.want);

  struct Short {
    std::string in, want;
  } shorts[] = {
      {"GetProfiles: HTTP 401", "неверный логин или пароль"},
      {"context deadline exceeded", "камера не отвечает"},
      {"dial tcp: connection refused", "служба недоступна"},
      {"устройство не отвечает по ONVIF:  нет ответа ", "нет ответа"},
      {":leading", ":leading"},
      {"x: " + std::string(70, 'a'), std::string(60, 'a')},
      {"ошибка: " + repeat("я", 70), repeat("я", 60)},  // characters, not bytes
  };
  for (const auto& c : shorts) EXPECT_EQ(shortErr(c.in), c.want) << c.in;
}

TEST(Attempts, SplitHostPort) {
  struct Case {
    std::string in, host;
    int port;
  } cases[] = {
      {"192.168.1.10", "192.168.1.10", 0},
      {" 192.168.1.10:8554/", "192.168.1.10", 8554},
      {"cam.local:abc", "cam.local", 0},
      {"[fe80::1]:80", "fe80::1", 80},
      {"fe80::1", "fe80::1", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(splitHostPort(c.in), std::make_pair(c.host, c.port)) << c.in;
  }
}

}  // namespace
}  // namespace korvanta::discovery
