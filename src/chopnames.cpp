// The names a chop writes: the checks made on them before the first cut file
// is opened, and the removal of the members of the set the chop replaced.
#include "chopnames.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "header.h"
#include "message.h"
#include "naming.h"
#include "plan.h"
#include "recovery_format.h"
#include "stream.h"

namespace {

// The name of recovery file `number` of the set of `plan`.
std::string recovery_name(const RunPlan& plan, int number) {
  return recovery_file_name(cutfile_name(plan, number));
}

// "cut file #3", "recovery file #1".
std::string member_text(const SetMember& m) {
  return std::string(m.recovery ? "recovery file #" : "cut file #") + dorva_itos(m.index);
}

// What stands at `name` that a cut file or recovery file is not written
// over: anything but a regular file (a directory, a FIFO, a socket, a
// device). Nothing there is no reason.
bool not_regular(const std::string& name) {
  struct stat st;
  return ::stat(name.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
}

// Whether the file at `name` may be written over by the chop of `plan`:
// nothing there, data, a damaged header or a member of the same set (one
// that stores the same name) may; a member of another set only with -f.
// False after a level-4 message.
bool may_write_over(const std::string& name, const RunPlan& plan) {
  const std::optional<SetMember> m = read_set_member(name);
  if (!m || m->stored == plan.stored_name) return true;
  if (plan.force) {
    message(MSG_VERBOSE, {name, " is ", member_text(*m), " of another set, of ", m->stored,
                          "; writing over it (-f)."});
    return true;
  }
  message(MSG_ERROR, {name, " is ", member_text(*m), " of another set, of ", m->stored,
                      "; refusing to write over it.", "",
                      plan.device
                          ? "give another disk, or -f to write over that set."
                          : "give another stem with -S or directory with -P, or -f to write over that set."});
  return false;
}

}  // namespace

void refuse_overwrite(const std::string& name) {
  message(MSG_ERROR, {"cut file ", name, " is the input being chopped; refusing to overwrite it."});
}

void refuse_not_regular(const std::string& name) {
  message(MSG_ERROR, {"cut file ", name, " is not a regular file; refusing to write to it."});
}

std::optional<SetMember> read_set_member(const std::string& name) {
  int fd = open_fd(name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  Stream in = Stream::adopt(fd);
  struct stat st;
  if (fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))) return std::nullopt;
  // The reader reports why a header is refused; here that is no news.
  std::string quiet;
  std::string* const saved = std::exchange(message_capture, &quiet);
  const HeaderLook look = dorva_look_for_header(in);
  message_capture = saved;
  if (look.verdict != HeaderVerdict::kHeader) return std::nullopt;
  SetMember m;
  if (is_recovery_line(look.lines[kRecoveryLine])) {
    char block[kHeaderBytes];
    if (!in.seek(0) || in.read(block, sizeof block) != sizeof block) return std::nullopt;
    const std::optional<RecoveryHeader> h = parse_recovery_header(std::string_view(block, sizeof block));
    if (!h) return std::nullopt;
    m.recovery = true;
    m.index = h->index;
    m.stored = h->name;
    return m;
  }
  m.index = header_decimal(look.lines[kIndexLine]);
  m.stored = look.lines[kNameLine];
  return m;
}

bool chop_may_write(const RunPlan& plan, const std::string& name, const struct stat* input) {
  if (input != nullptr && same_file(name, *input)) {
    refuse_overwrite(name);
    return false;
  }
  return may_write_over(name, plan);
}

ChopNames::ChopNames(const RunPlan& plan, const struct stat* input) : plan_(plan) {
  if (input != nullptr) input_ = *input;
}

bool ChopNames::may_write(const std::string& name) const {
  if (checked_.contains(name)) return true;
  return chop_may_write(plan_, name, input_ ? &*input_ : nullptr);
}

bool ChopNames::check(int cut_files) {
  // Outside device and prompted mode cut file 1 is written first whatever
  // the input's length; in them its disk is asked for first.
  const int known = cut_files > 0 || plan_.disk_mode() ? cut_files : 1;
  if (input_) {
    for (int n = 1; n <= known; ++n) {
      const std::string name = cutfile_name(plan_, n);
      if (same_file(name, *input_)) {
        refuse_overwrite(name);
        return false;
      }
    }
  }
  if (!plan_.device) {
    for (int n = 1; n <= known; ++n) {
      const std::string name = cutfile_name(plan_, n);
      if (not_regular(name)) {
        refuse_not_regular(name);
        return false;
      }
    }
  }
  // In device and prompted mode the names are looked at on each disk, after
  // its prompt.
  if (plan_.disk_mode()) return true;
  for (int n = 1; n <= known; ++n) {
    const std::string name = cutfile_name(plan_, n);
    if (!may_write_over(name, plan_)) return false;
    checked_.insert(name);
  }
  for (int r = 1; r <= plan_.recovery_files; ++r) {
    if (!may_write_over(recovery_name(plan_, r), plan_)) return false;
  }

  // The members of the set this chop replaces, at all the names it could
  // write.
  for (bool recovery : {false, true}) {
    for (int n = 1; n <= kMaxCutFiles; ++n) {
      const std::string name = recovery ? recovery_name(plan_, n) : cutfile_name(plan_, n);
      struct stat st;
      if (::lstat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      const std::optional<SetMember> m = read_set_member(name);
      if (m && m->recovery == recovery && m->index == n && m->stored == plan_.stored_name) {
        replaced_.push_back(Noted{name, recovery, n, st.st_dev, st.st_ino});
      }
    }
  }
  return true;
}

void ChopNames::remove_replaced(int cut_files, int recovery_files_written) {
  const std::string& stored = plan_.stored_name;
  for (const Noted& old : replaced_) {
    if (old.number <= (old.recovery ? recovery_files_written : cut_files)) continue;
    // Still the file that was noted, still that member, and never the
    // input.
    struct stat st;
    if (::lstat(old.name.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != old.dev ||
        st.st_ino != old.ino || (input_ && same_file(old.name, *input_))) {
      continue;
    }
    const std::optional<SetMember> m = read_set_member(old.name);
    if (!m || m->recovery != old.recovery || m->index != old.number || m->stored != stored) continue;
    if (::unlink(old.name.c_str()) != 0) {
      const int err = errno;
      message(MSG_WARNING, {"can't remove ", old.name, ", ", member_text(*m), " of the earlier set of ", stored,
                            "; a stitch may take it for a member of the new set."});
      message_reason(MSG_WARNING, old.name, err);
      continue;
    }
    message(MSG_VERBOSE, {"removed ", old.name, ", ", member_text(*m), " of the earlier set of ", stored, "."});
  }
}
