# `cmake --install`: the static library, the headers, the CMake package
# (zavora::zavora, found with find_package(zavora)) and a pkg-config file.
# The program, the tests, the benchmarks and the fuzzers are not installed.
include(CMakePackageConfigHelpers)

set(ZV_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/zavora)

install(TARGETS zavora EXPORT zavoraTargets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})

# The headers include each other by their path under lib/, across areas (the
# platform layer's too), so every one of them is installed as it lies, under
# include/zavora. The folder is walked at install time: a header added or
# moved needs no edit here.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/lib/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/zavora
        FILES_MATCHING PATTERN "*.h")

install(EXPORT zavoraTargets NAMESPACE zavora:: DESTINATION ${ZV_INSTALL_CMAKEDIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/zavoraConfig.cmake.in
    ${PROJECT_BINARY_DIR}/zavoraConfig.cmake INSTALL_DESTINATION ${ZV_INSTALL_CMAKEDIR})
# Before 1.0 a new minor version may change the interface.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/zavoraConfigVersion.cmake
    COMPATIBILITY SameMinorVersion)
# FindLibPSL.cmake goes with the package: CMake has no module of its own for
# libpsl, which the package's users link.
install(FILES ${PROJECT_BINARY_DIR}/zavoraConfig.cmake ${PROJECT_BINARY_DIR}/zavoraConfigVersion.cmake
              ${PROJECT_SOURCE_DIR}/cmake/FindLibPSL.cmake
        DESTINATION ${ZV_INSTALL_CMAKEDIR})

# The pkg-config file names the prefix, which `cmake --install --prefix P`
# chooses only when it runs: the file is written then.
foreach(kind LIBDIR INCLUDEDIR)
    if(IS_ABSOLUTE "${CMAKE_INSTALL_${kind}}")
        set(ZV_PC_${kind} "${CMAKE_INSTALL_${kind}}")
    else()
        set(ZV_PC_${kind} "\${prefix}/${CMAKE_INSTALL_${kind}}")
    endif()
endforeach()
install(CODE "set(ZV_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
set(ZV_PC_LIBDIR [==[${ZV_PC_LIBDIR}]==])
set(ZV_PC_INCLUDEDIR [==[${ZV_PC_INCLUDEDIR}]==])
set(ZV_PC_VERSION [==[${PROJECT_VERSION}]==])
configure_file([==[${PROJECT_SOURCE_DIR}/cmake/zavora.pc.in]==] [==[${PROJECT_BINARY_DIR}/zavora.pc]==] @ONLY)")
install(FILES ${PROJECT_BINARY_DIR}/zavora.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
