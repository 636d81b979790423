# Installation in two parts, and the Debian packages made of them (included by the top
# CMakeLists.txt):
#   programs     nuvix-wrapper and nuvix-slot, their manual pages and the user documents;
#                the package "nuvix"
#   development  the runtime library with its public headers, pkg-config and CMake files;
#                the package "libnuvix-runtime-dev"
# Configure with -DCMAKE_INSTALL_PREFIX=/usr for the packages (the libdir then becomes
# lib/<multiarch>), build, and run cpack in the build directory.
include(CMakePackageConfigHelpers)

set(NUVIX_PROGRAMS_PACKAGE nuvix)
set(NUVIX_DEV_PACKAGE libnuvix-runtime-dev)
set(NUVIX_PACKAGE_MAINTAINER "nuvix developers <nuvix-devel@example.org>" CACHE STRING
    "Maintainer field of the Debian packages: NAME <ADDRESS>")

# The headers an application includes, as <nuvix/NAME.h>: the runtime's calls, the init data
# that nuvix_get_init_data fills and what its records are made of, logical file names, and the
# foundation calls the application guide names. Everything else is internal.
set(NUVIX_PUBLIC_HEADERS
  runtime/nuvix_api.h
  interchange/init_data.h interchange/host_info.h interchange/prefs.h interchange/proxy_info.h
  interchange/coproc.h interchange/opencl_props.h interchange/logical_names.h
  lib/error_numbers.h lib/str_util.h lib/filesys.h lib/miofile.h lib/mfile.h lib/xml_parser.h)
# The same folder in the build tree, for a project that adds nuvix with add_subdirectory.
foreach(h ${NUVIX_PUBLIC_HEADERS})
  get_filename_component(name ${h} NAME)
  configure_file(${PROJECT_SOURCE_DIR}/${h} ${PROJECT_BINARY_DIR}/include/nuvix/${name} COPYONLY)
endforeach()
list(TRANSFORM NUVIX_PUBLIC_HEADERS PREPEND ${PROJECT_SOURCE_DIR}/)

install(TARGETS nuvix_lib nuvix_interchange nuvix_runtime EXPORT nuvixTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
install(FILES ${NUVIX_PUBLIC_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/nuvix
        COMPONENT development)
install(EXPORT nuvixTargets NAMESPACE nuvix:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/nuvix
        COMPONENT development)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/nuvixConfig.cmake.in
  ${PROJECT_BINARY_DIR}/nuvixConfig.cmake INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/nuvix)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/nuvixConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/nuvixConfig.cmake ${PROJECT_BINARY_DIR}/nuvixConfigVersion.cmake
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/nuvix COMPONENT development)
include(${PROJECT_SOURCE_DIR}/cmake/NuvixPkgConfig.cmake)
nuvix_write_pkgconfig(${PROJECT_SOURCE_DIR}/cmake/nuvix-runtime.pc.in
                      ${PROJECT_BINARY_DIR}/nuvix-runtime.pc)
install(FILES ${PROJECT_BINARY_DIR}/nuvix-runtime.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
        COMPONENT development)

# gzip -9n, as Debian compresses documentation: the best compression and no time stamp, so the
# same sources give the same package.
find_program(NUVIX_GZIP gzip REQUIRED)
function(nuvix_gzip_file input output)
  execute_process(COMMAND ${NUVIX_GZIP} -9nc ${input} OUTPUT_FILE ${output}
                  RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "gzip ${input} failed")
  endif()
endfunction()

# Manual pages, with the version of project().
foreach(page nuvix-slot.1 nuvix-wrapper.1)
  set(man_src ${PROJECT_SOURCE_DIR}/docs/man/${page})
  if(EXISTS ${man_src})
    configure_file(${man_src} ${PROJECT_BINARY_DIR}/man/${page} @ONLY)
    nuvix_gzip_file(${PROJECT_BINARY_DIR}/man/${page} ${PROJECT_BINARY_DIR}/man/${page}.gz)
    install(FILES ${PROJECT_BINARY_DIR}/man/${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
            COMPONENT programs)
  endif()
endforeach()

# Each package's documentation folder holds its copyright and changelog; the programs' one
# also the user documents the manual pages point to, the development one the application guide.
# The date honours SOURCE_DATE_EPOCH, for a reproducible package.
string(TIMESTAMP NUVIX_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
foreach(comp programs development)
  if(comp STREQUAL "programs")
    set(NUVIX_DEB_PACKAGE ${NUVIX_PROGRAMS_PACKAGE})
    set(docs job_xml.md job_endings.md slot_files.md nuvix_slot.md)
  else()
    set(NUVIX_DEB_PACKAGE ${NUVIX_DEV_PACKAGE})
    set(docs application_developer.md)
  endif()
  set(docdir ${CMAKE_INSTALL_DATAROOTDIR}/doc/${NUVIX_DEB_PACKAGE})
  set(out ${PROJECT_BINARY_DIR}/doc/${NUVIX_DEB_PACKAGE})
  configure_file(${PROJECT_SOURCE_DIR}/cmake/debian_copyright.in ${out}/copyright @ONLY)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/debian_changelog.in ${out}/changelog.Debian @ONLY)
  nuvix_gzip_file(${out}/changelog.Debian ${out}/changelog.Debian.gz)
  list(TRANSFORM docs PREPEND ${PROJECT_SOURCE_DIR}/docs/)
  install(FILES ${out}/copyright ${out}/changelog.Debian.gz ${docs}
          DESTINATION ${docdir} COMPONENT ${comp})
  # These packages are built from the sources, not uploaded to the archive: their first
  # changelog entry has no bug of the archive to close.
  file(WRITE ${out}/lintian-overrides
       "${NUVIX_DEB_PACKAGE}: initial-upload-closes-no-bugs\n")
  install(FILES ${out}/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
          RENAME ${NUVIX_DEB_PACKAGE} COMPONENT ${comp})
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME nuvix)
set(CPACK_PACKAGE_VENDOR "nuvix developers")
set(CPACK_PACKAGE_CONTACT "${NUVIX_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${NUVIX_PACKAGE_MAINTAINER}")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL programs development)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)

set(CPACK_DEBIAN_PROGRAMS_PACKAGE_NAME ${NUVIX_PROGRAMS_PACKAGE})
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_SECTION utils)
set(CPACK_COMPONENT_PROGRAMS_DESCRIPTION "job wrapper of a volunteer-computing platform
nuvix-wrapper runs ordinary programs as the jobs of a volunteer-computing
client: it starts the tasks a job.xml names, relays the client's suspend,
resume, quit and abort requests, reports progress, keeps a checkpoint and
packs the outputs. nuvix-slot plays the client's part so that a job can be
checked and tried on one's own machine.")
# libzip is opened at run time, so no tool can see it in the programs' dependencies.
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_DEPENDS "libzip4")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME ${NUVIX_DEV_PACKAGE})
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION "application runtime of the nuvix job wrapper (development files)
The static runtime library, its headers (<nuvix/nuvix_api.h> and the
records it hands out), a pkg-config file (nuvix-runtime) and a CMake
package (nuvix::runtime), for an application that speaks to the
volunteer-computing client itself instead of running under nuvix-wrapper.")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "libc6-dev")

find_program(NUVIX_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(NUVIX_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PROGRAMS_PACKAGE_DEPENDS "libc6, libgcc-s1, libstdc++6, libzip4")
endif()
include(CPack)
