# Writes the file INPUT into the C++ source OUTPUT as the string_view NAME.
file(READ "${INPUT}" content)
file(WRITE "${OUTPUT}" "// Generated from ${INPUT}; edit that file instead.\n#include <string_view>\nnamespace brevalo {\nextern const std::string_view ${NAME};\nconst std::string_view ${NAME} = R\"brevalo_embed(${content})brevalo_embed\";\n}\n")
