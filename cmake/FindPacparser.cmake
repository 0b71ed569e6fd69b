# Debian ships pacparser without a CMake or pkg-config description.
find_path(PACPARSER_INCLUDE_DIR pacparser.h)
find_library(PACPARSER_LIBRARY pacparser)
include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(Pacparser REQUIRED_VARS PACPARSER_LIBRARY PACPARSER_INCLUDE_DIR)
if(Pacparser_FOUND AND NOT TARGET Pacparser::Pacparser)
  add_library(Pacparser::Pacparser UNKNOWN IMPORTED)
  set_target_properties(Pacparser::Pacparser PROPERTIES
    IMPORTED_LOCATION "${PACPARSER_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${PACPARSER_INCLUDE_DIR}")
endif()
mark_as_advanced(PACPARSER_INCLUDE_DIR PACPARSER_LIBRARY)
