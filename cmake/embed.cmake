# A file embedded into a program at build time, as a C++ raw string literal (the pages' script,
# styles and libraries; the station needs no network to show them).
#
# Included: qv_embed(IN OUT NAME) adds the build step that writes OUT from the file IN.
# Run as a script (cmake -DIN=... -DOUT=... -P embed.cmake): writes it.
if(CMAKE_SCRIPT_MODE_FILE)
    file(READ ${IN} content)
    string(FIND "${content}" ")qvembed\"" clash)
    if(NOT clash EQUAL -1)
        message(FATAL_ERROR "${IN} holds the literal's end marker")
    endif()
    file(WRITE ${OUT} "R\"qvembed(${content})qvembed\"\n")
    return()
endif()

set(QV_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_FILE})
function(qv_embed in out name)
    add_custom_command(OUTPUT ${out}
        COMMAND ${CMAKE_COMMAND} -DIN=${in} -DOUT=${out} -P ${QV_EMBED_SCRIPT}
        DEPENDS ${in} ${QV_EMBED_SCRIPT}
        COMMENT "Embedding ${name}" VERBATIM)
endfunction()
