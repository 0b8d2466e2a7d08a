# tavrin_embed(target NAME file): compiles the bytes of `file` into the target as
# `std::string_view resources::NAME()` declared in resources/NAME.h.
function(tavrin_embed target name file)
  set(out_dir "${CMAKE_BINARY_DIR}/embedded")
  set(hdr "${out_dir}/resources/${name}.h")
  set(src "${out_dir}/${name}.cpp")
  add_custom_command(
    OUTPUT "${src}" "${hdr}"
    COMMAND ${CMAKE_COMMAND} -DNAME=${name} -DIN=${file} -DSRC=${src} -DHDR=${hdr}
            -P "${PROJECT_SOURCE_DIR}/cmake/embed_file.cmake"
    DEPENDS "${file}" "${PROJECT_SOURCE_DIR}/cmake/embed_file.cmake"
    VERBATIM)
  target_sources(${target} PRIVATE "${src}")
  target_include_directories(${target} PUBLIC "${out_dir}")
endfunction()
