# Writes the file IN as a C++ raw string literal into OUT (cmake -DIN=... -DOUT=... -P).
file(READ ${IN} content)
string(FIND "${content}" ")qvembed\"" clash)
if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${IN} holds the literal's end marker")
endif()
file(WRITE ${OUT} "R\"qvembed(${content})qvembed\"\n")
