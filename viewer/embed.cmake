# Writes the viewer page: viewer.html with the module put in as base64 and
# the version filled in. Called with -DBASE64 -DMODULE -DPAGE -DOUT -DVERSION.
execute_process(COMMAND ${BASE64} -w 0 ${MODULE} OUTPUT_VARIABLE encoded RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "base64 of ${MODULE} failed")
endif()
file(READ ${PAGE} page)
string(REPLACE "@QTD_MODULE_BASE64@" "${encoded}" page "${page}")
string(REPLACE "@QTD_VERSION@" "${VERSION}" page "${page}")
file(WRITE ${OUT}.part "${page}")
file(RENAME ${OUT}.part ${OUT})
