# Every target of ours builds with these; -Werror stays off so new compilers do
# not break a user's build, but CI checks the log for warnings.
add_compile_options(-Wall -Wextra)
# Boost.Asio with g++ 12 in C++23 mode.
add_compile_definitions(BOOST_ASIO_NO_DEPRECATED)
option(QB_WERROR "Turn warnings into errors (CI)" OFF)
if(QB_WERROR)
  add_compile_options(-Werror)
endif()
