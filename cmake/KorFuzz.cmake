# The fuzz build: libFuzzer targets for the parsers of outside data, with AddressSanitizer and
# UndefinedBehaviorSanitizer, in its own build folder with clang:
#
#   CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DKOR_FUZZ=ON && ninja -C build-fuzz fuzz
#   Tools/dev fuzz [TARGET [SECONDS]]     (does both, then runs the targets)
#
# In this build every library and the simulated phone are compiled with the sanitizers and libFuzzer's coverage
# instrumentation; `ninja fuzz` builds only the fuzz targets and what they link.
#
# Adding a target: put the harness beside the module it fuzzes, in <module>/Fuzz/<Name>.cpp, defining
# LLVMFuzzerTestOneInput (and, when it needs one, LLVMFuzzerInitialize), and in the module's CMakeLists.txt:
#
#   kor_fuzz_target(<Name> SOURCES Fuzz/<Name>.cpp LIBS <image or host libraries> [OPTIONS -max_len=N ...])
#
# The function does nothing outside the fuzz build. The target links the libraries straight in, as
# kor_unit_test does, with the simulated phone and Host/Testing/ImageLibraries.cpp (BindImageLibraries points
# the image libraries at a phone that the harness starts once); Host/Fuzz/FuzzSupport.h has the
# helpers every harness shares. Its inputs live in the repository beside the harness:
#   <module>/Fuzz/<Name>/corpus/        seeds: a few valid inputs (made by the project's builders or by outside
#                                       tools) and a few damaged ones
#   <module>/Fuzz/<Name>/regressions/   inputs that once crashed the target, kept after their fix
# Both are replayed first by every run; a crash is written into regressions/ (its path is printed) so that it
# is replayed from then on. New inputs a run finds go into build-fuzz/fuzz/corpus/<Name>, outside the
# repository. OPTIONS are libFuzzer flags of every run of the target (-max_len for inputs larger than 4 KiB).
# build-fuzz/fuzz/targets.txt lists the targets for Tools/dev: name, binary, corpus, regressions, options.

option(KOR_FUZZ "Build the libFuzzer targets (clang only; use a separate build folder, build-fuzz)" OFF)

set(KOR_FUZZ_LIST ${CMAKE_BINARY_DIR}/fuzz/targets.txt)

if(KOR_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR NOT CMAKE_C_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "KOR_FUZZ needs clang: CC=clang CXX=clang++ cmake -S . -B build-fuzz -DKOR_FUZZ=ON")
  endif()
  if(KOR_SANITIZE)
    message(FATAL_ERROR "KOR_FUZZ brings its own sanitizers: leave KOR_SANITIZE off")
  endif()
  # Everything is instrumented for coverage and checked by the sanitizers; only the harnesses link libFuzzer.
  set(KOR_SANITIZER_FLAGS -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
    -fno-sanitize-recover=undefined)
  list(APPEND KOR_IMAGE_FLAGS ${KOR_SANITIZER_FLAGS})
  # kor_host_flags adds KOR_SANITIZER_FLAGS to the simulated phone and its tools when this is set.
  set(KOR_SANITIZE ON)
  add_custom_target(fuzz)
  # The list is written once, when the whole project has been read.
  function(_kor_fuzz_write_list)
    get_property(lines GLOBAL PROPERTY KOR_FUZZ_TARGET_LINES)
    string(JOIN "" text ${lines})
    file(WRITE ${KOR_FUZZ_LIST} "${text}")
  endfunction()
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _kor_fuzz_write_list)
endif()

# kor_fuzz_target(Name SOURCES ... [LIBS ...] [OPTIONS ...])
function(kor_fuzz_target name)
  if(NOT KOR_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;OPTIONS" ${ARGN})
  set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/Fuzz/${name}/corpus)
  set(regressions ${CMAKE_CURRENT_SOURCE_DIR}/Fuzz/${name}/regressions)
  if(NOT IS_DIRECTORY ${corpus})
    message(FATAL_ERROR "fuzz target ${name}: no seed corpus in ${corpus}")
  endif()
  add_executable(${name} EXCLUDE_FROM_ALL ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${KOR_INCLUDE_DIRS} ${CMAKE_CURRENT_SOURCE_DIR}
    ${CMAKE_SOURCE_DIR}/Host/Testing ${CMAKE_SOURCE_DIR}/Host/Fuzz)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} HostImageLibraries HostCpuHooks Host)
  set_target_properties(${name} PROPERTIES ENABLE_EXPORTS ON RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  kor_host_flags(${name})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  add_dependencies(fuzz ${name})
  string(REPLACE ";" " " options "${ARG_OPTIONS}")
  set_property(GLOBAL APPEND PROPERTY KOR_FUZZ_TARGET_LINES
    "${name}\t${CMAKE_BINARY_DIR}/fuzz/${name}\t${corpus}\t${regressions}\t${options}\n")
endfunction()
