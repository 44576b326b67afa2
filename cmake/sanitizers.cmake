# ASan + UBSan for the whole tree (CI's test build), and the libFuzzer
# instrumentation for the fuzz build. Applied globally so that every library
# the tests link is instrumented the same way.
# RelWithDebInfo's -O2 becomes `level` and its -g line tables only.
macro(tessarin_relwithdebinfo_flags level)
  foreach(lang C CXX)
    string(REGEX REPLACE "(^| )-O2( |$)" "\\1${level}\\2" CMAKE_${lang}_FLAGS_RELWITHDEBINFO
                         "${CMAKE_${lang}_FLAGS_RELWITHDEBINFO}")
    string(REGEX REPLACE "(^| )-g( |$)" "\\1-g1\\2" CMAKE_${lang}_FLAGS_RELWITHDEBINFO
                         "${CMAKE_${lang}_FLAGS_RELWITHDEBINFO}")
  endforeach()
endmacro()

if(TESSARIN_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  # Every test program links the whole engine, so what each copy weighs is
  # paid a hundred times over on the CI machine's disk. GCC gives each of
  # UBSan's check records (a few per inlined function, repeated in every
  # object that inlines it) AddressSanitizer's padding and a descriptor as
  # if it were a user global: five times the records' own size, and most of
  # a sanitizer program. Heap, stack and use-after-free checks stay; only
  # overflows of global arrays go unchecked. A position-dependent program
  # also needs none of the run-time relocations that were a third of each.
  add_compile_options(--param=asan-globals=0)
  set(CMAKE_POSITION_INDEPENDENT_CODE OFF)
  add_compile_options(-fno-pie)
  add_link_options(-no-pie)
  # Line tables are all a sanitizer report needs. Full debug information
  # triples every object and, linked into a hundred test programs, fills
  # the disk of a small CI machine; compressed objects halve it again.
  # The optimiser is most of the build's time: with the sanitizers' checks
  # inlined everywhere, -O2 takes two and a half times as long as -Og on the
  # coroutine-heavy sources, while the tests spend their time waiting on
  # processes and sockets, not in our code.
  if(CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo")
    tessarin_relwithdebinfo_flags(-Og)
    add_compile_options(-gz)
  endif()
endif()
if(TESSARIN_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "TESSARIN_FUZZ needs clang (CXX=clang++-16)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  # CI runs each target for seconds, so the build is what costs: -O1 and
  # line tables, as libFuzzer's own guide builds.
  if(CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo")
    tessarin_relwithdebinfo_flags(-O1)
  endif()
endif()
