#include "base/flags.h"

#include <cstdio>
#include <cstdlib>
#include <limits>

#include "base/error.h"
#include "base/format.h"

namespace korvanta::base {

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Underscores may only separate digits (or follow a base prefix).
bool underscoreOK(std::string_view s) {
  char saw = '^';
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// A signed integer with an optional base prefix: 0x, 0o, 0b, or a leading 0
// for octal; underscores between digits.
bool parseInt(std::string_view s, std::int64_t* out, std::string* why) {
  *why = "parse error";
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body.empty()) return false;
  unsigned base = 10;
  if (body[0] == '0') {
    if (body.size() >= 3 && lower(body[1]) == 'x') {
      base = 16, body.remove_prefix(2);
    } else if (body.size() >= 3 && lower(body[1]) == 'o') {
      base = 8, body.remove_prefix(2);
    } else if (body.size() >= 3 && lower(body[1]) == 'b') {
      base = 2, body.remove_prefix(2);
    } else {
      base = 8, body.remove_prefix(1);
    }
  }
  std::uint64_t v = 0;
  bool underscores = false;
  for (char c : body) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = static_cast<unsigned>(lower(c) - 'a' + 10);
    } else {
      return false;
    }
    if (d >= base) return false;
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / base) {
      *why = "value out of range";
      return false;
    }
    v = v * base + d;
  }
  if (underscores && !underscoreOK(s)) return false;
  const std::uint64_t limit = neg ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  if (v > limit) {
    *why = "value out of range";
    return false;
  }
  *out = neg ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
  return true;
}

bool parseBool(std::string_view s, bool* out) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return *out = true, true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return *out = false, true;
  }
  return false;
}

}  // namespace

FlagSet::FlagSet(std::string program, std::string header)
    : program_(std::move(program)), header_(std::move(header)) {}

FlagSet::Flag& FlagSet::define(std::string name, Kind kind, void* target, std::string help,
                               std::string def) {
  if (flags_.count(name) > 0) throw Error(program_ + " flag redefined: " + name);
  Flag f{kind, target, std::move(help), def, def};
  return flags_.emplace(std::move(name), std::move(f)).first->second;
}

void FlagSet::String(std::string name, std::string* target, std::string help) {
  define(std::move(name), Kind::String, target, std::move(help), *target);
}

void FlagSet::Bool(std::string name, bool* target, std::string help) {
  define(std::move(name), Kind::Bool, target, std::move(help), *target ? "true" : "false");
}

void FlagSet::Int(std::string name, std::int64_t* target, std::string help) {
  define(std::move(name), Kind::Int, target, std::move(help), std::to_string(*target));
}

void FlagSet::SetShownDefault(std::string_view name, std::string text) {
  auto it = flags_.find(name);
  if (it == flags_.end()) throw Error("flag not defined: " + std::string(name));
  it->second.shown_def = std::move(text);
}

bool FlagSet::assign(Flag& f, std::string_view value, std::string* why) {
  switch (f.kind) {
    case Kind::String:
      *static_cast<std::string*>(f.target) = std::string(value);
      return true;
    case Kind::Bool:
      *why = "parse error";
      return parseBool(value, static_cast<bool*>(f.target));
    case Kind::Int:
      return parseInt(value, static_cast<std::int64_t*>(f.target), why);
  }
  return false;
}

FlagSet::Result FlagSet::TryParse(const std::vector<std::string>& args) {
  Result r;
  auto fail = [&](std::string msg) {
    r.outcome = Outcome::Failed;
    r.err = msg + "\n" + Usage();
    return r;
  };
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;  // not an option: the options end
    std::size_t dashes = 1;
    if (s[1] == '-') {
      if (s.size() == 2) {
        ++i;  // "--" ends the options and is dropped
        break;
      }
      dashes = 2;
    }
    std::string_view name = std::string_view(s).substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);
    ++i;
    bool has_value = false;
    std::string_view value;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      if (name == "help" || name == "h") {
        r.outcome = Outcome::Help;
        r.out = Usage();
        return r;
      }
      return fail("flag provided but not defined: -" + std::string(name));
    }
    Flag& f = it->second;
    std::string why;
    if (f.kind == Kind::Bool) {
      // A switch never takes the next argument.
      if (!has_value) value = "true";
      if (!assign(f, value, &why)) {
        return fail(sprintf("invalid boolean value %q for -%s: %s", value, name, why));
      }
    } else {
      if (!has_value) {
        if (i >= args.size()) return fail("flag needs an argument: -" + std::string(name));
        value = args[i++];
      }
      if (!assign(f, value, &why)) {
        return fail(sprintf("invalid value %q for flag -%s: %s", value, name, why));
      }
    }
    f.set = true;
  }
  r.args.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return r;
}

std::vector<std::string> FlagSet::Parse(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  Result r = TryParse(args);
  switch (r.outcome) {
    case Outcome::Parsed:
      return std::move(r.args);
    case Outcome::Help:
      std::fwrite(r.out.data(), 1, r.out.size(), stdout);
      std::fflush(stdout);
      std::exit(0);
    case Outcome::Failed:
      std::fwrite(r.err.data(), 1, r.err.size(), stderr);
      std::fflush(stderr);
      std::exit(2);
  }
  std::exit(2);
}

std::string FlagSet::Usage() const {
  std::string out = header_.empty() ? "Usage of " + program_ + ":\n" : header_;
  if (!out.empty() && out.back() != '\n') out += '\n';
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    // A back-quoted word in the help names the value: "адрес `host:port`".
    std::string help = f.help;
    std::string value_name;
    if (auto a = help.find('`'); a != std::string::npos) {
      if (auto b = help.find('`', a + 1); b != std::string::npos) {
        value_name = help.substr(a + 1, b - a - 1);
        help = help.substr(0, a) + value_name + help.substr(b + 1);
      }
    }
    if (value_name.empty()) {
      value_name = f.kind == Kind::String ? "string" : f.kind == Kind::Int ? "int" : "";
    }
    if (!value_name.empty()) line += " " + value_name;
    // One-letter switches keep their help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : help) {
      if (c == '\n') {
        line += "\n    \t";
      } else {
        line += c;
      }
    }
    bool zero = f.shown_def.empty() || (f.kind == Kind::Bool && f.shown_def == "false") ||
                (f.kind == Kind::Int && f.shown_def == "0");
    if (!zero) {
      line += f.kind == Kind::String ? " (default " + quote(f.shown_def) + ")"
                                     : " (default " + f.shown_def + ")";
    }
    out += line + "\n";
  }
  return out;
}

bool FlagSet::IsSet(std::string_view name) const {
  auto it = flags_.find(name);
  return it != flags_.end() && it->second.set;
}

}  // namespace korvanta::base
