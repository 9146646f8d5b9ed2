# Finds libpsl, the library of the Public Suffix List (Debian: libpsl-dev,
# with the list itself in the publicsuffix package). Sets LibPSL_FOUND,
# LibPSL_INCLUDE_DIR and LibPSL_LIBRARY and defines the imported target
# LibPSL::LibPSL. Installed beside the zavora package, whose users link it.
find_path(LibPSL_INCLUDE_DIR NAMES libpsl.h)
find_library(LibPSL_LIBRARY NAMES psl)

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(LibPSL REQUIRED_VARS LibPSL_LIBRARY LibPSL_INCLUDE_DIR)

if(LibPSL_FOUND AND NOT TARGET LibPSL::LibPSL)
    add_library(LibPSL::LibPSL UNKNOWN IMPORTED)
    set_target_properties(LibPSL::LibPSL PROPERTIES
        IMPORTED_LOCATION "${LibPSL_LIBRARY}"
        INTERFACE_INCLUDE_DIRECTORIES "${LibPSL_INCLUDE_DIR}")
endif()
mark_as_advanced(LibPSL_INCLUDE_DIR LibPSL_LIBRARY)
