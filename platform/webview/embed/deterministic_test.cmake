# Embeds DIST twice into fresh folders under WORK and fails unless both outputs are identical
# (the blob's path is the only difference the table may carry, so both runs use the same path).
foreach(run a b)
  file(REMOVE_RECURSE ${WORK})
  file(MAKE_DIRECTORY ${WORK})
  execute_process(COMMAND ${TOOL} ${DIST} ${WORK}/table.cpp ${WORK}/blob.bin qv::test::assets
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "qv-embed-assets failed: ${rc}")
  endif()
  file(SHA256 ${WORK}/table.cpp table_${run})
  file(SHA256 ${WORK}/blob.bin blob_${run})
endforeach()
if(NOT table_a STREQUAL table_b OR NOT blob_a STREQUAL blob_b)
  message(FATAL_ERROR "two runs over the same folder differ")
endif()
