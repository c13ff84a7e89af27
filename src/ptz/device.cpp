#include "ptz/device.h"

#include <algorithm>
#include <chrono>

#include "base/error.h"
#include "base/format.h"
#include "onvif/xml.h"

namespace korvanta::ptz {

namespace {

using onvif::Local;
using onvif::Token;

constexpr std::size_t kAnswerLimit = 1 << 20;

std::string_view stripScheme(std::string_view a) {
  if (a.starts_with("http://")) {
    a.remove_prefix(7);
  } else if (a.starts_with("https://")) {
    a.remove_prefix(8);
  }
  return a.substr(0, a.find('/'));
}

double clamp1(double v) { return std::clamp(v, -1.0, 1.0); }

// The character data right after tokens[i] up to the next tag.
std::string textAfter(const std::vector<Token>& tokens, std::size_t i) {
  std::string s;
  for (std::size_t j = i + 1; j < tokens.size() && tokens[j].kind == Token::Text; ++j) {
    s += tokens[j].text;
  }
  return s;
}

}  // namespace

std::string isoSeconds(base::Duration d) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  if (secs <= 0) secs = 3;
  return "PT" + std::to_string(secs) + "S";
}

bool hasFault(std::string_view body) {
  for (const Token& t : onvif::ReadLenient(body)) {
    if (t.kind == Token::Start && Local(t.name) == "fault") return true;
  }
  return false;
}

std::string faultText(std::string_view body) {
  const auto tokens = onvif::ReadLenient(body);
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (tokens[i].kind != Token::Start || Local(tokens[i].name) != "text") continue;
    std::string text(onvif::Trim(textAfter(tokens, i)));
    if (!text.empty()) return text;
  }
  return "ответ без пояснения";
}

std::string firstToken(std::string_view body, std::string_view name) {
  const auto tokens = onvif::ReadLenient(body);
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const Token& t = tokens[i];
    if (t.kind != Token::Start) continue;
    for (const auto& [k, v] : t.attrs) {
      if (Local(k) == name && !v.empty()) return v;
    }
    if (Local(t.name) == name) {
      std::string text(onvif::Trim(textAfter(tokens, i)));
      if (!text.empty()) return text;
    }
  }
  return {};
}

std::string ptzProfile(std::string_view body) {
  std::string current, first;
  bool haveFirst = false;
  for (const Token& t : onvif::ReadLenient(body)) {
    if (t.kind != Token::Start) continue;
    const std::string name = Local(t.name);
    if (name == "profile" || name == "profiles") {
      current.clear();
      for (const auto& [k, v] : t.attrs) {
        if (Local(k) == "token") current = v;
      }
      if (!haveFirst && !current.empty()) {
        first = current;
        haveFirst = true;
      }
    } else if (name == "ptzconfiguration" && !current.empty()) {
      return current;
    }
  }
  return first;
}

std::vector<Preset> parsePresets(std::string_view body) {
  std::vector<Preset> out;
  std::string buf;
  for (const Token& t : onvif::ReadLenient(body)) {
    switch (t.kind) {
      case Token::Text:
        buf += t.text;
        break;
      case Token::Start:
        buf.clear();
        if (Local(t.name) == "preset") {
          Preset p;
          for (const auto& [k, v] : t.attrs) {
            if (Local(k) == "token") {
              p.Token = v;
              break;
            }
          }
          out.push_back(std::move(p));
        }
        break;
      case Token::End:
        if (Local(t.name) == "name" && !out.empty() && out.back().Name.empty()) {
          out.back().Name = std::string(onvif::Trim(buf));
        }
        buf.clear();
        break;
    }
  }
  return out;
}

std::string readResponse(const onvif::HttpResponse& r, std::string_view op) {
  if (r.TooLong || r.Body.size() > kAnswerLimit) {
    throw base::errorf("%s: слишком большой ответ камеры", op);
  }
  if (r.Status < 200 || r.Status > 299) {
    throw base::errorf("%s: камера ответила %d: %s", op, r.Status, faultText(r.Body));
  }
  if (hasFault(r.Body)) throw base::errorf("%s: %s", op, faultText(r.Body));
  onvif::Strict s = onvif::ReadStrict(r.Body);
  if (s.err) throw base::errorf("%s: повреждён ответ камеры: %w", op, s.err);
  const std::string want = onvif::Lower(op) + "response";
  for (const Token& t : s.tokens) {
    if (t.kind == Token::Start && Local(t.name) == want) return r.Body;
  }
  throw base::errorf("%s: камера не подтвердила команду", op);
}

awaitable<Device> Device::Connect(base::Context, std::string address, std::string user,
                                  std::string password) {
  std::string addr(stripScheme(address));
  if (addr.find(':') == std::string::npos) addr += ":80";
  onvif::HttpClient client;
  client.Timeout = std::chrono::seconds(6);
  Device d;
  bool opened = false;
  try {
    d.dev_ = co_await onvif::Device::Open(addr, user, password, client);
    opened = true;
  } catch (...) {
  }
  if (!opened) throw base::errorf("%s не отвечает по ONVIF", addr);

  // Named: a temporary inside co_await is destroyed twice by g++ 12.
  const base::Context none;
  onvif::HttpResponse res;
  try {
    onvif::Request req = onvif::GetConfigurations();
    res = co_await d.dev_.Call(std::move(req), none);
  } catch (...) {
    throw base::errorf("камера не сообщила о поддержке поворота: %w", std::current_exception());
  }
  const std::string configs = readResponse(res, "GetConfigurations");
  if (firstToken(configs, "token").empty()) throw base::Error("камера не поддерживает поворот");

  try {
    onvif::Request req = onvif::GetProfiles();
    res = co_await d.dev_.Call(std::move(req), none);
  } catch (...) {
    throw base::errorf("камера не отдала список профилей: %w", std::current_exception());
  }
  const std::string profiles = readResponse(res, "GetProfiles");
  d.profile_ = ptzProfile(profiles);
  if (d.profile_.empty()) throw base::Error("у камеры нет профиля с поворотом");
  co_return d;
}

awaitable<std::string> Device::call(onvif::Request r, std::string op) const {
  onvif::HttpResponse res;
  try {
    const base::Context none;
    res = co_await dev_.Call(std::move(r), none);
  } catch (...) {
    throw base::errorf("%s: %w", op, std::current_exception());
  }
  co_return readResponse(res, op);
}

awaitable<void> Device::Move(double pan, double tilt, double zoom) const {
  onvif::Velocity v{clamp1(pan), clamp1(tilt), clamp1(zoom)};
  const std::string timeout = isoSeconds(Timeout);
  onvif::Request r = onvif::ContinuousMove(profile_, v, timeout);
  const std::string op = "ContinuousMove";
  co_await call(std::move(r), op);
}

awaitable<void> Device::Stop() const {
  onvif::Request r = onvif::Stop(profile_, true, true);
  const std::string op = "Stop";
  co_await call(std::move(r), op);
}

awaitable<void> Device::GotoPreset(std::string token) const {
  onvif::Request r = onvif::GotoPreset(profile_, token);
  const std::string op = "GotoPreset";
  co_await call(std::move(r), op);
}

awaitable<std::string> Device::SetPreset(std::string name) const {
  onvif::Request r = onvif::SetPreset(profile_, name, {});
  const base::Context none;
  onvif::HttpResponse res = co_await dev_.Call(std::move(r), none);
  const std::string body = readResponse(res, "SetPreset");
  std::string token = firstToken(body, "presettoken");
  if (token.empty()) throw base::Error("камера не вернула маркер сохранённого положения");
  co_return token;
}

awaitable<std::vector<Preset>> Device::Presets() const {
  onvif::Request r = onvif::GetPresets(profile_);
  const base::Context none;
  onvif::HttpResponse res = co_await dev_.Call(std::move(r), none);
  co_return parsePresets(readResponse(res, "GetPresets"));
}

}  // namespace korvanta::ptz
