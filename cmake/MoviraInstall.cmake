# cmake --install: the public headers, libMovira.so and libMoviraPlatform.so
# (versioned), the stand-in libvexd_sdk.so, a pkg-config file (movira) and a
# CMake package (find_package(Movira): Movira::Movira, Movira::MoviraPlatform).
# The libraries find each other beside themselves ($ORIGIN), so the prefix may
# be anywhere; the package files are relocatable too.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(movira_include_dir ${CMAKE_INSTALL_INCLUDEDIR}/movira)
set(movira_package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/Movira)

set_target_properties(Movira MoviraPlatform vexd_sdk PROPERTIES INSTALL_RPATH "$ORIGIN")
target_include_directories(Movira INTERFACE $<INSTALL_INTERFACE:${movira_include_dir}>)

install(TARGETS Movira MoviraPlatform vexd_sdk EXPORT MoviraTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
# In the tree api/movira_platform.h only forwards to the platform's header;
# installed, the platform's own lies beside movira_api.h.
install(FILES ${CMAKE_SOURCE_DIR}/api/movira_api.h ${CMAKE_SOURCE_DIR}/platform/movira_platform.h
  DESTINATION ${movira_include_dir})
install(FILES ${CMAKE_SOURCE_DIR}/tools/example/movira_example.c DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

install(EXPORT MoviraTargets NAMESPACE Movira:: DESTINATION ${movira_package_dir})
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/MoviraConfig.cmake.in
  ${CMAKE_BINARY_DIR}/package/MoviraConfig.cmake INSTALL_DESTINATION ${movira_package_dir})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/package/MoviraConfigVersion.cmake
  VERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/package/MoviraConfig.cmake ${CMAKE_BINARY_DIR}/package/MoviraConfigVersion.cmake
  DESTINATION ${movira_package_dir})

# The pkg-config file names its prefix relative to itself, so that cmake
# --install --prefix may choose another one than the build's, and staging
# under DESTDIR works. The paths come from the full directories, which also
# holds when a directory is given absolute (a distribution's
# CMAKE_INSTALL_LIBDIR=/usr/lib/x86_64-linux-gnu).
set(movira_pc_dir ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig)
cmake_path(RELATIVE_PATH CMAKE_INSTALL_PREFIX BASE_DIRECTORY ${movira_pc_dir} OUTPUT_VARIABLE movira_pc_to_prefix)
cmake_path(RELATIVE_PATH CMAKE_INSTALL_FULL_LIBDIR BASE_DIRECTORY ${CMAKE_INSTALL_PREFIX} OUTPUT_VARIABLE movira_pc_libdir)
cmake_path(RELATIVE_PATH CMAKE_INSTALL_FULL_INCLUDEDIR BASE_DIRECTORY ${CMAKE_INSTALL_PREFIX}
  OUTPUT_VARIABLE movira_pc_includedir)
foreach(path movira_pc_to_prefix movira_pc_libdir movira_pc_includedir)
  string(REGEX REPLACE "/$" "" ${path} "${${path}}")
  if(${path} STREQUAL "")
    set(${path} ".")
  endif()
endforeach()
configure_file(${CMAKE_SOURCE_DIR}/cmake/movira.pc.in ${CMAKE_BINARY_DIR}/package/movira.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/package/movira.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
