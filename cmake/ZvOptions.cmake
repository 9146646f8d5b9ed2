# Warnings, sanitizers and build accelerators shared by every target.
option(ZV_WERROR "Treat warnings as errors" OFF)
set(ZV_SANITIZE "" CACHE STRING "Sanitizers: address, thread, fuzzer or empty")
# Fixed randomness and wall clock (core/os/FuzzMode.h) so that fuzz inputs
# replay; only the fuzz preset sets it, and only beside the fuzzers.
option(ZV_FUZZ_DETERMINISTIC "Fixed randomness and time for the fuzz targets" OFF)

set(ZV_WARNINGS -Wall -Wextra -Wshadow -Wformat=2 -Wnon-virtual-dtor -Woverloaded-virtual
    -Wimplicit-fallthrough)
if(ZV_WERROR)
    list(APPEND ZV_WARNINGS -Werror)
endif()

find_program(ZV_CCACHE ccache)
if(ZV_CCACHE)
    set(CMAKE_CXX_COMPILER_LAUNCHER ${ZV_CCACHE})
    set(CMAKE_C_COMPILER_LAUNCHER ${ZV_CCACHE})
endif()

find_program(ZV_LLD ld.lld)
if(ZV_LLD)
    add_link_options(-fuse-ld=lld)
endif()

if(ZV_SANITIZE STREQUAL "address")
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
                        -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined)
    # Every test runs in a process of its own, and a position-independent
    # executable of this size carries about a million relative relocations
    # that the loader applies (and pages in) at each start: a third of the
    # start-up time of an empty test. The checked executables are linked at a
    # fixed address instead; the objects stay the same.
    add_link_options(-no-pie)
elseif(ZV_SANITIZE STREQUAL "thread")
    add_compile_options(-fsanitize=thread)
    add_link_options(-fsanitize=thread)
elseif(ZV_SANITIZE STREQUAL "fuzzer")
    add_compile_options(-fsanitize=address,undefined,fuzzer-no-link)
    add_link_options(-fsanitize=address,undefined)
endif()
