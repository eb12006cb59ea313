# Script mode: builds the web pages with Vite into OUT (WEB: the web/ folder).
if(NOT EXISTS ${WEB}/node_modules/.bin/vite)
  message(FATAL_ERROR "web/node_modules is missing or incomplete: run scripts/setup.sh (it runs npm ci)")
endif()
execute_process(
  COMMAND ${NPX} --no-install vite build --logLevel warn --outDir ${OUT} --emptyOutDir
  WORKING_DIRECTORY ${WEB}
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "vite build failed (${rc})")
endif()
