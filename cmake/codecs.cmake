# SPDX-License-Identifier: Apache-2.0
# The image codecs (src/photo_file/codecs): over OpenCV core, libjpeg-turbo and libpng alone in
# the library, and two plugins, opened with dlopen only when a file needs
# them: libplumo_opencv_codecs.so (OpenCV's image codecs) and libplumo_heif_codec.so (libheif).
# Included before any executable is defined: the build tree's programs find the plugins through
# their RUNPATH, installed ones in ${CMAKE_INSTALL_LIBDIR}/plumo.
find_package(PNG REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBHEIF REQUIRED IMPORTED_TARGET libheif)

set(PLUMO_CODEC_PLUGIN_BUILD_DIR ${CMAKE_BINARY_DIR}/codec_plugins)
set(PLUMO_CODEC_PLUGIN_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/plumo)
list(APPEND CMAKE_BUILD_RPATH ${PLUMO_CODEC_PLUGIN_BUILD_DIR})

# The module's sources are part of the library (plumo_core); they are listed here.
set(PLUMO_CODECS_SOURCES
  src/photo_file/codecs/jpeg_codec.cpp
  src/photo_file/codecs/png_codec.cpp
  src/photo_file/codecs/heif_signature.cpp
  src/photo_file/codecs/codec_plugins.cpp
  src/photo_file/codecs/image_codecs.cpp
  src/photo_file/codecs/image_encoding.cpp
  src/photo_file/codecs/png_parallel_encoder.cpp
  src/photo_file/codecs/png_rle_deflate.cpp
  src/photo_file/codecs/matrix_decoding.cpp)
# The installed folder, and the same folder from the installed program's own (a prefix moved).
file(RELATIVE_PATH _plumo_plugins_from_bin ${CMAKE_INSTALL_FULL_BINDIR}
     ${CMAKE_INSTALL_PREFIX}/${PLUMO_CODEC_PLUGIN_INSTALL_DIR})
set_source_files_properties(${CMAKE_SOURCE_DIR}/src/photo_file/codecs/codec_plugins.cpp PROPERTIES
  COMPILE_DEFINITIONS "PLUMO_CODEC_PLUGIN_DIR=\"${CMAKE_INSTALL_PREFIX}/${PLUMO_CODEC_PLUGIN_INSTALL_DIR}\";PLUMO_CODEC_PLUGIN_RELATIVE_DIR=\"${_plumo_plugins_from_bin}\";PLUMO_CODEC_PLUGIN_SUBDIR=\"${PLUMO_CODEC_PLUGIN_INSTALL_DIR}\"")

# Each plugin a shared object of its own (codecs/plugins/), never part of a library.
# With the checks of the TIFF and WebP outputs, through the libtiff and libwebp that wrote them.
add_library(plumo_opencv_codecs MODULE src/photo_file/codecs/plugins/opencv_codecs_plugin.cpp
  src/photo_file/codecs/plugins/memory_tiff.cpp
  src/photo_file/private_folder.cpp
  src/photo_file/codecs/plugins/tiff_output_pixels.cpp
  src/photo_file/codecs/plugins/webp_output_pixels.cpp
  src/photo_file/oriented_rows.cpp)
target_link_libraries(plumo_opencv_codecs PRIVATE opencv_core opencv_imgcodecs TIFF::TIFF PkgConfig::PLUMO_WEBPDEMUX)
add_library(plumo_heif_codec MODULE src/photo_file/codecs/plugins/heif_codec_plugin.cpp)
target_link_libraries(plumo_heif_codec PRIVATE opencv_core PkgConfig::LIBHEIF)
foreach(plugin plumo_opencv_codecs plumo_heif_codec)
  target_include_directories(${plugin} PRIVATE ${CMAKE_SOURCE_DIR}/src)
  set_target_properties(${plugin} PROPERTIES PREFIX lib
    LIBRARY_OUTPUT_DIRECTORY ${PLUMO_CODEC_PLUGIN_BUILD_DIR}
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  target_link_options(${plugin} PRIVATE -Wl,--no-undefined)
endforeach()
