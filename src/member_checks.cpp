// What a stitch checks of one member of its set on its own.
#include "member_checks.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <optional>

#include "message.h"
#include "naming.h"
#include "recovery_format.h"
#include "stream.h"

bool is_cut_file_of_set(const struct stat& st, const RunPlan& plan) {
  // The plan's own name is tried apart from the numbered ones, so the named file matches even
  // where no number from 1 to kMaxCutFiles yields its name.
  if (same_file(plan.name, st)) return true;
  for (int n = 1; n <= kMaxCutFiles; ++n) {
    if (same_file(cutfile_name(plan, n), st)) return true;
    if (same_file(recovery_file_name(cutfile_name(plan, n)), st)) return true;
  }
  return false;
}

// The test for 0 is needed on its own: index 0 with count 0 would pass the comparison. Index 5
// with count 3 is impossible, while the placeholder 99 passes for every index up to 99.
bool impossible_count(const CutFileHeader& h) { return h.count == 0 || h.count < h.index; }

void report_impossible_count(std::string_view name, const CutFileHeader& h) {
  char count[32];
  char index[32];
  std::snprintf(count, sizeof count, "%ld", static_cast<long>(h.count));
  std::snprintf(index, sizeof index, "%ld", static_cast<long>(h.index));
  if (h.count == 0) {
    message(MSG_WARNING, {"the header of ", name, " records the count 0, which no set has.", "",
                          "[ this is probably an error ]"});
  } else {
    message(MSG_WARNING, {"the header of ", name, " records the count ", count, ", below its own number ", index,
                          ".", "", "[ this is probably an error ]"});
  }
}

std::string what_it_holds(const CutFileHeader& h, int wanted, const std::string& set_name) {
  char held[32];
  char want[32];
  std::snprintf(held, sizeof held, "%ld", static_cast<long>(h.index));
  std::snprintf(want, sizeof want, "%d", wanted);
  // The kind comes from the header's recovery line, not from a file name, so a renamed recovery
  // file is still described as one.
  std::string text = std::string(!is_recovery_line(h.recovery_line) ? "cut file #" : "recovery file #") + held;
  if (h.name != set_name) {
    text += " of " + h.name + ", not #" + want + " of " + set_name;
  } else {
    text += std::string(", not #") + want;
  }
  return text;
}

std::string cut_files_text(long n) { return std::to_string(n) + (n == 1 ? " cut file" : " cut files"); }

bool data_match_header(int fd, const CutFileHeader& h, const CrcStarts& starts, byte* buf, std::uint16_t& seen) {
  // A disk that can only be read once (a tape, a pipe) is not read ahead.
  struct stat st;
  // On this early return `seen` keeps whatever the caller had in it.
  if (fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))) return true;
  // Each start gets a running CRC of its own in a copy, so one pass over the data tests them all
  // and `starts` stays as it was.
  std::uint16_t from[CrcStarts::kMax];
  for (int i = 0; i < starts.n; ++i) from[i] = starts.value[i];
  // A size of 0 skips the loop, and the file then matches only if its recorded CRC equals one of
  // the starts.
  const std::int64_t size = std::max<int32>(h.size, 0);
  bool whole = true;
  for (std::int64_t at = 0; whole && at < size;) {
    const size_t want =
        static_cast<size_t>(std::min<std::int64_t>(size - at, static_cast<std::int64_t>(kTransferBytes)));
    const size_t got = read_exactly_at(fd, buf, want, static_cast<off_t>(kHeaderBytes) + static_cast<off_t>(at));
    for (int i = 0; i < starts.n; ++i) CRC_ProcessBlock(from[i], buf, static_cast<std::ptrdiff_t>(got));
    // A short read ends the loop and rules out a match below, even if the CRC of the bytes present
    // happens to agree.
    whole = got == want;
    at += static_cast<std::int64_t>(got);
  }
  // Set before the verdict, so a caller also gets the computed CRC when the data do not match;
  // after a short read it covers only the bytes that were there.
  seen = starts.n > 0 ? from[0] : 0;
  // Without any start nothing can match, and the result is false.
  for (int i = 0; whole && i < starts.n; ++i) {
    if (from[i] == h.crc) return true;
  }
  return false;
}

bool continues_set(const std::string& name, int index, const std::string& set_name, const CrcStarts& starts,
                   byte* buf, int32& count) {
  // O_NONBLOCK keeps a FIFO at this name from blocking the open before fstat can turn it down.
  int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  Stream in = Stream::adopt(fd);
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const std::int16_t mask = message_mask;
  // read_header reports why it refuses a header; the mask is cleared around that call alone and
  // restored before any return.
  message_mask = 0;
  std::optional<CutFileHeader> h = read_header(in);
  message_mask = mask;
  if (!h || h->index != index || h->name != set_name || is_recovery_line(h->recovery_line) || impossible_count(*h)) {
    return false;
  }
  std::uint16_t seen = 0;
  if (!data_match_header(fd, *h, starts, buf, seen)) return false;
  // Written only on success; after a false return the caller's `count` is unchanged.
  count = h->count;
  return true;
}

void refuse_disk(int index, std::initializer_list<std::string_view> why, bool again) {
  std::string text;
  for (std::string_view piece : why) text += piece;
  char number[16];
  std::snprintf(number, sizeof number, "%d", index);
  message(MSG_PROMPT, {text, "", "press s if the disk of cut file #", number, " is lost, or q to stop",
                       again ? "; give the same disk again to use it as it is." : "."});
}

void refuse_disk_without_header(int index, const std::string& name, HeaderVerdict verdict) {
  refuse_disk(index, {verdict == HeaderVerdict::kNone ? "this disk holds no cut file: "
                                                      : "this disk holds a damaged cut file: ",
                      name,
                      verdict == HeaderVerdict::kNone       ? " has no cut-file header."
                      : verdict == HeaderVerdict::kCutShort ? " ends inside its header."
                                                            : " has a header that does not parse."});
}
