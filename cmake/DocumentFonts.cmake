# The fonts the documents embed. Debian's packages put them where the documents look for them;
# Windows and macOS carry none of these families, so there they travel with the programs, in a
# folder "fonts" beside them, which the documents look in first. The same files are copied there
# at build time, so that a Windows build run from its build folder draws what an installed one
# draws.
#
# A file name found in two folders is taken from the first, as the documents do at run time.

set(CASEBIND_FONT_SOURCE_DIRS
    "/usr/share/fonts/truetype/roboto/unhinted/RobotoTTF;/usr/share/fonts/truetype/roboto/hinted;/usr/share/fonts/truetype/roboto;/usr/share/fonts/truetype/noto;/usr/share/fonts/opentype/noto"
    CACHE STRING "Folders holding the Roboto, Noto Sans and Noto Color Emoji font files that travel with the programs")
if(WIN32 OR APPLE)
  set(casebind_bundle_fonts_default ON)
else()
  set(casebind_bundle_fonts_default OFF)
endif()
option(CASEBIND_BUNDLE_FONTS "Put the documents' fonts in a folder beside the programs" ${casebind_bundle_fonts_default})

function(casebind_document_font_files out)
  set(patterns Roboto-Regular.ttf Roboto-Bold.ttf Roboto-Medium.ttf Roboto-Italic.ttf NotoColorEmoji.ttf
               NotoSans*-Regular.ttf NotoSans*-Bold.ttf NotoSans*-Regular.otf NotoSans*-Bold.otf
               NotoSans*-Regular.ttc NotoSans*-Bold.ttc)
  set(files)
  set(names)
  foreach(folder IN LISTS CASEBIND_FONT_SOURCE_DIRS)
    foreach(pattern IN LISTS patterns)
      file(GLOB found LIST_DIRECTORIES false "${folder}/${pattern}")
      list(SORT found)
      foreach(path IN LISTS found)
        get_filename_component(name "${path}" NAME)
        if(NOT name IN_LIST names)
          list(APPEND names "${name}")
          list(APPEND files "${path}")
        endif()
      endforeach()
    endforeach()
  endforeach()
  set(${out} "${files}" PARENT_SCOPE)
endfunction()

# Copies the fonts beside `target`'s program at build time, and installs them into the folder
# `fonts` of the install folder given as a further argument.
function(casebind_bundle_document_fonts target)
  if(NOT CASEBIND_BUNDLE_FONTS)
    return()
  endif()
  casebind_document_font_files(fonts)
  if(NOT fonts)
    message(WARNING "No font files in CASEBIND_FONT_SOURCE_DIRS (${CASEBIND_FONT_SOURCE_DIRS}): the documents "
                    "will be drawn in the system's fonts, and scripts those lack will be refused")
    return()
  endif()
  list(LENGTH fonts count)
  message(STATUS "The documents' fonts travel with the programs: ${count} files")
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E make_directory "$<TARGET_FILE_DIR:${target}>/fonts"
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${fonts} "$<TARGET_FILE_DIR:${target}>/fonts"
    VERBATIM)
  if(ARGC GREATER 1)
    install(FILES ${fonts} DESTINATION "${ARGV1}/fonts")
  endif()
endfunction()
