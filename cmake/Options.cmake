# One interface target carries the language standard, warnings and sanitizers for every
# target of the project.
add_library(lumivane_options INTERFACE)
target_compile_features(lumivane_options INTERFACE cxx_std_20)
target_compile_options(lumivane_options INTERFACE -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
                                                  -Wold-style-cast -Wcast-align -Woverloaded-virtual)
# g++ 12 reports std::string copies inlined at -O2 and above as overlapping memcpy calls
# (a known g++ 12 regression): a false positive in the standard library's own code.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(lumivane_options INTERFACE -Wno-restrict)
endif()
if(LUMIVANE_WERROR)
  target_compile_options(lumivane_options INTERFACE -Werror)
endif()
target_compile_definitions(lumivane_options INTERFACE LUMIVANE_VERSION="${PROJECT_VERSION}")

if(LUMIVANE_SANITIZE)
  string(REPLACE "," ";" _sanitizers "${LUMIVANE_SANITIZE}")
  foreach(_s IN LISTS _sanitizers)
    if(NOT _s MATCHES "^(address|undefined|thread|leak)$")
      message(FATAL_ERROR "LUMIVANE_SANITIZE: unknown sanitizer '${_s}'")
    endif()
  endforeach()
  if("address" IN_LIST _sanitizers AND "thread" IN_LIST _sanitizers)
    message(FATAL_ERROR "LUMIVANE_SANITIZE: address and thread cannot be combined")
  endif()
  set(_flags -fsanitize=${LUMIVANE_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  target_compile_options(lumivane_options INTERFACE ${_flags} -g)
  target_link_options(lumivane_options INTERFACE ${_flags})
endif()
