# Joins the kernel sources DIR/<part>.cl (PARTS, comma-separated, in order) into one file (OUT).
string(REPLACE "," ";" parts "${PARTS}")
set(text "")
foreach(part ${parts})
  file(READ ${DIR}/${part}.cl body)
  string(APPEND text "// ==== ${part}.cl ====\n" "${body}" "\n")
endforeach()
file(WRITE ${OUT}.tmp "${text}")
file(RENAME ${OUT}.tmp ${OUT})
