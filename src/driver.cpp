// The driver: chooses between chopping and stitching and owns the exit status.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <new>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>

#include "chop.h"
#include "driver.h"
#include "header.h"
#include "member_arguments.h"
#include "message.h"
#include "naming.h"
#include "options.h"
#include "recovery_format.h"
#include "recovery_stitch.h"
#include "settools.h"
#include "stitch.h"
#include "stream.h"

namespace {

// Exit statuses.
constexpr int kExitOk = 0;
constexpr int kExitBadArguments = 1;
constexpr int kExitChopStdinFailed = 2;
constexpr int kExitCantOpen = 3;
constexpr int kExitChopFileFailed = 4;
constexpr int kExitBadCutFileName = 7;
constexpr int kExitStitchFailed = 8;
constexpr int kExitStitchDamaged = 9;

constexpr const char* kStdinName = "dorva.fil";

// Chops `input` under `name`; the exit status.
int chop(Stream& input, std::string_view name, int failure_status) {
  if (dorva_chop(input, chop_plan(name)) == -1) {
    message(MSG_ERROR, {"aborted."});
    return failure_status;
  }
  return kExitOk;
}

// A standard descriptor that the program was started without would be taken
// by the next file it opens, and messages would then go into that file:
// each closed one is opened on /dev/null. False when that fails.
bool open_standard_descriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor is `fd`: those below it are open by now.
    int got = ::open("/dev/null", O_RDWR);
    if (got != fd) {
      if (got >= 0) ::close(got);
      return false;
    }
  }
  return true;
}

// The status of the road the run has taken, for a run that the system's
// memory or threads fail (under a limit such as ulimit -v) where no engine
// could report it.
int road_failure = kExitBadArguments;

int run_main(int argc, char** argv);

// What a chop and a stitch plan alike: the name, the stem, the directory,
// device and prompted mode, and -f.
RunPlan common_plan(std::string_view fname, bool keep_case, std::string_view fallback_dir) {
  RunPlan plan;
  plan.name = fname;
  plan.stem = stem_of(fname, file_stem, keep_case);
  plan.stem_given = file_stem != nullptr;
  plan.cut_dir = pathof(fallback_dir);
  if (device_opt != nullptr) plan.device = *device_opt != '\0' ? std::string(device_opt) : plan.name;
  plan.prompted = prompt_opt != nullptr;
  plan.force = force_opt;
  return plan;
}

// A non-empty -t.
bool target_named() { return target_opt != nullptr && *target_opt != '\0'; }

}  // namespace

std::string_view pathof(std::string_view fallback) {
  if (cutfile_path != nullptr) return cutfile_path;
  if (prompt_opt != nullptr && *prompt_opt != '\0') return prompt_opt;
  return fallback;
}

RunPlan chop_plan(std::string_view fname) {
  RunPlan plan = common_plan(fname, false, ".");
  plan.extension = ".dvp";
  plan.data_limit = (file_size_blocks - 1) * 1024;
  plan.full_bytes = std::max<int32>(plan.data_limit, 1024);
  plan.stored_name = target_named() ? std::string(target_opt) : std::string(base_name(fname));
  plan.recovery_files = recovery_files;
  return plan;
}

RunPlan stitch_plan(std::string_view fname, std::string_view stored) {
  RunPlan plan = common_plan(fname, true, directory_part(fname));
  plan.extension = extension_of(fname);
  plan.stored_name = stored;
  plan.target_from_header = !target_named();
  // -t- writes the rebuilt data to standard output, as -t/dev/stdout does.
  const bool to_standard_output = !plan.target_from_header && std::strcmp(target_opt, "-") == 0;
  plan.target = plan.target_from_header ? std::string(stored)
                : to_standard_output      ? std::string("/dev/stdout")
                                          : std::string(target_opt);
  return plan;
}

int dorva_main(int argc, char** argv) {
  road_failure = kExitBadArguments;
  try {
    return run_main(argc, argv);
  } catch (const std::bad_alloc&) {
    message(MSG_ERROR, {"out of memory: ", std::strerror(ENOMEM), " -- aborting."});
  } catch (const std::system_error& e) {
    message(MSG_ERROR, {"the system refused a resource: ", e.what(), " -- aborting."});
  }
  message(MSG_ERROR, {"aborted."});
  return road_failure;
}

namespace {

// Copies the first bytes of the input open on `fd`, up to a header's
// length, into the pipe `pipe_fds` (read end, write end) without taking
// them from the input:
// read at their offset from a regular file, copied with tee(2) from a pipe
// (waiting until a header's length has come or the input has ended). False
// for any other kind of input, or when nothing could be copied.
bool copy_start(int fd, const struct stat& st, const int (&pipe_fds)[2]) {
  const int into = pipe_fds[1];
  if (S_ISREG(st.st_mode)) {
    const off_t at = lseek(fd, 0, SEEK_CUR);
    char block[kHeaderBytes];
    const size_t got = at < 0 ? 0 : read_exactly_at(fd, block, sizeof block, at);
    return got > 0 && write_all(into, block, got) == got;
  }
  if (!S_ISFIFO(st.st_mode)) return false;
  // tee copies what the pipe holds so far; until a header's length is
  // there, the copy is thrown away and made again a little later.
  long wait_ns = 1000000;
  for (;;) {
    const ssize_t n = tee(fd, into, kHeaderBytes, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (static_cast<size_t>(n) == kHeaderBytes) return true;
    char dropped[kHeaderBytes];
    if (read_exactly(pipe_fds[0], dropped, static_cast<size_t>(n)) != static_cast<size_t>(n)) return false;
    // Its writer gone, the pipe holds all it will ever hold.
    struct pollfd pfd = {fd, POLLIN, 0};
    if (poll(&pfd, 1, 0) == 1 && (pfd.revents & POLLHUP) != 0) return false;
    const struct timespec pause = {0, wait_ns};
    nanosleep(&pause, nullptr);
    wait_ns = std::min(wait_ns * 2, 64000000L);
  }
}

// An input to be chopped that begins with a cut-file header holds cut
// files, most likely given to be stitched ("cat x*.dvp | dorva"): it is
// chopped as data all the same, with a warning that says how a set is
// stitched. `fd`, described by `st`, is the input `shown` in the message;
// nothing is taken from it.
void warn_of_members(int fd, const struct stat& st, std::string_view shown) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return;
  const bool copied = copy_start(fd, st, p);
  ::close(p[1]);
  Stream start = Stream::adopt(p[0]);
  if (!copied) return;
  const std::int16_t mask = message_mask;
  message_mask = 0;
  const std::optional<CutFileHeader> h = read_header(start);
  message_mask = mask;
  if (!h) return;
  const bool recovery = is_recovery_line(h->recovery_line);
  message(MSG_WARNING, {shown, " holds cut files (it begins with ", recovery ? "recovery file #" : "cut file #",
                        std::to_string(h->index), " of ", h->name, "); it is chopped as data.", "",
                        "to stitch their set instead, name one of them: dorva STEM01.dvp."});
}

// The road of standard input (no file argument, or "-" as `dash`).
int chop_standard_input(bool dash) {
  // With no file argument, a terminal on standard input is most likely a
  // file name forgotten: refuse rather than wait for typed data. "-" still
  // reads a terminal when asked for.
  if (!dash && isatty(STDIN_FILENO) == 1) {
    message(MSG_ERROR, {"standard input is a terminal: name a file to chop, or pipe the data in."});
    message(MSG_ERROR, {"aborted."});
    return kExitChopStdinFailed;
  }
  Stream input = Stream::standard_input();
  struct stat st;
  if (fstat(STDIN_FILENO, &st) == 0) warn_of_members(STDIN_FILENO, st, "standard input");
  road_failure = kExitChopStdinFailed;
  return chop(input, kStdinName, kExitChopStdinFailed);
}

// Opens the named file, which is only read, for reading alone, and tells
// what it is in `st`. A directory is no input. Not open after a level-4
// message when it cannot be opened.
Stream open_input(const char* name, struct stat& st) {
  Stream input = Stream::open(name, "rb");
  int open_error = errno;
  if (input.is_open() && fstat(input.fd(), &st) != 0) {
    open_error = errno;
    input = Stream();
  } else if (input.is_open() && S_ISDIR(st.st_mode)) {
    open_error = EISDIR;
    input = Stream();
  }
  if (!input.is_open()) {
    message(MSG_ERROR, {"can't open ", name, " for reading."});
    message_reason(MSG_ERROR, name, open_error);
  }
  return input;
}

// Chopped as data, a damaged cut file or recovery file would make a set of
// the names of its own set and write over the healthy members; so would a
// copy of one (an empty duplicate download, a member named from another
// directory). A file named like one is chopped only from standard input.
// False after the level-4 messages of the refusal of the named file `name`,
// described by `st`, on which the header reader gave `verdict`.
bool may_chop_as_data(const char* name, HeaderVerdict verdict, const struct stat& st) {
  const NameForm form = member_name_form(name);
  const char* kind = form == NameForm::kRecoveryFile ? " recovery file" : " cut file";
  const char* why = nullptr;
  if (verdict == HeaderVerdict::kCutShort) {
    why = ": it ends inside its header; nothing was written.";
  } else if (verdict == HeaderVerdict::kDamaged) {
    why = ": its header does not parse; nothing was written.";
  } else if (verdict == HeaderVerdict::kNone && form != NameForm::kNone) {
    why = S_ISREG(st.st_mode) && st.st_size == 0
              ? ": it is named like one, but it is empty; nothing was written."
              : ": it is named like one, but it does not begin with a header; nothing was written.";
  }
  if (why == nullptr) return true;
  const bool named_only = verdict == HeaderVerdict::kNone;
  message(MSG_ERROR, {name, named_only ? " looks like a damaged" : " is a damaged", kind, why, "",
                      "to chop it as data, give it on standard input."});
  message(MSG_ERROR, {"aborted."});
  return false;
}

// The road of a named file `name` that begins with a header, open as
// `input`, whose lines are `lines`: the stitch of its set. A recovery file
// named stitches its set.
int stitch_named(Stream& input, const char* name, const HeaderLines& lines) {
  road_failure = kExitStitchFailed;
  CutFileHeader header = header_fields(lines);
  std::string member = name;
  if (is_recovery_line(header.recovery_line) && !stitch_from_recovery_file(input.fd(), device_opt != nullptr, member, header)) {
    message(MSG_ERROR, {"aborted."});
    return kExitStitchFailed;
  }
  (void)input.close();
  if (dorva_parse_filename(name, device_opt != nullptr) == -1) {
    message(MSG_WARNING, {"in normal operation, dvp files must be properly named.", "",
                          "please rename in aaaaaa00.dvp format; read the docs", "",
                          "if you need additional assistance."});
    message(MSG_ERROR, {"aborted."});
    return kExitBadCutFileName;
  }
  switch (dorva_stitch(stitch_plan(member, header.name), header)) {
    case -1:
      message(MSG_ERROR, {"aborted."});
      return kExitStitchFailed;
    case 1:
      return kExitStitchDamaged;
    default:
      return kExitOk;
  }
}

// The road of the file argument `name`: a stitch when it begins with a
// header, else a chop of it as data.
int chop_or_stitch(const char* name) {
  struct stat st;
  Stream input = open_input(name, st);
  if (!input.is_open()) return kExitCantOpen;

  // An input that cannot be repositioned (a pipe, a FIFO, a terminal) could
  // not be read again from its start after a look for a header: like
  // standard input, it is chopped whole and never taken for a cut file.
  road_failure = kExitChopFileFailed;
  if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) {
    warn_of_members(input.fd(), st, name);
    int status = chop(input, name, kExitChopFileFailed);
    (void)input.close();
    return status;
  }

  const HeaderLook look = dorva_look_for_header(input);
  if (!may_chop_as_data(name, look.verdict, st)) return kExitStitchFailed;
  if (look.verdict != HeaderVerdict::kNone) return stitch_named(input, name, look.lines);
  if (!input.seek(0)) {
    message(MSG_ERROR, {"can't rewind ", name, "; aborting chop."});
    message(MSG_ERROR, {"aborted."});
    return kExitChopFileFailed;
  }
  int status = chop(input, name, kExitChopFileFailed);
  (void)input.close();
  return status;
}

// The road of --list, --check and --repair of the set of `name`: the
// options that choose what a chop writes or where a stitch puts its result
// mean nothing to them, nor -f but to --repair (the others replace
// nothing); each is refused. Device and prompted mode go with --check
// alone, which asks for each disk: a list or a repair needs the set's files
// side by side.
int set_tool_run(int argc, char** argv) {
  const char* tool = set_tool == SetTool::kList    ? "--list"
                     : set_tool == SetTool::kCheck ? "--check"
                                                   : "--repair";
  const char* refused = size_given               ? "-c"
                        : recovery_files != 0    ? "-r"
                        : target_opt != nullptr  ? "-t"
                        : force_opt && set_tool != SetTool::kRepair ? "-f"
                                                 : nullptr;
  if (refused != nullptr) {
    message(MSG_ERROR, {tool, " does not go with ", refused, "."});
    message(MSG_ERROR, {"aborting."});
    return kExitBadArguments;
  }
  const bool disks = device_opt != nullptr || prompt_opt != nullptr;
  if (disks && set_tool != SetTool::kCheck) {
    message(MSG_ERROR, {tool, " does not go with ", device_opt != nullptr ? "-d" : "-p",
                        ": in device and prompted mode the files of a set lie on disks that are not in the drive "
                        "together; check them with --check, or copy them into one directory and run ",
                        tool, " there."});
    message(MSG_ERROR, {"aborting."});
    return kExitBadArguments;
  }
  // Several members of one set stand for that set.
  std::optional<std::string> member;
  if (argc > 2) member = one_set_member(std::span<char* const>(argv + 1, argc - 1), stitch_plan);
  const char* named = member ? member->c_str() : argc == 2 ? argv[1] : nullptr;
  if (named == nullptr || std::strcmp(named, "-") == 0) {
    message(MSG_ERROR, {tool, " needs the name of a cut file or recovery file of the set."});
    message(MSG_ERROR, {"aborting."});
    return kExitBadArguments;
  }
  road_failure = kExitStitchFailed;
  switch (set_tool) {
    case SetTool::kList: return list_set(named, stitch_plan);
    case SetTool::kCheck: return check_set(named, stitch_plan, disks, device_opt != nullptr);
    default: return repair_set(named, stitch_plan, force_opt);
  }
}

// The road of two or more file arguments: the stitch of their set when
// they are all members of one, else refused with what to name.
int several_files(int argc, char** argv) {
  if (std::optional<std::string> member = one_set_member(std::span<char* const>(argv + 1, argc - 1), stitch_plan)) {
    message(MSG_VERBOSE, {"every file named is a member of the set of ", *member, ": stitching that set."});
    return chop_or_stitch(member->c_str());
  }
  std::string hint = "name one cut file of a set to stitch it, or one file to chop.";
  if (detached_value.letter != 0) {
    const std::string option = std::string("-") + detached_value.letter;
    hint = "the value is written attached to the option: " + option + detached_value.next + ", not " + option + " " +
           detached_value.next + ".";
  }
  message(MSG_ERROR, {"too many filename arguments.", "", hint});
  return kExitBadArguments;
}

int run_main(int argc, char** argv) {
  if (!open_standard_descriptors()) return kExitBadArguments;
  // A write past the file size limit (ulimit -f) fails with EFBIG, reported
  // and cleaned up like a full disk, instead of ending the process unseen.
  std::signal(SIGXFSZ, SIG_IGN);
  message_title("dorva");
  if (dorva_parse_opts(argc, argv) == -1) {
    message(MSG_ERROR, {"aborting."});
    return kExitBadArguments;
  }

  message(MSG_DEBUG, {"sizeof(int32) = ", dorva_itos(sizeof(int32))});
  message(MSG_DEBUG, {"sizeof(unsigned short) = ", dorva_itos(sizeof(unsigned short))});
  for (int i = 1; i < argc; ++i) {
    message(MSG_DEBUG, {"argv[", dorva_itos(i), "] = ", argv[i]});
  }
  if (set_tool != SetTool::kNone) return set_tool_run(argc, argv);
  if (argc > 2) return several_files(argc, argv);
  if (argc == 1 || std::strcmp(argv[1], "-") == 0) return chop_standard_input(argc == 2);
  return chop_or_stitch(argv[1]);
}

}  // namespace
