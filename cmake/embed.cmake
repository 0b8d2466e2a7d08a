# tavrin_embed(target NAME file [STYLE sheet]): compiles the bytes of `file` into the target as
# `std::string_view resources::NAME()` declared in resources/NAME.h. With STYLE, the page's
# <link rel="stylesheet" href="pages.css"> is replaced by the sheet in a <style> element.
function(tavrin_embed target name file)
  cmake_parse_arguments(E "" "STYLE" "" ${ARGN})
  set(out_dir "${CMAKE_BINARY_DIR}/embedded")
  set(hdr "${out_dir}/resources/${name}.h")
  set(src "${out_dir}/${name}.cpp")
  set(style_args)
  set(style_deps)
  if(E_STYLE)
    set(style_args -DSTYLE=${E_STYLE})
    set(style_deps "${E_STYLE}")
  endif()
  add_custom_command(
    OUTPUT "${src}" "${hdr}"
    COMMAND ${CMAKE_COMMAND} -DNAME=${name} -DIN=${file} ${style_args} -DSRC=${src} -DHDR=${hdr}
            -P "${PROJECT_SOURCE_DIR}/cmake/embed_file.cmake"
    DEPENDS "${file}" ${style_deps} "${PROJECT_SOURCE_DIR}/cmake/embed_file.cmake"
    VERBATIM)
  target_sources(${target} PRIVATE "${src}")
  target_include_directories(${target} PUBLIC "${out_dir}")
endfunction()
