/*
 * Runs a program as a child process, plays the user at its standard input and terminal, and
 * collects what it wrote and how it ended. run() prepares the descriptors and argument arrays,
 * forks, then loops until both output pipes are at end and the child is reaped, or the deadline
 * passes. Each round drains output before looking for prompts, because answers are matched against
 * the text gathered so far. Scratch owns the directory the child works in by default and deletes
 * it unless the test failed. Problems become non-fatal gtest failures, so the code has to run
 * inside a test.
 */
#include "harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

extern char** environ;

namespace dorva_test {

namespace {

// Deletes depth first, since rmdir only takes an empty directory. lstat keeps a symbolic link from
// being followed: the link is unlinked and its target stays.
void remove_tree(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    // A test may have taken permissions away from a directory; without them it could be neither
    // listed nor emptied.
    chmod(path.c_str(), 0700);
    if (DIR* d = opendir(path.c_str())) {
      while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name != "." && name != "..") remove_tree(path + "/" + name);
      }
      closedir(d);
    }
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}

void set_nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Appends what `fd` has to `sink`; false once it reports end or an error.
bool drain(int fd, std::string& sink) {
  char buf[65536];
  for (;;) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r > 0) {
      sink.append(buf, static_cast<size_t>(r));
      continue;
    }
    // EAGAIN means the descriptor is empty for now, not finished. After EINTR the rest is picked
    // up in the next round of the poll loop.
    if (r < 0 && (errno == EAGAIN || errno == EINTR)) return true;
    return false;  // end of file, or EIO from a terminal with no slave left
  }
}

// The master side reports the settings the child made on the slave. A program that reads single
// keys turns ICANON off, which run() takes as the sign that it is ready for an answer.
bool canonical(int master) {
  struct termios t;
  return tcgetattr(master, &t) == 0 && (t.c_lflag & ICANON) != 0;
}

}  // namespace

std::string dorva_binary() { return DORVA_BIN; }

Scratch::Scratch() {
  const char* tmp = std::getenv("TMPDIR");
  std::string templ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/dorva-test-XXXXXX";
  // mkdtemp replaces the X's in place, so it needs a writable, zero-terminated copy.
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
  }
  path_ = buf.data();
}

Scratch::~Scratch() {
  if (::testing::Test::HasFailure()) {
    std::fprintf(stderr, "scratch directory kept: %s\n", path_.c_str());
    return;
  }
  remove_tree(path_);
}

void Scratch::write(const std::string& name, const std::string& bytes) const {
  std::ofstream f(at(name), std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing before the check flushes the buffer, so a write error that shows up only then is still
  // reported.
  f.close();
  if (!f) ADD_FAILURE() << "cannot write " << at(name);
}

std::string Scratch::read(const std::string& name) const {
  std::ifstream f(at(name), std::ios::binary);
  if (!f) {
    ADD_FAILURE() << "cannot read " << at(name);
    return {};
  }
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

bool Scratch::exists(const std::string& name) const { return dorva_test::exists(at(name)); }

std::vector<std::string> Scratch::files() const { return list_dir(path_); }

std::map<std::string, std::string> Scratch::contents() const {
  std::map<std::string, std::string> all;
  for (const std::string& name : files()) {
    struct stat st;
    // stat follows links here, so a link to a regular file is included under the link's own name.
    if (stat(at(name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) all[name] = read(name);
  }
  return all;
}

std::vector<std::string> list_dir(const std::string& path) {
  std::vector<std::string> names;
  if (DIR* d = opendir(path.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string read_file(const std::string& path) {
  std::string bytes;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char buf[65536];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) bytes.append(buf, n);
    std::fclose(f);
  }
  return bytes;
}

bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  // The standard fixes the output sequence of mt19937, so a seed gives the same bytes on every
  // platform.
  for (char& c : s) c = static_cast<char>(gen() & 0xFF);
  return s;
}

Result run(const Scratch& scratch, const Command& cmd) {
  // A child that stops reading its input must not kill the test process.
  signal(SIGPIPE, SIG_IGN);
  Result result;
  if (cmd.stdin_kind == StdinKind::kTerminal && !cmd.tty) ADD_FAILURE() << "a terminal as standard input needs tty";
  const std::string program = cmd.program.empty() ? dorva_binary() : cmd.program;
  const std::string cwd = cmd.cwd.empty() ? scratch.path() : cmd.cwd;

  // Standard input from a file kept outside the scratch directory, so that
  // it never shows among the files the program left.
  int stdin_fd = -1;
  int stdin_feed = -1;
  if (cmd.stdin_kind == StdinKind::kFile) {
    char templ[] = "/tmp/dorva-stdin-XXXXXX";
    stdin_fd = mkstemp(templ);
    size_t done = 0;
    while (done < cmd.stdin_data.size()) {
      ssize_t w = ::write(stdin_fd, cmd.stdin_data.data() + done, cmd.stdin_data.size() - done);
      if (w <= 0) break;
      done += static_cast<size_t>(w);
    }
    // The child shares this descriptor's file offset, which the writes left at the end; without
    // rewinding it would read nothing.
    lseek(stdin_fd, 0, SEEK_SET);
    // Removed before the program starts: removing it later would change
    // its input's change time while it is being read.
    unlink(templ);
  } else if (cmd.stdin_kind == StdinKind::kPipe) {
    int p[2];
    // Close-on-exec keeps the child from inheriting the write end of its own input pipe, which
    // would stop it from ever seeing end of file.
    if (pipe2(p, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe";
    stdin_fd = p[0];
    stdin_feed = p[1];
  } else if (cmd.stdin_kind == StdinKind::kDevNull) {
    stdin_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  }

  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe";

  int master = -1, slave = -1;
  if (cmd.tty) {
    struct winsize size {};
    size.ws_row = 24;
    size.ws_col = cmd.tty_columns;
    if (openpty(&master, &slave, nullptr, nullptr, cmd.tty_columns != 0 ? &size : nullptr) != 0) {
      ADD_FAILURE() << "openpty: " << std::strerror(errno);
      return result;
    }
    // If the started program held a copy of the master, closing ours would not hang up its
    // terminal.
    fcntl(master, F_SETFD, FD_CLOEXEC);
  }

  // The arrays are built before fork because the child must not allocate. The pointers refer into
  // the strings of argv_store and env_store, so neither vector may change once they are taken.
  std::vector<std::string> argv_store;
  argv_store.push_back(program);
  argv_store.insert(argv_store.end(), cmd.args.begin(), cmd.args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_store = cmd.env;
  std::vector<char*> envp;
  for (std::string& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = fork();
  if (pid == 0) {
    // Child: only async-signal-safe calls from here on.
    if (chdir(cwd.c_str()) != 0) _exit(126);
    // Leaves the test's own terminal and makes the child a session leader, which TIOCSCTTY
    // requires.
    setsid();
    if (slave >= 0) {
      ioctl(slave, TIOCSCTTY, 0);
      // The slave stays open on a spare descriptor, so that keys typed
      // before the program opens its terminal are not lost.
    }
    // The copies made by dup2 do not carry close-on-exec, so exactly these descriptors survive
    // execve along with the slave.
    dup2(cmd.stdin_kind == StdinKind::kTerminal ? slave : stdin_fd, 0);
    dup2(out_pipe[1], 1);
    dup2(cmd.stderr_to_tty && slave >= 0 ? slave : err_pipe[1], 2);
    // An ignored signal stays ignored across execve, so the parent's SIG_IGN has to be undone
    // here.
    signal(SIGPIPE, SIG_DFL);
    execve(program.c_str(), argv.data(), cmd.env.empty() ? environ : envp.data());
    _exit(127);
  }

  if (stdin_fd >= 0) close(stdin_fd);
  if (master >= 0 && !cmd.tty_input.empty() &&
      ::write(master, cmd.tty_input.data(), cmd.tty_input.size()) != static_cast<ssize_t>(cmd.tty_input.size())) {
    ADD_FAILURE() << "cannot type on the terminal";
  }
  // While the parent holds these write ends, the pipes never report end of file and the loop would
  // run into its timeout.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (slave >= 0) close(slave);

  // drain() reads until EAGAIN, so a blocking descriptor would stall the whole loop.
  set_nonblocking(out_pipe[0]);
  set_nonblocking(err_pipe[0]);
  if (master >= 0) set_nonblocking(master);
  if (stdin_feed >= 0) set_nonblocking(stdin_feed);
  if (stdin_feed >= 0 && cmd.stdin_data.empty()) {
    close(stdin_feed);
    stdin_feed = -1;
  }

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(cmd.timeout_seconds);
  size_t fed = 0;
  size_t search_from = 0;
  size_t next_answer = 0;
  size_t prepared = 0;  // answers whose before_answers hook has run
  bool out_open = true, err_open = true;
  int child_status = 0;
  bool exited = false;

  // Exit alone is not enough to stop: output may still sit in the pipes, or a descendant may still
  // be writing to them.
  while (out_open || err_open || !exited) {
    if (std::chrono::steady_clock::now() > deadline) {
      result.timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    std::vector<pollfd> fds;
    if (out_open) fds.push_back({out_pipe[0], POLLIN, 0});
    if (err_open) fds.push_back({err_pipe[0], POLLIN, 0});
    if (master >= 0) fds.push_back({master, POLLIN, 0});
    if (stdin_feed >= 0) fds.push_back({stdin_feed, POLLOUT, 0});
    // The child's exit and a change of terminal mode wake no descriptor, so the wait is capped at
    // 20 ms to notice them.
    poll(fds.data(), fds.size(), 20);

    if (out_open) out_open = drain(out_pipe[0], result.out);
    if (err_open) err_open = drain(err_pipe[0], result.err);
    if (master >= 0) drain(master, result.tty);

    if (stdin_feed >= 0) {
      // Small writes, so that the program sees short reads.
      size_t chunk = std::min<size_t>(cmd.stdin_data.size() - fed, 777);
      ssize_t w = ::write(stdin_feed, cmd.stdin_data.data() + fed, chunk);
      if (w > 0) fed += static_cast<size_t>(w);
      // With SIGPIPE ignored, a child that closed its input shows up here as a write error, and
      // feeding simply ends.
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || fed == cmd.stdin_data.size()) {
        close(stdin_feed);
        stdin_feed = -1;
      }
    }

    if (master >= 0 && next_answer < cmd.answers.size()) {
      const auto& [expect, keys] = cmd.answers[next_answer];
      const std::string& shown = cmd.stderr_to_tty ? result.tty : result.err;
      size_t found = shown.find(expect, search_from);
      // The text can appear before the program switches modes; keys sent that early would be
      // treated as an ordinary edited line.
      if (found != std::string::npos && !canonical(master)) {
        if (prepared == next_answer && next_answer < cmd.before_answers.size() && cmd.before_answers[next_answer]) {
          cmd.before_answers[next_answer]();
        }
        // If the write below fails, the answer is tried again next round; this mark keeps its hook
        // from running twice.
        prepared = next_answer + 1;
        if (::write(master, keys.data(), keys.size()) == static_cast<ssize_t>(keys.size())) {
          // A six-character text found at 10 moves the search to 16, so a repeated prompt has to
          // be printed anew to match again.
          search_from = found + expect.size();
          ++next_answer;
          ++result.answered;
        }
      }
    }
    // After the last answer, hang up at the next prompt.
    if (master >= 0 && cmd.hang_up_after_answers && next_answer == cmd.answers.size() &&
        (cmd.answers.empty() ||
         (cmd.stderr_to_tty ? result.tty : result.err).find(cmd.answers.back().first, search_from) !=
             std::string::npos) &&
        !canonical(master)) {
      close(master);
      master = -1;
    }

    if (!exited) {
      pid_t w = waitpid(pid, &child_status, WNOHANG);
      if (w == pid) exited = true;
    }
  }
  if (!exited) waitpid(pid, &child_status, 0);
  if (stdin_feed >= 0) close(stdin_feed);
  close(out_pipe[0]);
  close(err_pipe[0]);
  if (master >= 0) {
    // Collects what the terminal showed after the last round of the loop. A terminal hung up
    // earlier is skipped, so tty_restored stays false for it.
    drain(master, result.tty);
    struct termios t;
    result.tty_restored = tcgetattr(master, &t) == 0 && (t.c_lflag & ICANON) && (t.c_lflag & ECHO);
    close(master);
  }

  if (WIFEXITED(child_status)) result.status = WEXITSTATUS(child_status);
  if (WIFSIGNALED(child_status)) result.signal = WTERMSIG(child_status);
  EXPECT_FALSE(result.timed_out) << "the child did not end in " << cmd.timeout_seconds << " s";
  // In the sanitizer build the child is checked as well. Its report aborts
  // it, which changes the status a test expects; this catches a report even
  // in a test that looks only at files or messages.
  for (const std::string* shown : {&result.err, &result.tty}) {
    for (const char* mark : {"AddressSanitizer", "LeakSanitizer", "UndefinedBehaviorSanitizer", "runtime error:"}) {
      EXPECT_EQ(shown->find(mark), std::string::npos) << "sanitizer report from the child:\n" << *shown;
    }
  }
  return result;
}

Result run_dorva(const Scratch& scratch, std::vector<std::string> args, std::string stdin_data) {
  Command cmd;
  cmd.args = std::move(args);
  cmd.stdin_data = std::move(stdin_data);
  return run(scratch, cmd);
}

}  // namespace dorva_test
