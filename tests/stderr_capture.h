// Captures what in-process code writes to the standard error stream.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>

namespace dorva_test {

// Runs `body` with stderr going to a temporary file and returns what it
// wrote.
template <class Body>
std::string captured_stderr(Body body) {
  std::fflush(stderr);
  FILE* tmp = std::tmpfile();
  int saved = dup(2);
  dup2(fileno(tmp), 2);
  body();
  std::fflush(stderr);
  dup2(saved, 2);
  close(saved);
  std::string text;
  std::rewind(tmp);
  for (int c; (c = std::fgetc(tmp)) != EOF;) text += static_cast<char>(c);
  std::fclose(tmp);
  return text;
}

}  // namespace dorva_test
