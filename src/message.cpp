#include "message.h"

#include <cstdio>
#include <cstring>

int16_t message_mask = 6;
void (*message_before_print)() = nullptr;
std::string* message_capture = nullptr;

namespace {

const char* title = "";
int16_t tlen = 0;

void put(std::string_view s) {
  if (message_capture != nullptr) {
    message_capture->append(s);
    return;
  }
  // stderr is unbuffered, so every character has reached the console when
  // message() returns; a failed write is ignored.
  if (!s.empty()) (void)std::fwrite(s.data(), 1, s.size(), stderr);
}

}  // namespace

void message_title(const char* t) {
  title = t;
  tlen = static_cast<int16_t>(std::strlen(t) + 3);
}

namespace {

bool shown(int level) {
  message_mask = static_cast<int16_t>(message_mask | MSG_PROMPT);
  if ((level & message_mask) == 0) return false;
  if (message_before_print != nullptr && message_capture == nullptr) message_before_print();
  return true;
}

// A newline and the indentation of a continuation line.
void continuation() {
  static constexpr char kSpaces[] = "                                ";
  put("\n");
  for (int left = tlen; left > 0;) {
    int n = left < 32 ? left : 32;
    put(std::string_view(kSpaces, static_cast<size_t>(n)));
    left -= n;
  }
}

}  // namespace

void message(int level, std::initializer_list<std::string_view> pieces) {
  if (!shown(level)) return;
  put(title);
  put(":  ");
  for (std::string_view piece : pieces) {
    if (piece.empty()) {
      continuation();
    } else {
      put(piece);
    }
  }
  put("\n");
}

void message_lines(int level, std::span<const std::string_view> lines) {
  if (!shown(level)) return;
  put(title);
  put(":  ");
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) continuation();
    put(lines[i]);
  }
  put("\n");
}

void message_reason(int level, std::string_view path, int err) {
  // A call that failed without setting errno has no reason to give.
  const char* reason = err != 0 ? std::strerror(err) : "the system gave no reason";
  if (path.empty()) {
    message(level, {reason});
  } else {
    message(level, {path, ": ", reason});
  }
}

void message_replay(std::string_view captured) {
  if (captured.empty()) return;
  if (message_before_print != nullptr) message_before_print();
  put(captured);
}
