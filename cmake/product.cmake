# The product's public addresses, set once per build: the cloud account
# service the program talks to, the website whose pages the interface opens,
# the support address of the settings' About tab and the feedback address of
# the account menu. The program reads the service's origin (a compile
# definition of src/quib_cloud); the interface reads the other three from
# <build>/product.json, which the interface's build turns into the module
# "virtual:product" (ui/vite.config.ts).
#
# The defaults lead nowhere: names under the reserved top-level domain
# "invalid" (RFC 2606, RFC 6761), which the HTTP layer refuses at once as
# unreachable, without a lookup or a connection. A deployment passes its own,
# e.g. cmake -DVELTO_CLOUD_SERVICE_URL=https://cloud.example.com.
set(VELTO_CLOUD_SERVICE_URL "https://cloud.velto.invalid" CACHE STRING
    "Origin of the cloud account service (https://host[:port], no path)")
set(VELTO_WEBSITE_URL "https://velto.invalid" CACHE STRING
    "The product website (https://host[/path], no trailing slash): its /privacy, /terms, /improve and /download pages")
set(VELTO_SUPPORT_EMAIL "support@velto.invalid" CACHE STRING "The support e-mail address (settings, About tab)")
set(VELTO_FEEDBACK_EMAIL "feedback@velto.invalid" CACHE STRING "The feedback e-mail address (account menu)")

# Plain values only: they end up inside C++ and JSON string literals.
if(NOT VELTO_CLOUD_SERVICE_URL MATCHES "^https?://[A-Za-z0-9.-]+(:[0-9]+)?$")
  message(FATAL_ERROR "VELTO_CLOUD_SERVICE_URL is an origin such as https://cloud.example.com, "
                      "not \"${VELTO_CLOUD_SERVICE_URL}\"")
endif()
if(NOT VELTO_WEBSITE_URL MATCHES "^https?://[A-Za-z0-9.-]+(:[0-9]+)?(/[A-Za-z0-9._~/-]*[A-Za-z0-9._~-])?$")
  message(FATAL_ERROR "VELTO_WEBSITE_URL is an address such as https://www.example.com (no trailing slash), "
                      "not \"${VELTO_WEBSITE_URL}\"")
endif()
foreach(_address VELTO_SUPPORT_EMAIL VELTO_FEEDBACK_EMAIL)
  if(NOT ${_address} MATCHES "^[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+$")
    message(FATAL_ERROR "${_address} is an e-mail address, not \"${${_address}}\"")
  endif()
endforeach()

# What the interface reads; rewritten only when a value changes, so that the
# interface is bundled again exactly then.
set(VELTO_PRODUCT_FILE ${CMAKE_BINARY_DIR}/product.json)
file(CONFIGURE OUTPUT ${VELTO_PRODUCT_FILE} @ONLY CONTENT [[{
  "website": "@VELTO_WEBSITE_URL@",
  "supportEmail": "@VELTO_SUPPORT_EMAIL@",
  "feedbackEmail": "@VELTO_FEEDBACK_EMAIL@"
}
]])
