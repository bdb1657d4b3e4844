// The chop engine: one input stream into a numbered set of cut files.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "crc.h"
#include "dorva.h"
#include "message.h"
#include "progress.h"

namespace {

// Gives the open cut file `count` its header with the real size and CRC
// (recording `total` as the count) and closes it. Returns false after a
// level-4 message.
bool finish_cut_file(Stream& out, int count, int total, int32 cursize, std::uint16_t crc,
                     std::string_view fname) {
  if (!out.seek(0) || write_header(out, count, total, cursize, crc, fname) != 1) {
    message(MSG_ERROR, {"can't write header for file ", dorva_itos(count)});
    return false;
  }
  if (!out.close()) {
    message(MSG_ERROR, {"error writing chopfile #", dorva_itos(count)});
    return false;
  }
  return true;
}

void refuse_overwrite(const std::string& name) {
  message(MSG_ERROR, {"cut file ", name, " is the input being chopped; refusing to overwrite it."});
}

void refuse_too_many() {
  message(MSG_ERROR, {"the input needs more than 99 cut files; choose a larger size with -c."});
}

}  // namespace

int dorva_chop(Stream& fp, std::string_view fname) {
  message(MSG_DEBUG, {"dorva_chop(", fname, ") called."});

  if (stored_name(fname).size() > kMaxStoredName) {
    message(MSG_ERROR, {"the name to store in the header is longer than 960 bytes; give a shorter one with -t."});
    return -1;
  }

  // The data limit of a cut file; a whole number of 1024-byte blocks.
  const int32 limit = (file_size_blocks - 1) * 1024;

  // Work out, before anything is created, whether the set would write over
  // the input or need more than 99 cut files. The size of a regular file
  // tells how many cut files it needs; every cut-file name is checked again
  // just before it is created, for inputs of unknown length.
  struct stat input;
  const bool have_input = fstat(fp.fd(), &input) == 0;
  off_t input_bytes = -1;  // what is left to read, when the input's size tells it
  if (have_input && S_ISREG(input.st_mode)) {
    off_t at = lseek(fp.fd(), 0, SEEK_CUR);
    if (at >= 0) {
      off_t rest = input.st_size > at ? input.st_size - at : 0;
      input_bytes = rest;
      off_t needed = rest / std::max<int32>(limit, 1024) + 1;
      if (needed > kMaxCutFiles) {
        refuse_too_many();
        return -1;
      }
      for (int n = 1; n <= needed; ++n) {
        std::string name = cutfile_name(fname, n, ".");
        if (same_file(name, input)) {
          refuse_overwrite(name);
          return -1;
        }
      }
    }
  }

  std::uint16_t crc;
  CRC_Init(crc);
  int count = 0;
  Stream out;
  int32 cursize = 0;
  std::int64_t done = 0;
  static byte iobuf[kTransferBytes];
  progress_begin("chopping", input_bytes);
  // Ends the progress line on every road out of the engine.
  struct ProgressEnd {
    ~ProgressEnd() { progress_end(); }
  } progress_end_on_return;

  while (!fp.eof() && !fp.error()) {
    if (!out.is_open()) {
      if (count == kMaxCutFiles) {
        refuse_too_many();
        return -1;
      }
      ++count;
      std::string name = cutfile_name(fname, count, ".");
      if (have_input && same_file(name, input)) {
        refuse_overwrite(name);
        return -1;
      }
      CutFileOpen opened = dorva_open_file(fname, count, "wb");
      if (opened.prompt_failed) return -1;
      if (!opened.stream.is_open()) {
        message(MSG_ERROR, {"can't create new file."});
        return -1;
      }
      out = std::move(opened.stream);
      if (write_header(out, count, kPlaceholderCount, file_size_blocks * 1024, 0, fname) != 1) {
        message(MSG_ERROR, {"can't write header for file ", dorva_itos(count)});
        return -1;
      }
      cursize = 0;
    }

    // Never read past the data limit; with -c1 the limit is 0 and every cut
    // file holds one 1024-byte read.
    size_t want = limit > cursize ? std::min(kTransferBytes, static_cast<size_t>(limit - cursize)) : 1024;
    size_t nbytes = fp.read(iobuf, want);
    if (nbytes == 0 && fp.error()) {
      message(MSG_ERROR, {"error reading ", fname, "; aborting chop."});
      return -1;
    }
    CRC_ProcessBlock(crc, iobuf, static_cast<std::ptrdiff_t>(nbytes));
    if (out.write(iobuf, nbytes) != nbytes) {
      message(MSG_ERROR, {"error writing chopfile #", dorva_itos(count)});
      return -1;
    }
    cursize += static_cast<int32>(nbytes);
    done += static_cast<std::int64_t>(nbytes);
    progress_update(done, count);
    if (cursize < limit) continue;

    message(MSG_VERBOSE, {"file size: ", dorva_itos(cursize / 1024)});
    // When the read that completed this cut file also met the end of the
    // input (possible only with -c1), it is the last one and records the
    // count, so that every set ends with a cut file whose count is its index.
    const bool last = fp.eof() || fp.error();
    if (!finish_cut_file(out, count, last ? count : kPlaceholderCount, cursize, crc, fname)) return -1;
  }
  if (out.is_open() && !finish_cut_file(out, count, count, cursize, crc, fname)) return -1;

  if (device_opt != nullptr || prompt_opt != nullptr) return 0;

  // The count patch: the earlier cut files learn the total.
  for (int index = 1; index < count; ++index) {
    message(MSG_VERBOSE, {"rewriting header for file #", dorva_itos(index)});
    CutFileOpen opened = dorva_open_file(fname, index, "r+b");
    if (!opened.stream.is_open()) {
      message(MSG_ERROR, {"can't reopen file #", dorva_itos(index)});
      return -1;
    }
    if (!write_count_patch(opened.stream, index, count) || !opened.stream.close()) {
      message(MSG_ERROR, {"can't write header for file ", dorva_itos(index)});
      return -1;
    }
  }
  return 0;
}
