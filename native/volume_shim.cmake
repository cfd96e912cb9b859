# The installed `_volume_native`: a small module that loads the extension
# library from zorbecompute/ and runs its `_volume_native` entry, so that an
# installed package, like the build tree's link, has one library for both
# modules (see src/volume_native_shim.cc).
Python_add_library(zorbe_volume_native_shim MODULE WITH_SOABI src/volume_native_shim.cc)
set_target_properties(zorbe_volume_native_shim PROPERTIES
  OUTPUT_NAME _volume_native
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/volume_shim)
target_compile_definitions(zorbe_volume_native_shim PRIVATE
  ZORBE_EXT_SUFFIX="$<TARGET_FILE_SUFFIX:zorbe_native_module>")
target_link_libraries(zorbe_volume_native_shim PRIVATE ${CMAKE_DL_LIBS})
target_link_options(zorbe_volume_native_shim PRIVATE
  -Wl,--version-script=${CMAKE_CURRENT_SOURCE_DIR}/volume_shim.map)
install(TARGETS zorbe_volume_native_shim LIBRARY DESTINATION .)
