// Fuzz target: the cut-file header reader on arbitrary bytes, read through a
// stream on an in-memory file, and the check and value of a numeric header
// line on every line of the input. Both are compared with a model of the
// format (fuzz_support.h).
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "header.h"
#include "message.h"

namespace {

int memfd = -1;
std::string memfd_path;

void check_numeric_line(const std::string& line) {
  FUZZ_CHECK(dorva_parse_number(line.c_str()) == fuzz::digit_count(line));
  FUZZ_CHECK(header_decimal(line.c_str()) == fuzz::saturated(line));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::send_messages_to_null();
  memfd = memfd_create("dorva-fuzz-header", MFD_CLOEXEC);
  if (memfd < 0) std::abort();
  memfd_path = "/proc/self/fd/" + std::to_string(memfd);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  if (ftruncate(memfd, 0) != 0) std::abort();
  if (size > 0 && pwrite(memfd, data, size, 0) != static_cast<ssize_t>(size)) std::abort();

  // Every message level shown, so that every message is built.
  message_mask = 15;
  Stream in = Stream::open(memfd_path.c_str(), "rb");
  FUZZ_CHECK(in.is_open());
  const std::optional<HeaderLines> h = dorva_load_header(in);

  // The reader never seeks: it stands after the block, or at the end of a
  // shorter input.
  FUZZ_CHECK(lseek(in.fd(), 0, SEEK_CUR) == static_cast<off_t>(std::min(size, fuzz::kHeader)));

  const auto model = fuzz::parse_header(bytes);
  FUZZ_CHECK(h.has_value() == model.has_value());
  if (h) {
    const HeaderLines& lines = *h;
    size_t rest = 0;  // where the unsplit rest starts: after the ninth newline
    for (size_t i = 0; i < kRestLine; ++i) {
      FUZZ_CHECK(lines[i] == fuzz::c_text((*model)[i]));
      check_numeric_line(lines[i]);
      rest = bytes.find('\n', rest) + 1;
    }
    FUZZ_CHECK(lines[kRestLine] == fuzz::c_text(std::string_view(bytes).substr(rest, fuzz::kHeader - rest)));

    // The fields are the values of their lines.
    const CutFileHeader fields = header_fields(lines);
    FUZZ_CHECK(fields.index == fuzz::saturated(lines[kIndexLine]));
    FUZZ_CHECK(fields.count == fuzz::saturated(lines[kCountLine]));
    FUZZ_CHECK(fields.size == fuzz::saturated(lines[kSizeLine]));
    FUZZ_CHECK(fields.crc == fuzz::crc_line(lines[kCrcLine]));
    FUZZ_CHECK(fields.name == lines[kNameLine]);
  }

  // Every line of the input, as a numeric field.
  size_t start = 0;
  for (size_t at = 0; at <= size; ++at) {
    if (at == size || bytes[at] == '\n') {
      check_numeric_line(bytes.substr(start, at - start));
      start = at + 1;
    }
  }
  return 0;
}
