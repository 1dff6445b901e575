# Compiler settings and the helpers that every folder's CMakeLists.txt uses.

set(PW_WARNINGS -Wall -Wextra -Wpedantic -Wnon-virtual-dtor)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND PW_WARNINGS -Wshadow=local)
  # GCC 12 reports false positives inside the standard library (std::regex,
  # std::function, std::variant) once optimisation meets the sanitizers.
  list(APPEND PW_WARNINGS -Wno-maybe-uninitialized)
  # ...and -Wrestrict on std::string assignments at -O3 (GCC bug 105329).
  list(APPEND PW_WARNINGS -Wno-restrict)
endif()
if(POSTWICK_WERROR)
  list(APPEND PW_WARNINGS -Werror)
endif()

if(POSTWICK_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(POSTWICK_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT POSTWICK_SANITIZE STREQUAL "")
  message(FATAL_ERROR "POSTWICK_SANITIZE must be empty, 'address' or 'thread'")
endif()

if(POSTWICK_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "POSTWICK_FUZZ needs clang (CXX=clang++)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# pw_library(<name> SOURCES ... DEPS ...): one static library per source folder.
function(pw_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  if(A_SOURCES)
    add_library(${name} STATIC ${A_SOURCES})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${A_DEPS})
    target_compile_options(${name} PRIVATE ${PW_WARNINGS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${A_DEPS})
  endif()
endfunction()
