# Compiler settings of the fuzz tree, included by the top-level CMakeLists.txt before any
# library is defined so that the libraries the targets link are instrumented too.
#
# clang 16 with libstdc++ 12 has no <expected> (libstdc++ wants __cpp_concepts 202002,
# which clang 16 does not announce), so the tree is built against libc++. Debian's
# libFuzzer runtime is itself built against libstdc++, which is linked beside it: the two
# libraries use distinct inline namespaces and do not meet.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "ALPHA_FUZZ needs clang-16 (configure with -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_C_COMPILER=clang-16)")
endif()
if(ALPHA_WINDOWS)
  message(FATAL_ERROR "ALPHA_FUZZ is a host build")
endif()
add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-stdlib=libc++>
  -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
add_link_options(-stdlib=libc++ -fsanitize=address,undefined)
