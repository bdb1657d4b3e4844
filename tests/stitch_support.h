// Helpers for the stitching tests: writing sets built by cutfile_fixture.h
// (so that sets can be made without the chop under test), chopping with the
// real binary, disk-prompt commands and directory snapshots.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "cutfile_fixture.h"
#include "harness.h"
#include "test_support.h"

namespace dorva_test {

// The warnings of the stitch loop, laid out as shown.
// Cut file `n`, `name` ("./sampleNN.dvp" of the fixtures when empty), could
// not be opened for `reason`.
std::string skipped(int n, const std::string& name = "", const std::string& reason = "No such file or directory");
std::string crc_mismatch(int n);  // "crc mismatch on file #N" ...
// The cut file `name` held `read` data bytes of the `declared`.
std::string size_mismatch(const std::string& name, long read, long declared);
std::string failed_checks(const std::string& target);  // the closing error of a damaged stitch
// The closing error of a damaged stitch whose target existed: it is left as
// it was.
std::string failed_checks_kept(const std::string& target);
// The line after an abort that left an existing target as it was.
std::string target_kept(const std::string& target);
// The error of a whole rebuild that did not replace an existing target
// holding other bytes, without -f and without a question asked.
std::string not_replaced(const std::string& target);
std::string opening(const std::string& name);          // "opening file: NAME"
// In device and prompted mode, a disk not taken for cut file `n`: why, and
// how to go on (with `again`, that the same disk given again is taken).
std::string disk_refused(const std::string& why, int n, bool again = false);
// The closing summary of a stitch under -v: the cut files read, the bytes
// written to `target`, and whether every check passed.
std::string stitch_summary(int cut_files, size_t bytes, const std::string& target, bool whole = true);

// Writes the set as STEMnn.dvp files into `dir` (relative to scratch).
void write_set(const Scratch& scratch, const std::vector<CutFile>& set, const std::string& dir = "",
               const std::string& stem = "sample");

// The data part of a cut file (after its 1024-byte header).
std::string data_of(const std::string& cut_file);

// Runs dorva with `args` in `cwd` (a directory inside `scratch`; the
// scratch directory itself when empty) with no terminal.
Result dorva_in(const Scratch& scratch, const std::string& cwd, std::vector<std::string> args);

// dorva run with `args` under the fault shim (tests/fault_shim.cpp), with
// the environment entry `fault` ("DORVA_FAULT_...=...") set.
Command with_fault(std::vector<std::string> args, const std::string& fault);

// run(), with the child on the first core this process may use.
Result run_on_one_core(const Scratch& scratch, const Command& cmd);

// A dorva command on a pseudo-terminal that answers `prompts` disk prompts
// and hangs up at any further one, so that an unexpected prompt ends the
// run instead of waiting.
Command prompted(std::vector<std::string> args, int prompts, const std::string& cwd = "");

// Writes `data` as `input` in `dir` (relative to scratch), chops it with the
// real binary and `args`, removes the input and returns the number of cut
// files made there; -1 (and a test failure) when the chop fails. With
// `prompts` the chop runs on a pseudo-terminal that answers that many disk
// prompts.
int chop(const Scratch& scratch, const std::string& data, std::vector<std::string> args,
         const std::string& input = "Sample.Data", const std::string& dir = "", int prompts = 0);

// Every regular file under `root`, by path relative to it, with its bytes.
std::map<std::string, std::string> snapshot(const std::string& root);

// Creates `rel` (and its parents) under the scratch directory.
void make_dirs(const Scratch& scratch, const std::string& rel);

}  // namespace dorva_test
