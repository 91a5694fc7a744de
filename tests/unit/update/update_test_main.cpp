// The update tests' own main: the binary also serves as the archive reader's
// child process, as the program does (update_unpack.hpp).
#include <gtest/gtest.h>

#include <string_view>

#include "update/update_unpack.hpp"

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == qb::kUnpackChildArg) return qb::run_unpack_child();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
