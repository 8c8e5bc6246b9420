# Writes OUTPUT, a C++ file that holds the bytes of INPUT as qvn::embedded::NAME.
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," body "${hex}")
file(WRITE ${OUTPUT}
  "#include <string_view>\nnamespace qvn::embedded {\nnamespace {\nconst char data[] = {${body} '\\0'};\n}\n"
  "extern const std::string_view ${NAME};\nconst std::string_view ${NAME}(data, ${size});\n}\n")
