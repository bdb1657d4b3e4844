#include "message.h"

#include <cstdio>
#include <cstring>

int16_t message_mask = 6;
void (*message_before_print)() = nullptr;

namespace {

const char* title = "";
int16_t tlen = 0;

void put(std::string_view s) {
  // stderr is unbuffered, so every character has reached the console when
  // message() returns; a failed write is ignored.
  if (!s.empty()) (void)std::fwrite(s.data(), 1, s.size(), stderr);
}

}  // namespace

void message_title(const char* t) {
  title = t;
  tlen = static_cast<int16_t>(std::strlen(t) + 3);
}

void message(int level, std::initializer_list<std::string_view> pieces) {
  message_mask = static_cast<int16_t>(message_mask | MSG_PROMPT);
  if ((level & message_mask) == 0) return;
  if (message_before_print != nullptr) message_before_print();

  static constexpr char kSpaces[] = "                                ";
  put(title);
  put(":  ");
  for (std::string_view piece : pieces) {
    if (!piece.empty()) {
      put(piece);
      continue;
    }
    put("\n");
    for (int left = tlen; left > 0;) {
      int n = left < 32 ? left : 32;
      put(std::string_view(kSpaces, static_cast<size_t>(n)));
      left -= n;
    }
  }
  put("\n");
}
