// The command-line option parser of the programs.
//
// An option is written with one or two leading dashes: "-name value",
// "-name=value"; a switch is "-name" (on) or "-name=false". "--" ends the
// options, and so does the first argument that is not an option. The
// messages and the usage listing read like those of Go's flag package,
// which operators of this system know.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace korvanta::base {

class FlagSet {
 public:
  // header replaces the usage's first line "Usage of <program>:" when not
  // empty.
  explicit FlagSet(std::string program, std::string header = "");

  // Each target holds its default when defined and receives the value
  // given. A name defined twice throws base::Error.
  void String(std::string name, std::string* target, std::string help);
  void Bool(std::string name, bool* target, std::string help);
  void Int(std::string name, std::int64_t* target, std::string help);

  // Shows text instead of the default in the usage (for a default with a
  // secret in it); an empty text shows no default.
  void SetShownDefault(std::string_view name, std::string text);

  enum class Outcome { Parsed, Help, Failed };
  struct Result {
    Outcome outcome = Outcome::Parsed;
    std::vector<std::string> args;  // the arguments after the options
    std::string out;                // for standard output (the usage on -h)
    std::string err;                // for standard error (message and usage)
    int ExitCode() const { return outcome == Outcome::Help ? 0 : 2; }
  };
  // Parses the arguments that follow the program name, printing nothing.
  Result TryParse(const std::vector<std::string>& args);

  // Parses argv[1..] and returns the arguments after the options. On -h or
  // -help (when not defined) prints the usage to standard output and exits
  // 0; on a refused option prints the message and the usage to standard
  // error and exits 2.
  std::vector<std::string> Parse(int argc, char** argv);

  // The usage: header line, then every option sorted by name.
  std::string Usage() const;
  // True when the option was given on the command line.
  bool IsSet(std::string_view name) const;

 private:
  enum class Kind { String, Bool, Int };
  struct Flag {
    Kind kind;
    void* target;
    std::string help;
    std::string def;        // the default as text
    std::string shown_def;  // what the usage shows
    bool set = false;
  };
  Flag& define(std::string name, Kind kind, void* target, std::string help, std::string def);
  // Sets the value; false when it does not parse, with the reason.
  static bool assign(Flag& f, std::string_view value, std::string* why);

  std::string program_;
  std::string header_;
  std::map<std::string, Flag, std::less<>> flags_;
};

}  // namespace korvanta::base
