// Several file arguments that are the members of one set.
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <vector>

#include "header.h"
#include "member_arguments.h"
#include "message.h"
#include "naming.h"
#include "recovery_format.h"
#include "stream.h"

namespace {

// What one file argument is, as far as its name and header tell.
struct Argument {
  std::string name;
  int number = 0;         // the number in its name, 1 to 99
  bool recovery = false;  // named like a recovery file (".dvr")
  struct stat st {};
  std::optional<CutFileHeader> header;  // when its header parses
};

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The argument `name` when its base name is that of a member (six letters,
// two digits of 1 to 99, ".dvp" or ".dvr" in any case), it is a regular
// file, and a header that parses is of the kind its name says; its header
// read without a word.
std::optional<Argument> look_at(const char* name) {
  const std::string_view base = base_name(name);
  if (base.size() != 12 || base[8] != '.' || lower(base[9]) != 'd' || lower(base[10]) != 'v') return std::nullopt;
  const char kind = lower(base[11]);
  if (kind != 'p' && kind != 'r') return std::nullopt;
  for (size_t i = 0; i < 6; ++i) {
    if (!is_letter(base[i])) return std::nullopt;
  }
  if (!is_digit(base[6]) || !is_digit(base[7])) return std::nullopt;
  Argument a;
  a.name = name;
  a.number = (base[6] - '0') * 10 + (base[7] - '0');
  a.recovery = kind == 'r';
  if (a.number < 1) return std::nullopt;
  // Opened without waiting, so that a FIFO at the name never blocks.
  const int fd = open_fd(name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  Stream in = Stream::adopt(fd);
  if (fstat(fd, &a.st) != 0 || !S_ISREG(a.st.st_mode)) return std::nullopt;
  const std::int16_t mask = message_mask;
  message_mask = 0;
  a.header = read_header(in);
  message_mask = mask;
  // A header of the other kind than the name says is no member there.
  if (a.header && is_recovery_line(a.header->recovery_line) != a.recovery) return std::nullopt;
  return a;
}

}  // namespace

std::optional<std::string> one_set_member(std::span<char* const> names, StitchPlanOf plan_of) {
  std::vector<Argument> arguments;
  for (const char* name : names) {
    std::optional<Argument> a = look_at(name);
    if (!a) return std::nullopt;
    arguments.push_back(std::move(*a));
  }
  const Argument* chosen = nullptr;
  for (const Argument& a : arguments) {
    if (a.header && (chosen == nullptr || (chosen->recovery && !a.recovery))) chosen = &a;
  }
  if (chosen == nullptr) return std::nullopt;
  const std::string& stored = chosen->header->name;
  const RunPlan plan = plan_of(chosen->recovery ? cut_file_name_of(chosen->name) : chosen->name, stored);
  if (plan.disk_mode()) return std::nullopt;
  for (const Argument& a : arguments) {
    if (a.header && a.header->name != stored) return std::nullopt;
    const std::string cut_file = cutfile_name(plan, a.number);
    if (!same_file(a.recovery ? recovery_file_name(cut_file) : cut_file, a.st)) return std::nullopt;
  }
  return chosen->name;
}
