# skiv_embed_text(<target> <input file> <symbol>)
# Links the bytes of <input file> into <target> through the assembler's .incbin and defines
# `extern "C" const char <symbol>_begin[], <symbol>_end[]` for C++ code to read them.
# The object is rebuilt whenever the input file changes.
function(skiv_embed_text target input symbol)
  set(asm ${CMAKE_CURRENT_BINARY_DIR}/embed_${symbol}.S)
  file(WRITE ${asm}.in
"    .section .rodata
    .global ${symbol}_begin
    .global ${symbol}_end
    .balign 16
${symbol}_begin:
    .incbin \"${input}\"
${symbol}_end:
    .byte 0
    .section .note.GNU-stack,\"\",@progbits
")
  configure_file(${asm}.in ${asm} COPYONLY)
  # Source properties are scoped by directory: set it where the target lives.
  set_source_files_properties(${asm} TARGET_DIRECTORY ${target} PROPERTIES OBJECT_DEPENDS ${input})
  target_sources(${target} PRIVATE ${asm})
endfunction()
