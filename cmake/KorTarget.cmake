# The phone's build of the same sources: every image as an AArch64 PE32+ UEFI image linked by lld-link,
# position-independent with base relocations, no imports, entry _ModuleEntryPoint. Included after Kor.cmake
# when the toolchain file cmake/KorTarget.toolchain.cmake sets KOR_TARGET; it replaces the image rule and turns
# the host's tests and tools into targets that exist (so that module folders may refer to them) but are
# never built.

set(KOR_IMAGE_OUTPUT_DIR ${CMAKE_BINARY_DIR}/images)
# No probing of the stack: UEFI gives every image a committed stack, and there is no runtime to call.
list(APPEND KOR_IMAGE_FLAGS -mno-stack-arg-probe)
# Only the compiler's own freestanding headers and the ones named here: none of the host's C library.
list(APPEND KOR_IMAGE_FLAGS -nostdlibinc)
# The triple gives the PE/COFF objects and the UEFI calling convention; there is no Windows API under them.
list(APPEND KOR_IMAGE_FLAGS -U_WIN32 -U_WIN64)
# The header-only freestanding C++ pieces (<type_traits>, <limits>) come from the installed libstdc++.
file(GLOB _kor_cxx_dirs LIST_DIRECTORIES true /usr/include/c++/[0-9]*)
list(SORT _kor_cxx_dirs COMPARE NATURAL ORDER DESCENDING)
list(GET _kor_cxx_dirs 0 _kor_cxx_dir)
get_filename_component(_kor_cxx_version ${_kor_cxx_dir} NAME)
file(GLOB _kor_cxx_arch_dir LIST_DIRECTORIES true /usr/include/*/c++/${_kor_cxx_version})
list(APPEND KOR_IMAGE_FLAGS "$<$<COMPILE_LANGUAGE:CXX>:SHELL:-isystem ${_kor_cxx_dir}>")
foreach(d ${_kor_cxx_arch_dir} ${CMAKE_SOURCE_DIR}/cmake/KorTargetInclude)
  list(APPEND KOR_IMAGE_FLAGS "$<$<COMPILE_LANGUAGE:CXX>:SHELL:-isystem ${d}>")
endforeach()
# The dependencies, built from the sources Debian ships, linked into every image that calls them: the
# regular-expression library the host takes from its C library, the LZMA decoder, zlib and libfdt.
set(KOR_TARGET_DEPENDENCY_LIBS PosixRegexLib LzmaDecoderLib ZlibLib FdtLib)
# Their headers, as the host's system headers are: the C-library layer's and the dependencies' own.
set(KOR_TARGET_DEPENDENCY_INCLUDE ${CMAKE_BINARY_DIR}/dependency-include)
foreach(header /usr/share/gnulib/lib/regex.h /usr/include/lzma/LzmaDec.h /usr/include/lzma/Types.h)
  if(NOT EXISTS ${header})
    message(FATAL_ERROR "${header} is missing: Tools/dev setup installs the dependencies' Debian packages")
  endif()
endforeach()
file(COPY /usr/share/gnulib/lib/regex.h DESTINATION ${KOR_TARGET_DEPENDENCY_INCLUDE})
file(COPY /usr/include/lzma/LzmaDec.h /usr/include/lzma/Types.h DESTINATION ${KOR_TARGET_DEPENDENCY_INCLUDE}/lzma)
list(APPEND KOR_INCLUDE_DIRS ${CMAKE_SOURCE_DIR}/Platform/Library/CrtLib/Include ${KOR_TARGET_DEPENDENCY_INCLUDE})
# The memory, string and allocation functions that the compiler and the dependencies call, over boot services.
list(APPEND KOR_IMAGE_BASE_LIBS CrtLib)

set(CMAKE_C_LINK_EXECUTABLE "<CMAKE_LINKER> /nologo <LINK_FLAGS> <OBJECTS> <LINK_LIBRARIES> /out:<TARGET>")
set(CMAKE_CXX_LINK_EXECUTABLE "<CMAKE_LINKER> /nologo <LINK_FLAGS> <OBJECTS> <LINK_LIBRARIES> /out:<TARGET>")

# kor_image(Name ENTRY Function GUID Guid SOURCES ... [LIBS ...] [DEPENDENCIES ...] [APPLICATION]
#           [TYPE DRIVER|RUNTIME_DRIVER|APPLICATION])
# The kind becomes the PE subsystem: a boot-service driver, a runtime driver, or an application for
# APPLICATION and the images under Application/.
function(kor_image name)
  cmake_parse_arguments(ARG "APPLICATION" "ENTRY;TYPE;GUID" "SOURCES;LIBS;DEPENDENCIES" ${ARGN})
  _kor_image_kind(${name} kind ${ARGN})
  _kor_guid_initializer(${name} "${ARG_GUID}" guid)
  _kor_autogen(${name} ${ARG_ENTRY} autogen ${KOR_IMAGE_BASE_LIBS} ${ARG_LIBS})
  add_executable(${name} ${ARG_SOURCES} ${autogen})
  target_include_directories(${name} PRIVATE ${KOR_INCLUDE_DIRS} ${CMAKE_CURRENT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${KOR_IMAGE_FLAGS} ${KOR_WARNINGS})
  set(subsystem efi_boot_service_driver)
  if(kind EQUAL 10)
    set(subsystem efi_application)
  elseif(kind EQUAL 12)
    set(subsystem efi_runtime_driver)
  endif()
  set_target_properties(${name} PROPERTIES SUFFIX ".efi" RUNTIME_OUTPUT_DIRECTORY ${KOR_IMAGE_OUTPUT_DIR}
    KOR_SUBSYSTEM ${subsystem})
  # /dll keeps the base relocations; /nodefaultlib: everything the image calls is linked into it.
  target_link_options(${name} PRIVATE /subsystem:${subsystem} /entry:_ModuleEntryPoint /nodefaultlib /dll
    /machine:arm64 /opt:ref /debug:none /implib:${CMAKE_CURRENT_BINARY_DIR}/${name}.lib)
  target_link_libraries(${name} PRIVATE ${KOR_LAST_IMAGE_LIBS} ${ARG_DEPENDENCIES} ${KOR_TARGET_DEPENDENCY_LIBS})
  set_property(GLOBAL APPEND PROPERTY KOR_IMAGES ${name})
endfunction()

# Host-only packages that module folders look for (outside references of tests and benchmarks) stand as empty
# targets here: nothing of the phone's build links them.
set(KOR_TARGET_HOST_PACKAGES OpenSSL benchmark GTest)
foreach(t OpenSSL::Crypto benchmark::benchmark)
  add_library(${t} INTERFACE IMPORTED)
endforeach()
macro(find_package name)
  if(NOT "${name}" IN_LIST KOR_TARGET_HOST_PACKAGES)
    _find_package(${ARGV})
  endif()
endmacro()

# Host tests and tools keep their names, so that module folders can set their properties, but are left out.
function(_kor_host_only name)
  add_executable(${name} EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/cmake/KorTargetHostOnly.c)
  set_property(GLOBAL APPEND PROPERTY KOR_TARGET_HOST_ONLY ${name})
endfunction()
function(kor_host_test name)
  _kor_host_only(${name})
endfunction()
function(kor_unit_test name)
  _kor_host_only(${name})
endfunction()
function(kor_host_flags target)
endfunction()

# Host executables that module folders add themselves (benchmarks) are left out the same way.
function(kor_target_leave_out_host_executables dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    get_target_property(subsystem ${t} KOR_SUBSYSTEM)
    if(type STREQUAL "EXECUTABLE" AND NOT subsystem)
      set_target_properties(${t} PROPERTIES EXCLUDE_FROM_ALL ON)
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    kor_target_leave_out_host_executables(${sub})
  endforeach()
endfunction()

# The image-size table, printed by every build so that growth shows.
function(kor_target_finish)
  _kor_host_only(korsim)
  kor_target_leave_out_host_executables(${CMAKE_SOURCE_DIR})
  get_property(images GLOBAL PROPERTY KOR_IMAGES)
  # The check takes the kind of each image from the build: the applications are listed beside the images.
  set(applications "")
  foreach(image ${images})
    get_target_property(subsystem ${image} KOR_SUBSYSTEM)
    if(subsystem STREQUAL "efi_application")
      string(APPEND applications "${image}\n")
    endif()
  endforeach()
  file(WRITE ${KOR_IMAGE_OUTPUT_DIR}/applications.txt.tmp "${applications}")
  file(COPY_FILE ${KOR_IMAGE_OUTPUT_DIR}/applications.txt.tmp ${KOR_IMAGE_OUTPUT_DIR}/applications.txt ONLY_IF_DIFFERENT)
  add_custom_target(target-image-sizes ALL
    COMMAND ${CMAKE_SOURCE_DIR}/Tools/check-target-images --sizes ${KOR_IMAGE_OUTPUT_DIR}
    DEPENDS ${images} VERBATIM USES_TERMINAL)
endfunction()
