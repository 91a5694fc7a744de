// Taking the program out of a downloaded archive in a child process: the
// archive library trusts the counts and sizes an archive states, so it runs
// in a process of its own with a bounded address space and a time limit, and
// only the program's bytes come back, through a pipe, under our own cap.
//
// The child is this same executable started with kUnpackChildArg: an update
// replaces one file, so a helper file beside it could fall out of step with
// the program or be missing from a copy the user moved.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace qb {

// The one argument that makes the process the unpacking child. It is looked
// at before the command line is parsed, so it never shows in --help.
inline constexpr std::string_view kUnpackChildArg = "--internal-unpack-update-archive";

// The program taken out of an archive is held in memory as well.
inline constexpr std::size_t kMaxProgramBytes = 256 * 1024 * 1024;

struct UnpackOptions {
  // The executable to start with kUnpackChildArg: a path, since a bare name
  // would be looked up on PATH.
  std::string executable = "/proc/self/exe";
  // The largest program taken back.
  std::size_t max_program_bytes = kMaxProgramBytes;
  // Address space the child may add, beyond what it has mapped once the
  // archive library is loaded, the archive it holds and the program it
  // builds: room for the decoders' dictionaries and BCJ2's side streams.
  std::size_t working_memory = 256 * 1024 * 1024;
  // Wall-clock limit of the whole unpack; the child's CPU time has the same.
  std::chrono::milliseconds time_limit{std::chrono::seconds(120)};
};

// The first file of the 7z archive, taken out in a child process; or the
// error text (the archive reader's own, or one about the child's limits).
std::expected<std::string, std::string> unpack_program_in_child(std::string_view archive,
                                                                const UnpackOptions& options = {});

// The body of the child: reads the archive request from standard input,
// writes the program or an error, and returns the exit code.
int run_unpack_child();

}  // namespace qb
