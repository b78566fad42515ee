# The development build for the machine's own architecture (x86-64) with
# clang: the same sources as the product, wider addresses. It is where the
# sanitizers, the fuzzers and the profilers run at full speed; the product is
# the 32-bit x86 library (cmake/i386.cmake).
set(CMAKE_C_COMPILER clang-14)
set(CMAKE_CXX_COMPILER clang++-14)
