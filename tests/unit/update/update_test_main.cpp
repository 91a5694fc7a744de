// The update tests' own main: the binary also serves as the archive reader's
// child process, as the program does (update_unpack.hpp), and as the
// download probe of update_check_test.cpp.
#include <gtest/gtest.h>

#include <string_view>

#include "unit/update/update_fixtures.hpp"
#include "update/update_unpack.hpp"

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == qb::kUnpackChildArg) return qb::run_unpack_child();
  if (argc == 4 && std::string_view(argv[1]) == qb::kDownloadProbeArg)
    return qb::run_download_probe(argv[2], argv[3]);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
