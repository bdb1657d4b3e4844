// The stitch engine: a set of cut files back into the file they were cut from.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>

#include "crc.h"
#include "dorva.h"
#include "message.h"
#include "progress.h"

namespace {

// The directory part of the named cut file ("." when it has none): a cut
// file run as a script is passed with the path the shell found it by.
std::string_view directory_of(std::string_view fname) {
  size_t slash = fname.rfind('/');
  return slash == std::string_view::npos ? std::string_view(".") : fname.substr(0, slash);
}

// True when a name taken from a header would leave the current directory.
bool escapes_directory(std::string_view name) {
  if (name.front() == '/') return true;
  while (!name.empty()) {
    size_t slash = name.find('/');
    if (name.substr(0, slash) == "..") return true;
    if (slash == std::string_view::npos) break;
    name.remove_prefix(slash + 1);
  }
  return false;
}

// True when the existing file `st` is the named cut file or any cut file of
// its set.
bool is_cut_file_of_set(const struct stat& st, std::string_view fname, std::string_view dir) {
  if (same_file(std::string(fname), st)) return true;
  for (int n = 1; n <= kMaxCutFiles; ++n) {
    if (same_file(cutfile_name(fname, n, dir), st)) return true;
  }
  return false;
}

}  // namespace

std::size_t toread(int32 size, int32 nowsize) {
  return std::min(static_cast<std::size_t>(size - nowsize), kTransferBytes);
}

int dorva_stitch(std::string_view fname, const CutFileHeader& header) {
  message(MSG_DEBUG, {"dorva_stitch(", fname, ") called."});
  std::uint16_t crc;
  CRC_Init(crc);

  // Take what is needed from the named file's header before the first cut
  // file's header overwrites it.
  const bool named_target = target_opt != nullptr && *target_opt != '\0';
  const std::string fn = named_target ? target_opt : header.name;
  int32 count = header.count;
  // The largest count that a header of the set records, the placeholder
  // aside. A set that ends before it has lost its later cut files, which no
  // size or CRC check can see (the named file itself may be one of them).
  auto records_total = [](int32 n) { return n != kPlaceholderCount; };
  int32 claimed = records_total(count) ? count : 0;
  int last = 0;  // the last cut-file number tried

  if (!named_target && escapes_directory(fn)) {
    message(MSG_ERROR, {"the header names the target ", fn,
                        ", which lies outside the current directory; give a name with -t."});
    return -1;
  }
  const std::string_view dir = directory_of(fname);
  struct stat target;
  if (::stat(fn.c_str(), &target) == 0 && is_cut_file_of_set(target, fname, dir)) {
    message(MSG_ERROR, {"target file ", fn, " is one of the cut files being read; give another name with -t."});
    return -1;
  }

  Stream out = Stream::open(fn.c_str(), "wb");
  if (!out.is_open()) {
    message(MSG_ERROR, {"can't open target file ", fn});
    return -1;
  }

  static byte buf[kTransferBytes];
  char buf1[128];
  char buf2[128];
  bool damaged = false;
  std::int64_t done = 0;
  progress_begin("stitching", -1);
  // Ends the progress line on every road out of the engine.
  struct ProgressEnd {
    ~ProgressEnd() { progress_end(); }
  } progress_end_on_return;

  // However many cut files a header claims, a set has at most 99.
  for (int index = 1; index <= std::min<int32>(count, kMaxCutFiles); ++index) {
    last = index;
    CutFileOpen opened = dorva_open_file(fname, index, "rb", dir);
    if (opened.prompt_failed) return -1;
    Stream& in = opened.stream;
    if (!in.is_open()) {
      message(MSG_WARNING, {"can't open chopfile #", dorva_itos(index), " -- skipping.", "",
                            "[this is probably an error.]"});
      damaged = true;
      continue;
    }
    const std::optional<CutFileHeader> h = read_header(in);
    if (!h) {
      message(MSG_ERROR, {"invalid header for file #", dorva_itos(index), "", " -- aborting."});
      return -1;
    }
    count = h->count;
    if (records_total(count)) claimed = std::max(claimed, count);
    const std::uint16_t hcrc = h->crc;
    (void)in.seek(static_cast<off_t>(kHeaderBytes));
    const int32 size = h->size;

    int32 nowsize = 0;
    while (nowsize < size) {
      size_t nbytes = in.read(buf, toread(size, nowsize));
      if (nbytes == 0) break;
      CRC_ProcessBlock(crc, buf, static_cast<std::ptrdiff_t>(nbytes));
      nowsize += static_cast<int32>(nbytes);
      done += static_cast<std::int64_t>(nbytes);
      progress_update(done, index, nowsize, size);
      size_t written = out.write(buf, nbytes);
      if (written != nbytes) {
        // Report the 1024-byte piece of the data in which the write stopped.
        size_t piece_start = written / 1024 * 1024;
        size_t piece = std::min<size_t>(1024, nbytes - piece_start);
        message(MSG_ERROR, {"write of ", dorva_itos(static_cast<long>(piece)),
                            " bytes to target file failed -- aborting."});
        return -1;
      }
    }

    if (in.error()) {
      message(MSG_ERROR, {"error reading file #", dorva_itos(index), "", "attempting to continue", "",
                          "[ this is probably an error ]"});
      damaged = true;
    }
    if (size > 0 && nowsize != size) {
      message(MSG_WARNING, {"file size read does not match header.", "", "[ this is probably an error ]"});
      std::snprintf(buf1, sizeof buf1, "%ld", static_cast<long>(size));
      std::snprintf(buf2, sizeof buf2, "%ld", static_cast<long>(nowsize));
      message(MSG_VERBOSE, {"read ", buf2, ", expected ", buf1});
      message(MSG_DEBUG, {"[ expected ", h->size_text, " from header ]"});
      damaged = true;
    }
    if (hcrc != crc) {
      message(MSG_WARNING, {"crc mismatch on file #", dorva_itos(index), "", "[ this is probably an error ]"});
      damaged = true;
    }
    std::snprintf(buf1, sizeof buf1, "0x%x", static_cast<unsigned>(crc));
    std::snprintf(buf2, sizeof buf2, "0x%x", static_cast<unsigned>(hcrc));
    message(MSG_DEBUG, {"found crc ", buf1, ", expected crc ", buf2});
    (void)in.close();
  }

  if (claimed > last) {
    std::snprintf(buf1, sizeof buf1, "%d", last);
    if (claimed > kMaxCutFiles) {
      std::snprintf(buf2, sizeof buf2, "more than %d", kMaxCutFiles);
    } else {
      std::snprintf(buf2, sizeof buf2, "%ld", static_cast<long>(claimed));
    }
    message(MSG_WARNING, {"the set ends after cut file #", buf1, ", but a header records ", buf2, " cut files.", "",
                          "[ this is probably an error ]"});
    damaged = true;
  }

  if (!out.close()) {
    message(MSG_ERROR, {"can't close target file ", fn, " -- aborting."});
    return -1;
  }
  if (damaged) {
    message(MSG_ERROR, {"rebuilt file ", fn, " failed its checks."});
    return 1;
  }
  return 0;
}
