# The web build as steps of this build: the confidential engine's wasm
# module, then the page bundles, both into this build tree (never web/dist,
# which belongs to the web tests). Each step reruns when a file it was made
# from, or a build setting, changes, so whatever embeds the page (the
# program, the package) always carries the current one.
#
# Sets CORVANE_WEB_DIST (the folder to embed) and CORVANE_WEB_PAGE (a file
# of it to depend on).

# The build settings: the page's default network, node URL and service
# URLs. A plain build is a testnet wallet with the engine's own node URLs.
set(CORVANE_NETWORK "testnet" CACHE STRING "Default network of the wallet: mainnet, testnet or regtest")
set_property(CACHE CORVANE_NETWORK PROPERTY STRINGS mainnet testnet regtest)
if(NOT CORVANE_NETWORK MATCHES "^(mainnet|testnet|regtest)$")
  message(FATAL_ERROR "CORVANE_NETWORK must be mainnet, testnet or regtest, not '${CORVANE_NETWORK}'")
endif()
set(CORVANE_NODE_URL "" CACHE STRING "Default node URL of the default network (empty: the engine's own)")
set(CORVANE_SERVICES_URL "" CACHE STRING "Issuer and market service URL (empty: the engine's own)")
set(CORVANE_PAY_URL "" CACHE STRING "Payment service URL (empty: the engine's own)")
set(CORVANE_EXPLORER_URL "" CACHE STRING "Block explorer URL (empty: the engine's own)")
set(CORVANE_DOWNLOADS_URL "" CACHE STRING "Downloads site of the update check (empty: the engine's own)")

set(web_src ${CORVANE_ROOT}/web)
set(web_out ${CMAKE_BINARY_DIR}/web)
set(CORVANE_WEB_DIST ${web_out}/dist)
set(CORVANE_WEB_PAGE ${CORVANE_WEB_DIST}/index.html)

# The settings as the page build reads them; rewritten only when one changes.
set(settings_json "{")
set(sep "")
foreach(s NETWORK NODE_URL SERVICES_URL PAY_URL EXPLORER_URL DOWNLOADS_URL)
  string(REPLACE "\\" "\\\\" v "${CORVANE_${s}}")
  string(REPLACE "\"" "\\\"" v "${v}")
  string(APPEND settings_json "${sep}\n  \"CORVANE_${s}\": \"${v}\"")
  set(sep ",")
endforeach()
string(APPEND settings_json "\n}\n")
file(CONFIGURE OUTPUT ${web_out}/build-settings.json CONTENT "${settings_json}" @ONLY)

find_program(CORVANE_NODE node)
find_program(CORVANE_WASM_CXX NAMES clang++-14 clang-14)
find_program(CORVANE_WASM_LD NAMES wasm-ld-14 wasm-ld)
find_program(CORVANE_WASM_OBJDUMP wasm-objdump)
foreach(tool CORVANE_NODE CORVANE_WASM_CXX CORVANE_WASM_LD CORVANE_WASM_OBJDUMP)
  if(NOT ${tool})
    message(FATAL_ERROR "${tool} was not found, which the web build needs: run scripts/install-deps")
  endif()
endforeach()

# The confidential engine's module, from its sources and the Keccak it
# compiles in (and the headers both include).
file(GLOB_RECURSE wasm_inputs CONFIGURE_DEPENDS
  ${web_src}/conf-engine/src/*.cpp ${web_src}/conf-engine/include/*.hpp ${web_src}/conf-engine/bench/*.cpp
  ${CORVANE_ROOT}/core/include/*.hpp ${CORVANE_ROOT}/core/src/*.hpp)
add_custom_command(
  OUTPUT ${web_out}/conf-engine.js ${web_out}/conf-engine.wasm
  COMMAND ${CMAKE_COMMAND} -E env CONF_WASM_CXX=${CORVANE_WASM_CXX} CONF_WASM_LD=${CORVANE_WASM_LD}
          ${web_src}/conf-engine/build-wasm ${web_out} ${web_out}/wasm
  DEPENDS ${web_src}/conf-engine/build-wasm ${CORVANE_ROOT}/core/src/keccak.cpp ${wasm_inputs}
  COMMENT "Building the confidential engine's wasm module"
  VERBATIM)

# The SLH-DSA key generation's modules, from its one source and core's headers.
add_custom_command(
  OUTPUT ${web_out}/slh-keygen.js
  COMMAND ${CMAKE_COMMAND} -E env CONF_WASM_CXX=${CORVANE_WASM_CXX} CONF_WASM_LD=${CORVANE_WASM_LD}
          ${CORVANE_ROOT}/core/wasm/build-wasm ${web_out} ${web_out}/wasm
  DEPENDS ${CORVANE_ROOT}/core/wasm/build-wasm ${CORVANE_ROOT}/core/wasm/slh_keygen.cpp ${wasm_inputs}
  COMMENT "Building the SLH-DSA key generation's wasm modules"
  VERBATIM)

# The page bundles; the page build lists what it read in the depfile.
add_custom_command(
  OUTPUT ${CORVANE_WEB_PAGE} ${CORVANE_WEB_DIST}/isolation/index.html
  COMMAND ${CORVANE_NODE} ${web_src}/build.mjs --out ${CORVANE_WEB_DIST} --conf-engine ${web_out}/conf-engine.js
          --slh-keygen ${web_out}/slh-keygen.js --settings ${web_out}/build-settings.json --depfile ${web_out}/page.d
  DEPENDS ${web_src}/build.mjs ${web_src}/build-options.mjs ${web_src}/package-lock.json
          ${web_out}/build-settings.json ${web_out}/conf-engine.js ${web_out}/slh-keygen.js
  DEPFILE ${web_out}/page.d
  WORKING_DIRECTORY ${web_src}
  COMMENT "Bundling the page (network ${CORVANE_NETWORK})"
  VERBATIM)
add_custom_target(corvane_web DEPENDS ${CORVANE_WEB_PAGE})
