# The Windows release: `cmake --build <build dir> --target windows-zip` makes
# pmtoka-katopm-<version>-windows-x64.zip in the build directory, with both programs, their
# manuals as text, README.txt and LICENSE.txt, every text with CR LF line ends.
find_program(GATEWAY_MANDOC mandoc)
find_program(GATEWAY_COL col)
set(GATEWAY_ZIP_NAME pmtoka-katopm-${PROJECT_VERSION}-windows-x64)
add_custom_target(windows-zip
  COMMAND ${CMAKE_COMMAND}
    -D ZIP_NAME=${GATEWAY_ZIP_NAME}
    -D SOURCE_DIR=${PROJECT_SOURCE_DIR}
    -D WORK_DIR=${PROJECT_BINARY_DIR}/windows-zip
    -D OUTPUT=${PROJECT_BINARY_DIR}/${GATEWAY_ZIP_NAME}.zip
    -D PROGRAMS=$<TARGET_FILE:pmtoka>$<SEMICOLON>$<TARGET_FILE:katopm>
    -D STRIP=${CMAKE_STRIP}
    -D MANDOC=${GATEWAY_MANDOC}
    -D COL=${GATEWAY_COL}
    -P ${PROJECT_SOURCE_DIR}/cmake/make_windows_zip.cmake
  DEPENDS pmtoka katopm
  COMMENT "Making ${GATEWAY_ZIP_NAME}.zip"
  VERBATIM)
