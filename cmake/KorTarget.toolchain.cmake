# The phone's build: every image as an AArch64 PE32+ UEFI image, with clang for the code and lld-link for the
# PE link (see "The target build" in README.md).
#   cmake -S . -B build-target -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/KorTarget.toolchain.cmake
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(KOR_TARGET ON CACHE BOOL "Build the images for the phone" FORCE)

# The Windows ABI on AArch64 is the UEFI calling convention (AAPCS64 with the PE/COFF object format).
set(KOR_TARGET_TRIPLE aarch64-unknown-windows-gnu)
find_program(KOR_TARGET_CLANG NAMES clang-14 clang REQUIRED)
find_program(KOR_TARGET_CLANGXX NAMES clang++-14 clang++ REQUIRED)
find_program(KOR_TARGET_LLD_LINK NAMES lld-link-14 lld-link REQUIRED)
find_program(KOR_TARGET_AR NAMES llvm-ar-14 llvm-ar REQUIRED)
find_program(KOR_TARGET_RANLIB NAMES llvm-ranlib-14 llvm-ranlib REQUIRED)
set(CMAKE_C_COMPILER ${KOR_TARGET_CLANG})
set(CMAKE_CXX_COMPILER ${KOR_TARGET_CLANGXX})
set(CMAKE_C_COMPILER_TARGET ${KOR_TARGET_TRIPLE})
set(CMAKE_CXX_COMPILER_TARGET ${KOR_TARGET_TRIPLE})
set(CMAKE_AR ${KOR_TARGET_AR} CACHE FILEPATH "" FORCE)
set(CMAKE_RANLIB ${KOR_TARGET_RANLIB} CACHE FILEPATH "" FORCE)
set(CMAKE_LINKER ${KOR_TARGET_LLD_LINK} CACHE FILEPATH "" FORCE)
# Nothing can be linked before the image rules exist: probe the compilers with a static library.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
