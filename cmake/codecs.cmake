# The image codecs (src/photo_file/codecs): plumo_codecs, a static library over OpenCV core,
# libjpeg-turbo and libpng alone, and its two plugins, opened with dlopen only when a file needs
# them: libplumo_opencv_codecs.so (OpenCV's image codecs) and libplumo_heif_codec.so (libheif).
# Included before any executable is defined: the build tree's programs find the plugins through
# their RUNPATH, installed ones in ${CMAKE_INSTALL_LIBDIR}/plumo (installed with the program
# once the program uses the module).
find_package(PNG REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBHEIF REQUIRED IMPORTED_TARGET libheif)

set(PLUMO_CODEC_PLUGIN_BUILD_DIR ${CMAKE_BINARY_DIR}/codec_plugins)
set(PLUMO_CODEC_PLUGIN_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/plumo)
list(APPEND CMAKE_BUILD_RPATH ${PLUMO_CODEC_PLUGIN_BUILD_DIR})

add_library(plumo_codecs STATIC
  src/photo_file/codecs/jpeg_codec.cpp
  src/photo_file/codecs/png_codec.cpp
  src/photo_file/codecs/heif_signature.cpp
  src/photo_file/codecs/codec_plugins.cpp
  src/photo_file/codecs/image_codecs.cpp)
set_target_properties(plumo_codecs PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_include_directories(plumo_codecs PUBLIC $<BUILD_INTERFACE:${CMAKE_SOURCE_DIR}/src>)
target_link_libraries(plumo_codecs PUBLIC opencv_core PRIVATE JPEG::JPEG PNG::PNG ZLIB::ZLIB ${CMAKE_DL_LIBS})
# The installed folder, and the same folder from the installed program's own (a prefix moved).
file(RELATIVE_PATH _plumo_plugins_from_bin ${CMAKE_INSTALL_FULL_BINDIR}
     ${CMAKE_INSTALL_PREFIX}/${PLUMO_CODEC_PLUGIN_INSTALL_DIR})
target_compile_definitions(plumo_codecs PRIVATE
  PLUMO_CODEC_PLUGIN_DIR="${CMAKE_INSTALL_PREFIX}/${PLUMO_CODEC_PLUGIN_INSTALL_DIR}"
  PLUMO_CODEC_PLUGIN_RELATIVE_DIR="${_plumo_plugins_from_bin}")

# Each plugin a shared object of its own (codecs/plugins/), never part of a library.
add_library(plumo_opencv_codecs MODULE src/photo_file/codecs/plugins/opencv_codecs_plugin.cpp)
target_link_libraries(plumo_opencv_codecs PRIVATE opencv_core opencv_imgcodecs)
add_library(plumo_heif_codec MODULE src/photo_file/codecs/plugins/heif_codec_plugin.cpp)
target_link_libraries(plumo_heif_codec PRIVATE opencv_core PkgConfig::LIBHEIF)
foreach(plugin plumo_opencv_codecs plumo_heif_codec)
  target_include_directories(${plugin} PRIVATE ${CMAKE_SOURCE_DIR}/src)
  set_target_properties(${plugin} PROPERTIES PREFIX lib
    LIBRARY_OUTPUT_DIRECTORY ${PLUMO_CODEC_PLUGIN_BUILD_DIR}
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  target_link_options(${plugin} PRIVATE -Wl,--no-undefined)
endforeach()
add_dependencies(plumo_codecs plumo_opencv_codecs plumo_heif_codec)
