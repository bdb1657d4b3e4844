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

// Puts a piece of a message with its control characters shown as a
// backslash and three octal digits ("\033"): a name may come from a header
// that anybody wrote, and sent raw to a terminal it could move the cursor,
// retitle the window or erase the screen. C0 controls and DEL are escaped,
// and C1 controls too, raw or in their UTF-8 form (0xC2 0x80 to 0xC2 0x9F);
// everything else, UTF-8 text included, goes out as it is.
void put_escaped(std::string_view s) {
  // Whether the character at `i` is a control; `*len` is its length.
  auto is_control = [&](size_t i, size_t* len) {
    const auto c = static_cast<unsigned char>(s[i]);
    *len = 1;
    if (c < 0x20 || c == 0x7F) return true;
    if (c < 0x80) return false;
    // A UTF-8 sequence goes whole; a byte outside one is a raw C1 control
    // when it is 0x80 to 0x9F.
    const size_t n = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 1;
    bool whole = n > 1 && i + n <= s.size();
    for (size_t k = 1; whole && k < n; ++k) whole = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    if (!whole) return c <= 0x9F;
    *len = n;
    return c == 0xC2 && static_cast<unsigned char>(s[i + 1]) <= 0x9F;
  };
  size_t plain = 0;  // start of the run not yet put
  size_t len = 0;
  for (size_t i = 0; i < s.size(); i += len) {
    if (!is_control(i, &len)) continue;
    put(s.substr(plain, i - plain));
    for (size_t k = 0; k < len; ++k) {
      char esc[5];
      std::snprintf(esc, sizeof esc, "\\%03o", static_cast<unsigned>(static_cast<unsigned char>(s[i + k])));
      put(esc);
    }
    plain = i + len;
  }
  put(s.substr(plain));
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
      put_escaped(piece);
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

void fmtnum(char* buf, size_t len, long n) { std::snprintf(buf, len, "%ld", n); }

const char* dorva_itos(long n) {
  static char buf[257];
  buf[256] = '\0';
  fmtnum(buf, 256, n);
  return buf;
}
