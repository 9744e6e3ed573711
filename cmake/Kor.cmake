# Build functions for image code, images, the simulated phone and tests.

set(KOR_IMAGE_OUTPUT_DIR ${CMAKE_BINARY_DIR}/images)
set(KOR_INCLUDE_DIRS ${CMAKE_SOURCE_DIR}/Platform/Include ${CMAKE_SOURCE_DIR}/Include)

set(KOR_WARNINGS -Wall -Wextra -Werror=return-type -Wno-missing-field-initializers)
set(KOR_SANITIZER_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)

# Image code: freestanding, no exceptions or RTTI, its own stack-protector guard, nothing exported by default.
set(KOR_IMAGE_FLAGS
  -ffreestanding -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit
  -fPIC -fvisibility=hidden -fvisibility-inlines-hidden
  -fstack-protector-strong -mstack-protector-guard=global
  -fmacro-prefix-map=${CMAKE_SOURCE_DIR}/= -fmacro-prefix-map=${CMAKE_BINARY_DIR}/=)
if(KOR_SANITIZE)
  list(APPEND KOR_IMAGE_FLAGS ${KOR_SANITIZER_FLAGS})
endif()

# The libraries every image links; their constructors run in dependency order before the image's entry.
set(KOR_IMAGE_BASE_LIBS UefiDriverEntryPoint)

# kor_library(Name SOURCES ... [DEPS ...] [CONSTRUCTOR Function])
function(kor_library name)
  cmake_parse_arguments(ARG "" "CONSTRUCTOR" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${KOR_INCLUDE_DIRS} ${CMAKE_CURRENT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${KOR_IMAGE_FLAGS} ${KOR_WARNINGS})
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON
    KOR_DEPS "${ARG_DEPS}" KOR_CONSTRUCTOR "${ARG_CONSTRUCTOR}")
  if(ARG_DEPS)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  endif()
endfunction()

# Depth-first walk of the image libraries: dependencies come before the libraries that need them. Libraries may
# need each other (the debug library prints, the print library asserts): a dependency met again while it is
# still being walked is skipped, which breaks the cycle.
function(_kor_visit lib)
  get_property(state GLOBAL PROPERTY _KOR_STATE_${lib})
  if(state)
    return()
  endif()
  set_property(GLOBAL PROPERTY _KOR_STATE_${lib} visiting)
  if(NOT TARGET ${lib})
    message(FATAL_ERROR "image library ${lib} is not defined")
  endif()
  get_target_property(deps ${lib} KOR_DEPS)
  if(deps)
    foreach(d ${deps})
      _kor_visit(${d})
    endforeach()
  endif()
  set_property(GLOBAL PROPERTY _KOR_STATE_${lib} done)
  set_property(GLOBAL APPEND PROPERTY _KOR_ORDER ${lib})
endfunction()

function(_kor_collect_libs out)
  set_property(GLOBAL PROPERTY _KOR_ORDER "")
  foreach(lib ${ARGN})
    _kor_visit(${lib})
  endforeach()
  get_property(order GLOBAL PROPERTY _KOR_ORDER)
  foreach(lib ${order})
    set_property(GLOBAL PROPERTY _KOR_STATE_${lib} "")
  endforeach()
  set(${out} ${order} PARENT_SCOPE)
endfunction()

# Generates the image's entry glue: library constructors with asserted status, then the image's entry.
function(_kor_autogen name entry out_file)
  _kor_collect_libs(libs ${ARGN})
  set(decls "")
  set(calls "")
  foreach(lib ${libs})
    get_target_property(ctor ${lib} KOR_CONSTRUCTOR)
    if(ctor)
      string(APPEND decls "EFI_STATUS ${ctor}(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);\n")
      string(APPEND calls "  Status = ${ctor}(ImageHandle, SystemTable);\n  ASSERT_EFI_ERROR(Status);\n")
    endif()
  endforeach()
  set(file ${CMAKE_CURRENT_BINARY_DIR}/${name}AutoGen.cpp)
  file(WRITE ${file}.tmp
"// Generated for image ${name}: do not edit.
#include <Uefi.h>
#include <Library/DebugLib.h>

${decls}EFI_STATUS ${entry}(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

extern const CHAR8 gEfiCallerBaseName[] = \"${name}\";

VOID ProcessLibraryConstructorList(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_STATUS Status = EFI_SUCCESS;
${calls}  (VOID)Status;
}

EFI_STATUS ProcessModuleEntryPointList(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  return ${entry}(ImageHandle, SystemTable);
}
")
  file(COPY_FILE ${file}.tmp ${file} ONLY_IF_DIFFERENT)
  set(${out_file} ${file} PARENT_SCOPE)
  set(KOR_LAST_IMAGE_LIBS ${libs} PARENT_SCOPE)
endfunction()

# The kind of an image as its PE subsystem number: an application (10) for APPLICATION, TYPE APPLICATION or an
# image under Application/, a runtime driver (12) for TYPE RUNTIME_DRIVER, else a boot-service driver (11).
function(_kor_image_kind name out)
  cmake_parse_arguments(ARG "APPLICATION" "TYPE;GUID" "" ${ARGN})
  string(FIND "${CMAKE_CURRENT_SOURCE_DIR}/" "${CMAKE_SOURCE_DIR}/Application/" in_apps)
  if(ARG_APPLICATION OR in_apps EQUAL 0)
    if(ARG_TYPE AND NOT ARG_TYPE STREQUAL "APPLICATION")
      message(FATAL_ERROR "image ${name} is an application and cannot be TYPE ${ARG_TYPE}")
    endif()
    set(ARG_TYPE APPLICATION)
  endif()
  if(NOT ARG_TYPE OR ARG_TYPE STREQUAL "DRIVER")
    set(kind 11)
  elseif(ARG_TYPE STREQUAL "RUNTIME_DRIVER")
    set(kind 12)
  elseif(ARG_TYPE STREQUAL "APPLICATION")
    set(kind 10)
  else()
    message(FATAL_ERROR "image ${name}: TYPE is DRIVER, RUNTIME_DRIVER or APPLICATION, not ${ARG_TYPE}")
  endif()
  set(${out} ${kind} PARENT_SCOPE)
endfunction()

# The image's GUID (registry form, fixed in its CMakeLists.txt) as a C initializer of an EFI_GUID.
function(_kor_guid_initializer name guid out)
  string(TOUPPER "${guid}" g)
  set(h "[0-9A-F]")
  if(NOT g MATCHES "^(${h}${h}${h}${h}${h}${h}${h}${h})-(${h}${h}${h}${h})-(${h}${h}${h}${h})-(${h}${h})(${h}${h})-(${h}${h}${h}${h}${h}${h}${h}${h}${h}${h}${h}${h})$")
    message(FATAL_ERROR "image ${name} needs GUID in the form 8-4-4-4-12 hex digits, not '${guid}'")
  endif()
  set(bytes "0x${CMAKE_MATCH_4}, 0x${CMAKE_MATCH_5}")
  foreach(i RANGE 0 10 2)
    string(SUBSTRING "${CMAKE_MATCH_6}" ${i} 2 b)
    string(APPEND bytes ", 0x${b}")
  endforeach()
  set(${out} "{0x${CMAKE_MATCH_1}, 0x${CMAKE_MATCH_2}, 0x${CMAKE_MATCH_3}, {${bytes}}}" PARENT_SCOPE)
endfunction()

# kor_image(Name ENTRY Function GUID Guid SOURCES ... [LIBS ...] [DEPENDENCIES ...] [APPLICATION]
#           [TYPE DRIVER|RUNTIME_DRIVER|APPLICATION])
# An image is a loadable module with its own globals, started through _ModuleEntryPoint. DEPENDENCIES are
# outside libraries (named dependencies) the image may call. The kind (APPLICATION, TYPE, or an image under
# Application/) and the GUID are the image's build metadata: the simulated phone reads both from a data symbol
# of the module (_KorImageMetadata) when it loads it, the phone's build sets the kind as the PE subsystem.
function(kor_image name)
  cmake_parse_arguments(ARG "APPLICATION" "ENTRY;TYPE;GUID" "SOURCES;LIBS;DEPENDENCIES" ${ARGN})
  _kor_image_kind(${name} kind ${ARGN})
  _kor_guid_initializer(${name} "${ARG_GUID}" guid)
  _kor_autogen(${name} ${ARG_ENTRY} autogen ${KOR_IMAGE_BASE_LIBS} ${ARG_LIBS})
  set(metadata ${CMAKE_CURRENT_BINARY_DIR}/${name}Metadata.cpp)
  file(WRITE ${metadata}.tmp
"// Generated for image ${name}: do not edit. The image's kind (PE subsystem) and GUID, read by the loader.
#include <Uefi.h>

extern \"C\" __attribute__((visibility(\"default\"), used)) const struct {
  UINT32 Signature;
  UINT16 Subsystem;
  UINT16 Reserved;
  EFI_GUID Guid;
} _KorImageMetadata = {0x444D494B, ${kind}, 0, ${guid}};
")
  file(COPY_FILE ${metadata}.tmp ${metadata} ONLY_IF_DIFFERENT)
  add_library(${name} MODULE ${ARG_SOURCES} ${autogen} ${metadata})
  target_include_directories(${name} PRIVATE ${KOR_INCLUDE_DIRS} ${CMAKE_CURRENT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${KOR_IMAGE_FLAGS} ${KOR_WARNINGS})
  set_target_properties(${name} PROPERTIES PREFIX "" SUFFIX ".so"
    LIBRARY_OUTPUT_DIRECTORY ${KOR_IMAGE_OUTPUT_DIR} POSITION_INDEPENDENT_CODE ON)
  # Link order: the image's own libraries, then everything they need; libgcc for compiler helpers.
  list(REVERSE KOR_LAST_IMAGE_LIBS)
  target_link_options(${name} PRIVATE -nostdlib -Wl,--as-needed -Wl,-Bsymbolic -Wl,--undefined=_ModuleEntryPoint)
  target_link_libraries(${name} PRIVATE -Wl,--start-group ${KOR_LAST_IMAGE_LIBS} -Wl,--end-group
    ${ARG_DEPENDENCIES} gcc)
  set_property(GLOBAL APPEND PROPERTY KOR_IMAGES ${name})
endfunction()

# Host-side code (the simulated phone and tools): ordinary C++.
function(kor_host_flags target)
  target_compile_options(${target} PRIVATE ${KOR_WARNINGS} -fmacro-prefix-map=${CMAKE_SOURCE_DIR}/=)
  if(KOR_SANITIZE)
    target_compile_options(${target} PRIVATE ${KOR_SANITIZER_FLAGS})
    target_link_options(${target} PRIVATE ${KOR_SANITIZER_FLAGS})
  endif()
endfunction()

# kor_host_test(Name SOURCES ... [IMAGES ...] [LIBS ...]): a test that drives images on the simulated phone.
function(kor_host_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;IMAGES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE HostCpuHooks HostTesting Host ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  set_target_properties(${name} PROPERTIES ENABLE_EXPORTS ON)
  kor_host_flags(${name})
  if(ARG_IMAGES)
    add_dependencies(${name} ${ARG_IMAGES})
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "KORSIM_IMAGE_DIR=${KOR_IMAGE_OUTPUT_DIR}")
endfunction()

# kor_unit_test(Name SOURCES ... LIBS ...): links image libraries straight into a test on the simulated phone.
function(kor_unit_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${KOR_INCLUDE_DIRS} ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} HostImageLibraries HostTesting HostCpuHooks Host
    GTest::gtest GTest::gmock GTest::gtest_main)
  set_target_properties(${name} PROPERTIES ENABLE_EXPORTS ON)
  kor_host_flags(${name})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "KORSIM_IMAGE_DIR=${KOR_IMAGE_OUTPUT_DIR}")
endfunction()
