# The page's two typefaces and their licence texts, taken from the @fontsource packages that
# scripts/setup-deps fetches. The launcher cannot be built without them: its page would fall back
# to whatever the system has, and it would ship the fonts' files without their licences.
#
# page_fonts(FONTS_DIR LINES_VAR DEPS_VAR): appends "page<TAB>served path<TAB>file" lines for the
# asset list to LINES_VAR and the files to DEPS_VAR; stops the configuration with an error naming
# the first missing file.
function(page_fonts fonts_dir lines_var deps_var)
  set(lines "${${lines_var}}")
  set(deps "${${deps_var}}")
  foreach(pair
      "cinzel/files/cinzel-latin-700-normal.woff2|/fonts/cinzel-700.woff2"
      "source-sans-3/files/source-sans-3-latin-600-normal.woff2|/fonts/source-sans-3-600.woff2"
      "cinzel/LICENSE|/fonts/OFL-Cinzel.txt"
      "source-sans-3/LICENSE|/fonts/OFL-SourceSans3.txt")
    string(REPLACE "|" ";" pair "${pair}")
    list(GET pair 0 src)
    list(GET pair 1 served)
    if(NOT EXISTS "${fonts_dir}/${src}")
      message(FATAL_ERROR "${fonts_dir}/${src} is missing (run scripts/setup-deps): the launcher's page needs ${served}")
    endif()
    string(APPEND lines "page\t${served}\t${fonts_dir}/${src}\n")
    list(APPEND deps "${fonts_dir}/${src}")
  endforeach()
  set(${lines_var} "${lines}" PARENT_SCOPE)
  set(${deps_var} "${deps}" PARENT_SCOPE)
endfunction()

# Run as a script (cmake -DFONTS_DIR=... -P page_fonts.cmake), it only checks a folder.
if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  set(lines "")
  set(deps "")
  page_fonts("${FONTS_DIR}" lines deps)
  message(STATUS "page fonts complete in ${FONTS_DIR}")
endif()
