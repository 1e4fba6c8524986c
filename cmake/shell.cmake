# The desktop shell: the `tamrel` program on GTK 3 and WebKitGTK, with the interface build
# compressed into it, and its install rules (program, desktop entry, icons).

pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)
if(NOT TARGET PkgConfig::BROTLIENC)
  pkg_check_modules(BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)
endif()
find_program(TAMREL_NPM npm REQUIRED)

option(TAMREL_DEV_SERVER "Load the interface from its development server on port 1420 (never for release)" OFF)

# The interface build, made by Vite into the build folder whenever its sources change.
set(TAMREL_UI_DIR ${CMAKE_SOURCE_DIR}/ui)
set(TAMREL_UI_OUT ${CMAKE_BINARY_DIR}/ui-dist)
set(TAMREL_UI_STAMP ${CMAKE_BINARY_DIR}/ui-dist.stamp)
if(NOT EXISTS ${TAMREL_UI_DIR}/node_modules)
  message(FATAL_ERROR "The interface's packages are not installed: run scripts/install-deps.sh")
endif()
file(GLOB_RECURSE TAMREL_UI_SOURCES CONFIGURE_DEPENDS ${TAMREL_UI_DIR}/src/*)
add_custom_command(
  OUTPUT ${TAMREL_UI_STAMP}
  COMMAND ${TAMREL_NPM} run build --silent -- --outDir ${TAMREL_UI_OUT} --emptyOutDir
  COMMAND ${CMAKE_COMMAND} -E touch ${TAMREL_UI_STAMP}
  WORKING_DIRECTORY ${TAMREL_UI_DIR}
  DEPENDS ${TAMREL_UI_SOURCES} ${TAMREL_UI_DIR}/index.html ${TAMREL_UI_DIR}/vite.config.ts
          ${TAMREL_UI_DIR}/tsconfig.json ${TAMREL_UI_DIR}/package-lock.json
  COMMENT "Building the interface")

add_executable(tamrel_embed ${CMAKE_SOURCE_DIR}/cmake/embed_files.cpp)
target_link_libraries(tamrel_embed PRIVATE PkgConfig::BROTLIENC)
set_target_properties(tamrel_embed PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tools)

set(TAMREL_EMBEDDED ${CMAKE_BINARY_DIR}/generated/embedded_files.cpp)
add_custom_command(
  OUTPUT ${TAMREL_EMBEDDED}
  COMMAND tamrel_embed ${TAMREL_EMBEDDED} ${TAMREL_UI_OUT} ${CMAKE_SOURCE_DIR}/icons/32x32.png
  DEPENDS tamrel_embed ${TAMREL_UI_STAMP} ${CMAKE_SOURCE_DIR}/icons/32x32.png
  COMMENT "Embedding the interface build")

file(GLOB TAMREL_SHELL_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/shell/*.cpp)
add_executable(tamrel ${CMAKE_SOURCE_DIR}/src/main.cpp ${TAMREL_SHELL_SOURCES} ${TAMREL_EMBEDDED})
target_link_libraries(tamrel PRIVATE tamrel_core PkgConfig::GTK3 PkgConfig::WEBKIT PkgConfig::X11)
if(TAMREL_DEV_SERVER)
  target_compile_definitions(tamrel PRIVATE TAMREL_DEVELOPMENT)
endif()

# The Linux form of the application package.
set(TAMREL_PRODUCT_NAME "Tamrel")
set(TAMREL_DESCRIPTION "Browse, inspect, and correct the metadata of a personal photo archive")
configure_file(${CMAKE_SOURCE_DIR}/cmake/app.tamrel.desktop.in ${CMAKE_BINARY_DIR}/generated/app.tamrel.desktop @ONLY)
install(TARGETS tamrel RUNTIME DESTINATION bin)
install(FILES ${CMAKE_BINARY_DIR}/generated/app.tamrel.desktop DESTINATION share/applications)
foreach(icon IN ITEMS "32x32:32x32" "128x128:128x128" "128x128@2x:256x256")
  string(REPLACE ":" ";" parts ${icon})
  list(GET parts 0 file)
  list(GET parts 1 size)
  install(FILES ${CMAKE_SOURCE_DIR}/icons/${file}.png DESTINATION share/icons/hicolor/${size}/apps RENAME app.tamrel.png)
endforeach()
