# Sanitizers apply to the whole build so that every library and test is instrumented alike.
if(TALVENOR_SANITIZE AND TALVENOR_TSAN)
  message(FATAL_ERROR "TALVENOR_SANITIZE and TALVENOR_TSAN cannot be combined")
endif()
# TALVENOR_SANITIZER_LINK_FLAGS is what a program linking the instrumented libraries needs;
# the installed package passes it on to its users.
set(TALVENOR_SANITIZER_LINK_FLAGS "")
if(TALVENOR_SANITIZE)
  set(TALVENOR_SANITIZER_LINK_FLAGS -fsanitize=address,undefined)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
endif()
if(TALVENOR_TSAN)
  set(TALVENOR_SANITIZER_LINK_FLAGS -fsanitize=thread)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
endif()
# Fuzzing instruments every library the targets link, not only the targets themselves:
# coverage must reach the parsers, and the sanitizers must see their reads. The fuzz
# executables add -fsanitize=fuzzer themselves.
if(TALVENOR_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR NOT CMAKE_C_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "TALVENOR_FUZZ needs Clang for C and C++ (libFuzzer): "
                        "configure with CC=clang CXX=clang++")
  endif()
  if(TALVENOR_TSAN)
    message(FATAL_ERROR "TALVENOR_FUZZ and TALVENOR_TSAN cannot be combined")
  endif()
  set(TALVENOR_SANITIZER_LINK_FLAGS -fsanitize=address,undefined)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
                      -fno-omit-frame-pointer)
endif()
add_link_options(${TALVENOR_SANITIZER_LINK_FLAGS})
