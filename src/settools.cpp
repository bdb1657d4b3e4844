// The set tools: --list and --check of a set of cut files and recovery files.
#include "settools.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chopnames.h"
#include "crc.h"
#include "disk_check.h"
#include "header.h"
#include "member_checks.h"
#include "message.h"
#include "naming.h"
#include "progress.h"
#include "recovery_code.h"
#include "recovery_format.h"
#include "recovery_stitch.h"
#include "set_reads.h"
#include "signals.h"
#include "stream.h"

namespace {

constexpr int kExitCantOpen = 3;
constexpr int kExitBadCutFileName = 7;

// Keeps every message off while it lives: the header reader and the stitch
// tell their findings in their own words, which a set tool puts in its own.
class Silence {
 public:
  Silence() : saved_(message_mask) { message_mask = 0; }
  ~Silence() { message_mask = saved_; }
  Silence(const Silence&) = delete;
  Silence& operator=(const Silence&) = delete;

 private:
  int16_t saved_;
};

// A descriptor closed when it goes.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// What stands at the name of one member of the set.
enum class State {
  kPresent,   // a header of the set that calls it by this number
  kMissing,   // nothing at the name
  kUnparsed,  // not a regular file, or a header that does not parse
  kOtherSet,  // a header that parses, of another set or another number
};

struct Member {
  int number = 0;
  std::string name;
  State state = State::kMissing;
  std::string why;  // for kUnparsed and kOtherSet
  std::int64_t file_bytes = 0;
  dev_t dev = 0;  // the file at the name, when there is one
  ino_t ino = 0;
  // A recovery file whose header fails its own check but whose lines still
  // store the set's name under this number: the count they record (at
  // least its number), else 0.
  int legible_count = 0;
  CutFileHeader header;                 // a present cut file's
  // A present cut file's header is, byte for byte, the one a chop writes
  // for its fields (a flipped byte in its padding or a field written
  // another way is read past by the header reader).
  bool exact_header = true;
  std::optional<RecoveryHeader> rheader;  // a present recovery file's
  // A recovery file whose whole header stores the set's name under another
  // number (renamed, or swapped with another): that header.
  std::optional<RecoveryHeader> moved;
  std::int64_t size() const { return rheader ? rheader->size : header.size; }
  std::uint16_t crc() const { return rheader ? rheader->crc : header.crc; }
};

// The set as its headers describe it.
struct Survey {
  RunPlan plan;
  std::string stored;
  int cut_files = 0;
  int recovery_files = 0;
  std::optional<RecoverySet> set;  // as the recovery files of the set record it
  // Where the recovery files record other sets too and no whole last cut
  // file tells which is this one: the others, in the order of the vote,
  // each with the count of recovery files its own headers record.
  std::vector<std::pair<RecoverySet, int>> disputed;
  std::int64_t full_bytes = -1;    // -1 when nothing tells
  std::int64_t set_bytes = -1;
  std::vector<Member> cuts;  // cut files 1 to cut_files
  std::vector<Member> recs;  // recovery files 1 to recovery_files, and any beyond at the set's names
  // The recovery files of `recs` that stand under another number's name,
  // each as the number its header records (the first one for each).
  std::vector<Member> moved;
  // For the stitch of a check: the header of the named cut file, or the
  // one a recovery file named gives its set's cut file 1.
  CutFileHeader start_header;
};

// Whether the 1024 header bytes `text` of a file at the name of recovery
// file `number` of the set that stores `stored`, which no header reader
// takes, are still a recovery file's of that set: a line holds the stored
// name (or one with a byte changed, or it begins or ends one), and the
// header magic or the start of a recovery line is there too; one damaged
// byte leaves that much. The
// count its count digits record then (at least `number`; `number` when
// they are damaged), else 0.
int damaged_recovery_count(std::string_view text, int number, const std::string& stored) {
  bool named = false;
  for (std::size_t at = 0; at < text.size() && !named;) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(at, end - at);
    if (line.size() == stored.size() && !stored.empty()) {
      std::size_t differ = 0;
      for (std::size_t i = 0; i < line.size(); ++i) differ += line[i] != stored[i] ? 1 : 0;
      named = differ <= 1;
    }
    at = end + 1;
  }
  // A damaged line end joins the name to the line before or after it.
  named = named || (!stored.empty() && (text.find("\n" + stored) != std::string_view::npos ||
                                         text.find(stored + "\n") != std::string_view::npos));
  const bool magic = text.starts_with(kHeaderMagic);
  if (!named || (!magic && text.find("recovery: ") == std::string_view::npos)) return 0;
  const std::size_t digits = kHeaderMagic.size() + 3;  // the count line, after the index's
  int count = number;
  if (text.size() > digits + 1 && std::isdigit(static_cast<unsigned char>(text[digits])) &&
      std::isdigit(static_cast<unsigned char>(text[digits + 1]))) {
    count = (text[digits] - '0') * 10 + (text[digits + 1] - '0');
  }
  return std::clamp<int>(count, number, kMaxRecoveryFiles);
}

// For the 1024 header bytes `text` of recovery file `number` of the set
// that stores `stored`, which fail their own check: the count that makes
// them whole again in place of the count they record (a damaged count
// digit), when one does.
std::optional<int> restored_count(const std::string& text, int number, const std::string& stored) {
  const std::size_t digits = kHeaderMagic.size() + 3;  // the count line, after the index's
  if (text.size() != kHeaderBytes) return std::nullopt;
  std::string block = text;
  for (int count = number; count <= kMaxRecoveryFiles; ++count) {
    block[digits] = static_cast<char>('0' + count / 10);
    block[digits + 1] = static_cast<char>('0' + count % 10);
    if (block == text) continue;
    const std::optional<RecoveryHeader> h = parse_recovery_header(block);
    if (h && h->name == stored && h->index == number) return count;
  }
  return std::nullopt;
}

// For a recovery file open as `in` whose header fails its own check: the
// count that makes it whole again (restored_count()), else the count its
// lines record when they parse as a header that stores `stored` under
// `number` with a recovery line (at least `number`), else as
// damaged_recovery_count() finds it; 0 when none tells.
int legible_recovery_count(Stream& in, int number, const std::string& stored) {
  std::string text(kHeaderBytes, '\0');
  text.resize(read_exactly_at(in.fd(), text.data(), text.size(), 0));
  if (std::optional<int> count = restored_count(text, number, stored)) return *count;
  if (!in.seek(0)) return 0;
  HeaderLook look;
  {
    Silence quiet;
    look = dorva_look_for_header(in);
  }
  if (look.verdict == HeaderVerdict::kHeader) {
    const CutFileHeader h = header_fields(look.lines);
    if (h.name == stored && h.index == number && is_recovery_line(h.recovery_line)) {
      return std::clamp<int>(h.count, number, kMaxRecoveryFiles);
    }
  }
  return damaged_recovery_count(text, number, stored);
}

// Where a member stands, from its header alone.
Member look_at(const std::string& name, int number, bool recovery, const std::string& stored) {
  Member m;
  m.number = number;
  m.name = name;
  struct stat st;
  if (::stat(name.c_str(), &st) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) {
      m.state = State::kUnparsed;
      m.why = std::string("it can't be looked at: ") + std::strerror(errno);
    }
    return m;
  }
  m.state = State::kUnparsed;
  if (!S_ISREG(st.st_mode)) {
    m.why = "it is not a regular file";
    return m;
  }
  m.file_bytes = st.st_size;
  m.dev = st.st_dev;
  m.ino = st.st_ino;
  const int fd = open_fd(name.c_str(), O_RDONLY | O_NOCTTY);
  if (fd < 0) {
    m.why = std::string("it can't be opened: ") + std::strerror(errno);
    return m;
  }
  Stream in = Stream::adopt(fd);
  if (recovery) {
    std::string why;
    m.rheader = read_recovery_header(in.fd(), &why);
    if (!m.rheader) {
      m.why = "its header does not parse: " + why;
      m.legible_count = legible_recovery_count(in, number, stored);
      return m;
    }
    if (m.rheader->name != stored || m.rheader->index != number) {
      m.why = "it holds recovery file #" + std::to_string(m.rheader->index) +
              (m.rheader->name != stored ? " of " + m.rheader->name : std::string());
      m.state = State::kOtherSet;
      // A recovery file of this set under another number (renamed, or a
      // flipped digit) still tells that the set has recovery files.
      if (m.rheader->name == stored) {
        m.legible_count = std::clamp<int>(m.rheader->count, 1, kMaxRecoveryFiles);
        m.moved = m.rheader;
      }
      m.rheader.reset();
      return m;
    }
    m.state = State::kPresent;
    return m;
  }
  HeaderLook look;
  {
    Silence quiet;
    look = dorva_look_for_header(in);
  }
  if (look.verdict != HeaderVerdict::kHeader) {
    m.why = look.verdict == HeaderVerdict::kNone ? "it does not begin with a header"
                                                 : "its header does not parse";
    return m;
  }
  m.header = header_fields(look.lines);
  if (m.header.name != stored || m.header.index != number || is_recovery_line(m.header.recovery_line)) {
    m.why = "it holds " + what_it_holds(m.header, number, stored);
    m.state = State::kOtherSet;
    return m;
  }
  m.state = State::kPresent;
  const std::optional<std::string> block =
      header_block(m.header.index, m.header.count, m.header.size, m.header.crc, stored, "");
  std::string bytes(kHeaderBytes, '\0');
  m.exact_header = block && read_exactly_at(in.fd(), bytes.data(), bytes.size(), 0) == bytes.size() && bytes == *block;
  return m;
}

// The value most often seen, the larger of those seen as often (the
// smaller with `smaller_wins`); `none` when nothing was seen.
template <typename T>
T most_often(const std::map<T, int>& tally, T none, bool smaller_wins = false) {
  T best = none;
  int seen = 0;
  for (const auto& [value, n] : tally) {
    if (n > seen || (n == seen && !smaller_wins)) {
      best = value;
      seen = n;
    }
  }
  return best;
}

// Reads the header of the named file, a member of a set: the status to end
// with when it is none (reported), else nothing, with the set's stored name,
// the header of its cut file 1 as far as the file tells and the plan in
// `survey`. In device mode (`device`) the file may be a block device.
std::optional<int> find_named(const char* name, RunPlan (*plan_of)(std::string_view, std::string_view),
                              Survey& survey, bool device) {
  struct stat st;
  Stream in = Stream::open(name, "rb");
  int err = errno;
  if (in.is_open() &&
      (fstat(in.fd(), &st) != 0 || !(S_ISREG(st.st_mode) || (device && S_ISBLK(st.st_mode))))) {
    err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    in = Stream();
  }
  if (!in.is_open()) {
    message(MSG_ERROR, {"can't open ", name, " for reading."});
    message_reason(MSG_ERROR, name, err);
    return kExitCantOpen;
  }
  HeaderLook look;
  {
    Silence quiet;
    look = dorva_look_for_header(in);
  }
  if (look.verdict != HeaderVerdict::kHeader) {
    message(MSG_ERROR, {name, " is no member of a set: it does not begin with a header that parses.", "",
                        "name another cut file or recovery file of the set."});
    return kSetToolNoSet;
  }
  CutFileHeader header = header_fields(look.lines);
  std::string member = name;
  if (is_recovery_line(header.recovery_line)) {
    std::string why;
    const std::optional<RecoveryHeader> rh = read_recovery_header(in.fd(), &why);
    if (!rh) {
      message(MSG_ERROR, {name, " is a damaged recovery file: ", why, ".", "",
                          "name another cut file or recovery file of the set."});
      return kSetToolNoSet;
    }
    Silence quiet;
    if (!stitch_from_recovery_file(in.fd(), device, member, header)) return kSetToolNoSet;
  }
  (void)in.close();
  if (dorva_parse_filename(member, device) == -1) return kExitBadCutFileName;
  survey.stored = header.name;
  survey.start_header = header;
  survey.plan = plan_of(member, header.name);
  return std::nullopt;
}

// The count of recovery files that the whole headers of those in `recs`
// recording `set` record, the smaller of those seen as often; `none` when
// no header records it.
int count_of_set(const std::vector<Member>& recs, const RecoverySet& set, int none) {
  std::map<int, int> counts;
  for (const Member& r : recs) {
    if (r.state == State::kPresent && r.rheader->set == set) ++counts[r.rheader->count];
  }
  return most_often(counts, none, true);
}

// Of the sets in `sets`, the one a chop wrote last as the numbers of the
// recovery files in `recs` tell, when they tell: a chop writes its
// recovery files from number 1 up to its count over those of an earlier
// one, so the files of every other set lie above the count of the last.
std::optional<RecoverySet> written_last(const std::vector<RecoverySet>& sets, const std::vector<Member>& recs) {
  for (const RecoverySet& candidate : sets) {
    const int count = count_of_set(recs, candidate, 0);
    const bool above = std::all_of(recs.begin(), recs.end(), [&](const Member& r) {
      return r.state != State::kPresent || r.rheader->set == candidate || r.number > count;
    });
    if (count > 0 && above) return candidate;
  }
  return std::nullopt;
}

// The set of `survey` and the count of its recovery files, from the whole
// headers of the cut files `cuts` and recovery files `recs` at the set's
// names. Where the recovery files disagree on the set, the others are of
// an earlier chop of a file of the same name (its recovery files left
// beside this set may outnumber this set's): the set is the one the whole
// last cut file agrees with, else the one the numbers tell was written
// last, else the one most of them record; the others then go to
// `survey.disputed`, for the data to settle (assess_settled()).
void choose_set(Survey& survey, const std::vector<Member>& cuts, const std::vector<Member>& recs) {
  using Key = std::tuple<int, std::int64_t, std::int64_t, int>;
  std::map<Key, int> sets;
  for (const Member& r : recs) {
    if (r.state != State::kPresent || r.number > survey.recovery_files ||
        r.rheader->set.cut_files != survey.cut_files) {
      continue;
    }
    const RecoverySet& s = r.rheader->set;
    ++sets[{s.cut_files, s.full_bytes, s.set_bytes, s.set_crc}];
  }
  if (sets.empty()) return;
  const auto set_of = [](const Key& key) {
    RecoverySet s;
    s.cut_files = std::get<0>(key);
    s.full_bytes = std::get<1>(key);
    s.set_bytes = std::get<2>(key);
    s.set_crc = static_cast<std::uint16_t>(std::get<3>(key));
    return s;
  };
  // The cut files hold the data and the recovery files only guard them:
  // the last cut file's whole header outweighs any number of records.
  const Member& last_cut = cuts[static_cast<std::size_t>(survey.cut_files - 1)];
  if (last_cut.state == State::kPresent && last_cut.header.count == survey.cut_files) {
    std::map<Key, int> agreeing;
    for (const auto& [key, n] : sets) {
      const RecoverySet s = set_of(key);
      if (s.cut_file_bytes(survey.cut_files) == last_cut.header.size && s.set_crc == last_cut.header.crc) {
        agreeing[key] = n;
      }
    }
    if (!agreeing.empty() && agreeing.size() < sets.size()) {
      survey.set = set_of(most_often(agreeing, agreeing.begin()->first));
      survey.recovery_files = count_of_set(recs, *survey.set, survey.recovery_files);
      return;
    }
  }
  // Most records first, as the vote takes them (of those recorded as
  // often, the larger first).
  std::vector<std::pair<int, RecoverySet>> voted;
  for (auto it = sets.rbegin(); it != sets.rend(); ++it) voted.emplace_back(it->second, set_of(it->first));
  std::stable_sort(voted.begin(), voted.end(), [](const auto& x, const auto& y) { return x.first > y.first; });
  std::vector<RecoverySet> order;
  for (const auto& v : voted) order.push_back(v.second);
  if (order.size() > 1) {
    if (const std::optional<RecoverySet> last = written_last(order, recs)) {
      std::stable_partition(order.begin(), order.end(), [&](const RecoverySet& x) { return x == *last; });
      survey.recovery_files = count_of_set(recs, *last, survey.recovery_files);
    }
  }
  survey.set = order.front();
  for (std::size_t i = 1; i < order.size(); ++i) {
    survey.disputed.emplace_back(order[i], count_of_set(recs, order[i], survey.recovery_files));
  }
}

// Finds the set of the named file: the status to end with when it is no
// member of a set (reported), else nothing and `survey` filled.
std::optional<int> survey_set(const char* name, RunPlan (*plan_of)(std::string_view, std::string_view),
                              Survey& survey) {
  if (std::optional<int> status = find_named(name, plan_of, survey, false)) return status;

  // Every name the set may use, so that no single header decides how many
  // files the set has.
  std::vector<Member> cuts;
  std::vector<Member> recs;
  std::map<int, int> counts;
  std::map<int, int> rcounts;
  std::map<int, int> legible;
  for (int i = 1; i <= kMaxCutFiles; ++i) {
    const std::string cut_name = cutfile_name(survey.plan, i);
    cuts.push_back(look_at(cut_name, i, false, survey.stored));
    recs.push_back(look_at(recovery_file_name(cut_name), i, true, survey.stored));
    if (cuts.back().state == State::kPresent) ++counts[cuts.back().header.count];
    if (recs.back().state == State::kPresent) {
      ++counts[recs.back().rheader->set.cut_files];
      ++rcounts[recs.back().rheader->count];
    }
    if (recs.back().legible_count > 0) ++legible[recs.back().legible_count];
  }
  std::vector<Member> voters = recs;
  for (const Member& r : recs) {
    if (!r.moved || std::any_of(survey.moved.begin(), survey.moved.end(),
                                [&](const Member& m) { return m.number == r.moved->index; })) {
      continue;
    }
    Member m = r;
    m.number = r.moved->index;
    m.state = State::kPresent;
    m.rheader = r.moved;
    m.moved.reset();
    survey.moved.push_back(m);
    voters.push_back(m);
    ++counts[m.rheader->set.cut_files];
    ++rcounts[m.rheader->count];
  }
  // Of counts recorded as often, the named file's own (the one a stitch of
  // it starts from): an earlier chop's cut files above the set may be as
  // many as the set's members that are left.
  int cut_count = most_often(counts, survey.start_header.count);
  const auto named = counts.find(survey.start_header.count);
  if (named != counts.end() && counts.count(cut_count) != 0 && named->second == counts.at(cut_count)) {
    cut_count = survey.start_header.count;
  }
  survey.cut_files = std::clamp(cut_count, 1, kMaxCutFiles);
  // The recovery files' count, from their whole headers; a chop writes over
  // the lower numbers of an earlier set, so of counts seen as often the
  // smaller is this set's and a file above it is left from an earlier one.
  // When no header is whole, the damaged ones that still read as the set's
  // tell that the set had recovery files, and how many.
  survey.recovery_files = !rcounts.empty() ? most_often(rcounts, 0, true) : most_often(legible, 0, true);

  choose_set(survey, cuts, voters);

  int last_rec = survey.recovery_files;
  for (const Member& r : recs) {
    if (r.state != State::kMissing) last_rec = std::max(last_rec, r.number);
  }
  cuts.resize(static_cast<std::size_t>(survey.cut_files));
  recs.resize(static_cast<std::size_t>(last_rec));
  survey.cuts = std::move(cuts);
  survey.recs = std::move(recs);

  if (survey.set) {
    survey.full_bytes = survey.set->full_bytes;
    survey.set_bytes = survey.set->set_bytes;
  } else {
    std::map<std::int64_t, int> sizes;
    for (const Member& c : survey.cuts) {
      if (c.state == State::kPresent && c.number < survey.cut_files) ++sizes[c.header.size];
    }
    const Member& last = survey.cuts.back();
    if (survey.cut_files == 1 && last.state == State::kPresent) sizes[last.header.size] = 1;
    survey.full_bytes = most_often(sizes, std::int64_t{-1});
    if (survey.full_bytes >= 0 && last.state == State::kPresent) {
      survey.set_bytes = survey.full_bytes * (survey.cut_files - 1) + last.header.size;
    }
  }
  return std::nullopt;
}

const char* state_text(State s) {
  switch (s) {
    case State::kPresent: return "present";
    case State::kMissing: return "missing";
    case State::kUnparsed: return "header does not parse";
    case State::kOtherSet: return "of another set";
  }
  return "";
}

void append_member(std::string& out, const char* kind, const Member& m) {
  char line[96];
  if (m.state == State::kPresent) {
    std::snprintf(line, sizeof line, "%s %02d  size %10lld  crc 0x%04X  ", kind, m.number,
                  static_cast<long long>(m.size()), static_cast<unsigned>(m.crc()));
  } else {
    std::snprintf(line, sizeof line, "%s %02d  size          -  crc      -  ", kind, m.number);
  }
  out += line;
  out += state_text(m.state);
  out += "  ";
  out += m.name;
  out += '\n';
}

std::string number_or_unknown(std::int64_t n) { return n < 0 ? std::string("unknown") : std::to_string(n); }

}  // namespace

int list_set(const char* name, RunPlan (*plan_of)(std::string_view, std::string_view)) {
  Survey survey;
  if (std::optional<int> status = survey_set(name, plan_of, survey)) return *status;
  std::string out;
  out += "name:           " + survey.stored + "\n";
  out += "size:           " + number_or_unknown(survey.set_bytes) + " bytes\n";
  out += "cut files:      " + std::to_string(survey.cut_files) + "\n";
  out += "full cut file:  " + number_or_unknown(survey.full_bytes) + " data bytes\n";
  out += "recovery files: " + std::to_string(survey.recovery_files) + "\n";
  for (const Member& m : survey.cuts) append_member(out, "cut file     ", m);
  for (const Member& m : survey.recs) append_member(out, "recovery file", m);
  errno = 0;
  bool written = std::fwrite(out.data(), 1, out.size(), stdout) == out.size();
  written = std::fflush(stdout) == 0 && written;
  if (!written) {
    message(MSG_ERROR, {"can't write to standard output."});
    message_reason(MSG_ERROR, "standard output", errno != 0 ? errno : EIO);
    return 1;
  }
  return 0;
}

namespace {

// The block table of the set of `survey`: that of the first recovery file
// whose header is whole, records the set the headers tell and holds a
// whole table; nothing without one (the older layout has none).
std::optional<BlockTable> set_block_table(const Survey& survey) {
  if (!survey.set) return std::nullopt;
  // A recovery file of an earlier chop of the same sizes records another
  // set CRC than the last cut file, or other sizes than the cut files.
  for (const Member& m : survey.cuts) {
    if (m.state != State::kPresent) continue;
    if (m.header.size != survey.set->cut_file_bytes(m.number)) return std::nullopt;
    if (m.number == survey.set->cut_files && m.header.crc != survey.set->set_crc) return std::nullopt;
  }
  for (const std::vector<Member>* recs : {&survey.recs, &survey.moved}) {
    for (const Member& m : *recs) {
      if (m.state != State::kPresent || !m.rheader || m.rheader->old_layout || !(m.rheader->set == *survey.set) ||
          m.rheader->count != survey.recovery_files || m.rheader->set.cut_files != survey.cut_files) {
        continue;
      }
      Fd fd(open_fd(m.name.c_str(), O_RDONLY | O_NOCTTY));
      if (fd.get() < 0) continue;
      std::optional<BlockTable> table = read_block_table(fd.get(), *m.rheader);
      if (table) return table;
    }
  }
  return std::nullopt;
}

// The first block of cut file `index` whose sum in `sums` differs from
// `table`'s, as "its 1 MiB block at 5242880 does not match the block
// table"; nothing when none does.
std::optional<std::string> block_problem(const BlockTable& table, int index, std::int64_t bytes,
                                         const std::vector<BlockSum>& sums) {
  for (std::int64_t b = 0; b < table.blocks; ++b) {
    if (sums[static_cast<std::size_t>(b)] == table.cut_file(index)[b]) continue;
    const std::int64_t length = block_length(bytes, b);
    return "its " + (length == kBlockBytes ? std::string("1 MiB") : std::to_string(length) + "-byte") + " block at " +
           std::to_string(b * kBlockBytes) + " does not match the block table of its recovery files";
  }
  return std::nullopt;
}

// "cut file #3 (x03.dvp)".
std::string member_text(const char* kind, const Member& m) {
  return std::string(kind) + " #" + std::to_string(m.number) + " (" + m.name + ")";
}

}  // namespace

namespace {

// What a check found: the verdict, and for each cut file and recovery file
// whether it is whole.
enum class CutVerdict { kWhole, kUnchecked, kBad };
struct Assessment {
  int status = kCheckWhole;
  std::vector<CutVerdict> cuts;  // entry index-1
  // Cut files found damaged by the block table alone, whose data give the
  // CRC their header records: a rebuild must give that CRC too. (Damage
  // that the CRC lets pass does; a cut file of a later chop than the
  // table's recovery files does not, and is no damage they can mend.)
  std::vector<bool> crc_held;
  std::vector<bool> recs;        // recovery files 1 to recovery_files: whole
  // Recovery files 1 to recovery_files whose header fits the set and whose
  // parity was read to its end, whole or not: a rebuild by the stripe
  // takes their blocks that agree with the block table, as the stitch
  // does (a damaged table or parity block costs that file no more).
  std::vector<bool> parity;
  std::vector<int> stale;        // recovery files above the count, left from an earlier chop
  // Whole cut files whose header is not the one a chop writes, with the
  // CRC of their data from a start of 0.
  std::vector<std::pair<int, std::uint16_t>> inexact;
  std::int64_t total = 0;        // the data bytes the headers record
  std::uint16_t last_crc = 0;    // the running CRC the last header records
};

// Why the header of the present cut file `m` does not fit the set of
// `survey`, or its length its header; nothing when both fit.
std::optional<std::string> header_problem(const Survey& survey, const Member& m) {
  const int n = survey.cut_files;
  const CutFileHeader& h = m.header;
  const std::int64_t expected =
      survey.set ? survey.set->cut_file_bytes(m.number) : (m.number < n ? survey.full_bytes : -1);
  if (h.count != n) return "its header records " + cut_files_text(h.count) + ", the set has " + std::to_string(n);
  if (h.size < 0 || (expected >= 0 && h.size != expected) ||
      (expected < 0 && survey.full_bytes >= 0 && h.size > survey.full_bytes)) {
    return "its header records " + std::to_string(h.size) + " data bytes, the set puts " +
           (expected >= 0 ? std::to_string(expected) : "fewer") + " in it";
  }
  if (m.file_bytes != static_cast<std::int64_t>(kHeaderBytes) + h.size) {
    return "it holds " + std::to_string(m.file_bytes - static_cast<std::int64_t>(kHeaderBytes)) +
           " data bytes, its header records " + std::to_string(h.size);
  }
  return std::nullopt;
}

void report_not_whole(const char* kind, const Member& m, const std::string& why) {
  const std::string what = m.state == State::kMissing ? " is missing." : " is not whole: " + why + ".";
  message(MSG_WARNING, {member_text(kind, m), what});
}

// The data a check reads: those of every cut file whose header fits the
// set, and of every recovery file whose header does, read at once.
class CheckReads {
 public:
  explicit CheckReads(const Survey& survey)
      : cut_(survey.cuts.size(), kNone), rec_(survey.recs.size(), kNone) {}
  // With `blocks`, the sum of each of that many blocks of its data too.
  void add_cut_file(const Member& m, std::int64_t blocks = 0) {
    add(cut_, m, m.header.size, false);
    files_.back().sums.assign(static_cast<std::size_t>(blocks), BlockSum());
  }
  void add_recovery_file(const Member& m) { add(rec_, m, 0, true); }
  std::int64_t bytes() const { return bytes_; }
  void read() { read_set_files(files_); }
  // What the read of cut file or recovery file `number` gave; null when it
  // was not read.
  const SetFileRead* of_cut_file(int number) const { return of(cut_, number); }
  const SetFileRead* of_recovery_file(int number) const { return of(rec_, number); }

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  void add(std::vector<std::size_t>& at, const Member& m, std::int64_t bytes, bool recovery) {
    at[static_cast<std::size_t>(m.number - 1)] = files_.size();
    SetFileRead r;
    r.name = m.name;
    r.bytes = bytes;
    r.recovery = recovery;
    files_.push_back(std::move(r));
    bytes_ += recovery ? m.file_bytes : bytes;
  }
  const SetFileRead* of(const std::vector<std::size_t>& at, int number) const {
    const auto k = static_cast<std::size_t>(number - 1);
    return k < at.size() && at[k] != kNone ? &files_[at[k]] : nullptr;
  }
  std::vector<SetFileRead> files_;
  std::vector<std::size_t> cut_;
  std::vector<std::size_t> rec_;
  std::int64_t bytes_ = 0;
};

// Whether the present recovery file `m` is one of the set whose whole
// headers fit it, to be read.
bool recovery_header_fits(const Survey& survey, const Member& m) {
  return m.state == State::kPresent && m.number <= survey.recovery_files &&
         m.rheader->count == survey.recovery_files && survey.set && m.rheader->set == *survey.set;
}

// Reads, with the progress line, every file of `survey` whose header fits,
// with the sums of `blocks` blocks of each cut file.
CheckReads read_for_check(const Survey& survey, std::int64_t blocks) {
  CheckReads reads(survey);
  for (const Member& m : survey.cuts) {
    if (m.state == State::kPresent && !header_problem(survey, m)) reads.add_cut_file(m, blocks);
  }
  for (const Member& m : survey.recs) {
    if (recovery_header_fits(survey, m)) reads.add_recovery_file(m);
  }
  progress_begin("checking", reads.bytes());
  reads.read();
  progress_end();
  return reads;
}

// Why the present recovery file `m` of `survey`, at most its count, is not
// whole: its header does not fit the set, or its data (as `reads` found
// them) do not fit their CRC; nothing when it is whole.
std::optional<std::string> recovery_problem(const Survey& survey, const Member& m, const CheckReads& reads) {
  if (m.rheader->count != survey.recovery_files) {
    return "its header records " + std::to_string(m.rheader->count) + " recovery files, the set has " +
           std::to_string(survey.recovery_files);
  }
  if (!survey.set || !(m.rheader->set == *survey.set)) return std::string("it records another set than the cut files hold");
  const SetFileRead* read = reads.of_recovery_file(m.number);
  if (read == nullptr || !read->ok) return read != nullptr ? read->why : std::string("it was not read");
  return std::nullopt;
}

// Whether the parity of the present recovery file `m` of `survey`, whole
// or not, was read to its end by its check (`reads`): its header fits the
// set and no read of it failed. Damage found after that (its parity's
// CRC, its block table) leaves its blocks to the table's judgement.
bool parity_was_read(const Survey& survey, const Member& m, const CheckReads& reads) {
  if (m.state != State::kPresent || !recovery_header_fits(survey, m)) return false;
  const SetFileRead* read = reads.of_recovery_file(m.number);
  return read != nullptr && read->done && !read->unreadable;
}

// Checks the recovery files of `survey`, each whole (as `reads` found it)
// and of the set the cut files hold, into `result.recs`, telling what is not
// whole; the number of those that are not.
int assess_recovery_files(const Survey& survey, const CheckReads& reads, Assessment& result) {
  int bad_recs = 0;
  for (const Member& m : survey.recs) {
    if (m.number > survey.recovery_files) {
      // Above the set's count: a whole recovery file of the set's name
      // under its own number is left from an earlier chop with more of
      // them, which a chop replacing that set removes, and so does a
      // repair. Anything else there is no file of the set and stays.
      if (m.state == State::kPresent) {
        message(MSG_WARNING, {member_text("recovery file", m), " is left from an earlier chop with ",
                              std::to_string(m.rheader->count), " recovery files; the set has ",
                              std::to_string(survey.recovery_files), "."});
        result.stale.push_back(m.number);
        ++bad_recs;
      } else if (m.state != State::kMissing) {
        message(MSG_VERBOSE, {m.name, " is no file of the set: ", m.why, "; it is left as it is."});
      }
      continue;
    }
    const std::optional<std::string> problem = m.state == State::kPresent ? recovery_problem(survey, m, reads) : m.why;
    result.recs.push_back(!problem);
    result.parity.push_back(!problem || parity_was_read(survey, m, reads));
    if (problem) {
      report_not_whole("recovery file", m, *problem);
      ++bad_recs;
    }
  }
  return bad_recs;
}

// Why the data of the present cut file `m`, whose header fits the set, are
// not whole, as `read` found them: they do not lead from one of `starts`
// (where the CRC may stand at its start) to the CRC its header records, or
// could not be read; nothing when they are whole. Where the next cut file's
// CRC may start goes to `next`.
std::optional<std::string> data_problem(const Member& m, const SetFileRead& read, const CrcStarts& starts,
                                        CrcStarts& next) {
  if (!read.ok) return read.why;
  const CutFileHeader& h = m.header;
  bool matched = false;
  for (int k = 0; k < starts.n; ++k) {
    if (crc_continue(starts.value[k], read.own, h.size) == h.crc) matched = true;
  }
  next.add(h.crc);
  if (matched) return std::nullopt;
  if (starts.n == 0) return std::string("the cut file before it is not whole");
  next.add(crc_continue(starts.value[0], read.own, h.size));
  return std::string("its data do not give the CRC its header records");
}

// Whether the data CRCs `own` (from a start of 0) of the cut files of the
// set `set` of `survey`, those marked in `rebuilt` as rebuilt, give the
// running CRCs that the whole headers of the others (and of those rebuilt
// that `a` found holding their CRC) record and end at the set's CRC; the
// running CRCs go to `running` when given.
bool crcs_agree(const Survey& survey, const Assessment& a, const RecoverySet& set, const std::vector<bool>& rebuilt,
                const std::vector<std::uint16_t>& own, std::vector<std::uint16_t>* running) {
  std::uint16_t crc = 0xFFFF;
  bool agree = true;
  for (int i = 1; i <= survey.cut_files; ++i) {
    const auto k = static_cast<std::size_t>(i - 1);
    crc = crc_continue(crc, own[k], set.cut_file_bytes(i));
    if (running != nullptr) (*running)[k] = crc;
    if ((!rebuilt[k] || a.crc_held[k]) && survey.cuts[k].header.crc != crc) agree = false;
  }
  return agree && crc == set.set_crc;
}

// The recovery files that a rebuild by the stripe of the set `set` of
// `survey` reads, as `a` found them: every one whose parity was read, each
// opened by `open` (a descriptor, or -1 to leave it out), giving what its
// file holds of its parity (a file cut short reads as zeros past that).
template <typename Open>
std::vector<std::pair<int, ShardSource>> stripe_recovery_sources(const Survey& survey, const Assessment& a,
                                                                 const RecoverySet& set, Open open) {
  std::vector<std::pair<int, ShardSource>> recovery;
  for (int r = 1; r <= survey.recovery_files; ++r) {
    const Member* at = a.parity[static_cast<std::size_t>(r - 1)] ? &survey.recs[static_cast<std::size_t>(r - 1)] : nullptr;
    // Where its own name holds no parity of it, a recovery file of the set
    // under another number's name gives the blocks that agree with the
    // table, as any recovery file whose parity was not checked.
    for (const Member& moved : survey.moved) {
      if (at == nullptr && moved.number == r && !moved.rheader->old_layout && moved.rheader->set == set &&
          moved.rheader->count == survey.recovery_files) {
        at = &moved;
      }
    }
    if (at == nullptr) continue;
    const Member& m = *at;
    const int fd = open(m);
    if (fd < 0) continue;
    const std::int64_t held =
        std::clamp<std::int64_t>(m.file_bytes - static_cast<std::int64_t>(kHeaderBytes), 0, set.shard_bytes());
    recovery.emplace_back(r, ShardSource{fd, static_cast<std::int64_t>(kHeaderBytes), nullptr, held});
  }
  return recovery;
}

// Whether a rebuild by the stripe `res` of the set `set` of `survey`, as `a`
// found its cut files, gives the running CRCs the set records: through each
// cut file whose data it saw whole, what a header whose check held records,
// and the set's CRC at the end, where that can be told. (A table may be
// forged together with its recovery file.)
bool stripe_crcs_agree(const Survey& survey, const Assessment& a, const RecoverySet& set, const StripeResult& res) {
  std::optional<std::uint16_t> running = std::uint16_t{0xFFFF};  // through the cut file before, when known
  for (int i = 1; i <= survey.cut_files; ++i) {
    const auto k = static_cast<std::size_t>(i - 1);
    const std::optional<std::uint16_t>& own = res.crc_from_zero[k];
    std::optional<std::uint16_t> through;
    if (running && own) through = crc_continue(*running, *own, set.cut_file_bytes(i));
    const std::uint16_t recorded = survey.cuts[k].header.crc;
    if (a.cuts[k] == CutVerdict::kWhole) {
      if (through && *through != recorded) return false;
      running = recorded;
    } else if (a.cuts[k] == CutVerdict::kUnchecked) {
      running = through ? through : std::optional<std::uint16_t>(recorded);
    } else {
      if (a.crc_held[k] && through && *through != recorded) return false;
      running = through;
    }
  }
  return !running || *running == set.set_crc;
}

// Whether the whole recovery files of `survey` rebuild its data whole, as
// `a` found the files, judged as a repair judges its rebuild: the cut files
// that are not whole rebuilt (into nothing) from the others and the whole
// recovery files, and the running CRCs then checked; when they fail, those
// that could not be checked on their own are rebuilt too, once. Nothing
// when it cannot be told (reported): a rebuild that failed to read or the
// memory that failed it.
// With the block table `table`, by the stripe: the cut files that are not
// whole give the blocks that agree with it, and so do the recovery files
// whose parity was read, whole or not.
std::optional<bool> rebuilds_whole(const Survey& survey, const Assessment& a, const std::optional<BlockTable>& table) {
  if (!survey.set) return false;
  const RecoverySet& set = *survey.set;
  const auto n = static_cast<std::size_t>(survey.cut_files);
  std::vector<std::unique_ptr<Fd>> open;
  if (table) {
    const std::vector<std::pair<int, ShardSource>> recovery =
        stripe_recovery_sources(survey, a, set, [&open](const Member& m) {
          open.push_back(std::make_unique<Fd>(open_fd(m.name.c_str(), O_RDONLY | O_NOCTTY)));
          return open.back()->get();
        });
    std::vector<StripeCutFile> cut_files(n);
    for (std::size_t k = 0; k < n; ++k) {
      const Member& m = survey.cuts[k];
      StripeCutFile& c = cut_files[k];
      if (m.state == State::kMissing || m.file_bytes <= static_cast<std::int64_t>(kHeaderBytes)) continue;
      open.push_back(std::make_unique<Fd>(open_fd(m.name.c_str(), O_RDONLY | O_NOCTTY)));
      if (open.back()->get() < 0) continue;
      c.source = ShardSource{open.back()->get(), static_cast<std::int64_t>(kHeaderBytes), nullptr,
                             std::min(m.file_bytes - static_cast<std::int64_t>(kHeaderBytes),
                                      set.cut_file_bytes(static_cast<int>(k + 1)))};
      // Those found whole had every block checked against the table.
      if (a.cuts[k] != CutVerdict::kBad) c.known.assign(static_cast<std::size_t>(table->blocks), BlockState::kGood);
    }
    const StripeResult res = rebuild_stripes(set, *table, cut_files, recovery, std::vector<ShardTarget>(n));
    if (!res.problem.empty()) {
      message(MSG_ERROR, {"can't tell whether the data can be rebuilt: ", res.problem});
      return std::nullopt;
    }
    return res.ok && stripe_crcs_agree(survey, a, set, res);
  }
  std::vector<std::pair<int, ShardSource>> recovery;
  for (int r = 1; r <= survey.recovery_files; ++r) {
    if (!a.recs[static_cast<std::size_t>(r - 1)]) continue;
    open.push_back(std::make_unique<Fd>(open_fd(survey.recs[static_cast<std::size_t>(r - 1)].name.c_str(),
                                                O_RDONLY | O_NOCTTY)));
    recovery.emplace_back(r, ShardSource{open.back()->get(), static_cast<std::int64_t>(kHeaderBytes), nullptr,
                                         set.shard_bytes(), true});
  }
  std::vector<bool> rebuilt(n);
  std::size_t unchecked = 0;
  for (std::size_t k = 0; k < n; ++k) {
    rebuilt[k] = a.cuts[k] == CutVerdict::kBad;
    unchecked += a.cuts[k] == CutVerdict::kUnchecked ? 1 : 0;
  }
  for (int attempt = 0; attempt < 2; ++attempt) {
    const auto erased = static_cast<std::size_t>(std::count(rebuilt.begin(), rebuilt.end(), true));
    if (erased == 0 || erased > recovery.size()) return false;
    std::vector<ShardSource> sources(n);
    for (std::size_t k = 0; k < n; ++k) {
      if (rebuilt[k]) continue;
      open.push_back(std::make_unique<Fd>(open_fd(survey.cuts[k].name.c_str(), O_RDONLY | O_NOCTTY)));
      sources[k] = ShardSource{open.back()->get(), static_cast<std::int64_t>(kHeaderBytes), nullptr,
                               set.cut_file_bytes(static_cast<int>(k + 1)), true};
    }
    const RebuildResult res = rebuild_cut_files(set, sources, recovery, std::vector<ShardTarget>(n));
    if (!res.ok) {
      message(MSG_ERROR, {"can't tell whether the data can be rebuilt: ", res.problem});
      return std::nullopt;
    }
    if (crcs_agree(survey, a, set, rebuilt, res.crc_from_zero, nullptr)) return true;
    if (unchecked == 0) return false;
    for (std::size_t k = 0; k < n; ++k) rebuilt[k] = rebuilt[k] || a.cuts[k] == CutVerdict::kUnchecked;
  }
  return false;
}

// Checks every file of the set of `survey`, telling what is not whole and
// the verdict; forgets the recovery files' set when the cut files hold
// another.
Assessment assess(Survey& survey) {
  Assessment result;
  const int n = survey.cut_files;
  int bad_cuts = 0;

  // The cut files: each header against the set, each file's data against
  // the running CRC its header records, from where the previous header
  // leaves it (or, when that header's own check failed, from what its data
  // give: the damage may be in its CRC line).
  // With a block table, every block of every cut file is checked too:
  // damage that its CRC lets pass is seen there.
  const std::optional<BlockTable> table = set_block_table(survey);
  const CheckReads reads = read_for_check(survey, table ? table->blocks : 0);
  CrcStarts starts;
  starts.add(0xFFFF);
  std::int64_t total = 0;
  std::uint16_t last_crc = 0;
  bool chain_whole = true;
  for (Member& m : survey.cuts) {
    std::string why = m.why;
    bool whole = m.state == State::kPresent;
    bool blocks_bad = false;  // judged by the block table: damaged whatever its CRC
    CrcStarts next;
    if (!whole) result.crc_held.push_back(false);
    if (whole) {
      std::optional<std::string> problem = header_problem(survey, m);
      const SetFileRead* read = problem ? nullptr : reads.of_cut_file(m.number);
      if (!problem) problem = data_problem(m, *read, starts, next);
      const bool crc_held = !problem;
      if (read != nullptr && read->ok && table) {
        if (std::optional<std::string> blocks = block_problem(*table, m.number, m.header.size, read->sums)) {
          problem = blocks;
          blocks_bad = true;
        }
      }
      result.crc_held.push_back(blocks_bad && crc_held);
      if (problem) {
        why = *problem;
        whole = false;
      }
      total += m.header.size;
      last_crc = m.header.crc;
    }
    CutVerdict verdict = CutVerdict::kWhole;
    if (whole && !m.exact_header) {
      // Its fields and data are whole: a new header is all it needs.
      report_not_whole("cut file", m, "its header is not the one a chop writes for its fields");
      result.inexact.emplace_back(m.number, reads.of_cut_file(m.number)->own);
    }
    if (!whole) {
      // A header of the set whose data could not be checked for want of a
      // start is told apart; the rebuild below judges its data.
      if (m.state == State::kPresent && starts.n == 0 && next.n > 0 && !blocks_bad) {
        message(MSG_WARNING, {member_text("cut file", m), " cannot be checked on its own: ", why, "."});
        verdict = CutVerdict::kUnchecked;
        // Should the rebuild find its data whole, its header is written
        // anew too.
        if (!m.exact_header) result.inexact.emplace_back(m.number, reads.of_cut_file(m.number)->own);
      } else {
        report_not_whole("cut file", m, why);
        ++bad_cuts;
        verdict = CutVerdict::kBad;
      }
      chain_whole = false;
    }
    result.cuts.push_back(verdict);
    starts = next;
  }
  if (chain_whole && survey.set && (survey.set->set_crc != last_crc || survey.set->set_bytes != total)) {
    // The cut files agree with each other; the recovery files record
    // another set of the same name and numbers.
    survey.set.reset();
  }

  // The recovery files: each one whole and of the set the cut files hold.
  // The recovery files, and the cut files whose header alone is not whole.
  const int bad_others = assess_recovery_files(survey, reads, result) + static_cast<int>(result.inexact.size());
  result.total = total;
  result.last_crc = last_crc;

  if (chain_whole && bad_others == 0) {
    result.status = tell_check_verdict(survey.stored, n, survey.recovery_files, 0, true, "");
    return result;
  }
  bool data_whole = chain_whole;
  if (!data_whole) {
    const std::optional<bool> rebuilds = rebuilds_whole(survey, result, table);
    if (!rebuilds) {
      result.status = kSetToolNoSet;
      return result;
    }
    data_whole = *rebuilds;
  }
  result.status = tell_check_verdict(survey.stored, n, survey.recovery_files, bad_cuts + bad_others, data_whole,
                                     "dorva --repair " + survey.plan.name + " would restore them.");
  return result;
}

// `survey` taken as the set `set` with `count` recovery files, members at
// every number up to the count looked at.
void take_set(Survey& survey, const RecoverySet& set, int count) {
  survey.set = set;
  survey.recovery_files = count;
  survey.full_bytes = set.full_bytes;
  survey.set_bytes = set.set_bytes;
  for (int r = static_cast<int>(survey.recs.size()) + 1; r <= count; ++r) {
    survey.recs.push_back(look_at(recovery_file_name(cutfile_name(survey.plan, r)), r, true, survey.stored));
  }
}

// assess() of the set of `survey`. Where its recovery files disagree on
// the set and no whole last cut file tells which is this one, the vote
// alone does not decide: an earlier chop's files may outnumber this set's.
// The set the vote chose stands unless its data cannot be rebuilt whole
// and those of another set the recovery files record can (each tried
// silently, in the order of the vote); `survey` is then that set's.
Assessment assess_settled(Survey& survey) {
  if (!survey.disputed.empty()) {
    std::optional<Survey> won;
    {
      Silence quiet;
      Survey voted = survey;
      const int status = assess(voted).status;
      if (status == kCheckBeyond) {
        for (const auto& [set, count] : survey.disputed) {
          Survey other = survey;
          take_set(other, set, count);
          const int s = assess(other).status;
          if (s == kCheckWhole || s == kCheckRepairable) {
            won = std::move(other);
            break;
          }
          if (s != kCheckBeyond) break;  // it cannot be told: the vote stands
        }
      }
    }
    if (won) {
      won->disputed.clear();
      survey = std::move(*won);
    }
  }
  return assess(survey);
}

}  // namespace

int tell_check_verdict(const std::string& stored, int cut_files, int recovery_files, int not_whole,
                       bool data_whole, const std::string& hint) {
  const std::string set_text = stored + " (" + cut_files_text(cut_files) + ", " + std::to_string(recovery_files) +
                               (recovery_files == 1 ? " recovery file)" : " recovery files)");
  if (data_whole && not_whole == 0) {
    message(MSG_ERROR, {"the set of ", set_text, " is whole."});
    return kCheckWhole;
  }
  const std::string files_text = not_whole == 0 ? std::string("files")
                                                : std::to_string(not_whole) + (not_whole == 1 ? " file" : " files");
  if (data_whole) {
    message(MSG_ERROR, {"the set of ", set_text, " is not whole: ", files_text,
                        " of it missing or damaged, but its data can be rebuilt whole from the others.", "", hint});
    return kCheckRepairable;
  }
  message(MSG_ERROR, {"the set of ", set_text, " is not whole: ", files_text,
                      " of it missing or damaged, and its data cannot be rebuilt whole."});
  return kCheckBeyond;
}

int check_set(const char* name, RunPlan (*plan_of)(std::string_view, std::string_view), bool disks,
              bool device) {
  Survey survey;
  if (disks) {
    if (std::optional<int> status = find_named(name, plan_of, survey, device)) return *status;
    return check_set_on_disks(survey.plan, survey.start_header);
  }
  if (std::optional<int> status = survey_set(name, plan_of, survey)) return *status;
  return assess_settled(survey).status;
}

namespace {

// A file being made beside the member it replaces: a temporary in the
// member's directory, removed on every road but its rename into place.
class Replacement {
 public:
  Replacement() = default;
  ~Replacement() {
    if (fd_ >= 0) ::close(fd_);
    if (!temp_.empty()) {
      const CleanupSignalsBlocked blocked;
      removal_.release();
      (void)::unlinkat(dir_, temp_.c_str(), 0);
    }
  }
  Replacement(const Replacement&) = delete;
  Replacement& operator=(const Replacement&) = delete;

  // Creates the temporary for the member `name` in the directory open on
  // `dir`; false with errno.
  bool create(int dir, const std::string& name) {
    dir_ = dir;
    final_ = std::string(base_name(name));
    const CleanupSignalsBlocked blocked;
    fd_ = create_temporary_beside(dir, final_, 0666, temp_);
    if (fd_ < 0) return false;
    if (!removal_.arm(dir, temp_.c_str())) {
      const int err = errno;
      (void)::unlinkat(dir, temp_.c_str(), 0);
      temp_.clear();
      errno = err;
      return false;
    }
    return true;
  }
  int fd() const { return fd_; }

  // Flushes and closes the file; false with errno.
  bool finish() {
    const bool synced = sync_file(fd_);
    int err = errno;
    const bool closed = ::close(fd_) == 0;
    if (synced) err = errno;
    fd_ = -1;
    errno = err;
    return synced && closed;
  }

  // Puts the file in the member's place; false with errno.
  bool commit() {
    const CleanupSignalsBlocked blocked;
    if (::renameat(dir_, temp_.c_str(), dir_, final_.c_str()) != 0) return false;
    removal_.release();
    temp_.clear();
    return true;
  }

 private:
  int dir_ = -1;
  int fd_ = -1;
  std::string final_;
  std::string temp_;
  RemovedOnSignal removal_;
};

// The set the cut files hold, when they are all whole and no recovery file
// records it.
std::optional<RecoverySet> set_of_cut_files(const Survey& survey, const Assessment& a) {
  RecoverySet s;
  s.cut_files = survey.cut_files;
  s.full_bytes = survey.cut_files == 1 ? std::max<std::int64_t>(a.total, 1) : survey.full_bytes;
  s.set_bytes = a.total;
  s.set_crc = a.last_crc;
  if (!s.possible()) return std::nullopt;
  return s;
}

// Whether the `bytes` data bytes after the header of the file open on `fd`
// have the CRC `crc` from a start of 0.
bool data_has_crc(int fd, std::int64_t bytes, std::uint16_t crc, std::vector<byte>& buf) {
  std::uint16_t got = 0;
  std::string why;
  return data_crc_of(fd, bytes, buf, got, why) && got == crc;
}

// A repair in stages: what is to be rebuilt and may be replaced, the
// sources opened, the cut files rebuilt into temporaries beside them and
// read back, the recovery files computed again, and every file put in its
// place only once all of them were checked. Each stage returns a status
// when the repair ends there (having said why), nothing when it goes on.
class SetRepair {
 public:
  SetRepair(Survey& survey, const Assessment& a, bool force) : survey_(survey), a_(a), force_(force) {}

  std::optional<int> plan();
  std::optional<int> open_sources();
  std::optional<int> rebuild_cut_files_beside();
  std::optional<int> rewrite_headers_beside();
  std::optional<int> rebuild_recovery_files_beside();
  std::optional<int> put_in_place();

 private:
  const std::string nothing_ = "nothing was written or removed.";

  int failed(const std::string& what, int err) const {
    const std::string reason = err != 0 ? std::string(": ") + std::strerror(err) : std::string();
    message(MSG_ERROR, {what + reason + " -- " + nothing_});
    return kSetToolNoSet;
  }
  bool refused_in_the_way(const Member& m) const;
  int open_member(const Member& m) {
    open_.push_back(std::make_unique<Fd>(open_fd(m.name.c_str(), O_RDONLY | O_NOCTTY)));
    return open_.back()->get();
  }
  // One try at rebuilding the cut files marked in rebuilt_; false when the
  // running CRCs it gives do not agree with the whole headers and the set.
  std::optional<int> rebuild_once(bool& agree);
  // rebuild_once() by the stripe, with the block table: the blocks of the
  // cut files rebuilt that agree with the table are kept, the others
  // rebuilt from their stripes. False after a message when a stripe
  // cannot be.
  std::optional<int> rebuild_by_stripe();
  std::optional<int> write_rebuilt_headers();
  template <typename Placed>
  void report_part_placed(const std::vector<Placed>& order, std::size_t placed, int err) const;
  void remove_stale() const;

  Survey& survey_;
  const Assessment& a_;
  const bool force_;
  int n_ = 0;
  int r_count_ = 0;
  std::optional<RecoverySet> set_;
  std::vector<int> whole_recs_;
  std::vector<int> bad_cuts_;
  std::vector<int> unchecked_;
  std::vector<int> bad_recs_;
  std::string dir_name_;
  std::unique_ptr<Fd> dir_;
  std::vector<std::unique_ptr<Fd>> open_;
  std::vector<ShardSource> sources_;
  std::vector<std::pair<int, ShardSource>> recovery_;
  std::vector<std::unique_ptr<Replacement>> cut_temps_;
  std::vector<std::unique_ptr<Replacement>> rec_temps_;
  std::vector<std::uint16_t> running_;
  std::vector<std::uint16_t> own_;
  std::vector<bool> rebuilt_;
  std::optional<BlockTable> table_;  // the set's block table, when its recovery files have one
};

// What stands at a name to be written: a member of another set (one that
// stores another name: a chop of this set writes over its own members under
// any number) only with -f, anything but a regular file never.
bool SetRepair::refused_in_the_way(const Member& m) const {
  const std::optional<SetMember> there = m.state == State::kOtherSet ? read_set_member(m.name) : std::nullopt;
  if (m.state == State::kOtherSet && !force_ && !(there && there->stored == survey_.stored)) {
    message(MSG_ERROR, {m.name, ": ", m.why, "; it is not replaced without -f."});
    return true;
  }
  if (m.state == State::kUnparsed && m.why == "it is not a regular file") {
    message(MSG_ERROR, {m.name, " is not a regular file; it is not replaced."});
    return true;
  }
  return false;
}

std::optional<int> SetRepair::plan() {
  n_ = survey_.cut_files;
  r_count_ = survey_.recovery_files;
  const bool chain_whole =
      std::all_of(a_.cuts.begin(), a_.cuts.end(), [](CutVerdict v) { return v == CutVerdict::kWhole; });
  set_ = survey_.set;
  if (!set_ && chain_whole) set_ = set_of_cut_files(survey_, a_);
  for (int r = 1; r <= r_count_; ++r) {
    (a_.recs[static_cast<std::size_t>(r - 1)] ? whole_recs_ : bad_recs_).push_back(r);
  }
  for (int i = 1; i <= n_; ++i) {
    if (a_.cuts[static_cast<std::size_t>(i - 1)] == CutVerdict::kBad) bad_cuts_.push_back(i);
    if (a_.cuts[static_cast<std::size_t>(i - 1)] == CutVerdict::kUnchecked) unchecked_.push_back(i);
  }
  if (set_) table_ = set_block_table(survey_);
  // With a block table only the damaged blocks count, stripe by stripe:
  // the rebuild tells whether they are too many.
  if (!set_ || (!table_ && bad_cuts_.size() > whole_recs_.size())) {
    message(MSG_ERROR, {"the recovery files found do not rebuild the set in place: ", nothing_});
    return kCheckBeyond;
  }
  bool refused = false;
  for (int i : bad_cuts_) refused = refused_in_the_way(survey_.cuts[static_cast<std::size_t>(i - 1)]) || refused;
  for (int r : bad_recs_) refused = refused_in_the_way(survey_.recs[static_cast<std::size_t>(r - 1)]) || refused;
  if (refused) {
    message(MSG_ERROR, {nothing_});
    return kSetToolNoSet;
  }
  return std::nullopt;
}

// The sources: the whole cut files (and those that could not be checked on
// their own, whose data the rebuilt CRCs then judge) and the whole recovery
// files; and the directory the temporaries go to.
std::optional<int> SetRepair::open_sources() {
  dir_name_ = directory_of(survey_.cuts.front().name);
  dir_ = std::make_unique<Fd>(open_fd(dir_name_.c_str(), O_RDONLY | O_DIRECTORY));
  if (dir_->get() < 0) {
    message(MSG_ERROR, {"can't open the directory ", dir_name_, ": ", std::strerror(errno), " -- ", nothing_});
    return kSetToolNoSet;
  }
  sources_.resize(static_cast<std::size_t>(n_));
  for (int i = 1; i <= n_; ++i) {
    const auto k = static_cast<std::size_t>(i - 1);
    if (a_.cuts[k] == CutVerdict::kBad) continue;
    ShardSource& src = sources_[k];
    src.fd = open_member(survey_.cuts[k]);
    if (src.fd < 0) return failed("can't open " + survey_.cuts[k].name, errno);
    src.offset = static_cast<std::int64_t>(kHeaderBytes);
    src.bytes = set_->cut_file_bytes(i);
  }
  for (int r : whole_recs_) {
    const auto k = static_cast<std::size_t>(r - 1);
    ShardSource src;
    src.fd = open_member(survey_.recs[k]);
    if (src.fd < 0) return failed("can't open " + survey_.recs[k].name, errno);
    src.offset = static_cast<std::int64_t>(kHeaderBytes);
    src.bytes = set_->shard_bytes();
    recovery_.emplace_back(r, src);
  }
  return std::nullopt;
}

std::optional<int> SetRepair::rebuild_once(bool& agree) {
  std::vector<ShardTarget> targets(static_cast<std::size_t>(n_));
  for (int i = 1; i <= n_; ++i) {
    const auto k = static_cast<std::size_t>(i - 1);
    if (!rebuilt_[k]) continue;
    cut_temps_[k] = std::make_unique<Replacement>();
    if (!cut_temps_[k]->create(dir_->get(), survey_.cuts[k].name)) {
      return failed("can't create a temporary file beside " + survey_.cuts[k].name, errno);
    }
    targets[k] = ShardTarget{cut_temps_[k]->fd(), static_cast<std::int64_t>(kHeaderBytes)};
    sources_[k] = ShardSource{};
  }
  if (table_ && std::find(rebuilt_.begin(), rebuilt_.end(), true) != rebuilt_.end()) {
    if (std::optional<int> status = rebuild_by_stripe()) return status;
  } else if (std::find(rebuilt_.begin(), rebuilt_.end(), true) != rebuilt_.end()) {
    const RebuildResult res = rebuild_cut_files(*set_, sources_, recovery_, targets);
    if (!res.ok) return failed("can't rebuild the cut files: " + res.problem, 0);
    own_ = res.crc_from_zero;
  } else {
    for (int i = 1; i <= n_; ++i) {
      const auto k = static_cast<std::size_t>(i - 1);
      if (!shard_crc(sources_[k], own_[k])) return failed("can't read " + survey_.cuts[k].name, errno);
    }
  }
  agree = crcs_agree(survey_, a_, *set_, rebuilt_, own_, &running_);
  return std::nullopt;
}

std::optional<int> SetRepair::rebuild_by_stripe() {
  std::vector<StripeCutFile> cut_files(static_cast<std::size_t>(n_));
  std::vector<ShardTarget> targets(static_cast<std::size_t>(n_));
  for (int i = 1; i <= n_; ++i) {
    const auto k = static_cast<std::size_t>(i - 1);
    StripeCutFile& c = cut_files[k];
    if (!rebuilt_[k]) {
      // Checked whole, block by block, or (after one that is not) every
      // block found as the table has it.
      c.source = sources_[k];
      c.known.assign(static_cast<std::size_t>(table_->blocks), BlockState::kGood);
      continue;
    }
    targets[k] = ShardTarget{cut_temps_[k]->fd(), static_cast<std::int64_t>(kHeaderBytes)};
    const Member& m = survey_.cuts[k];
    if (m.state == State::kMissing || m.file_bytes <= static_cast<std::int64_t>(kHeaderBytes) || refused_in_the_way(m)) {
      continue;
    }
    c.source.fd = open_member(m);
    c.source.offset = static_cast<std::int64_t>(kHeaderBytes);
    c.source.bytes = std::min(m.file_bytes - static_cast<std::int64_t>(kHeaderBytes), set_->cut_file_bytes(i));
    c.copy = c.source.fd >= 0;
    if (c.source.fd < 0) c.source = ShardSource{};
  }
  // Every recovery file whose parity was read gives its good blocks, as
  // in the check.
  const std::vector<std::pair<int, ShardSource>> recovery =
      stripe_recovery_sources(survey_, a_, *set_, [this](const Member& m) { return open_member(m); });
  const StripeResult res = rebuild_stripes(*set_, *table_, cut_files, recovery, targets);
  if (!res.problem.empty()) return failed("can't rebuild the cut files: " + res.problem, 0);
  if (!res.lost.empty()) {
    message(MSG_ERROR, {"the recovery files found do not rebuild the set in place: ", nothing_});
    return kCheckBeyond;
  }
  for (int i = 1; i <= n_; ++i) {
    const auto k = static_cast<std::size_t>(i - 1);
    const ShardSource src = rebuilt_[k] ? ShardSource{cut_temps_[k]->fd(), static_cast<std::int64_t>(kHeaderBytes), nullptr,
                                                      set_->cut_file_bytes(i)}
                                        : sources_[k];
    if (!shard_crc(src, own_[k])) return failed("can't read back the rebuild of " + survey_.cuts[k].name, errno);
  }
  return std::nullopt;
}

// The rebuild, into temporaries beside the cut files it replaces: the
// running CRCs it gives must be those the whole headers record, and end at
// the set's. When they are not, the cut files that could not be checked on
// their own are rebuilt too, once.
std::optional<int> SetRepair::rebuild_cut_files_beside() {
  cut_temps_.resize(static_cast<std::size_t>(n_));
  running_.resize(static_cast<std::size_t>(n_));
  own_.resize(static_cast<std::size_t>(n_));
  rebuilt_.assign(static_cast<std::size_t>(n_), false);
  for (int i : bad_cuts_) rebuilt_[static_cast<std::size_t>(i - 1)] = true;
  for (int attempt = 0; attempt < 2; ++attempt) {
    bool agree = false;
    if (std::optional<int> status = rebuild_once(agree)) return status;
    if (agree) break;
    if (attempt == 1 || unchecked_.empty() || bad_cuts_.size() + unchecked_.size() > whole_recs_.size()) {
      message(MSG_ERROR, {"the cut files rebuilt from the recovery files fail the set's CRCs: ", nothing_});
      return kCheckBeyond;
    }
    for (int i : unchecked_) rebuilt_[static_cast<std::size_t>(i - 1)] = true;
    for (auto& t : cut_temps_) t.reset();
  }
  return write_rebuilt_headers();
}

// Each rebuilt cut file gets its header, and what is on the disk is read
// back and checked.
std::optional<int> SetRepair::write_rebuilt_headers() {
  std::vector<byte> buf(kTransferBytes);
  for (int i = 1; i <= n_; ++i) {
    const auto k = static_cast<std::size_t>(i - 1);
    if (!rebuilt_[k]) continue;
    const std::int64_t bytes = set_->cut_file_bytes(i);
    const std::optional<std::string> block =
        header_block(i, n_, static_cast<int32>(bytes), running_[k], survey_.stored, "");
    if (!block) return failed("can't make the header of cut file #" + std::to_string(i), 0);
    const int fd = cut_temps_[k]->fd();
    if (write_all_at(fd, block->data(), block->size(), 0) != block->size()) {
      return failed("can't write beside " + survey_.cuts[k].name, errno);
    }
    if (::ftruncate(fd, static_cast<off_t>(kHeaderBytes) + bytes) != 0) {
      return failed("can't write beside " + survey_.cuts[k].name, errno);
    }
    if (!data_has_crc(fd, bytes, own_[k], buf)) {
      return failed("the cut file rebuilt beside " + survey_.cuts[k].name + " does not read back whole", errno);
    }
    sources_[k] = ShardSource{fd, static_cast<std::int64_t>(kHeaderBytes), nullptr, bytes, true};
  }
  return std::nullopt;
}

// Each whole cut file whose header alone is not the chop's, copied beside
// it with the header a chop writes for its fields, and read back.
std::optional<int> SetRepair::rewrite_headers_beside() {
  std::vector<byte> buf(kTransferBytes);
  for (const auto& [i, own] : a_.inexact) {
    const auto k = static_cast<std::size_t>(i - 1);
    if (cut_temps_[k]) continue;  // rebuilt whole already
    const Member& m = survey_.cuts[k];
    const CutFileHeader& h = m.header;
    const std::optional<std::string> block = header_block(i, h.count, h.size, h.crc, survey_.stored, "");
    if (!block) return failed("can't make the header of cut file #" + std::to_string(i), 0);
    cut_temps_[k] = std::make_unique<Replacement>();
    if (!cut_temps_[k]->create(dir_->get(), m.name)) {
      return failed("can't create a temporary file beside " + m.name, errno);
    }
    const int to = cut_temps_[k]->fd();
    if (write_all_at(to, block->data(), block->size(), 0) != block->size()) {
      return failed("can't write beside " + m.name, errno);
    }
    const int from = open_member(m);
    for (std::int64_t at = 0; at < h.size;) {
      const auto want = static_cast<std::size_t>(std::min<std::int64_t>(h.size - at, std::ssize(buf)));
      const off_t where = static_cast<off_t>(kHeaderBytes) + at;
      errno = 0;
      if (from < 0 || read_exactly_at(from, buf.data(), want, where) != want) {
        return failed("can't read " + m.name, errno);
      }
      if (write_all_at(to, buf.data(), want, where) != want) return failed("can't write beside " + m.name, errno);
      at += static_cast<std::int64_t>(want);
    }
    if (!data_has_crc(to, h.size, own, buf)) {
      return failed("the cut file written beside " + m.name + " does not read back whole", errno);
    }
  }
  return std::nullopt;
}

// The recovery files, computed again from the cut files as they are now;
// those that are whole get theirs written to nameless files and left alone.
std::optional<int> SetRepair::rebuild_recovery_files_beside() {
  rec_temps_.resize(static_cast<std::size_t>(r_count_));
  if (bad_recs_.empty()) return std::nullopt;
  std::vector<int> fds;
  std::vector<std::unique_ptr<Fd>> discarded;
  for (int r = 1; r <= r_count_; ++r) {
    const auto k = static_cast<std::size_t>(r - 1);
    if (a_.recs[k]) {
      discarded.push_back(std::make_unique<Fd>(open_unnamed_temporary(dir_name_, "repair")));
      if (discarded.back()->get() < 0) return failed("can't create a temporary file in " + dir_name_, errno);
      fds.push_back(discarded.back()->get());
      continue;
    }
    rec_temps_[k] = std::make_unique<Replacement>();
    if (!rec_temps_[k]->create(dir_->get(), survey_.recs[k].name)) {
      return failed("can't create a temporary file beside " + survey_.recs[k].name, errno);
    }
    fds.push_back(rec_temps_[k]->fd());
  }
  std::string problem;
  if (!write_recovery_files(*set_, sources_, fds, survey_.stored, problem)) {
    return failed("can't write the recovery files: " + problem, 0);
  }
  for (int r : bad_recs_) {
    const auto k = static_cast<std::size_t>(r - 1);
    const RecoveryFileCheck c = check_recovery_file(rec_temps_[k]->fd());
    if (!c.header || c.header->index != r || c.header->count != r_count_ || !(c.header->set == *set_)) {
      return failed("the recovery file written beside " + survey_.recs[k].name + " does not read back whole: " +
                        c.problem,
                    0);
    }
  }
  return std::nullopt;
}

// Every file checked: each is flushed, then goes into its place; then the
// recovery files left from an earlier chop are removed.
std::optional<int> SetRepair::put_in_place() {
  for (auto& t : cut_temps_) {
    if (t && !t->finish()) return failed("can't write a cut file of the set", errno);
  }
  for (auto& t : rec_temps_) {
    if (t && !t->finish()) return failed("can't write a recovery file of the set", errno);
  }
  // In the order they go: the cut files, then the recovery files.
  struct Placed {
    Replacement* temp;
    const Member* member;
    const char* kind;
  };
  std::vector<Placed> order;
  for (int i = 1; i <= n_; ++i) {
    const auto k = static_cast<std::size_t>(i - 1);
    if (cut_temps_[k]) order.push_back({cut_temps_[k].get(), &survey_.cuts[k], "cut file"});
  }
  for (int r = 1; r <= r_count_; ++r) {
    const auto k = static_cast<std::size_t>(r - 1);
    if (rec_temps_[k]) order.push_back({rec_temps_[k].get(), &survey_.recs[k], "recovery file"});
  }
  for (std::size_t p = 0; p < order.size(); ++p) {
    const Placed& here = order[p];
    if (!here.temp->commit()) {
      report_part_placed(order, p, errno);
      return kSetToolNoSet;
    }
    message(MSG_WARNING, {here.kind, " #", std::to_string(here.member->number), " (", here.member->name, ") rebuilt."});
  }
  remove_stale();
  if (!sync_directory_of(survey_.cuts.front().name)) {
    message(MSG_ERROR, {"can't flush the directory ", dir_name_, ": ", std::strerror(errno)});
    return kSetToolNoSet;
  }
  open_.clear();
  return std::nullopt;
}

// A rename into place that failed after `placed` others went: says which
// files are in place and which are not (their rebuilt copies go with the
// temporaries), and how to finish.
template <typename Placed>
void SetRepair::report_part_placed(const std::vector<Placed>& order, std::size_t placed, int err) const {
  const Placed& failed_one = order[placed];
  message(MSG_ERROR, {"can't put the rebuilt ", failed_one.kind, " in place of ", failed_one.member->name, ": ",
                      std::strerror(err)});
  std::string done;
  std::string not_done;
  for (std::size_t p = 0; p < order.size(); ++p) {
    std::string& list = p < placed ? done : not_done;
    list += (list.empty() ? "" : ", ") + order[p].member->name;
  }
  if (!done.empty()) message(MSG_ERROR, {"rebuilt and in place: ", done, "."});
  message(MSG_ERROR, {"not in place, as they were before: ", not_done, "."});
  message(MSG_ERROR, {"the set is not whole yet; dorva --repair ", survey_.plan.name, " would go on."});
}

// The recovery files above the count that are still the files the check
// saw, still of the set's name under their number: removed, as a chop
// replacing their set removes them. One that cannot be removed is told.
void SetRepair::remove_stale() const {
  for (int r : a_.stale) {
    const Member& m = survey_.recs[static_cast<std::size_t>(r - 1)];
    const Member now = look_at(m.name, r, true, survey_.stored);
    if (now.state != State::kPresent || now.dev != m.dev || now.ino != m.ino) continue;
    const CleanupSignalsBlocked blocked;
    if (::unlinkat(dir_->get(), std::string(base_name(m.name)).c_str(), 0) != 0) {
      message(MSG_WARNING, {"can't remove ", m.name, ", left from an earlier chop: ", std::strerror(errno)});
      continue;
    }
    message(MSG_WARNING, {"removed ", m.name, ", recovery file #", std::to_string(r), " of an earlier set of ",
                          survey_.stored, "."});
  }
}

}  // namespace

int repair_set(const char* name, RunPlan (*plan_of)(std::string_view, std::string_view), bool force) {
  Survey survey;
  if (std::optional<int> status = survey_set(name, plan_of, survey)) return *status;
  const Assessment a = assess_settled(survey);
  if (a.status == kCheckWhole) {
    message(MSG_VERBOSE, {"nothing to repair."});
    return kCheckWhole;
  }
  if (a.status == kCheckBeyond) {
    message(MSG_ERROR, {"the set cannot be made whole: nothing was written or removed."});
    return kCheckBeyond;
  }
  if (a.status == kSetToolNoSet) {
    message(MSG_ERROR, {"nothing was written or removed."});
    return kSetToolNoSet;
  }
  {
    SetRepair repair(survey, a, force);
    for (auto stage : {&SetRepair::plan, &SetRepair::open_sources, &SetRepair::rebuild_cut_files_beside,
                       &SetRepair::rewrite_headers_beside, &SetRepair::rebuild_recovery_files_beside,
                       &SetRepair::put_in_place}) {
      if (std::optional<int> status = (repair.*stage)()) return *status;
    }
  }

  // The set as it is now, checked again: from the file named, unless the
  // repair removed it (a recovery file left by an earlier chop), and then
  // from cut file 1, which it put in place.
  struct stat st;
  const bool named_there = ::lstat(name, &st) == 0 || errno != ENOENT;
  const std::string again = named_there ? std::string(name) : survey.cuts.front().name;
  Survey after;
  if (std::optional<int> status = survey_set(again.c_str(), plan_of, after)) return *status;
  message(MSG_WARNING, {"checking the set again."});
  return assess_settled(after).status == kCheckWhole ? kCheckWhole : kCheckBeyond;
}
