# Warnings every target of ours gets (through tessarin_target_defaults).
add_library(tessarin_warnings INTERFACE)
target_compile_options(tessarin_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wnon-virtual-dtor -Wcast-align
  -Woverloaded-virtual -Wimplicit-fallthrough
  $<$<CXX_COMPILER_ID:GNU>:-Wshadow=local -Wno-maybe-uninitialized>
  $<$<CXX_COMPILER_ID:Clang>:-Wno-macro-redefined>)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # libstdc++ 12 hides std::expected unless the compiler announces C++20
  # concepts in full; clang 16 implements what <expected> needs but still
  # reports the older value.
  add_compile_options(-D__cpp_concepts=202002L -Wno-macro-redefined)
endif()
