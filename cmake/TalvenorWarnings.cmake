# Warnings every target of the project builds with, on GCC and Clang alike.
add_library(talvenor_warnings INTERFACE)
target_compile_options(talvenor_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wcast-align -Wconversion -Wsign-conversion
  -Wimplicit-fallthrough
  $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor -Wold-style-cast -Woverloaded-virtual>)
if(TALVENOR_WERROR)
  target_compile_options(talvenor_warnings INTERFACE -Werror)
endif()
