/*
 * Builds the exact stderr text that stitch tests compare against, and prepares the scratch
 * directories and child processes those tests use. The message builders are pure string functions,
 * so a test joins them in the order the program should print them, and one changed blank fails the
 * comparison. The process helpers fill a Command and either return it for the caller to adjust or
 * pass it to run(). chop() ties these together: it writes an input, runs the binary, checks
 * stderr, and counts the results through snapshot().
 */
#include "stitch_support.h"

#include <dirent.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>

namespace dorva_test {

std::string skipped(int n, const std::string& name, const std::string& reason) {
  char fixture[32];
  // Two digits at least, to match the fixture names: 2 gives "./sample02.dvp". The buffer has room
  // for any int.
  std::snprintf(fixture, sizeof fixture, "./sample%02d.dvp", n);
  return "dorva:  can't open chopfile #" + std::to_string(n) + " -- skipping." + kIndent +
         "[this is probably an error.]\n" + line((name.empty() ? std::string(fixture) : name) + ": " + reason);
}

std::string crc_mismatch(int n) {
  return "dorva:  crc mismatch on file #" + std::to_string(n) + kIndent + "[ this is probably an error ]\n";
}

std::string size_mismatch(const std::string& name, long read, long declared) {
  return std::string("dorva:  file size read does not match header.") + kIndent + "[ this is probably an error ]\n" +
         line(name + ": " + std::to_string(read) + " data bytes read, its header declares " + std::to_string(declared) +
              ".");
}

std::string failed_checks(const std::string& target) { return line("rebuilt file " + target + " failed its checks."); }

std::string failed_checks_kept(const std::string& target) {
  return "dorva:  rebuilt file " + target + " failed its checks." + kIndent + "the existing " + target +
         " is left unchanged; to keep the damaged rebuild, give another name with -t.\n";
}

std::string target_kept(const std::string& target) {
  return line("the existing " + target + " is left unchanged; to keep the damaged rebuild, give another name with -t.");
}

std::string not_replaced(const std::string& target) {
  return "dorva:  " + target + " exists and holds other bytes than the rebuild; it is left as it was." + kIndent +
         "give -f to replace it, or another name with -t to write the rebuild there.\n";
}

// The text after line(why) continues the same message, so its indentation is spelled out here.
// With `again` the sentence goes on after "q to stop" instead of ending there.
std::string disk_refused(const std::string& why, int n, bool again) {
  return line(why) + "        press s if the disk of cut file #" + std::to_string(n) + " is lost, or q to stop" +
         (again ? "; give the same disk again to use it as it is.\n" : ".\n");
}

std::string opening(const std::string& name) { return line("opening file: " + name); }

std::string stitch_summary(int cut_files, size_t bytes, const std::string& target, bool whole) {
  return line("stitched " + std::to_string(cut_files) + (cut_files == 1 ? " cut file" : " cut files") + " into " +
              target + ": " + std::to_string(bytes) + " bytes, " +
              (whole ? "every check passed." : "some checks failed."));
}

void write_set(const Scratch& scratch, const std::vector<CutFile>& set, const std::string& dir,
               const std::string& stem) {
  for (size_t i = 0; i < set.size(); ++i) {
    // Cut files are numbered from 1 while the vector starts at 0, so set[0] becomes number 1.
    const std::string name = cut_name(stem, static_cast<int>(i) + 1);
    scratch.write(dir.empty() ? name : dir + "/" + name, set[i].bytes());
  }
}

// The size test comes first because substr(1024) throws on a shorter string. A file of exactly
// 1024 bytes, a header alone, gives an empty string as well.
std::string data_of(const std::string& cut_file) { return cut_file.size() > 1024 ? cut_file.substr(1024) : ""; }

Result dorva_in(const Scratch& scratch, const std::string& cwd, std::vector<std::string> args) {
  Command cmd;
  cmd.args = std::move(args);
  cmd.cwd = cwd.empty() ? "" : scratch.at(cwd);
  return run(scratch, cmd);
}

Command with_fault(std::vector<std::string> args, const std::string& fault) {
  Command cmd;
  cmd.args = std::move(args);
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    // Inherited shim settings are dropped before the new ones are added, so the child sees one
    // LD_PRELOAD and no fault besides `fault`.
    if (!entry.starts_with("LD_PRELOAD=") && !entry.starts_with("DORVA_FAULT_")) cmd.env.push_back(entry);
  }
  cmd.env.push_back(std::string("LD_PRELOAD=") + DORVA_FAULT_SHIM);
  cmd.env.push_back(fault);
  return cmd;
}

Result run_on_one_core(const Scratch& scratch, const Command& cmd) {
  cpu_set_t all;
  EXPECT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  // Takes the lowest core in the current mask rather than core 0, which a container or a CPU set
  // may withhold; asking for a withheld core alone would fail.
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  // The child inherits the mask; this process takes its own back after the
  // run.
  EXPECT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  Result r = run(scratch, cmd);
  EXPECT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
  return r;
}

// `cwd` goes into the command unchanged, unlike in dorva_in(), so a caller with a scratch-relative
// directory must expand it first, as chop() does.
Command prompted(std::vector<std::string> args, int prompts, const std::string& cwd) {
  Command cmd;
  cmd.args = std::move(args);
  cmd.cwd = cwd;
  cmd.tty = true;
  for (int i = 0; i < prompts; ++i) cmd.answers.push_back({kPrompt, "\r"});
  cmd.hang_up_after_answers = true;
  return cmd;
}

int chop(const Scratch& scratch, const std::string& data, std::vector<std::string> args, const std::string& input,
         const std::string& dir, int prompts) {
  // The file is written by its path from the scratch directory, but the program gets the bare name
  // because it runs inside `dir`.
  const std::string at = dir.empty() ? input : dir + "/" + input;
  scratch.write(at, data);
  args.push_back(input);
  Result r;
  if (prompts > 0) {
    r = run(scratch, prompted(args, prompts, dir.empty() ? "" : scratch.at(dir)));
  } else {
    r = dorva_in(scratch, dir, args);
  }
  EXPECT_EQ(r.status, 0) << "chopping failed: " << r.err;
  std::string prompts_shown;
  for (int i = 0; i < prompts; ++i) prompts_shown += kPrompt;
  // Stderr must hold the prompts and nothing more, so arguments that make the chop report
  // anything, such as -v, fail here.
  EXPECT_EQ(r.err, prompts_shown);
  // With the input gone, a later stitch to the same name starts without an existing target.
  std::remove(scratch.at(at).c_str());
  int made = 0;
  for (const auto& entry : snapshot(dir.empty() ? scratch.path() : scratch.at(dir))) {
    // snapshot() descends into subdirectories, so paths with a slash are passed over. Cut files
    // present before the call are counted too; `dir` should start without any.
    if (entry.first.ends_with(".dvp") && entry.first.find('/') == std::string::npos) ++made;
  }
  return r.status == 0 ? made : -1;
}

namespace {

void walk(const std::string& root, const std::string& rel, std::map<std::string, std::string>& all) {
  const std::string path = rel.empty() ? root : root + "/" + rel;
  DIR* d = opendir(path.c_str());
  if (d == nullptr) return;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string child = rel.empty() ? name : rel + "/" + name;
    struct stat st;
    // lstat does not follow links, so a link to a directory cannot lead the walk out of the tree
    // or round in a loop. Links get the placeholder below; an empty directory leaves no entry.
    if (lstat((root + "/" + child).c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      walk(root, child, all);
    } else if (S_ISREG(st.st_mode)) {
      all[child] = read_file(root + "/" + child);
    } else {
      all[child] = "<not a regular file>";
    }
  }
  closedir(d);
}

}  // namespace

std::map<std::string, std::string> snapshot(const std::string& root) {
  std::map<std::string, std::string> all;
  walk(root, "", all);
  return all;
}

void make_dirs(const Scratch& scratch, const std::string& rel) {
  std::string path = scratch.path();
  size_t at = 0;
  // Makes one level per pass, parents first. For "a/b" the first pass makes "a" and moves `at` to
  // 2, the second makes "a/b" and moves it to 4, past the size of 3, which ends the loop. Levels
  // that already exist are accepted, so calls may share parents.
  while (at <= rel.size()) {
    size_t slash = rel.find('/', at);
    if (slash == std::string::npos) slash = rel.size();
    // Appended in place: no temporary string for each component.
    path.push_back('/');
    path.append(rel, at, slash - at);
    if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) ADD_FAILURE() << "mkdir " << path;
    at = slash + 1;
  }
}

}  // namespace dorva_test
