if(QB_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(QB_SANITIZE STREQUAL "thread")
  # Asio's reference counts use std::atomic_thread_fence, which TSan cannot
  # see; its mutex-based counts keep the reports to real races.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  add_compile_definitions(BOOST_ASIO_DISABLE_STD_ATOMIC)
  add_link_options(-fsanitize=thread)
elseif(NOT QB_SANITIZE STREQUAL "")
  message(FATAL_ERROR "QB_SANITIZE must be empty, 'address' or 'thread'")
endif()
