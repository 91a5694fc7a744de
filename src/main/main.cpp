#include <string_view>

#include "main/startup.hpp"
#include "update/update_unpack.hpp"

int main(int argc, char** argv) {
  // The self-update's archive reader: this same program, started as a child
  // with a bounded address space (see update_unpack.hpp), before anything of
  // the normal start runs.
  if (argc == 2 && std::string_view(argv[1]) == qb::kUnpackChildArg) return qb::run_unpack_child();
  qb::program_main(argc, argv);
}
