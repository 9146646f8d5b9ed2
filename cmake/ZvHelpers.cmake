# zv_add_component(<area> SOURCES ... [LIBS ...])
#   Adds sources to the OBJECT library zv_<area>, created on first use, and
#   archives it into the static library `zavora`.
# zv_add_tests(<area> SOURCES ...)
#   Adds sources to the test executable zv_<area>_tests, linked with zavora,
#   GoogleTest and the shared test helpers; its tests are discovered by CTest.

define_property(GLOBAL PROPERTY ZV_COMPONENTS BRIEF_DOCS "areas" FULL_DOCS "areas")
define_property(GLOBAL PROPERTY ZV_LINK_LIBS BRIEF_DOCS "libs" FULL_DOCS "libs")

function(zv_add_component area)
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
    if(NOT ARG_SOURCES)
        # Nothing to compile: only the libraries reach the archive's link line.
        if(ARG_LIBS)
            set_property(GLOBAL APPEND PROPERTY ZV_LINK_LIBS ${ARG_LIBS})
        endif()
        return()
    endif()
    set(tgt zv_${area})
    if(NOT TARGET ${tgt})
        add_library(${tgt} OBJECT)
        target_include_directories(${tgt} PUBLIC ${PROJECT_SOURCE_DIR}/lib)
        target_compile_options(${tgt} PRIVATE ${ZV_WARNINGS})
        set_target_properties(${tgt} PROPERTIES POSITION_INDEPENDENT_CODE ON)
        set_property(GLOBAL APPEND PROPERTY ZV_COMPONENTS ${tgt})
    endif()
    target_sources(${tgt} PRIVATE ${ARG_SOURCES})
    if(ARG_LIBS)
        target_link_libraries(${tgt} PUBLIC ${ARG_LIBS})
        set_property(GLOBAL APPEND PROPERTY ZV_LINK_LIBS ${ARG_LIBS})
    endif()
endfunction()

# Called once, after every area has added its sources.
function(zv_finish_library)
    get_property(comps GLOBAL PROPERTY ZV_COMPONENTS)
    get_property(libs GLOBAL PROPERTY ZV_LINK_LIBS)
    set(objs)
    foreach(c IN LISTS comps)
        list(APPEND objs $<TARGET_OBJECTS:${c}>)
    endforeach()
    add_library(zavora STATIC ${objs})
    # Includes are rooted at lib/ in the tree and at include/zavora once
    # installed, so that "core/buffer/DataBuffer.h" names the same header in both.
    target_include_directories(zavora PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/lib>
                                             $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/zavora>)
    target_compile_features(zavora PUBLIC cxx_std_20)
    find_package(Threads REQUIRED)
    target_link_libraries(zavora PUBLIC Threads::Threads ${libs})
endfunction()

# Shared test vectors (Wycheproof) live beside the project, not in it: the
# checkout's sibling folder, or the workplace's copy when the checkout is a
# clone somewhere else. ZV_VECTORS_DIR overrides both.
set(ZV_VECTORS_DIR "" CACHE PATH "Folder holding wycheproof/ with the shared test vectors")
if(NOT ZV_VECTORS_DIR)
    foreach(cand "${PROJECT_SOURCE_DIR}/../shared/vectors" "/work/shared/vectors")
        if(EXISTS "${cand}/wycheproof")
            get_filename_component(ZV_VECTORS_DIR "${cand}" ABSOLUTE)
            break()
        endif()
    endforeach()
endif()

# The tests' own code is compiled without optimisation in the debug builds (the
# sanitizer ones included): it is half of what the build compiles, and its time
# goes to parsing and optimising large test functions, while the time of a test
# run goes to the library, which keeps the preset's level.
#
# Under the address sanitizer the tests' own code leaves out the undefined-behaviour
# checks of null and misaligned pointers. At -O0 they sit on every member access of
# every GoogleTest template, and each check carries a static record that the address
# sanitizer pads with a red zone and registers at start-up, and that the leak checker
# scans at exit: three quarters of a test object's data, paid by each of the ~2,900
# processes of a test run. The library's objects keep every check; a null pointer in a test
# still stops it with the address sanitizer's report.
function(zv_test_code_options tgt)
    target_compile_options(${tgt} PRIVATE $<$<CONFIG:Debug>:-O0>)
    if(ZV_SANITIZE STREQUAL "address")
        target_compile_options(${tgt} PRIVATE -fno-sanitize=null,alignment)
    endif()
endfunction()

function(zv_test_warning_options tgt)
    # g++ 12 at -O2/-O3 reports -Wrestrict inside libstdc++'s std::string when
    # a literal is put before a temporary string ("f" + std::to_string(i)), and
    # -Warray-bounds inside std::vector's insert when a small braced vector is
    # extended ({0, 0, 0, n} then insert), and -Wstringop-overread inside
    # std::string's compare after inlining, false positives of that compiler
    # (fixed in g++ 13) that the tests' many such expressions trip in the
    # release preset. They stay warnings there; the library itself keeps them
    # errors.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
       AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
        target_compile_options(${tgt} PRIVATE -Wno-error=restrict -Wno-error=array-bounds
                               -Wno-error=stringop-overread)
    endif()
endfunction()

# Every executable of test code (the test executables, the fuzz replays, the
# window-layer tests) is built with the project's warnings and the two sets of
# options above. The constant-time programs are not: they compile library
# sources, which keep the library's options.
function(zv_test_target_options tgt)
    target_compile_options(${tgt} PRIVATE ${ZV_WARNINGS})
    zv_test_warning_options(${tgt})
    zv_test_code_options(${tgt})
endfunction()

# zv_discover_test_suites(<target> [PREFIX p] [FILTER f] LABELS ... [ENVIRONMENT ...]):
# once <target> is linked, its tests are listed and CTest runs them one GoogleTest
# suite per process (cmake/ZvListSuites.cmake), each named <p><Suite>. FILTER is a
# GoogleTest filter choosing the tests; a suite only partly chosen runs its chosen
# tests by name.
function(zv_discover_test_suites tgt)
    cmake_parse_arguments(ARG "" "PREFIX;FILTER" "LABELS;ENVIRONMENT" ${ARGN})
    string(MAKE_C_IDENTIFIER "${ARG_PREFIX}" tag)
    set(base "${CMAKE_CURRENT_BINARY_DIR}/${tgt}${tag}_suites")
    set(bracket_labels "${ARG_LABELS}")
    set(bracket_env "${ARG_ENVIRONMENT}")
    file(GENERATE OUTPUT "${base}_args.cmake" CONTENT
"set(ZV_EXE [==[$<TARGET_FILE:${tgt}>]==])
set(ZV_OUT [==[${base}.cmake]==])
set(ZV_PREFIX [==[${ARG_PREFIX}]==])
set(ZV_FILTER [==[${ARG_FILTER}]==])
set(ZV_LABELS [==[${bracket_labels}]==])
set(ZV_ENV [==[${bracket_env}]==])
")
    add_custom_command(TARGET ${tgt} POST_BUILD
        COMMAND ${CMAKE_COMMAND} -D "ZV_ARGS=${base}_args.cmake"
                -P "${PROJECT_SOURCE_DIR}/cmake/ZvListSuites.cmake"
        BYPRODUCTS "${base}.cmake"
        VERBATIM)
    file(WRITE "${base}_include.cmake"
"if(EXISTS [==[${base}.cmake]==])
  include([==[${base}.cmake]==])
else()
  add_test([==[${tgt}_NOT_BUILT]==] [==[${tgt}_NOT_BUILT]==])
endif()
")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${base}_include.cmake")
endfunction()

# One GoogleTest executable with the shared helpers; its tests carry `label`.
function(_zv_test_executable tgt label)
    add_executable(${tgt} ${ARGN})
    zv_test_target_options(${tgt})
    # No folder of the checkout is compiled into a test object: the tests ask
    # support/TestPaths.h, so that their objects do not depend on where the
    # checkout lies.
    target_include_directories(${tgt} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
    target_link_libraries(${tgt} PRIVATE zv_test_support zavora GTest::gtest GTest::gmock
        GTest::gtest_main)
    zv_discover_test_suites(${tgt} LABELS ${label})
endfunction()

function(zv_add_tests area)
    cmake_parse_arguments(ARG "" "" "SOURCES" ${ARGN})
    if(ARG_SOURCES)
        _zv_test_executable(zv_${area}_tests ${area} ${ARG_SOURCES})
    endif()
endfunction()

# zv_add_portable_tests(<area> [ALL [EXCEPT <suites>]]): tests of the area discovered
# a second time as portable.<Suite>.<Test>, run with ZAVORA_CPU=portable so that the
# portable code paths are tested beside the processor-specific ones in the same CTest
# run: every test with ALL (but those of the suites listed after EXCEPT, whose code
# takes no processor-specific path: a second run would repeat the first), else those
# whose names speak of the paths that have a processor-specific twin outside crypto
# (checksums, inflate, the charset kernels, the JSON and XML scanners). Their label is
# "portable".
set(ZV_PORTABLE_FILTER
    "*Checksums*:*ZipCRC*:*Adler32*:*CpuFeatures*:*Inflate*:*Gzip*:*DeflateCodec*:*EncodingConvert*:*CharsetTextBytes*:*ParseJsonDoc*:*JsonEmit*:*XmlParser*:*XmlDifferential*")
function(zv_add_portable_tests area)
    cmake_parse_arguments(ARG "ALL" "" "EXCEPT" ${ARGN})
    set(filter)
    if(NOT ARG_ALL)
        set(filter FILTER "${ZV_PORTABLE_FILTER}")
    elseif(ARG_EXCEPT)
        list(TRANSFORM ARG_EXCEPT APPEND ".*")
        list(JOIN ARG_EXCEPT ":" except)
        set(filter FILTER "-${except}")
    endif()
    zv_discover_test_suites(zv_${area}_tests PREFIX "portable." ${filter}
        LABELS portable ENVIRONMENT "ZAVORA_CPU=portable")
endfunction()

# zv_add_avx2_tests(<area> SUITES <suites>): the listed suites of the area discovered a
# third time as avx2.<Suite>.<Test>, run with ZAVORA_CPU=avx2, which turns off the
# AVX-512 paths and keeps the rest: a machine with AVX-512 tests the paths that the
# processors without it take. Only where the machine that configures the build has
# AVX-512 (the tests run where they are built): elsewhere the first run takes those
# paths already. Their label is "avx2".
set(ZV_HAVE_AVX512 OFF)
if(EXISTS /proc/cpuinfo)
    file(STRINGS /proc/cpuinfo _zv_flags REGEX "^flags" LIMIT_COUNT 1)
    if(_zv_flags MATCHES " avx512f " AND _zv_flags MATCHES " avx512bw "
       AND _zv_flags MATCHES " avx512vl ")
        set(ZV_HAVE_AVX512 ON)
    endif()
endif()
function(zv_add_avx2_tests area)
    cmake_parse_arguments(ARG "" "" "SUITES" ${ARGN})
    if(NOT ZV_HAVE_AVX512 OR NOT ARG_SUITES)
        return()
    endif()
    list(TRANSFORM ARG_SUITES APPEND ".*")
    list(JOIN ARG_SUITES ":" filter)
    zv_discover_test_suites(zv_${area}_tests PREFIX "avx2." FILTER "${filter}"
        LABELS avx2 ENVIRONMENT "ZAVORA_CPU=avx2")
endfunction()

# zv_add_threads_tests(<area> SOURCES ...): the concurrency tests of an area, in
# their own executable labelled "threads" so that `tools/test.sh tsan` runs them.
function(zv_add_threads_tests area)
    cmake_parse_arguments(ARG "" "" "SOURCES" ${ARGN})
    if(ARG_SOURCES)
        _zv_test_executable(zv_${area}_threads_tests threads ${ARG_SOURCES})
    endif()
endfunction()

# zv_add_consttime_test(<name> <label> SOURCES ...): a constant-time check. A program
# built from the given sources without sanitizers (their instrumentation cannot run
# under valgrind) runs under memcheck with its secret bytes marked undefined, so that
# any branch or memory index on them is reported: <name>.ConstantTimeUnderMemcheck
# must pass. With --control the program branches on a secret byte on purpose, which
# memcheck must report (exit status 99): <name>.ConstantTimeControlIsReported. Left
# out when valgrind or its header is missing.
find_program(ZV_VALGRIND valgrind)
include(CheckIncludeFileCXX)
check_include_file_cxx(valgrind/memcheck.h ZV_HAVE_MEMCHECK_H)
function(zv_add_consttime_test name label)
    cmake_parse_arguments(ARG "" "" "SOURCES" ${ARGN})
    if(NOT ZV_VALGRIND OR NOT ZV_HAVE_MEMCHECK_H)
        return()
    endif()
    string(TOLOWER "zv_${name}_consttime" tgt)
    add_executable(${tgt} ${ARG_SOURCES})
    target_include_directories(${tgt} PRIVATE ${PROJECT_SOURCE_DIR}/lib ${PROJECT_SOURCE_DIR}/tests)
    set_property(TARGET ${tgt} PROPERTY COMPILE_OPTIONS ${ZV_WARNINGS})
    set_property(TARGET ${tgt} PROPERTY LINK_OPTIONS "")
    set(memcheck ${ZV_VALGRIND} --tool=memcheck --error-exitcode=99 -q)
    add_test(NAME ${name}.ConstantTimeUnderMemcheck COMMAND ${memcheck} $<TARGET_FILE:${tgt}>)
    add_test(NAME ${name}.ConstantTimeControlIsReported
             COMMAND sh -c "\"$@\" --control; test $? -eq 99" sh ${memcheck}
                     $<TARGET_FILE:${tgt}>)
    set_tests_properties(${name}.ConstantTimeUnderMemcheck ${name}.ConstantTimeControlIsReported
                         PROPERTIES LABELS ${label} TIMEOUT 120)
endfunction()
