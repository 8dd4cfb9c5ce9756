# cmake -DINPUT=<file> -DOUTPUT=<file.cpp> -DNAME=<symbol> -P embed_file.cmake
# Writes a translation unit defining `std::string_view <NAME>` with the file's exact bytes.
file(READ "${INPUT}" content HEX)
string(LENGTH "${content}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${content}")
file(WRITE "${OUTPUT}" "#include <string_view>\nnamespace {\nconstexpr char kBytes[] = {${bytes} 0};\n}\nextern const std::string_view ${NAME}(kBytes, ${size});\n")
