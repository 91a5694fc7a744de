#include "main/startup.hpp"

int main(int argc, char** argv) {
  qb::program_main(argc, argv);
}
