# cmake --install: the library, its public headers (no <area>/internal/), a
# CMake package (find_package(dizodi) -> dizodi::dizodi) and a pkg-config file.
include(CMakePackageConfigHelpers)

set(DIZODI_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/dizodi)

install(TARGETS dizodi EXPORT dizodiTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/src/dizodi DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  FILES_MATCHING PATTERN "*.h" PATTERN "*.hpp"
  PATTERN "internal" EXCLUDE)
install(EXPORT dizodiTargets NAMESPACE dizodi:: DESTINATION ${DIZODI_CMAKE_DIR})

if(NOT DEFINED BUILD_SHARED_LIBS)
  set(BUILD_SHARED_LIBS OFF)
endif()
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/dizodiConfig.cmake.in
  ${PROJECT_BINARY_DIR}/dizodiConfig.cmake INSTALL_DESTINATION ${DIZODI_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/dizodiConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/dizodiConfig.cmake ${PROJECT_BINARY_DIR}/dizodiConfigVersion.cmake
  DESTINATION ${DIZODI_CMAKE_DIR})

# pkg-config: relocatable (the prefix is found from the file's own place).
# An app compiles with the public headers and nlohmann/json's; the libraries
# the library was built with are named only for a static link
# (`pkg-config --static --libs dizodi`), as link flags: their packages'
# compile flags (Avahi's -D_REENTRANT, say) are no app's business.
execute_process(COMMAND ${PKG_CONFIG_EXECUTABLE} --libs libcurl openssl sqlite3 libmosquitto avahi-client pugixml
                OUTPUT_VARIABLE DIZODI_PC_PRIVATE_LIBS OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
# sdbus-c++'s own pkg-config file asks for libsystemd's, which its Debian
# package does not bring; its shared library links libsystemd itself.
set(DIZODI_PC_LIBS_PRIVATE "${DIZODI_PC_PRIVATE_LIBS} -lsdbus-c++ -ldate-tz")
file(RELATIVE_PATH DIZODI_PC_PREFIX_FROM_PCDIR /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" DIZODI_PC_PREFIX_FROM_PCDIR "${DIZODI_PC_PREFIX_FROM_PCDIR}")
# What an app compiles with: the definitions the library exports (its own and
# those of its public dependencies).
set(dizodi_defines "$<TARGET_PROPERTY:dizodi,INTERFACE_COMPILE_DEFINITIONS>")
set(DIZODI_PC_DEFINES "$<$<BOOL:${dizodi_defines}>: -D$<JOIN:$<REMOVE_DUPLICATES:${dizodi_defines}>, -D>>")
configure_file(${PROJECT_SOURCE_DIR}/cmake/dizodi.pc.in ${PROJECT_BINARY_DIR}/dizodi.pc.in @ONLY)
file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/dizodi.pc INPUT ${PROJECT_BINARY_DIR}/dizodi.pc.in)
install(FILES ${PROJECT_BINARY_DIR}/dizodi.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
