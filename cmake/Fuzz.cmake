# libFuzzer builds: every target of ours gets the coverage instrumentation
# (fuzzer-no-link) so the fuzzers see inside the libraries they drive, and
# the address and undefined-behaviour sanitizers catch what a crash would not.
if(QB_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "QB_FUZZ needs clang (e.g. -DCMAKE_CXX_COMPILER=clang++-19 -DCMAKE_C_COMPILER=clang-19)")
  endif()
  if(QB_SANITIZE STREQUAL "")
    set(QB_SANITIZE "address" CACHE STRING "" FORCE)
  elseif(NOT QB_SANITIZE STREQUAL "address")
    message(FATAL_ERROR "QB_FUZZ runs with ASan+UBSan: leave QB_SANITIZE empty or 'address'")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
