// End-to-end test harness: runs a program (the built dorva by default) as a
// child process in a scratch directory, with given arguments and standard
// input, optionally with a pseudo-terminal as its controlling terminal whose
// prompts are answered, and captures its stdout, stderr and exit status.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace dorva_test {

// A fresh temporary directory, removed with its contents when the test
// that made it passed; kept (and its path printed) when the test failed.
class Scratch {
 public:
  Scratch();
  ~Scratch();
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  const std::string& path() const { return path_; }
  std::string at(const std::string& name) const { return path_ + "/" + name; }

  // Writes a file (creating directories is the caller's business).
  void write(const std::string& name, const std::string& bytes) const;
  // The bytes of a file; fails the test when it cannot be read.
  std::string read(const std::string& name) const;
  bool exists(const std::string& name) const;
  // Names of the entries directly in the directory, sorted.
  std::vector<std::string> files() const;
  // Every regular file directly in the directory with its bytes.
  std::map<std::string, std::string> contents() const;

 private:
  std::string path_;
};

enum class StdinKind {
  kFile,     // a regular file holding `stdin_data` (seekable, known size)
  kPipe,     // a pipe fed with `stdin_data`, in small writes
  kDevNull,  // /dev/null
  kTerminal,  // the pseudo-terminal (needs `tty`); `tty_input` is typed on it
};

struct Command {
  std::vector<std::string> args;  // arguments after the program name
  std::string stdin_data;
  StdinKind stdin_kind = StdinKind::kFile;
  // The program to run; the built dorva when empty.
  std::string program;
  // Environment entries NAME=value replacing the inherited environment when
  // not empty.
  std::vector<std::string> env;
  // Working directory; the scratch directory passed to run() when empty.
  std::string cwd;

  // Give the child a pseudo-terminal as its controlling terminal. Without
  // it the child runs in a session of its own with no terminal at all.
  bool tty = false;
  // The terminal's width in columns; 0 leaves the window size unset.
  unsigned short tty_columns = 0;
  // Typed on the terminal as soon as the child runs, whatever it waits for.
  std::string tty_input;
  // Prompt answers: wait until the text appears on stderr (after the place
  // of the previous match) and the terminal has left canonical mode, then
  // type the bytes on the terminal.
  std::vector<std::pair<std::string, std::string>> answers;
  // Send standard error to the terminal too (it then shows in Result::tty,
  // not Result::err). Prompts are still answered by what the terminal shows.
  bool stderr_to_tty = false;
  // Hang up the terminal at the next prompt after the last answer.
  bool hang_up_after_answers = false;
  // When entry i is set, it is called once just before answer i is typed:
  // while the program waits at its prompt, a test can change the files it
  // will open next, as a person swapping disks would.
  std::vector<std::function<void()>> before_answers;

  int timeout_seconds = 60;
};

struct Result {
  int status = -1;     // exit status, or -1 when killed by a signal
  int signal = 0;      // the signal that ended the child, or 0
  bool timed_out = false;
  std::string out;     // standard output
  std::string err;     // standard error
  std::string tty;     // what the terminal showed (echo of typed keys)
  int answered = 0;    // how many answers were typed
  // Whether the terminal was back in canonical mode with echo after the
  // child ended (only with `tty`).
  bool tty_restored = false;
};

// Names of the entries directly in directory `path` ("." and ".." left
// out), sorted; none when it cannot be read.
std::vector<std::string> list_dir(const std::string& path);
// The bytes of file `path`; empty when it cannot be read.
std::string read_file(const std::string& path);
// Whether `path` names anything, a dangling symbolic link included.
bool exists(const std::string& path);

// Runs `cmd` in `scratch` (or cmd.cwd) and waits for it to end.
Result run(const Scratch& scratch, const Command& cmd);

// Shorthand: runs dorva with `args` and `stdin_data` from a file.
Result run_dorva(const Scratch& scratch, std::vector<std::string> args, std::string stdin_data = "");

// Deterministic pseudo-random bytes.
std::string random_bytes(size_t n, unsigned seed);

// The path of the built dorva.
std::string dorva_binary();

}  // namespace dorva_test
