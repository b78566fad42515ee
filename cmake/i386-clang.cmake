# The 32-bit x86 target built with clang (the fuzzing configuration).
include(${CMAKE_CURRENT_LIST_DIR}/i386.cmake)
set(CMAKE_C_COMPILER clang-14)
set(CMAKE_CXX_COMPILER clang++-14)
