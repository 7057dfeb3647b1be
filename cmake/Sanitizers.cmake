# KORVEL_SANITIZE: "address" (ASan + UBSan, halting on the first error) or "thread".
set(KORVEL_SANITIZE "" CACHE STRING "Sanitizer set: address, thread or empty")
if(KORVEL_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  # The instrumentation defeats GCC's flow analysis; it then reports library internals such as
  # std::regex's state as maybe uninitialised.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-maybe-uninitialized)
  endif()
elseif(KORVEL_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  # GCC warns that TSan cannot model std::atomic_thread_fence, which Asio uses; Asio's
  # fences only back up the mutexes of its scheduler, which TSan does model.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-tsan)
  endif()
  add_link_options(-fsanitize=thread)
elseif(NOT KORVEL_SANITIZE STREQUAL "")
  message(FATAL_ERROR "Unknown KORVEL_SANITIZE value: ${KORVEL_SANITIZE}")
endif()
