# What `cmake --install` puts where (GNUInstallDirs), and the Debian packages that CPack makes
# of it. Linux only: the Windows DLL is shipped beside the application instead.
#
# Components, one Debian package each:
#   runtime      libztdatabase0     the shared library (with its SONAME)
#   development  libztdatabase-dev  the headers, the .so link, ztdatabase.pc, the CMake package
#   ztdb         ztdb               the tool and its man page
# Nothing of the tests, the benchmark or the internal static library is installed.
include(CMakePackageConfigHelpers)

set(ZTD_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/ZTDatabase)
set(ZTD_DEB_RUNTIME libztdatabase0)
set(ZTD_DEB_DEVELOPMENT libztdatabase-dev)
set(ZTD_DEB_TOOL ztdb)

install(TARGETS ztdatabase EXPORT ZTDatabaseTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    COMPONENT runtime
    NAMELINK_COMPONENT development
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
    COMPONENT development
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

install(EXPORT ZTDatabaseTargets
  NAMESPACE ZTDatabase::
  DESTINATION ${ZTD_CMAKE_PACKAGE_DIR}
  COMPONENT development)
configure_package_config_file(
  ${PROJECT_SOURCE_DIR}/cmake/package/ZTDatabaseConfig.cmake.in
  ${PROJECT_BINARY_DIR}/package/ZTDatabaseConfig.cmake
  INSTALL_DESTINATION ${ZTD_CMAKE_PACKAGE_DIR})
# The SONAME changes with the major version, and so may the interface.
write_basic_package_version_file(
  ${PROJECT_BINARY_DIR}/package/ZTDatabaseConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/package/ZTDatabaseConfig.cmake
  ${PROJECT_BINARY_DIR}/package/ZTDatabaseConfigVersion.cmake
  DESTINATION ${ZTD_CMAKE_PACKAGE_DIR}
  COMPONENT development)

# The .pc file names the configured prefix. For /usr (the Debian packages) it is written out;
# elsewhere it is found from the file's own place, so that `cmake --install --prefix P` into
# another folder than the configured one still gives P's paths.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr" OR IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}"
    OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(ZTD_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(ZTD_PC_LIBDIR "${CMAKE_INSTALL_FULL_LIBDIR}")
  set(ZTD_PC_INCLUDEDIR "${CMAKE_INSTALL_FULL_INCLUDEDIR}")
else()
  file(RELATIVE_PATH up /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
  string(REGEX REPLACE "/$" "" up "${up}")
  set(ZTD_PC_PREFIX "\${pcfiledir}/${up}")
  set(ZTD_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
  set(ZTD_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/package/ztdatabase.pc.in
  ${PROJECT_BINARY_DIR}/package/ztdatabase.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/package/ztdatabase.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
  COMPONENT development)

set(ztd_components runtime development)
set(ztd_component_packages ${ZTD_DEB_RUNTIME} ${ZTD_DEB_DEVELOPMENT})
if(TARGET ztdb)
  install(TARGETS ztdb RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ztdb)
  install(FILES ${PROJECT_SOURCE_DIR}/tools/ztdb/ztdb.1
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
    COMPONENT ztdb)
  list(APPEND ztd_components ztdb)
  list(APPEND ztd_component_packages ${ZTD_DEB_TOOL})
endif()

# Every package carries the licence as its copyright file, where Debian looks for it.
foreach(component package IN ZIP_LISTS ztd_components ztd_component_packages)
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package}
    RENAME copyright
    COMPONENT ${component})
endforeach()

# ---- Debian packages: `cpack -G DEB` in a build configured with -DCMAKE_INSTALL_PREFIX=/usr.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ztdatabase)
set(CPACK_PACKAGE_VENDOR "The ZTDatabase developers")
set(CPACK_PACKAGE_CONTACT "The ZTDatabase developers <ztdatabase@example.org>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_COMPONENTS_ALL ${ztd_components})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
# The architecture is dpkg's own (CPack asks `dpkg --print-architecture`); the libraries that
# the binaries need (libsqlite3-0, libpq5, libstdc++6, libc6) come from dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${ZTD_DEB_RUNTIME})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# A shlibs file, so that programs built against the library depend on the package, and the
# ldconfig trigger that makes the SONAME found in the multiarch folder.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
  "store of fingerprint records in SQLite or PostgreSQL (shared library)\nThe library that applications use to keep fingerprint records in SQLite or\nPostgreSQL through a C interface.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME ${ZTD_DEB_DEVELOPMENT})
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "${ZTD_DEB_RUNTIME} (= ${PROJECT_VERSION})")
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
  "store of fingerprint records in SQLite or PostgreSQL (development files)\nThe C header, the link to the shared library, ztdatabase.pc for pkg-config and\nthe CMake package (find_package(ZTDatabase)) of ZTDatabase.")

set(CPACK_DEBIAN_ZTDB_PACKAGE_NAME ${ZTD_DEB_TOOL})
set(CPACK_DEBIAN_ZTDB_PACKAGE_SECTION utils)
set(CPACK_COMPONENT_ZTDB_DESCRIPTION
  "administration tool for ZTDatabase fingerprint stores\nztdb creates, lists, changes, exports and imports the records of a ZTDatabase\nstore in an SQLite file or on PostgreSQL.")

include(CPack)
