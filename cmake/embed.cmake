# velna_embed(target symbol file): makes the bytes of file available as
#   extern const unsigned char <symbol>[]; extern const std::size_t <symbol>_size;
# The bytes are pulled in by the assembler, so large files cost nothing at configure time.
function(velna_embed target symbol file)
  get_filename_component(abs "${file}" ABSOLUTE)
  set(out "${CMAKE_CURRENT_BINARY_DIR}/embed_${symbol}.cpp")
  file(WRITE "${out}.in"
"#include <cstddef>
__asm__(\".section .rodata\\n\"
        \".balign 16\\n\"
        \".global ${symbol}\\n\"
        \"${symbol}:\\n\"
        \".incbin \\\"${abs}\\\"\\n\"
        \".global ${symbol}_end\\n\"
        \"${symbol}_end:\\n\"
        \".byte 0\\n\"
        \".previous\\n\");
extern \"C\" const unsigned char ${symbol}[];
extern \"C\" const unsigned char ${symbol}_end[];
extern const std::size_t ${symbol}_size = static_cast<std::size_t>(${symbol}_end - ${symbol});
")
  configure_file("${out}.in" "${out}" COPYONLY)
  set_property(SOURCE "${out}" APPEND PROPERTY OBJECT_DEPENDS "${abs}")
  target_sources(${target} PRIVATE "${out}")
endfunction()
